/*
 * Registers the Exchange schema objects as runtime classes and gives them selectors named after
 * their fields. The selectors read and write the same C++ members that the SOAP code uses, so both
 * routes see one state. The cls() functions hold their class in a function-local static, and the
 * constructors default to it, so a first construction also registers the class.
 * registerSchemaClasses does this up front, for lookups by name that come before any instance.
 */
#include "platform/mail/ews/EWSSchema.h"

#include "platform/mail/ews/SOAPRequest.h"
#include "platform/runtime/ClassBuilder.h"

namespace mail::ews {

namespace {
using ObjectRef = std::shared_ptr<objc::Object>;
}

// Id and ChangeKey have getters but no setter selectors; C++ code fills the members directly.
objc::Class EWSItemIdType::cls() {
    static objc::Class c = objc::ClassBuilder("EWSItemIdType", "NSObject")
                               .instancesAre<EWSItemIdType>()
                               .method("Id", [](EWSItemIdType* self) { return self->Id; })
                               .method("ChangeKey", [](EWSItemIdType* self) { return self->ChangeKey; })
                               .registerClass();
    return c;
}

// PropertyType answers the enumeration's number, not the schema's text; the translation to and
// from "String" happens when a request is written or a reply is read.
objc::Class EWSPathToExtendedFieldType::cls() {
    static objc::Class c =
        objc::ClassBuilder("EWSPathToExtendedFieldType", "NSObject")
            .instancesAre<EWSPathToExtendedFieldType>()
            .method("PropertySetId", [](EWSPathToExtendedFieldType* self) { return self->PropertySetId; })
            .method("PropertyName", [](EWSPathToExtendedFieldType* self) { return self->PropertyName; })
            .method("PropertyType", [](EWSPathToExtendedFieldType* self) { return self->PropertyType; })
            .registerClass();
    return c;
}

// FieldURI starts at 0, which the request writer does not recognise; it writes a path only for
// kUnindexedFieldItemCategories.
objc::Class EWSPathToUnindexedFieldType::cls() {
    static objc::Class c = objc::ClassBuilder("EWSPathToUnindexedFieldType", "NSObject")
                               .instancesAre<EWSPathToUnindexedFieldType>()
                               .method("FieldURI", [](EWSPathToUnindexedFieldType* self) { return self->FieldURI; })
                               .registerClass();
    return c;
}

objc::Class EWSExtendedPropertyType::cls() {
    static objc::Class c = objc::ClassBuilder("EWSExtendedPropertyType", "NSObject")
                               .instancesAre<EWSExtendedPropertyType>()
                               .method("ExtendedFieldURI",
                                       [](EWSExtendedPropertyType* self) {
                                           // The upcast makes the selector's result a plain object
                                           // reference instead of a pointer to the concrete class;
                                           // a null field stays null.
                                           return std::static_pointer_cast<objc::Object>(self->ExtendedFieldURI);
                                       })
                               .method("Item", [](EWSExtendedPropertyType* self) { return self->Item; })
                               .registerClass();
    return c;
}

// The Categories selector answers an empty list both for an item without categories and for one
// whose list was set empty; the member itself must be read to tell them apart. setCategories:
// fills the optional even with an empty list, so the request then carries an empty Categories
// element where an untouched message has none.
objc::Class EWSMessageType::cls() {
    static objc::Class c =
        objc::ClassBuilder("EWSMessageType", "NSObject")
            .instancesAre<EWSMessageType>()
            .method("ItemId", [](EWSMessageType* self) { return std::static_pointer_cast<objc::Object>(self->ItemId); })
            .method("ExtendedProperty", [](EWSMessageType* self) { return self->ExtendedProperty; })
            .method("setExtendedProperty:",
                    [](EWSMessageType* self, ExtendedProperties list) { self->ExtendedProperty = std::move(list); })
            .method("Categories",
                    [](EWSMessageType* self) { return self->Categories.value_or(std::vector<std::string>{}); })
            .method("setCategories:",
                    [](EWSMessageType* self, std::vector<std::string> list) { self->Categories = std::move(list); })
            .registerClass();
    return c;
}

// Path is a plain object reference already, since it may hold either path class, and needs no
// cast; Item does.
objc::Class EWSSetItemFieldType::cls() {
    static objc::Class c =
        objc::ClassBuilder("EWSSetItemFieldType", "NSObject")
            .instancesAre<EWSSetItemFieldType>()
            .method("Path", [](EWSSetItemFieldType* self) { return self->Path; })
            .method("Item",
                    [](EWSSetItemFieldType* self) { return std::static_pointer_cast<objc::Object>(self->Item); })
            .registerClass();
    return c;
}

void registerSchemaClasses() {
    SOAPRequest::cls();
    EWSItemIdType::cls();
    EWSPathToExtendedFieldType::cls();
    EWSPathToUnindexedFieldType::cls();
    EWSExtendedPropertyType::cls();
    EWSMessageType::cls();
    EWSSetItemFieldType::cls();
}

}  // namespace mail::ews
