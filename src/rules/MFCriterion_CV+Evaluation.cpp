// The set evaluation of a criterion tree over the library: every leaf becomes a set of library row
// ids and the sets are combined along the tree. Tag leaves come from the tag database, mailbox
// references from the criteria of the smart mailboxes they name, message numbers from their
// expression, and the host's own leaves from the host's library search (the plain host members of
// a compound in one search). One context dictionary is shared by the evaluation of one tree.
//
// Not yet here: members answered as the complement of their inverse, the host's count query and
// Spotlight answers of message-content and search-field leaves (these answer the empty set).
#include <chrono>
#include <set>

#include "platform/foundation/SystemLog.h"
#include "platform/foundation/Thread.h"
#include "platform/mail/MFCriterion.h"
#include "platform/mail/MFLibrary.h"
#include "platform/mail/MFMailbox.h"
#include "platform/runtime/ClassBuilder.h"
#include "src/database/CVDBController+Core.h"
#include "src/database/CVDataLibrary.h"
#include "src/foundation/bridging/CVClassLookup.h"
#include "src/foundation/settings/CVLogger.h"
#include "src/rules/MFCriterion_CV+Evaluation.h"
#include "src/rules/MFCriterion_CV.h"

namespace {

using mail::CriterionList;
using mail::CriterionRef;
using C = mail::MFMessageCriterion;

constexpr int64_t kBody = 1, kAccount = 7, kNotInJunk = 28, kNotInTrash = 29, kNotInSpecial = 33, kSpotlight = 34;

thread_local std::set<std::string> tCircularCheck;  // "cvCircularCheck": unique ids under evaluation

CVIndexSet allLibraryIds(ns::Dictionary& context) {
    auto it = context.find("allLibraryIds");
    if (it != context.end() && it->second.isString())
        return CVIndexSet::cvIndexSetWithStringList(it->second.asString());
    auto controller = CVDataLibrary::installedDatabaseController();
    if (!controller) controller = CVDBController::sharedInstance();
    CVIndexSet all =
        CVIndexSet::cvIndexSetWithNumberSet(CVDBCore::allLibraryIndexes(*controller).value_or(LanyxIndexSet{}));
    context["allLibraryIds"] = ns::Value(all.cvStringList());
    return all;
}

CVIndexSet minus(CVIndexSet all, const CVIndexSet& drop) {
    for (uint64_t id : drop) all.removeIndex(id);
    return all;
}

// The host's library search: the ids of the messages it finds.
CVIndexSet hostSearch(const CriterionRef& c) {
    objc::Class library = mail::MFLibrary::cls();
    if (objc::respondsToSelector(library, "messageIndexesMatchingCriterion:options:searchType:"))
        return objc::send<CVIndexSet>(library, "messageIndexesMatchingCriterion:options:searchType:", c, int64_t{0},
                                      int64_t{2});
    CVIndexSet ids;
    for (const auto& m : objc::send<mail::MessageList>(library, "messagesMatchingCriterion:options:searchType:", c,
                                                       int64_t{0}, int64_t{2}))
        if (m && objc::respondsToSelector(m, "libraryID")) ids.addIndex(objc::send<uint64_t>(m, "libraryID"));
    return ids;
}

std::optional<CVIndexSet> recorded(ns::Dictionary& context, const std::string& id) {
    auto& cached = context["cachedIndexResults"];
    if (!cached.isDictionary()) return std::nullopt;
    auto it = cached.asDictionary().find(id);
    if (it == cached.asDictionary().end()) return std::nullopt;
    return CVIndexSet::cvIndexSetWithStringList(it->second.stringValue());
}

void record(ns::Dictionary& context, const std::string& id, const CVIndexSet& ids) {
    auto& cached = context["cachedIndexResults"];
    if (!cached.isDictionary()) cached = ns::Value(ns::Dictionary{});
    (*cached.mutableDictionary())[id] = ns::Value(ids.cvStringList());
}

ns::Array* logOf(ns::Dictionary& context) {
    auto it = context.find("criterionLog");
    return it != context.end() && it->second.isArray() ? it->second.mutableArray() : nullptr;
}

CVIndexSet evaluate(const CriterionRef& c, ns::Dictionary& context);

CVIndexSet compound(const CriterionRef& c, ns::Dictionary& context, std::string& counts) {
    CriterionList separate, special, plain;
    for (const auto& member : c->criteria()) {
        if (!member) continue;
        const int64_t type = member->criterionType();
        if (MFCriterion_CV::containsCorvaneCriteria(member))
            separate.push_back(member);
        else if (type == mail::kCriterionTypeCompound || type == mail::kCriterionTypeIsInMailbox ||
                 type == mail::kCriterionTypeSpecialMailbox || type == kNotInSpecial || type == kNotInTrash ||
                 type == kBody || type == kSpotlight || type == kAccount)
            special.push_back(member);
        else
            plain.push_back(member);
    }
    separate.insert(separate.end(), special.begin(), special.end());
    const bool all = c->allCriteriaMustBeSatisfied();
    if (!plain.empty()) {
        auto together = objc::createInstance<C>(CVclassFromName("MFMessageCriterion"));
        together->setCriterionType(mail::kCriterionTypeCompound);
        together->setAllCriteriaMustBeSatisfied(all);
        together->setCriteria(plain);
        const CVIndexSet ids = hostSearch(together);
        // No ids: an any-of adds nothing; an all-of is empty.
        if (!ids.empty() || all) {
            auto numbers = objc::createInstance<C>(CVclassFromName("MFMessageCriterion"));
            numbers->setCriterionType(mail::kCriterionTypeMessageNumber);
            numbers->setQualifier(mail::kCriterionQualifierIsInList);
            numbers->setExpression(ids.cvStringList());
            separate.push_back(numbers);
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
        return result.value_or(CVIndexSet{});
    }
    if (separate.empty()) {
        CVIndexSet everything = allLibraryIds(context);
        counts = "ALL(" + std::to_string(everything.count()) + ") ";
        return everything;
    }
    for (const auto& member : separate) {
        // Nothing left: the remaining members are not asked.
        if (result && result->empty()) break;
        CVIndexSet ids = evaluate(member, context);
        counts += (result ? " AND " : "") + std::to_string(ids.count());
        if (!result)
            result = std::move(ids);
        else
            result->cvIntersectIndexSet(ids);
    }
    return result.value_or(CVIndexSet{});
}

std::optional<CVIndexSet> leaf(const CriterionRef& c, ns::Dictionary& context, std::string& line) {
    const int64_t type = c->criterionType();
    const std::string unique = c->uniqueId();
    auto quoted = [&](const std::string& a, const std::string& b) { line += a + " \"" + b + "\" "; };
    if (type == mail::kCriterionTypeMessageNumber) {
        line += (c->name().empty() ? c->criterionIdentifier() : c->name()) + " ";
        return CVIndexSet::cvIndexSetWithStringList(c->expression());
    }
    if (type == mail::kCriterionTypeIsInMailbox) {
        objc::Class mailboxClass = CVclassFromName("MFMailbox");
        mail::MailboxRef box;
        if (mailboxClass && objc::respondsToSelector(mailboxClass, "cvMailboxWithPersistentIdentifier:"))
            box = objc::send<mail::MailboxRef>(mailboxClass, "cvMailboxWithPersistentIdentifier:", c->expression());
        const bool smart = box && objc::respondsToSelector(box, "cvIsSpotlightMailbox") &&
                           objc::send<bool>(box, "cvIsSpotlightMailbox");
        quoted(c->criterionIdentifier(), box ? objc::send<std::string>(box, "extendedDisplayName") : c->expression());
        if (smart) {
            CVIndexSet ids = evaluate(box->criterion(), context);
            return c->qualifier() == 7 ? minus(allLibraryIds(context), ids) : ids;
        }
        if (auto hit = recorded(context, unique)) return hit;
        CVIndexSet ids = hostSearch(c);
        record(context, unique, ids);
        return ids;
    }
    if (MFCriterion_CV::isCorvaneCriterion(c)) {
        quoted(c->criterionIdentifier(), c->expression());
        return MFCriterion_CV::messageIndexesForCorvaneSQLQuery(c, &context);
    }
    if (type == kBody || type == kSpotlight) {
        // Answered by a Spotlight query over the message files, which is not here yet.
        line += c->criterionIdentifier() + " ";
        return CVIndexSet{};
    }
    if (auto hit = recorded(context, unique)) return hit;
    CVIndexSet ids = hostSearch(c);
    record(context, unique, ids);
    return ids;
}

CVIndexSet evaluate(const CriterionRef& c, ns::Dictionary& context) {
    if (!c) return {};
    const auto start = std::chrono::steady_clock::now();
    const std::string unique = c->uniqueId();
    if (tCircularCheck.count(unique)) {
        ns::SystemLog::log(
            "com.apple.mail", "NSLog",
            "Circular criteria expansion " + ns::Value(mail::MFCriterion::dictionaryRepresentation(c)).description());
        return {};
    }
    tCircularCheck.insert(unique);
    auto& evaluating = context["evaluatedcriterion"];
    if (!evaluating.isArray()) evaluating = ns::Value(ns::Array{});
    const size_t depth = evaluating.asArray().size();
    evaluating.mutableArray()->emplace_back(unique);

    ns::Array* log = logOf(context);
    size_t lineIndex = 0;
    std::string indent;
    if (log) {
        for (size_t i = 1; i < depth; ++i) indent += "\t|";
        indent += "\t";
        lineIndex = log->size();
        log->emplace_back(indent);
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
        tCircularCheck.erase(unique);
        throw;
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (log) {
        // The log may have grown while members ran; this criterion's line is where it began.
        log = logOf(context);
        const std::string count = std::to_string(result.count());
        if (c->criterionType() == mail::kCriterionTypeCompound) {
            (*log)[lineIndex] = ns::Value(indent + line);
            log->emplace_back(CVStringWithFormat("%s %0.4f seconds:  %s messages (%s)", indent.c_str(), seconds,
                                                 count.c_str(), counts.c_str()));
        } else {
            (*log)[lineIndex] =
                ns::Value(indent + line + CVStringWithFormat("%0.4f seconds: %s messages", seconds, count.c_str()));
        }
    }
    tCircularCheck.erase(unique);
    auto* stack = context["evaluatedcriterion"].mutableArray();
    if (stack && !stack->empty()) stack->pop_back();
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

}  // namespace

CVIndexSet CVCriterionSetEvaluation::messageIndexesForCriterion(const CriterionRef& criterion,
                                                                ns::Dictionary* context) {
    ns::Dictionary fresh;
    return evaluate(criterion, context ? *context : fresh);
}

void MFCriterion_CVAddEvaluationMethods(objc::ClassBuilder& provider) {
    provider
        .method("messageIndexesForCriterionWithContext:",
                [](C* self, ns::Dictionary* context) {
                    return CVCriterionSetEvaluation::messageIndexesForCriterion(
                        std::static_pointer_cast<C>(self->shared_from_this()), context);
                })
        .method("messageIndexesForCriterion",
                [](C* self) {
                    return CVCriterionSetEvaluation::messageIndexesForCriterion(
                        std::static_pointer_cast<C>(self->shared_from_this()), nullptr);
                })
        // The log lines of one evaluation, for the control commands.
        .method("cvEvaluationLog",
                [](C* self) {
                    ns::Dictionary context{{"criterionLog", ns::Value(ns::Array{})}};
                    CVCriterionSetEvaluation::messageIndexesForCriterion(
                        std::static_pointer_cast<C>(self->shared_from_this()), &context);
                    return context["criterionLog"].asArray();
                })
        .protocol("MFCriterion_LURequired", {"-messageIndexesForCriterion"});
}
