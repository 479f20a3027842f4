/*
 * Keeps one project value and shows it in two pop-ups, one in the window item view and one in the
 * pane item view. Tags come in through setTagData(); choices come in through projectChanged() or,
 * for a typed name, through setOtherProject() and then otherProjectChanged(). They all end in
 * setProject(), and configure() brings a pop-up in line with the value. The menus are replaced
 * again and again, so what must outlast a menu is carried over each time: the delegate, which
 * leads from a menu back to its item view, and the mixed entry.
 */
#include "src/tagwindow/CVProjectController.h"

#include "platform/appkit/PopUpButton.h"
#include "platform/appkit/TextField.h"
#include "platform/runtime/ClassBuilder.h"
#include "src/foundation/settings/CVPluginBundle.h"
#include "src/tagdata/CVTagValueRules.h"
#include "src/tagdata/CorvaneData.h"
#include "src/tagdata/ProjectManager.h"
#include "src/tagdata/ui/CVTagDisplay+Menus.h"
#include "src/tagwindow/CVWindowItems.h"

namespace {
constexpr int64_t kMixedTag = 999;
// Both item views use these same tags. Lookups start from one item view, so they find that view's
// own controls.
constexpr long kPopUpTag = 100, kOtherFieldTag = 201, kOtherCheckTag = 202;

// A title without the swatch attachments a project entry starts with.
std::string withoutAttachments(std::string text) {
    // Titles are compared and stored in this bare form, so a swatch does not become part of the
    // project name. The loop removes one mark per pass until none is found.
    const std::string mark = appkit::AttributedString::kAttachmentCharacter;
    for (size_t at; (at = text.find(mark)) != std::string::npos;) text.erase(at, mark.size());
    return text;
}

std::shared_ptr<CVItemView> buildProjectView(CVProjectController& item, double height) {
    auto view = CVItemView::make(appkit::makeRect(0, 0, 320, height));
    auto title = appkit::TextField::make(CVWindowItems::localizedLabelForIdentifier("Project"), false, 1);
    title->setFrame(appkit::makeRect(8, 7, 80, 17));
    title->setBezeled(false);
    title->setDrawsBackground(false);
    view->addSubview(title);
    auto popUp = appkit::PopUpButton::make(appkit::makeRect(90, 4, 200, 22));
    popUp->setTag(kPopUpTag);
    popUp->setIdentifier("project");
    popUp->addItem(CVPluginLocalizedString("None"), kCVProjectMenuNoneTag);
    // The delegate is how itemViewOfMenu() gets from a menu to its item view, so a menu without it
    // cannot open or close the field for typing.
    popUp->popUpMenu()->setDelegate(view.get());
    popUp->setTarget(&item);
    popUp->setAction("projectChanged:");
    view->addSubview(popUp);
    auto other = appkit::TextField::make("", true, kOtherFieldTag);
    other->setFrame(appkit::makeRect(90, 32, 200, 22));
    other->setIdentifier("otherProject");
    // The field gets an action but no target yet: setOtherProject() sets the target when it opens
    // the field, and projectChanged() takes it away.
    other->setAction("otherProjectChanged:");
    other->setHidden(true);
    view->addSubview(other);
    auto check =
        appkit::Button::make(appkit::ButtonType::Switch, CVPluginLocalizedString("Add to Preferences"), kOtherCheckTag);
    check->setFrame(appkit::makeRect(90, 56, 200, 14));
    check->setIdentifier("addToPreferences");
    check->setHidden(true);
    view->addSubview(check);
    view->setFirstKeyView(popUp);
    view->setLastKeyView(popUp);
    return view;
}

// "ProjectViews.nib": the window and the pane item views, each with the pop-up (100), the field
// (201) and the check box (202), the last two hidden.
std::vector<std::shared_ptr<objc::Object>> buildProjectViews(objc::Object& owner) {
    auto& item = dynamic_cast<CVProjectController&>(owner);
    // The heights 33 and 28 are the ones tileView() gives the two views while the field is hidden,
    // so they have to change together.
    item.windowItemView = buildProjectView(item, 33);
    item.paneItemView = buildProjectView(item, 28);
    // awakeFromNib() and configure() work on these two members, and the notification handler
    // compares against them.
    item.projectPopUpButton =
        std::dynamic_pointer_cast<appkit::PopUpButton>(item.windowItemView->viewWithTag(kPopUpTag));
    item.panelprojectPopUpButton =
        std::dynamic_pointer_cast<appkit::PopUpButton>(item.paneItemView->viewWithTag(kPopUpTag));
    return {item.windowItemView, item.paneItemView};
}

// The item view whose menu (or menu entry) sent an action: the menu's delegate.
std::shared_ptr<CVItemView> itemViewOfMenu(const std::shared_ptr<appkit::Menu>& menu) {
    // Gives null for a missing menu, a menu without a delegate and a delegate of another class.
    // The delegate is a plain pointer, so shared_from_this() is what turns it into an owning one.
    auto* delegate = menu ? menu->delegate() : nullptr;
    auto* view = dynamic_cast<CVItemView*>(delegate);
    return view ? std::static_pointer_cast<CVItemView>(view->shared_from_this()) : nullptr;
}
}  // namespace

objc::Class CVProjectController::cls() {
    static objc::Class cls = [] {
        appkit::Nib::registerNib("ProjectViews.nib", buildProjectViews);
        // The action names must match the strings given to setAction(), or the controls' messages
        // find no method here.
        return objc::ClassBuilder("CVProjectController", CVInterfaceItemController::cls())
            .instancesAre<CVProjectController>()
            .method("projectChanged:", [](CVProjectController* self, objc::Object* s) { self->projectChanged(s); })
            .method("setOtherProject:", [](CVProjectController* self, objc::Object* s) { self->setOtherProject(s); })
            .method("otherProjectChanged:",
                    [](CVProjectController* self, objc::Object* s) { self->otherProjectChanged(s); })
            .registerClass();
    }();
    return cls;
}

CVProjectController::~CVProjectController() {
    // The token is empty if awakeFromNib() never ran, and then there is nothing to remove.
    if (popUpObserver_) ns::NotificationCenter::defaultCenter().removeObserver(popUpObserver_);
}

void CVProjectController::setProject(ns::Value project) {
    // Setting the same value again is not announced, so observers hear of real changes only.
    if (project == project_) return;
    const ns::Value old = project_;
    project_ = std::move(project);
    didChangeValueForKey("project", old);
}

ns::Value CVProjectController::valueForKey(const std::string& key) const {
    if (key == "project") return project_;
    if (key == "tagData") return ns::Value(tagData());
    return ns::Value();
}

bool CVProjectController::setValueForKey(const ns::Value& value, const std::string& key) {
    if (key != "project") return false;
    setProject(value);
    return true;
}

void CVProjectController::setTagData(const ns::Dictionary& tags) {
    auto it = tags.find("corvaneProject");
    const ns::Value v = it == tags.end() ? ns::Value() : it->second;
    if (CorvaneData::isMultiple(v)) {
        setHasMultipleItems(true);
        setProject(CorvaneData::multiple());
    } else if (v.isArray() && !v.asArray().empty()) {
        // Of a list only the first project is kept: a list of "Garden" and "House" becomes
        // "Garden". An empty list goes to the branch below and is stored as it is.
        setProject(v.asArray().front());
    } else {
        setProject(v);
    }
    // Only the pane pop-up is refreshed here; the window pop-up waits for its own call of
    // configureWindowItem().
    configurePaneItem();
}

ns::Dictionary CVProjectController::tagData() const { return {{"corvaneProject", project_}}; }

void CVProjectController::tagDataWasCleared() {
    setProject(ns::Value());
    setHasMultipleItems(false);
    // Index 0 is "None" in both menus. The mixed entry goes in at index 1 or at the end, so it
    // does not take that place.
    if (projectPopUpButton) projectPopUpButton->selectItemAtIndex(0);
    if (panelprojectPopUpButton) panelprojectPopUpButton->selectItemAtIndex(0);
}

std::shared_ptr<appkit::MenuItem> CVProjectController::mixedEntry() {
    // Makes a new entry on each call, since a menu item can belong to only one menu at a time.
    auto entry = appkit::MenuItem::make(CVPluginLocalizedString("MULTIPLE_MENU_ITEM"), "", "");
    entry->setAttributedTitle(multipleAttributedString());
    entry->setTag(kMixedTag);
    return entry;
}

void CVProjectController::configure(const std::shared_ptr<appkit::PopUpButton>& popUp, bool window) {
    CVItemView* view = window ? windowItemView.get() : paneItemView.get();
    if (!popUp) return;
    // A value that is neither text nor the mixed marker, such as an empty list, is shown like no
    // project, by the first entry.
    if (project_.isNull() || !(project_.isString() || CorvaneData::isMultiple(project_))) {
        popUp->selectItemAtIndex(0);
    } else if (CorvaneData::isMultiple(project_)) {
        // The window menu gets a real mixed entry, reused if it is already there. The pane menu is
        // left as it is, and only the title of its closed pop-up shows the mixed state.
        if (window) {
            auto entry = popUp->popUpMenu()->itemWithTag(kMixedTag);
            if (!entry) {
                entry = mixedEntry();
                popUp->popUpMenu()->addItem(entry);
            }
            popUp->selectItem(entry);
        }
        popUp->setAttributedTitle(multipleAttributedString());
    } else {
        const std::string& title = project_.asString();
        const appkit::AttributedString swatched = ProjectManager::swatchedTitleForProject(title);
        // Compares what an entry shows, without swatches, with the plain title: an entry showing a
        // swatch and "Garden" matches the project "Garden". The attributed title goes first, as it
        // may differ from the plain one.
        auto matching = [&]() -> std::shared_ptr<appkit::MenuItem> {
            for (const auto& candidate : popUp->popUpMenu()->itemArray()) {
                const std::string shown =
                    candidate->attributedTitle() ? candidate->attributedTitle()->string() : candidate->title();
                if (!candidate->isSeparatorItem() && withoutAttachments(shown) == title) return candidate;
            }
            return nullptr;
        };
        // A project the menu does not list gets an entry of its own (until the menu is rebuilt).
        if (!matching()) {
            auto entry = appkit::MenuItem::make(title, "", "");
            entry->setAttributedTitle(swatched);
            popUp->popUpMenu()->addItem(entry);
        }
        // Searched again, because the entry may have been added just above.
        popUp->selectItem(matching());
        popUp->setAttributedTitle(swatched);
    }
    if (view) view->setNeedsTiling(true);
}

void CVProjectController::configureWindowItem() { configure(projectPopUpButton, true); }
void CVProjectController::configurePaneItem() { configure(panelprojectPopUpButton, false); }

void CVProjectController::awakeFromNib() {
    CVInterfaceItemController::awakeFromNib();
    // The pop-ups start with the project menu ("None", "Other...", the projects), as they show it.
    constructProjectPopUp(projectPopUpButton, "");
    constructProjectPopUp(panelprojectPopUpButton, "");
    // The notification center keeps the handler, so a strong pointer in it would keep this
    // controller alive and its destructor would never remove the observer.
    std::weak_ptr<CVProjectController> weak = std::static_pointer_cast<CVProjectController>(shared_from_this());
    // The handler is not tied to one sender, so it also hears of pop-ups elsewhere and has to pick
    // out its own two.
    popUpObserver_ = ns::NotificationCenter::defaultCenter().addObserver(
        appkit::PopUpButtonWillPopUpNotification, [weak](const ns::Notification& note) {
            auto self = weak.lock();
            auto popUp = std::dynamic_pointer_cast<appkit::PopUpButton>(note.object.asObject<objc::Object>());
            if (!self || !popUp) return;
            if (popUp == self->projectPopUpButton || popUp == self->panelprojectPopUpButton)
                self->projectMenuWillPopUp(popUp);
        });
}

void CVProjectController::projectMenuWillPopUp(const std::shared_ptr<appkit::PopUpButton>& popUp) {
    // Held across the rebuild: the entry leaves the pop-up with the old menu, but its tag is still
    // needed below.
    auto selected = popUp->selectedItem();
    std::string current;
    // The mixed-values entry gives no current project: the menu keeps it at index 1 and selects it.
    if (selected && selected->tag() != kCVProjectMenuNoneTag && selected->tag() != kMixedTag &&
        !selected->isSeparatorItem())
        current = selected->title();
    // With "Garden" selected, current is "Garden" and is selected again in the new menu. With
    // "None" selected it is empty.
    constructProjectPopUp(popUp, current);
    // The mixed state passed on an empty title, so the rebuild did not select its entry by name;
    // the tag brings the selection back.
    if (selected && selected->tag() == kMixedTag) popUp->selectItemWithTag(kMixedTag);
}

void CVProjectController::constructProjectPopUp(const std::shared_ptr<appkit::PopUpButton>& popUp,
                                                const std::string& current) {
    if (!popUp) return;
    auto menu = ProjectManager::sharedInstance().projectMenuIncludingExternalProjects(true, true, current);
    // Without a new menu the pop-up keeps the one it has.
    if (!menu) return;
    if (auto other = menu->itemWithTag(kCVProjectMenuOtherTag)) other->setTarget(this);
    // Each new menu needs its own mixed entry. Index 1 puts it right after the first entry, so
    // index 0 keeps its meaning.
    if (hasMultipleItems()) menu->insertItem(mixedEntry(), 1);
    // Must be read before setPopUpMenu() replaces the old menu, since the delegate is taken from
    // there.
    menu->setDelegate(popUp->popUpMenu() ? popUp->popUpMenu()->delegate() : nullptr);
    popUp->setPopUpMenu(menu);
    // A title the new menu does not have falls back to the first entry.
    if (!popUp->selectItemWithTitle(current)) popUp->selectItemAtIndex(0);
    // Drops the title that configure() put on the pop-up, mixed or swatched, which could otherwise
    // hide the new selection.
    popUp->setAttributedTitle(std::nullopt);
}

void CVProjectController::projectChanged(objc::Object* sender) {
    auto* popUp = dynamic_cast<appkit::PopUpButton*>(sender);
    if (!popUp) return;
    auto entry = popUp->selectedItem();
    // Stays null for "None" and when nothing is selected, which stores no project.
    ns::Value value;
    if (entry && entry->tag() == kMixedTag)
        value = CorvaneData::multiple();
    else if (entry && entry->tag() != kCVProjectMenuNoneTag)
        value = ns::Value(
            withoutAttachments(entry->attributedTitle() ? entry->attributedTitle()->string() : entry->title()));
    if (auto view = itemViewOfMenu(popUp->popUpMenu())) {
        auto field = view->viewWithTag(kOtherFieldTag);
        // An open field means a name was being typed. Choosing an entry gives that up, so the
        // field and check box are closed again.
        if (field && !field->isHidden()) {
            // Detached before it is hidden, so that unfinished text is not sent to this controller
            // over the entry just chosen.
            if (auto text = std::dynamic_pointer_cast<appkit::TextField>(field)) text->setTarget(nullptr);
            field->setHidden(true);
            if (auto check = std::dynamic_pointer_cast<appkit::Button>(view->viewWithTag(kOtherCheckTag))) {
                check->setHidden(true);
                check->setState(appkit::ControlState::Off);
            }
            // tileView() reads the field's hidden state, so the field must be hidden before this
            // call for the row to shrink from 70 back to 33 or 28.
            if (auto owner = view->owner()) owner->retileView(*view);
            // The field that may have had the keyboard focus is gone, so the focus goes to the
            // pop-up of the same view.
            if (auto window = view->window()) window->makeFirstResponder(view->viewWithTag(kPopUpTag));
        }
    }
    setProject(value);
    // tagData() is built from project_, so the delegate can be told only after setProject().
    if (auto d = delegate()) d->tagDataWasChanged(tagData());
}

void CVProjectController::setOtherProject(objc::Object* sender) {
    auto* entry = dynamic_cast<appkit::MenuItem*>(sender);
    auto view = entry ? itemViewOfMenu(entry->menu()) : nullptr;
    // Without an item view there is no field to open. The project itself does not change here,
    // only once the typed name arrives in otherProjectChanged().
    if (!view) return;
    auto field = std::dynamic_pointer_cast<appkit::TextField>(view->viewWithTag(kOtherFieldTag));
    auto check = std::dynamic_pointer_cast<appkit::Button>(view->viewWithTag(kOtherCheckTag));
    if (!field) return;
    field->setTarget(this);
    field->setHidden(false);
    if (check) {
        check->setHidden(false);
        check->setState(appkit::ControlState::Off);
    }
    // The field has to be visible by now, or tileView() would keep the row at its small height.
    if (auto owner = view->owner()) owner->retileView(*view);
    if (auto window = view->window()) window->makeFirstResponder(field);
}

void CVProjectController::otherProjectChanged(objc::Object* sender) {
    auto* field = dynamic_cast<appkit::TextField*>(sender);
    if (!field) return;
    // If the field is not directly inside an item view, the project is still set and the field
    // hidden, but the check box, the pop-up and the layout are left alone.
    auto view = std::dynamic_pointer_cast<CVItemView>(field->superview());
    auto check = view ? std::dynamic_pointer_cast<appkit::Button>(view->viewWithTag(kOtherCheckTag)) : nullptr;
    const std::string text = field->stringValue();
    // The field stays open on a name the project would not take, for the person to mend it.
    if (!text.empty() && CVWindowItems::refusesTypedName(text, "project")) return;
    if (!text.empty()) {
        // Stored composed, as a script's project is.
        const std::string composed = CVComposedName(text);
        // The project and the preferred list get the same composed text, so the two compare equal
        // later.
        setProject(ns::Value(composed));
        if (check && check->state() == appkit::ControlState::On)
            ProjectManager::sharedInstance().addPreferredProject(composed);
    } else {
        // An emptied field means no project, not a project without a name.
        setProject(ns::Value());
    }
    field->setHidden(true);
    if (check) {
        check->setHidden(true);
        check->setState(appkit::ControlState::Off);
    }
    if (!view) return;
    // Refreshes only the pop-up of the row typed in, and only now, because configure() reads the
    // new project_.
    if (view == windowItemView)
        configureWindowItem();
    else if (view == paneItemView)
        configurePaneItem();
    if (auto owner = view->owner()) owner->retileView(*view);
}

void CVProjectController::tileView(CVItemView& view) {
    auto field = view.viewWithTag(kOtherFieldTag);
    const bool typing = field && !field->isHidden();
    // The open row ends where the check box does: 56 + 14 = 70. With the field hidden, the window
    // view gets 33 and the pane view 28.
    const double height = typing ? 70 : (&view == windowItemView.get() ? 33 : 28);
    view.setFrameSize({view.frame().width(), height});
}
