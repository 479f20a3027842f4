/*
 * Drives a window with one web view that shows HTML pages from the plug-in bundle and lets their
 * script call back. The core builds the window, publishes itself and the current page controller
 * in the script context of bundle pages, and answers the calls script may make. Two subclasses
 * find a page's localised file, size the window and start the load: one asks the page controller
 * or a strings table for the size, the other reads it from the page's own head. The window comes
 * forward only once a frame has finished loading. An object must be owned by a shared_ptr before
 * init runs, since setting up the web view calls shared_from_this.
 */
#include "src/preferences/web/CVWebWindowController.h"

#include <cmath>
#include <cstdio>

#include "platform/appkit/Workspace.h"
#include "platform/foundation/Bundle.h"
#include "platform/foundation/Dispatch.h"
#include "platform/foundation/FileReading.h"
#include "platform/foundation/FileManager.h"
#include "platform/foundation/PropertyList.h"
#include "src/foundation/settings/CVLogger.h"
#include "src/foundation/settings/CVPluginBundle.h"

namespace {

// Added to a content height to get the frame height, and also given to the window, so the two must
// stay the same value.
constexpr double kTitlebarHeight = 22;
// Config sizes keep the window's bottom edge at least this high.
constexpr double kMinimumBottom = 40;

std::string schemeOf(const std::string& url) {
    size_t colon = url.find(':');
    if (colon == std::string::npos || colon == 0) return "";
    for (size_t i = 0; i < colon; ++i) {
        char c = url[i];
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return "";
    }
    if (!std::isalpha(static_cast<unsigned char>(url[0]))) return "";
    std::string s = url.substr(0, colon);
    for (auto& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// Expects the lower-case form that schemeOf returns. Both openURL and clicked links use this list,
// so an added scheme takes effect in both.
bool isWorkspaceScheme(const std::string& scheme) {
    return scheme == "http" || scheme == "https" || scheme == "mailto";
}

// A bare page file name of the bundle (no folders, no hidden names).
bool isBarePageName(const std::string& name) {
    // The leading-dot test also excludes "..", and both kinds of slash are barred because loadFile
    // joins the name straight onto a folder path.
    return !name.empty() && name[0] != '.' && name.find('/') == std::string::npos &&
           name.find('\\') == std::string::npos;
}

// Splits at the last dot: "a.b.html" gives "a.b" and "html". A name without a dot, or whose only
// dot comes first, keeps its full text and gets an empty extension.
std::pair<std::string, std::string> splitExtension(const std::string& file) {
    size_t dot = file.rfind('.');
    if (dot == std::string::npos || dot == 0) return {file, ""};
    return {file.substr(0, dot), file.substr(dot + 1)};
}

// A directory of the same name does not count, so the language search goes on to the next folder.
bool fileExists(const std::string& path) {
    bool isDirectory = false;
    return ns::fileExists(path, &isDirectory) && !isDirectory;
}

}  // namespace

// Reads text such as "{800, 600}" as 800 wide and 600 high, with spaces allowed around the
// numbers. Text that does not yield two finite numbers gives 0 by 0, which callers cannot tell
// from a written zero size.
appkit::Size CVSizeFromString(const std::string& text) {
    double w = 0, h = 0;
    if (std::sscanf(text.c_str(), " {%lf ,%lf }", &w, &h) != 2 || !std::isfinite(w) || !std::isfinite(h)) return {0, 0};
    return {w, h};
}

// ---- the core ----

CVWebWindowControllerCore::~CVWebWindowControllerCore() = default;

std::string CVWebWindowControllerCore::resourcePath() const { return CVPluginBundlePath() + "/Contents/Resources"; }

// Links are resolved on both sides, so a bundle reached through a link still matches its own
// pages. The slash added to the folder keeps a sibling such as "Resources2" from matching by
// prefix. A frame without a file path is not a bundle page.
bool CVWebWindowControllerCore::frameIsBundlePage(const webkit::WebFrame& frame) const {
    const std::string path = frame.filePath();
    if (path.empty()) return false;
    const std::string resolved = ns::resolveSymlinks(path);
    const std::string resources = ns::resolveSymlinks(resourcePath()) + "/";
    return resolved.compare(0, resources.size(), resources) == 0;
}

// The frame is 422 high for 400 of content. The window stays ordered out until
// didFinishLoadForFrame, and it is not released on closing because window_ goes on using it. The
// web view takes the old content view's bounds before replacing it.
void CVWebWindowControllerCore::buildWindow() {
    window_ = appkit::Window::make(
        appkit::makeRect(100, 100, 600, 400 + kTitlebarHeight),
        appkit::WindowStyleMaskTitled | appkit::WindowStyleMaskClosable | appkit::WindowStyleMaskResizable, "");
    window_->setTitlebarHeight(kTitlebarHeight);
    window_->setReleasedWhenClosed(false);
    window_->orderOut();
    webView_ = webkit::WebView::make(window_->contentView()->bounds());
    window_->setContentView(webView_);
}

void CVWebWindowControllerCore::setupWebView() {
    if (!window_ || !webView_) return;
    window_->center();
    auto self = shared_from_this();
    webView_->setPolicyDelegate(std::static_pointer_cast<webkit::WebPolicyDelegate>(self));
    webView_->setFrameLoadDelegate(std::static_pointer_cast<webkit::WebFrameLoadDelegate>(self));
    webView_->setJavaScriptEnabled(true);
    webView_->setAllowsScrolling(false);
}

// Covers a controller set while a bundle page is already shown. One set earlier is published by
// didClearWindowObject when its page arrives.
void CVWebWindowControllerCore::publishPageController() {
    if (!webView_) return;
    webkit::WebFrame& frame = *webView_->mainFrame();
    if (!frameIsBundlePage(frame)) return;
    frame.windowScriptObject().setValue("pageController", currentPageController());
}

bool CVWebWindowControllerCore::openURL(const std::string& url) {
    const std::string scheme = schemeOf(url);
    if (!scheme.empty()) {
        if (!isWorkspaceScheme(scheme)) {
            CVNSLog("refused to open " + url + " (scheme " + scheme + ")");
            return false;
        }
        appkit::Workspace::openURL(url);
        return true;
    }
    if (!isBarePageName(url)) {
        CVNSLog("refused to open " + url + " (not a page of the bundle)");
        return false;
    }
    auto [name, type] = splitExtension(url);
    loadFile(name, type);
    return true;
}

// A node list is written as the outer HTML of its nodes, one per line between parentheses and
// separated by commas. Strings are logged as they are, other values by their description.
void CVWebWindowControllerCore::log(const ns::Value& value) {
    std::string text;
    if (auto list = value.asObject<webkit::DOMNodeList>()) {
        text = "(";
        for (size_t i = 0; i < list->items.size(); ++i)
            text += std::string(i ? "," : "") + "\n    " + list->items[i]->outerHTML();
        text += "\n)";
    } else {
        text = value.isString() ? value.stringValue() : value.description();
    }
    CVNSLog("Javascript Log: " + text);
}

void CVWebWindowControllerCore::releasePageBridge() {
    if (webView_) webView_->mainFrame()->windowScriptObject().clear();
}

void CVWebWindowControllerCore::closeWindow() {
    if (webView_)
        if (auto w = webView_->window()) w->close();
}

// Only centres a hidden window and starts the load; didFinishLoadForFrame is what shows it. The
// URL goes to the frame as given, without the scheme handling of openURL.
void CVWebWindowControllerCore::showWindowAndLoadURL(const std::string& url) {
    if (window_ && !window_->isVisible()) window_->center();
    if (webView_) webView_->mainFrame()->loadRequest(url);
}

// The name, argument count and argument type must all match, otherwise nullopt reports that there
// is no such method. A method without a result answers with an empty value instead, so the two
// cases stay distinct.
std::optional<ns::Value> CVWebWindowControllerCore::callWebScriptMethod(const std::string& name,
                                                                        const std::vector<ns::Value>& args) {
    auto onlyText = [&]() -> std::optional<std::string> {
        if (args.size() != 1 || !args[0].isString()) return std::nullopt;
        return args[0].stringValue();
    };
    if (name == "log" && args.size() == 1) {
        log(args[0]);
        return ns::Value();
    }
    if (name == "closeWindow" && args.empty()) {
        closeWindow();
        return ns::Value();
    }
    if (name == "openURL" && onlyText()) return ns::Value(openURL(*onlyText()));
    if (name == "showEmbeddedPage" && onlyText()) {
        // Checked here because showEmbeddedPage itself just splits the name and passes it to
        // loadFile.
        if (!isBarePageName(*onlyText())) {
            CVNSLog("refused page " + *onlyText() + " (not a page of the bundle)");
            return ns::Value(false);
        }
        showEmbeddedPage(*onlyText());
        return ns::Value(true);
    }
    if (name == "setPageControllerClassName" && onlyText()) {
        setPageControllerClassName(*onlyText());
        return ns::Value();
    }
    return std::nullopt;
}

void CVWebWindowControllerCore::didReceiveTitle(webkit::WebView&, const std::string& title, webkit::WebFrame& frame) {
    if (frame.isMainFrame() && window_) window_->setTitle(title);
}

void CVWebWindowControllerCore::didClearWindowObject(webkit::WebView&, webkit::ScriptContext& windowObject,
                                                     webkit::WebFrame& frame) {
    // Only the bundle's own pages talk to the plug-in; any other document gets no bridge.
    if (!frameIsBundlePage(frame)) return;
    // One object serves both names, so a page's console.log("x") arrives in callWebScriptMethod as
    // "log". With two arguments it matches nothing there.
    auto self = std::static_pointer_cast<webkit::WebScriptObject>(shared_from_this());
    windowObject.setValue("windowController", self);
    windowObject.setValue("console", self);
    // Published here too, so a page loaded after its controller was set finds it.
    if (auto pc = currentPageController()) windowObject.setValue("pageController", pc);
}

// The subclass hook runs first, so the page is localised before the window appears. Showing the
// web view undoes a hidden start set by the older window's interface file. Centring only while
// invisible leaves a window the user has moved in place.
void CVWebWindowControllerCore::didFinishLoadForFrame(webkit::WebView&, webkit::WebFrame& frame) {
    frameDidFinishLoading(frame);
    if (!webView_ || !window_) return;
    webView_->setHidden(false);
    if (!window_->isVisible()) window_->center();
    window_->makeKeyAndOrderFront();
}

// Loads started by the controller pass, as they are not link clicks. A clicked link never
// navigates the view: it opens through the workspace or is logged. To reach another bundle page,
// script calls openURL or showEmbeddedPage.
bool CVWebWindowControllerCore::decidePolicyForNavigation(webkit::WebView&, webkit::NavigationType type,
                                                          const std::string& url, webkit::WebFrame&) {
    if (type != webkit::NavigationType::LinkClicked) return true;
    const std::string scheme = schemeOf(url);
    if (isWorkspaceScheme(scheme))
        appkit::Workspace::openURL(url);
    else
        CVNSLog("refused link " + url);
    return false;
}

// ---- the newer window ----

std::shared_ptr<CVWebWindowController>& CVWebWindowController::sharedSlot() {
    // The slot is allocated once and never deleted, so a controller still held in it is not
    // destroyed during program exit.
    static auto* slot = new std::shared_ptr<CVWebWindowController>();
    return *slot;
}

void CVWebWindowController::init() {
    buildWindow();
    setupWebView();
}

// Stored before publishing, because publishPageController takes no argument and asks for the
// current controller.
void CVWebWindowController::setPageController(std::shared_ptr<CVWebPageController> controller) {
    pageController_ = std::move(controller);
    publishPageController();
}

// The controller must be in place before loadFile, which gives it the page's URL and asks it for
// the size. A name without an extension means HTML: "help" loads "help.html".
void CVWebWindowController::showEmbeddedPage(const std::string& page, std::shared_ptr<CVWebPageController> controller) {
    setPageController(controller);
    if (controller) controller->setWebView(webView_);
    auto [name, type] = splitExtension(page);
    loadFile(name, type.empty() ? "html" : type);
}

// Keeps the window's centre while resizing. A 600 by 422 frame at (100, 100) with 400 of content
// has 22 of chrome, so an 800 by 600 page gives 800 by 622 at (0, 0), if the height limit allows
// it.
appkit::Rect CVWebWindowController::frameForPageSize(appkit::Size size) const {
    const appkit::Rect f = window_->frame();
    const double content = window_->contentView() ? window_->contentView()->frame().size.height : f.size.height;
    appkit::Rect r;
    r.size.width = size.width;
    r.size.height = std::min(kCVWebWindowMaxHeight, size.height + (f.size.height - content));
    r.origin.x = f.origin.x + f.size.width / 2 - r.size.width / 2;
    r.origin.y = f.origin.y + f.size.height / 2 - r.size.height / 2;
    return r;
}

// Uses the set localisation, or else the first preferred one that holds the file, or else "en"; if
// that folder lacks the file, the unlocalised one is tried. When neither has it, filePath_ stays
// empty and the window and its page are left alone.
void CVWebWindowController::loadFile(const std::string& name, const std::string& type) {
    filePath_.clear();
    if (!window_ || !webView_) return;
    const std::string resources = resourcePath();
    const std::string file = type.empty() ? name : name + "." + type;
    std::string language = preferredLocalization_;
    if (language.empty()) {
        if (auto bundle = ns::Bundle::bundleWithPath(CVPluginBundlePath()))
            for (const auto& l : bundle->preferredLocalizations())
                if (fileExists(resources + "/" + l + ".lproj/" + file)) {
                    language = l;
                    break;
                }
        if (language.empty()) language = "en";
    }
    if (fileExists(resources + "/" + language + ".lproj/" + file))
        filePath_ = resources + "/" + language + ".lproj/" + file;
    else if (fileExists(resources + "/" + file))
        filePath_ = resources + "/" + file;
    else
        return;

    // A page without a controller sizes as the base page does.
    appkit::Size size{800, 600};
    if (pageController_) {
        // Must precede the lookup below, since localizationTable derives the table name from this
        // URL. A "@WindowSize" entry in that table overrides pageSize, while an entry equal to its
        // own key counts as untranslated.
        pageController_->setCurrentPageURL(webkit::fileURLForPath(filePath_));
        size = pageController_->pageSize();
        if (auto entry = CVWebLocalizedString("@WindowSize", pageController_->localizationTable());
            entry && *entry != "@WindowSize")
            size = CVSizeFromString(*entry);
    }
    window_->setFrame(frameForPageSize(size));
    // After the resize, at the next turn, as the web view itself would start it.
    std::weak_ptr<webkit::WebView> view = webView_;
    // Copied because another loadFile may change filePath_ before the block runs. The weak pointer
    // does not keep the view alive; if it is gone by then, nothing loads.
    const std::string path = filePath_;
    ns::DispatchQueue::main()->async([view, path] {
        if (auto v = view.lock()) v->mainFrame()->loadRequest(webkit::fileURLForPath(path));
    });
}

// A name that yields no controller of this family leaves the current one in place. Otherwise the
// web view and URL are set before pageDidLoad, so an override can use both. This call skips the
// localising in _pageDidLoad, which runs when a frame finishes loading.
void CVWebWindowController::setPageControllerClassName(const std::string& name) {
    auto controller =
        std::dynamic_pointer_cast<CVWebPageController>(CVMakeNamedPageController(name, CVPageControllerFamily::Web));
    if (!controller) return;
    setPageController(controller);
    controller->setWebView(webView_);
    if (!filePath_.empty()) controller->setCurrentPageURL(webkit::fileURLForPath(filePath_));
    controller->pageDidLoad();
}

void CVWebWindowController::frameDidFinishLoading(webkit::WebFrame&) {
    if (pageController_) pageController_->_pageDidLoad();
}

// ---- the older window ----

std::shared_ptr<CVWebScriptWindowController>& CVWebScriptWindowController::sharedSlot() {
    static auto* slot = new std::shared_ptr<CVWebScriptWindowController>();
    return *slot;
}

void CVWebScriptWindowController::init() {
    // The interface file: a property list with the window's "title", its content "width" and
    // "height" and whether the web view starts hidden ("webViewHidden").
    const std::string path = resourcePath() + "/" + nibName() + ".plist";
    // On failure no window or web view is made, which is why later methods test both pointers
    // before using them.
    auto nib = isBarePageName(nibName()) ? ns::readPropertyListFile(path) : std::nullopt;
    if (!nib || !nib->isDictionary()) {
        CVNSLog("Warning: Failed to load nib");
        return;
    }
    const double width = (*nib)["width"].isNumber() ? (*nib)["width"].doubleValue() : 600;
    const double height = (*nib)["height"].isNumber() ? (*nib)["height"].doubleValue() : 400;
    buildWindow();
    // The file gives content sizes, so a height of 300 makes a frame 322 high.
    window_->setFrame(appkit::makeRect(100, 100, width, height + kTitlebarHeight));
    window_->setTitle((*nib)["title"].stringValue());
    webView_->setHidden((*nib)["webViewHidden"].boolValue());
    setupWebView();
}

// Clearing with null goes to the script context whatever page the frame holds, whereas publishing
// a controller requires a bundle page.
void CVWebScriptWindowController::setPageController(std::shared_ptr<CVWebScriptPageController> controller) {
    pageController_ = std::move(controller);
    if (!webView_) return;
    // Cleared for every new page; published to a bundle page shown now.
    if (pageController_)
        publishPageController();
    else
        webView_->mainFrame()->windowScriptObject().setValue("pageController", nullptr);
}

void CVWebScriptWindowController::showEmbeddedPage(const std::string& page) {
    auto [name, type] = splitExtension(page);
    loadFile(name, type.empty() ? "html" : type);
}

// Widens evenly about the centre and grows downwards, keeping the top edge. A 600 by 422 frame at
// (100, 100) with 400 of content, asked for 800 by 500, becomes 800 by 522 at (0, 0); the bottom
// is then raised to 40. The height limit is applied last and does not move the origin.
appkit::Rect CVWebScriptWindowController::frameForConfigSize(appkit::Size size) const {
    appkit::Rect f = window_->frame();
    const double content = window_->contentView() ? window_->contentView()->frame().size.height : f.size.height;
    const double newHeight = size.height + (f.size.height - content);
    const double shift = std::floor(static_cast<float>((size.width - f.size.width) / 2));
    f.origin.x -= shift;
    f.size.width = size.width;
    f.origin.y -= newHeight - f.size.height;
    f.size.height = newHeight;
    if (f.origin.y < kMinimumBottom) f.origin.y = kMinimumBottom;
    if (f.size.height > kCVWebWindowMaxHeight) f.size.height = kCVWebWindowMaxHeight;
    return f;
}

// Takes the first preferred localisation holding the file, or else the "en" path without testing
// that it exists. The file is read here only for its window size; if it cannot be read, the load
// is still requested with the frame unchanged.
void CVWebScriptWindowController::loadFile(const std::string& name, const std::string& type) {
    filePath_.clear();
    const std::string resources = resourcePath();
    const std::string file = name + "." + type;
    std::string path;
    if (auto bundle = ns::Bundle::bundleWithPath(CVPluginBundlePath()))
        for (const auto& l : bundle->preferredLocalizations())
            if (fileExists(resources + "/" + l + ".lproj/" + file)) {
                path = resources + "/" + l + ".lproj/" + file;
                break;
            }
    if (path.empty()) path = resources + "/en.lproj/" + file;
    filePath_ = path;
    if (!window_ || !webView_) return;

    if (auto text =
            ns::readRegularFile(path, ns::ReadOptions{.maxBytes = 8 * ns::ReadLimit::kMiB, .followLinks = true})) {
        size_t start = 0;
        while (start < text->size()) {
            size_t end = text->find('\n', start);
            const std::string line = text->substr(start, end == std::string::npos ? std::string::npos : end - start);
            start = end == std::string::npos ? text->size() : end + 1;
            if (size_t marker = line.find("<!--config--"); marker != std::string::npos) {
                // The marker is 12 characters long. From "<!--config--size:{640, 480}-->" this
                // leaves "size:{640, 480}" once the comment end is removed, and then "{640, 480}".
                // Options not starting with "size:" are skipped, and a later size line resizes
                // again.
                std::string option = line.substr(marker + 12);
                for (size_t at; (at = option.find("-->")) != std::string::npos;) option.erase(at, 3);
                if (option.rfind("size:", 0) != 0) continue;
                for (size_t at; (at = option.find("size:")) != std::string::npos;) option.erase(at, 5);
                window_->setFrame(frameForConfigSize(CVSizeFromString(option)));
                continue;
            }
            // Size lines are looked for only up to the end of the head, so the body is not
            // scanned.
            if (line.find("</head>") != std::string::npos) break;
        }
    }
    webView_->mainFrame()->loadRequest(webkit::fileURLForPath(path));
    // The former page's controller does not carry over; the new page can name its own through
    // setPageControllerClassName.
    setPageController(nullptr);
}

// The web view is set before initPage so that an override can already use the DOM operations. If
// no controller of this family can be made, the current one stays.
void CVWebScriptWindowController::setPageControllerClassName(const std::string& name) {
    auto controller = std::dynamic_pointer_cast<CVWebScriptPageController>(
        CVMakeNamedPageController(name, CVPageControllerFamily::WebScript));
    if (!controller) return;
    setPageController(controller);
    controller->setWebView(webView_);
    controller->initPage();
}
