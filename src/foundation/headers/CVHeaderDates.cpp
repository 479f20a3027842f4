/*
 * Parses the date text of mail headers by trying a fixed list of patterns, and encodes bytes as
 * Base64 text that can stand in a path component. dateFromRFC822String cleans the text, then sets
 * one pattern after another on a formatter kept in the current thread's dictionary; the first that
 * matches the whole text wins. The pattern stays set on that shared formatter, so callers must set
 * their own before parsing.
 */
#include "src/foundation/headers/CVHeaderDates.h"

#include <unicode/smpdtfmt.h>
#include <unicode/timezone.h>

#include <algorithm>

#include "platform/foundation/Base64.h"
#include "platform/foundation/CharacterSet.h"
#include "platform/foundation/StringCompare.h"
#include "platform/foundation/TextScanner.h"
#include "platform/foundation/Thread.h"
#include "src/foundation/settings/CVLogger.h"

struct CVHeaderDateFormatter::Impl {
    std::unique_ptr<icu::SimpleDateFormat> format;
};

CVHeaderDateFormatter::CVHeaderDateFormatter() : impl_(std::make_unique<Impl>()) {
    UErrorCode status = U_ZERO_ERROR;
    impl_->format = std::make_unique<icu::SimpleDateFormat>(icu::UnicodeString(u"d MMM yyyy HH:mm:ss ZZZ"),
                                                            icu::Locale("en_US"), status);
    // Without a format the object stays usable: setDateFormat does nothing and dateFromString
    // returns no date.
    if (U_FAILURE(status)) {
        impl_->format.reset();
        return;
    }
    // The format takes ownership of the zone, which applies to texts whose pattern has no zone
    // field.
    impl_->format->adoptTimeZone(icu::TimeZone::createTimeZone(u"GMT"));
    impl_->format->setLenient(false);
}

CVHeaderDateFormatter::~CVHeaderDateFormatter() = default;

void CVHeaderDateFormatter::setDateFormat(const std::string& pattern) {
    if (impl_->format) impl_->format->applyPattern(icu::UnicodeString::fromUTF8(pattern));
}

std::optional<ns::Date> CVHeaderDateFormatter::dateFromString(const std::string& text) const {
    if (!impl_->format || text.empty()) return std::nullopt;
    const icu::UnicodeString input = icu::UnicodeString::fromUTF8(text);
    icu::ParsePosition position(0);
    const UDate millis = impl_->format->parse(input, position);
    // A match that leaves text over is refused: "d MMM yyyy HH:mm" would stop before ":30" in "5
    // Jan 2018 10:20:30" and lose the seconds.
    if (position.getErrorIndex() >= 0 || position.getIndex() != input.length()) return std::nullopt;
    return ns::Date::fromUnix(millis / 1000.0);
}

// The dictionary entry owns the formatter, so the reference holds only while the entry stays, and
// must not be passed to another thread.
CVHeaderDateFormatter& dateFormatterForHeaderDate() {
    ns::Dictionary& dictionary = ns::Thread::current().threadDictionary();
    auto it = dictionary.find("HeaderDateFormatter");
    if (it != dictionary.end()) {
        if (auto formatter = it->second.asObject<CVHeaderDateFormatter>()) return *formatter;
    }
    auto formatter = std::make_shared<CVHeaderDateFormatter>();
    dictionary["HeaderDateFormatter"] = ns::Value::object(formatter);
    return *formatter;
}

const std::vector<std::string>& CVRFC822DatePatterns() {
    static const std::vector<std::string> patterns = {
        "d MMM yyyy HH:mm:ss ZZZ", "d MMM yyyy HH:mm:ss zzz", "d MMM yyyy HH:mm ZZZ",    "d MMM yyyy HH:mm zzz",
        "d MMM yyyy HH:mm:ss",     "d MMM yyyy HH:mm",        "d-MMM-yyyy HH:mm:ss ZZZ", "d-MMM-yyyy HH:mm:ss zzz",
        "d-MMM-yyyy HH:mm ZZZ",    "d-MMM-yyyy HH:mm zzz",    "d-MMM-yyyy HH:mm:ss",     "d-MMM-yyyy HH:mm",
    };
    return patterns;
}

std::optional<ns::Date> dateFromRFC822String(const std::string& input) {
    std::string text = input;
    for (std::size_t at; (at = text.find("  ")) != std::string::npos;) text.erase(at, 1);
    // The comment goes before the weekday, so that a comma inside the parentheses is not taken for
    // the one after the day name. "Fri, 5 Jan 2018 10:20:30 +0000 (UTC)" becomes "5 Jan 2018
    // 10:20:30 +0000" once trimmed.
    if (auto paren = text.find('('); paren != std::string::npos) text.resize(paren);
    if (auto comma = text.find(", "); comma != std::string::npos) text.erase(0, comma + 2);
    text = ns::utf16ToUtf8(ns::trimmingCharacters(ns::utf8ToUtf16(text), ns::CharacterSet::whitespaceAndNewlines()));

    CVHeaderDateFormatter& formatter = dateFormatterForHeaderDate();
    std::string upper = text;
    // Bytes from 0x80 up stay as they are, which keeps multibyte UTF-8 sequences whole.
    std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) {
        return c < 0x80 ? static_cast<char>(std::toupper(c)) : static_cast<char>(c);
    });
    for (const std::string& pattern : CVRFC822DatePatterns()) {
        formatter.setDateFormat(pattern);
        if (auto date = formatter.dateFromString(upper)) return date;
    }
    CVLogAlways("%s", ("Could not parse RFC822 date: \"" + text + "\" Possibly invalid format.").c_str());
    return std::nullopt;
}

std::string pathSafeBase64EncodedString(std::string_view bytes) {
    std::string text = ns::base64Encode(bytes);
    // A decoder must undo exactly this mapping; the common URL-safe alphabet assigns the two
    // substitutes the other way round.
    for (char& c : text) {
        if (c == '/')
            c = '-';
        else if (c == '+')
            c = '_';
    }
    return text;
}

std::string pathSafeBase64EncodedString(const std::vector<uint8_t>& bytes) {
    return pathSafeBase64EncodedString(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

std::string MKEpathSafeBase64EncodedString(std::string_view bytes) { return pathSafeBase64EncodedString(bytes); }
