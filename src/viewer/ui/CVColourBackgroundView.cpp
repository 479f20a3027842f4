#include "src/viewer/ui/CVColourBackgroundView.h"

#include "platform/appkit/BezierPath.h"
#include "platform/appkit/GraphicsContext.h"
#include "platform/runtime/ClassBuilder.h"

objc::Class CVColourBackgroundView::cls() {
    static objc::Class cls = objc::ClassBuilder("CVColourBackgroundView", appkit::View::cls())
                                 .instancesAre<CVColourBackgroundView>()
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
    if (!context || !backgroundColor_) return;
    context->fill(appkit::BezierPath::rect(dirty), *backgroundColor_);
}
