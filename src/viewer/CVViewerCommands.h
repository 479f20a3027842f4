#pragma once
// The viewer's direct tag commands: each changes the tags of its messages at once and registers
// one undo step in the viewer's undo manager, named by its action ("Add Keywords", "Set Project"
// ...); undoing puts back every message's tags as they were, saves them and posts
// "CVundoWasPerformed"; there is no redo. Copy and paste of a tag set go through one tag clipboard
// of the process (not the system pasteboard), and the message URL goes onto the general pasteboard.
//
// Methods added to the host's viewer (sender: the menu item or nothing):
//   addKeywords: (vector<string>), addKeywords:toMessages:, removeKeywords:, setKeywords:
//   corvaneClearKeywords:, corvaneClearAll: (sender), corvaneClearAllForMessages: (MessageList)
//   setProject: (optional<string>), setProject:onMessages:, setPriority: (int64 0..5; 0 clears)
//   setDueDate: (ns::Value: a date or "None"), moveDueDateByOffset:useTodayIfNoDate: (ns::Value, bool)
//   corvaneSetShowAsSubject:, registerUndoStateForMessages: (MessageList)
//   cvCopyTags:, cvPasteTags:, _CVcopyUrl:, _CVcopyUrlWithSlash:, corvaneSaveIMAPTags: (sender)
//   clearColorTagsForMessage: (MessageRef)
#include <optional>
#include <string>

#include "platform/foundation/Value.h"
#include "platform/mail/MCMessage.h"
#include "platform/runtime/ClassBuilder.h"

inline constexpr const char* kCVUndoWasPerformed = "CVundoWasPerformed";

// The tag clipboard (main thread; read and written through the main thread from elsewhere).
std::optional<ns::Dictionary> CVCorvanePasteboardData();
void CVSetCorvanePasteboardData(std::optional<ns::Dictionary> tags);

// The URL of a message: "message://" and its Message-ID, percent-encoded (only letters, digits,
// "-._~" and "@" stay as they are), so no Message-ID can make another URL. Empty for an empty id.
std::string CVMessageURLForMessageID(const std::string& messageID);

// Whether the focus is in the message list (not in the message view).
bool CVListHasFocus(objc::Object* viewer);
// From 10.9, when the focus is in the message view (the window's first responder a "MUIWKWebView",
// before 10.12 a "MUIWKView"): the first message the conversation view acts on
// (conversationViewController of viewingPaneViewController, actionMessagesIncludingDuplicates: NO);
// null otherwise. Copy and paste of tag sets act on it.
mail::MessageRef CVMessageViewMessage(objc::Object* viewer);
// The tag set several messages share for copying: keywords united, any other key from the first
// message that has it; nullopt when two messages differ in a key.
std::optional<ns::Dictionary> CVSharedTagSet(const mail::MessageList& messages);

// A tag change on a road that registers no undo step (the tagging window's save, a paste) makes the
// viewer's earlier tag steps stale: undoing one would put back tags from before that change and lose
// it without a word. They are dropped instead.
void CVForgetTagUndo(objc::Object* viewer);

void CVAddCommandMethods(objc::ClassBuilder& provider);
