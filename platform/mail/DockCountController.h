#pragma once
// The host's Dock badge controller ("DockCountController", one shared instance, +sharedInstance):
// the number on the application's Dock icon, for a scope the person picks in the General
// preferences (GeneralPreferences in ui/Preferences.h):
//   0  no badge
//   1  unread messages of the inboxes (mailboxes whose last url part is "INBOX", any case)
//   2  unread messages of every mailbox
//   4  one mailbox: the count its sidebar row shows (-displayCount)
// Runtime methods, so a plug-in replacement reaches every caller:
//   -setMailBadgeScope:mailbox: (int64_t, MailboxRef)   sets both and remembers them in the host's
//        own defaults ("MailDockBadge", and "MailDockBadgeMailbox" = the mailbox's URLString, removed
//        without a mailbox)
//   -_setMailBadgeMailbox: (MailboxRef)                 sets the mailbox alone, remembers nothing
//   -mailBadgeScope → int64_t, -mailBadgeMailbox → MailboxRef
//   -dockBadgeLabel → std::string                       what the Dock shows now ("" for none)
// At its first use the controller takes the scope from the host's defaults (1 when absent) and the
// mailbox by +[MFMailbox smartMailboxWithIdentifier:] of the remembered string; a remembered mailbox
// that cannot be found leaves the inbox scope (1). Main thread.
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "platform/mail/MFMailbox.h"

namespace mail {

inline constexpr int64_t kDockBadgeScopeNone = 0;
inline constexpr int64_t kDockBadgeScopeInbox = 1;
inline constexpr int64_t kDockBadgeScopeAllMailboxes = 2;
inline constexpr int64_t kDockBadgeScopeMailbox = 4;

class DockCountController : public objc::Object {
public:
    static objc::Class cls();  // "DockCountController"
    static std::shared_ptr<DockCountController> sharedInstance();
    explicit DockCountController(objc::Class cls) : Object(cls) {}

    int64_t mailBadgeScope() { return objc::send<int64_t>(this, "mailBadgeScope"); }
    MailboxRef mailBadgeMailbox() { return objc::send<MailboxRef>(this, "mailBadgeMailbox"); }
    void setMailBadgeScope(int64_t scope, const MailboxRef& mailbox) {
        objc::send(this, "setMailBadgeScope:mailbox:", scope, mailbox);
    }
    std::string dockBadgeLabel() { return objc::send<std::string>(this, "dockBadgeLabel"); }

    // Forgets the shared controller's state so the next use reads the defaults again (tests, and
    // the host stand-in's restart).
    static void resetForTesting();

private:
    friend struct DockCountAccess;
    std::mutex lock_;
    bool loaded_ = false;
    int64_t scope_ = kDockBadgeScopeInbox;
    MailboxRef mailbox_;
};

// Registers the class and +[MFMailbox smartMailboxWithIdentifier:] (idempotent).
void registerDockCountController();

}  // namespace mail
