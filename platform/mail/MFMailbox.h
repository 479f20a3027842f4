#pragma once
// The host's mailbox as a runtime class ("MFMailbox"), reduced to what smart mailboxes need, with
// the two host objects that hand mailboxes out:
//   MFMailbox            name, criteria, all-must-match, criterion (a compound of the criteria),
//                        type (setType:, before OS X 10.12) and mailboxType (setMailboxType:, from
//                        10.12), attributes, uuid, URLString, key-value coding ("isSmartMailbox"),
//                        the library's mailbox row id, and the mailbox's lock;
//   MailboxesController  the host's mailboxes controller, reached from the application object
//                        ("mailboxesController"), answering its smart mailboxes;
//   MFMailAccount        accounts with their trash mailbox; +trashMailboxes (10.9 on) and
//                        +trashMailboxUids (before) answer those of every account.
// Accessors go through objc::send, so a plug-in replacement (fullPath) reaches every caller.
//
// More of MFMailbox, as the host answers:
//   URLString            a mailbox whose fullPath is an address ("<scheme>://…") answers that
//                        address; other smart mailboxes "smartmailbox://<uuid or name>"
//   persistentIdentifier (before 10.12) / persistentID (from 10.12)   the URLString
//   +mailboxWithPersistentIdentifier: / +mailboxWithPersistentID:    the smart mailbox or account
//                        mailbox with that persistent id; nil for none
//   isSmartMailbox / isSpotlightMailbox / isPlainSmartMailbox / isSmartMailboxOrFolder   a smart
//                        mailbox (type 16, or "isSmartMailbox" set by key-value coding)
//   extendedDisplayName  the display name
//   dictionaryRepresentation   "MailboxName", "MailboxID" (uuid), "IsSmartMailbox", "URLString",
//                        and "MailboxUserInfo" when the user info holds anything
//   userInfoDictionary / userInfoObjectForKey: / userInfoBoolForKey: / setUserInfoObject:forKey:
//                        the mailbox's viewing settings (a set marks them dirty)
//   forceSaveUserInfo    writes dirty user info into the host's own file for the mailbox,
//                        "MailData/MailboxUserInfo/<md5 of URLString>.plist", and marks it clean;
//   _loadUserInfo        reads that file; setUserInfoIsDirty:
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/foundation/Value.h"
#include "platform/mail/MFMailAccount.h"
#include "platform/mail/MFMessageCriterion.h"
#include "platform/runtime/Runtime.h"
#include "platform/runtime/Send.h"

namespace mail {

class MFMailbox;
using MailboxRef = std::shared_ptr<MFMailbox>;
using MailboxList = std::vector<MailboxRef>;

inline constexpr int64_t kMailboxTypeSmart = 16;
// The special mailboxes an account names by folder: its inbox and its sent messages.
inline constexpr int64_t kMailboxTypeInbox = 7;
inline constexpr int64_t kMailboxTypeSent = 3;

class MFMailbox : public objc::Object {
public:
    static objc::Class cls();
    // A new mailbox of the runtime class (alloc/init).
    static MailboxRef make();
    explicit MFMailbox(objc::Class cls) : Object(cls) {}

    std::string mailboxName() { return objc::send<std::string>(this, "mailboxName"); }
    void setMailboxName(const std::string& v) { objc::send(this, "setMailboxName:", v); }
    std::string displayName() { return objc::send<std::string>(this, "displayName"); }
    CriterionList criteria() { return objc::send<CriterionList>(this, "criteria"); }
    void setCriteria(const CriterionList& v) { objc::send(this, "setCriteria:", v); }
    bool allCriteriaMustBeSatisfied() { return objc::send<bool>(this, "allCriteriaMustBeSatisfied"); }
    void setAllCriteriaMustBeSatisfied(bool v) { objc::send(this, "setAllCriteriaMustBeSatisfied:", v); }
    // The compound criterion of the mailbox's criteria and its all-must-match flag: one object
    // until the criteria or the flag change.
    CriterionRef criterion() { return objc::send<CriterionRef>(this, "criterion"); }
    int64_t type() { return objc::send<int64_t>(this, "type"); }
    void setType(int64_t v) { objc::send(this, "setType:", v); }
    int64_t mailboxType() { return objc::send<int64_t>(this, "mailboxType"); }
    void setMailboxType(int64_t v) { objc::send(this, "setMailboxType:", v); }
    uint64_t attributes() { return objc::send<uint64_t>(this, "attributes"); }
    void setAttributes(uint64_t v) { objc::send(this, "setAttributes:", v); }
    std::string uuid() { return objc::send<std::string>(this, "uuid"); }
    void setUuid(const std::string& v) { objc::send(this, "setUuid:", v); }
    // The host's address: "smartmailbox://<uuid or name>" for a smart mailbox, else the url an
    // account gave it ("local:///<account>/<mailbox>"), else "mailbox://<name>".
    std::string URLString() { return objc::send<std::string>(this, "URLString"); }
    void setURLString(const std::string& v) { objc::send(this, "setURLString:", v); }
    // The mailbox's folder ("" for none), and the same with the home folder written as "~".
    std::string fullPath() { return objc::send<std::string>(this, "fullPath"); }
    void setFullPath(const std::string& v) { objc::send(this, "setFullPath:", v); }
    std::string tildeAbbreviatedPath() { return objc::send<std::string>(this, "tildeAbbreviatedPath"); }
    void setValueForKey(const ns::Value& value, const std::string& key) {
        objc::send(this, "setValue:forKey:", value, key);
    }
    ns::Value valueForKey(const std::string& key) { return objc::send<ns::Value>(this, "valueForKey:", key); }
    int64_t mailboxID() { return objc::send<int64_t>(this, "mailboxID"); }
    ns::Dictionary userInfoDictionary() { return objc::send<ns::Dictionary>(this, "userInfoDictionary"); }
    ns::Value userInfoObjectForKey(const std::string& key) {
        return objc::send<ns::Value>(this, "userInfoObjectForKey:", key);
    }
    void setUserInfoObject(const ns::Value& value, const std::string& key) {
        objc::send(this, "setUserInfoObject:forKey:", value, key);
    }
    void forceSaveUserInfo() { objc::send(this, "forceSaveUserInfo"); }
    bool userInfoIsDirty() const;
    // The file forceSaveUserInfo writes for this mailbox ("" without a mail folder).
    std::string userInfoPath();
    void setMailboxID(int64_t v) { objc::send(this, "setMailboxID:", v); }

    // The mailbox's own lock (recursive), which extensions take around what they keep on it.
    std::recursive_mutex& mailboxLock() const { return lock_; }

private:
    friend struct MailboxAccess;
    mutable std::recursive_mutex lock_;
    std::string name_, uuid_, url_, fullPath_;
    CriterionList criteria_;
    CriterionRef criterion_;
    bool all_ = false;
    int64_t type_ = 0, mailboxType_ = 0, mailboxID_ = 0;
    uint64_t attributes_ = 0;
    ns::Dictionary values_;
    ns::Dictionary userInfo_;
    bool userInfoDirty_ = false;
};

class MailboxesController : public objc::Object {
public:
    static objc::Class cls();
    // The controller the application object answers to "mailboxesController".
    static std::shared_ptr<MailboxesController> shared();
    explicit MailboxesController(objc::Class cls) : Object(cls) {}

    MailboxList smartMailboxes() { return objc::send<MailboxList>(this, "smartMailboxes"); }
    // The user's smart mailboxes (what the host reads from its smart-mailbox file).
    void setSmartMailboxes(MailboxList mailboxes);
    // The list as kept, without going through "smartMailboxes" (the host's own writes use it, so
    // a replacement of that method cannot change what the host writes).
    MailboxList storedSmartMailboxes();

private:
    std::mutex lock_;
    MailboxList smartMailboxes_;
};

// The host's stand-ins for a special mailbox of the sidebar ("MFSpecialMailbox") and for a
// mailbox not loaded yet ("_MailboxPlaceholder"): each knows the account URL string it stands for.
class MFSpecialMailbox : public objc::Object {
public:
    static objc::Class cls();
    static std::shared_ptr<MFSpecialMailbox> make(const std::string& accountURLString);
    explicit MFSpecialMailbox(objc::Class cls) : Object(cls) {}
    std::string accountURLString() const;

private:
    friend struct SpecialMailboxAccess;
    mutable std::mutex lock_;
    std::string accountURLString_;
};

class MailboxPlaceholder : public objc::Object {
public:
    static objc::Class cls();  // "_MailboxPlaceholder"
    static std::shared_ptr<MailboxPlaceholder> make(const std::string& accountURLString);
    explicit MailboxPlaceholder(objc::Class cls) : Object(cls) {}
    std::string accountURLString() const;

private:
    friend struct SpecialMailboxAccess;
    mutable std::mutex lock_;
    std::string accountURLString_;
};

// path with the home folder written as "~" ("~/Library/Mail/V5/Work"); other paths as they are.
std::string abbreviatingWithTilde(const std::string& path);

// Registers the mailbox, criterion, controller and account classes (idempotent).
void registerMailboxClasses();

}  // namespace mail
