/*
 * Builds and runs the credits window, whose interface file is a builder function in code rather
 * than a resource. CVRegisterCreditsNib has to run first: initWithWindowNibName looks the builder
 * up by name and runs it with the new controller as owner, and the builder hands the finished
 * window back through setWindow. One of the two show methods then stores the close handler and
 * makes the controller the window's delegate. The buttons come back in as selectors, and
 * windowWillClose ends the story by running the handler. The credits path and the version text are
 * kept for the whole process under one lock.
 */
#include "src/preferences/ui/CVCreditsWindowController.h"

#include <algorithm>
#include <mutex>

#include "platform/appkit/Button.h"
#include "platform/appkit/Nib.h"
#include "platform/appkit/RTFText.h"
#include "platform/appkit/TextField.h"
#include "platform/appkit/TextView.h"
#include "platform/foundation/FileManager.h"
#include "platform/foundation/FileReading.h"
#include "platform/foundation/PropertyList.h"
#include "platform/foundation/RunLoop.h"
#include "platform/runtime/ClassBuilder.h"
#include "src/foundation/settings/CVPluginBundle.h"
#include "src/preferences/ui/CVPreferencesServices.h"

namespace {
// Guards the two kept values. It is not recursive, so code that holds it must not call
// creditsFilePath or versionInfo.
std::mutex gLock;
std::optional<std::string> gCreditsPath;
std::optional<std::string> gVersionInfo;
int gVersionComputations = 0;
}  // namespace

// The selectors are the strings that the builder's buttons name as their actions, so a change here
// has to be made there too.
objc::Class CVCreditsWindowController::cls() {
    static objc::Class cls =
        objc::ClassBuilder("CVCreditsWindowController", "NSObject")
            .instancesAre<CVCreditsWindowController>()
            .method("endCredits:", [](CVCreditsWindowController* self, objc::Object* s) { self->endCredits(s); })
            .method("openQuenbryWebsite:",
                    [](CVCreditsWindowController* self, objc::Object* s) { self->openQuenbryWebsite(s); })
            .method("openQuenbrySupport:",
                    [](CVCreditsWindowController* self, objc::Object* s) { self->openQuenbrySupport(s); })
            .registerClass();
    return cls;
}

std::shared_ptr<CVCreditsWindowController> CVCreditsWindowController::initWithWindowNibName(
    const std::string& nibName) {
    auto controller = objc::createInstance<CVCreditsWindowController>(cls());
    auto nib = appkit::Nib::nibNamed(nibName);
    std::vector<std::shared_ptr<objc::Object>> top;
    // The builder gives the controller its window. Another kind of builder, or one that sets no
    // window, ends in nullptr here, so callers have to test the result.
    if (!nib || !nib->instantiateWithOwner(*controller, &top) || !controller->window_) return nullptr;
    return controller;
}

std::optional<std::string> CVCreditsWindowController::creditsFilePath() {
    std::lock_guard<std::mutex> guard(gLock);
    if (!gCreditsPath) {
        const std::string path = CVPluginBundlePath() + "/Contents/Resources/CorvaneCredits.rtf";
        if (ns::fileExists(path)) gCreditsPath = path;
    }
    return gCreditsPath;
}

const std::string& CVCreditsWindowController::versionInfo() {
    std::lock_guard<std::mutex> guard(gLock);
    if (!gVersionInfo) {
        ++gVersionComputations;
        auto info = ns::readPropertyListFile(CVPluginBundlePath() + "/Contents/Info.plist");
        // An unreadable Info.plist gives "Corvane (null)", and that text is kept like a real
        // version until resetForTesting.
        gVersionInfo = "Corvane " + (info ? (*info)["CFBundleVersion"].stringValue() : std::string("(null)"));
    }
    // The reference leads into the kept value, so it must not be held across resetForTesting.
    return *gVersionInfo;
}

void CVCreditsWindowController::resetForTesting() {
    std::lock_guard<std::mutex> guard(gLock);
    gCreditsPath.reset();
    gVersionInfo.reset();
    gVersionComputations = 0;
}

int CVCreditsWindowController::versionInfoComputations() { return gVersionComputations; }

void CVCreditsWindowController::showCreditsWithCloseHandler(std::function<void()> handler) {
    auto self = std::static_pointer_cast<CVCreditsWindowController>(shared_from_this());
    window_->setDelegate(self);
    completionHandler_ = std::move(handler);
    isSheet_ = false;
    window_->makeKeyAndOrderFront();
}

void CVCreditsWindowController::showCreditsAsSheetForWindow(const std::shared_ptr<appkit::Window>& parent,
                                                            std::function<void()> handler) {
    auto self = std::static_pointer_cast<CVCreditsWindowController>(shared_from_this());
    window_->setDelegate(self);
    completionHandler_ = std::move(handler);
    // endCredits reads this to know whether a parent window has to end the sheet before the window
    // closes.
    isSheet_ = true;
    if (parent) parent->beginSheet(window_);
}

void CVCreditsWindowController::endCredits(objc::Object*) {
    if (isSheet_)
        if (auto parent = window_->sheetParent()) parent->endSheet(window_, 0);
    window_->close();
}

void CVCreditsWindowController::windowWillClose(appkit::Window&) {
    // The flag is not set back, so one controller serves one showing; a second close notice does
    // nothing.
    if (closed_) return;
    closed_ = true;
    // The handler may let the last reference go; the controller stays until the current turn ends.
    auto keep = shared_from_this();
    ns::RunLoop::main().performOnNextTurn([keep] {});
    // Moving the handler out first leaves the member empty while it runs, and what it captured
    // goes with this local.
    auto handler = std::move(completionHandler_);
    completionHandler_ = nullptr;
    if (handler) handler();
}

void CVCreditsWindowController::openQuenbryWebsite(objc::Object*) {
    if (auto open = CVPreferencesServicesSlot().get()->openURL) open("https://www.quenbry.example/corvane/");
}

void CVCreditsWindowController::openQuenbrySupport(objc::Object*) {
    if (auto open = CVPreferencesServicesSlot().get()->openURL) open("https://www.quenbry.example/support/");
}

void CVRegisterCreditsNib() {
    appkit::Nib::registerNib(kCVCreditsNibName, [](objc::Object& owner) {
        std::vector<std::shared_ptr<objc::Object>> top;
        // An owner of another class gets an empty list and no window.
        auto* controller = dynamic_cast<CVCreditsWindowController*>(&owner);
        if (!controller) return top;
        auto window = appkit::Window::make(appkit::makeRect(0, 0, 460, 360), "Corvane");
        auto content = window->contentView();
        auto text = appkit::TextView::make(appkit::makeRect(20, 60, 420, 250));
        text->setIdentifier("credits");
        text->setEditable(CVCreditsWindowController::isEditable());
        // Without a readable credits file the text view stays empty, but the window is still
        // built.
        if (auto path = CVCreditsWindowController::creditsFilePath()) {
            ns::ReadOptions options;
            options.maxBytes = ns::ReadLimit::kPropertyList;
            if (auto rtf = ns::readRegularFile(*path, options))
                text->setAttributedString(appkit::attributedStringFromRTF(*rtf));
        }
        content->addSubview(text);
        // The window as high as the text takes (at most the 250 points first given): the version
        // line right above it, no empty band between.
        const double textHeight = std::min(text->frame().height(), 250.0);
        text->setFrameSize({420, textHeight});
        // Text 180 high gives a window 60 + 180 + 50 = 290 high, with the version line from y 254
        // to 274. At the full 250 the height is the 360 first given.
        window->setContentSize({460, 60 + textHeight + 50});
        auto version = appkit::TextField::labelWithString(CVCreditsWindowController::versionInfo());
        version->setFrame(appkit::makeRect(20, 60 + textHeight + 14, 420, 20));
        version->setIdentifier("version");
        content->addSubview(version);
        auto addButton = [&](const char* title, const char* action, double x, long tag) {
            auto button = appkit::Button::make(appkit::ButtonType::MomentaryPushIn, title, tag, controller, action);
            button->setFrame(appkit::makeRect(x, 16, 130, 28));
            content->addSubview(button);
        };
        addButton("Website", "openQuenbryWebsite:", 20, 1);
        addButton("Support", "openQuenbrySupport:", 160, 2);
        addButton("Close", "endCredits:", 310, 3);
        // This call is what makes initWithWindowNibName succeed; the controller then holds the
        // window itself.
        controller->setWindow(window);
        top.push_back(window);
        return top;
    });
}
