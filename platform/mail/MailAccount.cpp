/*
 * Answers which accounts are active and counts how often accounts are asked for their mailboxes.
 * The activeAccounts class method prefers the list given to setActiveAccounts and otherwise passes
 * the question on to MFMailAccount. That list and the counter are process-wide and share one lock,
 * while the mailboxes belong to the single account.
 */
#include "platform/mail/MailAccount.h"

#include <mutex>

#include "platform/mail/MFMailAccount.h"
#include "platform/runtime/ClassBuilder.h"
#include "platform/runtime/Send.h"

namespace mail {

namespace {
std::mutex gMailAccountLock;
std::vector<std::shared_ptr<MailAccount>> gActive;
int gMailboxReads = 0;
}  // namespace

objc::Class MailAccount::cls() {
    static objc::Class cls = objc::ClassBuilder("MailAccount", "NSObject")
                                 .instancesAre<MailAccount>()
                                 .classMethod("activeAccounts",
                                              [](objc::Class) {
                                                  using Accounts = std::vector<std::shared_ptr<objc::Object>>;
                                                  {
                                                      // The inner scope releases the lock before the
                                                      // fallback below, so MFMailAccount is not asked
                                                      // while it is held.
                                                      std::lock_guard guard(gMailAccountLock);
                                                      // An empty list counts as none set, so setting one
                                                      // cannot stand for a host without accounts.
                                                      if (!gActive.empty())
                                                          return Accounts(gActive.begin(), gActive.end());
                                                  }
                                                  // The accounts the host read from its Accounts.plist.
                                                  return objc::send<Accounts>(MFMailAccount::cls(), "activeAccounts");
                                              })
                                 .method("mailboxes",
                                         [](objc::Object* self) {
                                             std::lock_guard guard(gMailAccountLock);
                                             // Counts requests through the selector, including
                                             // those that answer an empty list; reading mailboxes_
                                             // directly leaves the count alone.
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
    // Makes the class known to the runtime even if no account was ever made, as when the list
    // passed in is empty.
    cls();
    std::lock_guard guard(gMailAccountLock);
    gActive = std::move(accounts);
}

int MailAccount::mailboxReadCount() {
    std::lock_guard guard(gMailAccountLock);
    return gMailboxReads;
}

void MailAccount::resetForTesting() {
    std::lock_guard guard(gMailAccountLock);
    // From here activeAccounts falls back to MFMailAccount again; account objects held elsewhere
    // keep their mailboxes.
    gActive.clear();
    gMailboxReads = 0;
}

}  // namespace mail
