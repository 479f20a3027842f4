/*
 * Serves the control commands that read and drive the viewer's toolbar search field, its row
 * selection and its list header menu. Each handler looks the viewer up afresh, checks the shape of
 * the command line, sends the viewer a selector, and answers either a JSON value or a failure
 * text. The field and find commands share one reply, built by fieldState from what the field holds
 * at that moment. addSearchFieldCommands registers the handlers and also hands the viewer its
 * search field maker, so it has to run before the viewer makes its "Search" item.
 */
#include "platform/mailhost/SearchFieldCommands.h"

#include <set>

#include "platform/appkit/Window.h"
#include "platform/mail/HostOS.h"
#include "platform/mail/MessageViewer.h"
#include "platform/mail/ui/MailTableView.h"
#include "platform/mailhost/HostMenu.h"
#include "platform/mailhost/ViewerCommands.h"
#include "platform/runtime/Send.h"
#include "platform/suggestions/Suggestions.h"

namespace mailhost {

// Null covers three cases: no viewer, no toolbar item with the identifier "Search", and an item
// whose view is some other kind of field. The first item with that identifier decides.
std::shared_ptr<sgt::SuggestionsSearchField> toolbarSearchField() {
    auto viewer = hostViewer();
    if (!viewer) return nullptr;
    for (const auto& item : viewer->toolbar->items)
        if (item->identifier == "Search") return std::dynamic_pointer_cast<sgt::SuggestionsSearchField>(item->view);
    return nullptr;
}

namespace {

using ObjectRef = std::shared_ptr<objc::Object>;

std::shared_ptr<sgt::SuggestionsSearchField> searchField() { return toolbarSearchField(); }

ns::Value fieldState() {
    auto field = searchField();
    // The scope is read before the field is checked, so the reply carries "shown" and "scope" even
    // without a field; "text" and "tokens" come only with one.
    const ns::Value scope(viewerSearchScope());
    if (!field) return ns::Value(ns::Dictionary{{"shown", ns::Value(false)}, {"scope", scope}});
    ns::Array tokens;
    for (const auto& token : objc::send<std::vector<ObjectRef>>(field, "suggestions"))
        tokens.push_back(
            ns::Value(ns::Dictionary{{"title", ns::Value(objc::send<std::string>(token, "tokenTitle"))},
                                     {"name", ns::Value(objc::send<std::string>(token, "displayName"))},
                                     {"query", ns::Value(objc::send<std::string>(token, "queryStringFragment"))}}));
    return ns::Value(ns::Dictionary{{"shown", ns::Value(true)},
                                    {"text", ns::Value(objc::send<std::string>(field, "stringValue"))},
                                    {"tokens", ns::Value(tokens)},
                                    {"scope", scope}});
}

// Sizes and indexes count from the command's first word: "viewer" is 0 and "field" is 1, so
// anything from index 2 on is refused and quoted back.
CommandResult viewerField(const CommandLine& command) {
    if (command.size() != 2) return CommandResult::failure("unexpected \"" + command.rest(2) + "\"");
    return CommandResult::success(fieldState());
}

// viewer find keyword|project "<title>": the search the plug-in starts from its keyword editor,
// preferences and links. The keyword search widens the scope on the next turn, so the reply shows
// the field; `viewer field` afterwards shows the scope too.
CommandResult viewerFind(const CommandLine& command) {
    static const char* const kUsage = "usage: viewer find keyword|project \"<title>\"";
    // In `viewer find project "Alpha"` the kind is token 2 and the title token 3. The kind has to
    // be a bare word; another kind of token there gets the usage text.
    if (command.size() < 3 || command[2].kind != CommandToken::Kind::Word) return CommandResult::failure(kUsage);
    const std::string kind = command[2].text;
    if (kind != "keyword" && kind != "project") return CommandResult::failure(kUsage);
    std::string error;
    auto title = command.string(3, &error);
    if (!title) return CommandResult::failure(error);
    if (command.size() > 4) return CommandResult::failure("unexpected \"" + command.rest(4) + "\"");
    if (title->empty()) return CommandResult::failure("no " + kind + " named");
    const std::string selector = kind == "keyword" ? "searchForCorvaneKeyword:" : "searchForCorvaneProject:";
    auto viewer = hostViewer();
    // The viewer has these two selectors only while something has added them, so it is asked first
    // and a missing one becomes a readable failure instead of a send to an object that cannot
    // answer.
    if (!viewer || !objc::respondsToSelector(viewer, selector.c_str()))
        return CommandResult::failure("the viewer cannot search for " + kind + "s (is the plug-in loaded?)");
    objc::send(viewer, selector.c_str(), *title);
    return CommandResult::success(fieldState());
}

// The list header's menu as the release asks for it: the table manager's from 10.12, the
// viewer's before.
std::shared_ptr<appkit::Menu> headerMenu(const std::shared_ptr<mail::MessageViewer>& viewer) {
    if (mail::hostOSMinorVersion() >= 12) {
        // A viewer without a table manager yields no menu, which headerMenuCommand reports as a
        // list without a header menu. The header view argument is passed as null.
        auto manager = objc::send<ObjectRef>(viewer, "tableManager");
        return manager
                   ? objc::send<std::shared_ptr<appkit::Menu>>(manager, "defaultMenuForTableHeaderView:", ObjectRef())
                   : nullptr;
    }
    return objc::send<std::shared_ptr<appkit::Menu>>(viewer, "tableHeaderMenu");
}

CommandResult headerMenuCommand(const CommandLine& command) {
    auto viewer = hostViewer();
    auto window = viewer ? objc::send<std::shared_ptr<appkit::Window>>(viewer, "window") : nullptr;
    if (!window || !window->isVisible()) return CommandResult::failure("no mailbox shown (select first)");
    auto menu = headerMenu(viewer);
    if (!menu) return CommandResult::failure("the list has no header menu");
    if (command.size() == 1) {
        // Only the listing prepares the menu here, so that describeMenu reports current item
        // states; the choosing path below hands the menu to chooseMenuItem as it is.
        appkit::prepareMenuForDisplay(menu);
        return CommandResult::success(describeMenu(*menu));
    }
    std::string error;
    auto title = command.string(1, &error);
    if (!title) return CommandResult::failure(error);
    if (command.size() > 2) return CommandResult::failure("unexpected \"" + command.rest(2) + "\"");
    // Comes after the argument checks, so a malformed command leaves the window order as it was.
    if (!window->isKeyWindow()) window->makeKeyAndOrderFront();
    const appkit::MenuChoice choice = appkit::chooseMenuItem(menu, {*title}, false);
    return menuChoiceResult(choice, *title);
}

// viewer select all: every row of the shown list (a selection too long for one command line).
CommandResult viewerSelectAll(const CommandLine& command) {
    if (command.size() != 3 || command[2].kind != CommandToken::Kind::Word || command[2].text != "all")
        return CommandResult::failure("usage: viewer select all");
    auto viewer = hostViewer();
    auto window = viewer ? objc::send<std::shared_ptr<appkit::Window>>(viewer, "window") : nullptr;
    // A viewer without the selector, or a manager of another type, ends as null and shares the
    // failure of a hidden window below.
    auto manager =
        viewer && objc::respondsToSelector(viewer, "tableManager")
            ? std::dynamic_pointer_cast<mail::TableViewManager>(objc::send<ObjectRef>(viewer, "tableManager"))
            : nullptr;
    if (!window || !window->isVisible() || !manager) return CommandResult::failure("no mailbox shown (select first)");
    // Rows count from 0, so a list of 3 gives {0, 1, 2}. An empty list gives an empty set, which
    // is still passed on as the selection.
    std::set<long> rows;
    for (long row = 0; row < manager->table->rowCount(); ++row) rows.insert(row);
    const mail::MessageList selected = selectListRows(rows);
    // The count is that of the messages selectListRows answers, not of the rows asked for.
    return CommandResult::success(
        ns::Value(ns::Dictionary{{"selected", ns::Value(static_cast<int64_t>(selected.size()))}}));
}

}  // namespace

void addSearchFieldCommands(CommandRegistry& commands) {
    mail::MessageViewer::setSearchFieldMaker([]() -> ObjectRef { return sgt::SuggestionsSearchField::make(); });
    commands.addForm("viewer", "field", "viewer field", viewerField);
    commands.addForm("viewer", "find", "viewer find keyword|project \"<title>\"", viewerFind);
    commands.addForm("viewer", "select", "viewer select all", viewerSelectAll);
    commands.add("header-menu", "header-menu [\"<title>\"]", headerMenuCommand);
}

}  // namespace mailhost
