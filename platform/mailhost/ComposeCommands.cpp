/*
 * Lets control commands open composers, work their toolbars, save drafts and send messages through
 * the mail classes. Opening a composer appends it to a list, and its number in that list is what
 * the other commands and the scripting lookup take. Saving and sending run the back end's work on
 * a worker thread while the main thread waits, let the follow-up work settle, and then read the
 * result from the back end or the delivery queue. Which class holds the composer and which
 * selector saves it depend on the host system's minor version. The list and the queue are read
 * without locks, so commands must run on the main thread.
 */
#include "platform/mailhost/ComposeCommands.h"

#include <mutex>
#include <vector>

#include "platform/foundation/Json.h"
#include "platform/foundation/RunLoop.h"
#include "platform/foundation/SystemLog.h"
#include "platform/foundation/Thread.h"
#include "platform/mail/ComposeBackEnd.h"
#include "platform/mail/ui/DocumentEditor.h"
#include "platform/mail/DeliveryQueue.h"
#include "platform/mail/HostOS.h"
#include "platform/mail/MCMessageReplies.h"
#include "platform/mail/MFLibraryFiles.h"
#include "platform/mail/MFMailAccount.h"
#include "platform/mail/ui/ComposeViewController.h"
#include "platform/mailhost/ControlCommands.h"
#include "platform/mailhost/HostLibrary.h"
#include "platform/mailhost/ScriptingCommands.h"

namespace mailhost {

namespace {

using ObjectRef = std::shared_ptr<objc::Object>;

// The open composers, numbered from 1 in the order they were opened, and the compose windows
// (10.11 on) that hold them. Main thread only.
std::vector<ObjectRef> gComposers;
// Nothing here removes an entry from either list, so a number keeps naming the same composer for
// the life of the process, and the shared pointers keep composers alive after their windows close.
std::vector<std::shared_ptr<mail::ComposeWindowController>> gComposeWindows;

// Finds the back end of the composer whose number stands at word "at". On a bad or unknown number
// it returns null with *error set. Numbers start at 1, so composer 1 is at index 0; the lower
// bound is tested before the cast, which would turn a negative number into a huge index.
mail::ComposeBackEndRef backEnd(const CommandLine& command, size_t at, std::string* error) {
    auto number = command.integer(at, error);
    if (!number) return nullptr;
    if (*number < 1 || static_cast<size_t>(*number) > gComposers.size()) {
        *error = "no outgoing message " + std::to_string(*number);
        return nullptr;
    }
    return mail::backEndOf(gComposers[static_cast<size_t>(*number) - 1]);
}

// The host's work on one of its worker threads, waited for; then what it handed on settles.
void onWorkerThread(const std::string& name, std::function<void()> work) {
    // The caller stays in join until the work returns, so the work must not wait for something the
    // main thread has to do. The run loop is drained a second time to handle what arrived while
    // the file updates were waited for; results read before that could be incomplete.
    ns::Thread::detach(name, std::move(work))->join();
    ns::RunLoop::main().runUntilIdle();
    mail::LibraryFiles::waitForFileUpdates();
    ns::RunLoop::main().runUntilIdle();
}

// Gives 0 for a null message and for one that is not a library message. Callers take 0 to mean
// that nothing was stored.
uint64_t libraryIDOf(const mail::MessageRef& message) {
    auto stored = std::dynamic_pointer_cast<mail::MFLibraryMessage>(message);
    return stored ? stored->libraryID() : 0;
}

// Picks the first configured account, or makes a bare one when there is none, so a composer can
// open in a library without accounts. The Drafts and Sent mailboxes are attached again on each
// call, which picks up mailboxes created since the last one.
ObjectRef accountFor(HostLibrary& library) {
    auto accounts = mail::MFMailAccount::mailAccounts();
    ObjectRef account =
        accounts.empty() ? objc::createInstance<mail::MFMailAccount>(mail::MFMailAccount::cls()) : accounts.front();
    auto special = [&](int64_t type, std::initializer_list<const char*> names) {
        // The first name that exists wins: with both "Sent Messages" and "Sent" present, the
        // former is used. When no name exists the account is left as it was.
        for (const char* name : names)
            if (auto box = library.mailboxNamed(name)) {
                auto mailbox = library.mailboxObject(*box);
                // The mailbox knows its account, so a store on it can tell the account's Sent mailbox.
                mail::setMailboxAccount(mailbox, std::dynamic_pointer_cast<mail::MFMailAccount>(account));
                mail::setAccountSpecialMailbox(account, type, mailbox);
                return;
            }
    };
    special(mail::kMailboxTypeDrafts, {"Drafts"});
    special(mail::kMailboxTypeSent, {"Sent Messages", "Sent"});
    return account;
}

// "original" (a library id) makes the composer a reply to that message ("type", the compose
// type, 2 unless given); the composer opens in a compose window of its own (before 10.11 a
// document editor's).
CommandResult compose(HostLibrary& library, const CommandLine& command) {
    const std::string text = command.rest(0);
    ns::Error jsonError;
    auto json = ns::parseJSON(text, &jsonError);
    if (!json || !json->isDictionary())
        return CommandResult::failure(
            "usage: compose {\"to\": …, \"subject\": …, \"body\": …[, \"original\": <id>, \"type\": <n>]}");
    ns::Dictionary contents = json->asDictionary();
    mail::MessageRef original;
    // The type is settled in three steps: 1 for a new message, 2 once an original is found, and an
    // explicit "type" over both. {"original": 7} gives 2, and {"original": 7, "type": 3} gives 3,
    // so the "type" key has to be read after "original".
    int64_t type = 1;
    if (auto it = contents.find("original"); it != contents.end()) {
        if (!it->second.isInteger() || it->second.asInteger() <= 0)
            return CommandResult::failure("\"original\" takes a message's library id");
        // The lookup is fetched when the command runs, so it may be installed after this command
        // is registered. An unset lookup, an unknown id and an object of another class all end in
        // the same "no message" failure.
        auto lookup = scriptedObjects().message;
        original =
            lookup ? std::dynamic_pointer_cast<mail::MCMessage>(lookup(static_cast<uint64_t>(it->second.asInteger())))
                   : nullptr;
        if (!original) return CommandResult::failure("no message " + std::to_string(it->second.asInteger()));
        type = 2;
    }
    if (auto it = contents.find("type"); it != contents.end()) {
        if (!it->second.isInteger() || it->second.asInteger() < 1)
            return CommandResult::failure("\"type\" takes a compose type number (1 or more)");
        type = it->second.asInteger();
    }
    // These two keys steer this command and are not message contents, so they are taken out before
    // the dictionary goes to the composer.
    contents.erase("original");
    contents.erase("type");
    if (mail::hostOSMinorVersion() >= 11) {
        auto window = mail::openComposeWindow(accountFor(library), std::move(contents), std::move(original), type);
        gComposeWindows.push_back(window);
        // The list holds the window's view controller, not the window. composeToolbar finds the
        // window again by comparing this pointer.
        gComposers.push_back(window->contentViewController);
    } else {
        // Before 10.11 the composer is a document editor with its own window; the settings'
        // "Messages" carry the message replied to.
        mail::DocumentEditorOptions options;
        if (original) options.messages.push_back(std::move(original));
        options.type = type;
        gComposers.push_back(mail::openDocumentEditor(accountFor(library), std::move(contents), options));
    }
    // The list's size after the append is the new composer's number: the first one opened answers
    // 1.
    return CommandResult::success(
        ns::Value(ns::Dictionary{{"outgoingMessage", ns::Value(static_cast<int64_t>(gComposers.size()))}}));
}

// "compose toolbar <n>": the items of composer n's window toolbar, validated as the host shows
// them; "compose toolbar <n> click "<item>"": a person's click on one (by identifier or label).
CommandResult composeToolbar(const CommandLine& command) {
    std::string error;
    auto number = command.integer(2, &error);
    if (!number) return CommandResult::failure(error);
    if (*number < 1 || static_cast<size_t>(*number) > gComposers.size())
        return CommandResult::failure("no outgoing message " + std::to_string(*number));
    const ObjectRef composer = gComposers[static_cast<size_t>(*number) - 1];
    // The window's toolbar: the compose window controller's (10.11 on) or the document editor's.
    std::shared_ptr<mail::Toolbar> toolbar;
    std::shared_ptr<appkit::Window> window;
    // A composer is held either by a compose window or by a document editor, so this search and
    // the cast below cover both cases. If neither matches, the two pointers stay null and the
    // command fails.
    for (const auto& candidate : gComposeWindows)
        if (candidate->contentViewController == composer) {
            toolbar = candidate->toolbar;
            window = candidate->window;
        }
    if (auto editor = std::dynamic_pointer_cast<mail::MailDocumentEditor>(composer)) {
        toolbar = editor->toolbar;
        window = editor->window;
    }
    if (!toolbar || !window)
        return CommandResult::failure("outgoing message " + std::to_string(*number) + " has no compose window");
    // Three words, as in "compose toolbar 1", ask for the list; with more, the fourth must be
    // "click".
    if (command.size() == 3) {
        ns::Array items;
        for (const auto& item : toolbar->items) {
            // Asks the composer now and stores the answer in the item, so the state reported is
            // the current one and not that of an earlier validation.
            item->enabled = objc::send<bool>(composer, "validateToolbarItem:", static_cast<objc::Object*>(item.get()));
            items.push_back(ns::Value(ns::Dictionary{{"identifier", ns::Value(item->identifier)},
                                                     {"label", ns::Value(item->label)},
                                                     {"help", ns::Value(item->help)},
                                                     {"action", ns::Value(item->action)},
                                                     {"image", ns::Value(item->image != nullptr)},
                                                     {"enabled", ns::Value(item->enabled)}}));
        }
        return CommandResult::success(ns::Value(items));
    }
    if (!command.keyword(3, "click", &error)) return CommandResult::failure(error);
    auto name = command.string(4, &error);
    if (!name) return CommandResult::failure(error);
    // Checked after the name is read, so a missing name gets its own error. In "compose toolbar 1
    // click Send now" there are six words, and the failure quotes "now".
    if (command.size() != 5) return CommandResult::failure("unexpected \"" + command.rest(4) + "\"");
    switch (mail::clickToolbarItem(*toolbar, composer.get(), window.get(), *name)) {
        case mail::ToolbarClick::Sent:
            // Lets the work the click put on the main run loop finish before the reply, so the
            // next command sees its effects.
            ns::RunLoop::main().runUntilIdle();
            return CommandResult::success();
        case mail::ToolbarClick::NoItem:
            return CommandResult::failure("no toolbar item \"" + *name + "\"");
        case mail::ToolbarClick::Disabled:
            return CommandResult::failure("the toolbar item \"" + *name + "\" is disabled");
        // Leaves the switch for the failure at the end: the item exists and is enabled, but no
        // object took its action.
        case mail::ToolbarClick::NotTaken:
            break;
    }
    return CommandResult::failure("nothing takes the toolbar item's action");
}

CommandResult saveDraft(const CommandLine& command) {
    std::string error;
    if (command.size() != 3 || !command.keyword(1, "draft", &error))
        return CommandResult::failure(error.empty() ? "usage: save draft <n>" : error);
    auto back = backEnd(command, 2, &error);
    if (!back) return CommandResult::failure(error);
    // The save selector changes with the system: 9 takes the contents as an argument, 10 and 11
    // take none, and 12 on takes a flag saying the user asked. Calling the wrong one would send a
    // message the back end of that release may not know. Below 9 the command refuses before
    // starting a thread.
    const int os = mail::hostOSMinorVersion();
    if (os < 9) return CommandResult::failure("this release saves no drafts through its back end");
    onWorkerThread("ComposeBackEnd save", [back, os] {
        if (os == 9)
            objc::send(back, "_saveThreadSaveContents:", objc::send<ns::Dictionary>(back, "contents"));
        else if (os <= 11)
            objc::send(back, "_saveThreadSaveContents");
        else
            objc::send(back, "_saveThreadSaveContentsUserInitiated:", true);
    });
    // Read after the worker has ended and the file updates have settled, since the draft's library
    // id is the answer.
    const uint64_t id = libraryIDOf(back->lastDraft());
    if (!id) return CommandResult::failure("the draft was not stored (see the log)");
    return CommandResult::success(ns::Value(ns::Dictionary{{"draft", ns::Value(static_cast<int64_t>(id))}}));
}

CommandResult send(HostLibrary& library, const CommandLine& command) {
    std::string error;
    if (command.size() != 2) return CommandResult::failure("usage: send <n>");
    auto back = backEnd(command, 1, &error);
    if (!back) return CommandResult::failure(error);
    auto queue = mail::DeliveryQueue::shared();
    // The queue reports no result for a single message, so success is told from the number of sent
    // copies before and after. Going from 2 to 3 means the last copy is the one just sent.
    const size_t before = queue->sentCopies().size();
    (void)queue->takeLastFailure();
    const size_t waiting = queue->outbox().size();
    onWorkerThread("ComposeBackEnd send", [back] {
        objc::send(back,
                   "_synchronouslyAppendMessageToOutboxWithContents:", objc::send<ns::Dictionary>(back, "contents"));
    });
    // Must be worked out between the two worker steps, because delivery may empty the outbox
    // again. It separates a message that was never made from one that was made but not delivered.
    const bool queued = queue->outbox().size() > waiting;
    onWorkerThread("DeliveryQueue", [queue] { objc::send(queue, "_deliverQueuedMessages:", uint64_t{0}); });
    const auto sent = queue->sentCopies();
    const uint64_t id = sent.size() > before ? libraryIDOf(sent.back()) : 0;
    if (!id) {
        // The delivery's own words (the same line is in the log), else what is known here.
        std::string why = queue->takeLastFailure();
        // The names are those accountFor looks for. The hint is added just when neither mailbox
        // exists and the queue gave a reason of its own.
        if (!why.empty() && !library.mailboxNamed("Sent Messages") && !library.mailboxNamed("Sent"))
            why += " (the host keeps sent copies in a mailbox named \"Sent Messages\" or \"Sent\", and has none)";
        // Without words from the queue, the failure is explained from what was seen here and
        // logged, because no log line from the delivery covers it.
        if (why.empty()) {
            why = queued ? "the message was not delivered to a Sent mailbox"
                         : "the composer's message could not be made, so nothing was put in the outbox";
            ns::SystemLog::log("mailhost", "compose", "send " + command.rest(0) + ": " + why);
        }
        return CommandResult::failure(why);
    }
    return CommandResult::success(ns::Value(ns::Dictionary{{"sent", ns::Value(static_cast<int64_t>(id))}}));
}

}  // namespace

// Has to run before the plug-ins load, since they look up the compose classes as they load. The
// library is held by reference in the handlers and must outlive them.
void addComposeCommands(HostLibrary& library) {
    mail::registerComposeClasses();
    // The compose window's classes exist from 10.11 on, for the plug-in to find as it loads.
    if (mail::hostOSMinorVersion() >= 11) {
        mail::ComposeViewController::cls();
        mail::ComposeWindowController::cls();
    } else {
        mail::MailDocumentEditor::cls();  // the editor's methods exist before the plug-in loads
    }
    CommandRegistry& commands = CommandRegistry::shared();
    commands.add("compose", "compose {\"to\", \"subject\", \"body\"[, \"original\", \"type\"]}",
                 [&library](const CommandLine& command) { return compose(library, command); });
    commands.addForm("compose", "toolbar", "compose toolbar <n> [click \"<item>\"]", composeToolbar);
    // "save message …" stays with the handler before this one.
    commands.addForm("save", "draft", "save draft <n>", saveDraft);
    commands.add("send", "send <n>", [&library](const CommandLine& command) { return send(library, command); });
    // Starts from a copy of the current lookups and changes one member, so those installed by
    // other commands stay in place when the set is stored back.
    ScriptedObjects objects = scriptedObjects();
    objects.outgoingMessage = [](int64_t n) -> ObjectRef {
        // Scripting uses the same numbers, counted from 1, but an unknown one gives null here
        // instead of an error text.
        if (n < 1 || static_cast<size_t>(n) > gComposers.size()) return nullptr;
        return mail::backEndOf(gComposers[static_cast<size_t>(n) - 1]);
    };
    setScriptedObjects(objects);
}

}  // namespace mailhost
