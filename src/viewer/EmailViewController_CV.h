#pragma once
// The header tag strip and the tag segment of hosts 10.8 and earlier, on the host's email view
// classes (platform/mail/ui/EmailView.h). Replacements run only up to 10.8.
//
// EmailViewController_CV
//   CVprepareForMessage:viewingState: (M, state) → bool   M fills the strip (made on first use,
//                        logging "PrepHeaderTagViewForMessage:" under "logTagsDidChangeNotification");
//                        none releases the strip controller and its views; then the host's method
//   tagViewController / setTagViewController:   the strip controller (kept under
//                        "tagViewController"; a replaced one takes its views out)
//   prepareHeaderTagViewForMessage: (M)   as above, on the main thread
//   setTagDataForMessage: (M) → bool   colour bar and rows, the views given to the email view;
//                        YES when the colour or the shown tag data changed
// EmailView_CV CVtile: after the host's tiling, the body and its scroll view at the separator
//   height + 20 (10 before 10.8), the email view as high as the body's end.
// MessageHeaderView_CV CVheightForSeparatorLine: the host's height + the strip's tiling − 4 while
//   the strip shows tags or a colour.
// HeaderAttachmentsController_CV CV_configureButtons: while the strip has tags, the host's layout
//   and the moves of the save and Quick Look buttons to the header's max y − 28 run only when the
//   header's bounds changed ("lastRectLayout"); tagViewController (remembered weakly).
// MessageContentController_CV: observes "CorvaneDidChangeForMessages" from its initialiser to its
//   dealloc; a change of its message (or of the library message of a recovered one) refreshes
//   the strip and redisplays the headers when something changed; a colour flag change of its
//   message does the same; the data-detector context carries the message under "CorvaneMessage".
// RolloverActionButtonsView_CV: one more segment, the tag segment (index = the host's tracking
//   areas when the bar was made): drawn with "hoverbarTag", a divider and, with Option over it, a
//   cross; a click opens the tagging window for the shown message and its same-mailbox, not
//   deleted, hidden copies; with Option it clears all their tags. Main thread only.
#include <memory>

#include "platform/runtime/Runtime.h"

class HeaderTagViewController;

// The email view controller's strip controller (none until a message was prepared).
std::shared_ptr<HeaderTagViewController> CVEmailViewStripController(objc::Object* emailViewController);
// The roll-over bar's tag segment index (the last bar made sets it).
long CVRolloverTagSegment();

objc::Class EmailViewController_CVClass();
void CVInstallEmailViewHooks();
void CVUninstallEmailViewHooks();
