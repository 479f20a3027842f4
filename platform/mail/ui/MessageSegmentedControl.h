#pragma once
// The message header's action buttons (10.9): a segmented control whose cell draws each segment.
//   MessageSegmentedControl  (an NSSegmentedControl) selectedSegment → int64 (−1 none);
//                            updateTrackingAreas (a tracking area per segment); dealloc;
//                            setNeedsDisplay: (bool)
//   MessageSegmentedCell     (an NSSegmentedCell) drawSegment:inFrame:withView: (int64, appkit::Rect,
//                            ObjectRef control); tagForSegment: (int64) → int64
#include <cstdint>
#include <memory>
#include <vector>

#include "platform/appkit/SegmentedControl.h"

namespace mail {

class MessageSegmentedCell;
class MessageSegmentedControl : public appkit::SegmentedControl {
public:
    static objc::Class cls();  // "MessageSegmentedControl"
    // A control with one segment per tag, sharing the frame's width.
    static std::shared_ptr<MessageSegmentedControl> make(std::vector<int64_t> segmentTags, appkit::Rect frame);
    explicit MessageSegmentedControl(objc::Class cls) : appkit::SegmentedControl(cls) {}
    appkit::Rect frameOfSegment(int64_t segment) { return rectForSegment(segment); }
};

class MessageSegmentedCell : public appkit::SegmentedCell {
public:
    static objc::Class cls();  // "MessageSegmentedCell"
    explicit MessageSegmentedCell(objc::Class cls) : appkit::SegmentedCell(cls) {}
};

}  // namespace mail
