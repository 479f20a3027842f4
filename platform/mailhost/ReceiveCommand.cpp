// receive "<account>" "<file>" ["<file>" …]: new mail arriving in a local account's INBOX, as the
// host takes in what it downloads: each message goes into the INBOX, then the router applies the
// rules in use to the new messages (MFMessageRouter +routeMessages:), and what the rules changed
// is committed, and written into the messages' files, before the answer.
#include <cctype>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/foundation/FileReading.h"
#include "platform/foundation/RunLoop.h"
#include "platform/mail/IdleWaiters.h"
#include "platform/mail/MFLibraryDatabase.h"
#include "platform/mail/MFLibraryFiles.h"
#include "platform/mail/MFLibraryMessages.h"
#include "platform/mail/MFLibraryWorker.h"
#include "platform/mail/MFMailAccount.h"
#include "platform/mail/MessageFlagging.h"
#include "platform/mail/MessageFiles.h"
#include "platform/mailhost/ControlCommands.h"
#include "platform/mailhost/HostLibrary.h"
#include "platform/mailhost/MessageFileCommands.h"
#include "platform/mailhost/MoveCopyCommands.h"
#include "platform/runtime/Send.h"

namespace mailhost {

namespace {

// The INBOX of the account named `name` (its accounts-file name, or the folder of local mailboxes
// such as "Local"); a server account's INBOX is filled by its server ("sync"), not here.
std::optional<Mailbox> inboxOf(const HostLibrary& library, const std::string& name, std::string* why) {
    std::string folder = name;
    for (const auto& info : mail::MFMailAccount::accounts()) {
        if (info.name != name) continue;
        if (info.kind != "local") {
            *why = "\"" + name + "\" is an " + info.kind + " account: its new mail comes from its server";
            return std::nullopt;
        }
        folder = info.folder;
        break;
    }
    for (const char* inbox : {"INBOX", "Inbox"})
        if (auto box = library.mailboxNamed(HostLibrary::mailboxURL(folder, inbox))) return box;
    *why = "no account \"" + name + "\" with an INBOX";
    return std::nullopt;
}

CommandResult receive(HostLibrary& library, const CommandLine& command) {
    std::string error;
    if (command.size() < 3) return CommandResult::failure("usage: receive \"<account>\" \"<file>\" [\"<file>\" …]");
    auto account = command.string(1, &error);
    if (!account) return CommandResult::failure(error);
    auto inbox = inboxOf(library, *account, &error);
    if (!inbox) return CommandResult::failure(error);

    // Every file is read before anything is written: one that cannot be read changes nothing.
    std::vector<std::string> messages;
    for (size_t i = 2; i < command.size(); ++i) {
        auto path = command.string(i, &error);
        if (!path) return CommandResult::failure(error);
        if (path->empty() || (*path)[0] != '/') return CommandResult::failure("the path must be absolute");
        ns::Error unread;
        auto bytes = ns::readRegularFile(*path, {ns::ReadLimit::kMessageFile, true}, &unread);
        if (!bytes) {
            // The reading error already names the path and why ("Cannot read PATH: why"): said once.
            std::string why = unread.message;
            if (!why.empty()) why[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(why[0])));
            return CommandResult::failure(why);
        }
        std::string message = mail::messageBytesOfFileData(*bytes);
        if (message.empty()) return CommandResult::failure("no message in \"" + *path + "\"");
        messages.push_back(std::move(message));
    }

    // Written on the library's worker, as every other write of new messages.
    std::vector<uint64_t> ids;
    ns::Error writeError;
    mail::LibraryWorker::perform([&] {
        for (const auto& message : messages) {
            auto id = library.writeMessage(*inbox, message, nullptr, &writeError);
            if (!id) break;
            ids.push_back(*id);
        }
        // Received in part (the INBOX's disk full, say): the part goes again before any rule meets
        // it, so that the receive changed nothing and the same command once there is room does not
        // receive those messages twice.
        if (ids.empty() || ids.size() == messages.size()) return;
        mail::MessageList part;
        for (uint64_t id : ids)
            if (auto message = mail::LibraryMessages::messageWithLibraryID(id)) part.push_back(message);
        mail::LibraryDatabase::removeMessages(part, true);
        for (uint64_t id : ids) library.forgetRow(id);
    });
    if (!ids.empty() && ids.size() < messages.size())
        return CommandResult::failure("no message was received: only " + std::to_string(ids.size()) + " of " +
                                      std::to_string(messages.size()) + " messages could be written to \"" +
                                      inbox->name + "\", and they were taken back (" + writeError.message + ")");
    mail::MessageList added;
    ns::Array answer;
    for (uint64_t id : ids) {
        if (auto message = mail::LibraryMessages::messageWithLibraryID(id)) added.push_back(message);
        answer.emplace_back(static_cast<int64_t>(id));
    }
    // New mail meets the rules; what they change is saved, and what they move is moved, before
    // the answer.
    std::vector<std::string> failures;
    if (!added.empty()) {
        const auto outcome = objc::send<mail::RoutingOutcome>(mail::MFMessageRouter::cls(), "routeMessages:", added);
        failures = deliverRoutedMessages(outcome);
    }
    // The rules' marks made through the stores are kept on this thread's run loop, below.
    mail::MessageFlagging::waitForFlagChanges();
    ns::RunLoop::main().runUntilIdle();
    mail::LibraryFiles::waitForFileUpdates();
    ns::RunLoop::main().runUntilIdle();
    const auto refused = mail::commitRefusal();
    // The saves just committed may have run off this thread and asked for the files' tag headers
    // after the wait above: those updates settle too, so the files carry the tags at the answer.
    ns::RunLoop::main().runUntilIdle();
    mail::LibraryFiles::waitForFileUpdates();
    ns::RunLoop::main().runUntilIdle();
    if (ids.size() < messages.size())
        return CommandResult::failure("only " + std::to_string(ids.size()) + " of " + std::to_string(messages.size()) +
                                      " messages were received into \"" + inbox->name + "\": " + writeError.message);
    ns::Value received(ns::Dictionary{{"received", ns::Value(std::move(answer))}});
    // The messages are in: a tag change refused beside them, or a rule's action that failed, is a
    // warning, so that a caller who repeats what failed does not receive them twice.
    std::string warning;
    if (!failures.empty()) warning = "a rule's action failed: " + failures.front();
    if (refused) warning += (warning.empty() ? "" : "; and ") + *refused;
    if (!warning.empty())
        return CommandResult::successWithWarning(std::move(received), "received " + std::to_string(ids.size()) +
                                                                          (ids.size() == 1 ? " message" : " messages") +
                                                                          ", but " + warning);
    return CommandResult::success(std::move(received));
}

}  // namespace

void addReceiveCommand(HostLibrary& library) {
    CommandRegistry::shared().add("receive", "receive \"<account>\" \"<file>\" [\"<file>\" …]",
                                  [&library](const CommandLine& command) { return receive(library, command); });
}

}  // namespace mailhost
