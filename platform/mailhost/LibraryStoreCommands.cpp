#include "platform/mailhost/LibraryStoreCommands.h"

#include "platform/foundation/CharacterSet.h"
#include "platform/foundation/FreedMemory.h"
#include "platform/foundation/Json.h"
#include "platform/foundation/RunLoop.h"
#include "platform/foundation/StringCompare.h"
#include "platform/mail/IdleWaiters.h"
#include "platform/mail/MFLibrary.h"
#include "platform/mail/MFLibraryFiles.h"
#include "platform/mail/MFLibraryMessages.h"
#include "platform/mail/MFLibraryStore.h"
#include "platform/mailhost/ControlCommands.h"
#include "platform/mailhost/HostLibrary.h"

namespace mailhost {

namespace {

CommandResult rebuildMailbox(HostLibrary& library, const CommandLine& command) {
    std::string error;
    if (command.size() != 3 || !command.keyword(1, "mailbox", &error))
        return CommandResult::failure(error.empty() ? "usage: rebuild mailbox \"<name>\"" : error);
    auto name = command.string(2, &error);
    if (!name) return CommandResult::failure(error);
    auto box = library.mailboxNamed(*name);
    if (!box) return CommandResult::failure("no mailbox \"" + *name + "\"");
    auto store = mail::LibraryStore::make(library.mailboxObject(*box));
    // Synchronous: the store holds the mailbox's messages again when this returns.
    mail::LibraryStore::rebuild(store);
    // Its count is all the answer needs of it: its messages are let go before what the rebuild
    // handed on is worked through, rather than held beside that work.
    const size_t rebuilt = store->messages().size();
    store.reset();
    // What the rebuild handed on (file updates, notices, the plug-ins' saves) settles before the
    // answer.
    for (int round = 0; round < 2; ++round) {
        ns::RunLoop::main().runUntilIdle();
        mail::LibraryFiles::waitForFileUpdates();
        mail::runIdleWaiters();
    }
    ns::RunLoop::main().runUntilIdle();
    // The rebuild made an object of every message of the mailbox; those no one holds now are let go
    // of for good.
    mail::LibraryMessages::forgetReleasedMessages();
    // A rebuild passes through every message of the mailbox: what it freed goes back to the system
    // now, not only once the allocator gets to it.
    ns::handBackFreedMemory();
    // A rebuild whose rows could not be dropped leaves the mailbox as it was and the store empty:
    // that is a failure, not a mailbox without messages.
    // The rows are counted, not made into messages: after the hand-back, those would stay as the heap's.
    const size_t inLibrary = library.messageCountOfMailbox(box->rowID);
    if (inLibrary != rebuilt)
        return CommandResult::failure("mailbox \"" + *name + "\" was not rebuilt (see the log); its " +
                                      std::to_string(inLibrary) + " messages are unchanged");
    return CommandResult::success(ns::Value(
        ns::Dictionary{{"mailbox", ns::Value(box->name)}, {"messages", ns::Value(static_cast<int64_t>(rebuilt))}}));
}

// Why a mailbox may not take the name: the sidebar would show it as nothing, or as a name a person
// cannot type back to find it (blanks around it, a line break); "" when it may.
std::string newNameProblem(const std::string& name) {
    const std::string quoted = ns::toJSON(ns::Value(name));
    if (name.empty()) return "the new name is empty; a mailbox takes a name to show";
    const std::u16string text = ns::utf8ToUtf16(name);
    const std::u16string trimmed = ns::trimmingCharacters(text, ns::CharacterSet::whitespaceAndNewlines());
    if (trimmed.empty()) return "the new name " + quoted + " is blank; a mailbox takes a name to show";
    for (const char16_t c : text)
        if (c < 0x20 || c == 0x7F) return "the new name " + quoted + " holds a line break or a control character";
    if (trimmed.size() != text.size())
        return "the new name " + quoted + " has blanks around it; a mailbox takes the name without them";
    return "";
}

CommandResult renameMailbox(HostLibrary& library, const CommandLine& command) {
    std::string error;
    const char* usage = "usage: rename mailbox \"<old>\" to \"<new>\"";
    if (command.size() != 5 || !command.keyword(1, "mailbox", &error) || !command.keyword(3, "to", &error))
        return CommandResult::failure(error.empty() ? usage : error);
    auto from = command.string(2, &error);
    auto to = from ? command.string(4, &error) : std::nullopt;
    if (!from || !to) return CommandResult::failure(error);
    if (auto why = newNameProblem(*to); !why.empty()) return CommandResult::failure(why);
    auto box = library.mailboxNamed(*from);
    if (!box) return CommandResult::failure("no mailbox \"" + *from + "\"");
    if (box->isInbox()) return CommandResult::failure(kInboxKeepsItsName);
    if (library.mailboxNamed(*to)) return CommandResult::failure("a mailbox \"" + *to + "\" exists");
    const bool renamed =
        objc::send<bool>(mail::MFLibrary::cls(), "renameMailboxes:to:", mail::MailboxList{library.mailboxObject(*box)},
                         std::vector<std::string>{*to});
    if (!renamed) return CommandResult::failure("cannot rename mailbox \"" + *from + "\" to \"" + *to + "\"");
    ns::RunLoop::main().runUntilIdle();
    return CommandResult::success(ns::Value(ns::Dictionary{{"mailbox", ns::Value(*to)}}));
}

}  // namespace

void addLibraryStoreCommands(HostLibrary& library) {
    CommandRegistry& commands = CommandRegistry::shared();
    mail::LibraryStore::registerClasses();
    commands.add("rebuild", "rebuild mailbox \"<name>\"",
                 [&library](const CommandLine& command) { return rebuildMailbox(library, command); });
    commands.add("rename", "rename mailbox \"<old>\" to \"<new>\"",
                 [&library](const CommandLine& command) { return renameMailbox(library, command); });
}

}  // namespace mailhost
