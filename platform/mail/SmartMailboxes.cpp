#include "platform/mail/SmartMailboxes.h"

#include <algorithm>
#include <any>

#include "platform/foundation/FileManager.h"
#include "platform/foundation/PropertyList.h"
#include "platform/foundation/SystemLog.h"
#include "platform/foundation/UUID.h"
#include "platform/mail/MFCriterion.h"
#include "platform/mail/MFLibraryDatabase.h"
#include "platform/runtime/ClassBuilder.h"
#include "platform/runtime/Implementation.h"

namespace mail {

namespace {

const char kChildrenKey = 0;  // the associated-object key of a folder's children

MailboxList childrenOf(const objc::Object* box) {
    return objc::associatedValue<MailboxList>(box, &kChildrenKey).value_or(MailboxList{});
}

// Marked as a folder, or made as the host makes one by hand: its folder type (7, as the type or the
// mailbox type) with the container attribute (16).
bool isFolder(MFMailbox* box) {
    if (box->valueForKey("isSmartMailboxFolder").boolValue()) return true;
    constexpr int64_t kFolderType = 7;
    constexpr uint64_t kContainerAttribute = 16;
    return (box->type() == kFolderType || box->mailboxType() == kFolderType) &&
           (box->attributes() & kContainerAttribute) != 0;
}

MailboxRef find(const MailboxList& list, const std::string& uuid) {
    for (const auto& box : list) {
        if (!box) continue;
        if (box->uuid() == uuid) return box;
        if (auto inner = find(childrenOf(box.get()), uuid)) return inner;
    }
    return nullptr;
}

ns::Dictionary userInfoOf(const MailboxList& list, const std::string& uuid) {
    auto box = find(list, uuid);
    return box ? box->userInfoDictionary() : ns::Dictionary{};
}

MailboxList fromForms(const ns::Array& forms, const MailboxList& old) {
    MailboxList out;
    for (const auto& form : forms) {
        if (!form.isDictionary()) continue;
        const auto& d = form.asDictionary();
        auto text = [&](const char* key) {
            auto it = d.find(key);
            return it != d.end() && it->second.isString() ? it->second.asString() : std::string();
        };
        const std::string uuid = text("MailboxID");
        if (uuid.empty()) continue;
        MailboxRef box;
        auto folder = d.find("IsSmartMailboxFolder");
        if (folder != d.end() && folder->second.boolValue()) {
            box = SmartMailboxes::makeFolder(text("MailboxName"));
            auto children = d.find("MailboxChildren");
            if (children != d.end() && children->second.isArray())
                objc::send(box, "setChildren:", fromForms(children->second.asArray(), old));
        } else {
            box = MFMailbox::make();
            box->setMailboxName(text("MailboxName"));
            box->setType(kMailboxTypeSmart);
            box->setMailboxType(kMailboxTypeSmart);
            CriterionList criteria;
            bool readable = true;
            auto list = d.find("MailboxCriteria");
            if (list != d.end() && list->second.isArray())
                for (const auto& c : list->second.asArray()) {
                    std::string error;
                    auto criterion = MFCriterion::criterionWithDictionary(c, &error);
                    if (!criterion) {
                        ns::SystemLog::log("mail", "smart mailboxes", "smart mailbox " + uuid + " left out: " + error);
                        readable = false;
                        break;
                    }
                    criteria.push_back(criterion);
                }
            if (!readable) continue;
            auto all = d.find("MailboxAllCriteriaMustBeSatisfied");
            box->setAllCriteriaMustBeSatisfied(all == d.end() || all->second.boolValue());
            box->setCriteria(criteria);
        }
        box->setUuid(uuid);
        for (const auto& [key, value] : userInfoOf(old, uuid)) box->setUserInfoObject(value, key);
        out.push_back(box);
    }
    return out;
}

ns::Array formsOf(const MailboxList& list) {
    ns::Array out;
    for (const auto& box : list) {
        if (!box) continue;
        auto form = objc::send<ns::Dictionary>(box, "dictionaryRepresentation");
        form.erase("MailboxUserInfo");
        out.emplace_back(std::move(form));
    }
    return out;
}

constexpr const char* kLocalKeys[] = {"MailboxUnreadCount"};

ns::Array withoutLocalProperties(const ns::Array& forms) {
    ns::Array out;
    for (ns::Value form : forms) {
        if (auto* d = form.mutableDictionary()) {
            for (const char* key : kLocalKeys) d->erase(key);
            auto children = d->find("MailboxChildren");
            if (children != d->end() && children->second.isArray())
                children->second = ns::Value(withoutLocalProperties(children->second.asArray()));
        }
        out.push_back(std::move(form));
    }
    return out;
}

ns::Array withLocalProperties(const ns::Dictionary& local, const ns::Array& forms) {
    ns::Array out;
    for (ns::Value form : forms) {
        if (auto* d = form.mutableDictionary()) {
            auto id = d->find("MailboxID");
            if (id != d->end() && id->second.isString())
                if (auto props = local.find(id->second.asString());
                    props != local.end() && props->second.isDictionary())
                    for (const auto& [key, value] : props->second.asDictionary()) (*d)[key] = value;
            auto children = d->find("MailboxChildren");
            if (children != d->end() && children->second.isArray())
                children->second = ns::Value(withLocalProperties(local, children->second.asArray()));
        }
        out.push_back(std::move(form));
    }
    return out;
}

}  // namespace

namespace SmartMailboxes {

std::string filePath() {
    const std::string folder = LibraryDatabase::mailFolder();
    return folder.empty() ? "" : folder + "/MailData/SyncedSmartMailboxes.plist";
}

MailboxRef makeSmartMailbox(const std::string& name, const CriterionRef& user) {
    auto box = MFMailbox::make();
    box->setMailboxName(name);
    box->setUuid(ns::newUUIDString());
    box->setType(kMailboxTypeSmart);
    box->setMailboxType(kMailboxTypeSmart);
    auto leaf = [](int64_t type) {
        auto c = MFMessageCriterion::make();
        c->setCriterionType(type);
        c->setCriterionIdentifier(MFMessageCriterion::stringForCriterionType(type));
        return c;
    };
    box->setAllCriteriaMustBeSatisfied(true);
    box->setCriteria({user, leaf(kCriterionTypeNotInJunk), leaf(kCriterionTypeNotInTrash)});
    return box;
}

MailboxRef makeFolder(const std::string& name) {
    auto box = MFMailbox::make();
    box->setMailboxName(name);
    box->setUuid(ns::newUUIDString());
    box->setType(kMailboxTypeSmart);
    box->setMailboxType(kMailboxTypeSmart);
    box->setValueForKey(ns::Value(true), "isSmartMailboxFolder");
    return box;
}

CriterionRef userCriterion(const MailboxRef& mailbox) {
    auto criteria = mailbox ? mailbox->criteria() : CriterionList{};
    return criteria.empty() ? nullptr : criteria.front();
}

void registerMethods() {
    static const bool registered = [] {
        using objc::addMethod;
        objc::Class box = MFMailbox::cls();
        addMethod(box, "children", [](MFMailbox* self) { return childrenOf(self); });
        addMethod(box, "setChildren:", [](MFMailbox* self, MailboxList children) {
            objc::objc_setAssociatedObject(self, &kChildrenKey, std::any(std::move(children)));
        });
        addMethod(box, "isSmartMailboxFolder", [](MFMailbox* self) { return isFolder(self); });
        objc::Class controller = MailboxesController::cls();
        addMethod(controller, "_loadDefaultSmartMailboxes", [](MailboxesController*) { return ns::Array{}; });
        addMethod(controller, "_smartMailboxesFromDictionaryRepresentations:andMergeOldUserInfoFromMailboxes:",
                  [](MailboxesController*, ns::Array forms, MailboxList old) { return fromForms(forms, old); });
        // Local properties of smart mailboxes (their unread counts): kept apart from the synced
        // list, keyed by "MailboxID". The forms with them removed, or added, are the answer.
        addMethod(controller, "_removeLocalProperties:fromSmartMailboxes:",
                  [](MailboxesController*, ns::Dictionary, ns::Array forms) { return withoutLocalProperties(forms); });
        addMethod(controller, "_addLocalProperties:toSmartMailboxes:",
                  [](MailboxesController*, ns::Dictionary local, ns::Array forms) {
                      return withLocalProperties(local, forms);
                  });
        addMethod(controller, "smartMailboxesPathForFile:", [](MailboxesController*, std::string name) {
            const std::string folder = LibraryDatabase::mailFolder();
            return folder.empty() ? std::string() : folder + "/MailData/" + name;
        });
        objc::Class persistence = objc::ClassBuilder("MFPersistenceManager", "NSObject")
                                      .classMethod("mailDataSupportDirectory",
                                                   [](objc::Class) {
                                                       const std::string folder = LibraryDatabase::mailFolder();
                                                       return folder.empty() ? std::string() : folder + "/MailData";
                                                   })
                                      .registerClass();
        (void)persistence;
        addMethod(controller, "smartMailboxWithIdentifier:", [](MailboxesController* self, std::string uuid) {
            return find(self->smartMailboxes(), uuid);
        });
        addMethod(controller, "_readSmartMailboxesFromDisk", [](MailboxesController* self) {
            const std::string path = filePath();
            std::optional<ns::Value> read;
            if (!path.empty() && ns::fileExists(path)) {
                ns::Error error;
                read = ns::readPropertyListFile(path, &error);
                if (!read || !read->isArray())
                    ns::SystemLog::log("mail", "smart mailboxes", path + " is not a list of smart mailboxes");
            }
            const ns::Array forms =
                read && read->isArray() ? read->asArray() : objc::send<ns::Array>(self, "_loadDefaultSmartMailboxes");
            self->setSmartMailboxes(objc::send<MailboxList>(
                self, "_smartMailboxesFromDictionaryRepresentations:andMergeOldUserInfoFromMailboxes:", forms,
                self->smartMailboxes()));
        });
        addMethod(controller, "_writeSmartMailboxesToDisk", [](MailboxesController* self) {
            const std::string path = filePath();
            if (path.empty()) return;
            ns::Error error;
            if (!ns::createDirectory(ns::deletingLastPathComponent(path), true) ||
                !ns::writePropertyListFile(path, ns::Value(formsOf(self->storedSmartMailboxes())), ns::PlistFormat::XML,
                                           &error))
                ns::SystemLog::log("mail", "smart mailboxes", "cannot write " + path + ": " + error.message);
        });
        return true;
    }();
    (void)registered;
}

}  // namespace SmartMailboxes

}  // namespace mail
