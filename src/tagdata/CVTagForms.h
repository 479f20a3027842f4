#pragma once
// The values the written forms are built from, shared by the tag record and its snapshot so both
// write the same tag JSON.
#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/Color.h"
#include "platform/foundation/Value.h"
#include "src/tagdata/CVTagDataServices.h"

struct CVTagFormValues {
    std::optional<std::vector<std::string>> keywords;
    std::optional<std::string> project;
    ns::Value importance;  // null when none
    std::optional<ns::Date> tickleDate;
    std::optional<std::string> notes;
    bool notesAsSubject = false;
    std::optional<ns::Color> color;
    int64_t replyState = 0;  // written when greater than 0
    std::optional<CVCalendarItemList> tasks;
    std::optional<CVCalendarItemList> events;
};

// The JSON-ready dictionary; format 1 leaves the linked items out.
ns::Dictionary CVTagJsonDictionary(const CVTagFormValues& values, int64_t format);

// Whether the two sets of values give equal property-list forms, worked out without building
// them when neither holds linked items.
bool CVSamePropertyListForm(const CVTagFormValues& a, const CVTagFormValues& b);
