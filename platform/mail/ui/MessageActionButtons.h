#pragma once
// The action buttons of the message header (10.9 on), added to the message view controller:
//   10.9      actionButtons → a MessageSegmentedControl of four host segments (tags 1 delete,
//             2 reply, 3 reply all, 4 forward), target the controller, action _interpretAction:;
//             _setupActionButtons (makes it, once), _updateActionButtons (rebuilds the four
//             segments, as the host does on every change of the shown message), _interpretAction:
//             (sender: the selected segment's host action is performed: recorded), messageViewer,
//             isHeaderViewFullyVisible (the header wholly inside viewWhereMessageIsDisplayed)
//   10.10 on  actionButtons → a row view ("actionButtons") of "_RolloverButton" buttons parted by
//             1 pt "NSVisualEffectView" dividers, then attachmentsDivider and attachmentsButton,
//             laid out with constraints (the attachments button pinned to the row's trailing edge);
//             _updateHeaderMouseOver (the row shows and lays out), _messageViewer
//   all       viewWhereMessageIsDisplayed (the message view), attachmentsButton (10.10 on)
// The row sits at the header's top right corner, as wide as its content (10.9: its segments).
#include <string>
#include <vector>

#include "platform/appkit/Button.h"
#include "platform/appkit/Image.h"
#include "platform/runtime/ClassBuilder.h"

namespace mail {

class MessageViewController;

// "_RolloverButton": the host's borderless header button, showing its image (setImage: / image,
// ImageRef) or else its title.
class RolloverButton : public appkit::Button {
public:
    static objc::Class cls();  // "_RolloverButton", an NSButton
    explicit RolloverButton(objc::Class cls) : appkit::Button(cls) {}
    std::shared_ptr<appkit::Image> image;
    void drawRect(const appkit::Rect& dirty) override;
};

// The names of the host actions the 10.9 segments stand for, by tag ("" for another tag).
std::string hostActionOfSegmentTag(int64_t tag);

// Adds the methods above to the message view controller's class.
objc::ClassBuilder& addActionButtonMethods(objc::ClassBuilder& builder);
// Makes the action buttons of the emulated release (10.9: through _setupActionButtons).
void setUpActionButtons(MessageViewController& controller);
// Sizes the row and puts it at the header's top right corner; a constraint row lays out.
void placeActionButtons(MessageViewController& controller);
// After the shown message changed: 10.9 updates its segments, 10.10 on its mouse-over state.
void refreshActionButtons(MessageViewController& controller);

}  // namespace mail
