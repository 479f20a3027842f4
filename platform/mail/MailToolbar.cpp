/*
 * Supplies the runtime classes for toolbars and their items, together with the default item
 * definitions. A toolbar's identifier picks a list of item identifiers, configureToolbarItems
 * turns that list into a dictionary, and allItemIdentifiers reads the palette order back out of
 * it. Items start with just an identifier and a view; their label, action and other texts are
 * copied in later from a definition. Each class is registered on the first call of its cls(),
 * which the factories make themselves.
 */
#include "platform/mail/MailToolbar.h"

#include "platform/runtime/ClassBuilder.h"
#include "platform/runtime/Send.h"

namespace mail {

namespace {

// Searching backwards from position 0 can match at index 0 and nowhere else, so the rest of the
// text is not scanned.
bool startsWith(const std::string& text, const std::string& prefix) { return text.rfind(prefix, 0) == 0; }

// The host's own items: viewer windows get the message commands, composers the sending ones.
std::vector<std::string> hostItems(const std::string& identifier) {
    if (identifier == "MessageViewerTiger" || identifier == "TornOffViewerTiger" || identifier == "MainWindow" ||
        startsWith(identifier, "SingleMessageViewer"))
        return {"delete_junk", "reply_replyAll_forward", "flag", "get_mail"};
    // Matching by prefix lets identifiers with a suffix share a list: "Compose2" gets the same two
    // items as "Compose".
    if (startsWith(identifier, "Compose") || startsWith(identifier, "NoteEditor")) return {"send", "attachment"};
    // An unknown identifier is no error: its dictionary then holds just "AllToolbarItems" with an
    // empty array.
    return {};
}

}  // namespace

objc::Class ToolbarItem::cls() {
    static objc::Class c = objc::ClassBuilder("NSToolbarItem", "NSObject")
                               .instancesAre<ToolbarItem>()
                               .method("itemIdentifier", [](ToolbarItem* self) { return self->identifier; })
                               .method("view", [](ToolbarItem* self) { return self->view; })
                               .method("action", [](ToolbarItem* self) { return self->action; })
                               .classMethod("segmentedOrBorderlessItemForItemIdentifier:withDictionary:",
                                            [](objc::Class, std::string identifier, ns::Value) {
                                                // The dictionary argument is not read here, so the
                                                // new item has no label or action until configure
                                                // fills them.
                                                return ToolbarItem::make(std::move(identifier), nullptr);
                                            })
                               .registerClass();
    return c;
}

std::shared_ptr<ToolbarItem> ToolbarItem::make(std::string identifier, std::shared_ptr<objc::Object> view) {
    auto item = objc::createInstance<ToolbarItem>(cls());
    item->identifier = std::move(identifier);
    item->view = std::move(view);
    return item;
}

std::shared_ptr<ToolbarItem> ToolbarItem::fromDefinition(const std::string& identifier, const ns::Value& definition) {
    if (!definition.isDictionary()) return nullptr;
    auto item = make(identifier, nullptr);
    item->label = definition["label"].stringValue();
    item->action = definition["action"].stringValue();
    return item;
}

void ToolbarItem::configure(const ns::Value& definition) {
    // The label comes from "title" here, whereas fromDefinition takes it from "label".
    label = definition["title"].stringValue();
    help = definition["help"].stringValue();
    paletteLabel = definition["paletteLabel"].stringValue();
    action = definition["action"].stringValue();
    imageName = definition["image"].stringValue();
}

objc::Class Toolbar::cls() {
    static objc::Class c =
        objc::ClassBuilder("NSToolbar", "NSObject")
            .instancesAre<Toolbar>()
            .method("items",
                    [](Toolbar* self) {
                        // The copy converts the items to base-class pointers; changing the
                        // returned vector leaves the toolbar's own list alone, but the items in it
                        // are shared.
                        return std::vector<std::shared_ptr<objc::Object>>(self->items.begin(), self->items.end());
                    })
            .method(
                "configureToolbarItems",
                [](Toolbar* self) {
                    ns::Dictionary items;
                    ns::Array all;
                    for (const auto& id : hostItems(self->identifier())) {
                        items[id] = ns::Value(ns::Dictionary{{"identifier", ns::Value(id)}, {"label", ns::Value(id)}});
                        all.push_back(ns::Value(id));
                    }
                    // This entry sits beside the definitions under the same dictionary, so code
                    // that walks the keys has to tell it apart from an item.
                    items["AllToolbarItems"] = ns::Value(all);
                    return ns::Value(items);
                })
            .registerClass();
    return c;
}

std::shared_ptr<Toolbar> Toolbar::withIdentifier(const std::string& identifier) {
    auto toolbar = objc::createInstance<Toolbar>(cls());
    toolbar->identifier_ = identifier;
    return toolbar;
}

// Going through the dispatcher rather than calling the lambda's code directly lets C++ callers see
// items added by a replaced method.
ns::Value Toolbar::configureToolbarItems() { return objc::send<ns::Value>(this, "configureToolbarItems"); }

std::vector<std::string> Toolbar::allItemIdentifiers(const ns::Value& items) {
    std::vector<std::string> ids;
    // Anything but a dictionary gives an empty list.
    if (!items.isDictionary()) return ids;
    for (const auto& id : items["AllToolbarItems"].asArray()) ids.push_back(id.stringValue());
    return ids;
}

}  // namespace mail
