// Tag-criterion searches inside the host's library (see MFLibrary_CV.h).
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "platform/foundation/Dispatch.h"
#include "platform/foundation/Thread.h"
#include "platform/mail/MFCriterion.h"
#include "platform/mail/MFLibrary.h"
#include "platform/mail/MFMailbox.h"
#include "src/database/CVDataLibrary+Loading.h"
#include "src/foundation/bridging/CVClassLookup.h"
#include "src/foundation/settings/CVDefaults.h"
#include "src/foundation/settings/CVLogger.h"
#include "src/mail_hooks/CVCriterionServices.h"
#include "src/mail_hooks/MFLibrary_CV.h"

namespace {

using mail::CriterionRef;
using ObjectRef = std::shared_ptr<objc::Object>;

constexpr const char* kOpenTimesKey = "logMailBoxOpenTimes";
constexpr const char* kMainCountStorePrefix = "CVCount://CorvaneMainCountStore";
// The default carries its own parentheses because && binds tighter than ||. tagSearch appends
// clauses with &&, and without the parentheses they would narrow only the second alternative.
constexpr const char* kDefaultSpotlightQuery =
    "(kMDItemContentType == 'com.apple.mail.emlx' || kMDItemWhereFroms == 'message:*')";
constexpr int64_t kSearchFieldOptionBit = 0x8000;

constexpr const char* kSendSelector = "sendMessagesMatchingCriterion:to:options:searchType:queryLabel:async:";
// entry is registered under this same name at the end of the file, yet hostSend relies on it
// reaching the host's implementation. The two must therefore have been exchanged before a search
// runs, or hostSend would come back to entry.
constexpr const char* kHostSendSelector = "CVsendMessagesMatchingCriterion:to:options:searchType:queryLabel:async:";

bool openTimesLogging() { return CVDefaults::sharedDefaults().boolForKey(kOpenTimesKey); }

std::shared_ptr<CVCriterionReducersInterface> reducers() { return CVCriterionServicesSlot().get()->reducers; }

// A null criterion or an absent reducers service counts as "no tag criteria", so callers fall back
// to the plain host search. A true result also means the reducers were there, which queryText
// relies on when it uses them without a test of its own.
bool containsTagCriteria(const CriterionRef& c) {
    auto r = reducers();
    return c && r && r->containsCorvaneCriteria(c);
}

// A null criterion, a missing evaluator and an evaluation without a result all give the empty set,
// so callers cannot tell a failure from a search that matched nothing.
CVIndexSet evaluate(const CriterionRef& c, ns::Dictionary* context) {
    auto evaluator = CVCriterionServicesSlot().get()->setEvaluator;
    if (!c || !evaluator) return {};
    return evaluator->messageIndexesForCriterionWithContext(c, context).value_or(CVIndexSet{});
}

// Callers put the "criterionLog" array into the context only while open-times logging is on.
// Without an array there this returns before building any text; otherwise the lines go out as one
// log entry.
void logCriterionLog(const ns::Dictionary& context) {
    auto it = context.find("criterionLog");
    if (it == context.end() || !it->second.isArray()) return;
    std::string text;
    for (const auto& line : it->second.asArray()) text += line.stringValue() + "\n";
    CVLog(kOpenTimesKey, "%s", text.c_str());
}

// The host's own implementation of the asynchronous search (reached by the prefixed name).
void hostSend(const CriterionRef& c, const ObjectRef& consumer, uint32_t options, int64_t searchType,
              const std::string& label, bool async) {
    objc::send(mail::MFLibrary::cls(), kHostSendSelector, c, consumer, options, searchType, label, async);
}

// When the selector is not answered the result is R(): false, an empty string or a null reference,
// so a chain such as store, mailbox, identifier ends in an empty value. Argument types are deduced
// from the call, which is why callers pass typed empties such as CriterionRef() and not a bare
// nullptr.
template <class R = void, class... A>
R sendIfAnswered(const ObjectRef& receiver, const char* selector, A... args) {
    if (!objc::respondsToSelector(receiver, selector)) return R();
    return objc::send<R>(receiver, selector, args...);
}

// Key-value coding reaches the consumer's private _libraryStore, for which no accessor is used
// here. The key has to match the host's own name for it.
ObjectRef libraryStoreOf(const ObjectRef& consumer) {
    if (!objc::respondsToSelector(consumer, "valueForKey:")) return nullptr;
    return objc::send<ns::Value>(consumer, "valueForKey:", std::string("_libraryStore")).asObject<objc::Object>();
}

mail::MailboxRef mailboxOf(const ObjectRef& store) { return sendIfAnswered<mail::MailboxRef>(store, "mailbox"); }

std::string persistentIdentifierOf(const mail::MailboxRef& mailbox) {
    return sendIfAnswered<std::string>(mailbox, "cvPersistentIdentifier");
}

// The class is looked up by name at run time. If the host has no such class the answer is false,
// and route then hands every search to the host unchanged.
bool isLibraryStoreConsumer(const ObjectRef& consumer) {
    objc::Class cls = CVclassFromName("LibraryStoreMessageConsumer");
    return consumer && cls && objc::class_isSubclassOf(objc::object_getClass(consumer.get()), cls);
}

// The hidden store of the count engine runs the Spotlight part of its criterion alone; the engine
// intersects the results with its tag sets itself.
void searchMainCountStore(const CriterionRef& c, const ObjectRef& consumer, uint32_t options, const std::string& label,
                          bool async) {
    std::string query = mail::MFCriterion::spotlightQueryString(c).value_or("");
    // The engine intersects afterwards, so a criterion without a usable Spotlight part must match
    // everything here. Left as "false", it would empty every later intersection.
    if (query.empty() || query == "()" || query == "false") query = "true";
    // A leading false would make the whole conjunction match nothing. For example, "(false) && (a
    // == 1)" loses its first 11 characters and becomes "(a == 1)".
    const std::string prefix = "(false) && ";
    if (query.compare(0, prefix.size(), prefix) == 0) query.erase(0, prefix.size());
    auto spotlight = mail::MFCriterion::makeLike(nullptr, mail::kCriterionTypeSpotlightQuery, 0, query);
    hostSend(spotlight, consumer, options, 0, label, async);
}

// Splits a search in two: the tag criteria are evaluated here into a set of message indexes left
// on the store, and the remainder goes to the host as a Spotlight criterion. The set is stored
// before the host search starts, so it is in place when results arrive.
void tagSearch(objc::Class, CriterionRef criterion, ObjectRef consumer, uint32_t options, int64_t, std::string label,
               bool async) {
    auto r = reducers();
    ObjectRef store = libraryStoreOf(consumer);
    mail::MailboxRef mailbox = mailboxOf(store);
    if (sendIfAnswered<bool>(mailbox, "isCorvaneMailbox")) options &= ~static_cast<uint32_t>(kSearchFieldOptionBit);

    // route has already tested for tags, but this method has a selector of its own and can be
    // called directly. Without tags the criterion is only merged and passed on; a null one stays
    // null.
    if (!r || !containsTagCriteria(criterion)) {
        auto merged = criterion ? mail::MFCriterion::criterionByMergingSpotlightCriteria(criterion) : nullptr;
        hostSend(merged, consumer, 0, 0, label, async);
        CVLog(kOpenTimesKey, " Matador Criterion %s  ", mail::MFCriterion::debugDescription(merged).c_str());
        return;
    }

    // First chance for the Spotlight part: body criteria joined by any-of become message numbers.
    CriterionRef spotlight;
    if (mail::MFCriterion::containsSpotlightCriterion(criterion)) {
        CriterionRef converted = r->criterionByConvertingOrBodyCriteriaToNumberCriteria(criterion);
        // The contents are compared, since a conversion may hand back a different object that says
        // the same. Only a real change replaces the criterion; otherwise spotlight stays null and
        // is worked out from the remainder further down.
        if (converted && mail::MFCriterion::dictionaryRepresentation(converted) !=
                             mail::MFCriterion::dictionaryRepresentation(criterion)) {
            CriterionRef reduced = r->criterionByRemovingAnyCompoundedCriterion(converted);
            if (reduced) reduced = r->criterionByRemovingCorvaneCriterion(reduced);
            spotlight = reduced ? mail::MFCriterion::criterionByMergingSpotlightCriteria(reduced) : nullptr;
            // From here on the tag part and the remainder are both taken from the converted
            // criterion, so the two halves describe the same search.
            criterion = converted;
        }
    }

    CriterionRef tagPart = r->criterionByRemovingBodyCriterion(criterion);
    sendIfAnswered(mailbox, "setCriterionForCorvaneSearchCollation:", tagPart);
    // An any-of group cannot be divided between two sets that are intersected: for "tag A or
    // subject B", a message with only tag A would fail the host's half. The host's part therefore
    // leaves such groups out.
    CriterionRef rest = r->criterionByRemovingAnyCompoundedCriterion(criterion);
    if (rest) rest = r->criterionByRemovingCorvaneCriterion(rest);

    if (!spotlight && rest) {
        spotlight = mail::MFCriterion::fixOnceWithExpandedSmartMailboxes(rest, {}, false);
        if (spotlight) spotlight = r->criterionByRemovingEmptyCompoundCriteria(spotlight);
    }
    // A Spotlight criterion with no expression is dropped here, so that the default query below
    // takes its place.
    if (spotlight && spotlight->criterionType() == mail::kCriterionTypeSpotlightQuery &&
        spotlight->expression().empty()) {
        spotlight = nullptr;
        CVLogAlways("MatadorCriterion is malformed -- resetting");
    }

    ns::Dictionary context;
    if (openTimesLogging()) {
        const std::string name = mailbox ? mailbox->displayName() : "";
        const std::string url = mailbox ? mailbox->URLString() : "";
        context["criterionLog"] = ns::Value(ns::Array{ns::Value(CVStringWithFormat(
            "Evaluating INTERSECTION Criterion for mailbox: %s (%s) options %u", name.c_str(), url.c_str(), options))});
    }
    CriterionRef tagOnly =
        tagPart ? r->criterionByRemovingNonCorvaneCriterionStopAtCompoundedAny(tagPart, true) : nullptr;
    // The store gets a non-null pointer even when nothing matched, unlike the null pointer route
    // puts there to clear an earlier search.
    auto indexes = std::make_shared<CVIndexSet>(evaluate(tagOnly, &context));
    logCriterionLog(context);
    sendIfAnswered(store, "setMessageIndexesMatchingCorvaneCriteria:", indexes);

    // Nothing is left for Spotlight to narrow, for instance with tag criteria alone. The host
    // still needs a query, so it is asked for all mail files and the tag set does the selecting.
    if (!spotlight) {
        std::string query = kDefaultSpotlightQuery;
        if (criterion->criterionType() == mail::kCriterionTypeCompound) {
            // Only direct members of the top-level compound are looked at. Special-mailbox,
            // not-in-junk and not-in-trash members each add a clause: with one clause X the final
            // text is "(" + default + " && X)". A member that yields no clause leaves the query as
            // it was.
            for (const auto& member : criterion->criteria()) {
                if (!member) continue;
                std::optional<std::string> clause;
                const int64_t type = member->criterionType();
                if (type == mail::kCriterionTypeInSpecialMailbox &&
                    objc::respondsToSelector(member,
                                             "_spotlightQueryStringForInASpecialMailboxCriterionWithQualifier:"))
                    clause = objc::send<std::optional<std::string>>(
                        member, "_spotlightQueryStringForInASpecialMailboxCriterionWithQualifier:", int64_t{7});
                else if (type == mail::kCriterionTypeNotInJunk || type == mail::kCriterionTypeNotInTrash)
                    clause = objc::send<std::optional<std::string>>(
                        member, "_spotlightQueryStringForNotInAJunkOrTrashMailboxCriterion");
                if (clause) query = query + " && " + *clause;
            }
        }
        spotlight = mail::MFCriterion::makeLike(nullptr, mail::kCriterionTypeSpotlightQuery, 0, "(" + query + ")");
    }
    CVLog(kOpenTimesKey, " Matador Criterion %s  ", mail::MFCriterion::debugDescription(spotlight).c_str());
    // The host gets 0 for both options and search type, whatever the caller passed, as in the
    // branch without tag criteria.
    hostSend(spotlight, consumer, 0, 0, label, async);
}

// Chooses the path of a search. Consumers other than library stores go straight to the host, the
// main count store gets its Spotlight-only search, and the rest have their earlier state cleared
// before going to the host or, with tag criteria, to tagSearch.
void route(objc::Class cls, CriterionRef criterion, ObjectRef consumer, uint32_t options, int64_t searchType,
           std::string label, bool async) {
    if (!isLibraryStoreConsumer(consumer)) return hostSend(criterion, consumer, options, searchType, label, async);
    ObjectRef store = libraryStoreOf(consumer);
    mail::MailboxRef mailbox = mailboxOf(store);
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    // An empty identifier, as from a missing mailbox, fails it.
    if (persistentIdentifierOf(mailbox).rfind(kMainCountStorePrefix, 0) == 0)
        return searchMainCountStore(criterion, consumer, options, label, async);

    // Clears what an earlier search left on the same store and mailbox. This has to come before
    // the test for tags: a search without them would otherwise run with the previous search's
    // index set still in place.
    sendIfAnswered(store, "setMessageIndexesMatchingCorvaneCriteria:", std::shared_ptr<CVIndexSet>());
    sendIfAnswered(store, "cvSetLibraryStoreHasFinishedOpening:", false);
    sendIfAnswered(mailbox, "setCriterionForCorvaneSearchCollation:", CriterionRef());
    if (!containsTagCriteria(criterion)) return hostSend(criterion, consumer, options, searchType, label, async);

    constexpr const char* tagSearchSelector =
        "cv_sendMessagesMatchingCorvaneBasedCriterion:to:options:searchType:queryLabel:async:";
    // Evaluating the tag part is done synchronously and would hold up the main thread, so there it
    // moves to a global queue and this call returns before the search has begun. The block holds
    // its own references to criterion and consumer. On other threads the search runs in place.
    if (ns::Thread::isMainThread()) {
        ns::DispatchQueue::global(ns::DispatchPriority::High)
            ->async([cls, criterion, consumer, options, searchType, label, async] {
                objc::send(cls, tagSearchSelector, criterion, consumer, options, searchType, label, async);
            });
        return;
    }
    objc::send(cls, tagSearchSelector, criterion, consumer, options, searchType, label, async);
}

void entry(objc::Class cls, CriterionRef criterion, ObjectRef consumer, uint32_t options, int64_t searchType,
           std::string label, bool async) {
    const bool hostOnly = criterion && criterion->criterionType() == mail::kCriterionTypeHostOnly;
    // Only the key's presence counts, not its value. The test belongs here, on the caller's
    // thread, because the mark lives in that thread's dictionary and would not be seen from the
    // queue route may switch to.
    if (hostOnly || ns::Thread::current().threadDictionary().count(kCVLoadingConversationKey))
        return hostSend(criterion, consumer, options, searchType, label, async);
    objc::send(cls, "cvSendMessagesMatchingCriterion:to:options:searchType:queryLabel:async:", criterion, consumer,
               options, searchType, label, async);
}

mail::MessageList hostMessages(const CriterionRef& c, int64_t options, int64_t searchType) {
    return objc::send<mail::MessageList>(mail::MFLibrary::cls(), "CVmessagesMatchingCriterion:options:searchType:", c,
                                         options, searchType);
}

// Unlike tagSearch, this evaluates the whole criterion at once and gives the host only a list of
// message numbers to fetch. Both paths load the tags of the messages before returning them.
mail::MessageList synchronousSearch(objc::Class, CriterionRef criterion, int64_t options, int64_t searchType) {
    auto r = reducers();
    if (r && criterion && r->containsCorvaneSearchSuggestionCriteria(criterion)) options &= ~kSearchFieldOptionBit;
    if (!containsTagCriteria(criterion)) {
        auto messages = hostMessages(criterion, options, searchType);
        CVDataLibraryLoading::loadTagsForMessages(messages);
        return messages;
    }
    const bool logging = openTimesLogging();
    const auto start = std::chrono::steady_clock::now();
    ns::Dictionary context;
    if (logging) context["criterionLog"] = ns::Value(ns::Array{ns::Value("CVmessagesMatchingCriterion:")});
    const CVIndexSet indexes = evaluate(criterion, &context);
    logCriterionLog(context);
    // An empty set is written as "0", so the host's list criterion always holds a number and is
    // never given an empty list.
    const std::string list = indexes.empty() ? "0" : indexes.cvStringList();
    auto numbers = mail::MFCriterion::makeLike(criterion, mail::kCriterionTypeMessageNumber,
                                               mail::kCriterionQualifierIsInList, list);
    auto messages = hostMessages(numbers, options, searchType);
    CVDataLibraryLoading::loadTagsForMessages(messages);
    if (logging) {
        // The time covers the tag evaluation, the host's fetch and the loading of tags. The
        // logging switch was read once at the start, so a change midway cannot give a partial log.
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        CVLog(kOpenTimesKey, "CVmessagesMatchingCriterion returned %zu messages in %0.4f seconds", messages.size(),
              seconds);
    }
    return messages;
}

// Builds the SQL text for a criterion: the host writes the query for the part without tags, and
// the tag matches are added to it as a condition on the row number.
std::string queryText(objc::Class, CriterionRef criterion, uint32_t options, int64_t baseTable, bool isSubquery,
                      bool fixUp) {
    constexpr const char* hostSelector = "CVqueryForCriterion:options:baseTable:isSubquery:fixUpCriterion:";
    auto host = [&](const CriterionRef& c) {
        return objc::send<std::string>(mail::MFLibrary::cls(), hostSelector, c, options, baseTable, isSubquery, fixUp);
    };
    auto r = reducers();
    if (!containsTagCriteria(criterion)) return host(criterion);

    CriterionRef tagOnly = r->criterionByRemovingBodyCriterion(criterion);
    if (tagOnly) tagOnly = r->criterionByRemovingNonCorvaneCriterionStopAtCompoundedAny(tagOnly, true);
    ns::Dictionary context;
    const CVIndexSet indexes = evaluate(tagOnly, &context);

    CriterionRef rest = r->criterionByRemovingAnyCompoundedCriterion(criterion);
    if (rest) rest = r->criterionByRemovingCorvaneCriterion(rest);
    std::string text = host(rest);
    // For messages 12 and 15 the clause limits messages.ROWID to those two. It begins with AND, so
    // the host's text must already have a condition for it to join.
    const std::string clause = " AND messages.ROWID in (" + indexes.cvStringList() + ")";
    const std::string orderBy = " ORDER BY";
    // Conditions must stand before the sort order, so "... WHERE a = 1 ORDER BY d" takes the
    // clause right after "a = 1". The last ORDER BY is sought because an earlier one may belong to
    // a subquery. Without one, the clause goes at the end.
    const size_t at = text.rfind(orderBy);
    if (at == std::string::npos) return text + clause;
    return text.insert(at, clause);
}

}  // namespace

void MFLibrary_CVAddSearchMethods(objc::ClassBuilder& provider) {
    // The first three selectors differ only in their prefixes, CV, cv and cv_, and are the
    // successive stages entry, route and tagSearch. They call each other through the runtime by
    // these names, so a renamed selector must change at its callers too.
    provider.classMethod("CVsendMessagesMatchingCriterion:to:options:searchType:queryLabel:async:", &entry)
        .classMethod("cvSendMessagesMatchingCriterion:to:options:searchType:queryLabel:async:", &route)
        .classMethod("cv_sendMessagesMatchingCorvaneBasedCriterion:to:options:searchType:queryLabel:async:", &tagSearch)
        .classMethod("CVmessagesMatchingCriterion:options:searchType:", &synchronousSearch)
        .classMethod("CVqueryForCriterion:options:baseTable:isSubquery:fixUpCriterion:", &queryText)
        .classMethod("messageIndexesMatchingCriterion:options:searchType:",
                     [](objc::Class, CriterionRef criterion, int64_t options, int64_t searchType) {
                         // This sends the unprefixed selector, not the one hostMessages uses, so
                         // the search enters by the library's ordinary method and not by the
                         // host's prefixed one.
                         auto messages = objc::send<mail::MessageList>(
                             mail::MFLibrary::cls(), "messagesMatchingCriterion:options:searchType:", criterion,
                             options, searchType);
                         std::vector<uint64_t> indexes;  // in the messages' order
                         // Messages that do not answer libraryID are skipped, so the set can hold
                         // fewer entries than the search returned messages.
                         for (const auto& m : messages)
                             if (objc::respondsToSelector(m, "libraryID"))
                                 indexes.push_back(objc::send<uint64_t>(m, "libraryID"));
                         return CVIndexSet::cvIndexSetWithIndexes(std::move(indexes));
                     })
        .protocol("MFLibrary_CV_10_11_MIN", {"+CVsendMessagesMatchingCriterion:to:options:searchType:queryLabel:async:",
                                             "+CVmessagesMatchingCriterion:options:searchType:",
                                             "+CVqueryForCriterion:options:baseTable:isSubquery:fixUpCriterion:"});
}

// Goes through the runtime to the method registered above, so that method must have been added to
// the library class before this is called.
CVIndexSet MFLibrary_CV::messageIndexesMatchingCriterion(const CriterionRef& criterion, int64_t options,
                                                         int64_t searchType) {
    return objc::send<CVIndexSet>(
        mail::MFLibrary::cls(), "messageIndexesMatchingCriterion:options:searchType:", criterion, options, searchType);
}
