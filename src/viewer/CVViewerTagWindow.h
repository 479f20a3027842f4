#pragma once
// The viewer's road to the tagging window: which messages it opens for, the one tag dictionary it
// shows for them, and how the edited dictionary is written back into each of them when the window
// closes with save.
//
// Methods added to the host's viewer:
//   corvaneTagMessage:, corvaneTogglePanel: (sender)   the window for the selection (a toggle)
//   corvaneTogglePanelForMessage: (sender)             the viewing pane's own window for the messages
//                                                      of its multiple-selection placeholder, else the same
//   corvaneEditDueDate:, corvaneSetNote:, corvaneSetKeywords:, setOtherProject: (sender)
//                                                      the window with one item
//   tagSelectedMessagesUsingIdentifiers: (vector<string>)
//   tagMessages:identifiers:forView: (MessageList, vector<string>, ViewRef)
//   windowItemIdentifiers → vector<string>; windowItemIdentifierForMessages: (MessageList) → the same
//   orderOfIdentifier: (string) → int64
//   messagesForTagging → MessageList; setMessagesForTagging: (MessageList)
//   corvaneController → the viewer's CorvaneController (made on first use)
#include <memory>
#include <string>
#include <vector>

#include "platform/appkit/View.h"
#include "platform/foundation/Value.h"
#include "platform/mail/MCMessage.h"
#include "platform/runtime/ClassBuilder.h"

class CorvaneController;

// Keys only the tagging window writes, never a tag record.
inline constexpr const char* kCVMultiMessagesAddedKeywords = "MultiMessagesAddedKeywords";
inline constexpr const char* kCVMultiMessagesRemovedKeywords = "MultiMessagesRemovedKeywords";
inline constexpr const char* kCVAppendNoteKey = "appendNote";

// The window's identifiers, without "Calendar" for more than one message: linked calendar items
// are edited for one message at a time.
std::vector<std::string> CVWindowItemIdentifierForMessages(const mail::MessageList& messages);

// One tag dictionary for the messages, restricted to the keys whose items are among the
// identifiers: the first message's values; a key on which a later message differs (or that it
// lacks) as the mixed marker; the keywords as the union of every list, and "Keywords" replaced by
// "MultiMessageKeywords" in `identifiers` whenever the lists are not identical (order counts).
ns::Dictionary CVMergedTagDictionary(const mail::MessageList& messages, std::vector<std::string>& identifiers);

// The calendar part of a saved window's edits for one message: no items left (null) deletes every
// item of the initial dictionary from the calendar store (in the background); otherwise each item
// whose link is not the message's URL is linked to it. The items then reach the message's record
// (and through it the store) with the other edits.
void CVLinkCalendarEdits(const ns::Dictionary& edits, const ns::Dictionary& initial, const mail::MessageRef& message);

// The edits of a closed window as they apply to messages: the keys whose values changed, mixed
// markers and unknown keys left out, a removed key as null; the window's own keys for several
// messages (added and removed keywords, the append-note flag) as they are.
ns::Dictionary CVTagEditsOfController(const CorvaneController& controller);
// Writes the edits into each message's tag record: mixed values stay per message, a null clears,
// a note with the append flag follows the message's own note, added then removed keywords edit
// each message's own list (and then the keyword list itself is not replaced), and the host colour
// follows the colour. A message whose record would not change is not written; a changed one is
// saved to its store, Gmail accounts included. Answers how many messages changed.
size_t CVApplyTagEdits(const ns::Dictionary& edits, const mail::MessageList& messages);

// The hidden duplicate copies among `expanded` (the selection with its copies) that are safe to
// delete from the server: missing from `visible`, listed as hidden copies by the list too, and
// of the same Message-ID, mailbox and size as a visible message.
mail::MessageList CVHiddenCopiesToDelete(const mail::MessageList& expanded, const mail::MessageList& visible,
                                         const mail::MessageList& listedWithCopies);

void CVAddTagWindowMethods(objc::ClassBuilder& provider);
// {"open", "initial", "current"} of the viewer's window, the mixed marker as "<multiple>".
ns::Value CVTagWindowState(objc::Object* viewer);
// The same of any host's controller (null: {"open": false}).
ns::Value CVTagWindowStateOf(const CorvaneController* controller);
