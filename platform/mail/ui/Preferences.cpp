/*
 * Runs the preferences window: a shared NSPreferences keeps a list of named modules, shows the
 * view of one at a time and tells modules when to fill themselves and when to save.
 * showPreferencesPanel, and selectModuleNamed: once a window exists, lead to show, which swaps the
 * views; closing the window saves the module on display. The General module holds the Dock count
 * pop-up, rebuilt at each display and written to DockCountController as soon as the user picks an
 * entry. Modules are mostly called through objc::send, so a subclass's own methods take effect.
 */
#include "platform/mail/ui/Preferences.h"

#include <map>

#include <mutex>

#include "platform/appkit/TextField.h"
#include "platform/mail/DockCountController.h"
#include "platform/mail/MFMailbox.h"
#include "platform/runtime/ClassBuilder.h"

namespace mail {

namespace {

// Guards the two variables below, not the fields of the shared object. The mutex is not recursive,
// so code that runs while it is held must not call sharedPreferences or the default class methods.
std::mutex gSharedLock;
// Null until first use. Being a plain pointer to a heap object, it is not destroyed with the
// static objects at exit; only resetForTesting deletes it.
std::shared_ptr<NSPreferences>* gShared = nullptr;
objc::Class gDefaultClass = nullptr;  // +setDefaultPreferencesClass:

// The smart mailboxes of the controller's list, folders' children included, in list order.
void collectSmartMailboxes(const MailboxList& list, MailboxList& out) {
    for (const auto& box : list) {
        if (!box) continue;
        const bool folder =
            objc::respondsToSelector(box, "isSmartMailboxFolder") && objc::send<bool>(box, "isSmartMailboxFolder");
        // A folder is left out but still walked below. Children are followed for any box that
        // answers the selector, so a folder F holding C yields C, while a mailbox A with child B
        // yields A, then B.
        if (!folder) out.push_back(box);
        if (objc::respondsToSelector(box, "children"))
            collectSmartMailboxes(objc::send<MailboxList>(box, "children"), out);
    }
}

// Rebuilds the pop-up from the Dock controller's present scope and mailbox, so the entries follow
// changes made since the last display. Does nothing when the module's view has no such pop-up.
void setupDockCountPopup(GeneralPreferences* self) {
    auto popup = self->dockCountPopup();
    if (!popup) return;
    auto dock = DockCountController::sharedInstance();
    const int64_t scope = dock->mailBadgeScope();
    const MailboxRef chosen = dock->mailBadgeMailbox();
    auto menu = popup->popUpMenu();
    menu->removeAllItems();
    popup->addItem("Inbox Only", kDockBadgeScopeInbox);
    popup->addItem("All Mailboxes", kDockBadgeScopeAllMailboxes);
    menu->addItem(appkit::MenuItem::separatorItem());
    MailboxList boxes;
    collectSmartMailboxes(MailboxesController::shared()->smartMailboxes(), boxes);
    const std::string chosenURL = chosen ? chosen->URLString() : std::string();
    bool listed = false;
    for (const auto& box : boxes) {
        // Mailbox entries all get the same tag; the URL stored with each identifies it, both for
        // the selection below and in dockCountChanged.
        auto item = popup->addItem(box->displayName(), kDockBadgeScopeMailbox);
        item->setRepresentedObject(ns::Value(box->URLString()));
        listed = listed || box->URLString() == chosenURL;
    }
    // The badge may count a mailbox outside the list (a plug-in's own mailbox): show it too.
    if (chosen && !listed) {
        auto item = popup->addItem(chosen->displayName(), kDockBadgeScopeMailbox);
        item->setRepresentedObject(ns::Value(chosenURL));
    }
    // A chosen mailbox is selected by its URL because the shared tag cannot single it out. "Inbox
    // Only" and "All Mailboxes" have tags of their own, and a scope that matches no entry falls
    // back to "Inbox Only".
    if (scope == kDockBadgeScopeMailbox && chosen) {
        const int64_t index = menu->indexOfItemWithRepresentedObject(ns::Value(chosenURL));
        if (index >= 0) popup->selectItemAtIndex(index);
    } else if (!popup->selectItemWithTag(scope)) {
        popup->selectItemWithTag(kDockBadgeScopeInbox);
    }
}

void dockCountChanged(GeneralPreferences* self) {
    auto popup = self->dockCountPopup();
    auto item = popup ? popup->selectedItem() : nullptr;
    if (!item) return;
    auto dock = DockCountController::sharedInstance();
    // For the two fixed entries the tag is itself the scope, and no mailbox goes with it.
    if (item->tag() != kDockBadgeScopeMailbox) {
        dock->setMailBadgeScope(item->tag(), nullptr);
        return;
    }
    const std::string url = item->representedObject().isString() ? item->representedObject().asString() : "";
    auto box = objc::send<MailboxRef>(MFMailbox::cls(), "smartMailboxWithIdentifier:", url);
    // When the URL no longer leads to a mailbox, the badge setting stays as it was instead of
    // being set to a mailbox scope without a mailbox.
    if (box) dock->setMailBadgeScope(kDockBadgeScopeMailbox, box);
}

}  // namespace

// Closing the window saves the pane it shows.
struct ClosingSaves : appkit::WindowDelegate {
    // The preferences object holds this delegate in closing_, so the pointer back is a raw one; a
    // shared_ptr here would form a cycle and keep both alive.
    explicit ClosingSaves(NSPreferences* owner) : owner(owner) {}
    void windowWillClose(appkit::Window&) override;
    NSPreferences* owner;
};

// Builds the two runtime classes and holds the view swapping they rely on. The lambdas work
// directly on fields such as view_, modules_ and window_, and a lambda has the access rights of
// the member function around it, which matters when moving one elsewhere.
struct PreferencesAccess {
    static void setName(PreferencesModule* module, std::string name) { module->name_ = std::move(name); }

    static objc::Class makeModuleClass() {
        using M = PreferencesModule;
        return objc::ClassBuilder("NSPreferencesModule", "NSObject")
            .instancesAre<M>()
            .method("preferencesView",
                    [](M* self) {
                        // The view is loaded on first request and kept, so a module shows the same
                        // controls, in their current state, each time. The load is sent through
                        // the runtime to reach a subclass's loadPreferencesView. A null result is
                        // not remembered, and the next call loads again.
                        if (!self->view_)
                            self->view_ = objc::send<std::shared_ptr<appkit::View>>(self, "loadPreferencesView");
                        return self->view_;
                    })
            .method("loadPreferencesView", [](M*) { return appkit::View::make(appkit::makeRect(0, 0, 480, 240)); })
            .method("preferencesName", [](M* self) { return self->name_; })
            .method("willBeDisplayed", [](M*) {})
            .method("saveChanges", [](M*) {})
            .method("initializeFromDefaults", [](M*) {})
            // One instance per module class, made on first use.
            .classMethod("sharedInstance",
                         [](objc::Class cls) {
                             // Keyed by the class that received the message, so each subclass gets
                             // its own instance and not its parent's. If the created object is not
                             // a PreferencesModule, the entry stays null and the next call tries
                             // again.
                             static std::map<objc::Class, PreferencesModuleRef> shared;
                             auto& module = shared[cls];
                             if (!module) module = std::dynamic_pointer_cast<M>(objc::class_createInstance(cls));
                             return module;
                         })
            .registerClass();
    }

    static objc::Class makePreferencesClass() {
        using P = NSPreferences;
        return objc::ClassBuilder("NSPreferences", "NSObject")
            .instancesAre<P>()
            .classMethod("sharedPreferences", [](objc::Class) { return NSPreferences::sharedPreferences(); })
            // The framework's default preferences class, which the application names at start
            // (none set: this class).
            .classMethod("setDefaultPreferencesClass:",
                         [](objc::Class, objc::Class chosen) {
                             std::lock_guard guard(gSharedLock);
                             gDefaultClass = chosen;
                         })
            .classMethod("defaultPreferencesClass",
                         [](objc::Class self) {
                             std::lock_guard guard(gSharedLock);
                             // The receiving class stands in while no default has been named.
                             return gDefaultClass ? gDefaultClass : self;
                         })
            .method("addPreferenceNamed:owner:",
                    [](P* self, std::string name, PreferencesModuleRef module) {
                        // Names must be unique and non-empty because selection and lookup go by
                        // name alone. A second "General" is refused, as is a module already
                        // present under another name.
                        if (!module || name.empty()) return false;
                        for (const auto& present : self->modules_)
                            if (present->name_ == name || present == module) return false;
                        // Renamed only after all checks, so a refused module keeps the name it
                        // had.
                        module->name_ = name;
                        self->modules_.push_back(module);
                        return true;
                    })
            .method("_preferenceModules", [](P* self) { return self->modules_; })
            .method("_preferenceTitles",
                    [](P* self) {
                        std::vector<std::string> titles;
                        for (const auto& module : self->modules_) titles.push_back(module->name_);
                        return titles;
                    })
            .method("_preferencesPanel", [](P* self) { return self->window_; })
            // The panel's toolbar: one item per module present when the panel was made; later
            // modules need an item inserted by whoever adds them.
            .method("toolbarItemIdentifiers", [](P* self) { return self->toolbarItems_; })
            .method("insertToolbarItemWithItemIdentifier:atIndex:",
                    [](P* self, std::string identifier, int64_t index) {
                        // An index equal to the size is valid and appends: with one item, 0 and 1
                        // are accepted and 2 is refused.
                        if (index < 0 || static_cast<size_t>(index) > self->toolbarItems_.size()) return false;
                        self->toolbarItems_.insert(self->toolbarItems_.begin() + index, identifier);
                        return true;
                    })
            .method("moduleNamed:",
                    [](P* self, std::string name) {
                        for (const auto& module : self->modules_)
                            if (module->name_ == name) return module;
                        // Spelled out as an empty reference because the lambda's return type is
                        // deduced; a bare nullptr would conflict with the return in the loop.
                        return PreferencesModuleRef();
                    })
            .method("selectModuleNamed:",
                    [](P* self, std::string name) {
                        auto module = self->moduleNamed(name);
                        // An unknown name leaves the selection as it was.
                        if (!module) return false;
                        self->selected_ = name;
                        // Before the window exists only the name is remembered, and
                        // showPreferencesPanel picks it up later.
                        if (self->window_) show(self, module);
                        return true;
                    })
            .method("showPreferencesPanel",
                    [](P* self) {
                        if (self->modules_.empty()) return;
                        // Falls back to the first module when no name has been selected or the
                        // name matches nothing, then stores the name actually used so that
                        // selectedModuleName agrees with the window.
                        auto module = self->moduleNamed(self->selected_);
                        if (!module) module = self->modules_.front();
                        self->selected_ = module->name_;
                        // Three cases: the first time, the window is made and show fills the
                        // module; after a close, the shown module is refilled here, because show
                        // skips a module that is already the shown one; with the window still
                        // visible neither happens, so edits in progress are not overwritten.
                        if (!self->window_) {
                            self->window_ = appkit::Window::make(
                                appkit::makeRect(200, 200, 560, 360),
                                appkit::WindowStyleMaskTitled | appkit::WindowStyleMaskClosable, module->name_);
                            self->closing_ = std::make_shared<ClosingSaves>(self);
                            self->window_->setDelegate(self->closing_);
                        } else if (!self->window_->isVisible() && self->shown_) {
                            // Shown again after a close: the pane is filled afresh.
                            objc::send(self->shown_, "initializeFromDefaults");
                        }
                        // The window has to exist by now, since show uses it unchecked. Filling it
                        // before ordering it front means it appears with its content in place.
                        show(self, module);
                        self->window_->makeKeyAndOrderFront();
                    })
            .method("saveChanges",
                    [](P* self) {
                        // Reaches all modules, including those not on display, unlike closing the
                        // window, which saves only the shown one.
                        for (const auto& module : self->modules_) objc::send(module, "saveChanges");
                    })
            .registerClass();
    }

    // Puts the module's view into the window: the module shown before saves, the new one is
    // filled from the settings and told first.
    static void show(NSPreferences* self, const PreferencesModuleRef& module) {
        // The old module saves before the new one reads its settings, so the new one sees what was
        // just written. Going from A to B sends A saveChanges, then B initializeFromDefaults and
        // willBeDisplayed; selecting B again sends only willBeDisplayed.
        if (self->shown_ && self->shown_ != module) objc::send(self->shown_, "saveChanges");
        if (self->shown_ != module) objc::send(module, "initializeFromDefaults");
        self->shown_ = module;
        objc::send(module, "willBeDisplayed");
        auto content = self->window_->contentView();
        // Loops over a copy, because removing a view changes the list of subviews being walked.
        for (auto sub : std::vector(content->subviews())) sub->removeFromSuperview();
        content->addSubview(module->preferencesView());
        self->window_->setTitle(module->name_);
    }
};

objc::Class PreferencesModule::cls() {
    static objc::Class cls = PreferencesAccess::makeModuleClass();
    return cls;
}

objc::Class NSPreferences::cls() {
    static objc::Class cls = PreferencesAccess::makePreferencesClass();
    return cls;
}

std::shared_ptr<NSPreferences> NSPreferences::sharedPreferences() {
    // Held through the whole setup, so two threads asking at once get the same object, with the
    // General module already in it.
    std::lock_guard guard(gSharedLock);
    if (!gShared) {
        registerPreferencesClasses();
        gShared = new std::shared_ptr<NSPreferences>(objc::createInstance<NSPreferences>(cls()));
        // The host's own pane comes first.
        (*gShared)->addPreferenceNamed("General", objc::createInstance<GeneralPreferences>(GeneralPreferences::cls()));
        (*gShared)->toolbarItems_ = {"General"};
    }
    return *gShared;
}

// Hides the window and drops the shared reference; a caller still holding one keeps the old object
// alive. The next sharedPreferences starts again with General alone, while the registered classes
// and gDefaultClass remain as they are.
void NSPreferences::resetForTesting() {
    std::lock_guard guard(gSharedLock);
    if (!gShared) return;
    if (auto window = (*gShared)->window_) window->orderOut();
    delete gShared;
    gShared = nullptr;
}

std::string NSPreferences::selectedModuleName() const { return selected_; }

void ClosingSaves::windowWillClose(appkit::Window&) {
    if (owner && owner->shown_) objc::send(owner->shown_, "saveChanges");
}

objc::Class GeneralPreferences::cls() {
    static objc::Class cls = [] {
        // The parent must be registered first, since the builder below refers to it by name.
        PreferencesModule::cls();
        return objc::ClassBuilder("GeneralPreferences", "NSPreferencesModule")
            .instancesAre<GeneralPreferences>()
            .method("loadPreferencesView",
                    [](GeneralPreferences* self) {
                        auto view = appkit::View::make(appkit::makeRect(0, 0, 480, 240));
                        auto label = appkit::TextField::labelWithString("Dock unread count:");
                        label->setFrame(appkit::makeRect(20, 190, 160, 22));
                        view->addSubview(label);
                        auto popup = appkit::PopUpButton::make(appkit::makeRect(190, 186, 260, 26));
                        // The tag is how dockCountPopup finds this control again, and the action
                        // string below must match the method name registered for this class.
                        popup->setTag(kDockCountPopupTag);
                        popup->setTarget(self);
                        popup->setAction("dockCountChanged:");
                        view->addSubview(popup);
                        return view;
                    })
            .method("willBeDisplayed",
                    [](GeneralPreferences* self) {
                        // Sent on every display and not just at load, so the entries and the
                        // selection reflect the present mailboxes and badge setting.
                        objc::send(self, "_setupDockCountPopup");
                        // This method exists only after registerNotificationPreferences has added
                        // it; without it the pane shows the Dock count alone.
                        if (objc::respondsToSelector(self, "_setupUserNotificationPopup"))
                            objc::send(self, "_setupUserNotificationPopup");
                    })
            .method("_setupDockCountPopup", [](GeneralPreferences* self) { setupDockCountPopup(self); })
            .method("dockCountChanged:", [](GeneralPreferences* self, objc::Object*) { dockCountChanged(self); })
            .registerClass();
    }();
    return cls;
}

std::shared_ptr<appkit::PopUpButton> GeneralPreferences::dockCountPopup() {
    // Going through preferencesView loads the view if need be. The result is null when a replaced
    // view has no pop-up button with this tag.
    return std::dynamic_pointer_cast<appkit::PopUpButton>(preferencesView()->viewWithTag(kDockCountPopupTag));
}

// Can be called from several places, as the static initialiser does the work once. Each accessor
// registers its class as a side effect, which makes the classes available to the runtime before
// any instance is made.
void registerPreferencesClasses() {
    static const bool registered = [] {
        registerDockCountController();
        PreferencesModule::cls();
        NSPreferences::cls();
        GeneralPreferences::cls();
        return true;
    }();
    (void)registered;
}

}  // namespace mail
