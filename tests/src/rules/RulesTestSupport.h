#pragma once
// Smart mailboxes by persistent id for the tests of this folder, answered through the same class
// method the mailbox extension adds (every mailbox found counts as a smart mailbox).
#include <map>
#include <mutex>
#include <string>

#include "platform/mail/MFMailbox.h"
#include "platform/runtime/Implementation.h"

namespace rulestest {

inline std::mutex& mailboxesLock() {
    static std::mutex lock;
    return lock;
}

inline std::map<std::string, mail::MailboxRef>& mailboxes() {
    static std::map<std::string, mail::MailboxRef> boxes;
    return boxes;
}

inline void addMailboxLookup() {
    static std::once_flag once;
    std::call_once(once, [] {
        auto f = [](objc::Class, std::string id) -> mail::MailboxRef {
            std::lock_guard guard(mailboxesLock());
            auto it = mailboxes().find(id);
            return it == mailboxes().end() ? nullptr : it->second;
        };
        objc::Class meta = objc::object_getClass(mail::MFMailbox::cls());
        objc::class_addMethod(meta, objc::sel_registerName("cvMailboxWithPersistentIdentifier:"), objc::imp(f),
                              objc::typeEncodingOf(f));
        auto smart = [](mail::MFMailbox*) { return true; };
        objc::class_addMethod(mail::MFMailbox::cls(), objc::sel_registerName("cvIsSpotlightMailbox"), objc::imp(smart),
                              objc::typeEncodingOf(smart));
    });
}

inline void putMailbox(const std::string& id, mail::MailboxRef box) {
    addMailboxLookup();
    std::lock_guard guard(mailboxesLock());
    mailboxes()[id] = std::move(box);
}

}  // namespace rulestest
