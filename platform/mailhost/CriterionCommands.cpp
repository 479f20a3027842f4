/*
 * Answers text commands about mailboxes, smart mailboxes, rules, unread counts and criterion
 * searches, with JSON results or a failure text. addCriterionCommands registers the handlers; a
 * handler checks its tokens, parses trailing JSON where it takes some, and calls the mail layer
 * through C++ methods or Objective-C selectors. Abilities that come from the plug-in are probed
 * before they are used, so that their absence gives a fallback value or a plain failure. A change
 * to smart mailboxes or rules takes the current list, checks the request, hands the changed list
 * back and writes it to disk. pluginMailboxAt, smartMailboxNamed and changeSmartMailbox are
 * callable from other code as well and share the lookup and name-comparison helpers used here.
 */
#include "platform/mailhost/CriterionCommands.h"

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>

#include "platform/foundation/CharacterSet.h"
#include "platform/foundation/Json.h"
#include "platform/foundation/StringCompare.h"
#include "platform/foundation/PropertyList.h"
#include "platform/foundation/RunLoop.h"
#include "platform/mail/SmartMailboxUnreadCounts.h"
#include "platform/mail/IdleWaiters.h"
#include "platform/mail/MFCriterion.h"
#include "platform/mail/MCMessage.h"
#include "platform/mail/MFLibrary.h"
#include "platform/mail/MFMailbox.h"
#include "platform/mail/SmartMailboxes.h"
#include "platform/mail/MFLibraryDatabase.h"
#include "platform/mail/MessageRouterRules.h"
#include "platform/foundation/UUID.h"
#include "platform/mailhost/ControlCommands.h"
#include "platform/mailhost/NearNames.h"

namespace mailhost {

namespace {

// `from` is the index of the first surplus token. rest() gives the text after a token, hence the
// step back by one: for `mailbox "x" y`, unexpected(command, 2) quotes rest(1), which is `y`.
// `from` must be at least 1, as 0 would wrap round in size_t.
CommandResult unexpected(const CommandLine& command, size_t from) {
    return CommandResult::failure("unexpected \"" + command.rest(from - 1) + "\"");
}

// Sends the selector only to a receiver that is there and implements it. nullopt means nobody
// could answer, which differs from an answer of false or 0; callers either supply a default with
// value_or or report that the plug-in is not installed. R has to be named at the call, since no
// argument lets it be deduced.
template <class R, class Receiver, class... A>
std::optional<R> askIfAnswered(const Receiver& receiver, const char* selector, A... args) {
    if (!receiver || !objc::respondsToSelector(receiver, selector)) return std::nullopt;
    return objc::send<R>(receiver, selector, args...);
}

// The text after token `from` as JSON, or nullopt with *error.
std::optional<ns::Value> jsonAfter(const CommandLine& command, size_t from, std::string* error) {
    // `from` is the last token before the JSON, not the first token of it: `tag query {...}`
    // passes 1.
    const std::string text = command.rest(from);
    if (text.empty()) {
        *error = "a JSON value is missing";
        return std::nullopt;
    }
    ns::Error parseError;
    // Read whole: a text holding U+0000 left out would leave a list or criterion other than the one
    // given (a keyword list read as empty).
    auto value = ns::parseJSONKeepingNul(text, &parseError);
    // There is no return here: the value is already nullopt, the NUL test below skips it, and the
    // last return hands it on with the error set.
    if (!value) *error = "not JSON: " + text;
    if (value && ns::holdsNul(*value)) {
        *error = "the JSON holds a text with U+0000 (NUL), which no rule, criterion or mailbox takes";
        return std::nullopt;
    }
    return value;
}

// Gets its answer from the criterion object itself, by the array it returns for its own query,
// whereas `search` goes through the library.
CommandResult tagQuery(const CommandLine& command) {
    std::string error;
    if (!command.keyword(1, "query", &error)) return CommandResult::failure(error);
    auto json = jsonAfter(command, 1, &error);
    if (!json) return CommandResult::failure(error);
    auto criterion = mail::MFCriterion::criterionWithDictionary(*json, &error);
    if (!criterion) return CommandResult::failure("not a criterion: " + error);
    // Two different refusals hang on this optional: nullopt means the criterion class lacks the
    // selector, so the plug-in is not there, and false means the plug-in is there but the
    // criterion is of another kind.
    auto isTag = askIfAnswered<bool>(criterion, "isCorvaneCriterion");
    if (!isTag) return CommandResult::failure("tag criteria are not installed");
    if (!*isTag)
        return CommandResult::failure("not a tag criterion: " + mail::MFCriterion::debugDescription(criterion));
    const ns::Value ids = objc::send<ns::Value>(criterion, "cvMessageIndexArrayForCorvaneSQLQuery");
    // The tag database gives no set where no row matches (a keyword no message holds); a read it could
    // not make is the stores' failure, answered by the watch around this command.
    return CommandResult::success(ids.isNull() ? ns::Value(ns::Array{}) : ids);
}

// "search <criterion JSON> [log]": the messages the library's search finds (the plug-in's hook
// answers tag criteria), with the evaluation's log lines when asked.
CommandResult search(const CommandLine& command) {
    // Everything after the word `search`, including a closing `log`, which is cut off further down
    // before the text is parsed.
    std::string text = command.rest(0);
    bool withLog = false;
    // `log` counts as the option only as an unquoted last word with something between it and
    // `search`. `search log` has two tokens, so `log` is then taken as the criterion text and
    // refused as not JSON.
    if (command.size() > 2 && command[command.size() - 1].kind == CommandToken::Kind::Word &&
        command[command.size() - 1].text == "log") {
        withLog = true;
        // rfind cuts at the last occurrence, which is the option word itself, so a "log" inside
        // the criterion survives: `{"a":"log"} log` leaves `{"a":"log"} `.
        text = text.substr(0, text.rfind("log"));
    }
    if (text.find_first_not_of(" \t") == std::string::npos) return CommandResult::failure("a criterion is missing");
    ns::Error parseError;
    // jsonAfter cannot serve here, because it would parse the rest of the line with the `log`
    // option still on it.
    auto json = ns::parseJSONKeepingNul(text, &parseError);
    if (!json) return CommandResult::failure("not JSON: " + text);
    if (ns::holdsNul(*json))
        return CommandResult::failure("the JSON holds a text with U+0000 (NUL), which no criterion takes");
    std::string error;
    auto criterion = mail::MFCriterion::criterionWithDictionary(*json, &error);
    if (!criterion) return CommandResult::failure("not a criterion: " + error);
    // Judged as a smart mailbox's or a rule's criterion is: an empty list must mean nothing matched.
    if (auto why = mail::scriptedCriterionError(criterion)) return CommandResult::failure(*why);
    ns::Array found;
    for (const auto& m : objc::send<mail::MessageList>(mail::MFLibrary::cls(),
                                                       "messagesMatchingCriterion:options:searchType:", criterion,
                                                       int64_t{0}, int64_t{2})) {
        if (!m) continue;
        // A message that does not answer libraryID is still listed, with id 0, so a 0 in the reply
        // means that no id was to be had.
        const int64_t id =
            objc::respondsToSelector(m, "libraryID") ? static_cast<int64_t>(objc::send<uint64_t>(m, "libraryID")) : 0;
        found.emplace_back(ns::Dictionary{{"id", ns::Value(id)}, {"subject", ns::Value(m->subject())}});
    }
    ns::Dictionary reply{{"messages", ns::Value(std::move(found))}};
    // The log is asked of the same criterion object the search was run with, and after the search,
    // so that the evaluation has taken place. A criterion that keeps no such log makes the whole
    // command fail, even though messages were found.
    if (withLog) {
        auto lines = askIfAnswered<ns::Array>(criterion, "cvEvaluationLog");
        if (!lines) return CommandResult::failure("tag criteria are not installed");
        reply["log"] = ns::Value(std::move(*lines));
    }
    return CommandResult::success(ns::Value(std::move(reply)));
}

// The common description behind `mailbox` and `mailboxes`. When the mailbox does not answer the
// plug-in's selectors, the persistent id falls back to its URL and the tag type to 0.
ns::Dictionary describe(const mail::MailboxRef& box) {
    const std::string persistent = askIfAnswered<std::string>(box, "cvPersistentIdentifier").value_or(box->URLString());
    const int64_t type = askIfAnswered<int64_t>(box, "corvaneMailboxType").value_or(0);
    ns::Dictionary d{
        {"name", ns::Value(box->displayName())}, {"persistentId", ns::Value(persistent)}, {"tagType", ns::Value(type)}};
    // The key is set in both cases: a tag mailbox (type above 0) gives its URL, and for type 0 the
    // value is null, so a reader can count on finding "address".
    d["address"] = type > 0 ? ns::Value(box->URLString()) : ns::Value();
    return d;
}

// The plug-in is asked first and the host only when it has no such mailbox; null means neither
// knows the id. With a tag address this can run the main run loop while the tag lists load, see
// pluginMailboxAt.
mail::MailboxRef mailboxWithIdentifier(const std::string& id) {
    if (auto found = pluginMailboxAt(id)) return found;
    return objc::send<mail::MailboxRef>(mail::MFMailbox::cls(), "mailboxWithPersistentID:", id);
}

CommandResult mailboxInfo(const CommandLine& command) {
    std::string error;
    auto id = command.string(1, &error);
    if (!id) return CommandResult::failure(error);
    if (command.size() != 2) return unexpected(command, 2);
    auto box = mailboxWithIdentifier(*id);
    if (!box) return CommandResult::failure("no mailbox \"" + *id + "\"");
    ns::Dictionary d = describe(box);
    d["fullPath"] = ns::Value(box->fullPath());
    // false covers two cases, a mailbox that says it has no such criteria and one that does not
    // know the question.
    d["hasCorvaneCriteria"] = ns::Value(askIfAnswered<bool>(box, "hasCorvaneCriteria").value_or(false));
    d["userInfo"] = ns::Value(box->userInfoDictionary());
    return CommandResult::success(ns::Value(std::move(d)));
}

// The tokens have fixed places: in `set user info "k" of mailbox "id" to 5` the key is token 3,
// the id token 6 and `to` token 7, and whatever follows `to` is the JSON value.
CommandResult setUserInfo(const CommandLine& command) {
    std::string error;
    if (!command.keyword(1, "user", &error) || !command.keyword(2, "info", &error))
        return CommandResult::failure(error);
    auto key = command.string(3, &error);
    if (!key) return CommandResult::failure(error);
    if (key->empty()) return CommandResult::failure("the key is empty");
    if (!command.keyword(4, "of", &error) || !command.keyword(5, "mailbox", &error))
        return CommandResult::failure(error);
    auto id = command.string(6, &error);
    if (!id) return CommandResult::failure(error);
    if (!command.keyword(7, "to", &error)) return CommandResult::failure(error);
    auto value = jsonAfter(command, 7, &error);
    if (!value) return CommandResult::failure(error);
    if (value->isNull()) return CommandResult::failure("a value is needed (null sets nothing)");
    // Judged before the mailbox is touched, since user info is saved in a form that holds
    // property-list values only.
    if (!ns::isPropertyList(*value)) return CommandResult::failure("the value cannot be stored in user info");
    // Looked up only after the whole line has been read, so a malformed command fails at once and
    // does not first wait for tag lists.
    auto box = mailboxWithIdentifier(*id);
    if (!box) return CommandResult::failure("no mailbox \"" + *id + "\"");
    box->setUserInfoObject(*value, *key);
    box->forceSaveUserInfo();
    return CommandResult::success();
}

// ---- Smart mailboxes ------------------------------------------------------------------------------

std::shared_ptr<mail::MailboxesController> controller() { return mail::MailboxesController::shared(); }

// Calls itself for the children of a folder, so the answer is nested as the folders are. A folder
// carries "mailboxes" and no "criterion"; a smart mailbox carries "criterion" only when it has a
// user criterion, so a missing key means there is none.
ns::Dictionary describeSmart(const mail::MailboxRef& box) {
    ns::Dictionary d{
        {"id", ns::Value(box->uuid())}, {"name", ns::Value(box->mailboxName())}, {"url", ns::Value(box->URLString())}};
    if (objc::send<bool>(box, "isSmartMailboxFolder")) {
        ns::Array children;
        for (const auto& child : objc::send<mail::MailboxList>(box, "children"))
            if (child) children.emplace_back(describeSmart(child));
        d["mailboxes"] = ns::Value(std::move(children));
    } else if (auto user = mail::SmartMailboxes::userCriterion(box)) {
        d["criterion"] = ns::Value(mail::MFCriterion::dictionaryRepresentation(user));
    }
    return d;
}

// Comes after setSmartMailboxes in adding, removing and changing alike: the controller must hold
// the new list before it is told to write.
void saveSmartMailboxes() { objc::send(controller(), "_writeSmartMailboxesToDisk"); }

// True for an empty text too. Callers that want a separate message for an empty name therefore
// test for that first.
bool isBlank(const std::string& text) {
    return ns::trimmingCharacters(ns::utf8ToUtf16(text), ns::CharacterSet::whitespaceAndNewlines()).empty();
}

// A name as a person tells names apart in the sidebar: letter case and the blanks around and
// between its words do not count.
std::string shownName(const std::string& name) {
    // The result is a key for comparing names, not a name to show or store: "  Big   News " and
    // "big news" both give "big news".
    std::string words;
    for (const char16_t ch : ns::utf8ToUtf16(ns::toLower(name))) {
        const bool blank = ns::CharacterSet::whitespaceAndNewlines().contains(ch);
        if (blank) {
            // A blank is added only after a word and never after another blank, which drops
            // leading blanks and shrinks a run to one space. At most one trailing space can
            // remain, and it is removed after the loop.
            if (!words.empty() && words.back() != ' ') words += ' ';
        } else {
            words += ns::utf16ToUtf8(std::u16string(1, ch));
        }
    }
    if (!words.empty() && words.back() == ' ') words.pop_back();
    return words;
}

// The name of a smart mailbox (in a folder too) that the name cannot be told apart from: the
// viewer finds one by its name. nullopt when there is none.
std::optional<std::string> smartMailboxNamedLike(const mail::MailboxList& list, const std::string& name) {
    // Folders are searched but their own names are not compared, so a smart mailbox may bear the
    // name of a folder. The stored spelling is returned, which lets the caller tell an exact
    // duplicate from a name that differs only in case or blanks.
    for (const auto& box : list) {
        if (!box) continue;
        if (objc::send<bool>(box, "isSmartMailboxFolder")) {
            if (auto found = smartMailboxNamedLike(objc::send<mail::MailboxList>(box, "children"), name)) return found;
        } else if (shownName(box->mailboxName()) == shownName(name)) {
            return box->mailboxName();
        }
    }
    return std::nullopt;
}

// The smart mailbox (in a folder too) that `found` answers for, or null.
mail::MailboxRef findSmart(const mail::MailboxList& list, const std::function<bool(const mail::MailboxRef&)>& found) {
    // Walks the list depth first and gives the first hit. `found` is never called with a folder,
    // so a folder's uuid or name finds nothing here, unlike in removeFrom.
    for (const auto& box : list) {
        if (!box) continue;
        if (objc::send<bool>(box, "isSmartMailboxFolder")) {
            if (auto inner = findSmart(objc::send<mail::MailboxList>(box, "children"), found)) return inner;
        } else if (found(box)) {
            return box;
        }
    }
    return nullptr;
}

// "smart mailbox add "<name>" [in "<folder>"] <criterion JSON>": a new smart mailbox (in the
// smart-mailbox folder of that name, made when there is none) whose criterion is the given one
// beside "not in junk" and "not in trash".
CommandResult addSmartMailbox(const CommandLine& command) {
    // The requests that can be refused are refused before setSmartMailboxes is called, so a
    // failure leaves the host's list and the file as they were.
    std::string error;
    auto name = command.string(3, &error);
    if (!name) return CommandResult::failure(error);
    if (name->empty()) return CommandResult::failure("the name is empty");
    if (isBlank(*name)) return CommandResult::failure("the name is blank; a smart mailbox takes a name to show");
    // Index of the first token not yet read. Without a folder the JSON follows token 3; with `in
    // "F"` next becomes 6 and the JSON follows token 5.
    size_t next = 4;
    std::optional<std::string> folderName;
    if (command.size() > next && command[next].kind == CommandToken::Kind::Word && command[next].text == "in") {
        folderName = command.string(next + 1, &error);
        if (!folderName) return CommandResult::failure(error);
        if (folderName->empty()) return CommandResult::failure("the folder name is empty");
        next += 2;
    }
    auto json = jsonAfter(command, next - 1, &error);
    if (!json) return CommandResult::failure(error);
    auto criterion = mail::MFCriterion::criterionWithDictionary(*json, &error);
    if (!criterion) return CommandResult::failure("not a criterion: " + error);
    if (auto why = mail::scriptedCriterionError(criterion)) return CommandResult::failure(*why);
    mail::MailboxList list = controller()->smartMailboxes();
    if (auto taken = smartMailboxNamedLike(list, *name)) {
        if (*taken == *name)
            return CommandResult::failure("a smart mailbox \"" + *name +
                                          "\" exists; a new one takes a name of its own");
        return CommandResult::failure("\"" + *name + "\" differs from the smart mailbox \"" + *taken +
                                      "\" only in letter case or blanks; a new one takes a name of its own");
    }
    // The new mailbox belongs to no list until it is pushed below, so it is simply dropped if the
    // folder name is refused.
    auto box = mail::SmartMailboxes::makeSmartMailbox(*name, criterion);
    if (folderName) {
        mail::MailboxRef folder;
        // An exact match wins, and only folders at the top level are considered. As the loop runs
        // on to the end, the last of several folders with the same name is taken.
        for (const auto& b : list)
            if (b && objc::send<bool>(b, "isSmartMailboxFolder") && b->mailboxName() == *folderName) folder = b;
        // Reached only without an exact match. Given "work" while a folder "Work" stands, the
        // command is refused, as a second folder would look the same in the sidebar.
        if (!folder)
            for (const auto& b : list)
                if (b && objc::send<bool>(b, "isSmartMailboxFolder") &&
                    shownName(b->mailboxName()) == shownName(*folderName))
                    return CommandResult::failure("\"" + *folderName + "\" differs from the folder \"" +
                                                  b->mailboxName() +
                                                  "\" only in letter case or blanks; give its name as it stands");
        // The new folder has to enter the top-level list itself, or the mailbox put into it would
        // not be in what setSmartMailboxes receives.
        if (!folder) {
            folder = mail::SmartMailboxes::makeFolder(*folderName);
            list.push_back(folder);
        }
        // This list is a local one, so pushing to it does not change the folder; setChildren: has
        // to hand it back.
        auto children = objc::send<mail::MailboxList>(folder, "children");
        children.push_back(box);
        objc::send(folder, "setChildren:", children);
    } else {
        list.push_back(box);
    }
    controller()->setSmartMailboxes(list);
    saveSmartMailboxes();
    return CommandResult::success(ns::Value(describeSmart(box)));
}

// Removes the mailbox with that uuid from the list or a folder; true when one went.
bool removeFrom(mail::MailboxList& list, const std::string& id) {
    // Stops at the first hit, and must: erase invalidates the iterator the loop runs on.
    for (auto it = list.begin(); it != list.end(); ++it) {
        if (!*it) continue;
        // The id is compared before the question whether this is a folder, so a folder's own id
        // removes the folder together with what it holds.
        if ((*it)->uuid() == id) {
            list.erase(it);
            return true;
        }
        if (objc::send<bool>(*it, "isSmartMailboxFolder")) {
            // Works on a local list of the children, and the folder gets it back only when
            // something was removed from it; folders on other branches are not written to.
            auto children = objc::send<mail::MailboxList>(*it, "children");
            if (removeFrom(children, id)) {
                objc::send(*it, "setChildren:", children);
                return true;
            }
        }
    }
    return false;
}

// Serves `smart mailboxes`, `smart mailbox add` and `smart mailbox remove`. The words that choose
// between forms are compared by hand, so that a mismatch leads to the next form; keyword() stands
// where no other form is left.
CommandResult smartMailboxes(const CommandLine& command) {
    std::string error;
    if (command.size() >= 2 && command[1].kind == CommandToken::Kind::Word && command[1].text == "mailboxes") {
        if (command.size() != 2) return unexpected(command, 2);
        ns::Array out;
        for (const auto& box : controller()->smartMailboxes())
            if (box) out.emplace_back(describeSmart(box));
        return CommandResult::success(ns::Value(std::move(out)));
    }
    if (!command.keyword(1, "mailbox", &error)) return CommandResult::failure(error);
    if (command.size() > 2 && command[2].kind == CommandToken::Kind::Word && command[2].text == "add")
        return addSmartMailbox(command);
    if (!command.keyword(2, "remove", &error)) return CommandResult::failure("expected \"add\" or \"remove\"");
    auto id = command.string(3, &error);
    if (!id) return CommandResult::failure(error);
    if (command.size() != 4) return unexpected(command, 4);
    mail::MailboxList list = controller()->smartMailboxes();
    if (!removeFrom(list, *id)) {
        // Removal takes an id (names need not be unique); a name given instead is answered with
        // the id it has.
        std::string named;
        // Held in a std::function so that the lambda can call itself for folders. The first name
        // that matches is kept, as a filled `named` makes the rest be skipped. Folder names count
        // here, because removal accepts a folder's id as well.
        std::function<void(const mail::MailboxList&)> find = [&](const mail::MailboxList& boxes) {
            for (const auto& box : boxes) {
                if (!box || !named.empty()) continue;
                if (box->mailboxName() == *id) named = box->uuid();
                if (objc::send<bool>(box, "isSmartMailboxFolder")) find(objc::send<mail::MailboxList>(box, "children"));
            }
        };
        find(list);
        return CommandResult::failure("no smart mailbox with the id \"" + *id +
                                      "\"; remove takes a smart mailbox's id" +
                                      (named.empty() ? std::string(" (\"smart mailboxes\" lists them)")
                                                     : ": the one named \"" + *id + "\" has the id \"" + named + "\""));
    }
    controller()->setSmartMailboxes(list);
    saveSmartMailboxes();
    return CommandResult::success();
}

// ---- Rules ------------------------------------------------------------------------------------------

// The rules become `rules` and are written as the host writes them; when a write fails, the rules
// before stay in use and are written again, and the answer says so.
std::optional<std::string> replaceRules(const ns::Array& rules) {
    // Returns nullopt on success and the failure text otherwise. The old rules must be fetched
    // before setRules, because afterwards rules() would give the new ones.
    const ns::Array before = mail::MessageRouterRules::rules();
    mail::MessageRouterRules::setRules(rules);
    if (objc::send<bool>(mail::MFMessageRouter::cls(), "_synchronouslyWriteRulesToDisk")) return std::nullopt;
    mail::MessageRouterRules::setRules(before);
    objc::send<bool>(mail::MFMessageRouter::cls(), "_synchronouslyWriteRulesToDisk");
    return "the rules could not be written; see the log";
}

// An empty string stands for no usable id: the value is no dictionary, has no "RuleId", or has one
// that is not a text.
std::string ruleIdOf(const ns::Value& rule) {
    if (!rule.isDictionary()) return "";
    auto it = rule.asDictionary().find("RuleId");
    return it != rule.asDictionary().end() && it->second.isString() ? it->second.asString() : "";
}

// "rule add <rule JSON>": a rule dictionary of the host's form; its "Criteria" must read as
// criteria. A new "RuleId" when it has none; active unless it says otherwise.
CommandResult addRule(const CommandLine& command) {
    // Runs through the checks first and stores last; the first check that fails gives the answer,
    // and the rules in use stay untouched until replaceRules.
    std::string error;
    auto json = jsonAfter(command, 1, &error);
    if (!json) return CommandResult::failure(error);
    if (!json->isDictionary()) return CommandResult::failure("a rule is a dictionary");
    ns::Dictionary rule = json->asDictionary();
    auto criteria = rule.find("Criteria");
    if (criteria == rule.end() || !criteria->second.isArray() || criteria->second.asArray().empty())
        return CommandResult::failure("a rule needs \"Criteria\": a list of criteria");
    // The criterion objects are built only to prove that the dictionaries can be read. What gets
    // stored are the dictionaries as they were given.
    for (const auto& c : criteria->second.asArray()) {
        auto criterion = mail::MFCriterion::criterionWithDictionary(c, &error);
        if (!criterion) return CommandResult::failure("not a criterion: " + error);
        if (auto why = mail::scriptedCriterionError(criterion)) return CommandResult::failure(*why);
    }
    if (auto active = rule.find("Active"); active != rule.end() && !active->second.isBool())
        return CommandResult::failure("\"Active\" must be true or false");
    // Named as a smart mailbox is: a name the rules list would show empty is refused.
    if (auto named = rule.find("RuleName"); named != rule.end()) {
        // Only a name that is present is judged; a rule without the key passes and is kept
        // nameless.
        if (!named->second.isString())
            return CommandResult::failure("\"RuleName\" takes a text; " + ns::toJSON(named->second) + " is not one");
        if (named->second.asString().empty()) return CommandResult::failure("the rule name is empty");
        if (isBlank(named->second.asString()))
            return CommandResult::failure("the rule name is blank; a rule takes a name to show");
    }
    // A tag action value the plug-in could not carry out would be kept and then skipped on every message.
    if (auto why = mail::MessageRouterRules::checkRule(rule)) return CommandResult::failure(*why);
    // Any other key would be kept and read by nobody: a misspelt "RuleName" leaves the rule nameless.
    std::vector<std::string> keys = mail::MessageRouterRules::hostRuleKeys();
    const std::vector<std::string> pluginKeys = mail::MessageRouterRules::pluginRuleKeys();
    keys.insert(keys.end(), pluginKeys.begin(), pluginKeys.end());
    // A single unknown key is enough to refuse the rule, and the answer names the first one met,
    // with similar known keys if there are some.
    for (const auto& [key, value] : rule) {
        if (std::find(keys.begin(), keys.end(), key) != keys.end()) continue;
        const auto near = nearNames(key, keys, 3);
        return CommandResult::failure("a rule reads no key \"" + key + "\"" +
                                      (near.empty() ? "" : "; did you mean " + quotedChoice(near) + "?") +
                                      " It takes " + quotedChoice(keys, "and") + ".");
    }
    // A rule without an action would match mail and change nothing.
    if (!mail::MessageRouterRules::hasAction(rule))
        return CommandResult::failure("the rule has no action; it takes one of the host's " +
                                      quotedChoice(mail::MessageRouterRules::hostActionKeys()) +
                                      " or a tag action such as \"CorvaneAddKeywords\"");
    if (!ns::isPropertyList(ns::Value(rule))) return CommandResult::failure("the rule cannot be stored");
    // Since ruleIdOf gives an empty string for an id that is not a text, a "RuleId" of 7 is
    // replaced by a new UUID just as a missing one is added.
    if (ruleIdOf(ns::Value(rule)).empty()) rule["RuleId"] = ns::Value(ns::newUUIDString());
    if (!rule.count("Active")) rule["Active"] = ns::Value(true);
    // Taken before the rule is moved into the list, since both the duplicate check and the answer
    // need it; `rule` must not be read after the move.
    const std::string id = ruleIdOf(ns::Value(rule));
    ns::Array rules = mail::MessageRouterRules::rules();
    for (const auto& r : rules)
        if (ruleIdOf(r) == id) return CommandResult::failure("a rule \"" + id + "\" exists");
    rules.emplace_back(std::move(rule));
    if (auto failed = replaceRules(rules)) return CommandResult::failure(*failed);
    return CommandResult::success(ns::Value(ns::Dictionary{{"RuleId", ns::Value(id)}}));
}

CommandResult rule(const CommandLine& command) {
    std::string error;
    if (command.size() > 1 && command[1].kind == CommandToken::Kind::Word && command[1].text == "add")
        return addRule(command);
    const bool remove =
        command.size() > 1 && command[1].kind == CommandToken::Kind::Word && command[1].text == "remove";
    if (!remove && !command.keyword(1, "active", &error))
        return CommandResult::failure("expected \"add\", \"remove\" or \"active\"");
    auto id = command.string(2, &error);
    if (!id) return CommandResult::failure(error);
    // Filled exactly when the command is `active`, so the dereference further down, in the branch
    // for not removing, has a value.
    std::optional<bool> active;
    if (!remove) {
        // Only the bare words are accepted: a quoted "true" is a string token and is refused.
        if (command.size() != 4 || command[3].kind != CommandToken::Kind::Word ||
            (command[3].text != "true" && command[3].text != "false"))
            return CommandResult::failure("active is true or false");
        active = command[3].text == "true";
    } else if (command.size() != 3) {
        return unexpected(command, 3);
    }
    // The change is made in this local array; it takes effect when replaceRules installs and
    // writes it, and is undone there if the write fails.
    ns::Array rules = mail::MessageRouterRules::rules();
    auto it = std::find_if(rules.begin(), rules.end(), [&](const ns::Value& r) { return ruleIdOf(r) == *id; });
    if (it == rules.end()) return CommandResult::failure("no rule \"" + *id + "\"");
    if (remove)
        rules.erase(it);
    else
        (*it->mutableDictionary())["Active"] = ns::Value(*active);
    if (auto failed = replaceRules(rules)) return CommandResult::failure(*failed);
    return CommandResult::success();
}

}  // namespace

// Asks the plug-in once, and for a tag address it does not know waits for the tag lists and asks
// again. Null means no such mailbox, no plug-in, or lists that did not load in time; the caller
// cannot tell these apart.
mail::MailboxRef pluginMailboxAt(const std::string& address) {
    objc::Class host = mail::MFMailbox::cls();
    if (!objc::respondsToSelector(host, "cvMailboxWithPersistentIdentifier:")) return nullptr;
    auto found = objc::send<mail::MailboxRef>(host, "cvMailboxWithPersistentIdentifier:", address);
    // rfind with position 0 can match only at the start, so this tests for a prefix. Other
    // addresses do not depend on the tag lists, and for them waiting would only delay the answer.
    const bool listed = address.rfind("CVKeyword://", 0) == 0 || address.rfind("CVProject://", 0) == 0;
    if (found || !listed || !objc::respondsToSelector(host, "cvTagListsHaveLoaded")) return found;
    constexpr double kListLoadWait = 10;
    // The wait turns the main run loop instead of sleeping, so work queued there can go on. Other
    // main-loop work may therefore run inside this call, and state a caller read earlier may have
    // changed on return.
    const bool loaded =
        ns::RunLoop::main().runUntil([&] { return objc::send<bool>(host, "cvTagListsHaveLoaded"); }, kListLoadWait);
    if (!loaded) return nullptr;
    // The mailboxes are built from the lists as the sidebar asks for them, on the main thread.
    ns::RunLoop::main().runUntilIdle();
    // The first answer was given before the mailboxes were built, so the question has to be put
    // again, and only after the loop has gone idle.
    return objc::send<mail::MailboxRef>(host, "cvMailboxWithPersistentIdentifier:", address);
}

// Compares the name exactly, so case and blanks count here, unlike in the checks that refuse a
// look-alike name. Folders are searched but not returned, and the first match wins.
mail::MailboxRef smartMailboxNamed(const std::string& name) {
    return findSmart(controller()->smartMailboxes(),
                     [&](const mail::MailboxRef& box) { return box->mailboxName() == name; });
}

// Returns nullopt on success and the reason otherwise. All checks come before the first setter, so
// a refused change leaves both name and criteria as they were. A folder's id is answered as
// unknown, because findSmart does not offer folders.
std::optional<std::string> changeSmartMailbox(const std::string& id, const std::string& name,
                                              const mail::CriterionRef& criterion) {
    mail::MailboxList list = controller()->smartMailboxes();
    auto box = findSmart(list, [&](const mail::MailboxRef& b) { return b->uuid() == id; });
    if (!box) return "no smart mailbox \"" + id + "\"";
    if (name.empty()) return std::string("the name is empty");
    if (isBlank(name)) return std::string("the name is blank; a smart mailbox takes a name to show");
    // The mailbox itself is left out by its uuid; without that it could neither keep its name
    // while its criterion changes nor go from "news" to "News".
    if (auto other = findSmart(list, [&](const mail::MailboxRef& b) {
            return b->uuid() != id && shownName(b->mailboxName()) == shownName(name);
        }))
        return other->mailboxName() == name
                   ? "a smart mailbox \"" + name + "\" exists; this one takes a name of its own"
                   : "\"" + name + "\" differs from the smart mailbox \"" + other->mailboxName() +
                         "\" only in letter case or blanks; this one takes a name of its own";
    if (!criterion) return std::string("no criterion");
    if (auto why = mail::scriptedCriterionError(criterion)) return why;
    // The user's criterion is the first; "not in junk" and "not in trash" stay beside it.
    mail::CriterionList criteria = box->criteria();
    // With [old, not in junk, not in trash] only the first entry is exchanged, giving [new, not in
    // junk, not in trash]. An empty list has no front to assign to, so the criterion is pushed.
    if (criteria.empty())
        criteria.push_back(criterion);
    else
        criteria.front() = criterion;
    box->setMailboxName(name);
    box->setCriteria(criteria);
    controller()->setSmartMailboxes(list);
    saveSmartMailboxes();
    return std::nullopt;
}

// A mailbox's shown count, as the sidebar has it.
ns::Dictionary countEntry(const mail::MailboxRef& box) {
    // The same fallback as in describe, so a mailbox bears the same persistentId in `counts`,
    // `mailbox` and `mailboxes`.
    const std::string persistent = askIfAnswered<std::string>(box, "cvPersistentIdentifier").value_or(box->URLString());
    return {{"persistentId", ns::Value(persistent)},
            {"name", ns::Value(box->displayName())},
            {"count", ns::Value(mail::SmartMailboxUnreadCounts::displayCount(box))}};
}

// "counts": every mailbox whose count the sidebar shows. "count "<id>"": one of them.
CommandResult counts(const CommandLine& command) {
    if (command.size() != 1) return CommandResult::failure("unexpected \"" + command.rest(0) + "\"");
    ns::Array list;
    for (const auto& box : mail::SmartMailboxUnreadCounts::mailboxesWithDisplayCounts())
        list.push_back(ns::Value(countEntry(box)));
    // Counting switched off by the plug-in's setting: the counts stand still, and the answer says so.
    if (objc::Class settings = objc::objc_getClass("CVDefaults");
        settings &&
        objc::class_respondsToSelector(objc::object_getClass(settings), objc::sel_registerName("cvSettingForKey:"))) {
        // The guard above asks the class of the class object because cvSettingForKey: is a class
        // method, and class_respondsToSelector tells about instances of the class it is given.
        const ns::Value interval = objc::send<ns::Value>(settings, "cvSettingForKey:", std::string("countInterval"));
        // Only a negative integer means switched off: -1 adds the warning, while 0, an unset value
        // or one of another type gives the plain answer. The list is returned either way.
        if (interval.isInteger() && interval.integerValue() < 0)
            return CommandResult::successWithWarning(
                ns::Value(std::move(list)), "counting is switched off (the setting \"countInterval\" is " +
                                                std::to_string(interval.integerValue()) +
                                                "): these counts are not kept up to date until it is 0 or more");
    }
    return CommandResult::success(ns::Value(std::move(list)));
}

CommandResult count(const CommandLine& command) {
    // The id must be quoted; a bare word is a token of another kind and gets the usage line.
    if (command.size() != 2 || command[1].kind != CommandToken::Kind::String)
        return CommandResult::failure("usage: count \"<persistent id>\"");
    const std::string id = command[1].text;
    auto box = mailboxWithIdentifier(id);
    if (!box) {
        // An identifier has an address's form; anything else is likely a name where the identifier
        // belongs: say what the command takes, and the identifier of the mailbox of that name.
        std::string hint;
        if (id.find("://") == std::string::npos) {
            hint = "; count takes a mailbox's persistent id (\"counts\" lists them), not its name";
            // Only mailboxes with a shown count are searched, by exact name. A name found nowhere
            // among them keeps the general hint set above.
            for (const auto& shown : mail::SmartMailboxUnreadCounts::mailboxesWithDisplayCounts())
                if (shown && shown->displayName() == id) {
                    hint = "; count takes a mailbox's persistent id, not its name: \"" +
                           countEntry(shown)["persistentId"].stringValue() + "\"";
                    break;
                }
        }
        return CommandResult::failure("no mailbox \"" + id + "\"" + hint);
    }
    // A negative number stands for a mailbox without a count, while 0 is a real count and is
    // answered.
    if (mail::SmartMailboxUnreadCounts::displayCount(box) < 0)
        return CommandResult::failure("mailbox \"" + id + "\" has no count");
    return CommandResult::success(ns::Value(countEntry(box)));
}

void addCriterionCommands() {
    CommandRegistry& commands = CommandRegistry::shared();
    // A search reads the plug-ins' tags only for tag criteria; a count may stand on tags already
    // counted, so counts are refused while the tags cannot be read at all.
    commands.addForm("tag", "query", "tag query <criterion JSON>", answeringFromStores(afterCommits(tagQuery), false));
    commands.add("mailbox", "mailbox \"<persistent id or tag address>\"", mailboxInfo);
    commands.add("search", "search <criterion JSON> [log]", answeringFromStores(afterCommits(search), false));
    commands.add("counts", "counts", answeringFromStores(counts, true));
    commands.add("count", "count \"<persistent id>\"", answeringFromStores(count, true));
    commands.add("rule", "rule add <rule JSON> | rule remove \"<RuleId>\" | rule active \"<RuleId>\" true|false", rule);
    // Gives the stored rule dictionaries as they are, so the "RuleId" values seen here are those
    // that `rule remove` and `rule active` compare with.
    commands.add("rules", "rules", [](const CommandLine& command) {
        if (command.size() != 1) return unexpected(command, 1);
        return CommandResult::success(ns::Value(mail::MessageRouterRules::rules()));
    });
    commands.add("smart",
                 "smart mailbox add \"<name>\" [in \"<folder>\"] <criterion JSON> | smart mailbox remove \"<id>\" | "
                 "smart mailboxes",
                 smartMailboxes);

    // Fetched before the add below registers a handler under the same name, so that the new one
    // can build on the earlier one's answer. A handler for `mailboxes` that is to be extended must
    // therefore be registered before this function runs. The lambda captures it by value, as this
    // local is gone by the time a command arrives.
    CommandHandler listBefore = commands.handler("mailboxes");
    commands.add("mailboxes", commands.usage("mailboxes"), [listBefore](const CommandLine& command) {
        CommandResult listed = listBefore ? listBefore(command) : CommandResult::success(ns::Value(ns::Array{}));
        // A failure, or an answer that is not a list, goes back unchanged, as there are no entries
        // to extend.
        if (!listed.ok || !listed.result.isArray()) return listed;
        ns::Array out;
        for (const auto& entry : listed.result.asArray()) {
            ns::Dictionary d = entry.isDictionary() ? entry.asDictionary() : ns::Dictionary{};
            auto box = mailboxWithIdentifier(d["url"].stringValue());
            // Only the three keys below are taken from the description; the entry keeps its own
            // name and other fields. If no mailbox is found, `more` is empty and the entry gets
            // its url as persistentId, tagType 0 and a null address.
            ns::Dictionary more = box ? describe(box) : ns::Dictionary{};
            d["persistentId"] = more.count("persistentId") ? more["persistentId"] : d["url"];
            d["tagType"] = more.count("tagType") ? more["tagType"] : ns::Value(0);
            d["address"] = more.count("address") ? more["address"] : ns::Value();
            out.push_back(ns::Value(std::move(d)));
        }
        // Then the plug-in's tag mailboxes on show, by their addresses.
        for (const auto& box :
             askIfAnswered<mail::MailboxList>(mail::MFMailbox::cls(), "corvaneMailboxes").value_or(mail::MailboxList{}))
            if (box) {
                ns::Dictionary d = describe(box);
                // describe does not set "url", so it is added here to give tag mailboxes the key
                // by which the listed entries are looked up above.
                d["url"] = ns::Value(box->URLString());
                out.push_back(ns::Value(std::move(d)));
            }
        return CommandResult::success(ns::Value(std::move(out)));
    });

    commands.addForm("set", "user", "set user info \"<key>\" of mailbox \"<id>\" to <JSON value>",
                     [](const CommandLine& command) {
                         // commitRefusal is asked only after the value was set and saved, and a
                         // text from it turns the success into a failure. A line that setUserInfo
                         // itself refused keeps its own error.
                         CommandResult result = setUserInfo(command);
                         if (result.ok)
                             if (auto refused = mail::commitRefusal()) return CommandResult::failure(*refused);
                         return result;
                     });
}

}  // namespace mailhost
