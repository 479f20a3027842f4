// One message held in memory against tag criteria: the comparisons of each tag type (read from the
// message's tag record and a few settings, never the database) and the three roads that use them:
// the host's rule evaluation, the host's in-memory evaluation of one criterion, and the mailbox
// test that walks a whole tree (compounds, mailbox references, special mailboxes, body text).
#include <unicode/regex.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <charconv>
#include <memory>
#include <chrono>
#include <optional>
#include <set>
#include <string_view>

#include "platform/foundation/Date.h"
#include "platform/foundation/SystemLog.h"
#include "platform/mail/MCMessage.h"
#include "platform/mail/MFCriterion.h"
#include "platform/mail/MFLibrary.h"
#include "platform/mail/MFMailbox.h"
#include "platform/runtime/ClassBuilder.h"
#include "src/foundation/bridging/CVClassLookup.h"
#include "src/foundation/bridging/CVKeptClass.h"
#include "src/foundation/bridging/CVVersions.h"
#include "src/foundation/settings/CVDefaults.h"
#include "src/foundation/settings/CVKeptDefaults.h"
#include "src/foundation/settings/CVLogger.h"
#include "src/rules/CVCriterionCaches.h"
#include "src/rules/MFCriterion_CV+Descriptions.h"
#include "src/rules/MFCriterion_CV.h"
#include "src/rules/MFMessageCriterion_CV+MessageEvaluation.h"
#include "src/tagdata/CorvaneData+Calendar.h"
#include "src/tagdata/CorvaneData.h"
#include "src/tagdata/KeywordManager.h"
#include "src/tagdata/ProjectManager.h"

namespace {

using mail::CriterionRef;
using mail::MessageRef;
using C = mail::MFMessageCriterion;

// Interval tests, measured from the present moment, multiply by this. The day boundaries of
// "Today" and its neighbours are made with dayAfter instead.
constexpr int64_t kDay = 86400;
// At 36525 the limit fits an int, which the cast in dayAfter relies on, and its product with kDay
// stays far inside 64 bits.
constexpr int64_t kMaxDays = kCVMaxDayCount;

// What one compound test reads more than once: the tags of the message under test and the
// settings of the comparisons. A rule's leaves ask the same message the same questions leaf after
// leaf; inside one test nothing the test may see changes them, so each is read at its first use
// (through the same message send as without a test) and kept until the outermost compound of that
// message has its answer. The next test reads everything again, so a change applies to it.
struct Readings {
    // Held for its address alone and not owned: it tells whether a question concerns the message
    // under test. The caller's reference must keep the message alive while the scope lasts.
    const objc::Object* message = nullptr;
    std::optional<std::vector<std::string>> keywords;
    // The outer optional says whether the message has been asked, the inner one whether it has a
    // value. A message without a project is thus remembered as "asked, none" and is not asked
    // again by the next leaf.
    std::optional<std::optional<std::string>> project, note;
    // An empty optional means not yet read, while a null Value inside it means that the message
    // has no priority, which priority() counts as 0.
    std::optional<ns::Value> priority;
    std::optional<bool> followUp, hasTags;
    std::optional<CorvaneDataRef> record;
    std::optional<ns::Dictionary> dictionary;
    std::optional<int64_t> taskCount, eventCount;
    struct Setting {
        // The address identifies the setting, not the text. Lookups compare pointers, so a key has
        // to be one of the named constants below; an equal string at another address would miss.
        const std::string* key;
        bool value;
    };
    std::vector<Setting> settings;
    bool settingsChecked = false;  // whether this test has looked at the thread's kept settings
};

// The comparisons' settings as this thread last read them from the settings store, kept while the
// store's generation stays and for at most a second: every rule test asks for them, and each read
// from the store takes several locks. A change made through the store moves its generation, so it
// reaches the next test; the second bounds how long the store is not asked to look at its file.
struct KeptSettings {
    CVKeptSettingsAge age;
    std::vector<Readings::Setting> values;
};
// Being per thread, the kept values need no lock, and a thread that has evaluated nothing yet
// starts with none.
thread_local KeptSettings tKeptSettings;

// Null outside a compound test. Inside one it points into the ReadingsScope that took effect last,
// so it must not be used after that scope ends.
thread_local Readings* tReadings = nullptr;

// Keeps the readings of a compound test of one message on this thread. A test nested in it (a
// member compound, a smart mailbox's criterion) for the same message shares them; one for another
// message keeps its own until it ends.
class ReadingsScope {
public:
    // The earlier pointer is remembered first, whatever happens next. With a null message, or with
    // the message that the current readings already belong to, tReadings stays as it is and own_
    // goes unused; otherwise own_ takes over until the destructor runs.
    explicit ReadingsScope(const MessageRef& m) : previous_(tReadings) {
        if (!m || (previous_ && previous_->message == m.get())) return;
        own_.message = m.get();
        tReadings = &own_;
    }
    // Scopes have to end in the reverse order of their creation and on the same thread, which
    // local variables guarantee. Where the constructor changed nothing, this puts back the value
    // that is already there.
    ~ReadingsScope() { tReadings = previous_; }
    // tReadings may point at own_, and the destructor restores a saved pointer; a copy would
    // restore it a second time, at the wrong moment.
    ReadingsScope(const ReadingsScope&) = delete;
    ReadingsScope& operator=(const ReadingsScope&) = delete;

private:
    Readings* previous_;
    Readings own_;
};

// Answers null for a message other than the one under test. The prior message read by
// originatingKeyword is such a case: its tags are asked for directly and do not mix with the
// readings of the message being tested.
Readings* readingsOf(const MessageRef& m) {
    Readings* r = tReadings;
    return r && m && r->message == m.get() ? r : nullptr;
}

// The settings the comparisons read, by key.
const std::string kCaseInsensitive = "performCaseInsensitiveComparisons";
const std::string kInclusive = "InclusiveCriteria";
const std::string kExcludeEvents = "excludePastEventsFromDueDateQueries";
const std::string kLogRuleEvaluation = "logRuleEvaluation";

// A setting as the thread keeps it, read from the store when it keeps none that is current.
bool keptSetting(Readings& r, const std::string& key) {
    // Three levels are searched: the test's own list (in setting), this thread's values, then the
    // store. The thread's values are checked for age once per Readings, at the first setting it
    // asks for. If a nested test of another message clears them, the outer test still has its own
    // copies, so its answers do not change halfway through.
    KeptSettings& kept = tKeptSettings;
    if (!r.settingsChecked) {
        r.settingsChecked = true;
        if (kept.age.stale()) kept.values.clear();
    }
    for (const auto& value : kept.values)
        if (value.key == &key) return value.value;
    const bool value = CVDefaults::sharedDefaults().boolForKey(key);
    kept.values.push_back({&key, value});
    return value;
}

// Inside a compound test a setting is read once and kept for the rest of the test; a comparison
// asked on its own reads the store. The keys are the named ones above, told apart by address.
bool setting(const std::string& key) {
    // Uses tReadings directly and not readingsOf, because a setting does not depend on the
    // message: the comparison of a prior message shares the settings of the test around it.
    Readings* r = tReadings;
    if (!r) return CVDefaults::sharedDefaults().boolForKey(key);
    for (const auto& kept : r->settings)
        if (kept.key == &key) return kept.value;
    const bool value = keptSetting(*r, key);
    r->settings.push_back({&key, value});
    return value;
}

// An empty part is found in every text, so callers that want an empty expression to match nothing
// must test for that first. With ignoreCase the folding works on single bytes; a letter that UTF-8
// writes as several bytes is not folded as a letter.
bool containsText(const std::string& text, const std::string& part, bool ignoreCase) {
    if (!ignoreCase || part.empty()) return text.find(part) != std::string::npos;
    // The search of the lower-cased part in the lower-cased text, without making either.
    auto same = [](unsigned char a, unsigned char b) { return a == b || std::tolower(a) == std::tolower(b); };
    return std::search(text.begin(), text.end(), part.begin(), part.end(), same) != text.end();
}

// No length test is needed: compare cuts the range at the end of the text, so "ab" against "abc"
// compares unequal.
bool beginsWith(const std::string& text, const std::string& part) { return text.compare(0, part.size(), part) == 0; }
bool endsWith(const std::string& text, const std::string& part) {
    // The length test must come first. The sizes are unsigned, and for a longer part the
    // subtraction would wrap to a huge position, on which compare throws.
    return text.size() >= part.size() && text.compare(text.size() - part.size(), part.size(), part) == 0;
}

// The same answers as comparing lower-cased copies, without making them.
bool sameIgnoringCase(std::string_view a, std::string_view b) {
    // Equal length is tested first because std::equal walks b for as many characters as a has and
    // would otherwise read past a shorter b.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](unsigned char x, unsigned char y) {
               return x == y || std::tolower(x) == std::tolower(y);
           });
}
bool beginsWithIgnoringCase(std::string_view text, std::string_view part) {
    return text.size() >= part.size() && sameIgnoringCase(text.substr(0, part.size()), part);
}
bool endsWithIgnoringCase(std::string_view text, std::string_view part) {
    // As in endsWith, the length test guards the unsigned subtraction; substr throws when its
    // start lies beyond the end of the text.
    return text.size() >= part.size() && sameIgnoringCase(text.substr(text.size() - part.size()), part);
}

// An integer of the expression; text that is not a number counts as 0.
int64_t integerOf(const std::string& text) {
    // std::from_chars takes no leading blank and no plus sign, and stops at the first character
    // that is not a digit: "12abc" gives 12, "-3" gives -3, " 5" gives 0. A number too large for
    // 64 bits gives 0 as well, unlike CVDayCount, which saturates.
    int64_t value = 0;
    auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    return ec == std::errc() ? value : 0;
}

// A null message, or one whose class lacks the selector, answers the fallback, by default an empty
// value: 0, false, an empty list. Comparisons can therefore run on such a message without testing
// for it themselves.
template <class R, class Selector>
R ask(const MessageRef& m, Selector selector, R fallback = R{}) {
    return m && objc::respondsToSelector(m, selector) ? objc::send<R>(m, selector) : fallback;
}

// ask(), kept in the test's readings when the message is the one under test.
template <class R>
const R& read(const MessageRef& m, std::optional<R> Readings::*slot, objc::SEL selector, R& storage) {
    // The result is a reference either into the test's readings or to the caller's storage.
    // Storage must therefore live as long as the reference, and the reference must not outlast the
    // ReadingsScope.
    if (Readings* r = readingsOf(m)) {
        auto& kept = r->*slot;
        if (!kept) kept = ask<R>(m, selector);
        return *kept;
    }
    storage = ask<R>(m, selector);
    return storage;
}
// The form for small values. It returns a copy, so its local storage may go away and the caller
// needs none; lists and dictionaries use the form above to avoid copying them for each leaf.
template <class R>
R read(const MessageRef& m, std::optional<R> Readings::*slot, objc::SEL selector) {
    R storage{};
    return read(m, slot, selector, storage);
}

// The comparison of a list of texts (keywords, or a project as a list of one) with the criterion.
bool compareList(const std::vector<std::string>& list, int64_t qualifier, const std::string& e, bool ignoreCase) {
    // The range test comes before the "None" test, so "None" with a qualifier outside 0 to 3 is
    // false. Callers must handle 4 and 6 before they come here.
    if (qualifier < 0 || qualifier > 3) return false;
    // For these four qualifiers "None" asks for an empty list and is not compared as text: a
    // keyword that is itself titled "None" does not satisfy it.
    if (e == "None") return list.empty();
    auto any = [&](auto&& test) { return std::any_of(list.begin(), list.end(), test); };
    switch (qualifier) {
        case 3:
            return any([&](const std::string& k) { return ignoreCase ? sameIgnoringCase(k, e) : k == e; });
        case 0:
            return any([&](const std::string& k) { return containsText(k, e, ignoreCase); });
        case 1:
            return any(
                [&](const std::string& k) { return ignoreCase ? beginsWithIgnoringCase(k, e) : beginsWith(k, e); });
        // Only 2, "ends with", can reach this, thanks to the range test at the top. An empty list
        // fails in all four cases, since std::any_of finds nothing in it.
        default:
            return any([&](const std::string& k) { return ignoreCase ? endsWithIgnoringCase(k, e) : endsWith(k, e); });
    }
}

bool keywordsMatch(C* c, const std::vector<std::string>& keywords) {
    const std::string e = c->expression();
    // Without this, an empty expression would match whatever keyword is there, because an empty
    // text is contained in, begins and ends each of them.
    if (e.empty()) return false;
    const bool ignoreCase = setting(kCaseInsensitive);
    const int64_t q = c->qualifier();
    // "Is not" compares whole keywords: with the expression "Home", the keywords {"Work",
    // "Homework"} pass and {"Work", "Home"} fail. A message without keywords passes, except for
    // "None", which here asks for at least one keyword.
    if (q == 4) {
        if (e == "None") return !keywords.empty();
        return std::none_of(keywords.begin(), keywords.end(),
                            [&](const std::string& k) { return ignoreCase ? sameIgnoringCase(k, e) : k == e; });
    }
    // One match with the preferred titles is enough. These titles are compared exactly, whatever
    // the case setting says. With qualifier 6, an expression other than "Preferred" matches
    // nothing.
    if (q == 6) {
        if (e != "Preferred") return false;
        const auto preferred = KeywordManager::sharedInstance().titlesOfPreferredKeywords();
        return std::any_of(keywords.begin(), keywords.end(), [&](const std::string& k) {
            return std::find(preferred.begin(), preferred.end(), k) != preferred.end();
        });
    }
    return compareList(keywords, q, e, ignoreCase);
}

bool projectMatches(C* c, const std::optional<std::string>& project) {
    const std::string e = c->expression();
    if (e.empty()) return false;
    const bool ignoreCase = setting(kCaseInsensitive);
    std::vector<std::string> list;
    // No project becomes an empty list and a project a list of one, so that compareList and its
    // "None" rule serve projects as well.
    if (project) list.push_back(*project);
    const int64_t q = c->qualifier();
    if (q == 4) {
        if (e == "None") return !list.empty();
        if (setting(kInclusive)) return list.empty();
        // Unlike the keyword form, this tests containment and ignores case whatever the setting:
        // the expression "work" rejects the project "Homework". With no project there is nothing
        // to contain it, so the message passes.
        return std::none_of(list.begin(), list.end(), [&](const std::string& p) { return containsText(p, e, true); });
    }
    if (q == 6) {
        if (e != "Preferred" || !project) return false;
        const auto preferred = ProjectManager::sharedInstance().preferredProjects();
        return std::find(preferred.begin(), preferred.end(), *project) != preferred.end();
    }
    return compareList(list, q, e, ignoreCase);
}

ns::Date dayAfter(ns::Date startOfToday, int64_t days) {
    // The clamp comes before the cast, so that a huge 64-bit count cannot be cut to an unrelated
    // int. Taking the start of the day again after the addition makes the result a day boundary.
    return ns::startOfDay(ns::addDays(startOfToday, static_cast<int>(std::clamp<int64_t>(days, -kMaxDays, kMaxDays))));
}

// N days in seconds, N read and clamped as the library queries read it, so that nothing overflows.
int64_t daysInSeconds(const std::string& e) { return CVDayCount(e) * kDay; }

bool logging() { return setting(kLogRuleEvaluation); }

void logEvaluation(C* c, const MessageRef& m, bool passed) {
    // Leaves before the tags are read and the descriptions are built, so a rule test pays for one
    // kept setting when logging is off.
    if (!logging()) return;
    ns::Dictionary storage;
    const ns::Dictionary& tags = read(m, &Readings::dictionary, objc::selector<"corvaneDictionary">(), storage);
    CVLog("logRuleEvaluation", "Criteria %s\n\t\tMsg: %s\n\ttags:%s\n\t%s",
          CVCriterionDescriptions::leafShortDescription(std::static_pointer_cast<C>(c->shared_from_this())).c_str(),
          m ? objc::class_getName(objc::object_getClass(m.get())).c_str() : "(null)",
          ns::Value(tags).description().c_str(), passed ? "PASSED" : "FAILED");
}

// Gives an owning reference for calls that take one. The criterion must already be owned by a
// shared pointer, otherwise shared_from_this throws.
CriterionRef refOf(C* c) { return std::static_pointer_cast<C>(c->shared_from_this()); }

}  // namespace

// ---- Comparisons -------------------------------------------------------------------------------------

bool CVMessageEvaluation::keyword(C* c, const MessageRef& m) {
    // Storage receives the keywords when the message is not the one under test, and must outlive
    // the comparison that reads them.
    std::vector<std::string> storage;
    return keywordsMatch(c, read(m, &Readings::keywords, objc::selector<"corvaneKeywords">(), storage));
}

bool CVMessageEvaluation::project(C* c, const MessageRef& m) {
    std::optional<std::string> storage;
    return projectMatches(c, read(m, &Readings::project, objc::selector<"corvaneProject">(), storage));
}

bool CVMessageEvaluation::note(C* c, const MessageRef& m) {
    const std::string e = c->expression();
    std::optional<std::string> storage;
    const auto& note = read(m, &Readings::note, objc::selector<"corvaneAnnotation">(), storage);
    // A message without a note fails even "does not contain". An empty expression fails too, which
    // matters because containsText would find it in each note.
    if (e.empty() || !note) return false;
    switch (c->qualifier()) {
        case 4:
            return !containsText(*note, e, true);
        // Qualifiers 3 and 0 mean the same here: a note is searched for the text and not compared
        // as a whole. Case is ignored without asking the setting that keywords and projects use.
        case 3:
        case 0:
            return containsText(*note, e, true);
        default:
            return false;
    }
}

bool CVMessageEvaluation::priority(C* c, const MessageRef& m) {
    ns::Value storage;
    const ns::Value& value = read(m, &Readings::priority, objc::selector<"corvanePriority">(), storage);
    // No priority counts as 0, and so does an expression that is not a number. "Equals 0"
    // therefore finds messages without a priority, whatever the inclusive setting says.
    const int64_t p = value.isNull() ? 0 : value.integerValue();
    const int64_t e = integerOf(c->expression());
    const bool inclusive = setting(kInclusive);
    switch (c->qualifier()) {
        case 3:
            return p == e;
        case 6:
            return p > e;
        // Messages without a priority count as "less than" or "is not" only when the inclusive
        // setting is on. With the expression 3, a message at 0 passes with the setting and fails
        // without it, while one at 2 passes either way.
        case 5:
            return (inclusive || p != 0) && p < e;
        case 4:
            return (inclusive || p != 0) && p != e;
        default:
            return false;
    }
}

bool CVMessageEvaluation::dueDate(C* c, const MessageRef& m) {
    const auto record = read(m, &Readings::record, objc::selector<"corvaneData">());
    // Seconds, not optional dates: the compiler cannot follow an optional through the comparisons.
    const std::optional<ns::Date> earliest =
        record ? CVearliestDueDate(*record, true, !setting(kExcludeEvents)) : std::nullopt;
    const bool hasDue = earliest.has_value();
    const double due = hasDue ? earliest->seconds : 0;
    const ns::Date now = ns::Clock::now();
    // Seconds from now to the due date, negative once it has passed.
    const double interval = hasDue ? due - now.seconds : 0;
    const bool hasFollowUp = read(m, &Readings::followUp, objc::selector<"corvaneDueDateState">());
    const std::string e = c->expression();
    switch (c->qualifier()) {
        case 3: {
            if (e == "None") return !hasDue;
            if (e == "Anything") return hasDue;
            if (!hasDue) return false;
            // Other text is read as a number of days. "3" accepts dates from less than 24 hours
            // ago up to less than 72 hours ahead, counted from this moment and not from midnight.
            // Text without a number gives 0 and leaves just the past 24 hours. The message must
            // also have its due-date state set, which the named ranges do not ask for.
            if (e != "PastDue" && e != "Today" && e != "Upcoming" && e != "Future")
                return hasFollowUp && interval > -kDay && interval < daysInSeconds(e);
            // These two whole numbers are read from the store at each test; the kept settings hold
            // booleans.
            auto& defaults = CVDefaults::sharedDefaults();
            const ns::Date t0 = ns::startOfDay(now);
            const ns::Date t1 = dayAfter(t0, 1);
            const int64_t type = defaults.integerForKey("tickleMailboxDivideType");
            int64_t days = std::clamp<int64_t>(defaults.integerForKey("tickleMailboxDivideValue"), -kMaxDays, kMaxDays);
            // With type 1 the value is itself a number of days. With another type it is a weekday,
            // turned here into the days from today until it: value 6 on weekday 4 gives 2, value 2
            // on weekday 4 gives -2 and after the wrap 5. Today's own weekday gives 0.
            if (type != 1) {
                days -= ns::components(t0).weekday;
                if (days < 0) days += 7;
            }
            // The 1 skips today. With days at 2, "Upcoming" covers tomorrow and the day after, and
            // "Future" starts at the midnight that follows. With days at 0, last equals t1 and
            // "Upcoming" is empty.
            const ns::Date last = dayAfter(t0, 1 + days);
            // The ranges include their start and exclude their end, so a date exactly at midnight
            // belongs to the later one. While days is not negative, the four words share out the
            // time line without gap or overlap.
            if (e == "PastDue") return due < t0.seconds;
            if (e == "Today") return due >= t0.seconds && due < t1.seconds;
            if (e == "Upcoming") return due >= t1.seconds && due < last.seconds;
            return due >= last.seconds;
        }
        case 6:
            // Counted in seconds from now: with "2" the due date must lie more than 172800 seconds
            // ahead. Qualifier 5 is the mirror of this, so it takes in dates already past.
            return hasFollowUp && interval > daysInSeconds(e);
        case 5:
            return hasFollowUp && interval < daysInSeconds(e);
        default:
            return false;
    }
}

bool CVMessageEvaluation::hasTags(const MessageRef& m) {
    return read(m, &Readings::hasTags, objc::selector<"hasCorvaneData">());
}

bool CVMessageEvaluation::hasTask(C* c, const MessageRef& m) {
    const int64_t count = read(m, &Readings::taskCount, objc::selector<"corvaneTaskCount">());
    // The comparison with "YES" is exact; other text asks for the opposite, messages without
    // tasks.
    if (c->expression() == "YES") return count != 0;
    ns::Dictionary storage;
    // A message with no tags at all counts as having no tasks, whatever its count says.
    return read(m, &Readings::dictionary, objc::selector<"corvaneDictionary">(), storage).empty() || count == 0;
}

bool CVMessageEvaluation::taskCompleted(C* c, const MessageRef& m) {
    ns::Dictionary storage;
    const ns::Dictionary& tags = read(m, &Readings::dictionary, objc::selector<"corvaneDictionary">(), storage);
    auto it = tags.find("corvaneICalCompletionDate");
    // A completion date stored as null counts as missing. A message without tags is therefore not
    // completed and satisfies an expression other than "YES".
    const bool completed = it != tags.end() && !it->second.isNull();
    return c->expression() == "YES" ? completed : !completed;
}

namespace {
// Text that is not a number is compared as 0, so "greater than" with such text accepts each
// positive count. Qualifiers other than 3, 5 and 6 match nothing.
bool compareCount(C* c, int64_t n) {
    const int64_t e = integerOf(c->expression());
    switch (c->qualifier()) {
        case 3:
            return n == e;
        case 6:
            return n > e;
        case 5:
            return n < e;
        default:
            return false;
    }
}
}  // namespace

bool CVMessageEvaluation::taskCount(C* c, const MessageRef& m) {
    // Shares its kept reading with hasTask, so a compound holding both kinds of leaf asks the
    // message once.
    return compareCount(c, read(m, &Readings::taskCount, objc::selector<"corvaneTaskCount">()));
}
bool CVMessageEvaluation::eventCount(C* c, const MessageRef& m) {
    return compareCount(c, read(m, &Readings::eventCount, objc::selector<"eventCount">()));
}

bool CVMessageEvaluation::originatingKeyword(C* c, const MessageRef& m) {
    MessageRef prior;
    if (m && objc::respondsToSelector(m, "cvBestPriorMessageForContext:"))
        prior = objc::send<MessageRef>(m, "cvBestPriorMessageForContext:", int32_t{3});
    // The usual keyword comparison is run on the earlier message. Without one the answer is false
    // for negative qualifiers too: "is not" needs a prior message to look at.
    const bool passed = prior && keyword(c, prior);
    // evaluateInMemory returns tag answers without logging them, so on that road this is the entry
    // for the criterion. The message logged is the one under test, not the prior one.
    if (logging())
        CVLog("logRuleEvaluation", "Criteria %s\n\t\tMsg: %s\n\t%s",
              CVCriterionDescriptions::leafShortDescription(refOf(c)).c_str(),
              m ? objc::class_getName(objc::object_getClass(m.get())).c_str() : "(null)", passed ? "PASSED" : "FAILED");
    return passed;
}

bool CVMessageEvaluation::originatingProject(C* c, const MessageRef& m) {
    MessageRef prior;
    if (m && objc::respondsToSelector(m, "cvBestPriorMessageForContext:"))
        prior = objc::send<MessageRef>(m, "cvBestPriorMessageForContext:", int32_t{3});
    return prior && project(c, prior);
}

// The three comparisons share one qualifier and expression, but each applies its own rules to
// them, and the first success ends the search. An empty expression fails in all three.
bool CVMessageEvaluation::tagMatch(C* c, const MessageRef& m) { return keyword(c, m) || project(c, m) || note(c, m); }

// ---- Roads -----------------------------------------------------------------------------------------

namespace CVMessageEvaluation {
namespace {
// Rule evaluation of a criterion whose type the caller has read already.
bool ruleEvaluationOfType(C* c, int64_t type, const MessageRef& m, bool fetchBody, bool* needsBody,
                          bool* successfullyEvaluated) {
    // This branch writes neither needsBody nor successfullyEvaluated. A caller that looks at them
    // must set them beforehand, as ruleCompound does with evaluated.
    if (type >= kCVCriterionTypeComment && type <= kCVCriterionTypeHasNoCorvane) {
        bool passed = false;
        switch (type) {
            case kCVCriterionTypeComment:
                passed = note(c, m);
                break;
            case kCVCriterionTypeDueDate:
                passed = dueDate(c, m);
                break;
            case kCVCriterionTypeProject:
                passed = project(c, m);
                break;
            case kCVCriterionTypePriority:
                passed = priority(c, m);
                break;
            case kCVCriterionTypeKeyword:
                passed = keyword(c, m);
                break;
            case kCVCriterionTypeOriginatingKeyword:
                passed = originatingKeyword(c, m);
                break;
            case kCVCriterionTypeOriginatingProject:
                passed = originatingProject(c, m);
                break;
            case kCVCriterionTypeHasCorvane:
                passed = hasTags(m);
                break;
            case kCVCriterionTypeHasNoCorvane:
                passed = !hasTags(m);
                break;
            // A tag type without a case above fails here; it goes on neither to the calendar extra
            // nor to the host.
            default:
                passed = false;
        }
        logEvaluation(c, m, passed);
        return passed;
    }
    // The calendar extra decides its own criteria; -1 hands the criterion to the host.
    thread_local CVKeptClass keptExtra("CorvaneICalExtra");
    objc::Class extra = keptExtra.get();
    // The extra may be absent or lack either selector, in which case the host decides. An answer
    // of 0 fails the criterion and other values except -1 pass it.
    if (extra && objc::respondsToSelector(extra, "sharedInstance")) {
        auto shared = objc::send<std::shared_ptr<objc::Object>>(extra, "sharedInstance");
        if (shared && objc::respondsToSelector(shared, "evaluateCriterion:forMessage:")) {
            const int64_t answer = objc::send<int64_t>(shared, "evaluateCriterion:forMessage:", refOf(c), m);
            if (answer != -1) return answer != 0;
        }
    }
    bool passed = false;
    // The selector must fit the host's version: three arguments more from 10.12, two from 10.10,
    // the message alone before that. The CV names reach the host's own methods once these have
    // been exchanged with the replacements registered below. Before 10.12 successfullyEvaluated is
    // left unwritten.
    const int64_t os = CV_OSVersion();
    if (os >= 12) {
        passed = objc::send<bool>(
            c, "CVdoesMessageSatisfyRuleEvaluationCriterion:fetchBody:needsBody:successfullyEvaluated:", m, fetchBody,
            needsBody, successfullyEvaluated);
    } else if (os >= 10) {
        passed = objc::send<bool>(c, "CVdoesMessageSatisfyRuleEvaluationCriterion:fetchBody:needsBody:", m, fetchBody,
                                  needsBody);
    } else {
        passed = objc::send<bool>(c, "CVdoesMessageSatisfyRuleEvaluationCriterion:", m);
    }
    logEvaluation(c, m, passed);
    return passed;
}
}  // namespace
}  // namespace CVMessageEvaluation

bool CVMessageEvaluation::ruleEvaluation(C* c, const MessageRef& m, bool fetchBody, bool* needsBody,
                                         bool* successfullyEvaluated) {
    return ruleEvaluationOfType(c, c->criterionType(), m, fetchBody, needsBody, successfullyEvaluated);
}

bool CVMessageEvaluation::ruleCompound(C* c, const MessageRef& m, bool fetchBody, bool* needsBody,
                                       bool* successfullyEvaluated) {
    // Starts as true because the tag comparisons do not report success themselves. A local
    // variable is used since the caller may pass null for its own.
    bool evaluated = true;
    bool result = false;
    if (const int64_t type = c->criterionType(); type != mail::kCriterionTypeCompound) {
        result = ruleEvaluationOfType(c, type, m, fetchBody, needsBody, &evaluated);
    } else {
        // Must be open before the first member is asked, so that the leaves share one reading of
        // the message's tags.
        ReadingsScope readings(m);
        const auto members = c->criteria();
        const bool all = c->allCriteriaMustBeSatisfied();
        // With "all" and three members, the third success brings satisfied to 3 and answers true;
        // otherwise the first success is enough. A compound without members answers false in both
        // modes, since the loop does not run.
        const size_t required = all ? members.size() : 1;
        size_t satisfied = 0;
        for (const auto& member : members) {
            if (!member) continue;
            // Members are asked through the host's public selector and not by a direct call, so a
            // nested compound passes the installed replacement and comes back to ruleCompound,
            // where it shares the readings of this message.
            const bool passed = objc::send<bool>(
                member,
                objc::selector<
                    "doesMessageSatisfyRuleEvaluationCriterion:fetchBody:needsBody:successfullyEvaluated:">(),
                m, fetchBody, needsBody, &evaluated);
            // A member that could not be evaluated ends the walk with a false result, and the flag
            // tells the caller that this is no real answer. It must be tested before passed is
            // counted.
            if (!evaluated) break;
            if (passed && ++satisfied >= required) {
                result = true;
                break;
            }
            if (!passed && all) break;
        }
    }
    if (successfullyEvaluated) *successfullyEvaluated = evaluated;
    return result;
}

bool CVMessageEvaluation::evaluateInMemory(C* c, const MessageRef& m, bool fetchBody, bool* needsBody,
                                           bool* successfullyEvaluated) {
    switch (c->criterionType()) {
        case mail::kCriterionTypeMessageNumber: {
            const std::string id = ask<std::string>(m, "messageID");
            const std::string e = c->expression();
            size_t start = 0;
            // Walks the comma-separated ids and compares whole pieces: "12" is not found in
            // "112,120" but is found in "112,12". The last piece has no comma after it and ends at
            // the end of the text; start then moves past the size and the loop stops.
            while (start <= e.size()) {
                size_t end = e.find(',', start);
                if (end == std::string::npos) end = e.size();
                if (e.compare(start, end - start, id) == 0 && end - start == id.size()) return true;
                start = end + 1;
            }
            return false;
        }
        case kCriterionTypeAttachments:
            // A message that cannot tell its number of attachments counts as having none.
            return ask<int64_t>(m, "numberOfAttachments") != 0;
        case kCVCriterionTypeComment:
            return note(c, m);
        case kCVCriterionTypeDueDate:
            return dueDate(c, m);
        case kCVCriterionTypeProject:
            return project(c, m);
        case kCVCriterionTypePriority:
            return priority(c, m);
        case kCVCriterionTypeKeyword:
            return keyword(c, m);
        case kCVCriterionTypeHasTasks:
            return hasTask(c, m);
        case kCVCriterionTypeTaskCompleted:
        case kCVCriterionTypeHasIncompleteTasks:
            return taskCompleted(c, m);
        case kCVCriterionTypeTaskCount:
            return taskCount(c, m);
        case kCVCriterionTypeEventCount:
            return eventCount(c, m);
        case kCVCriterionTypeOriginatingKeyword:
            return originatingKeyword(c, m);
        case kCVCriterionTypeOriginatingProject:
            return originatingProject(c, m);
        case kCVCriterionTypeKeywordProjectNotes:
            return tagMatch(c, m);
        case kCVCriterionTypeHasCorvane:
            return hasTags(m);
        case kCVCriterionTypeHasNoCorvane:
            return !hasTags(m);
        default:
            break;
    }
    bool passed = false;
    const int64_t os = CV_OSVersion();
    if (os >= 12)
        passed = objc::send<bool>(c, "CV_evaluateMessage:fetchBody:needsBody:successfullyEvaluated:", m, fetchBody,
                                  needsBody, successfullyEvaluated);
    else if (os >= 10)
        passed = objc::send<bool>(c, "CV_evaluateMessage:fetchBody:needsBody:", m, fetchBody, needsBody);
    else
        passed = objc::send<bool>(c, "CV_evaluateMessage:", m);
    // Reached for criteria left to the host. The cases above return directly and do not pass this
    // entry.
    logEvaluation(c, m, passed);
    return passed;
}

namespace {

// Ids of the criteria whose mailboxTest is now running on this thread. Smart mailboxes can refer
// to one another, and an id met again while still in the set marks a loop.
thread_local std::set<std::string> tMailboxTests;  // "quenbry.evalutateMessageForMailboxCriterionId"

// The host's in-memory evaluation through its public method (which passes the hook above).
bool hostEvaluation(C* c, const MessageRef& m, bool fetchBody) {
    // The two flags exist because the host's methods take their addresses; what the host writes
    // there is dropped.
    bool needsBody = false, evaluated = true;
    const int64_t os = CV_OSVersion();
    if (os >= 12)
        return objc::send<bool>(c, "_evaluateMessage:fetchBody:needsBody:successfullyEvaluated:", m, fetchBody,
                                &needsBody, &evaluated);
    if (os >= 10) return objc::send<bool>(c, "_evaluateMessage:fetchBody:needsBody:", m, fetchBody, &needsBody);
    return objc::send<bool>(c, "_evaluateMessage:", m);
}

// Before 10.10 the host evaluates no body text in memory: the expression is searched as a pattern
// (not escaped) that begins at a word's start or after "_", ignoring case, with Unicode word
// boundaries, anywhere in the text the host indexes the message by. Only a message whose contents
// are here is searched (reading them must not wait for the server); a pattern that does not
// compile matches nothing.
bool bodyTextMatches(C* c, const MessageRef& m) {
    if (!m || !objc::respondsToSelector(m, "isMessageContentsLocallyAvailable") ||
        !objc::respondsToSelector(m, "stringForIndexingUpdatingBodyFlags:") ||
        !objc::send<bool>(m, "isMessageContentsLocallyAvailable"))
        return false;
    UErrorCode status = U_ZERO_ERROR;
    UParseError parse;
    std::unique_ptr<icu::RegexPattern> pattern(
        icu::RegexPattern::compile(icu::UnicodeString::fromUTF8("(\\b|_)" + c->expression()),
                                   UREGEX_CASE_INSENSITIVE | UREGEX_UWORD, parse, status));
    if (U_FAILURE(status) || !pattern) return false;
    // The text is a named variable declared before the matcher on purpose: the ICU matcher refers
    // to it without copying it, so the text, like the pattern, must be destroyed after the
    // matcher.
    const icu::UnicodeString text =
        icu::UnicodeString::fromUTF8(objc::send<std::string>(m, "stringForIndexingUpdatingBodyFlags:", false));
    std::unique_ptr<icu::RegexMatcher> matcher(pattern->matcher(text, status));
    // find can fail while it runs, so the status is tested again after the search, and a failed
    // search counts as no match.
    return U_SUCCESS(status) && matcher && matcher->find(status) && U_SUCCESS(status);
}

// Empty for a missing mailbox, which membership must not take for an equal id. A mailbox without
// the extension's method is identified by its URL text.
std::string mfMessageCriterionMessageEvaluationPersistentIdentifierOf(const mail::MailboxRef& box) {
    if (!box) return "";
    if (objc::respondsToSelector(box, "cvPersistentIdentifier"))
        return objc::send<std::string>(box, "cvPersistentIdentifier");
    return box->URLString();
}

bool membership(C* c, const MessageRef& m, bool body) {
    const std::string e = c->expression();
    objc::Class mailboxClass = CVclassFromName("MFMailbox");
    mail::MailboxRef named;
    if (mailboxClass && objc::respondsToSelector(mailboxClass, "cvMailboxWithPersistentIdentifier:"))
        named = objc::send<mail::MailboxRef>(mailboxClass, "cvMailboxWithPersistentIdentifier:", e);
    const bool smart = named && objc::respondsToSelector(named, "cvIsSpotlightMailbox") &&
                       objc::send<bool>(named, "cvIsSpotlightMailbox");
    // A smart mailbox holds no messages of its own, so its criterion is tested in place of a
    // comparison of ids. One whose criterion is c itself is passed over here and compared as an
    // ordinary mailbox; longer loops are stopped in mailboxTest.
    if (smart) {
        auto criterion = named->criterion();
        if (criterion && criterion.get() != c) return CVMessageEvaluation::mailboxTest(criterion.get(), m, body);
    }
    auto own = ask<mail::MailboxRef>(m, "mailbox");
    const std::string ownId = mfMessageCriterionMessageEvaluationPersistentIdentifierOf(own);
    // The expression may be the id itself or a text that leads to a mailbox whose id is written
    // otherwise, hence both comparisons. An empty own id is excluded first, as it would equal an
    // empty expression.
    if (!ownId.empty() &&
        (ownId == e || (named && ownId == mfMessageCriterionMessageEvaluationPersistentIdentifierOf(named))))
        return true;
    // A message stored in the all-mail mailbox belongs to its other mailboxes through labels, so
    // the id comparison above cannot find it there.
    if (own && named && objc::respondsToSelector(own, "isAllMailMailbox") &&
        objc::send<bool>(own, "isAllMailMailbox") && objc::respondsToSelector(m, "gmailLabels")) {
        // The host's labels are the names of the label mailboxes.
        const std::string name = named->mailboxName();
        for (const auto& label : objc::send<std::vector<std::string>>(m, "gmailLabels"))
            if (!name.empty() && label == name) return true;
    }
    return false;
}

}  // namespace

bool CVMessageEvaluation::mailboxTest(C* c, const MessageRef& m, bool body) {
    const int64_t os = CV_OSVersion();
    // Before 10.10 the criterion's id is read through its instance variable.
    const std::string unique =
        os >= 10 ? c->uniqueId() : objc::send<ns::Value>(c, "valueForKey:", std::string("_uniqueId")).stringValue();
    // The id is looked up before it is inserted. Were the order reversed, the inner call would
    // take its own entry for a loop, and after a real loop it would erase the entry of the outer
    // call.
    if (tMailboxTests.count(unique)) {
        ns::SystemLog::log("com.apple.mail", "NSLog",
                           "Circular criteria expansion " +
                               ns::Value(mail::MFCriterion::dictionaryRepresentation(refOf(c))).description());
        return false;
    }
    tMailboxTests.insert(unique);
    // Takes the id out again on each of the many returns below and when a test throws. The same
    // criterion can thus be tested again later, just not inside itself.
    struct Leave {
        std::string id;
        ~Leave() { tMailboxTests.erase(id); }
    } leave{unique};
    const int64_t type = c->criterionType();
    switch (type) {
        case mail::kCriterionTypeCompound: {
            ReadingsScope readings(m);
            const bool all = c->allCriteriaMustBeSatisfied();
            bool result = false;
            bool any = false;
            // In "all" mode the first failure decides, in the other mode the first success. When
            // nothing decides early, result holds the last member's answer, which is then true for
            // "all" and false otherwise.
            for (const auto& member : c->criteria()) {
                if (!member) continue;
                any = true;
                const bool passed = mailboxTest(member.get(), m, body);
                if (all && !passed) {
                    result = false;
                    break;
                }
                if (!all && passed) {
                    result = true;
                    break;
                }
                result = passed;
            }
            if (!any) result = false;
            // Qualifier 7 negates the finished answer. A compound without usable members is false
            // before this, hence true with qualifier 7.
            return c->qualifier() == 7 ? !result : result;
        }
        case mail::kCriterionTypeIsInMailbox: {
            const bool in = membership(c, m, body);
            return c->qualifier() == 7 ? !in : in;
        }
        default:
            break;
    }
    // The message's own junk mark answers before the expansion is needed; a message not marked as
    // junk still goes through the mailboxes below.
    if (type == mail::kCriterionTypeNotInJunk && ask<bool>(m, "isJunk")) return false;
    if (type == mail::kCriterionTypeNotInJunk || type == mail::kCriterionTypeNotInTrash ||
        type == mail::kCriterionTypeSpecialMailbox || type == mail::kCriterionTypeInSpecialMailbox) {
        const std::string key = CVCriterionCaches::cacheKey(refOf(c));
        // Uses the same cache and key as recursivelyExpanded, so an expansion made by either
        // serves both. A null expansion is not kept, and the test then answers false.
        CriterionRef expansion = CVCriterionCaches::cachedExpanded(key);
        if (!expansion) {
            expansion = objc::send<CriterionRef>(c, "criterionByExpandingSpecialMailboxCriterion");
            if (expansion) CVCriterionCaches::cacheExpanded(key, expansion, 0);
        }
        return expansion && mailboxTest(expansion.get(), m, body);
    }
    if (type == kCVCriterionTypeKeywordProjectNotes) return tagMatch(c, m);
    // A text search also finds tags: a match in keywords, project or note is enough, even when the
    // caller leaves the body out. Without one, the body flag decides: from 10.10 on, leaving the
    // body out passes the message, while before that it fails.
    if (type == mail::kCriterionTypeBody) {
        if (tagMatch(c, m)) return true;
        if (os >= 10) return !body || hostEvaluation(c, m, true);
        return body && bodyTextMatches(c, m);
    }
    if (type == mail::kCriterionTypeSpotlightQuery) {
        const std::string key = CVCriterionCaches::cacheKey(refOf(c));
        auto ids = CVCriterionCaches::cachedResults(key);
        // The query is run over the library once and its row ids are cached; later messages just
        // look up their own id. Testing many messages against one criterion therefore costs a
        // single search while the cache holds.
        if (!ids) {
            ids = objc::send<CVIndexSet>(mail::MFLibrary::cls(),
                                         "messageIndexesMatchingCriterion:options:searchType:", refOf(c), int64_t{0},
                                         int64_t{0});
            CVCriterionCaches::cacheResults(key, *ids, 0);
        }
        return ids->containsIndex(ask<uint64_t>(m, "libraryID"));
    }
    switch (type) {
        case kCVCriterionTypeIMAPSync:
            return true;
        case kCVCriterionTypeKeyword:
            return keyword(c, m);
        case kCVCriterionTypeProject:
            return project(c, m);
        case kCVCriterionTypeDueDate:
            return dueDate(c, m);
        case kCVCriterionTypePriority:
            return priority(c, m);
        case kCVCriterionTypeComment:
            return note(c, m);
        case kCVCriterionTypeHasCorvane:
            return hasTags(m);
        case kCVCriterionTypeHasTasks:
            return hasTask(c, m);
        case kCVCriterionTypeHasNoCorvane:
            return !hasTags(m);
        default:
            break;
    }
    // Tag types without a case above end here as false and are not passed to the host's
    // evaluation.
    if (type >= kCVCriterionTypeFirst && type <= kCVCriterionTypeLast) return false;
    // From 10.12 the remaining criteria pass unexamined when the caller leaves the body out.
    // Earlier versions ask the host in both cases, but without letting it fetch the body.
    if (os >= 12) return !body || hostEvaluation(c, m, true);
    return hostEvaluation(c, m, false);
}

void MFMessageCriterion_CVAddMessageEvaluationMethods(objc::ClassBuilder& provider) {
    namespace E = CVMessageEvaluation;
    // Wraps a comparison as a method that takes the message. The function pointer is captured by
    // value because the registered lambda outlives this call; the provider is captured by
    // reference and used only while the function runs.
    auto comparison = [&provider](const char* selector, bool (*f)(C*, const MessageRef&)) {
        provider.method(selector, [f](C* self, MessageRef m) { return f(self, m); });
    };
    comparison("_corvaneEvaluateKeywordCriterion:", E::keyword);
    comparison("_corvaneEvaluateProjectCriterion:", E::project);
    comparison("_corvaneEvaluateAnnotationCriterion:", E::note);
    comparison("_corvaneEvaluatePriorityCriterion:", E::priority);
    comparison("_corvaneEvaluateDueDateCriterion:", E::dueDate);
    comparison("_CVEvaluateHasTaskCriterion:", E::hasTask);
    comparison("_CVEvaluateToDoCompletedCriterion:", E::taskCompleted);
    comparison("_CVEvaluateToDoCountCriterion:", E::taskCount);
    comparison("_CVEvaluateEventCountCriterion:", E::eventCount);
    comparison("_CVEvaluateOrgininatingKeywordCriterion:", E::originatingKeyword);
    comparison("_CVEvaluateOrgininatingProjectCriterion:", E::originatingProject);
    // Registered apart from the others because hasTags takes no criterion and so does not fit the
    // helper's signature.
    provider.method("_CVEvaluateHasCorvane:", [](C*, MessageRef m) { return E::hasTags(m); })
        .method("evaluateMessageForCorvaneMailbox:evaluateBodyCriterion:",
                [](C* self, MessageRef m, bool body) { return E::mailboxTest(self, m, body); })
        .method("evaluateMessageForCorvaneMailbox:",
                [](C* self, MessageRef m) {
                    // Expands the tree first, so that mailboxTest works on the expanded criteria,
                    // and then tests with the body included. A null expansion answers false. The
                    // form above with the body argument tests the criterion as it stands.
                    auto expanded =
                        objc::send<CriterionRef>(self, "_CVcriterionByRecursivelyExpandingSpecialMailboxCriterion");
                    return expanded && E::mailboxTest(expanded.get(), m, true);
                })
        .method("_CVdoesMessageSatisfyRuleEvaluationCriterion:fetchBody:needsBody:successfullyEvaluated:",
                [](C* self, MessageRef m, bool fetch, bool* needs, bool* evaluated) {
                    // Judges one criterion without the compound walk; a compound given to it goes
                    // to the host's method.
                    return E::ruleEvaluation(self, m, fetch, needs, evaluated);
                })
        .method("_CV_evaluateMessage:fetchBody:needsBody:successfullyEvaluated:",
                [](C* self, MessageRef m, bool fetch, bool* needs, bool* evaluated) {
                    return E::evaluateInMemory(self, m, fetch, needs, evaluated);
                })
        // Replacements of the host's rule and in-memory evaluation, by OS version.
        .method("CVdoesMessageSatisfyRuleEvaluationCriterion:",
                [](C* self, MessageRef m) { return E::ruleEvaluation(self, m, false, nullptr, nullptr); })
        .method("CVdoesMessageSatisfyRuleEvaluationCriterion:fetchBody:needsBody:",
                [](C* self, MessageRef m, bool fetch, bool* needs) {
                    return E::ruleEvaluation(self, m, fetch, needs, nullptr);
                })
        .method("CVdoesMessageSatisfyRuleEvaluationCriterion:fetchBody:needsBody:successfullyEvaluated:",
                [](C* self, MessageRef m, bool fetch, bool* needs, bool* evaluated) {
                    // The 10.12 form alone enters through ruleCompound, which walks the members
                    // itself and reports whether they could be evaluated. The two older forms
                    // above leave compounds to the host.
                    return E::ruleCompound(self, m, fetch, needs, evaluated);
                })
        .method("CV_evaluateMessage:",
                [](C* self, MessageRef m) { return E::evaluateInMemory(self, m, false, nullptr, nullptr); })
        .method("CV_evaluateMessage:fetchBody:needsBody:",
                [](C* self, MessageRef m, bool fetch, bool* needs) {
                    return E::evaluateInMemory(self, m, fetch, needs, nullptr);
                })
        .method("CV_evaluateMessage:fetchBody:needsBody:successfullyEvaluated:",
                [](C* self, MessageRef m, bool fetch, bool* needs, bool* evaluated) {
                    return E::evaluateInMemory(self, m, fetch, needs, evaluated);
                })
        .protocol("MFMessageCriterion_CV_10_9_MAX",
                  {"-CVdoesMessageSatisfyRuleEvaluationCriterion:", "-CV_evaluateMessage:"})
        .protocol("MFMessageCriterion_CV_10_10_MIN",
                  {"-CVdoesMessageSatisfyRuleEvaluationCriterion:fetchBody:needsBody:",
                   "-CV_evaluateMessage:fetchBody:needsBody:"})
        .protocol("MFMessageCriterion_CV_10_11_MAX",
                  {"-CVdoesMessageSatisfyRuleEvaluationCriterion:fetchBody:needsBody:",
                   "-CV_evaluateMessage:fetchBody:needsBody:"})
        .protocol("MFMessageCriterion_CV_10_12_MIN",
                  {"-CVdoesMessageSatisfyRuleEvaluationCriterion:fetchBody:needsBody:successfullyEvaluated:",
                   "-CV_evaluateMessage:fetchBody:needsBody:successfullyEvaluated:"});
}
