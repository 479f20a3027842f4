/*
 * Builds the runtime class whose accessors keep a mail criterion's values in C++ fields, and
 * judges the criteria that scripts hand in. One fixed table ties identifiers to type numbers in
 * both directions and also heads the list of identifiers a script may name. A plug-in can add
 * identifiers and a judge of its own; both are process-wide, share one lock, and are copied out so
 * that they run unlocked. A scripted criterion is walked from the top down, and the first
 * complaint found is returned as text. The class is made on first use, with its SQL and evaluation
 * methods added before a caller sees it.
 */
#include "platform/mail/MFMessageCriterion.h"

#include <algorithm>
#include <cctype>
#include <iterator>
#include <string_view>

#include "platform/mail/MFCriterion.h"
#include "platform/mail/CriterionJudge.h"
#include "platform/mail/MFCriterionEvaluation.h"
#include "platform/mail/MFLibraryQueries.h"

#include "platform/foundation/UUID.h"
#include "platform/runtime/ClassBuilder.h"

namespace mail {

namespace {

// The host's own identifiers of the criterion types it knows by name.
struct HostIdentifier {
    // Two rows may share a type, but a lookup by type stops at the first of them, so an alias has
    // to stand below the name that is to be written back.
    int64_t type;
    std::string_view identifier;  // compared by length first: every criterion's type is asked often
};
constexpr HostIdentifier kHostIdentifiers[] = {
    {1, "Body"},
    {7, "Account"},
    {13, "DateReceived"},
    {kCriterionTypeIsInMailbox, "IsInMailbox"},
    {25, "MessageNumber"},
    {kCriterionTypeCompound, "Compound"},
    {27, "Flag"},
    {28, "NotInAJunkMailbox"},
    {29, "NotInATrashMailbox"},
    {kCriterionTypeSpecialMailbox, "SpecialMailbox"},
    {33, "NotInASpecialMailbox"},
    {34, "LibrarySearch"},
    // The names the count stores and tag mailboxes give their "omit junk" and "omit trash" leaves;
    // read as the types above (written back under the first names).
    {28, "NotInJunkMailbox"},
    {29, "NotInTrashMailbox"},
};

// The position is the qualifier's number: 0 is Contains, 3 is IsEqualTo, 7 is IsNot. A name
// inserted in the middle would renumber those after it; the count below follows the array by
// itself.
constexpr const char* kQualifierNames[] = {"Contains",       "BeginsWith", "EndsWith",      "IsEqualTo",
                                           "DoesNotContain", "IsLessThan", "IsGreaterThan", "IsNot"};
constexpr int64_t kQualifierCount = static_cast<int64_t>(std::size(kQualifierNames));

std::string qualifierString(int64_t qualifier) {
    // A number outside the table is given back as digits, so 9 reads "9" and -1 reads "-1".
    return qualifier >= 0 && qualifier < kQualifierCount ? kQualifierNames[qualifier] : std::to_string(qualifier);
}

// Guards the two plug-in hooks below. It is held just long enough to copy or replace one, not
// while a hook runs, because std::mutex cannot be taken twice by the same thread.
std::mutex gIdentifierLock;
CriterionIdentifierSource gPluginIdentifiers;
CriterionJudge gPluginJudge;

bool sameIgnoringCase(const std::string& a, const std::string& b) {
    // The size test comes first because std::equal with three iterators would otherwise read past
    // the end of a shorter b. The casts matter as well: tolower is undefined for a negative char,
    // which a non-ASCII byte can be.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

// A message header's name: printable ASCII without blanks or a colon.
bool isHeaderName(const std::string& name) {
    // Bytes above 127 fail on either kind of char: as signed they are negative and below the
    // blank, as unsigned they are not under 127.
    return !name.empty() &&
           std::all_of(name.begin(), name.end(), [](char ch) { return ch > ' ' && ch < 127 && ch != ':'; });
}

// Shared tail of several complaints. It ends without a full stop, which the callers add.
std::string takesText(const std::vector<std::string>& known) {
    std::string text = "a criterion's \"Header\" is one of ";
    for (size_t i = 0; i < known.size(); ++i) text += (i ? ", \"" : "\"") + known[i] + "\"";
    return text + " (exactly so), or a message header's name (no blank or colon)";
}

// Why a leaf's "Expression" could never select as meant: the host's own kinds compare it with the
// message (an empty one matches every message or none), the plug-in judges its own kinds.
std::optional<std::string> expressionError(const CriterionRef& criterion, const CriterionJudge& judge) {
    // The values are read through the runtime accessors, so a replacement installed by a plug-in
    // is judged as it will later be seen.
    MFMessageCriterion* c = criterion.get();
    const std::string expression = c->expression();
    const std::string identifier = c->criterionIdentifier();
    // A criterion may have been given a type number and no identifier; the complaint then uses the
    // table's name, such as "Body" for type 1.
    const std::string name = identifier.empty() ? hostStringForCriterionType(c->criterionType()) : identifier;
    switch (c->criterionType()) {
        // Type 0 is also what the lookup gives for text outside the host table, so a header name
        // such as "Subject" lands here. An identifier whose type stays 0 does not reach the
        // plug-in's judge.
        case kCriterionTypeHeader:
            if (identifier.empty() || !expression.empty()) return std::nullopt;
            return "a \"" + identifier +
                   "\" criterion needs an \"Expression\": the text its header is compared with (without one it would "
                   "match every message).";
        case kCriterionTypeBody:
        case kCriterionTypeIsInMailbox:
        case kCriterionTypeMessageNumber:
        case 34:
            if (!expression.empty()) return std::nullopt;
            return "a \"" + name + "\" criterion needs an \"Expression\": " +
                   (c->criterionType() == kCriterionTypeBody            ? "the text to look for in the body."
                    : c->criterionType() == kCriterionTypeIsInMailbox   ? "the mailbox's address."
                    : c->criterionType() == kCriterionTypeMessageNumber ? "the message numbers, separated by commas."
                                                                        : "the query.");
        case kCriterionTypeFlag:
            // The match is exact, letter case included, and an empty expression is refused here
            // too.
            if (expression == "MessageIsRead" || expression == "MessageWasRepliedTo" ||
                expression == "MessageIsFlagged")
                return std::nullopt;
            return "a \"Flag\" criterion's \"Expression\" takes \"MessageIsRead\", \"MessageWasRepliedTo\" or "
                   "\"MessageIsFlagged\"; \"" +
                   expression + "\" is not one.";
        default:
            // Host types without a case above, such as Account (7) or Compound (26), come here
            // along with the plug-in's own. With no judge set they pass.
            if (judge) return judge(criterion);
            return std::nullopt;
    }
}

// Checks the node itself, then its members depth first. The known list and the judge are fetched
// once by scriptedCriterionError and handed down, so the plug-in's source is not asked again for
// each node.
std::optional<std::string> criterionError(const CriterionRef& criterion, const std::vector<std::string>& known,
                                          const CriterionJudge& judge) {
    MFMessageCriterion* c = criterion.get();
    const int64_t qualifier = c->qualifier();
    // The numbers 0 to 7 pass. For 8 the complaint lists them as "0 Contains, 1 BeginsWith" and so
    // on, built from the table so that it cannot fall out of step.
    if (qualifier < 0 || qualifier >= kQualifierCount) {
        std::string takes;
        for (int64_t q = 0; q < kQualifierCount; ++q)
            takes += (q ? ", " : "") + std::to_string(q) + " " + kQualifierNames[q];
        return "\"Qualifier\" takes " + takes + "; " + std::to_string(qualifier) + " is not one.";
    }
    const std::string identifier = c->criterionIdentifier();
    if (identifier.empty()) {
        // A missing identifier is accepted when a type is set: type 27 without a name is still a
        // Flag criterion.
        if (c->criterionType() == 0) return "a criterion needs a \"Header\": " + takesText(known) + ".";
    } else if (std::find(known.begin(), known.end(), identifier) == known.end()) {
        // This has to come before the header test: "body" is a well-formed header name and would
        // pass as one, although "Body" was probably meant.
        for (const auto& k : known)
            if (sameIgnoringCase(identifier, k))
                return "\"" + identifier + "\" differs from the criterion \"" + k + "\" only in letter case; " +
                       takesText(known) + ".";
        // Unknown but well-formed names pass as message headers, for example "X-Priority"; "Date
        // Received" fails on its blank.
        if (!isHeaderName(identifier))
            return "\"" + identifier + "\" is no known criterion and no message header can carry it; " +
                   takesText(known) + ".";
    }
    if (c->criterionType() == kCriterionTypeCompound && c->criteria().empty())
        return std::string(
            "a \"Compound\" criterion needs \"Criteria\": a list of one criterion or more (without "
            "them it selects nothing, for ever).");
    // The node's own expression is judged before its members, so the judge sees a compound ahead
    // of what it contains.
    if (auto why = expressionError(criterion, judge)) return why;
    // Members are visited whatever the node's type is, and null entries are skipped.
    for (const auto& member : c->criteria())
        if (member)
            if (auto why = criterionError(member, known, judge)) return why;
    return std::nullopt;
}

}  // namespace

// The comparison is exact, so "flag" gives 0 where "Flag" gives 27. The 0 is the same number as
// the header type, which is how an unknown name becomes a header criterion.
int64_t hostCriterionTypeForString(const std::string& identifier) {
    for (const auto& known : kHostIdentifiers)
        if (identifier == known.identifier) return known.type;
    return 0;
}

void setPluginCriterionIdentifiers(CriterionIdentifierSource source) {
    std::lock_guard guard(gIdentifierLock);
    gPluginIdentifiers = std::move(source);
}

std::vector<std::string> knownCriterionIdentifiers() {
    std::vector<std::string> known;
    // Both spellings of the junk and trash entries go in, so a script may use either.
    for (const auto& entry : kHostIdentifiers) known.emplace_back(entry.identifier);
    CriterionIdentifierSource plugin;
    {
        // Copied under the lock and called after it is released, so the plug-in's source may
        // itself use the functions that take this lock.
        std::lock_guard guard(gIdentifierLock);
        plugin = gPluginIdentifiers;
    }
    // Calling an empty std::function would throw. The search runs over the growing list, so a name
    // is kept once whether the plug-in repeats a host name or one of its own.
    if (plugin)
        for (auto& identifier : plugin())
            if (std::find(known.begin(), known.end(), identifier) == known.end())
                known.push_back(std::move(identifier));
    return known;
}

void setPluginCriterionJudge(CriterionJudge judge) {
    std::lock_guard guard(gIdentifierLock);
    gPluginJudge = std::move(judge);
}

std::optional<std::string> scriptedCriterionError(const CriterionRef& criterion) {
    if (!criterion) return std::nullopt;
    CriterionJudge judge;
    {
        // The lock has to be released before the call below, since knownCriterionIdentifiers takes
        // it again.
        std::lock_guard guard(gIdentifierLock);
        judge = gPluginJudge;
    }
    return criterionError(criterion, knownCriterionIdentifiers(), judge);
}

std::string hostStringForCriterionType(int64_t type) {
    if (type == 0) return "";
    // The first row wins: "NotInJunkMailbox" is read as 28, and 28 is written back as
    // "NotInAJunkMailbox".
    for (const auto& known : kHostIdentifiers)
        if (known.type == type) return std::string(known.identifier);
    return "";
}

// The criterion's friend: the method bodies are made here because they need its private fields and
// lock.
struct CriterionAccess {
    template <class T>
    static auto getter(T MFMessageCriterion::*field) {
        // The lambda returns by value, and the copy is finished before the guard lets go, so a
        // caller holds no reference into the object.
        return [field](MFMessageCriterion* self) {
            std::lock_guard guard(self->lock_);
            return self->*field;
        };
    }
    template <class T>
    static auto setter(T MFMessageCriterion::*field) {
        // The value arrives as the lambda's own copy, so just the move into the field happens
        // under the lock.
        return [field](MFMessageCriterion* self, T value) {
            std::lock_guard guard(self->lock_);
            self->*field = std::move(value);
        };
    }
    static objc::Class makeClass() {
        using C = MFMessageCriterion;
        // The type is the general class's question (so that a replacement there reaches every
        // criterion): the stored type, else the host's type of the identifier.
        auto type = [](C* self) {
            // With nothing stored, "Flag" answers 27 and "Subject" 0; a stored 1 wins over either
            // name. The fields are read directly because the identifier's accessor takes this same
            // lock.
            std::lock_guard guard(self->lock_);
            if (self->type_ != 0 || self->identifier_.empty()) return self->type_;
            // The table is the host's own and constant: read in place, without a copy of the text.
            return hostCriterionTypeForString(self->identifier_);
        };
        // The reader sits on the parent class while setCriterionType: is added to the subclass
        // below. Setting the type back to 0 makes the identifier decide again.
        objc::class_addMethod(MFCriterion::cls(), objc::sel_registerName("criterionType"), objc::imp(type),
                              objc::typeEncodingOf(type));
        // The wrappers in the class declaration send these selector names, so a name changed here
        // has to be changed there as well.
        return objc::ClassBuilder("MFMessageCriterion", MFCriterion::cls())
            .instancesAre<C>()
            .method("criterionIdentifier", getter(&C::identifier_))
            .method("setCriterionIdentifier:", setter(&C::identifier_))
            .method("name", getter(&C::name_))
            .method("setName:", setter(&C::name_))
            .method("qualifier", getter(&C::qualifier_))
            .method("setQualifier:", setter(&C::qualifier_))
            .method("expression", getter(&C::expression_))
            .method("setExpression:", setter(&C::expression_))
            .method("setCriterionType:", setter(&C::type_))
            .method("allCriteriaMustBeSatisfied", getter(&C::all_))
            .method("setAllCriteriaMustBeSatisfied:", setter(&C::all_))
            .method("uniqueId",
                    [](C* self) {
                        std::lock_guard guard(self->lock_);
                        // Testing and filling under one lock gives two threads that ask at once
                        // the same id; later requests repeat it.
                        if (self->uniqueId_.empty()) self->uniqueId_ = ns::newUUIDString();
                        return self->uniqueId_;
                    })
            .method("dateIsRelative", getter(&C::dateIsRelative_))
            .method("setDateIsRelative:", setter(&C::dateIsRelative_))
            .method("dateUnits", getter(&C::dateUnits_))
            .method("setDateUnits:", setter(&C::dateUnits_))
            .method("_qualifierString", [](C* self) { return qualifierString(self->qualifier()); })
            .method("criteria", getter(&C::criteria_))
            .method("setCriteria:", setter(&C::criteria_))
            .method("specialMailboxTypeCode", getter(&C::specialMailboxTypeCode_))
            .method("setSpecialMailboxTypeCode:", setter(&C::specialMailboxTypeCode_))
            .method("setValue:forKey:",
                    [](C* self, ns::Value value, std::string key) {
                        std::lock_guard guard(self->lock_);
                        // Key-value coding reaches the instance variable of that name.
                        if (key == "_specialMailboxType") self->specialMailboxTypeCode_ = value.integerValue();
                        // The value is moved away here, so the mailbox code has to be read from it
                        // beforehand.
                        self->values_[key] = std::move(value);
                    })
            // Kept under its key-value name, which the plug-in's rewriting also reads and writes.
            .method("originatedFromSearchSuggestion",
                    [](C* self) {
                        std::lock_guard guard(self->lock_);
                        auto it = self->values_.find("originatedFromSearchSuggestion");
                        // A criterion on which the key was not set answers false.
                        return it != self->values_.end() && it->second.boolValue();
                    })
            .method("setOriginatedFromSearchSuggestion:",
                    [](C* self, bool value) {
                        std::lock_guard guard(self->lock_);
                        self->values_["originatedFromSearchSuggestion"] = ns::Value(value);
                    })
            .method("valueForKey:",
                    [](C* self, std::string key) {
                        std::lock_guard guard(self->lock_);
                        // The instance variable behind uniqueId ("_uniqueId"), as releases before
                        // 10.10 are read.
                        if (key == "_uniqueId") {
                            // Makes the id just as uniqueId does, so whichever is asked first,
                            // both give the same text.
                            if (self->uniqueId_.empty()) self->uniqueId_ = ns::newUUIDString();
                            return ns::Value(self->uniqueId_);
                        }
                        auto it = self->values_.find(key);
                        // A key that was not set gives an empty value.
                        return it == self->values_.end() ? ns::Value() : it->second;
                    })
            .registerClass();
    }
};

objc::Class MFMessageCriterion::cls() {
    // A local static is initialised once, and other threads wait for it. The two calls inside
    // receive the new class as an argument; asking cls() for it there would re-enter this
    // unfinished initialisation.
    static objc::Class cls = [] {
        objc::Class made = CriterionAccess::makeClass();
        // The library's SQL and special-mailbox methods belong to the class from the start, so a
        // replacement installed later finds them.
        addLibraryCriterionMethods(made);
        addCriterionEvaluationMethods(made);
        return made;
    }();
    return cls;
}

CriterionRef MFMessageCriterion::make() { return objc::createInstance<MFMessageCriterion>(cls()); }

}  // namespace mail
