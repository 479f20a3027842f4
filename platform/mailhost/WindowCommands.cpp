/*
 * Maps control-channel lines onto appkit::Driver calls and turns what the driver reports into a
 * result or a worded refusal. Word 0 of a line is the command itself, so operands start at index 1
 * and a command with two operands has size 3. The handlers compare that size before they ask the
 * driver to act, so a line with surplus words changes nothing on screen. After a click or a key
 * press the handler turns the run loop through finishAnimations, so that the next command meets
 * the settled window. The handlers capture nothing and keep no state from one command to the next.
 */
#include "platform/mailhost/WindowCommands.h"

#include "platform/appkit/Animation.h"
#include "platform/appkit/Driver.h"
#include "platform/foundation/RunLoop.h"
#include "platform/mailhost/NearNames.h"

#include <cmath>
#include <cstdlib>
#include <sstream>

namespace mailhost {

namespace {

// `expected` counts the command word too and is the number the caller has just compared with
// size(): 3 for click with its two operands, which asks for rest(2). It must be at least 1,
// because 0 - 1 would wrap around in size_t.
CommandResult windowExtra(const CommandLine& command, size_t expected) {
    return CommandResult::failure("unexpected \"" + command.rest(expected - 1) + "\"");
}

// The one shape for frames, shared by the answers of `windows` and `page`, so that a caller reads
// both alike.
ns::Value frameValue(const appkit::Rect& r) {
    return ns::Value(ns::Dictionary{{"x", ns::Value(r.origin.x)},
                                    {"y", ns::Value(r.origin.y)},
                                    {"width", ns::Value(r.size.width)},
                                    {"height", ns::Value(r.size.height)}});
}

// A number as a person writes it: whole ones without a fraction.
std::string numberText(double value) {
    // The stream's default format drops trailing zeros and keeps six significant digits: 10.0
    // gives 10 and 0.25 gives 0.25, where std::to_string would give 10.000000.
    std::ostringstream out;
    out << value;
    return out.str();
}

// An empty title stands for the key window, so it gets its own wording instead of a pair of empty
// quotes.
CommandResult noSuchWindow(const std::string& title) {
    return CommandResult::failure(title.empty() ? "no key window" : "no window \"" + title + "\"");
}

// The control is not there: the names it may have meant (the other colours of "color-9"), else
// what the window has to click, as long as that is a short list.
CommandResult noControl(const std::string& title, const std::string& control) {
    const auto names = appkit::Driver::controlNames(title);
    auto near = nearNames(control, names, 12);
    std::string known;
    // Near names win over the full list. Either addition starts with a semicolon, so the refusal
    // also reads well without one: a window with 13 controls and no near name adds nothing.
    if (!near.empty())
        known = "; did you mean " + quotedChoice(near) + "?";
    else if (!names.empty() && names.size() <= 12)
        known = "; it has " + quotedChoice(names);
    return CommandResult::failure("no control \"" + control + "\" in \"" + title + "\"" + known);
}

}  // namespace

std::optional<std::string> pictureNameProblem(const std::string& name) {
    // The length must exceed 4, so ".png" alone is refused and size() - 4 cannot wrap for shorter
    // names. "a.png" has size 5 and is compared from index 1. The comparison is case-sensitive:
    // "a.PNG" is refused.
    if (name.size() > 4 && name.compare(name.size() - 4, 4, ".png") == 0) return std::nullopt;
    return "only PNG pictures are written: the file must end in .png, not \"" + name + "\"";
}

void finishAnimations() {
    // Work queued by the input runs first, since it may be what starts an animation; counting
    // straight away could find 0 before anything has begun.
    ns::RunLoop::main().runUntilIdle();
    // The bound keeps an endless animation from blocking the command. The caller isn't told when
    // it is reached, so a command still answers success then.
    ns::RunLoop::main().runUntil([] { return appkit::Animation::runningCount() == 0; }, 5.0);
}

// Each entry gives a name, a usage text and a handler. Where an operand is read with string(n,
// &error), a missing one is refused with its own reason before the size is compared, so
// windowExtra is left with surplus words to report.
void addWindowCommands(CommandRegistry& commands) {
    commands.add("windows", "windows", [](const CommandLine& command) {
        if (command.size() != 1) return windowExtra(command, 1);
        ns::Array list;
        for (const auto& w : appkit::Driver::windows())
            list.push_back(ns::Value(ns::Dictionary{{"title", ns::Value(w.title)},
                                                    {"frame", frameValue(w.frame)},
                                                    {"level", ns::Value(w.level)},
                                                    {"visible", ns::Value(w.visible)},
                                                    {"key", ns::Value(w.key)},
                                                    {"main", ns::Value(w.main)}}));
        // With no windows this is still a success, holding an empty array.
        return CommandResult::success(ns::Value(list));
    });
    commands.add("snapshot", "snapshot \"<window>\" <file.png>", [](const CommandLine& command) {
        std::string error;
        auto title = command.string(1, &error);
        if (!title) return CommandResult::failure(error);
        // The file may be a bare word or a quoted string (for paths with spaces).
        if (command.size() < 3 || command[2].text.empty()) return CommandResult::failure("expected a file");
        if (command.size() != 3) return windowExtra(command, 3);
        // A relative name lies in the caller's folder; the picture is PNG, and so is its name.
        if (auto why = pictureNameProblem(command[2].text)) return CommandResult::failure(*why);
        // The resolved path, not the word as typed, goes into the refusal and the answer, so the
        // caller learns where the picture lies.
        const std::string path = callerFilePath(command[2].text);
        // Looked up apart from the snapshot, so that a false from snapshot below can be reported
        // as trouble with writing the file.
        if (!appkit::Driver::findWindow(*title)) return noSuchWindow(*title);
        std::string why;
        if (!appkit::Driver::snapshot(*title, path, &why))
            return CommandResult::failure("cannot write \"" + path + "\"" + (why.empty() ? "" : ": " + why));
        return CommandResult::success(ns::Value(path));
    });
    commands.add("click", "click \"<window>\" \"<control title, identifier, tag or page element id>\"",
                 [](const CommandLine& command) {
                     std::string error;
                     auto title = command.string(1, &error);
                     if (!title) return CommandResult::failure(error);
                     auto control = command.string(2, &error);
                     if (!control) return CommandResult::failure(error);
                     if (command.size() != 3) return windowExtra(command, 3);
                     // click answers only true or false. Checking the window first lets the false
                     // below be read as a missing control, whose names can then be listed.
                     if (!appkit::Driver::findWindow(*title)) return noSuchWindow(*title);
                     if (!appkit::Driver::click(*title, *control)) return noControl(*title, *control);
                     finishAnimations();
                     return CommandResult::success();
                 });
    commands.add("page", "page \"<window>\"", [](const CommandLine& command) {
        std::string error;
        auto title = command.string(1, &error);
        if (!title) return CommandResult::failure(error);
        if (command.size() != 2) return windowExtra(command, 2);
        auto window = appkit::Driver::findWindow(*title);
        if (!window) return noSuchWindow(*title);
        auto shown = appkit::Driver::shownDocument(*title);
        if (!shown) return CommandResult::failure("no page in \"" + *title + "\"");
        std::string path = shown->url.rfind("file://", 0) == 0 ? shown->url.substr(7) : shown->url;
        return CommandResult::success(ns::Value(ns::Dictionary{
            {"path", ns::Value(path)}, {"html", ns::Value(shown->html)}, {"frame", frameValue(window->frame())}}));
    });
    commands.add("choose", "choose \"<window>\" \"<pop-up identifier or tag, or a control with a menu>\" \"<entry>\"",
                 [](const CommandLine& command) {
                     std::string error;
                     auto title = command.string(1, &error);
                     if (!title) return CommandResult::failure(error);
                     auto popUp = command.string(2, &error);
                     if (!popUp) return CommandResult::failure(error);
                     auto entry = command.string(3, &error);
                     if (!entry) return CommandResult::failure(error);
                     if (command.size() != 4) return windowExtra(command, 4);
                     // The driver's result tells a missing window, pop-up and entry apart, so no
                     // separate window lookup is needed here.
                     switch (appkit::Driver::choose(*title, *popUp, *entry)) {
                         case appkit::Driver::ChooseResult::Chosen:
                             return CommandResult::success();
                         case appkit::Driver::ChooseResult::NoWindow:
                             return noSuchWindow(*title);
                         case appkit::Driver::ChooseResult::NoPopUp:
                             return CommandResult::failure("no pop-up or control with a menu \"" + *popUp + "\" in \"" +
                                                           *title + "\"");
                         // Leaves the switch for the refusal below, which can list the entries
                         // because both the window and the pop-up were found.
                         case appkit::Driver::ChooseResult::NoEntry:
                             break;
                     }
                     const auto entries = appkit::Driver::popUpEntries(*title, *popUp);
                     return CommandResult::failure("no entry \"" + *entry + "\" to choose in \"" + *popUp + "\"" +
                                                   (entries.empty() ? "" : "; it has " + quotedChoice(entries)));
                 });
    commands.add("slide", "slide \"<window>\" \"<slider identifier or tag>\" <number>", [](const CommandLine& command) {
        std::string error;
        auto title = command.string(1, &error);
        if (!title) return CommandResult::failure(error);
        auto slider = command.string(2, &error);
        if (!slider) return CommandResult::failure(error);
        // Checked before the surplus test, since a line without its value also has a size other
        // than 4 and would be reported as having an extra word.
        if (command.size() < 4) return CommandResult::failure("expected a value");
        if (command.size() != 4) return windowExtra(command, 4);
        const std::string text = command[3].text;
        char* end = nullptr;
        // The whole word must be a number: "1e2" parses as 100, while "12px" stops at the p and is
        // replaced by NaN. An empty word needs its own test, because there `end` already points at
        // the terminating zero.
        double value = std::strtod(text.c_str(), &end);
        // Not a number: the slider is still looked for, so the refusal can say what it takes.
        if (text.empty() || !end || *end != '\0') value = std::nan("");
        appkit::Driver::SliderRange range;
        switch (appkit::Driver::slide(*title, *slider, value, &range)) {
            case appkit::Driver::SlideResult::Moved:
                return CommandResult::success();
            case appkit::Driver::SlideResult::NoWindow:
                return noSuchWindow(*title);
            case appkit::Driver::SlideResult::NoSlider:
                return CommandResult::failure("no slider \"" + *slider + "\" in \"" + *title + "\"");
            // Only this case reaches the message below. It quotes the range the driver filled in
            // and the word as typed, so "12px" appears as such and not as nan.
            case appkit::Driver::SlideResult::OutOfRange:
                break;
        }
        return CommandResult::failure(std::string("expected a ") + (range.wholeNumbers ? "whole number" : "number") +
                                      " from " + numberText(range.low) + " to " + numberText(range.high) +
                                      " (the slider \"" + *slider + "\"), not \"" + text + "\"");
    });
    commands.add("type", "type \"<text>\"", [](const CommandLine& command) {
        std::string error;
        auto text = command.string(1, &error);
        if (!text) return CommandResult::failure(error);
        if (command.size() != 2) return windowExtra(command, 2);
        // There is no window operand here: false is taken as having no key window, which the empty
        // title words.
        if (!appkit::Driver::type(*text)) return noSuchWindow("");
        return CommandResult::success();
    });
    commands.add("key", "key <name>", [](const CommandLine& command) {
        if (command.size() < 2) return CommandResult::failure("expected a key name");
        if (command.size() != 2) return windowExtra(command, 2);
        const std::string name = command[1].text;
        // A name can stand for a key with modifiers, such as cmd+c, so the stroke carries both. An
        // unknown name is refused before any event is sent.
        auto stroke = appkit::Driver::keyNamed(name);
        if (!stroke) return CommandResult::failure("unknown key \"" + name + "\"");
        if (!appkit::Driver::key(stroke->keyCode, stroke->modifiers)) return noSuchWindow("");
        finishAnimations();
        return CommandResult::success();
    });
}

}  // namespace mailhost
