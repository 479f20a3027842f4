#pragma once
// The legacy web view, headless (class "WebView"). Its main frame loads an HTML string, or a file at
// the next turn of the main queue; the page becomes a DOM (DOM.h) that litehtml lays out and draws on
// the bundled fonts (Text.h), so a page renders to an image like any view. Frames tell their
// frame-load delegate when a window object is cleared, a title arrives and a load finishes (sub-frames
// from `<iframe src>` files before the frame holding them). Scripts are calls of published native
// objects only (ScriptContext.h). Check boxes and buttons are drawn and clickable; a clicked link asks
// the policy delegate and, when allowed, loads into the frame. No network: nothing is fetched from a
// host; images and linked style sheets are not loaded.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/appkit/View.h"
#include "platform/webkit/DOM.h"
#include "platform/webkit/ScriptContext.h"

namespace litehtml {
class document;
class context;
}  // namespace litehtml

namespace webkit {

class WebView;
class WebFrame;
class PageContainer;

class WebFrameLoadDelegate {
public:
    virtual ~WebFrameLoadDelegate() = default;
    virtual void didReceiveTitle(WebView& view, const std::string& title, WebFrame& frame) {}
    virtual void didClearWindowObject(WebView& view, ScriptContext& windowObject, WebFrame& frame) {}
    virtual void didFinishLoadForFrame(WebView& view, WebFrame& frame) {}
};

enum class NavigationType { LinkClicked, FormSubmitted, BackForward, Reload, FormResubmitted, Other };

class WebPolicyDelegate {
public:
    virtual ~WebPolicyDelegate() = default;
    // True lets the navigation load into the frame; false ignores it.
    virtual bool decidePolicyForNavigation(WebView& view, NavigationType type, const std::string& url,
                                           WebFrame& frame) = 0;
};

class WebFrame {
public:
    WebFrame(WebView& view, WebFrame* parent) : view_(view), parent_(parent) {}
    WebFrame(const WebFrame&) = delete;
    WebFrame& operator=(const WebFrame&) = delete;

    // Replaces the page now; baseURL may be empty (no base), and is the document's URL.
    void loadHTMLString(const std::string& html, const std::string& baseURL = {});
    // Loads a file (a path or a "file://" URL) at the next turn of the main queue; a later request
    // replaces one not yet started. A file that cannot be read loads nothing and finishes no load.
    void loadRequest(const std::string& url);

    bool isMainFrame() const { return parent_ == nullptr; }
    WebFrame* parentFrame() const { return parent_; }
    WebView& webView() const { return view_; }
    // The document's URL ("file:///…" for files); its file path, "" when it is no file.
    const std::string& URL() const { return url_; }
    std::string filePath() const;
    std::shared_ptr<webkit::DOMDocument> document() const { return document_; }
    ScriptContext& windowScriptObject() { return context_; }
    const std::vector<std::unique_ptr<WebFrame>>& childFrames() const { return children_; }

    // Runs an element's on<event> attribute in this frame's script context; false when refused.
    bool runEventHandler(const DOMNode::Ptr& element, const std::string& event);

private:
    friend class WebView;
    void load(const std::string& html, const std::string& url, int depth);
    void loadFile(const std::string& path, int depth);

    WebView& view_;
    WebFrame* parent_;
    std::string url_;
    std::shared_ptr<webkit::DOMDocument> document_ = DOMDocument::parse("");
    ScriptContext context_;
    std::vector<std::unique_ptr<WebFrame>> children_;
    unsigned generation_ = 0;  // of requests, so that only the last one loads
};

// A file URL for a path, and the path of a file URL ("" for other URLs).
std::string fileURLForPath(const std::string& path);
std::string pathForFileURL(const std::string& url);
// The URL resolved against a base (a file URL or path); absolute URLs stay as they are.
std::string resolveURL(const std::string& url, const std::string& base);

class WebView : public appkit::View {
public:
    static objc::Class cls();  // "WebView"
    static std::shared_ptr<WebView> make(appkit::Rect frame = {});
    explicit WebView(objc::Class cls);
    ~WebView() override;

    WebFrame* mainFrame() { return &frame_; }
    bool isFlipped() const override { return true; }

    void setFrameLoadDelegate(const std::shared_ptr<WebFrameLoadDelegate>& d) { loadDelegate_ = d; }
    std::shared_ptr<WebFrameLoadDelegate> frameLoadDelegate() const { return loadDelegate_.lock(); }
    void setPolicyDelegate(const std::shared_ptr<WebPolicyDelegate>& d) { policyDelegate_ = d; }
    std::shared_ptr<WebPolicyDelegate> policyDelegate() const { return policyDelegate_.lock(); }
    // Preferences and the main frame view's scrolling (kept; the headless view never scrolls).
    bool javaScriptEnabled() const { return javaScript_; }
    void setJavaScriptEnabled(bool on) { javaScript_ = on; }
    bool allowsScrolling() const { return scrolling_; }
    void setAllowsScrolling(bool on) { scrolling_ = on; }

    // The HTML last loaded into the main frame and how often a page was loaded.
    const std::string& loadedHTML() const { return html_; }
    int loadCount() const { return loads_; }
    // The page's laid-out height at the view's width.
    int documentHeight();
    // A page drawn whole: laid out at the width and as tall as it lays out (at least minHeight).
    static std::shared_ptr<appkit::Image> imageOfPage(const std::string& html, double width, double minHeight = 100);
    void drawRect(const appkit::Rect& dirty) override;
    void resizeSubviewsWithOldSize(appkit::Size oldSize) override;
    void mouseDown(const appkit::Event& event) override;
    void mouseUp(const appkit::Event& event) override;

    // The centre of the main frame's element with the id, in view coordinates; nullopt when the page
    // has no such element or it is not laid out (hidden).
    std::optional<appkit::Point> locationOfElement(const std::string& id) override;
    // The main frame's URL and its DOM as markup now.
    std::optional<ShownDocument> shownDocument() override;
    // The element drawn at a point in view coordinates (the innermost one).
    DOMNode::Ptr elementAtPoint(appkit::Point p);
    // What a click on the element does: a check box toggles, then its (or the nearest) onclick runs,
    // a link navigates through the policy delegate. Disabled controls do nothing.
    void clickElement(const DOMNode::Ptr& element);

private:
    friend class WebFrame;
    void frameLoaded(WebFrame& frame, const std::string& html);
    void renderIfNeeded();
    void drawControls();

    WebFrame frame_{*this, nullptr};
    std::string html_;
    int loads_ = 0;
    std::weak_ptr<WebFrameLoadDelegate> loadDelegate_;
    std::weak_ptr<WebPolicyDelegate> policyDelegate_;
    bool javaScript_ = true;
    bool scrolling_ = true;
    std::unique_ptr<PageContainer> container_;
    std::shared_ptr<litehtml::document> document_;
    std::string renderedHTML_;
    int renderedWidth_ = -1;
    DOMNode::Ptr pressed_;
};

}  // namespace webkit
