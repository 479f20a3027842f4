#pragma once
// The host's older account class "MailAccount", reduced to its active accounts and their
// mailboxes. Asking an account for its mailboxes makes the host read them (counted here, so tests
// can see whether anything asked).
#include <memory>
#include <vector>

#include "platform/mail/MFMailbox.h"
#include "platform/runtime/Runtime.h"

namespace mail {

class MailAccount : public objc::Object {
public:
    static objc::Class cls();
    explicit MailAccount(objc::Class cls) : Object(cls) {}
    static std::shared_ptr<MailAccount> make(MailboxList mailboxes);

    // +activeAccounts answers these, in order; while none are set, the active accounts the host
    // read from its Accounts.plist (MFMailAccount).
    static void setActiveAccounts(std::vector<std::shared_ptr<MailAccount>> accounts);
    // How often any account's -mailboxes has been asked.
    static int mailboxReadCount();
    static void resetForTesting();

    MailboxList mailboxes_;
};

}  // namespace mail
