#include "src/mailboxes/MFMailbox_CV.h"

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <unordered_set>
#include <unordered_map>

#include "platform/foundation/FileReading.h"
#include "platform/foundation/FileManager.h"
#include "platform/foundation/NotificationQueue.h"
#include "platform/foundation/ProcessInfo.h"
#include "platform/foundation/PropertyList.h"
#include "platform/foundation/Thread.h"
#include "platform/runtime/ClassBuilder.h"
#include "src/foundation/CVThreadFlags.h"
#include "src/foundation/bridging/CVClassLookup.h"
#include "src/foundation/bridging/CVSwizzle.h"
#include "src/foundation/bridging/CVVersions.h"
#include "src/foundation/settings/CVDefaults.h"
#include "src/foundation/settings/CVPaths.h"
#include "src/foundation/settings/CVPluginBundle.h"
#include "src/foundation/bridging/CVProviderInstallation.h"
#include "src/rules/MFCriterion_CV.h"
#include "src/tagdata/KeywordManager.h"
#include "src/tagdata/ProjectManager.h"
#include "src/tagdata/mailboxes/CVVocabularyMailboxes.h"
#include "src/tagdata/mailboxes/TickleDateManager.h"

namespace {

using mail::CriterionRef;
using mail::MailboxList;
using mail::MailboxRef;
using M = mail::MFMailbox;

// Associated-object keys of what a tag mailbox keeps.
const char kTypeKey = 0;
const char kAddressKey = 0;
const char kCollationKey = 0;

enum : int64_t { kKeyword = 1, kKeyword2 = 2, kProject = 3, kProject2 = 4, kTickle = 5, kCount = 6 };

bool startsWith(const std::string& text, const std::string& prefix) { return text.rfind(prefix, 0) == 0; }

// ---- Type and address ---------------------------------------------------------------------------

int64_t typeOf(M* self) {
    std::lock_guard guard(self->mailboxLock());
    return objc::associatedValue<int64_t>(self, &kTypeKey).value_or(0);
}

std::optional<std::string> storedAddress(M* self) {
    std::lock_guard guard(self->mailboxLock());
    return objc::associatedValue<std::string>(self, &kAddressKey);
}

// The address made from the type when none is stored; none for a type without one.
std::optional<std::string> computedAddress(M* self, int64_t type) {
    switch (type) {
        case kKeyword:
        case kKeyword2:
            return "CVKeyword://" + self->displayName();
        case kProject:
        case kProject2:
            return "CVProject://" + self->displayName();
        case kTickle:
            return "CVTickle://" + self->displayName();
        case kCount:
            return "CVCount://" + self->uuid();
        default:
            return std::nullopt;
    }
}

std::string pathAnswer(M* self, const char* hostSelector, bool store) {
    const int64_t type = typeOf(self);
    if (CVThread::corvaneThreadFlag("CVInitLibraryStore") || type == 0)
        return objc::send<std::string>(self, hostSelector);
    if (auto stored = storedAddress(self)) return *stored;
    auto address = computedAddress(self, type);
    if (!address) return "";
    if (store) {
        std::lock_guard guard(self->mailboxLock());
        objc::objc_setAssociatedObject(self, &kAddressKey, *address);
    }
    return *address;
}

// ---- The information file -------------------------------------------------------------------------

std::mutex gInfoLock;  // the class lock of the information dictionary
ns::Dictionary gInfo;
std::string gInfoPath;
std::atomic<int64_t> gInfoWrites{0};

void readInfoFile() {
    auto folder = CVquenbryPathCreateIfNeeded();
    std::lock_guard guard(gInfoLock);
    gInfoPath = folder ? ns::appendPathComponent(*folder, kCVMailboxInfoFileName) : "";
    gInfo.clear();
    if (gInfoPath.empty()) return;
    auto stored = ns::readPropertyListFile(gInfoPath, ns::ReadOptions{.maxBytes = ns::ReadLimit::kPropertyList});
    if (stored && stored->isDictionary()) gInfo = stored->asDictionary();
}

void writeInfoFile() {
    // A quit waits for the write under way.
    ns::SuddenTerminationHold hold;
    ns::Dictionary copy;
    std::string path;
    {
        std::lock_guard guard(gInfoLock);
        copy = gInfo;
        path = gInfoPath;
    }
    if (path.empty()) return;
    // A failure is not reported: the dictionary stays and goes out with the next save.
    if (ns::writePropertyListFile(path, ns::Value(std::move(copy)))) ++gInfoWrites;
}

ns::Dictionary userInfoOf(M* self) {
    const std::string address = self->URLString();
    std::lock_guard guard(gInfoLock);
    auto it = gInfo.find(address);
    return it != gInfo.end() && it->second.isDictionary() ? it->second.asDictionary() : ns::Dictionary{};
}

std::optional<ns::Dictionary> storedUserInfoOf(M* self) {
    const std::string address = self->URLString();
    std::lock_guard guard(gInfoLock);
    auto it = gInfo.find(address);
    if (it == gInfo.end() || !it->second.isDictionary()) return std::nullopt;
    return it->second.asDictionary();
}

void setUserInfoOf(M* self, const ns::Dictionary& info) {
    const std::string address = self->URLString();
    std::lock_guard guard(gInfoLock);
    gInfo[address] = ns::Value(info);
}

void setUserInfoObject(M* self, ns::Value value, const std::string& key) {
    const std::string setter = "CVsetUserInfoObject:forKey:";
    auto& dictionary = ns::Thread::current().threadDictionary();
    auto column = dictionary.find("quenbry.Corvane.SortColumn");
    const bool sortColumn = column != dictionary.end() && !column->second.isNull();
    if (key == "SortOrder" && sortColumn) {
        objc::send(self, setter, column->second, std::string("CorvaneSortOrder"));
        objc::send(self, setter, ns::Value("received-date"), std::string("SortOrder"));
    } else if (!value.isNull()) {
        // A host sort ends the tag sort; any other key is stored as it comes, so the tag sort and
        // its direction, written one after the other, both remain.
        if (key == "SortOrder") objc::send(self, setter, ns::Value(""), std::string("CorvaneSortOrder"));
        objc::send(self, setter, value, key);
    }
    if (typeOf(self) > 0) {
        auto info = storedUserInfoOf(self).value_or(ns::Dictionary{});
        if (!value.isNull()) info[key] = value;
        setUserInfoOf(self, info);
    }
}

void forceSave(M* self) {
    if (typeOf(self) <= 0) {
        objc::send(self, "CVforceSaveUserInfo");
        return;
    }
    const ns::Dictionary info = objc::send<ns::Dictionary>(self, "userInfoDictionary");
    setUserInfoOf(self, info);
    objc::send(self, "setUserInfoIsDirty:", false);
    ns::NotificationQueue::defaultQueue().enqueue(
        ns::Notification{kCVMailboxUserInfoShouldBeSaved, ns::Value("MFMailbox"), {}},
        ns::NotificationQueue::PostWhenIdle, ns::NotificationQueue::CoalescingOnName);
}

// ---- Look-up --------------------------------------------------------------------------------------

// A rebuild by any manager starts a new generation; a thread's cache of an older one is emptied
// before it answers.
std::atomic<uint64_t> gGeneration{0};

struct ThreadMailboxCache {
    uint64_t generation = 0;
    bool exists = false;
    // Hashed: a count asks for each of tens of thousands of keyword mailboxes three times, by
    // addresses that share their first dozen characters.
    std::unordered_map<std::string, MailboxRef> entries;
};
thread_local ThreadMailboxCache tCache;

ThreadMailboxCache* threadCache(bool create) {
    if (ns::Thread::isMainThread()) return nullptr;
    const uint64_t now = gGeneration.load();
    if (tCache.exists && tCache.generation != now) tCache.entries.clear();
    tCache.generation = now;
    if (create) tCache.exists = true;
    return tCache.exists ? &tCache : nullptr;
}

MailboxRef hostLookup(const std::string& identifier) {
    objc::Class host = CVclassFromName("MFMailbox");
    const char* selector = CV_OSVersion() < 12 ? "CVmailboxWithPersistentIdentifier:" : "CVmailboxWithPersistentID:";
    // Before the replacement is installed (or when it is not), the host's own name answers.
    if (!objc::respondsToSelector(host, selector))
        selector = CV_OSVersion() < 12 ? "mailboxWithPersistentIdentifier:" : "mailboxWithPersistentID:";
    return objc::send<MailboxRef>(host, selector, identifier);
}

MailboxRef lookUp(const std::string& identifier) {
    if (identifier.empty()) return hostLookup(identifier);
    ThreadMailboxCache* cache = threadCache(false);
    if (cache) {
        if (auto it = cache->entries.find(identifier); it != cache->entries.end()) return it->second;
    }
    cache = threadCache(true);
    auto remember = [&](const MailboxRef& found) {
        if (found && cache) cache->entries[identifier] = found;
        return found;
    };
    MailboxRef found;
    if (startsWith(identifier, "CVKeyword://"))
        found = KeywordMailboxes::shared().keywordMailboxWithIdentifier(identifier);
    else if (startsWith(identifier, "CVProject://"))
        found = ProjectMailboxes::shared().projectMailboxWithIdentifier(identifier);
    else if (startsWith(identifier, "CVTickle://"))
        found = TickleDateManager::sharedInstance().tickleMailboxWithIdentifier(identifier);
    else if (startsWith(identifier, "smartmailbox://"))
        return remember(hostLookup(identifier));
    if (found) return remember(found);
    return hostLookup(identifier);
}

MailboxList shownMailboxes() {
    auto& defaults = CVDefaults::sharedDefaults();
    MailboxList out;
    auto append = [&out](const CVMailboxMap* map) {
        if (!map) return;
        for (const auto& [label, box] : *map)
            if (box) out.push_back(box);
    };
    if (defaults.boolForKey("showKeywordMailboxes")) {
        if (!defaults.boolForKey("omitPreferredKeywordsMailbox"))
            if (auto box = KeywordMailboxes::shared().smartMailboxForPreferredKeywords()) out.push_back(box);
        append(KeywordMailboxes::shared().keywordMailboxes().get());
    }
    if (defaults.boolForKey("showProjectMailboxes")) {
        if (!defaults.boolForKey("omitPreferredProjectsMailbox"))
            if (auto box = ProjectMailboxes::shared().smartMailboxForPreferredProjects()) out.push_back(box);
        append(ProjectMailboxes::shared().projectMailboxes().get());
    }
    const CVMailboxMap tickles = TickleDateManager::sharedInstance().tickleMailboxes();
    append(&tickles);
    return out;
}

// ---- Tag criteria in a mailbox --------------------------------------------------------------------

bool isSmartOrFolder(M* self) {
    const char* selector = CV_OSVersion() < 13 ? "isPlainSmartMailbox" : "isSmartMailboxOrFolder";
    // Before 10.13 the host's own answer, not a tag mailbox's replacement.
    if (CV_OSVersion() < 13 && objc::respondsToSelector(self, "CVisPlainSmartMailbox"))
        selector = "CVisPlainSmartMailbox";
    return objc::send<bool>(self, selector);
}

// The criteria a mailbox's tag dependence is read from: the members of its top-level compound
// criteria, and its top-level leaves themselves. A mailbox made of one bare tag leaf (a script's,
// or an older file's) depends on tags as much as one whose leaf stands inside a compound: left out,
// the host's own counting, which reads no tags, would count it.
mail::CriterionList examinedCriteria(M* self) {
    mail::CriterionList out;
    for (const auto& top : self->criteria()) {
        if (!top) continue;
        if (top->criterionType() != mail::kCriterionTypeCompound) {
            out.push_back(top);
            continue;
        }
        for (const auto& c : top->criteria())
            if (c) out.push_back(c);
    }
    return out;
}

bool hasTagCriteria(M* self) {
    if (typeOf(self) > 0) return true;
    if (!isSmartOrFolder(self)) return false;
    const std::string own = objc::send<std::string>(self, "cvPersistentIdentifier");
    for (const auto& c : examinedCriteria(self)) {
        if (MFCriterion_CV::isCorvaneCriterion(c)) return true;
        if (c->criterionType() != mail::kCriterionTypeIsInMailbox) continue;
        // A mailbox that names one already on the road (itself included) answers NO for it.
        const std::string named = c->expression();
        if (named == own) continue;
        bool found = CVMailboxReferenceGuard::run(named, [&] {
            auto box = lookUp(named);
            return box && objc::send<bool>(box, "hasCorvaneCriteria");
        });
        if (found) return true;
    }
    return false;
}

mail::CriterionList coreTagCriteria(M* self) {
    mail::CriterionList out;
    for (const auto& c : examinedCriteria(self))
        if (MFCriterion_CV::isCorvaneCriterion(c)) out.push_back(c);
    return out;
}

// ---- Providers ------------------------------------------------------------------------------------

template <class T>
void addSpecialTests(objc::ClassBuilder& builder) {
    auto url = [](T* self) { return objc::send<std::string>(self, "accountURLString"); };
    builder.method("isProjectMailbox", [url](T* self) { return startsWith(url(self), "CVProject://"); })
        .method("isKeywordMailbox", [url](T* self) { return startsWith(url(self), "CVKeyword://"); })
        .method("isTickleMailbox", [url](T* self) { return startsWith(url(self), "CVTickle://"); })
        .method("isCountMailbox", [url](T* self) { return startsWith(url(self), "CVCount://"); })
        .method("isCorvaneMailbox", [url](T* self) {
            const std::string u = url(self);
            for (const char* prefix : {"CVProject://", "CVKeyword://", "CVTickle://", "CVCount://"})
                if (startsWith(u, prefix)) return true;
            return false;
        });
}

objc::Class gMailboxProvider = nullptr, gSpecialProvider = nullptr, gPlaceholderProvider = nullptr;

void registerProviders() {
    mail::registerMailboxClasses();
    objc::ClassBuilder box("MFMailbox_CV", CVSwizzle::cls());
    box.classMethod("cvMailboxWithPersistentIdentifier:", [](objc::Class, std::string id) { return lookUp(id); })
        .classMethod("CVmailboxWithPersistentIdentifier:", [](objc::Class, std::string id) { return lookUp(id); })
        .classMethod("CVmailboxWithPersistentID:", [](objc::Class, std::string id) { return lookUp(id); })
        .classMethod("corvaneMailboxes", [](objc::Class) { return shownMailboxes(); })
        // Whether the keyword and project lists have had their first load: until then no keyword or
        // project mailbox is at its address (a host asked for one may wait for it).
        .classMethod("cvTagListsHaveLoaded",
                     [](objc::Class) {
                         return KeywordManager::sharedInstance().initializationComplete() &&
                                ProjectManager::sharedInstance().initializationComplete();
                     })
        .classMethod("cvTagMailboxesWereRebuilt", [](objc::Class) { ++gGeneration; })
        .classMethod("removeMailboxUserInfoForMailboxesWithURLPrefix:keepingMailboxes:",
                     [](objc::Class, std::string prefix, MailboxList keeping) {
                         auto withPrefix = [&](const auto& entry) { return startsWith(entry.first, prefix); };
                         {
                             // Most lists have no information stored for any of their mailboxes: the
                             // addresses of all (200,000 for a long keyword list) are not gathered then.
                             std::lock_guard guard(gInfoLock);
                             if (std::none_of(gInfo.begin(), gInfo.end(), withPrefix)) return;
                         }
                         std::unordered_set<std::string> kept;
                         kept.reserve(keeping.size());
                         for (const auto& m : keeping)
                             if (m) kept.insert(m->URLString());
                         std::lock_guard guard(gInfoLock);
                         std::erase_if(
                             gInfo, [&](const auto& entry) { return withPrefix(entry) && !kept.count(entry.first); });
                     })
        .classMethod("corvaneMailboxUserInfoShouldBeSaved:", [](objc::Class, ns::Notification) { writeInfoFile(); })
        .method("corvaneMailboxType", [](M* self) { return typeOf(self); })
        .method("setCorvaneMailboxType:",
                [](M* self, int64_t type) {
                    std::lock_guard guard(self->mailboxLock());
                    objc::objc_setAssociatedObject(self, &kTypeKey, type);
                })
        .method("corvaneMailboxUrlString", [](M* self) { return storedAddress(self).value_or(""); })
        .method("setCorvaneMailboxUrlString:",
                [](M* self, std::string address) {
                    std::lock_guard guard(self->mailboxLock());
                    objc::objc_setAssociatedObject(self, &kAddressKey, address);
                })
        .method("criterionForCorvaneSearchCollation",
                [](M* self) { return objc::associatedValue<CriterionRef>(self, &kCollationKey).value_or(nullptr); })
        .method("setCriterionForCorvaneSearchCollation:",
                [](M* self, CriterionRef c) { objc::objc_setAssociatedObject(self, &kCollationKey, c); })
        .method("isCorvaneMailbox", [](M* self) { return typeOf(self) > 0; })
        .method("isKeywordMailbox", [](M* self) { return typeOf(self) == kKeyword || typeOf(self) == kKeyword2; })
        .method("isProjectMailbox", [](M* self) { return typeOf(self) == kProject || typeOf(self) == kProject2; })
        .method("isTickleMailbox", [](M* self) { return typeOf(self) == kTickle; })
        .method("isCountMailbox", [](M* self) { return typeOf(self) == kCount; })
        .method("hasCorvaneCriteria", [](M* self) { return hasTagCriteria(self); })
        .method("_coreCorvaneCriteria",
                [](M* self) -> std::optional<mail::CriterionList> {
                    if (typeOf(self) <= 0 && !isSmartOrFolder(self)) return std::nullopt;
                    return coreTagCriteria(self);
                })
        .method("corvaneUserInfo", [](M* self) { return storedUserInfoOf(self); })
        .method("setCorvaneUserInfo:", [](M* self, ns::Dictionary info) { setUserInfoOf(self, info); })
        .method("cvPersistentIdentifier",
                [](M* self) {
                    if (CV_OSVersion() < 12) return objc::send<std::string>(self, "persistentIdentifier");
                    auto id = objc::send<std::string>(self, "persistentID");
                    return id.empty() ? self->uuid() : id;
                })
        .method("cvIsSpotlightMailbox",
                [](M* self) {
                    return objc::send<bool>(self, CV_OSVersion() < 13 ? "isSmartMailbox" : "isSpotlightMailbox");
                })
        .method("cvSetIsSpotlightMailbox:",
                [](M* self, bool smart) {
                    if (CV_OSVersion() < 13) self->setValueForKey(ns::Value(smart), "isSmartMailbox");
                })
        .method("cvIsSmartMailboxOrFolder", [](M* self) { return isSmartOrFolder(self); })
        .method("CVfullPath", [](M* self) { return pathAnswer(self, "CVfullPath", true); })
        .method("CVtildeAbbreviatedPath", [](M* self) { return pathAnswer(self, "CVtildeAbbreviatedPath", false); })
        .method("CVextendedDisplayName",
                [](M* self) -> std::string {
                    const char* kind = nullptr;
                    const int64_t type = typeOf(self);
                    if (type == kKeyword || type == kKeyword2)
                        kind = "singularKeyword";
                    else if (type == kProject || type == kProject2)
                        kind = "PROJECT_ABBREVIATED_LABEL";
                    else if (type == kTickle)
                        kind = "TICKLEDATE_ABBREVIATED_LABEL";
                    if (!kind) return objc::send<std::string>(self, "CVextendedDisplayName");
                    return CVPluginLocalizedString(kind) + " - " + self->displayName();
                })
        .method("CVdictionaryRepresentation",
                [](M* self) {
                    auto d = objc::send<ns::Dictionary>(self, "CVdictionaryRepresentation");
                    if (!d.count("MailboxUserInfo")) d["MailboxUserInfo"] = ns::Value(ns::Dictionary{});
                    return d;
                })
        .method("CVsetUserInfoObject:forKey:",
                [](M* self, ns::Value value, std::string key) { setUserInfoObject(self, std::move(value), key); })
        .method("CVuserInfoDictionary",
                [](M* self) {
                    if (typeOf(self) > 0) return userInfoOf(self);
                    return objc::send<ns::Dictionary>(self, "CVuserInfoDictionary");
                })
        .method("CVuserInfoObjectForKey:",
                [](M* self, std::string key) {
                    if (typeOf(self) <= 0) return objc::send<ns::Value>(self, "CVuserInfoObjectForKey:", key);
                    auto info = userInfoOf(self);
                    auto it = info.find(key);
                    return it == info.end() ? ns::Value() : it->second;
                })
        .method("CVuserInfoBoolForKey:",
                [](M* self, std::string key) {
                    if (typeOf(self) <= 0) return objc::send<bool>(self, "CVuserInfoBoolForKey:", key);
                    return objc::send<ns::Value>(self, "userInfoObjectForKey:", key).boolValue();
                })
        .method("CVforceSaveUserInfo", [](M* self) { forceSave(self); })
        .method("CV_loadUserInfo", [](M* self) { objc::send(self, "CV_loadUserInfo"); })
        .method("CVisPlainSmartMailbox",
                [](M* self) {
                    // Only OS X 10.11 and 10.12 ask; elsewhere the host's answer stands.
                    const int64_t os = CV_OSVersion();
                    if ((os == 11 || os == 12) && typeOf(self) > 0) return false;
                    return objc::send<bool>(self, "CVisPlainSmartMailbox");
                })
        .protocol("MFMailbox_CV",
                  {"-CVfullPath", "-CVtildeAbbreviatedPath", "-CVextendedDisplayName", "-CVdictionaryRepresentation",
                   "-CVsetUserInfoObject:forKey:", "-CVuserInfoDictionary",
                   "-CVuserInfoObjectForKey:", "-CVuserInfoBoolForKey:", "-CVforceSaveUserInfo", "-CV_loadUserInfo"})
        .protocol("MFMailbox_CV_10_11_MAX", {"+CVmailboxWithPersistentIdentifier:"})
        .protocol("MFMailbox_CV_10_12_MIN", {"+CVmailboxWithPersistentID:"})
        .protocol("MFMailbox_CV_10_11_MIN", {"-CVisPlainSmartMailbox"})
        .protocol("MFMailbox_LURequired", {"-criterionForCorvaneSearchCollation"});
    gMailboxProvider = box.registerClass();

    objc::ClassBuilder special("MFSpecialMailbox_CV", CVSwizzle::cls());
    addSpecialTests<mail::MFSpecialMailbox>(special);
    gSpecialProvider = special.registerClass();
    objc::ClassBuilder placeholder("_MailboxPlaceholder_CV", CVSwizzle::cls());
    addSpecialTests<mail::MailboxPlaceholder>(placeholder);
    gPlaceholderProvider = placeholder.registerClass();
}

std::mutex gMFMailboxInstallLock;
CVProviderInstallation gMailbox, gSpecial, gPlaceholder;
std::optional<ns::ObserverToken> gSaveObserver;

}  // namespace

void CVInstallMailboxExtension() {
    static std::once_flag registered;
    std::call_once(registered, registerProviders);
    CVInstallCriterionExtensions();
    std::lock_guard guard(gMFMailboxInstallLock);
    if (gMailbox.installed()) return;
    readInfoFile();
    gSaveObserver = ns::NotificationCenter::defaultCenter().addObserver(
        kCVMailboxUserInfoShouldBeSaved, [](const ns::Notification& note) {
            objc::Class host = CVclassFromName("MFMailbox");
            if (host && objc::respondsToSelector(host, "corvaneMailboxUserInfoShouldBeSaved:"))
                objc::send(host, "corvaneMailboxUserInfoShouldBeSaved:", note);
        });
    gMailbox.install(gMailboxProvider, CVclassFromName("MFMailbox"));
    gSpecial.install(gSpecialProvider, CVclassFromName("MFSpecialMailbox"));
    gPlaceholder.install(gPlaceholderProvider, CVclassFromName("_MailboxPlaceholder"));
}

void CVUninstallMailboxExtension() {
    std::lock_guard guard(gMFMailboxInstallLock);
    if (gSaveObserver)
        ns::NotificationCenter::defaultCenter().removeObserver(*std::exchange(gSaveObserver, std::nullopt));
    gPlaceholder.uninstall();
    gSpecial.uninstall();
    gMailbox.uninstall();
    ++gGeneration;
}

// ---- Calls ----------------------------------------------------------------------------------------

MailboxRef MFMailbox_CV::cvMailboxWithPersistentIdentifier(const std::string& identifier) {
    return objc::send<MailboxRef>(CVclassFromName("MFMailbox"), "cvMailboxWithPersistentIdentifier:", identifier);
}

uint64_t MFMailbox_CV::lookUpGeneration() { return gGeneration.load(); }

MailboxList MFMailbox_CV::corvaneMailboxes() {
    return objc::send<MailboxList>(CVclassFromName("MFMailbox"), "corvaneMailboxes");
}

bool MFMailbox_CV::hasCorvaneCriteria(const MailboxRef& mailbox) {
    return mailbox && objc::send<bool>(mailbox, "hasCorvaneCriteria");
}

ns::Dictionary MFMailbox_CV::corvaneUserInfo(const MailboxRef& mailbox) {
    if (!mailbox) return {};
    return objc::send<std::optional<ns::Dictionary>>(mailbox, "corvaneUserInfo").value_or(ns::Dictionary{});
}

int64_t MFMailbox_CV::corvaneMailboxType(const MailboxRef& mailbox) {
    return mailbox ? objc::send<int64_t>(mailbox, "corvaneMailboxType") : 0;
}

bool MFMailbox_CV::isCorvaneMailbox(const std::shared_ptr<objc::Object>& mailbox) {
    return mailbox && objc::respondsToSelector(mailbox, "isCorvaneMailbox") &&
           objc::send<bool>(mailbox, "isCorvaneMailbox");
}

ns::Dictionary MFMailbox_CV::mailboxInfo() {
    std::lock_guard guard(gInfoLock);
    return gInfo;
}

int64_t MFMailbox_CV::infoFileWrites() { return gInfoWrites.load(); }

std::mutex& MFMailbox_CV::informationLock() { return gInfoLock; }

bool MFMailbox_CV::threadCacheHolds(const std::string& identifier) {
    ThreadMailboxCache* cache = threadCache(false);
    return cache && cache->entries.count(identifier);
}
