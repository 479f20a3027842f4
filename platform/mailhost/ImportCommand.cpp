// import mailbox "<path>": the host's importers bring an mbox file or a folder of .emlx files into a
// new local mailbox, on the host's library worker thread, as the host's File ▸ Import does.
#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>

#include "platform/foundation/FileManager.h"
#include "platform/foundation/FileReading.h"
#include "platform/foundation/RunLoop.h"
#include "platform/mail/IdleWaiters.h"
#include "platform/mail/MFLibraryWorker.h"
#include "platform/mail/MFLibraryFiles.h"
#include "platform/mail/MFLibraryStore.h"
#include "platform/mail/MailImporters.h"
#include "platform/mailhost/ControlCommands.h"
#include "platform/mailhost/HostLibrary.h"
#include "platform/mailhost/StoreCommands.h"

namespace mailhost {

namespace {

namespace fs = std::filesystem;

// What the import on the worker thread reports back.
struct Outcome {
    std::atomic<bool> done{false};
    std::mutex lock;
    bool imported = false;
    std::string failure;
};

// Runs the import on the host's library worker thread and returns when it has ended.
std::shared_ptr<Outcome> importOnLibraryThread(objc::Class importerClass, ns::Dictionary mailbox) {
    auto outcome = std::make_shared<Outcome>();
    auto work = [outcome, importerClass, mailbox] {
        bool imported = false;
        std::string failure;
        try {
            imported = mail::MailboxImporter::make(importerClass)->importMailbox(mailbox);
        } catch (const std::exception& e) {
            failure = e.what();
        } catch (...) {
            failure = "the import failed";
        }
        {
            std::lock_guard guard(outcome->lock);
            outcome->imported = imported;
            outcome->failure = failure;
        }
        outcome->done = true;
    };
    // The library's one worker thread, as moves and copies: the library's rows are the worker's
    // while it writes, so no other command runs meanwhile.
    mail::LibraryWorker::perform(work);
    return outcome;
}

CommandResult importMailbox(HostLibrary& library, const CommandLine& command) {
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
    if (library.mailboxNamed(name)) return CommandResult::failure("a mailbox \"" + name + "\" exists");
    // A source without messages makes no mailbox: a stray file is not an empty mailbox.
    std::optional<std::string> mbox;
    if (!folder) {
        ns::Error unread;
        mbox = ns::readRegularFile(source, {ns::ReadLimit::kMailbox, false}, &unread);
        if (!mbox) return CommandResult::failure(unread.message);
    }
    if (folder ? mail::emlxFilesInFolder(source).empty() : mail::messagesOfMbox(*mbox).empty())
        return CommandResult::failure("no messages in \"" + *path + "\"");
    mbox.reset();

    // Noted before the mailbox is made: an import a kill cuts short is undone at the next start, so
    // no half-filled mailbox blocks its name.
    ns::Error made;
    const auto entry = library.beginJournalledWork("import", {}, HostLibrary::localMailboxURL(name), &made);
    if (!entry) return CommandResult::failure(made.message);
    auto box = library.createLocalMailbox(name, &made);
    if (!box) {
        library.endJournalledWork(*entry);
        return CommandResult::failure(made.message);
    }
    auto store = mail::LibraryStore::make(library.mailboxObject(*box));
    const ns::Dictionary mailbox{{"path", ns::Value(source)},
                                 {"store", ns::Value::object(store)},
                                 {"staging", ns::Value(box->folder + "/.importing")}};
    auto outcome = importOnLibraryThread(
        folder ? mail::MailboxImporter::emailImporterClass() : mail::MailboxImporter::mailEmailImporterClass(),
        mailbox);
    // What the import handed on (tag saves, file updates, notices) settles before the answer.
    ns::RunLoop::main().runUntilIdle();
    mail::LibraryFiles::waitForFileUpdates();
    ns::RunLoop::main().runUntilIdle();
    mail::runCommitWaiters();
    library.endJournalledWork(*entry);
    const auto count = static_cast<int64_t>(store->messages().size());
    std::lock_guard guard(outcome->lock);
    if (!outcome->imported)
        return CommandResult::failure("mailbox \"" + name + "\" imported " + std::to_string(count) + " messages" +
                                      (outcome->failure.empty() ? "" : ": " + outcome->failure) + "; see the log");
    return CommandResult::success(
        ns::Value(ns::Dictionary{{"mailbox", ns::Value(name)}, {"messages", ns::Value(count)}}));
}

}  // namespace

void addImportCommand(HostLibrary& library) {
    mail::MailboxImporter::mailEmailImporterClass();
    CommandRegistry::shared().add("import", "import mailbox \"<path>\"",
                                  [&library](const CommandLine& command) { return importMailbox(library, command); });
}

}  // namespace mailhost
