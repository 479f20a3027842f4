/*
 * Delivers the messages waiting in an outbox and files a copy of each in its account's Sent
 * mailbox. A run starts in deliverOnDeliveryThread, which sends the batch selector on a new
 * thread; that walks a snapshot of the outbox and sends the per-message selector for each entry. A
 * delivered message leaves the outbox before its copy is filed, while a failed one stays queued
 * and leaves a note. The queue's own lists are guarded by lock_, the deliverer's record and status
 * by gDeliveredLock.
 */
#include "platform/mail/DeliveryQueue.h"

#include <any>
#include <utility>

#include "platform/foundation/SystemLog.h"
#include "platform/foundation/Thread.h"
#include "platform/mail/ComposeBackEnd.h"
#include "platform/mail/EWSServer.h"
#include "platform/mail/MFMailAccount.h"
#include "platform/mail/HostOS.h"
#include "platform/mail/MFLibraryStore.h"
#include "platform/mail/MFMailbox.h"
#include "platform/runtime/ClassBuilder.h"
#include "platform/runtime/Send.h"

namespace mail {

namespace {

using ObjectRef = std::shared_ptr<objc::Object>;

// Its address is the key under which a delivery account keeps its mail account;
// _performDeliveryOfMessage:accountUsed: writes it and associatedAccount reads it.
const char kAssociatedAccountKey = 0;
// Guards both gDelivered and gStatus, which the deliverer uses on the delivery thread while other
// threads may read or set them.
std::mutex gDeliveredLock;
std::vector<std::string> gDelivered;
int64_t gStatus = kDeliveryStatusDelivered;

// The selector depends on the release: from minor version 9 the mailbox one, before that the Uid
// one. Null comes back for a null account, which the caller reports as a missing Sent mailbox.
MailboxRef sentMailboxOf(const ObjectRef& account) {
    if (!account) return nullptr;
    if (hostOSMinorVersion() >= 9)
        return objc::send<MailboxRef>(account, "_specialMailboxWithType:create:", kMailboxTypeSent, false);
    return objc::send<MailboxRef>(account, "_specialMailboxUidWithType:create:", kMailboxTypeSent, false);
}

// "account" and the account's name as its settings show it, for the words of a failure.
std::string accountName(const ObjectRef& account) {
    // The cast gives null for a missing account or one of another class, and the wording then
    // falls back to the bare word. An account named Work reads as account "Work".
    auto mailAccount = std::dynamic_pointer_cast<MFMailAccount>(account);
    return mailAccount && !mailAccount->info().name.empty() ? "account \"" + mailAccount->info().name + "\""
                                                            : std::string("account");
}

void deliverQueued(DeliveryQueue* self) {
    // outbox() returns a copy, so removing entries inside the loop cannot disturb it, and lock_ is
    // free while messages are being sent. A message queued during the run waits for the next one.
    for (const MessageRef& message : self->outbox()) {
        ObjectRef used;
        const std::string subject = "the message \"" + message->subject() + "\"";
        const int64_t status = objc::send<int64_t>(self, "_performDeliveryOfMessage:accountUsed:", message, &used);
        if (status != kDeliveryStatusDelivered) {
            self->noteFailure(subject + " was not delivered: the deliverer answered status " + std::to_string(status) +
                              " (" + std::to_string(kDeliveryStatusDelivered) +
                              " is delivered); it stays in the outbox");
            // A failure ends only this message's turn; the rest of the batch is still tried.
            continue;
        }
        // The account has to be read before the removal, because the outbox entry is the only
        // place that links it to the message.
        auto account = self->accountOf(message);
        // Removing the message before filing its copy means that a problem with the Sent mailbox
        // cannot cause it to be sent again on the next run.
        self->remove(message);
        auto sent = sentMailboxOf(account);
        auto store = sent ? objc::send<StoreRef>(sent, "store") : nullptr;
        // Reached without a store when there is no account, no Sent mailbox, or a mailbox without
        // one; the wording below separates the last case from the other two.
        if (!store) {
            self->noteFailure(subject + " was delivered, but its " + accountName(account) +
                              (sent ? " has no store for its Sent mailbox" : " has no Sent mailbox") +
                              ", so no copy of it was kept");
            continue;
        }
        // The outcome of adding is judged by the store's size, since the result of the send is not
        // used.
        const size_t before = store->messages().size();
        objc::send(LibraryStore::libraryThread(), "addMessages:toStore:", MessageList{message}, ObjectRef(store));
        const MessageList held = store->messages();
        if (held.size() <= before)
            self->noteFailure(subject + " was delivered, but its copy was not added to the Sent mailbox \"" +
                              sent->mailboxName() + "\" of its " + accountName(account));
        // If the store grew, its last message is taken as the copy: 3 before and 4 after gives the
        // fourth. If it did not, the queued message itself is recorded, after the failure has been
        // noted.
        self->addSentCopy(held.size() > before ? held.back() : message);
    }
}

}  // namespace

objc::Class DeliveryQueue::cls() {
    static objc::Class c =
        objc::ClassBuilder("DeliveryQueue", "NSObject")
            .instancesAre<DeliveryQueue>()
            .method("_deliverQueuedMessages:", [](DeliveryQueue* self, uint64_t) { deliverQueued(self); })
            .method("_performDeliveryOfMessage:accountUsed:",
                    [](DeliveryQueue* self, MessageRef message, ObjectRef* used) -> int64_t {
                        // An Exchange account sends through its server; others through the deliverer.
                        auto account = std::dynamic_pointer_cast<MFMailAccount>(self->accountOf(message));
                        int64_t status = 0;
                        if (account && account->info().kind == "Exchange") {
                            status = ewsDeliverMessage(message, account);
                        } else {
                            // The class is found by name, so registerDeliveryClasses must have run
                            // first; shared() sees to that.
                            auto deliverer = objc::class_createInstance(objc::objc_getClass("MFSMTPDeliverer"));
                            status = objc::send<int64_t>(deliverer, "deliverMessage:", message);
                        }
                        // The caller may pass null when it does not want the delivery account.
                        // Otherwise it is filled in whatever the status, and its mail account is
                        // null if the message is not in the outbox.
                        if (used) {
                            auto delivery = objc::class_createInstance(objc::objc_getClass("MFDeliveryAccount"));
                            objc::objc_setAssociatedObject(delivery.get(), &kAssociatedAccountKey,
                                                           self->accountOf(message));
                            *used = delivery;
                        }
                        return status;
                    })
            .registerClass();
    return c;
}

std::shared_ptr<DeliveryQueue> DeliveryQueue::shared() {
    // Registration comes before the queue is created, so the deliverer classes exist by the time
    // anyone can deliver.
    registerDeliveryClasses();
    static auto queue = objc::createInstance<DeliveryQueue>(cls());
    return queue;
}

// The account may be null: the message then goes through the deliverer, but no Sent mailbox can be
// found for it.
void DeliveryQueue::enqueue(MessageRef message, std::shared_ptr<objc::Object> account) {
    std::lock_guard guard(lock_);
    outbox_.emplace_back(std::move(message), std::move(account));
}

MessageList DeliveryQueue::outbox() const {
    std::lock_guard guard(lock_);
    MessageList out;
    for (const auto& [message, account] : outbox_) out.push_back(message);
    return out;
}

// Matches by pointer and returns the account of the first entry found. Null can also mean that the
// message was queued without an account.
std::shared_ptr<objc::Object> DeliveryQueue::accountOf(const MessageRef& message) const {
    std::lock_guard guard(lock_);
    for (const auto& [m, account] : outbox_)
        if (m == message) return account;
    return nullptr;
}

void DeliveryQueue::remove(const MessageRef& message) {
    std::lock_guard guard(lock_);
    // Drops every entry for this message, so one queued twice leaves completely.
    std::erase_if(outbox_, [&](const auto& entry) { return entry.first == message; });
}

void DeliveryQueue::deliverOnDeliveryThread() {
    // The lambda holds a shared pointer, keeping the queue alive for the thread's whole run.
    auto self = shared_from_this();
    auto thread =
        ns::Thread::detach("DeliveryQueue", [self] { objc::send(self, "_deliverQueuedMessages:", uint64_t{0}); });
    // The delivery thread takes lock_ repeatedly, so this wait must not happen while the calling
    // thread holds it.
    thread->join();
}

void DeliveryQueue::noteFailure(const std::string& why) {
    // Logged before the lock is taken. The log gets every failure, while lastFailure_ keeps just
    // the newest.
    ns::SystemLog::log("mail", "delivery", why);
    std::lock_guard guard(lock_);
    lastFailure_ = why;
}

std::string DeliveryQueue::takeLastFailure() {
    std::lock_guard guard(lock_);
    // Reading and clearing happen under one lock, so a failure noted in between cannot be lost.
    return std::exchange(lastFailure_, std::string());
}

MessageList DeliveryQueue::sentCopies() const {
    std::lock_guard guard(lock_);
    return sent_;
}

void DeliveryQueue::addSentCopy(MessageRef message) {
    std::lock_guard guard(lock_);
    sent_.push_back(std::move(message));
}

std::vector<std::string> DeliveryQueue::deliveredData() {
    std::lock_guard guard(gDeliveredLock);
    return gDelivered;
}

// Any status other than kDeliveryStatusDelivered makes deliverQueued leave the message in the
// outbox. Exchange accounts do not pass through this deliverer and are unaffected.
void DeliveryQueue::setDelivererStatusForTesting(int64_t status) {
    std::lock_guard guard(gDeliveredLock);
    gStatus = status;
}

void DeliveryQueue::resetForTesting() {
    {
        // The inner block releases this lock before the queue's own is taken, so the two are never
        // held together here.
        std::lock_guard guard(gDeliveredLock);
        gDelivered.clear();
        gStatus = kDeliveryStatusDelivered;
    }
    auto queue = shared();
    std::lock_guard guard(queue->lock_);
    queue->outbox_.clear();
    queue->sent_.clear();
}

void registerDeliveryClasses() {
    static const bool done = [] {
        DeliveryQueue::cls();
        objc::ClassBuilder("MFSMTPDeliverer", "NSObject")
            .method("deliverMessage:",
                    [](objc::Object*, MessageRef message) {
                        const std::string data = message ? messageDataOf(message) : std::string();
                        std::lock_guard guard(gDeliveredLock);
                        // The data is recorded whatever the status, so a refused message appears
                        // here too, and a null one as an empty entry.
                        gDelivered.push_back(data);
                        return gStatus;
                    })
            .registerClass();
        objc::ClassBuilder("MFDeliveryAccount", "NSObject")
            .method("associatedAccount",
                    [](objc::Object* self) {
                        return objc::associatedValue<ObjectRef>(self, &kAssociatedAccountKey).value_or(nullptr);
                    })
            .registerClass();
        return true;
    }();
    (void)done;
}

}  // namespace mail
