// The plug-in's smart mailboxes file: written after the host's own, read in place of it.
#include "src/mailboxes/MailboxesController_CV.h"

#include <sys/stat.h>

#include <atomic>
#include <mutex>
#include <set>

#include "platform/application/Application.h"
#include "platform/foundation/FileManager.h"
#include "platform/foundation/FileReading.h"
#include "platform/foundation/FileReplace.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/foundation/PropertyList.h"
#include "platform/foundation/Thread.h"
#include "platform/runtime/ClassBuilder.h"
#include "platform/runtime/Send.h"
#include "src/foundation/CVThreadFlags.h"
#include "src/foundation/bridging/CVClassLookup.h"
#include "src/foundation/bridging/CVProviderInstallation.h"
#include "src/foundation/bridging/CVSwizzle.h"
#include "src/foundation/bridging/CVVersions.h"
#include "src/foundation/settings/CVDefaults.h"
#include "src/foundation/settings/CVLogger.h"
#include "src/foundation/settings/CVPaths.h"
#include "src/tagdata/CVSettingSyncPush.h"

namespace {

using mail::MailboxList;
using Controller = objc::Object;

// Raised while CVsmartMailboxes forces a read. The read may itself ask for the smart mailboxes,
// and without the flag that question would start another read inside the first.
constexpr const char* kReadingFlag = "readingSmartMailboxesFromDisk";
// Set by loaded() and cleared by resetForTesting(). While it is false, a main-thread call for the
// smart mailboxes forces a read; it is atomic because that method can also be called from worker
// threads.
std::atomic<bool> gDidLoad{false};

// The pointer leads into d itself and holds no copy, so it must not outlive the dictionary or a
// change to it. Null means the key is absent.
const ns::Value* entry(const ns::Dictionary& d, const char* key) {
    auto it = d.find(key);
    return it == d.end() ? nullptr : &it->second;
}

// Answers "" both for a missing identifier and for one that really is empty, so callers that must
// tell the two apart ask hasID first.
std::string idOf(const ns::Value& form) {
    if (!form.isDictionary()) return "";
    const ns::Value* id = entry(form.asDictionary(), "MailboxID");
    return id && id->isString() ? id->asString() : "";
}

bool hasID(const ns::Value& form) {
    if (!form.isDictionary()) return false;
    const ns::Value* id = entry(form.asDictionary(), "MailboxID");
    return id && id->isString();
}

// Looks at the mailbox's own criteria, not at those of its children; removingCorvaneMailboxes
// tests the children one by one.
bool testsTags(const ns::Dictionary& form) {
    const ns::Value* criteria = entry(form, "MailboxCriteria");
    return criteria && MailboxesController_CV::criteriaRepresentationContainsCorvane(*criteria);
}

// A copy of the children, empty when the key is missing or holds something other than an array, so
// the recursive merge needs no check of its own.
ns::Array childrenOf(const ns::Value& form) {
    if (!form.isDictionary()) return {};
    const ns::Value* children = entry(form.asDictionary(), "MailboxChildren");
    return children && children->isArray() ? children->asArray() : ns::Array{};
}

// Tests for the key, not for content: an empty folder still counts as a folder, and keeps its
// "MailboxChildren" key through a merge.
bool hasChildren(const ns::Value& form) {
    if (!form.isDictionary()) return false;
    return entry(form.asDictionary(), "MailboxChildren") != nullptr;
}

// One merge step: appends form when its id is new; a repeated id is logged, no id is dropped.
bool appendOnce(ns::Array& out, std::set<std::string>& merged, const ns::Value& form) {
    // A form without a string identifier could not be recognised if it came a second time, so it
    // is left out before the set is asked.
    if (!hasID(form)) return false;
    const std::string id = idOf(form);
    if (!merged.insert(id).second) {
        CVLogAlways("Mailbox ID %s was already merged", id.c_str());
        return false;
    }
    out.push_back(form);
    return true;
}

// Walks the plug-in's list while a cursor moves through the host's. A mailbox the host lacks is
// added at once; a shared one first pulls in the host's entries up to and including itself. With
// plug-in A, T, C and host A, B, C: A is taken, T is added, then C pulls in B and C, giving A, T,
// B, C.
void mergeInto(const ns::Array& corvane, const ns::Array& native, ns::Array& out, std::set<std::string>& merged) {
    std::vector<std::string> nativeIDs;
    // The placeholder gives an entry without an identifier a slot of its own, so that an index in
    // nativeIDs is the same index in native.
    for (const auto& n : native) nativeIDs.push_back(hasID(n) ? idOf(n) : std::string("\x01"));
    size_t cursor = 0;
    auto takeNative = [&](size_t index, const ns::Value* twin) {
        // A copy, because the children may be replaced below while the caller's list stays as it
        // was.
        ns::Value n = native[index];
        if (!hasID(n)) return;
        const std::string id = idOf(n);
        // The set is shared by the whole recursion, so an identifier recorded inside a merged
        // folder is not added again at another level.
        if (merged.count(id)) {
            CVLogAlways("Mailbox ID %s was already merged", id.c_str());
            return;
        }
        // The twin is the plug-in's form of the same mailbox. The host's dictionary wins for the
        // other keys, but the children of both are merged, or the tag mailboxes that only the
        // plug-in's folder holds would be lost.
        if (twin && (hasChildren(*twin) || hasChildren(n))) {
            ns::Array children;
            mergeInto(childrenOf(*twin), childrenOf(n), children, merged);
            (*n.mutableDictionary())["MailboxChildren"] = ns::Value(std::move(children));
        }
        merged.insert(id);
        out.push_back(std::move(n));
    };
    for (const auto& p : corvane) {
        const std::string id = hasID(p) ? idOf(p) : std::string();
        size_t found = nativeIDs.size();
        if (hasID(p))
            for (size_t i = 0; i < nativeIDs.size(); ++i)
                if (nativeIDs[i] == id) {
                    found = i;
                    break;
                }
        if (found == nativeIDs.size()) {
            appendOnce(out, merged, p);
            continue;
        }
        // When the cursor has already passed the found entry the loop does nothing, since that
        // mailbox is in the result. So the host's order wins: plug-in B, A and host A, B give A,
        // B.
        while (cursor <= found) {
            takeNative(cursor, cursor == found ? &p : nullptr);
            ++cursor;
        }
    }
    // What the plug-in's list did not reach, such as a mailbox just added in the host, follows at
    // the end in the host's order.
    for (; cursor < native.size(); ++cursor) takeNative(cursor, nullptr);
}

std::optional<std::string> fileIn(const std::optional<std::string>& folder, const char* name) {
    if (!folder) return std::nullopt;
    return *folder + "/" + name;
}

MailboxList smartMailboxesOf(objc::Object* controller) { return objc::send<MailboxList>(controller, "smartMailboxes"); }

// Mail's own local properties file of smart mailboxes, where the running release keeps it.
ns::Dictionary hostLocalProperties(objc::Object* controller) {
    // Stays empty when neither place can be asked, and the caller then gets an empty dictionary,
    // the same answer as for a missing or unreadable file.
    std::string path;
    if (CV_OSVersion() >= 12) {
        objc::Class persistence = CVclassFromName("MFPersistenceManager");
        if (persistence && objc::respondsToSelector(persistence, "mailDataSupportDirectory"))
            path = objc::send<std::string>(persistence, "mailDataSupportDirectory") +
                   "/SmartMailboxesLocalProperties.plist";
    } else if (objc::respondsToSelector(controller, "smartMailboxesPathForFile:")) {
        path = objc::send<std::string>(
            controller, "smartMailboxesPathForFile:", std::string("SmartMailboxesLocalProperties.plist"));
    }
    if (path.empty() || !ns::fileExists(path)) return {};
    auto value = ns::readPropertyListFile(path);
    return value && value->isDictionary() ? value->asDictionary() : ns::Dictionary{};
}

// Brings the host's list into the bare form in which the plug-in's file is written, so that
// readAndMerge can compare the two. The mailbox class is asked first, then the controller; if
// neither has the method, the forms come back unchanged.
ns::Array removingHostLocalProperties(objc::Object* controller, const ns::Array& forms) {
    const char* selector = "_removeLocalProperties:fromSmartMailboxes:";
    objc::Class mailbox = CVclassFromName("MFMailbox");
    if (mailbox && objc::respondsToSelector(mailbox, selector))
        return objc::send<ns::Array>(mailbox, selector, ns::Dictionary{}, forms);
    if (objc::respondsToSelector(controller, selector))
        return objc::send<ns::Array>(controller, selector, ns::Dictionary{}, forms);
    return forms;
}

// The CV name is right here: with the methods exchanged it leads to the host's own read, while the
// plain name would come back into readAndMerge.
MailboxList hostRead(objc::Object* controller, const ns::Array& forms, const MailboxList& old) {
    return objc::send<MailboxList>(
        controller, "CV_smartMailboxesFromDictionaryRepresentations:andMergeOldUserInfoFromMailboxes:", forms, old);
}

// Shared end of the reads that went as far as looking for the plug-in's file. It needs the final
// list, since the cleanup deletes the attribute files of mailboxes that are not in it.
MailboxList loaded(MailboxList answer) {
    MailboxesController_CV::cleanupViewingAttributes(answer);
    gDidLoad = true;
    return answer;
}

// Decides which list the host builds its mailboxes from: its own, the plug-in's, or a merge of
// both. The plug-in's list is taken as it stands when, without its tag mailboxes, it equals the
// host's bare list; otherwise the host's list has changed by itself and the two are merged.
MailboxList readAndMerge(objc::Object* controller, const ns::Array& native, const MailboxList& old) {
    auto& defaults = CVDefaults::sharedDefaults();
    // These reads bypass loaded() on purpose: a cleanup against the default list would delete the
    // viewing attributes of the user's own mailboxes. gDidLoad is left as it was, so a later call
    // can still force a full read.
    if (native == objc::send<ns::Array>(controller, "_loadDefaultSmartMailboxes") ||
        defaults.boolForKey("disableMailboxPartitioning"))
        return hostRead(controller, native, old);
    std::optional<ns::Array> corvane = MailboxesController_CV::readPluginList();
    // No readable file is different from an empty list. Here the host's list is used alone; an
    // empty plug-in list goes on to the comparison below.
    if (!corvane) return loaded(hostRead(controller, native, old));
    const ns::Array withoutTags = MailboxesController_CV::removingCorvaneMailboxes(*corvane);
    const ns::Array nativeBare = removingHostLocalProperties(controller, native);
    const bool differ = withoutTags != nativeBare;
    // The plug-in's file is written without local properties, so they are added back before the
    // host builds mailboxes from it. The comparison above uses the bare list.
    const ns::Array corvaneLocal = objc::send<ns::Array>(
        controller, "_addLocalProperties:toSmartMailboxes:", hostLocalProperties(controller), *corvane);
    if (differ) {
        CVLogAlways("Mail SMBs are not a subset of Corvane SMBs!");
        // Keeps the host's differing list beside the plug-in's file in the settings-sync folder,
        // in its bare form. The merge below starts from native, which still has its local
        // properties.
        if (auto copy = fileIn(CVquenbrySyncSettingsPathCreateIfNeeded(), kCVHostSmartMailboxesCopyName))
            ns::writePropertyListFile(*copy, ns::Value(nativeBare));
        const ns::Array merged = MailboxesController_CV::merging(corvaneLocal, native);
        MailboxList answer = hostRead(controller, merged, {});
        CVLog("logSMBio", "Merged SMBs %s", ns::Value(merged).description().c_str());
        return loaded(std::move(answer));
    }
    MailboxList answer = hostRead(controller, corvaneLocal, {});
    CVLog("logSMBio", "Read smbs from MainLocation %s", ns::Value(corvaneLocal).description().c_str());
    return loaded(std::move(answer));
}

// Makes the host read its smart mailboxes again after the settings file changed; the read comes
// through readAndMerge and so picks up the plug-in's new list.
void settingsFileWasUpdated() {
    // Up to 10.9 the application object reads the changed file itself.
    if (CV_OSVersion() < 10) {
        objc::Object* app = ns::NSApp();
        if (app && objc::respondsToSelector(app, "_smartMailboxesChanged:"))
            objc::send(app, "_smartMailboxesChanged:", std::shared_ptr<objc::Object>());
        return;
    }
    objc::Class cls = CVclassFromName("MailboxesController");
    // The host class's own shared controller is preferred, and the platform's accessor serves when
    // the class or its method is missing.
    auto controller = cls && objc::respondsToSelector(cls, "sharedController")
                          ? objc::send<std::shared_ptr<objc::Object>>(cls, "sharedController")
                          : nullptr;
    if (!controller) controller = mail::MailboxesController::shared();
    objc::send(controller, "_readSmartMailboxesFromDisk");
    // Posted after the read has returned, because the sidebar reloads on this notification and
    // must find the new list.
    ns::NotificationCenter::defaultCenter().post(kCVSmartMailboxesWereLoaded);
}

// Collects identifiers at each depth by calling itself for the children; null entries and
// mailboxes that do not answer "children" end a branch.
void addUuids(const MailboxList& boxes, std::set<std::string>& out) {
    for (const auto& box : boxes) {
        if (!box) continue;
        out.insert(box->uuid());
        if (objc::respondsToSelector(box, "children")) addUuids(objc::send<MailboxList>(box, "children"), out);
    }
}

// Builds the provider class once and keeps it. The methods named in the protocol list are
// exchanged with the host's, the others are added, so a CV name sent from inside a replacement is
// the host's method and no recursion.
objc::Class mailboxesControllerProvider() {
    static objc::Class cls =
        objc::ClassBuilder("MailboxesController_CV", CVSwizzle::cls())
            .method("CV_writeSmartMailboxesToDisk",
                    [](Controller* self) { objc::send(self, "cv_writeSmartMailboxesToDiskAndSync:", true); })
            .method("cv_writeSmartMailboxesToDiskAndSync:",
                    [](Controller* self, bool sync) { MailboxesController_CV::writeSmartMailboxes(self, sync); })
            .method("CV_smartMailboxesFromDictionaryRepresentations:andMergeOldUserInfoFromMailboxes:",
                    [](Controller* self, ns::Array forms, MailboxList old) { return readAndMerge(self, forms, old); })
            .method("CVsmartMailboxes",
                    [](Controller* self) {
                        // The forced read runs on the main thread only: a read on a worker could
                        // finish after a newer list was set and put an older one back.
                        if (!gDidLoad && ns::Thread::isMainThread() && !CVThread::corvaneThreadFlag(kReadingFlag)) {
                            CVThread::setCorvaneThreadFlag(kReadingFlag, true);
                            // The host's read calls back into readAndMerge, which normally ends in
                            // loaded() and sets gDidLoad, so the following calls skip this block.
                            objc::send(self, "_readSmartMailboxesFromDisk");
                            CVThread::setCorvaneThreadFlag(kReadingFlag, false);
                        }
                        // Reached on each path: after a forced read, on a worker thread and inside
                        // a running read, where it answers with the list the host has at that
                        // moment.
                        return objc::send<MailboxList>(self, "CVsmartMailboxes");
                    })
            .method("CV_addLocalProperties:toSmartMailboxes:",
                    [](Controller* self, ns::Dictionary local, ns::Array forms) {
                        return objc::send<ns::Array>(self, "CV_addLocalProperties:toSmartMailboxes:", local, forms);
                    })
            .method("_CVstripLocalInfoFromSmartMailboxRepresentations:",
                    [](Controller*, ns::Array forms) { return MailboxesController_CV::stripLocalInfo(forms); })
            .method(
                "smartMailboxesByRemovingCorvaneMailboxesFromMailboxes:",
                [](Controller*, ns::Array forms) { return MailboxesController_CV::removingCorvaneMailboxes(forms); })
            .method("smartmailboxesByMergingCorvaneMailboxes:withNativeMailboxes:",
                    [](Controller*, ns::Array corvane, ns::Array native) {
                        return MailboxesController_CV::merging(corvane, native);
                    })
            .method("cleanupViewingAttributesNotInSmartMailboxes:",
                    [](Controller*, MailboxList boxes) { MailboxesController_CV::cleanupViewingAttributes(boxes); })
            .classMethod("cvSettingsFileWasUpdated", [](objc::Class) { settingsFileWasUpdated(); })
            .protocol("MailboxesController_CV",
                      {"-CV_writeSmartMailboxesToDisk",
                       "-CV_smartMailboxesFromDictionaryRepresentations:andMergeOldUserInfoFromMailboxes:",
                       "-CVsmartMailboxes", "-CV_addLocalProperties:toSmartMailboxes:"})
            .registerClass();
    return cls;
}

// Held through install and uninstall, so that two callers cannot both find the extension missing
// and install it twice.
std::mutex gMailboxesControllerInstallLock;
CVProviderInstallation gMailboxesControllerInstallation;

}  // namespace

namespace MailboxesController_CV {

// Goes down into nested "Criteria" and stops at the first hit. A compound entry with no tag header
// of its own still counts when one of its inner entries has one; entries that are not dictionaries
// are passed over.
bool criteriaRepresentationContainsCorvane(const ns::Value& criteria) {
    if (!criteria.isArray()) return false;
    for (const auto& c : criteria.asArray()) {
        if (!c.isDictionary()) continue;
        const ns::Value* header = entry(c.asDictionary(), "Header");
        if (header && header->isString() && header->asString().find("Corvane") != std::string::npos) return true;
        const ns::Value* nested = entry(c.asDictionary(), "Criteria");
        if (nested && criteriaRepresentationContainsCorvane(*nested)) return true;
    }
    return false;
}

// Works on copies and keeps entries that are not dictionaries. Without this step a new unread
// count alone would make the list differ from the file and cause a write and a push.
ns::Array stripLocalInfo(const ns::Array& representations) {
    ns::Array out;
    for (ns::Value form : representations) {
        if (auto* d = form.mutableDictionary()) {
            d->erase("MailboxUserInfo");
            d->erase("MailboxUnreadCount");
            auto children = d->find("MailboxChildren");
            if (children != d->end() && children->second.isArray())
                children->second = ns::Value(stripLocalInfo(children->second.asArray()));
        }
        out.push_back(std::move(form));
    }
    return out;
}

// For a folder holding a plain mailbox and one that tests tags, the folder stays with the plain
// one. A folder whose own criteria test tags goes as a whole, children included.
ns::Array removingCorvaneMailboxes(const ns::Array& representations) {
    ns::Array out;
    for (ns::Value form : representations) {
        if (auto* d = form.mutableDictionary()) {
            auto children = d->find("MailboxChildren");
            if (children != d->end() && children->second.isArray()) {
                ns::Array kept;
                for (const auto& child : children->second.asArray())
                    if (!(child.isDictionary() && testsTags(child.asDictionary()))) kept.push_back(child);
                if (kept != children->second.asArray()) children->second = ns::Value(std::move(kept));
            }
            if (testsTags(*d)) continue;
        }
        out.push_back(std::move(form));
    }
    return out;
}

// Starts one set of identifiers for the whole tree and hands it down through the recursion.
ns::Array merging(const ns::Array& corvane, const ns::Array& native) {
    ns::Array out;
    std::set<std::string> merged;
    mergeInto(corvane, native, out, merged);
    return out;
}

std::optional<ns::Array> readListFile(const std::string& path) {
    if (!ns::fileExists(path)) return std::nullopt;
    auto value = ns::readPropertyListFile(path, {.maxBytes = ns::ReadLimit::kPropertyList, .followLinks = true});
    if (!value) return std::nullopt;
    if (value->isArray()) return value->asArray();
    if (!value->isDictionary()) return std::nullopt;
    ns::Array out;
    // The order of the keys is the order of the result: "mailboxes" with A and
    // "versionedMailboxes" with B give A, B.
    for (const char* key : {"mailboxes", "versionedMailboxes"}) {
        const ns::Value* list = entry(value->asDictionary(), key);
        if (list && list->isArray()) out.insert(out.end(), list->asArray().begin(), list->asArray().end());
    }
    return out;
}

std::optional<ns::Array> readPluginList() {
    // An unreadable copy in the settings-sync folder must not count as an empty list: the host's
    // next write would then drop every smart mailbox that tests tags. The support folder's file,
    // written with the same content, stands in for it.
    if (auto sync = fileIn(CVquenbrySyncSettingsPathCreateIfNeeded(), kCVSmartMailboxesFileName);
        sync && ns::fileExists(*sync)) {
        // The first readable file wins and the two copies are never combined. The support folder
        // is tried both when the sync copy is missing and when it cannot be read.
        if (auto list = readListFile(*sync)) return list;
        CVLogAlways("the smart mailboxes file %s cannot be read; reading the support folder's copy", sync->c_str());
    }
    if (auto main = fileIn(CVquenbryPathCreateIfNeeded(), kCVSmartMailboxesFileName); main && ns::fileExists(*main)) {
        if (auto list = readListFile(*main)) return list;
        CVLogAlways("the smart mailboxes file %s cannot be read; the host's own list stays", main->c_str());
    }
    return std::nullopt;
}

// Runs the host's write, then saves the full list, tag mailboxes included, in the plug-in's file.
// An unchanged list ends the work before the files are written, the notification is posted or the
// push is made.
void writeSmartMailboxes(objc::Object* controller, bool sync) {
    objc::send(controller, "CV_writeSmartMailboxesToDisk");
    ns::Array forms;
    for (const auto& box : smartMailboxesOf(controller))
        if (box) forms.emplace_back(objc::send<ns::Dictionary>(box, "dictionaryRepresentation"));
    forms = stripLocalInfo(forms);
    if (!CVuserLibraryPath()) return;
    const auto folder = CVquenbryPathCreateIfNeeded();
    if (!folder) return;
    const std::string file = *folder + "/" + kCVSmartMailboxesFileName;
    const std::string backup = file + ".backup";
    if (ns::fileExists(file)) {
        ns::removeItem(backup);
        // Copies raw bytes without parsing them. It runs before the comparison below, so the
        // backup holds what the file contained when this call began.
        if (auto bytes = ns::readRegularFile(file, {.maxBytes = ns::ReadLimit::kPropertyList, .followLinks = true}))
            ns::replaceFile(backup, *bytes);
    }
    std::optional<ns::Array> present;
    if (auto value = ns::fileExists(file) ? ns::readPropertyListFile(file) : std::nullopt) {
        if (value->isArray())
            present = value->asArray();
        else if (value->isDictionary())
            if (const ns::Value* list = entry(value->asDictionary(), "mailboxes"); list && list->isArray())
                present = list->asArray();
    }
    // Both sides are without user info and unread counts, so equality means that the mailboxes
    // themselves did not change.
    if (present && *present == forms) return;
    ns::Error error;
    if (!ns::writePropertyListFile(file, ns::Value(forms), ns::PlistFormat::XML, &error))
        CVLog("logSMBio", "cannot write %s: %s", file.c_str(), error.message.c_str());
    // The same content goes to the settings-sync folder, which readPluginList asks first at the
    // next read.
    if (auto copy = fileIn(CVquenbrySyncSettingsPathCreateIfNeeded(), kCVSmartMailboxesFileName))
        ns::writePropertyListFile(*copy, ns::Value(forms));
    ns::NotificationCenter::defaultCenter().post(kCVSmartMailboxesWereSaved);
    // The push needs both the caller's wish and this setting, and comes after the files are
    // written. Its answer is only logged.
    if (sync && CVDefaults::sharedDefaults().integerForKey("settingsSyncMethod") == 2)
        CVSettingSyncPushFiles({"smbs"}, [](const std::optional<ns::Error>&, const ns::Dictionary& answer) {
            const ns::Value* changed = entry(answer, "changedFiles");
            CVLog("logSettingsSync", "PUSH FINISHED! ChangedFiles: %s",
                  changed ? changed->description().c_str() : "(null)");
        });
}

// Deletes the files whose names match no mailbox identifier in the list. The list must be
// complete: an empty one keeps nothing but hidden entries and those that are not plain files.
void cleanupViewingAttributes(const MailboxList& mailboxes) {
    const auto folder = CVsmartMailboxViewingAttributesPath();
    if (!folder) return;
    ns::Error error;
    const std::vector<std::string> names = ns::contentsOfDirectory(*folder, &error);
    // A folder that could not be listed says nothing about which files are stale, so nothing is
    // deleted.
    if (!error.message.empty()) return;
    // Smart mailboxes inside folders keep their viewing attributes too.
    std::set<std::string> kept;
    addUuids(mailboxes, kept);
    for (const std::string& name : names) {
        if (name.empty() || name[0] == '.' || kept.count(name)) continue;
        // Only a plain file directly in the folder: never a link, a sub-folder or a name that
        // would lead elsewhere.
        if (name.find('/') != std::string::npos) continue;
        const std::string path = *folder + "/" + name;
        struct stat info {};
        // lstat looks at the entry itself and does not follow a link, so a link fails the
        // regular-file test and stays.
        if (lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) continue;
        ns::removeItem(path);
    }
}

bool didLoadSmartMailboxes() { return gDidLoad; }
// Lets the next main-thread call for the smart mailboxes force a read again.
void resetForTesting() { gDidLoad = false; }

}  // namespace MailboxesController_CV

// Without a given class the host's is looked up by name. A second call changes nothing until the
// extension has been uninstalled.
void CVInstallMailboxesControllerExtension(objc::Class host) {
    std::lock_guard guard(gMailboxesControllerInstallLock);
    if (gMailboxesControllerInstallation.installed()) return;
    gMailboxesControllerInstallation.install(mailboxesControllerProvider(),
                                             host ? host : CVclassFromName("MailboxesController"));
}

void CVUninstallMailboxesControllerExtension() {
    std::lock_guard guard(gMailboxesControllerInstallLock);
    gMailboxesControllerInstallation.uninstall();
}
