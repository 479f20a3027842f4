#pragma once
// The tag button among the message header's action buttons (hosts 10.9 on), methods of the
// MessageViewController_CV provider:
//   10.9   CV_setupActionButtons, CV_updateActionButtons: after the host's, one more segment (28 pt,
//          image "MavericksHoverBarTag", tag 666), never a second one; CV_interpretAction: sends the
//          tag segment to _CVshowTagWindowAction:, any other to the host; CVisHeaderViewFullyVisible:
//          whether the header's vertical extent lies inside the message display view (tested on a
//          10 pt band in its middle)
//   10.10  CV_updateHeaderMouseOver: after the host's, setupCVRolloverButton while the tag button is
//          not in the row
//   added  corvaneRolloverButton (a "_RolloverButton", image "YosemiteHoverBarTag", made once),
//          corvaneDividerView (a copy of the row's first visual-effect view, or none),
//          setupCVRolloverButton (the button and its divider at the row's right end, the
//          attachments button's trailing pin lowered to 750; nothing without both or without a
//          button wider than 1 pt), cvTakeDownTagButton (both out, the constraints added since
//          the kept base removed: sent before each new represented object), _CVshowTagWindowAction:
//          (sender): the viewer's tagging window for the shown message, its edits going to the
//          shown message's copies in its own mailbox that are not deleted; with Option held those
//          copies' tags are cleared instead, as one undo step
#include "platform/runtime/ClassBuilder.h"

objc::ClassBuilder& CVAddHeaderTagButtonMethods(objc::ClassBuilder& builder);
