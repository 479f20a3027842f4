#include "src/tagdata/CVTagValueRules.h"

#include <cstdint>

#include "platform/foundation/Json.h"
#include "src/foundation/headers/CVStringUtilities.h"
#include "src/tagdata/CVTagJSON.h"
#include "src/tagdata/CVTagKeys.h"

bool CVIsPriorityLevel(const ns::Value& value) {
    if (!value.isInteger() && !value.isReal()) return false;
    const double number = value.doubleValue();
    return number >= 1 && number <= 5 && number == static_cast<double>(static_cast<int64_t>(number));
}

const char* CVBlankness(const ns::Value& text) {
    if (!text.isString() || !CVIsBlank(text.asString())) return "";
    return text.asString().empty() ? "an empty " : "a blank ";
}

namespace {

// Why the text would not do as the tag `what` ("keyword"): not a text, or an empty or blank one.
std::string textRefusal(const ns::Value& text, const std::string& what) {
    if (!text.isString()) return "a " + what + " is a text; " + ns::toJSON(text) + " is not one";
    if (const std::string blank = CVBlankness(text); !blank.empty()) return blank + what;
    return "";
}

}  // namespace

std::string CVTagValueRefusal(const std::string& key, const ns::Value& value) {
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
        if (value.asArray().empty()) return "a project is a text; [] is not one";
        for (const ns::Value& part : value.asArray())
            if (auto why = textRefusal(part, "project"); !why.empty()) return why;
        return "";
    }
    if (key == kCVNoteDataKey) return textRefusal(value, "note");
    if (key == kCVTickleDateDataKey && (!value.isString() || !CVDateFromJSONDateString(value.asString())))
        return "a follow-up date is a date as the export writes it (\"@yyyy-MM-dd HH:mm:ss Z@\")";
    return "";
}
