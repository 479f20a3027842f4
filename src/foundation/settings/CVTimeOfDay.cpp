/*
 * Turns a stored setting, either a number of minutes or a text with one colon, into an hour and a
 * minute.
 */
#include "src/foundation/settings/CVTimeOfDay.h"

#include <algorithm>
#include <cstdint>

#include "platform/foundation/Value.h"
#include "src/foundation/settings/CVDefaults.h"

CVTimeOfDay CVTimeOfDayForKey(const std::string& key, const std::string& fallback) {
    // Out-of-range values roll over as the calendar does; the clamp keeps them in int.
    auto clamp = [](int64_t v) { return static_cast<int>(std::clamp<int64_t>(v, -100000, 100000)); };
    const ns::Value v = CVDefaults::sharedDefaults().objectForKey(key);
    if (v.isInteger() || v.isReal()) {
        // 510 gives 8 and 30; a negative number keeps its sign in both parts, so -90 gives -1 and
        // -30.
        const int minutes = clamp(v.integerValue());
        return {minutes / 60, minutes % 60};
    }
    std::string text = v.isString() ? v.asString() : v.stringValue();
    if (v.isNull() || text.empty()) text = fallback;
    const size_t colon = text.find(':');
    // "8:30" passes and gives 8 and 30, while "8:30:15" has a second colon and gives 0 and 0.
    if (colon == std::string::npos || text.find(':', colon + 1) != std::string::npos) return {};
    return {clamp(ns::leadingInteger(text.substr(0, colon))), clamp(ns::leadingInteger(text.substr(colon + 1)))};
}
