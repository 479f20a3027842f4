#pragma once
// The host's delivery of sent messages, as runtime classes:
//   DeliveryQueue      one shared instance holding the outbox folder (messages waiting to be sent,
//                      each with the account it goes out through).
//                      -_deliverQueuedMessages: (uint64_t; the host's batch flags, not read here)
//                      sends -_performDeliveryOfMessage:accountUsed: for each queued message; a
//                      message delivered (status 5) is added to its account's Sent mailbox through
//                      -[MFLibraryThread addMessages:toStore:] and leaves the outbox folder.
//                      -_performDeliveryOfMessage:accountUsed: (MessageRef, ObjectRef*) → int64_t
//                      delivers through an MFSMTPDeliverer (an Exchange account: a CreateItem
//                      request to its server, EWSServer.h) and stores the delivery account
//                      (MFDeliveryAccount, whose -associatedAccount is the mail account) through the
//                      pointer.
//   MFSMTPDeliverer    -deliverMessage: (MessageRef) → int64_t: no network here; the message's data
//                      (the release's data getter) is recorded and the status is 5 (delivered),
//                      or the status a test set.
//   MFDeliveryAccount  -associatedAccount → the mail account.
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/mail/MCMessage.h"
#include "platform/runtime/Runtime.h"

namespace mail {

inline constexpr int64_t kDeliveryStatusDelivered = 5;

class DeliveryQueue : public objc::Object {
public:
    static objc::Class cls();
    explicit DeliveryQueue(objc::Class cls) : Object(cls) {}
    static std::shared_ptr<DeliveryQueue> shared();

    // Puts a message into the outbox folder, to go out through the account.
    void enqueue(MessageRef message, std::shared_ptr<objc::Object> account);
    MessageList outbox() const;
    // The message's account in the outbox folder (null when it is not there).
    std::shared_ptr<objc::Object> accountOf(const MessageRef& message) const;
    void remove(const MessageRef& message);

    // Runs the host's delivery of every queued message on a new delivery thread and waits for it.
    void deliverOnDeliveryThread();

    // The Sent copies that delivery added to the library, in order (their library messages).
    MessageList sentCopies() const;
    void addSentCopy(MessageRef message);
    // Why the last message that was not delivered, or delivered but not kept in a Sent mailbox, was
    // not (the same words are in the system log); "" when none failed since the last call.
    std::string takeLastFailure();
    void noteFailure(const std::string& why);

    // What the deliverer sent (message data, in order), and the status it answers (5 by default).
    static std::vector<std::string> deliveredData();
    static void setDelivererStatusForTesting(int64_t status);
    static void resetForTesting();

private:
    mutable std::mutex lock_;
    std::vector<std::pair<MessageRef, std::shared_ptr<objc::Object>>> outbox_;
    MessageList sent_;
    std::string lastFailure_;
};

// Registers DeliveryQueue, MFSMTPDeliverer and MFDeliveryAccount (idempotent).
void registerDeliveryClasses();

}  // namespace mail
