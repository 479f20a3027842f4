#pragma once
// The plug-in's HTML windows: one page of the bundle's resources in a web view, looked up by
// language, sized from the page, paired with a native page controller (CVWebPageController.h).
//
// The script bridge is an allow-list. Only a page loaded from a file inside the bundle's resources
// (links resolved) gets "windowController", "console" and "pageController"; the window controller
// answers five names to it (setPageControllerClassName, log, openURL, closeWindow,
// showEmbeddedPage). Nothing loads inside the window from a click: clicked links, and openURL with a
// URL scheme, go to the workspace for http, https and mailto and are refused (logged) otherwise.
//
// Two kinds share this core: CVWebWindowController (window built in code, page loaded at the next
// turn of the main queue, page controllers handed in or named) and CVWebScriptWindowController
// (window from an interface file, config-comment sizing, the page names its own controller).
// Main thread only.
#include <memory>
#include <optional>
#include <string>

#include "platform/appkit/Window.h"
#include "platform/webkit/WebView.h"
#include "src/preferences/web/CVWebPageController.h"

class CVWebWindowControllerCore : public webkit::WebScriptObject,
                                  public webkit::WebFrameLoadDelegate,
                                  public webkit::WebPolicyDelegate,
                                  public std::enable_shared_from_this<CVWebWindowControllerCore> {
public:
    ~CVWebWindowControllerCore() override;

    std::shared_ptr<appkit::Window> window() const { return window_; }
    std::shared_ptr<webkit::WebView> webView() const { return webView_; }
    // Full path of the page file last found; "" while none is.
    const std::string& filePath() const { return filePath_; }

    // Looks the page up, sizes the window and loads the page.
    virtual void loadFile(const std::string& name, const std::string& type) = 0;
    virtual void showEmbeddedPage(const std::string& page) = 0;
    virtual void setPageControllerClassName(const std::string& name) = 0;
    // http, https and mailto to the workspace; a bare page file name of the bundle into this window;
    // anything else refused and logged. False when refused.
    bool openURL(const std::string& url);
    // "Javascript Log: %@" to the system log (a DOM node list as the array of its nodes).
    void log(const ns::Value& value);
    void closeWindow();
    void showWindowAndLoadURL(const std::string& url);
    // Takes back what the shown page was given. Its script context holds this controller and the
    // page controller, which hold the web view that owns the context, so a controller let go of
    // after its page loaded is freed only once this has run. The shared and published controllers
    // live until the process ends; the tests' resets use it.
    void releasePageBridge();

    // The five script names; anything else is not answered.
    std::optional<ns::Value> callWebScriptMethod(const std::string& name, const std::vector<ns::Value>& args) override;

    void didReceiveTitle(webkit::WebView& view, const std::string& title, webkit::WebFrame& frame) override;
    void didClearWindowObject(webkit::WebView& view, webkit::ScriptContext& windowObject,
                              webkit::WebFrame& frame) override;
    void didFinishLoadForFrame(webkit::WebView& view, webkit::WebFrame& frame) override;
    bool decidePolicyForNavigation(webkit::WebView& view, webkit::NavigationType type, const std::string& url,
                                   webkit::WebFrame& frame) override;

    // Whether a frame's document is a file inside the plug-in bundle's resources.
    bool frameIsBundlePage(const webkit::WebFrame& frame) const;
    std::string resourcePath() const;

protected:
    CVWebWindowControllerCore() = default;
    virtual std::shared_ptr<CVWebPageControllerBase> currentPageController() const = 0;
    // Publishes the page controller as "pageController" to a bundle page shown now.
    void publishPageController();
    // Web-view set-up: centre, delegates, script on, scrolling off.
    void setupWebView();
    // The window built in code: content 600 x 400 at (100, 100), a 22-point title bar, hidden.
    void buildWindow();
    // The steps when a frame has finished loading, before the window is shown.
    virtual void frameDidFinishLoading(webkit::WebFrame& frame) {}

    std::shared_ptr<appkit::Window> window_;
    std::shared_ptr<webkit::WebView> webView_;
    std::string filePath_;
};

class CVWebWindowController : public CVWebWindowControllerCore {
public:
    // One instance for the whole class tree: made by the first class asked.
    template <class T = CVWebWindowController>
    static std::shared_ptr<CVWebWindowController> sharedInstance() {
        auto& slot = sharedSlot();
        if (!slot) slot = create<T>();
        return slot;
    }
    template <class T>
    static std::shared_ptr<T> create() {
        std::shared_ptr<T> controller(new T());
        controller->init();
        return controller;
    }

    // A language folder tried first ("de" for de.lproj); "" means the bundle's own order.
    const std::string& preferredLocalization() const { return preferredLocalization_; }
    void setPreferredLocalization(std::string l) { preferredLocalization_ = std::move(l); }
    std::shared_ptr<CVWebPageController> pageController() const { return pageController_; }
    void setPageController(std::shared_ptr<CVWebPageController> controller);

    void loadFile(const std::string& name, const std::string& type) override;
    void showEmbeddedPage(const std::string& page) override { showEmbeddedPage(page, nullptr); }
    virtual void showEmbeddedPage(const std::string& page, std::shared_ptr<CVWebPageController> controller);
    void setPageControllerClassName(const std::string& name) override;

    // The frame size the page asks for, from the window's current frame (centred on its centre).
    appkit::Rect frameForPageSize(appkit::Size pageSize) const;

protected:
    CVWebWindowController() = default;
    void init();
    std::shared_ptr<CVWebPageControllerBase> currentPageController() const override { return pageController_; }
    void frameDidFinishLoading(webkit::WebFrame& frame) override;

private:
    static std::shared_ptr<CVWebWindowController>& sharedSlot();
    std::string preferredLocalization_;
    std::shared_ptr<CVWebPageController> pageController_;
};

class CVWebScriptWindowController : public CVWebWindowControllerCore {
public:
    template <class T>
    static std::shared_ptr<CVWebScriptWindowController> sharedInstance() {
        auto& slot = sharedSlot();
        if (!slot) {
            std::shared_ptr<T> controller(new T());
            controller->init();
            slot = controller;
        }
        return slot;
    }

    // The interface file this window comes from ("<name>.plist" in the bundle's resources).
    virtual std::string nibName() const = 0;
    std::shared_ptr<CVWebScriptPageController> pageController() const { return pageController_; }
    void setPageController(std::shared_ptr<CVWebScriptPageController> controller);

    void loadFile(const std::string& name, const std::string& type) override;
    void showEmbeddedPage(const std::string& page) override;
    void setPageControllerClassName(const std::string& name) override;

    // The frame for a config size: top edge kept, width change split (rounded down), 40-point floor,
    // 655-point cap.
    appkit::Rect frameForConfigSize(appkit::Size size) const;

    static void resetSharedInstanceForTesting() {
        if (auto& slot = sharedSlot()) slot->releasePageBridge();
        sharedSlot().reset();
    }

protected:
    CVWebScriptWindowController() = default;
    void init();
    std::shared_ptr<CVWebPageControllerBase> currentPageController() const override { return pageController_; }

private:
    static std::shared_ptr<CVWebScriptWindowController>& sharedSlot();
    std::shared_ptr<CVWebScriptPageController> pageController_;
};

// Reads "{w, h}" (the platform's size-string form); 0 x 0 when it cannot be read.
appkit::Size CVSizeFromString(const std::string& text);
// The largest frame height an HTML window takes.
inline constexpr double kCVWebWindowMaxHeight = 655;
