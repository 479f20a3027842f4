#pragma once
// The viewer's message view (hosts 10.9 on): below the message list, the header of the one
// selected message, as the host's MessageViewController shows it (platform/mail/ui).
//   viewer header   the shown message's library id and the header as drawn: its frame, the
//                   fields' text, the divider, the fields' bottom space, and every view a plug-in
//                   put into the header (class, identifier, frame, hidden, its tag data when it
//                   answers "tagData", its colour when it answers "backgroundColor", and its own
//                   subviews the same way)
#include <memory>

#include "platform/appkit/Window.h"
#include "platform/mail/MCMessage.h"
#include "platform/mailhost/ControlCommands.h"

namespace mailhost {

// The host's message view classes exist before the plug-ins load.
void registerMessageViewClasses();
// Makes the message view in the lower part of the viewer's window (the list keeps the upper part).
void addMessageView(appkit::Window& window, const std::shared_ptr<appkit::View>& list);
// Shows the selection's message when exactly one is selected, else none.
void showSelectionInMessageView(const mail::MessageList& selection);
void addMessageViewCommands(CommandRegistry& commands);

}  // namespace mailhost
