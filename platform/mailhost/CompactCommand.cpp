/*
 * Registers the control command that compacts one mailbox of the library. The handler checks the
 * words, finds the mailbox by name, lets the library do the removal and replies with the ids it
 * reports.
 */
#include "platform/mailhost/CompactCommand.h"

#include "platform/foundation/RunLoop.h"
#include "platform/mailhost/ControlCommands.h"
#include "platform/mailhost/HostLibrary.h"

namespace mailhost {

void addCompactCommand(HostLibrary& library) {
    // The handler keeps a reference to the library, which must therefore outlive the registration.
    CommandRegistry::shared().add("compact", "compact mailbox \"<name>\"", [&library](const CommandLine& command) {
        std::string error;
        // A wrong word count skips the keyword check and leaves the error empty, which selects the
        // usage text; a wrong second word brings the keyword check's own message.
        if (command.size() != 3 || !command.keyword(1, "mailbox", &error))
            return CommandResult::failure(error.empty() ? "usage: compact mailbox \"<name>\"" : error);
        auto name = command.string(2, &error);
        if (!name) return CommandResult::failure(error);
        auto box = library.mailboxNamed(*name);
        if (!box) return CommandResult::failure("no mailbox \"" + *name + "\"");
        ns::Array removed;
        // The mailbox is named by a person but compacted by its row id. With nothing removed the
        // reply carries an empty list, which is still a success.
        for (uint64_t id : library.compactMailbox(box->rowID)) removed.emplace_back(static_cast<int64_t>(id));
        // The notice's observers have their turn before the reply.
        ns::RunLoop::main().runUntilIdle();
        return CommandResult::success(
            ns::Value(ns::Dictionary{{"mailbox", ns::Value(box->name)}, {"removed", ns::Value(removed)}}));
    });
}

}  // namespace mailhost
