#include "platform/mail/MFMailbox.h"
#include "platform/mail/SmartMailboxes.h"
#include "platform/mail/SmartMailboxUnreadCounts.h"
#include "platform/mail/MFCriterion.h"

#include "platform/application/Application.h"
#include "platform/foundation/Digest.h"
#include "platform/foundation/FileManager.h"
#include "platform/foundation/PropertyList.h"
#include "platform/foundation/SystemRoot.h"
#include "platform/mail/MFLibraryDatabase.h"
#include "platform/mail/MFLibrarySearch.h"
#include "platform/runtime/ClassBuilder.h"

namespace mail {

// The character after the home folder decides whether the match is a real parent. With home
// "/Users/ann", "/Users/ann/Mail" becomes "~/Mail" and "/Users/ann" becomes "~", while
// "/Users/annex" stays as it is, since "e" follows the prefix. An empty home would match every
// path, so it is ruled out first.
std::string abbreviatingWithTilde(const std::string& path) {
    const std::string home = ns::homeDirectory();
    if (home.empty() || home == "/" || path.compare(0, home.size(), home) != 0) return path;
    if (path.size() == home.size()) return "~";
    return path[home.size()] == '/' ? "~" + path.substr(home.size()) : path;
}

namespace {

// type and mailboxType are separate fields and setting one leaves the other alone, so either of
// them holding the smart type is enough. The answers come through objc::send, so a replaced method
// counts here too.
bool isSmart(MFMailbox* self) {
    if (objc::send<int64_t>(self, "type") == kMailboxTypeSmart ||
        objc::send<int64_t>(self, "mailboxType") == kMailboxTypeSmart)
        return true;
    // This reads the key-value store, not the "isSmartMailbox" method. That method is itself
    // answered by isSmart, so sending it from here would recurse without end.
    if (self->valueForKey("isSmartMailbox").boolValue()) return true;
    // A smart-mailbox folder is written and addressed as the smart mailboxes are.
    return objc::respondsToSelector(self, "isSmartMailboxFolder") && objc::send<bool>(self, "isSmartMailboxFolder");
}

std::string hostURLString(MFMailbox* self, const std::string& name, const std::string& uuid, const std::string& url) {
    // A mailbox whose path is an address ("<scheme>://…") is known by that address.
    const std::string path = objc::send<std::string>(self, "fullPath");
    if (path.find("://") != std::string::npos) return path;
    if (!isSmart(self)) return url.empty() ? "mailbox://" + name : url;
    return "smartmailbox://" + (uuid.empty() ? name : uuid);
}

// Searches depth first: a box is compared before its children, and its children before the next
// box in the list, so the first match in that order is returned. The children must form a tree,
// because a folder reachable from itself would be entered again and again.
MailboxRef findIn(const MailboxList& list, const std::string& id) {
    for (const auto& box : list) {
        if (!box) continue;
        if (box->URLString() == id) return box;
        // makeClass registers no "children" method, so the selector is sent only to objects that
        // answer it.
        if (objc::respondsToSelector(box, "children"))
            if (auto inner = findIn(objc::send<MailboxList>(box, "children"), id)) return inner;
    }
    return nullptr;
}

// Smart mailboxes are searched before the accounts, so they win if two addresses are equal. An
// account's mailboxes are compared as one flat list, without going into children. The id is
// compared with the present URLString: an id saved for a smart mailbox without a uuid no longer
// finds it after a rename.
MailboxRef findPersistent(const std::string& id) {
    if (id.empty()) return nullptr;
    // Smart mailboxes, those inside smart-mailbox folders too.
    if (auto box = findIn(MailboxesController::shared()->smartMailboxes(), id)) return box;
    for (const auto& account : MFMailAccount::mailAccounts()) {
        if (!objc::respondsToSelector(account, "mailboxes")) continue;
        for (const auto& box : objc::send<MailboxList>(account, "mailboxes"))
            if (box && box->URLString() == id) return box;
    }
    return nullptr;
}

// A smart mailbox's criteria, or a smart-mailbox folder's children.
void addSmartForm(MFMailbox* self, ns::Dictionary& d) {
    // A folder gets its children and returns before the criteria keys are written, so a dictionary
    // holds one form or the other. Each child is asked for its own dictionaryRepresentation, which
    // comes back here for smart children, so nested folders are written to their full depth.
    if (objc::respondsToSelector(self, "isSmartMailboxFolder") && objc::send<bool>(self, "isSmartMailboxFolder")) {
        d["IsSmartMailboxFolder"] = ns::Value(true);
        ns::Array children;
        for (const auto& child : objc::send<MailboxList>(self, "children"))
            if (child) children.emplace_back(objc::send<ns::Dictionary>(child, "dictionaryRepresentation"));
        d["MailboxChildren"] = ns::Value(std::move(children));
        return;
    }
    ns::Array criteria;
    for (const auto& c : self->criteria())
        if (c) criteria.emplace_back(MFCriterion::dictionaryRepresentation(c));
    d["MailboxCriteria"] = ns::Value(std::move(criteria));
    d["MailboxAllCriteriaMustBeSatisfied"] = ns::Value(self->allCriteriaMustBeSatisfied());
}

}  // namespace

// Being a friend of MFMailbox, this struct lets the registered lambdas reach private fields. The
// lock is recursive, so a body that holds it may call another accessor of the same mailbox on the
// same thread.
struct MailboxAccess {
    // Makes a method body that answers a copy of one field. The copy is made before the guard lets
    // go, so the caller's value is not touched by a later set.
    template <class T>
    static auto getter(T MFMailbox::*field) {
        return [field](MFMailbox* self) {
            std::lock_guard guard(self->lock_);
            return self->*field;
        };
    }
    // Makes a method body that only stores. It suits fields from which nothing is cached; the
    // criteria and the all-must-match flag have bodies of their own because criterion_ is built
    // from them.
    template <class T>
    static auto setter(T MFMailbox::*field) {
        return [field](MFMailbox* self, T value) {
            std::lock_guard guard(self->lock_);
            self->*field = std::move(value);
        };
    }
    static objc::Class makeClass() {
        using M = MFMailbox;
        return objc::ClassBuilder("MFMailbox", "NSObject")
            .instancesAre<M>()
            .method("mailboxName", getter(&M::name_))
            .method("setMailboxName:", setter(&M::name_))
            .method("displayName", getter(&M::name_))
            .method("criteria", getter(&M::criteria_))
            .method("setCriteria:",
                    [](M* self, CriterionList criteria) {
                        std::lock_guard guard(self->lock_);
                        self->criteria_ = std::move(criteria);
                        // Without this reset, "criterion" would go on answering a compound of the
                        // old criteria. Callers that already hold the old object keep it
                        // unchanged.
                        self->criterion_ = nullptr;
                    })
            .method("allCriteriaMustBeSatisfied", getter(&M::all_))
            .method("setAllCriteriaMustBeSatisfied:",
                    [](M* self, bool all) {
                        std::lock_guard guard(self->lock_);
                        self->all_ = all;
                        self->criterion_ = nullptr;
                    })
            .method("criterion",
                    [](M* self) {
                        std::lock_guard guard(self->lock_);
                        // One object for the mailbox until its criteria change, as the host keeps it.
                        if (!self->criterion_) {
                            auto compound = MFMessageCriterion::make();
                            compound->setCriterionType(kCriterionTypeCompound);
                            compound->setAllCriteriaMustBeSatisfied(self->all_);
                            compound->setCriteria(self->criteria_);
                            self->criterion_ = compound;
                        }
                        return self->criterion_;
                    })
            .method("type", getter(&M::type_))
            .method("setType:", setter(&M::type_))
            .method("mailboxType", getter(&M::mailboxType_))
            .method("setMailboxType:", setter(&M::mailboxType_))
            .method("attributes", getter(&M::attributes_))
            .method("setAttributes:", setter(&M::attributes_))
            .method("uuid", getter(&M::uuid_))
            .method("setUuid:", setter(&M::uuid_))
            .method("mailboxID", getter(&M::mailboxID_))
            .method("setMailboxID:", setter(&M::mailboxID_))
            .method("URLString",
                    [](M* self) -> std::string {
                        std::string name, uuid, url;
                        {
                            // The fields are copied together under the lock, and the lock is
                            // released before hostURLString sends "fullPath", "type" and the rest,
                            // whose bodies may have been replaced.
                            std::lock_guard guard(self->lock_);
                            name = self->name_, uuid = self->uuid_, url = self->url_;
                        }
                        return hostURLString(self, name, uuid, url);
                    })
            .method("persistentIdentifier", [](M* self) { return self->URLString(); })
            .method("persistentID", [](M* self) { return self->URLString(); })
            .classMethod("mailboxWithPersistentIdentifier:",
                         [](objc::Class, std::string id) { return findPersistent(id); })
            .classMethod("mailboxWithPersistentID:", [](objc::Class, std::string id) { return findPersistent(id); })
            .method("isSmartMailbox", [](M* self) { return isSmart(self); })
            .method("isSpotlightMailbox", [](M* self) { return isSmart(self); })
            .method("isPlainSmartMailbox", [](M* self) { return isSmart(self); })
            .method("isSmartMailboxOrFolder", [](M* self) { return isSmart(self); })
            .method("extendedDisplayName", [](M* self) { return self->displayName(); })
            .method("dictionaryRepresentation",
                    [](M* self) {
                        ns::Dictionary d{{"MailboxName", ns::Value(self->mailboxName())},
                                         {"MailboxID", ns::Value(self->uuid())},
                                         {"IsSmartMailbox", ns::Value(isSmart(self))},
                                         {"URLString", ns::Value(self->URLString())}};
                        auto info = self->userInfoDictionary();
                        // Empty user info is left out, so a reader must take a missing
                        // "MailboxUserInfo" key as no settings.
                        if (!info.empty()) d["MailboxUserInfo"] = ns::Value(std::move(info));
                        if (isSmart(self)) addSmartForm(self, d);
                        return d;
                    })
            .method("userInfoDictionary", getter(&M::userInfo_))
            .method("userInfoObjectForKey:",
                    [](M* self, std::string key) {
                        std::lock_guard guard(self->lock_);
                        auto it = self->userInfo_.find(key);
                        return it == self->userInfo_.end() ? ns::Value() : it->second;
                    })
            .method("userInfoBoolForKey:",
                    [](M* self, std::string key) { return self->userInfoObjectForKey(key).boolValue(); })
            .method("setUserInfoObject:forKey:",
                    [](M* self, ns::Value value, std::string key) {
                        std::lock_guard guard(self->lock_);
                        // A null value removes the key instead of storing a null. The mailbox is
                        // marked dirty in either case, even if the key was absent or the value is
                        // the same as before.
                        if (value.isNull())
                            self->userInfo_.erase(key);
                        else
                            self->userInfo_[key] = std::move(value);
                        self->userInfoDirty_ = true;
                    })
            .method("setUserInfoIsDirty:", setter(&M::userInfoDirty_))
            .method("forceSaveUserInfo",
                    [](M* self) {
                        ns::Dictionary info;
                        {
                            std::lock_guard guard(self->lock_);
                            // Clean user info is not written at all, so a change made other than
                            // through setUserInfoObject:forKey: needs setUserInfoIsDirty: before
                            // it reaches the file.
                            if (!self->userInfoDirty_) return;
                            info = self->userInfo_;
                        }
                        const std::string path = self->userInfoPath();
                        // Without a mail folder there is nowhere to write; the dirty mark stays,
                        // so a later call can still save.
                        if (path.empty()) return;
                        ns::createDirectory(ns::deletingLastPathComponent(path), true);
                        // The mark is cleared only after a successful write, so a failed one is
                        // tried again on the next call.
                        if (ns::writePropertyListFile(path, ns::Value(std::move(info)))) {
                            std::lock_guard guard(self->lock_);
                            self->userInfoDirty_ = false;
                        }
                    })
            .method("_loadUserInfo",
                    [](M* self) {
                        const std::string path = self->userInfoPath();
                        auto stored = path.empty() ? std::nullopt : ns::readPropertyListFile(path);
                        // With no file, or one that does not hold a dictionary, the user info in
                        // memory and its dirty mark stay as they are. Otherwise the stored
                        // dictionary replaces the whole of it, unsaved changes included, and the
                        // mailbox counts as clean.
                        if (!stored || !stored->isDictionary()) return;
                        std::lock_guard guard(self->lock_);
                        self->userInfo_ = stored->asDictionary();
                        self->userInfoDirty_ = false;
                    })
            .method("setURLString:", setter(&M::url_))
            .method("fullPath", getter(&M::fullPath_))
            .method("setFullPath:", setter(&M::fullPath_))
            .method("tildeAbbreviatedPath",
                    [](M* self) { return abbreviatingWithTilde(objc::send<std::string>(self, "fullPath")); })
            .method("setValue:forKey:",
                    [](M* self, ns::Value value, std::string key) {
                        // These values live apart from the mailbox's own fields: setting
                        // "mailboxName" here does not rename it. Unlike in the user info, a null
                        // is stored under its key, not erased.
                        std::lock_guard guard(self->lock_);
                        self->values_[key] = std::move(value);
                    })
            .method("valueForKey:",
                    [](M* self, std::string key) {
                        std::lock_guard guard(self->lock_);
                        auto it = self->values_.find(key);
                        return it == self->values_.end() ? ns::Value() : it->second;
                    })
            .registerClass();
    }
};

bool MFMailbox::userInfoIsDirty() const {
    std::lock_guard guard(lock_);
    return userInfoDirty_;
}

std::string MFMailbox::userInfoPath() {
    const std::string folder = LibraryDatabase::mailFolder();
    if (folder.empty()) return "";
    return folder + "/MailData/MailboxUserInfo/" + ns::hexString(ns::md5(URLString())) + ".plist";
}

// The static makes the registration happen once, even when several threads ask first at the same
// time.
objc::Class MFMailbox::cls() {
    static objc::Class cls = MailboxAccess::makeClass();
    return cls;
}

MailboxRef MFMailbox::make() { return objc::createInstance<MFMailbox>(cls()); }

// ---- Mailboxes controller ------------------------------------------------------------------------

objc::Class MailboxesController::cls() {
    static objc::Class cls = [] {
        objc::Class c = objc::ClassBuilder("MailboxesController", "NSObject")
                            .instancesAre<MailboxesController>()
                            .method("smartMailboxes",
                                    [](MailboxesController* self) {
                                        std::lock_guard guard(self->lock_);
                                        return self->smartMailboxes_;
                                    })
                            .registerClass();
        // The application object hands the controller out, as the host's does.
        auto f = [](objc::Object*) { return shared(); };
        objc::class_addMethod(ns::Application::cls(), objc::sel_registerName("mailboxesController"), objc::imp(f),
                              objc::typeEncodingOf(f));
        return c;
    }();
    return cls;
}

// The pointer is never deleted, so the controller remains usable while other static objects are
// destroyed at exit.
std::shared_ptr<MailboxesController> MailboxesController::shared() {
    static auto* controller =
        new std::shared_ptr<MailboxesController>(objc::createInstance<MailboxesController>(cls()));
    return *controller;
}

MailboxList MailboxesController::storedSmartMailboxes() {
    std::lock_guard guard(lock_);
    return smartMailboxes_;
}

// The list is stored first and the counts are told after the lock is released. This lock is not
// recursive, so a listener asking the controller for its list on the same thread would otherwise
// block for ever.
void MailboxesController::setSmartMailboxes(MailboxList mailboxes) {
    {
        std::lock_guard guard(lock_);
        smartMailboxes_ = mailboxes;
    }
    // The unread counting follows the controller's list.
    SmartMailboxUnreadCounts::controllerDidSetSmartMailboxes(mailboxes);
}

// ---- Special mailboxes and placeholders ----------------------------------------------------------

struct SpecialMailboxAccess {
    template <class T>
    static objc::Class make(const char* name) {
        return objc::ClassBuilder(name, "NSObject")
            .instancesAre<T>()
            .method("accountURLString", [](T* self) { return self->accountURLString(); })
            .method("setAccountURLString:",
                    [](T* self, std::string url) {
                        std::lock_guard guard(self->lock_);
                        self->accountURLString_ = std::move(url);
                    })
            .registerClass();
    }
};

objc::Class MFSpecialMailbox::cls() {
    static objc::Class cls = SpecialMailboxAccess::make<MFSpecialMailbox>("MFSpecialMailbox");
    return cls;
}
std::shared_ptr<MFSpecialMailbox> MFSpecialMailbox::make(const std::string& url) {
    auto made = objc::createInstance<MFSpecialMailbox>(cls());
    objc::send(made, "setAccountURLString:", url);
    return made;
}
// Reads the field directly, unlike the mailbox's accessors: replacing the runtime method
// "accountURLString" changes what senders get, not what C++ callers get.
std::string MFSpecialMailbox::accountURLString() const {
    std::lock_guard guard(lock_);
    return accountURLString_;
}

objc::Class MailboxPlaceholder::cls() {
    static objc::Class cls = SpecialMailboxAccess::make<MailboxPlaceholder>("_MailboxPlaceholder");
    return cls;
}
std::shared_ptr<MailboxPlaceholder> MailboxPlaceholder::make(const std::string& url) {
    auto made = objc::createInstance<MailboxPlaceholder>(cls());
    objc::send(made, "setAccountURLString:", url);
    return made;
}
std::string MailboxPlaceholder::accountURLString() const {
    std::lock_guard guard(lock_);
    return accountURLString_;
}

// ---- Accounts ------------------------------------------------------------------------------------

void registerMailboxClasses() {
    MFMessageCriterion::cls();
    MFMailbox::cls();
    // This call also gives the application object its "mailboxesController" method, which is not
    // there until the controller class is first asked for.
    MailboxesController::cls();
    MFSpecialMailbox::cls();
    MailboxPlaceholder::cls();
    MFMailAccount::cls();
    LibrarySearch::registerClasses();
    SmartMailboxes::registerMethods();
    SmartMailboxUnreadCounts::registerClasses();
}

}  // namespace mail
