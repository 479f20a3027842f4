/*
 * Teaches the host's two criterion classes the plug-in's tag criteria: mapping identifiers to
 * types and back, telling whether a criterion tree holds tags, and keeping tag criteria out of
 * Spotlight queries. registerProviders builds one provider class for each host class, and
 * CVInstallCriterionExtensions installs them under a lock, general before leaf. Once installed, a
 * CV-prefixed method answers in place of the host's, and sending the prefixed name from inside it
 * reaches what it replaced. The MFCriterion_CV functions are entry points for C++ callers that may
 * hold a null criterion. References between smart mailboxes are tracked in a per-thread list, so
 * that loops end.
 */
#include "src/rules/MFCriterion_CV.h"

#include <optional>
#include <string>
#include <mutex>
#include <string_view>

#include "platform/foundation/Thread.h"
#include "platform/mail/CriterionJudge.h"
#include "platform/mail/MFCriterion.h"
#include "platform/mail/MFMailbox.h"
#include "platform/runtime/ClassBuilder.h"
#include "src/foundation/bridging/CVClassLookup.h"
#include "src/foundation/bridging/CVKeptClass.h"
#include "src/foundation/bridging/CVSwizzle.h"
#include "src/rules/CVCriterionCaches.h"
#include "src/foundation/bridging/CVProviderInstallation.h"

// registerProviders hands these a builder before its class is registered: the first three get the
// general one, the last two the leaf one. What they add belongs to that provider and is installed
// and removed with it.
void MFCriterion_CVAddQueryMethods(objc::ClassBuilder& provider);
void MFCriterion_CVAddEvaluationMethods(objc::ClassBuilder& provider);
void MFCriterion_CVAddDescriptionMethods(objc::ClassBuilder& provider);
void MFMessageCriterion_CVAddBuilderMethods(objc::ClassBuilder& provider);
void MFMessageCriterion_CVAddMessageEvaluationMethods(objc::ClassBuilder& provider);

namespace {

using mail::CriterionRef;
using C = mail::MFMessageCriterion;

// One row serves lookups in both directions. The identifier is a view that owns nothing, so a row
// may only name text that lives as long as the tables do, such as string constants.
struct Mapping {
    int64_t type;
    std::string_view identifier;  // compared by length first: a rule test asks every leaf's type
};

// Identifier to type of the general class, in the order the identifiers are tested.
constexpr Mapping kGeneralReads[] = {
    {kCVCriterionTypeComment, kCriterionKey_Comment},
    {kCVCriterionTypeDueDate, kCriterionKey_TickleDate},
    {kCVCriterionTypeTickleType, kCriterionKey_TickleType},
    {kCVCriterionTypeProject, kCriterionKey_Project},
    {kCVCriterionTypePriority, kCriterionKey_Importance},
    {kCVCriterionTypeKeyword, kCriterionKey_Keyword},
    {kCVCriterionTypeIMAPSync, kCriterionKey_IMAPSync},
    {kCVCriterionTypeHasCorvane, kCriterionKey_HasCorvane},
    {kCVCriterionTypeHasNoCorvane, kCriterionKey_HasNoCorvane},
    {kCVCriterionTypeTaskCompleted, kCriterionKey_TaskCompleted},
    {kCVCriterionTypeTaskCount, kCriterionKey_TaskCount},
    {kCVCriterionTypeHasTasks, kCriterionKey_HasTasks},
    {kCVCriterionTypeHasIncompleteTasks, kCriterionKey_HasIncompleteTasks},
    {kCVCriterionTypeEventCount, kCriterionKey_EventCount},
};
// The general class writes the same fourteen.
constexpr const Mapping (&kGeneralWrites)[14] = kGeneralReads;

// The leaf class's own identifiers, read and written in these orders.
constexpr Mapping kLeafReads[] = {
    {kCVCriterionTypeComment, kCriterionKey_Comment},
    {kCVCriterionTypeDueDate, kCriterionKey_TickleDate},
    {kCVCriterionTypeTickleType, kCriterionKey_TickleType},
    {kCVCriterionTypeProject, kCriterionKey_Project},
    {kCVCriterionTypePriority, kCriterionKey_Importance},
    {kCVCriterionTypeKeyword, kCriterionKey_Keyword},
    {kCVCriterionTypeKeywordProjectNotes, kCriterionKey_KeywordProjectNotes},
    {kCVCriterionTypeIMAPSync, kCriterionKey_IMAPSync},
    {kCVCriterionTypeOriginatingKeyword, kCriterionKey_OriginatingKeyword},
    {kCVCriterionTypeOriginatingProject, kCriterionKey_OriginatingProject},
    {kCVCriterionTypeHasCorvane, kCriterionKey_HasCorvane},
    {kCVCriterionTypeHasNoCorvane, kCriterionKey_HasNoCorvane},
    {kCVCriterionTypeHasTasks, kCriterionKey_OlderTaskLink},
    {kCVCriterionTypeTaskCompleted, kCriterionKey_TaskCompleted},
    {kCVCriterionTypeTaskCount, kCriterionKey_TaskCount},
    {kCVCriterionTypeEventCount, kCriterionKey_EventCount},
};
// Not a mirror of kLeafReads. HasTasks is written as kCriterionKey_HasTasks, while the leaf table
// reads that type from kCriterionKey_OlderTaskLink; HasIncompleteTasks is written here but has no
// row there. Both written identifiers still read back, because a leaf lookup that misses goes on
// to the general class, whose table has them. Dropping those two rows from kGeneralReads would
// break that round trip.
constexpr Mapping kLeafWrites[] = {
    {kCVCriterionTypeComment, kCriterionKey_Comment},
    {kCVCriterionTypeDueDate, kCriterionKey_TickleDate},
    {kCVCriterionTypeTickleType, kCriterionKey_TickleType},
    {kCVCriterionTypeProject, kCriterionKey_Project},
    {kCVCriterionTypePriority, kCriterionKey_Importance},
    {kCVCriterionTypeKeyword, kCriterionKey_Keyword},
    {kCVCriterionTypeKeywordProjectNotes, kCriterionKey_KeywordProjectNotes},
    {kCVCriterionTypeIMAPSync, kCriterionKey_IMAPSync},
    {kCVCriterionTypeOriginatingProject, kCriterionKey_OriginatingProject},
    {kCVCriterionTypeOriginatingKeyword, kCriterionKey_OriginatingKeyword},
    {kCVCriterionTypeHasCorvane, kCriterionKey_HasCorvane},
    {kCVCriterionTypeHasNoCorvane, kCriterionKey_HasNoCorvane},
    {kCVCriterionTypeTaskCompleted, kCriterionKey_TaskCompleted},
    {kCVCriterionTypeHasTasks, kCriterionKey_HasTasks},
    {kCVCriterionTypeHasIncompleteTasks, kCriterionKey_HasIncompleteTasks},
    {kCVCriterionTypeTaskCount, kCriterionKey_TaskCount},
    {kCVCriterionTypeEventCount, kCriterionKey_EventCount},
};

// The first matching row wins. An empty result means "not one of ours" and is the callers' signal
// to ask the next mapping, so it must stay distinct from a type of 0.
template <size_t N>
std::optional<int64_t> typeIn(const Mapping (&table)[N], const std::string& identifier) {
    // Length and last character first: most identifiers share a length and the start "Corvane ".
    if (identifier.empty()) return std::nullopt;
    // The size test must come before back(): the argument is known not to be empty here, so equal
    // sizes prove that the row's identifier has a last character too.
    for (const auto& m : table)
        if (m.identifier.size() == identifier.size() && m.identifier.back() == identifier.back() &&
            identifier == m.identifier)
            return m.type;
    return std::nullopt;
}

// The reverse lookup, also first match first: were a type listed twice in a table, only its
// earlier identifier would ever be written. The text is copied out, so the caller owns what it
// gets.
template <size_t N>
std::optional<std::string> identifierIn(const Mapping (&table)[N], int64_t type) {
    for (const auto& m : table)
        if (type == m.type) return std::string(m.identifier);
    return std::nullopt;
}

// Both ends belong to the range. A type inside it counts as a tag even when no table has a row for
// it, so a new type needs both a place in the range and its rows.
bool inTagRange(int64_t type) { return type >= kCVCriterionTypeFirst && type <= kCVCriterionTypeLast; }

int64_t typeOf(C* self) { return self->criterionType(); }

// Answers by type: a tag type is a yes at once, a compound asks its members, a mailbox reference
// asks the criterion of the mailbox it names, and other types are a no. The recursion goes by
// selector, so that each object answers through its own class.
bool containsTagCriteria(C* self) {
    const int64_t type = typeOf(self);
    if (inTagRange(type)) return true;
    // Null members are skipped, and a compound without members contains no tags. The qualifier is
    // not looked at: a negated compound around a tag criterion still contains it.
    if (type == mail::kCriterionTypeCompound) {
        for (const auto& member : self->criteria())
            if (member && objc::send<bool>(member, "containsCorvaneCriteria")) return true;
        return false;
    }
    if (type != mail::kCriterionTypeIsInMailbox) return false;
    const std::string identifier = self->expression();
    // The lookup and the recursion both happen inside the guard, because the named mailbox's
    // criterion may refer to further mailboxes and lead back to this one. Asking outside it could
    // recurse without end.
    return CVMailboxReferenceGuard::run(identifier, [&] {
        CriterionRef named = CVCriterionOfMailboxWithIdentifier(identifier);
        // A mailbox whose criterion is this very criterion says nothing more.
        if (!named || named.get() == self) return false;
        return objc::send<bool>(named, "containsCorvaneCriteria");
    });
}

// Whether one of the plug-in's extras takes the identifier as one of its criteria: the calendar
// extra first, then the principal object's extras from the last to the first. Asked by selector;
// the principal object is asked only when its class has extras, so the question never starts it.
bool anExtraTakes(const std::string& identifier) {
    // A null extra, or one that does not implement the question, counts as a no, so extras need
    // not know about criteria at all.
    auto takes = [&](const std::shared_ptr<objc::Object>& extra) {
        return extra && objc::respondsToSelector(extra, "isValidCriterionIdentifier:") &&
               objc::send<bool>(extra, "isValidCriterionIdentifier:", identifier);
    };
    if (objc::Class calendar = CVclassFromName("CorvaneICalExtra");
        calendar && objc::respondsToSelector(calendar, "sharedInstance") &&
        takes(objc::send<std::shared_ptr<objc::Object>>(calendar, "sharedInstance")))
        return true;
    objc::Class principal = CVclassFromName("CorvaneBundle");
    // This asks whether instances of the class answer "extras", which can be told from the class
    // alone; sharedInstance is sent only after that.
    if (!principal || !objc::class_respondsToSelector(principal, objc::sel_registerName("extras"))) return false;
    objc::Object* bundle = objc::send<objc::Object*>(principal, "sharedInstance");
    if (!bundle) return false;
    // The vector holds shared pointers, so the extras stay alive while they are being asked, even
    // if the bundle's own list changes meanwhile.
    const auto extras = objc::send<std::vector<std::shared_ptr<objc::Object>>>(bundle, "extras");
    for (auto it = extras.rbegin(); it != extras.rend(); ++it)
        if (takes(*it)) return true;
    return false;
}

// Differs from containsTagCriteria in two ways: it also accepts a criterion whose identifier one
// of the extras takes, and it does not follow a mailbox reference to the criterion behind it.
// Members are asked whatever the type of the receiver, and an empty identifier is never put to the
// extras.
bool hasTagCriterion(C* self) {
    if (inTagRange(typeOf(self))) return true;
    if (const std::string identifier = self->criterionIdentifier(); !identifier.empty() && anExtraTakes(identifier))
        return true;
    for (const auto& member : self->criteria())
        if (member && objc::send<bool>(member, "hasCorvaneCriterion")) return true;
    return false;
}

// The host's mapping is reached through the general class itself: sent to a subclass, the
// prefixed name would run that subclass's own replacement (the leaf class's) and come back here.
objc::Class hostGeneralClass(objc::Class receiver) {
    // Kept per thread, so threads share no lookup state here. If the class cannot be found, the
    // receiver itself is used.
    thread_local CVKeptClass kept("MFCriterion");
    objc::Class general = kept.get();
    return general ? general : receiver;
}

// Set once by registerProviders and read afterwards by the installer, which passes through the
// call_once first; that order is why the two pointers need no lock of their own.
objc::Class gGeneralProvider = nullptr;
objc::Class gLeafProvider = nullptr;

// Runs once per process, since it registers classes under fixed names. It only builds the
// providers; the host's classes change when the providers are installed.
void registerProviders() {
    mail::registerMailboxClasses();
    objc::ClassBuilder general("MFCriterion_CV", CVSwizzle::cls());
    general
        .classMethod("CVcriterionTypeForString:",
                     [](objc::Class self, std::string identifier) -> int64_t {
                         // The plug-in's table is asked first, so for an identifier listed in it
                         // the host's own mapping is not consulted.
                         if (auto type = typeIn(kGeneralReads, identifier)) return *type;
                         return objc::send<int64_t>(hostGeneralClass(self), "CVcriterionTypeForString:", identifier);
                     })
        .classMethod("CVstringForCriterionType:",
                     [](objc::Class self, int64_t type) -> std::string {
                         if (auto identifier = identifierIn(kGeneralWrites, type)) return *identifier;
                         return objc::send<std::string>(hostGeneralClass(self), "CVstringForCriterionType:", type);
                     })
        .method("CVcriterionType",
                [](C* self) -> int64_t {
                    // Asked for every leaf of every rule test: the selectors are registered once.
                    const int64_t type = objc::send<int64_t>(self, objc::selector<"CVcriterionType">());
                    // Zero means that the host could not tell the type. The identifier is then
                    // mapped through the receiver's own class, not MFCriterion, so that a leaf
                    // gets the leaf table first and finds kinds only that table has, such as the
                    // originating keyword.
                    if (type != 0) return type;
                    std::string identifier = self->criterionIdentifier();
                    if (identifier.empty()) return 0;
                    return objc::send<int64_t>(objc::object_getClass(self), objc::selector<"criterionTypeForString:">(),
                                               std::move(identifier));
                })
        .method("CVspotlightQueryString",
                [](C* self) -> std::optional<std::string> {
                    // Only the lower bound is tested, unlike in inTagRange: a type above the tag
                    // range gets no query text either. The test comes before the host is asked, so
                    // the host never has to phrase a tag criterion.
                    if (typeOf(self) >= kCVCriterionTypeFirst) return std::nullopt;
                    auto text = objc::send<std::optional<std::string>>(self, "CVspotlightQueryString");
                    // Bare parentheses are a group with nothing in it. They are reported as no
                    // query at all, so that a caller testing for a value does not take them for a
                    // condition.
                    if (text && *text == "()") return std::nullopt;
                    return text;
                })
        .method("CV_spotlightQueryStringForCompoundCriterionWithInFlightURLs:",
                [](C* self, std::vector<std::string> urls) -> std::optional<std::string> {
                    auto text = objc::send<std::optional<std::string>>(
                        self, "CV_spotlightQueryStringForCompoundCriterionWithInFlightURLs:", urls);
                    // The host leaves out a negated compound's "not".
                    if (text && self->qualifier() == 7) return "!(" + *text + ")";
                    // A query for x under qualifier 7 leaves as !(x); the added parentheses make
                    // the "not" cover the whole joined text and not just its first term. Without a
                    // query from the host there is nothing to negate, and the empty answer passes
                    // through.
                    return text;
                })
        .method("isCorvaneCriterion", [](C* self) { return inTagRange(typeOf(self)); })
        .method("containsCorvaneCriteria", [](C* self) { return containsTagCriteria(self); })
        .protocol("MFCriterion_CV", {"+CVcriterionTypeForString:", "+CVstringForCriterionType:", "-CVcriterionType",
                                     "-CVspotlightQueryString"})
        .protocol("MFCriterion_CV_10_10_MIN", {"-CV_spotlightQueryStringForCompoundCriterionWithInFlightURLs:"});
    CVCriterionCaches::addCacheMethods(general);
    MFCriterion_CVAddQueryMethods(general);
    MFCriterion_CVAddEvaluationMethods(general);
    MFCriterion_CVAddDescriptionMethods(general);
    gGeneralProvider = general.registerClass();

    objc::ClassBuilder leaf("MFMessageCriterion_CV", CVSwizzle::cls());
    MFMessageCriterion_CVAddBuilderMethods(leaf);
    MFMessageCriterion_CVAddMessageEvaluationMethods(leaf);
    gLeafProvider =
        leaf.classMethod("CVcriterionTypeForString:",
                         [](objc::Class self, std::string identifier) -> int64_t {
                             // A leaf lookup has up to three stages: this table, then the general
                             // class's replacement with its own table, then the host's mapping.
                             // The prefixed send below leads to the second stage, and
                             // hostGeneralClass leads from there to the third.
                             if (auto type = typeIn(kLeafReads, identifier)) return *type;
                             return objc::send<int64_t>(self, "CVcriterionTypeForString:", identifier);
                         })
            .classMethod("CVstringForCriterionType:",
                         [](objc::Class self, int64_t type) -> std::string {
                             if (auto identifier = identifierIn(kLeafWrites, type)) return *identifier;
                             return objc::send<std::string>(self, "CVstringForCriterionType:", type);
                         })
            .classMethod("_CV_messageCriterionWithIdentifer:qualifier:expression:",
                         [](objc::Class self, std::string identifier, int64_t qualifier, std::string expression) {
                             auto criterion = objc::createInstance<C>(self);
                             // If no instance could be made, the null goes back to the caller
                             // before a setter touches it.
                             if (!criterion) return criterion;
                             criterion->setCriterionIdentifier(identifier);
                             criterion->setQualifier(qualifier);
                             criterion->setExpression(expression);
                             return criterion;
                         })
            .classMethod("_CV_criterionForMessagesWithIndexes:",
                         [](objc::Class self, CVIndexSet ids) {
                             auto criterion = objc::createInstance<C>(self);
                             criterion->setCriterionIdentifier("MessageNumber");
                             criterion->setQualifier(3);
                             // An empty set is written as "0", the mark for no messages, so the
                             // leaf always carries a list to compare with and is not left with an
                             // empty expression.
                             criterion->setExpression(ids.empty() ? "0" : ids.cvStringList());
                             return criterion;
                         })
            .method("hasCorvaneCriterion", [](C* self) { return hasTagCriterion(self); })
            .protocol("MFMessageCriterion_CV", {"+CVcriterionTypeForString:", "+CVstringForCriterionType:",
                                                "-CVcontainsSpotlightCriterion", "-CVcontainsRelativeDateCriteria"})
            .registerClass();
}

// Why a tag leaf a script hands in could never select as meant: the kinds that compare a name, a
// text or a number need one to compare, and a priority is one of 1 to 5, or "0" for none (is, is
// not, greater than; "less than none" would select nothing, ever).
std::optional<std::string> tagExpressionError(const mail::CriterionRef& leaf) {
    // No value means no objection, and a null leaf gets none. The same answer goes to leaves whose
    // type is not judged here, so the judge can be asked about host criteria as well.
    if (!leaf) return std::nullopt;
    const int64_t type = typeOf(leaf.get());
    const std::string expression = leaf->expression();
    const std::string named = "a \"" + leaf->criterionIdentifier() + "\" criterion";
    if (type == kCVCriterionTypePriority) {
        // Exactly one character is accepted: "3" passes, while "03", "3 " and "10" fall through to
        // the message. "0" is handled apart because it depends on the qualifier.
        if (expression.size() == 1 && expression[0] >= '1' && expression[0] <= '5') return std::nullopt;
        if (expression == "0" && leaf->qualifier() != 5) return std::nullopt;
        return named + "'s \"Expression\" takes a priority, \"1\" to \"5\" (very low to urgent), or \"0\" " +
               "for none (not with \"Qualifier\" 5, less than); \"" + expression + "\" is not one.";
    }
    // A due date is compared by day counts and groups: other text would be read as 0 days, or make
    // the date arithmetic answer nothing, for ever.
    if (type == kCVCriterionTypeDueDate) {
        const auto takes = [&](const std::string& what) -> std::optional<std::string> {
            return named + "'s \"Expression\" takes " + what + " with \"Qualifier\" " +
                   std::to_string(leaf->qualifier()) + "; \"" + expression + "\" is not one.";
        };
        // The qualifier decides the form of the expression, so the same text can pass under one
        // and fail under another: "Today" is accepted with 3 but is not among the forms 5 accepts.
        switch (leaf->qualifier()) {
            case 3:
                // Group names must match to the letter, capitals included; anything else has to
                // pass as a day count.
                for (const char* group : {"PastDue", "Today", "Upcoming", "Future", "None", "Anything"})
                    if (expression == group) return std::nullopt;
                if (CVWholeDayCount(expression)) return std::nullopt;
                return takes(
                    "\"PastDue\", \"Today\", \"Upcoming\", \"Future\", \"None\", \"Anything\" or a whole number of "
                    "days from today");
            case 5:
            case 6:
                if (CVWholeDayCount(expression)) return std::nullopt;
                return takes("a whole number of days from today");
            case 4: {
                // Splits at the first "...". In "1700000000...1800000000" it stands at position
                // 10, so the halves are characters 0 to 9 and everything from 13 on. The npos test
                // must come first, since the positions mean nothing without a match. Both halves
                // go through the same number check as the day counts.
                const size_t dots = expression.find("...");
                if (dots != std::string::npos && CVWholeDayCount(std::string_view(expression).substr(0, dots)) &&
                    CVWholeDayCount(std::string_view(expression).substr(dots + 3)))
                    return std::nullopt;
                return takes("two times in seconds joined by \"...\", as \"1700000000...1800000000\"");
            }
            default:
                return named + "'s \"Qualifier\" takes 3 (is), 4 (between), 5 (on or before) or 6 (on or after); " +
                       std::to_string(leaf->qualifier()) + " is not one.";
        }
    }
    // From here on the switch only picks the wording of the message. Types that reach the default
    // can do without an expression and are accepted as they are.
    const char* takes = nullptr;
    switch (type) {
        case kCVCriterionTypeKeyword:
        case kCVCriterionTypeOriginatingKeyword:
            takes = "a keyword (\"None\" for messages without one)";
            break;
        case kCVCriterionTypeProject:
        case kCVCriterionTypeOriginatingProject:
            takes = "a project (\"None\" for messages without one)";
            break;
        case kCVCriterionTypeComment:
            takes = "the text of a note (\"*\" for any note, \"None\" for none)";
            break;
        case kCVCriterionTypeKeywordProjectNotes:
            takes = "the text a keyword, project or note begins with";
            break;
        case kCVCriterionTypeTickleType:
            takes = "\"awaiting\"";
            break;
        case kCVCriterionTypeTaskCount:
        case kCVCriterionTypeEventCount:
            takes = "a number";
            break;
        default:
            return std::nullopt;
    }
    // An empty expression and one of only spaces and tabs both give npos and are refused; for
    // these types any other text is enough.
    if (expression.find_first_not_of(" \t") != std::string::npos) return std::nullopt;
    return named + " needs an \"Expression\": " + takes + ".";
}

// Serialises installing and uninstalling, so that one thread cannot take an extension out while
// another is halfway through putting it in.
std::mutex gInstallLock;
CVProviderInstallation gGeneral, gLeaf;

}  // namespace

// May be called again, also after an uninstall: the registered providers are reused, and a class
// whose extension is already installed is left alone. Installing twice would exchange the methods
// a second time.
void CVInstallCriterionExtensions() {
    static std::once_flag registered;
    std::call_once(registered, registerProviders);
    std::lock_guard guard(gInstallLock);
    // The general class first: the leaf class's mappings fall back to it.
    if (!gGeneral.installed()) gGeneral.install(gGeneralProvider, CVclassFromName("MFCriterion"));
    if (!gLeaf.installed()) gLeaf.install(gLeafProvider, CVclassFromName("MFMessageCriterion"));
    // What a script's criterion may name: the identifiers the leaf class reads, its own and then
    // those it leaves to the general class.
    mail::setPluginCriterionIdentifiers([] {
        // The leaf table's identifiers go in unconditionally, then those of the general table that
        // the leaf table does not read, so shared ones such as the keyword are not listed twice.
        // kCriterionKey_HasIncompleteTasks is one that comes in through the second loop.
        std::vector<std::string> identifiers;
        for (const auto& m : kLeafReads) identifiers.emplace_back(m.identifier);
        for (const auto& m : kGeneralReads)
            if (!typeIn(kLeafReads, std::string(m.identifier))) identifiers.emplace_back(m.identifier);
        return identifiers;
    });
    mail::setPluginCriterionJudge(tagExpressionError);
}

// Undoes the installation in reverse. The script hooks go first, so that no tag identifiers are
// offered once the classes stop understanding them; the leaf class goes before the general one
// because its mappings fall back to it. The registered providers remain for a later install.
void CVUninstallCriterionExtensions() {
    std::lock_guard guard(gInstallLock);
    mail::setPluginCriterionIdentifiers(nullptr);
    mail::setPluginCriterionJudge(nullptr);
    gLeaf.uninstall();
    gGeneral.uninstall();
}

// ---- Calls --------------------------------------------------------------------------------------

int64_t MFCriterion_CV::criterionType(const CriterionRef& c) { return c ? c->criterionType() : 0; }

bool MFCriterion_CV::isCorvaneCriterion(const CriterionRef& c) { return c && inTagRange(c->criterionType()); }

// Goes through the selector that the general provider adds, so this and the recursion in
// containsTagCriteria give the same answer. Null is answered here with false, without a send.
bool MFCriterion_CV::containsCorvaneCriteria(const CriterionRef& c) {
    return c && objc::send<bool>(c, "containsCorvaneCriteria");
}

std::optional<std::string> MFCriterion_CV::spotlightQueryString(const CriterionRef& c) {
    return c ? mail::MFCriterion::spotlightQueryString(c) : std::nullopt;
}

std::optional<CVIndexSet> MFCriterion_CV::messageIndexesForCorvaneSQLQuery(const CriterionRef& c,
                                                                           ns::Dictionary* context) {
    if (!c) return std::nullopt;
    // Stands in for a missing context, so the method is always handed a dictionary. It lives only
    // until this function returns, and whatever the query leaves in it is dropped.
    ns::Dictionary empty;
    auto answer = objc::send<std::shared_ptr<CVIndexSet>>(
        c, "_messageIndexesForCorvaneSQLQueryWithContext:", context ? context : &empty);
    // No value means that there was no answer, which is different from an empty set, an answer
    // that selects no messages. Callers must keep the two apart.
    if (!answer) return std::nullopt;
    return std::move(*answer);
}

// These four lookups read the plug-in's tables alone and never ask the host, so one of the host's
// own identifiers or types gives no value.
std::optional<int64_t> MFCriterion_CV::tagTypeForIdentifier(const std::string& identifier) {
    return typeIn(kGeneralReads, identifier);
}
std::optional<std::string> MFCriterion_CV::identifierForTagType(int64_t type) {
    return identifierIn(kGeneralWrites, type);
}
std::optional<int64_t> MFCriterion_CV::leafTagTypeForIdentifier(const std::string& identifier) {
    return typeIn(kLeafReads, identifier);
}
// Not the exact inverse of leafTagTypeForIdentifier: the identifier given here for HasTasks is one
// that the general table reads, so tagTypeForIdentifier is the lookup that turns it back.
std::optional<std::string> MFCriterion_CV::leafIdentifierForTagType(int64_t type) {
    return identifierIn(kLeafWrites, type);
}

// ---- Mailbox references -------------------------------------------------------------------------

bool CVMailboxReferenceGuard::onRoad(const std::string& identifier) {
    // The list of references being followed lives in the thread's own dictionary, so it needs no
    // lock, and two threads may follow the same mailbox at once. A missing entry, or one that is
    // not an array, means that nothing is being followed.
    auto& dictionary = ns::Thread::current().threadDictionary();
    auto it = dictionary.find(kCVRecursiveSMBReferenceCheckKey);
    if (it == dictionary.end() || !it->second.isArray()) return false;
    for (const auto& v : it->second.asArray())
        if (v.isString() && v.asString() == identifier) return true;
    return false;
}

// Adds the identifier without looking for it first, so onRoad has to be asked beforehand. Each
// call needs one matching leave, or the mailbox would go on counting as being followed on this
// thread.
void CVMailboxReferenceGuard::enter(const std::string& identifier) {
    auto& dictionary = ns::Thread::current().threadDictionary();
    auto& road = dictionary[kCVRecursiveSMBReferenceCheckKey];
    // A fresh entry, or a value of another kind under the key, is replaced by an empty array
    // before anything is appended.
    if (!road.isArray()) road = ns::Value(ns::Array{});
    road.mutableArray()->push_back(ns::Value(identifier));
}

// Takes off the last identifier without checking which it is, so calls must nest: after entering A
// and then B, the first leave keeps A and the second empties the list. A leave with no list does
// nothing.
void CVMailboxReferenceGuard::leave() {
    auto& dictionary = ns::Thread::current().threadDictionary();
    auto it = dictionary.find(kCVRecursiveSMBReferenceCheckKey);
    if (it == dictionary.end() || !it->second.isArray()) return;
    auto* road = it->second.mutableArray();
    if (!road->empty()) road->pop_back();
    // An emptied list is removed along with its key, so nothing stays behind in the thread's
    // dictionary. The pointer into the list must not be used after this.
    if (road->empty()) dictionary.erase(it);
}

// Null covers several cases alike: no mailbox class, a class without the lookup, an unknown
// identifier, or a mailbox without a criterion. containsTagCriteria treats them all as a reference
// with nothing behind it.
CriterionRef CVCriterionOfMailboxWithIdentifier(const std::string& identifier) {
    objc::Class mailboxClass = CVclassFromName("MFMailbox");
    if (!mailboxClass || !objc::respondsToSelector(mailboxClass, "cvMailboxWithPersistentIdentifier:")) return nullptr;
    auto mailbox = objc::send<mail::MailboxRef>(mailboxClass, "cvMailboxWithPersistentIdentifier:", identifier);
    return mailbox ? mailbox->criterion() : nullptr;
}
