#include "platform/mail/MFMailAccount.h"

#include <mutex>

#include "platform/foundation/FileManager.h"
#include "platform/foundation/PropertyList.h"
#include "platform/runtime/ClassBuilder.h"
#include "platform/runtime/Send.h"

namespace mail {

namespace {
std::mutex gLock;
std::vector<AccountInfo> gAccounts;
int gDeferredInitializations = 0;
MailboxList gTrash;

MailboxList trashOfAllAccounts() {
    std::lock_guard guard(gLock);
    MailboxList out;
    for (const auto& m : gTrash)
        if (m) out.push_back(m);
    return out;
}

bool fail(ns::Error* error, const std::string& message) {
    if (error) *error = ns::Error{"mail.MFMailAccount", 1, message};
    return false;
}
}  // namespace

objc::Class MFMailAccount::cls() {
    static objc::Class cls = objc::ClassBuilder("MFMailAccount", "NSObject")
                                 .instancesAre<MFMailAccount>()
                                 .classMethod("completeDeferredAccountInitialization",
                                              [](objc::Class) {
                                                  std::lock_guard guard(gLock);
                                                  ++gDeferredInitializations;
                                              })
                                 .classMethod("trashMailboxes", [](objc::Class) { return trashOfAllAccounts(); })
                                 .classMethod("trashMailboxUids", [](objc::Class) { return trashOfAllAccounts(); })
                                 .registerClass();
    return cls;
}

bool MFMailAccount::readAccounts(const std::string& path, ns::Error* error) {
    std::vector<AccountInfo> read;
    if (ns::fileExists(path)) {
        auto list = ns::readPropertyListFile(path, error);
        if (!list) return false;
        if (!list->isArray()) return fail(error, path + " is not an array of accounts");
        for (const ns::Value& entry : list->asArray()) {
            if (!entry.isDictionary()) return fail(error, "an account is not a dictionary");
            AccountInfo account;
            account.kind = entry["kind"].stringValue();
            account.name = entry["name"].stringValue();
            if (account.kind != "local" && account.kind != "IMAP" && account.kind != "Exchange")
                return fail(error, "account \"" + account.name + "\" has unknown kind \"" + account.kind + "\"");
            if (account.name.empty()) return fail(error, "an account has no name");
            account.folder = entry["folder"].stringValue();
            account.host = entry["host"].stringValue();
            account.port = entry["port"].integerValue();
            account.user = entry["user"].stringValue();
            account.tls = entry["TLS"].boolValue();
            account.passwordFile = entry["passwordFile"].stringValue();
            read.push_back(std::move(account));
        }
    }
    std::lock_guard guard(gLock);
    gAccounts = std::move(read);
    return true;
}

std::vector<AccountInfo> MFMailAccount::accounts() {
    std::lock_guard guard(gLock);
    return gAccounts;
}

void MFMailAccount::completeDeferredAccountInitialization() {
    objc::send<void>(cls(), "completeDeferredAccountInitialization");
}

int MFMailAccount::deferredInitializationCount() {
    std::lock_guard guard(gLock);
    return gDeferredInitializations;
}

}  // namespace mail

namespace mail {

void MFMailAccount::setAccountTrashMailboxes(MailboxList trashMailboxes) {
    std::lock_guard guard(gLock);
    gTrash = std::move(trashMailboxes);
}

}  // namespace mail
