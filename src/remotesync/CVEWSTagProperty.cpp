// The tag property of Exchange items: building the changes and new items that carry it, the fetched
// properties, and reading it back.
#include "src/remotesync/CVEWSTagProperty.h"

#include <algorithm>
#include <map>
#include <mutex>

#include "platform/foundation/Thread.h"
#include "platform/mail/EWSServer.h"
#include "platform/mail/ews/EWSSchema.h"
#include "platform/mail/ews/EWSSoap.h"
#include "platform/mail/ews/SOAPRequest.h"
#include "platform/runtime/Send.h"
#include "src/foundation/bridging/CVClassLookup.h"
#include "src/foundation/settings/CVBuildInfo.h"
#include "src/foundation/settings/CVLogger.h"
#include "src/remotesync/CVRemoteSync.h"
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
    // The class is looked up at run time, so each caller must handle null for a class that is not
    // found.
    objc::Class cls = CVclassFromName(className);
    return cls ? objc::createInstance<T>(cls) : nullptr;
}

// Checks the runtime class by name and then the C++ type. Instances of subclasses pass; a null
// object, a class that is not found or a failed check gives null.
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

// Asks through selectors, so any kind of item may be passed in; one without ItemId, or with an
// ItemId that has no Id, gives nullopt.
std::optional<std::string> itemIdOf(const ObjectRef& item) {
    if (!item || !objc::respondsToSelector(item.get(), "ItemId")) return std::nullopt;
    auto itemId = objc::send<ObjectRef>(item, "ItemId");
    if (!itemId || !objc::respondsToSelector(itemId.get(), "Id")) return std::nullopt;
    return objc::send<std::string>(itemId, "Id");
}

// The path names the field to set and the item is a message carrying its new value. Null when the
// change class is not found, which the callers skip.
ObjectRef setItemField(ObjectRef path, std::shared_ptr<EWSMessageType> item) {
    auto change = make<EWSSetItemFieldType>("EWSSetItemFieldType");
    if (!change) return nullptr;
    change->Path = std::move(path);
    change->Item = std::move(item);
    return change;
}

// The static cast is valid because CVEWSNewTagPropertyPath creates exactly this type or returns
// null.
std::shared_ptr<EWSExtendedPropertyType> tagProperty(std::string json) {
    auto property = make<EWSExtendedPropertyType>("EWSExtendedPropertyType");
    if (!property) return nullptr;
    property->ExtendedFieldURI = std::static_pointer_cast<EWSPathToExtendedFieldType>(CVEWSNewTagPropertyPath());
    property->Item = std::move(json);
    return property;
}

// Map-entry keys of the server's categories read before the write.
constexpr const char* kServerCategoriesKey = "serverCategories";
// Set before the request goes out and kept when it fails, so one failed read is not repeated for
// each further item of the map.
constexpr const char* kServerAskedKey = "serverCategoriesAsked";

// Guards gLastRead. Readers get a copy of a list, so none holds a reference into the map after the
// lock is released.
std::mutex gReadLock;
std::map<std::string, std::vector<std::string>> gLastRead;  // item id -> categories

void rememberCategories(const std::string& id, std::vector<std::string> categories) {
    std::lock_guard guard(gReadLock);
    gLastRead[id] = std::move(categories);
}

// One GetItem of the items' categories to the server of the mailbox's account.
std::map<std::string, std::vector<std::string>> askServer(const mail::MailboxRef& mailbox,
                                                          const std::vector<std::string>& ids) {
    // An id missing from this result means its categories are unknown, which differs from an id
    // with an empty list.
    std::map<std::string, std::vector<std::string>> found;
    ns::Error error;
    auto endpoint = mailbox ? mail::ewsEndpointOfMailbox(mailbox, &error) : std::nullopt;
    auto path = CVEWSNewCategoriesPath();
    if (!endpoint || !path) return found;
    auto request =
        mail::ews::SOAPRequest::make(std::move(*endpoint), "GetItem", mail::ews::getItemRequestXML(ids, {path}));
    auto answer = mail::ews::sendSOAP(request, &error);
    auto items = answer ? mail::ews::readMessages(*answer) : std::nullopt;
    if (!items) {
        CVLog(kLogEWSUpdates, "categories of %zu items not read: %s", ids.size(), error.message.c_str());
        return found;
    }
    // An item returned without categories is entered with an empty list: the server did answer,
    // and the answer is none. The merge can then still run for it.
    for (const auto& item : *items)
        if (item && item->ItemId) found[item->ItemId->Id] = item->Categories.value_or(std::vector<std::string>{});
    return found;
}

// Before the first item of a map is built, the server's categories of every item of the map not
// asked yet, one request per mailbox.
void readServerCategories(ns::Dictionary& map) {
    // Grouping by mailbox lets one request cover all of a mailbox's items. An entry without a
    // message or mailbox is marked as asked but gets no categories, so its update falls back to
    // the keywords.
    std::map<mail::MailboxRef, std::vector<std::string>> byMailbox;
    for (auto& [id, entry] : map) {
        if (!entry.isDictionary() || entry[kServerAskedKey].boolValue()) continue;
        (*entry.mutableDictionary())[kServerAskedKey] = true;
        auto message = CVEWSMessageOfMapEntry(entry);
        auto mailbox = message && objc::respondsToSelector(message, "mailbox")
                           ? objc::send<mail::MailboxRef>(message, "mailbox")
                           : nullptr;
        if (mailbox) byMailbox[mailbox].push_back(id);
    }
    // When the services supply a serverCategories function, it replaces the request made by
    // askServer.
    auto ask = CVRemoteSyncServicesSlot().get()->serverCategories;
    // Ids in the answer that the map does not hold are ignored, so the answer never adds entries
    // to the map.
    for (const auto& [mailbox, ids] : byMailbox)
        for (auto& [id, categories] : ask ? ask(mailbox, ids) : askServer(mailbox, ids))
            if (auto entry = map.find(id); entry != map.end() && entry->second.isDictionary())
                (*entry->second.mutableDictionary())[kServerCategoriesKey] =
                    ns::Array(categories.begin(), categories.end());
}

// Elements that are not strings are dropped, and a value that is not an array gives an empty list.
std::vector<std::string> stringsOf(const ns::Value& value) {
    std::vector<std::string> strings;
    if (value.isArray())
        for (const auto& v : value.asArray())
            if (v.isString()) strings.push_back(v.asString());
    return strings;
}

}  // namespace

// Example: keywords {A, B}, last read {A, C}, server now {C, D} give A, B, D. C was known at the
// last read and is no keyword any more, so the user removed it; D is new on the server and stays.
std::vector<std::string> CVEWSMergedCategories(const std::vector<std::string>& keywords,
                                               const std::vector<std::string>& lastRead,
                                               const std::vector<std::string>& serverNow) {
    auto holds = [](const std::vector<std::string>& list, const std::string& s) {
        return std::find(list.begin(), list.end(), s) != list.end();
    };
    // The keywords come first in their own order. Testing against the growing list also keeps a
    // category that the server repeats from being added twice.
    std::vector<std::string> merged = keywords;
    for (const auto& category : serverNow)
        if (!holds(merged, category) && !holds(lastRead, category)) merged.push_back(category);
    return merged;
}

// nullopt means the item was never seen, while an empty list means it was seen without categories;
// only the first prevents a merge.
std::optional<std::vector<std::string>> CVEWSLastReadCategories(const std::string& itemId) {
    std::lock_guard guard(gReadLock);
    auto found = gLastRead.find(itemId);
    return found == gLastRead.end() ? std::nullopt : std::optional(found->second);
}

void CVEWSForgetReadCategoriesForTesting() {
    std::lock_guard guard(gReadLock);
    gLastRead.clear();
}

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

// Works from the map stored for the current thread, so it must run on the thread that holds it.
// Without a map, an item id or a record for that id, the changes stay as they were.
void CVEWSAppendTagChanges(CVEWSObjectList& changes, const std::shared_ptr<objc::Object>& item) {
    auto& map = ns::Thread::current().threadDictionary()[kCVEWSBuildTimeMapKey];
    if (!map.isDictionary()) return;
    auto id = itemIdOf(item);
    if (!id) return;
    auto record = CVEWSRecordOfMapEntry(map[*id]);
    if (!record) return;
    // The first item built triggers the read for the whole map; later items find their mark set
    // and use the stored answer.
    if (!map[*id][kServerAskedKey].boolValue()) readServerCategories(*map.mutableDictionary());
    const ns::Value& entry = map[*id];
    CVLog(kLogEWSUpdates, "UpdatesForEWSItem:%s", id->c_str());
    auto json = record->jsonRepresentationForSaveFormat(1);
    CVLog(kLogIMAPupdating, "EWS Update For CVData:%s", json.value_or("").c_str());

    // Two separate items, because each change sets the one field its path names and its item
    // should carry that field's value alone.
    auto withProperty = make<EWSMessageType>("EWSMessageType");
    auto withCategories = make<EWSMessageType>("EWSMessageType");
    if (!withProperty || !withCategories) return;
    // When the record yields no JSON, an empty object is written, so the property is still set.
    if (auto property = tagProperty(json.value_or("{}"))) withProperty->ExtendedProperty.push_back(property);
    // Categories set on the server since the last read stay; without both the last read and the
    // server's answer only the keywords are known.
    std::vector<std::string> categories = record->keywords().value_or(std::vector<std::string>{});
    // Without the last read, a server category that is no keyword could be either newly added
    // there or removed here, and the merge could not tell which.
    const auto lastRead = CVEWSLastReadCategories(*id);
    if (lastRead && entry[kServerCategoriesKey].isArray())
        categories = CVEWSMergedCategories(categories, *lastRead, stringsOf(entry[kServerCategoriesKey]));
    // What is sent becomes the last read, so the next update measures the server's categories
    // against this list. It must come before the next line, which moves the list away.
    rememberCategories(*id, categories);
    withCategories->Categories = std::move(categories);
    if (auto change = setItemField(CVEWSNewTagPropertyPath(), withProperty)) changes.push_back(change);
    if (auto change = setItemField(CVEWSNewCategoriesPath(), withCategories)) changes.push_back(change);
}

// Works on an item not yet sent, so there are no server categories to merge. If the dictionary
// cannot be turned into JSON, neither the property nor the categories are set.
void CVEWSAddTagsToNewItem(const std::shared_ptr<objc::Object>& item, const ns::Dictionary& tags) {
    if (tags.empty() || !item || !objc::respondsToSelector(item.get(), "ExtendedProperty")) return;
    auto json = jsonStringWithCVDictionary(tags);
    if (!json) return;
    // The item's current properties are fetched, extended and set as a whole, so those already on
    // it are kept.
    auto properties = objc::send<ExtendedProperties>(item, "ExtendedProperty");
    if (auto property = tagProperty(*json)) properties.push_back(property);
    objc::send(item, "setExtendedProperty:", properties);
    auto keywords = tags.find(kCVKeywordDataKey);
    // Without keywords the item's Categories are left alone and not set to an empty list.
    if (keywords == tags.end() || !keywords->second.isArray() || keywords->second.asArray().empty()) return;
    std::vector<std::string> categories;
    for (const auto& k : keywords->second.asArray())
        if (k.isString()) categories.push_back(k.asString());
    if (!categories.empty() && objc::respondsToSelector(item.get(), "setCategories:"))
        objc::send(item, "setCategories:", categories);
}

// Returns the list unchanged for a class other than a message class or its subclasses.
CVEWSObjectList CVEWSPropertiesForItemClass(const CVEWSObjectList& properties, objc::Class itemClass) {
    objc::Class messages = CVclassFromName("EWSMessageType");
    if (!itemClass || !messages || !objc::class_isSubclassOf(itemClass, messages)) return properties;
    // A tag path already in the list stands for both additions: the Categories path is not looked
    // for separately. Passing an extended list in again therefore adds nothing.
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
        // Text that does not parse is skipped and does not count as found. With several tag
        // properties, a later one overrides equal keys of an earlier one.
        auto parsed = CVDictionaryWithJsonString(property->Item);
        if (!parsed) continue;
        found = true;
        for (auto& [key, value] : *parsed) tags[key] = std::move(value);
    }
    const bool hasCategories = message->Categories && !message->Categories->empty();
    // Remembered even when the item has no tags or categories, since an empty last read is also
    // needed to recognise categories added on the server later.
    if (message->ItemId && !message->ItemId->Id.empty())
        rememberCategories(message->ItemId->Id, message->Categories.value_or(std::vector<std::string>{}));
    // Categories win over the keywords inside the JSON. JSON keywords [A] with Categories [B] give
    // [B]; with no Categories the keyword entry is erased, so clearing them on the server clears
    // the keywords too.
    if (hasCategories) {
        ns::Array keywords(message->Categories->begin(), message->Categories->end());
        tags[kCVKeywordDataKey] = keywords;
    } else {
        tags.erase(kCVKeywordDataKey);
    }
    // A readable property without categories still returns a dictionary, possibly an empty one,
    // which a caller can apply; nullopt says there is nothing to apply.
    if (!found && !hasCategories) return std::nullopt;
    return tags;
}

// Each check that finds local work still pending returns false before the record is touched. With
// a null message only the record's own flags are checked.
bool CVEWSApplyServerTags(const std::shared_ptr<CorvaneData>& record, const ns::Dictionary& tags,
                          const objc::Object* message) {
    if (!record) return false;
    // Either flag marks local changes not yet saved, which the server's older values would
    // overwrite.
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
    // Setting the tags can mark the record for a server save, so the mark is removed afterwards;
    // the other order would leave it set and send the value back. A database mark is not touched
    // here, so the new tags can still be stored locally.
    record->setTagsDataFromDictionary(tags, false);
    record->removeInternalFlag(kCVInternalFlag_saveToServer);
    return true;
}
