#include "src/rules/suggestions/CVSearchSuggestions.h"

#include <any>

#include "platform/foundation/Value.h"
#include "platform/runtime/ClassBuilder.h"
#include "platform/runtime/Send.h"
#include "platform/suggestions/Suggestions.h"

namespace {

using ObjectRef = std::shared_ptr<objc::Object>;

struct TokenKind {
    const char* tokenClass;
    const char* suggesterClass;
    const char* attribute;
    const char* title;
    const char* identifier;
    const char* queryAttribute;
    const char* categoryName;
    const char* representedMaker;
    const char* categoryMaker;
};

const TokenKind kKeyword{"SGTCorvaneKeywordSuggestion",
                         "SGTKeywordSuggester",
                         kCVKeywordTokenAttribute,
                         "Keyword",
                         "quenbry.Corvane.keyword",
                         "kMDItemKeywords",
                         "Keywords",
                         "representedObjectForMailKeywordRepresentedObject:",
                         "keywordsCategory"};
const TokenKind kProject{"SGTCorvaneProjectSuggestion",
                         "SGTProjectSuggester",
                         kCVProjectTokenAttribute,
                         "Project",
                         "quenbry.Corvane.project",
                         "kMDItemProjects",
                         "Projects",
                         "representedObjectForMailProjectRepresentedObject:",
                         "projectsCategory"};

// The value a token stands for: its represented dictionary's entry, else its first value.
std::string tokenValue(sgt::SGTSuggestion* token, const TokenKind& kind) {
    if (const auto* represented = std::any_cast<ns::Value>(&token->representedObject)) {
        const ns::Value v = (*represented)[kind.attribute];
        if (v.isString()) return v.asString();
    }
    return token->values.empty() ? token->displayName : token->values.front();
}

objc::Class tokenClass(const TokenKind& kind) {
    if (objc::Class existing = objc::objc_getClass(kind.tokenClass)) return existing;
    const TokenKind* k = &kind;
    return objc::ClassBuilder(kind.tokenClass, sgt::SGTSuggestion::cls())
        .method("tokenTitle", [k](sgt::SGTSuggestion*) { return std::string(k->title); })
        .method("_identifier", [k](sgt::SGTSuggestion*) { return std::string(k->identifier); })
        .method("displayNameForScope:", [k](sgt::SGTSuggestion*, int64_t) { return std::string(k->title); })
        .method("scopes", [](sgt::SGTSuggestion*) { return std::vector<int64_t>{}; })
        .method("queryStringFragment",
                [k](sgt::SGTSuggestion* self) {
                    return std::string(k->queryAttribute) + " = (" + CVQuotedQueryValue(tokenValue(self, *k)) + ")";
                })
        .method("propertyListRepresentation",
                [k](sgt::SGTSuggestion* self) {
                    return objc::send<ns::Value>(
                        sgt::SGTQueryGenius::cls(), "_propertyListFromSuggestion:identifier:representedObjectAsPlist:",
                        ObjectRef(self->shared_from_this()), std::string(k->identifier),
                        std::string(k->attribute) + "=" + CVQuotedQueryValue(tokenValue(self, *k)));
                })
        .registerClass();
}

objc::Class suggesterClass(const TokenKind& kind) {
    if (objc::Class existing = objc::objc_getClass(kind.suggesterClass)) return existing;
    const TokenKind* k = &kind;
    return objc::ClassBuilder(kind.suggesterClass, sgt::SGTSuggester::cls())
        .classMethod(kind.representedMaker,
                     [k](objc::Class, std::string value) {
                         return ns::Value(ns::Dictionary{{k->attribute, ns::Value(std::move(value))}});
                     })
        .classMethod(
            kind.categoryMaker,
            [k](objc::Class) -> ObjectRef {
                // One shared category per kind for the life of the process.
                static std::shared_ptr<sgt::SGTCategory> keywords = sgt::SGTCategory::make(kKeyword.categoryName);
                static std::shared_ptr<sgt::SGTCategory> projects = sgt::SGTCategory::make(kProject.categoryName);
                return k == &kKeyword ? keywords : projects;
            })
        .registerClass();
}

ObjectRef searchToken(const TokenKind& kind, objc::Class token, objc::Class suggester, const std::string& text,
                      int64_t scope, const ObjectRef& genius) {
    const ns::Value represented = objc::send<ns::Value>(suggester, kind.representedMaker, text);
    ObjectRef made =
        sgt::SGTSuggestion::make(token, {kind.attribute}, text, {text}, ns::Dictionary{}, std::any(represented));
    objc::send(made, "setCategory:", objc::send<ObjectRef>(suggester, kind.categoryMaker));
    objc::send(made, "setScope:", scope);
    objc::send(made, "setGenius:", genius);
    return made;
}

}  // namespace

objc::Class CVKeywordSuggestionClass() {
    static objc::Class cls = tokenClass(kKeyword);
    return cls;
}
objc::Class CVProjectSuggestionClass() {
    static objc::Class cls = tokenClass(kProject);
    return cls;
}
objc::Class CVKeywordSuggesterClass() {
    static objc::Class cls = suggesterClass(kKeyword);
    return cls;
}
objc::Class CVProjectSuggesterClass() {
    static objc::Class cls = suggesterClass(kProject);
    return cls;
}

ObjectRef CVKeywordSearchToken(const std::string& keyword, int64_t scope, const ObjectRef& genius) {
    return searchToken(kKeyword, CVKeywordSuggestionClass(), CVKeywordSuggesterClass(), keyword, scope, genius);
}

ObjectRef CVProjectSearchToken(const std::string& project, int64_t scope, const ObjectRef& genius) {
    return searchToken(kProject, CVProjectSuggestionClass(), CVProjectSuggesterClass(), project, scope, genius);
}

std::string CVQuotedQueryValue(const std::string& text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}
