// The stored sort of a smart mailbox, read from its property-list file: any bytes give a sort (a
// sort order string or none, and a direction) or no sort at all, never a crash; a sort order that
// names no tag column leaves the list to the host.
#include "fuzz/FuzzSupport.h"

#include <cstdlib>

#include "src/messagelist/CVMessageListColumns.h"
#include "src/messagelist/CVTagSorting.h"
#include "src/messagelist/ui/CVListSorting.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto sort = CVReadStoredSortFile(cvfuzz::pathHolding(data, size));
    if (!sort || !sort->sortOrder) return 0;
    // A tag column's number is one of the five, and only a tag sort order selects a comparison.
    const int64_t column = CVColumnNumberFromName(sort->sortOrder);
    if (column != -1 && !CVIsTagColumn(column)) std::abort();
    if (CVIsTagSortOrder(sort->sortOrder) && column == -1 && *sort->sortOrder != "21" && *sort->sortOrder != "22" &&
        *sort->sortOrder != "23" && *sort->sortOrder != "24" && *sort->sortOrder != "25")
        std::abort();
    return 0;
}
