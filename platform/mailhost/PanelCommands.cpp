/*
 * Adds the commands that answer panels, pick colours, drag table rows and close windows. The panel
 * command performs nothing at once: it leaves an answer in handlers on the open and save panel
 * classes, to be used when a panel next asks. The others act on the shared colour panel or on a
 * window found by title, after their operands have been checked. Failures come back as text in the
 * command's result.
 */
#include "platform/mailhost/PanelCommands.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/appkit/ColorWell.h"
#include "platform/appkit/Driver.h"
#include "platform/appkit/OpenPanel.h"
#include "platform/appkit/SavePanel.h"
#include "platform/appkit/TableView.h"

namespace mailhost {

namespace {

// An empty title asks for the key window, so its absence is worded differently.
CommandResult noWindow(const std::string& title) {
    return CommandResult::failure(title.empty() ? "no key window" : "no window \"" + title + "\"");
}

// Searches depth first and answers the first table with that identifier. Another kind of view with
// the same identifier does not end the search; its subviews are still looked through. A null root,
// such as a window without a content view, gives null.
std::shared_ptr<appkit::TableView> findTable(const std::shared_ptr<appkit::View>& root, const std::string& name) {
    if (!root) return nullptr;
    if (root->identifier() == name)
        if (auto table = std::dynamic_pointer_cast<appkit::TableView>(root)) return table;
    for (const auto& sub : root->subviews())
        if (auto found = findTable(sub, name)) return found;
    return nullptr;
}

// The next panel's answer: a path or nothing (cancel), taken once by whichever panel asks first.
void answerNextPanel(std::optional<std::string> path) {
    // The two layers of optional mean different things: an empty outer one says the answer was
    // already taken, an empty inner one says cancel. Both handlers share this one value, so an
    // answer used by an open panel is gone for a save panel too.
    auto pending = std::make_shared<std::optional<std::optional<std::string>>>(std::move(path));
    appkit::OpenPanel::setAnswerHandler([pending](const appkit::OpenPanel&) -> std::optional<std::vector<std::string>> {
        // The answer is moved into a local before the handlers are cleared, because clearing them
        // may destroy this closure and the pointer it holds. Nothing captured may be used after
        // that.
        auto answer = std::exchange(*pending, std::nullopt);
        appkit::OpenPanel::setAnswerHandler(nullptr);
        appkit::SavePanel::setAnswerHandler(nullptr);
        if (!answer || !*answer) return std::nullopt;
        // An open panel answers with a list of paths, so the single path is wrapped in one.
        return std::vector<std::string>{**answer};
    });
    appkit::SavePanel::setAnswerHandler([pending](const appkit::SavePanel&) -> std::optional<std::string> {
        auto answer = std::exchange(*pending, std::nullopt);
        appkit::OpenPanel::setAnswerHandler(nullptr);
        appkit::SavePanel::setAnswerHandler(nullptr);
        if (!answer) return std::nullopt;
        // The inner optional already has the form a save panel wants: a path, or nothing for
        // cancel.
        return *answer;
    });
}

}  // namespace

void addPanelCommands(CommandRegistry& commands) {
    commands.addForm("answer", "panel", "answer panel \"<path>\"|cancel", [](const CommandLine& command) {
        if (command.size() != 3) return CommandResult::failure("expected answer panel \"<path>\"|cancel");
        if (command[2].kind == CommandToken::Kind::Word && command[2].text == "cancel") {
            // No path stands for cancel. The word must be bare: a quoted "cancel" is read as a
            // path and refused, since it does not start with a slash.
            answerNextPanel(std::nullopt);
            return CommandResult::success();
        }
        std::string error;
        auto path = command.string(2, &error);
        if (!path) return CommandResult::failure(error);
        if (path->empty() || (*path)[0] != '/') return CommandResult::failure("the path must be absolute");
        answerNextPanel(*path);
        return CommandResult::success();
    });
    commands.addForm("color", "panel", "color panel <r> <g> <b>", [](const CommandLine& command) {
        if (command.size() != 5) return CommandResult::failure("expected color panel <r> <g> <b>");
        double parts[3];
        for (size_t i = 0; i < 3; ++i) {
            std::string error;
            auto value = command.integer(2 + i, &error);
            if (!value) return CommandResult::failure(error);
            if (*value < 0 || *value > 255) return CommandResult::failure("a colour component is 0…255");
            // Brings 0…255 to the range 0…1: 51 becomes 0.2 and 255 becomes 1. The colour is
            // picked after the loop, so a bad third component leaves the panel's colour as it was.
            parts[i] = static_cast<double>(*value) / 255.0;
        }
        appkit::ColorPanel::sharedColorPanel().pickColor(appkit::Color::calibratedRGB(parts[0], parts[1], parts[2]));
        return CommandResult::success();
    });
    commands.addForm(
        "drag", "rows", "drag rows \"<window>\" \"<table>\" <row>… to <row>", [](const CommandLine& command) {
            std::string error;
            auto title = command.string(2, &error);
            if (!title) return CommandResult::failure(error);
            auto tableName = command.string(3, &error);
            if (!tableName) return CommandResult::failure(error);
            std::vector<long> rows;
            // Row numbers start at the fifth token and run up to the bare word "to", where i
            // stops.
            size_t i = 4;
            for (; i < command.size() && !(command[i].kind == CommandToken::Kind::Word && command[i].text == "to");
                 ++i) {
                auto row = command.integer(i, &error);
                if (!row) return CommandResult::failure(error);
                rows.push_back(static_cast<long>(*row));
            }
            // Exactly one token must follow "to". For rows 1 and 2 dragged to 5 the line has 8
            // tokens and i stops at 6, so 6 + 2 fits; without "to", i equals the size and the line
            // is refused.
            if (rows.empty() || i + 2 != command.size()) return CommandResult::failure("expected <row>… to <row>");
            auto to = command.integer(i + 1, &error);
            if (!to) return CommandResult::failure(error);
            auto window = appkit::Driver::findWindow(*title);
            if (!window) return noWindow(*title);
            auto table = findTable(window->contentView(), *tableName);
            if (!table) return CommandResult::failure("no table \"" + *tableName + "\" in \"" + *title + "\"");
            if (!table->writeRows) return CommandResult::failure("the table \"" + *tableName + "\" has no row drags");
            // All rows are checked before the drag starts, so one bad number moves nothing.
            for (long r : rows)
                if (r < 0 || r >= table->rowCount())
                    return CommandResult::failure("no row " + std::to_string(r) + " in \"" + *tableName + "\"");
            // A drop position lies between rows, so there is one more than there are rows: a table
            // of 3 has rows 0 to 2 and positions 0 to 3, the last being its end.
            if (*to < 0 || *to > table->rowCount())
                return CommandResult::failure("no drop position " + std::to_string(*to) + " in \"" + *tableName + "\"");
            if (!table->dragRowsToRow(rows, static_cast<long>(*to)))
                return CommandResult::failure("the drop was refused");
            // Read after the drop, so the answer gives the selection as the table holds it then.
            ns::Array selected;
            for (long r : table->selectedRowIndexes()) selected.emplace_back(static_cast<int64_t>(r));
            return CommandResult::success(ns::Value(ns::Dictionary{{"selected", ns::Value(selected)}}));
        });
    commands.add("close", "close \"<window>\"", [](const CommandLine& command) {
        std::string error;
        auto title = command.string(1, &error);
        if (!title) return CommandResult::failure(error);
        if (command.size() != 2) return CommandResult::failure("unexpected \"" + command.rest(1) + "\"");
        // An empty title would name whichever window is key: closing one needs its title.
        if (title->empty())
            return CommandResult::failure("close takes a window's title, not \"\" (\"windows\" lists them)");
        auto window = appkit::Driver::findWindow(*title);
        if (!window) return noWindow(*title);
        window->performClose();
        return std::move(CommandResult::success()).onceCommitted();
    });
}

}  // namespace mailhost
