/*
 * Changes message flags on the library worker, passes the changes to the storage backend and
 * announces them; it also groups messages by mailbox. async_setFlagWithKey:state:forMessages:
 * counts a change as pending, queues it and returns; the job then updates the message objects, the
 * backend and the observers in that order. The pending count, shared under one lock, lets
 * waitForFlagChanges wait until the queued changes have run.
 */
#include "platform/mail/MessageFlagging.h"

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>

#include "platform/foundation/HandedWork.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/foundation/SystemLog.h"
#include "platform/mail/EnvelopeIndex.h"
#include "platform/mail/HostOS.h"
#include "platform/mail/MFLibraryStore.h"
#include "platform/mail/MFLibraryWorker.h"
#include "platform/mail/MFMailAccount.h"
#include "platform/mail/MFMessageStore.h"
#include "platform/runtime/Implementation.h"
#include "platform/runtime/Send.h"

namespace mail {

namespace {

// The store changes queued and not yet run.
std::mutex gPendingLock;
std::condition_variable gPendingDone;
// Guarded by gPendingLock; gPendingDone is notified after each decrease.
int gPendingFlagChanges = 0;

uint64_t bitOfFlagKey(const std::string& key) {
    if (key == "MessageIsRead") return kEnvelopeFlagRead;
    if (key == "MessageIsFlagged") return kEnvelopeFlagFlagged;
    // Zero means "no such flag", and setFlag relies on it to stop before touching a message.
    return 0;
}

StoreRef storeOf(const MailboxRef& mailbox) {
    // A null mailbox, or one that has no store method, gives a null store instead of a failed
    // send.
    return mailbox && objc::respondsToSelector(mailbox, "store") ? objc::send<StoreRef>(mailbox, "store") : nullptr;
}

void setFlag(const std::string& key, bool state, const MessageList& messages) {
    const uint64_t bit = bitOfFlagKey(key);
    if (!bit) {
        ns::SystemLog::log("mail", "library", "async_setFlagWithKey: no flag \"" + key + "\"; nothing changed");
        return;
    }
    ns::Array changed;
    MessageList kept;
    for (const auto& m : messages) {
        if (!m) continue;
        const uint64_t before = m->messageFlags();
        // Other bits are kept: with flags 6 and bit 1, setting gives 7, while clearing gives 6
        // again and the message is skipped as unchanged.
        const uint64_t after = state ? before | bit : before & ~bit;
        // Skipping unchanged messages keeps them out of both the backend call and the
        // notification. A message listed twice is reported once, since its second turn finds the
        // bit already changed.
        if (after == before) continue;
        m->setMessageFlags(after);
        changed.push_back(ns::Value::object(m));
        kept.push_back(m);
    }
    if (changed.empty()) return;
    // The backend is told before the notification is posted, so observers that look at the stored
    // flags come after the change was handed over.
    MessageFlagging::storeFlagChange(kept, bit, state);
    ns::NotificationCenter::defaultCenter().post(
        "LibraryMessagesFlagsChangedNotification", ns::Value(),
        {{"messages", ns::Value(std::move(changed))}, {"flags", ns::Value(ns::Dictionary{{key, ns::Value(state)}})}});
}

}  // namespace

namespace MessageFlagging {

void storeFlagChange(const MessageList& messages, uint64_t bit, bool state) {
    const auto store = LibraryStore::currentBackend().storeFlagChange;
    // A backend may leave this callback empty; the change then stays on the message objects.
    if (!store) return;
    std::vector<uint64_t> ids;
    // Messages without a libraryID method, or with id 0, have no row to change and are left out.
    for (const auto& m : messages)
        if (m && objc::respondsToSelector(m, "libraryID"))
            if (const auto id = objc::send<uint64_t>(m, "libraryID")) ids.push_back(id);
    if (!ids.empty()) store(ids, bit, state);
}

void waitForFlagChanges() {
    std::unique_lock lock(gPendingLock);
    // The count covers changes queued through the selector; a direct call of storeFlagChange is
    // not waited for.
    ns::waitForWork(lock, gPendingDone, [] { return gPendingFlagChanges == 0; });
}

MessagesByMailbox sortedByMailbox(const MessageList& messages) {
    std::map<std::string, std::pair<MailboxRef, MessageList>> groups;
    // Remembers the group key given to each mailbox object, so its later messages find the same
    // group.
    std::map<const MFMailbox*, std::string> keys;
    for (const auto& m : messages) {
        if (!m) continue;
        auto mailbox = objc::respondsToSelector(m, "mailbox") ? objc::send<MailboxRef>(m, "mailbox") : nullptr;
        // One group per mailbox object; the url orders them (a null mailbox sorts first).
        auto [it, added] = keys.try_emplace(mailbox.get());
        // The running number keeps two mailbox objects with the same URL apart: the size already
        // includes the new entry, so the first two mailboxes end in 1 and 2. The line feed sorts
        // below printable characters, so a URL that is the beginning of another comes first.
        if (added)
            it->second = mailbox ? "1" + mailbox->URLString() + "\n" + std::to_string(keys.size()) : std::string("0");
        auto& group = groups[it->second];
        group.first = mailbox;
        // Within a group the messages keep their input order.
        group.second.push_back(m);
    }
    MessagesByMailbox out;
    out.reserve(groups.size());
    for (auto& [key, group] : groups) out.push_back(std::move(group));
    return out;
}

void addMethods(objc::Class rule) {
    // This runs on each call, since every rule class passed in needs the method; the account and
    // store methods below are added once.
    objc::addClassMethod(rule, "dictionaryWithMessagesSortedByMailbox:", [](objc::Class, MessageList messages) {
        return sortedByMailbox(messages);
    });
    static const bool registered = [] {
        using objc::addMethod;
        objc::Class account = MFMailAccount::cls();
        addMethod(account, "storeForMailboxUid:", [](MFMailAccount*, MailboxRef mailbox) {
            requireHostOS("storeForMailboxUid:", 0, 8);
            return storeOf(mailbox);
        });
        addMethod(account, "storeForMailbox:", [](MFMailAccount*, MailboxRef mailbox) {
            requireHostOS("storeForMailbox:", 9);
            return storeOf(mailbox);
        });
        addMethod(MFMessageStore::cls(), "async_setFlagWithKey:state:forMessages:",
                  [](MFMessageStore*, std::string key, bool state, MessageList messages) {
                      {
                          std::lock_guard lock(gPendingLock);
                          // Counted before the job is queued: if the job did this itself, a wait
                          // right after the call could see zero and return before the change
                          // began.
                          ++gPendingFlagChanges;
                      }
                      // The job owns its key and message list, so the messages stay alive until it
                      // has run, whatever the caller does with its own.
                      LibraryWorker::async([key = std::move(key), state, messages = std::move(messages)] {
                          struct Done {
                              // Being a destructor, this also lowers the count when setFlag
                              // throws, so a failed change cannot leave waiters stuck. The inner
                              // scope releases the lock before notifying, so a woken thread does
                              // not at once block on it.
                              ~Done() {
                                  {
                                      std::lock_guard lock(gPendingLock);
                                      --gPendingFlagChanges;
                                  }
                                  gPendingDone.notify_all();
                              }
                          } done;
                          setFlag(key, state, messages);
                      });
                  });
        return true;
    }();
    (void)registered;
}

}  // namespace MessageFlagging

}  // namespace mail
