#pragma once
// The credits window: the plug-in's credits text (the rich-text resource "CorvaneCredits.rtf"),
// read-only, with a version line and buttons to the maker's web and support sites. Shown as a
// window of its own (the product menu's About item) or as a sheet on the preferences window.
// Each caller makes a new controller from the interface file "CorvaneCredits" and hands in a close
// handler that lets the controller go; the handler runs once, when the window closes.
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/appkit/Window.h"
#include "platform/runtime/Runtime.h"

inline constexpr const char* kCVCreditsNibName = "CorvaneCredits";

class CVCreditsWindowController : public objc::Object, public appkit::WindowDelegate {
public:
    static objc::Class cls();  // "CVCreditsWindowController"
    // A controller whose window comes from the interface file (nullptr when it has none).
    static std::shared_ptr<CVCreditsWindowController> initWithWindowNibName(const std::string& nibName);
    explicit CVCreditsWindowController(objc::Class cls) : objc::Object(cls) {}

    const std::shared_ptr<appkit::Window>& window() const { return window_; }
    void setWindow(std::shared_ptr<appkit::Window> window) { window_ = std::move(window); }
    bool isSheet() const { return isSheet_; }

    void showCreditsWithCloseHandler(std::function<void()> handler);
    void showCreditsAsSheetForWindow(const std::shared_ptr<appkit::Window>& parent, std::function<void()> handler);
    // The close button.
    void endCredits(objc::Object* sender);
    void windowWillClose(appkit::Window& window) override;
    void openQuenbryWebsite(objc::Object* sender);
    void openQuenbrySupport(objc::Object* sender);

    // Computed on first use and kept (a missing file is looked for again next time).
    static std::optional<std::string> creditsFilePath();
    static const std::string& versionInfo();
    static bool isEditable() { return false; }
    // Forgets the kept values (tests point the bundle elsewhere).
    static void resetForTesting();
    static int versionInfoComputations();

private:
    std::shared_ptr<appkit::Window> window_;
    bool isSheet_ = false;
    std::function<void()> completionHandler_;
    bool closed_ = false;
};

// The interface file "CorvaneCredits"; registered with the nib registry.
void CVRegisterCreditsNib();
