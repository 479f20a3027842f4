/*
 * Turns a view tree into nested keyed dictionaries and builds a new tree from them. archivedView
 * tests a view against the control classes with dynamic_cast and adds the keys of those that
 * match; unarchivedView makes an instance from the stored class name and runs the same tests on
 * the new object, so the class name decides which keys are read back. Both recurse through
 * "subviews". Writer and reader are tied together by the key strings and by the order of numbers
 * in the arrays, so a change on one side needs its partner on the other.
 */
#include "platform/appkit/ViewArchiving.h"

#include "platform/appkit/Button.h"
#include "platform/appkit/DatePicker.h"
#include "platform/appkit/Image.h"
#include "platform/appkit/Menu.h"
#include "platform/appkit/PopUpButton.h"
#include "platform/appkit/TextField.h"
#include "platform/runtime/Runtime.h"

namespace appkit {

namespace {

// Looks a key up without inserting it. A missing key gives one shared default value, so callers
// can chain asString() or asBool() without a test. The reference points into the dictionary or at
// the static, so the dictionary must outlive it.
const ns::Value& entry(const ns::Dictionary& d, const char* key) {
    static const ns::Value none;
    auto it = d.find(key);
    return it == d.end() ? none : it->second;
}

// shared_from_this needs the target to be owned by a shared_ptr already. A null target is stored
// as a default value.
ns::Value targetValue(objc::Object* target) {
    return target ? ns::Value::object(target->shared_from_this()) : ns::Value();
}

// The raw pointer adds no ownership: something else must keep the target alive for as long as the
// control refers to it.
objc::Object* targetOf(const ns::Value& value) { return value.asObject<objc::Object>().get(); }

// unarchivedFont reads these four by index, so their order is part of the format.
ns::Array archivedFont(const Font& font) { return ns::Array{font.family, font.pointSize, font.italic, font.bold}; }

// An array of any length but four gives the fallback. The callers pass the new control's current
// font, so such an archive leaves the font as the class set it up.
Font unarchivedFont(const ns::Value& value, const Font& otherwise) {
    const auto& f = value.asArray();
    if (f.size() != 4) return otherwise;
    return Font{f[0].asString(), f[1].asReal(), f[2].asBool(), f[3].asBool()};
}

// A separator gets the full set of keys too, although unarchivedItem looks at nothing but
// "separator" for it.
ns::Dictionary archivedItem(const MenuItem& item) {
    ns::Dictionary d;
    d["separator"] = item.isSeparatorItem();
    d["title"] = item.title();
    d["tag"] = item.tag();
    d["action"] = item.action();
    d["target"] = targetValue(item.target());
    d["enabled"] = item.isEnabled();
    d["hidden"] = item.isHidden();
    d["alternate"] = item.isAlternate();
    d["keyEquivalent"] = item.keyEquivalent();
    // The mask is stored as a signed integer and cast back to uint64_t in unarchivedItem, which
    // restores the same bits.
    d["modifiers"] = static_cast<int64_t>(item.keyEquivalentModifierMask());
    d["representedObject"] = item.representedObject();
    return d;
}

std::shared_ptr<MenuItem> unarchivedItem(const ns::Dictionary& d) {
    // Returns before the other keys are read, so a separator comes back as a fresh one, without
    // its tag or hidden flag.
    if (entry(d, "separator").asBool()) return MenuItem::separatorItem();
    auto item = MenuItem::make(entry(d, "title").asString(), entry(d, "action").asString());
    item->setTag(entry(d, "tag").asInteger());
    item->setTarget(targetOf(entry(d, "target")));
    item->setEnabled(entry(d, "enabled").asBool());
    item->setHidden(entry(d, "hidden").asBool());
    item->setAlternate(entry(d, "alternate").asBool());
    item->setKeyEquivalent(entry(d, "keyEquivalent").asString());
    item->setKeyEquivalentModifierMask(static_cast<uint64_t>(entry(d, "modifiers").asInteger()));
    item->setRepresentedObject(entry(d, "representedObject"));
    return item;
}

}  // namespace

// The class blocks are separate ifs, not a chain, so a view that matches several of them gets the
// keys of each. Buttons and date pickers share "enabled", "target", "action" and "font".
ns::Dictionary archivedView(const View& view) {
    ns::Dictionary d;
    // The name comes from the runtime class, not the C++ type, so a subclass registered with the
    // runtime is made again as itself.
    d["class"] = objc::class_getName(view.isa());
    const Rect& f = view.frame();
    d["frame"] = ns::Array{f.origin.x, f.origin.y, f.size.width, f.size.height};
    d["tag"] = static_cast<int64_t>(view.tag());
    d["identifier"] = view.identifier();
    d["hidden"] = view.isHidden();
    d["toolTip"] = view.toolTip();
    if (auto* popUp = dynamic_cast<const PopUpButton*>(&view)) {
        ns::Array items;
        for (const auto& item : popUp->popUpMenu()->itemArray()) items.emplace_back(archivedItem(*item));
        d["items"] = std::move(items);
        d["autoenables"] = popUp->popUpMenu()->autoenablesItems();
        // A negative index is stored as it is; unarchivedView then selects nothing.
        d["selectedIndex"] = popUp->indexOfSelectedItem();
    }
    if (auto* button = dynamic_cast<const Button*>(&view)) {
        d["title"] = button->title();
        d["state"] = static_cast<int64_t>(button->state());
        d["enabled"] = button->isEnabled();
        d["target"] = targetValue(button->target());
        d["action"] = button->action();
        d["font"] = archivedFont(button->font());
        // A named image goes by its name, as an interface file keeps it.
        d["imageName"] = button->image() ? button->image()->name() : std::string();
        d["imagePosition"] = static_cast<int64_t>(button->imagePosition());
        d["controlSize"] = static_cast<int64_t>(button->controlSize());
    }
    if (auto* field = dynamic_cast<const TextField*>(&view)) {
        d["stringValue"] = field->stringValue();
        d["editable"] = field->isEditable();
    }
    if (auto* picker = dynamic_cast<const DatePicker*>(&view)) {
        d["date"] = picker->dateValue();
        d["enabled"] = picker->isEnabled();
        d["target"] = targetValue(picker->target());
        d["action"] = picker->action();
        d["font"] = archivedFont(picker->font());
    }
    ns::Array subviews;
    for (const auto& subview : view.subviews()) subviews.emplace_back(archivedView(*subview));
    d["subviews"] = std::move(subviews);
    return d;
}

std::shared_ptr<View> unarchivedView(const ns::Dictionary& d) {
    objc::Class cls = objc::objc_getClass(entry(d, "class").asString());
    if (!cls) return nullptr;
    // The runtime can make objects that are not views; the cast turns those into null, and the
    // caller gets no view.
    auto view = std::dynamic_pointer_cast<View>(objc::class_createInstance(cls));
    if (!view) return nullptr;
    const auto& f = entry(d, "frame").asArray();
    // Any other count of numbers leaves the frame the new instance started with.
    if (f.size() == 4) view->setFrame(makeRect(f[0].asReal(), f[1].asReal(), f[2].asReal(), f[3].asReal()));
    view->setTag(entry(d, "tag").asInteger());
    view->setIdentifier(entry(d, "identifier").asString());
    view->setHidden(entry(d, "hidden").asBool());
    view->setToolTip(entry(d, "toolTip").asString());
    if (auto button = std::dynamic_pointer_cast<Button>(view)) {
        button->setTitle(entry(d, "title").asString());
        button->setState(static_cast<ControlState>(entry(d, "state").asInteger()));
        button->setEnabled(entry(d, "enabled").asBool());
        button->setTarget(targetOf(entry(d, "target")));
        button->setAction(entry(d, "action").asString());
        button->setFont(unarchivedFont(entry(d, "font"), button->font()));
        if (const std::string& name = entry(d, "imageName").asString(); !name.empty())
            button->setImage(Image::imageNamed(name));
        button->setImagePosition(static_cast<ImagePosition>(entry(d, "imagePosition").asInteger()));
        button->setControlSize(static_cast<ControlSize>(entry(d, "controlSize").asInteger()));
    }
    if (auto popUp = std::dynamic_pointer_cast<PopUpButton>(view)) {
        // The menu is filled completely before the pop-up receives it, and the selection follows
        // last because an index means something only once the items are there.
        auto menu = Menu::make();
        menu->setAutoenablesItems(entry(d, "autoenables").asBool());
        for (const auto& item : entry(d, "items").asArray()) menu->addItem(unarchivedItem(item.asDictionary()));
        popUp->setPopUpMenu(menu);
        if (int64_t selected = entry(d, "selectedIndex").asInteger(); selected >= 0) popUp->selectItemAtIndex(selected);
    }
    if (auto field = std::dynamic_pointer_cast<TextField>(view)) {
        field->setStringValue(entry(d, "stringValue").asString());
        field->setEditable(entry(d, "editable").asBool());
    }
    if (auto picker = std::dynamic_pointer_cast<DatePicker>(view)) {
        picker->setDateValue(entry(d, "date").asDate());
        picker->setEnabled(entry(d, "enabled").asBool());
        picker->setTarget(targetOf(entry(d, "target")));
        picker->setAction(entry(d, "action").asString());
        picker->setFont(unarchivedFont(entry(d, "font"), picker->font()));
    }
    // A subview that cannot be made is left out together with everything under it, while its
    // siblings are still added in their archived order.
    for (const auto& subview : entry(d, "subviews").asArray())
        if (auto copy = unarchivedView(subview.asDictionary())) view->addSubview(copy);
    return view;
}

std::shared_ptr<View> copyOfView(const View& view) { return unarchivedView(archivedView(view)); }

}  // namespace appkit
