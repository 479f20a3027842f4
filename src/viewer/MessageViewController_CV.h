#pragma once
// The header tag strip in the message view of hosts 10.9 on: three providers on the host classes
// "MessageViewController", "HeaderViewController" and "HeaderView".
//
// MessageViewController_CV
//   CVsetRepresentedObject: (O)   after the host's method: O's originalMessage gets the strip
//                                 (prepareHeaderTagViewForMessage:); none releases the strip
//                                 controller, which takes its views out. During dealloc only the
//                                 host's method runs.
//   CVawakeFromNib                10.10 on: the header view keeps its header view controller under
//                                 "corvaneHeaderViewController" (not retained)
//   CVdealloc                     marks "MessageViewControllerDeallocating", stops observing, host
//   viewDidAppear / viewWillDisappear   observe "LibraryMessagesFlagsChangedNotification" and
//                                 "CorvaneDidChangeForMessages" (cvMessageFlagsDidChange:,
//                                 tagsDidChange:) / stop
//   prepareHeaderTagViewForMessage: (message)   makes the header's strip controller on first use
//                                 (logs "PrepHeaderTagViewForMessage:" under
//                                 "logTagsDidChangeNotification") and fills it
//   setTagDataForMessage: (message) → bool   colour bar and rows; YES when either changed; rows are
//                                 refilled (and the views put in place) only for changed tag data
// A change notice naming the shown message refreshes the strip; others are ignored. Notices from
// other threads reach the strip on the main thread, at most once per turn of the run loop for one
// message view (the messages of all notices of that turn together), never on the posting thread.
// A message view that is going away has stopped observing first, so a late notice reaches nothing.
//
// HeaderViewController_CV: tagViewController / setTagViewController: (the strip controller,
// retained); CVdealloc clears the header view's back reference and releases the strip;
// 10.9 CV_displayStringForHeaderKey: shows "[message id] subject" with "showMessageIDsInSubject".
//
// HeaderView_CV CVlayout, before the host's layout: the strip tiled for the header's frame (10.9:
// less a visible sender image and 10 when details are hidden); the header's bottom space to its
// text view = strip height + 5 (0 + 5 while no strip is shown); strip y = divider y − height + 2.
#include <memory>

#include "platform/runtime/Runtime.h"

class HeaderTagViewController;

// The header view controller's strip controller (none until a message was shown).
std::shared_ptr<HeaderTagViewController> CVHeaderTagViewControllerOf(objc::Object* headerViewController);

objc::Class MessageViewController_CVClass();
objc::Class HeaderViewController_CVClass();
objc::Class HeaderView_CVClass();
void CVInstallHeaderStripHooks();
void CVUninstallHeaderStripHooks();
