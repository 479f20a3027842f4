#pragma once
// What a table's data source is told of a drag over it: where the drag comes from (the source
// object, compared by identity) and the drag's pasteboard.
#include <cstdint>

namespace appkit {

class Pasteboard;

inline constexpr uint64_t kDragOperationNone = 0, kDragOperationCopy = 1, kDragOperationMove = 16;

struct TableDraggingInfo {
    const void* source = nullptr;  // the dragging table, or null for a drag from outside
    Pasteboard* pasteboard = nullptr;
};

}  // namespace appkit
