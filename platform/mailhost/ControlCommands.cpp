/*
 * Turns one line of text into a command and one command into a JSON reply. The line is split into
 * words and JSON strings, its first word picks a handler out of a locked list of entries, and the
 * handler's result becomes the reply text. A result may carry a wait that has to end before its
 * reply goes out: run ends it on the spot, runLeavingWait leaves it to the caller. The handler
 * wrappers add work around another handler, so registration decides what a command waits for or
 * checks. The caller's folder is global state set for the span of one line.
 */
#include "platform/mailhost/ControlCommands.h"

#include <exception>
#include <mutex>
#include <utility>

#include "platform/foundation/Json.h"
#include "platform/foundation/SystemLog.h"
#include "platform/mail/IdleWaiters.h"
#include "platform/mail/StoreReads.h"
#include "platform/mailhost/NearNames.h"

namespace mailhost {

namespace {
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r'; }
}  // namespace

std::optional<CommandLine> CommandLine::parse(const std::string& line, std::string* error) {
    CommandLine parsed;
    parsed.line_ = line;
    size_t at = 0;
    while (true) {
        while (at < line.size() && isSpace(line[at])) ++at;
        if (at >= line.size()) break;
        CommandToken token;
        if (line[at] == '"') {
            // A backslash takes the character after it along, so an escaped quote does not close
            // the string. In "a\"b" the scan goes 1, 2, 4, 5 and stops at the last quote, which
            // makes token.end 6. A backslash at the very end steps past the line's size, hence the
            // >= below.
            size_t end = at + 1;
            while (end < line.size() && line[end] != '"') end += line[end] == '\\' ? 2 : 1;
            if (end >= line.size()) {
                if (error) *error = "unterminated string";
                return std::nullopt;
            }
            ns::Error jsonError;
            auto value = ns::parseJSON(std::string_view(line).substr(at, end + 1 - at), &jsonError);
            if (!value || !value->isString()) {
                if (error) *error = "bad string: " + jsonError.message;
                return std::nullopt;
            }
            token.kind = CommandToken::Kind::String;
            token.text = value->asString();
            token.end = end + 1;
        } else {
            // A word ends at a blank outside quotes: a JSON value's text (["Work "]) stays whole.
            size_t end = at;
            while (end < line.size() && !isSpace(line[end])) {
                if (line[end] == '"') {
                    // A quoted part is jumped over whole: in ["Work "] the scan goes from the
                    // quote at 1 to the one at 7 and the word ends at 9. A quote that is never
                    // closed counts as an ordinary character, so the word then ends at the next
                    // blank.
                    size_t close = end + 1;
                    while (close < line.size() && line[close] != '"') close += line[close] == '\\' ? 2 : 1;
                    if (close < line.size()) end = close;
                }
                ++end;
            }
            token.text = line.substr(at, end - at);
            token.end = end;
        }
        at = token.end;
        parsed.tokens_.push_back(std::move(token));
    }
    // name() takes the first token without checking, so no CommandLine leaves here without a
    // leading word. A blank line and a line that starts with a quoted string are both refused.
    if (parsed.tokens_.empty() || parsed.tokens_.front().kind != CommandToken::Kind::Word) {
        if (error) *error = "no command";
        return std::nullopt;
    }
    return parsed;
}

std::optional<std::string> CommandLine::string(size_t i, std::string* error) const {
    if (i < tokens_.size() && tokens_[i].kind == CommandToken::Kind::String) return tokens_[i].text;
    if (error) *error = "expected a quoted string" + (i < tokens_.size() ? " at \"" + tokens_[i].text + "\"" : "");
    return std::nullopt;
}

std::optional<int64_t> CommandLine::integer(size_t i, std::string* error) const {
    if (i < tokens_.size() && tokens_[i].kind == CommandToken::Kind::Word) {
        const std::string& text = tokens_[i].text;
        // Eighteen digits always fit in int64_t, whose largest value has nineteen, so stoll cannot
        // overflow. Leading zeros are taken: "007" is 7.
        bool digits = !text.empty() && text.size() <= 18;
        for (char c : text) digits = digits && c >= '0' && c <= '9';
        if (digits) return std::stoll(text);
    }
    // The range is said whatever was written: "-1" or twenty digits are numbers too, just not taken.
    if (error)
        *error = "expected a whole number from 0 to 999999999999999999" +
                 (i < tokens_.size() ? ", not \"" + tokens_[i].text + "\"" : "");
    return std::nullopt;
}

bool CommandLine::keyword(size_t i, const std::string& word, std::string* error) const {
    if (i < tokens_.size() && tokens_[i].kind == CommandToken::Kind::Word && tokens_[i].text == word) return true;
    if (error) *error = "expected \"" + word + "\"";
    return false;
}

// Cuts from the raw line, so quotes and escapes in the remainder stay as they were written. For
// "add  x y " and token 0 the search starts at 3, finds first 5 and last 7, and answers "x y". An
// index past the last token gives "".
std::string CommandLine::rest(size_t i) const {
    size_t from = i < tokens_.size() ? tokens_[i].end : line_.size();
    size_t first = line_.find_first_not_of(" \t\r", from);
    if (first == std::string::npos) return "";
    size_t last = line_.find_last_not_of(" \t\r");
    return line_.substr(first, last + 1 - first);
}

CommandRegistry& CommandRegistry::shared() {
    static CommandRegistry* registry = new CommandRegistry();  // lives as long as the process
    return *registry;
}

void CommandRegistry::add(const std::string& name, const std::string& usage, CommandHandler handler) {
    std::lock_guard guard(lock_);
    auto shared = std::make_shared<const CommandHandler>(std::move(handler));
    for (Entry& entry : entries_) {
        if (entry.name == name) {
            // A replaced command keeps its place in the list. A line already running holds its own
            // reference to the old handler, which therefore lives until that line ends.
            entry = {name, usage, std::move(shared)};
            return;
        }
    }
    entries_.push_back({name, usage, std::move(shared)});
}

CommandHandler CommandRegistry::handler(const std::string& name) const {
    std::lock_guard guard(lock_);
    for (const Entry& entry : entries_)
        if (entry.name == name) return *entry.handler;
    return nullptr;
}

std::string CommandRegistry::usage(const std::string& name) const {
    std::lock_guard guard(lock_);
    for (const Entry& entry : entries_)
        if (entry.name == name) return entry.usage;
    return "";
}

void CommandRegistry::addForm(const std::string& name, const std::string& word, const std::string& usage,
                              CommandHandler handler) {
    // These two lookups and add each take lock_ themselves; holding it across them would deadlock,
    // as the mutex is not recursive.
    CommandHandler before = this->handler(name);
    const std::string usageBefore = this->usage(name);
    const std::string combined = usageBefore.empty() ? usage : usageBefore + " | " + usage;
    // Each form wraps the handler registered before it, so the newest form is tried first. With
    // forms "a" and then "b" on a new name, "x c" falls through b to a, which has nothing before
    // it and words the refusal.
    add(name, combined, [before, word, handler](const CommandLine& command) {
        // The refusal is worded only when no form takes the line.
        if (command.keyword(1, word, nullptr)) return handler(command);
        if (before) return before(command);
        std::string error;
        command.keyword(1, word, &error);
        return CommandResult::failure(error);
    });
}

std::vector<std::string> CommandRegistry::usages() const {
    std::lock_guard guard(lock_);
    std::vector<std::string> usages;
    for (const Entry& entry : entries_) usages.push_back(entry.usage);
    return usages;
}

std::vector<std::string> CommandRegistry::names() const {
    std::lock_guard guard(lock_);
    std::vector<std::string> names;
    for (const Entry& entry : entries_) names.push_back(entry.name);
    return names;
}

namespace {
std::string gCallerFolder;  // main thread only
}

// The earlier folder is kept and put back, so scopes nest: a line run while another waits in a
// modal session leaves the outer line its own folder.
CallerFolderScope::CallerFolderScope(const std::string& folder) : before_(std::exchange(gCallerFolder, folder)) {}
CallerFolderScope::~CallerFolderScope() { gCallerFolder = std::move(before_); }

std::string callerFilePath(const std::string& path) {
    // With no caller folder the relative path is returned unchanged, and the process's own working
    // folder resolves it.
    if (path.empty() || path.front() == '/' || gCallerFolder.empty()) return path;
    return gCallerFolder + "/" + path;
}

CommandHandler afterCommits(CommandHandler handler) {
    return [handler = std::move(handler)](const CommandLine& command) {
        // A set's reply may still wait for its commit while the next line runs: the read waits too.
        mail::runCommitWaiters();
        return handler(command);
    };
}

CommandResult CommandResult::successWithWarning(ns::Value value, std::string warning) {
    ns::SystemLog::log("mailhost", "commands", "done with a warning: " + warning);
    CommandResult result = success(std::move(value));
    result.warning = std::move(warning);
    return result;
}

CommandResult CommandResult::onceCommitted() && {
    if (ok) beforeReply = mail::handOnCommits();
    return std::move(*this);
}

void CommandResult::finishBeforeReply() {
    if (!beforeReply) return;
    // Moved to a local and cleared first, so a second call does nothing and the function outlives
    // the assignments to *this below.
    auto wait = std::move(beforeReply);
    beforeReply = nullptr;
    try {
        wait();
        // The reply is moved out before the assignment, because assigning to *this also replaces
        // replyAfterWait, the pointer it is read through. The new result replaces every field,
        // quit and afterWritten included.
        if (auto reply = std::move(replyAfterWait)) *this = std::move(*reply);
    } catch (const mail::CommitRefused& e) {
        // The store said why (no space, no write access): that is the answer.
        *this = failure(e.what());
    } catch (const std::exception& e) {
        *this = failure(std::string("the change could not be confirmed: ") + e.what());
    } catch (...) {
        *this = failure("the change could not be confirmed");
    }
}

CommandHandler answeringFromStores(CommandHandler handler, bool whileUnavailable) {
    return [handler = std::move(handler), whileUnavailable](const CommandLine& command) {
        // Created before the handler runs, so that it covers the reads the handler makes.
        const mail::StoreReadWatch watch;
        if (whileUnavailable)
            if (auto why = watch.wholeRefusal()) return CommandResult::failure(*why);
        CommandResult result = handler(command);
        // Asked again afterwards, since a store's state may change during the run. A reason found
        // here discards the handler's result, even a successful one.
        if (auto why = whileUnavailable ? watch.wholeRefusal() : watch.wholeFailure())
            return CommandResult::failure(*why);
        return result;
    };
}

CommandResult CommandRegistry::run(const std::string& line) const {
    CommandResult result = runLeavingWait(line);
    result.finishBeforeReply();
    return result;
}

CommandResult CommandRegistry::runLeavingWait(const std::string& line) const {
    if (line.size() > kMaxLineLength) return CommandResult::failure("command too long");
    std::string error;
    auto command = CommandLine::parse(line, &error);
    if (!command) return CommandResult::failure(error);
    // Only the lookup holds lock_. The handler runs after its release, so it may itself call the
    // registry, and the shared reference keeps it alive if its entry is replaced meanwhile.
    std::shared_ptr<const CommandHandler> handler;
    {
        std::lock_guard guard(lock_);
        for (const Entry& entry : entries_)
            if (entry.name == command->name()) handler = entry.handler;
    }
    // A name registered with an empty handler is answered like an unknown one. unknownCommand
    // locks through names(), so the guard above must have ended by now.
    if (!handler || !*handler) return CommandResult::failure(unknownCommand(command->name()));
    try {
        return (*handler)(*command);
    } catch (const std::exception& e) {
        return CommandResult::failure(std::string("command failed: ") + e.what());
    }
}

std::string CommandRegistry::unknownCommand(const std::string& name) const {
    const std::vector<std::string> near = nearNames(name, names());
    return "unknown command \"" + name + "\"" + (near.empty() ? "" : " (did you mean " + quotedChoice(near) + "?)") +
           "; help lists the commands";
}

std::string CommandRegistry::replyText(const CommandResult& result) {
    // "ok" first, so a reader sees the outcome at the start of the line.
    // Most replies carry no value: their text is known without a writer.
    if (result.ok && !result.warning.empty())
        return "{\"ok\":true,\"result\":" + ns::toJSON(result.result) +
               ",\"warning\":" + ns::toJSON(ns::Value(result.warning)) + "}";
    if (result.ok && result.result.isNull()) return "{\"ok\":true,\"result\":null}";
    if (result.ok) return "{\"ok\":true,\"result\":" + ns::toJSON(result.result) + "}";
    return "{\"ok\":false,\"error\":" + ns::toJSON(ns::Value(result.error)) + "}";
}

}  // namespace mailhost
