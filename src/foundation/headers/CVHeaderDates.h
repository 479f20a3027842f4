#pragma once
// Date header texts to dates, and Base64 that can stand in a file name.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/foundation/Date.h"

// A date parser for header dates: locale en_US, time zone GMT, strict (the whole text must match
// the pattern and every field must be in range). Making one is expensive, so each thread keeps
// its own (dateFormatterForHeaderDate) and sets the pattern anew before each parse.
class CVHeaderDateFormatter {
public:
    CVHeaderDateFormatter();
    ~CVHeaderDateFormatter();
    CVHeaderDateFormatter(const CVHeaderDateFormatter&) = delete;
    CVHeaderDateFormatter& operator=(const CVHeaderDateFormatter&) = delete;

    void setDateFormat(const std::string& pattern);
    std::optional<ns::Date> dateFromString(const std::string& text) const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// The calling thread's header-date formatter, kept in its thread dictionary under
// "HeaderDateFormatter"; made on the thread's first call.
CVHeaderDateFormatter& dateFormatterForHeaderDate();

// The patterns tried, in order: with and without seconds, numeric zone, zone abbreviation or no
// zone, with spaces or hyphens between day, month and year.
const std::vector<std::string>& CVRFC822DatePatterns();

// The date of a Date header text, or nullopt. Runs of spaces count as one; a zone comment in
// parentheses and a day-of-week prefix ("Tue, ") are dropped; month names and zone abbreviations
// match in any case; a date without zone is read as GMT. A text that fits no pattern is logged.
std::optional<ns::Date> dateFromRFC822String(const std::string& text);

// Standard Base64 with "/" written as "-" and "+" as "_" (so value 62 is "_" and 63 is "-",
// unlike RFC 4648's URL-safe alphabet), padded with "=", no line breaks. Tag ids are stored in
// this form.
std::string pathSafeBase64EncodedString(std::string_view bytes);
std::string pathSafeBase64EncodedString(const std::vector<uint8_t>& bytes);
// The same text under the name the e-mail address value uses.
std::string MKEpathSafeBase64EncodedString(std::string_view bytes);
