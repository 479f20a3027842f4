#pragma once
// The viewer's side of the tagging window, least form: the host's viewer keeps one
// CorvaneController under "quenbry.corvaneController" and opens it for the selected messages
// (tagMessages:identifiers:forView:), answers the window's identifiers and their order, and its
// close handlers apply the edited dictionary to each message's tag record.
//
// Methods added to the host's viewer (it has none of these names):
//   corvaneController                          → the viewer's controller (made on first use)
//   windowItemIdentifiers                      → the window's identifiers, without "Calendar" for
//                                                several selected messages
//   orderOfIdentifier:                         → the index among the window's identifiers
//   tagMessages:identifiers:forView:           (messages, identifiers, anchor view) opens the window
//   cvTagWindowState                           → {"open", "initial", "current"}, the mixed marker
//                                                as "<multiple>"
// The host's viewer answers "window" (its window) and "selectedMessages".
#include <string>
#include <vector>

#include "platform/foundation/Value.h"
#include "platform/mail/MCMessage.h"

class CorvaneController;

void CVInstallViewerHooks();
void CVUninstallViewerHooks();

// The edits of a closed window as they apply to messages: the keys whose values changed, mixed
// markers and unknown keys left out, a removed key as null.
ns::Dictionary CVTagEditsOfController(const CorvaneController& controller);
// Applies the edits to each message's tag record; a message whose record would not change is not
// saved. Answers how many messages changed.
size_t CVApplyTagEdits(const ns::Dictionary& edits, const mail::MessageList& messages);
// The tag dictionary of several messages: equal values as they are, different ones (a value
// missing in some counts as different) as the mixed marker; the keyword lists as their union.
ns::Dictionary CVMergedTagDictionary(const mail::MessageList& messages);
