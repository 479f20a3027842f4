#pragma once
// A segmented control, headless: a row of segments, each with a width (0 = an equal share of the
// width the fixed segments leave), an image or label, an enabled flag and a tag kept by the
// control's cell. A click selects the segment under the pointer and sends the action to the target
// with the control as sender (the segment then is selectedSegment). Each segment has its own
// tracking area (updateTrackingAreas makes them anew), so the control knows the segment under the
// pointer (hoveredSegment) and which segment an entered or exited event belongs to.
//
// Runtime classes, so that a subclass or a plug-in's replacement changes what callers get:
//   NSSegmentedControl  segmentCount, setSegmentCount: (int64), widthForSegment: / setWidth:forSegment:
//                       (double, int64), imageForSegment: / setImage:forSegment: (ImageRef, int64),
//                       isEnabledForSegment: / setEnabled:forSegment: (bool, int64), selectedSegment /
//                       setSelectedSegment: (int64, −1 none), cell, updateTrackingAreas,
//                       _rectForSegment: (int64 → Rect), _segmentForTrackingArea: (TrackingAreaRef →
//                       int64, −1 none)
//   NSSegmentedCell     tagForSegment: (int64 → int64), setTag:forSegment: (int64, int64),
//                       drawSegment:inFrame:withView: (int64, Rect, ObjectRef)
// Main thread.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/appkit/Image.h"
#include "platform/appkit/TrackingArea.h"
#include "platform/appkit/View.h"

namespace appkit {

using ImageRef = std::shared_ptr<Image>;
using TrackingAreaRef = std::shared_ptr<TrackingArea>;

class SegmentedControl;

class SegmentedCell : public objc::Object {
public:
    static objc::Class cls();  // "NSSegmentedCell"
    explicit SegmentedCell(objc::Class cls) : Object(cls) {}
    std::weak_ptr<SegmentedControl> control;
};

class SegmentedControl : public View {
public:
    static objc::Class cls();  // "NSSegmentedControl"
    static std::shared_ptr<SegmentedControl> make(Rect frame = {});
    explicit SegmentedControl(objc::Class cls) : View(cls) {}

    struct Segment {
        double width = 0;
        ImageRef image;
        std::string label;
        bool enabled = true;
        int64_t tag = 0;
        TrackingAreaRef trackingArea;
    };
    const std::vector<Segment>& segments() const { return segments_; }
    int64_t segmentCount() const { return static_cast<int64_t>(segments_.size()); }
    // New segments are empty; fewer drops the last ones (and a selection among them).
    void setSegmentCount(int64_t count);
    void setWidth(double width, int64_t segment);
    double widthForSegment(int64_t segment) const;
    void setImage(ImageRef image, int64_t segment);
    void setLabel(std::string label, int64_t segment);
    void setEnabled(bool enabled, int64_t segment);
    bool isEnabledForSegment(int64_t segment) const;
    void setTag(int64_t tag, int64_t segment);
    int64_t tagForSegment(int64_t segment) const;
    int64_t selectedSegment() const { return selected_; }
    void setSelectedSegment(int64_t segment);
    const std::shared_ptr<SegmentedCell>& cell() const { return cell_; }

    objc::Object* target() const { return target_.lock().get(); }
    void setTarget(objc::Object* target);
    const std::string& action() const { return action_; }
    void setAction(std::string selector) { action_ = std::move(selector); }

    // The segment's rectangle in the control's bounds (through "_rectForSegment:").
    Rect rectForSegment(int64_t segment);
    // The segment under a point of the control's bounds, −1 when none.
    int64_t segmentAtPoint(Point p);
    // Selects the segment and sends the action; false when it is disabled or out of range.
    bool performClickOnSegment(int64_t segment);
    // The segment under the pointer (as its tracking area last told), −1 when none.
    int64_t hoveredSegment() const { return hovered_; }

    // One tracking area per segment, over its rectangle (the segments' previous areas removed).
    void updateSegmentTrackingAreas();

    void mouseDown(const Event& event) override;
    void mouseUp(const Event& event) override;
    void mouseEntered(const Event& event) override;
    void mouseExited(const Event& event) override;
    void drawRect(const Rect& dirty) override;

protected:
    // The host's own rectangle of a segment: the fixed widths, the rest shared.
    Rect defaultRectForSegment(int64_t segment) const;
    int64_t defaultSegmentForTrackingArea(const TrackingArea* area) const;
    std::shared_ptr<SegmentedCell> cell_;

private:
    friend void setUpSegmentedControl(const std::shared_ptr<SegmentedControl>&, std::shared_ptr<SegmentedCell>);
    bool valid(int64_t segment) const { return segment >= 0 && segment < segmentCount(); }
    int64_t segmentForTrackingNumber(int64_t number);
    std::vector<Segment> segments_;
    int64_t selected_ = -1;
    int64_t hovered_ = -1;
    int64_t pressed_ = -1;
    std::weak_ptr<objc::Object> target_;
    std::string action_;
};

// Sets the control's cell (made by its class's make); each control has one.
void setUpSegmentedControl(const std::shared_ptr<SegmentedControl>& control, std::shared_ptr<SegmentedCell> cell);

}  // namespace appkit
