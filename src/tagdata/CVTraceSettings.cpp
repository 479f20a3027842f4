#include "src/tagdata/CVTraceSettings.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "src/foundation/settings/CVBuildInfo.h"
#include "src/foundation/settings/CVDefaults.h"
#include "src/foundation/settings/CVLogger.h"
#include "src/tagdata/CVTagKeys.h"

namespace {

void traceLog(const std::string& line) { CVLogAlways("%s", line.c_str()); }

std::string pointerText(const void* p) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%p", p);
    return buf;
}

std::string listText(const ns::Value& list) {
    std::string out;
    if (list.isArray())
        for (const auto& e : list.asArray()) out += (out.empty() ? "" : ",") + e.stringValue();
    return out;
}

// The trace settings as this thread last read them from the settings store: kept while the
// store's generation stays and for at most a second. Every save asks for them per record and per
// row, and each read from the store takes several locks and reads the clock. A change made through
// the store (adding an id to a trace list included) moves its generation and is seen at once; the
// second bounds how long the store is not asked to look at its file.
const ns::Value& keptTraceSetting(const char* key) {
    struct Kept {
        uint64_t generation = 0;
        std::chrono::steady_clock::time_point readAt;
        std::vector<std::pair<std::string, ns::Value>> values;
    };
    thread_local Kept kept;
    // The generation is read before the store: a change racing with the read moves it again.
    const uint64_t generation = CVDefaults::generation();
    const auto now = std::chrono::steady_clock::now();
    if (generation != kept.generation || now - kept.readAt > std::chrono::seconds(1)) {
        kept.generation = generation;
        kept.readAt = now;
        kept.values.clear();
    }
    for (const auto& [name, value] : kept.values)
        if (name == key) return value;
    return kept.values.emplace_back(key, CVDefaults::sharedDefaults().defaultForKey(key)).second;
}

}  // namespace

bool CVTraceSettingHolds(const char* key, uint64_t id) {
    const ns::Value& set = keptTraceSetting(key);
    auto matches = [id](const ns::Value& v) { return static_cast<uint64_t>(v.integerValue()) == id; };
    if (set.isArray()) {
        for (const auto& e : set.asArray())
            if (matches(e)) return true;
        return false;
    }
    if (set.isNumber()) return matches(set);
    if (set.isString()) {
        const std::string& s = set.asString();
        size_t pos = 0;
        while (pos < s.size()) {
            const size_t comma = s.find(',', pos);
            const std::string piece = s.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
            if (!piece.empty() && std::strtoull(piece.c_str(), nullptr, 10) == id) return true;
            if (comma == std::string::npos) break;
            pos = comma + 1;
        }
    }
    return false;
}

bool CVTraceSettingsHoldMessage(uint64_t gmailID, uint64_t libraryID) {
    return CVTraceSettingHolds("traceGmailIDs", gmailID) || CVTraceSettingHolds("traceLibraryIDs", libraryID);
}

bool CVAddToTraceSetting(const char* key, uint64_t id) {
    CVDefaults& defaults = CVDefaults::sharedDefaults();
    const ns::Value current = defaults.defaultForKey(key);
    std::set<uint64_t> ids;
    if (current.isArray())
        for (const auto& e : current.asArray()) ids.insert(static_cast<uint64_t>(e.integerValue()));
    const bool added = id != 0 && ids.insert(id).second;
    ns::Array stored;
    for (uint64_t i : ids) stored.emplace_back(i);
    defaults.setVolatileDefault(ns::Value(std::move(stored)), key);
    return added;
}

bool CVTraceTagChange(const CVTracedRecord& r, const std::string& key, const ns::Value& previous) {
    if (key == kCVInternalKeywordsKey) {
        if (r.gmailID == 0 || !CVisGitBugNum(204)) return false;
        bool added = CVAddToTraceSetting("traceLibraryIDs", r.libraryID);
        added = CVAddToTraceSetting("traceGmailIDs", r.gmailID) || added;
        if (added)
            traceLog("[CVTrace] adding label trace for " + pointerText(r.record) +
                     " libID: " + std::to_string(static_cast<int64_t>(r.libraryID)) +
                     " gmailID: " + std::to_string(r.gmailID) + " (keywords: " + listText(previous) + ")");
        return true;
    }
    if (key == kCVInternalTickleKey) {
        if (!CVisGitBugNum(216)) return false;
        const bool added = CVAddToTraceSetting("traceLibraryIDs", r.libraryID);
        if (added && r.libraryID != 0)
            traceLog("[CVTrace] adding tickle trace for " + pointerText(r.record) +
                     " libID: " + std::to_string(static_cast<int64_t>(r.libraryID)) +
                     " (tickleDate: " + (previous.isNull() ? std::string("(null)") : previous.stringValue()) + ")");
        return true;
    }
    return false;
}
