#pragma once
// The legacy web view, headless (class "WebView"): its main frame loads an HTML string, which is
// laid out and drawn with litehtml on the bundled fonts (Text.h), so a page renders to an image like
// any view. No scripts, no network: images and linked style sheets are not fetched.
#include <memory>
#include <string>

#include "platform/appkit/View.h"

namespace litehtml {
class document;
class context;
}  // namespace litehtml

namespace webkit {

class WebView;
class PageContainer;

class WebFrame {
public:
    explicit WebFrame(WebView& view) : view_(view) {}
    // Replaces the page; baseURL may be empty (no base).
    void loadHTMLString(const std::string& html, const std::string& baseURL = {});

private:
    WebView& view_;
};

class WebView : public appkit::View {
public:
    static objc::Class cls();  // "WebView"
    static std::shared_ptr<WebView> make(appkit::Rect frame = {});
    explicit WebView(objc::Class cls);
    ~WebView() override;

    WebFrame* mainFrame() { return &frame_; }
    bool isFlipped() const override { return true; }

    // The HTML last loaded and how often a page was loaded.
    const std::string& loadedHTML() const { return html_; }
    int loadCount() const { return loads_; }
    // The page's laid-out height at the view's width.
    int documentHeight();
    void drawRect(const appkit::Rect& dirty) override;
    void resizeSubviewsWithOldSize(appkit::Size oldSize) override;

private:
    friend class WebFrame;
    void load(const std::string& html);
    void renderIfNeeded();

    WebFrame frame_{*this};
    std::string html_;
    int loads_ = 0;
    std::unique_ptr<PageContainer> container_;
    std::shared_ptr<litehtml::document> document_;
    int renderedWidth_ = -1;
};

}  // namespace webkit
