/*
 * Gives the host's mail composer a set of tags, shown in a strip above the body and edited in the
 * tagging window. When loading ends, starting tags are built from the settings and the source
 * message and handed to the strip, the back end and the window's controller. Edits return through
 * ComposerTagHost to the strip and back end, and the save hook passes the controller's tags to the
 * back end before the host saves. Controller, host object and strip are made on first use and kept
 * on the composer as associated objects, which the dealloc hook relies on to detach the window.
 */
#include "src/viewer/ComposeViewController_CV.h"

#include <algorithm>
#include <mutex>
#include <optional>

#include "platform/appkit/Button.h"
#include "platform/appkit/Menu.h"
#include "platform/appkit/StackView.h"
#include "platform/appkit/View.h"
#include "platform/foundation/RunLoop.h"
#include "platform/foundation/Json.h"
#include "platform/mail/MCMessage.h"
#include "platform/runtime/ClassBuilder.h"
#include "platform/runtime/Send.h"
#include "src/calendar_editors/ui/CVICalController.h"
#include "src/foundation/bridging/CVClassLookup.h"
#include "src/foundation/bridging/CVProviderInstallation.h"
#include "src/foundation/bridging/CVSwizzle.h"
#include "src/foundation/settings/CVDefaults.h"
#include "src/foundation/settings/CVLogger.h"
#include "src/foundation/ui/CVViewCategories.h"
#include "src/tagdata/CVTagKeys.h"
#include "src/tagwindow/CVTaggingWindowClasses.h"
#include "src/tagwindow/CVWindowItems.h"
#include "src/tagwindow/CorvaneController.h"
#include "src/viewer/CVViewerTagWindow.h"
#include "src/viewer/ComposeWindowController_CV.h"
#include "src/viewer/strip/ui/CVComposerTagViewController.h"

namespace {

using ObjectRef = std::shared_ptr<objc::Object>;
using TagDictionary = std::optional<ns::Dictionary>;

// A registered selector is one unique pointer per name, so these names serve as association keys
// without a static variable for each. The three must differ, or one object would replace another
// on the composer.
const void* controllerKey() { return objc::sel_registerName("quenbry.tagWindowController"); }
const void* hostKey() { return objc::sel_registerName("quenbry.tagWindowControllerHost"); }
const void* stripKey() { return objc::sel_registerName("quenbry.Corvane.tagViewController"); }

// Guards both installations below, so installing and uninstalling cannot overlap.
std::mutex gLock;
CVProviderInstallation gInstallation;
CVProviderInstallation gWindowInstallation;  // the compose window controller's toolbar item

ObjectRef backEndOf(objc::Object* composer) {
    return objc::respondsToSelector(composer, "backEnd") ? objc::send<ObjectRef>(composer, "backEnd") : nullptr;
}

// Wraps the tags in an optional that always holds a value: the back end gets an empty dictionary,
// not a null one, when there are no tags. A composer without a back end is passed over silently.
void giveBackEnd(objc::Object* composer, const ns::Dictionary& tags) {
    if (auto backEnd = backEndOf(composer)) objc::send(backEnd, "setCorvaneDictionary:", TagDictionary(tags));
}

using StripRef = std::shared_ptr<CVComposerTagViewController>;

StripRef existingStrip(objc::Object* composer) {
    auto kept = objc::associatedValue<StripRef>(composer, stripKey());
    return kept ? *kept : nullptr;
}

// Makes the strip on first use and returns the same one afterwards, so tags can be given to it
// before it is placed in a window.
StripRef stripOf(objc::Object* composer) {
    if (auto kept = existingStrip(composer)) return kept;
    auto made = CVComposerTagViewController::make(composer);
    objc::objc_setAssociatedObject(composer, stripKey(), made);
    return made;
}

std::shared_ptr<appkit::View> viewOf(objc::Object* composer, const char* selector) {
    return objc::respondsToSelector(composer, selector) ? objc::send<std::shared_ptr<appkit::View>>(composer, selector)
                                                        : nullptr;
}

// The strip tiled for the width of the content stack.
void tileStrip(objc::Object* composer) {
    // Without a content stack there is no width to tile for, and no strip is made just for this.
    auto stack = viewOf(composer, "contentStack");
    if (stack) stripOf(composer)->tileForWidth(stack->bounds().width());
}

void giveStrip(objc::Object* composer, const ns::Dictionary& tags) { stripOf(composer)->setTagDictionary(tags); }

// The tagging window's host on the composer's behalf: live edits and a saving close go to the back
// end, so a draft saved while the window is open carries them.
class ComposerTagHost : public CorvaneControllerDelegate {
public:
    // Keeps the composer weakly: the composer holds this object as an associated value, so a
    // strong reference back would keep both alive. The callbacks lock it first and do nothing once
    // the composer is gone.
    explicit ComposerTagHost(objc::Object* composer) : composer_(composer->weak_from_this()) {}
    using CorvaneControllerDelegate::tagsControllerDidCloseTagWindow;

    void corvaneControllerDidChangeTagDictionary(CorvaneController&, const ns::Dictionary& tags) override {
        if (auto composer = composer_.lock()) {
            giveBackEnd(composer.get(), tags);
            giveStrip(composer.get(), tags);
            tileStrip(composer.get());
        }
    }
    // Goes through the composer's own method, which adds the compose-only item to the window's
    // list. With the composer gone there is no answer, which is different from an empty list.
    std::optional<std::vector<std::string>> windowItemIdentifiers() override {
        auto composer = composer_.lock();
        if (!composer) return std::nullopt;
        return objc::send<std::vector<std::string>>(composer, "windowItemIdentifiers");
    }
    // A return code other than 1 stops here, leaving the strip and back end as the last live edit
    // set them.
    void tagsControllerDidCloseTagWindow(CorvaneController& controller, int64_t returnCode) override {
        if (returnCode != 1) return;
        if (auto composer = composer_.lock()) {
            CVLog("logComposerWindow", "composeViewController did CloseTag Window: tags:  %s",
                  ns::toJSON(ns::Value(controller.currentTagDictionary())).c_str());
            giveStrip(composer.get(), controller.currentTagDictionary());
            giveBackEnd(composer.get(), controller.currentTagDictionary());
        }
    }
    void tagOriginal() override {
        if (auto composer = composer_.lock()) objc::send(composer, "tagOriginal");
    }

private:
    std::weak_ptr<objc::Object> composer_;
};

std::shared_ptr<CorvaneController> existingController(objc::Object* composer) {
    auto kept = objc::associatedValue<std::shared_ptr<CorvaneController>>(composer, controllerKey());
    return kept ? *kept : nullptr;
}

// Makes the controller on first use. The window and calendar editor classes are registered before
// the controller is made, and the host object is stored on the composer too, so its life does not
// depend on how the controller holds its delegate. Callers that must not create a controller use
// existingController.
std::shared_ptr<CorvaneController> controllerOf(objc::Object* composer) {
    if (auto kept = existingController(composer)) return kept;
    CVRegisterTaggingWindowClasses();
    CVRegisterCalendarEditorClasses();
    auto host = std::make_shared<ComposerTagHost>(composer);
    objc::objc_setAssociatedObject(composer, hostKey(), host);
    auto made = CorvaneController::make(host);
    objc::objc_setAssociatedObject(composer, controllerKey(), made);
    return made;
}

// Puts the strip into the content stack, just before the body, at the main queue's next turn
// (once the host's own layout is done); a strip already in a window stays.
void addCorvaneArea(objc::Object* composer) {
    // A composer without a content stack is left alone, and nothing is queued for it.
    auto stack = std::dynamic_pointer_cast<appkit::StackView>(viewOf(composer, "contentStack"));
    if (!stack) return;
    stack->layoutSubtreeIfNeeded();
    std::weak_ptr<objc::Object> weak = composer->weak_from_this();
    ns::RunLoop::main().performOnNextTurn([weak] {
        auto composer = weak.lock();
        if (!composer) return;
        auto strip = stripOf(composer.get());
        // The stack is fetched again because views may have changed since the block was queued.
        // The window test makes repeated requests harmless: both the starting tags and the panel
        // toggle ask for the strip, and a second block finds it already in place.
        auto stack = std::dynamic_pointer_cast<appkit::StackView>(viewOf(composer.get(), "contentStack"));
        auto findBar = viewOf(composer.get(), "findBarContainer");
        if (!stack || !findBar || strip->view()->window()) return;
        const auto& arranged = stack->arrangedSubviews();
        // The view looked for is the find bar container's superview, since that is what the stack
        // arranges. If it stands at index 3, the strip goes in at 3 and that view moves to 4. If
        // it is not arranged there, nothing is inserted.
        auto at = std::find(arranged.begin(), arranged.end(), findBar->superview());
        if (at == arranged.end()) return;
        stack->insertArrangedSubview(strip->view(), static_cast<size_t>(at - arranged.begin()));
        strip->setNeedRetiling(true);
        strip->tileForWidth(stack->bounds().width());
        stack->layoutSubtreeIfNeeded();
    });
}

// Closes the open tagging window, or opens the full one under the strip (along the top of the
// strip's superview while the strip is not laid out yet).
void togglePanel(objc::Object* composer) {
    // Creates the controller if needed, so the first toggle on a composer opens the window.
    auto controller = controllerOf(composer);
    if (controller->isPopupWindowVisible()) {
        controller->closePopupWindow();
        return;
    }
    // Sent as a message, not called directly, so a class that takes the shared composer methods
    // must have an addCorvaneArea of its own.
    objc::send(composer, "addCorvaneArea");
    std::shared_ptr<appkit::View> view = stripOf(composer)->view();
    // The strip goes in at the next turn: until then the window opens from the compose view.
    if (!view->window()) view = viewOf(composer, "view");
    if (!view) return;
    appkit::Rect anchor = CVconvertRectToScreen(*view, view->bounds());
    // True for a strip with no size yet and for the compose view standing in for it. The anchor
    // then becomes a line of no height at the parent's top: a parent frame at x 0, 600 wide and
    // 400 high gives (0, 400, 600, 0) before conversion to the screen. A strip without a superview
    // keeps the first anchor.
    if (view->bounds() == appkit::Rect{} || view != stripOf(composer)->view()) {
        auto parent = view == stripOf(composer)->view() ? view->superview() : view;
        if (parent) {
            const appkit::Rect frame = parent->frame();
            anchor = CVconvertRectToScreen(*view, appkit::makeRect(frame.minX(), frame.height(), frame.width(), 0));
        }
    }
    controller->popupFullWindowFromSender(view, anchor);
}

void tagOriginal(objc::Object* composer) {
    auto backEnd = backEndOf(composer);
    auto original = backEnd && objc::respondsToSelector(backEnd, "originalMessage")
                        ? objc::send<mail::MessageRef>(backEnd, "originalMessage")
                        : nullptr;
    // A draft with no original message has nothing to tag, and no controller is made for it.
    if (!original) return;
    ns::Dictionary tags = controllerOf(composer)->currentTagsFromTagWindow();
    // The send-tags option belongs to the draft, so it is taken out before the rest is written to
    // the original message.
    tags.erase(kCVComposerOptionsDataKey);
    objc::send(original, "setCorvaneDataFromDictionary:", tags);
}

void setDictionary(objc::Object* composer, const TagDictionary& tags) {
    CVLog("logComposerWindow", "setCorvaneDictionary:  %s", tags ? ns::toJSON(ns::Value(*tags)).c_str() : "(null)");
    // Null tags are treated as an empty dictionary, so strip, controller and back end are cleared
    // together and not left with the previous tags.
    ns::Dictionary copy = tags.value_or(ns::Dictionary{});
    // Tags given from outside without the option are marked as not to be sent: an empty dictionary
    // becomes one entry, false. A value already present is kept. The user's default is not
    // consulted here, unlike in CVComposerSetStartingTags.
    if (!copy.count(kCVComposerOptionsDataKey)) copy[kCVComposerOptionsDataKey] = ns::Value(false);
    giveStrip(composer, copy);
    controllerOf(composer)->setCurrentTagDictionary(copy);
    giveBackEnd(composer, copy);
}

// The strip's switch: the send-tags option of the window's current tags.
void includeTagsInSent(objc::Object* composer, objc::Object* sender) {
    // Works only with a controller that already exists, because its current tags are the ones to
    // change. On becomes true and any other button state false. The strip is not updated, since
    // the switch that sent this is part of it.
    auto controller = existingController(composer);
    auto* button = dynamic_cast<appkit::Button*>(sender);
    if (!controller || !button) return;
    ns::Dictionary tags = controller->currentTagDictionary();
    tags[kCVComposerOptionsDataKey] = ns::Value(button->state() == appkit::ControlState::On);
    controller->setCurrentTagDictionary(tags);
    giveBackEnd(composer, tags);
}

}  // namespace

// After the host's loading: the draft's starting tags from the settings and the message replied
// to or forwarded; the strip shows when there are tags to start with or the user wants it always.
void CVComposerSetStartingTags(objc::Object* composer, const mail::MessageRef& source, int64_t type) {
    CVDefaults& defaults = CVDefaults::sharedDefaults();
    bool show = defaults.boolForKey("corvaneShowPanelWhenComposing");
    const bool sourceHasTags = source && objc::respondsToSelector(source.get(), "hasCorvaneData") &&
                               objc::send<bool>(source, "hasCorvaneData");
    // Without a strip the draft still keeps the user's send-tags default, so tags given to it
    // later (by a script) go out as the user chose.
    auto optionOnly = [&] {
        giveBackEnd(composer,
                    {{kCVComposerOptionsDataKey, ns::Value(defaults.boolForKey("corvaneEmbedOutgoingByDefault"))}});
    };
    // The usual way out for a new message: no tags on the source and no wish for a permanent
    // strip, so neither strip nor controller is made.
    if (!sourceHasTags && !show) {
        optionOnly();
        return;
    }
    std::optional<std::string> project;
    std::vector<std::string> keywords;
    if (source && defaults.boolForKey("corvaneCopyProjectInReply"))
        project = objc::send<std::optional<std::string>>(source, "corvaneProject");
    if (source && defaults.boolForKey("corvaneCopyKeywordsInReply"))
        keywords = objc::send<std::vector<std::string>>(source, "corvaneKeywords");
    // Tags to carry over bring up the strip even when the setting is off. A source with tags is
    // not enough by itself: with both copy settings off and a type other than 4, `show` stays as
    // the setting has it.
    if (!keywords.empty() || project || (type == 4 && sourceHasTags)) show = true;
    auto window = objc::respondsToSelector(composer, "window")
                      ? objc::send<std::shared_ptr<appkit::Window>>(composer, "window")
                      : nullptr;
    // A composer with no window yet also gets just the option, since there is nowhere to show the
    // strip.
    if (!show || !window) {
        optionOnly();
        return;
    }
    const ns::Value embed(defaults.boolForKey("corvaneEmbedOutgoingByDefault"));
    ns::Dictionary start;
    // Type 4 starts from the source's whole dictionary, whatever the two copy settings say, and a
    // missing option becomes false. Other types start from the user's send-tags default and add
    // just the project and keywords that were copied.
    if (source && type == 4) {
        start = objc::send<ns::Dictionary>(source, "corvaneDictionary");
        if (!start.count(kCVComposerOptionsDataKey)) start[kCVComposerOptionsDataKey] = ns::Value(false);
    } else {
        start[kCVComposerOptionsDataKey] = embed;
        if (project) start[kCVProjectDataKey] = ns::Value(*project);
        if (!keywords.empty()) {
            ns::Array list(keywords.begin(), keywords.end());
            start[kCVKeywordDataKey] = ns::Value(std::move(list));
        }
    }
    giveStrip(composer, start);
    giveBackEnd(composer, start);
    // The strip gets its tags before it is placed: insertion waits for the next run-loop turn, so
    // it appears already filled.
    objc::send(composer, "addCorvaneArea");
    auto controller = controllerOf(composer);
    // Initial and current tags start out equal, so none of the carried-over tags counts as an edit
    // made in the window.
    controller->setInitialTagDictionary(start);
    controller->setCurrentTagDictionary(start);
    // Composers that size the strip themselves (older hosts' document editors) do so.
    if (objc::respondsToSelector(composer, "resizeForCorvane"))
        objc::send(composer, "resizeForCorvane");
    else
        tileStrip(composer);
}

namespace {

// Reads the source message and draft type from the back end. If either is not answered, the draft
// is treated as having no source, or as type 0, and still gets its starting option.
void finishLoading(objc::Object* composer) {
    auto backEnd = backEndOf(composer);
    mail::MessageRef source = backEnd && objc::respondsToSelector(backEnd, "originalMessage")
                                  ? objc::send<mail::MessageRef>(backEnd, "originalMessage")
                                  : nullptr;
    const int64_t type =
        backEnd && objc::respondsToSelector(backEnd, "type") ? objc::send<int64_t>(backEnd, "type") : 0;
    CVComposerSetStartingTags(composer, source, type);
}

// Before every save of the draft: the open tagging window's tags go to the back end first.
void saveDocument(objc::Object* composer, objc::Object* sender) {
    CVLog("logComposerWindow", "CVsaveDocument: %p -> %p", static_cast<void*>(composer), static_cast<void*>(sender));
    // Looks for an existing controller without making one: a draft whose tagging window was never
    // prepared keeps what its back end already holds.
    if (auto controller = existingController(composer)) giveBackEnd(composer, controller->currentTagDictionary());
    objc::send<void, objc::Object*>(composer, "CVsaveDocument:", static_cast<objc::Object*>(sender));
}

// Asks the host first, then overrides by action name. The two panel actions are always enabled,
// and other actions starting with "corvane" are disabled, such as "corvaneSetNote:".
// "setOtherProject:" lacks that prefix and so keeps the host's answer.
bool validateMenuItem(objc::Object* composer, objc::Object* item) {
    const bool host = objc::send<bool>(composer, "CVvalidateMenuItem:", item);
    auto* menuItem = dynamic_cast<appkit::MenuItem*>(item);
    if (!menuItem) return host;
    const std::string& action = menuItem->action();
    if (action == "corvaneTogglePanel:" || action == "corvaneTagMessage:") return true;
    if (action.rfind("corvane", 0) == 0) return false;
    return host;
}

// The tag item is always enabled in a compose window, where no message selection is needed, and
// the host is not asked about it. An item that does not answer `action` goes to the host.
bool validateToolbarItem(objc::Object* composer, objc::Object* item) {
    if (item && objc::respondsToSelector(item, "action") &&
        objc::send<std::string>(item, "action") == "corvaneTogglePanel:")
        return true;
    return objc::send<bool>(composer, "CVvalidateToolbarItem:", item);
}

// The composer goes: its tagging window stops reaching it.
void deallocComposer(objc::Object* composer) {
    CVLog("logComposerWindow", "DocumentEditor dealloc %p", static_cast<void*>(composer));
    if (auto controller = existingController(composer)) {
        // Done before the associations are dropped, so a controller still held elsewhere has no
        // delegate left to call. The host's dealloc comes last, because the composer cannot be
        // used after it.
        controller->setDelegate(nullptr);
        objc::objc_setAssociatedObject(composer, controllerKey(), std::shared_ptr<CorvaneController>());
        objc::objc_setAssociatedObject(composer, hostKey(), std::shared_ptr<ComposerTagHost>());
    }
    objc::send(composer, "CVdealloc");
}

}  // namespace

std::vector<std::string> CVComposerWindowItemIdentifiers(std::vector<std::string> identifiers) {
    // When "ClearTags" is missing, find gives the end and the option is appended. Otherwise it
    // goes just before: {"Project", "ClearTags"} becomes {"Project", "ComposerOptions",
    // "ClearTags"}.
    auto clear = std::find(identifiers.begin(), identifiers.end(), "ClearTags");
    identifiers.insert(clear, "ComposerOptions");
    return identifiers;
}

// Adds the methods that do not depend on how a composer lays out its editor. A class using them
// must also supply addCorvaneArea, which the panel toggle sends, and tagOriginal, which
// ComposerTagHost sends.
objc::ClassBuilder& CVAddSharedComposerMethods(objc::ClassBuilder& builder) {
    using O = objc::Object;
    return builder.method("tagWindowController", [](O* self) { return ObjectRef(controllerOf(self)); })
        .method("windowItemIdentifiers",
                [](O*) { return CVComposerWindowItemIdentifiers(CVWindowItems::windowItemIdentifiers()); })
        .method("corvaneTogglePanel:", [](O* self, O*) { togglePanel(self); })
        .method("corvaneTagMessage:", [](O* self, O*) { togglePanel(self); })
        .method("cvTagWindowState", [](O* self) { return CVTagWindowStateOf(existingController(self).get()); })
        .method("composerTagViewController", [](O* self) { return stripOf(self); })
        .method("includeTagsInSentAction:", [](O* self, O* sender) { includeTagsInSent(self, sender); })
        // Tag actions of the viewer that mean nothing in a compose window.
        .method("corvaneEditDueDate:", [](O*, O*) {})
        .method("corvaneSetNote:", [](O*, O*) {})
        .method("corvaneSetKeywords:", [](O*, O*) {})
        .method("setOtherProject:", [](O*, O*) {})
        .method("corvaneClearKeywords:", [](O*, O*) {})
        .method("corvaneClearAll:", [](O*, O*) {})
        .method("corvaneSubMenuItemAction:", [](O*, O*) {});
}

// Adds the replacements of host methods. They send their own selector to reach the host's version,
// so they work only once exchanged with it; called before that, the same selector would lead back
// to the replacement.
objc::ClassBuilder& CVAddSharedComposerReplacements(objc::ClassBuilder& builder) {
    using O = objc::Object;
    return builder.method("CVsaveDocument:", [](O* self, O* sender) { saveDocument(self, sender); })
        .method("CV_saveMessageDueToUserAction:",
                [](O* self, bool user) { objc::send(self, "CV_saveMessageDueToUserAction:", user); })
        .method("CVvalidateMenuItem:", [](O* self, O* item) { return validateMenuItem(self, item); })
        .method("CVvalidateToolbarItem:", [](O* self, O* item) { return validateToolbarItem(self, item); })
        .method("CVdealloc", [](O* self) { deallocComposer(self); });
}

objc::Class ComposeViewController_CVClass() {
    using O = objc::Object;
    // Built and registered on the first call and kept for the process, so later calls return the
    // same class and do not register its name again.
    static objc::Class cls =
        CVAddSharedComposerReplacements(
            CVAddSharedComposerMethods(objc::ClassBuilder("ComposeViewController_CV", CVSwizzle::cls())))
            .method("tagOriginal", [](O* self) { tagOriginal(self); })
            .method("_savedTagDictionary",
                    [](O* self) {
                        // No back end gives an absent dictionary, which a caller can tell apart
                        // from an empty one.
                        auto backEnd = backEndOf(self);
                        return backEnd ? objc::send<TagDictionary>(backEnd, "corvaneDictionary") : TagDictionary();
                    })
            .method("setCorvaneDictionary:", [](O* self, TagDictionary tags) { setDictionary(self, tags); })
            .method("addCorvaneArea", [](O* self) { addCorvaneArea(self); })
            .method("CVfinishLoadingEditor",
                    [](O* self) {
                        // The host finishes first, so its back end and views are ready when the
                        // starting tags are worked out. The underscored variant below does the
                        // same for hosts that use that name, and the two sit in separate
                        // protocols.
                        objc::send(self, "CVfinishLoadingEditor");
                        finishLoading(self);
                    })
            .method("CV_finishLoadingEditor",
                    [](O* self) {
                        objc::send(self, "CV_finishLoadingEditor");
                        finishLoading(self);
                    })
            .protocol("ComposeViewController_CV_10_11_MIN",
                      {"-CVdealloc", "-CVvalidateToolbarItem:", "-CVvalidateMenuItem:", "-CVsaveDocument:",
                       "-CV_saveMessageDueToUserAction:"})
            .protocol("ComposeViewController_CV_10_11", {"-CVfinishLoadingEditor"})
            .protocol("ComposeViewController_CV_10_12_MIN", {"-CV_finishLoadingEditor"})
            .registerClass();
    return cls;
}

void CVInstallComposerHooks() {
    std::lock_guard guard(gLock);
    // A repeated call changes nothing, so the host's methods are not exchanged a second time,
    // which would undo the first exchange.
    if (gInstallation.installed()) return;
    objc::Class host = CVclassFromName("ComposeViewController");
    // Leaves before anything is recorded as installed, so a later call can try again once the host
    // class exists.
    if (!host) return;
    gInstallation.install(ComposeViewController_CVClass(), host);
    if (objc::Class windowHost = CVclassFromName("ComposeWindowController"))
        gWindowInstallation.install(ComposeWindowController_CVClass(), windowHost);
}

void CVUninstallComposerHooks() {
    std::lock_guard guard(gLock);
    // Takes back both installations under the same lock. The window controller's is included even
    // though its host class may have been missing at install time.
    gInstallation.uninstall();
    gWindowInstallation.uninstall();
}
