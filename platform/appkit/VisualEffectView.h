#pragma once
// A visual-effect view ("NSVisualEffectView"), headless: a plain area of a material's shade (the
// thin separators of a toolbar-like row are such views, 1 pt wide). It can be archived into a
// property list and made again from it, which is how a copy of one is made.
#include <memory>

#include "platform/appkit/View.h"
#include "platform/foundation/Value.h"

namespace appkit {

class VisualEffectView : public View {
public:
    static objc::Class cls();  // "NSVisualEffectView"
    static std::shared_ptr<VisualEffectView> make(Rect frame = {});
    explicit VisualEffectView(objc::Class cls) : View(cls) {}

    // 0 the default material; higher numbers are darker shades.
    long material() const { return material_; }
    void setMaterial(long material) { material_ = material; }

    // The view's own state (class, frame, mask, material, identifier, hidden), without its
    // subviews, superview or constraints.
    ns::Dictionary archive() const;
    // A new view from an archive; none when the archive is not one of this class.
    static std::shared_ptr<VisualEffectView> unarchive(const ns::Dictionary& archive);

    void drawRect(const Rect& dirty) override;

private:
    long material_ = 0;
};

}  // namespace appkit
