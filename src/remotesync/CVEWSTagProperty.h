#pragma once
// The tags of a message on an Exchange item: one extended property holding the tag JSON and the
// item's Categories holding the keyword titles. Builders for the item changes of an UpdateItem
// request and for new items, the field paths a fetch must ask for, and the reading of an item
// back into a tag dictionary. The host's schema objects are reached through their class names.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/Value.h"
#include "platform/mail/MCMessage.h"
#include "platform/runtime/Runtime.h"

class CorvaneData;

inline constexpr const char* kCVEWSTagPropertySetId = "5C806C24-37AA-486B-A56C-CCACFC81E31D";
inline constexpr const char* kCVEWSTagPropertyName = "Corvane";
// Thread-dictionary key of the map that the item-change builder reads: {item id: {"tags": record,
// optionally "LibraryID": library id}}, each record a Value::object(std::shared_ptr<CorvaneData>).
inline constexpr const char* kCVEWSBuildTimeMapKey = "CorvaneEWSupdateDataForOperationThread";

using CVEWSObjectList = std::vector<std::shared_ptr<objc::Object>>;

// A new path to the tag property, and to the item's Categories.
std::shared_ptr<objc::Object> CVEWSNewTagPropertyPath();
std::shared_ptr<objc::Object> CVEWSNewCategoriesPath();

// A map entry as the send step makes it: {"tags": the record as sent, "LibraryID": the library id
// when there is one, "message": the message it belongs to}.
ns::Value CVEWSMapEntry(const std::shared_ptr<CorvaneData>& record, std::optional<uint64_t> libraryID,
                        const mail::MessageRef& message = nullptr);
// The record and the message of a map entry, or null.
std::shared_ptr<CorvaneData> CVEWSRecordOfMapEntry(const ns::Value& entry);
mail::MessageRef CVEWSMessageOfMapEntry(const ns::Value& entry);

// The item-change builder's part: when the current thread's build-time map holds an entry for the
// item's id, appends to `changes` a SetItemField of the tag property (the record's JSON without
// calendar items) and one of the Categories: the record's keywords merged with what the server
// holds now (read once per map, before the first of its items is built), see
// CVEWSMergedCategories. Without a known last read or an answer of the server, the keywords alone.
void CVEWSAppendTagChanges(CVEWSObjectList& changes, const std::shared_ptr<objc::Object>& item);

// The categories an update leaves on an item: the keywords, then the server's categories that are
// neither keywords nor ones the last read of the item held (those the user removed since). So
// categories added on the server meanwhile stay, and categories the user removed go.
std::vector<std::string> CVEWSMergedCategories(const std::vector<std::string>& keywords,
                                               const std::vector<std::string>& lastRead,
                                               const std::vector<std::string>& serverNow);
// The categories last read from (or written to) the item, when this process has seen it.
std::optional<std::vector<std::string>> CVEWSLastReadCategories(const std::string& itemId);
void CVEWSForgetReadCategoriesForTesting();

// The new-item builder's part: puts the tag dictionary's JSON into a new item's extended properties
// and its keywords into the item's Categories. Nothing for an empty dictionary or an item that
// has no extended properties.
void CVEWSAddTagsToNewItem(const std::shared_ptr<objc::Object>& item, const ns::Dictionary& tags);

// The properties a fetch of `itemClass` asks for: for messages, `properties` with the tag property
// path and the Categories path appended unless a path to the tag property is already there.
CVEWSObjectList CVEWSPropertiesForItemClass(const CVEWSObjectList& properties, objc::Class itemClass);

// The tags an item carries: the merged JSON of its tag properties of our property set, with the
// item's Categories as the keywords. nullopt for an item that is not a message, and for one that
// carries neither a readable tag property nor categories: such an item holds no opinion on tags.
// An item with an id is remembered with its categories (the last read of the merge).
std::optional<ns::Dictionary> CVEWSReadItemTags(const objc::Object* item);

// Applies tags read from the server to a record, unless a save of the record is pending (database
// or server), the message has a pending server write (waiting or in flight: its record file stays
// until the server took it) or rule actions staged; then clears the server-save mark the change
// made, so the value is not sent back. Answers whether the tags were applied.
bool CVEWSApplyServerTags(const std::shared_ptr<CorvaneData>& record, const ns::Dictionary& tags,
                          const objc::Object* message = nullptr);
