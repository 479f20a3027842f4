#pragma once
// The control channel's forms of a person's pointer that the window commands lack:
//   click "<window>" "<control>" option      the click with the Option key held (the other forms of
//                                             "click" go to the window commands)
//   pick date "<yyyy-MM-dd HH:mm>"           the key window's date picker (its first responder when
//                                             that is one, else the first visible one) takes the
//                                             date, local time, and sends its action
// Added after the window commands. Every operand, the window and the control are checked before an
// event is sent; a missing picker or a date that does not parse is an error and nothing changes.
#include "platform/mailhost/ControlCommands.h"

namespace mailhost {

void addPointerCommands(CommandRegistry& commands);

}  // namespace mailhost
