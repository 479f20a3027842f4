#include "platform/webkit/WebView.h"

#include <cairo.h>
#include <litehtml.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <utility>

#include "platform/appkit/Event.h"
#include "platform/appkit/GraphicsContext.h"
#include "platform/appkit/Text.h"
#include "platform/foundation/Dispatch.h"
#include "platform/foundation/FileReading.h"
#include "platform/foundation/SystemLog.h"
#include "platform/runtime/ClassBuilder.h"

namespace webkit {

namespace {

// The defaults every page starts from (the display of the elements a simple page uses).
const char* kMasterStyleSheet = R"(
html, address, blockquote, body, dd, div, dl, dt, fieldset, form, h1, h2, h3, h4, h5, h6, ol, p, ul,
center, hr, menu, pre { display: block; }
head, style, script, title, link, meta { display: none; }
body { margin: 8px; }
p { margin: 1em 0; }
h1 { font-size: 2em; font-weight: bold; margin: .67em 0; }
h2 { font-size: 1.5em; font-weight: bold; margin: .75em 0; }
b, strong, th { font-weight: bold; }
i, em { font-style: italic; }
pre, code, tt { font-family: monospace; }
pre { white-space: pre; }
table { display: table; border-spacing: 2px; }
thead { display: table-header-group; }
tbody { display: table-row-group; }
tfoot { display: table-footer-group; }
tr { display: table-row; }
col { display: table-column; }
colgroup { display: table-column-group; }
td, th { display: table-cell; padding: 1px; }
th { text-align: center; }
br { display: block; }
[hidden] { display: none; }
a { color: #0645ad; text-decoration: underline; display: inline-block; }
input { display: inline-block; }
input[type="checkbox"] { width: 12px; height: 12px; margin: 2px 6px 0 2px; border: 1px solid #7a7a7a;
  background-color: #ffffff; }
input[type="checkbox"][checked] { background-color: #2f74d0; border-color: #1f5fb0; }
input[type="text"] { width: 160px; height: 16px; border: 1px solid #9a9a9a; background-color: #ffffff; }
button { display: inline-block; padding: 3px 14px; border: 1px solid #8a8a8a; background-color: #f2f2f2; }
button[disabled], input[disabled] { color: #9a9a9a; border-color: #c4c4c4; }
iframe { display: block; border: 1px solid #c0c0c0; width: 300px; height: 150px; }
)";

// Every laid-out element carries its index in document order, so a point maps back to the DOM.
constexpr const char* kNodeMarker = "data-cvwk-node";
// Pages nest frames no deeper than this; deeper iframes are not loaded.
constexpr int kMaxFrameDepth = 4;

struct PageFont {
    appkit::Font font;
    bool underline;
};

appkit::Color colorOf(const litehtml::web_color& c) {
    return appkit::Color::calibratedRGB(c.red / 255.0, c.green / 255.0, c.blue / 255.0, c.alpha / 255.0);
}

}  // namespace

// Answers litehtml's questions about fonts and draws what it lays out into the current context.
class PageContainer : public litehtml::document_container {
public:
    explicit PageContainer(WebView& view) : view_(view) {}
    litehtml::context context;

    litehtml::uint_ptr create_font(const litehtml::tchar_t* faceName, int size, int weight, litehtml::font_style italic,
                                   unsigned int decoration, litehtml::font_metrics* fm) override {
        std::string face = faceName ? faceName : "";
        face = face.substr(0, face.find(','));
        face.erase(std::remove_if(face.begin(), face.end(), [](char c) { return c == '"' || c == '\''; }), face.end());
        while (!face.empty() && face.front() == ' ') face.erase(face.begin());
        std::string lower = face;
        std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
        bool mono = lower == "menlo" || lower == "monospace" || lower == "monaco" || lower == "courier";
        auto* f = new PageFont{
            appkit::Font{mono ? "Menlo" : "System", double(size), italic == litehtml::fontStyleItalic, weight >= 600},
            (decoration & litehtml::font_decoration_underline) != 0};
        if (fm) {
            fm->ascent = static_cast<int>(std::ceil(f->font.ascender()));
            fm->descent = static_cast<int>(std::ceil(-f->font.descender()));
            fm->height = fm->ascent + fm->descent;
            fm->x_height = static_cast<int>(size * 0.55);
            fm->draw_spaces = f->underline;
        }
        return reinterpret_cast<litehtml::uint_ptr>(f);
    }
    void delete_font(litehtml::uint_ptr hFont) override { delete reinterpret_cast<PageFont*>(hFont); }
    int text_width(const litehtml::tchar_t* text, litehtml::uint_ptr hFont) override {
        return static_cast<int>(std::ceil(appkit::sizeOfString(text, reinterpret_cast<PageFont*>(hFont)->font).width));
    }
    void draw_text(litehtml::uint_ptr, const litehtml::tchar_t* text, litehtml::uint_ptr hFont,
                   litehtml::web_color color, const litehtml::position& pos) override {
        auto* context = appkit::GraphicsContext::current();
        if (!context) return;
        auto* f = reinterpret_cast<PageFont*>(hFont);
        appkit::TextAttributes a;
        a.font = f->font;
        a.foregroundColor = colorOf(color);
        a.underline = f->underline;
        appkit::TextLayout layout(appkit::AttributedString(text, a));
        cairo_t* cr = context->cairo();
        cairo_save(cr);
        cairo_translate(cr, pos.x, pos.y);
        layout.draw(cr);
        cairo_restore(cr);
    }
    // A CSS pixel is one point of the screen, and CSS counts 96 pixels to the inch, 72 points: 8pt
    // text is about 11 pixels high, as the platform's web view shows it.
    int pt_to_px(int pt) const override { return (pt * 96 + 36) / 72; }
    int get_default_font_size() const override { return 16; }
    const litehtml::tchar_t* get_default_font_name() const override { return "System"; }
    void draw_list_marker(litehtml::uint_ptr, const litehtml::list_marker& marker) override {
        auto* context = appkit::GraphicsContext::current();
        if (!context) return;
        context->fill(appkit::BezierPath::ovalInRect(
                          appkit::makeRect(marker.pos.x, marker.pos.y, marker.pos.width, marker.pos.height)),
                      colorOf(marker.color));
    }
    void load_image(const litehtml::tchar_t*, const litehtml::tchar_t*, bool) override {}
    void get_image_size(const litehtml::tchar_t*, const litehtml::tchar_t*, litehtml::size& sz) override {
        sz.width = sz.height = 0;
    }
    void draw_background(litehtml::uint_ptr, const litehtml::background_paint& bg) override {
        auto* context = appkit::GraphicsContext::current();
        if (!context || bg.color.alpha == 0) return;
        const auto& b = bg.clip_box;
        context->fillRect(appkit::makeRect(b.x, b.y, b.width, b.height), colorOf(bg.color),
                          appkit::CompositingOperation::SourceOver);
    }
    void draw_borders(litehtml::uint_ptr, const litehtml::borders& borders, const litehtml::position& p,
                      bool) override {
        auto* context = appkit::GraphicsContext::current();
        if (!context) return;
        auto edge = [&](const litehtml::border& b, appkit::Rect r) {
            if (b.width > 0 && b.style > litehtml::border_style_hidden)
                context->fillRect(r, colorOf(b.color), appkit::CompositingOperation::SourceOver);
        };
        edge(borders.top, appkit::makeRect(p.x, p.y, p.width, borders.top.width));
        edge(borders.bottom,
             appkit::makeRect(p.x, p.y + p.height - borders.bottom.width, p.width, borders.bottom.width));
        edge(borders.left, appkit::makeRect(p.x, p.y, borders.left.width, p.height));
        edge(borders.right, appkit::makeRect(p.x + p.width - borders.right.width, p.y, borders.right.width, p.height));
    }
    void set_caption(const litehtml::tchar_t*) override {}
    void set_base_url(const litehtml::tchar_t*) override {}
    void link(const std::shared_ptr<litehtml::document>&, const litehtml::element::ptr&) override {}
    void on_anchor_click(const litehtml::tchar_t*, const litehtml::element::ptr&) override {}
    void set_cursor(const litehtml::tchar_t*) override {}
    void transform_text(litehtml::tstring& text, litehtml::text_transform tt) override {
        if (tt == litehtml::text_transform_uppercase) std::transform(text.begin(), text.end(), text.begin(), ::toupper);
        if (tt == litehtml::text_transform_lowercase) std::transform(text.begin(), text.end(), text.begin(), ::tolower);
    }
    void import_css(litehtml::tstring&, const litehtml::tstring&, litehtml::tstring&) override {}
    void set_clip(const litehtml::position&, const litehtml::border_radiuses&, bool, bool) override {}
    void del_clip() override {}
    void get_client_rect(litehtml::position& client) const override {
        client.x = client.y = 0;
        client.width = static_cast<int>(view_.bounds().size.width);
        client.height = static_cast<int>(view_.bounds().size.height);
    }
    std::shared_ptr<litehtml::element> create_element(const litehtml::tchar_t*, const litehtml::string_map&,
                                                      const std::shared_ptr<litehtml::document>&) override {
        return nullptr;
    }
    void get_media_features(litehtml::media_features& media) const override {
        media.type = litehtml::media_type_screen;
        media.width = media.device_width = static_cast<int>(view_.bounds().size.width);
        media.height = media.device_height = static_cast<int>(view_.bounds().size.height);
        media.color = 8;
        media.monochrome = 0;
        media.color_index = 256;
        media.resolution = 72;
    }
    void get_language(litehtml::tstring& language, litehtml::tstring& culture) const override {
        language = "en";
        culture = "";
    }

private:
    WebView& view_;
};

// ---- URLs ----

std::string fileURLForPath(const std::string& path) { return path.empty() ? "" : "file://" + path; }

std::string pathForFileURL(const std::string& url) {
    if (url.rfind("file://", 0) == 0) {
        std::string rest = url.substr(7);
        // "file://localhost/path" and "file:///path"
        if (rest.rfind("localhost/", 0) == 0) rest = rest.substr(9);
        return rest.empty() || rest[0] != '/' ? "" : rest;
    }
    return "";
}

namespace {
bool hasScheme(const std::string& url) {
    size_t colon = url.find(':');
    if (colon == std::string::npos || colon == 0) return false;
    for (size_t i = 0; i < colon; ++i) {
        char c = url[i];
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return false;
    }
    return std::isalpha(static_cast<unsigned char>(url[0]));
}
}  // namespace

std::string resolveURL(const std::string& url, const std::string& base) {
    if (url.empty() || hasScheme(url)) return url;
    std::string basePath = base.empty() || base[0] == '/' ? base : pathForFileURL(base);
    if (basePath.empty()) return url;
    if (url[0] == '/') return fileURLForPath(url);
    std::string path = basePath.substr(0, basePath.rfind('/') + 1) + url.substr(0, url.find_first_of("?#"));
    return fileURLForPath(path);
}

// ---- frames ----

std::string WebFrame::filePath() const { return pathForFileURL(url_); }

void WebFrame::loadHTMLString(const std::string& html, const std::string& baseURL) {
    ++generation_;
    load(html, baseURL, 0);
}

void WebFrame::loadRequest(const std::string& url) {
    const std::string path = url.empty() || url[0] == '/' ? url : pathForFileURL(url);
    const unsigned generation = ++generation_;
    std::weak_ptr<objc::Object> view = view_.shared_from_this();
    WebFrame* frame = this;
    ns::DispatchQueue::main()->async([view, frame, generation, path, url] {
        // The frame lives as long as its view; a newer request wins.
        if (view.expired() || frame->generation_ != generation) return;
        if (path.empty()) {
            ns::SystemLog::log("com.apple.WebKit", "load", "not loaded (no file): " + url);
            return;
        }
        frame->loadFile(path, 0);
    });
}

void WebFrame::loadFile(const std::string& path, int depth) {
    ns::Error error;
    auto html =
        ns::readRegularFile(path, ns::ReadOptions{.maxBytes = 8 * ns::ReadLimit::kMiB, .followLinks = true}, &error);
    if (!html) {
        ns::SystemLog::log("com.apple.WebKit", "load", "cannot load " + path);
        return;
    }
    load(*html, fileURLForPath(path), depth);
}

void WebFrame::load(const std::string& html, const std::string& url, int depth) {
    url_ = url;
    document_ = DOMDocument::parse(html);
    context_.clear();
    children_.clear();
    view_.frameLoaded(*this, html);
    auto delegate = view_.frameLoadDelegate();
    if (delegate) delegate->didClearWindowObject(view_, context_, *this);
    if (const std::string title = document_->title(); delegate && !title.empty())
        delegate->didReceiveTitle(view_, title, *this);
    if (view_.javaScriptEnabled()) {
        for (const auto& script : document_->getElementsByTagName("script")) {
            if (script->attribute("src")) {
                ns::SystemLog::log("com.apple.WebKit", "script",
                                   "refused script file " + script->attribute("src").value_or(""));
                continue;
            }
            context_.evaluate(script->textContent());
        }
    }
    if (depth < kMaxFrameDepth) {
        for (const auto& iframe : document_->getElementsByTagName("iframe")) {
            const std::string path = pathForFileURL(resolveURL(iframe->attribute("src").value_or(""), url_));
            if (path.empty()) continue;
            children_.push_back(std::make_unique<WebFrame>(view_, this));
            children_.back()->loadFile(path, depth + 1);
        }
    }
    // A delegate may go away while the scripts run.
    if (auto d = view_.frameLoadDelegate()) d->didFinishLoadForFrame(view_, *this);
}

bool WebFrame::runEventHandler(const DOMNode::Ptr& element, const std::string& event) {
    auto handler = element ? element->attribute("on" + event) : std::nullopt;
    if (!handler || !view_.javaScriptEnabled()) return false;
    return context_.evaluate(*handler, "on" + event);
}

// ---- the view ----

objc::Class WebView::cls() {
    static objc::Class cls = objc::ClassBuilder("WebView", appkit::View::cls()).instancesAre<WebView>().registerClass();
    return cls;
}

std::shared_ptr<WebView> WebView::make(appkit::Rect frame) {
    auto v = objc::createInstance<WebView>(cls());
    v->setFrame(frame);
    return v;
}

WebView::WebView(objc::Class cls) : View(cls), container_(std::make_unique<PageContainer>(*this)) {
    container_->context.load_master_stylesheet(kMasterStyleSheet);
}

WebView::~WebView() { document_.reset(); }

void WebView::frameLoaded(WebFrame& frame, const std::string& html) {
    if (!frame.isMainFrame()) return;
    html_ = html;
    ++loads_;
    pressed_.reset();
    setNeedsDisplay();
}

void WebView::renderIfNeeded() {
    int width = static_cast<int>(bounds().size.width);
    // The DOM may have changed since the last layout (scripts, native callers): lay out afresh then.
    std::string html = frame_.document()->html(kNodeMarker);
    if (html != renderedHTML_ || !document_) {
        renderedHTML_ = std::move(html);
        document_ = litehtml::document::createFromUTF8(renderedHTML_.c_str(), container_.get(), &container_->context);
        renderedWidth_ = -1;
    }
    if (document_ && renderedWidth_ != width) {
        document_->render(std::max(1, width));
        renderedWidth_ = width;
    }
}

int WebView::documentHeight() {
    renderIfNeeded();
    return document_ ? document_->height() : 0;
}

std::shared_ptr<appkit::Image> WebView::imageOfPage(const std::string& html, double width, double minHeight) {
    auto view = make(appkit::makeRect(0, 0, width, minHeight));
    view->mainFrame()->loadHTMLString(html);
    const double height = std::max(minHeight, static_cast<double>(view->documentHeight()) + 16);
    view->setFrame(appkit::makeRect(0, 0, width, height));
    return view->imageOfView();
}

void WebView::resizeSubviewsWithOldSize(appkit::Size oldSize) {
    View::resizeSubviewsWithOldSize(oldSize);
    renderedWidth_ = -1;
}

namespace {

litehtml::element::ptr findMarked(const litehtml::element::ptr& e, const std::string& index) {
    if (!e) return nullptr;
    if (const char* v = e->get_attr(kNodeMarker); v && index == v) return e;
    for (size_t i = 0; i < e->get_children_count(); ++i)
        if (auto found = findMarked(e->get_child(int(i)), index)) return found;
    return nullptr;
}

void collectCheckboxes(const litehtml::element::ptr& e, std::vector<litehtml::element::ptr>& out) {
    if (!e) return;
    const char* tag = e->get_tagName();
    const char* type = e->get_attr("type");
    if (tag && std::string(tag) == "input" && type && std::string(type) == "checkbox" && e->get_attr("checked"))
        out.push_back(e);
    for (size_t i = 0; i < e->get_children_count(); ++i) collectCheckboxes(e->get_child(int(i)), out);
}

}  // namespace

void WebView::drawRect(const appkit::Rect&) {
    auto* context = appkit::GraphicsContext::current();
    if (!context) return;
    context->fillRect(bounds(), appkit::Color::whiteColor());
    renderIfNeeded();
    if (!document_) return;
    litehtml::position clip(0, 0, static_cast<int>(bounds().size.width), static_cast<int>(bounds().size.height));
    document_->draw(0, 0, 0, &clip);
    drawControls();
}

void WebView::drawControls() {
    // A tick in every ticked check box (the box itself comes from the style sheet).
    auto* context = appkit::GraphicsContext::current();
    std::vector<litehtml::element::ptr> boxes;
    collectCheckboxes(document_->root(), boxes);
    cairo_t* cr = context->cairo();
    for (const auto& box : boxes) {
        litehtml::position p = box->get_placement();
        if (p.width <= 0 || p.height <= 0) continue;
        cairo_save(cr);
        cairo_set_source_rgb(cr, 1, 1, 1);
        cairo_set_line_width(cr, 2);
        cairo_move_to(cr, p.x + p.width * 0.2, p.y + p.height * 0.55);
        cairo_line_to(cr, p.x + p.width * 0.42, p.y + p.height * 0.78);
        cairo_line_to(cr, p.x + p.width * 0.82, p.y + p.height * 0.25);
        cairo_stroke(cr);
        cairo_restore(cr);
    }
}

std::optional<appkit::Point> WebView::locationOfElement(const std::string& id) {
    auto element = frame_.document()->getElementById(id);
    if (!element) return std::nullopt;
    auto all = frame_.document()->getElementsByTagName("*");
    auto it = std::find(all.begin(), all.end(), element);
    renderIfNeeded();
    if (!document_ || it == all.end()) return std::nullopt;
    auto laid = findMarked(document_->root(), std::to_string(it - all.begin()));
    if (!laid) return std::nullopt;
    litehtml::position p = laid->get_placement();
    if (p.width <= 0 || p.height <= 0) return std::nullopt;
    return appkit::Point{p.x + p.width / 2.0, p.y + p.height / 2.0};
}

std::optional<appkit::View::ShownDocument> WebView::shownDocument() {
    return ShownDocument{frame_.URL(), frame_.document()->html()};
}

DOMNode::Ptr WebView::elementAtPoint(appkit::Point point) {
    renderIfNeeded();
    if (!document_) return nullptr;
    const int x = static_cast<int>(point.x), y = static_cast<int>(point.y);
    auto hit = document_->root()->get_element_by_point(x, y, x, y);
    for (; hit; hit = hit->parent())
        if (const char* index = hit->get_attr(kNodeMarker)) return frame_.document()->elementAtIndex(std::atoi(index));
    return nullptr;
}

void WebView::mouseDown(const appkit::Event& event) {
    pressed_ = elementAtPoint(convertPointFromView(event.locationInWindow(), nullptr));
}

void WebView::mouseUp(const appkit::Event& event) {
    auto pressed = std::exchange(pressed_, nullptr);
    auto released = elementAtPoint(convertPointFromView(event.locationInWindow(), nullptr));
    if (pressed && pressed == released) clickElement(released);
}

void WebView::clickElement(const DOMNode::Ptr& element) {
    // Disabled controls take no clicks, nor does anything inside them.
    for (auto e = element; e; e = e->parent())
        if ((e->tagName() == "button" || e->tagName() == "input") && e->attribute("disabled")) return;
    if (element->tagName() == "input" && element->attribute("type") == "checkbox")
        element->setProperty("checked", ns::Value(!element->attribute("checked").has_value()));
    setNeedsDisplay();
    std::string href;
    for (auto e = element; e; e = e->parent()) {
        if (e->attribute("onclick")) {
            frame_.runEventHandler(e, "click");
            return;
        }
        if (e->tagName() == "a" && e->attribute("href")) {
            href = *e->attribute("href");
            break;
        }
    }
    if (href.empty() || href[0] == '#') return;
    const std::string url = resolveURL(href, frame_.URL());
    auto policy = policyDelegate();
    if (policy && !policy->decidePolicyForNavigation(*this, NavigationType::LinkClicked, url, frame_)) return;
    // Allowed: only files load; nothing is fetched from a host.
    frame_.loadRequest(url);
}

}  // namespace webkit
