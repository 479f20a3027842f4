/*
 * Keeps the lists of message ids to trace, held in the defaults "traceGmailIDs" and
 * "traceLibraryIDs", and answers whether an id is on them. CVTraceTagChange puts a record's ids on
 * the lists when its keywords or tickle date change while the matching numbered switch is on, and
 * logs a line when that adds something. The lookup functions then find those ids through the same
 * defaults.
 */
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
#include "src/foundation/settings/CVKeptDefaults.h"
#include "src/foundation/settings/CVLogger.h"
#include "src/tagdata/CVTagKeys.h"

namespace {

// The line goes in as an argument, not as the format, so a percent sign in a keyword is printed as
// it stands.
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

// Accepts a list, a single number or comma-separated text such as "12,34"; any other kind, null
// included, holds nothing. Ids are compared as unsigned 64-bit values.
bool listHolds(const ns::Value& set, uint64_t id) {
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
            // Empty pieces are skipped because strtoull would read them as 0, and "12,,34" would
            // then seem to hold id 0.
            if (!piece.empty() && std::strtoull(piece.c_str(), nullptr, 10) == id) return true;
            if (comma == std::string::npos) break;
            pos = comma + 1;
        }
    }
    return false;
}

}  // namespace

bool CVTraceSettingHolds(const char* key, uint64_t id) {
    return CVWithKeptDefault<ns::Value>(
        key, [](const char* k) { return CVDefaults::sharedDefaults().defaultForKey(k); },
        [id](const ns::Value& set) { return listHolds(set, id); });
}

bool CVTraceSettingsHoldMessage(uint64_t gmailID, uint64_t libraryID) {
    // Being on either list is enough; the library list is consulted only when the first has no
    // match.
    return CVTraceSettingHolds("traceGmailIDs", gmailID) || CVTraceSettingHolds("traceLibraryIDs", libraryID);
}

bool CVAddToTraceSetting(const char* key, uint64_t id) {
    CVDefaults& defaults = CVDefaults::sharedDefaults();
    const ns::Value current = defaults.defaultForKey(key);
    std::set<uint64_t> ids;
    if (current.isArray())
        for (const auto& e : current.asArray()) ids.insert(static_cast<uint64_t>(e.integerValue()));
    // Zero stands for no id and is never inserted. The result is true only for an id that was not
    // there before, which lets callers log once per id.
    const bool added = id != 0 && ids.insert(id).second;
    ns::Array stored;
    // The set yields its ids in ascending order without duplicates, so adding 20 to a list of 30
    // and 10 stores 10, 20, 30.
    for (uint64_t i : ids) stored.emplace_back(i);
    defaults.setVolatileDefault(ns::Value(std::move(stored)), key);
    return added;
}

// The result tells whether tracing applies to this change, not whether an id was new: a second
// change to a traced record still returns true but logs nothing.
bool CVTraceTagChange(const CVTracedRecord& r, const std::string& key, const ns::Value& previous) {
    if (key == kCVInternalKeywordsKey) {
        if (r.gmailID == 0 || !CVisGitBugNum(204)) return false;
        bool added = CVAddToTraceSetting("traceLibraryIDs", r.libraryID);
        // The call stands before `|| added` so that it always runs; the other way round, a new
        // library id would short-circuit it and leave the Gmail id off its list.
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
        // Unlike keywords, a tickle change needs no Gmail id and is traced by library id alone.
        // With a library id of 0 nothing is added or logged, yet the function still returns true.
        if (added && r.libraryID != 0)
            traceLog("[CVTrace] adding tickle trace for " + pointerText(r.record) +
                     " libID: " + std::to_string(static_cast<int64_t>(r.libraryID)) +
                     " (tickleDate: " + (previous.isNull() ? std::string("(null)") : previous.stringValue()) + ")");
        return true;
    }
    return false;
}
