/*
 * Rewrites mail criterion trees: compounds are walked recursively, leaves are dropped, converted
 * or kept, and a function that returns a tree gives null when nothing is left. Most of this runs
 * through one walker, rewrite, steered by a Rules value; operations whose outcome depends on the
 * qualifier or on the kind of join have walkers of their own. Mailbox references are opened
 * through expand, which relies on the shared CVMailboxReferenceGuard to end cycles. Returned trees
 * may share leaves with their input, while the void functions change the tree they are given.
 */
#include "src/rules/MFCriterion_CV+Rewriting.h"

#include <algorithm>
#include <functional>

#include "platform/mail/MFCriterion.h"
#include "platform/mail/MFMailbox.h"
#include "src/foundation/bridging/CVClassLookup.h"
#include "src/foundation/settings/CVBuildInfo.h"
#include "src/foundation/settings/CVLogger.h"
#include "src/rules/MFCriterion_CV+Evaluation.h"
#include "src/rules/MFCriterion_CV.h"

namespace CVCriterionRewriting {

namespace {

using mail::CriterionList;
using mail::CriterionRef;

// Fresh carries over only type, qualifier and join; FullCopy carries over everything in the stored
// form except the members.
enum class Compound { Fresh, FullCopy };

constexpr int64_t kBody = 1, kAccount = 7, kSpotlight = 34, kCountIdentifier = 55;
// On a MessageIsRead leaf, 3 means read and 7 means not read; on a mailbox reference they mean in
// and not in.
constexpr int64_t kPositive = 3, kNegated = 7, kCountIdentifierQualifier = 10;

bool isCompound(const CriterionRef& c) { return c->criterionType() == mail::kCriterionTypeCompound; }

// The runtime class of the source is kept, but its expression and identifier are not carried over.
// The result has no members until the caller sets them.
CriterionRef fresh(const CriterionRef& c) {
    auto made = objc::createInstance<mail::MFMessageCriterion>(objc::object_getClass(c.get()));
    made->setCriterionType(c->criterionType());
    made->setQualifier(c->qualifier());
    made->setAllCriteriaMustBeSatisfied(c->allCriteriaMustBeSatisfied());
    return made;
}

// Goes through the stored dictionary with the Criteria entry taken out, so the members are not
// rebuilt only to be thrown away.
CriterionRef fullCopy(const CriterionRef& c) {
    auto form = mail::MFCriterion::dictionaryRepresentation(c);
    form.erase("Criteria");
    auto made = objc::createInstance<mail::MFMessageCriterion>(objc::object_getClass(c.get()));
    made = objc::send<CriterionRef>(made, "initWithDictionary:", form);
    // This fallback was not built from the trimmed dictionary, so the members still have to be
    // cleared afterwards.
    if (!made) made = mail::MFCriterion::copyOf(c);
    made->setCriteria({});
    made->setQualifier(c->qualifier());
    return made;
}

// The criterion of the smart mailbox a mailbox criterion names; null for an ordinary mailbox or none.
CriterionRef smartMailboxCriterion(const CriterionRef& reference) {
    // Class and methods are looked up at run time. When one is absent, a reference counts as
    // ordinary and stays unopened.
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
    // Ends cycles: if mailbox A names B and B names A, the inner reference to A is met while A is
    // still on the road and comes back unexpanded.
    if (id.empty() || CVMailboxReferenceGuard::onRoad(id)) return reference;
    CriterionRef named = smartMailboxCriterion(reference);
    if (!named) return reference;
    // Must be entered before the rewrite, which can come back into expand for nested references.
    // Each enter needs its leave, on the exception path too, or later references to this id would
    // stay closed.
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
    // The rewrite may hand back the very object the mailbox gave. Copying it first keeps the
    // reference's qualifier from being written into the mailbox's own criterion.
    if (result == named) result = mail::MFCriterion::copyOf(named);
    result->setQualifier(reference->qualifier());
    return result;
}

// Settings for one pass of rewrite. For an any-of compound dropAnyOf is tested before
// keepAnyOfWhole; for a leaf the order is drops, then expansion, then replace, so a reference that
// goes to expansion does not reach replace itself.
struct Rules {
    std::function<bool(const CriterionRef&)> drops;  // leaves that go
    Compound allOf = Compound::Fresh;
    // The any-of compound comes back as the same object, with nothing inside it filtered, expanded
    // or replaced.
    bool keepAnyOfWhole = false;
    bool dropAnyOf = false;
    bool expandReferences = true;
    bool dropEmpty = true;
    // Leaves that stay are passed through this (null: they stay as they are).
    Rewrite replace = nullptr;
};

// Null means "leave this out", and the parent skips it. The input is not modified, but leaves that
// stay unreplaced are the same objects in both trees, so editing the result in place can also
// change the source.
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
        // Emptiness travels upwards: with body leaves dropped, all-of [body, any-of [body]] loses
        // the inner group first, then has no members itself and becomes null.
        if (members.empty() && rules.dropEmpty) return nullptr;
        out->setCriteria(std::move(members));
        return out;
    }
    // Runs before expansion, so a rule can remove a mailbox reference without opening it.
    if (rules.drops && rules.drops(c)) return nullptr;
    // The opened criterion is rewritten under the same rules. Capturing rules by reference works
    // because expand calls the lambda before it returns.
    if (rules.expandReferences && c->criterionType() == mail::kCriterionTypeIsInMailbox)
        return expand(c, [&](const CriterionRef& named) { return rewrite(named, rules); });
    return rules.replace ? rules.replace(c) : c;
}

bool ofType(const CriterionRef& c, std::initializer_list<int64_t> types) {
    const int64_t t = c->criterionType();
    for (int64_t type : types)
        if (t == type) return true;
    return false;
}

// Matches read and unread alike; callers look at the qualifier to tell them apart.
bool isReadLeaf(const CriterionRef& c) {
    return c->criterionType() == mail::kCriterionTypeFlag && c->expression() == "MessageIsRead";
}

// Gives a leaf a host type together with the host's identifier of that type.
void setHostType(const CriterionRef& c, int64_t type) {
    c->setCriterionType(type);
    // If the host has no string for the type, the leaf keeps the identifier it had.
    if (std::string identifier = mail::hostStringForCriterionType(type); !identifier.empty())
        c->setCriterionIdentifier(identifier);
}

// A whole copy of a tree, made from its stored form as the host reads it.
CriterionRef deepCopy(const CriterionRef& c) {
    auto made = objc::createInstance<mail::MFMessageCriterion>(objc::object_getClass(c.get()));
    made = objc::send<CriterionRef>(made, "initWithDictionary:", mail::MFCriterion::dictionaryRepresentation(c));
    return made ? made : mail::MFCriterion::copyOf(c);
}

// A body or search-field leaf as the message numbers Spotlight finds for it; null when none.
CriterionRef bodyAsNumbers(const CriterionRef& leaf) {
    // Other leaves pass through as the same object, which lets this serve as the replace step of
    // rewrite.
    if (!ofType(leaf, {kBody, kSpotlight})) return leaf;
    const CVIndexSet ids = CVCriterionSetEvaluation::messageIndexesForSpotlightCriterion(leaf);
    if (ids.empty()) return nullptr;
    // Keeps the qualifier and other stored fields; just type, identifier and expression change to
    // the number list.
    CriterionRef made = fullCopy(leaf);
    setHostType(made, mail::kCriterionTypeMessageNumber);
    made->setExpression(ids.cvStringList());
    return made;
}

// A compound without the members the test names, for the in-place operations.
template <class Drop, class Descend>
void removeMembers(const CriterionRef& c, Drop&& drop, Descend&& descend) {
    if (!c || !isCompound(c)) return;
    CriterionList kept;
    for (const auto& m : c->criteria()) {
        // The test sees compounds as well as leaves, and null members go too. The root itself is
        // not tested.
        if (!m || drop(m)) continue;
        // A compound that descend refuses is kept with its contents untouched. One that the
        // recursion empties also stays, unlike in rewrite with dropEmpty.
        if (isCompound(m) && descend(m)) removeMembers(m, drop, descend);
        kept.push_back(m);
    }
    c->setCriteria(std::move(kept));
}

// Gathers the comma-separated entries of the accepted leaves at any depth, without opening mailbox
// references. The set merges duplicates and sorts as text, so "12" comes before "7".
void collectListItems(const CriterionRef& c, const std::function<bool(const CriterionRef&)>& take,
                      std::set<std::string>& out) {
    if (!c) return;
    if (isCompound(c)) {
        for (const auto& m : c->criteria()) collectListItems(m, take, out);
        return;
    }
    if (!take(c)) return;
    const std::string list = c->expression();
    size_t start = 0;
    // For "12, 7,,12" the pieces are "12", " 7", "" and "12": blanks are trimmed, the empty piece
    // is skipped and the repeat merges, giving 12 and 7. The last piece sets start to size + 1,
    // which ends the loop.
    while (start <= list.size()) {
        size_t end = list.find(',', start);
        if (end == std::string::npos) end = list.size();
        std::string item = list.substr(start, end - start);
        const auto first = item.find_first_not_of(" \t");
        const auto last = item.find_last_not_of(" \t");
        if (first != std::string::npos) out.insert(item.substr(first, last - first + 1));
        start = end + 1;
    }
}

// Declared ahead because the two read walkers call each other when a reference's qualifier is not
// the positive one.
CriterionRef removingUnread(const CriterionRef& c);

// Turns "is read" (3) into "is not read" (7) and leaves a read leaf with another qualifier alone,
// so this works one way only. Message-number leaves are dropped, and joins stay as they were.
CriterionRef invertingRead(const CriterionRef& c) {
    if (!c) return nullptr;
    if (isCompound(c)) {
        CriterionRef out = fresh(c);
        CriterionList members;
        for (const auto& m : c->criteria())
            if (auto kept = invertingRead(m)) members.push_back(kept);
        if (members.empty()) return nullptr;
        out->setCriteria(std::move(members));
        return out;
    }
    if (c->criterionType() == mail::kCriterionTypeMessageNumber) return nullptr;
    if (isReadLeaf(c)) {
        if (c->qualifier() != kPositive) return c;
        return mail::MFCriterion::makeLike(c, mail::kCriterionTypeFlag, kNegated, "MessageIsRead");
    }
    // A reference with qualifier 7 stays closed and is returned as it is. With 3 the opened
    // criterion is inverted in turn; with any other qualifier its unread leaves are removed
    // instead.
    if (c->criterionType() == mail::kCriterionTypeIsInMailbox && c->qualifier() != kNegated) {
        const bool positive = c->qualifier() == kPositive;
        return expand(c, [positive](const CriterionRef& named) {
            return positive ? invertingRead(named) : removingUnread(named);
        });
    }
    return c;
}

// Drops the "is not read" leaves and the message-number leaves, and any compound left without
// members. Leaves asking for read messages stay.
CriterionRef removingUnread(const CriterionRef& c) {
    if (!c) return nullptr;
    if (isCompound(c)) {
        CriterionRef out = fresh(c);
        CriterionList members;
        for (const auto& m : c->criteria())
            if (auto kept = removingUnread(m)) members.push_back(kept);
        if (members.empty()) return nullptr;
        out->setCriteria(std::move(members));
        return out;
    }
    if (c->criterionType() == mail::kCriterionTypeMessageNumber) return nullptr;
    if (isReadLeaf(c) && c->qualifier() == kNegated) return nullptr;
    // Unlike invertingRead, this opens references with qualifier 7 too. Any qualifier but 3
    // switches to the inverting walk, so an "is read" leaf inside a "not in" mailbox becomes "is
    // not read".
    if (c->criterionType() == mail::kCriterionTypeIsInMailbox) {
        const bool positive = c->qualifier() == kPositive;
        return expand(c, [positive](const CriterionRef& named) {
            return positive ? removingUnread(named) : invertingRead(named);
        });
    }
    return c;
}

// Counts the nodes that carry a raw search term, compounds included. References are not opened, so
// terms inside a named smart mailbox do not count.
size_t searchTerms(const CriterionRef& c) {
    if (!c) return 0;
    size_t n = c->valueForKey("CVrawSearchTerm").stringValue().empty() ? 0 : 1;
    if (isCompound(c))
        for (const auto& m : c->criteria()) n += searchTerms(m);
    return n;
}

}  // namespace

// Message-number leaves go as well as the Corvane ones. Any-of groups are filtered like all-of
// groups, so any-of [Corvane leaf, x] becomes any-of [x].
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
                       .dropEmpty = true,
                       .replace = nullptr});
}

// Only body, account and search-field leaves are removed, and only outside any-of groups; inside
// such a group they stay.
CriterionRef criterionByRemovingNonCorvaneCriterionStopAtCompoundedAny(const CriterionRef& c, bool) {
    return rewrite(c, {.drops =
                           [](const CriterionRef& leaf) {
                               return ofType(leaf, {kBody, kAccount, kSpotlight});
                           },
                       .allOf = Compound::Fresh,
                       .keepAnyOfWhole = true,
                       .dropAnyOf = false,
                       .expandReferences = true,
                       .dropEmpty = true,
                       .replace = nullptr});
}

// all-of [a, any-of [b, c]] becomes all-of [a]. A root that is itself an any-of gives null, so
// callers must expect that.
CriterionRef criterionByRemovingAnyCompoundedCriterion(const CriterionRef& c) {
    return rewrite(c, {.drops = nullptr,
                       .allOf = Compound::FullCopy,
                       .keepAnyOfWhole = false,
                       .dropAnyOf = true,
                       .expandReferences = true,
                       .dropEmpty = true,
                       .replace = nullptr});
}

// Filters inside any-of groups as well, so any-of [body, x] becomes any-of [x]; a tree of body
// leaves alone gives null.
CriterionRef criterionByRemovingBodyCriterion(const CriterionRef& c) {
    return rewrite(c, {.drops =
                           [](const CriterionRef& leaf) {
                               return ofType(leaf, {kBody, kSpotlight});
                           },
                       .allOf = Compound::Fresh,
                       .keepAnyOfWhole = false,
                       .dropAnyOf = false,
                       .expandReferences = true,
                       .dropEmpty = true,
                       .replace = nullptr});
}

// References stay closed here, so an emptiness hidden inside a named mailbox is not noticed.
CriterionRef criterionByRemovingEmptyCompoundCriteria(const CriterionRef& c) {
    return rewrite(c, {.drops = nullptr,
                       .allOf = Compound::Fresh,
                       .keepAnyOfWhole = false,
                       .dropAnyOf = false,
                       .expandReferences = false,
                       .dropEmpty = true,
                       .replace = nullptr});
}

// Converts at every depth, under all-of and any-of alike. Each body or search-field leaf asks for
// its own Spotlight lookup, and one that finds nothing is left out.
CriterionRef criterionByConvertingBodyCriteriaToNumberCriteria(const CriterionRef& c) {
    return rewrite(c, {.drops = nullptr,
                       .allOf = Compound::FullCopy,
                       .keepAnyOfWhole = false,
                       .dropAnyOf = false,
                       .expandReferences = true,
                       .dropEmpty = true,
                       .replace = bodyAsNumbers});
}

// Body leaves reached through all-of groups alone stay as they are; from the first any-of
// downwards everything is converted. In all-of [body x, any-of [body y, z]] only y becomes a
// number list.
CriterionRef criterionByConvertingOrBodyCriteriaToNumberCriteria(const CriterionRef& c) {
    if (!c) return nullptr;
    if (isCompound(c)) {
        if (!c->allCriteriaMustBeSatisfied()) return criterionByConvertingBodyCriteriaToNumberCriteria(c);
        CriterionRef out = fullCopy(c);
        CriterionList members;
        for (const auto& m : c->criteria())
            if (auto kept = criterionByConvertingOrBodyCriteriaToNumberCriteria(m)) members.push_back(kept);
        if (members.empty()) return nullptr;
        out->setCriteria(std::move(members));
        return out;
    }
    // Passes itself as the rewrite, so the opened criterion follows the same rule: a body leaf
    // standing alone in it stays a body leaf.
    if (c->criterionType() == mail::kCriterionTypeIsInMailbox)
        return expand(c, criterionByConvertingOrBodyCriteriaToNumberCriteria);
    return c;
}

// Removes special-mailbox leaves outside any-of groups. References to ordinary mailboxes stay,
// since expand returns them unchanged.
CriterionRef criterionByRemovingIntersectedMailboxesCriterion(const CriterionRef& c) {
    return rewrite(
        c, {.drops =
                [](const CriterionRef& leaf) {
                    return ofType(leaf, {mail::kCriterionTypeSpecialMailbox, mail::kCriterionTypeInSpecialMailbox});
                },
            .allOf = Compound::FullCopy,
            .keepAnyOfWhole = true,
            .dropAnyOf = false,
            .expandReferences = true,
            .dropEmpty = true,
            .replace = nullptr});
}

CriterionRef criterionByInvertingReadCriterion(const CriterionRef& c) { return invertingRead(c); }

CriterionRef criterionByRemovingUnreadCriterion(const CriterionRef& c) { return removingUnread(c); }

// Puts members in order of type at every level. Compounds are rebuilt, leaves are shared with the
// input, and null members are skipped because the comparison below dereferences both sides.
CriterionRef cvNormalizedCriterion(const CriterionRef& c) {
    if (!c || !isCompound(c)) return c;
    auto made = objc::createInstance<mail::MFMessageCriterion>(objc::object_getClass(c.get()));
    made->setCriterionType(c->criterionType());
    made->setQualifier(c->qualifier());
    made->setExpression(c->expression());
    made->setAllCriteriaMustBeSatisfied(c->allCriteriaMustBeSatisfied());
    CriterionList members;
    for (const auto& m : c->criteria())
        if (m) members.push_back(cvNormalizedCriterion(m));
    // Stable, so members of equal type keep their relative order: types 7, 1, 7 become 1 followed
    // by the two 7s as they stood. Two trees that differ within one type therefore still differ.
    std::stable_sort(members.begin(), members.end(), [](const CriterionRef& a, const CriterionRef& b) {
        return a->criterionType() < b->criterionType();
    });
    made->setCriteria(std::move(members));
    return made;
}

// Works on the members of a compound; a root that is a single leaf is left alone. Leaves are
// changed in place, so anyone else holding them sees the change.
void convertCorvaneCriteriaToMatadorCriteria(const CriterionRef& c) {
    if (!c || !isCompound(c)) return;
    CriterionList members = c->criteria();
    // Going from the back keeps the indexes still to be visited valid after an erase. Since m
    // refers to a slot of the list, it must not be used once that slot is erased.
    for (size_t i = members.size(); i-- > 0;) {
        const CriterionRef& m = members[i];
        if (!m) continue;
        if (MFCriterion_CV::isCorvaneCriterion(m)) {
            const int64_t type = m->criterionType();
            // Only keywords and projects become a query on kMDItemKeywords; other Corvane leaves
            // are removed, which can leave their compound empty.
            if (type != kCVCriterionTypeKeyword && type != kCVCriterionTypeProject) {
                members.erase(members.begin() + static_cast<std::ptrdiff_t>(i));
                continue;
            }
            // The keyword or project is quoted text of the query: its quotes and backslashes are escaped.
            const std::string text = CVCriterionSetEvaluation::escapedForSpotlight(m->expression());
            setHostType(m, kSpotlight);
            // The keyword Work gives kMDItemKeywords =='Work'cdw, where the Spotlight modifiers
            // ignore case and accents and match by word.
            m->setExpression("kMDItemKeywords =='" + text + "'cdw");
        } else if (isCompound(m)) {
            convertCorvaneCriteriaToMatadorCriteria(m);
        }
    }
    c->setCriteria(std::move(members));
}

// The in-place conversion runs on a deep copy, so the caller's leaves keep their types and
// expressions.
CriterionRef criterionByConvertingCorvaneCriteriaToMatadorCriteria(const CriterionRef& c) {
    if (!c) return nullptr;
    CriterionRef copy = deepCopy(c);
    convertCorvaneCriteriaToMatadorCriteria(copy);
    return copy;
}

namespace {

// The term becomes the expression; CVrawSearchTerm is not set on the new leaf, so searchTerms does
// not count it.
CriterionRef searchLeaf(const std::string& term) {
    objc::Class leafClass = CVclassFromName("MFMessageCriterion");
    auto made =
        leafClass ? objc::createInstance<mail::MFMessageCriterion>(leafClass) : mail::MFMessageCriterion::make();
    made->setCriterionIdentifier(kCriterionKey_KeywordProjectNotes);
    made->setCriterionType(kCVCriterionTypeKeywordProjectNotes);
    made->setQualifier(0);
    made->setExpression(term);
    made->setValueForKey(ns::Value(true), "originatedFromSearchSuggestion");
    return made;
}

std::string searchTermOf(const CriterionRef& c) { return c->valueForKey("CVrawSearchTerm").stringValue(); }

// The search-field terms of one tree given to the same places of its copy.
void copyTerms(const CriterionRef& from, const CriterionRef& to) {
    if (!from || !to) return;
    if (std::string term = searchTermOf(from); !term.empty()) to->setValueForKey(ns::Value(term), "CVrawSearchTerm");
    const CriterionList a = from->criteria(), b = to->criteria();
    // Pairs members by position, so it has to run while the copy still has the source's order. The
    // shorter list sets the limit.
    for (size_t i = 0; i < a.size() && i < b.size(); ++i) copyTerms(a[i], b[i]);
}

}  // namespace

// Swaps search-field leaves for keyword-project-notes leaves in place. With anyJoin, each compound
// also gathers its new leaves and its direct Corvane members into one any-of group of its own.
void replaceMatadorCriterionWithKeywordProjectSearch(const CriterionRef& c, bool anyJoin) {
    if (!c) return;
    if (!isCompound(c)) {
        if (c->criterionType() != kSpotlight) return;
        c->setCriterionIdentifier(kCriterionKey_KeywordProjectNotes);
        c->setCriterionType(kCVCriterionTypeKeywordProjectNotes);
        // A root leaf is converted even when it has no raw term, whereas a member without one is
        // skipped below.
        c->setExpression(searchTermOf(c));
        return;
    }
    CriterionList members = c->criteria();
    CriterionList side;
    // New leaves go to the end, behind the indexes still to be visited, so they are not visited
    // again. Without anyJoin, [s1, x, s2] ends as [x, new s2, new s1]; with it, as [x, any-of [new
    // s2, new s1]].
    for (size_t i = members.size(); i-- > 0;) {
        // Held by value, since the list slot may be erased while the member is still in use.
        const CriterionRef m = members[i];
        if (!m) continue;
        if (MFCriterion_CV::isCorvaneCriterion(m)) {
            if (anyJoin) {
                side.push_back(m);
                members.erase(members.begin() + static_cast<std::ptrdiff_t>(i));
            }
        } else if (isCompound(m)) {
            replaceMatadorCriterionWithKeywordProjectSearch(m, anyJoin);
        } else if (m->criterionType() == kSpotlight) {
            const std::string term = searchTermOf(m);
            if (term.empty()) continue;
            members.erase(members.begin() + static_cast<std::ptrdiff_t>(i));
            if (anyJoin)
                side.push_back(searchLeaf(term));
            else
                members.push_back(searchLeaf(term));
        }
    }
    // The side list fills only when anyJoin is set, so the group built here is an any-of.
    if (!side.empty()) {
        auto joined = objc::createInstance<mail::MFMessageCriterion>(objc::object_getClass(c.get()));
        joined->setCriterionType(mail::kCriterionTypeCompound);
        joined->setAllCriteriaMustBeSatisfied(!anyJoin);
        joined->setQualifier(c->qualifier());
        joined->setCriteria(side);
        members.push_back(joined);
    }
    c->setCriteria(std::move(members));
}

CriterionRef criterionByReplacingMatadorCriterionWithKeywordProjectSearch(const CriterionRef& c, bool anyJoin) {
    if (!c) return nullptr;
    // The search-field terms live beside the stored form: the copy takes them over.
    CriterionRef copy = deepCopy(c);
    // Must come before the replacement, which reads the terms from the copy and skips a
    // search-field member without one.
    copyTerms(c, copy);
    replaceMatadorCriterionWithKeywordProjectSearch(copy, anyJoin);
    return copy;
}

// Tries two ways to reduce the tree to what remains without any-of groups, Corvane leaves and
// message-number leaves. If both come out empty, it builds a general mail query, so a non-null
// input still yields a criterion.
CriterionRef expandedCriterionStrippingCorvane(const CriterionRef& c) {
    if (!c) return nullptr;
    CriterionRef result;
    if (mail::MFCriterion::containsSpotlightCriterion(c)) {
        CriterionRef converted = criterionByConvertingOrBodyCriteriaToNumberCriteria(c);
        // Stored forms are compared because the conversion rebuilds compounds even when nothing in
        // them changed, so object identity would say nothing.
        if (converted &&
            mail::MFCriterion::dictionaryRepresentation(converted) != mail::MFCriterion::dictionaryRepresentation(c)) {
            result = criterionByRemovingCorvaneCriterion(criterionByRemovingAnyCompoundedCriterion(converted));
            if (result) result = mail::MFCriterion::criterionByMergingSpotlightCriteria(result);
        }
    }
    // Also reached when the first way ran but left nothing. Empty compounds are pruned again at
    // the end because the smart-mailbox step comes after the earlier pruning.
    if (!result) {
        result = criterionByRemovingCorvaneCriterion(criterionByRemovingAnyCompoundedCriterion(c));
        if (result) result = mail::MFCriterion::fixOnceWithExpandedSmartMailboxes(result, {}, false);
        if (result) result = criterionByRemovingEmptyCompoundCriteria(result);
    }
    // A search-field leaf without an expression has no query to run, so it is discarded in favour
    // of the general query. The branch test decides only whether this is logged.
    if (result && result->criterionType() == kSpotlight && result->expression().empty()) {
        result = nullptr;
        if (CVgitBranch() == std::optional<std::string>("bugs/1196"))
            CVLogAlways("MatadorCriterion is malformed -- resetting");
    }
    if (result) return result;
    // The inner parentheses matter: && binds tighter than ||, so without them an added clause
    // would limit only the second alternative. With clauses A and B the result is ((x || y) && A
    // && B).
    std::string query = "(kMDItemContentType == 'com.apple.mail.emlx' || kMDItemWhereFroms == 'message:*')";
    if (isCompound(c)) {
        // Only direct members add clauses; conditions inside nested compounds are not looked at.
        for (const auto& m : c->criteria()) {
            if (!m) continue;
            std::optional<std::string> clause;
            if (m->criterionType() == mail::kCriterionTypeInSpecialMailbox &&
                objc::respondsToSelector(m, "_spotlightQueryStringForInASpecialMailboxCriterionWithQualifier:"))
                clause = objc::send<std::optional<std::string>>(
                    m, "_spotlightQueryStringForInASpecialMailboxCriterionWithQualifier:", int64_t{7});
            else if (ofType(m, {mail::kCriterionTypeNotInJunk, mail::kCriterionTypeNotInTrash}))
                clause = objc::send<std::optional<std::string>>(
                    m, "_spotlightQueryStringForNotInAJunkOrTrashMailboxCriterion");
            if (clause) query += " && " + *clause;
        }
    }
    objc::Class leafClass = CVclassFromName("MFMessageCriterion");
    auto leaf =
        leafClass ? objc::createInstance<mail::MFMessageCriterion>(leafClass) : mail::MFMessageCriterion::make();
    setHostType(leaf, kSpotlight);
    leaf->setExpression("(" + query + ")");
    return leaf;
}

CriterionRef CVMessageIDCriterion(const CriterionRef& c) {
    objc::Class leafClass = CVclassFromName("MFMessageCriterion");
    auto leaf =
        leafClass ? objc::createInstance<mail::MFMessageCriterion>(leafClass) : mail::MFMessageCriterion::make();
    leaf->setCriterionIdentifier("MessageNumber");
    leaf->setCriterionType(mail::kCriterionTypeMessageNumber);
    leaf->setQualifier(kPositive);
    auto ids = c ? MFCriterion_CV::messageIndexesForCorvaneSQLQuery(c) : std::nullopt;
    // A null input, no query result and an empty result all give "0", so the list is not blank and
    // messageNumbers would report the single entry 0.
    leaf->setExpression(ids && !ids->empty() ? ids->cvStringList() : "0");
    return leaf;
}

// Descends into all-of and any-of groups alike. Emptied groups stay in the tree, and a root that
// is itself a number leaf is untouched.
void removeNumberCriterion(const CriterionRef& c) {
    removeMembers(
        c, [](const CriterionRef& m) { return m->criterionType() == mail::kCriterionTypeMessageNumber; },
        [](const CriterionRef&) { return true; });
}

// References to smart mailboxes stay; ordinary ones go with the junk, trash and special-mailbox
// leaves. Nested any-of groups are skipped, since any-of [mailbox A, x] without A would match only
// x. The root's own members are filtered whatever its join.
void removeMailboxesCriterion(const CriterionRef& c) {
    removeMembers(
        c,
        [](const CriterionRef& m) {
            if (m->criterionType() == mail::kCriterionTypeIsInMailbox) return smartMailboxCriterion(m) == nullptr;
            return ofType(m, {mail::kCriterionTypeNotInJunk, mail::kCriterionTypeNotInTrash,
                              mail::kCriterionTypeSpecialMailbox, mail::kCriterionTypeInSpecialMailbox});
        },
        [](const CriterionRef& m) { return m->allCriteriaMustBeSatisfied(); });
}

// Qualifiers are not consulted, so numbers from negated leaves are included as well.
std::set<std::string> messageNumbers(const CriterionRef& c) {
    std::set<std::string> out;
    collectListItems(
        c, [](const CriterionRef& leaf) { return leaf->criterionType() == mail::kCriterionTypeMessageNumber; }, out);
    return out;
}

// Type and qualifier must both fit; a count-identifier leaf with another qualifier adds nothing.
std::set<std::string> countIdentifiers(const CriterionRef& c) {
    std::set<std::string> out;
    collectListItems(
        c,
        [](const CriterionRef& leaf) {
            return leaf->criterionType() == kCountIdentifier && leaf->qualifier() == kCountIdentifierQualifier;
        },
        out);
    return out;
}

bool containsCorvaneSearchSuggestionCriteria(const CriterionRef& c) { return searchTerms(c) != 0; }

}  // namespace CVCriterionRewriting
