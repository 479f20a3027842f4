#pragma once
// The viewer's message pane of hosts 10.8 and earlier (platform/mail/ui EmailView.h and
// MultiSelectionPane.h): below the list, the viewing pane with the email view of the one selected
// message, or the placeholder naming several selected messages. The viewer answers the pane as
// its viewingPaneController.
#include <functional>
#include <memory>

#include "platform/appkit/Window.h"
#include "platform/foundation/Value.h"
#include "platform/mail/MCMessage.h"
#include "platform/mailhost/ControlCommands.h"

namespace mailhost {

void registerLegacyMessageViewClasses();
// Makes the pane in the lower part of the window (the list keeps the upper part).
void addLegacyMessageView(appkit::Window& window, const std::shared_ptr<appkit::View>& list, double height);
// The pane shows the selection: the placeholder for several, the email view for one.
void showSelectionInLegacyView(const mail::MessageList& selection);
// What `viewer header` answers on these hosts: the shown message, the header, separator line, body,
// action bar and attachment buttons, the views a plug-in put into the email view, and the pane's
// placeholder with its subviews. Null before the pane exists.
ns::Value legacyHeaderDescription(const std::function<ns::Value(appkit::View&)>& describe);
// On these hosts a click that opens a window (the placeholder's "Tag Messages" button) answers once
// that window has grown and taken the keys, as `tag window` does.
void addLegacyMessageViewCommands(CommandRegistry& commands);

}  // namespace mailhost
