/*
 * Two small clickable views and the helper they share for sending an action. The tags view runs
 * its own event loop from press to release and acts on the release, while the text field acts on
 * the press. Both end in sendAction(), which quietly drops an action it cannot deliver.
 */
#include "src/viewer/strip/ui/CVComposerStripViews.h"

#include "platform/appkit/Event.h"
#include "platform/appkit/EventQueue.h"
#include "platform/runtime/ClassBuilder.h"
#include "platform/runtime/Send.h"

namespace {

void sendAction(objc::Object* target, const std::string& action, objc::Object* sender) {
    if (!target || action.empty() || !objc::respondsToSelector(target, action)) return;
    objc::send<void, objc::Object*>(target, action, static_cast<objc::Object*>(sender));
}

}  // namespace

objc::Class CVComposerTagsView::cls() {
    static objc::Class cls = objc::ClassBuilder("CVComposerTagsView", CVColourBackgroundView::cls())
                                 .instancesAre<CVComposerTagsView>()
                                 .registerClass();
    return cls;
}

std::shared_ptr<CVComposerTagsView> CVComposerTagsView::make(appkit::Rect frame) {
    auto view = objc::createInstance<CVComposerTagsView>(cls());
    view->setFrame(frame);
    return view;
}

void CVComposerTagsView::setTarget(objc::Object* target) {
    // weak_from_this() is empty for an object that no shared_ptr owns yet, so a target must be
    // fully created before it is set here.
    target_ = target ? target->weak_from_this() : std::weak_ptr<objc::Object>();
}

void CVComposerTagsView::mouseDown(const appkit::Event&) {
    auto self = shared_from_this();  // the action may close the window that holds the strip
    setBackgroundColor(pressedColour());
    const auto window = this->window();
    const uint64_t mask = appkit::eventMaskFromType(appkit::EventType::LeftMouseUp) |
                          appkit::eventMaskFromType(appkit::EventType::LeftMouseDragged);
    // Drags only recolour the view, so moving out and back in before the release still sends the
    // action.
    while (auto event = appkit::nextEventMatchingMask(mask, window.get())) {
        const appkit::Point p = convertPointFromView(event->locationInWindow(), nullptr);
        const bool inside = bounds().contains(p);
        if (event->type() == appkit::EventType::LeftMouseDragged) {
            setBackgroundColor(inside ? pressedColour() : appkit::Color::whiteColor());
            continue;
        }
        if (inside) sendAction(target(), action_, this);
        break;
    }
    // Reached on each way out of the loop, also after the action has run, hence the reference held
    // in self.
    setBackgroundColor(appkit::Color::whiteColor());
}

objc::Class CVTextField::cls() {
    static objc::Class cls =
        objc::ClassBuilder("CVTextField", appkit::TextField::cls()).instancesAre<CVTextField>().registerClass();
    return cls;
}

std::shared_ptr<CVTextField> CVTextField::make(std::string text) {
    auto field = objc::createInstance<CVTextField>(cls());
    field->setStringValue(std::move(text));
    return field;
}

// The base class is not called, which is what keeps the press from starting an edit.
void CVTextField::mouseDown(const appkit::Event&) { sendAction(target(), action(), this); }
