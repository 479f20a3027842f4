#pragma once
// The host's composer as runtime classes, reduced to what the plug-in meets of it:
//   ComposeBackEnd      one per message being written; its delegate is the composer (a
//                       DocumentEditor). -delegate, -setDelegate:, -account, -contents,
//                       -setContents: (ns::Dictionary: "from", "to", "subject", "body", "note"),
//                       -hasChanges, -setHasChanges: (bool), -saveThreadMailbox (the account's
//                       Drafts mailbox), -_makeMessageWithContents:isDraft:shouldSign:shouldEncrypt:
//                       shouldSkipSignature:shouldBePlainText: (contents, five bools) → a new
//                       MCOutgoingMessage, the draft save of the release (-_saveThreadSaveContents:
//                       (contents) 10.9, -_saveThreadSaveContents 10.10–10.11,
//                       -_saveThreadSaveContentsUserInitiated: (bool) 10.12 on): the draft made and
//                       stored in Drafts through -[MFLibraryThread addMessages:toStore:], replacing
//                       the back end's previous draft in that store; -_synchronouslyAppendMessage
//                       ToOutboxWithContents: (contents): the message made and put into the outbox
//                       folder of the delivery queue; -backgroundSaveEnded: (ObjectRef); -dealloc,
//                       sent when the composer closes; -originalMessage (the message replied to or
//                       forwarded, or null), -type (the host's compose type number; 1, a new
//                       message, unless the composer was opened as another kind).
//   DocumentEditor      the composer: -backEnd, -finishLoadingEditor (the end of its loading).
//   ComposeManager      -createControllerWithContext: (ObjectRef) → a new composer, 10.11 on.
//   _WarmupComposeContext, ComposeContext   contexts for the manager.
//   MCMessageGenerator  -newMessageByRemovingAttachmentsFromMessage: (MessageRef) → a copy.
//   MCOutgoingMessage   holds its own mutable header block and body: -headers, -headersIfAvailable
//                       (before 10.13), -headersFetchIfNotAvailable: (10.13 on), -bodyData (before
//                       10.13), -bodyDataFetchIfNotAvailable:allowPartial: (10.13 on), the data
//                       getters of MCMessage (headers then body), -URLString (10.9 on) / -URL.
//   MFMailAccount       -_specialMailboxWithType:create: (10.9 on), -_specialMailboxUidWithType:
//                       create: (before): type 3 is the sent mailbox, kMailboxTypeDrafts the drafts.
//   MFMailbox           -store: the mailbox's store, made on first use (an MFEWSStore for an
//                       Exchange account's mailbox, else a library store).
//   MFMessageStore      -doCompact, -fetchSynchronously, -async_setFlagsFromDictionary:forMessages:
//                       (ns::Dictionary, MessageList): recorded (storeCalls).
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/foundation/Value.h"
#include "platform/mail/MCMessage.h"
#include "platform/mail/MFMailbox.h"
#include "platform/mail/MFMessageStore.h"
#include "platform/runtime/Runtime.h"
#include "platform/runtime/Send.h"

namespace mail {

inline constexpr int64_t kMailboxTypeDrafts = 5;
inline constexpr const char* kNoteTypeIdentifier = "com.apple.mail-note";

class ComposeBackEnd : public objc::Object {
public:
    static objc::Class cls();
    explicit ComposeBackEnd(objc::Class cls) : Object(cls) {}

    // A back end for a message of the account, with a composer as its delegate.
    static std::shared_ptr<ComposeBackEnd> make(std::shared_ptr<objc::Object> account, ns::Dictionary contents);

    // The back end as a monitor: what extensions keep on it is read and written under this lock.
    std::recursive_mutex& monitor() const { return monitor_; }

    std::shared_ptr<objc::Object> delegate() { return objc::send<std::shared_ptr<objc::Object>>(this, "delegate"); }
    // The message this one answers or forwards, and the compose type (set as the composer opens).
    void setOriginalMessage(MessageRef original, int64_t type);
    // The draft the last save stored (its library message), and the message the last append made.
    MessageRef lastDraft() const;
    MessageRef lastOutgoingMessage() const;

private:
    friend struct ComposeAccess;
    mutable std::recursive_mutex monitor_;
    mutable std::mutex lock_;
    std::weak_ptr<objc::Object> delegate_;
    std::shared_ptr<objc::Object> account_;
    ns::Dictionary contents_;
    bool hasChanges_ = false;
    MessageRef draft_;
    MessageRef outgoing_;
    MessageRef original_;
    int64_t type_ = 1;
};

using ComposeBackEndRef = std::shared_ptr<ComposeBackEnd>;

// Registers every class above and the account, mailbox and store methods (idempotent).
void registerComposeClasses();

// A composer (DocumentEditor) with a new back end, the editor's loading finished
// (-finishLoadingEditor), as the host opens one for a new message.
std::shared_ptr<objc::Object> openComposer(std::shared_ptr<objc::Object> account, ns::Dictionary contents);
ComposeBackEndRef backEndOf(const std::shared_ptr<objc::Object>& composer);

// An outgoing message with the given header block (raw bytes, through the blank line) and body.
MessageRef makeOutgoingMessage(const std::string& headerBytes, const std::string& body);

// The special mailbox an account answers for a type (the sent mailbox for type 3 when none set).
void setAccountSpecialMailbox(const std::shared_ptr<objc::Object>& account, int64_t type, MailboxRef mailbox);
// The store a mailbox answers from now on.
void setMailboxStore(const MailboxRef& mailbox, StoreRef store);

// What a store was sent: "doCompact", "fetchSynchronously", "async_setFlagsFromDictionary:<JSON>
// forMessages:<count>", in order.
std::vector<std::string> storeCalls(const objc::Object* store);
// The messages the store was given with async_setFlagsFromDictionary:forMessages:, in order.
MessageList storeFlagMessages(const objc::Object* store);

}  // namespace mail
