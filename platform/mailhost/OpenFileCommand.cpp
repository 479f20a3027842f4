/*
 * Handles "open file": reads a message file given by absolute path, opens it as a message in
 * memory and answers its subject and tags. The subject is read from the file's own header bytes,
 * while the tags come from the opened message.
 */
#include "platform/foundation/FileManager.h"
#include "platform/mail/MCMessageHeaders.h"
#include "platform/mail/MessageFiles.h"
#include "platform/mailhost/ControlCommands.h"
#include "platform/mailhost/MessageFileCommands.h"
#include "platform/runtime/Send.h"

namespace mailhost {

namespace {

CommandResult openFile(const CommandLine& command) {
    std::string error;
    auto path = command.string(2, &error);
    if (!path) return CommandResult::failure(error);
    if (command.size() != 3) return CommandResult::failure("unexpected \"" + command.rest(2) + "\"");
    if (path->empty() || path->front() != '/') return CommandResult::failure("the path must be absolute");
    auto bytes = mail::messageBytesOfFile(*path);
    if (!bytes) return CommandResult::failure("cannot read " + *path);
    auto message = mail::MemoryMessage::openFile(*bytes);
    if (!message) return CommandResult::failure("no message in " + *path);
    ns::Dictionary tags;
    // The method is looked for at runtime; a message that does not answer it yields an empty tag
    // dictionary, not an error.
    if (objc::respondsToSelector(message, "corvaneDictionary"))
        tags = objc::send<ns::Dictionary>(message, "corvaneDictionary");
    // Headers end at the first blank line. In "Subject: a\n\nbody" end is 10, so the first 12
    // bytes, both newlines included, are parsed; without a blank line the whole text is.
    const size_t end = bytes->find("\n\n");
    auto headers =
        mail::MCMessageHeaders::withHeaderData(end == std::string::npos ? *bytes : bytes->substr(0, end + 2));
    return CommandResult::success(ns::Value(ns::Dictionary{
        {"subject", ns::Value(headers->firstHeaderForKey("Subject"))}, {"tags", ns::Value(std::move(tags))}}));
}

}  // namespace

void addOpenFileCommand() {
    CommandRegistry& commands = CommandRegistry::shared();
    // "open" has other forms (open url …): those go to the handler registered before.
    commands.addForm("open", "file", "open file \"<path>\"", openFile);
}

}  // namespace mailhost
