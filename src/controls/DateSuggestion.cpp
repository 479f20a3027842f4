/*
 * Builds suggestions that carry either an optional date or a replacement text, leaving the other
 * field empty, and renders one as a line of text.
 */
#include "src/controls/DateSuggestion.h"

#include <cstdio>

DateSuggestion DateSuggestion::dateSuggestionWithDisplayString(std::string display, std::optional<ns::Date> date) {
    DateSuggestion s;
    s.displayString = std::move(display);
    s.representedDate = date;
    return s;
}

DateSuggestion DateSuggestion::dateSuggestionWithDisplayString(std::string display, std::string replacement) {
    DateSuggestion s;
    s.displayString = std::move(display);
    s.replacementString = std::move(replacement);
    return s;
}

std::string DateSuggestion::description() const {
    // The fixed locale and UTC keep the text independent of the user's settings; a suggestion
    // without a date prints (null).
    std::string date = representedDate ? ns::formatDate(*representedDate, "yyyy-MM-dd HH:mm:ss Z", "en_US_POSIX", "UTC")
                                       : std::string("(null)");
    char head[64];
    std::snprintf(head, sizeof head, "<DateSuggestion %p> ", static_cast<const void*>(this));
    return head + displayString + " - " + date;
}
