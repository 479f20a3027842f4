#pragma once
// The host's criterion base class ("MFCriterion", superclass of "MFMessageCriterion"): what every
// criterion answers beyond its stored fields, as searches, rules and smart mailboxes use it. Every
// call is dispatched through the runtime, so a plug-in replacement reaches every caller.
//
//   dictionaryRepresentation → ns::Dictionary   "Header" (the identifier), "CriterionType",
//                       "Qualifier", "Expression" (when not empty), "Name" (when not empty),
//                       "SpecialMailboxType" (types 32 and 33), "DateIsRelative" (when set), and for
//                       a compound "AllCriteriaMustBeSatisfied" and "Criteria" (the members' forms)
//   initWithDictionary: (ns::Dictionary) → CriterionRef   self filled from that form (also from the
//                       older "CriterionIdentifier" key); nil for a value of the wrong type, a tree
//                       deeper than 64 levels or with more than 10,000 nodes
//   +criterionTypeForString: / +stringForCriterionType:   the host's identifier table
//   debugDescription → string          one line: type, qualifier, expression, members
//   containsSpotlightCriterion → bool  a Spotlight query criterion (34) at any depth
//   containsSpotlightOnlyCriterion → bool   a body (1) or Spotlight query (34) criterion at any depth
//   containsRelativeDateCriteria → bool   a relative date-received criterion (13) at any depth
//   containsJunkMailboxCriterion → bool   the junk special mailbox (32, code 5) or a mailbox
//                       criterion naming a mailbox called "Junk", at any depth
//   spotlightQueryString → optional string   the Spotlight query of the tree: a type-34 leaf its
//                       expression, a body leaf (1) "(kMDItemTextContent == \"*<text>*\"cdw)" with
//                       quotes, backslashes, apostrophes and asterisks escaped, types 28/29/33 their clauses, a compound its members' queries
//                       joined by " && " (all) or " || " (any) inside "(…)" ("()" when no member
//                       gives one); other leaves nil
//   criterionByMergingSpotlightCriteria → CriterionRef   a copy whose type-34 members of a compound
//                       are joined into one type-34 member (a lone member stands for the compound)
//   fixOnceWithExpandedSmartMailboxes:forSpotlight: (MailboxList, bool) → CriterionRef   a copy in
//                       which each message-is-in-mailbox member naming one of the given mailboxes
//                       (by uuid or URLString) is that mailbox's criterion
//   _spotlightQueryStringForCompoundCriterionWithInFlightURLs: (std::vector<std::string>) → optional
//                       string   (10.10 on) a compound's text as above; spotlightQueryString of a
//                       compound goes through it from 10.10
//   _spotlightQueryStringForInASpecialMailboxCriterionWithQualifier: (int64) → optional string
//                       type 33 only
//   _spotlightQueryStringForNotInAJunkOrTrashMailboxCriterion → optional string   types 28 and 29
#include <cstdint>
#include <optional>
#include <string>

#include "platform/foundation/Value.h"
#include "platform/mail/MFMailbox.h"
#include "platform/mail/MFMessageCriterion.h"

namespace mail {

// Criterion types of the host's searches.
inline constexpr int64_t kCriterionTypeMessageNumber = 25;  // expression: comma list of row ids
inline constexpr int64_t kCriterionTypeNotInJunk = 28;
inline constexpr int64_t kCriterionTypeNotInTrash = 29;
inline constexpr int64_t kCriterionTypeInSpecialMailbox = 33;  // expression: the special mailbox code
inline constexpr int64_t kCriterionTypeSpotlightQuery = 34;    // expression: a Spotlight query
inline constexpr int64_t kCriterionTypeHostOnly = 51;
// Qualifier of a message-number criterion whose expression lists the row ids.
inline constexpr int64_t kCriterionQualifierIsInList = 3;

// Limits of a stored criterion tree.
inline constexpr int kMaxCriterionDepth = 64;
inline constexpr size_t kMaxCriterionNodes = 10000;

class MFCriterion {
public:
    // A new criterion read from a stored form (see initWithDictionary:); null with *error saying why.
    static CriterionRef criterionWithDictionary(const ns::Value& dictionary, std::string* error = nullptr);

    // Registers "MFCriterion" (MFMessageCriterion::cls() does it first).
    static objc::Class cls();

    // A deep copy of the same runtime class (members copied too).
    static CriterionRef copyOf(const CriterionRef& criterion);
    // A new criterion of the class of `like` (MFMessageCriterion when null).
    static CriterionRef makeLike(const CriterionRef& like, int64_t type, int64_t qualifier,
                                 const std::string& expression);

    // Dispatched to the methods above.
    static ns::Dictionary dictionaryRepresentation(const CriterionRef& c);
    static std::string debugDescription(const CriterionRef& c);
    static bool containsSpotlightCriterion(const CriterionRef& c);
    static std::optional<std::string> spotlightQueryString(const CriterionRef& c);
    static CriterionRef criterionByMergingSpotlightCriteria(const CriterionRef& c);
    static CriterionRef fixOnceWithExpandedSmartMailboxes(const CriterionRef& c, const MailboxList& mailboxes,
                                                          bool forSpotlight);
};

}  // namespace mail
