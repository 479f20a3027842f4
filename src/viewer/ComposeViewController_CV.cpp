#include "src/viewer/ComposeViewController_CV.h"

#include <algorithm>
#include <mutex>
#include <optional>

#include "platform/appkit/View.h"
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

namespace {

using ObjectRef = std::shared_ptr<objc::Object>;
using TagDictionary = std::optional<ns::Dictionary>;

const void* controllerKey() { return objc::sel_registerName("quenbry.tagWindowController"); }
const void* hostKey() { return objc::sel_registerName("quenbry.tagWindowControllerHost"); }

std::mutex gLock;
CVProviderInstallation gInstallation;

ObjectRef backEndOf(objc::Object* composer) {
    return objc::respondsToSelector(composer, "backEnd") ? objc::send<ObjectRef>(composer, "backEnd") : nullptr;
}

void giveBackEnd(objc::Object* composer, const ns::Dictionary& tags) {
    if (auto backEnd = backEndOf(composer)) objc::send(backEnd, "setCorvaneDictionary:", TagDictionary(tags));
}

// The tagging window's host on the composer's behalf: live edits and a saving close go to the back
// end, so a draft saved while the window is open carries them.
class ComposerTagHost : public CorvaneControllerDelegate {
public:
    explicit ComposerTagHost(objc::Object* composer) : composer_(composer->weak_from_this()) {}
    using CorvaneControllerDelegate::tagsControllerDidCloseTagWindow;

    void corvaneControllerDidChangeTagDictionary(CorvaneController&, const ns::Dictionary& tags) override {
        if (auto composer = composer_.lock()) giveBackEnd(composer.get(), tags);
    }
    std::optional<std::vector<std::string>> windowItemIdentifiers() override {
        auto composer = composer_.lock();
        if (!composer) return std::nullopt;
        return objc::send<std::vector<std::string>>(composer, "windowItemIdentifiers");
    }
    void tagsControllerDidCloseTagWindow(CorvaneController& controller, int64_t returnCode) override {
        if (returnCode != 1) return;
        if (auto composer = composer_.lock()) {
            CVLog("logComposerWindow", "composeViewController did CloseTag Window: tags:  %s",
                  ns::toJSON(ns::Value(controller.currentTagDictionary())).c_str());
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

// Opens the full window along the top edge of the compose view (the composer has no tag strip yet
// to anchor it), or closes the open one.
void togglePanel(objc::Object* composer) {
    auto controller = controllerOf(composer);
    if (controller->isPopupWindowVisible()) {
        controller->closePopupWindow();
        return;
    }
    auto view = objc::respondsToSelector(composer, "view") ? objc::send<std::shared_ptr<appkit::View>>(composer, "view")
                                                           : nullptr;
    appkit::Rect anchor;
    if (view) {
        const appkit::Rect frame = view->frame();
        anchor = CVconvertRectToScreen(*view, appkit::makeRect(frame.minX(), frame.height(), frame.width(), 0));
    }
    controller->popupFullWindowFromSender(view, anchor);
}

void tagOriginal(objc::Object* composer) {
    auto backEnd = backEndOf(composer);
    auto original = backEnd && objc::respondsToSelector(backEnd, "originalMessage")
                        ? objc::send<mail::MessageRef>(backEnd, "originalMessage")
                        : nullptr;
    if (!original) return;
    ns::Dictionary tags = controllerOf(composer)->currentTagsFromTagWindow();
    tags.erase(kCVComposerOptionsDataKey);
    objc::send(original, "setCorvaneDataFromDictionary:", tags);
}

void setDictionary(objc::Object* composer, const TagDictionary& tags) {
    CVLog("logComposerWindow", "setCorvaneDictionary:  %s", tags ? ns::toJSON(ns::Value(*tags)).c_str() : "(null)");
    ns::Dictionary copy = tags.value_or(ns::Dictionary{});
    if (!copy.count(kCVComposerOptionsDataKey)) copy[kCVComposerOptionsDataKey] = ns::Value(false);
    controllerOf(composer)->setCurrentTagDictionary(copy);
    giveBackEnd(composer, copy);
}

// After the host's loading: the draft starts with the send-tags option the user chose as default.
void finishLoading(objc::Object* composer) {
    const bool embed = CVDefaults::sharedDefaults().boolForKey("corvaneEmbedOutgoingByDefault");
    const ns::Dictionary start{{kCVComposerOptionsDataKey, ns::Value(embed)}};
    giveBackEnd(composer, start);
    auto controller = controllerOf(composer);
    controller->setInitialTagDictionary(start);
    controller->setCurrentTagDictionary(start);
}

}  // namespace

std::vector<std::string> CVComposerWindowItemIdentifiers(std::vector<std::string> identifiers) {
    auto clear = std::find(identifiers.begin(), identifiers.end(), "ClearTags");
    identifiers.insert(clear, "ComposerOptions");
    return identifiers;
}

objc::Class ComposeViewController_CVClass() {
    using O = objc::Object;
    static objc::Class cls =
        objc::ClassBuilder("ComposeViewController_CV", CVSwizzle::cls())
            .method("tagWindowController", [](O* self) { return ObjectRef(controllerOf(self)); })
            .method("windowItemIdentifiers",
                    [](O*) { return CVComposerWindowItemIdentifiers(CVWindowItems::windowItemIdentifiers()); })
            .method("corvaneTogglePanel:", [](O* self, O*) { togglePanel(self); })
            .method("corvaneTagMessage:", [](O* self, O*) { togglePanel(self); })
            .method("tagOriginal", [](O* self) { tagOriginal(self); })
            .method("_savedTagDictionary",
                    [](O* self) {
                        auto backEnd = backEndOf(self);
                        return backEnd ? objc::send<TagDictionary>(backEnd, "corvaneDictionary") : TagDictionary();
                    })
            .method("setCorvaneDictionary:", [](O* self, TagDictionary tags) { setDictionary(self, tags); })
            .method("cvTagWindowState", [](O* self) { return CVTagWindowStateOf(existingController(self).get()); })
            .method("CVfinishLoadingEditor",
                    [](O* self) {
                        objc::send(self, "CVfinishLoadingEditor");
                        finishLoading(self);
                    })
            .method("CV_finishLoadingEditor",
                    [](O* self) {
                        objc::send(self, "CV_finishLoadingEditor");
                        finishLoading(self);
                    })
            .protocol("ComposeViewController_CV_10_11", {"-CVfinishLoadingEditor"})
            .protocol("ComposeViewController_CV_10_12_MIN", {"-CV_finishLoadingEditor"})
            .registerClass();
    return cls;
}

void CVInstallComposerHooks() {
    std::lock_guard guard(gLock);
    if (gInstallation.installed()) return;
    objc::Class host = CVclassFromName("ComposeViewController");
    if (!host) return;
    gInstallation.install(ComposeViewController_CVClass(), host);
}

void CVUninstallComposerHooks() {
    std::lock_guard guard(gLock);
    gInstallation.uninstall();
}
