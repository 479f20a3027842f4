/*
 * Turns the text typed in a mail search field into suggestion tokens, and tokens into message
 * criteria, through classes registered with an Objective-C style runtime. A query genius wraps the
 * typed text in one input object and hands it to its suggesters in turn; they append tokens to
 * that input, and the genius returns what has gathered there. The criteria helper maps a token's
 * first attribute and value to a criterion and joins several into one. The word-prefix matcher,
 * which ignores case and accents, stands beside this path and is reached through the input or
 * called directly.
 */
#include "platform/suggestions/Suggestions.h"

#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <array>
#include <cstring>

#include "platform/mail/HostOS.h"
#include "platform/mail/MFMessageCriterion.h"
#include "platform/runtime/ClassBuilder.h"
#include "platform/runtime/Send.h"

namespace sgt {

namespace {

// Case folded, accents taken off.
icu::UnicodeString folded(const std::string& text) {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* nfd = icu::Normalizer2::getNFDInstance(status);
    icu::UnicodeString in = icu::UnicodeString::fromUTF8(text);
    // Without a normaliser, or when normalising fails, the input is used as it is: separate
    // combining marks still go, but a precomposed é keeps its accent.
    icu::UnicodeString decomposed = U_SUCCESS(status) ? nfd->normalize(in, status) : in;
    if (U_FAILURE(status)) decomposed = in;
    icu::UnicodeString out(decomposed.length(), 0, 0);
    for (int32_t i = 0; i < decomposed.length();) {
        const UChar32 c = decomposed.char32At(i);
        // Decomposed, é is e followed by U+0301, and only that mark is dropped. A letter without a
        // canonical decomposition, such as ø, stays itself, so a typed "o" does not meet it.
        if (u_charType(c) != U_NON_SPACING_MARK) out.append(c);
        // Steps two units over a surrogate pair, so a character beyond U+FFFF is looked at once
        // and whole.
        i += U16_LENGTH(c);
    }
    // Case folding can lengthen the text (ß becomes "ss"), so an offset in the result is not an
    // offset in the original.
    return out.foldCase();
}

// The host's three suggesters: each offers the typed text as a token for its attribute.
struct HostKind {
    const char* className;
    const char* attribute;
    const char* title;
    int64_t scope;
};
// The order here is the order in which suggestersForMails lists the suggesters, and so the order
// of their tokens. The entries need static lifetime, because each registered class keeps a pointer
// to its own.
const HostKind kHostKinds[] = {{"SGTSubjectSuggester", kAttributeSubject, "Subject", kScopeSubject},
                               {"SGTSenderSuggester", kAttributeSender, "From", kScopeSender},
                               {"SGTBodySuggester", kAttributeBody, "Message", kScopeBody}};

objc::Class hostSuggesterClass(const HostKind& kind) {
    // A class is registered once under its name; later calls find it here, so building a second
    // genius does not register the name again.
    if (objc::Class existing = objc::objc_getClass(kind.className)) return existing;
    // The method below outlives this call, so it captures a pointer to the entry and not the
    // reference parameter. Passing a temporary HostKind would leave that pointer dangling.
    const HostKind* k = &kind;
    return objc::ClassBuilder(kind.className, SGTSuggester::cls())
        .method("setInput:",
                [k](SGTSuggester* self, ObjectRef input) {
                    const std::string typed = objc::send<std::string>(input, "inputString");
                    // An empty field gets no token from this suggester. Any other text gets one,
                    // with no look at the input's scopes or at known values.
                    if (typed.empty()) return;
                    auto token = SGTSuggestion::make(SGTSuggestion::cls(), {k->attribute}, typed, {typed}, {}, {});
                    objc::send(token, "setScope:", k->scope);
                    // The suggester holds its genius weakly, so this passes null once the genius
                    // is gone.
                    objc::send(token, "setGenius:", self->genius.lock());
                    // The token's category carries the attribute's title ("Subject", "From" or
                    // "Message"), which tokenTitle later shows. It is a different object from the
                    // shared "Suggestions" category that the suggester itself reports.
                    objc::send(token, "setCategory:", ObjectRef(SGTCategory::make(k->title)));
                    objc::send(input, "suggester:didFindSuggestions:", ObjectRef(self->shared_from_this()),
                               std::vector<ObjectRef>{token});
                })
        .registerClass();
}

// A token's text for queries and criteria: its first value, or the display name when it has no
// values. Further values are not looked at. The token must not be null.
std::string firstValue(SGTSuggestion* token) { return token->values.empty() ? token->displayName : token->values[0]; }

// Empty text counts as ASCII.
bool isASCII(const std::string& text) {
    // Eight bytes at a time: a keystroke looks at every known keyword and note.
    const char* p = text.data();
    size_t n = text.size();
    for (; n >= 8; p += 8, n -= 8) {
        // Copied out with memcpy because the string's bytes need not be aligned for a 64-bit read.
        uint64_t word;
        std::memcpy(&word, p, 8);
        // The mask picks the top bit of each of the eight bytes; a byte of a multi-byte UTF-8
        // sequence has it set. Byte order makes no difference to the test.
        if (word & 0x8080808080808080ULL) return false;
    }
    for (; n > 0; ++p, --n)
        if (static_cast<unsigned char>(*p) >= 0x80) return false;
    return true;
}

// Plain ASCII folds to lower case and has no accents to take off: the common case, kept away from
// the normaliser (and from the locale's character tests) because a keystroke matches every known
// keyword and note.
inline char asciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
// Stand, in a folded text, for a character beyond ASCII: neither meets an ASCII typed text; after
// the first (a letter or digit) no word starts, after the second (anything else) one may.
constexpr char kOtherAlnum = static_cast<char>(0x80);
constexpr char kOtherMark = static_cast<char>(0x81);
// Upper case counts too, because a plain ASCII value reaches the matcher unfolded.
inline bool asciiAlnum(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == kOtherAlnum;
}

// Looks for the typed text at each word start of the value. The typed text must be folded already
// and not empty, since its first character is read at once; matches() sees to both. With "Re:
// Budget" and "bud", position 4 follows a space and its three letters agree, so it matches; "udg"
// fails because position 5 follows a letter.
bool asciiWordPrefixMatches(const std::string& value, const std::string& foldedTyped) {
    const size_t n = foldedTyped.size();
    const char first = foldedTyped[0];
    // Written as a sum so that a value shorter than the typed text ends the loop at once; size
    // minus n would wrap round in the unsigned type.
    for (size_t i = 0; i + n <= value.size(); ++i) {
        if (asciiLower(value[i]) != first || (i > 0 && asciiAlnum(value[i - 1]))) continue;
        size_t j = 1;
        while (j < n && asciiLower(value[i + j]) == foldedTyped[j]) ++j;
        if (j == n) return true;
    }
    return false;
}

// The fold of each code point below U+0300 (the Latin letters with their accented forms), worked
// out once by folded() itself: ASCII as it folds, any other letter or digit as kOtherAlnum, any
// other character as kOtherMark. Folding, taking marks off and decomposing go code point by code
// point, and nothing below U+0300 combines with what stands beside it, so a text of these code
// points folds to the concatenation of their folds.
constexpr char32_t kLatinFoldEnd = 0x300;

const std::array<std::string, kLatinFoldEnd - 0x80>& latinFolds() {
    // Built on the first call and kept for the life of the process. Initialising a local static is
    // thread safe, and the table is only read afterwards.
    static const auto table = [] {
        std::array<std::string, kLatinFoldEnd - 0x80> made;
        for (char32_t c = 0x80; c < kLatinFoldEnd; ++c) {
            std::string utf8;
            icu::UnicodeString(static_cast<UChar32>(c)).toUTF8String(utf8);
            const icu::UnicodeString f = folded(utf8);
            std::string& out = made[c - 0x80];
            for (int32_t i = 0; i < f.length();) {
                const UChar32 d = f.char32At(i);
                out += d < 0x80 ? static_cast<char>(d) : u_isalnum(d) ? kOtherAlnum : kOtherMark;
                i += U16_LENGTH(d);
            }
        }
        return made;
    }();
    return table;
}

// The value folded for an ASCII typed text through latinFolds(); nothing when the value holds a code
// point beyond them (or is not UTF-8), which the full fold then takes.
bool foldLatin(const std::string& value, std::string& out) {
    const auto& folds = latinFolds();
    out.clear();
    for (size_t i = 0; i < value.size();) {
        const auto b = static_cast<unsigned char>(value[i]);
        if (b < 0x80) {
            out += asciiLower(static_cast<char>(b));
            ++i;
            continue;
        }
        // Two-byte sequences reach U+07FF; those below U+0300 start with 0xC2..0xCB.
        if (b < 0xC2 || b > 0xCB || i + 1 >= value.size()) return false;
        const auto next = static_cast<unsigned char>(value[i + 1]);
        if ((next & 0xC0) != 0x80) return false;
        // Five bits of the lead and six of the next byte make the code point: 0xC3 0xA9 gives
        // 0xE9, entry 0x69 of the table. The largest pair let through, 0xCB 0xBF, gives 0x2FF, the
        // last entry, so the index stays in range.
        const char32_t c = (static_cast<char32_t>(b & 0x1F) << 6) | (next & 0x3F);
        out += folds[c - 0x80];
        i += 2;
    }
    return true;
}

}  // namespace

// Folds the typed text once and keeps it as UTF-16 for the full comparison and as UTF-8 for the
// byte-wise one. Whether it is ASCII is judged after folding: "Café" becomes "cafe" and still
// takes the quick road.
PrefixMatcher::PrefixMatcher(const std::string& typed) {
    const icu::UnicodeString f = folded(typed);
    foldedTyped_.assign(f.getBuffer(), static_cast<size_t>(f.length()));
    f.toUTF8String(typed_);
    ascii_ = isASCII(typed_);
}

// Tries the cheapest comparison the two texts allow and falls back to ICU. It writes to the reused
// buffer latinFolded_ although it is const, so one matcher must not serve two threads at the same
// time.
bool PrefixMatcher::matches(const std::string& value) const {
    // Also covers typed text that folds to nothing, such as a lone combining accent. The byte-wise
    // matcher relies on this check.
    if (typed_.empty()) return false;
    // The typed text is already folded: an accented typed text meets plain values on the quick road.
    if (isASCII(value)) return ascii_ && asciiWordPrefixMatches(value, typed_);
    if (ascii_ && foldLatin(value, latinFolded_)) return asciiWordPrefixMatches(latinFolded_, typed_);
    const icu::UnicodeString v = folded(value);
    // A read-only alias of the folded typed text: no copy per value.
    const icu::UnicodeString t(false, foldedTyped_.data(), static_cast<int32_t>(foldedTyped_.size()));
    for (int32_t i = 0; i + t.length() <= v.length(); ++i) {
        // char32At gives the whole character even when i - 1 is the second half of a surrogate
        // pair, so a letter beyond U+FFFF is still seen as a letter.
        const bool wordStart = i == 0 || !u_isalnum(v.char32At(i - 1));
        if (wordStart && v.compare(i, t.length(), t) == 0) return true;
    }
    return false;
}

// Folds the typed text anew on each call. To test many values against one text, keep a
// PrefixMatcher, as SGTSuggestionInput does.
bool wordPrefixMatches(const std::string& value, const std::string& typed) {
    return PrefixMatcher(typed).matches(value);
}

namespace {

const std::shared_ptr<SGTCategory>& hostSuggestionsCategory() {
    // One object shared by the suggesters that keep the base class's suggestionsCategory; renaming
    // or moving it through its setters shows in all of them.
    static const std::shared_ptr<SGTCategory> category = SGTCategory::make("Suggestions", 0);
    return category;
}

}  // namespace

objc::Class SGTCategory::cls() {
    // The local static registers the class on the first call and hands back the same class
    // afterwards. The other cls() functions here work the same way.
    static objc::Class cls =
        objc::ClassBuilder("SGTCategory", "NSObject")
            .instancesAre<SGTCategory>()
            .method("displayName", [](SGTCategory* self) { return self->displayName; })
            .method("setDisplayName:", [](SGTCategory* self, std::string name) { self->displayName = std::move(name); })
            .method("position", [](SGTCategory* self) { return self->position; })
            .method("setPosition:", [](SGTCategory* self, int64_t position) { self->position = position; })
            .method("rawSuggestionShouldCreateToken", [](SGTCategory*) { return false; })
            .method("displayNameForRawSuggestionInMenu:",
                    [](SGTCategory* self, ObjectRef) { return objc::send<std::string>(self, "displayName"); })
            .method("attributeNamesForRawSuggestion", [](SGTCategory*) { return std::vector<std::string>{}; })
            .registerClass();
    return cls;
}

std::shared_ptr<SGTCategory> SGTCategory::make(std::string displayName, int64_t position) {
    // The instance is filled through its fields directly; no init message is sent.
    auto category = objc::createInstance<SGTCategory>(cls());
    category->displayName = std::move(displayName);
    category->position = position;
    return category;
}

objc::Class SGTSuggestion::cls() {
    using S = SGTSuggestion;
    static objc::Class cls =
        objc::ClassBuilder("SGTSuggestion", "NSObject")
            .instancesAre<SGTSuggestion>()
            .method("initWithAttributeNames:displayName:values:additionalAttributes:representedObject:",
                    [](S* self, std::vector<std::string> names, std::string display, std::vector<std::string> values,
                       ns::Dictionary additional, std::any represented) {
                        self->attributeNames = std::move(names);
                        self->displayName = std::move(display);
                        self->values = std::move(values);
                        self->additionalAttributes = std::move(additional);
                        self->representedObject = std::move(represented);
                    })
            .method("attributeNames", [](S* self) { return self->attributeNames; })
            .method("displayName", [](S* self) { return self->displayName; })
            .method("values", [](S* self) { return self->values; })
            .method("additionalAttributes", [](S* self) { return self->additionalAttributes; })
            .method("representedObject", [](S* self) { return self->representedObject; })
            .method("category", [](S* self) { return self->category; })
            .method("setCategory:", [](S* self, ObjectRef category) { self->category = std::move(category); })
            .method("scope", [](S* self) { return self->scope; })
            .method("setScope:", [](S* self, int64_t scope) { self->scope = scope; })
            .method("genius", [](S* self) { return self->genius.lock(); })
            .method("setGenius:", [](S* self, ObjectRef genius) { self->genius = genius; })
            .method("tokenTitle",
                    [](S* self) {
                        // The category is asked by selector, so any object answering displayName
                        // will do. A token without a category has an empty title.
                        return self->category ? objc::send<std::string>(self->category, "displayName") : std::string();
                    })
            .method("_identifier",
                    [](S* self) {
                        // The prefix is fixed text, whatever the token's actual class. With no
                        // attribute names the identifier is just "SGTSuggestion.".
                        return "SGTSuggestion." +
                               (self->attributeNames.empty() ? std::string() : self->attributeNames[0]);
                    })
            .method("queryStringFragment",
                    [](S* self) {
                        return (self->attributeNames.empty() ? std::string("*") : self->attributeNames[0]) + " = \"" +
                               firstValue(self) + "\"cd";
                    })
            .method("propertyListRepresentation",
                    [](S* self) {
                        // The text passed as represented object is the token's first value, or its
                        // display name without one; the token's own representedObject field does
                        // not enter the property list.
                        return objc::send<ns::Value>(SGTQueryGenius::cls(),
                                                     "_propertyListFromSuggestion:identifier:representedObjectAsPlist:",
                                                     ObjectRef(self->shared_from_this()),
                                                     objc::send<std::string>(self, "_identifier"), firstValue(self));
                    })
            .method("displayNameForScope:",
                    [](S* self, int64_t) { return objc::send<std::string>(self, "tokenTitle"); })
            .method("scopes", [](S* self) { return std::vector<int64_t>{self->scope}; })
            .method("_rawQueryString", [](S* self) { return self->rawQueryString; })
            .method("_originalTypedString", [](S* self) { return self->originalTypedString; })
            .registerClass();
    return cls;
}

// Takes the class so that a subclass of SGTSuggestion can be made the same way, and sets the
// fields through the init selector so that its override runs. Category, scope and genius are not
// part of it; the caller sets them afterwards.
ObjectRef SGTSuggestion::make(objc::Class cls, std::vector<std::string> attributeNames, std::string displayName,
                              std::vector<std::string> values, ns::Dictionary additionalAttributes,
                              std::any representedObject) {
    ObjectRef token = objc::class_createInstance(cls);
    objc::send(token, "initWithAttributeNames:displayName:values:additionalAttributes:representedObject:",
               std::move(attributeNames), std::move(displayName), std::move(values), std::move(additionalAttributes),
               std::move(representedObject));
    return token;
}

objc::Class SGTSuggester::cls() {
    static objc::Class cls =
        objc::ClassBuilder("SGTSuggester", "NSObject")
            .instancesAre<SGTSuggester>()
            .method("genius", [](SGTSuggester* self) { return self->genius.lock(); })
            .method("setGenius:", [](SGTSuggester* self, ObjectRef genius) { self->genius = genius; })
            .method("setInput:", [](SGTSuggester*, ObjectRef) {})
            .method("suggestionsCategory", [](SGTSuggester*) { return ObjectRef(hostSuggestionsCategory()); })
            .classMethod("suggestersForMails",
                         [](objc::Class) {
                             // Makes new suggesters on each call, in table order. They have no
                             // genius until one is set on them, as SGTMailQueryGenius::make does.
                             // The base class's own setInput: does nothing, so a subclass that
                             // does not override it offers no tokens.
                             std::vector<ObjectRef> out;
                             for (const auto& kind : kHostKinds)
                                 out.push_back(objc::class_createInstance(hostSuggesterClass(kind)));
                             return out;
                         })
            .registerClass();
    return cls;
}

objc::Class SGTSuggestionInput::cls() {
    using I = SGTSuggestionInput;
    static objc::Class cls = objc::ClassBuilder("SGTSuggestionInput", "NSObject")
                                 .instancesAre<SGTSuggestionInput>()
                                 .method("inputString", [](I* self) { return self->text; })
                                 .method("validatedSuggestionScopes", [](I* self) { return self->scopes; })
                                 .method("matchesValue:withAttributeName:",
                                         [](I* self, std::string value, std::string) {
                                             // The folded text is kept between calls, because a
                                             // suggester may test many values for one input. It is
                                             // rebuilt when the input's text no longer equals the
                                             // text it was made from. The attribute name plays no
                                             // part in the match.
                                             if (!self->matcher || self->matcherText != self->text) {
                                                 self->matcher = PrefixMatcher(self->text);
                                                 self->matcherText = self->text;
                                             }
                                             return self->matcher->matches(value);
                                         })
                                 .method("suggester:didFindSuggestions:",
                                         [](I* self, ObjectRef, std::vector<ObjectRef> found) {
                                             // Appends, so tokens of several suggesters stand in
                                             // the order in which they reported, and duplicates
                                             // stay.
                                             self->found.insert(self->found.end(), found.begin(), found.end());
                                         })
                                 .registerClass();
    return cls;
}

// Each search text gets its own input, with an empty list of found tokens and a matcher built only
// when first asked for.
std::shared_ptr<SGTSuggestionInput> SGTSuggestionInput::make(std::string text, std::vector<int64_t> scopes) {
    auto input = objc::createInstance<SGTSuggestionInput>(cls());
    input->text = std::move(text);
    input->scopes = std::move(scopes);
    return input;
}

objc::Class SGTQueryGenius::cls() {
    using G = SGTQueryGenius;
    static objc::Class cls =
        objc::ClassBuilder("SGTQueryGenius", "NSObject")
            .instancesAre<SGTQueryGenius>()
            .method("_registeredSuggesters", [](G* self) { return self->suggesters; })
            .method("suggestionsForString:",
                    [](G* self, std::string typed, std::vector<int64_t> scopes) {
                        auto input = SGTSuggestionInput::make(std::move(typed), std::move(scopes));
                        // The suggesters are fetched by selector, so an override of
                        // _registeredSuggesters decides who is asked.
                        for (const auto& suggester : objc::send<std::vector<ObjectRef>>(self, "_registeredSuggesters"))
                            objc::send(suggester, "setInput:", ObjectRef(input));
                        // Returns a copy of what has been found by now; a suggester must report
                        // before its setInput: returns to be included. With the three host
                        // suggesters, "bud" gives three tokens: subject, sender, body.
                        return input->found;
                    })
            .classMethod("_propertyListFromSuggestion:identifier:representedObjectAsPlist:",
                         [](objc::Class, ObjectRef suggestion, std::string identifier, std::string represented) {
                             return ns::Value(ns::Dictionary{
                                 {"identifier", ns::Value(identifier)},
                                 {"displayName", ns::Value(objc::send<std::string>(suggestion, "displayName"))},
                                 {"representedObject", ns::Value(represented)}});
                         })
            .registerClass();
    return cls;
}

objc::Class SGTMailQueryGenius::cls() {
    // dealloc: sent when the field lets its genius go; memory itself is the shared pointers'.
    static objc::Class cls = objc::ClassBuilder("SGTMailQueryGenius", SGTQueryGenius::cls())
                                 .method("dealloc", [](SGTQueryGenius*) {})
                                 .registerClass();
    return cls;
}

// The object is an SGTQueryGenius in C++ and an SGTMailQueryGenius only by its runtime class,
// which inherits the query methods.
std::shared_ptr<SGTQueryGenius> SGTMailQueryGenius::make() {
    auto genius = objc::createInstance<SGTQueryGenius>(cls());
    genius->suggesters = objc::send<std::vector<ObjectRef>>(SGTSuggester::cls(), "suggestersForMails");
    // The genius owns its suggesters, while they point back weakly; a strong pointer back would
    // keep both alive for good.
    for (const auto& suggester : genius->suggesters) objc::send(suggester, "setGenius:", ObjectRef(genius));
    return genius;
}

namespace {

mail::CriterionRef criterionForToken(objc::Class helper, const ObjectRef& token) {
    // Goes through the class that received the message, so a subclass or a replaced method also
    // decides the criteria for several tokens.
    return objc::send<mail::CriterionRef>(helper, "criterionForSuggestion:forSavedSearch:", token, false);
}

// Joins the tokens so that all must hold: subject "budget" and sender "anna" become a compound of
// two criteria.
mail::CriterionRef criterionForTokens(objc::Class helper, const std::vector<ObjectRef>& tokens) {
    mail::CriterionList members;
    // A token that yields no criterion is left out and does not fail the whole search.
    for (const auto& token : tokens)
        if (auto c = criterionForToken(helper, token)) members.push_back(c);
    // A single criterion is returned bare, without a compound round it. With none left the result
    // is an empty compound, not null.
    if (members.size() == 1) return members.front();
    auto compound = mail::MFMessageCriterion::make();
    compound->setCriterionType(mail::kCriterionTypeCompound);
    compound->setAllCriteriaMustBeSatisfied(true);
    compound->setName("user criteria");
    compound->setCriteria(members);
    return compound;
}

}  // namespace

objc::Class MailSearchCriteriaHelper::cls() {
    static objc::Class cls =
        objc::ClassBuilder("MailSearchCriteriaHelper", "NSObject")
            .classMethod("criterionForSuggestion:forSavedSearch:",
                         [](objc::Class, ObjectRef token, bool) -> mail::CriterionRef {
                             // A null token or an object that is not an SGTSuggestion ends here
                             // with a null criterion, which criterionForTokens skips.
                             auto* s = dynamic_cast<SGTSuggestion*>(token.get());
                             if (!s || s->attributeNames.empty()) return nullptr;
                             const std::string& attribute = s->attributeNames[0];
                             // Only the first attribute name counts, and any attribute other than
                             // sender or body becomes a subject criterion.
                             const char* identifier = attribute == kAttributeSender ? "From"
                                                      : attribute == kAttributeBody ? "Body"
                                                                                    : "Subject";
                             auto c = mail::MFMessageCriterion::make();
                             c->setCriterionIdentifier(identifier);
                             c->setQualifier(0);
                             c->setExpression(firstValue(s));
                             return c;
                         })
            .classMethod("criterionForSuggestions:scope:inMessageMall:",
                         [](objc::Class self, std::vector<ObjectRef> tokens, int64_t, ObjectRef) {
                             // The three plural selectors do the same conversion and differ in the
                             // host versions they name to requireHostOS: 0 and 9 here, 10 and 11,
                             // then 12. Scope and the further arguments have no influence on the
                             // criterion.
                             mail::requireHostOS("criterionForSuggestions:scope:inMessageMall:", 0, 9);
                             return criterionForTokens(self, tokens);
                         })
            .classMethod("criterionForSuggestions:scope:inMessageMall:shouldShowRecipient:",
                         [](objc::Class self, std::vector<ObjectRef> tokens, int64_t, ObjectRef, bool*) {
                             mail::requireHostOS("criterionForSuggestions:scope:inMessageMall:shouldShowRecipient:", 10,
                                                 11);
                             return criterionForTokens(self, tokens);
                         })
            .classMethod("criterionForSuggestions:scope:inMessageListContentController:shouldShowRecipient:",
                         [](objc::Class self, std::vector<ObjectRef> tokens, int64_t, ObjectRef, bool*) {
                             mail::requireHostOS(
                                 "criterionForSuggestions:scope:inMessageListContentController:shouldShowRecipient:",
                                 12);
                             return criterionForTokens(self, tokens);
                         })
            .registerClass();
    return cls;
}

objc::Class SuggestionsSearchField::cls() {
    using F = SuggestionsSearchField;
    static objc::Class cls =
        objc::ClassBuilder("SuggestionsSearchField", appkit::View::cls())
            .instancesAre<SuggestionsSearchField>()
            .method("genius", [](F* self) -> ObjectRef { return self->genius; })
            .method("stringValue", [](F* self) { return self->text; })
            .method("setStringValue:", [](F* self, std::string text) { self->text = std::move(text); })
            .method("addSuggestion:",
                    [](F* self, ObjectRef token) {
                        // Null tokens are dropped, so the list handed to the criteria helper holds
                        // none from here. Tokens keep the order of adding, and setting the string
                        // value leaves them untouched.
                        if (token) self->tokens.push_back(std::move(token));
                    })
            .method("suggestions", [](F* self) { return self->tokens; })
            .registerClass();
    return cls;
}

// Each field gets a genius of its own and holds it strongly. Suggesters and tokens refer to it
// only weakly, so their genius turns null once the last strong holder lets go.
std::shared_ptr<SuggestionsSearchField> SuggestionsSearchField::make() {
    auto field = objc::createInstance<SuggestionsSearchField>(cls());
    field->genius = SGTMailQueryGenius::make();
    return field;
}

}  // namespace sgt
