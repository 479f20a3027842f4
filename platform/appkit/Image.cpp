/*
 * Holds images as ARGB32 cairo surfaces with a size in points, and loads, copies, names, samples
 * and writes them. The images built here come from make, which fixes the pixel format that pixelAt
 * decodes. A process-wide registry, guarded by one mutex, maps names to shared images. Shapes are
 * painted through the nested Drawing, which turns cairo's top-left coordinates into a lower-left
 * origin and marks the surface dirty when it is destroyed.
 */
#include "platform/appkit/Image.h"

#include <cairo.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <mutex>

#include "platform/foundation/FileManager.h"

namespace appkit {

namespace {

std::mutex& registryMutex() {
    static std::mutex mutex;
    return mutex;
}
// Registered images are kept for the life of the process, as the toolkit keeps named images.
std::map<std::string, std::shared_ptr<Image>>& registry() {
    // Callers hold registryMutex while they use the map. It is never deleted, so it stays usable
    // during static destruction.
    static auto* images = new std::map<std::string, std::shared_ptr<Image>>();
    return *images;
}

// Rounds up so that a fractional size still fits, while the small subtraction absorbs rounding
// noise: 8.2 gives 9, but 8.0000000001 stays 8.
int pixelsFor(double points) { return points <= 0 ? 0 : static_cast<int>(std::ceil(points - 1e-9)); }

// The platform's own named images that the toolkit draws itself: the add and remove templates
// (black on clear, 8 by 8 points; a control tints a template as it draws it).
std::shared_ptr<Image> systemImage(const std::string& name) {
    const bool add = name == "NSAddTemplate";
    if (!add && name != "NSRemoveTemplate") return nullptr;
    auto image = Image::make({8, 8});
    {
        // The inner scope ends the drawing, and so marks the surface dirty, before the image is
        // handed out.
        Image::Drawing drawing(*image);
        // Each bar covers 3 to 5 of the 8 points, leaving three on either side, so the sign is
        // centred.
        drawing.fillRect(makeRect(0, 3, 8, 2), Color::blackColor());
        if (add) drawing.fillRect(makeRect(3, 0, 2, 8), Color::blackColor());
    }
    return image;
}

}  // namespace

// Takes over the caller's reference to the surface, which the destructor gives up.
Image::Image(Size size, cairo_surface_t* surface) : size_(size), surface_(surface) {}

Image::~Image() { cairo_surface_destroy(surface_); }

std::shared_ptr<Image> Image::make(Size size) {
    if (size.width < 0) size.width = 0;
    if (size.height < 0) size.height = 0;
    cairo_surface_t* surface =
        cairo_image_surface_create(CAIRO_FORMAT_ARGB32, pixelsFor(size.width), pixelsFor(size.height));
    // The size keeps its fractional points while the surface has whole pixels, so the two can
    // differ.
    return std::shared_ptr<Image>(new Image(size, surface));
}

std::shared_ptr<Image> Image::imageWithContentsOfFile(const std::string& path) {
    cairo_surface_t* loaded = cairo_image_surface_create_from_png(path.c_str());
    // On failure cairo returns an error surface rather than null, so the status is what tells, and
    // that surface is destroyed too.
    if (cairo_surface_status(loaded) != CAIRO_STATUS_SUCCESS) {
        cairo_surface_destroy(loaded);
        return nullptr;
    }
    const int width = cairo_image_surface_get_width(loaded);
    const int height = cairo_image_surface_get_height(loaded);
    auto image = make({static_cast<double>(width), static_cast<double>(height)});
    // Bring every PNG (grey, RGB without alpha) into the one ARGB32 form.
    cairo_t* cr = cairo_create(image->surface_);
    cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
    cairo_set_source_surface(cr, loaded, 0, 0);
    cairo_paint(cr);
    cairo_destroy(cr);
    cairo_surface_destroy(loaded);
    return image;
}

std::shared_ptr<Image> Image::imageNamed(const std::string& name) {
    {
        std::lock_guard<std::mutex> lock(registryMutex());
        auto it = registry().find(name);
        if (it != registry().end()) return it->second;
    }
    auto image = systemImage(name);
    if (!image) return nullptr;
    std::lock_guard<std::mutex> lock(registryMutex());
    // The lock is not held while the image is drawn, so two threads may each build one. The first
    // to be inserted wins and both callers get it.
    auto [it, inserted] = registry().emplace(name, image);
    if (inserted) image->name_ = name;
    return it->second;
}

// An empty name only unregisters the image. A name held by another image gives false and changes
// nothing, while setting the present name again succeeds.
bool Image::setName(const std::string& name) {
    std::lock_guard<std::mutex> lock(registryMutex());
    auto& images = registry();
    if (!name.empty()) {
        auto it = images.find(name);
        if (it != images.end() && it->second.get() != this) return false;
    }
    // Erasing drops the registry's reference, so the caller must hold a shared pointer of its own
    // across this call.
    if (!name_.empty()) images.erase(name_);
    name_ = name;
    if (!name.empty()) images[name] = shared_from_this();
    return true;
}

int Image::pixelsWide() const { return cairo_image_surface_get_width(surface_); }
int Image::pixelsHigh() const { return cairo_image_surface_get_height(surface_); }

// The name is not carried over, and the copy is not registered.
std::shared_ptr<Image> Image::copy() const {
    auto other = make(size_);
    cairo_surface_flush(surface_);
    cairo_t* cr = cairo_create(other->surface_);
    cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
    cairo_set_source_surface(cr, surface_, 0, 0);
    cairo_paint(cr);
    cairo_destroy(cr);
    return other;
}

bool Image::writePNG(const std::string& path, std::string* why) const {
    cairo_surface_flush(surface_);
    std::string bytes;
    auto append = [](void* closure, const unsigned char* data, unsigned int length) {
        static_cast<std::string*>(closure)->append(reinterpret_cast<const char*>(data), length);
        return CAIRO_STATUS_SUCCESS;
    };
    // The PNG is encoded into memory first, so an encoding failure returns before the file is
    // touched.
    const cairo_status_t status = cairo_surface_write_to_png_stream(surface_, append, &bytes);
    if (status != CAIRO_STATUS_SUCCESS) {
        if (why) *why = cairo_status_to_string(status);
        return false;
    }
    ns::Error error;
    if (ns::writeFileAtomically(path, bytes, &error)) return true;
    // The file system's reason alone: the caller names the file.
    if (why) *why = error.domain == ns::kPOSIXErrorDomain ? std::strerror(static_cast<int>(error.code)) : error.message;
    return false;
}

Pixel Image::pixelAt(int x, int y) const {
    const int width = pixelsWide(), height = pixelsHigh();
    if (x < 0 || y < 0 || x >= width || y >= height) return {};
    cairo_surface_flush(surface_);
    const unsigned char* data = cairo_image_surface_get_data(surface_);
    const int stride = cairo_image_surface_get_stride(surface_);
    // Callers count y from the bottom, while surface rows run from the top: in an image 10 pixels
    // high, y 0 reads row 9.
    const int row = height - 1 - y;
    // An ARGB32 pixel is a native-endian 32-bit word with alpha in its top byte. Rows are stepped
    // by the stride, which may exceed four bytes times the width.
    const uint32_t argb = *reinterpret_cast<const uint32_t*>(data + row * stride + x * 4);
    const unsigned a = argb >> 24;
    // Alpha is the divisor below, so zero must leave here.
    if (a == 0) return {};
    auto straight = [a](unsigned premultiplied) {
        // Undoes the premultiplied alpha with rounding: alpha 128 and a stored 64 give (16320 +
        // 64) / 128 = 128. The cap covers a component larger than its alpha.
        return static_cast<uint8_t>(std::min(255u, (premultiplied * 255 + a / 2) / a));
    };
    return {straight((argb >> 16) & 0xff), straight((argb >> 8) & 0xff), straight(argb & 0xff),
            static_cast<uint8_t>(a)};
}

// ---- Drawing ----

Image::Drawing::Drawing(Image& image) : image_(image), cr_(cairo_create(image.surface_)) {}

Image::Drawing::~Drawing() {
    cairo_destroy(cr_);
    cairo_surface_mark_dirty(image_.surface_);
}

void Image::Drawing::flip() {
    // Starting from the identity keeps repeated calls from adding up.
    cairo_identity_matrix(cr_);
    cairo_translate(cr_, 0, image_.pixelsHigh());
    cairo_scale(cr_, 1, -1);
}

void Image::Drawing::setColor(const Color& color) {
    // A colour with no calibrated RGB form is drawn black.
    const Color rgb = color.usingCalibratedRGB().value_or(Color::blackColor());
    cairo_set_source_rgba(cr_, rgb.redComponent(), rgb.greenComponent(), rgb.blueComponent(), rgb.alphaComponent());
}

void Image::Drawing::fillRect(Rect rect, const Color& color) {
    cairo_save(cr_);
    flip();
    setColor(color);
    cairo_set_operator(cr_, CAIRO_OPERATOR_SOURCE);
    cairo_rectangle(cr_, rect.origin.x, rect.origin.y, rect.size.width, rect.size.height);
    cairo_fill(cr_);
    cairo_restore(cr_);
}

void Image::Drawing::frameRect(Rect rect, const Color& color) {
    cairo_save(cr_);
    flip();
    setColor(color);
    cairo_set_operator(cr_, CAIRO_OPERATOR_SOURCE);
    const double x = rect.origin.x, y = rect.origin.y, w = rect.size.width, h = rect.size.height;
    // The band between the rectangle and the rectangle inset by one point; a rectangle too small
    // for an inside is filled whole.
    cairo_set_fill_rule(cr_, CAIRO_FILL_RULE_EVEN_ODD);
    cairo_rectangle(cr_, x, y, w, h);
    // At 3 by 3 the hole is 1 by 1; at 2 by 2 it would be empty, and below that its size would be
    // negative.
    if (w > 2 && h > 2) cairo_rectangle(cr_, x + 1, y + 1, w - 2, h - 2);
    cairo_fill(cr_);
    cairo_restore(cr_);
}

namespace {
void ovalPath(cairo_t* cr, Rect rect) {
    // Scaling by zero would put the cairo context into an error state. With no path added, the
    // caller's fill or stroke draws nothing.
    if (rect.size.width <= 0 || rect.size.height <= 0) return;
    cairo_save(cr);
    cairo_translate(cr, rect.origin.x + rect.size.width / 2, rect.origin.y + rect.size.height / 2);
    cairo_scale(cr, rect.size.width / 2, rect.size.height / 2);
    cairo_new_sub_path(cr);
    cairo_arc(cr, 0, 0, 1, 0, 2 * M_PI);
    cairo_close_path(cr);
    // The path survives the restore, but the ellipse's scale does not, so a later stroke has the
    // same width all round.
    cairo_restore(cr);
}
}  // namespace

void Image::Drawing::fillOval(Rect rect, const Color& color) {
    cairo_save(cr_);
    flip();
    setColor(color);
    ovalPath(cr_, rect);
    // No operator is set here, so under cairo's default a translucent oval blends over what is
    // there, unlike fillRect.
    cairo_fill(cr_);
    cairo_restore(cr_);
}

void Image::Drawing::strokeOval(Rect rect, const Color& color, double lineWidth) {
    cairo_save(cr_);
    flip();
    setColor(color);
    ovalPath(cr_, rect);
    cairo_set_line_width(cr_, lineWidth);  // set in device space: the flip keeps scale 1
    cairo_stroke(cr_);
    cairo_restore(cr_);
}

void Image::Drawing::drawImage(const Image& other, Point at) {
    cairo_surface_flush(other.surface_);
    cairo_save(cr_);
    cairo_identity_matrix(cr_);
    // Device (top-left) position of the other image's top-left corner.
    const double x = at.x;
    // With this image 20 pixels high and the other 5 high at y 3, its top edge is 20 - 8 = 12 rows
    // down.
    const double y = image_.pixelsHigh() - (at.y + other.pixelsHigh());
    cairo_set_operator(cr_, CAIRO_OPERATOR_SOURCE);
    cairo_rectangle(cr_, x, y, other.pixelsWide(), other.pixelsHigh());
    // The Source operator replaces everything within the clip, so the clip is narrowed to the
    // other image's area. Its transparent pixels overwrite what lies there too.
    cairo_clip(cr_);
    cairo_set_source_surface(cr_, other.surface_, x, y);
    cairo_paint(cr_);
    cairo_restore(cr_);
}

}  // namespace appkit
