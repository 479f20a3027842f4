/*
 * Supplies the built-in behaviour of criteria trees: turning them to and from stored dictionaries,
 * describing them, searching them, rewriting them and building their Spotlight query text. The
 * work sits in free functions that cls() registers as runtime methods, while the static wrappers
 * at the end send those messages. Recursion into members mostly goes back through the wrappers or
 * a send, so a replaced method also takes effect inside a compound. Reading is the exception: it
 * recurses directly, to share one depth and node budget. The rewriting functions work on a copy
 * from copyOf and leave the receiver as it was.
 */
#include "platform/mail/MFCriterion.h"

#include "platform/mail/HostOS.h"

#include "platform/runtime/ClassBuilder.h"

namespace mail {

namespace {

using C = MFMessageCriterion;

// Wraps text in double quotes with a backslash before each quote or backslash, so a"b becomes
// "a\"b". Wildcards and apostrophes pass unchanged, unlike in bodyQuery.
std::string inQuotes(const std::string& text) {
    std::string out = "\"";
    for (char ch : text) {
        if (ch == '"' || ch == '\\') out += '\\';
        out += ch;
    }
    return out + "\"";
}

ns::Dictionary dictionaryOf(C* self) {
    ns::Dictionary d;
    const int64_t type = self->criterionType();
    std::string identifier = self->criterionIdentifier();
    // The header falls back in steps: the criterion's own identifier, then the name for its type,
    // then the number as text, so "Header" is never left empty. The numeric type is stored beside
    // it, which lets fillTree recover a type whose identifier the host's table lacks.
    if (identifier.empty()) identifier = C::stringForCriterionType(type);
    if (identifier.empty()) identifier = std::to_string(type);
    d["Header"] = ns::Value(identifier);
    d["CriterionType"] = ns::Value(type);
    if (type == kCriterionTypeSpecialMailbox || type == kCriterionTypeInSpecialMailbox)
        d["SpecialMailboxType"] = ns::Value(self->specialMailboxTypeCode());
    if (self->dateIsRelative()) d["DateIsRelative"] = ns::Value(true);
    d["Qualifier"] = ns::Value(self->qualifier());
    if (auto e = self->expression(); !e.empty()) d["Expression"] = ns::Value(e);
    if (auto n = self->name(); !n.empty()) d["Name"] = ns::Value(n);
    auto members = self->criteria();
    // A compound writes its list even when empty, and a criterion of another type writes one only
    // if it has members. Null members are left out, so the stored list can be shorter than the one
    // in memory.
    if (type == kCriterionTypeCompound || !members.empty()) {
        d["AllCriteriaMustBeSatisfied"] = ns::Value(self->allCriteriaMustBeSatisfied());
        ns::Array list;
        for (const auto& m : members)
            if (m) list.push_back(ns::Value(MFCriterion::dictionaryRepresentation(m)));
        d["Criteria"] = ns::Value(std::move(list));
    }
    return d;
}

std::string describe(C* self) {
    // The name comes from the object's runtime class, so a subclass shows under its own name. A
    // type 34 criterion with qualifier 0 and expression a reads <MFMessageCriterion type=34
    // qualifier=0 expression="a">.
    std::string out = "<" + objc::class_getName(objc::object_getClass(self)) +
                      " type=" + std::to_string(self->criterionType()) +
                      " qualifier=" + std::to_string(self->qualifier());
    if (auto e = self->expression(); !e.empty()) out += " expression=" + inQuotes(e);
    auto members = self->criteria();
    if (self->criterionType() == kCriterionTypeCompound || !members.empty()) {
        out += self->allCriteriaMustBeSatisfied() ? " all=(" : " any=(";
        bool first = true;
        for (const auto& m : members) {
            if (!m) continue;
            // The separator depends on whether a member was already written, not on the index, so
            // skipped nulls leave no stray comma.
            if (!first) out += ", ";
            first = false;
            out += MFCriterion::debugDescription(m);
        }
        out += ")";
    }
    return out + ">";
}

// Both clauses are fixed text; qualifier and expression have no influence. Other types give nil,
// which matters because the runtime method can be sent to any criterion.
std::optional<std::string> junkOrTrashClause(C* self) {
    switch (self->criterionType()) {
        case kCriterionTypeNotInJunk:
            return std::string("(kMDItemIsJunk != 1)");
        case kCriterionTypeNotInTrash:
            return std::string("(kMDItemIsInTrash != 1)");
        default:
            return std::nullopt;
    }
}

// The qualifier is accepted for the method's signature but not used: the clause always tests
// equality. Expression 5 gives (kMDItemMailboxSpecialType == "5").
std::optional<std::string> specialMailboxClause(C* self, int64_t) {
    if (self->criterionType() != kCriterionTypeInSpecialMailbox) return std::nullopt;
    return "(kMDItemMailboxSpecialType == " + inQuotes(self->expression()) + ")";
}

// A body search: the text's words anywhere in the message text; the query syntax's quote,
// backslash and wildcard characters in the text stand for themselves.
std::string bodyQuery(const std::string& text) {
    // Escaping happens before the outer asterisks are added, so only those two act as wildcards.
    // The text 5*3 becomes (kMDItemTextContent == "*5\*3*"cdw), where c ignores case, d ignores
    // diacritics and w matches by words.
    std::string escaped;
    for (char ch : text) {
        if (ch == '"' || ch == '\\' || ch == '*' || ch == '\'') escaped += '\\';
        escaped += ch;
    }
    return "(kMDItemTextContent == \"*" + escaped + "*\"cdw)";
}

// The members' queries joined by " && " (all) or " || " (any) inside "(…)"; the compound's own
// qualifier plays no part.
std::optional<std::string> compoundQuery(C* self) {
    const std::string joiner = self->allCriteriaMustBeSatisfied() ? " && " : " || ";
    std::string body;
    for (const auto& m : self->criteria()) {
        auto part = MFCriterion::spotlightQueryString(m);
        // Members without a query are dropped before the joiner is added, so no operator is left
        // dangling: parts A, nil and B under "all" give (A && B). The result therefore says
        // nothing about the dropped members' conditions.
        if (!part || part->empty()) continue;
        if (!body.empty()) body += joiner;
        body += *part;
    }
    return "(" + body + ")";
}

std::optional<std::string> spotlightQuery(C* self) {
    switch (self->criterionType()) {
        case 1:
            // An empty body text yields no query, since its pattern would be nothing but
            // wildcards.
            if (self->expression().empty()) return std::nullopt;
            return bodyQuery(self->expression());
        case kCriterionTypeSpotlightQuery:
            // The expression is passed on verbatim, without escaping, because it is already query
            // syntax. It may be empty, and compoundQuery then skips it.
            return self->expression();
        case kCriterionTypeNotInJunk:
        // The clauses are fetched by message rather than by calling the helpers above, so
        // replacing one of these underscore methods also changes the query built here.
        case kCriterionTypeNotInTrash:
            return objc::send<std::optional<std::string>>(self,
                                                          "_spotlightQueryStringForNotInAJunkOrTrashMailboxCriterion");
        case kCriterionTypeInSpecialMailbox:
            return objc::send<std::optional<std::string>>(
                self, "_spotlightQueryStringForInASpecialMailboxCriterionWithQualifier:", self->qualifier());
        case kCriterionTypeCompound:
            // From 10.10 the host builds a compound's text through its in-flight form.
            if (hostOSMinorVersion() >= 10)
                return objc::send<std::optional<std::string>>(
                    self, "_spotlightQueryStringForCompoundCriterionWithInFlightURLs:", std::vector<std::string>{});
            // Older hosts must take this direct path, because the in-flight method requires 10.10.
            // Both paths end in compoundQuery and give the same text unless that method is
            // replaced.
            return compoundQuery(self);
        default:
            return std::nullopt;
    }
}

// Tests the criterion itself first, then its members depth first, stopping at the first hit. Body
// criteria (type 1) do not count here; containsSpotlightOnly includes them.
bool containsSpotlight(C* self) {
    if (self->criterionType() == kCriterionTypeSpotlightQuery) return true;
    for (const auto& m : self->criteria())
        if (m && MFCriterion::containsSpotlightCriterion(m)) return true;
    return false;
}

// Message content (1) and search-field text (34): what only Spotlight answers.
bool containsSpotlightOnly(C* self) {
    const int64_t type = self->criterionType();
    if (type == 1 || type == kCriterionTypeSpotlightQuery) return true;
    for (const auto& m : self->criteria())
        if (m && objc::send<bool>(m, "containsSpotlightOnlyCriterion")) return true;
    return false;
}

// Both conditions are needed: a type 13 criterion with a fixed date does not count, nor does the
// relative flag on another type.
bool containsRelativeDate(C* self) {
    if (self->criterionType() == 13 && self->dateIsRelative()) return true;
    for (const auto& m : self->criteria())
        if (m && objc::send<bool>(m, "containsRelativeDateCriteria")) return true;
    return false;
}

// A criterion that selects the junk mailboxes: "in a special mailbox" of the junk code, or a
// mailbox criterion naming a mailbox called "Junk"; in compounds at any depth.
bool containsJunkMailbox(C* self) {
    const int64_t type = self->criterionType();
    // Only the special mailbox type with the junk code matches. A kCriterionTypeInSpecialMailbox
    // criterion, which carries its code in the expression, is not recognised here.
    if (type == kCriterionTypeSpecialMailbox && self->specialMailboxTypeCode() == kSpecialMailboxJunk) return true;
    if (type == kCriterionTypeIsInMailbox) {
        // The expression is resolved to a mailbox through the runtime and compared by exact,
        // case-sensitive name. An identifier that resolves to no mailbox gives false.
        auto box = objc::send<MailboxRef>(MFMailbox::cls(), "mailboxWithPersistentIdentifier:", self->expression());
        return box && box->mailboxName() == "Junk";
    }
    for (const auto& m : self->criteria())
        if (m && objc::send<bool>(m, "containsJunkMailboxCriterion")) return true;
    return false;
}

CriterionRef merged(C* self) {
    // shared_from_this needs the criterion to be owned by a shared_ptr already. The deep copy is
    // what allows the member expressions to be rewritten below without touching the receiver's
    // members.
    auto copy = MFCriterion::copyOf(std::static_pointer_cast<C>(self->shared_from_this()));
    if (copy->criterionType() != kCriterionTypeCompound) return copy;
    const std::string joiner = copy->allCriteriaMustBeSatisfied() ? " && " : " || ";
    CriterionList members;
    CriterionRef spotlight;
    // Only direct members are merged; a nested compound is kept whole. With "all" and members 34
    // "a", a type 13, 34 "b", the result is 34 "(a) && (b)" followed by the type 13. The first
    // Spotlight member keeps its place and its other fields, and later ones are absorbed into its
    // expression.
    for (const auto& m : copy->criteria()) {
        if (!m) continue;
        if (m->criterionType() != kCriterionTypeSpotlightQuery) {
            members.push_back(m);
            continue;
        }
        if (!spotlight) {
            spotlight = m;
            members.push_back(m);
            // The parentheses keep an operator inside one member's query from binding with the
            // joiner: "a || b" joined with "c" must become "(a || b) && (c)".
            spotlight->setExpression("(" + m->expression() + ")");
        } else {
            spotlight->setExpression(spotlight->expression() + joiner + "(" + m->expression() + ")");
        }
    }
    // A compound left with just the merged query is replaced by that member. The pointer
    // comparison keeps a compound whose single member is of another type, since spotlight is then
    // null.
    if (members.size() == 1 && members.front() == spotlight) return spotlight;
    copy->setCriteria(members);
    return copy;
}

CriterionRef expanded(C* self, const MailboxList& mailboxes) {
    auto copy = MFCriterion::copyOf(std::static_pointer_cast<C>(self->shared_from_this()));
    auto replace = [&](const CriterionRef& c) -> CriterionRef {
        if (c->criterionType() != kCriterionTypeIsInMailbox) return c;
        for (const auto& box : mailboxes) {
            // The first mailbox in the list that matches by uuid or URLString wins, and its
            // criterion is put in as it is, without another round of expansion.
            if (box && (c->expression() == box->uuid() || c->expression() == box->URLString())) return box->criterion();
        }
        return c;
    };
    // One level only: direct members of a compound are replaced, deeper ones stay. A criterion
    // that is not a compound is itself the candidate, so the result may be the mailbox's criterion
    // instead of the copy.
    if (copy->criterionType() == kCriterionTypeCompound) {
        CriterionList members;
        for (const auto& m : copy->criteria())
            if (m) members.push_back(replace(m));
        copy->setCriteria(members);
        return copy;
    }
    return replace(copy);
}

// Reads a stored criterion into self: every value must have its type, and the tree stays within
// kMaxCriterionDepth levels and kMaxCriterionNodes nodes (counted in `nodes`).
bool fillTree(C* self, const ns::Dictionary& d, int depth, size_t& nodes, std::string& error) {
    // The root has depth 0, so depths 0 to 63 pass and 64 fails. The comma expression sets the
    // error text and then returns false.
    if (depth >= kMaxCriterionDepth) return error = "criterion nested deeper than 64 levels", false;
    if (++nodes > kMaxCriterionNodes) return error = "criterion has more than 10000 members", false;
    auto field = [&](const char* key) -> const ns::Value* {
        auto it = d.find(key);
        // An explicit null counts as an absent key, so the default applies and no type error is
        // raised.
        return it == d.end() || it->second.isNull() ? nullptr : &it->second;
    };
    auto wrong = [&](const char* key, const char* kind) {
        error = std::string("\"") + key + "\" must be " + kind;
        return false;
    };
    std::string identifier;
    for (const char* key : {"Header", "CriterionIdentifier"}) {
        if (auto* v = field(key)) {
            if (!v->isString()) return wrong(key, "a text");
            identifier = v->asString();
            // The first key present decides. A "Header" of the wrong type is an error and does not
            // fall back to "CriterionIdentifier".
            break;
        }
    }
    int64_t type = 0;
    if (auto* v = field("CriterionType")) {
        if (!v->isInteger()) return wrong("CriterionType", "a whole number");
        type = v->asInteger();
    }
    int64_t qualifier = 0;
    if (auto* v = field("Qualifier")) {
        if (!v->isInteger()) return wrong("Qualifier", "a whole number");
        qualifier = v->asInteger();
    }
    std::string expression, name;
    if (auto* v = field("Expression")) {
        if (!v->isString()) return wrong("Expression", "a text");
        expression = v->asString();
    }
    if (auto* v = field("Name")) {
        if (!v->isString()) return wrong("Name", "a text");
        name = v->asString();
    }
    bool all = false, relative = false;
    if (auto* v = field("AllCriteriaMustBeSatisfied")) {
        if (!v->isBool()) return wrong("AllCriteriaMustBeSatisfied", "true or false");
        all = v->asBool();
    }
    if (auto* v = field("DateIsRelative")) {
        if (!v->isBool()) return wrong("DateIsRelative", "true or false");
        relative = v->asBool();
    }
    int64_t special = 0;
    // Text is accepted only as one to nine digits, so the largest value is 999999999 and stoll
    // cannot overflow or throw. Text such as "-3" or "" is refused as not being a whole number.
    if (auto* v = field("SpecialMailboxType")) {
        // The host's own forms hold the number as text too ("3").
        if (v->isString() && !v->asString().empty() && v->asString().size() < 10 &&
            v->asString().find_first_not_of("0123456789") == std::string::npos)
            special = std::stoll(v->asString());
        else if (!v->isInteger())
            return wrong("SpecialMailboxType", "a whole number");
        else
            special = v->asInteger();
    }
    CriterionList members;
    if (auto* v = field("Criteria")) {
        if (!v->isArray()) return wrong("Criteria", "a list");
        for (const auto& m : v->asArray()) {
            if (!m.isDictionary()) return wrong("Criteria", "a list of criteria");
            // Members take the runtime class of their parent, so a tree read into a subclass
            // consists of that subclass throughout. The node counter is passed by reference and
            // limits the whole tree, while depth limits each branch.
            auto member = objc::createInstance<C>(objc::object_getClass(self));
            if (!fillTree(member.get(), m.asDictionary(), depth + 1, nodes, error)) return false;
            members.push_back(member);
        }
    }
    // Setting starts only after every value and member has been read, so a failed read leaves self
    // unchanged. Where a known identifier and the stored number disagree, the number is ignored.
    self->setCriterionIdentifier(identifier);
    // A known identifier gives the type; a stored type stands for identifiers the host lacks.
    if (hostCriterionTypeForString(identifier) == 0 && type != 0) self->setCriterionType(type);
    self->setQualifier(qualifier);
    self->setExpression(expression);
    self->setName(name);
    self->setAllCriteriaMustBeSatisfied(all);
    self->setDateIsRelative(relative);
    self->setSpecialMailboxTypeCode(special);
    self->setCriteria(members);
    return true;
}

bool fill(C* self, const ns::Dictionary& d, int depth, std::string& error) {
    // The count starts afresh for each tree, so the limit does not add up across separate reads.
    size_t nodes = 0;
    return fillTree(self, d, depth, nodes, error);
}

}  // namespace

CriterionRef MFCriterion::criterionWithDictionary(const ns::Value& dictionary, std::string* error) {
    std::string why;
    if (!dictionary.isDictionary()) {
        if (error) *error = "a criterion must be a dictionary";
        return nullptr;
    }
    auto made = MFMessageCriterion::make();
    // A failure at any depth discards the whole new criterion, and the caller gets the message of
    // the first problem found. On success *error is not written, so callers should test the
    // returned pointer.
    if (!fill(made.get(), dictionary.asDictionary(), 0, why)) {
        if (error) *error = why;
        return nullptr;
    }
    return made;
}

objc::Class MFCriterion::cls() {
    // The static local makes registration happen once, at the first call, even when threads race
    // for it. The lambdas only adapt the functions above to runtime signatures.
    static objc::Class cls =
        objc::ClassBuilder("MFCriterion", "NSObject")
            .method("dictionaryRepresentation", [](C* self) { return dictionaryOf(self); })
            .method("debugDescription", [](C* self) { return describe(self); })
            .method("containsSpotlightCriterion", [](C* self) { return containsSpotlight(self); })
            .method("containsRelativeDateCriteria", [](C* self) { return containsRelativeDate(self); })
            .method("containsSpotlightOnlyCriterion", [](C* self) { return containsSpotlightOnly(self); })
            .method("containsJunkMailboxCriterion", [](C* self) { return containsJunkMailbox(self); })
            .method("spotlightQueryString", [](C* self) { return spotlightQuery(self); })
            .method("_spotlightQueryStringForCompoundCriterionWithInFlightURLs:",
                    [](C* self, std::vector<std::string>) {
                        requireHostOS("_spotlightQueryStringForCompoundCriterionWithInFlightURLs:", 10);
                        // The list of URLs is ignored, so the text is the same whatever the caller
                        // passes.
                        return compoundQuery(self);
                    })
            .method("criterionByMergingSpotlightCriteria", [](C* self) { return merged(self); })
            .method("fixOnceWithExpandedSmartMailboxes:forSpotlight:",
                    [](C* self, MailboxList mailboxes, bool) { return expanded(self, mailboxes); })
            .method("_spotlightQueryStringForInASpecialMailboxCriterionWithQualifier:",
                    [](C* self, int64_t qualifier) { return specialMailboxClause(self, qualifier); })
            .method("_spotlightQueryStringForNotInAJunkOrTrashMailboxCriterion",
                    [](C* self) { return junkOrTrashClause(self); })
            .method("initWithDictionary:",
                    [](C* self, ns::Dictionary dictionary) -> CriterionRef {
                        std::string error;
                        // Returns the receiver itself when filled, or nil. The error text is
                        // dropped here; criterionWithDictionary is the way to obtain it.
                        return fill(self, dictionary, 0, error) ? std::static_pointer_cast<C>(self->shared_from_this())
                                                                : nullptr;
                    })
            .classMethod("criterionTypeForString:",
                         [](objc::Class, std::string identifier) { return hostCriterionTypeForString(identifier); })
            .classMethod("stringForCriterionType:",
                         [](objc::Class, int64_t type) { return hostStringForCriterionType(type); })
            .registerClass();
    return cls;
}

CriterionRef MFCriterion::copyOf(const CriterionRef& c) {
    if (!c) return nullptr;
    // Creating the copy from the object's runtime class keeps a subclass instance in its subclass.
    auto copy = objc::createInstance<C>(objc::object_getClass(c.get()));
    copy->setCriterionIdentifier(c->criterionIdentifier());
    copy->setName(c->name());
    copy->setQualifier(c->qualifier());
    copy->setExpression(c->expression());
    copy->setCriterionType(c->criterionType());
    copy->setAllCriteriaMustBeSatisfied(c->allCriteriaMustBeSatisfied());
    copy->setSpecialMailboxTypeCode(c->specialMailboxTypeCode());
    CriterionList members;
    // Null members are copied as null, so positions and count match the source; code that walks a
    // copy has to allow for them.
    for (const auto& m : c->criteria()) members.push_back(copyOf(m));
    copy->setCriteria(members);
    return copy;
}

CriterionRef MFCriterion::makeLike(const CriterionRef& like, int64_t type, int64_t qualifier,
                                   const std::string& expression) {
    // Only the class is taken from like, none of its field values. Anything beyond type, qualifier
    // and expression keeps the new object's initial state.
    auto made = like ? objc::createInstance<C>(objc::object_getClass(like.get())) : C::make();
    made->setCriterionType(type);
    made->setQualifier(qualifier);
    made->setExpression(expression);
    return made;
}

ns::Dictionary MFCriterion::dictionaryRepresentation(const CriterionRef& c) {
    return objc::send<ns::Dictionary>(c, "dictionaryRepresentation");
}
std::string MFCriterion::debugDescription(const CriterionRef& c) {
    // Null is answered here without a send, so a missing criterion can be logged directly.
    return c ? objc::send<std::string>(c, "debugDescription") : "(null)";
}
bool MFCriterion::containsSpotlightCriterion(const CriterionRef& c) {
    return objc::send<bool>(c, "containsSpotlightCriterion");
}
std::optional<std::string> MFCriterion::spotlightQueryString(const CriterionRef& c) {
    return objc::send<std::optional<std::string>>(c, "spotlightQueryString");
}
CriterionRef MFCriterion::criterionByMergingSpotlightCriteria(const CriterionRef& c) {
    return objc::send<CriterionRef>(c, "criterionByMergingSpotlightCriteria");
}
CriterionRef MFCriterion::fixOnceWithExpandedSmartMailboxes(const CriterionRef& c, const MailboxList& mailboxes,
                                                            bool forSpotlight) {
    // The built-in method ignores forSpotlight; the value is still sent, so a replacement method
    // can use it.
    return objc::send<CriterionRef>(c, "fixOnceWithExpandedSmartMailboxes:forSpotlight:", mailboxes, forSpotlight);
}

}  // namespace mail
