#include "src/rules/MFCriterion_CV+Rewriting.h"

#include <functional>

#include "platform/mail/MFCriterion.h"
#include "platform/mail/MFMailbox.h"
#include "src/foundation/bridging/CVClassLookup.h"
#include "src/rules/MFCriterion_CV.h"

namespace CVCriterionRewriting {

namespace {

using mail::CriterionList;
using mail::CriterionRef;

enum class Compound { Fresh, FullCopy };

constexpr int64_t kBody = 1, kAccount = 7, kSpotlight = 34;

bool isCompound(const CriterionRef& c) { return c->criterionType() == mail::kCriterionTypeCompound; }

CriterionRef fresh(const CriterionRef& c) {
    auto made = objc::createInstance<mail::MFMessageCriterion>(objc::object_getClass(c.get()));
    made->setCriterionType(c->criterionType());
    made->setQualifier(c->qualifier());
    made->setAllCriteriaMustBeSatisfied(c->allCriteriaMustBeSatisfied());
    return made;
}

CriterionRef fullCopy(const CriterionRef& c) {
    auto form = mail::MFCriterion::dictionaryRepresentation(c);
    form.erase("Criteria");
    auto made = objc::createInstance<mail::MFMessageCriterion>(objc::object_getClass(c.get()));
    made = objc::send<CriterionRef>(made, "initWithDictionary:", form);
    if (!made) made = mail::MFCriterion::copyOf(c);
    made->setCriteria({});
    made->setQualifier(c->qualifier());
    return made;
}

// The criterion of the smart mailbox a mailbox criterion names; null for an ordinary mailbox or none.
CriterionRef smartMailboxCriterion(const CriterionRef& reference) {
    objc::Class mailboxClass = CVclassFromName("MFMailbox");
    if (!mailboxClass || !objc::respondsToSelector(mailboxClass, "cvMailboxWithPersistentIdentifier:")) return nullptr;
    auto box =
        objc::send<mail::MailboxRef>(mailboxClass, "cvMailboxWithPersistentIdentifier:", reference->expression());
    if (!box || !objc::respondsToSelector(box, "cvIsSpotlightMailbox") ||
        !objc::send<bool>(box, "cvIsSpotlightMailbox"))
        return nullptr;
    return box->criterion();
}

using Rewrite = std::function<CriterionRef(const CriterionRef&)>;

// A reference expanded by the rewrite, with the reference's qualifier; the reference itself when it
// names no smart mailbox or one already on the road.
CriterionRef expand(const CriterionRef& reference, const Rewrite& rewrite) {
    const std::string id = reference->expression();
    if (id.empty() || CVMailboxReferenceGuard::onRoad(id)) return reference;
    CriterionRef named = smartMailboxCriterion(reference);
    if (!named) return reference;
    CVMailboxReferenceGuard::enter(id);
    CriterionRef result;
    try {
        result = rewrite(named);
    } catch (...) {
        CVMailboxReferenceGuard::leave();
        throw;
    }
    CVMailboxReferenceGuard::leave();
    if (!result) return nullptr;
    if (result == named) result = mail::MFCriterion::copyOf(named);
    result->setQualifier(reference->qualifier());
    return result;
}

struct Rules {
    std::function<bool(const CriterionRef&)> drops;  // leaves that go
    Compound allOf = Compound::Fresh;
    bool keepAnyOfWhole = false;
    bool dropAnyOf = false;
    bool expandReferences = true;
    bool dropEmpty = true;
};

CriterionRef rewrite(const CriterionRef& c, const Rules& rules) {
    if (!c) return nullptr;
    if (isCompound(c)) {
        const bool any = !c->allCriteriaMustBeSatisfied();
        if (any && rules.dropAnyOf) return nullptr;
        if (any && rules.keepAnyOfWhole) return c;
        CriterionRef out = rules.allOf == Compound::Fresh ? fresh(c) : fullCopy(c);
        CriterionList members;
        for (const auto& m : c->criteria())
            if (auto kept = rewrite(m, rules)) members.push_back(kept);
        if (members.empty() && rules.dropEmpty) return nullptr;
        out->setCriteria(std::move(members));
        return out;
    }
    if (rules.drops && rules.drops(c)) return nullptr;
    if (rules.expandReferences && c->criterionType() == mail::kCriterionTypeIsInMailbox)
        return expand(c, [&](const CriterionRef& named) { return rewrite(named, rules); });
    return c;
}

bool ofType(const CriterionRef& c, std::initializer_list<int64_t> types) {
    const int64_t t = c->criterionType();
    for (int64_t type : types)
        if (t == type) return true;
    return false;
}

size_t searchTerms(const CriterionRef& c) {
    if (!c) return 0;
    size_t n = c->valueForKey("CVrawSearchTerm").stringValue().empty() ? 0 : 1;
    if (isCompound(c))
        for (const auto& m : c->criteria()) n += searchTerms(m);
    return n;
}

}  // namespace

CriterionRef criterionByRemovingCorvaneCriterion(const CriterionRef& c) {
    return rewrite(c, {.drops =
                           [](const CriterionRef& leaf) {
                               return MFCriterion_CV::isCorvaneCriterion(leaf) ||
                                      leaf->criterionType() == mail::kCriterionTypeMessageNumber;
                           },
                       .allOf = Compound::Fresh,
                       .keepAnyOfWhole = false,
                       .dropAnyOf = false,
                       .expandReferences = true,
                       .dropEmpty = true});
}

CriterionRef criterionByRemovingNonCorvaneCriterionStopAtCompoundedAny(const CriterionRef& c, bool) {
    return rewrite(c, {.drops =
                           [](const CriterionRef& leaf) {
                               return ofType(leaf, {kBody, kAccount, kSpotlight});
                           },
                       .allOf = Compound::Fresh,
                       .keepAnyOfWhole = true,
                       .dropAnyOf = false,
                       .expandReferences = true,
                       .dropEmpty = true});
}

CriterionRef criterionByRemovingAnyCompoundedCriterion(const CriterionRef& c) {
    return rewrite(c, {.drops = nullptr,
                       .allOf = Compound::FullCopy,
                       .keepAnyOfWhole = false,
                       .dropAnyOf = true,
                       .expandReferences = true,
                       .dropEmpty = true});
}

CriterionRef criterionByRemovingBodyCriterion(const CriterionRef& c) {
    return rewrite(c, {.drops =
                           [](const CriterionRef& leaf) {
                               return ofType(leaf, {kBody, kSpotlight});
                           },
                       .allOf = Compound::Fresh,
                       .keepAnyOfWhole = false,
                       .dropAnyOf = false,
                       .expandReferences = true,
                       .dropEmpty = true});
}

CriterionRef criterionByRemovingEmptyCompoundCriteria(const CriterionRef& c) {
    return rewrite(c, {.drops = nullptr,
                       .allOf = Compound::Fresh,
                       .keepAnyOfWhole = false,
                       .dropAnyOf = false,
                       .expandReferences = false,
                       .dropEmpty = true});
}

CriterionRef criterionByConvertingOrBodyCriteriaToNumberCriteria(const CriterionRef& c) {
    return c ? mail::MFCriterion::copyOf(c) : nullptr;
}

bool containsCorvaneSearchSuggestionCriteria(const CriterionRef& c) { return searchTerms(c) != 0; }

}  // namespace CVCriterionRewriting
