#include "platform/webkit/WebView.h"

#include <cairo.h>
#include <litehtml.h>

#include <algorithm>
#include <cmath>

#include "platform/appkit/GraphicsContext.h"
#include "platform/appkit/Text.h"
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
)";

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
    int pt_to_px(int pt) const override { return pt; }  // 72 dots per inch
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

void WebFrame::loadHTMLString(const std::string& html, const std::string&) { view_.load(html); }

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

void WebView::load(const std::string& html) {
    html_ = html;
    ++loads_;
    document_ = litehtml::document::createFromUTF8(html.c_str(), container_.get(), &container_->context);
    renderedWidth_ = -1;
    setNeedsDisplay();
}

void WebView::renderIfNeeded() {
    int width = static_cast<int>(bounds().size.width);
    if (document_ && renderedWidth_ != width) {
        document_->render(std::max(1, width));
        renderedWidth_ = width;
    }
}

int WebView::documentHeight() {
    renderIfNeeded();
    return document_ ? document_->height() : 0;
}

void WebView::resizeSubviewsWithOldSize(appkit::Size oldSize) {
    View::resizeSubviewsWithOldSize(oldSize);
    renderedWidth_ = -1;
}

void WebView::drawRect(const appkit::Rect&) {
    auto* context = appkit::GraphicsContext::current();
    if (!context) return;
    context->fillRect(bounds(), appkit::Color::whiteColor());
    renderIfNeeded();
    if (!document_) return;
    litehtml::position clip(0, 0, static_cast<int>(bounds().size.width), static_cast<int>(bounds().size.height));
    document_->draw(0, 0, 0, &clip);
}

}  // namespace webkit
