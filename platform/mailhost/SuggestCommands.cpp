/*
 * Answers two control commands about the toolbar's search field: what it suggests for a typed
 * text, and which messages a list of tokens finds. Both fetch the field, have the viewer refresh
 * its suggestion keywords, and only then ask the genius for suggestions. A token search turns each
 * JSON entry into one suggestion the genius offers, handing the scopes of earlier picks along when
 * it looks up later ones. The picked tokens become one criterion, the library runs it, and the
 * viewer's list shows the result.
 */
#include "platform/mailhost/SuggestCommands.h"

#include <any>

#include "platform/foundation/Json.h"
#include "platform/foundation/RunLoop.h"
#include "platform/mail/HostOS.h"
#include "platform/mail/IdleWaiters.h"
#include "platform/mail/MCMessage.h"
#include "platform/mail/MFCriterion.h"
#include "platform/mail/MFLibrary.h"
#include "platform/mail/MessageViewer.h"
#include "platform/mailhost/ViewerCommands.h"
#include "platform/mailhost/SearchFieldCommands.h"
#include "platform/runtime/Send.h"
#include "platform/suggestions/Suggestions.h"

namespace mailhost {

namespace {

using ObjectRef = std::shared_ptr<objc::Object>;

// The category a raw token stands for, when the token is the typed text itself.
ObjectRef rawCategoryOf(const ObjectRef& token) {
    // Null at any stage means "not raw": the cast gives null for a null token or another class,
    // and the pointer form of any_cast gives null instead of throwing when representedObject holds
    // some other type.
    auto* s = dynamic_cast<sgt::SGTSuggestion*>(token.get());
    const auto* category = s ? std::any_cast<ObjectRef>(&s->representedObject) : nullptr;
    // The selector is looked up before it is sent, so a category without it counts as a listed
    // value and not as an error.
    if (!category || !*category || !objc::respondsToSelector(*category, "rawSuggestionShouldCreateToken") ||
        !objc::send<bool>(*category, "rawSuggestionShouldCreateToken"))
        return nullptr;
    return *category;
}

// The field's genius with the plug-in's lists as the tag database has them now: the viewer
// refreshes them and the refresh is waited for, as when a search begins.
ObjectRef geniusForSearch(const std::shared_ptr<sgt::SuggestionsSearchField>& field) {
    // A viewer without this method, as when nothing has added it, skips the refresh and the genius
    // answers from the lists it has.
    if (auto viewer = hostViewer(); viewer && objc::respondsToSelector(viewer, "_asyncUpdateSuggestionKeywords:")) {
        objc::send(viewer, "_asyncUpdateSuggestionKeywords:", ns::Value());
        // The refresh is asynchronous. Without both waits the genius could be asked while its
        // lists are still the old ones.
        mail::runIdleWaiters();
        ns::RunLoop::main().runUntilIdle();
    }
    return objc::send<ObjectRef>(field, "genius");
}

// Asks the genius for suggestions as if the text were typed after the tokens already in the field
// and those in chosen. One scope is passed for each such token, repeats included: one token in the
// field and two chosen give three scopes.
std::vector<ObjectRef> suggestionsFor(const std::shared_ptr<sgt::SuggestionsSearchField>& field,
                                      const ObjectRef& genius, const std::string& typed,
                                      const std::vector<ObjectRef>& chosen) {
    std::vector<int64_t> scopes;
    for (const auto& token : objc::send<std::vector<ObjectRef>>(field, "suggestions"))
        scopes.push_back(objc::send<int64_t>(token, "scope"));
    // Chosen tokens are never put into the field, so their scopes have to be added here for the
    // genius to take them into account.
    for (const auto& token : chosen) scopes.push_back(objc::send<int64_t>(token, "scope"));
    return objc::send<std::vector<ObjectRef>>(genius, "suggestionsForString:", typed, scopes);
}

const char* kNoField = "no search field shown (select a mailbox first)";

CommandResult suggest(const CommandLine& command) {
    std::string error;
    auto typed = command.string(1, &error);
    if (!typed) return CommandResult::failure("usage: suggest \"<typed>\"");
    if (command.size() > 2) return CommandResult::failure("unexpected \"" + command.rest(1) + "\"");
    auto field = toolbarSearchField();
    if (!field) return CommandResult::failure(kNoField);
    ObjectRef genius = geniusForSearch(field);
    if (!genius) return CommandResult::failure("the search field has no genius");
    // The text goes into the field only after the checks have passed, so a refused command leaves
    // the field's text as it was. A token search does not touch that text.
    objc::send(field, "setStringValue:", *typed);
    ns::Array listed;
    // The same tokens are answered twice: listed keeps the genius's order across categories, while
    // menu gathers the lines under each category's display name. Tokens without a category share
    // the empty heading.
    ns::Dictionary menu;  // what the menu shows, per category
    for (const auto& token : suggestionsFor(field, genius, *typed, {})) {
        ObjectRef category = objc::send<ObjectRef>(token, "category");
        ObjectRef raw = rawCategoryOf(token);
        const std::string heading = category ? objc::send<std::string>(category, "displayName") : "";
        ns::Value& lines = menu[heading];
        // Indexing the dictionary has just created an empty value for a new heading; it becomes an
        // array before the first line is pushed.
        if (!lines.isArray()) lines = ns::Value(ns::Array{});
        // A raw token's menu line comes from its category, not from its own display name, so the
        // two can differ; the "menu" key below repeats that line for raw tokens only.
        lines.mutableArray()->push_back(
            ns::Value(raw ? objc::send<std::string>(raw, "displayNameForRawSuggestionInMenu:", ObjectRef())
                          : objc::send<std::string>(token, "displayName")));
        ns::Dictionary d{{"title", ns::Value(objc::send<std::string>(token, "tokenTitle"))},
                         {"name", ns::Value(objc::send<std::string>(token, "displayName"))},
                         {"category", ns::Value(heading)},
                         {"query", ns::Value(objc::send<std::string>(token, "queryStringFragment"))},
                         {"raw", ns::Value(raw != nullptr)}};
        if (raw) d["menu"] = ns::Value(objc::send<std::string>(raw, "displayNameForRawSuggestionInMenu:", ObjectRef()));
        listed.push_back(ns::Value(std::move(d)));
    }
    return CommandResult::success(ns::Value(ns::Dictionary{{"typed", ns::Value(*typed)},
                                                           {"menu", ns::Value(std::move(menu))},
                                                           {"suggestions", ns::Value(std::move(listed))}}));
}

// Ties the key used in the JSON to the tokenTitle that suggestions carry. The two need not match:
// "body" finds tokens titled "Message".
struct TokenKind {
    const char* key;
    const char* title;
    bool tag;  // the plug-in's: listed values besides the typed text
};
const TokenKind kTokenKinds[] = {{"keyword", "Keyword", true}, {"project", "Project", true},
                                 {"notes", "Notes", true},     {"subject", "Subject", false},
                                 {"from", "From", false},      {"body", "Message", false}};

// The token a person picks from the suggestions for one entry of the list.
ObjectRef pickToken(const std::shared_ptr<sgt::SuggestionsSearchField>& field, const ObjectRef& genius,
                    const ns::Value& entry, const std::vector<ObjectRef>& chosen, std::string* error) {
    if (!entry.isDictionary()) {
        *error = "a token is an object such as {\"keyword\": \"Work\"}: " + ns::toJSON(entry);
        return nullptr;
    }
    const TokenKind* kind = nullptr;
    std::string text;
    bool typed = false;
    // Keys may come in either order, so "typed" is only noted here and applied after the loop. A
    // "typed" that is not a boolean falls through to the lookup, matches no kind and is refused.
    for (const auto& [key, value] : entry.asDictionary()) {
        if (key == "typed" && value.isBool()) {
            typed = value.boolValue();
            continue;
        }
        const TokenKind* found = nullptr;
        for (const TokenKind& k : kTokenKinds)
            if (key == k.key) found = &k;
        // The test on kind refuses a second kind in one entry: {"from": "Ann", "subject": "Hi"}
        // fails at its second key.
        if (!found || kind || !value.isString() || value.asString().empty()) {
            *error =
                "a token names one of keyword, project, notes, subject, from, body with a text: " + ns::toJSON(entry);
            return nullptr;
        }
        kind = found;
        text = value.asString();
    }
    if (!kind) {
        *error = "a token names one of keyword, project, notes, subject, from, body: " + ns::toJSON(entry);
        return nullptr;
    }
    // The host's own kinds have no listed values to choose from, so they count as typed even if
    // the entry says "typed": false.
    if (!kind->tag) typed = true;
    for (const auto& token : suggestionsFor(field, genius, text, chosen)) {
        if (objc::send<std::string>(token, "tokenTitle") != kind->title) continue;
        // With {"project": "Apollo"}, typed is false: the raw project token is passed over, and
        // the listed one whose display name is exactly "Apollo" is taken. With "typed": true the
        // raw token is taken, whatever its display name. For the host's kinds raw is set to true,
        // so the title alone decides.
        const bool raw = !kind->tag || rawCategoryOf(token) != nullptr;
        if (raw != typed || (!typed && objc::send<std::string>(token, "displayName") != text)) continue;
        // The token keeps the text it was picked for, as it would after real typing; this must
        // happen before the criterion is made from it.
        if (auto* s = dynamic_cast<sgt::SGTSuggestion*>(token.get())) s->originalTypedString = text;
        return token;
    }
    *error = std::string("no ") + kind->key + (typed ? " token for the typed text \"" : " suggestion \"") + text +
             "\" is offered";
    return nullptr;
}

// The helper's selector differs between systems, so the minor version picks it: 12 and up take the
// first, below 10 the second, and 10 and 11 the last. shouldShowRecipient: is an out parameter
// whose answer is not used here.
mail::CriterionRef criterionForTokens(const std::vector<ObjectRef>& tokens) {
    objc::Class helper = sgt::MailSearchCriteriaHelper::cls();
    bool showRecipient = false;
    const int minor = mail::hostOSMinorVersion();
    if (minor >= 12)
        return objc::send<mail::CriterionRef>(
            helper, "criterionForSuggestions:scope:inMessageListContentController:shouldShowRecipient:", tokens,
            int64_t{0}, ObjectRef(), &showRecipient);
    if (minor < 10)
        return objc::send<mail::CriterionRef>(helper, "criterionForSuggestions:scope:inMessageMall:", tokens,
                                              int64_t{0}, ObjectRef());
    return objc::send<mail::CriterionRef>(helper,
                                          "criterionForSuggestions:scope:inMessageMall:shouldShowRecipient:", tokens,
                                          int64_t{0}, ObjectRef(), &showRecipient);
}

// Checks the JSON before it touches the field. If one entry cannot be picked, the command fails
// before any search, and the viewer's list stays as it was.
CommandResult searchTokens(const CommandLine& command) {
    static const char* const kUsage = "usage: search tokens <JSON list of tokens>";
    const std::string text = command.rest(1);
    if (text.empty()) return CommandResult::failure(kUsage);
    ns::Error parseError;
    auto list = ns::parseJSON(text, &parseError);
    const std::string takes = "; search tokens takes a JSON list of one or more tokens, as [{\"keyword\": \"Work\"}]";
    if (!list) return CommandResult::failure("not JSON: " + text + takes);
    if (!list->isArray()) return CommandResult::failure(text + " is no list" + takes);
    if (list->asArray().empty()) return CommandResult::failure("the list of tokens is empty" + takes);
    auto field = toolbarSearchField();
    if (!field) return CommandResult::failure(kNoField);
    ObjectRef genius = geniusForSearch(field);
    if (!genius) return CommandResult::failure("the search field has no genius");
    std::vector<ObjectRef> tokens;
    for (const ns::Value& entry : list->asArray()) {
        std::string error;
        // The tokens picked so far go in as chosen, so the order of the list can matter: a later
        // entry is offered only what the genius allows beside the earlier ones.
        ObjectRef token = pickToken(field, genius, entry, tokens, &error);
        if (!token) return CommandResult::failure(error);
        tokens.push_back(std::move(token));
    }
    auto criterion = criterionForTokens(tokens);
    if (!criterion) return CommandResult::failure("the tokens make no criterion");
    ns::Array found;
    const auto messages = objc::send<mail::MessageList>(
        mail::MFLibrary::cls(), "messagesMatchingCriterion:options:searchType:", criterion, int64_t{0}, int64_t{2});
    for (const auto& m : messages) {
        if (!m) continue;
        // A message without a libraryID is still reported, with id 0.
        const int64_t id =
            objc::respondsToSelector(m, "libraryID") ? static_cast<int64_t>(objc::send<uint64_t>(m, "libraryID")) : 0;
        found.emplace_back(ns::Dictionary{{"id", ns::Value(id)}, {"subject", ns::Value(m->subject())}});
    }
    // As the search field does: the viewer's list shows what was found.
    showFoundMessages(messages);
    return CommandResult::success(
        ns::Value(ns::Dictionary{{"criterion", ns::Value(mail::MFCriterion::dictionaryRepresentation(criterion))},
                                 {"messages", ns::Value(std::move(found))}}));
}

}  // namespace

void addSuggestCommands(CommandRegistry& commands) {
    // The suggested tag values, and the messages the tokens find, are read from the tag database's rows:
    // while it holds less than it will, that is the answer. Both stand on its lists (the field's
    // genius is refreshed first), so they are refused before they wait for a refresh.
    commands.add("suggest", "suggest \"<typed>\"", answeringFromStores(afterCommits(suggest), true));
    // The form is found by two words, so index 0 is "search" and index 1 is "tokens", and rest(1)
    // in searchTokens is the JSON text after them.
    commands.addForm("search", "tokens", "search tokens <JSON list of tokens>",
                     answeringFromStores(afterCommits(searchTokens), true));
}

}  // namespace mailhost
