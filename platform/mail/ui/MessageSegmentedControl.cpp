#include "platform/mail/ui/MessageSegmentedControl.h"

#include "platform/appkit/GraphicsContext.h"
#include "platform/runtime/ClassBuilder.h"
#include "platform/runtime/Send.h"

namespace mail {

objc::Class MessageSegmentedControl::cls() {
    static objc::Class cls =
        objc::ClassBuilder("MessageSegmentedControl", appkit::View::cls())
            .instancesAre<MessageSegmentedControl>()
            .method("selectedSegment", [](MessageSegmentedControl* self) { return self->selectedSegment; })
            .method("updateTrackingAreas", [](MessageSegmentedControl*) {})
            .method("dealloc", [](MessageSegmentedControl*) {})
            .method("setNeedsDisplay:", [](MessageSegmentedControl* self, bool on) { self->setNeedsDisplay(on); })
            .registerClass();
    return cls;
}

objc::Class MessageSegmentedCell::cls() {
    static objc::Class cls =
        objc::ClassBuilder("MessageSegmentedCell", "NSObject")
            .instancesAre<MessageSegmentedCell>()
            .method("tagForSegment:",
                    [](MessageSegmentedCell* self, int64_t segment) -> int64_t {
                        auto control = self->control.lock();
                        if (!control || segment < 0 || segment >= static_cast<int64_t>(control->segmentTags.size()))
                            return 0;
                        return control->segmentTags[static_cast<size_t>(segment)];
                    })
            // A segment: a light rounded face with a dividing line.
            .method("drawSegment:inFrame:withView:",
                    [](MessageSegmentedCell*, int64_t, appkit::Rect frame, std::shared_ptr<objc::Object>) {
                        auto* context = appkit::GraphicsContext::current();
                        if (!context) return;
                        context->fillRect(frame, appkit::Color::calibratedWhite(0.93, 1));
                        context->fillRect(appkit::makeRect(frame.maxX() - 1, frame.minY(), 1, frame.size.height),
                                          appkit::Color::calibratedWhite(0.7, 1));
                    })
            .registerClass();
    return cls;
}

std::shared_ptr<MessageSegmentedControl> MessageSegmentedControl::make(std::vector<int64_t> segmentTags,
                                                                       appkit::Rect frame) {
    auto control = objc::createInstance<MessageSegmentedControl>(cls());
    control->setFrame(frame);
    control->segmentTags = std::move(segmentTags);
    control->cell = objc::createInstance<MessageSegmentedCell>(MessageSegmentedCell::cls());
    control->cell->control = control;
    return control;
}

appkit::Rect MessageSegmentedControl::frameOfSegment(int64_t segment) const {
    const double width = segmentTags.empty() ? 0 : bounds().size.width / static_cast<double>(segmentTags.size());
    return appkit::makeRect(width * static_cast<double>(segment), 0, width, bounds().size.height);
}

void MessageSegmentedControl::drawRect(const appkit::Rect&) {
    for (int64_t i = 0; i < static_cast<int64_t>(segmentTags.size()); ++i)
        objc::send(cell, "drawSegment:inFrame:withView:", i, frameOfSegment(i),
                   std::static_pointer_cast<objc::Object>(shared_from_this()));
}

}  // namespace mail
