/*
 * Translates message list column names to numbers and back, with separate function pairs for the
 * tag columns and the host's own columns. Each lookup scans a small constant table or runs a
 * switch, matches exactly, case included, and keeps no state between calls, so the order of calls
 * doesn't matter. The two number ranges don't overlap, so a caller holding an unknown column can
 * try one pair and then the other.
 */
#include "src/messagelist/CVMessageListColumns.h"

#include <array>
#include <utility>

namespace {

// Both host lookups scan this one table and stop at the first match, so names and numbers must
// each stay unique. The numbers have gaps and aren't positions: 5 ("from") stands at index 3.
const std::array<std::pair<int64_t, const char*>, 12>& nativeColumns() {
    static const std::array<std::pair<int64_t, const char*>, 12> table{{{0, "readstatus"},
                                                                        {2, "subject"},
                                                                        {3, "received-date"},
                                                                        {5, "from"},
                                                                        {6, "size"},
                                                                        {8, "to"},
                                                                        {9, "flags"},
                                                                        {10, "sent-date"},
                                                                        {11, "location"},
                                                                        {14, "bytes"},
                                                                        {17, "last-saved-date"},
                                                                        {18, "author"}}};
    return table;
}

}  // namespace

int64_t CVColumnNumberFromName(const std::optional<std::string>& name) {
    // An absent name gets the same answer as an unknown one; −1 also fails CVIsTagColumn.
    if (!name) return -1;
    // Two numbers appear twice, so a round trip normalises aliases: "CorvaneDueDate" gives 22,
    // which CVColumnNameFromNumber turns into "CorvaneTickleDate".
    static const std::array<std::pair<const char*, int64_t>, 7> names{
        {{kCVColumnSaveNameProject, kCVColumnProject},
         {kCVColumnSaveNameIcon, kCVColumnIcon},
         {"CorvanePriority", kCVColumnImportance},
         {kCVColumnSaveNameImportance, kCVColumnImportance},
         {"CorvaneDueDate", kCVColumnTickleDate},
         {kCVColumnSaveNameTickleDate, kCVColumnTickleDate},
         {kCVColumnSaveNameKeywords, kCVColumnKeywords}}};
    for (const auto& [text, number] : names)
        if (*name == text) return number;
    return -1;
}

std::optional<std::string> CVColumnNameFromNumber(int64_t number) {
    switch (number) {
        case kCVColumnKeywords:
            return kCVColumnSaveNameKeywords;
        case kCVColumnTickleDate:
            return kCVColumnSaveNameTickleDate;
        case kCVColumnImportance:
            return kCVColumnSaveNameImportance;
        case kCVColumnIcon:
            return kCVColumnSaveNameIcon;
        case kCVColumnProject:
            return kCVColumnSaveNameProject;
        // Host numbers end up here too: 2 gives nothing, not "subject".
        default:
            return std::nullopt;
    }
}

std::optional<int64_t> CVnativeColumnNumberFromName(const std::string& name) {
    for (const auto& [number, text] : nativeColumns())
        if (name == text) return number;
    return std::nullopt;
}

std::optional<std::string> CVnativeColumnNameFromNumber(int64_t number) {
    for (const auto& [n, text] : nativeColumns())
        if (n == number) return std::string(text);
    // Reached for gaps such as 4 and for the tag numbers 21 to 25.
    return std::nullopt;
}
