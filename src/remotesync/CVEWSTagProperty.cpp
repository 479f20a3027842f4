// The tag property of Exchange items: building the changes and new items that carry it, the fetched
// properties, and reading it back.
#include "src/remotesync/CVEWSTagProperty.h"

#include "platform/foundation/Thread.h"
#include "platform/mail/ews/EWSSchema.h"
#include "platform/runtime/Send.h"
#include "src/foundation/bridging/CVClassLookup.h"
#include "src/foundation/settings/CVBuildInfo.h"
#include "src/foundation/settings/CVLogger.h"
#include "src/remotesync/RemoteTagUpdateController.h"
#include "src/rules/RuleActionDetails.h"
#include "src/tagdata/CVTagJSON.h"
#include "src/tagdata/CVTagKeys.h"
#include "src/tagdata/CorvaneData.h"

namespace {

using namespace mail::ews;
using ObjectRef = std::shared_ptr<objc::Object>;

constexpr const char* kLogEWSUpdates = "logEWSUpdates";

// A new instance of a host schema class, found by name.
template <class T>
std::shared_ptr<T> make(const char* className) {
    objc::Class cls = CVclassFromName(className);
    return cls ? objc::createInstance<T>(cls) : nullptr;
}

template <class T>
const T* as(const objc::Object* object, const char* className) {
    objc::Class cls = CVclassFromName(className);
    if (!object || !cls || !objc::class_isSubclassOf(objc::object_getClass(object), cls)) return nullptr;
    return dynamic_cast<const T*>(object);
}

bool isTagPropertyPath(const objc::Object* path) {
    auto* p = as<EWSPathToExtendedFieldType>(path, "EWSPathToExtendedFieldType");
    return p && p->PropertyName == kCVEWSTagPropertyName && p->PropertySetId == kCVEWSTagPropertySetId;
}

std::optional<std::string> itemIdOf(const ObjectRef& item) {
    if (!item || !objc::respondsToSelector(item.get(), "ItemId")) return std::nullopt;
    auto itemId = objc::send<ObjectRef>(item, "ItemId");
    if (!itemId || !objc::respondsToSelector(itemId.get(), "Id")) return std::nullopt;
    return objc::send<std::string>(itemId, "Id");
}

ObjectRef setItemField(ObjectRef path, std::shared_ptr<EWSMessageType> item) {
    auto change = make<EWSSetItemFieldType>("EWSSetItemFieldType");
    if (!change) return nullptr;
    change->Path = std::move(path);
    change->Item = std::move(item);
    return change;
}

std::shared_ptr<EWSExtendedPropertyType> tagProperty(std::string json) {
    auto property = make<EWSExtendedPropertyType>("EWSExtendedPropertyType");
    if (!property) return nullptr;
    property->ExtendedFieldURI = std::static_pointer_cast<EWSPathToExtendedFieldType>(CVEWSNewTagPropertyPath());
    property->Item = std::move(json);
    return property;
}

}  // namespace

std::shared_ptr<objc::Object> CVEWSNewTagPropertyPath() {
    auto path = make<EWSPathToExtendedFieldType>("EWSPathToExtendedFieldType");
    if (!path) return nullptr;
    path->PropertySetId = kCVEWSTagPropertySetId;
    path->PropertyName = kCVEWSTagPropertyName;
    path->PropertyType = kMapiPropertyTypeString;
    return path;
}

std::shared_ptr<objc::Object> CVEWSNewCategoriesPath() {
    auto path = make<EWSPathToUnindexedFieldType>("EWSPathToUnindexedFieldType");
    if (!path) return nullptr;
    path->FieldURI = kUnindexedFieldItemCategories;
    return path;
}

ns::Value CVEWSMapEntry(const std::shared_ptr<CorvaneData>& record, std::optional<uint64_t> libraryID,
                        const mail::MessageRef& message) {
    ns::Dictionary entry{{"tags", ns::Value::object(record)}};
    if (libraryID) entry["LibraryID"] = *libraryID;
    if (message) entry["message"] = ns::Value::object(message);
    return entry;
}

mail::MessageRef CVEWSMessageOfMapEntry(const ns::Value& entry) { return entry["message"].asObject<mail::MCMessage>(); }

std::shared_ptr<CorvaneData> CVEWSRecordOfMapEntry(const ns::Value& entry) {
    return entry["tags"].asObject<CorvaneData>();
}

void CVEWSAppendTagChanges(CVEWSObjectList& changes, const std::shared_ptr<objc::Object>& item) {
    const auto& map = ns::Thread::current().threadDictionary()[kCVEWSBuildTimeMapKey];
    if (!map.isDictionary()) return;
    auto id = itemIdOf(item);
    if (!id) return;
    auto record = CVEWSRecordOfMapEntry(map[*id]);
    if (!record) return;
    CVLog(kLogEWSUpdates, "UpdatesForEWSItem:%s", id->c_str());
    auto json = record->jsonRepresentationForSaveFormat(1);
    CVLog(kLogIMAPupdating, "EWS Update For CVData:%s", json.value_or("").c_str());

    auto withProperty = make<EWSMessageType>("EWSMessageType");
    auto withCategories = make<EWSMessageType>("EWSMessageType");
    if (!withProperty || !withCategories) return;
    if (auto property = tagProperty(json.value_or("{}"))) withProperty->ExtendedProperty.push_back(property);
    withCategories->Categories = record->keywords().value_or(std::vector<std::string>{});
    if (auto change = setItemField(CVEWSNewTagPropertyPath(), withProperty)) changes.push_back(change);
    if (auto change = setItemField(CVEWSNewCategoriesPath(), withCategories)) changes.push_back(change);
}

void CVEWSAddTagsToNewItem(const std::shared_ptr<objc::Object>& item, const ns::Dictionary& tags) {
    if (tags.empty() || !item || !objc::respondsToSelector(item.get(), "ExtendedProperty")) return;
    auto json = jsonStringWithCVDictionary(tags);
    if (!json) return;
    auto properties = objc::send<ExtendedProperties>(item, "ExtendedProperty");
    if (auto property = tagProperty(*json)) properties.push_back(property);
    objc::send(item, "setExtendedProperty:", properties);
    auto keywords = tags.find(kCVKeywordDataKey);
    if (keywords == tags.end() || !keywords->second.isArray() || keywords->second.asArray().empty()) return;
    std::vector<std::string> categories;
    for (const auto& k : keywords->second.asArray())
        if (k.isString()) categories.push_back(k.asString());
    if (!categories.empty() && objc::respondsToSelector(item.get(), "setCategories:"))
        objc::send(item, "setCategories:", categories);
}

CVEWSObjectList CVEWSPropertiesForItemClass(const CVEWSObjectList& properties, objc::Class itemClass) {
    objc::Class messages = CVclassFromName("EWSMessageType");
    if (!itemClass || !messages || !objc::class_isSubclassOf(itemClass, messages)) return properties;
    for (const auto& p : properties)
        if (isTagPropertyPath(p.get())) return properties;
    CVEWSObjectList extended = properties;
    if (auto path = CVEWSNewTagPropertyPath()) extended.push_back(path);
    if (auto path = CVEWSNewCategoriesPath()) extended.push_back(path);
    return extended;
}

std::optional<ns::Dictionary> CVEWSReadItemTags(const objc::Object* item) {
    auto* message = as<EWSMessageType>(item, "EWSMessageType");
    if (!message) return std::nullopt;
    ns::Dictionary tags;
    bool found = false;
    for (const auto& property : message->ExtendedProperty) {
        // A "Corvane" property of another property set belongs to someone else.
        if (!property || !isTagPropertyPath(property->ExtendedFieldURI.get())) continue;
        CVLog(kLogEWSUpdates, "found CorvaneJSONInfo in EWS property: %s", property->Item.c_str());
        auto parsed = CVDictionaryWithJsonString(property->Item);
        if (!parsed) continue;
        found = true;
        for (auto& [key, value] : *parsed) tags[key] = std::move(value);
    }
    const bool hasCategories = message->Categories && !message->Categories->empty();
    if (hasCategories) {
        ns::Array keywords(message->Categories->begin(), message->Categories->end());
        tags[kCVKeywordDataKey] = keywords;
    } else {
        tags.erase(kCVKeywordDataKey);
    }
    if (!found && !hasCategories) return std::nullopt;
    return tags;
}

bool CVEWSApplyServerTags(const std::shared_ptr<CorvaneData>& record, const ns::Dictionary& tags,
                          const objc::Object* message) {
    if (!record) return false;
    if (record->internalFlags() & (kCVInternalFlag_saveToDatabase | kCVInternalFlag_saveToServer)) return false;
    // The host's objects are not const; the caller's const only promises not to change it here.
    auto* host = const_cast<objc::Object*>(message);
    if (host && objc::respondsToSelector(host, "ruleActionDetailsCreateIfNeeded:") &&
        objc::send<RuleActionDetailsRef>(host, "ruleActionDetailsCreateIfNeeded:", false))
        return false;
    // A write waiting for the server or in flight: the server value is older than the local one.
    if (auto* m = dynamic_cast<mail::MCMessage*>(host))
        if (!RemoteTagUpdateController::current()
                 ->messagesToUpdateInMessages({std::static_pointer_cast<mail::MCMessage>(m->shared_from_this())})
                 .empty())
            return false;
    record->setTagsDataFromDictionary(tags, false);
    record->removeInternalFlag(kCVInternalFlag_saveToServer);
    return true;
}
