#pragma once
// The message header's action buttons (10.9): a segmented control whose cell draws each segment.
//   MessageSegmentedControl  selectedSegment → int64 (−1 none); updateTrackingAreas; dealloc;
//                            setNeedsDisplay: (bool)
//   MessageSegmentedCell     drawSegment:inFrame:withView: (int64, appkit::Rect, ObjectRef control);
//                            tagForSegment: (int64) → int64
#include <cstdint>
#include <memory>
#include <vector>

#include "platform/appkit/View.h"

namespace mail {

class MessageSegmentedCell;
class MessageSegmentedControl : public appkit::View {
public:
    static objc::Class cls();  // "MessageSegmentedControl"
    static std::shared_ptr<MessageSegmentedControl> make(std::vector<int64_t> segmentTags, appkit::Rect frame);
    explicit MessageSegmentedControl(objc::Class cls) : appkit::View(cls) {}
    std::vector<int64_t> segmentTags;
    int64_t selectedSegment = -1;
    std::shared_ptr<MessageSegmentedCell> cell;
    // Each segment is drawn by the cell (through the runtime).
    void drawRect(const appkit::Rect& dirty) override;
    appkit::Rect frameOfSegment(int64_t segment) const;
};

class MessageSegmentedCell : public objc::Object {
public:
    static objc::Class cls();  // "MessageSegmentedCell"
    explicit MessageSegmentedCell(objc::Class cls) : Object(cls) {}
    std::weak_ptr<MessageSegmentedControl> control;
};

}  // namespace mail
