// Tree tests and descriptions of criteria: how a tree must be answered (junk mailboxes, search-field
// terms, body criteria, any-of joins) and the one-line and indented texts that describe it in logs.
// Every test that follows a mailbox criterion into the smart mailbox it names does so once per
// road (CVMailboxReferenceGuard), so smart mailboxes that name each other end.
#include "platform/mail/MFCriterion.h"
#include "platform/mail/MFMailbox.h"
#include "platform/runtime/ClassBuilder.h"
#include "src/foundation/bridging/CVClassLookup.h"
#include "src/rules/MFCriterion_CV+Descriptions.h"
#include "src/rules/MFCriterion_CV.h"

namespace {

using mail::CriterionRef;
using C = mail::MFMessageCriterion;

// Answers questions about a criterion tree by walking it recursively, and renders the same tree as
// text. Compounds recurse into their members; the body, any-join and junk tests also go through
// followReference into the criterion of the smart mailbox that a leaf names. The search-field term
// is kept as a keyed value on the criterion itself, so setting, counting and describing it share
// one key. The registration function at the end exposes these functions as selectors, wrapping the
// raw self in a shared reference before each call.
constexpr const char* kSearchTermKey = "CVrawSearchTerm";

bool isCompound(const CriterionRef& c) { return c->criterionType() == mail::kCriterionTypeCompound; }

// The answer of the smart mailbox a mailbox criterion names, once per road; NO when it names none
// or names this very criterion.
template <class Test>
bool followReference(const CriterionRef& c, Test&& test) {
    // Taken once, so the guard's key and the lookup are certain to use the same identifier.
    const std::string identifier = c->expression();
    return CVMailboxReferenceGuard::run(identifier, [&] {
        auto named = CVCriterionOfMailboxWithIdentifier(identifier);
        // Compares object identity: a mailbox whose criterion is this very leaf would otherwise
        // send the test straight back here.
        return named && named.get() != c.get() && test(named);
    });
}

// The host's qualifier text sits behind a private selector, so a criterion that does not answer it
// yields an empty string and the descriptions still form.
std::string qualifierText(const CriterionRef& c) {
    return objc::respondsToSelector(c, "_qualifierString") ? objc::send<std::string>(c, "_qualifierString") : "";
}

// Falls back to the raw identifier when the class, its lookup selector or the mailbox itself is
// absent, so the description still says what the leaf refers to.
std::string mailboxName(const CriterionRef& c) {
    objc::Class mailboxClass = CVclassFromName("MFMailbox");
    if (mailboxClass && objc::respondsToSelector(mailboxClass, "cvMailboxWithPersistentIdentifier:"))
        if (auto box =
                objc::send<mail::MailboxRef>(mailboxClass, "cvMailboxWithPersistentIdentifier:", c->expression()))
            return objc::send<std::string>(box, "extendedDisplayName");
    return c->expression();
}

}  // namespace

namespace CVCriterionDescriptions {

std::string rawSearchTerm(const CriterionRef& c) { return c ? c->valueForKey(kSearchTermKey).stringValue() : ""; }

// Setting "foo" on a compound of two search-field leaves with expressions and one header leaf
// marks the two, and numberOfSearchTerms then adds 2 for them. An empty term makes a leaf count as
// 0 again.
void setRawSearchTerm(const CriterionRef& c, const std::string& term) {
    if (!c) return;
    if (isCompound(c)) {
        for (const auto& m : c->criteria()) setRawSearchTerm(m, term);
    } else if (c->criterionType() == mail::kCriterionTypeSpotlightQuery && !c->expression().empty()) {
        c->setValueForKey(ns::Value(term), kSearchTermKey);
    }
}

size_t numberOfSearchTerms(const CriterionRef& c) {
    if (!c) return 0;
    // The criterion's own term counts before its members are added, so a compound that carries a
    // term itself adds one.
    size_t n = rawSearchTerm(c).empty() ? 0 : 1;
    if (isCompound(c))
        for (const auto& m : c->criteria()) n += numberOfSearchTerms(m);
    return n;
}

bool containsBodyCriteria(const CriterionRef& c) {
    if (!c) return false;
    const int64_t type = c->criterionType();
    // A search-field query counts as a body criterion whatever its expression says; the text is
    // not parsed here.
    if (type == mail::kCriterionTypeSpotlightQuery || type == mail::kCriterionTypeBody) return true;
    if (isCompound(c)) {
        for (const auto& m : c->criteria())
            if (containsBodyCriteria(m)) return true;
        return false;
    }
    if (type == mail::kCriterionTypeIsInMailbox) return followReference(c, containsBodyCriteria);
    return false;
}

// True when some any-of compound in the tree has a message-number leaf beside a leaf of another
// kind. OR(number, subject) is true, AND(number, subject) is false, and AND(OR(number, subject),
// body) is true through the nested result. Mailbox references are not followed.
bool containsMixedNumberAndBodyCriteriaWithAnyCondition(const CriterionRef& c) {
    if (!c || !isCompound(c)) return false;
    bool marked = false, number = false, other = false;
    for (const auto& m : c->criteria()) {
        if (!m) continue;
        const int64_t type = m->criterionType();
        if (isCompound(m)) {
            if (containsMixedNumberAndBodyCriteriaWithAnyCondition(m)) marked = true;
        } else if (type == mail::kCriterionTypeMessageNumber) {
            number = true;
        } else if (type != mail::kCriterionTypeIsInMailbox) {
            // Despite the function's name, a leaf of any type other than message number and
            // mailbox sets this, not just a body leaf.
            other = true;
        }
    }
    if (c->allCriteriaMustBeSatisfied()) return marked;
    return marked || (number && other);
}

bool hasCompoundedCriteriaWithAnyJoin(const CriterionRef& c) {
    if (!c) return false;
    if (isCompound(c)) {
        // The join alone decides: an any-of compound with a single member, or none, already
        // answers true.
        if (!c->allCriteriaMustBeSatisfied()) return true;
        for (const auto& m : c->criteria())
            if (hasCompoundedCriteriaWithAnyJoin(m)) return true;
        return false;
    }
    if (c->criterionType() == mail::kCriterionTypeIsInMailbox)
        return followReference(c, hasCompoundedCriteriaWithAnyJoin);
    return false;
}

// Relies on the exchange with the host's method: for a leaf that is not a mailbox criterion, the
// CV-prefixed selector must reach the host's implementation. The named criterion is asked under
// the host's name, so a replaced method leads back here and follows further references.
bool containsJunkMailboxCriterion(const CriterionRef& c) {
    if (!c) return false;
    if (c->criterionType() != mail::kCriterionTypeIsInMailbox)
        return objc::send<bool>(c, "CVcontainsJunkMailboxCriterion");  // the host's own answer
    return followReference(
        c, [](const CriterionRef& named) { return objc::send<bool>(named, "containsJunkMailboxCriterion"); });
}

// Indentation adds up with nesting, because a member's text already starts with its own tabs: a
// leaf directly under a compound ends up behind four. The compound case is chosen by identifier,
// not by type.
std::string shortDescription(const CriterionRef& c) {
    if (!c) return "";
    if (c->criterionIdentifier() == "Compound") {
        std::string out = std::string("\tCompound :") + (c->allCriteriaMustBeSatisfied() ? "(AND)" : "(OR)") + "\n";
        for (const auto& m : c->criteria()) out += "\t\t" + shortDescription(m) + "\n";
        return out;
    }
    return "\t\t" + c->criterionIdentifier() + " :: " + qualifierText(c) + " :: " + c->expression();
}

std::string leafShortDescription(const CriterionRef& c) {
    if (!c) return "";
    if (c->criterionIdentifier() == "Compound") {
        std::string out = std::string("Compound :") + (c->allCriteriaMustBeSatisfied() ? "(AND)" : "(OR)") + "\n";
        // A nested compound's text already ends in a newline, so this one leaves a blank line
        // after it.
        for (const auto& m : c->criteria()) out += leafShortDescription(m) + "\n";
        return out;
    }
    return c->criterionIdentifier() + " :: " + qualifierText(c) + " :: " + c->expression();
}

// Builds one line for a leaf, or a heading plus the members one level deeper for a compound. At
// depth 1 a second member of an all-of starts with "\t|", then "\t", then "AND ".
std::string formattedDescriptionForDepth(const CriterionRef& c, int64_t depth, const std::string& prefix) {
    if (!c) return "";
    std::string out;
    for (int64_t i = 0; i < depth; ++i) out += "\t|";
    const int64_t type = c->criterionType();
    const bool compound = type == mail::kCriterionTypeCompound;
    // The joining word is written before leaves; a compound starts with the bare tab and drops the
    // prefix it was given.
    out += compound ? "\t" : "\t" + prefix;
    auto quotedPair = [&](const std::string& value) { return c->criterionIdentifier() + " \"" + value + "\""; };
    if (MFCriterion_CV::isCorvaneCriterion(c) || type == mail::kCriterionTypeBody ||
        type == mail::kCriterionTypeSpotlightQuery) {
        out += quotedPair(c->expression());
    } else if (type == mail::kCriterionTypeIsInMailbox) {
        out += (c->qualifier() == 7 ? "NOT " : "") + quotedPair(mailboxName(c));
    } else if (type == mail::kCriterionTypeMessageNumber) {
        out += "messageNumber in (" + c->expression() + ")";
    } else if (compound) {
        const bool all = c->allCriteriaMustBeSatisfied();
        out += std::string(c->qualifier() == 7 ? "NOT " : "") + "Compound Criterion: (" + (all ? "AND" : "OR") + ")\n";
        bool first = true;
        for (const auto& m : c->criteria()) {
            if (!m) continue;
            // The first member gets blanks as wide as the joining word, four for "AND " and three
            // for "OR ", so the members line up.
            out += formattedDescriptionForDepth(m, depth + 1, first ? (all ? "    " : "   ") : (all ? "AND " : "OR "));
            // Reached by non-null members alone, so a leading null member does not use up the
            // blank prefix.
            first = false;
        }
    } else {
        out += c->criterionIdentifier();
        if (auto q = qualifierText(c); !q.empty()) out += " " + q;
        if (auto e = c->expression(); !e.empty()) out += " " + e;
    }
    if (!rawSearchTerm(c).empty()) out += " (SEARCH TERM)";
    // A compound's heading and its members have already ended their lines; a leaf has not.
    if (!compound) out += "\n";
    return out;
}

std::string formattedDescription(const CriterionRef& c) { return "\n" + formattedDescriptionForDepth(c, 0, ""); }

}  // namespace CVCriterionDescriptions

void MFCriterion_CVAddDescriptionMethods(objc::ClassBuilder& provider) {
    namespace D = CVCriterionDescriptions;
    // shared_from_this needs an object that a shared pointer already owns. The reference it gives
    // keeps the criterion alive for the length of the call.
    auto self_ = [](C* self) { return std::static_pointer_cast<C>(self->shared_from_this()); };
    provider
        .method("CVcontainsJunkMailboxCriterion",
                [self_](C* self) { return D::containsJunkMailboxCriterion(self_(self)); })
        .method("rawSearchTerm", [self_](C* self) { return D::rawSearchTerm(self_(self)); })
        .method("setRawSearchTerm:", [self_](C* self, std::string term) { D::setRawSearchTerm(self_(self), term); })
        .method("numberOfSearchTerms",
                [self_](C* self) { return static_cast<uint64_t>(D::numberOfSearchTerms(self_(self))); })
        .method("containsCorvaneSearchSuggestionCriteria",
                [self_](C* self) { return D::numberOfSearchTerms(self_(self)) != 0; })
        .method("_Corvane_containsBodyCriteria", [self_](C* self) { return D::containsBodyCriteria(self_(self)); })
        .method("_containsMixedNumberAndBodyCriteriaWithAnyCondition",
                [self_](C* self) { return D::containsMixedNumberAndBodyCriteriaWithAnyCondition(self_(self)); })
        .method("hasCompoundedCriteriaWithAnyJoin",
                [self_](C* self) { return D::hasCompoundedCriteriaWithAnyJoin(self_(self)); })
        .method("shortDescription", [self_](C* self) { return D::shortDescription(self_(self)); })
        .method("formattedDescription", [self_](C* self) { return D::formattedDescription(self_(self)); })
        .method("_formattedDescriptionForDepth:prefix:",
                [self_](C* self, int64_t depth, std::string prefix) {
                    return D::formattedDescriptionForDepth(self_(self), depth, prefix);
                })
        .protocol("MFCriterion_CV_10_9_MIN", {"-CVcontainsJunkMailboxCriterion"});
}
