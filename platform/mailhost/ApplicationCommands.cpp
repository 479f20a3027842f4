/*
 * Adds three text commands to the shared command registry: one clicks a link, one lists a
 * toolbar's items and one finds a class's shared instance. The handlers check their words from
 * left to right and return a failure at the first that doesn't fit, before they act on the
 * application. Results go back as values, so the handlers print nothing themselves.
 */
#include "platform/mailhost/ApplicationCommands.h"

#include <cstdio>

#include "platform/application/Application.h"
#include "platform/foundation/RunLoop.h"
#include "platform/mail/MailApp.h"
#include "platform/mail/MailToolbar.h"
#include "platform/runtime/Send.h"

namespace mailhost {

namespace {

// Called after the expected words have been read, so a differing count is reported as surplus
// words.
CommandResult extra(const CommandLine& command, size_t expected) {
    return CommandResult::failure("unexpected \"" + command.rest(expected - 1) + "\"");
}

}  // namespace

void addApplicationCommands() {
    CommandRegistry& commands = CommandRegistry::shared();
    commands.add("open", "open url \"<url>\"", [](const CommandLine& command) {
        std::string error;
        if (!command.keyword(1, "url", &error)) return CommandResult::failure(error);
        auto url = command.string(2, &error);
        if (!url) return CommandResult::failure(error);
        if (command.size() != 3) return extra(command, 3);
        // The host's list of opened links is compared before and after the click. If it grows from
        // 3 to 4, byHost is true; if the click was handled and the list stayed at 3, something
        // else took the link.
        const size_t before = mail::MailApp::urlsOpenedByHost().size();
        const bool handled = mail::MailApp::handleClickOnURL(ns::NSApp(), *url);
        // Lets work queued by the click finish before the list is counted again; otherwise a link
        // opened late would be missed.
        ns::RunLoop::main().runUntilIdle();
        const bool byHost = mail::MailApp::urlsOpenedByHost().size() > before;
        // A link that nothing opened is no click carried out.
        if (!handled) {
            const std::string why = mail::MailApp::unopenableURLReason(*url);
            return CommandResult::failure(why.empty() ? "nothing opened the link \"" + *url + "\"" : why);
        }
        return CommandResult::success(
            ns::Value(ns::Dictionary{{"handled", ns::Value(handled)}, {"byHost", ns::Value(byHost)}}));
    });
    commands.add("toolbar", "toolbar \"<identifier>\"", [](const CommandLine& command) {
        std::string error;
        auto identifier = command.string(1, &error);
        if (!identifier) return CommandResult::failure(error);
        if (command.size() != 2) return extra(command, 2);
        ns::Array ids;
        for (const auto& id :
             mail::Toolbar::allItemIdentifiers(mail::Toolbar::withIdentifier(*identifier)->configureToolbarItems()))
            ids.push_back(ns::Value(id));
        return CommandResult::success(ns::Value(ids));
    });
    commands.add("shared", "shared instance \"<class>\"", [](const CommandLine& command) {
        std::string error;
        if (!command.keyword(1, "instance", &error)) return CommandResult::failure(error);
        auto name = command.string(2, &error);
        if (!name) return CommandResult::failure(error);
        if (command.size() != 3) return extra(command, 3);
        objc::Class cls = objc::objc_getClass(*name);
        if (!cls) return CommandResult::failure("no class \"" + *name + "\"");
        // Class methods live on the metaclass, hence the check on the class of the class. It keeps
        // the message below from reaching a class that can't answer it.
        if (!objc::class_respondsToSelector(objc::object_getClass(cls), objc::sel_registerName("sharedInstance")))
            return CommandResult::failure("\"" + *name + "\" has no shared instance");
        objc::Object* object = objc::send<objc::Object*>(cls, "sharedInstance");
        if (!object) return CommandResult::failure("\"" + *name + "\" answered no shared instance");
        char address[32];
        std::snprintf(address, sizeof address, "%p", static_cast<void*>(object));
        // The class reported is that of the object itself, which may be a subclass of the one
        // named. The address lets a caller see whether two commands in the same run met the same
        // living object.
        return CommandResult::success(ns::Value(
            ns::Dictionary{{"class", ns::Value(std::string(objc::class_getName(objc::object_getClass(object))))},
                           {"object", ns::Value(std::string(address))}}));
    });
}

}  // namespace mailhost
