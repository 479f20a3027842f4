#include "platform/mail/ServerAccounts.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "platform/mail/HostOS.h"
#include "platform/mail/MCMessageReplies.h"
#include "platform/mail/MFMailAccount.h"
#include "platform/mail/MFMailbox.h"
#include "platform/runtime/ClassBuilder.h"
#include "platform/runtime/Implementation.h"

namespace mail {

namespace {

const char kOfflineKey = 0;
const char kTaskManagerKey = 0;
std::mutex gTaskManagerLock;

// The host's task manager of one account; the connection itself comes with the IMAP layer.
class IMAPTaskManager : public objc::Object {
public:
    static objc::Class cls() {
        static objc::Class c = objc::ClassBuilder("IMAPTaskManager", "NSObject")
                                   .instancesAre<IMAPTaskManager>()
                                   .method("isConnected", [](IMAPTaskManager* self) { return self->connected.load(); })
                                   .registerClass();
        return c;
    }
    explicit IMAPTaskManager(objc::Class c) : Object(c) {}
    std::atomic<bool> connected{false};
};

bool hasSuffix(const std::string& text, const std::string& suffix) {
    return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

MailboxRef mailboxNamed(MFMailAccount* self, const std::string& name) {
    for (const auto& mailbox : objc::send<MailboxList>(self, "allMailboxesEvenIfInactive:", true))
        if (mailbox && mailbox->mailboxName() == name) return mailbox;
    return nullptr;
}

std::vector<std::string> capabilitiesOf(MFMailAccount* self) {
    if (!objc::respondsToSelector(self, "lastKnownCapabilities")) return {};
    return objc::send<std::vector<std::string>>(self, "lastKnownCapabilities");
}

}  // namespace

void registerServerAccountMethods() {
    static const bool done = [] {
        registerReplyLookupMethods();  // -isAllMailMailbox of mailboxes
        IMAPTaskManager::cls();
        for (const char* name : {"MFIMAPAccount", "MFEWSAccount"}) {
            objc::Class account = objc::objc_getClass(name);
            if (!account) continue;
            objc::addMethod(account, "isOffline", [](MFMailAccount* self) {
                return objc::associatedValue<bool>(self, &kOfflineKey).value_or(false);
            });
            objc::addMethod(account, "taskManager", [](MFMailAccount* self) { return taskManagerOfAccount(self); });
            objc::addMethod(account, "_URLPersistenceHostname", [](MFMailAccount* self) { return self->info().host; });
            objc::addMethod(account, "displayName", [](MFMailAccount* self) { return self->info().name; });
            objc::addMethod(account, "accountDescription", [](MFMailAccount* self) { return self->info().name; });
            objc::addMethod(account, "allMailMailbox", [](MFMailAccount* self) -> MailboxRef {
                for (const char* name : {"[Gmail]/All Mail", "[Google Mail]/All Mail"})
                    if (auto mailbox = mailboxNamed(self, name)) return mailbox;
                for (const auto& mailbox : objc::send<MailboxList>(self, "allMailboxesEvenIfInactive:", true))
                    if (mailbox && objc::send<bool>(mailbox, "isAllMailMailbox")) return mailbox;
                return nullptr;
            });
            objc::addMethod(account, "mailboxForName:", [](MFMailAccount* self, std::string name) {
                requireHostOS("mailboxForName:", 11);
                return mailboxNamed(self, name);
            });
            objc::addMethod(account, "_mailboxForName:", [](MFMailAccount* self, std::string name) {
                requireHostOS("_mailboxForName:", 9, 10);
                return mailboxNamed(self, name);
            });
            objc::addMethod(account, "_mailboxUidForName:", [](MFMailAccount* self, std::string name) {
                requireHostOS("_mailboxUidForName:", 0, 8);
                return mailboxNamed(self, name);
            });
        }
        // Once connected, the server itself says whether it is Gmail.
        objc::addMethod(objc::objc_getClass("MFIMAPAccount"), "isGmailAccount", [](MFMailAccount* self) {
            auto manager = taskManagerOfAccount(self);
            const auto capabilities = capabilitiesOf(self);
            if (objc::send<bool>(manager, "isConnected") && !capabilities.empty())
                return std::find(capabilities.begin(), capabilities.end(), "X-GM-EXT-1") != capabilities.end();
            const std::string host = self->info().host;
            return hasSuffix(host, "gmail.com") || hasSuffix(host, "googlemail.com");
        });
        return true;
    }();
    (void)done;
}

void setServerAccountOffline(objc::Object* account, bool offline) {
    if (account) objc::objc_setAssociatedObject(account, &kOfflineKey, offline);
}

std::shared_ptr<objc::Object> taskManagerOfAccount(objc::Object* account) {
    if (!account) return nullptr;
    std::lock_guard guard(gTaskManagerLock);
    if (auto manager = objc::associatedValue<std::shared_ptr<objc::Object>>(account, &kTaskManagerKey)) return *manager;
    std::shared_ptr<objc::Object> manager = objc::createInstance<IMAPTaskManager>(IMAPTaskManager::cls());
    objc::objc_setAssociatedObject(account, &kTaskManagerKey, manager);
    // Weak: the account owns its manager.
    objc::objc_setAssociatedObject(manager.get(), &kTaskManagerKey,
                                   std::weak_ptr<objc::Object>(account->shared_from_this()));
    return manager;
}

std::shared_ptr<objc::Object> accountOfTaskManager(objc::Object* manager) {
    if (!manager) return nullptr;
    auto account = objc::associatedValue<std::weak_ptr<objc::Object>>(manager, &kTaskManagerKey);
    return account ? account->lock() : nullptr;
}

void setTaskManagerConnected(objc::Object* account, bool connected) {
    auto manager = std::dynamic_pointer_cast<IMAPTaskManager>(taskManagerOfAccount(account));
    if (manager) manager->connected = connected;
}

}  // namespace mail
