/*
 * Lists mailboxes and messages, and exports or imports tag archives through a plug-in's class. The
 * listings read the host library directly and answer at once. The archive commands start a job
 * whose completion block stores its result in a shared Outcome, while the command keeps the main
 * run loop going until the block has reported. The listing handlers hold a reference to the
 * library, so it must outlive them.
 */
#include "platform/mailhost/LibraryListCommands.h"

#include <atomic>
#include <memory>
#include <mutex>

#include "platform/foundation/RunLoop.h"
#include "platform/mail/IdleWaiters.h"
#include "platform/mail/MFLibraryFiles.h"
#include "platform/mail/MFLibraryMessages.h"
#include "platform/mailhost/ControlCommands.h"
#include "platform/mailhost/HostLibrary.h"
#include "platform/mailhost/ScriptingCommands.h"
#include "platform/runtime/Send.h"

namespace mailhost {

namespace {

// How long an export or import may run before the command gives up waiting (it goes on).
constexpr double kArchiveWaitSeconds = 600;
constexpr const char* kDatabaseClass = "CVDBController";

CommandResult listUnexpected(const CommandLine& command, size_t expected) {
    return CommandResult::failure("unexpected \"" + command.rest(expected - 1) + "\"");
}

// The message count is taken from the mailbox's rows at each call, so no stored total has to be
// kept in step.
CommandResult listMailboxes(const HostLibrary& library, const CommandLine& command) {
    if (command.size() != 1) return listUnexpected(command, 1);
    ns::Array boxes;
    for (const Mailbox& box : library.mailboxes())
        boxes.push_back(ns::Value(
            ns::Dictionary{{"name", ns::Value(box.name)},
                           {"id", ns::Value(box.rowID)},
                           {"url", ns::Value(box.url)},
                           {"messages", ns::Value(static_cast<int64_t>(library.rowsOfMailbox(box.rowID).size()))}}));
    return CommandResult::success(ns::Value(boxes));
}

CommandResult listMessages(const HostLibrary& library, const CommandLine& command) {
    std::string error;
    auto name = command.string(1, &error);
    if (!name) return CommandResult::failure(error);
    if (command.size() != 2) return listUnexpected(command, 2);
    auto box = library.mailboxNamed(*name);
    if (!box) return CommandResult::failure("no mailbox \"" + *name + "\"");
    ns::Array messages;
    for (const MessageRow& row : library.rowsOfMailbox(box->rowID)) {
        // The row has the id and subject, but the tags are read from the message object, which is
        // fetched for them alone.
        auto message = mail::LibraryMessages::messageWithLibraryID(row.libraryID);
        messages.push_back(ns::Value(ns::Dictionary{{"id", ns::Value(row.libraryID)},
                                                    {"subject", ns::Value(row.subject)},
                                                    {"tags", ns::Value(messageTags(message.get()))}}));
    }
    return CommandResult::success(ns::Value(messages));
}

// "<verb> tags "<path>"": the absolute path, or nullopt with *error.
std::optional<std::string> archivePath(const CommandLine& command, std::string* error) {
    if (!command.keyword(1, "tags", error)) return std::nullopt;
    auto path = command.string(2, error);
    if (!path) return std::nullopt;
    // Tested after the path is read, so a missing path gets the reader's own error and only
    // surplus words end here.
    if (command.size() != 3) {
        *error = "unexpected \"" + command.rest(2) + "\"";
        return std::nullopt;
    }
    // Only the leading slash is tested: "/tmp/tags.json" passes and "tags.json" does not. Nothing
    // is checked about the file itself. The empty test must come first, as front() of an empty
    // string is undefined.
    if (path->empty() || path->front() != '/') {
        *error = "the path must be absolute: \"" + *path + "\"";
        return std::nullopt;
    }
    return path;
}

// Looks the class up by name at each command, so a plug-in loaded after the commands were
// registered is still found. A missing class and a class without the selector give the same error.
objc::Class databaseClass(const std::string& selector, std::string* error) {
    objc::Class cls = objc::objc_getClass(kDatabaseClass);
    // The class of a class object is its metaclass, so this asks whether the class itself answers
    // the selector, not its instances.
    if (!cls || !objc::class_respondsToSelector(objc::object_getClass(cls), objc::sel_registerName(selector))) {
        *error = "no plug-in keeps a tag database here (no \"" + std::string(kDatabaseClass) + "\" answers " +
                 selector + ")";
        return nullptr;
    }
    return cls;
}

// What a plug-in's completion block reports, from whichever thread it runs on.
template <class T>
struct Outcome {
    // Guards value, which the block writes and the command reads, possibly on different threads.
    std::mutex lock;
    // Set after value is stored, and polled by the waiting run loop without taking the lock.
    std::atomic<bool> done{false};
    T value{};
};

// Keeps the main run loop turning instead of blocking, so that work the job sends to the main
// thread can run. When the time runs out only the wait ends: the job is not cancelled and its
// block may still report later.
CommandResult waitFor(const std::function<bool()>& done, const std::string& what) {
    if (!ns::RunLoop::main().runUntil(done, kArchiveWaitSeconds))
        return CommandResult::failure(what + " has not finished yet; see the log");
    // What the save handed on (message-file updates, notices) settles before the answer.
    ns::RunLoop::main().runUntilIdle();
    // Stands between two idle runs: the first lets work on the loop hand over its file updates,
    // the second runs what those updates may have put back on the loop.
    mail::LibraryFiles::waitForFileUpdates();
    ns::RunLoop::main().runUntilIdle();
    return CommandResult::success();
}

CommandResult exportTags(const CommandLine& command) {
    std::string error;
    auto path = archivePath(command, &error);
    if (!path) return CommandResult::failure(error);
    const std::string selector = "exportTagsToJsonFileAtURL:completionBlock:";
    objc::Class cls = databaseClass(selector, &error);
    if (!cls) return CommandResult::failure(error);
    // Shared with the block, because after a timeout this function has returned while the block
    // may still run and write its result.
    auto outcome = std::make_shared<Outcome<std::string>>();
    std::function<void(std::string)> block = [outcome](std::string failure) {
        {
            std::lock_guard guard(outcome->lock);
            outcome->value = std::move(failure);
        }
        // Set last, so whoever sees it true finds the value already stored.
        outcome->done = true;
    };
    // A failure can come back in two ways: the returned string refuses the job at once, and then
    // the block is not waited for, while the block's string reports how a started job ended. Empty
    // means no failure in both. The path is copied because the answer needs it again.
    const std::string refused = objc::send<std::string, std::string, std::function<void(std::string)>>(
        cls, selector, std::string(*path), std::move(block));
    if (!refused.empty()) return CommandResult::failure("tags not exported: " + refused);
    CommandResult waited = waitFor([outcome] { return outcome->done.load(); }, "the tag export");
    if (!waited.ok) return waited;
    // The block may have run on another thread, so the value is read under the same lock it was
    // written under.
    std::lock_guard guard(outcome->lock);
    if (!outcome->value.empty()) return CommandResult::failure("tags not exported: " + outcome->value);
    return CommandResult::success(ns::Value(ns::Dictionary{{"path", ns::Value(*path)}}));
}

CommandResult importTags(const CommandLine& command) {
    std::string error;
    auto path = archivePath(command, &error);
    if (!path) return CommandResult::failure(error);
    const std::string selector = "importTagsFromFileAtURL:completionBlock:";
    objc::Class cls = databaseClass(selector, &error);
    if (!cls) return CommandResult::failure(error);
    // Handed on before the import starts, so that a save of its records the store refuses is new to
    // the wait, which then answers it, as it does for a set.
    std::function<void()> commitWait = mail::handOnCommits();
    // The plug-in's summary is the answer: the records, those updated and the values skipped.
    auto outcome = std::make_shared<Outcome<ns::Dictionary>>();
    std::function<void(ns::Dictionary)> block = [outcome](ns::Dictionary summary) {
        {
            std::lock_guard guard(outcome->lock);
            outcome->value = std::move(summary);
        }
        outcome->done = true;
    };
    // As in the export, a returned text refuses the job at once. The block differs: it brings a
    // summary, not a failure text, so once it has reported, the command succeeds with whatever the
    // summary holds.
    const std::string refused = objc::send<std::string, std::string, std::function<void(ns::Dictionary)>>(
        cls, selector, std::string(*path), std::move(block));
    if (!refused.empty()) return CommandResult::failure("tags not imported: " + refused);
    CommandResult waited = waitFor([outcome] { return outcome->done.load(); }, "the tag import");
    if (!waited.ok) return waited;
    std::lock_guard guard(outcome->lock);
    CommandResult result = CommandResult::success(ns::Value(outcome->value));
    // Passed on with the result rather than run here, where the outcome's lock is still held.
    result.beforeReply = std::move(commitWait);
    return result;
}

}  // namespace

void addLibraryListCommands(HostLibrary& library) {
    CommandRegistry& commands = CommandRegistry::shared();
    commands.add("mailboxes", "mailboxes",
                 [&library](const CommandLine& command) { return listMailboxes(library, command); });
    commands.add("messages", "messages \"<mailbox>\"",
                 [&library](const CommandLine& command) { return listMessages(library, command); });
}

void addTagArchiveCommands() {
    CommandRegistry& commands = CommandRegistry::shared();
    // Only the export is wrapped in afterCommits; the import calls handOnCommits itself and
    // returns that wait in its result.
    commands.add("export", "export tags \"<path>\"", answeringFromStores(afterCommits(exportTags), false));
    // "import" has other forms (import mailbox …): those go to the handler registered before.
    commands.addForm("import", "tags", "import tags \"<path>\"", answeringFromStores(importTags, false));
}

}  // namespace mailhost
