// import mailbox "<path>": the host's importers bring an mbox file or a folder of .emlx files into a
// new local mailbox, on the host's library worker thread, as the host's File ▸ Import does; through
// the control channel in batches, with the other clients' lines served between them.
#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>

#include "platform/foundation/FileManager.h"
#include "platform/foundation/HandedWork.h"
#include "platform/foundation/RunLoop.h"
#include "platform/mail/IdleWaiters.h"
#include "platform/mail/MFLibraryWorker.h"
#include "platform/mail/MFLibraryFiles.h"
#include "platform/mail/MFLibraryMessages.h"
#include "platform/mail/MFLibraryStore.h"
#include "platform/mail/MailImporters.h"
#include "platform/mailhost/ControlCommands.h"
#include "platform/mailhost/ControlServer.h"
#include "platform/mailhost/HostLibrary.h"
#include "platform/mailhost/StoreCommands.h"

namespace mailhost {

namespace {

namespace fs = std::filesystem;

// An import under way: what the importer's calls on the worker thread report back.
struct Import {
    std::shared_ptr<mail::MailboxImporter> importer;
    ns::Dictionary mailbox;
    std::mutex lock;
    std::condition_variable ended;
    bool done = false;
    bool imported = true;
    std::string failure;

    bool failed() {
        std::lock_guard guard(lock);
        return !imported;
    }
    void end() {
        {
            std::lock_guard guard(lock);
            done = true;
        }
        ended.notify_all();
    }
    void waitUntilEnded() {
        std::unique_lock wait(lock);
        ns::waitForWork(wait, ended, [&] { return done; });
    }
};

// One call of the importer (the whole import, or its next batch), on the worker thread.
void importStep(Import& work) {
    bool imported = false;
    std::string failure;
    try {
        imported = work.importer->importMailbox(work.mailbox);
    } catch (const std::exception& e) {
        failure = e.what();
    } catch (...) {
        failure = "the import failed";
    }
    if (imported) return;
    // Why the importer stopped (a source it could not read, a message over the limit).
    if (failure.empty()) failure = work.importer->series().failure;
    std::lock_guard guard(work.lock);
    work.imported = false;
    work.failure = failure;
}

// On the main thread: the import's next batch, on the library's worker thread (as moves and copies
// write theirs). Lines that set, get, move or copy messages are served beside it; any other line
// waits for the batch's end. Then the lines that arrived meanwhile are served, in their order,
// before the next batch starts.
void importNextBatch(const std::shared_ptr<Import>& work) {
    auto release = ControlServer::holdMessages({});
    mail::LibraryWorker::async([work, release] {
        importStep(*work);
        const bool more = !work->failed() && work->importer->hasMoreToImport();
        // What the batch gathered on the thread (its tag saves) goes on before the turns after it.
        mail::LibraryWorker::operationEnded();
        if (more)
            ControlServer::postInTurn([work] { importNextBatch(work); });
        else
            work->end();
        release();
    });
}

// What tells a source apart from itself changed: an mbox file's size, a folder's number of files.
int64_t sourceSize(const std::string& source, bool folder) {
    if (folder) return static_cast<int64_t>(mail::emlxFilesInFolder(source).size());
    std::error_code ec;
    const auto size = fs::file_size(source, ec);
    return ec ? -1 : static_cast<int64_t>(size);
}

// The end of an import, on the main thread once its last batch has ended: the messages of a group
// that did not arrive whole go (the source's first `settled` messages are then exactly those in
// the mailbox or skipped), the journal entry ends together with the note of where the import
// stopped (none when it finished), and the answer says what was imported, what was skipped and,
// for an import stopped part way, how to go on with it. `refused`: the tags' commit refusal.
CommandResult endImport(HostLibrary& library, Import& work, int64_t entryID, const Mailbox& box,
                        const std::string& source, int64_t size, std::optional<int64_t> resumedAfter,
                        const std::optional<std::string>& refused) {
    mail::MailboxImporter::Series& series = work.importer->series();
    std::vector<uint64_t> strays;
    for (const auto& message : series.strays)
        if (auto stored = std::dynamic_pointer_cast<mail::MFLibraryMessage>(message))
            strays.push_back(stored->storedLibraryID());
    if (!strays.empty()) {
        library.removeMessages(strays);
        mail::LibraryFiles::waitForFileUpdates();
    }
    const int64_t count = static_cast<int64_t>(series.added - std::min(series.added, series.strays.size()));
    std::optional<HostLibrary::ImportStop> stop;
    if (work.failed()) stop = HostLibrary::ImportStop{source, size, static_cast<int64_t>(series.settled)};
    ns::Error unnoted;
    const bool noted = library.endImportWork(entryID, box.url, stop, &unnoted);
    if (refused)
        return CommandResult::failure("mailbox \"" + box.name + "\" imported " + std::to_string(count) +
                                      " messages, but " + *refused);
    if (work.failed()) {
        std::lock_guard guard(work.lock);
        std::string text = "mailbox \"" + box.name + "\" imported " + std::to_string(count) + " messages" +
                           (work.failure.empty() ? "" : ", then stopped: " + work.failure);
        if (!series.skipped.empty()) {
            text += "; skipped";
            for (size_t i = 0; i < series.skipped.size(); ++i)
                text += (i ? ", " : " ") + mail::skippedMessageName(series.skipped[i]);
        }
        text += noted ? ". The same import run again goes on with the messages after the first " +
                            std::to_string(series.settled) + " of the file, in this mailbox"
                      : ". Where it stopped could not be noted (" + unnoted.message + "): rename mailbox \"" +
                            box.name + "\" to another name to import the file anew";
        return CommandResult::failure(text + "; see the log");
    }
    ns::Dictionary result{{"mailbox", ns::Value(box.name)}, {"messages", ns::Value(count)}};
    if (!series.skipped.empty()) result["skipped"] = ns::Value(series.skipped);
    if (resumedAfter) result["resumedAfter"] = ns::Value(*resumedAfter);
    return CommandResult::success(ns::Value(std::move(result)));
}

CommandResult importMailbox(HostLibrary& library, const ImportOptions& options, const CommandLine& command) {
    std::string error;
    if (command.size() != 3 || !command.keyword(1, "mailbox", &error))
        return CommandResult::failure(error.empty() ? "usage: import mailbox \"<path>\"" : error);
    auto path = command.string(2, &error);
    if (!path) return CommandResult::failure(error);
    if (path->empty() || (*path)[0] != '/') return CommandResult::failure("the path must be absolute");
    if (path->find('\0') != std::string::npos) return CommandResult::failure("the path holds a NUL character");
    std::string source = *path;
    while (source.size() > 1 && source.back() == '/') source.pop_back();
    std::error_code ec;
    const auto status = fs::symlink_status(source, ec);
    const bool folder = fs::is_directory(status);
    if (!folder && !fs::is_regular_file(status))
        return CommandResult::failure("not an mbox file or a folder of .emlx files: \"" + *path + "\"");
    std::string name = ns::lastPathComponent(source);
    if (name.size() > 5 && name.compare(name.size() - 5, 5, ".mbox") == 0) name.resize(name.size() - 5);

    // The name is checked before the source is read: "/" names no mailbox and must not be walked.
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos)
        return CommandResult::failure("not a mailbox name: \"" + name + "\"");
    // A mailbox an import of this source made and left part way is where the import goes on.
    const int64_t size = sourceSize(source, folder);
    std::optional<Mailbox> resumed;
    std::optional<int64_t> resumeAfter;
    if (library.mailboxNamed(name)) {
        resumed = library.mailboxNamed(HostLibrary::localMailboxURL(name));
        const auto stop = resumed ? library.importStop(resumed->url) : std::nullopt;
        if (!stop) return CommandResult::failure("a mailbox \"" + name + "\" exists");
        if (stop->source != source || stop->size != size)
            return CommandResult::failure("a mailbox \"" + name + "\" exists, holding the first " +
                                          std::to_string(stop->settled) + " messages of an import of " + stop->source +
                                          (stop->source == source ? " as it was before it changed" : "") +
                                          "; rename it (rename mailbox \"" + name +
                                          "\" to \"<new name>\") to import this file anew");
        resumeAfter = stop->settled;
    }
    // A source without messages makes no mailbox: a stray file is not an empty mailbox. An mbox of
    // any size is read only up to where its first message starts; the import streams the rest.
    bool holdsMessages = false;
    if (folder) {
        holdsMessages = !mail::emlxFilesInFolder(source).empty();
    } else {
        mail::MboxReader mbox(options.maxMessageBytes);
        ns::Error unread;
        if (!mbox.open(source, &unread)) return CommandResult::failure(unread.message);
        holdsMessages = mbox.findsMessage();
        if (mbox.failed()) return CommandResult::failure(mbox.error().message);
    }
    if (!holdsMessages) return CommandResult::failure("no messages in \"" + *path + "\"");

    // Noted before the mailbox is made: an import a kill cuts short is undone at the next start, so
    // no half-filled mailbox blocks its name (an import going on loses only what it added itself).
    ns::Error made;
    const auto entry =
        library.beginJournalledWork(resumed ? "resume" : "import", {}, HostLibrary::localMailboxURL(name), &made);
    if (!entry) return CommandResult::failure(made.message);
    auto box = resumed ? resumed : library.createLocalMailbox(name, &made);
    if (!box) {
        library.endJournalledWork(*entry);
        return CommandResult::failure(made.message);
    }
    auto store = mail::LibraryStore::make(library.mailboxObject(*box));
    auto work = std::make_shared<Import>();
    work->importer = mail::MailboxImporter::make(folder ? mail::MailboxImporter::emailImporterClass()
                                                        : mail::MailboxImporter::mailEmailImporterClass());
    work->mailbox = {{"path", ns::Value(source)},
                     {"store", ns::Value::object(store)},
                     {"staging", ns::Value(box->folder + "/.importing")},
                     {"maxMessageBytes", ns::Value(static_cast<int64_t>(options.maxMessageBytes))}};
    if (resumeAfter) work->mailbox["resumeAfter"] = ns::Value(*resumeAfter);
    const int64_t entryID = *entry;
    if (!ControlServer::servesLineInTurn()) {
        // No other client waits (a script's line): the import runs whole, the main thread parked
        // meanwhile, since the library's rows are the worker's while it writes.
        mail::LibraryWorker::perform([&] { importStep(*work); });
        // What the import handed on (tag saves, file updates, notices) settles before the answer.
        ns::RunLoop::main().runUntilIdle();
        mail::LibraryFiles::waitForFileUpdates();
        ns::RunLoop::main().runUntilIdle();
        const auto refused = mail::commitRefusal();
        // The mailbox is in: only its tags wait for a later save, which the answer says after that.
        return endImport(library, *work, entryID, *box, source, size, resumeAfter, refused);
    }
    // Through the control channel a long import goes in batches, so that other clients' lines are
    // served between them; its reply waits for the last batch and for the commit of what it carried.
    work->mailbox["batch"] = ns::Value(static_cast<int64_t>(options.messagesPerBatch));
    importNextBatch(work);
    CommandResult result;
    result.replyAfterWait = std::make_shared<CommandResult>();
    result.beforeReply = [work, &library, entryID, mailbox = *box, source, size, resumeAfter,
                          reply = result.replyAfterWait] {
        work->waitUntilEnded();
        // What the import handed on (tag saves, file updates, notices) settles before the answer.
        ControlServer::runOnMainInTurn([] { ns::RunLoop::main().runUntilIdle(); });
        mail::LibraryFiles::waitForFileUpdates();
        std::function<void()> commitWait;
        ControlServer::runOnMainInTurn([&] {
            ns::RunLoop::main().runUntilIdle();
            commitWait = mail::handOnCommits();
        });
        std::optional<std::string> refused;
        try {
            commitWait();
        } catch (const mail::CommitRefused& e) {
            // The mailbox is in: only its tags wait for a later save, which the answer says after that.
            refused = e.what();
        } catch (...) {
            library.endJournalledWork(entryID);
            throw;
        }
        ControlServer::runOnMainInTurn(
            [&] { *reply = endImport(library, *work, entryID, mailbox, source, size, resumeAfter, refused); });
    };
    return result;
}

}  // namespace

void addImportCommand(HostLibrary& library, ImportOptions options) {
    mail::MailboxImporter::mailEmailImporterClass();
    CommandRegistry::shared().add(
        "import", "import mailbox \"<path>\"",
        [&library, options](const CommandLine& command) { return importMailbox(library, options, command); });
}

}  // namespace mailhost
