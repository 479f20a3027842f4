#pragma once
// The host's Suggestions framework as runtime classes: the search field's suggestions while the
// user types, the tokens they become, and the query genius that asks its suggesters for them.
// Every method is dispatched by selector, so subclasses and replacements change what callers get.
//
//   SGTCategory          displayName / setDisplayName: (string); position / setPosition: (int64);
//                        rawSuggestionShouldCreateToken → bool (NO); displayNameForRawSuggestionInMenu:
//                        (ObjectRef input) → string (the display name); attributeNamesForRawSuggestion
//                        → vector<string> (none)
//   SGTSuggestion        initWithAttributeNames:displayName:values:additionalAttributes:representedObject:
//                        (vector<string>, string, vector<string>, ns::Dictionary, std::any);
//                        attributeNames, displayName, values, additionalAttributes, representedObject
//                        (std::any: a dictionary as ns::Value, or a category as ObjectRef, or empty);
//                        category / setCategory: (ObjectRef); scope / setScope: (int64); genius /
//                        setGenius: (ObjectRef, not owned); tokenTitle → string; _identifier → string;
//                        queryStringFragment → string; propertyListRepresentation → ns::Value;
//                        displayNameForScope: (int64) → string; scopes → vector<int64_t>;
//                        _rawQueryString / _originalTypedString → optional<string>
//   SGTSuggester         genius / setGenius: (ObjectRef, not owned); setInput: (ObjectRef input):
//                        finds suggestions and hands them to the input; suggestionsCategory →
//                        ObjectRef: the framework's own category ("Suggestions"); +suggestersForMails →
//                        vector<ObjectRef>: new subject, sender and body suggesters
//   SGTSuggestionInput   inputString → string; validatedSuggestionScopes → vector<int64_t> (the scopes
//                        of the tokens already in the field); matchesValue:withAttributeName:
//                        (string, string) → bool: a word of the value starts with the typed text,
//                        case and diacritics ignored; suggester:didFindSuggestions: (ObjectRef,
//                        vector<ObjectRef>) collects them in order
//   SGTQueryGenius       _registeredSuggesters → vector<ObjectRef>; suggestionsForString: (string,
//                        vector<int64_t> scopes) → vector<ObjectRef>: every suggester's findings in
//                        suggester order; +_propertyListFromSuggestion:identifier:representedObjectAsPlist:
//                        (ObjectRef, string, string) → ns::Value {"identifier", "displayName",
//                        "representedObject"}
//   SGTMailQueryGenius   a query genius whose suggesters are +[SGTSuggester suggestersForMails];
//                        dealloc (sent by whoever lets the genius go)
//   MailSearchCriteriaHelper  +criterionForSuggestion:forSavedSearch: (ObjectRef, bool) →
//                        CriterionRef: subject, sender and body tokens as "contains" leaves;
//                        +criterionForSuggestions:scope:inMessageMall: (vector<ObjectRef>, int64,
//                        ObjectRef) up to 10.9, …inMessageMall:shouldShowRecipient: (…, bool*) on
//                        10.10 and 10.11, …inMessageListContentController:shouldShowRecipient: from
//                        10.12 → CriterionRef: one token's criterion, or an all-of compound (type 26,
//                        "user criteria") of each token's
//   SuggestionsSearchField (a view)  genius → ObjectRef; stringValue / setStringValue: (string);
//                        addSuggestion: (ObjectRef): the token joins the field's tokens;
//                        suggestions → vector<ObjectRef>: the tokens in order
#include <any>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/appkit/View.h"
#include "platform/foundation/Value.h"
#include "platform/runtime/Runtime.h"

namespace sgt {

using ObjectRef = std::shared_ptr<objc::Object>;

// Host token attributes and scopes of the three host suggesters.
inline constexpr const char* kAttributeSubject = "SGTItemMailSubject";
inline constexpr const char* kAttributeSender = "SGTItemMailSender";
inline constexpr const char* kAttributeBody = "SGTItemMailBody";
inline constexpr int64_t kScopeSubject = 2;
inline constexpr int64_t kScopeSender = 3;
inline constexpr int64_t kScopeBody = 4;

// One typed text matched against many values as wordPrefixMatches does (below). One thread at a
// time (it keeps a buffer for the values it folds).
class PrefixMatcher {
public:
    explicit PrefixMatcher(const std::string& typed);
    bool matches(const std::string& value) const;

private:
    std::u16string foldedTyped_;  // case folded, accents taken off
    std::string typed_;           // the same in UTF-8
    bool ascii_ = true;
    mutable std::string latinFolded_;  // the last value folded without the full fold
};

class SGTCategory : public objc::Object {
public:
    static objc::Class cls();
    static std::shared_ptr<SGTCategory> make(std::string displayName, int64_t position = 0);
    explicit SGTCategory(objc::Class cls) : Object(cls) {}
    std::string displayName;
    int64_t position = 0;
};

class SGTSuggestion : public objc::Object {
public:
    static objc::Class cls();
    explicit SGTSuggestion(objc::Class cls) : Object(cls) {}
    // A new token of the class through the initialiser.
    static ObjectRef make(objc::Class cls, std::vector<std::string> attributeNames, std::string displayName,
                          std::vector<std::string> values, ns::Dictionary additionalAttributes,
                          std::any representedObject);
    std::vector<std::string> attributeNames;
    std::string displayName;
    std::vector<std::string> values;
    ns::Dictionary additionalAttributes;
    std::any representedObject;
    ObjectRef category;
    int64_t scope = 0;
    std::weak_ptr<objc::Object> genius;
    std::optional<std::string> rawQueryString, originalTypedString;
};

class SGTSuggester : public objc::Object {
public:
    static objc::Class cls();
    explicit SGTSuggester(objc::Class cls) : Object(cls) {}
    std::weak_ptr<objc::Object> genius;
};

class SGTSuggestionInput : public objc::Object {
public:
    static objc::Class cls();
    static std::shared_ptr<SGTSuggestionInput> make(std::string text, std::vector<int64_t> scopes = {});
    explicit SGTSuggestionInput(objc::Class cls) : Object(cls) {}
    std::string text;
    std::vector<int64_t> scopes;
    std::vector<ObjectRef> found;
    // The matcher of `text`, made on the first match.
    std::optional<PrefixMatcher> matcher;
    std::string matcherText;
};

class SGTQueryGenius : public objc::Object {
public:
    static objc::Class cls();
    explicit SGTQueryGenius(objc::Class cls) : Object(cls) {}
    std::vector<ObjectRef> suggesters;
};

struct SGTMailQueryGenius {
    static objc::Class cls();
    // A new genius with the mail suggesters registered.
    static std::shared_ptr<SGTQueryGenius> make();
};

struct MailSearchCriteriaHelper {
    static objc::Class cls();
};

class SuggestionsSearchField : public appkit::View {
public:
    static objc::Class cls();
    static std::shared_ptr<SuggestionsSearchField> make();
    explicit SuggestionsSearchField(objc::Class cls) : appkit::View(cls) {}
    std::shared_ptr<SGTQueryGenius> genius;
    std::string text;
    std::vector<ObjectRef> tokens;
};

// Whether a word of `value` starts with `typed`, case and diacritics ignored (ICU); an empty typed
// text matches nothing.
bool wordPrefixMatches(const std::string& value, const std::string& typed);

}  // namespace sgt
