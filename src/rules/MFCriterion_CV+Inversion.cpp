// Criterion inversion: the criterion that selects exactly the messages another one does not. The
// set evaluation answers a member that has an inverse as all library ids minus the inverse's ids,
// so negated criteria (not in a mailbox, without a keyword, without tags, not in the trash) are
// computed from their positive, usually small, form. "Not in" a special, trash or junk mailbox
// inverts to the message numbers of those mailboxes, computed at once.
#include <charconv>
#include <chrono>
#include <map>
#include <memory>

#include "platform/foundation/Date.h"
#include "platform/foundation/SystemLog.h"
#include "platform/mail/MFCriterion.h"
#include "platform/mail/MFMailAccount.h"
#include "platform/mail/MFMailbox.h"
#include "src/foundation/bridging/CVClassLookup.h"
#include "src/foundation/settings/CVLogger.h"
#include "src/rules/CVCriterionCaches.h"
#include "src/rules/MFCriterion_CV+Evaluation.h"
#include "src/rules/MFCriterion_CV.h"

namespace {

using mail::CriterionList;
using mail::CriterionRef;
using C = mail::MFMessageCriterion;

// The trash and junk ids of this thread, under the thread-dictionary keys
// "messageIndexesForTrashMailboxes" and "messageIndexesForJunkMailboxes". They expire after two
// seconds: a long-lived thread (the count queue) would otherwise keep counting a message moved to
// the trash after the first computation. Their age is read on the clock the per-thread result
// caches use, so both expire together.
struct HeldIds {
    std::shared_ptr<const CVIndexSet> ids;
    double at = 0;  // ns::Clock seconds
};
thread_local std::map<std::string, HeldIds> tMailboxIds;
constexpr double kMailboxIdsLife = 2;

bool hasContextLog(ns::Dictionary* context) {
    if (!context) return false;
    auto it = context->find("criterionLog");
    return it != context->end() && it->second.isArray();
}

// A copy made from the stored form, as the host copies criteria.
CriterionRef copyOf(const CriterionRef& c) {
    auto made = objc::createInstance<C>(objc::object_getClass(c.get()));
    return objc::send<CriterionRef>(made, "initWithDictionary:", mail::MFCriterion::dictionaryRepresentation(c));
}

CriterionRef copyWith(const CriterionRef& c, std::optional<int64_t> qualifier, std::optional<std::string> expression) {
    auto copy = copyOf(c);
    if (!copy) return nullptr;
    if (qualifier) copy->setQualifier(*qualifier);
    if (expression) copy->setExpression(*expression);
    return copy;
}

CriterionRef numbers(const CriterionRef& like, CVIndexSet ids, const std::string& name, bool plainNew) {
    // No message: the id 0, which no stored message has, so the expression is never empty.
    if (ids.empty()) ids.addIndex(0);
    CriterionRef made = plainNew ? objc::createInstance<C>(objc::object_getClass(like.get())) : copyOf(like);
    if (!made) return nullptr;
    made->setCriterionType(mail::kCriterionTypeMessageNumber);
    made->setCriterionIdentifier("MessageNumber");
    made->setQualifier(mail::kCriterionQualifierIsInList);
    made->setExpression(ids.cvStringList());
    made->setName(name);
    return made;
}

std::string persistentIdentifierOf(const mail::MailboxRef& box) {
    if (objc::respondsToSelector(box, "cvPersistentIdentifier"))
        return objc::send<std::string>(box, "cvPersistentIdentifier");
    return box->URLString();
}

// The trash or junk mailboxes' ids, shared by every "omit trash" or "omit junk" of this thread while
// they are held (a count pass evaluates one of each per mailbox).
std::shared_ptr<const CVIndexSet> trashOrJunkIds(const CriterionRef& c, ns::Dictionary* context) {
    const bool trash = c->criterionType() == mail::kCriterionTypeNotInTrash;
    const std::string key = trash ? "messageIndexesForTrashMailboxes" : "messageIndexesForJunkMailboxes";
    const double now = ns::Clock::now().seconds;
    auto held = tMailboxIds.find(key);
    std::shared_ptr<const CVIndexSet> ids;
    if (held != tMailboxIds.end() && now < held->second.at + kMailboxIdsLife) {
        ids = held->second.ids;
    } else {
        const auto start = std::chrono::steady_clock::now();
        auto any = objc::createInstance<C>(objc::object_getClass(c.get()));
        any->setCriterionType(mail::kCriterionTypeCompound);
        any->setAllCriteriaMustBeSatisfied(false);
        CriterionList members;
        for (const auto& box :
             objc::send<mail::MailboxList>(mail::MFMailAccount::cls(), trash ? "trashMailboxes" : "junkMailboxes")) {
            if (!box) continue;
            auto member = objc::createInstance<C>(CVclassFromName("MFMessageCriterion"));
            member->setCriterionType(mail::kCriterionTypeIsInMailbox);
            member->setQualifier(3);
            member->setExpression(persistentIdentifierOf(box));
            members.push_back(member);
        }
        any->setCriteria(members);
        ids = std::make_shared<const CVIndexSet>(members.empty() ? CVIndexSet{}
                                                                 : CVCriterionSetEvaluation::hostMessageIndexes(any));
        tMailboxIds[key] = HeldIds{ids, now};
        if (hasContextLog(context)) {
            const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            ns::SystemLog::log("com.apple.mail", "NSLog",
                               CVStringWithFormat(trash ? "Inverting NotInTrash criterion took %0.4f seconds"
                                                        : "Inverting NotInJunk criterion took %0.4f seconds",
                                                  seconds));
        }
    }
    return ids;
}

CriterionRef notInTrashOrJunk(const CriterionRef& c, ns::Dictionary* context) {
    const bool trash = c->criterionType() == mail::kCriterionTypeNotInTrash;
    return numbers(c, *trashOrJunkIds(c, context), trash ? "In Trash" : "In Junk", false);
}

// The ids of the special mailboxes a "not in a special mailbox" criterion names, from this thread's
// results cache while it holds them; `computed` tells whether they were read now.
CVIndexSet specialMailboxIds(const CriterionRef& c, bool& computed) {
    const std::string key = CVCriterionCaches::cacheKey(c);
    auto ids = CVCriterionCaches::cachedResults(key);
    computed = !ids;
    if (!ids) {
        auto in = copyOf(c);
        in->setCriterionType(mail::kCriterionTypeSpecialMailbox);
        CriterionRef expansion = CVCriterionCaches::cachedExpanded(CVCriterionCaches::cacheKey(in));
        if (!expansion && objc::respondsToSelector(in, "criterionByExpandingSpecialMailboxCriterion")) {
            expansion = objc::send<CriterionRef>(in, "criterionByExpandingSpecialMailboxCriterion");
            if (expansion) {
                CriterionList members;
                for (auto member : expansion->criteria()) {
                    if (member && objc::respondsToSelector(member, "convertToGmailLabelCriterionIfNeeded"))
                        member = objc::send<CriterionRef>(member, "convertToGmailLabelCriterionIfNeeded");
                    if (member) members.push_back(member);
                }
                expansion->setCriteria(members);
                CVCriterionCaches::cacheExpanded(CVCriterionCaches::cacheKey(in), expansion, 2);
            }
        }
        if (!expansion) expansion = in;
        ids = CVCriterionSetEvaluation::hostMessageIndexes(expansion);
        CVCriterionCaches::cacheResults(key, *ids, 0);
    }
    return std::move(*ids);
}

CriterionRef notInSpecialMailbox(const CriterionRef& c, ns::Dictionary* context) {
    const auto start = std::chrono::steady_clock::now();
    bool computed = false;
    CVIndexSet ids = specialMailboxIds(c, computed);
    const auto form = mail::MFCriterion::dictionaryRepresentation(c);
    auto it = form.find("SpecialMailboxType");
    const int64_t kind = it != form.end() ? it->second.integerValue() : 0;
    std::string name;
    switch (kind) {
        case 3:
            name = "In Sent Mail";
            break;
        case 4:
            name = "In Trash";
            break;
        case 1:
            name = "In Inbox";
            break;
        default:
            name = "in Special Mailbox Type " + (it != form.end() ? it->second.description() : std::string());
    }
    if (computed && hasContextLog(context) && (kind == 3 || kind == 4 || kind == 1)) {
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        const char* format = kind == 3   ? "Inverting NotInSent criterion took %0.4f seconds"
                             : kind == 4 ? "Inverting NotInTrash criterion took %0.4f seconds"
                                         : "Inverting NotInInbox criterion took %0.4f seconds";
        ns::SystemLog::log("com.apple.mail", "NSLog", CVStringWithFormat(format, seconds));
    }
    return numbers(c, std::move(ids), name, true);
}

// "Value plus one" of a relative date; nullopt when the value is not a whole number or the sum
// does not fit.
std::optional<std::string> nextDayCount(const std::string& text) {
    int64_t value = 0;
    auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
    int64_t next = 0;
    if (__builtin_add_overflow(value, int64_t{1}, &next)) return std::nullopt;
    return std::to_string(next);
}

}  // namespace

bool CVCriterionSetEvaluation::omitsMailboxes(const CriterionRef& c) {
    if (!c) return false;
    const int64_t type = c->criterionType();
    return type == mail::kCriterionTypeNotInTrash || type == mail::kCriterionTypeNotInJunk ||
           type == mail::kCriterionTypeInSpecialMailbox;
}

std::shared_ptr<const CVIndexSet> CVCriterionSetEvaluation::omittedMailboxIds(const CriterionRef& c,
                                                                              ns::Dictionary* context) {
    if (!omitsMailboxes(c)) return nullptr;
    if (c->criterionType() != mail::kCriterionTypeInSpecialMailbox) return trashOrJunkIds(c, context);
    bool computed = false;
    return std::make_shared<const CVIndexSet>(specialMailboxIds(c, computed));
}

CriterionRef CVCriterionSetEvaluation::invertedCriterion(const CriterionRef& c, ns::Dictionary* context) {
    if (!c) return nullptr;
    const int64_t type = c->criterionType(), qualifier = c->qualifier();
    const std::string expression = c->expression();
    // The evaluation does not look at a compound's qualifier: evaluated on its own, a negated
    // compound gives the positive set, which the enclosing compound subtracts.
    if (type == mail::kCriterionTypeCompound && qualifier == 7) return c;
    if (type == mail::kCriterionTypeFlag) {
        if (qualifier == 7 && expression == "MessageWasRepliedTo") return copyWith(c, 3, std::nullopt);
        if (qualifier == 3 && expression == "MessageIsRead") return copyWith(c, 7, std::nullopt);
        if (qualifier == 7) return nullptr;
    }
    if (type == mail::kCriterionTypeIsInMailbox && qualifier == 7) return copyWith(c, 3, std::nullopt);
    if (type == kCVCriterionTypeHasNoCorvane) {
        auto copy = copyOf(c);
        if (!copy) return nullptr;
        copy->setCriterionType(kCVCriterionTypeHasCorvane);
        copy->setCriterionIdentifier(kCriterionKey_HasCorvane);
        return copy;
    }
    if (type == mail::kCriterionTypeInSpecialMailbox) return notInSpecialMailbox(c, context);
    if (type == mail::kCriterionTypeDateReceived && qualifier == 6 && c->dateIsRelative()) {
        auto next = nextDayCount(expression);
        if (!next) return nullptr;
        auto copy = copyWith(c, 5, *next);
        // The stored form does not carry the unit.
        if (copy && objc::respondsToSelector(c, "dateUnits"))
            objc::send(copy, "setDateUnits:", objc::send<int64_t>(c, "dateUnits"));
        return copy;
    }
    if (type == mail::kCriterionTypeNotInTrash || type == mail::kCriterionTypeNotInJunk)
        return notInTrashOrJunk(c, context);
    if (type == kCVCriterionTypeDueDate && qualifier == 3 && expression == "None")
        return copyWith(c, std::nullopt, std::string("Anything"));
    if (type == kCVCriterionTypeProject || type == kCVCriterionTypeKeyword || type == kCVCriterionTypeComment) {
        if (qualifier == 0 && expression == "None") return copyWith(c, 4, std::string("None"));
        if (qualifier == 4 && expression == "None") return nullptr;
        if (qualifier == 4) return copyWith(c, 0, std::nullopt);
    }
    if (qualifier == 7) return copyWith(c, 3, std::nullopt);
    if (qualifier == 4) return copyWith(c, 0, std::nullopt);
    return nullptr;
}
