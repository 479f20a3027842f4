#pragma once
// The host's message viewer: one MessageViewer whose window is titled by the selected mailbox and
// holds the message list ("messageList", a view a click can reach). `select` shows it with the
// selection. The viewer answers "window" and "selectedMessages"; a plug-in adds the rest.
//   tag window [<identifier>...]   opens the plug-in's tagging window for the selection, anchored
//                                  at the viewer's list; with no identifiers the full window
//   tag window state               the window's initial and current tag dictionaries
#include <string>

#include "platform/mail/MCMessage.h"
#include "platform/mailhost/ControlCommands.h"

namespace mailhost {

// Makes the viewer on first use, titles its window after the mailbox, sets the selection and
// brings the window to the front.
void showViewer(const std::string& mailboxName, const mail::MessageList& selection);
void addViewerCommands(CommandRegistry& commands);

}  // namespace mailhost
