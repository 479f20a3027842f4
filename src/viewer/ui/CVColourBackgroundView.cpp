/*
 * Registers the view's class with the runtime, so that the plain colour can be read and set by
 * message, and paints the view. All painting happens in one drawRect that works from the lowest
 * layer up, each layer covering the one before. The pass reads what the setters stored and changes
 * none of it.
 */
#include "src/viewer/ui/CVColourBackgroundView.h"

#include "platform/appkit/BezierPath.h"
#include "platform/appkit/GraphicsContext.h"
#include "platform/appkit/Image.h"
#include "platform/runtime/ClassBuilder.h"

objc::Class CVColourBackgroundView::cls() {
    static objc::Class cls =
        objc::ClassBuilder("CVColourBackgroundView", appkit::View::cls())
            .instancesAre<CVColourBackgroundView>()
            .method("backgroundColor", [](CVColourBackgroundView* self) { return self->backgroundColor(); })
            .method("setBackgroundColor:",
                    [](CVColourBackgroundView* self, std::optional<appkit::Color> colour) {
                        self->setBackgroundColor(std::move(colour));
                    })
            .registerClass();
    return cls;
}

std::shared_ptr<CVColourBackgroundView> CVColourBackgroundView::make(appkit::Rect frame) {
    auto view = objc::createInstance<CVColourBackgroundView>(cls());
    view->setFrame(frame);
    return view;
}

void CVColourBackgroundView::drawRect(const appkit::Rect& dirty) {
    auto* context = appkit::GraphicsContext::current();
    if (!context) return;
    const appkit::Rect bounds = this->bounds();
    // A gradient needs both of its colours: with one alone the plain colour is used, and without
    // that either nothing is filled.
    if (startingColor_ && endingColor_) {
        // -90 degrees: the starting colour along the top edge of an unflipped view.
        appkit::Gradient(*startingColor_, *endingColor_).drawInRect(bounds, -90);
    } else if (backgroundColor_) {
        // A flat colour can be painted piece by piece; the gradient takes the whole bounds, or its
        // shading would shift with each partial redraw.
        context->fill(appkit::BezierPath::rect(dirty), *backgroundColor_);
    }
    if (backgroundImage_) {
        const appkit::Size size = backgroundImage_->size();
        context->drawImage(*backgroundImage_, appkit::makeRect(0, 0, size.width, size.height));
    }
    if (!borderColor_) return;
    const double w = bounds.width(), h = bounds.height();
    // Borders lie inside the bounds: in a 200 by 50 view a top border of 2 fills (0, 48, 200, 2).
    if (topBorder_ > 0)
        context->fillRect(appkit::makeRect(0, h - topBorder_, w, topBorder_), *borderColor_,
                          appkit::CompositingOperation::SourceOver);
    if (rightBorder_ > 0)
        context->fillRect(appkit::makeRect(w - rightBorder_, 0, rightBorder_, h), *borderColor_,
                          appkit::CompositingOperation::SourceOver);
    if (bottomBorder_ > 0)
        context->fillRect(appkit::makeRect(0, 0, w, bottomBorder_), *borderColor_,
                          appkit::CompositingOperation::SourceOver);
    if (leftBorder_ > 0)
        context->fillRect(appkit::makeRect(0, 0, leftBorder_, h), *borderColor_,
                          appkit::CompositingOperation::SourceOver);
}
