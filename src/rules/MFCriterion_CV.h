#pragma once
// MFCriterion_CV: the plug-in's additions to the host's criterion classes. Tag criteria are plain
// host criteria whose identifier is one of the plug-in's; the host knows them by the type numbers
// 4001 to 4021 that these additions derive from the identifier.
//
// On "MFCriterion" (every criterion):
//   +CVcriterionTypeForString: / +CVstringForCriterionType:   the tag identifiers and their types
//                     (replacing the host's mapping; other texts and numbers go to the host's)
//   -CVcriterionType  the host's type, or, when the host answers 0, the type that the criterion's
//                     own class gives its identifier
//   -CVspotlightQueryString   nil for tag criteria (the tag database answers them) and for "()"
//   -isCorvaneCriterion       type in 4000...4100
//   -containsCorvaneCriteria  a tag criterion anywhere: in compounds and in the smart mailboxes that
//                     mailbox criteria name (followed once per road, see CVMailboxReferenceGuard)
//   -_messageIndexesForCorvaneSQLQueryWithContext: and the per-identifier queries
//                     (MFCriterion_CV+Queries.cpp): library row ids from the tag database
//   -cacheKey, -cvCachedResults, -cvCacheResults:clearAfter:, ... (CVCriterionCaches.h)
// On "MFMessageCriterion" (the leaf class, MFMessageCriterion_CV):
//   +CVcriterionTypeForString: / +CVstringForCriterionType:   the leaf class's own identifiers
//                     ("CorvaneKeywordProjectOrNotes", "Originating KeyWord", "Originating Project",
//                     the older "Corvane iCal ToDo Link"), the rest through the general mapping
//   +_CV_messageCriterionWithIdentifer:qualifier:expression:   a new leaf with those values
//   +_CV_criterionForMessagesWithIndexes:   a message-number criterion ("0" for none)
//   -hasCorvaneCriterion      a tag criterion at any depth of the tree
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/foundation/Value.h"
#include "platform/mail/MFMessageCriterion.h"
#include "src/foundation/CVIndexSet.h"

// Tag criterion identifiers (stored in the host's rules and smart mailboxes).
inline constexpr const char* kCriterionKey_Comment = "Corvane Comment";
inline constexpr const char* kCriterionKey_TickleDate = "Corvane Due Date";
inline constexpr const char* kCriterionKey_Project = "Corvane Project";
inline constexpr const char* kCriterionKey_Importance = "Corvane Priority";
inline constexpr const char* kCriterionKey_Keyword = "Corvane KeyWord";
inline constexpr const char* kCriterionKey_HasTasks = "Has Corvane ToDos";
inline constexpr const char* kCriterionKey_TaskCompleted = "Corvane ToDo Completed";
inline constexpr const char* kCriterionKey_HasIncompleteTasks = "Has Incomplete Corvane ToDos";
inline constexpr const char* kCriterionKey_TaskCount = "Corvane ToDo Count";
inline constexpr const char* kCriterionKey_EventCount = "Corvane Event Count";
inline constexpr const char* kCriterionKey_IMAPSync = "Corvane IMAP Synchronization State";
inline constexpr const char* kCriterionKey_TickleType = "CorvaneTickleType";
inline constexpr const char* kCriterionKey_KeywordProjectNotes = "CorvaneKeywordProjectOrNotes";
inline constexpr const char* kCriterionKey_HasCorvane = "Has Corvane";
inline constexpr const char* kCriterionKey_HasNoCorvane = "Has No Corvane";
inline constexpr const char* kCriterionKey_OriginatingKeyword = "Originating KeyWord";
inline constexpr const char* kCriterionKey_OriginatingProject = "Originating Project";
inline constexpr const char* kCriterionKey_OlderTaskLink = "Corvane iCal ToDo Link";

enum CVCriterionType : int64_t {
    kCVCriterionTypeComment = 4001,
    kCVCriterionTypeDueDate = 4002,
    kCVCriterionTypeProject = 4003,
    kCVCriterionTypePriority = 4004,
    kCVCriterionTypeKeyword = 4005,
    kCVCriterionTypeHasTasks = 4006,
    kCVCriterionTypeTaskCompleted = 4008,
    kCVCriterionTypeHasIncompleteTasks = 4009,
    kCVCriterionTypeTaskCount = 4010,
    kCVCriterionTypeEventCount = 4011,
    kCVCriterionTypeIMAPSync = 4012,
    kCVCriterionTypeOriginatingKeyword = 4013,
    kCVCriterionTypeOriginatingProject = 4014,
    kCVCriterionTypeTickleType = 4015,
    kCVCriterionTypeKeywordProjectNotes = 4016,
    kCVCriterionTypeHasCorvane = 4020,
    kCVCriterionTypeHasNoCorvane = 4021,
};
inline constexpr int64_t kCVCriterionTypeFirst = 4000;
inline constexpr int64_t kCVCriterionTypeLast = 4100;

// A due-date criterion's day count: the integer value of its expression (leading blanks and a sign
// allowed, reading stops at the first other character, 0 for none, saturating at the 64-bit range)
// clamped to a century either way, so that nothing due that far off is missed and the date
// arithmetic on it never overflows. The library queries and the per-message tests read it alike.
inline constexpr int64_t kCVMaxDayCount = 36525;
int64_t CVDayCount(std::string_view expression);
// The same for an expression that is a whole number and nothing else (surrounding blanks allowed);
// nullopt for other text.
std::optional<int64_t> CVWholeDayCount(std::string_view expression);

// The thread-dictionary key under which the mailbox tests keep the mailboxes being followed.
inline constexpr const char* kCVRecursiveSMBReferenceCheckKey = "quenbry.Corvane.recursiveSMBReferenceCheck";

// Registers both providers and installs them on the host's criterion classes; a second call does
// nothing. CVUninstallCriterionExtensions puts the host's own methods back.
void CVInstallCriterionExtensions();
void CVUninstallCriterionExtensions();

// Calls of the additions, dispatched through the runtime.
struct MFCriterion_CV {
    static int64_t criterionType(const mail::CriterionRef& criterion);
    static bool isCorvaneCriterion(const mail::CriterionRef& criterion);
    static bool containsCorvaneCriteria(const mail::CriterionRef& criterion);
    static std::optional<std::string> spotlightQueryString(const mail::CriterionRef& criterion);
    // The library row ids of one tag leaf; nullopt where the query answers no set.
    static std::optional<CVIndexSet> messageIndexesForCorvaneSQLQuery(const mail::CriterionRef& criterion,
                                                                      ns::Dictionary* context = nullptr);

    // Pure forms of the two mappings of the general criterion class (nullopt: not a tag
    // identifier or type of that class).
    static std::optional<int64_t> tagTypeForIdentifier(const std::string& identifier);
    static std::optional<std::string> identifierForTagType(int64_t type);
    // The same for the leaf class.
    static std::optional<int64_t> leafTagTypeForIdentifier(const std::string& identifier);
    static std::optional<std::string> leafIdentifierForTagType(int64_t type);
};

// Follows a mailbox criterion's expression (a persistent identifier) once per road on this thread:
// run() answers NO for an empty identifier or one already being followed; otherwise it answers
// the test, with the identifier on the road while the test runs.
struct CVMailboxReferenceGuard {
    template <class Test>
    static bool run(const std::string& identifier, Test&& test) {
        if (identifier.empty() || onRoad(identifier)) return false;
        enter(identifier);
        bool answer = false;
        try {
            answer = test();
        } catch (...) {
            leave();
            throw;
        }
        leave();
        return answer;
    }
    static bool onRoad(const std::string& identifier);
    static void enter(const std::string& identifier);
    static void leave();
};

// The criterion of the mailbox that a persistent identifier names (through the mailbox
// extension's +cvMailboxWithPersistentIdentifier:), null when there is none.
mail::CriterionRef CVCriterionOfMailboxWithIdentifier(const std::string& identifier);
