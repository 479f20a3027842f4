/*
 * Extends "click" with an Option-key form and adds "pick date" for the key window. The new click
 * handler wraps the one registered before and passes on lines that are not its own, so the window
 * commands must be added first.
 */
#include "platform/mailhost/PointerCommands.h"

#include "platform/appkit/Driver.h"
#include "platform/appkit/Event.h"

namespace mailhost {

void addPointerCommands(CommandRegistry& commands) {
    // Handler and usage are fetched before add registers the new ones under the same name; fetched
    // later, the old handler could not be passed on to.
    CommandHandler plainClick = commands.handler("click");
    const std::string plainUsage = commands.usage("click");
    commands.add("click", plainUsage + " [option]", [plainClick](const CommandLine& command) {
        // The Option form has exactly four tokens: click, window, control, option.
        if (command.size() != 4 || command[3].text != "option") {
            if (plainClick) return plainClick(command);
            return CommandResult::failure("no click command");
        }
        std::string error;
        auto title = command.string(1, &error);
        if (!title) return CommandResult::failure(error);
        auto control = command.string(2, &error);
        if (!control) return CommandResult::failure(error);
        // Checked apart from the click, so that a failed click can be reported as a missing
        // control.
        if (!appkit::Driver::findWindow(*title))
            return CommandResult::failure(title->empty() ? "no key window" : "no window \"" + *title + "\"");
        if (!appkit::Driver::click(*title, *control, appkit::EventModifierFlagOption))
            return CommandResult::failure("no control \"" + *control + "\" in \"" + *title + "\"");
        return CommandResult::success();
    });
    commands.addForm("pick", "date", "pick date \"<yyyy-MM-dd HH:mm>\"", [](const CommandLine& command) {
        std::string error;
        auto text = command.string(2, &error);
        if (!text) return CommandResult::failure(error.empty() ? "expected a date" : error);
        if (command.size() != 3) return CommandResult::failure("unexpected \"" + command.rest(2) + "\"");
        auto date = ns::parseDate(*text, "yyyy-MM-dd HH:mm");
        if (!date) return CommandResult::failure("not a date \"" + *text + "\" (yyyy-MM-dd HH:mm)");
        // Told apart here, since pickDate's plain false is reported as a missing picker.
        if (!appkit::keyWindow()) return CommandResult::failure("no key window");
        if (!appkit::Driver::pickDate(*date)) return CommandResult::failure("no date picker in the key window");
        return CommandResult::success();
    });
}

}  // namespace mailhost
