/*
 * Finds images by name, loading them from the plug-in bundle when needed, and cuts a rectangle out
 * of an image.
 */
#include "src/foundation/ui/CVImageCategories.h"

#include <mutex>

#include "platform/foundation/Bundle.h"
#include "src/foundation/settings/CVPluginBundle.h"

std::shared_ptr<appkit::Image> CVbundleImageNamed(const std::string& name) {
    if (name.empty()) return nullptr;
    if (auto image = appkit::Image::imageNamed(name)) return image;
    // Serialised so two first look-ups of one name register a single image.
    static std::mutex mutex;
    std::lock_guard<std::mutex> lock(mutex);
    // Asked again under the lock, because another thread may have registered the name since the
    // first look-up.
    if (auto image = appkit::Image::imageNamed(name)) return image;
    auto bundle = ns::Bundle::bundleWithPath(CVPluginBundlePath());
    if (!bundle) return nullptr;
    const std::string path = bundle->pathForResource(name, "png");
    if (path.empty()) return nullptr;
    auto image = appkit::Image::imageWithContentsOfFile(path);
    if (!image) return nullptr;
    // setName refuses a name that is already taken, so the image holding it is returned instead.
    if (!image->setName(name)) return appkit::Image::imageNamed(name);
    return image;
}

std::shared_ptr<appkit::Image> imageCroppedToRect(const appkit::Image& image, appkit::Rect rect) {
    auto cropped = appkit::Image::make(rect.size);
    appkit::Image::Drawing drawing(*cropped);
    // Shifting by the negated origin brings the rectangle's corner to 0,0: for an origin of 10,5
    // the image is drawn at -10,-5.
    drawing.drawImage(image, {-rect.origin.x, -rect.origin.y});
    return cropped;
}
