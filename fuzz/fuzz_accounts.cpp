// Accounts.plist as the host reads it at start: any bytes give the accounts or an error that says
// why, and an account's folder never leads out of the mail folder.
#include "fuzz/FuzzSupport.h"
#include <cstdlib>
#include <string>

#include "platform/mail/MFMailAccount.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    ns::Error error;
    if (!mail::MFMailAccount::readAccounts(cvfuzz::pathHolding(data, size), &error)) {
        if (error.message.empty()) std::abort();
        return 0;
    }
    for (const auto& account : mail::MFMailAccount::accounts())
        if (account.folder.find('/') != std::string::npos || account.folder == "..") std::abort();
    return 0;
}
