#pragma once
// The host's roads for changing messages' read and flagged marks in batches, as a rule's actions
// reach them:
//   "MFMessageRule" +dictionaryWithMessagesSortedByMailbox: (MessageList) → MessagesByMailbox
//        the messages grouped by their mailbox ("mailbox"), in the order of the mailboxes' url
//        strings; messages without a mailbox form one group under a null mailbox, first
//   "MFMailAccount" -storeForMailboxUid: (10.8 only), -storeForMailbox: (from 10.9) (MailboxRef)
//        → StoreRef   the mailbox's store ("store"), null without one
//   "MFMessageStore" -async_setFlagWithKey:state:forMessages: (std::string, bool, MessageList)
//        on the library thread: sets ("MessageIsRead", "MessageIsFlagged") or clears the flag of
//        each message and posts "LibraryMessagesFlagsChangedNotification" (user info "messages":
//        the messages whose flag changed, "flags": {key: state}) when any changed, and has the
//        library keep the change (rows and message files, LibraryStoreBackend); another key
//        changes nothing and is logged
#include <string>
#include <utility>
#include <vector>

#include "platform/mail/MCMessage.h"
#include "platform/mail/MFMailbox.h"
#include "platform/runtime/Runtime.h"

namespace mail {

using MessagesByMailbox = std::vector<std::pair<MailboxRef, MessageList>>;

namespace MessageFlagging {

MessagesByMailbox sortedByMailbox(const MessageList& messages);
// The rule class's registration calls it with that class (the other classes once).
void addMethods(objc::Class rule);
// Has the library keep a change of `bit` to `state` that the messages' flags in memory already
// show (messages outside the library are skipped).
void storeFlagChange(const MessageList& messages, uint64_t bit, bool state);
// Returns once the flag changes asked of the stores so far have run.
void waitForFlagChanges();

}  // namespace MessageFlagging

}  // namespace mail
