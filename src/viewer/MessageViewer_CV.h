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

// Keys only the tagging window writes, for several messages: titles to add to and remove from each
// message's keywords, and "append the note to each message's own".
inline constexpr const char* kCVAddedKeywordsKey = "MultiMessagesAddedKeywords";
inline constexpr const char* kCVRemovedKeywordsKey = "MultiMessagesRemovedKeywords";
inline constexpr const char* kCVAppendNoteKey = "appendNote";

// The edits of a closed window as they apply to messages: the keys whose values changed, mixed
// markers and unknown keys left out, a removed key as null; the added and removed keyword lists and
// the append flag as they stand (the keyword list itself is then left out).
ns::Dictionary CVTagEditsOfController(const CorvaneController& controller);
// Applies the edits to each message's tag record: the other keys first, then the added keywords
// (appended where missing), then the removed ones (any case); an appended note follows each
// message's own. A message whose record would not change is not saved. Answers how many changed.
size_t CVApplyTagEdits(const ns::Dictionary& edits, const mail::MessageList& messages);
// Whether the messages' keyword lists are not all the same (a missing list counts as empty).
bool CVKeywordListsDiffer(const mail::MessageList& messages);
// The tag dictionary of several messages: equal values as they are, different ones (a value
// missing in some counts as different) as the mixed marker; the keyword lists as their union.
ns::Dictionary CVMergedTagDictionary(const mail::MessageList& messages);
