#pragma once
// The host's Exchange Web Services schema objects that carry tags: messages (items) with their id,
// extended properties and categories, the two field paths that name those fields, and the
// SetItemField change of an UpdateItem request. They are runtime classes, so the plug-in can reach
// them by name; their fields are plain members (an object is filled and read on one thread).
//   EWSMessageType              ItemId, ExtendedProperty (list), Categories (list of strings)
//   EWSItemIdType               Id, ChangeKey
//   EWSExtendedPropertyType     ExtendedFieldURI (an extended field path), Item (the value text)
//   EWSPathToExtendedFieldType  PropertySetId, PropertyName, PropertyType
//   EWSPathToUnindexedFieldType FieldURI
//   EWSSetItemFieldType         Path (either path), Item (a message holding the new value)
// Each answers selectors of its field names ("ItemId", "ExtendedProperty", "setExtendedProperty:" …).
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/runtime/Runtime.h"

namespace mail::ews {

// The values of the schema's enumerations that the tags use.
inline constexpr int64_t kMapiPropertyTypeString = 26;
inline constexpr int64_t kUnindexedFieldItemCategories = 20;

class EWSItemIdType : public objc::Object {
public:
    static objc::Class cls();
    explicit EWSItemIdType(objc::Class c = cls()) : Object(c) {}
    std::string Id;
    std::string ChangeKey;
};

class EWSPathToExtendedFieldType : public objc::Object {
public:
    static objc::Class cls();
    explicit EWSPathToExtendedFieldType(objc::Class c = cls()) : Object(c) {}
    std::string PropertySetId;
    std::string PropertyName;
    int64_t PropertyType = 0;
};

class EWSPathToUnindexedFieldType : public objc::Object {
public:
    static objc::Class cls();
    explicit EWSPathToUnindexedFieldType(objc::Class c = cls()) : Object(c) {}
    int64_t FieldURI = 0;
};

class EWSExtendedPropertyType : public objc::Object {
public:
    static objc::Class cls();
    explicit EWSExtendedPropertyType(objc::Class c = cls()) : Object(c) {}
    std::shared_ptr<EWSPathToExtendedFieldType> ExtendedFieldURI;
    std::string Item;
};

using ExtendedProperties = std::vector<std::shared_ptr<EWSExtendedPropertyType>>;

class EWSMessageType : public objc::Object {
public:
    static objc::Class cls();
    explicit EWSMessageType(objc::Class c = cls()) : Object(c) {}
    std::shared_ptr<EWSItemIdType> ItemId;
    ExtendedProperties ExtendedProperty;
    // nullopt: the item carries no Categories element (an empty list is a list that was set empty).
    std::optional<std::vector<std::string>> Categories;
};

class EWSSetItemFieldType : public objc::Object {
public:
    static objc::Class cls();
    explicit EWSSetItemFieldType(objc::Class c = cls()) : Object(c) {}
    std::shared_ptr<objc::Object> Path;
    std::shared_ptr<EWSMessageType> Item;
};

using ObjectList = std::vector<std::shared_ptr<objc::Object>>;

// Registers the classes above and SOAPRequest (idempotent).
void registerSchemaClasses();

}  // namespace mail::ews
