/*
 * Provides a segmented control that paints its segments itself, as two runtime classes built on
 * the AppKit ones. The control holds the count, tags, labels and images; the cell holds only a
 * weak reference to it and locks that each time it needs a tag or something to draw. make() ties
 * the two together and then fills in the tags, so it is the place to start when changing how a
 * control is built.
 */
#include "platform/mail/ui/MessageSegmentedControl.h"

#include "platform/appkit/GraphicsContext.h"
#include "platform/runtime/ClassBuilder.h"
#include "platform/runtime/Send.h"

namespace mail {

objc::Class MessageSegmentedControl::cls() {
    // The selectors forward to the C++ members of the same control, so runtime callers and C++
    // callers see one state. dealloc has an empty body because the C++ destructor releases the
    // members.
    static objc::Class cls =
        objc::ClassBuilder("MessageSegmentedControl", appkit::SegmentedControl::cls())
            .instancesAre<MessageSegmentedControl>()
            .method("selectedSegment", [](MessageSegmentedControl* self) { return self->selectedSegment(); })
            .method("updateTrackingAreas", [](MessageSegmentedControl* self) { self->updateSegmentTrackingAreas(); })
            .method("dealloc", [](MessageSegmentedControl*) {})
            .method("setNeedsDisplay:", [](MessageSegmentedControl* self, bool on) { self->setNeedsDisplay(on); })
            .registerClass();
    return cls;
}

objc::Class MessageSegmentedCell::cls() {
    static objc::Class cls =
        objc::ClassBuilder("MessageSegmentedCell", appkit::SegmentedCell::cls())
            .instancesAre<MessageSegmentedCell>()
            .method("tagForSegment:",
                    [](MessageSegmentedCell* self, int64_t segment) -> int64_t {
                        // The cell does not keep the control alive; once the control is gone, the
                        // tag reads as 0.
                        auto control = self->control.lock();
                        return control ? control->tagForSegment(segment) : 0;
                    })
            // A segment: a light rounded face with a dividing line, and its image or else its label.
            .method("drawSegment:inFrame:withView:",
                    [](MessageSegmentedCell* self, int64_t segment, appkit::Rect frame, std::shared_ptr<objc::Object>) {
                        // There is a current context only while something is being drawn; outside
                        // of that the method does nothing.
                        auto* context = appkit::GraphicsContext::current();
                        if (!context) return;
                        // The face goes first, since the line, image and label are painted over
                        // it.
                        context->fillRect(frame, appkit::Color::calibratedWhite(0.93, 1));
                        // The line takes the last point of the segment's own width: in a frame
                        // from x 0 to 40 it covers 39 to 40.
                        context->fillRect(appkit::makeRect(frame.maxX() - 1, frame.minY(), 1, frame.size.height),
                                          appkit::Color::calibratedWhite(0.7, 1));
                        auto control = self->control.lock();
                        // The range check must come before the index is cast to size_t, where a
                        // negative value would turn huge. A segment that fails it still shows the
                        // face and line painted above.
                        if (!control || segment < 0 || segment >= control->segmentCount()) return;
                        const auto& shown = control->segments()[static_cast<size_t>(segment)];
                        const auto& image = shown.image;
                        // The label is drawn only when there is no image; a segment with both
                        // shows just the image.
                        if (!image) {
                            appkit::TextAttributes a;
                            a.font = appkit::Font::systemFontOfSize(12);
                            appkit::ParagraphStyle ps;
                            ps.alignment = appkit::TextAlignment::Center;
                            // Clipping cuts a label that is too wide instead of wrapping it to a
                            // second line, for which the one-line rectangle below has no room.
                            ps.lineBreakMode = appkit::LineBreakMode::Clipping;
                            a.paragraphStyle = ps;
                            // The paragraph style centres the label across; its height is centred
                            // by hand. With midY 15 and a line height of 16, the text rectangle
                            // starts at y 7.
                            const double lh = a.font->lineHeight();
                            context->drawString(
                                appkit::AttributedString(shown.label, a),
                                appkit::makeRect(frame.minX(), frame.midY() - lh / 2, frame.width(), lh));
                            return;
                        }
                        // The image keeps its own size and is never scaled to the frame. A 20 by
                        // 16 image in a 40 by 30 frame at the origin lands at x 10, y 7.
                        appkit::Size size = image->size();
                        context->drawImage(
                            *image, appkit::makeRect(frame.midX() - size.width / 2, frame.midY() - size.height / 2,
                                                     size.width, size.height));
                    })
            .registerClass();
    return cls;
}

std::shared_ptr<MessageSegmentedControl> MessageSegmentedControl::make(std::vector<int64_t> segmentTags,
                                                                       appkit::Rect frame) {
    auto control = objc::createInstance<MessageSegmentedControl>(cls());
    control->setFrame(frame);
    appkit::setUpSegmentedControl(control, objc::createInstance<MessageSegmentedCell>(MessageSegmentedCell::cls()));
    // The count comes before the tags so that each segment exists when its tag is set. An empty
    // tag list gives a control with no segments, and the loop does not run.
    control->setSegmentCount(static_cast<int64_t>(segmentTags.size()));
    // setTag takes the tag first and the segment index second. Both are int64, so swapping them
    // would still compile. Tags 5 and 7 go to segments 0 and 1.
    for (size_t i = 0; i < segmentTags.size(); ++i) control->setTag(segmentTags[i], static_cast<int64_t>(i));
    return control;
}

}  // namespace mail
