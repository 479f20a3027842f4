#pragma once
// Small pieces the interface code shares when it shows tags: the ordering of keyword and project
// titles, the priority labels, the text that stands for several different values, the identifiers
// of the tagging window's items, and the preference pane's keyword-title value transformer.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/Value.h"

// Item identifiers of the tagging window.
inline constexpr const char* kCVKeywordIdentifier = "Keywords";
inline constexpr const char* kCVProjectIdentifier = "Project";
inline constexpr const char* kCVPriorityIdentifier = "Priority";
inline constexpr const char* kCVTickleIdentifier = "TickleDate";
inline constexpr const char* kCVNotesIdentifier = "Notes";
inline constexpr const char* kCVColorIdentifier = "Color";
inline constexpr const char* kCVCalendarIdentifier = "Calendar";
inline constexpr const char* kCVComposerOptionsIdentifier = "ComposerOptions";
inline constexpr const char* kCVClearTagsIdentifier = "ClearTags";
inline constexpr const char* kCVMultiMessageKeywordIdentifier = "MultiMessageKeywords";

// Ordering rules of descendingCountedSort.
inline constexpr int64_t kCVSortByCount = 1;
inline constexpr int64_t kCVSortByCountThenPreferredOrder = 2;
inline constexpr int64_t kCVSortByPreferredOrder = 4;

// The sort context the caller builds.
struct CVCountedSortContext {
    std::map<std::string, int64_t> countedSet;  // how often each title occurs; absent titles count 0
    int64_t sortOptions = 0;
    std::optional<std::vector<std::string>> preferredKeywords;
    std::optional<std::vector<std::string>> preferredProjects;  // rule 2 only, without preferredKeywords
};

// -1 when a comes first, 1 when b comes first, 0 when they rank the same.
//  1: higher count first, then case-insensitive order;
//  2: higher count first, then equal titles rank the same, then the position in the preferred list
//     (unlisted last), then case-insensitive order;
//  4: like 2 without counts, and with the preferred keywords only;
//  other: case-insensitive order.
int descendingCountedSort(const std::string& a, const std::string& b, const CVCountedSortContext& context);

// The record class's display texts.
// "PriorityVeryLow" … "PriorityUrgent" for 1…5 from the table "CorvaneStrings"; "" otherwise.
std::string labelForPriority(const ns::Value& priority);

// Value transformer of the preference pane's keyword titles (registered as
// "keywordTitleTransformer"): passes values through unchanged, both ways.
class KeywordTitleTransformer {
public:
    static constexpr const char* kName = "keywordTitleTransformer";
    static std::string transformedValueClass() { return "NSAttributedString"; }
    static bool allowsReverseTransformation() { return true; }
    ns::Value transformedValue(const ns::Value& value) const { return value; }
    ns::Value reverseTransformedValue(const ns::Value& value) const { return value; }
};
