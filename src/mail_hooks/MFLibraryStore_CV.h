#pragma once
// MFLibraryStore_CV: the plug-in's hooks on the host's library store ("MFLibraryStore").
//   -CVinitWithCriterion:mailbox:readOnly:  the host's initialiser with "CVInitLibraryStore" set on
//                                           the thread, cleared on every way out
//   -CV_messagesAddedToLibrary:             an optional log line, then the host's
//   -CVnewMessagesAvailable:… (three OS forms) → -_CV_newMessagesAvailable:conversationsMembers:
//       fromLibraryStoreMessageConsumer:options: loads the batch's tags in one query, calls the
//       host's form of the running OS, then posts "CVLibraryStoreNewMessagesMadeAvailable"
//   -CV_rebuildTableOfContentsSynchronously collects the tags of the mailbox's messages by
//       Message-ID (Gmail: remote id) as the rebuild data ("RebuildData" in the thread's dictionary
//       while the host rebuilds, then "CorvaneRebuildData" on the mailbox: one copy at a time; a key
//       that messages with different tags share is left out), and the library id and the tags of
//       each message file ("CVRebuildFiles", the same while), then the host's rebuild, on the
//       calling thread
//   -CVlibraryFinishedSendingMessagesToLibraryStoreMessageConsumer: logs "libStore <%p> …
//       hasfinishedOpening", opens a smart mailbox's store with an empty batch, calls the host's,
//       then enqueues "CVLibraryStoreHasFinishedOpeningNotification" (idle, coalesced on the name)
//       from the main queue
//   -messageIndexesMatchingCorvaneCriteria / -setMessageIndexesMatchingCorvaneCriteria: /
//       -addMessageIndexesMatchingCorvaneCriteria:  the store's tag index set (the row ids that matched
//       the tag part of its last tag search; none until a search sets it; adding to none keeps none),
//       under one lock shared by all stores
//   -cvLibraryStoreHasFinishedOpening / -cvSetLibraryStoreHasFinishedOpening:  the finished-opening
//       flag (NO until set)
//   server-queue base versions that log "-[MFLibraryStore %@]: Should not be here!"
#include <cstdint>
#include <optional>
#include <string>

#include "platform/foundation/Value.h"
#include "platform/mail/MCMessage.h"
#include "platform/runtime/ClassBuilder.h"
#include "platform/runtime/Runtime.h"

inline constexpr const char* kCVLibraryStoreNewMessagesMadeAvailable = "CVLibraryStoreNewMessagesMadeAvailable";
inline constexpr const char* kCVLibraryStoreHasFinishedOpening = "CVLibraryStoreHasFinishedOpeningNotification";
inline constexpr const char* kCVRebuildDataThreadKey = "RebuildData";
inline constexpr const char* kCVRebuildDataMailboxKey = "CorvaneRebuildData";
inline constexpr const char* kCVRebuildingKey = "__rebuilding";
inline constexpr const char* kCVRebuildFilesThreadKey = "CVRebuildFiles";

// Adds the hooks and their protocols to a provider under construction (the one "MFLibraryStore_CV").
void CVAddLibraryStoreHooks(objc::ClassBuilder& builder);
// The provider class, registered once.
objc::Class MFLibraryStore_CVClass();

// The rebuild data of the messages (what the rebuild hook attaches), without "__rebuilding".
ns::Dictionary CVRebuildDataForMessages(const mail::MessageList& messages);
// The rebuild data attached to a mailbox once its rebuild has run, if any.
ns::Value CVRebuildDataOfMailbox(const objc::Object* mailbox);
// The tags of the message whose file is at `path` before the mailbox rebuild running on this thread
// dropped its row (empty when it had none); nullopt outside a rebuild or for a file that was no
// message's.
std::optional<ns::Dictionary> CVTagsBeforeRebuild(const std::string& path);
// The library id that the message file at `path` had before the mailbox rebuild running on this
// thread dropped its row; nullopt outside a rebuild or for a file that was no message's.
std::optional<uint64_t> CVLibraryIDBeforeRebuild(const std::string& path);
