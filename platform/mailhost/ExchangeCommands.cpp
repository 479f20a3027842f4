/*
 * Registers the two control commands that reach an Exchange server: one syncs a folder into the
 * library, the other lists what the server holds. Each takes the given name to a library mailbox,
 * then by its url to a runtime mailbox, and checks that a server endpoint can be made for it
 * before asking for items. The sync command wraps the handler registered before it, so it has to
 * be added after that one. The handlers hold the library by reference, so the library must outlive
 * them.
 */
#include "platform/mailhost/ExchangeCommands.h"

#include "platform/mail/EWSServer.h"
#include "platform/mail/IdleWaiters.h"
#include "platform/mail/ews/EWSSchema.h"
#include "platform/mailhost/ControlCommands.h"
#include "platform/mailhost/HostLibrary.h"
#include "platform/runtime/Send.h"

namespace mailhost {

namespace {

// The Exchange mailbox a command names, or the reason there is none.
mail::MailboxRef exchangeMailbox(HostLibrary& library, const std::string& name, std::string* error) {
    auto box = library.mailboxNamed(name);
    if (!box) {
        *error = "no mailbox \"" + name + "\"";
        return nullptr;
    }
    auto mailbox = mail::ewsMailboxForURL(box->url);
    ns::Error why;
    if (!mail::ewsEndpointOfMailbox(mailbox, &why)) {
        *error = "mailbox \"" + name + "\": " + why.message;
        return nullptr;
    }
    return mailbox;
}

// False for an unknown name, which lets an earlier sync handler answer for it. A mailbox whose
// endpoint fails with a code other than 1 still counts as Exchange, so the command stays here and
// exchangeMailbox reports the reason.
bool isExchangeMailbox(HostLibrary& library, const std::string& name) {
    auto box = library.mailboxNamed(name);
    ns::Error why;
    if (!box) return false;
    mail::ewsEndpointOfMailbox(mail::ewsMailboxForURL(box->url), &why);
    return why.code != 1;  // 1: not an Exchange account's mailbox
}

ns::Value itemValue(const mail::ews::EWSMessageType& item) {
    ns::Dictionary properties;
    for (const auto& property : item.ExtendedProperty)
        if (property && property->ExtendedFieldURI)
            properties[property->ExtendedFieldURI->PropertyName] = property->Item;
    ns::Value categories;
    if (item.Categories) categories = ns::Array(item.Categories->begin(), item.Categories->end());
    return ns::Dictionary{{"id", ns::Value(item.ItemId ? item.ItemId->Id : std::string())},
                          {"categories", categories},
                          {"properties", ns::Value(std::move(properties))}};
}

}  // namespace

void addExchangeCommands(HostLibrary& library) {
    CommandRegistry& commands = CommandRegistry::shared();
    // Another layer may sync other kinds of mailbox: those go to its handler.
    CommandHandler before = commands.handler("sync");
    // When this runs twice, the text found is its own and is not repeated; another layer's usage
    // stays in front, joined with " | ".
    const std::string usageBefore = commands.usage("sync");
    const std::string usage = "sync \"<mailbox>\"";
    commands.add("sync", usageBefore.empty() || usageBefore == usage ? usage : usageBefore + " | " + usage,
                 [&library, before](const CommandLine& command) {
                     std::string error;
                     auto name = command.string(1, &error);
                     if (!name) return before ? before(command) : CommandResult::failure(error);
                     if (before && !isExchangeMailbox(library, *name)) return before(command);
                     // Checked only after the earlier handler had its chance, so that handler's
                     // longer forms are not refused here. The command word counts: sync and one
                     // name make 2.
                     if (command.size() != 2) return CommandResult::failure("unexpected \"" + command.rest(2) + "\"");
                     auto mailbox = exchangeMailbox(library, *name, &error);
                     if (!mailbox) return CommandResult::failure(error);
                     ns::Error why;
                     auto count = mail::ewsSyncMailbox(mailbox, &why);
                     if (!count) return CommandResult::failure("sync of \"" + *name + "\" failed: " + why.message);
                     // A sync that returned a count still fails the command when a commit was
                     // refused.
                     if (auto refused = mail::commitRefusal()) return CommandResult::failure(*refused);
                     return CommandResult::success(ns::Value(static_cast<int64_t>(*count)));
                 });
    commands.addForm("server", "items", "server items \"<folder>\"", [&library](const CommandLine& command) {
        std::string error;
        auto name = command.string(2, &error);
        if (!name) return CommandResult::failure(error);
        if (command.size() != 3) return CommandResult::failure("unexpected \"" + command.rest(3) + "\"");
        auto mailbox = exchangeMailbox(library, *name, &error);
        if (!mailbox) return CommandResult::failure(error);
        // Asked of the metadata operation by selector on each run, so the listing follows the
        // fields that method gives at that time.
        const auto properties =
            objc::send<mail::ews::ObjectList>(objc::objc_getClass("MFEWSFetchMessageMetadataOperation"),
                                              "_propertiesForItemClass:", mail::ews::EWSMessageType::cls());
        ns::Error why;
        auto items = mail::ewsFolderItems(mailbox, properties, &why);
        if (!items) return CommandResult::failure("the server's items of \"" + *name + "\": " + why.message);
        ns::Array list;
        for (const auto& item : *items) list.push_back(itemValue(*item));
        return CommandResult::success(ns::Value(std::move(list)));
    });
}

}  // namespace mailhost
