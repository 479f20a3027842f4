/*
 * Resolves the ids into messages first, then hands them in the order given to one MessageSaver
 * with the path. Each check of the line comes before the saver is made, so one bad id or a
 * relative path refuses the whole command.
 */
#include "platform/mail/MFLibraryMessages.h"
#include "platform/mail/MessageFiles.h"
#include "platform/mailhost/ControlCommands.h"
#include "platform/mailhost/MessageFileCommands.h"

namespace mailhost {

void addSaveMessageCommand() {
    CommandRegistry::shared().add("save", "save message <id>... to \"<path>\"", [](const CommandLine& command) {
        std::string error;
        if (!command.keyword(1, "message", &error)) return CommandResult::failure(error);
        mail::MessageList messages;
        size_t at = 2;
        // Only the bare word ends the ids, not a quoted "to". For save message 5 7 to "/a" the
        // loop stops at 4, the path is token 5 and the size must be 6.
        for (; at < command.size() && !(command[at].kind == CommandToken::Kind::Word && command[at].text == "to");
             ++at) {
            auto id = command.integer(at, &error);
            if (!id) return CommandResult::failure(error);
            // An id below 1 skips the lookup: cast to unsigned, -1 would become a huge id.
            auto message = *id > 0 ? mail::LibraryMessages::messageWithLibraryID(static_cast<uint64_t>(*id)) : nullptr;
            if (!message) return CommandResult::failure("no message " + std::to_string(*id));
            messages.push_back(message);
        }
        if (messages.empty()) return CommandResult::failure("no message to save");
        if (!command.keyword(at, "to", &error)) return CommandResult::failure(error);
        auto path = command.string(at + 1, &error);
        if (!path) return CommandResult::failure(error);
        if (command.size() != at + 2) return CommandResult::failure("unexpected \"" + command.rest(at + 1) + "\"");
        if (path->empty() || path->front() != '/') return CommandResult::failure("the path must be absolute");
        auto saver = mail::MessageSaver::make(std::move(messages), *path);
        saver->saveMessages();
        if (!saver->saved) return CommandResult::failure("cannot write " + *path);
        return CommandResult::success(ns::Value(*path));
    });
}

}  // namespace mailhost
