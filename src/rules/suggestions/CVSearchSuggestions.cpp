/*
 * Builds the runtime classes behind three kinds of search suggestion and answers the search field
 * while the user types. Each kind is one row of CVSuggestionKinds::kAll, and the method bodies
 * registered here capture a pointer to that row, so a row must outlive the classes made from it.
 * Setting a suggester's input runs findSuggestions, which checks the settings and the field, makes
 * a raw token, matches the stored list and sends the tokens back to the input. A token later
 * rebuilds its query text from the represented object or text stored in it. The suggester's list,
 * guarded by its lock, and the shared categories are the state that outlasts a keystroke.
 */
#include "src/rules/suggestions/CVSearchSuggestions.h"

#include <any>
#include <algorithm>
#include <mutex>

#include "platform/foundation/Value.h"
#include "platform/runtime/ClassBuilder.h"
#include "platform/runtime/Implementation.h"
#include "platform/runtime/Send.h"
#include "platform/suggestions/Suggestions.h"
#include "src/foundation/settings/CVDefaults.h"
#include "src/foundation/settings/CVPluginBundle.h"
#include "src/rules/suggestions/CVSuggestionKinds.h"

namespace {

using ObjectRef = std::shared_ptr<objc::Object>;
using CVSuggestionKinds::Kind;

// A suggester of the plug-in: its list of known values, swapped whole under the lock so that a
// keystroke reads one list while the viewer hands on the next.
class TagSuggester : public sgt::SGTSuggester {
public:
    using SGTSuggester::SGTSuggester;
    // Hands out a counted reference instead of a copy. A caller can go on iterating without the
    // lock after setList has installed another array, because its own reference keeps the old one
    // alive.
    std::shared_ptr<const ns::Array> list() const {
        std::lock_guard guard(lock_);
        return list_;
    }
    // The new array is allocated before the lock is taken, so a reader does not wait for that
    // work. Arrays are replaced and not edited, which is why list() can share them.
    void setList(ns::Array list) {
        auto made = std::make_shared<const ns::Array>(std::move(list));
        std::lock_guard guard(lock_);
        list_ = std::move(made);
    }

private:
    mutable std::mutex lock_;
    // Null until the first setList, so readers have to test it.
    std::shared_ptr<const ns::Array> list_;
};

// The value a token stands for: its represented dictionary's entry, else its first value, else
// what was typed.
std::string tokenValue(sgt::SGTSuggestion* token, const Kind& kind) {
    // The cast succeeds only when the any holds exactly an ns::Value. A listed token holds
    // {"SGTItemMailKeywords": "Budget"} and yields Budget. A raw token holds a category object
    // instead, so the cast gives null, and with no values either the typed text in displayName is
    // used.
    if (const auto* represented = std::any_cast<ns::Value>(&token->representedObject)) {
        const ns::Value v = (*represented)[kind.attribute];
        if (v.isString()) return v.asString();
    }
    return token->values.empty() ? token->displayName : token->values.front();
}

// Registers the token class once under the kind's name and returns the registered class on later
// calls. The lambdas keep the address of the kind, so pass a row of kAll and not a temporary copy.
objc::Class tokenClass(const Kind& kind) {
    if (objc::Class existing = objc::objc_getClass(kind.tokenClass)) return existing;
    const Kind* k = &kind;
    return objc::ClassBuilder(kind.tokenClass, sgt::SGTSuggestion::cls())
        .method("tokenTitle", [k](sgt::SGTSuggestion*) { return std::string(k->title); })
        .method("_identifier", [k](sgt::SGTSuggestion*) { return std::string(k->identifier); })
        .method("displayNameForScope:", [k](sgt::SGTSuggestion*, int64_t) { return std::string(k->title); })
        .method("scopes", [](sgt::SGTSuggestion*) { return std::vector<int64_t>{}; })
        .method("queryStringFragment",
                [k](sgt::SGTSuggestion* self) {
                    // A keyword token for Budget gives kMDItemKeywords = ("Budget"). The value is
                    // read from the token at each call, not fixed at registration.
                    return std::string(k->queryAttribute) + " = (" + CVQuotedQueryValue(tokenValue(self, *k)) + ")";
                })
        .method("propertyListRepresentation",
                [k](sgt::SGTSuggestion* self) {
                    // The host's class method builds the property list. It gets the token, the
                    // kind's identifier and a text such as SGTItemMailKeywords="Budget".
                    return objc::send<ns::Value>(
                        sgt::SGTQueryGenius::cls(), "_propertyListFromSuggestion:identifier:representedObjectAsPlist:",
                        ObjectRef(self->shared_from_this()), std::string(k->identifier),
                        std::string(k->attribute) + "=" + CVQuotedQueryValue(tokenValue(self, *k)));
                })
        .registerClass();
}

// The class of the category that a raw token carries as its represented object. The menu text is
// put together at call time from the localised prefix and the category's displayName, which
// findSuggestions sets to the typed text.
objc::Class rawCategoryClass(const Kind& kind) {
    if (objc::Class existing = objc::objc_getClass(kind.rawCategoryClass)) return existing;
    const Kind* k = &kind;
    return objc::ClassBuilder(kind.rawCategoryClass, sgt::SGTCategory::cls())
        .method("rawSuggestionShouldCreateToken", [](sgt::SGTCategory*) { return true; })
        .method("displayNameForRawSuggestionInMenu:",
                [k](sgt::SGTCategory* self, ObjectRef) {
                    return CVPluginLocalizedString(k->menuKey) + " " + objc::send<std::string>(self, "displayName");
                })
        .method("attributeNamesForRawSuggestion",
                [k](sgt::SGTCategory*) { return std::vector<std::string>{k->rawAttribute}; })
        .registerClass();
}

// The kind's shared category, made once per process.
ObjectRef sharedCategory(const Kind& kind) {
    // call_once makes concurrent first callers wait until all three categories exist, so the array
    // can be read without a lock afterwards.
    static std::once_flag once;
    static ObjectRef categories[3];
    std::call_once(once, [] {
        for (size_t i = 0; i < 3; ++i) {
            const Kind& each = CVSuggestionKinds::kAll[i];
            // The notes row is the one with the raw flag set, so its shared category also answers
            // the raw-suggestion methods. Keywords and projects get a plain host category.
            objc::Class cls = each.sharedCategoryIsRaw ? rawCategoryClass(each) : sgt::SGTCategory::cls();
            auto made = objc::createInstance<sgt::SGTCategory>(cls);
            made->displayName = each.sharedCategoryName;
            categories[i] = made;
        }
    });
    // The index comes from pointer subtraction: for kAll[2] it is 2. A copied Kind would give a
    // meaningless index, so kinds must be passed by reference all the way from kAll.
    return categories[&kind - CVSuggestionKinds::kAll];
}

// The common last step for raw, listed and search tokens. The type put into represented matters:
// tokenValue looks for an ns::Value there and falls back to values or displayName for anything
// else.
ObjectRef makeToken(const Kind& kind, std::string displayName, std::vector<std::string> values, std::any represented,
                    const ObjectRef& genius) {
    ObjectRef made = sgt::SGTSuggestion::make(tokenClass(kind), {kind.attribute}, std::move(displayName),
                                              std::move(values), ns::Dictionary{}, std::move(represented));
    objc::send(made, "setCategory:", sharedCategory(kind));
    objc::send(made, "setGenius:", genius);
    objc::send(made, "setScope:", kind.scope);
    return made;
}

bool contains(const std::vector<int64_t>& scopes, int64_t scope) {
    return std::find(scopes.begin(), scopes.end(), scope) != scopes.end();
}

// Runs on every setInput:. When the kind is disabled, the field already has the stop scope or
// nothing is typed, it returns without sending the input any message. Otherwise the input gets
// exactly one answer, which holds at least the raw token.
void findSuggestions(TagSuggester* self, const Kind& kind, const ObjectRef& input) {
    if (CVDefaults::sharedDefaults().boolForKey(kind.disableSetting)) return;
    // Keywords have a stop scope of 0 and skip this test, so several keyword tokens can stand in
    // one field. A project token, scope 9, ends further project suggestions.
    if (kind.stopScope != 0 &&
        contains(objc::send<std::vector<int64_t>>(input, "validatedSuggestionScopes"), kind.stopScope))
        return;
    const std::string typed = objc::send<std::string>(input, "inputString");
    if (typed.empty()) return;
    // The suggester refers to its genius weakly. Locking once gives all tokens of this answer the
    // same genius, or null if it has gone.
    const ObjectRef genius = self->genius.lock();

    // The typed text itself comes first: it searches by "contains".
    auto raw = objc::createInstance<sgt::SGTCategory>(rawCategoryClass(kind));
    // A new category is made for each keystroke because it carries the typed text. The shared
    // category could not do this without changing tokens already handed out.
    raw->displayName = typed;
    if (auto hostCategory = objc::send<ObjectRef>(self, "suggestionsCategory"))
        raw->position = objc::send<int64_t>(hostCategory, "position");
    std::vector<ObjectRef> found{makeToken(kind, typed, {}, std::any(ObjectRef(raw)), genius)};

    // The concrete class of this suggester, needed because the maker of represented objects is a
    // class method.
    objc::Class suggester = objc::object_getClass(self);
    const std::string attribute(kind.attribute);
    // A keystroke asks the input once per known value: its matcher is looked up once (the method
    // tables do not change under a keystroke); a matcher of another signature is sent the message.
    using Matcher = objc::TypedImp<bool, std::string, std::string>;
    const objc::IMP matcherImp = objc::class_getMethodImplementation(
        objc::object_getClass(input.get()), objc::sel_registerName("matchesValue:withAttributeName:"));
    // The signature is compared before the static_cast, since calling through the wrong function
    // type would be undefined. The pointer refers to what matcherImp holds, so matcherImp must
    // stay in scope for the whole loop.
    const Matcher* matcher = matcherImp && matcherImp->signature() == typeid(bool(std::string, std::string))
                                 ? static_cast<const Matcher*>(matcherImp.get())
                                 : nullptr;
    auto matches = [&](const std::string& value) {
        return matcher ? matcher->call(input.get(), value, attribute)
                       : objc::send<bool>(input, "matchesValue:withAttributeName:", value, attribute);
    };
    const std::string matchKey(kind.matchKey), representedKey("representedObject"), shownKey("displayName");
    // This reference keeps one array alive for the whole loop, so the references taken into its
    // entries stay valid if setList runs meanwhile.
    if (auto list = self->list()) {
        for (const ns::Value& entry : *list) {
            // Keywords and projects match on displayName, notes on representedObject. A note can
            // therefore be found by its full text while the token shows a different display name.
            const ns::Value& matched = entry[matchKey];
            if (!matched.isString()) continue;
            const ns::Value& represented = entry[representedKey];
            if (represented.isNull()) continue;
            if (!matches(matched.asString())) continue;
            // Wraps the value under the kind's attribute name, the form that tokenValue reads back
            // for the query.
            const ns::Value made = objc::send<ns::Value>(suggester, kind.representedMaker, represented.stringValue());
            found.push_back(
                makeToken(kind, entry[shownKey].stringValue(), {matched.asString()}, std::any(made), genius));
        }
    }
    objc::send(input, "suggester:didFindSuggestions:", ObjectRef(self->shared_from_this()), found);
}

// Registers the suggester class once. Its instances are TagSuggester objects, which the method
// bodies need to reach the guarded list. The getter returns a copy, or an empty array when no list
// was set.
objc::Class suggesterClass(const Kind& kind) {
    if (objc::Class existing = objc::objc_getClass(kind.suggesterClass)) return existing;
    const Kind* k = &kind;
    return objc::ClassBuilder(kind.suggesterClass, sgt::SGTSuggester::cls())
        .instancesAre<TagSuggester>()
        .method("setInput:", [k](TagSuggester* self, ObjectRef input) { findSuggestions(self, *k, input); })
        .method(kind.listGetter,
                [](TagSuggester* self) {
                    auto list = self->list();
                    return list ? *list : ns::Array{};
                })
        .method(kind.listSetter, [](TagSuggester* self, ns::Array list) { self->setList(std::move(list)); })
        .classMethod(kind.representedMaker,
                     [k](objc::Class, std::string value) {
                         return ns::Value(ns::Dictionary{{k->attribute, ns::Value(std::move(value))}});
                     })
        .classMethod(kind.categoryMaker, [k](objc::Class) { return sharedCategory(*k); })
        .registerClass();
}

// Builds a token without any typed input or list lookup. It has the shape of a listed token, with
// a value and a represented dictionary, so it does not count as raw text. The suggester class is
// fetched first because its class method makes that dictionary.
ObjectRef searchToken(const Kind& kind, const std::string& text, int64_t scope, const ObjectRef& genius) {
    objc::Class suggester = suggesterClass(kind);
    const ns::Value represented = objc::send<ns::Value>(suggester, kind.representedMaker, text);
    ObjectRef made = makeToken(kind, text, {text}, std::any(represented), genius);
    // Must follow makeToken, which has already set the kind's default scope.
    objc::send(made, "setScope:", scope);
    return made;
}

}  // namespace

namespace CVSuggestionKinds {

objc::Class tokenClassOf(const Kind& kind) { return tokenClass(kind); }
objc::Class rawCategoryClassOf(const Kind& kind) { return rawCategoryClass(kind); }
objc::Class suggesterClassOf(const Kind& kind) { return suggesterClass(kind); }

}  // namespace CVSuggestionKinds

objc::Class CVKeywordSuggestionClass() { return tokenClass(CVSuggestionKinds::kKeyword); }
objc::Class CVProjectSuggestionClass() { return tokenClass(CVSuggestionKinds::kProject); }
objc::Class CVNoteSuggestionClass() { return tokenClass(CVSuggestionKinds::kNotes); }
objc::Class CVKeywordSuggesterClass() { return suggesterClass(CVSuggestionKinds::kKeyword); }
objc::Class CVProjectSuggesterClass() { return suggesterClass(CVSuggestionKinds::kProject); }
objc::Class CVNoteSuggesterClass() { return suggesterClass(CVSuggestionKinds::kNotes); }
objc::Class CVKeywordCategoryClass() { return rawCategoryClass(CVSuggestionKinds::kKeyword); }
objc::Class CVProjectCategoryClass() { return rawCategoryClass(CVSuggestionKinds::kProject); }
objc::Class CVNoteCategoryClass() { return rawCategoryClass(CVSuggestionKinds::kNotes); }

ObjectRef CVKeywordSearchToken(const std::string& keyword, int64_t scope, const ObjectRef& genius) {
    return searchToken(CVSuggestionKinds::kKeyword, keyword, scope, genius);
}

ObjectRef CVProjectSearchToken(const std::string& project, int64_t scope, const ObjectRef& genius) {
    return searchToken(CVSuggestionKinds::kProject, project, scope, genius);
}

// Works byte by byte, which is sound for UTF-8 because quote and backslash bytes do not occur
// inside a longer character. The text a"b\c becomes "a\"b\\c", and an empty text becomes a pair of
// quotes.
std::string CVQuotedQueryValue(const std::string& text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}
