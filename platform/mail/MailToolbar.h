#pragma once
// The toolbar class "NSToolbar" as the host configures it: each toolbar has an identifier, and
// configureToolbarItems (dispatched by selector, so a plug-in can add its own items) answers the
// item definitions the toolbar offers: a dictionary keyed by item identifier, each definition a
// dictionary with at least "identifier", and "AllToolbarItems" holding the array of every
// identifier in palette order.
#include <memory>
#include <string>
#include <vector>

#include "platform/foundation/Value.h"
#include "platform/runtime/Runtime.h"

namespace mail {

// An item on a toolbar ("NSToolbarItem"): itemIdentifier → string; view → ObjectRef (the item's
// control, or nothing); action → string. +segmentedOrBorderlessItemForItemIdentifier:withDictionary:
// (string, ns::Value) → shared_ptr<ToolbarItem>: a new item of that identifier (the viewer
// configures it).
class ToolbarItem : public objc::Object {
public:
    static objc::Class cls();
    static std::shared_ptr<ToolbarItem> make(std::string identifier, std::shared_ptr<objc::Object> view);
    explicit ToolbarItem(objc::Class cls) : Object(cls) {}
    std::string identifier;
    std::shared_ptr<objc::Object> view;
    // What the viewer configured from the item's definition: its label, help, palette label, the
    // action it sends, its image's name and whether validation enabled it.
    std::string label, help, paletteLabel, action, imageName;
    std::shared_ptr<void> image;  // the drawn image, when one was found (an appkit image)
    bool enabled = true;

    // What a compose window's toolbar delegate makes of an item definition: an item with the
    // definition's label and action; nullptr when the definition is not a dictionary.
    static std::shared_ptr<ToolbarItem> fromDefinition(const std::string& identifier, const ns::Value& definition);
    // configureSegmentedItem:withDictionary:forSegment: of those delegates: label, help, palette
    // label, action and image name from the definition.
    void configure(const ns::Value& definition);
};

// A toolbar also answers items → vector<ObjectRef> (its items in order).
class Toolbar : public objc::Object {
public:
    static objc::Class cls();
    static std::shared_ptr<Toolbar> withIdentifier(const std::string& identifier);
    explicit Toolbar(objc::Class cls) : Object(cls) {}

    const std::string& identifier() const { return identifier_; }
    ns::Value configureToolbarItems();
    // The identifiers of "AllToolbarItems" of a configured item dictionary.
    static std::vector<std::string> allItemIdentifiers(const ns::Value& items);

    std::vector<std::shared_ptr<ToolbarItem>> items;

private:
    std::string identifier_;
};

}  // namespace mail
