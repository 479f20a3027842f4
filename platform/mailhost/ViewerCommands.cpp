#include "platform/mailhost/ViewerCommands.h"

#include <algorithm>
#include <set>

#include "platform/appkit/ScrollView.h"
#include "platform/appkit/Window.h"
#include "platform/foundation/RunLoop.h"
#include "platform/mail/ui/MailTableView.h"
#include "platform/mail/MessageViewer.h"
#include "platform/runtime/Implementation.h"
#include "platform/runtime/Send.h"

namespace mailhost {

namespace {

struct Viewer {
    std::shared_ptr<mail::MessageViewer> object;
    std::shared_ptr<appkit::Window> window;
    std::shared_ptr<appkit::View> list;
    std::shared_ptr<mail::TableViewManager> manager;
    mail::MessageList selection;
};

Viewer& viewer() {
    static Viewer v;
    return v;
}

void makeViewer() {
    Viewer& v = viewer();
    if (v.object) return;
    objc::Class cls = mail::MessageViewer::cls();
    objc::addMethod(cls, "window", [](mail::MessageViewer*) { return viewer().window; });
    objc::addMethod(cls, "selectedMessages", [](mail::MessageViewer*) { return viewer().selection; });
    v.object = mail::MessageViewer::make();
    v.window = appkit::Window::make(appkit::makeRect(80, 120, 900, 600), "Inbox");
    auto scroll = appkit::ScrollView::make(appkit::makeRect(0, 0, 900, 600));
    v.list = scroll;
    v.list->setIdentifier("messageList");
    v.list->setAutoresizingMask(appkit::ViewWidthSizable | appkit::ViewHeightSizable);
    v.window->contentView()->addSubview(v.list);
}

CommandResult tagWindow(const CommandLine& command) {
    Viewer& v = viewer();
    const bool state = command.size() == 3 && command[2].kind == CommandToken::Kind::Word && command[2].text == "state";
    if (!v.object || !objc::respondsToSelector(v.object, "tagMessages:identifiers:forView:"))
        return CommandResult::failure("no tagging window: the viewer has none (is the plug-in loaded?)");
    const ns::Value current = objc::send<ns::Value>(v.object, "cvTagWindowState");
    if (state) return CommandResult::success(current);
    std::vector<std::string> identifiers;
    std::string error;
    for (size_t i = 2; i < command.size(); ++i) {
        auto id = command.string(i, &error);
        if (!id) return CommandResult::failure(error);
        identifiers.push_back(*id);
    }
    if (v.selection.empty()) return CommandResult::failure("no messages selected (select first)");
    if (current["open"].boolValue()) return CommandResult::failure("the tagging window is already open");
    objc::send<void>(v.object, "tagMessages:identifiers:forView:", v.selection, identifiers, v.list);
    // The window answers once it has opened (its grow animation has ended).
    ns::RunLoop::main().runUntil(
        [&] {
            auto key = appkit::keyWindow();
            return key && key != v.window && key->isVisible();
        },
        5.0);
    const ns::Value after = objc::send<ns::Value>(v.object, "cvTagWindowState");
    if (!after["open"].boolValue()) return CommandResult::failure("the tagging window did not open");
    return CommandResult::success(after);
}

CommandResult listRows(const CommandLine& command) {
    Viewer& v = viewer();
    if (!v.manager) return CommandResult::failure("no mailbox shown (select first)");
    std::string error;
    const int64_t rows = v.manager->table->rowCount();
    int64_t first = 0, count = rows;
    if (command.size() > 3) return CommandResult::failure("unexpected \"" + command.rest(3) + "\"");
    if (command.size() > 1) {
        auto n = command.integer(1, &error);
        if (!n) return CommandResult::failure(error);
        if (*n < 0 || (*n >= rows && !(rows == 0 && *n == 0)))
            return CommandResult::failure("no row " + std::to_string(*n) + " (the list has " + std::to_string(rows) +
                                          ")");
        first = *n;
        count = rows - first;
    }
    if (command.size() > 2) {
        auto n = command.integer(2, &error);
        if (!n) return CommandResult::failure(error);
        if (*n < 0) return CommandResult::failure("a count cannot be negative");
        count = std::min(*n, rows - first);
    }
    ns::Array columns, out;
    for (const auto& c : v.manager->table->columns()) columns.emplace_back(c->identifier);
    for (int64_t r = first; r < first + count; ++r) {
        auto message = v.manager->contentController->messages[static_cast<size_t>(r)];
        ns::Dictionary row{{"row", ns::Value(r)},
                           {"id", ns::Value(static_cast<int64_t>(objc::respondsToSelector(message, "libraryID")
                                                                     ? objc::send<uint64_t>(message, "libraryID")
                                                                     : 0))}};
        ns::Dictionary texts;
        for (const auto& c : v.manager->table->columns())
            texts[c->identifier] = ns::Value(v.manager->textOfCell(c->identifier, r));
        row["columns"] = ns::Value(texts);
        out.emplace_back(row);
    }
    return CommandResult::success(ns::Value(ns::Dictionary{{"columns", ns::Value(columns)}, {"rows", ns::Value(out)}}));
}

CommandResult listColumns() {
    Viewer& v = viewer();
    if (!v.manager) return CommandResult::failure("no mailbox shown (select first)");
    ns::Array out;
    for (const auto& c : v.manager->tableColumns)
        out.emplace_back(
            ns::Dictionary{{"identifier", ns::Value(c->identifier)},
                           {"title", ns::Value(c->title)},
                           {"visible", ns::Value(v.manager->table->columnWithIdentifier(c->identifier) != nullptr)},
                           {"width", ns::Value(c->width)}});
    return CommandResult::success(ns::Value(out));
}

CommandResult showOrHideColumn(const CommandLine& command) {
    Viewer& v = viewer();
    if (!v.manager) return CommandResult::failure("no mailbox shown (select first)");
    std::string error;
    auto identifier = command.string(1, &error);
    if (!identifier) return CommandResult::failure(error);
    if (command.size() != 3 || command[2].kind != CommandToken::Kind::Word ||
        (command[2].text != "show" && command[2].text != "hide"))
        return CommandResult::failure("expected column \"<id>\" show|hide");
    const bool show = command[2].text == "show";
    int64_t position = 0;
    mail::MessageListColumnRef column;
    for (const auto& c : v.manager->tableColumns) {
        if (c->identifier == *identifier) {
            column = c;
            break;
        }
        ++position;
    }
    if (!column) return CommandResult::failure("no column \"" + *identifier + "\"");
    if (!v.manager->columnManager->setColumnVisible(0, column->identifier, show, position, column->width))
        return CommandResult::failure("the column settings could not be written");
    v.manager->arrangeColumns();
    objc::send(v.manager->table, "reloadData");
    return CommandResult::success(ns::Value(
        ns::Dictionary{{"identifier", ns::Value(column->identifier)},
                       {"visible", ns::Value(v.manager->table->columnWithIdentifier(column->identifier) != nullptr)}}));
}

// The keyword list that stands in for the preference pane's (the plug-in's class) and its editor.
CommandResult keywordEditor(const CommandLine& command) {
    objc::Class list = objc::objc_getClass("CVKeywordListWindowController");
    if (!list) return CommandResult::failure("no keyword editor: the plug-in is not loaded");
    if (command.size() == 3 && command[2].kind == CommandToken::Kind::Word && command[2].text == "state")
        return CommandResult::success(objc::send<ns::Value>(list, "cvKeywordEditorState"));
    std::string error;
    auto title = command.string(2, &error);
    if (!title) return CommandResult::failure(error);
    if (command.size() > 3) return CommandResult::failure("unexpected \"" + command.rest(3) + "\"");
    const std::string failure = objc::send<std::string>(list, "cvOpenKeywordEditor:", *title);
    if (!failure.empty()) return CommandResult::failure(failure);
    // The editor answers once its opening animation has ended and it has the focus.
    ns::RunLoop::main().runUntil(
        [&] {
            return objc::send<ns::Value>(list, "cvKeywordEditorState")["open"].boolValue() && appkit::keyWindow() &&
                   appkit::keyWindow()->title() == "Keyword Editor";
        },
        5.0);
    return CommandResult::success(objc::send<ns::Value>(list, "cvKeywordEditorState"));
}

}  // namespace

bool snapshotMessageList(const std::string& path, std::string* error) {
    Viewer& v = viewer();
    if (!v.manager) {
        if (error) *error = "no mailbox shown";
        return false;
    }
    auto image = v.list->imageOfView();
    if (!image || !image->writePNG(path)) {
        if (error) *error = "cannot write " + path;
        return false;
    }
    return true;
}

void showViewer(const std::string& mailboxName, const mail::MessageList& selection,
                const mail::MessageList& mailboxMessages, const MessageListSource& source) {
    makeViewer();
    Viewer& v = viewer();
    if (!v.manager) {
        v.manager = mail::TableViewManager::make(mail::MessageListColumnManager::make(source.columnFile));
        std::static_pointer_cast<appkit::ScrollView>(v.list)->setDocumentView(v.manager->table);
    }
    v.manager->hostColumnText = source.text;
    v.manager->mailboxes = {mailboxName};
    v.manager->showMessages(mailboxMessages);
    std::set<long> rows;
    for (size_t i = 0; i < mailboxMessages.size(); ++i)
        if (std::find(selection.begin(), selection.end(), mailboxMessages[i]) != selection.end())
            rows.insert(static_cast<long>(i));
    v.manager->table->selectRowIndexes(rows, false);
    v.selection = selection;
    v.window->setTitle(mailboxName);
    if (!v.window->isVisible()) v.window->makeKeyAndOrderFront();
}

void addViewerCommands(CommandRegistry& commands) {
    commands.add("list", "list [<first row> [<count>]]", [](const CommandLine& command) { return listRows(command); });
    commands.add("columns", "columns", [](const CommandLine& command) {
        if (command.size() > 1) return CommandResult::failure("unexpected \"" + command.rest(1) + "\"");
        return listColumns();
    });
    commands.add("column", "column \"<id>\" show|hide",
                 [](const CommandLine& command) { return showOrHideColumn(command); });
    commands.addForm("tag", "window", "tag window [\"<identifier>\"...] | tag window state", tagWindow);
    commands.addForm("keyword", "editor", "keyword editor \"<title>\" | keyword editor state", keywordEditor);
}

}  // namespace mailhost
