/*
 * Carries out a rule's tag actions on routed messages and checks, stores and compares the settings
 * behind those actions. The replaced host methods gather a rule's settings into a RuleFacts, group
 * the messages by mailbox, set read and flagged marks, and then stage tag changes in each
 * message's RuleActionDetails, from where they are copied to the message. Action keys run in a
 * fixed order, because a later action works on what an earlier one left. Another path validates
 * rules: unknown keys first, then date texts turned into dates, then the values. Caches for the
 * day, the zone and formatted notes are kept per thread, while the criteria test is attached to
 * the rule object under a lock. Installing adds the replacements and the rule checks together, and
 * uninstalling takes both away.
 */
#include "src/rules/MFMessageRule_CV.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <ctime>
#include <limits>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/foundation/Date.h"
#include "platform/foundation/Json.h"
#include "platform/foundation/Thread.h"
#include "platform/mail/HostOS.h"
#include "platform/mail/MFLibraryDatabase.h"
#include "platform/mail/MFMailAccount.h"
#include "platform/mail/MFMessageStore.h"
#include "platform/mail/MessageFlagging.h"
#include "platform/mail/MessageRouterRules.h"
#include "platform/mail/MFMessageCriterion.h"
#include "platform/runtime/ClassBuilder.h"
#include "src/foundation/bridging/CVClassLookup.h"
#include "src/foundation/bridging/CVProviderInstallation.h"
#include "src/foundation/bridging/CVSwizzle.h"
#include "src/foundation/headers/CVStringUtilities.h"
#include "platform/runtime/Runtime.h"
#include "src/foundation/settings/CVColorUtilities.h"
#include "src/foundation/settings/CVDefaults.h"
#include "src/foundation/settings/CVKeptDefaults.h"
#include "src/foundation/settings/CVLogger.h"
#include "src/foundation/settings/CVPluginBundle.h"
#include "src/tagdata/CVTagKeys.h"
#include "src/tagdata/CVTagValueRules.h"

namespace CVRuleActions {

namespace {

// The bit values combine by OR, so read and flagged together are 1 + 16 = 17, the mask
// setMailboxFlags tests against.
constexpr int64_t kReadBit = 1;
constexpr int64_t kDeleteBit = 2;
constexpr int64_t kFlaggedBit = 16;
constexpr int64_t kDayLimit = 36525;  // 100 years
constexpr double kSecondsPerDay = 86400.0;

// The perform order: a key's slot is its index here; every other key has slot 0.
constexpr const char* kPerformOrder[] = {
    "CorvaneShouldClearAll",
    "CorvaneShouldClearKeywords",
    "CorvaneShouldClearDueDate",
    "CorvaneProject",
    "CorvaneComment",
    "CorvanePriority",
    "CorvaneSetDueDate",
    "CorvaneDueDateOffset",
    "CorvaneRemoveKeywords",
    "CorvaneAddKeywords",
};

// Membership here is what makes a key an action for performAction. The order in this table has no
// effect on performing, which follows kPerformOrder; the five inherit keys are missing there and
// so take slot 0.
constexpr const char* kActionKeys[] = {
    "CorvaneShouldClearAll",
    "CorvaneShouldClearKeywords",
    "CorvaneShouldClearDueDate",
    "CorvaneProject",
    "CorvaneComment",
    "CorvanePriority",
    "CorvaneSetDueDate",
    "CorvaneDueDateOffset",
    "CorvaneAddKeywords",
    "CorvaneRemoveKeywords",
    "CorvaneInheritKeywords",
    "CorvaneInheritProject",
    "CorvaneInheritImportance",
    "CorvaneInheritTickle",
    "CorvaneInheritNote",
};

// The rule's other keys of this family: values its actions read, the host's colour action's index,
// and the prior-message and header-tag switches it keeps for the rules editor. With the action
// keys, every key of the family a rule carries.
constexpr const char* kValueKeys[] = {
    "CorvaneCommentLocation",     "CorvaneDueDateFromExisting", "CorvaneMessageColor",
    "CorvaneAcceptTagsInHeaders", "CorvaneRejectTagsInHeaders", "CorvanePriorColor",
    "CorvanePriorHighlightText",  "CorvaneMarkPriorRead",       "CorvaneDeletePrior",
    "CorvaneMarkPriorFlagged",    "CorvaneMarkPriorUnread",     "CorvaneMarkPriorUnflagged",
};

// Collects the bit of each listed key that holds "YES". With MarkUnread on and MarkUnflagged
// missing, flagsToRemove gets 1; with both on it gets 17.
int64_t bitsOf(const ns::Dictionary& info, std::initializer_list<std::pair<int64_t, const char*>> keys) {
    int64_t bits = 0;
    for (const auto& [bit, key] : keys)
        if (booleanForAction(info, key)) bits |= bit;
    return bits;
}

// The reverse of bitsOf: it touches each listed key, so a bit missing from `bits` erases its key.
// Passing 1 to setFlagsToRemove stores MarkUnread and removes MarkUnflagged. Bits without a listed
// key are ignored.
void setBits(ns::Dictionary& info, int64_t bits, std::initializer_list<std::pair<int64_t, const char*>> keys) {
    for (const auto& [bit, key] : keys) setBooleanForAction(info, (bits & bit) != 0, key);
}

// No value means the input was not a list at all, which callers treat as a wrong kind. Entries
// that are not strings are dropped, so a list holding just numbers comes back empty rather than
// refused.
std::optional<std::vector<std::string>> titles(const ns::Value& value) {
    if (!value.isArray()) return std::nullopt;
    std::vector<std::string> list;
    for (const auto& entry : value.asArray())
        if (entry.isString()) list.push_back(entry.asString());
    return list;
}

// A key holding a value of the wrong kind (from a hand-edited file or mailctl) skips its action.
bool wrongKind(const std::string& key, const ns::Value& value, bool ok, const std::string& ruleName) {
    // True means the action must be skipped, so callers return at once; the line is logged in that
    // case alone.
    if (ok) return false;
    CVLogAlways("rule \"%s\": %s holds %s; its action is skipped", ruleName.c_str(), key.c_str(),
                value.stringValue().c_str());
    return true;
}

// Declared early because today() needs the zone, while the definition stands further down beside
// its own cache.
const std::string& noteZone();

// Today in the current zone: its bounds, its start as text (the note cache's day) and its weekday.
// Kept per thread and worked out again only when the clock leaves the day or the zone changes, as
// rules ask for it once per message.
struct Today {
    // The day is the half-open span from start up to but not including end, in the seconds of
    // ns::Date. An empty text marks a record that has not been filled yet.
    std::string zone;
    double start = 0, end = 0;
    std::string text;
    int weekday = 0;  // 0 = Sunday
};

// The returned reference points into the calling thread's own record, so no lock is needed, but a
// later call on the same thread may change what it refers to.
const Today& today() {
    thread_local Today day;
    const ns::Date now = ns::Clock::now();
    const std::string& zone = noteZone();
    // Both bounds are tested, so a clock set back before the day's start also causes a new
    // calculation, not just the passing of midnight.
    if (day.text.empty() || zone != day.zone || now.seconds < day.start || now.seconds >= day.end) {
        const ns::Date start = ns::startOfDay(now, zone);
        day.zone = zone;
        day.start = start.seconds;
        // The next midnight is found by calendar addition in the zone, not by adding 86400
        // seconds, since a day with a clock change is not 24 hours long.
        day.end = ns::addDays(start, 1, zone).seconds;
        // A zone whose next midnight does not work out keeps the bounds to this instant.
        if (day.end <= now.seconds) day.end = std::nextafter(now.seconds, std::numeric_limits<double>::infinity());
        day.text = std::to_string(static_cast<int64_t>(std::floor(start.seconds)));
        // The component counts weekdays from 1 for Sunday, so one is taken off to reach the 0 to 6
        // that rules store.
        day.weekday = ns::components(now, zone).weekday - 1;
    }
    return day;
}

int weekdayToday() {  // 0 = Sunday
    return today().weekday;
}

// Gives the next such weekday after today, from 1 to 7 days ahead, as the present instant plus
// whole 86400-second days. On a Wednesday (3), Friday (5) gives 5 - 3 = 2 days, Monday (1) gives
// -2 + 7 = 5, and Wednesday itself gives 0 + 7 = 7, so today is not an answer.
ns::Date weekdayDate(int64_t weekday) {
    int64_t k = weekday - weekdayToday();
    if (k < 1) k += 7;
    return ns::Date{ns::Clock::now().seconds + static_cast<double>(k) * kSecondsPerDay};
}

// Formats the present moment in local time through strftime. A result that does not fit in the 256
// bytes makes strftime return 0, and the text is then empty.
std::string percentFormatted(const std::string& format) {
    const std::time_t now = static_cast<std::time_t>(ns::Clock::now().toUnix());
    std::tm local{};
    localtime_r(&now, &local);
    char buffer[256];
    const size_t n = std::strftime(buffer, sizeof buffer, format.c_str(), &local);
    return std::string(buffer, n);
}

// The search resumes behind the inserted text, so a replacement that contains the searched text is
// not replaced again. An empty search text would match at every position and never finish, hence
// the early return.
void replaceAll(std::string& text, const std::string& from, const std::string& to) {
    if (from.empty()) return;
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
}

// The switches the actions look at for every message.
bool logOn(const char* key) { return CVKeptBoolForKey(key); }

// The zone the note's day is counted in. $TZ is looked at on every call (an environment read);
// the system zone behind it is read again at most once a second, since reading it is a file-system
// call and a rule's note is asked for every message routed.
const std::string& noteZone() {
    // An unset $TZ is kept as no value, apart from one set to an empty text, so a change between
    // the two counts as a change.
    struct Seen {
        std::optional<std::string> tz;
        std::string zone;
        std::chrono::steady_clock::time_point readAt;
    };
    thread_local Seen seen;
    const char* tz = std::getenv("TZ");
    // The steady clock measures the age of the reading, so setting the wall clock neither prolongs
    // nor shortens the one-second limit.
    const auto now = std::chrono::steady_clock::now();
    // Presence is compared before text. The stored value is dereferenced only when both the old
    // and the new $TZ exist, because the first comparison has already settled the other cases.
    const bool tzChanged = (tz != nullptr) != seen.tz.has_value() || (tz && *seen.tz != tz);
    if (tzChanged || seen.zone.empty() || now - seen.readAt >= std::chrono::seconds(1)) {
        seen.tz = tz ? std::optional<std::string>(tz) : std::nullopt;
        seen.zone = ns::defaultTimeZoneName();
        seen.readAt = now;
    }
    // This refers to the thread's own string, which a later reading overwrites; today() therefore
    // keeps a copy to notice a change of zone.
    return seen.zone;
}

// Today's start in the current zone, as text.
const std::string& noteDay() { return today().text; }

// The message description is filled in by performCorvaneActionsOnMailboxMessages when one of the
// two logging switches is on, so this line relies on that step having run for the message.
void logInherit(const std::string& ruleName, const std::string& what, const MessageContext& m) {
    if (logOn("logInheritTags"))
        CVLogAlways("Rule %s:\n\t\tInheriting %s\n\t\tfor Message: %s", ruleName.c_str(), what.c_str(),
                    m.messageDescription.c_str());
}

// Null stands for three cases alike: no ancestor, no such key, or a null value under it. The
// pointer leads into the context's ancestor dictionary and is valid as long as that is left
// unchanged.
const ns::Value* ancestorValue(const MessageContext& m, const char* key) {
    if (!m.ancestorTags) return nullptr;
    auto it = m.ancestorTags->find(key);
    return it == m.ancestorTags->end() || it->second.isNull() ? nullptr : &it->second;
}

// Writes the rule's note into the staged tags at the place CorvaneCommentLocation names and saves
// the change itself, so performAction returns straight after it.
void performNote(const ns::Dictionary& info, const std::string& ruleId, CorvaneData& t, RuleActionDetails& d) {
    auto text = formattedNote(info, ruleId);
    // A comment that is missing or not a string leaves the note as it was, and nothing is saved.
    if (!text) return;
    const std::string location = valueForAction(info, "CorvaneCommentLocation").stringValue();
    // An empty note under "replace" removes the note together with its as-subject flag. This must
    // come before the general branch, which would store an empty text as the note instead of
    // clearing it.
    if (text->empty() && location == "replace") {
        t.setNotes(ns::Value());
        t.setNotesAsSubjectFlag(false);
        d.saveTags(true, true);
        return;
    }
    // With the note "old" and the rule text "new", append gives "old new" and prepend gives "new
    // old". Any other location, including a missing one, replaces the note.
    if (location == "append" || location == "prepend") {
        const std::string existing = t.notes().value_or("");
        t.setNotes(ns::Value(location == "prepend" ? *text + " " + existing : existing + " " + *text));
    } else {
        t.setNotes(ns::Value(*text));
    }
    if (logOn("showNoteAsSubjectByDefault")) t.setNotesAsSubjectFlag(true);
    d.saveTags(true, true);
}

}  // namespace

// A missing key and a key holding null look the same to callers, since both give a null value.
ns::Value valueForAction(const ns::Dictionary& info, const std::string& key) {
    auto it = info.find(key);
    return it == info.end() ? ns::Value() : it->second;
}

// Only the exact string "YES" counts as on. A boolean true, the number 1 or a lower-case "yes"
// reads as off.
bool booleanForAction(const ns::Dictionary& info, const std::string& key) {
    auto it = info.find(key);
    return it != info.end() && it->second.isString() && it->second.asString() == "YES";
}

// Null removes the key instead of being stored, so tests that go by a key's presence do not see a
// cleared setting.
void setValueForAction(ns::Dictionary& info, const ns::Value& value, const std::string& key) {
    if (value.isNull())
        info.erase(key);
    else
        info[key] = value;
}

// Switching off erases the key; there is no stored "NO".
void setBooleanForAction(ns::Dictionary& info, bool on, const std::string& key) {
    setValueForAction(info, on ? ns::Value("YES") : ns::Value(), key);
}

// The host's own flags to apply are read elsewhere from the rule. These two, read and flagged, are
// kept as separate keys in the rule's dictionary and reach setMailboxFlags through RuleFacts.
int64_t flagsToRemove(const ns::Dictionary& info) {
    return bitsOf(info, {{kReadBit, "MarkUnread"}, {kFlaggedBit, "MarkUnflagged"}});
}
void setFlagsToRemove(ns::Dictionary& info, int64_t bits) {
    setBits(info, bits, {{kReadBit, "MarkUnread"}, {kFlaggedBit, "MarkUnflagged"}});
}
// Here the delete bit takes part as well, so all three keys on give 1 + 2 + 16 = 19.
int64_t priorFlagsToApply(const ns::Dictionary& info) {
    return bitsOf(info, {{kReadBit, "CorvaneMarkPriorRead"},
                         {kDeleteBit, "CorvaneDeletePrior"},
                         {kFlaggedBit, "CorvaneMarkPriorFlagged"}});
}
void setPriorFlagsToApply(ns::Dictionary& info, int64_t bits) {
    setBits(info, bits,
            {{kReadBit, "CorvaneMarkPriorRead"},
             {kDeleteBit, "CorvaneDeletePrior"},
             {kFlaggedBit, "CorvaneMarkPriorFlagged"}});
}
// There is no key for taking away the delete bit, so a result holds at most 1 + 16 = 17.
int64_t priorFlagsToRemove(const ns::Dictionary& info) {
    return bitsOf(info, {{kReadBit, "CorvaneMarkPriorUnread"}, {kFlaggedBit, "CorvaneMarkPriorUnflagged"}});
}
void setPriorFlagsToRemove(ns::Dictionary& info, int64_t bits) {
    setBits(info, bits, {{kReadBit, "CorvaneMarkPriorUnread"}, {kFlaggedBit, "CorvaneMarkPriorUnflagged"}});
}

// Goes by the key's prefix alone and does not look at the value, so a colour index or an option
// key is enough. MarkUnread and MarkUnflagged lack the prefix and do not count.
bool hasCorvaneActions(const ns::Dictionary& info) {
    return std::any_of(info.begin(), info.end(), [](const auto& entry) { return entry.first.starts_with("Corvane"); });
}

// The keys the rules editor's rows write; the editor's save replaces exactly these. Keys without a
// row (clearing the due date, accepting or rejecting header tags, the prior-message keys, the
// colour index the host's colour action keeps) would otherwise be lost by opening and saving a rule.
bool isEditorRowKey(const std::string& key) {
    static const char* const kRowKeys[] = {"MarkUnread",
                                           "MarkUnflagged",
                                           "CorvaneShouldClearAll",
                                           "CorvaneShouldClearKeywords",
                                           "CorvaneProject",
                                           "CorvaneComment",
                                           "CorvaneCommentLocation",
                                           "CorvanePriority",
                                           "CorvaneSetDueDate",
                                           "CorvaneDueDateOffset",
                                           "CorvaneDueDateFromExisting",
                                           "CorvaneAddKeywords",
                                           "CorvaneRemoveKeywords",
                                           "CorvaneInheritKeywords",
                                           "CorvaneInheritProject",
                                           "CorvaneInheritImportance",
                                           "CorvaneInheritTickle",
                                           "CorvaneInheritNote"};
    return std::any_of(std::begin(kRowKeys), std::end(kRowKeys), [&](const char* k) { return key == k; });
}

// Keys that have no row in the editor stay in the dictionary, which is what lets them survive the
// rewrite in isValid.
void removeCorvaneActionsFromPersistentDictionary(ns::Dictionary& info) {
    std::erase_if(info, [](const auto& entry) { return isEditorRowKey(entry.first); });
}

// Gives the key's rank for sorting: CorvaneProject is 3 and CorvaneAddKeywords is 9. A key outside
// the table shares 0 with CorvaneShouldClearAll.
int actionSlot(const std::string& key) {
    for (int slot = 0; slot < static_cast<int>(std::size(kPerformOrder)); ++slot)
        if (key == kPerformOrder[slot]) return slot;
    return 0;
}

// Two keys outside the order table compare equal, and so does either of them with
// CorvaneShouldClearAll.
int compareAction(const std::string& left, const std::string& right) {
    const int a = actionSlot(left), b = actionSlot(right);
    return a < b ? -1 : (a > b ? 1 : 0);
}

// The match is exact, including case. Option keys such as CorvaneCommentLocation are not actions
// and give false.
bool hasActionMethod(const std::string& key) {
    return std::any_of(std::begin(kActionKeys), std::end(kActionKeys), [&](const char* k) { return key == k; });
}

// Inherit keys have slot 0 and therefore come before the other clears and the set actions:
// CorvaneShouldClearKeywords (1) runs after inherited keywords were added, and CorvaneProject (3)
// after an inherited project. The stable sort leaves keys of the same slot in the dictionary's own
// order.
std::vector<std::string> sortedActionKeys(const ns::Dictionary& info) {
    std::vector<std::string> keys;
    for (const auto& entry : info) keys.push_back(entry.first);
    std::stable_sort(keys.begin(), keys.end(),
                     [](const std::string& a, const std::string& b) { return compareAction(a, b) < 0; });
    return keys;
}

// The rule stores a position in the user's colour list, not a colour, so changing the list changes
// the colour the rule gives. No value comes back for a missing, non-numeric or out-of-range index,
// and callers then keep the host's colour.
std::optional<ns::Color> ruleColor(const ns::Dictionary& info) {
    const ns::Value index = valueForAction(info, "CorvaneMessageColor");
    if (!index.isNumber()) return std::nullopt;
    const auto colors = preferredCorvaneMessageColors();
    const int64_t i = index.integerValue();
    if (i < 0 || i >= static_cast<int64_t>(colors.size())) return std::nullopt;
    return colors[static_cast<size_t>(i)];
}

// The old index goes first, so a null colour or one that is not in the user's list leaves no index
// behind. When two list entries look the same, the lower position is stored.
void setRuleColor(ns::Dictionary& info, const std::optional<ns::Color>& color) {
    info.erase("CorvaneMessageColor");
    if (!color) return;
    const auto colors = preferredCorvaneMessageColors();
    for (size_t i = 0; i < colors.size(); ++i)
        if (CVSameMessageColor(colors[i], *color)) {
            info["CorvaneMessageColor"] = ns::Value(static_cast<int64_t>(i));
            return;
        }
}

namespace {

constexpr const char* kKeywordListTakes =
    "a list of keywords, none empty or blank, nor with blanks around it, a line break or a control character";

// Both bounds are included. NaN fails the range comparisons, and a fraction such as 2.5 differs
// from its truncated value 2 and is refused.
bool isWholeNumber(const ns::Value& value, double lowest, double highest) {
    if (!value.isNumber()) return false;
    const double number = value.doubleValue();
    return number >= lowest && number <= highest && number == std::trunc(number);
}

// Each a keyword a search can find again: no blanks around it, no line break, something visible.
bool isKeywordList(const ns::Value& value) {
    // An empty list passes, since there is no entry to find fault with.
    if (!value.isArray()) return false;
    return std::all_of(value.asArray().begin(), value.asArray().end(), [](const ns::Value& keyword) {
        return keyword.isString() && CVNameFault(keyword.asString(), "keyword").empty();
    });
}

// Why a keyword list's or a project action's value is refused as a name ("" for any other fault).
std::string nameRefusal(const std::string& key, const ns::Value& value) {
    // For a keyword list the first refused name decides and the later ones are not looked at. An
    // entry that is not a string gives no reason here; actionValueError then reports the value
    // itself.
    if (key == "CorvaneProject") return value.isString() ? CVNameRefusal(value.asString(), "project") : "";
    if (key != "CorvaneAddKeywords" && key != "CorvaneRemoveKeywords") return "";
    if (value.isArray())
        for (const ns::Value& keyword : value.asArray())
            if (keyword.isString())
                if (auto why = CVNameRefusal(keyword.asString(), "keyword"); !why.empty()) return why;
    return "";
}

}  // namespace

// Changes the rule in place, and only where the text reads as a date; other texts stay strings for
// actionValueError to judge. It has to run before that check, which accepts a date value but no
// date written as text.
void takeDateTexts(ns::Dictionary& info) {
    auto due = info.find("CorvaneSetDueDate");
    if (due == info.end() || !due->second.isString()) return;
    if (auto date = CVDateFromText(due->second.asString())) due->second = ns::Value(*date);
}

// A switch counts only when it is on, other actions by being present and not null. A rule with
// just CorvaneCommentLocation or CorvaneMessageColor has nothing to run, as neither is in the
// action table.
bool hasActionToRun(const ns::Dictionary& info) {
    for (const auto& [key, value] : info) {
        if (value.isNull()) continue;
        const bool flag = key.starts_with("CorvaneShould") || key.starts_with("CorvaneInherit") ||
                          key == "MarkUnread" || key == "MarkUnflagged";
        if (flag ? booleanForAction(info, key) : hasActionMethod(key)) return true;
    }
    return false;
}

// Refuses two sorts of key: one with the "Corvane" prefix that neither table knows, and one that
// differs from a known key in letter case alone, such as "corvaneproject". Other keys belong to
// the host or to the marks and pass without an error.
std::optional<std::string> unknownActionKeyError(const ns::Dictionary& info) {
    std::vector<std::string> known(std::begin(kActionKeys), std::end(kActionKeys));
    known.insert(known.end(), std::begin(kValueKeys), std::end(kValueKeys));
    auto lower = [](std::string text) {
        // The cast to unsigned char is required, because std::tolower is undefined for negative
        // char values, which bytes outside ASCII can have.
        for (char& ch : text) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        return text;
    };
    for (const auto& [key, value] : info) {
        if (std::find(known.begin(), known.end(), key) != known.end()) continue;
        const bool family = key.starts_with("Corvane");
        const bool caseVariant =
            std::any_of(known.begin(), known.end(), [&](const std::string& k) { return lower(k) == lower(key); });
        if (!family && !caseVariant) continue;
        std::string takes;
        for (const auto& k : known) takes += (takes.empty() ? "\"" : ", \"") + k + "\"";
        return "a rule has no action \"" + key + "\"; its tag keys are " + takes + ".";
    }
    return std::nullopt;
}

// Runs the table of checks over the keys the rule holds and returns the first error in the table's
// order. A key that is absent is not an error.
std::optional<std::string> actionValueError(const ns::Dictionary& info) {
    const double lastColor = static_cast<double>(preferredCorvaneMessageColors().size()) - 1;
    const std::string colors =
        "the number of a message colour, 0 to " + std::to_string(static_cast<int64_t>(lastColor));
    const double days = static_cast<double>(kDayLimit);
    // What each action takes; a value outside it would be skipped (or read as 0 days) on every message.
    const std::pair<const char*, std::function<std::optional<std::string>(const ns::Value&)>> checks[] = {
        {"CorvaneAddKeywords",
         [](const ns::Value& v) -> std::optional<std::string> {
             // Null passes because performAction skips a keyword action without a value.
             if (v.isNull() || isKeywordList(v)) return std::nullopt;
             return kKeywordListTakes;
         }},
        {"CorvaneRemoveKeywords",
         [](const ns::Value& v) -> std::optional<std::string> {
             if (v.isNull() || isKeywordList(v)) return std::nullopt;
             return kKeywordListTakes;
         }},
        {"CorvaneProject",
         [](const ns::Value& v) -> std::optional<std::string> {
             if (v.isString() && CVNameFault(v.asString(), "project").empty()) return std::nullopt;
             return "a project, not empty or blank, without blanks around it, line breaks or control characters "
                    "(\"None\" clears it)";
         }},
        {"CorvaneComment",
         [](const ns::Value& v) -> std::optional<std::string> {
             // Empty or blank texts have their meaning here ("replace" with nothing removes the note).
             if (v.isString() && (CVIsBlank(v.asString()) || CVNoteFault(v.asString()).empty())) return std::nullopt;
             return "a text (the note) without control characters but line breaks and tabs";
         }},
        {"CorvanePriority",
         [](const ns::Value& v) -> std::optional<std::string> {
             // Stricter than performAction, which also takes a priority held as a string.
             if (isWholeNumber(v, 1, 5)) return std::nullopt;
             return "an integer from 1 (very low) to 5 (urgent)";
         }},
        {"CorvaneDueDateOffset",
         [days](const ns::Value& v) -> std::optional<std::string> {
             // The limit is the same kDayLimit that clampedDays applies when the action runs, so
             // an offset accepted here is not shortened later.
             if (isWholeNumber(v, -days, days)) return std::nullopt;
             return "a whole number of days, at most " + std::to_string(kDayLimit) + " either way";
         }},
        {"CorvaneSetDueDate",
         [](const ns::Value& v) -> std::optional<std::string> {
             // Dates must lie in the accepted range, and numbers are weekdays 0 to 6. Of the texts
             // only the three exact words pass, since takeDateTexts has already turned readable
             // dates into date values.
             if ((v.isDate() && CVIsDateInRange(v.asDate())) || isWholeNumber(v, 0, 6)) return std::nullopt;
             if (v.isString() && (v.asString() == "None" || v.asString() == "Off" || v.asString() == "On"))
                 return std::nullopt;
             return std::string(kCVDateYears) +
                    " (a text such as \"2031-05-06\" is taken as that date), a weekday from 0 (Sunday) to 6 "
                    "(Saturday), \"On\" for the moment the rule runs, or \"Off\" or \"None\" to clear it";
         }},
        {"CorvaneMessageColor",
         [lastColor, colors](const ns::Value& v) -> std::optional<std::string> {
             if (isWholeNumber(v, 0, lastColor)) return std::nullopt;
             return colors;
         }},
    };
    for (const auto& [key, check] : checks) {
        auto found = info.find(key);
        if (found == info.end()) continue;
        const ns::Value& value = found->second;
        auto takes = check(value);
        if (!takes) continue;
        // A keyword or project name that is refused is refused in the words of every other road.
        if (auto why = nameRefusal(key, value); !why.empty())
            return std::string("\"") + key + "\" takes " + *takes + "; " + why + ".";
        // A date is written out as text because JSON has no type for dates; other values are shown
        // as JSON.
        return std::string("\"") + key + "\" takes " + *takes + "; " +
               (value.isDate() ? "\"" + ns::formatDate(value.asDate(), "yyyy-MM-dd HH:mm:ss Z") + "\""
                               : ns::toJSON(value)) +
               " is not one.";
    }
    return std::nullopt;
}

// Gives the rule's note with the date placeholder filled in, or no value when the comment is not a
// string. The finished text is kept per thread under rule id, comment and day, so a batch of
// messages formats it once, while an edited comment or a new day finds no entry.
std::optional<std::string> formattedNote(const ns::Dictionary& info, const std::string& ruleId) {
    const ns::Value comment = valueForAction(info, "CorvaneComment");
    if (!comment.isString()) return std::nullopt;
    auto& threadDictionary = ns::Thread::current().threadDictionary();
    // The day is part of the cache key, so a note written on a long-lived thread takes today's date.
    const std::string cacheKey = ruleId + "\n" + comment.asString() + "\n" + noteDay();
    auto& cache = threadDictionary["quenbry.CorvaneFormattedNotes"];
    if (!cache.isDictionary()) cache = ns::Value(ns::Dictionary());
    if (auto it = cache.asDictionary().find(cacheKey); it != cache.asDictionary().end()) return it->second.asString();

    std::string text = comment.asString();
    // The placeholder is a localized word, so the text the user typed in their own language is
    // what gets searched for; without a translation it is "$date".
    std::string placeholder = CVPluginLocalizedString("$date", "CorvaneStrings");
    if (placeholder.empty()) placeholder = "$date";
    if (text.find(placeholder) != std::string::npos) {
        auto& format = threadDictionary["quenbry.CorvaneNoteDateFormatter"];
        // The pattern is read from the settings once and then kept in the thread's dictionary. An
        // empty setting gives "%m/%d/%Y", which goes through strftime below.
        if (!format.isString()) {
            std::string chosen = CVDefaults::sharedDefaults().stringForKey("corvaneDateFormatForNote");
            format = ns::Value(chosen.empty() ? std::string("%m/%d/%Y") : chosen);
        }
        // The shipped default is a date pattern; a format with %-directives is formatted as such.
        const std::string& pattern = format.asString();
        replaceAll(text, placeholder,
                   pattern.find('%') != std::string::npos ? percentFormatted(pattern)
                                                          : ns::formatDate(ns::Clock::now(), pattern, "en_US_POSIX"));
    }
    ns::Dictionary updated = cache.asDictionary();
    updated[cacheKey] = ns::Value(text);
    cache = ns::Value(std::move(updated));
    return text;
}

// Turns a stored offset into whole days: 2.9 gives 2, -2.9 gives -2, 1000000 gives 36525 and NaN
// gives 0. The clamp must come before the conversion, because casting a double outside the
// integer's range is undefined.
int64_t clampedDays(const ns::Value& value) {
    double days = value.doubleValue();
    if (std::isnan(days)) return 0;
    days = std::clamp(days, static_cast<double>(-kDayLimit), static_cast<double>(kDayLimit));
    return static_cast<int64_t>(std::trunc(days));
}

// Applies one action to the message's staged tags. False means it could not be tried: not an
// action key, no details or no staged data. True also covers an action that was switched off or
// skipped for its value. Branches that reach the end share the final save; those that return early
// have saved already or have nothing to save.
bool performAction(const std::string& key, const ns::Dictionary& info, const std::string& ruleId,
                   const std::string& ruleName, MessageContext& m) {
    if (!hasActionMethod(key) || !m.details) return false;
    RuleActionDetails& d = *m.details;
    CorvaneDataRef staged = d.tagData();
    if (!staged) return false;
    CorvaneData& t = *staged;
    // Read in place: a rule's action value (a keyword list) is not copied for every message.
    static const ns::Value kMissing;
    const auto found = info.find(key);
    const ns::Value& v = found == info.end() ? kMissing : found->second;
    // A flag action runs only when its flag is on ("YES").
    if ((key.starts_with("CorvaneShould") || key.starts_with("CorvaneInherit")) && !booleanForAction(info, key))
        return true;

    if (key == "CorvaneShouldClearAll") {
        t.setTagsDataFromDictionary({});
    } else if (key == "CorvaneShouldClearKeywords") {
        t.setKeywords(std::optional<std::vector<std::string>>());
    } else if (key == "CorvaneShouldClearDueDate") {
        t.setTickleDate(std::optional<ns::Date>());
    } else if (key == "CorvaneProject") {
        // A value of the wrong kind returns before any change, so the message keeps its project
        // and nothing is saved.
        if (wrongKind(key, v, v.isString(), ruleName)) return true;
        // Stored composed, as a script's project is.
        t.setProject(v.asString() == "None" ? ns::Value() : ns::Value(CVComposedName(v.asString())));
    } else if (key == "CorvaneComment") {
        performNote(info, ruleId, t, d);
        return true;
    } else if (key == "CorvanePriority") {
        if (wrongKind(key, v, v.isNumber() || v.isString(), ruleName)) return true;
        t.setImportance(v);
    } else if (key == "CorvaneSetDueDate") {
        // An empty result clears the date at the end of the branch. That is what "None" and "Off"
        // lead to, while a date is taken as it is, a number becomes the next such weekday, and a
        // text that is neither a date nor one of those two words means now.
        std::optional<ns::Date> due;
        if (v.isDate()) {
            due = v.asDate();
        } else if (v.isNumber()) {
            const int64_t weekday = v.integerValue();
            // Checked before the date is worked out: 7 or -1 is logged and leaves the message's
            // due date alone.
            if (wrongKind(key, v, weekday >= 0 && weekday <= 6, ruleName)) return true;
            due = weekdayDate(weekday);
        } else if (v.isString()) {
            // A date written as text (a rule file edited by hand) is that date, not the moment.
            if (auto written = CVDateFromText(v.asString()))
                due = written;
            else if (v.asString() != "None" && v.asString() != "Off")
                due = ns::Clock::now();
        }
        t.setTickleDate(due);
    } else if (key == "CorvaneDueDateOffset") {
        if (wrongKind(key, v, v.isNumber() || v.isString(), ruleName)) return true;
        const int64_t days = clampedDays(v);
        // The offset counts from now unless CorvaneDueDateFromExisting is on and a date is there.
        // Since CorvaneSetDueDate has slot 6 and this action slot 7, that date may be one the same
        // rule has just staged: with an offset of 3 the result is that date plus 259200 seconds.
        ns::Date base = ns::Clock::now();
        if (booleanForAction(info, "CorvaneDueDateFromExisting"))
            if (auto existing = t.tickleDate()) base = *existing;
        // Truncation drops the fraction of a second, so the stored date falls on a whole second.
        t.setTickleDate(ns::Date{std::trunc(base.seconds + static_cast<double>(days) * kSecondsPerDay)});
    } else if (key == "CorvaneAddKeywords" || key == "CorvaneRemoveKeywords") {
        // A missing list is not a fault, so it returns without the log line that wrongKind would
        // write.
        if (v.isNull()) return true;
        auto list = titles(v);
        if (wrongKind(key, v, list.has_value(), ruleName)) return true;
        if (key == "CorvaneAddKeywords") {
            // Added keywords are stored composed, as a script's are.
            for (auto& keyword : *list) keyword = CVComposedName(keyword);
            t.addKeywords(*list);
            d.saveTags(true, true);
            if (logOn("logRuleApplication")) {
                std::string joined;
                for (const auto& k : *list) joined += (joined.empty() ? "" : ",") + k;
                CVLogAlways("  adding Keywords %s \n\t\tto MCMessage: %s", joined.c_str(),
                            m.messageDescription.c_str());
            }
            return true;
        }
        t.removeKeywords(*list);
    } else if (key == "CorvaneInheritKeywords") {
        // Keywords are merged into the message's own, not put in their place. An ancestor without
        // keywords ends the action with no save and no log line.
        const ns::Value* a = ancestorValue(m, kCVKeywordDataKey);
        if (!a) return true;
        t.addKeywords(titles(*a).value_or(std::vector<std::string>()));
        const auto after = t.keywords();
        // Compares with the keywords read before the actions began, so inheriting what the message
        // already has causes no save. With own keywords A and an ancestor's A and B, the result
        // differs and is saved. For a message that had none, any keyword now present is a change.
        const bool changed = !m.ownKeywords ? (after && !after->empty())
                                            : (after.value_or(std::vector<std::string>()) != *m.ownKeywords);
        if (changed) d.saveTags(true, true);
        logInherit(ruleName, "keywords", m);
        return true;
    } else if (key == "CorvaneInheritProject" || key == "CorvaneInheritImportance" || key == "CorvaneInheritNote") {
        const char* tagKey = key == "CorvaneInheritProject"      ? kCVProjectDataKey
                             : key == "CorvaneInheritImportance" ? kCVPriorityDataKey
                                                                 : kCVNoteDataKey;
        // Without a value on the ancestor the message keeps its own tag, and nothing is saved.
        if (const ns::Value* a = ancestorValue(m, tagKey)) {
            t.setTagData(*a, tagKey);
            d.saveTags(true, true);
        }
        logInherit(ruleName, tagKey, m);
        return true;
    } else if (key == "CorvaneInheritTickle") {
        // Unlike the other inherited tags, the due date follows the ancestor even when it has
        // none: an ancestor without a date clears the message's date. With no ancestor at all the
        // date is left as it was.
        if (m.ancestorTags) {
            const ns::Value* a = ancestorValue(m, kCVTickleDateDataKey);
            t.setTickleDate(a && a->isDate() ? std::optional<ns::Date>(a->asDate()) : std::nullopt);
            d.saveTags(true, true);
        }
        logInherit(ruleName, kCVTickleDateDataKey, m);
        return true;
    }
    // The common save for the clear actions, project, priority, due date, offset and keyword
    // removal, which have changed the staged tags and come through to here.
    d.saveTags(true, true);
    return true;
}

// Sorts the keys on each call. A caller with many messages for one rule sorts once and uses
// performSortedActions instead.
void performActions(const ns::Dictionary& info, const std::string& ruleId, const std::string& ruleName,
                    MessageContext& message) {
    performSortedActions(sortedActionKeys(info), info, ruleId, ruleName, message);
}

// The keys must already be in perform order; nothing here checks it. Results are ignored, so a
// skipped action does not stop the next, but an exception ends the remaining actions for this
// message.
void performSortedActions(const std::vector<std::string>& sortedKeys, const ns::Dictionary& info,
                          const std::string& ruleId, const std::string& ruleName, MessageContext& message) {
    for (const auto& key : sortedKeys) performAction(key, info, ruleId, ruleName, message);
}

namespace {

// The rule's read/flagged marks, through the store of the mailbox the messages are in.
void setMailboxFlags(const RuleFacts& rule, const mail::MailboxRef& mailbox, const mail::MessageList& messages) {
    // 17 is the read bit 1 plus the flagged bit 16. A rule that applies just the delete bit gives
    // 2 & 17 = 0 and returns before any account or store is looked up.
    if (!((rule.flagsToRemove | rule.flagsToApply) & 17) || !mailbox) return;
    auto account = objc::respondsToSelector(mailbox, "account")
                       ? objc::send<std::shared_ptr<mail::MFMailAccount>>(mailbox, "account")
                       : nullptr;
    if (!account) return;
    // The selector for finding a store differs between host releases: from minor version 9 on it
    // is storeForMailbox:, before that storeForMailboxUid:.
    auto store = mail::hostOSMinorVersion() >= 9 ? objc::send<mail::StoreRef>(account, "storeForMailbox:", mailbox)
                                                 : objc::send<mail::StoreRef>(account, "storeForMailboxUid:", mailbox);
    if (!store) return;
    // Each row pairs a set of bits with the one bit to test and the flag change it stands for.
    // Removals come first, so when a rule both removes and applies a flag, the request to set it
    // is the last one sent.
    const struct {
        int64_t bits;
        int64_t bit;
        const char* key;
        bool state;
    } steps[] = {{rule.flagsToRemove, 1, "MessageIsRead", false},
                 {rule.flagsToRemove, 16, "MessageIsFlagged", false},
                 {rule.flagsToApply, 1, "MessageIsRead", true},
                 {rule.flagsToApply, 16, "MessageIsFlagged", true}};
    for (const auto& step : steps)
        if (step.bits & step.bit)
            objc::send(store, "async_setFlagWithKey:state:forMessages:", std::string(step.key), step.state, messages);
}

}  // namespace

// Declared ahead because the function that groups by mailbox calls it before its definition.
void performCorvaneActionsOnMailboxMessages(const RuleFacts& rule, const std::vector<mail::MessageRef>& messages);

// Marks are set through a mailbox's store, so the messages are split by mailbox first. For each
// group the read and flagged marks are requested before the tag actions run.
void performCorvaneActionsOnMessages(const RuleFacts& rule, const std::vector<mail::MessageRef>& messages) {
    const auto groups = objc::send<mail::MessagesByMailbox>(mail::MFMessageRule::cls(),
                                                            "dictionaryWithMessagesSortedByMailbox:", messages);
    for (const auto& [mailbox, members] : groups) {
        setMailboxFlags(rule, mailbox, members);
        performCorvaneActionsOnMailboxMessages(rule, members);
    }
}

// For each message this fetches or creates the details, runs the sorted actions on the tags staged
// there, adds the rule's destination and copies the outcome to the message. The marks are not
// handled here; they belong to the caller.
void performCorvaneActionsOnMailboxMessages(const RuleFacts& rule, const std::vector<mail::MessageRef>& messages) {
    // What the rule asks is the same for every message: its keys are sorted once, leaving out the
    // keys without an action, which would do nothing.
    const bool hasActions = hasCorvaneActions(rule.otherInfo);
    // Looking up an ancestor is needed for inherit actions alone, so rules without such a key skip
    // it for the whole batch.
    const bool inherits = std::any_of(rule.otherInfo.begin(), rule.otherInfo.end(),
                                      [](const auto& e) { return e.first.starts_with("CorvaneInherit"); });
    std::vector<std::string> sortedKeys;
    if (hasActions) {
        sortedKeys = sortedActionKeys(rule.otherInfo);
        std::erase_if(sortedKeys, [](const std::string& key) { return !hasActionMethod(key); });
    }
    for (const auto& message : messages) {
        if (!message) continue;
        auto details = objc::send<RuleActionDetailsRef>(message.get(), "ruleActionDetailsCreateIfNeeded:", true);
        if (!details) continue;
        // The context borrows a plain pointer to the details; the reference held just above keeps
        // them alive for this pass of the loop.
        MessageContext context{
            .details = details.get(), .ancestorTags = {}, .ownKeywords = {}, .messageDescription = {}};
        if (hasActions) {
            if (inherits) {
                // An empty dictionary leaves ancestorTags unset. This matters for the inherited
                // due date, where an ancestor without a date clears the message's date but a
                // missing ancestor does not.
                auto ancestor = objc::send<ns::Dictionary>(
                    message.get(), "ancestorMessageTagDictionaryForContext:", rule.priorMessageContext);
                if (!ancestor.empty()) context.ancestorTags = std::move(ancestor);
                // Read before the actions run, so the inherit action can tell whether it changed
                // the keywords.
                auto own = objc::send<std::vector<std::string>>(message.get(), "corvaneKeywords");
                if (!own.empty()) context.ownKeywords = std::move(own);
            }
            if (logOn("logRuleApplication") || logOn("logInheritTags")) context.messageDescription = message->subject();
            try {
                performSortedActions(sortedKeys, rule.otherInfo, rule.ruleId, rule.name, context);
            } catch (const std::exception& error) {
                // One message's failure does not stop the batch.
                CVLogAlways("rule \"%s\": an action failed: %s", rule.name.c_str(), error.what());
            }
        }
        // Stands outside the tag-action block, so a rule without tag actions still records where
        // the message is going.
        if (rule.destinationMailbox) details->setDestinationMailbox(rule.destinationMailbox);
        // This also runs after an action has thrown, so the message receives whatever the details
        // hold at that point.
        objc::send(message.get(), "copyTagDataFromRuleActionDetails:", details);
    }
}

// Builds the tags for an outgoing message from a rule's stored settings, leaving out what is null.
// A weekday is turned into a date now: a 5 on a Wednesday becomes the moment two days ahead.
ns::Dictionary deliveryDictionaryForOutboxRule(const ns::Dictionary& info) {
    ns::Dictionary out;
    for (const char* key : {kCVKeywordDataKey, kCVProjectDataKey, kCVPriorityDataKey}) {
        const ns::Value v = valueForAction(info, key);
        if (!v.isNull()) out[key] = v;
    }
    const ns::Value due = valueForAction(info, kCVTickleDateDataKey);
    if (!due.isNull()) {
        // The marker is written for every due value that is not null, including one that is
        // neither a date nor a weekday from 0 to 6; in that case no date stands beside it.
        out[kCVTickleDateIsSetDataKey] = ns::Value("1");
        if (due.isDate())
            out[kCVTickleDateDataKey] = due;
        else if (due.isNumber() && due.integerValue() >= 0 && due.integerValue() <= 6)
            out[kCVTickleDateDataKey] = ns::Value(weekdayDate(due.integerValue()));
    }
    // The note sits in a dictionary of its own holding the text and its location. The location is
    // copied only along with a text, as it says nothing without one.
    const ns::Value note = valueForAction(info, "corvaneNote");
    if (note.isDictionary()) {
        const auto& n = note.asDictionary();
        if (auto text = n.find(kCVNoteDataKey); text != n.end() && !text->second.isNull()) {
            out[kCVNoteDataKey] = text->second;
            if (auto where = n.find("corvaneAnnotationLocation"); where != n.end() && !where->second.isNull())
                out["corvaneAnnotationLocation"] = where->second;
        }
    }
    return out;
}

// Merges one rule's delivery tags into those gathered so far: keywords add up in order, while
// project, priority, due date and note from the later rule replace the earlier ones. After rules
// with keywords A and then B the list is A, B. Values that are missing or null in `add` change
// nothing.
ns::Dictionary& appendDeliveryDictionary(const ns::Dictionary& info, const ns::Dictionary& add, ns::Dictionary& into) {
    auto has = [&](const char* key) {
        auto it = add.find(key);
        return it != add.end() && !it->second.isNull() ? &it->second : nullptr;
    };
    if (const ns::Value* keywords = has(kCVKeywordDataKey)) {
        // The list is copied, extended and stored again. Duplicates are not filtered here, so a
        // keyword in both rules appears twice.
        ns::Array list = into.count(kCVKeywordDataKey) ? into[kCVKeywordDataKey].asArray() : ns::Array();
        for (const auto& k : keywords->asArray()) list.push_back(k);
        into[kCVKeywordDataKey] = ns::Value(std::move(list));
    }
    for (const char* key : {kCVProjectDataKey, kCVPriorityDataKey})
        if (const ns::Value* v = has(key)) into[key] = *v;
    if (const ns::Value* due = has(kCVTickleDateDataKey)) {
        into[kCVTickleDateIsSetDataKey] = ns::Value("1");
        into[kCVTickleDateDataKey] = *due;
    }
    if (const ns::Value* text = has(kCVNoteDataKey)) {
        into[kCVNoteDataKey] = *text;
        // The location is read from the rule's own settings, and a missing one erases the key.
        // Otherwise a location left by an earlier rule would be applied to this rule's text.
        const ns::Value note = valueForAction(info, "corvaneNote");
        const ns::Value location = note.isDictionary() && note.asDictionary().count("corvaneAnnotationLocation")
                                       ? note.asDictionary().at("corvaneAnnotationLocation")
                                       : ns::Value();
        setValueForAction(into, location, "corvaneAnnotationLocation");
    }
    return into;
}

}  // namespace CVRuleActions

namespace CVRuleActions {

// While the thread dictionary holds an editor, the rule's editor keys are removed, the result is
// stored, and the editor writes its rows back before the host judges the rule. On a thread without
// an editor the rule is not changed and the host's check runs alone.
bool isValid(mail::MFMessageRule* rule, std::optional<ns::Error>* error, int64_t options) {
    ns::Dictionary& thread = ns::Thread::current().threadDictionary();
    if (auto editor = thread.find(kCVRulesEditorThreadKey); editor != thread.end() && editor->second.isObject()) {
        ns::Dictionary info = objc::send<ns::Dictionary>(rule, "_otherInfo");
        // Removing first is what makes a row deleted in the editor disappear from the rule, as the
        // editor then adds the actions it still has.
        removeCorvaneActionsFromPersistentDictionary(info);
        objc::send(rule, "_setOtherInfo:", info);
        auto owner = editor->second.asObject<objc::Object>();
        // The returned flag is not used; a failure is recognised by the error put into the
        // caller's slot.
        if (owner && objc::respondsToSelector(owner, "putCorvaneActionsIntoRule:error:"))
            objc::send<bool>(owner, "putCorvaneActionsIntoRule:error:",
                             std::static_pointer_cast<mail::MFMessageRule>(rule->shared_from_this()), error);
        objc::send(rule, "handleDidChange");
        // An error from the editor ends the check here, without asking the host.
        if (error && *error) return false;
    }
    const bool host = objc::send<bool>(rule, "CVisValid:options:", error, options);
    // An error in the slot outweighs a positive answer, so a caller never gets true together with
    // an error.
    return host && !(error && *error);
}

}  // namespace CVRuleActions

namespace {

// The release forms of the host rule's actions (10.8; 10.9; 10.10 and later), each replaced.
#define CV_PERFORM8_ "performActionsOnMessages:destinationStores:rejectedMessages:messagesToBeDeleted:"
#define CV_PERFORM9_ "performActionsOnMessages:sourceStores:destinationStores:rejectedMessages:messagesToBeDeleted:"
#define CV_PERFORM10_                                                                                \
    "performActionsOnMessages:sourceStores:destinationStores:transferredOrDeleted:rejectedMessages:" \
    "messagesToBeDeleted:"
// The name without a sign serves for adding the method and for calling the host's form; the name
// with "-" below is the one listed in the protocol. Both come from one macro, so they cannot drift
// apart.
constexpr const char* kCVPerform8 = "CV" CV_PERFORM8_;
constexpr const char* kCVPerform9 = "CV" CV_PERFORM9_;
constexpr const char* kCVPerform10 = "CV" CV_PERFORM10_;
constexpr const char* kCVPerform8Key = "-CV" CV_PERFORM8_;
constexpr const char* kCVPerform9Key = "-CV" CV_PERFORM9_;
constexpr const char* kCVPerform10Key = "-CV" CV_PERFORM10_;
#undef CV_PERFORM8_
#undef CV_PERFORM9_
#undef CV_PERFORM10_

// Guards installing and uninstalling, so the method replacements and the rule hooks are set or
// cleared as one step.
std::mutex gRuleInstallLock;
CVProviderInstallation gRuleInstallation;

// Gathers what the rule asks once for the whole batch, brings the rule's colour up to date and
// hands the facts on. It has to finish before the host's own actions are called.
void performTagActions(mail::MFMessageRule* self, const mail::MessageList& messages) {
    CVRuleActions::RuleFacts facts;
    facts.otherInfo = objc::send<ns::Dictionary>(self, "_otherInfo");
    facts.ruleId = objc::send<std::string>(self, "uniqueId");
    facts.name = objc::send<std::string>(self, "name");
    // Asked for only where the rule offers it; otherwise the field keeps the default from
    // RuleFacts.
    if (objc::respondsToSelector(self, "bkoPriorMessageContext"))
        facts.priorMessageContext = static_cast<int32_t>(objc::send<int64_t>(self, "bkoPriorMessageContext"));
    facts.flagsToApply = objc::send<int64_t>(self, "flagsToApply");
    // The flags to apply come from the host's rule, but those to remove are read from the
    // MarkUnread and MarkUnflagged keys in its dictionary.
    facts.flagsToRemove = CVRuleActions::flagsToRemove(facts.otherInfo);
    if (objc::send<bool>(self, "shouldTransferMessage"))
        facts.destinationMailbox = objc::send<mail::MailboxRef>(self, "destinationMailbox");
    // The rule's colour follows the user's colour at the stored index.
    if (auto color = CVRuleActions::ruleColor(facts.otherInfo)) {
        // The host's colour is written only when it differs from the user's, which avoids changing
        // the rule on every batch. The call goes straight to the host's setter, so the stored
        // index stays as it is.
        auto current = objc::send<std::optional<ns::Color>>(self, "CVcolor");
        if (!current || !CVSameMessageColor(*current, *color))
            objc::send(self, "CVsetColor:", std::optional<ns::Color>(*color));
    }
    CVRuleActions::performCorvaneActionsOnMessages(facts, messages);
}

constexpr const char* kCVSatisfy12 = "CVdoesMessageSatisfyCriteria:fetchBody:needsBody:successfullyEvaluated:";

// How a rule is tested, made once for the criteria it has: whether one of them is a tag criterion,
// and then the copy of the rule whose criteria are one compound of them.
struct CriteriaTest {
    // The inputs the test was made from. Replacing, adding, removing or reordering a criterion, or
    // changing how they are joined, no longer matches and leads to a new test.
    mail::CriterionList madeFrom;
    bool all = true;
    std::shared_ptr<objc::Object> copy;  // none: no tag criterion, the host tests the rule itself
};
// Its address, not its value, identifies the test attached to a rule object.
const char kCriteriaTestKey = 0;
std::mutex gCriteriaTestLock;

// Returns the test attached to the rule if it still fits, and otherwise makes and attaches a new
// one. A rule without a tag criterion gets a test too, with no copy in it, so the search through
// its criteria is not repeated for every message.
std::shared_ptr<const CriteriaTest> criteriaTestOf(mail::MFMessageRule* self) {
    auto criteria = objc::send<mail::CriterionList>(self, "criteria");
    const bool all = objc::send<bool>(self, "allCriteriaMustBeSatisfied");
    {
        // The lock covers the look-up and, further down, the storing, but not the making in
        // between, which sends messages to other objects. Two threads may therefore both make a
        // test; the last one stored stays attached, and each caller uses the one it holds.
        std::lock_guard guard(gCriteriaTestLock);
        auto held = objc::associatedValue<std::shared_ptr<const CriteriaTest>>(self, &kCriteriaTestKey);
        // The same criteria objects and joining: the test made for them still holds.
        if (held && *held && (*held)->all == all && (*held)->madeFrom == criteria) return *held;
    }
    auto made = std::make_shared<CriteriaTest>();
    made->all = all;
    const bool tagged = std::any_of(criteria.begin(), criteria.end(), [](const mail::CriterionRef& c) {
        return c && objc::send<bool>(c, "isCorvaneCriterion");
    });
    if (tagged) {
        // The copy is an instance of the rule's actual class, so a rule of a subclass is tested
        // with that subclass's methods.
        auto copy = objc::class_createInstance(objc::object_getClass(self));
        objc::send<std::shared_ptr<mail::MFMessageRule>>(
            copy, "initWithRule:", std::static_pointer_cast<mail::MFMessageRule>(self->shared_from_this()));
        auto compound = objc::createInstance<mail::MFMessageCriterion>(CVclassFromName("MFMessageRuleCriterion"));
        compound->setCriterionType(mail::kCriterionTypeCompound);
        // The joining moves into the compound, because the copy itself holds a single criterion. A
        // rule asking for any of a keyword and a sender criterion becomes one compound with both
        // members and `all` false.
        compound->setAllCriteriaMustBeSatisfied(all);
        compound->setCriteria(criteria);
        objc::send(copy, "setCriteria:", mail::CriterionList{compound});
        made->copy = copy;
    }
    // Moved only now, as the compound above still needed the list.
    made->madeFrom = std::move(criteria);
    std::lock_guard guard(gCriteriaTestLock);
    objc::objc_setAssociatedObject(self, &kCriteriaTestKey, std::shared_ptr<const CriteriaTest>(made));
    return made;
}

// From 10.12 a rule with a tag criterion is tested as a copy whose criteria are one compound (of the
// rules' criterion class) of its criteria, so the whole test runs through the compound rule
// evaluation, which evaluates the tag members per message. The rule itself stays as it was. The
// copy is made once for the criteria the rule has, not for every message routed.
bool satisfiesCriteria(mail::MFMessageRule* self, const mail::MessageRef& message, bool fetch, bool* needsBody,
                       bool* evaluated) {
    // Holding the test keeps its copy alive through the evaluation, even if another thread
    // attaches a new test to the rule meanwhile.
    const auto test = criteriaTestOf(self);
    if (!test->copy) return objc::send<bool>(self, kCVSatisfy12, message, fetch, needsBody, evaluated);
    return objc::send<bool>(test->copy, kCVSatisfy12, message, fetch, needsBody, evaluated);
}

// The class is built on the first call and kept for the process, so installing again after an
// uninstall reuses it.
objc::Class ruleProvider() {
    static objc::Class made =
        objc::ClassBuilder("MFMessageRule_CV", CVSwizzle::cls())
            // Each form: the tag actions first, then the host's own actions with the same arguments.
            .method(kCVPerform8,
                    [](mail::MFMessageRule* self, mail::MessageList messages, ns::Array destinations,
                       mail::MessageList* rejected, mail::MessageList* toDelete) {
                        // The tag actions set marks through the mailbox the messages are in now,
                        // and the host's actions may move or delete them, so the order must stay.
                        performTagActions(self, messages);
                        objc::send(self, kCVPerform8, messages, destinations, rejected, toDelete);
                    })
            .method(kCVPerform9,
                    [](mail::MFMessageRule* self, mail::MessageList messages, ns::Array sources, ns::Array destinations,
                       mail::MessageList* rejected, mail::MessageList* toDelete) {
                        performTagActions(self, messages);
                        objc::send(self, kCVPerform9, messages, sources, destinations, rejected, toDelete);
                    })
            .method(kCVPerform10,
                    [](mail::MFMessageRule* self, mail::MessageList messages, ns::Array sources, ns::Array destinations,
                       bool* transferred, mail::MessageList* rejected, mail::MessageList* toDelete) {
                        performTagActions(self, messages);
                        objc::send(self, kCVPerform10, messages, sources, destinations, transferred, rejected,
                                   toDelete);
                    })
            // Validity: around the rules editor's save the editor writes the rule's tag actions anew
            // first; the answer is the host's verdict, and NO when an error was put into the slot.
            .method("CVisValid:options:", [](mail::MFMessageRule* self, std::optional<ns::Error>* error,
                                             int64_t options) { return CVRuleActions::isValid(self, error, options); })
            // The rule's colour is the user's colour at the stored index; setting one stores its index.
            .method("CVcolor",
                    [](mail::MFMessageRule* self) {
                        if (auto color = CVRuleActions::ruleColor(objc::send<ns::Dictionary>(self, "_otherInfo")))
                            return std::optional<ns::Color>(color);
                        // Without a usable index the host's own colour is the answer, reached by
                        // this name because the replacement has taken the host's.
                        return objc::send<std::optional<ns::Color>>(self, "CVcolor");
                    })
            .method("CVsetColor:",
                    [](mail::MFMessageRule* self, std::optional<ns::Color> color) {
                        // The index is stored before the host receives the colour. A colour
                        // outside the user's list drops the index, and CVcolor then answers with
                        // the host's colour.
                        ns::Dictionary info = objc::send<ns::Dictionary>(self, "_otherInfo");
                        CVRuleActions::setRuleColor(info, color);
                        objc::send(self, "_setOtherInfo:", info);
                        objc::send(self, "CVsetColor:", color);
                    })
            .protocol("MFMessageRule_CV", {"-CVcolor", "-CVsetColor:", "-CVisValid:options:"})
            .protocol("MFMessageRule_CV_10_8", {kCVPerform8Key})
            .protocol("MFMessageRule_CV_10_9", {kCVPerform9Key})
            .method(kCVSatisfy12,
                    [](mail::MFMessageRule* self, mail::MessageRef message, bool fetch, bool* needsBody,
                       bool* evaluated) { return satisfiesCriteria(self, message, fetch, needsBody, evaluated); })
            .protocol("MFMessageRule_CV_10_10_MIN", {kCVPerform10Key})
            .protocol("MFMessageRule_CV_10_12_MIN", {"-CVdoesMessageSatisfyCriteria:fetchBody:needsBody:"
                                                     "successfullyEvaluated:"})
            .registerClass();
    return made;
}

}  // namespace

// Does nothing when already installed. Besides replacing the rule methods it registers three
// hooks, so that rules written by other ways than the editor are checked against the same keys and
// values.
void CVInstallMessageRuleActions() {
    std::lock_guard guard(gRuleInstallLock);
    if (gRuleInstallation.installed()) return;
    gRuleInstallation.install(ruleProvider(), CVclassFromName("MFMessageRule"));
    // The rule arrives by reference, so a date text converted here stays converted for the caller.
    // Unknown keys are tested first, so a rule refused for its keys comes back unchanged.
    mail::MessageRouterRules::setRuleCheck([](ns::Dictionary& rule) {
        if (auto unknown = CVRuleActions::unknownActionKeyError(rule)) return unknown;
        // Stored as the rules editor stores a date: as a date.
        CVRuleActions::takeDateTexts(rule);
        return CVRuleActions::actionValueError(rule);
    });
    mail::MessageRouterRules::setPluginActionTest(CVRuleActions::hasActionToRun);
    // The keys beside the host's that a rule may hold: the actions, their values and the marks.
    mail::MessageRouterRules::setPluginRuleKeys([] {
        std::vector<std::string> keys(std::begin(CVRuleActions::kActionKeys), std::end(CVRuleActions::kActionKeys));
        keys.insert(keys.end(), std::begin(CVRuleActions::kValueKeys), std::end(CVRuleActions::kValueKeys));
        // These two marks are in neither table, as they lack the family's prefix, and have to be
        // added by hand.
        keys.insert(keys.end(), {"MarkUnread", "MarkUnflagged"});
        return keys;
    });
}

// Takes back the method replacements and clears the same three hooks that installing set; a hook
// added there needs its counterpart here.
void CVUninstallMessageRuleActions() {
    std::lock_guard guard(gRuleInstallLock);
    gRuleInstallation.uninstall();
    mail::MessageRouterRules::setRuleCheck(nullptr);
    mail::MessageRouterRules::setPluginActionTest(nullptr);
    mail::MessageRouterRules::setPluginRuleKeys(nullptr);
}
