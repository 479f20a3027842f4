/*
 * Holds one priority number and shows it in a pop-up that is bound to the key "priority".
 * setTagData() turns the stored tags into the number, tagData() turns it back, and both use -1 for
 * no priority and -2 for differing ones. Changes go through setPriority(), which tells observers.
 * configureWindowItem() needs the view built for the nib and the multiple-items flag, so it has an
 * effect only after both are set.
 */
#include "src/tagwindow/CVPriorityController.h"

#include "platform/appkit/PopUpButton.h"
#include "platform/appkit/TextField.h"
#include "platform/runtime/ClassBuilder.h"
#include "src/foundation/settings/CVPluginBundle.h"
#include "src/tagdata/CVTagDisplay.h"
#include "src/tagdata/CorvaneData.h"
#include "src/tagdata/ui/CVTagDisplay+Menus.h"
#include "src/tagwindow/CVWindowItems.h"

namespace {
// Tags the menu entry only; in priority_ the mixed state is -2.
constexpr int64_t kMixedTag = 999;

// "PriorityViews.nib": the title, the pop-up bound to the owner's priority, and a hidden trailing
// placeholder entry that the mixed-values entry replaces.
std::vector<std::shared_ptr<objc::Object>> buildPriorityViews(objc::Object& owner) {
    // The reference cast throws if the nib is loaded for an owner of another class.
    auto& item = dynamic_cast<CVPriorityController&>(owner);
    auto view = CVItemView::make(appkit::makeRect(0, 0, 320, 30));
    auto title = appkit::TextField::make(CVWindowItems::localizedLabelForIdentifier("Priority"), false, 1);
    title->setFrame(appkit::makeRect(8, 7, 80, 17));
    title->setBezeled(false);
    title->setDrawsBackground(false);
    view->addSubview(title);
    auto popUp = appkit::PopUpButton::make(appkit::makeRect(90, 4, 160, 22));
    popUp->setTag(100);
    popUp->setIdentifier("priority");
    popUp->addItem(CVPluginLocalizedString("None"), -1);
    popUp->popUpMenu()->addItem(appkit::MenuItem::separatorItem());
    // Each entry's tag is the priority itself, 5 first and 1 last, and "None" above has -1, so the
    // selected tag needs no translation on its way to priority_.
    for (int64_t p = 5; p >= 1; --p) popUp->addItem(labelForPriority(ns::Value(p)), p);
    // Has to stay the last entry, because configureWindowItem() looks for the placeholder only
    // there.
    auto placeholder = popUp->addItem("", kCVPriorityPlaceholderTag);
    placeholder->setHidden(true);
    popUp->setTarget(&item);
    popUp->setAction("prioritySelected:");
    view->addSubview(popUp);
    view->setFirstKeyView(popUp);
    view->setLastKeyView(popUp);
    item.windowItemView = view;
    // shared_from_this() needs the owner to be held by a shared pointer already, so this cannot
    // run from its constructor.
    popUp->bindSelectedTag(std::static_pointer_cast<CVPriorityController>(item.shared_from_this()), "priority");
    return {view};
}
}  // namespace

objc::Class CVPriorityController::cls() {
    static objc::Class cls = [] {
        // The nib name must equal nibName(). Registering it inside the static initializer makes it
        // happen once, on the first call of cls().
        appkit::Nib::registerNib("PriorityViews.nib", buildPriorityViews);
        return objc::ClassBuilder("CVPriorityController", CVInterfaceItemController::cls())
            .instancesAre<CVPriorityController>()
            .method("prioritySelected:", [](CVPriorityController*, objc::Object*) {})
            .registerClass();
    }();
    return cls;
}

void CVPriorityController::setPriority(int64_t priority) {
    // An unchanged value is not announced, which keeps a bound control and this setter from
    // answering each other without end.
    if (priority == priority_) return;
    const ns::Value old(priority_);
    priority_ = priority;
    didChangeValueForKey("priority", old);
}

ns::Value CVPriorityController::valueForKey(const std::string& key) const {
    if (key == "priority") return ns::Value(priority_);
    if (key == "tagData") return ns::Value(tagData());
    return ns::Value();
}

bool CVPriorityController::setValueForKey(const ns::Value& value, const std::string& key) {
    if (key != "priority") return false;
    setPriority(value.integerValue());
    return true;
}

void CVPriorityController::setTagData(const ns::Dictionary& tags) {
    auto it = tags.find("corvanePriority");
    if (it == tags.end() || it->second.isNull()) {
        setPriority(-1);
    } else if (CorvaneData::isMultiple(it->second)) {
        // Raised before setPriority(), so observers told of the change already find the flag set.
        setHasMultipleItems(true);
        setPriority(-2);
    } else {
        setPriority(it->second.integerValue());
    }
}

ns::Dictionary CVPriorityController::tagData() const {
    // The key is present even without a priority, with a null value, which setTagData() reads back
    // as -1.
    if (priority_ == -1) return {{"corvanePriority", ns::Value()}};
    if (priority_ == -2) return {{"corvanePriority", CorvaneData::multiple()}};
    return {{"corvanePriority", ns::Value(priority_)}};
}

void CVPriorityController::tagDataWasCleared() {
    setHasMultipleItems(false);
    setPriority(-1);
}

void CVPriorityController::configureWindowItem() {
    if (!hasMultipleItems() || !windowItemView) return;
    auto popUp = std::dynamic_pointer_cast<appkit::PopUpButton>(windowItemView->viewWithTag(100));
    // The entry doubles as the mark that this has run: a second call stops here instead of adding
    // another separator and entry.
    if (!popUp || popUp->popUpMenu()->itemWithTag(kMixedTag)) return;
    auto entry = appkit::MenuItem::make(CVPluginLocalizedString("MULTIPLE_MENU_ITEM"), "", "");
    entry->setAttributedTitle(multipleAttributedString());
    entry->setTag(kMixedTag);
    // Only the interface file's placeholder gives way; a real priority is never removed.
    if (auto last = popUp->lastItem(); last && last->tag() == kCVPriorityPlaceholderTag)
        popUp->popUpMenu()->removeItem(last);
    // With the placeholder gone the menu reads "None", separator, 5 to 1, separator, mixed entry.
    popUp->popUpMenu()->addItem(appkit::MenuItem::separatorItem());
    popUp->popUpMenu()->addItem(entry);
    popUp->selectItemWithTag(kMixedTag);
    popUp->setAttributedTitle(multipleAttributedString());
}
