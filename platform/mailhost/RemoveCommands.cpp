/*
 * Removes messages from the library by id and answers how many went. The ids are all looked up
 * first, so one that is unknown fails the command with nothing removed; then come the removal, the
 * caller's callback for each id, and a run of the main loop.
 */
#include "platform/mailhost/RemoveCommands.h"

#include <set>

#include "platform/foundation/RunLoop.h"
#include "platform/mail/MFLibraryDatabase.h"
#include "platform/mail/MFLibraryMessages.h"
#include "platform/mailhost/ControlCommands.h"

namespace mailhost {

void addRemoveCommands(std::function<void(uint64_t)> forgetRow) {
    CommandRegistry::shared().add("remove", "remove message <id> [<id> …]", [forgetRow](const CommandLine& command) {
        std::string error;
        if (command.size() < 3 || !command.keyword(1, "message", &error))
            return CommandResult::failure(error.empty() ? "usage: remove message <id> [<id> …]" : error);
        mail::MessageList messages;
        std::set<uint64_t> ids;
        for (size_t i = 2; i < command.size(); ++i) {
            auto id = command.integer(i, &error);
            if (!id) return CommandResult::failure(error);
            // Tested before the cast, which would turn -1 into a huge unsigned id.
            if (*id <= 0) return CommandResult::failure("no message " + std::to_string(*id));
            auto message = mail::LibraryMessages::messageWithLibraryID(static_cast<uint64_t>(*id));
            if (!message) return CommandResult::failure("no message " + std::to_string(*id));
            // An id given twice counts once: "remove message 5 5" removes one message and answers
            // 1.
            if (ids.insert(static_cast<uint64_t>(*id)).second) messages.push_back(message);
        }
        mail::LibraryDatabase::removeMessages(messages, true);
        for (uint64_t id : ids)
            if (forgetRow) forgetRow(id);
        ns::RunLoop::main().runUntilIdle();
        return CommandResult::success(ns::Value(static_cast<int64_t>(ids.size())));
    });
}

}  // namespace mailhost
