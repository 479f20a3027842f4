#include "platform/mail/MailAccount.h"

#include <mutex>

#include "platform/runtime/ClassBuilder.h"

namespace mail {

namespace {
std::mutex gLock;
std::vector<std::shared_ptr<MailAccount>> gActive;
int gMailboxReads = 0;
}  // namespace

objc::Class MailAccount::cls() {
    static objc::Class cls =
        objc::ClassBuilder("MailAccount", "NSObject")
            .instancesAre<MailAccount>()
            .classMethod("activeAccounts",
                         [](objc::Class) {
                             std::lock_guard guard(gLock);
                             return std::vector<std::shared_ptr<objc::Object>>(gActive.begin(), gActive.end());
                         })
            .method("mailboxes",
                    [](objc::Object* self) {
                        std::lock_guard guard(gLock);
                        ++gMailboxReads;
                        return static_cast<MailAccount*>(self)->mailboxes_;
                    })
            .registerClass();
    return cls;
}

std::shared_ptr<MailAccount> MailAccount::make(MailboxList mailboxes) {
    auto account = objc::createInstance<MailAccount>(cls());
    account->mailboxes_ = std::move(mailboxes);
    return account;
}

void MailAccount::setActiveAccounts(std::vector<std::shared_ptr<MailAccount>> accounts) {
    cls();
    std::lock_guard guard(gLock);
    gActive = std::move(accounts);
}

int MailAccount::mailboxReadCount() {
    std::lock_guard guard(gLock);
    return gMailboxReads;
}

void MailAccount::resetForTesting() {
    std::lock_guard guard(gLock);
    gActive.clear();
    gMailboxReads = 0;
}

}  // namespace mail
