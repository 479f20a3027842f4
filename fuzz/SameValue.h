#pragma once
// Whether a value read back after writing is the value written: the same kinds all the way down and
// equal scalars, with dates equal to within what the written form keeps of them.
#include <cmath>

#include "platform/foundation/Value.h"

namespace cvfuzz {

inline bool sameValue(const ns::Value& a, const ns::Value& b, double dateResolution) {
    if (a.kind() != b.kind()) return false;
    switch (a.kind()) {
        case ns::Value::Kind::Date:
            return std::fabs(a.asDate().seconds - b.asDate().seconds) < dateResolution;
        case ns::Value::Kind::Array: {
            const auto& x = a.asArray();
            const auto& y = b.asArray();
            if (x.size() != y.size()) return false;
            for (size_t i = 0; i < x.size(); ++i)
                if (!sameValue(x[i], y[i], dateResolution)) return false;
            return true;
        }
        case ns::Value::Kind::Dictionary: {
            const auto& x = a.asDictionary();
            const auto& y = b.asDictionary();
            if (x.size() != y.size()) return false;
            for (const auto& [key, value] : x) {
                auto other = y.find(key);
                if (other == y.end() || !sameValue(value, other->second, dateResolution)) return false;
            }
            return true;
        }
        default:
            return a == b;
    }
}

}  // namespace cvfuzz
