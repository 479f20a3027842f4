#pragma once
// One row of the date pop-up: what is listed and written into the field, and the date it stands
// for. A suggestion without a date is an unfinished phrase (a month name, "3 WEEKS FROM") that the
// user goes on typing after choosing it.
#include <optional>
#include <string>

#include "platform/foundation/Date.h"

struct DateSuggestion {
    std::string displayString;
    std::optional<ns::Date> representedDate;
    bool showExtraInfo = false;  // kept for the record's shape; no control reads it
    std::optional<std::string> replacementString;

    static DateSuggestion dateSuggestionWithDisplayString(std::string display, std::optional<ns::Date> date);
    static DateSuggestion dateSuggestionWithDisplayString(std::string display, std::string replacement);

    // "<DateSuggestion 0x…> display - date"
    std::string description() const;

    friend bool operator==(const DateSuggestion&, const DateSuggestion&) = default;
};
