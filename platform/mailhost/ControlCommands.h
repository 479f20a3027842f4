#pragma once
// The host's control commands: one command per line, one JSON reply per line,
//   {"ok":true,"result":…}   or   {"ok":false,"error":"…"}
// A command whose work was done but left something undone beside it (a copy whose tag change the
// tag database refused) answers ok, with what it did, and says what was left in a warning:
//   {"ok":true,"result":…,"warning":"…"}
// so that a caller who repeats what failed never does the work twice.
// A command is words, numbers and double-quoted strings (JSON string syntax) separated by spaces;
// its first word names its handler. Handlers come from one registry, so later layers (windows,
// menus, scripting terms) add their commands beside the host's own. A line that does not parse, an
// unknown command or a handler's failure is an error reply; a handler reports failure before it
// changes anything. Handlers run on the main thread.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/Value.h"

namespace mailhost {

struct CommandToken {
    enum class Kind { Word, String };
    Kind kind = Kind::Word;
    std::string text;  // a string's decoded value
    size_t end = 0;    // offset just past the token in the line
};

class CommandLine {
public:
    // nullopt with *error when a quoted string is not closed or not valid JSON string syntax.
    static std::optional<CommandLine> parse(const std::string& line, std::string* error);

    const std::string& line() const { return line_; }
    const std::string& name() const { return tokens_.front().text; }
    size_t size() const { return tokens_.size(); }
    const CommandToken& operator[](size_t i) const { return tokens_[i]; }

    // Readers of the token at i; nullopt (with *error) when it is missing or of another form.
    std::optional<std::string> string(size_t i, std::string* error) const;
    // A whole number from 0 to 999999999999999999 (its refusal names that range).
    std::optional<int64_t> integer(size_t i, std::string* error) const;
    bool keyword(size_t i, const std::string& word, std::string* error) const;
    // The text after token i, trimmed ("" when nothing follows).
    std::string rest(size_t i) const;

private:
    std::string line_;
    std::vector<CommandToken> tokens_;
};

struct CommandResult {
    bool ok = true;
    ns::Value result;
    std::string error;
    bool quit = false;    // the host ends after replying
    std::string warning;  // an ok reply's word on what was left undone (empty: none)
    // What must end before the reply goes out, and need not hold the main thread meanwhile (the
    // commit of the changes a command made): the control channel runs it on the client's own
    // thread while the main thread serves the next command; CommandRegistry::run runs it at once.
    // If it throws, the reply is a failure: a change not known to be committed is not answered ok.
    std::function<void()> beforeReply;
    // When set, the reply itself is known only once beforeReply has ended (work that went on off
    // the main thread): beforeReply fills it, and it becomes this result.
    std::shared_ptr<CommandResult> replyAfterWait;
    // Run by the control channel once the reply is written (or its client is gone).
    std::function<void()> afterWritten;

    static CommandResult success(ns::Value value = ns::Value()) {
        return {true, std::move(value), "", false, "", {}, {}, {}};
    }
    static CommandResult failure(std::string message) {
        return {false, ns::Value(), std::move(message), false, "", {}, {}, {}};
    }
    // Work done, with what was left undone beside it; the warning goes to the host's log too.
    static CommandResult successWithWarning(ns::Value value, std::string warning);
    // This result once its changes are committed: the commit waiters' first halves run now, on the
    // calling thread, and their waits become beforeReply (a failure is answered as it is).
    CommandResult onceCommitted() &&;
    // Runs beforeReply (if any) on the calling thread and clears it.
    void finishBeforeReply();
};

using CommandHandler = std::function<CommandResult(const CommandLine&)>;

// A command that answers from what the plug-ins keep as a whole (a search, a count, an export): a
// read of their stores that failed while it ran, or one made while a store held less than it will
// (its tags still being read from the message files), is its error, said with the store's cause
// (mail::StoreReadWatch); with `whileUnavailable`, so is a store that cannot answer now or holds
// less now. A command whose answer needs no such read (nothing of the stores' read) answers as it
// would.
CommandHandler answeringFromStores(CommandHandler handler, bool whileUnavailable);
// The handler of a command that reads what the stores committed (their rows, not the records they
// hold in memory): before it runs, the changes handed on so far, answered or still waiting for their
// commit on any connection, are committed, so that what it reads holds them.
CommandHandler afterCommits(CommandHandler handler);

// A file name a command takes, as its caller meant it: a relative name lies in the caller's working
// folder (a control-channel client's, read as it connected), else in the host's own (a script's
// lines, and a client whose folder could not be read). Main thread, while a line runs.
std::string callerFilePath(const std::string& path);
// Sets the caller's folder for the line that runs while it lives ("": the host's own folder).
class CallerFolderScope {
public:
    explicit CallerFolderScope(const std::string& folder);
    ~CallerFolderScope();
    CallerFolderScope(const CallerFolderScope&) = delete;
    CallerFolderScope& operator=(const CallerFolderScope&) = delete;

private:
    std::string before_;
};

class CommandRegistry {
public:
    static CommandRegistry& shared();

    // Adds or replaces the handler of a command name; `usage` is shown by "help".
    void add(const std::string& name, const std::string& usage, CommandHandler handler);
    std::vector<std::string> usages() const;
    std::vector<std::string> names() const;  // in the order of usages()
    // The handler and usage of a command name (empty when there is none), so a later layer can
    // add a form of a command and hand the other forms to the handler before it.
    CommandHandler handler(const std::string& name) const;
    std::string usage(const std::string& name) const;
    // Adds the form "<name> <word> …" of a command: lines whose second word is `word` go to the
    // handler, the others to the forms added before (or get the usage of every form).
    void addForm(const std::string& name, const std::string& word, const std::string& usage, CommandHandler handler);

    // Runs one line and answers its reply. A line longer than kMaxLineLength is refused.
    CommandResult run(const std::string& line) const;
    // The same, but the reply's beforeReply is left to the caller.
    CommandResult runLeavingWait(const std::string& line) const;
    static std::string replyText(const CommandResult& result);
    // The refusal of a command name nobody registered, with the names it may have meant.
    std::string unknownCommand(const std::string& name) const;

    static constexpr size_t kMaxLineLength = 64 * 1024;

private:
    struct Entry {
        std::string name;
        std::string usage;
        // Shared, so a line takes its handler without copying what the handler holds.
        std::shared_ptr<const CommandHandler> handler;
    };
    mutable std::mutex lock_;
    std::vector<Entry> entries_;
};

}  // namespace mailhost
