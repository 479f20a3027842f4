/*
 * Draws small colour images and wraps them as text attachments for inline text. Each attachment
 * form has a cache of its own, which cachedAttachment asks before it draws anything. The two bar
 * forms share swatchWithSize and differ in height, while the dot does its own drawing.
 */
#include "src/foundation/ui/CVColorSwatches.h"

#include <algorithm>

#include "platform/foundation/Cache.h"

namespace {

using AttachmentCache = ns::Cache<appkit::Color, std::shared_ptr<appkit::TextAttachment>>;
constexpr size_t kSwatchCacheLimit = 20;

AttachmentCache& fontSizeBarCache() {
    // Made with new and never deleted, so the cache can still be used by code that runs while
    // statics are destroyed at exit.
    static auto* cache = new AttachmentCache(kSwatchCacheLimit);
    return *cache;
}
AttachmentCache& smallBarCache() {
    static auto* cache = new AttachmentCache(kSwatchCacheLimit);
    return *cache;
}
AttachmentCache& projectDotCache() {
    static auto* cache = new AttachmentCache(kSwatchCacheLimit);
    return *cache;
}

const appkit::Color& outlineColor() {
    static const appkit::Color color = appkit::Color::calibratedWhite(0.3, 1.0);
    return color;
}

std::shared_ptr<appkit::TextAttachment> attach(std::shared_ptr<appkit::Image> image) {
    return std::make_shared<appkit::TextAttachment>(std::make_shared<appkit::TextAttachmentCell>(std::move(image)));
}

// draw is called only when the colour is not found. Callers get the cached attachment itself, so a
// change to it shows wherever that attachment is used.
template <class Draw>
std::shared_ptr<appkit::TextAttachment> cachedAttachment(AttachmentCache& cache, const appkit::Color& color,
                                                         Draw draw) {
    if (auto found = cache.objectForKey(color)) return *found;
    auto attachment = attach(draw());
    cache.setObject(attachment, color);
    return attachment;
}

}  // namespace

double CVSystemFontCapHeight(double fontSize) { return fontSize * 0.705; }

std::shared_ptr<appkit::Image> swatchWithSize(const appkit::Color& color, appkit::Size size) {
    auto image = appkit::Image::make(size);
    appkit::Image::Drawing drawing(*image);
    // In an image 20 wide the bar runs from x 4 to 16, so it is 12 wide.
    const appkit::Rect bar = appkit::makeRect(4, 0, size.width - 8, size.height);
    drawing.fillRect(bar, color);
    drawing.frameRect(bar, outlineColor());
    return image;
}

std::shared_ptr<appkit::TextAttachment> textAttachmentSwatch(const appkit::Color& color) {
    return cachedAttachment(smallBarCache(), color, [&] { return swatchWithSize(color, {20, 9}); });
}

std::shared_ptr<appkit::TextAttachment> textAttachmentSwatchForFontSize(const appkit::Color& color, double fontSize) {
    return cachedAttachment(fontSizeBarCache(), color, [&] {
        // A font size of 13 gives a height of 13 × 0.705 = 9.165.
        return swatchWithSize(color, {20, CVSystemFontCapHeight(fontSize)});
    });
}

std::shared_ptr<appkit::TextAttachment> projectSwatch(const appkit::Color& color) {
    return cachedAttachment(projectDotCache(), color, [&] {
        const double width = 14, height = 9;
        // d is min(9, 10) = 9, which puts the dot's left edge at 10 / 2 - 4.5 = 0.5 and its bottom
        // at 0, and leaves 4.5 points free on the right.
        const double d = std::min(height, width - 4);
        const appkit::Rect dot = appkit::makeRect((width - 4) / 2 - d / 2, height / 2 - d / 2, d, d);
        auto image = appkit::Image::make({width, height});
        appkit::Image::Drawing drawing(*image);
        drawing.fillOval(dot, color);
        // A stroke lies half on each side of its path, so the oval is inset by half a point all
        // round to keep the 1-point ring inside the filled dot.
        drawing.strokeOval(appkit::makeRect(dot.origin.x + 0.5, dot.origin.y + 0.5, d - 1, d - 1), outlineColor(), 1.0);
        return image;
    });
}
