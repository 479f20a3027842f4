#pragma once
// The control channel's window commands, thin handlers over appkit::Driver:
//   windows                                   the visible windows, front to back
//   snapshot "<window>" <file.png>            the window with its child windows, as a PNG (a
//                                              relative name in the caller's folder)
//   click "<window>" "<control title or tag>" a button pressed with the mouse (or a view found by
//                                              its identifier, clicked at its centre)
//   choose "<window>" "<pop-up>" "<entry>"     a pop-up's entry picked as a person does
//   slide "<window>" "<slider>" <value>      a click on a slider's track where the value lies
//   type "<text>"                             keys typed into the key window
//   key <name>                                one key, e.g. return, escape, tab, left, cmd+c
// A window is named by its title ("" = the key window). Each handler checks its operands, the
// window and the control before it sends any event or writes any file.
#include <optional>
#include <string>

#include "platform/mailhost/ControlCommands.h"

namespace mailhost {

void addWindowCommands(CommandRegistry& commands);

// Why a picture may not be written under the name: it does not end in ".png" (a snapshot is PNG).
std::optional<std::string> pictureNameProblem(const std::string& name);

// What a person sees once an input has been taken: the run loop turns until the animations it
// started (a window growing open, fading out) have ended, bounded by a few seconds. The commands
// that click, press keys and choose menu items answer after it.
void finishAnimations();

}  // namespace mailhost
