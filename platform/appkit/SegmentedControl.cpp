/*
 * A row of segments whose state lives in the control, while a cell object draws them. Geometry,
 * drawing and the mapping from tracking area to segment are sent as runtime messages, so a runtime
 * class that replaces those methods changes hit testing, hovering and display together. A mouse
 * press is remembered in mouseDown() and becomes a click in mouseUp(), which selects the segment
 * and sends the action to the target. Segments are addressed by index, and -1 means none for the
 * selection, the hover and the press.
 */
#include "platform/appkit/SegmentedControl.h"

#include <algorithm>

#include "platform/appkit/Event.h"
#include "platform/appkit/GraphicsContext.h"
#include "platform/appkit/Text.h"
#include "platform/runtime/ClassBuilder.h"
#include "platform/runtime/Send.h"

namespace appkit {

// The cell holds no segment data: it asks its control through a weak reference. Once the control
// is gone, reading a tag gives 0, and setting a tag or drawing does nothing.
objc::Class SegmentedCell::cls() {
    static objc::Class cls =
        objc::ClassBuilder("NSSegmentedCell", "NSObject")
            .instancesAre<SegmentedCell>()
            .method("tagForSegment:",
                    [](SegmentedCell* self, int64_t segment) -> int64_t {
                        auto control = self->control.lock();
                        return control ? control->tagForSegment(segment) : 0;
                    })
            .method("setTag:forSegment:",
                    [](SegmentedCell* self, int64_t tag, int64_t segment) {
                        if (auto control = self->control.lock()) control->setTag(tag, segment);
                    })
            // A light face, the segment's image or label in the middle, a dividing line at its right.
            .method("drawSegment:inFrame:withView:",
                    [](SegmentedCell* self, int64_t segment, Rect frame, std::shared_ptr<objc::Object>) {
                        auto* context = GraphicsContext::current();
                        auto control = self->control.lock();
                        // The index comes from a runtime caller and is used directly on the vector
                        // below, so it has to be checked here.
                        if (!context || !control || segment < 0 || segment >= control->segmentCount()) return;
                        const auto& s = control->segments()[static_cast<size_t>(segment)];
                        bool selected = control->selectedSegment() == segment;
                        context->fillRect(frame, Color::calibratedWhite(selected ? 0.8 : 0.95, 1));
                        context->fillRect(makeRect(frame.maxX() - 1, frame.minY(), 1, frame.size.height),
                                          Color::calibratedWhite(0.7, 1));
                        // Used as the image's opacity and as the label's alpha, so a disabled
                        // segment looks faded in either form.
                        double fraction = s.enabled ? 1 : 0.4;
                        // An image takes precedence over a label. It is drawn at its own size
                        // around the segment's centre and is not scaled to fit.
                        if (s.image) {
                            Size size = s.image->size();
                            context->drawImage(*s.image,
                                               makeRect(frame.midX() - size.width / 2, frame.midY() - size.height / 2,
                                                        size.width, size.height),
                                               fraction);
                        } else if (!s.label.empty()) {
                            TextAttributes a;
                            ParagraphStyle ps;
                            ps.alignment = TextAlignment::Center;
                            ps.lineBreakMode = LineBreakMode::Clipping;
                            a.paragraphStyle = ps;
                            a.foregroundColor = Color::calibratedWhite(0, fraction);
                            a.font = Font::systemFontOfSize(12);
                            // A rectangle one line high around the middle centres the text
                            // vertically, since the paragraph style centres it only horizontally.
                            double lh = a.font->lineHeight();
                            context->drawString(AttributedString(s.label, a),
                                                makeRect(frame.minX(), frame.midY() - lh / 2, frame.size.width, lh));
                        }
                    })
            .registerClass();
    return cls;
}

// Puts the control's operations within reach of runtime messages. The two methods with a leading
// underscore hold the default geometry and tracking lookup; rectForSegment() and
// segmentForTrackingNumber() reach them by message rather than directly, so a replacement takes
// effect inside this class too.
objc::Class SegmentedControl::cls() {
    static objc::Class cls =
        objc::ClassBuilder("NSSegmentedControl", View::cls())
            .instancesAre<SegmentedControl>()
            .method("segmentCount", [](SegmentedControl* self) { return self->segmentCount(); })
            .method("setSegmentCount:", [](SegmentedControl* self, int64_t n) { self->setSegmentCount(n); })
            .method("widthForSegment:", [](SegmentedControl* self, int64_t i) { return self->widthForSegment(i); })
            .method("setWidth:forSegment:", [](SegmentedControl* self, double w, int64_t i) { self->setWidth(w, i); })
            .method("imageForSegment:",
                    [](SegmentedControl* self, int64_t i) -> ImageRef {
                        // An index out of range gives a null image, as the vector is read only
                        // after valid() has passed.
                        return self->valid(i) ? self->segments_[static_cast<size_t>(i)].image : nullptr;
                    })
            .method("setImage:forSegment:",
                    [](SegmentedControl* self, ImageRef image, int64_t i) { self->setImage(std::move(image), i); })
            .method("isEnabledForSegment:",
                    [](SegmentedControl* self, int64_t i) { return self->isEnabledForSegment(i); })
            .method("setEnabled:forSegment:",
                    [](SegmentedControl* self, bool on, int64_t i) { self->setEnabled(on, i); })
            .method("selectedSegment", [](SegmentedControl* self) { return self->selectedSegment(); })
            .method("setSelectedSegment:", [](SegmentedControl* self, int64_t i) { self->setSelectedSegment(i); })
            .method("cell", [](SegmentedControl* self) -> std::shared_ptr<objc::Object> { return self->cell(); })
            .method("updateTrackingAreas", [](SegmentedControl* self) { self->updateSegmentTrackingAreas(); })
            .method("_rectForSegment:",
                    [](SegmentedControl* self, int64_t i) { return self->defaultRectForSegment(i); })
            .method("_segmentForTrackingArea:",
                    [](SegmentedControl* self, TrackingAreaRef area) {
                        return self->defaultSegmentForTrackingArea(area.get());
                    })
            .registerClass();
    return cls;
}

// The control owns the cell and the cell refers back weakly, which avoids an ownership cycle. The
// cell is stored first because the parameter is empty after the move.
void setUpSegmentedControl(const std::shared_ptr<SegmentedControl>& control, std::shared_ptr<SegmentedCell> cell) {
    control->cell_ = std::move(cell);
    control->cell_->control = control;
}

std::shared_ptr<SegmentedControl> SegmentedControl::make(Rect frame) {
    auto control = objc::createInstance<SegmentedControl>(cls());
    control->setFrame(frame);
    // Until this has run the control has no cell, and drawRect() draws nothing.
    setUpSegmentedControl(control, objc::createInstance<SegmentedCell>(SegmentedCell::cls()));
    return control;
}

// Segments below the new count keep their contents. A negative count is treated as 0, which would
// otherwise become a huge size in the casts below.
void SegmentedControl::setSegmentCount(int64_t count) {
    count = std::max<int64_t>(count, 0);
    // The view keeps its own list of tracking areas, so those of dropped segments are removed
    // before resize() discards the references to them.
    for (size_t i = static_cast<size_t>(count); i < segments_.size(); ++i)
        if (segments_[i].trackingArea) removeTrackingArea(segments_[i].trackingArea);
    segments_.resize(static_cast<size_t>(count));
    // With segment 3 selected, a count of 3 leaves only indexes 0 to 2, so the selection is
    // cleared; the hover follows the same rule.
    if (selected_ >= count) selected_ = -1;
    if (hovered_ >= count) hovered_ = -1;
    setNeedsDisplay();
}

void SegmentedControl::setWidth(double width, int64_t segment) {
    // A width of 0 means that the segment shares the space left over by the fixed ones, so a
    // negative width turns into that as well.
    if (valid(segment)) segments_[static_cast<size_t>(segment)].width = std::max(0.0, width);
}

double SegmentedControl::widthForSegment(int64_t segment) const {
    return valid(segment) ? segments_[static_cast<size_t>(segment)].width : 0;
}

void SegmentedControl::setImage(ImageRef image, int64_t segment) {
    if (valid(segment)) segments_[static_cast<size_t>(segment)].image = std::move(image);
}

void SegmentedControl::setLabel(std::string label, int64_t segment) {
    if (valid(segment)) segments_[static_cast<size_t>(segment)].label = std::move(label);
}

void SegmentedControl::setEnabled(bool enabled, int64_t segment) {
    if (valid(segment)) segments_[static_cast<size_t>(segment)].enabled = enabled;
}

bool SegmentedControl::isEnabledForSegment(int64_t segment) const {
    // False for an index out of range, including -1. mouseDown() and performClickOnSegment() rely
    // on this and make no range check of their own.
    return valid(segment) && segments_[static_cast<size_t>(segment)].enabled;
}

void SegmentedControl::setTag(int64_t tag, int64_t segment) {
    if (valid(segment)) segments_[static_cast<size_t>(segment)].tag = tag;
}

int64_t SegmentedControl::tagForSegment(int64_t segment) const {
    return valid(segment) ? segments_[static_cast<size_t>(segment)].tag : 0;
}

// Any invalid index clears the selection. No action is sent from here; that happens only in
// performClickOnSegment().
void SegmentedControl::setSelectedSegment(int64_t segment) {
    selected_ = valid(segment) ? segment : -1;
    setNeedsDisplay();
}

void SegmentedControl::setTarget(objc::Object* target) {
    // The target is not kept alive. It has to be owned by a shared_ptr, or the weak reference is
    // empty and no action is ever sent.
    target_ = target ? target->weak_from_this() : std::weak_ptr<objc::Object>();
}

// Fixed widths are taken as they are and the rest is split evenly among segments of width 0. In a
// control 300 wide with widths 60, 0 and 0, the share is 120, so segment 2 starts at 180 and is
// 120 wide.
Rect SegmentedControl::defaultRectForSegment(int64_t segment) const {
    if (!valid(segment)) return {};
    double fixed = 0;
    int shared = 0;
    for (const auto& s : segments_) {
        fixed += s.width;
        if (s.width == 0) ++shared;
    }
    // Fixed widths that already exceed the control leave a share of 0 instead of a negative one;
    // with no sharing segments the division is skipped.
    double share = shared ? std::max(0.0, bounds().size.width - fixed) / shared : 0;
    double x = 0;
    for (int64_t i = 0; i < segment; ++i) {
        double w = segments_[static_cast<size_t>(i)].width;
        x += w > 0 ? w : share;
    }
    double w = segments_[static_cast<size_t>(segment)].width;
    return makeRect(x, 0, w > 0 ? w : share, bounds().size.height);
}

// Drawing, hit testing and tracking areas take their rectangles from here, which keeps them in
// agreement when the runtime method is replaced.
Rect SegmentedControl::rectForSegment(int64_t segment) { return objc::send<Rect>(this, "_rectForSegment:", segment); }

// Tests the segments from the left, so the lowest index wins if a replaced geometry makes
// rectangles overlap. Empty space gives -1.
int64_t SegmentedControl::segmentAtPoint(Point p) {
    for (int64_t i = 0; i < segmentCount(); ++i)
        if (rectForSegment(i).contains(p)) return i;
    return -1;
}

int64_t SegmentedControl::defaultSegmentForTrackingArea(const TrackingArea* area) const {
    // A null area is refused by the loop condition; otherwise it would match the first segment
    // that has no tracking area yet.
    for (size_t i = 0; area && i < segments_.size(); ++i)
        if (segments_[i].trackingArea.get() == area) return static_cast<int64_t>(i);
    return -1;
}

// Each area is made for the segment's rectangle at this moment, so after a change of widths or
// size this has to run again before hovering follows.
void SegmentedControl::updateSegmentTrackingAreas() {
    for (int64_t i = 0; i < segmentCount(); ++i) {
        auto& s = segments_[static_cast<size_t>(i)];
        // Without this the view would collect one more area per segment on each update.
        if (s.trackingArea) removeTrackingArea(s.trackingArea);
        s.trackingArea = TrackingArea::make(
            rectForSegment(i),
            TrackingMouseEnteredAndExited | TrackingActiveInActiveApp | TrackingEnabledDuringMouseDrag, this);
        addTrackingArea(s.trackingArea);
    }
}

int64_t SegmentedControl::segmentForTrackingNumber(int64_t number) {
    // Any area of the view, also ones a subclass added: the runtime method says which segment.
    for (const auto& area : trackingAreas())
        if (area->trackingNumber() == number)
            return objc::send<int64_t>(this, "_segmentForTrackingArea:", TrackingAreaRef(area));
    return -1;
}

// The result says whether the click was accepted, not whether an action went out: it is false for
// a disabled or invalid segment and true even without a target or action.
bool SegmentedControl::performClickOnSegment(int64_t segment) {
    if (!isEnabledForSegment(segment)) return false;
    // Selected before the action is sent, so the receiver can read selectedSegment() to learn what
    // was clicked.
    setSelectedSegment(segment);
    auto target = target_.lock();
    if (!target || action_.empty()) return true;
    auto self = shared_from_this();  // alive while its action runs
    objc::send<void, objc::Object*>(target, action_, this);
    return true;
}

void SegmentedControl::mouseDown(const Event& event) {
    pressed_ = segmentAtPoint(convertPointFromView(event.locationInWindow(), nullptr));
    // A press on a disabled segment or outside all segments is forgotten, so the release that
    // follows does nothing.
    if (!isEnabledForSegment(pressed_)) pressed_ = -1;
}

void SegmentedControl::mouseUp(const Event& event) {
    int64_t pressed = pressed_;
    // Reset before the click is performed, so the action runs with no press pending.
    pressed_ = -1;
    // The click counts only if the release falls on the pressed segment; dragging off it cancels.
    // The first test matters because a press and a release both outside the segments would compare
    // equal as -1.
    if (pressed >= 0 && segmentAtPoint(convertPointFromView(event.locationInWindow(), nullptr)) == pressed)
        performClickOnSegment(pressed);
}

void SegmentedControl::mouseEntered(const Event& event) {
    int64_t segment = segmentForTrackingNumber(event.trackingNumber());
    // Areas that belong to no segment give -1 and leave the current hover alone.
    if (segment >= 0) {
        hovered_ = segment;
        setNeedsDisplay();
    }
}

void SegmentedControl::mouseExited(const Event& event) {
    // Only leaving the hovered segment clears the hover. If entering segment 2 is delivered before
    // leaving segment 1, the late exit does not wipe out the new hover.
    if (segmentForTrackingNumber(event.trackingNumber()) == hovered_) {
        hovered_ = -1;
        setNeedsDisplay();
    }
}

void SegmentedControl::drawRect(const Rect&) {
    if (!cell_) return;
    auto self = std::static_pointer_cast<objc::Object>(shared_from_this());
    // Sent as a message so that a cell class with its own drawing method is used. The rectangle is
    // asked for anew on each pass and not cached.
    for (int64_t i = 0; i < segmentCount(); ++i)
        objc::send(cell_, "drawSegment:inFrame:withView:", i, rectForSegment(i), self);
}

}  // namespace appkit
