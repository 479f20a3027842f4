/*
 * Works out the text of the Dock badge from a scope and an optional mailbox held by one shared
 * controller. The choice is loaded from the user defaults the first time a controller method needs
 * it, kept under lock_, and written back to the host's defaults file by
 * setMailBadgeScope:mailbox:. The label counts unread messages with SQL for the inbox and
 * all-mailboxes scopes, and asks SmartMailboxUnreadCounts for a single mailbox. Registration also
 * adds a look-up of smart mailboxes by identifier to MFMailbox.
 */
#include "platform/mail/DockCountController.h"

#include <sqlite3.h>

#include "platform/foundation/Bundle.h"
#include "platform/foundation/FileManager.h"
#include "platform/foundation/ProcessInfo.h"
#include "platform/foundation/PropertyList.h"
#include "platform/foundation/SystemRoot.h"
#include "platform/foundation/SystemLog.h"
#include "platform/mail/HostOS.h"
#include "platform/mail/MFLibraryDatabase.h"
#include "platform/mail/SmartMailboxUnreadCounts.h"
#include "platform/runtime/ClassBuilder.h"

namespace mail {

namespace {

std::string hostDefaultsPath() {
    const std::string identifier = ns::Bundle::mainBundle().bundleIdentifier();
    // Without a bundle identifier there is no file to name; the caller takes the empty path as a
    // sign to write nothing.
    if (identifier.empty()) return "";
    return ns::homeDirectory() + "/Library/Preferences/" + identifier + ".plist";
}

// Writes the two badge keys into the host's own defaults file; the rest of the file stays.
void rememberInHostDefaults(int64_t scope, const MailboxRef& mailbox) {
    const std::string path = hostDefaultsPath();
    if (path.empty()) return;
    // The whole domain is read first because the file is written back as a whole; starting from an
    // empty dictionary would lose the other settings.
    ns::Dictionary defaults = ns::UserDefaults::persistentDomainForName(ns::Bundle::mainBundle().bundleIdentifier());
    defaults["MailDockBadge"] = ns::Value(scope);
    // Without a mailbox the old key is erased, otherwise the next load would bring back a mailbox
    // that is no longer chosen.
    if (mailbox)
        defaults["MailDockBadgeMailbox"] = ns::Value(mailbox->URLString());
    else
        defaults.erase("MailDockBadgeMailbox");
    ns::Error error;
    // The write is attempted only if the folder is there or could be made. A failure is just
    // logged, and the choice in memory stays in force.
    if (!ns::createDirectory(ns::deletingLastPathComponent(path), true) ||
        !ns::writePropertyListFile(path, ns::Value(std::move(defaults)), ns::PlistFormat::XML, &error))
        ns::SystemLog::log("mail", "dock", "cannot remember the Dock badge in " + path + ": " + error.message);
}

// Searches depth first: a box is compared before its children, and its children before the next
// box. Null entries are skipped, and only boxes that respond to children are descended into.
MailboxRef findSmart(const MailboxList& list, const std::string& identifier) {
    for (const auto& box : list) {
        if (!box) continue;
        if (box->uuid() == identifier || box->URLString() == identifier) return box;
        if (objc::respondsToSelector(box, "children"))
            if (auto inner = findSmart(objc::send<MailboxList>(box, "children"), identifier)) return inner;
    }
    return nullptr;
}

// +[MFMailbox smartMailboxWithIdentifier:]: a smart mailbox of the controller's list by uuid or
// address, else whatever the persistent-identifier look-up of the running release answers.
MailboxRef smartMailboxWithIdentifier(const std::string& identifier) {
    // Stops an empty identifier from matching a box whose uuid or address happens to be empty.
    if (identifier.empty()) return nullptr;
    if (auto box = findSmart(MailboxesController::shared()->smartMailboxes(), identifier)) return box;
    const char* lookUp = hostOSMinorVersion() >= 12 ? "mailboxWithPersistentID:" : "mailboxWithPersistentIdentifier:";
    return objc::send<MailboxRef>(MFMailbox::cls(), lookUp, identifier);
}

// Unread, not deleted messages of the library, of inboxes only when asked.
int64_t unreadMessages(bool inboxesOnly) {
    int64_t count = 0;
    // The mask requires both low flag bits to be clear: flags 4 gives 0 and counts, flags 5 gives
    // 1 and does not. The left join keeps messages without a mailbox row in the full count, but
    // their null url fails the inbox test. That test wants an address ending in /inbox in any
    // case, so a folder below the inbox is left out.
    const std::string sql =
        std::string(
            "SELECT COUNT(*) FROM messages m LEFT JOIN mailboxes b ON b.ROWID = m.mailbox WHERE (m.flags & 3) = 0") +
        (inboxesOnly ? " AND (lower(b.url) LIKE '%/inbox')" : "");
    LibraryDatabase::executeBlock(
        [&](MFLibraryConnection& connection) {
            // Starts as null so that finalizing is harmless when the statement cannot be prepared;
            // the count then stays 0.
            sqlite3_stmt* statement = nullptr;
            if (sqlite3_prepare_v2(connection.db(), sql.c_str(), -1, &statement, nullptr) == SQLITE_OK &&
                sqlite3_step(statement) == SQLITE_ROW)
                count = sqlite3_column_int64(statement, 0);
            sqlite3_finalize(statement);
            return true;
        },
        false, false, false);
    return count;
}

}  // namespace

// The controller's methods and the loading they share. Each method that touches the state calls
// load first and takes lock_ afterwards, because load locks it by itself.
struct DockCountAccess {
    // The scope and mailbox the host remembered, read once.
    static void load(DockCountController* self) {
        {
            std::lock_guard guard(self->lock_);
            if (self->loaded_) return;
            self->loaded_ = true;
        }
        // Read with lock_ released, since looking up the mailbox sends messages to other objects.
        const ns::Dictionary defaults = ns::UserDefaults::standardDictionaryRepresentation();
        int64_t scope = kDockBadgeScopeInbox;
        if (auto it = defaults.find("MailDockBadge"); it != defaults.end() && it->second.isNumber())
            scope = it->second.integerValue();
        MailboxRef mailbox;
        // The stored text is the address written by rememberInHostDefaults, though findSmart would
        // accept a uuid as well.
        if (auto it = defaults.find("MailDockBadgeMailbox"); it != defaults.end() && it->second.isString())
            mailbox = findSmart(MailboxesController::shared()->smartMailboxes(), it->second.asString());
        // The mailbox scope means nothing without its mailbox, so if that no longer exists the
        // badge falls back to the inbox. The defaults file is not changed by this.
        if (scope == kDockBadgeScopeMailbox && !mailbox) scope = kDockBadgeScopeInbox;
        std::lock_guard guard(self->lock_);
        self->scope_ = scope;
        self->mailbox_ = mailbox;
    }

    static objc::Class makeClass() {
        using D = DockCountController;
        return objc::ClassBuilder("DockCountController", "NSObject")
            .instancesAre<D>()
            .classMethod("sharedInstance", [](objc::Class) { return DockCountController::sharedInstance(); })
            .method("mailBadgeScope",
                    [](D* self) {
                        load(self);
                        std::lock_guard guard(self->lock_);
                        return self->scope_;
                    })
            .method("mailBadgeMailbox",
                    [](D* self) {
                        load(self);
                        std::lock_guard guard(self->lock_);
                        return self->mailbox_;
                    })
            .method("_setMailBadgeMailbox:",
                    [](D* self, MailboxRef mailbox) {
                        // Loading must come first, or a later first load would overwrite the
                        // mailbox set here. This setter changes only memory, not the scope or the
                        // defaults file.
                        load(self);
                        std::lock_guard guard(self->lock_);
                        self->mailbox_ = std::move(mailbox);
                    })
            .method("setMailBadgeScope:mailbox:",
                    [](D* self, int64_t scope, MailboxRef mailbox) {
                        load(self);
                        {
                            std::lock_guard guard(self->lock_);
                            self->scope_ = scope;
                            self->mailbox_ = mailbox;
                        }
                        // The file is written after the lock is released, so readers of the badge
                        // do not wait for the disk.
                        rememberInHostDefaults(scope, mailbox);
                    })
            .method("dockBadgeLabel",
                    [](D* self) -> std::string {
                        load(self);
                        int64_t scope;
                        MailboxRef mailbox;
                        {
                            // Scope and mailbox are copied together so that they match, and the
                            // lock is free again before the slower counting starts.
                            std::lock_guard guard(self->lock_);
                            scope = self->scope_;
                            mailbox = self->mailbox_;
                        }
                        int64_t count = 0;
                        if (scope == kDockBadgeScopeMailbox)
                            count = mailbox ? SmartMailboxUnreadCounts::displayCount(mailbox) : 0;
                        else if (scope == kDockBadgeScopeInbox || scope == kDockBadgeScopeAllMailboxes)
                            count = unreadMessages(scope == kDockBadgeScopeInbox);
                        // Zero gives an empty label and 12 gives "12". A scope that none of the
                        // branches knows leaves the count at 0 and so shows nothing.
                        return count > 0 ? std::to_string(count) : std::string();
                    })
            .registerClass();
    }
};

objc::Class DockCountController::cls() {
    static objc::Class cls = DockCountAccess::makeClass();
    return cls;
}

std::shared_ptr<DockCountController> DockCountController::sharedInstance() {
    // The pointer is allocated and never deleted, so the controller remains usable while other
    // static objects are destroyed at exit.
    static auto* shared = new std::shared_ptr<DockCountController>(objc::createInstance<DockCountController>(cls()));
    return *shared;
}

void DockCountController::resetForTesting() {
    auto shared = sharedInstance();
    std::lock_guard guard(shared->lock_);
    // Clearing the flag makes the next method call read the defaults again, replacing the two
    // values set below.
    shared->loaded_ = false;
    shared->scope_ = kDockBadgeScopeInbox;
    shared->mailbox_ = nullptr;
}

void registerDockCountController() {
    // The static initialiser runs once, so repeated calls do not add the class method again.
    static const bool registered = [] {
        registerMailboxClasses();
        DockCountController::cls();
        objc::addClassMethod(MFMailbox::cls(), "smartMailboxWithIdentifier:", [](objc::Class, std::string identifier) {
            return smartMailboxWithIdentifier(identifier);
        });
        return true;
    }();
    (void)registered;
}

}  // namespace mail
