// The set evaluation of a criterion tree over the library: every leaf becomes a set of library row
// ids and the sets are combined along the tree. Tag leaves come from the tag database, mailbox
// references from the criteria of the smart mailboxes they name, message numbers from their
// expression, message-content and search-field leaves from a Spotlight query over the message
// files, and the host's own leaves from the host's count query on its library (its library search
// when that finds nothing); the plain host members of a compound are answered together. A member
// that has an inverse is answered as the complement of the inverse. One context dictionary is
// shared by the evaluation of one tree.
#include <charconv>
#include <sqlite3.h>

#include <chrono>
#include <map>
#include <set>

#include "platform/foundation/SystemLog.h"
#include "platform/foundation/Thread.h"
#include "platform/mail/MFCriterion.h"
#include "platform/mail/MFLibrary.h"
#include "platform/mail/MFLibraryDatabase.h"
#include "platform/mail/MFLibraryQueries.h"
#include "platform/mail/MFMailAccount.h"
#include "platform/mail/MFMailbox.h"
#include "platform/runtime/ClassBuilder.h"
#include "src/database/CVDBController+Core.h"
#include "src/database/CVDataLibrary.h"
#include "src/foundation/CVThreadFlags.h"
#include "src/foundation/bridging/CVClassLookup.h"
#include "src/foundation/bridging/CVVersions.h"
#include "src/foundation/settings/CVLogger.h"
#include "platform/spotlight/MDQuery.h"
#include "src/rules/CVCriterionCaches.h"
#include "src/rules/MFCriterion_CV+Evaluation.h"
#include "src/rules/MFCriterion_CV.h"

namespace {

using mail::CriterionList;
using mail::CriterionRef;
using C = mail::MFMessageCriterion;

// Turns a criterion tree into the set of library row ids that satisfy it.
// messageIndexesForCriterion first tries the direct answer for tag mailboxes, then evaluate, which
// does the bookkeeping and hands compounds to compound and other criteria to leaf; both can come
// back to evaluate, for members and for smart mailboxes. The context holds ids already found, the
// stack of running criteria and, if asked for, the log. This thread's set of running unique ids
// ends references that lead back to themselves.
thread_local std::set<std::string> tCircularCheck;  // "cvCircularCheck": unique ids under evaluation
// The ids of the message-number leaves a compound made of its plain members' answer, kept while it
// runs: the leaf's list need not be read back from its text (tens of thousands of ids).
thread_local std::map<const objc::Object*, CVIndexSet> tMadeLists;

// Passes "the next line is negated" from evaluateInverse to the evaluate call right after it,
// which clears it as soon as it has read it.
constexpr const char* kLogNextIsNot = "CorvaneCriterionLogNextIsNot";

CVIndexSet allLibraryIds(ns::Dictionary& context) {
    // Kept in the context as a string list after the first read, so several negated members of one
    // tree read the library's ids once and work from the same set.
    auto it = context.find("allLibraryIds");
    if (it != context.end() && it->second.isString())
        return CVIndexSet::cvIndexSetWithStringList(it->second.asString());
    // The installed controller is preferred and the shared one is the fallback. If the read gives
    // nothing, the library counts as empty.
    auto controller = CVDataLibrary::installedDatabaseController();
    if (!controller) controller = CVDBController::sharedInstance();
    CVIndexSet all =
        CVIndexSet::cvIndexSetWithNumberSet(CVDBCore::allLibraryIndexes(*controller).value_or(LanyxIndexSet{}));
    context["allLibraryIds"] = ns::Value(all.cvStringList());
    return all;
}

// Takes the first set by value, so the caller's set of all ids stays whole for the next
// complement.
CVIndexSet minus(CVIndexSet all, const CVIndexSet& drop) {
    all.removeIndexes(drop);
    return all;
}

// The host's library search: the ids of the messages it finds.
CVIndexSet hostSearch(const CriterionRef& c) {
    objc::Class library = mail::MFLibrary::cls();
    // A library with this selector gives row ids directly. Otherwise the messages themselves are
    // fetched and asked for their libraryID, leaving out null ones and those that do not answer
    // it.
    if (objc::respondsToSelector(library, "messageIndexesMatchingCriterion:options:searchType:"))
        return objc::send<CVIndexSet>(library, "messageIndexesMatchingCriterion:options:searchType:", c, int64_t{0},
                                      int64_t{2});
    std::vector<uint64_t> ids;  // in the host's order
    for (const auto& m : objc::send<mail::MessageList>(library, "messagesMatchingCriterion:options:searchType:", c,
                                                       int64_t{0}, int64_t{2}))
        if (m && objc::respondsToSelector(m, "libraryID")) ids.push_back(objc::send<uint64_t>(m, "libraryID"));
    return CVIndexSet::cvIndexSetWithIndexes(std::move(ids));
}

// The count query's ids; nothing (or no query) falls back to the host's library search: an empty
// SQL answer is not trusted.
CVIndexSet countQueryOrSearch(const CriterionRef& c) {
    if (auto sql = CVCriterionSetEvaluation::messageNumberSQLQuery(c))
        if (auto ids = CVCriterionSetEvaluation::messageIndexesForLibraryQuery(*sql, c ? c->uniqueId() : ""))
            return std::move(*ids);
    return hostSearch(c);
}

// nullopt means "not yet answered in this context", while a recorded empty set is a real hit and
// saves asking again.
std::optional<CVIndexSet> recorded(ns::Dictionary& context, const std::string& id) {
    auto& cached = context["cachedIndexResults"];
    if (!cached.isDictionary()) return std::nullopt;
    auto it = cached.asDictionary().find(id);
    if (it == cached.asDictionary().end()) return std::nullopt;
    return CVIndexSet::cvIndexSetWithStringList(it->second.stringValue());
}

// The lookup in recorded may have left a null entry under this key, so anything that is not a
// dictionary is replaced before the write.
void record(ns::Dictionary& context, const std::string& id, const CVIndexSet& ids) {
    auto& cached = context["cachedIndexResults"];
    if (!cached.isDictionary()) cached = ns::Value(ns::Dictionary{});
    (*cached.mutableDictionary())[id] = ns::Value(ids.cvStringList());
}

// Null means the evaluation is not logged, and callers use that as the test. The pointer leads
// into the context, so evaluate fetches it again after members have run.
ns::Array* logOf(ns::Dictionary& context) {
    auto it = context.find("criterionLog");
    return it != context.end() && it->second.isArray() ? it->second.mutableArray() : nullptr;
}

CriterionRef newLeaf(int64_t type, int64_t qualifier, const std::string& expression) {
    auto made = objc::createInstance<C>(CVclassFromName("MFMessageCriterion"));
    made->setCriterionType(type);
    made->setQualifier(qualifier);
    made->setExpression(expression);
    return made;
}

CVIndexSet evaluate(const CriterionRef& c, ns::Dictionary& context);

// Evaluates an inverse and marks it, when logging, as negated in the log.
CVIndexSet evaluateInverse(const CriterionRef& inverse, ns::Dictionary& context) {
    // Set only when logging, because evaluate clears the flag only when it writes a log line;
    // without one it would stay set on the thread and mark a later, unrelated line.
    if (logOf(context)) CVThread::setCorvaneThreadFlag(kLogNextIsNot, true);
    return evaluate(inverse, context);
}

// "(** = \"" … "*\"": a search-field text that stands for a body search of the text between.
std::optional<CriterionRef> bodyMemberOf(const CriterionRef& c) {
    const int64_t type = c->criterionType();
    if (type == mail::kCriterionTypeBody) return c;
    if (type != mail::kCriterionTypeSpotlightQuery) return std::nullopt;
    const std::string e = c->expression();
    static const std::string prefix = "(** = \"";
    if (e.compare(0, prefix.size(), prefix) != 0) return std::nullopt;
    // The last closing mark is taken, so the same two characters earlier in the text remain part
    // of it. For (** = "report*") the prefix is 7 characters long and the mark is at 13, which
    // leaves the 6 characters "report".
    const size_t end = e.rfind("*\"");
    // The second test keeps the length subtraction below from wrapping around.
    if (end == std::string::npos || end < prefix.size()) return std::nullopt;
    std::string text = e.substr(prefix.size(), end - prefix.size()), out;
    auto replaceAll = [](std::string in, const std::string& from, const std::string& to) {
        std::string result;
        for (size_t i = 0; i < in.size();) {
            if (in.compare(i, from.size(), from) == 0) {
                result += to;
                i += from.size();
            } else {
                result += in[i++];
            }
        }
        return result;
    };
    // Undoes the query's escaping, since a body leaf holds plain text: 50\* becomes 50*.
    text = replaceAll(replaceAll(replaceAll(text, "\\*", "*"), "\\\"", "\""), "\\\\", "\\");
    return newLeaf(mail::kCriterionTypeBody, 0, text);
}

// Sorts the members by how they can be answered, then unites (any-of) or intersects (all-of) their
// sets. An all-of runs the body members after the other positive ones and takes the negated and
// omitting members off last, stopping once nothing is left. counts collects the tally that
// evaluate prints on the compound's closing line.
CVIndexSet compound(const CriterionRef& c, ns::Dictionary& context, std::string& counts) {
    const objc::Object* made = nullptr;  // the leaf of the plain members, if any
    // Holds a reference to the pointer, so it sees the leaf assigned later. Erasing on every way
    // out, exceptions included, matters because the map is keyed by address: a later criterion at
    // the same address would otherwise be given this list.
    struct Forget {
        const objc::Object*& made;
        ~Forget() {
            if (made) tMadeLists.erase(made);
        }
    } forget{made};
    CriterionList negated, separate, special, plain;
    // Without a log, the members that leave out mailboxes' messages are answered from the ids of
    // those mailboxes, read when needed: no inverse is made for every mailbox counted.
    CriterionList omitting;
    const bool logged = logOf(context) != nullptr;
    for (const auto& member : c->criteria()) {
        if (!member) continue;
        const int64_t type = member->criterionType();
        // The order of these tests decides the treatment. A member that leaves out mailboxes is
        // caught before an inverse is made for it, and one with an inverse goes to negated even if
        // it would also fit a later group.
        if (!logged && CVCriterionSetEvaluation::omitsMailboxes(member))
            omitting.push_back(member);
        else if (auto inverse = CVCriterionSetEvaluation::invertedCriterion(member, &context))
            negated.push_back(inverse);
        else if (MFCriterion_CV::containsCorvaneCriteria(member))
            separate.push_back(member);
        else if (type == mail::kCriterionTypeCompound || type == mail::kCriterionTypeIsInMailbox ||
                 type == mail::kCriterionTypeSpecialMailbox || type == mail::kCriterionTypeInSpecialMailbox ||
                 type == mail::kCriterionTypeNotInTrash || type == mail::kCriterionTypeBody ||
                 type == mail::kCriterionTypeSpotlightQuery || type == mail::kCriterionTypeAccount)
            special.push_back(member);
        else
            plain.push_back(member);
    }
    // Plug-in members come before the special ones, and the joined leaf of the plain members is
    // added behind both.
    separate.insert(separate.end(), special.begin(), special.end());
    const bool all = c->allCriteriaMustBeSatisfied();
    if (!plain.empty()) {
        auto together = objc::createInstance<C>(CVclassFromName("MFMessageCriterion"));
        together->setCriterionType(mail::kCriterionTypeCompound);
        // The joined criterion must have the same condition as the compound, since its one answer
        // stands for all the plain members at once.
        together->setAllCriteriaMustBeSatisfied(all);
        together->setCriteria(plain);
        CVIndexSet ids = countQueryOrSearch(together);
        // No ids: an any-of adds nothing; an all-of is empty.
        if (!ids.empty() || all) {
            // In an all-of the leaf is added even when its list is empty: intersecting with it is
            // what makes the result empty.
            separate.push_back(
                newLeaf(mail::kCriterionTypeMessageNumber, mail::kCriterionQualifierIsInList, ids.cvStringList()));
            made = separate.back().get();
            // The ids are moved only after their text has gone into the leaf's expression.
            // separate keeps the leaf alive, so its address is a valid key until leaf takes the
            // list.
            tMadeLists[made] = std::move(ids);
        }
    }
    std::optional<CVIndexSet> result;
    if (!all) {
        for (const auto& member : separate) {
            CVIndexSet ids = evaluate(member, context);
            counts += (result ? " OR " : "") + std::to_string(ids.count());
            if (!result)
                result = std::move(ids);
            else
                result->cvUnionIndexSet(ids);
        }
        if (!negated.empty() || !omitting.empty()) {
            // A message satisfies the compound when it fails at least one inverse.
            const CVIndexSet everything = allLibraryIds(context);
            // With a library of 1 to 5 and inverses answering {1,2} and {2,3}, the complements are
            // {3,4,5} and {1,4,5}. Their union {1,3,4,5} lacks only 2, the one message that
            // satisfies both inverses.
            CVIndexSet part;
            std::string notCounts;
            for (const auto& inverse : negated) {
                const CVIndexSet ids = evaluateInverse(inverse, context);
                notCounts += " NOT " + std::to_string(ids.count()) + " ";
                part.cvUnionIndexSet(minus(everything, ids));
            }
            for (const auto& member : omitting)
                if (auto ids = CVCriterionSetEvaluation::omittedMailboxIds(member, &context))
                    part.cvUnionIndexSet(minus(everything, *ids));
            counts += (result ? " OR " : "") + std::to_string(part.count()) + " (ALL(" +
                      std::to_string(everything.count()) + ") " + notCounts + ")";
            if (!result)
                result = std::move(part);
            else
                result->cvUnionIndexSet(part);
        }
        // An any-of with no members, or whose members all found nothing, is empty.
        return result.value_or(CVIndexSet{});
    }
    CriterionList bodies;
    // With no positive member there is nothing to intersect, so the whole library is the start
    // from which the negated and omitting members are taken. An all-of without any members
    // therefore matches everything.
    if (separate.empty()) {
        result = allLibraryIds(context);
        counts = "ALL(" + std::to_string(result->count()) + ") ";
    }
    for (const auto& member : separate) {
        if (auto body = bodyMemberOf(member)) {
            // Set aside until the other positive members have run; if those already leave nothing,
            // the Spotlight query is skipped altogether.
            bodies.push_back(*body);
            continue;
        }
        // Nothing left: the remaining members are not asked.
        if (result && result->empty()) break;
        CVIndexSet ids = evaluate(member, context);
        counts += (result ? " AND " : "") + std::to_string(ids.count());
        if (!result)
            result = std::move(ids);
        else
            result->cvIntersectIndexSet(ids);
    }
    if (!bodies.empty() && !(result && result->empty())) {
        // The body members share one Spotlight query.
        auto joined =
            objc::send<CriterionRef>(CVclassFromName("MFMessageCriterion"), "compoundCriterionWithCriteria:", bodies);
        // Called directly and not through evaluate, so body members in an all-of get no log line
        // of their own and add nothing to the tally.
        CVIndexSet ids = CVCriterionSetEvaluation::messageIndexesForSpotlightCriterion(joined);
        if (!result)
            result = std::move(ids);
        else
            result->cvIntersectIndexSet(ids);
    }
    // Removing the inverse's ids equals intersecting with its complement, without building that
    // complement: {1,2,3} with an inverse of {2} leaves {1,3}.
    for (const auto& inverse : negated) {
        if (result && result->empty()) break;
        if (!result) result = allLibraryIds(context);
        const CVIndexSet ids = evaluateInverse(inverse, context);
        counts += " NOT " + std::to_string(ids.count());
        result->removeIndexes(ids);
    }
    // No tally is written here, because this list is filled only when there is no log.
    for (const auto& member : omitting) {
        if (result && result->empty()) break;
        if (!result) result = allLibraryIds(context);
        if (auto ids = CVCriterionSetEvaluation::omittedMailboxIds(member, &context)) result->removeIndexes(*ids);
    }
    return result.value_or(CVIndexSet{});
}

// The named mailbox's criterion for a smart mailbox; else its ids from the host.
std::optional<CVIndexSet> mailboxLeaf(const CriterionRef& c, ns::Dictionary& context, std::string& line) {
    objc::Class mailboxClass = CVclassFromName("MFMailbox");
    mail::MailboxRef box;
    if (mailboxClass && objc::respondsToSelector(mailboxClass, "cvMailboxWithPersistentIdentifier:"))
        box = objc::send<mail::MailboxRef>(mailboxClass, "cvMailboxWithPersistentIdentifier:", c->expression());
    const bool smart =
        box && objc::respondsToSelector(box, "cvIsSpotlightMailbox") && objc::send<bool>(box, "cvIsSpotlightMailbox");
    // Written before the ids are sought, so the log names the mailbox even when the answer is
    // empty. An unknown mailbox shows its identifier.
    line += c->criterionIdentifier() + " \"" +
            (box ? objc::send<std::string>(box, "extendedDisplayName") : c->expression()) + "\"" + (smart ? "" : " ");
    if (smart) {
        auto criterion = box->criterion();
        // A mailbox whose criterion is this very leaf has nothing further to expand; evaluate
        // turns the nullopt into an empty set.
        if (criterion.get() == c.get()) return std::nullopt;
        CVIndexSet ids = evaluate(criterion, context);
        // Qualifier 7 negates the reference, so the answer is every library id that the named
        // mailbox's criterion did not give.
        return c->qualifier() == 7 ? minus(allLibraryIds(context), ids) : ids;
    }
    const std::string unique = c->uniqueId();
    // The recorded set already has the negation applied, so a hit is returned as it stands.
    if (auto hit = recorded(context, unique)) return hit;
    CVIndexSet ids = countQueryOrSearch(c);
    if (c->qualifier() == 7) ids = minus(allLibraryIds(context), ids);
    record(context, unique, ids);
    CVCriterionCaches::cacheResults(CVCriterionCaches::cacheKey(c), ids, 2);
    return ids;
}

// The host's expansion of a special-mailbox criterion, from this thread's cache or the host.
CriterionRef specialExpansion(const CriterionRef& c, bool rewriteAccounts) {
    // Returns the criterion itself when the host cannot expand it, so callers can go on without a
    // null check. That fallback is not cached.
    const std::string key = CVCriterionCaches::cacheKey(c);
    if (auto cached = CVCriterionCaches::cachedExpanded(key)) return cached;
    if (!objc::respondsToSelector(c, "criterionByExpandingSpecialMailboxCriterion")) return c;
    auto expansion = objc::send<CriterionRef>(c, "criterionByExpandingSpecialMailboxCriterion");
    if (!expansion) return c;
    if (expansion->criterionType() == mail::kCriterionTypeCompound) {
        CriterionList members;
        for (auto member : expansion->criteria()) {
            if (member && CV_OSVersion() >= 9 &&
                objc::respondsToSelector(member, "convertToGmailLabelCriterionIfNeeded"))
                member = objc::send<CriterionRef>(member, "convertToGmailLabelCriterionIfNeeded");
            // Runs after the label conversion, which may have put another criterion in the
            // member's place or returned null; null members are dropped below.
            if (member && rewriteAccounts && CV_OSVersion() >= 11 &&
                member->criterionType() == mail::kCriterionTypeCompound)
                for (const auto& inner : member->criteria()) {
                    if (!inner || inner->criterionType() != 56) continue;
                    auto account = objc::send<std::shared_ptr<objc::Object>>(
                        mail::MFMailAccount::cls(), "accountWithURLString:", inner->expression());
                    if (!account || !objc::respondsToSelector(account, "identifier")) continue;
                    // The account's identifier as the host, keeping the scheme and the path.
                    const std::string url = inner->expression();
                    const size_t scheme = url.find("://");
                    if (scheme == std::string::npos) continue;
                    const size_t path = url.find('/', scheme + 3);
                    inner->setExpression(url.substr(0, scheme + 3) + objc::send<std::string>(account, "identifier") +
                                         (path == std::string::npos ? "" : url.substr(path)));
                }
            if (member) members.push_back(member);
        }
        // The host's expansion object itself is changed, and this must come before it is cached so
        // that later hits get the converted members.
        expansion->setCriteria(members);
    }
    CVCriterionCaches::cacheExpanded(key, expansion, 2);
    return expansion;
}

std::string mfCriterionEvaluationQualifierText(const CriterionRef& c) {
    return objc::respondsToSelector(c, "_qualifierString") ? objc::send<std::string>(c, "_qualifierString") : "";
}

// middle follows the identifier without a space, as the special-mailbox type does. The trailing
// space separates the text from the time that evaluate appends.
std::string identifierQualifierExpression(const CriterionRef& c, const std::string& middle = "") {
    std::string out = c->criterionIdentifier() + middle;
    if (auto q = mfCriterionEvaluationQualifierText(c); !q.empty()) out += " " + q;
    if (auto e = c->expression(); !e.empty()) out += " " + e;
    return out + " ";
}

// Picks the source of the ids by type, and the earlier branches return before the caches and the
// host query at the end are reached. line gets the leaf's text for the log, to which evaluate adds
// time and count. nullopt counts as no messages.
std::optional<CVIndexSet> leaf(const CriterionRef& c, ns::Dictionary& context, std::string& line) {
    const int64_t type = c->criterionType();
    const std::string unique = c->uniqueId();
    auto quoted = [&](const std::string& a, const std::string& b) { line += a + " \"" + b + "\" "; };
    if (type == mail::kCriterionTypeMessageNumber) {
        line += (c->name().empty() ? c->criterionIdentifier() : c->name()) + " ";
        // A leaf made by compound is recognised by its address and its list is moved out, so it
        // serves one evaluation. Other number leaves are parsed from their text.
        if (auto it = tMadeLists.find(c.get()); it != tMadeLists.end()) return std::move(it->second);
        return CVIndexSet::cvIndexSetWithStringList(c->expression());
    }
    if (type == mail::kCriterionTypeAccount) {
        auto account = objc::send<std::shared_ptr<objc::Object>>(mail::MFMailAccount::cls(),
                                                                 "accountWithURLString:", c->expression());
        if (!account) return CVIndexSet{};
        std::string ids;
        for (const auto& box : objc::send<mail::MailboxList>(account, "mailboxes")) {
            // The lookup is told not to load an absent mailbox, and ids that are not positive are
            // left out. Mailboxes 4 and 9 give "mailbox in (4,9)".
            const int64_t id =
                objc::send<int64_t>(mail::MFLibrary::cls(), "mailboxIDForMailbox:loadIfNotPresent:", box, false);
            if (id > 0) ids += (ids.empty() ? "" : ",") + std::to_string(id);
        }
        // No usable mailbox means no messages, and returning here avoids a query with an empty
        // list.
        if (ids.empty()) return CVIndexSet{};
        // An empty answer is accepted here; unlike the other library leaves, this one has no
        // fallback to the host's search.
        return CVCriterionSetEvaluation::messageIndexesForLibraryQuery(
                   "SELECT ROWID FROM messages WHERE mailbox in (" + ids + ")", unique)
            .value_or(CVIndexSet{});
    }
    // Comes before the recorded answers and caches below because mailboxLeaf has to tell smart
    // mailboxes from ordinary ones first.
    if (type == mail::kCriterionTypeIsInMailbox) return mailboxLeaf(c, context, line);
    if (MFCriterion_CV::isCorvaneCriterion(c)) {
        quoted(c->criterionIdentifier(), c->expression());
        return MFCriterion_CV::messageIndexesForCorvaneSQLQuery(c, &context);
    }
    if (type == mail::kCriterionTypeSpecialMailbox) {
        line += identifierQualifierExpression(c);
        if (auto hit = recorded(context, unique)) return hit;
        auto expansion = specialExpansion(c, true);
        std::optional<CVIndexSet> ids;
        // The count query is made from the expansion, while the fallback below searches with the
        // original criterion.
        if (auto sql = CVCriterionSetEvaluation::messageNumberSQLQuery(expansion))
            ids = CVCriterionSetEvaluation::messageIndexesForLibraryQuery(*sql, unique);
        // Also reached when the query ran but found no rows, since messageIndexesForLibraryQuery
        // reports that as nullopt too.
        if (!ids) ids = hostSearch(c);
        record(context, unique, *ids);
        return ids;
    }
    if (type == mail::kCriterionTypeBody || type == mail::kCriterionTypeSpotlightQuery) {
        if (type == mail::kCriterionTypeBody)
            quoted(c->criterionIdentifier(), c->expression());
        else
            line += c->criterionIdentifier() + " ";
        return CVCriterionSetEvaluation::messageIndexesForSpotlightCriterion(c);
    }
    if (type == mail::kCriterionTypeHeader || type == 11) {
        // These two types go straight to the host's library search; no count query is tried.
        CVIndexSet ids = hostSearch(c);
        record(context, unique, ids);
        return ids;
    }
    if (type == mail::kCriterionTypeInSpecialMailbox) {
        // The dictionary form is read just for the mailbox type shown in the log line; the ids
        // come from the common path below.
        const auto form = mail::MFCriterion::dictionaryRepresentation(c);
        auto it = form.find("SpecialMailboxType");
        line += identifierQualifierExpression(c, ":" + (it != form.end() ? it->second.description() : ""));
    } else {
        line += identifierQualifierExpression(c);
    }
    // Looked up by cache key and not by unique id, so an answer stored outside this context can
    // serve here.
    if (auto hit = CVCriterionCaches::cachedResults(CVCriterionCaches::cacheKey(c))) return hit;
    std::optional<CVIndexSet> ids;
    if (auto sql = CVCriterionSetEvaluation::messageNumberSQLQuery(c)) {
        // The log entry is the sole effect of this test: the query still runs as it is.
        if (sql->find("MFLibraryStringSearch") != std::string::npos)
            CVLogForPlugin("CV", nullptr, nullptr, 0, __FILE__, nullptr, 0,
                           "%s Query contains MFLibraryStringSearch: %s",
                           mail::MFCriterion::debugDescription(c).c_str(), sql->c_str());
        ids = CVCriterionSetEvaluation::messageIndexesForLibraryQuery(*sql, unique);
    }
    if (!ids) ids = hostSearch(c);
    record(context, unique, *ids);
    return ids;
}

// Wraps one criterion's answer in its bookkeeping: circular check, push on the context's stack,
// log line, the work itself, then the same in reverse. The outermost call also writes the finished
// log. A null criterion matches nothing.
CVIndexSet evaluate(const CriterionRef& c, ns::Dictionary& context) {
    if (!c) return {};
    const auto start = std::chrono::steady_clock::now();
    const std::string unique = c->uniqueId();
    // Stops only a criterion met again inside its own evaluation. Ids are erased on leaving, so
    // the same criterion may occur twice side by side. This return comes before the id, the stack
    // entry and the log line are added, so nothing has to be undone.
    if (tCircularCheck.count(unique)) {
        ns::SystemLog::log(
            "com.apple.mail", "NSLog",
            "Circular criteria expansion " + ns::Value(mail::MFCriterion::dictionaryRepresentation(c)).description());
        return {};
    }
    tCircularCheck.insert(unique);
    auto& evaluating = context["evaluatedcriterion"];
    if (!evaluating.isArray()) evaluating = ns::Value(ns::Array{});
    // Taken before the push, so the outermost criterion has depth 0.
    const size_t depth = evaluating.asArray().size();
    evaluating.mutableArray()->emplace_back(unique);

    ns::Array* log = logOf(context);
    size_t lineIndex = 0;
    std::string indent, notText;
    if (log) {
        // Starting at 1 gives depths 0 and 1 the same single tab; depth 2 is the first to get a
        // "\t|" in front of it.
        for (size_t i = 1; i < depth; ++i) indent += "\t|";
        indent += "\t";
        // The line is reserved now and filled in at the end, so a parent stands above its members
        // although its count is known after theirs. An index stays right while the log grows,
        // where a reference into it might not.
        lineIndex = log->size();
        log->emplace_back(indent);
        if (CVThread::corvaneThreadFlag(kLogNextIsNot)) {
            // Cleared before the work starts; otherwise the first member evaluated below would
            // take the NOT for itself.
            CVThread::setCorvaneThreadFlag(kLogNextIsNot, false);
            notText = "NOT ";
        }
    }
    std::string line, counts;
    CVIndexSet result;
    try {
        if (c->criterionType() == mail::kCriterionTypeCompound) {
            line = std::string("Compound Criterion: (") + (c->allCriteriaMustBeSatisfied() ? "AND" : "OR") + ")";
            result = compound(c, context, counts);
        } else {
            result = leaf(c, context, line).value_or(CVIndexSet{});
        }
    } catch (...) {
        // The set outlives this call because it belongs to the thread. An id left behind by an
        // exception would make later evaluations of the same criterion look circular and come back
        // empty.
        tCircularCheck.erase(unique);
        throw;
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (log) {
        // The log may have grown while members ran; this criterion's line is where it began.
        log = logOf(context);
        const std::string count = std::to_string(result.count());
        if (c->criterionType() == mail::kCriterionTypeCompound) {
            (*log)[lineIndex] = ns::Value(indent + notText + line);
            // A compound gets a second line after its members, with the time, the total and the
            // tally built in compound. A leaf has all of that on its single line.
            log->emplace_back(CVStringWithFormat("%s %0.4f seconds:  %s%s messages (%s)", indent.c_str(), seconds,
                                                 notText.c_str(), count.c_str(), counts.c_str()));
        } else {
            (*log)[lineIndex] =
                ns::Value(indent + notText + line +
                          CVStringWithFormat("%0.4f seconds: %s%s messages", seconds, notText.c_str(), count.c_str()));
        }
    }
    tCircularCheck.erase(unique);
    // Fetched again from the context instead of reusing the earlier reference, since the members
    // ran on the same dictionary in between.
    auto* stack = context["evaluatedcriterion"].mutableArray();
    if (stack && !stack->empty()) stack->pop_back();
    // An empty stack marks the end of the outermost criterion, so the log is written once, as one
    // text, and not again for every member. The lines stay in the context for the caller to read.
    if (!stack || stack->empty()) {
        context.erase("evaluatedcriterion");
        if (auto* lines = logOf(context)) {
            std::string text;
            for (const auto& l : *lines) text += (text.empty() ? "" : "\n") + l.stringValue();
            ns::SystemLog::log("com.apple.mail", "NSLog", text);
        }
    }
    return result;
}

// A tag mailbox's criterion as the plug-in makes one: all of members that leave out mailboxes'
// messages ("omit junk", "omit trash") and one compound holding one keyword or project leaf "is".
// Its set is the leaf's less the omitted mailboxes' ids, as the tree walk answers it; answered
// directly, a count of tens of thousands of keyword mailboxes does not pay the walk's bookkeeping
// (unique ids, the circular check, the context's stack) three levels deep for each. nullopt for any
// other shape. Not for a logged evaluation, whose log shows every member.
std::optional<CVIndexSet> tagMailboxMembersSet(const CriterionList& members, ns::Dictionary& context) {
    // Collected first and applied at the end, so their position among the members does not matter
    // and no mailbox ids are read if the shape turns out not to fit.
    CriterionList omitting;
    CriterionRef tag;
    for (const auto& member : members) {
        if (!member) continue;
        if (CVCriterionSetEvaluation::omitsMailboxes(member)) {
            omitting.push_back(member);
            continue;
        }
        // A compound with a negating qualifier is answered by its inverse: not this shape.
        if (tag || member->criterionType() != mail::kCriterionTypeCompound || member->qualifier() == 7 ||
            member->qualifier() == 4)
            return std::nullopt;
        const CriterionList inner = member->criteria();
        // Exactly one inner member is accepted: with two, the inner join would matter, and this
        // path does not look at it.
        if (inner.size() != 1 || !inner.front()) return std::nullopt;
        tag = inner.front();
        const int64_t type = tag->criterionType();
        if ((type != kCVCriterionTypeKeyword && type != kCVCriterionTypeProject) || tag->qualifier() != 3)
            return std::nullopt;
    }
    // Omitting members alone give no set to subtract from, so the tree walk, which starts from the
    // whole library, has to answer.
    if (!tag) return std::nullopt;
    CVIndexSet ids = MFCriterion_CV::messageIndexesForCorvaneSQLQuery(tag, &context).value_or(CVIndexSet{});
    for (const auto& member : omitting) {
        // Once no ids are left, the remaining mailboxes need not be read.
        if (ids.empty()) break;
        if (auto omitted = CVCriterionSetEvaluation::omittedMailboxIds(member, &context)) ids.removeIndexes(*omitted);
    }
    return ids;
}

// The members may be subtracted from one another only under an all-of join, so an any-of compound
// is left to the tree walk.
std::optional<CVIndexSet> tagMailboxSet(const CriterionRef& c, ns::Dictionary& context) {
    if (!c || c->criterionType() != mail::kCriterionTypeCompound || !c->allCriteriaMustBeSatisfied())
        return std::nullopt;
    return tagMailboxMembersSet(c->criteria(), context);
}

}  // namespace

std::optional<CVIndexSet> CVCriterionSetEvaluation::tagMailboxIndexes(const CriterionList& criteria, bool all,
                                                                      ns::Dictionary* context) {
    ns::Dictionary fresh;
    ns::Dictionary& used = context ? *context : fresh;
    // Lets a caller that holds just the member list use the shortcut without building a compound.
    // nullopt means it must evaluate normally, not that nothing matched.
    if (!all || logOf(used)) return std::nullopt;
    return tagMailboxMembersSet(criteria, used);
}

CVIndexSet CVCriterionSetEvaluation::messageIndexesForCriterion(const CriterionRef& criterion,
                                                                ns::Dictionary* context) {
    ns::Dictionary fresh;
    ns::Dictionary& used = context ? *context : fresh;
    // A logged evaluation skips the shortcut, and a context passed in by the caller keeps its
    // recorded answers for the next call.
    if (!logOf(used))
        if (auto ids = tagMailboxSet(criterion, used)) return std::move(*ids);
    return evaluate(criterion, used);
}

// The host's query builder is a private selector. Its absence, a null criterion and an empty
// statement all give nullopt, which callers take as the sign to use the host's search.
std::optional<std::string> CVCriterionSetEvaluation::messageNumberSQLQuery(const CriterionRef& c) {
    objc::Class library = mail::MFLibrary::cls();
    if (!c || !objc::respondsToSelector(library, "_queryForCountCriterion:")) return std::nullopt;
    std::string sql = objc::send<std::string>(library, "_queryForCountCriterion:", c);
    if (sql.empty()) return std::nullopt;
    if (CV_OSVersion() < 10 && objc::respondsToSelector(library, "_copyActiveMailboxesClause")) {
        const std::string clause = objc::send<std::string>(library, "_copyActiveMailboxesClause");
        // Cuts out every occurrence of the clause. The test for an empty clause is essential: find
        // would match it at 0 each time and the loop would not end.
        for (size_t at; !clause.empty() && (at = sql.find(clause)) != std::string::npos;) sql.erase(at, clause.size());
    }
    return sql;
}

std::optional<CVIndexSet> CVCriterionSetEvaluation::messageIndexesForLibraryQuery(const std::string& sql,
                                                                                  const std::string& uniqueId) {
    std::vector<uint64_t> ids;  // in the statement's order
    CVLogBug(717, "ExecuteLibraryBlock for messageIndexesForLibraryQuery Start %s", uniqueId.c_str());
    // The block fills ids by reference and they are read right after this call, so executeBlock
    // must have finished the block before it returns.
    objc::send(mail::MFLibrary::cls(), "executeBlock:isWriter:useTransaction:isPrivileged:",
               mail::LibraryBlock([&](mail::MFLibraryConnection& connection) {
                   sqlite3_stmt* statement = nullptr;
                   if (sqlite3_prepare_v2(connection.db(), sql.c_str(), -1, &statement, nullptr) != SQLITE_OK) {
                       // Finalizing the null statement of a failed prepare is a no-op in SQLite.
                       // ids stays empty and the caller gets nullopt.
                       sqlite3_finalize(statement);
                       return false;
                   }
                   // The id column is found by name, ignoring case, because the host's statement
                   // may place it anywhere. Without a ROWID column no row is read.
                   int column = -1;
                   for (int i = 0; i < sqlite3_column_count(statement) && column < 0; ++i)
                       if (const char* name = sqlite3_column_name(statement, i);
                           name && !sqlite3_stricmp(name, "ROWID"))
                           column = i;
                   while (column >= 0 && sqlite3_step(statement) == SQLITE_ROW)
                       ids.push_back(static_cast<uint64_t>(sqlite3_column_int64(statement, column)));
                   sqlite3_finalize(statement);
                   return false;
               }),
               false, false, false);
    CVLogBug(717, "ExecuteLibraryBlock for messageIndexesForLibraryQuery FINISHED");
    CVIndexSet set = CVIndexSet::cvIndexSetWithIndexes(std::move(ids));
    // A failed statement, a missing column and zero rows all end here as nullopt. Callers that
    // must tell "no messages" from "no answer" cannot do so from this result.
    if (set.empty()) return std::nullopt;
    return set;
}

CVIndexSet CVCriterionSetEvaluation::hostMessageIndexes(const CriterionRef& c) { return countQueryOrSearch(c); }

std::string CVCriterionSetEvaluation::spotlightScopeText() {
    std::string scopes;
    for (const auto& account :
         objc::send<std::vector<std::shared_ptr<objc::Object>>>(mail::MFMailAccount::cls(), "activeAccounts")) {
        const char* selector = CV_OSVersion() >= 12 ? "accountDirectory" : "path";
        std::string folder;
        if (objc::respondsToSelector(account, selector)) folder = objc::send<std::string>(account, selector);
        if (folder.empty()) continue;
        scopes += (scopes.empty() ? "" : " || ") + std::string("_kMDQueryScope == '") +
                  CVCriterionSetEvaluation::escapedForSpotlight(folder) + "/*'";
    }
    // With no folder at all the text ends in "&& ()", the ending that
    // messageIndexesForSpotlightQuery tests for; the two must change together.
    return "(kMDItemContentType == 'com.apple.mail.emlx') && (" + scopes + ")";
}

std::string CVCriterionSetEvaluation::escapedForSpotlight(const std::string& text) {
    std::string out;
    for (char ch : text) {
        // Both quote characters and the backslash get a backslash in front, so a folder such as
        // it's becomes it\'s and does not end the quoted text early.
        if (ch == '\'' || ch == '"' || ch == '\\') out += '\\';
        out += ch;
    }
    return out;
}

CVIndexSet CVCriterionSetEvaluation::messageIndexesForSpotlightCriterion(const CriterionRef& c) {
    auto text = MFCriterion_CV::spotlightQueryString(c);
    // A criterion that has no Spotlight form matches nothing here; a query made of the scope alone
    // would find every message file.
    if (!text || text->empty()) return {};
    return messageIndexesForSpotlightQuery(*text);
}

CVIndexSet CVCriterionSetEvaluation::messageIndexesForSpotlightQuery(const std::string& text) {
    const std::string scope = spotlightScopeText();
    // Without an account folder the scope is empty: no file can be found.
    if (scope.ends_with("&& ()")) return {};
    const std::string queryText = text + " && " + scope;
    const bool needsAccount = CV_OSVersion() >= 11;
    // The attributes to be read from the results are named when the query is created, so the
    // account identifier is requested under the same condition that later checks it.
    std::vector<std::string> attributes{"kMDItemFSName"};
    if (needsAccount) attributes.push_back("kMDItemAccountIdentifier");
    std::string error;
    auto query = spotlight::MDQuery::create(queryText, attributes, &error);
    if (!query) {
        // The failure is logged with the full query text, because the caller sees just an empty
        // set.
        CVLogAlways("Spotlight query does not read (%s): %s", error.c_str(), queryText.c_str());
        return {};
    }
    query->executeSynchronously();
    std::vector<uint64_t> ids;  // in the query's order
    // Counts from the last result down to 0. The test comes before the decrement, so an unsigned
    // index is fine and zero results skip the loop.
    for (size_t i = query->resultCount(); i-- > 0;) {
        const ns::Value name = query->resultAttribute(i, "kMDItemFSName");
        if (!name.isString()) continue;
        // From system version 11 on, a file for which Spotlight holds no account identifier is
        // left out.
        if (needsAccount && query->resultAttribute(i, "kMDItemAccountIdentifier").isNull()) continue;
        // Message files are named after their library row id ("12345.emlx").
        const std::string& fileName = name.asString();
        uint64_t id = 0;
        // Parsing stops at the first character that is not a digit, so "12345.emlx" and
        // "12345.partial.emlx" both give 12345. A name without leading digits, or a number too
        // large for 64 bits, leaves id at 0 and is dropped.
        std::from_chars(fileName.data(), fileName.data() + fileName.size(), id);
        if (id != 0) ids.push_back(id);
    }
    return CVIndexSet::cvIndexSetWithIndexes(std::move(ids));
}

CriterionRef CVCriterionSetEvaluation::criterionByConvertingToNumberCriterion(const CriterionRef& c) {
    // Made from the criterion's own class, so a subclass converts to a criterion of the same
    // subclass.
    auto made = objc::createInstance<C>(objc::object_getClass(c.get()));
    made->setCriterionType(mail::kCriterionTypeMessageNumber);
    made->setQualifier(mail::kCriterionQualifierIsInList);
    // The tree is evaluated now, in a context of its own, and the ids are written out as text. The
    // new criterion is a snapshot: it does not follow later changes in the library.
    made->setExpression(messageIndexesForCriterion(c).cvStringList());
    return made;
}

void MFCriterion_CVAddEvaluationMethods(objc::ClassBuilder& provider) {
    namespace E = CVCriterionSetEvaluation;
    // The evaluation functions take shared references, so the criterion must already be owned by a
    // shared pointer when one of these selectors is called.
    auto self_ = [](C* self) { return std::static_pointer_cast<C>(self->shared_from_this()); };
    provider
        .method(
            "messageIndexesForCriterionWithContext:",
            [self_](C* self, ns::Dictionary* context) { return E::messageIndexesForCriterion(self_(self), context); })
        .method("messageIndexesForCriterion",
                [self_](C* self) { return E::messageIndexesForCriterion(self_(self), nullptr); })
        .method("cvMessageNumberSQLQuery", [self_](C* self) { return E::messageNumberSQLQuery(self_(self)); })
        .method("messageIndexesForLibraryQuery:",
                [self_](C* self, std::string sql) { return E::messageIndexesForLibraryQuery(sql, self->uniqueId()); })
        .method("_CVmessageIndexes", [self_](C* self) { return E::hostMessageIndexes(self_(self)); })
        .method("_messageIndexesForSpotlightCriterion",
                [self_](C* self) { return E::messageIndexesForSpotlightCriterion(self_(self)); })
        .method("criterionByConvertingToNumberCriterion",
                [self_](C* self) { return E::criterionByConvertingToNumberCriterion(self_(self)); })
        .method("invertedCriterionWithContext:",
                [self_](C* self, ns::Dictionary* context) { return E::invertedCriterion(self_(self), context); })
        // The log lines of one evaluation, for the control commands.
        .method("cvEvaluationLog",
                [self_](C* self) {
                    // The empty array under this key is what turns logging on. It also turns off
                    // the tag-mailbox and omitted-mailbox shortcuts, so each member that is
                    // evaluated can appear in the log.
                    ns::Dictionary context{{"criterionLog", ns::Value(ns::Array{})}};
                    E::messageIndexesForCriterion(self_(self), &context);
                    // Read after the evaluation, which fills the array in place within this
                    // context.
                    return context["criterionLog"].asArray();
                })
        .protocol("MFCriterion_LURequired", {"-messageIndexesForCriterion"});
}
