/*
 * Turns tag dictionaries into JSON text and back, with dates carried as text between '@' signs. On
 * the way out dates become strings and the result goes to ns::toJSON, or is written directly where
 * both would give the same text. On the way in the text is parsed first, and strings with the
 * shape of a date are then swapped for dates in most of the readers. Date work goes through two
 * formatters per thread, one for each pattern. The direct paths take only plain cases and hand the
 * others to ICU or ns::toJSON. CVJSONText refuses dates, so they must be converted before it is
 * called.
 */
#include "src/tagdata/CVTagJSON.h"

#include <unicode/locid.h>
#include <unicode/parsepos.h>
#include <unicode/smpdtfmt.h>
#include <unicode/timezone.h>
#include <unicode/unistr.h>

#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "platform/foundation/Color.h"
#include "platform/foundation/Json.h"
#include "platform/foundation/StringCompare.h"
#include "src/foundation/settings/CVLogger.h"
#include "src/foundation/settings/CVColorUtilities.h"
#include "src/tagdata/CVTagKeys.h"

namespace {

// One formatter per thread and pattern. A formatter is rebuilt when the system's zone changed
// since it was made, so the text always carries the current offset.
class JSONDateFormatter {
public:
    // Keeps the pointer, not a copy, so the pattern text must outlive the formatter.
    explicit JSONDateFormatter(const char* pattern) : pattern_(pattern) {}

    // Gives empty text when no ICU formatter could be made.
    std::string format(ns::Date date) {
        icu::SimpleDateFormat* f = formatter();
        if (!f) return {};
        // Comparing with a string_view compares the characters, not the pointers. Only the 24-hour
        // pattern has a direct path.
        if (pattern_ == std::string_view(kCVJSONDatePattern))
            if (auto text = formatDirectly(*f, date.toUnix() * 1000.0)) return *std::move(text);
        icu::UnicodeString out;
        // ICU counts in milliseconds, ns::Date's Unix time in seconds.
        f->format(date.toUnix() * 1000.0, out);
        std::string utf8;
        out.toUTF8String(utf8);
        return utf8;
    }

    std::optional<ns::Date> parse(const std::string& text) {
        // A miss here does not refuse the text; it only passes it on to ICU below.
        if (pattern_ == std::string_view(kCVJSONDatePattern))
            if (auto date = parseDirectly(text)) return date;
        icu::SimpleDateFormat* f = formatter();
        if (!f || text.empty()) return std::nullopt;
        icu::UnicodeString u = icu::UnicodeString::fromUTF8(text);
        icu::ParsePosition pos(0);
        UDate d = f->parse(u, pos);
        // The whole text must be used up, so a valid date followed by other characters is refused.
        // Both numbers count UTF-16 units.
        if (pos.getErrorIndex() >= 0 || pos.getIndex() != u.length()) return std::nullopt;
        return ns::Date::fromUnix(d / 1000.0);
    }

private:
    // "@yyyy-MM-dd HH:mm:ss Z@" written from the formatter's zone offset, as the formatter writes it
    // but without its field machinery (most of the cost of a save's tag text). Only for years
    // 1900-9999 and whole-minute offsets; the formatter writes every other date.
    static std::optional<std::string> formatDirectly(const icu::SimpleDateFormat& f, double utcMillis) {
        // NaN would slip through the range test below, as comparisons with it are false, and then
        // reach the integer casts, where the result is undefined.
        if (!std::isfinite(utcMillis)) return std::nullopt;
        int32_t rawOffset = 0, dstOffset = 0;
        UErrorCode status = U_ZERO_ERROR;
        // The false argument says the time is UTC, not local, so the offset is unambiguous around
        // a daylight saving change.
        f.getTimeZone().getOffset(utcMillis, false, rawOffset, dstOffset, status);
        const int64_t offset = int64_t{rawOffset} + dstOffset;
        if (U_FAILURE(status) || offset % 60000 != 0) return std::nullopt;
        constexpr double kDay = 86400000.0;
        const double local = utcMillis + static_cast<double>(offset);
        // Rounding down rather than toward zero keeps times before 1970 on the right day. At
        // offset 0, -1 ms gives day -1 and second 86399, the last second of 1969-12-31.
        const double dayNumber = std::floor(local / kDay);
        if (dayNumber < -25567 || dayNumber > 2932896) return std::nullopt;  // 1900-01-01 ... 9999-12-31
        const int64_t secondOfDay = static_cast<int64_t>(std::floor((local - dayNumber * kDay) / 1000.0));
        // Days since 1970-01-01 to the Gregorian civil date.
        const int64_t z = static_cast<int64_t>(dayNumber) + 719468;
        // Days are now counted from 0000-03-01, so a leap day falls at the end of a counted year,
        // and an era is 400 years or 146097 days. For 1970-01-01, z is 719468, era 4, dayOfEra
        // 135080, yearOfEra 369 and dayOfYear 306. That gives shiftedMonth 10 and day 1, hence
        // month 1.
        const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
        const int64_t dayOfEra = z - era * 146097;
        const int64_t yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
        const int64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
        const int64_t shiftedMonth = (5 * dayOfYear + 2) / 153;
        const int64_t day = dayOfYear - (153 * shiftedMonth + 2) / 5 + 1;
        const int64_t month = shiftedMonth < 10 ? shiftedMonth + 3 : shiftedMonth - 9;
        // January and February belong to the counted year that began the March before, so they
        // need one more: 369 + 4 * 400 + 1 = 1970.
        const int64_t year = yearOfEra + era * 400 + (month <= 2 ? 1 : 0);
        // The size is split without its sign, which is written separately. An offset of -19800000
        // ms is 330 minutes and becomes -0530.
        const int64_t offsetMinutes = (offset < 0 ? -offset : offset) / 60000;
        // The range tests above hold the year to four digits, so the text is 27 characters and
        // fits with its terminator.
        char text[40];
        std::snprintf(text, sizeof text, "@%04d-%02d-%02d %02d:%02d:%02d %c%02d%02d@", static_cast<int>(year),
                      static_cast<int>(month), static_cast<int>(day), static_cast<int>(secondOfDay / 3600),
                      static_cast<int>(secondOfDay / 60 % 60), static_cast<int>(secondOfDay % 60),
                      offset < 0 ? '-' : '+', static_cast<int>(offsetMinutes / 60),
                      static_cast<int>(offsetMinutes % 60));
        return std::string(text);
    }

    // "@yyyy-MM-dd HH:mm:ss Z@" read without the formatter (a rebuild reads one from many message
    // files): the text names its offset, so the zone plays no part. Only a text that is plainly
    // valid, years 1900-9999 and offsets up to 14 hours, is read here; the formatter reads, or
    // refuses, every other.
    static std::optional<ns::Date> parseDirectly(std::string_view text) {
        // @YYYY-MM-DD HH:MM:SS +HHMM@
        if (text.size() != 27 || text[0] != '@' || text[5] != '-' || text[8] != '-' || text[11] != ' ' ||
            text[14] != ':' || text[17] != ':' || text[20] != ' ' || (text[21] != '+' && text[21] != '-') ||
            text[26] != '@')
            return std::nullopt;
        // number() does not stop at a character that is not a digit; it clears this flag, which is
        // tested once after all fields are read. The length test above keeps its indexes inside
        // the text.
        bool digits = true;
        auto number = [&](std::size_t at, std::size_t count) {
            int value = 0;
            for (std::size_t i = at; i < at + count; ++i) {
                if (text[i] < '0' || text[i] > '9') digits = false;
                value = value * 10 + (text[i] - '0');
            }
            return value;
        };
        const int year = number(1, 4), month = number(6, 2), day = number(9, 2);
        const int hour = number(12, 2), minute = number(15, 2), second = number(18, 2);
        const int offsetHours = number(22, 2), offsetMinutes = number(24, 2);
        const std::chrono::year_month_day date{std::chrono::year(year),
                                               std::chrono::month(static_cast<unsigned>(month)),
                                               std::chrono::day(static_cast<unsigned>(day))};
        // date.ok() refuses days that do not exist, such as 30 February. The four-digit field
        // already limits the year to 9999.
        if (!digits || year < 1900 || !date.ok() || hour > 23 || minute > 59 || second > 59 || offsetHours > 14 ||
            offsetMinutes > 59)
            return std::nullopt;
        const int64_t days = std::chrono::sys_days(date).time_since_epoch().count();
        const int64_t offset = (text[21] == '-' ? -1 : 1) * (offsetHours * 3600 + offsetMinutes * 60);
        // The text gives local time, so the offset is subtracted to reach UTC: 1970-01-01 02:00:00
        // +0200 gives 7200 - 7200 = 0.
        const int64_t unix = days * 86400 + hour * 3600 + minute * 60 + second - offset;
        return ns::Date::fromUnix(static_cast<double>(unix));
    }

    // The system's zone as a formatter was last checked against it. Finding it reads the zone
    // link of the system, a file system call per date on the save path; so a change of TZ is seen
    // at once and a change of the system's zone within a second.
    const std::string& currentZone() {
        const char* tz = std::getenv("TZ");
        // An unset TZ and an empty one are different states, so hadTZ_ is compared as well as the
        // text.
        const bool tzSame = tz ? (hadTZ_ && tzText_ == tz) : !hadTZ_;
        const auto now = std::chrono::steady_clock::now();
        // checkedAt_ is empty on the first call, which forces a lookup. The steady clock keeps the
        // one-second limit working when the wall clock is set back.
        if (!tzSame || !checkedAt_ || now - *checkedAt_ > std::chrono::seconds(1)) {
            hadTZ_ = tz != nullptr;
            tzText_ = tz ? tz : "";
            checkedAt_ = now;
            checkedZone_ = ns::defaultTimeZoneName();
        }
        return checkedZone_;
    }

    // Returns the cached formatter, or builds one when there is none or the zone's name has
    // changed. The pointer belongs to this object and is good only until the next rebuild.
    icu::SimpleDateFormat* formatter() {
        const std::string& zone = currentZone();
        if (!formatter_ || zone != zone_) {
            UErrorCode status = U_ZERO_ERROR;
            auto f =
                std::make_unique<icu::SimpleDateFormat>(icu::UnicodeString(pattern_), icu::Locale("en_US"), status);
            // The old formatter and zone_ stay as they were, so the names still differ and the
            // next call tries again.
            if (U_FAILURE(status)) return nullptr;
            // The formatter takes ownership of the new zone object.
            f->adoptTimeZone(icu::TimeZone::createTimeZone(icu::UnicodeString::fromUTF8(zone)));
            // A lenient formatter would roll an out-of-range field over, reading month 13 as
            // January of the next year, instead of failing.
            f->setLenient(false);
            formatter_ = std::move(f);
            zone_ = zone;
        }
        return formatter_.get();
    }

    const char* pattern_;
    // The zone formatter_ was built for. checkedZone_ is the zone found by the last lookup, and a
    // difference between the two triggers the rebuild.
    std::string zone_;
    std::unique_ptr<icu::SimpleDateFormat> formatter_;
    bool hadTZ_ = false;
    std::string tzText_;
    std::optional<std::chrono::steady_clock::time_point> checkedAt_;
    std::string checkedZone_;
};

// ICU's SimpleDateFormat must not be used by several threads at once. One instance per thread
// avoids a lock, and the cached zone needs none either.
JSONDateFormatter& formatter24() {
    thread_local JSONDateFormatter f(kCVJSONDatePattern);
    return f;
}
JSONDateFormatter& formatter12() {
    thread_local JSONDateFormatter f(kCVJSONDatePatternAMPM);
    return f;
}

std::optional<ns::Date> dateFromEitherPattern(const std::string& text) {
    // Cheap shape test first: every JSON date text starts and ends with '@'.
    if (text.size() < 2 || text.front() != '@' || text.back() != '@') return std::nullopt;
    // The 24-hour pattern goes first because it is the one CVJSONDateString writes and the one
    // with a direct reader.
    if (auto d = formatter24().parse(text)) return d;
    return formatter12().parse(text);
}

// Calls itself through the two converters below, so dates at any depth become text. Other kinds
// come back unchanged.
ns::Value datesToStrings(const ns::Value& v) {
    if (v.isDate()) return CVJSONDateString(v.asDate());
    if (v.isDictionary()) return dictionaryByConvertingDatesToStrings(v.asDictionary());
    if (v.isArray()) return arrayByConvertingDatesToStrings(v.asArray());
    return v;
}

// Checks nested values too. Dates fall to the default and are refused, so they must have been
// turned into text beforehand.
bool isJSONSafe(const ns::Value& v) {
    switch (v.kind()) {
        case ns::Value::Kind::Null:
        case ns::Value::Kind::Bool:
        case ns::Value::Kind::Integer:
        case ns::Value::Kind::Real:
        case ns::Value::Kind::String:
            return true;
        case ns::Value::Kind::Array:
            for (const auto& e : v.asArray())
                if (!isJSONSafe(e)) return false;
            return true;
        case ns::Value::Kind::Dictionary:
            for (const auto& [k, e] : v.asDictionary())
                if (!isJSONSafe(e)) return false;
            return true;
        default:
            return false;
    }
}

std::optional<ns::Dictionary> parseObject(std::string_view text, ns::Error* error) {
    ns::Error parseError;
    auto parsed = ns::parseJSON(text, &parseError);
    if (!parsed) {
        // Every parse failure here is the platform's "invalid JSON text".
        if (error) *error = ns::Error{ns::kCocoaErrorDomain, 3840, parseError.message};
        return std::nullopt;
    }
    // Valid JSON whose top level is not an object also gives nullopt, but leaves error untouched.
    // A caller cannot take an unset error as success.
    if (!parsed->isDictionary()) return std::nullopt;
    // The parsed value is local, so its dictionary is moved out rather than copied.
    return std::move(*parsed->mutableDictionary());
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Decodes text written in the non-lossy 7-bit ASCII form: "\uXXXX" (UTF-16 code units, pairs
// joined) and "\ooo" (octal) stand for their characters; a doubled backslash stays as it is so a
// JSON escape is not misread. A byte above 127 makes the decoding fail.
std::optional<std::string> decodeNonLossyASCII(std::string_view in) {
    std::string out;
    out.reserve(in.size());
    auto readU = [&](size_t at, uint32_t& unit) {
        if (at + 6 > in.size() || in[at] != '\\' || in[at + 1] != 'u') return false;
        unit = 0;
        for (size_t k = 0; k < 4; ++k) {
            int h = hexValue(in[at + 2 + k]);
            if (h < 0) return false;
            unit = unit * 16 + static_cast<uint32_t>(h);
        }
        return true;
    };
    for (size_t i = 0; i < in.size();) {
        unsigned char c = static_cast<unsigned char>(in[i]);
        if (c > 127) return std::nullopt;
        // A backslash that is the last character has nothing to escape and is copied as it is.
        if (c != '\\' || i + 1 >= in.size()) {
            out += static_cast<char>(c);
            ++i;
            continue;
        }
        char n = in[i + 1];
        uint32_t unit;
        // When the four hex digits are not there, the escape is not dropped: it falls to the
        // pass-through at the end of the loop.
        if (n == 'u' && readU(i, unit)) {
            i += 6;
            if (unit >= 0xD800 && unit < 0xDC00) {
                uint32_t low;
                // If the next unit is not a low surrogate, i still stands before it, so it is
                // decoded on its own in the next round.
                if (readU(i, low) && low >= 0xDC00 && low < 0xE000) {
                    i += 6;
                    // Each surrogate carries ten bits. D83D and DE00 give 0x10000 + (0x3D << 10) +
                    // 0x200 = 0x1F600.
                    ns::appendUtf8(out, 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00));
                    continue;
                }
                unit = 0xFFFD;  // a lone high surrogate has no character
            } else if (unit >= 0xDC00 && unit < 0xE000) {
                // A low surrogate met here had no high one before it, so it becomes the
                // replacement character too.
                unit = 0xFFFD;
            }
            ns::appendUtf8(out, unit);
            continue;
        }
        if (i + 3 < in.size() && n >= '0' && n <= '7' && in[i + 2] >= '0' && in[i + 2] <= '7' && in[i + 3] >= '0' &&
            in[i + 3] <= '7') {
            // Three octal digits give one code point: \351 is 3 * 64 + 5 * 8 + 1 = 233, the letter
            // é, which is then written as two UTF-8 bytes.
            uint32_t cp = static_cast<uint32_t>((n - '0') * 64 + (in[i + 2] - '0') * 8 + (in[i + 3] - '0'));
            ns::appendUtf8(out, cp);
            i += 4;
            continue;
        }
        // Any other escape (a JSON one such as \" or \\) passes through whole.
        out += '\\';
        out += n;
        // Both characters are skipped together, so the second backslash of a doubled one cannot
        // start an escape with the text after it.
        i += 2;
    }
    return out;
}

// Writes a text value or converts a typed value; nullopt drops the key.
std::optional<ns::Value> colourText(const ns::Value& v) {
    if (v.isString()) return v;
    if (auto c = v.asObject<ns::Color>()) return ns::Value(RGBAstringRepresentation(*c));
    return std::nullopt;
}

}  // namespace

std::string CVJSONDateString(ns::Date date) { return formatter24().format(date); }

std::optional<ns::Date> CVDateFromJSONDateString(const std::string& text) { return formatter24().parse(text); }

std::optional<ns::Date> CVDateFromJSONDateStringAMPM(const std::string& text) { return formatter12().parse(text); }

// Accepts a date as it is and text in the 24-hour pattern only; the AM/PM pattern is not tried.
// Other kinds give nullopt.
std::optional<ns::Date> dateFromCorvaneFormattedDateString(const ns::Value& value) {
    if (value.isDate()) return value.asDate();
    if (value.isString()) return CVDateFromJSONDateString(value.asString());
    return std::nullopt;
}

ns::Dictionary dictionaryByConvertingDatesToStrings(const ns::Dictionary& dictionary) {
    ns::Dictionary out;
    for (const auto& [k, v] : dictionary) out.emplace(k, datesToStrings(v));
    return out;
}

ns::Array arrayByConvertingDatesToStrings(const ns::Array& array) {
    ns::Array out;
    out.reserve(array.size());
    for (const auto& v : array) out.push_back(datesToStrings(v));
    return out;
}

// Builds a converted copy and leaves the input alone. Strings are converted under whatever key
// they stand, with no exception for notes or projects, unlike the in-place version used by
// CVDictionaryWithJsonString.
ns::Dictionary dictionaryByConvertingStringsToDates(const ns::Dictionary& dictionary) {
    ns::Dictionary out;
    for (const auto& [k, v] : dictionary) {
        if (v.isDictionary()) {
            out.emplace(k, dictionaryByConvertingStringsToDates(v.asDictionary()));
        } else if (v.isArray()) {
            out.emplace(k, arrayByConvertingStringsToDates(v.asArray()));
        } else if (v.isString()) {
            auto d = dateFromEitherPattern(v.asString());
            out.emplace(k, d ? ns::Value(*d) : v);
        } else {
            out.emplace(k, v);
        }
    }
    return out;
}

// Strings that stand directly in an array stay text, so a keyword title that looks like a date
// remains a title. Dictionaries and arrays inside are still searched.
ns::Array arrayByConvertingStringsToDates(const ns::Array& array) {
    ns::Array out;
    out.reserve(array.size());
    for (const auto& v : array) {
        if (v.isDictionary())
            out.push_back(dictionaryByConvertingStringsToDates(v.asDictionary()));
        else if (v.isArray())
            out.push_back(arrayByConvertingStringsToDates(v.asArray()));
        else
            out.push_back(v);
    }
    return out;
}

namespace {

// dictionaryByConvertingStringsToDates and arrayByConvertingStringsToDates on the values themselves,
// without a copy: every message's header tags go through here in a rebuild.
void convertArrayStringsToDates(ns::Array& array);
// keepFreeText is true only for the outermost dictionary, where the tag keys stand. Nested calls
// pass false, so the same key names deeper down get no exception.
void convertDictionaryStringsToDates(ns::Dictionary& dictionary, bool keepFreeText) {
    for (auto& [key, value] : dictionary) {
        if (ns::Dictionary* inner = value.mutableDictionary()) {
            convertDictionaryStringsToDates(*inner, false);
        } else if (ns::Array* items = value.mutableArray()) {
            convertArrayStringsToDates(*items);
        } else if (value.isString()) {
            // Free text keeps its form even when it happens to look like a date.
            if (keepFreeText && (key == kCVNoteDataKey || key == kCVProjectDataKey)) continue;
            // Only the value is replaced, never the key, so the map can be changed while it is
            // walked.
            if (auto date = dateFromEitherPattern(value.asString())) value = ns::Value(*date);
        }
    }
}
void convertArrayStringsToDates(ns::Array& array) {
    for (ns::Value& value : array) {
        if (ns::Dictionary* inner = value.mutableDictionary())
            convertDictionaryStringsToDates(*inner, false);
        else if (ns::Array* items = value.mutableArray())
            convertArrayStringsToDates(*items);
    }
}

}  // namespace

// Works on the freshly parsed object in place. The error is filled for text that does not parse,
// but not for valid JSON that is no object.
std::optional<ns::Dictionary> CVDictionaryWithJsonString(std::string_view text, ns::Error* error) {
    auto object = parseObject(text, error);
    if (!object) return std::nullopt;
    convertDictionaryStringsToDates(*object, true);
    return object;
}

// Reads stored tag text without converting dates, so date strings stay strings in the result.
std::optional<ns::Dictionary> dictionaryWithTagJson(std::string_view text) {
    // Text with no tags gives nullopt quietly, before the parser or the log is reached.
    if (text.empty() || text == "{}") return std::nullopt;
    ns::Error error;
    auto parsed = ns::parseJSON(text, &error);
    if (parsed) {
        // The text is valid JSON, so decoding its escapes and logging a parse error are both
        // skipped.
        if (!parsed->isDictionary()) return std::nullopt;
        return parsed->asDictionary();
    }
    // Stored JSON written by older versions may carry characters in escaped ASCII form.
    if (auto decoded = decodeNonLossyASCII(text)) {
        // Decoding is tried only after the plain parse has failed, so text that is already valid
        // is never altered by it.
        auto second = ns::parseJSON(*decoded);
        if (second && second->isDictionary()) return second->asDictionary();
    }
    // The text is passed as an argument rather than as the format, so a percent sign in it is
    // printed and not interpreted.
    CVLogAlways("%s", ("Error parsing Json: " + std::string(text)).c_str());
    return std::nullopt;
}

std::optional<std::string> jsonStringWithCVDictionary(const ns::Dictionary& dictionary, ns::Error* error) {
    ns::Dictionary out;
    // Only the listed keys are copied, so anything else in the dictionary, linked items included,
    // is left out. These values go over unchanged, and one that JSON cannot hold makes CVJSONText
    // fail at the end.
    for (const char* key : {kCVKeywordDataKey, kCVProjectDataKey, kCVPriorityDataKey, kCVNoteDataKey,
                            kCVNoteAsSubjectDataKey, kCVReplyStateDataKey}) {
        auto it = dictionary.find(key);
        if (it != dictionary.end()) out.emplace(key, it->second);
    }
    if (auto it = dictionary.find(kCVTickleDateDataKey); it != dictionary.end()) {
        // A date becomes text and existing text is kept without checking its form. Any other kind
        // drops the key rather than failing the whole write.
        if (it->second.isDate())
            out.emplace(kCVTickleDateDataKey, CVJSONDateString(it->second.asDate()));
        else if (it->second.isString())
            out.emplace(kCVTickleDateDataKey, it->second);
    }
    if (auto it = dictionary.find(kCVColorDataKey); it != dictionary.end()) {
        if (auto text = colourText(it->second)) out.emplace(kCVColorDataKey, *text);
    }
    return CVJSONText(out, error);
}

namespace {

// The JSON text of tags, written directly (a rebuild writes one per tagged message), as ns::toJSON
// writes their dates-as-text copy. What that writer would write differently or not at all is left
// to it: `fallBack` for a real (its shortest digits) or a text that is not UTF-8 (replaced), and
// `unsafe` for data or an object, which make no tag text.
enum class DirectJSON { written, fallBack, unsafe };

void appendJSONString(std::string_view text, std::string& out) {
    static constexpr char kHex[] = "0123456789abcdef";
    out.push_back('"');
    std::size_t plain = 0;  // start of the run not yet copied
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        // Ordinary bytes only extend the current run. Bytes above 127 count as ordinary, so the
        // caller must have checked that the text is UTF-8.
        if (c >= 0x20 && c != '"' && c != '\\') continue;
        // Copies the run before this character, then starts the next run just after it; the switch
        // writes the escape in between.
        out.append(text.data() + plain, i - plain);
        plain = i + 1;
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\f':
                out += "\\f";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                out += "\\u00";
                out.push_back(kHex[c >> 4]);
                out.push_back(kHex[c & 0xF]);
        }
    }
    // Copies what follows the last escape, or the whole text when nothing needed one.
    out.append(text.data() + plain, text.size() - plain);
    out.push_back('"');
}

DirectJSON appendTagJSONObject(const ns::Dictionary& dictionary, std::string& out);

// Appends as it goes, so on any result but `written` the output ends in a half-finished text that
// the caller must throw away.
DirectJSON appendTagJSON(const ns::Value& value, std::string& out) {
    switch (value.kind()) {
        case ns::Value::Kind::Null:
            out += "null";
            return DirectJSON::written;
        case ns::Value::Kind::Bool:
            out += value.asBool() ? "true" : "false";
            return DirectJSON::written;
        case ns::Value::Kind::Integer: {
            // A 64-bit integer takes at most 20 characters with its sign. to_chars adds no
            // terminator, so the end pointer sets the length.
            char digits[24];
            const auto end = std::to_chars(digits, digits + sizeof digits, value.asInteger()).ptr;
            out.append(digits, end);
            return DirectJSON::written;
        }
        case ns::Value::Kind::Real:
            return DirectJSON::fallBack;
        case ns::Value::Kind::String:
            if (!ns::isValidUTF8(value.asString())) return DirectJSON::fallBack;
            appendJSONString(value.asString(), out);
            return DirectJSON::written;
        case ns::Value::Kind::Date:
            appendJSONString(CVJSONDateString(value.asDate()), out);
            return DirectJSON::written;
        case ns::Value::Kind::Array: {
            out.push_back('[');
            bool first = true;
            for (const ns::Value& item : value.asArray()) {
                if (!first) out.push_back(',');
                first = false;
                // The first item that cannot be written ends the walk, and its reason is passed up
                // unchanged through the outer levels.
                if (DirectJSON r = appendTagJSON(item, out); r != DirectJSON::written) return r;
            }
            out.push_back(']');
            return DirectJSON::written;
        }
        case ns::Value::Kind::Dictionary:
            return appendTagJSONObject(value.asDictionary(), out);
        case ns::Value::Kind::Data:
        case ns::Value::Kind::Object:
            return DirectJSON::unsafe;
    }
    return DirectJSON::unsafe;
}

DirectJSON appendTagJSONObject(const ns::Dictionary& dictionary, std::string& out) {
    out.push_back('{');
    bool first = true;
    for (const auto& [key, item] : dictionary) {
        // Keys need the same UTF-8 check as string values, since appendJSONString does not make
        // one.
        if (!ns::isValidUTF8(key)) return DirectJSON::fallBack;
        if (!first) out.push_back(',');
        first = false;
        appendJSONString(key, out);
        out.push_back(':');
        if (DirectJSON r = appendTagJSON(item, out); r != DirectJSON::written) return r;
    }
    out.push_back('}');
    return DirectJSON::written;
}

}  // namespace

std::string corvaneJSON(const ns::Dictionary& dictionary) {
    // No tags give empty text, not "{}".
    if (dictionary.empty()) return {};
    std::string text;
    const DirectJSON result = appendTagJSONObject(dictionary, text);
    if (result == DirectJSON::written) return text;
    // Data or an object would be refused by the slower path as well, so the copy is not worth
    // making.
    if (result == DirectJSON::unsafe) return {};
    // As CVJSONText, but the converted copy moves into the value written.
    const ns::Value value(dictionaryByConvertingDatesToStrings(dictionary));
    // The direct walk stops at the first value it cannot write. A real that comes before a data
    // value therefore reports `fallBack`, and this check is what catches the data.
    return isJSONSafe(value) ? ns::toJSON(value) : std::string();
}

// Text that cannot be read and an empty object both give an empty dictionary, so a caller cannot
// tell them apart. Dates are converted with the copying version, notes and projects included.
ns::Dictionary dictionaryWithCorvaneJSON(std::string_view text) {
    auto object = parseObject(text, nullptr);
    if (!object) return {};
    return dictionaryByConvertingStringsToDates(*object);
}

std::optional<ns::Dictionary> CVdictionaryWithJSONString(std::string_view text) {
    return CVDictionaryWithJsonString(text, nullptr);
}

// A dictionary that cannot be written gives empty text, and the error is dropped. One with none of
// the known keys still passes through the writer as an empty object.
std::string CVjsonStringValue(const ns::Dictionary& dictionary) {
    return jsonStringWithCVDictionary(dictionary).value_or(std::string());
}

// Keys that are not in the dictionary are skipped. A key listed twice is added once, since emplace
// leaves an existing entry alone.
ns::Dictionary subdictionaryWithKeys(const ns::Dictionary& dictionary, const std::vector<std::string>& keys) {
    ns::Dictionary out;
    for (const auto& key : keys) {
        auto it = dictionary.find(key);
        if (it != dictionary.end()) out.emplace(key, it->second);
    }
    return out;
}

std::optional<std::string> CVJSONText(const ns::Dictionary& dictionary, ns::Error* error) {
    // All values are checked before anything is written, so a failure returns no partial text. A
    // date left in the dictionary fails here as an invalid type.
    for (const auto& [key, value] : dictionary) {
        if (!isJSONSafe(value)) {
            if (error) *error = ns::Error{ns::kCocoaErrorDomain, 3851, "Invalid type in JSON write"};
            return std::nullopt;
        }
    }
    return ns::toJSON(dictionary);
}
