// The leaf criterion class's builders and host hooks: message-number criteria from library row ids,
// date-received ranges, an unread restriction, the expansion of special-mailbox criteria, and the
// answers to the host's SQL, Spotlight and relative-date questions.
#include <cmath>

#include "platform/foundation/Date.h"
#include "platform/mail/MFCriterion.h"
#include "platform/mail/MFMailbox.h"
#include "platform/runtime/ClassBuilder.h"
#include "src/foundation/settings/CVLogger.h"
#include "src/rules/CVCriterionCaches.h"
#include "src/rules/MFCriterion_CV+Evaluation.h"
#include "src/rules/MFCriterion_CV.h"

namespace {

using mail::CriterionList;
using mail::CriterionRef;
using C = mail::MFMessageCriterion;

// No type number is stored here, unlike in allOf; the leaf carries just its identifier, qualifier
// and expression. It is created from the class object passed in, so it has the runtime class of
// the receiver that asked for it.
CriterionRef leafOf(objc::Class cls, const std::string& identifier, int64_t qualifier, const std::string& expression) {
    auto made = objc::createInstance<C>(cls);
    made->setCriterionIdentifier(identifier);
    made->setQualifier(qualifier);
    made->setExpression(expression);
    return made;
}

// Identifier, type and the "all" flag are set together, so that code which tests the type, such as
// recursivelyExpanded below, sees a compound. The members are handed over as references; no copies
// of them are made here.
CriterionRef allOf(objc::Class cls, CriterionList members) {
    auto made = objc::createInstance<C>(cls);
    made->setCriterionIdentifier("Compound");
    made->setCriterionType(mail::kCriterionTypeCompound);
    made->setAllCriteriaMustBeSatisfied(true);
    made->setCriteria(members);
    return made;
}

// A special-mailbox criterion is replaced by its expansion; another criterion is rebuilt as a
// copy, and a compound's copy gets its members expanded in turn. An expansion is returned as it
// comes, without a further walk into it.
CriterionRef recursivelyExpanded(const CriterionRef& c) {
    const int64_t type = c->criterionType();
    if (type == mail::kCriterionTypeNotInJunk || type == mail::kCriterionTypeNotInTrash ||
        type == mail::kCriterionTypeSpecialMailbox || type == mail::kCriterionTypeInSpecialMailbox) {
        const std::string key = CVCriterionCaches::cacheKey(c);
        if (auto cached = CVCriterionCaches::cachedExpanded(key)) return cached;
        auto expansion = objc::send<CriterionRef>(c, "criterionByExpandingSpecialMailboxCriterion");
        // A null expansion is not cached, so the next call with the same key asks the criterion
        // again.
        if (expansion) CVCriterionCaches::cacheExpanded(key, expansion, 0);
        return expansion;
    }
    // The copy is made from the dictionary form with the original's runtime class. The expanded
    // members are then set on this copy; setting them on the original would change a criterion
    // that its owner still uses.
    auto copy = objc::send<CriterionRef>(objc::createInstance<C>(objc::object_getClass(c.get())),
                                         "initWithDictionary:", mail::MFCriterion::dictionaryRepresentation(c));
    if (copy && type == mail::kCriterionTypeCompound) {
        CriterionList members;
        for (const auto& m : c->criteria())
            if (m) members.push_back(recursivelyExpanded(m));
        copy->setCriteria(members);
    }
    return copy;
}

}  // namespace

void MFMessageCriterion_CVAddBuilderMethods(objc::ClassBuilder& provider) {
    auto self_ = [](C* self) { return std::static_pointer_cast<C>(self->shared_from_this()); };
    provider
        .classMethod("_CV_criterionForMessagesWithLibraryIDs:",
                     [](objc::Class self, std::vector<std::string> ids) {
                         // The ids {"12", "15"} give "12,15". An empty last id, as in {"12", ""},
                         // leaves "12,", whose final comma is dropped. When nothing is left the
                         // expression becomes "0" instead of an empty text.
                         std::string list;
                         for (size_t i = 0; i < ids.size(); ++i) list += (i ? "," : "") + ids[i];
                         if (!list.empty() && list.back() == ',') list.pop_back();
                         return leafOf(self, "MessageNumber", 3, list.empty() ? "0" : list);
                     })
        .classMethod("_CV_dateReceivedCriteriaForAbsoluteDateBetween:and:",
                     [](objc::Class self, ns::Date from, ns::Date to) {
                         // Both bounds are written as Unix seconds without decimals, so 99.6
                         // becomes "100". Qualifier 6 is the greater-than side and 5 the less-than
                         // side, as in the tag comparisons.
                         return allOf(self, {leafOf(self, "DateReceived", 6, CVStringWithFormat("%.0f", from.toUnix())),
                                             leafOf(self, "DateReceived", 5, CVStringWithFormat("%.0f", to.toUnix()))});
                     })
        .classMethod("_CV_dateReceivedCriteriaForRelativeDatesUnits:between:and:",
                     [](objc::Class self, int64_t units, int64_t from, int64_t to) {
                         auto relative = [&](int64_t qualifier, int64_t value) {
                             auto leaf =
                                 leafOf(self, "DateReceived", qualifier, CVStringWithFormat("%ld", long(value)));
                             // The number alone, say "7", does not tell a count from a point in
                             // time; the flag and the unit must go with it.
                             leaf->setDateIsRelative(true);
                             objc::send(leaf, "setDateUnits:", units);
                             return leaf;
                         };
                         return allOf(self, {relative(6, from), relative(5, to)});
                     })
        .method("_CVcriterionByAddingUnreadCriterion",
                [self_](C* self) {
                    objc::Class cls = objc::object_getClass(self);
                    // Qualifier 7 negates, as it does in mailboxTest, so "MessageIsRead" with 7
                    // asks for unread messages. The receiver itself, not a copy, becomes the first
                    // member.
                    return objc::send<CriterionRef>(
                        cls, "compoundCriterionWithCriteria:",
                        CriterionList{self_(self), leafOf(cls, "Flag", 7, "MessageIsRead")});
                })
        .method("_CVcriterionByRecursivelyExpandingSpecialMailboxCriterion",
                [self_](C* self) { return recursivelyExpanded(self_(self)); })
        .method("CVSQLExpressionWithContext:depth:enclosingSmartMailboxes:",
                [self_](C* self, ns::Dictionary* context, int64_t depth, mail::MailboxList enclosing) {
                    // Body and library-search criteria reach the host's SQL as the ids the set
                    // evaluation finds for them.
                    const int64_t type = self->criterionType();
                    if (type == mail::kCriterionTypeBody || type == mail::kCriterionTypeSpotlightQuery) {
                        auto numbers = CVCriterionSetEvaluation::criterionByConvertingToNumberCriterion(self_(self));
                        return objc::send<std::string>(
                            numbers, "CVSQLExpressionWithContext:depth:enclosingSmartMailboxes:", context, depth,
                            enclosing);
                    }
                    // Once the methods are installed, the CV name reaches the host's own
                    // implementation, because the two have been exchanged. Without that exchange
                    // this send would enter the same lambda again without end.
                    return objc::send<std::string>(
                        self, "CVSQLExpressionWithContext:depth:enclosingSmartMailboxes:", context, depth, enclosing);
                })
        .method("CVcontainsSpotlightCriterion",
                [](C* self) {
                    return objc::send<bool>(self, "CVcontainsSpotlightCriterion") ||
                           objc::send<bool>(self, "hasCorvaneCriterion");
                })
        .method("CVcontainsRelativeDateCriteria",
                [](C* self) {
                    if (objc::send<bool>(self, "CVcontainsRelativeDateCriteria")) return true;
                    // Both words stand for ranges counted from today's midnight (see dueDate in
                    // the message evaluation), so the set of matching messages moves with the
                    // calendar although the criterion holds no date.
                    const std::string e = self->expression();
                    return self->criterionIdentifier() == kCriterionKey_TickleDate &&
                           (e == "Future" || e == "Upcoming");
                })
        .protocol("MFMessageCriterion_CV_10_9_MIN", {"-CVSQLExpressionWithContext:depth:enclosingSmartMailboxes:"});
}
