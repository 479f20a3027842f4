#include "platform/mailhost/MoveCopyCommands.h"

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>

#include "platform/foundation/HandedWork.h"
#include "platform/foundation/RunLoop.h"
#include "platform/foundation/SystemLog.h"
#include "platform/mail/IdleWaiters.h"
#include "platform/mail/MFLibraryDatabase.h"
#include "platform/mail/MFLibraryFiles.h"
#include "platform/mail/MFLibraryMessageWriter.h"
#include "platform/mail/MFLibraryMessages.h"
#include "platform/mail/MFLibraryWorker.h"
#include "platform/mail/imap/IMAPStoreOperations.h"
#include "platform/mailhost/ControlCommands.h"
#include "platform/mailhost/ControlServer.h"
#include "platform/mailhost/CriterionCommands.h"
#include "platform/mailhost/ExchangeTransfers.h"
#include "platform/mailhost/HostLibrary.h"
#include "platform/mailhost/ServerTransfers.h"
#include "platform/mailhost/SidebarCommands.h"
#include "platform/mailhost/ViewerCommands.h"
#include "platform/mail/MFMailbox.h"
#include "platform/mail/MessageViewer.h"
#include "platform/runtime/Send.h"

namespace mailhost {

namespace {

// Writes the messages anew into the mailbox and, for a move, removes the old ones: the new library
// ids in the order given; a failure says why (a message that could not be written keeps its old
// row and file). A transfer done whose tag change was refused is done: the refusal is its warning.
struct Transfer {
    bool ok = false;
    ns::Array ids;
    std::string error;
    std::string warning;
};
void transfersLog(const std::string& message) { ns::SystemLog::log("mailhost", "transfers", message); }

// What the viewer's last transfer through the host did (none for a drop onto a tag mailbox).
std::optional<Transfer> gLastTransfer;
HostLibrary* gLibrary = nullptr;  // the library the commands were added for

// The library's part of a transfer, on its worker: the work noted in the journal, the new copies
// written, and for a move the originals whose copies exist removed.
struct Written {
    std::optional<int64_t> entry;
    mail::MessagePairs pairs;
    ns::Error error;
    size_t takenBack = 0;  // copies written, then removed since not every message could be
};

std::vector<uint64_t> storedIDs(const mail::MessageList& messages) {
    std::vector<uint64_t> ids;
    for (const auto& message : messages)
        if (auto stored = std::dynamic_pointer_cast<mail::MFLibraryMessage>(message))
            ids.push_back(stored->storedLibraryID());
    return ids;
}

void writeCopies(HostLibrary& library, const mail::MessageList& messages, const Mailbox& box, bool move, Written& out) {
    // Noted before anything is written: a kill part-way is finished or undone at the next start, so
    // each message exists once whatever happens.
    std::vector<uint64_t> sources;
    for (const auto& message : messages)
        if (auto stored = std::dynamic_pointer_cast<mail::MFLibraryMessage>(message))
            sources.push_back(stored->storedLibraryID());
    out.entry = library.beginJournalledWork(move ? "move" : "copy", sources, box.url, &out.error);
    if (!out.entry) return;
    mail::LibraryWriter::writeMessages(messages, library.mailboxObject(box), &out.pairs, &out.error);
    // A copy written in part (the mailbox's disk full, say): the part goes again, so that the copy
    // changed nothing and the same command once there is room does not double those messages. (A
    // move keeps what it moved: its originals are gone, so the same move cannot move them twice.)
    if (move || out.pairs.empty() || out.pairs.size() == messages.size()) return;
    mail::MessageList copies;
    for (const auto& [to, from] : out.pairs) copies.push_back(to);
    mail::LibraryDatabase::removeMessages(copies, true);
    for (uint64_t id : storedIDs(copies)) library.forgetRow(id);
    out.takenBack = out.pairs.size();
    out.pairs.clear();
}

// For a move, the originals whose copies were written go. Where some messages were not written and
// the journal cannot be told which were, the copies go instead and the move writes none.
void removeOriginals(HostLibrary& library, bool move, size_t count, Written& written) {
    if (!move) return;
    // The copies' tags are committed before the originals go: a kill from here on leaves a move
    // the next start finishes, and the tags are already with the copies.
    mail::runCommitWaiters();
    // Only a message whose new copy exists loses its old row and file.
    mail::MessageList originals, copies;
    for (const auto& [to, from] : written.pairs) {
        originals.push_back(from);
        copies.push_back(to);
    }
    if (originals.empty()) return;
    // The messages not written stay where they are: the entry names only the others first, or a
    // kill after their originals went would have the next start undo their copies too.
    if (written.pairs.size() < count &&
        !library.narrowJournalledWork(*written.entry, storedIDs(originals), storedIDs(copies), &written.error)) {
        mail::LibraryDatabase::removeMessages(copies, true);
        for (uint64_t id : storedIDs(copies)) library.forgetRow(id);
        written.pairs.clear();
        return;
    }
    // The originals' files go on the file thread, which may be busy with other messages' updates:
    // the journal entry ends there after them, so the answer need not wait.
    mail::LibraryDatabase::QueuedFileRemovals queued;
    mail::LibraryDatabase::removeMessages(originals, true);
    for (const auto& from : originals)
        if (auto stored = std::dynamic_pointer_cast<mail::MFLibraryMessage>(from))
            library.forgetRow(stored->storedLibraryID());
}

void endJournal(HostLibrary& library, bool move, const Written& written) {
    if (move && !written.pairs.empty()) {
        mail::MessageList originals;
        for (const auto& [to, from] : written.pairs) originals.push_back(from);
        library.endJournalledWorkOnFileThread(*written.entry, storedIDs(originals));
        return;
    }
    // Nothing removed (a copy, or a move that wrote nothing): the next start would undo the work,
    // so the entry goes now.
    library.endJournalledWork(*written.entry);
}

// "moved 3 messages, but <refusal>": the warning of a transfer that was done, whose tags were not
// saved. It is answered ok, so that a caller who repeats what failed does not do it again (a copy
// made twice doubles the messages).
std::string doneButRefused(bool move, size_t count, const std::string& refusal) {
    return std::string(move ? "moved " : "copied ") + std::to_string(count) + (count == 1 ? " message" : " messages") +
           ", but " + refusal;
}

// The new library ids in the order given; a failure says why.
Transfer outcome(const Written& written, size_t count, const Mailbox& box, bool move) {
    if (!written.entry) return Transfer{false, {}, written.error.message, ""};
    ns::Array ids;
    for (const auto& [to, from] : written.pairs)
        if (auto stored = std::dynamic_pointer_cast<mail::MFLibraryMessage>(to))
            ids.emplace_back(static_cast<int64_t>(stored->storedLibraryID()));
    if (written.takenBack > 0)
        return Transfer{false, ids,
                        "no message was copied: only " + std::to_string(written.takenBack) + " of " +
                            std::to_string(count) + " messages could be written to \"" + box.name +
                            "\", and they were taken back (" + written.error.message + ")",
                        ""};
    if (written.pairs.empty() && count > 0)
        return Transfer{false, ids,
                        "no message was " + std::string(move ? "moved" : "copied") + ": none of the " +
                            std::to_string(count) + " could be written to \"" + box.name + "\" (" +
                            written.error.message + ")",
                        ""};
    if (written.pairs.size() < count)
        return Transfer{false, ids,
                        "only " + std::to_string(written.pairs.size()) + " of " + std::to_string(count) +
                            " messages were written to \"" + box.name + "\": " + written.error.message,
                        ""};
    return Transfer{true, ids, "", ""};
}

// The whole transfer on the calling (main) thread, which waits while the worker writes.
Transfer transfer(HostLibrary& library, const mail::MessageList& messages, const Mailbox& mailbox, bool move) {
    const Mailbox* box = &mailbox;
    // Items of another Exchange account would be copied in the library alone: refused first.
    if (isExchangeMailbox(*box))
        if (auto refused = exchangeTransferRefusal(library, messages, *box)) return Transfer{false, {}, *refused, ""};
    Written written;
    mail::LibraryWorker::perform([&] { writeCopies(library, messages, *box, move, written); });
    if (!written.entry) return outcome(written, messages.size(), *box, move);
    // Library copies the server did not take go again (their originals stay).
    auto dropCopies = [&library](const mail::MessagePairs& pairs) {
        mail::LibraryWorker::perform([&] {
            mail::MessageList copies;
            for (const auto& [to, from] : pairs) copies.push_back(to);
            if (!copies.empty()) mail::LibraryDatabase::removeMessages(copies, true);
        });
        for (const auto& [to, from] : pairs)
            if (auto stored = std::dynamic_pointer_cast<mail::MFLibraryMessage>(to))
                library.forgetRow(stored->storedLibraryID());
    };
    // Between folders of an Exchange account the server moves or copies the items; the copies it
    // refused go again, and the answer says so.
    if (isExchangeMailbox(*box)) {
        mail::MessagePairs refused;
        std::string serverError;
        if (!transferOnExchangeServer(library, *box, move, *written.entry, written.pairs, &refused, &serverError)) {
            refused = std::move(written.pairs);
            written.pairs.clear();
        }
        if (!refused.empty()) {
            dropCopies(refused);
            written.error = ns::Error{"mailhost.Exchange", 1, serverError};
        }
    }
    // Into a server account's mailbox the copies go to the server too; where they cannot, the
    // library copies go again, and so do those the server took, and the originals stay, so nothing
    // has changed. The server's part is noted first: a kill at any step is finished or undone on
    // the server at the next start as in the library.
    std::optional<int64_t> serverWork;
    auto settle = [&library](int64_t work, const char* phase) {
        library.setServerWorkPhase(work, phase);
        for (const auto& line : settleServerWork(library, "", nullptr, work)) transfersLog(line);
    };
    if (isServerMailbox(*box) && !written.pairs.empty()) {
        std::string serverError;
        serverWork = beginServerTransfer(library, *box, move, *written.entry, written.pairs, &serverError);
        bool appended = serverWork && appendTransferToServer(library, *box, written.pairs, &serverError);
        // Unless the journal knows every copy is there, the originals must stay.
        if (ns::Error noted; appended && !library.setServerWorkPhase(*serverWork, "appended", &noted)) {
            appended = false;
            serverError = noted.message;
        }
        if (!appended) {
            dropCopies(written.pairs);
            if (serverWork) settle(*serverWork, "undo");
            library.endJournalledWork(*written.entry);
            ns::RunLoop::main().runUntilIdle();
            mail::runCommitWaiters();
            return Transfer{false, {}, serverError, ""};
        }
        mail::transferStepDone("server copies");
    }
    mail::LibraryWorker::perform([&] { removeOriginals(library, move, messages.size(), written); });
    if (serverWork && move) {
        mail::transferStepDone("library originals");
        // The originals' server copies go now that theirs in the library have; a move whose copies
        // the library took back instead is undone on the server too.
        settle(*serverWork, written.pairs.empty() ? "undo" : "finish");
    }
    endJournal(library, move, written);
    if (serverWork && !move) library.endServerWork(*serverWork);
    // What the write handed on (notices, file updates) settles before the answer, and the tag
    // changes it made are committed.
    ns::RunLoop::main().runUntilIdle();
    Transfer done = outcome(written, messages.size(), *box, move);
    if (auto refused = mail::commitRefusal(); refused && done.ok)
        done.warning = doneButRefused(move, done.ids.size(), *refused);
    return done;
}

// A move or copy into a mailbox of this computer: its library work runs on the worker while the
// main thread serves the sets and gets of other messages, and the reply waits for it (and for the
// commit of the tags it carried over).
CommandResult transferBesideMainThread(HostLibrary& library, const mail::MessageList& messages, const Mailbox& box,
                                       bool move) {
    std::vector<uint64_t> held;
    for (const auto& message : messages)
        if (auto stored = std::dynamic_pointer_cast<mail::MFLibraryMessage>(message))
            held.push_back(stored->storedLibraryID());
    auto release = ControlServer::holdMessages(std::move(held));
    struct Work {
        std::mutex lock;
        std::condition_variable ended;
        bool done = false;
        Written written;
    };
    auto work = std::make_shared<Work>();
    mail::LibraryWorker::async([&library, messages, box, move, work] {
        struct Ended {
            Work& work;
            ~Ended() {
                {
                    std::lock_guard guard(work.lock);
                    work.done = true;
                }
                work.ended.notify_all();
            }
        } ended{*work};
        writeCopies(library, messages, box, move, work->written);
        if (work->written.entry) {
            removeOriginals(library, move, messages.size(), work->written);
            endJournal(library, move, work->written);
        }
        // Before the reply goes on: what the work handed on is under way.
        mail::LibraryWorker::operationEnded();
    });
    CommandResult result;
    result.replyAfterWait = std::make_shared<CommandResult>();
    result.beforeReply = [work, release, reply = result.replyAfterWait, count = messages.size(), box, move] {
        {
            std::unique_lock wait(work->lock);
            ns::waitForWork(wait, work->ended, [&] { return work->done; });
        }
        // What the write handed on (notices, file updates) settles on the main thread, whose save
        // queue then hands on the tag changes it made; only then may other lines meet the messages.
        std::function<void()> commitWait;
        ControlServer::runOnMainInTurn([&] {
            ns::RunLoop::main().runUntilIdle();
            commitWait = mail::handOnCommits();
            release();
        });
        std::optional<std::string> refused;
        try {
            commitWait();
        } catch (const mail::CommitRefused& e) {
            refused = e.what();
        }
        const Transfer done = outcome(work->written, count, box, move);
        if (done.ok && refused)
            *reply =
                CommandResult::successWithWarning(ns::Value(done.ids), doneButRefused(move, done.ids.size(), *refused));
        else
            *reply = done.ok ? CommandResult::success(ns::Value(done.ids)) : CommandResult::failure(done.error);
    };
    return result;
}

// A "to" (or "on") that some words follow besides the one mailbox: the refusal says that one mailbox
// is taken there, and that a message leaves whichever mailbox holds it; nullopt when there is none.
std::optional<CommandResult> moreThanOneMailbox(const CommandLine& command, const std::string& word, size_t last,
                                                const std::string& usage) {
    for (size_t i = 3; i + 2 < last; ++i)
        if (command[i].kind == CommandToken::Kind::Word && command[i].text == word)
            return CommandResult::failure(command.name() + " takes one mailbox after \"" + word + "\", not " +
                                          command.rest(i) + ": a message leaves whichever mailbox holds it (" + usage +
                                          ")");
    return std::nullopt;
}

CommandResult moveOrCopy(HostLibrary& library, const CommandLine& command, bool move) {
    const std::string usage = command.name() + " message <id> [<id> …] to \"<mailbox>\"";
    std::string error;
    if (command.size() >= 5 && command.keyword(1, "message", &error))
        if (auto refused = moreThanOneMailbox(command, "to", command.size(), usage)) return *refused;
    if (command.size() < 5 || !command.keyword(1, "message", &error) ||
        !command.keyword(command.size() - 2, "to", &error))
        return CommandResult::failure(error.empty() ? "usage: " + usage : error);
    auto name = command.string(command.size() - 1, &error);
    if (!name) return CommandResult::failure(error);
    auto box = library.mailboxNamed(*name);
    if (!box) return CommandResult::failure("no mailbox \"" + *name + "\"");
    mail::MessageList messages;
    std::set<uint64_t> seen;
    for (size_t i = 2; i + 2 < command.size(); ++i) {
        auto id = command.integer(i, &error);
        if (!id) return CommandResult::failure(error);
        auto message = *id > 0 && library.row(static_cast<uint64_t>(*id))
                           ? mail::LibraryMessages::messageWithLibraryID(static_cast<uint64_t>(*id))
                           : nullptr;
        if (!message) return CommandResult::failure("no message " + std::to_string(*id));
        // A move into the mailbox it is in would write the message anew under a new id, for nothing.
        if (move && library.row(static_cast<uint64_t>(*id))->mailbox == box->rowID)
            return CommandResult::failure("message " + std::to_string(*id) + " is in \"" + *name +
                                          "\" already; a move takes it to another mailbox");
        if (seen.insert(static_cast<uint64_t>(*id)).second) messages.push_back(message);
    }

    if (!isServerMailbox(*box) && !isExchangeMailbox(*box))
        return transferBesideMainThread(library, messages, *box, move);
    // Into a server's mailbox the server takes part, on the main thread.
    Transfer done = transfer(library, messages, *box, move);
    if (!done.ok) return CommandResult::failure(done.error);
    if (!done.warning.empty()) return CommandResult::successWithWarning(ns::Value(done.ids), done.warning);
    return CommandResult::success(ns::Value(done.ids));
}

// drop message <id> … on "<mailbox or tag mailbox address>" [copy]: a drag of the messages onto a
// mailbox of the viewer's sidebar, through the viewer's transfer (a move; with "copy" a copy).
CommandResult drop(HostLibrary& library, const CommandLine& command) {
    const std::string usage = "drop message <id> [<id> …] on \"<mailbox>\" [copy]";
    std::string error;
    const bool copy = command.size() > 0 && command[command.size() - 1].kind == CommandToken::Kind::Word &&
                      command[command.size() - 1].text == "copy";
    const size_t last = command.size() - (copy ? 1 : 0);
    if (last >= 5 && command.keyword(1, "message", &error))
        if (auto refused = moreThanOneMailbox(command, "on", last, usage)) return *refused;
    if (last < 5 || !command.keyword(1, "message", &error) || !command.keyword(last - 2, "on", &error))
        return CommandResult::failure(error.empty() ? "usage: " + usage : error);
    auto name = command.string(last - 1, &error);
    if (!name) return CommandResult::failure(error);
    mail::MailboxRef target;
    if (auto box = library.mailboxNamed(*name))
        target = library.mailboxObject(*box);
    else
        target = pluginMailboxAt(*name);
    if (!target) return CommandResult::failure("no mailbox \"" + *name + "\"");
    mail::MessageList messages;
    std::set<uint64_t> seen;
    for (size_t i = 2; i + 2 < last; ++i) {
        auto id = command.integer(i, &error);
        if (!id) return CommandResult::failure(error);
        auto message = *id > 0 && library.row(static_cast<uint64_t>(*id))
                           ? mail::LibraryMessages::messageWithLibraryID(static_cast<uint64_t>(*id))
                           : nullptr;
        if (!message) return CommandResult::failure("no message " + std::to_string(*id));
        if (auto box = library.mailboxNamed(*name);
            !copy && box && library.row(static_cast<uint64_t>(*id))->mailbox == box->rowID)
            return CommandResult::failure("message " + std::to_string(*id) + " is in \"" + *name +
                                          "\" already; a drop moves it to another mailbox");
        if (seen.insert(static_cast<uint64_t>(*id)).second) messages.push_back(message);
    }
    gLastTransfer.reset();
    // A move onto a mailbox of the plug-in's sidebar sections is a drop on its row, so the sidebar
    // decides (a tag mailbox tags instead of moving).
    const bool ok = !copy && !library.mailboxNamed(*name) ? dropOnSidebarRow(messages, target)
                                                          : hostViewer()->transferMessages(messages, target, !copy);
    ns::RunLoop::main().runUntilIdle();
    const auto refused = mail::commitRefusal();
    if (!ok)
        return CommandResult::failure(gLastTransfer && !gLastTransfer->error.empty() ? gLastTransfer->error
                                                                                     : "the messages were not moved");
    if (refused && gLastTransfer)
        return CommandResult::successWithWarning(
            ns::Value(ns::Dictionary{{copy ? "copied" : "moved", ns::Value(gLastTransfer->ids)}}),
            doneButRefused(!copy, gLastTransfer->ids.size(), *refused));
    // Onto a tag mailbox the drop only tags: a refused tag change is its failure.
    if (refused) return CommandResult::failure(*refused);
    // Onto a tag mailbox nothing was written anew: the messages stay with their ids.
    if (!gLastTransfer) {
        ns::Array ids;
        for (const auto& m : messages)
            if (auto stored = std::dynamic_pointer_cast<mail::MFLibraryMessage>(m))
                ids.emplace_back(static_cast<int64_t>(stored->storedLibraryID()));
        return CommandResult::success(ns::Value(ns::Dictionary{{"tagged", ns::Value(ids)}}));
    }
    return CommandResult::success(
        ns::Value(ns::Dictionary{{copy ? "copied" : "moved", ns::Value(gLastTransfer->ids)}}));
}
}  // namespace

std::vector<std::string> deliverRoutedMessages(const mail::RoutingOutcome& outcome) {
    std::vector<std::string> failures;
    if (!gLibrary) return failures;
    HostLibrary& library = *gLibrary;
    auto stored = [&](const mail::MessageRef& m) {
        auto message = std::dynamic_pointer_cast<mail::MFLibraryMessage>(m);
        return message && library.row(message->storedLibraryID()) ? message : nullptr;
    };
    for (const auto& [message, name, copy] : outcome.transfers) {
        auto box = library.mailboxNamed(name);
        if (!box) {
            failures.push_back("a rule's mailbox \"" + name + "\" does not exist");
            continue;
        }
        if (!stored(message)) continue;
        Transfer done = transfer(library, {message}, *box, !copy);
        if (!done.ok) failures.push_back(done.error);
    }
    // Deleted: into the trash of the message's account when there is one, else marked deleted.
    for (const auto& message : outcome.deletions) {
        auto row = stored(message) ? library.row(stored(message)->storedLibraryID()) : std::nullopt;
        if (!row) continue;
        auto from = library.mailbox(row->mailbox);
        const std::string account = from ? from->url.substr(0, from->url.rfind('/') + 1) : "";
        std::optional<Mailbox> trash;
        for (const auto& box : library.mailboxes())
            if (box.url.rfind(account, 0) == 0 && (box.name == "Trash" || box.name == "Deleted Messages")) trash = box;
        if (trash && trash->rowID != row->mailbox) {
            Transfer done = transfer(library, {message}, *trash, true);
            if (!done.ok) failures.push_back(done.error);
            continue;
        }
        ns::Error error;
        if (!library.setFlags(row->libraryID, row->flags | kFlagDeleted, &error)) failures.push_back(error.message);
    }
    return failures;
}

void addMoveCopyCommands(HostLibrary& library) {
    gLibrary = &library;
    CommandRegistry& commands = CommandRegistry::shared();
    commands.add("move", "move message <id> [<id> …] to \"<mailbox>\"",
                 [&library](const CommandLine& command) { return moveOrCopy(library, command, true); });
    commands.add("copy", "copy message <id> [<id> …] to \"<mailbox>\"",
                 [&library](const CommandLine& command) { return moveOrCopy(library, command, false); });
    commands.add("drop", "drop message <id> [<id> …] on \"<mailbox>\" [copy]",
                 [&library](const CommandLine& command) { return drop(library, command); });
    // The viewer's own transfers (drops, and whatever else moves through it) write into the library.
    mail::MessageViewer::setTransferHandler(
        [&library](const mail::MessageList& messages, const mail::MailboxRef& mailbox, bool move) {
            for (const auto& box : library.mailboxes())
                if (mailbox && mailbox->mailboxID() == box.rowID) {
                    gLastTransfer = transfer(library, messages, box, move);
                    return gLastTransfer->ok;
                }
            return false;
        });
}

}  // namespace mailhost
