/*
 * Fills the view with a flat grey worked out from the material number, and writes the view's own
 * state to a dictionary from which a new view can be made. unarchive tests the type of each value
 * before applying it, so a missing or mistyped key leaves the new view's own setting in place. The
 * keys and the order of the frame's numbers must agree between the two.
 */
#include "platform/appkit/VisualEffectView.h"

#include <algorithm>

#include "platform/appkit/GraphicsContext.h"
#include "platform/runtime/ClassBuilder.h"

namespace appkit {

objc::Class VisualEffectView::cls() {
    // The static registers the class once. Its parent is fetched by View::cls(), so that class is
    // registered before this one.
    static objc::Class cls =
        objc::ClassBuilder("NSVisualEffectView", View::cls()).instancesAre<VisualEffectView>().registerClass();
    return cls;
}

std::shared_ptr<VisualEffectView> VisualEffectView::make(Rect frame) {
    auto view = objc::createInstance<VisualEffectView>(cls());
    view->setFrame(frame);
    return view;
}

ns::Dictionary VisualEffectView::archive() const {
    const Rect& f = frame();
    return {{"class", ns::Value(objc::class_getName(objc::object_getClass(this)))},
            {"frame", ns::Value(ns::Array{ns::Value(f.origin.x), ns::Value(f.origin.y), ns::Value(f.size.width),
                                          ns::Value(f.size.height)})},
            {"autoresizingMask", ns::Value(static_cast<int64_t>(autoresizingMask()))},
            {"translatesAutoresizingMask", ns::Value(translatesAutoresizingMaskIntoConstraints())},
            {"material", ns::Value(static_cast<int64_t>(material_))},
            {"identifier", ns::Value(identifier())},
            {"hidden", ns::Value(isHidden())}};
}

std::shared_ptr<VisualEffectView> VisualEffectView::unarchive(const ns::Dictionary& archive) {
    // A missing key gives a default value, which the type tests below then pass over.
    auto at = [&](const char* key) {
        auto it = archive.find(key);
        return it == archive.end() ? ns::Value() : it->second;
    };
    const ns::Value className = at("class");
    objc::Class cls = objc::objc_getClass(className.isString() ? className.asString() : "");
    // Subclasses are accepted, and the test comes before an instance is made, so no object of an
    // unrelated class is created here.
    if (!cls || !objc::class_isSubclassOf(cls, VisualEffectView::cls())) return nullptr;
    auto view = std::dynamic_pointer_cast<VisualEffectView>(objc::class_createInstance(cls));
    if (!view) return nullptr;
    const ns::Value frame = at("frame");
    if (frame.isArray() && frame.asArray().size() == 4) {
        const auto& f = frame.asArray();
        view->setFrame(makeRect(f[0].asReal(), f[1].asReal(), f[2].asReal(), f[3].asReal()));
    }
    if (at("autoresizingMask").isNumber())
        view->setAutoresizingMask(static_cast<unsigned>(at("autoresizingMask").asInteger()));
    if (at("translatesAutoresizingMask").isBool())
        view->setTranslatesAutoresizingMaskIntoConstraints(at("translatesAutoresizingMask").asBool());
    if (at("material").isNumber()) view->material_ = static_cast<long>(at("material").asInteger());
    if (const ns::Value identifier = at("identifier"); identifier.isString())
        view->setIdentifier(identifier.asString());
    if (at("hidden").isBool()) view->setHidden(at("hidden").asBool());
    return view;
}

void VisualEffectView::drawRect(const Rect& dirty) {
    auto* context = GraphicsContext::current();
    if (!context) return;
    // Material 0 gives 0.78 and material 3 gives 0.48. From 8 up the result would be negative
    // (0.78 - 0.8) and is held at 0, black; a material of -3 would give 1.08 and is held at 1,
    // white.
    const double shade = std::clamp(0.78 - 0.1 * static_cast<double>(material_), 0.0, 1.0);
    context->fillRect(bounds(), Color::calibratedWhite(shade, 1));
}

}  // namespace appkit
