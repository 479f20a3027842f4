/*
 * Decides whether a value may be stored as a tag and words the refusal when it may not.
 * CVTagValueRefusal picks the rule by tag key, then hands names and notes to the fault checks,
 * colours to the colour parser and dates to the JSON date reader and the year range. The fault and
 * refusal functions share one convention: an empty string means accepted, anything else is the
 * reason to show. Composing names is a separate step that the refusal checks do not perform. No
 * state is kept between calls.
 */
#include "src/tagdata/CVTagValueRules.h"

#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "platform/foundation/Json.h"
#include "platform/foundation/StringCompare.h"
#include "src/foundation/headers/CVStringUtilities.h"
#include "src/tagdata/CVTagJSON.h"
#include "src/tagdata/CVTagKeys.h"

bool CVIsPriorityLevel(const ns::Value& value) {
    if (!value.isInteger() && !value.isReal()) return false;
    const double number = value.doubleValue();
    // The range is tested before the cast, so the cast only sees numbers from 1 to 5, and NaN
    // already fails the first comparison. 2.0 equals its truncation and passes; 2.5 truncates to 2
    // and fails.
    return number >= 1 && number <= 5 && number == static_cast<double>(static_cast<int64_t>(number));
}

const char* CVBlankness(const ns::Value& text) {
    if (!text.isString() || !CVIsBlank(text.asString())) return "";
    return text.asString().empty() ? "an empty " : "a blank ";
}

namespace {

bool isLineBreak(UChar32 c) { return c == '\n' || c == '\r' || c == 0x85 || c == 0x2028 || c == 0x2029; }
bool isControl(UChar32 c) { return c < 0x20 || c == 0x7F || (c >= 0x80 && c < 0xA0); }
// Shows nothing where it stands: a blank, or a character without a glyph (zero-width, a mark of
// direction, a joiner).
bool isInvisible(UChar32 c) { return u_isUWhiteSpace(c) || !u_isgraph(c); }

// The text's characters; a byte that is not UTF-8 reads as U+FFFD.
template <class Visit>
void eachCharacter(const std::string& text, Visit visit) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
    const auto length = static_cast<int32_t>(text.size());
    for (int32_t at = 0; at < length;) {
        UChar32 c = 0;
        // U8_NEXT moves `at` past the sequence it reads, which is why the loop has no step of its
        // own, and it makes c negative for malformed bytes. The visitor cannot stop the walk, so
        // one that wants only the first hit has to guard itself.
        U8_NEXT(bytes, at, length, c);
        visit(c < 0 ? 0xFFFD : c);
    }
}

std::string controlName(UChar32 c) {
    char code[16];
    std::snprintf(code, sizeof code, "U+%04X", static_cast<unsigned>(c));
    return code;
}

// Why the text would not do as the tag `what` ("keyword"): not a text, or a name or note fault.
std::string textRefusal(const ns::Value& text, const std::string& what) {
    if (!text.isString()) return "a " + what + " is a text; " + ns::toJSON(text) + " is not one";
    // The word in `what` chooses the rule as well as the wording: "note" gets the check that
    // allows line breaks and tabs, any other word gets the stricter name check.
    const std::string fault = what == "note" ? CVNoteFault(text.asString()) : CVNameFault(text.asString(), what);
    return fault.empty() ? "" : ns::toJSON(text) + " is " + fault;
}

bool isWholeNumber(const ns::Value& value) {
    return value.isInteger() ||
           (value.isReal() && value.doubleValue() == static_cast<double>(static_cast<int64_t>(value.doubleValue())));
}

// A plain decimal number ("12", "12.5") from 0 to `most`.
bool isColorComponent(std::string_view text, double most) {
    // The loop below lets through digits and a single point, so signs, exponents and inner spaces
    // are refused before strtod could accept them. An empty part, as two spaces in a row produce,
    // stops here.
    if (text.empty() || text.size() > 16) return false;
    size_t digits = 0, points = 0;
    for (char c : text) {
        if (c >= '0' && c <= '9')
            ++digits;
        else if (c == '.' && ++points == 1)
            continue;
        else
            return false;
    }
    // Refuses "." as well as ".5" and "5.", so a point needs a digit on both sides.
    if (digits == 0 || text.front() == '.' || text.back() == '.') return false;
    // A string_view need not end in a NUL, which strtod relies on, hence the copy.
    return std::strtod(std::string(text).c_str(), nullptr) <= most;
}

}  // namespace

bool CVIsColorText(const std::string& text) {
    std::vector<std::string_view> parts;
    for (size_t at = 0;;) {
        const size_t space = text.find(' ', at);
        // Each space ends exactly one part: "255 0 0 100" gives four, while a leading, trailing or
        // doubled space gives an empty part that isColorComponent refuses.
        parts.push_back(std::string_view(text).substr(at, space == std::string::npos ? std::string::npos : space - at));
        if (space == std::string::npos) break;
        at = space + 1;
    }
    if (parts.size() != 3 && parts.size() != 4) return false;
    for (size_t i = 0; i < parts.size(); ++i)
        if (!isColorComponent(parts[i], i < 3 ? 255 : 100)) return false;
    return true;
}

bool CVIsRecordTagKey(const std::string& key) {
    // A key missing from this list answers false, so a new long key that records store has to be
    // added here too.
    for (const char* kept : {kCVKeywordDataKey, kCVProjectDataKey, kCVPriorityDataKey, kCVTickleDateDataKey,
                             kCVNoteDataKey, kCVNoteAsSubjectDataKey, kCVColorDataKey, kCVReplyStateDataKey,
                             kCVICalDataKey, kCVTasksDataKey, kCVEventsDataKey})
        if (key == kept) return true;
    return false;
}

std::string CVNameFault(const std::string& text, const std::string& what) {
    if (text.empty()) return "an empty " + what;
    if (CVIsBlank(text)) return "a blank " + what;
    std::string fault;
    bool visible = false;
    eachCharacter(text, [&](UChar32 c) {
        if (!fault.empty()) return;
        // Line breaks are tested first because \n, \r and U+0085 are control characters as well
        // and would otherwise get the less helpful wording. The first fault found is kept.
        if (isLineBreak(c))
            fault = "a " + what + " holding a line break";
        else if (isControl(c))
            fault = "a " + what + " holding a control character (" + controlName(c) + ")";
        visible = visible || !isInvisible(c);
    });
    if (!fault.empty()) return fault;
    if (!visible) return "a " + what + " without a visible character";
    UChar32 first = 0, last = 0;
    eachCharacter(text, [&](UChar32 c) {
        // Zero can mark "nothing seen yet" because a NUL in the text was already refused as a
        // control character. For " Work " first and last both end up as a space, so the name is
        // refused, while the space inside "Big Work" goes unnoticed.
        if (!first) first = c;
        last = c;
    });
    if (isInvisible(first) || isInvisible(last)) return "a " + what + " with blanks or invisible characters around it";
    return "";
}

std::string CVNameRefusal(const std::string& text, const std::string& what) {
    const std::string fault = CVNameFault(text, what);
    // Quoting the text as JSON keeps surrounding blanks visible and escapes line breaks, so the
    // message stays on one line.
    return fault.empty() ? "" : ns::toJSON(ns::Value(text)) + " is " + fault;
}

std::string CVComposedName(const std::string& text) {
    bool ascii = true;
    for (const char c : text) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
    // ASCII text is already in composed form, so it skips ICU. Malformed UTF-8 has to leave here,
    // because the conversion below would replace its bad bytes and change the stored name.
    if (ascii || !ns::isValidUTF8(text)) return text;
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
    if (U_FAILURE(status) || !nfc) return text;
    const icu::UnicodeString given = icu::UnicodeString::fromUTF8(text);
    if (nfc->isNormalized(given, status) && U_SUCCESS(status)) return text;
    // ICU calls return at once when handed a failing status, so a failure in isNormalized has to
    // be cleared before normalize can run.
    status = U_ZERO_ERROR;
    const icu::UnicodeString composed = nfc->normalize(given, status);
    if (U_FAILURE(status)) return text;
    std::string out;
    composed.toUTF8String(out);
    return out;
}

ns::Value CVComposedNewKeywords(const ns::Value& keywords, const std::vector<std::string>& held) {
    if (!keywords.isArray()) return keywords;
    ns::Array out;
    for (const ns::Value& title : keywords.asArray()) {
        // Held titles are matched byte for byte, so one stored in decomposed form is left alone
        // and still matches its record. Elements that are not texts pass through untouched,
        // leaving them for CVTagValueRefusal to refuse. Order and count are kept, even if
        // composing makes two titles equal.
        const bool stored = !title.isString() || std::find(held.begin(), held.end(), title.asString()) != held.end();
        out.push_back(stored ? title : ns::Value(CVComposedName(title.asString())));
    }
    return ns::Value(std::move(out));
}

std::string CVNoteFault(const std::string& text) {
    if (text.empty()) return "an empty note";
    if (CVIsBlank(text)) return "a blank note";
    std::string fault;
    eachCharacter(text, [&](UChar32 c) {
        // U+0085 is refused here although names treat it as a line break, since only \n, \r and \t
        // are exempt. U+2028 and U+2029 are not control characters by isControl and pass.
        if (fault.empty() && isControl(c) && c != '\n' && c != '\r' && c != '\t')
            fault = "a note holding a control character (" + controlName(c) + ")";
    });
    return fault;
}

bool CVIsDateInRange(ns::Date date) {
    ns::DateComponents first, after;
    first.year = kCVFirstDateYear;
    // The upper bound is the start of year 10000 and is excluded, so the last fraction of a second
    // of 9999 still counts as in range.
    after.year = kCVLastDateYear + 1;
    return date.seconds >= ns::dateFromComponents(first).seconds &&
           date.seconds < ns::dateFromComponents(after).seconds;
}

std::optional<ns::Date> CVDateFromText(const std::string& text) {
    // The patterns are tried in this order and the first that reads the text wins.
    for (const char* pattern :
         {"yyyy-MM-dd HH:mm:ss Z", "yyyy-MM-dd'T'HH:mm:ssXXX", "yyyy-MM-dd'T'HH:mm:ss.SSSXXX", "yyyy-MM-dd"})
        if (auto date = ns::parseDate(text, pattern)) return date;
    return std::nullopt;
}

std::string CVTagValueRefusal(const std::string& key, const ns::Value& value) {
    // This must come before the rules by key, since null would fail their kind checks and a tag
    // could then not be cleared.
    if (value.isNull()) return "";
    if (key == kCVKeywordDataKey) {
        if (!value.isArray()) return "the keywords are a list of texts; " + ns::toJSON(value) + " is not one";
        for (const ns::Value& keyword : value.asArray())
            if (auto why = textRefusal(keyword, "keyword"); !why.empty()) return why;
        return "";
    }
    if (key == kCVPriorityDataKey)
        return CVIsPriorityLevel(value) ? "" : std::string("a priority is ") + kCVPriorityLevels;
    if (key == kCVProjectDataKey) {
        if (!value.isArray()) return textRefusal(value, "project");
        // The older form holds the project alone; a longer list would keep its first and lose the rest.
        if (value.asArray().size() != 1)
            return "a message has one project, a text; " + ns::toJSON(value) + " is not one";
        return textRefusal(value.asArray().front(), "project");
    }
    if (key == kCVNoteDataKey) return textRefusal(value, "note");
    if (key == kCVTickleDateDataKey) {
        // Only the 24-hour JSON form is read here, so a plain "2016-03-14" is refused even though
        // CVDateFromText reads it. Such text has to be converted first.
        auto date = value.isString() ? CVDateFromJSONDateString(value.asString()) : std::nullopt;
        if (!date) return "a follow-up date is a date as the export writes it (\"@yyyy-MM-dd HH:mm:ss Z@\")";
        if (!CVIsDateInRange(*date)) return std::string("a follow-up date is ") + kCVDateYears;
        return "";
    }
    // The values beside the tags a person sets: each of its one kind, or the record drops it.
    if (key == kCVColorDataKey && !(value.isString() && CVIsColorText(value.asString())))
        return "a message colour is a colour text, as \"255 0 0 100\" (red, green and blue from 0 to 255, then an "
               "opacity from 0 to 100); " +
               ns::toJSON(value) + " is not one";
    if (key == kCVTickleDateIsSetDataKey && !value.isBool() &&
        !(isWholeNumber(value) && (value.integerValue() == 0 || value.integerValue() == 1)))
        return "a due-date state is true or false; " + ns::toJSON(value) + " is not one";
    // The switch reads a number as its truth (1 is on), as a stored record does.
    if (key == kCVNoteAsSubjectDataKey && !value.isNumber()) return "the note-as-subject switch is true or false";
    if (key == kCVReplyStateDataKey && !isWholeNumber(value)) return "a reply state is a whole number";
    if (key == kCVTasksDataKey || key == kCVEventsDataKey) {
        const char* what = key == kCVTasksDataKey ? "linked to-dos are" : "linked events are";
        if (!value.isArray()) return std::string(what) + " a list of item dictionaries";
        for (const ns::Value& item : value.asArray())
            if (!item.isDictionary()) return std::string(what) + " a list of item dictionaries";
    }
    if (key == kCVICalDataKey && !value.isDictionary()) return "linked calendar items are a dictionary of item lists";
    // Reached by keys without a rule of their own and by those whose checks above fall through,
    // such as linked items, whose nested texts nothing else inspects. Names and notes returned
    // earlier, where NUL is refused as a control character.
    if (ns::holdsNul(value)) return "a value holding U+0000 (NUL)";
    return "";
}
