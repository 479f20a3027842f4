#include "platform/mailhost/ViewerCommands.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <optional>
#include <strings.h>
#include <set>

#include "platform/appkit/Menu.h"
#include "platform/mail/MFLibraryDatabase.h"
#include "platform/mailhost/MessageViewCommands.h"
#include "platform/appkit/Pasteboard.h"
#include "platform/foundation/Bundle.h"
#include "platform/foundation/FileManager.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/foundation/ProcessInfo.h"
#include "platform/foundation/PropertyList.h"
#include "platform/foundation/SystemRoot.h"
#include "platform/mail/HostOS.h"
#include "platform/mail/IdleWaiters.h"
#include "platform/foundation/SystemLog.h"
#include "platform/mailhost/HostMenu.h"
#include "platform/mailhost/MoveCopyCommands.h"
#include "platform/mailhost/NearNames.h"
#include "platform/mailhost/ViewerChrome.h"
#include "platform/appkit/ScrollView.h"
#include "platform/appkit/TableHeaderView.h"
#include "platform/appkit/UndoManager.h"
#include "platform/appkit/Window.h"
#include "platform/foundation/RunLoop.h"
#include "platform/mail/ui/MailTableView.h"
#include "platform/mail/ui/MessageListViews.h"
#include "platform/mail/MessageColors.h"
#include "platform/mail/MessageFlagging.h"
#include "platform/mail/MessageViewer.h"
#include "platform/runtime/ClassBuilder.h"
#include "platform/mail/MFMessageThread.h"
#include "platform/runtime/Implementation.h"
#include "platform/runtime/Send.h"

namespace mailhost {

namespace {

// The viewer's mail bar (the search scope above the list): "this mailbox" until a search is
// scoped to every mailbox.
class MailBarContainerView : public appkit::View {
public:
    static objc::Class cls() {
        static objc::Class c =
            objc::ClassBuilder("MailBarContainerView", appkit::View::cls())
                .instancesAre<MailBarContainerView>()
                .method("scopeToAllMailboxes", [](MailBarContainerView* self) { self->scope = "all mailboxes"; })
                .registerClass();
        return c;
    }
    explicit MailBarContainerView(objc::Class c) : appkit::View(c) {}
    std::string scope = "this mailbox";
};

struct Viewer {
    std::shared_ptr<mail::MessageViewer> object;
    std::shared_ptr<MailBarContainerView> mailBar;
    std::shared_ptr<appkit::Window> window;
    std::shared_ptr<appkit::View> list;
    std::shared_ptr<mail::TableViewManager> manager;
    std::shared_ptr<appkit::UndoManager> undo;
    mail::MessageList selection;
    ns::ObserverToken quitObserver{};
    // The list organised by conversation ("threads on"), and its rows before they were grouped.
    bool threaded = false;
    mail::MessageList ungrouped;
};

Viewer& viewer() {
    static Viewer v;
    return v;
}

// The selection: what `select` gave, then the messages of the rows a click selects.
mail::MessageList selectedMessages() { return viewer().selection; }

void listSelectionDidChange() {
    Viewer& v = viewer();
    mail::MessageList out;
    const auto& messages = v.manager->rows();
    for (long row : v.manager->table->selectedRowIndexes())
        if (row >= 0 && row < static_cast<long>(messages.size())) out.push_back(messages[static_cast<size_t>(row)]);
    v.selection = out;
    v.manager->tableSelectionDidChange();
    showSelectionInMessageView(v.selection);
    viewerMessageSelectionDidChange(v.object);
}

// The host's own items of the list's context menu.
std::shared_ptr<appkit::Menu> hostListMenu() {
    auto menu = appkit::Menu::make("Message List");
    menu->addItemWithTitle("Reply", "replyMessage:", "");
    menu->addItemWithTitle("Forward", "forwardMessage:", "");
    return menu;
}

// Sorts the shown list by the column (none: the sorted one) in the direction (none: the list's),
// as a click on the column's header does, and keeps the sort for the mailbox. False when the list
// cannot sort by that column.
bool sortShownList(std::optional<int64_t> column, std::optional<bool> ascending) {
    Viewer& v = viewer();
    const int64_t by = column.value_or(objc::send<int64_t>(v.manager, "sortColumn"));
    const bool way = ascending.value_or(objc::send<bool>(v.manager, "isSortedAscending"));
    objc::send(v.manager, "setSortColumn:ascending:", by, way);
    if (objc::send<int64_t>(v.manager, "sortColumn") != by) return false;
    v.manager->saveMailboxState();
    // As after a click on the header: its triangle follows the sort.
    objc::send(v.manager, "_updateTableHeaderToMatchCurrentSort");
    objc::send(v.manager->table, "reloadData");
    return true;
}

void sortFromMenu(std::optional<int64_t> column, std::optional<bool> ascending) {
    Viewer& v = viewer();
    if (!v.manager || !v.manager->shownMailbox) {
        appkit::reportActionNotTaken("no mailbox shown (select first)");
        return;
    }
    if (!sortShownList(column, ascending))
        appkit::reportActionNotTaken("the list cannot sort by column " + std::to_string(column.value_or(-1)));
}

void makeViewer() {
    Viewer& v = viewer();
    if (v.object) return;
    objc::Class cls = mail::MessageViewer::cls();
    objc::addMethod(cls, "window", [](mail::MessageViewer*) { return viewer().window; });
    objc::addMethod(cls, "selectedMessages", [](mail::MessageViewer*) { return selectedMessages(); });
    // Message ▸ Apply Rules: the selection goes through the router as new mail would.
    objc::addMethod(cls, "reapplySortingRules:", [](mail::MessageViewer*, objc::Object*) {
        const mail::MessageList selection = selectedMessages();
        if (selection.empty()) {
            appkit::reportActionNotTaken("no messages selected");
            return;
        }
        const auto outcome =
            objc::send<mail::RoutingOutcome>(mail::MFMessageRouter::cls(), "routeMessages:", selection);
        for (const auto& failure : deliverRoutedMessages(outcome)) ns::SystemLog::log("mail", "rules", failure);
        // The marks the rules changed through the stores are kept by the main thread's next turns.
        mail::MessageFlagging::waitForFlagChanges();
    });
    // View ▸ Sort By: the item's tag is the column to sort by, in the list's direction; Ascending
    // and Descending keep the column.
    objc::addMethod(cls, "sortByTagOfSender:", [](mail::MessageViewer*, objc::Object* sender) {
        if (!sender || !objc::respondsToSelector(sender, "tag")) {
            appkit::reportActionNotTaken("the sender names no column");
            return;
        }
        sortFromMenu(objc::send<int64_t>(sender, "tag"), std::nullopt);
    });
    objc::addMethod(cls,
                    "sortAscending:", [](mail::MessageViewer*, objc::Object*) { sortFromMenu(std::nullopt, true); });
    objc::addMethod(cls,
                    "sortDescending:", [](mail::MessageViewer*, objc::Object*) { sortFromMenu(std::nullopt, false); });
    objc::addMethod(cls, "tableManager",
                    [](mail::MessageViewer*) { return std::static_pointer_cast<objc::Object>(viewer().manager); });
    objc::addMethod(cls, "undoManager",
                    [](mail::MessageViewer*) { return std::static_pointer_cast<objc::Object>(viewer().undo); });
    objc::addMethod(cls, "mailBarContainerView",
                    [](mail::MessageViewer*) { return std::static_pointer_cast<appkit::View>(viewer().mailBar); });
    v.object = mail::MessageViewer::make();
    v.mailBar = objc::createInstance<MailBarContainerView>(MailBarContainerView::cls());
    v.undo = appkit::UndoManager::make();
    v.window = appkit::Window::make(appkit::makeRect(80, 120, 900, 900), "Inbox");
    // Actions that nothing in the window takes reach the viewer.
    v.window->setWindowController(v.object.get());
    auto scroll = appkit::ScrollView::make(appkit::makeRect(0, 0, 900, 900));
    v.list = scroll;
    v.list->setIdentifier("messageList");
    v.list->setAutoresizingMask(appkit::ViewWidthSizable | appkit::ViewHeightSizable);
    v.window->contentView()->addSubview(v.list);
    addMessageView(*v.window, v.list);
}

// The front-most compose window's controller when it lies in front of the viewer (the one a person
// works in), else null.
objc::Object* frontComposer() {
    for (const auto& w : appkit::orderedWindows()) {
        objc::Object* controller = w->windowController();
        if (!controller) continue;
        if (controller == viewer().object.get()) return nullptr;
        if (objc::respondsToSelector(controller, "backEnd")) return controller;
    }
    return nullptr;
}

// `tag window` in a composer: its tagging window, always the full one.
CommandResult composerTagWindow(objc::Object* composer, bool state, size_t arguments) {
    if (!objc::respondsToSelector(composer, "corvaneTagMessage:"))
        return CommandResult::failure("no tagging window: the composer has none (is the plug-in loaded?)");
    const ns::Value current = objc::send<ns::Value>(composer, "cvTagWindowState");
    if (state) return CommandResult::success(current);
    if (arguments > 0) return CommandResult::failure("a composer's tagging window shows every item; name none");
    if (current["open"].boolValue()) return CommandResult::failure("the tagging window is already open");
    auto composeWindow = objc::send<std::shared_ptr<appkit::Window>>(composer, "window");
    objc::send(composer, "corvaneTagMessage:", static_cast<objc::Object*>(nullptr));
    ns::RunLoop::main().runUntil(
        [&] {
            auto key = appkit::keyWindow();
            return key && key != composeWindow && key->isVisible();
        },
        5.0);
    const ns::Value after = objc::send<ns::Value>(composer, "cvTagWindowState");
    if (!after["open"].boolValue()) return CommandResult::failure("the tagging window did not open");
    return CommandResult::success(after);
}

CommandResult tagWindow(const CommandLine& command) {
    Viewer& v = viewer();
    const bool state = command.size() == 3 && command[2].kind == CommandToken::Kind::Word && command[2].text == "state";
    if (auto composer = frontComposer()) return composerTagWindow(composer, state, command.size() - 2);
    if (!v.object || !objc::respondsToSelector(v.object, "tagMessages:identifiers:forView:"))
        return CommandResult::failure("no tagging window: the viewer has none (is the plug-in loaded?)");
    const ns::Value current = objc::send<ns::Value>(v.object, "cvTagWindowState");
    if (state) return CommandResult::success(current);
    std::vector<std::string> identifiers;
    std::string error;
    // The items the plug-in's window has: a name it lacks would open a window without items.
    const auto items = objc::respondsToSelector(v.object, "cvTagWindowItemIdentifiers")
                           ? objc::send<std::vector<std::string>>(v.object, "cvTagWindowItemIdentifiers")
                           : std::vector<std::string>{};
    for (size_t i = 2; i < command.size(); ++i) {
        auto id = command.string(i, &error);
        if (!id) return CommandResult::failure(error);
        if (!items.empty() && std::find(items.begin(), items.end(), *id) == items.end()) {
            const auto near = nearNames(*id, items, 3);
            return CommandResult::failure("the tagging window has no item \"" + *id + "\"" +
                                          (near.empty() ? "" : "; did you mean " + quotedChoice(near) + "?") +
                                          " It takes " + quotedChoice(items, "and") + ".");
        }
        identifiers.push_back(*id);
    }
    if (selectedMessages().empty()) return CommandResult::failure("no messages selected (select first)");
    if (current["open"].boolValue()) return CommandResult::failure("the tagging window is already open");
    // The windows on screen before: the tagging window is the one that joins them, whichever window
    // (the viewer, the preferences) was key.
    std::set<const appkit::Window*> shownBefore;
    for (const auto& w : appkit::orderedWindows())
        if (w && w->isVisible()) shownBefore.insert(w.get());
    // As a tag button of the message header does: the messages to write back are set first.
    if (objc::respondsToSelector(v.object, "setMessagesForTagging:"))
        objc::send<void>(v.object, "setMessagesForTagging:", selectedMessages());
    // Opened from the list: the window points at the selected row, and follows it as the list scrolls.
    objc::send<void>(v.object, "tagMessages:identifiers:forView:", selectedMessages(), identifiers,
                     std::static_pointer_cast<appkit::View>(v.manager ? v.manager->table : nullptr));
    // The window answers once it has opened (its grow animation has ended).
    // Its grow animation runs in a window of its own; the tagging window then joins the windows on
    // screen as the key window.
    auto appeared = [&] {
        auto key = appkit::keyWindow();
        return key && key->isVisible() && !shownBefore.count(key.get());
    };
    ns::RunLoop::main().runUntil(appeared, 5.0);
    const ns::Value after = objc::send<ns::Value>(v.object, "cvTagWindowState");
    if (!after["open"].boolValue() || !appeared()) return CommandResult::failure("the tagging window did not open");
    return CommandResult::success(after);
}

// "r g b" from 0 to 255 in device RGB.
std::string colourText(const ns::Color& colour) {
    const ns::Color rgb = colour.usingDeviceRGB().value_or(colour);
    auto channel = [](double c) { return std::to_string(static_cast<int>(c * 255.0 + 0.5)); };
    return channel(rgb.redComponent()) + " " + channel(rgb.greenComponent()) + " " + channel(rgb.blueComponent());
}

// "r,g,b" from 0 to 255 in calibrated RGB, "" for none: the "message colour" term's form.
std::string termColourText(const std::optional<ns::Color>& colour) {
    auto rgb = colour ? colour->usingCalibratedRGB() : std::nullopt;
    if (!rgb) return "";
    auto channel = [](double c) { return std::to_string(static_cast<int>(c * 255.0 + 0.5)); };
    return channel(rgb->redComponent()) + "," + channel(rgb->greenComponent()) + "," + channel(rgb->blueComponent());
}

// Switches the list between the rich layout (message rows with a snippet and a tag row) and the
// classic columns: the host's own "RichMessageList" setting, kept in its preferences file.
CommandResult layoutCommand(const CommandLine& command) {
    const std::string word = command.size() == 2 ? command[1].text : std::string();
    if (command.size() != 2 || command[1].kind != CommandToken::Kind::Word || (word != "rich" && word != "classic"))
        return CommandResult::failure("usage: layout rich|classic");
    const std::string identifier = ns::Bundle::mainBundle().bundleIdentifier();
    if (identifier.empty()) return CommandResult::failure("the host has no bundle identifier to keep settings under");
    const std::string folder = ns::homeDirectory() + "/Library/Preferences";
    ns::Dictionary settings = ns::UserDefaults::persistentDomainForName(identifier);
    settings["RichMessageList"] = ns::Value(word == "rich");
    if (!ns::createDirectory(folder, true) ||
        !ns::writePropertyListFile(folder + "/" + identifier + ".plist", ns::Value(settings)))
        return CommandResult::failure("could not write the host's settings");
    if (viewer().manager) objc::send(viewer().manager->table, "reloadData");
    return CommandResult::success();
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
    // As the screen would show it: the rows in sight have their views.
    v.list->prepareForDisplay();
    for (int64_t r = first; r < first + count; ++r) {
        auto message = v.manager->rows()[static_cast<size_t>(r)];
        ns::Dictionary row{{"row", ns::Value(r)},
                           {"id", ns::Value(static_cast<int64_t>(objc::respondsToSelector(message, "libraryID")
                                                                     ? objc::send<uint64_t>(message, "libraryID")
                                                                     : 0))}};
        ns::Dictionary texts;
        for (const auto& c : v.manager->table->columns())
            texts[c->identifier] = ns::Value(v.manager->textOfCell(c->identifier, r));
        row["columns"] = ns::Value(texts);
        row["height"] = ns::Value(objc::send<double>(v.manager->table, "heightOfRow:", r));
        // The row's background as the list's delegate answers it; null for the table's own.
        std::optional<ns::Color> colour;
        objc::send<int64_t>(v.manager, "mailTableView:highlightStyleForRow:inRect:color:", v.manager->table, r,
                            static_cast<appkit::Rect*>(nullptr), &colour);
        row["colour"] = colour ? ns::Value(colourText(*colour)) : ns::Value();
        // What the row shows may come from the message's tags (its project, follow-up date or
        // priority, as the colour priorities rank them): the message's own colour, as the "message
        // colour" term reads it, stands beside it.
        row["messageColour"] = ns::Value(message ? termColourText(mail::messageColor(message)) : std::string());
        if (v.manager->table->rich) {
            // The rich row's view, when the row is in sight: its subject and what its added views read out.
            auto view = v.manager->table->viewAtColumn(0, static_cast<long>(r), false);
            row["tagRow"] = ns::Value();
            if (auto cell = std::dynamic_pointer_cast<mail::RichMessageCellView>(view)) {
                row["subject"] = ns::Value(cell->subjectView->value.string());
                std::string tags;
                for (const auto& sub : cell->subviews())
                    if (!sub->isHidden() && objc::respondsToSelector(sub, "accessibilityValue"))
                        tags += objc::send<std::string>(sub, "accessibilityValue");
                row["tagRow"] = ns::Value(tags);
            }
        }
        out.emplace_back(row);
    }
    return CommandResult::success(ns::Value(ns::Dictionary{{"columns", ns::Value(columns)}, {"rows", ns::Value(out)}}));
}

// Scrolls the list so the row is at its top (as far as the list goes), as the scroll wheel would.
CommandResult scrollCommand(const CommandLine& command) {
    Viewer& v = viewer();
    if (!v.manager) return CommandResult::failure("no mailbox shown (select first)");
    std::string error;
    auto row = command.integer(1, &error);
    if (!row) return CommandResult::failure(error);
    if (command.size() > 2) return CommandResult::failure("unexpected \"" + command.rest(2) + "\"");
    const int64_t rows = v.manager->table->rowCount();
    if (*row < 0 || *row >= rows)
        return CommandResult::failure("no row " + std::to_string(*row) + " (the list has " + std::to_string(rows) +
                                      ")");
    auto scroll = std::static_pointer_cast<appkit::ScrollView>(v.list);
    scroll->contentView()->scrollToPoint({0, v.manager->table->rectOfRow(static_cast<long>(*row)).origin.y});
    ns::RunLoop::main().runUntilIdle();
    v.list->prepareForDisplay();
    const auto [firstRow, pastLast] = v.manager->table->rowsInRect(v.manager->table->visibleRect());
    return CommandResult::success(ns::Value(ns::Dictionary{
        {"row", ns::Value(*row)},
        {"visible", ns::Value(ns::Array{ns::Value(int64_t{firstRow}), ns::Value(int64_t{pastLast - 1})})}}));
}

// A subject without its leading reply and forward marks: the messages of one conversation share it.
std::string baseSubject(std::string subject) {
    for (bool again = true; again;) {
        again = false;
        size_t start = subject.find_first_not_of(" \t");
        subject.erase(0, start == std::string::npos ? subject.size() : start);
        for (const char* mark : {"re:", "fwd:", "fw:"}) {
            const size_t n = std::strlen(mark);
            if (subject.size() >= n && strncasecmp(subject.c_str(), mark, n) == 0) {
                subject.erase(0, n);
                again = true;
            }
        }
    }
    return subject;
}

// Organises the shown rows by conversation: the messages sharing a base subject become one row (the
// first of them, in the list's order, stands in the row's place) of a conversation.
void groupIntoConversations() {
    Viewer& v = viewer();
    auto& groups = *v.manager->groups;
    groups.conversations.clear();
    groups.memberRows.clear();
    v.ungrouped = v.manager->rows();
    std::map<std::string, mail::MessageList> bySubject;
    for (const auto& m : v.ungrouped) bySubject[baseSubject(m->subject())].push_back(m);
    mail::MessageList rows;
    std::set<std::string> placed;
    for (const auto& m : v.ungrouped) {
        const std::string key = baseSubject(m->subject());
        if (!placed.insert(key).second) continue;
        const auto& members = bySubject[key];
        if (members.size() > 1)
            groups.conversations[static_cast<int64_t>(rows.size())] = mail::MFMessageThread::make(members);
        rows.push_back(m);
    }
    v.manager->setRows(rows);
}

void ungroup() {
    Viewer& v = viewer();
    v.manager->groups->conversations.clear();
    v.manager->groups->memberRows.clear();
    if (!v.ungrouped.empty()) {
        v.manager->setRows(v.ungrouped);
    }
    v.ungrouped.clear();
}

ns::Value conversationRows() {
    Viewer& v = viewer();
    ns::Array out;
    for (const auto& [row, thread] : v.manager->groups->conversations) {
        ns::Array ids;
        for (const auto& m : mail::conversationMembers(thread))
            ids.emplace_back(static_cast<int64_t>(objc::send<uint64_t>(m, "libraryID")));
        out.emplace_back(ns::Dictionary{{"row", ns::Value(row)}, {"members", ns::Value(ids)}});
    }
    return ns::Value(out);
}

// "threads on|off": the list organised by conversation, or one row per message.
CommandResult threadsCommand(const CommandLine& command) {
    Viewer& v = viewer();
    const std::string word = command.size() == 2 ? command[1].text : std::string();
    if (command.size() != 2 || command[1].kind != CommandToken::Kind::Word || (word != "on" && word != "off"))
        return CommandResult::failure("usage: threads on|off");
    if (!v.manager) return CommandResult::failure("no mailbox shown (select first)");
    ungroup();
    v.threaded = word == "on";
    v.manager->threaded = v.threaded;
    if (v.threaded) groupIntoConversations();
    v.manager->table->deselectAll();
    objc::send(v.manager->table, "reloadData");
    // The mailbox keeps the choice at once, as it keeps its sort: a quit or a kill does not lose it.
    v.manager->saveMailboxState();
    return CommandResult::success(
        ns::Value(ns::Dictionary{{"threaded", ns::Value(v.threaded)},
                                 {"rows", ns::Value(static_cast<int64_t>(v.manager->rows().size()))},
                                 {"conversations", conversationRows()}}));
}

// "open thread <row>": the conversation's other members listed below its row.
CommandResult openThread(const CommandLine& command) {
    Viewer& v = viewer();
    if (!v.manager) return CommandResult::failure("no mailbox shown (select first)");
    std::string error;
    auto row = command.integer(2, &error);
    if (!row) return CommandResult::failure(error);
    if (command.size() > 3) return CommandResult::failure("unexpected \"" + command.rest(3) + "\"");
    auto& groups = *v.manager->groups;
    mail::MessageList rows = v.manager->rows();
    if (*row < 0 || *row >= static_cast<int64_t>(rows.size()))
        return CommandResult::failure("no row " + std::to_string(*row) + " (the list has " +
                                      std::to_string(rows.size()) + ")");
    auto found = groups.conversations.find(*row);
    if (found == groups.conversations.end())
        return CommandResult::failure("row " + std::to_string(*row) + " is not a conversation (threads on first)");
    if (groups.memberRows.count(*row + 1)) return CommandResult::failure("that conversation is open already");
    const mail::MessageList members = mail::conversationMembers(found->second);
    const auto added = static_cast<int64_t>(members.size()) - 1;
    // The rows after the conversation move down by its other members.
    std::map<int64_t, std::shared_ptr<mail::MFMessageThread>> conversations;
    for (auto& [r, thread] : groups.conversations) conversations[r > *row ? r + added : r] = thread;
    groups.conversations = std::move(conversations);
    std::set<int64_t> memberRows;
    for (int64_t r : groups.memberRows) memberRows.insert(r > *row ? r + added : r);
    for (int64_t i = 1; i <= added; ++i) memberRows.insert(*row + i);
    groups.memberRows = std::move(memberRows);
    rows.insert(rows.begin() + *row + 1, members.begin() + 1, members.end());
    v.manager->setRows(rows);
    objc::send(v.manager->table, "reloadData");
    ns::Array ids;
    for (const auto& m : members) ids.emplace_back(static_cast<int64_t>(objc::send<uint64_t>(m, "libraryID")));
    return CommandResult::success(ns::Value(ns::Dictionary{{"row", ns::Value(*row)}, {"members", ns::Value(ids)}}));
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

// A column identifier, a column's save name or a host sort name → the column number; nothing for a
// name no column of the list answers to.
std::optional<int64_t> sortColumnNamed(const mail::TableViewManager& manager, const std::string& name) {
    if (auto host = mail::hostColumnOfSortOrder(name)) return host;
    for (const auto& c : manager.tableColumns)
        if (!c->identifier.empty() && (c->identifier == name || (!c->saveName.empty() && c->saveName == name)) &&
            c->identifier.find_first_not_of("0123456789") == std::string::npos)
            return std::stoll(c->identifier);
    return std::nullopt;
}

// What sortColumnNamed takes, for the error that names it: each column's number, with its sort
// name (the host's, or the save name a plug-in gave it) and its title.
std::string sortNamesTaken(const mail::TableViewManager& manager) {
    std::string names;
    for (const auto& c : manager.tableColumns) {
        if (c->identifier.empty() || c->identifier.find_first_not_of("0123456789") != std::string::npos) continue;
        const std::string sortName = mail::hostSortOrderOfColumn(std::stoll(c->identifier)).value_or(c->saveName);
        names += (names.empty() ? "\"" : ", \"") + c->identifier + "\"";
        if (!sortName.empty()) names += " or \"" + sortName + "\"";
        if (!c->title.empty()) names += " (" + c->title + ")";
    }
    return names;
}

ns::Value sortState() {
    Viewer& v = viewer();
    // The sort as the release's list object keeps it (the mall before 10.12, the current mini mall
    // up to 10.9), the object the plug-in sorts through and that orders the rows.
    auto list = v.manager->listObject();
    const ns::Value identifier =
        objc::respondsToSelector(list, "corvaneSortIdentifier")
            ? [&] {
                  auto id = objc::send<std::optional<std::string>>(list, "corvaneSortIdentifier");
                  return id ? ns::Value(*id) : ns::Value();
              }()
            : ns::Value();
    auto order = objc::send<std::optional<std::string>>(list, "sortOrder");
    // What the header shows: the shown column that carries the sort triangle, and its way.
    ns::Value header;
    for (const auto& column : v.manager->table->tableColumns())
        if (const std::string image = v.manager->table->indicatorImageInTableColumn(column.identifier); !image.empty())
            header = ns::Value(ns::Dictionary{
                {"column", ns::Value(column.identifier)},
                {"triangle", ns::Value(image == appkit::AscendingSortIndicator ? "ascending" : "descending")}});
    return ns::Value(ns::Dictionary{{"column", ns::Value(objc::send<int64_t>(v.manager, "sortColumn"))},
                                    {"ascending", ns::Value(objc::send<bool>(v.manager, "isSortedAscending"))},
                                    {"identifier", identifier},
                                    {"sortOrder", order ? ns::Value(*order) : ns::Value()},
                                    {"header", header}});
}

CommandResult sortCommand(const CommandLine& command) {
    Viewer& v = viewer();
    if (!v.manager) return CommandResult::failure("no mailbox shown (select first)");
    if (command.size() == 1) return CommandResult::success(sortState());
    std::string error;
    if (!command.keyword(1, "by", &error)) return CommandResult::failure(error);
    auto name = command.string(2, &error);
    if (!name) return CommandResult::failure(error);
    if (command.size() > 4) return CommandResult::failure("unexpected \"" + command.rest(4) + "\"");
    std::optional<bool> ascending;
    if (command.size() == 4) {
        if (command[3].kind != CommandToken::Kind::Word ||
            (command[3].text != "ascending" && command[3].text != "descending"))
            return CommandResult::failure("expected ascending or descending, not \"" + command.rest(2) + "\"");
        ascending = command[3].text == "ascending";
    }
    auto column = sortColumnNamed(*v.manager, *name);
    if (!column)
        return CommandResult::failure(
            "no column \"" + *name +
            "\" to sort by; it takes a column's number or sort name: " + sortNamesTaken(*v.manager));
    const int64_t before = objc::send<int64_t>(v.manager, "sortColumn");
    if (!ascending) ascending = before == *column ? !objc::send<bool>(v.manager, "isSortedAscending") : true;
    if (!sortShownList(*column, *ascending))
        return CommandResult::failure("the list cannot sort by column \"" + *name + "\"");
    return CommandResult::success(sortState());
}

CommandResult viewerSearch(const CommandLine& command) {
    Viewer& v = viewer();
    if (!v.manager) return CommandResult::failure("no mailbox shown (select first)");
    if (command.size() == 3 && command[2].kind == CommandToken::Kind::Word && command[2].text == "clear") {
        v.manager->search("");
        return CommandResult::success(sortState());
    }
    std::string error;
    auto text = command.string(2, &error);
    if (!text) return CommandResult::failure(error);
    if (command.size() > 3) return CommandResult::failure("unexpected \"" + command.rest(3) + "\"");
    if (text->empty()) return CommandResult::failure("nothing to search for (viewer search clear ends a search)");
    try {
        v.manager->search(*text);
    } catch (const objc::UnrecognizedSelector&) {
        return CommandResult::failure("this system's viewer has no search field the list answers");
    }
    return CommandResult::success(sortState());
}

// context-menu "<mailbox>" <row> [ "<title>" … ]: the list's context menu for a right click on the
// row, as JSON, or the choice of an item on the way of the titles.
CommandResult contextMenu(const CommandLine& command) {
    Viewer& v = viewer();
    std::string error;
    auto name = command.string(1, &error);
    if (!name) return CommandResult::failure(error);
    auto row = command.integer(2, &error);
    if (!row) return CommandResult::failure(error);
    if (!v.manager || v.window->title() != *name)
        return CommandResult::failure("\"" + *name + "\" is not the shown mailbox (select it first)");
    const int64_t rows = v.manager->table->rowCount();
    if (*row < 0 || *row >= rows)
        return CommandResult::failure("no row " + std::to_string(*row) + " (the list has " + std::to_string(rows) +
                                      ")");
    std::vector<std::string> path;
    for (size_t i = 3; i < command.size(); ++i) {
        auto title = command.string(i, &error);
        if (!title) return CommandResult::failure(error);
        path.push_back(*title);
    }
    auto menu = v.manager->table->menu();
    if (!menu) return CommandResult::failure("the list has no context menu");
    // A right click on a row: the list takes the focus, the row is the clicked row while the menu
    // is up.
    if (!v.window->isKeyWindow()) v.window->makeKeyAndOrderFront();
    v.window->makeFirstResponder(v.manager->table);
    v.manager->table->setClickedRow(static_cast<long>(*row));
    CommandResult result = CommandResult::success();
    if (path.empty()) {
        auto& center = ns::NotificationCenter::defaultCenter();
        center.post(appkit::MenuDidBeginTrackingNotification, ns::Value::object(menu));
        appkit::prepareMenuForDisplay(menu);
        result = CommandResult::success(describeMenu(*menu));
        center.post(appkit::MenuDidEndTrackingNotification, ns::Value::object(menu));
    } else {
        const size_t windowsBefore = appkit::orderedWindows().size();
        const appkit::MenuChoice choice = appkit::chooseMenuItem(menu, path, true);
        // An item that opened a window (the tagging window) answers once it has opened.
        if (appkit::orderedWindows().size() > windowsBefore)
            ns::RunLoop::main().runUntil(
                [&] {
                    auto key = appkit::keyWindow();
                    return key && key != v.window && key->isVisible();
                },
                5.0);
        result = menuChoiceResult(choice, path.back());
    }
    v.manager->table->setClickedRow(-1);
    ns::RunLoop::main().runUntilIdle();
    // A command that changes tags answers once they are committed, and says so when they were not.
    if (!path.empty())
        if (auto refused = mail::commitRefusal(); refused && result.ok) return CommandResult::failure(*refused);
    return result;
}

CommandResult undoOrRedo(const CommandLine& command, bool undo) {
    Viewer& v = viewer();
    if (command.size() != 1) return CommandResult::failure("unexpected \"" + command.rest(0) + "\"");
    if (!v.undo) return CommandResult::failure("no viewer (select first)");
    const std::string name = undo ? v.undo->undoActionName() : v.undo->redoActionName();
    if (!(undo ? v.undo->undo() : v.undo->redo()))
        return CommandResult::failure(undo ? "nothing to undo" : "nothing to redo");
    ns::RunLoop::main().runUntilIdle();
    if (auto refused = mail::commitRefusal()) return CommandResult::failure(*refused);
    return CommandResult::success(ns::Value(ns::Dictionary{{"action", ns::Value(name)},
                                                           {"canUndo", ns::Value(v.undo->canUndo())},
                                                           {"canRedo", ns::Value(v.undo->canRedo())}}));
}

CommandResult pasteboard(const CommandLine& command) {
    if (command.size() != 1) return CommandResult::failure("unexpected \"" + command.rest(0) + "\"");
    auto& board = appkit::Pasteboard::general();
    ns::Array types;
    ns::Dictionary strings;
    for (const auto& type : board.types()) {
        types.emplace_back(type);
        if (auto text = board.stringForType(type)) strings[type] = ns::Value(*text);
    }
    return CommandResult::success(ns::Value(ns::Dictionary{{"types", ns::Value(types)},
                                                           {"strings", ns::Value(strings)},
                                                           {"changeCount", ns::Value(int64_t{board.changeCount()})}}));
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

bool showFoundMessages(const mail::MessageList& found) {
    Viewer& v = viewer();
    if (!v.manager) return false;
    v.manager->showFound(found);
    return true;
}

std::string viewerSearchScope() {
    Viewer& v = viewer();
    return v.mailBar ? v.mailBar->scope : "this mailbox";
}

std::shared_ptr<mail::MessageViewer> hostViewer() {
    makeViewer();
    return viewer().object;
}

void showViewer(const mail::MailboxRef& mailbox, const mail::MessageList& selection,
                const mail::MessageList& mailboxMessages, const MessageListSource& source) {
    makeViewer();
    Viewer& v = viewer();
    const std::string mailboxName = mailbox ? mailbox->mailboxName() : "";
    const bool first = !v.manager;
    if (first) {
        v.manager = mail::TableViewManager::make(mail::MessageListColumnManager::make(source.columnFile));
        v.manager->viewingOptionsFile = source.viewingOptionsFile;
        v.manager->table->setAllowsMultipleSelection(true);
        v.manager->table->setMenu(hostListMenu());
        v.manager->table->selectionDidChange = listSelectionDidChange;
        // Column titles and the sort triangle over the rows.
        v.manager->table->setHeaderView(appkit::TableHeaderView::make());
        std::static_pointer_cast<appkit::ScrollView>(v.list)->setDocumentView(v.manager->table);
        // When the host quits, the shown mailbox keeps its sort and the viewer stops watching the
        // application's notifications.
        v.quitObserver = ns::NotificationCenter::defaultCenter().addObserver(
            "NSApplicationWillTerminateNotification", [](const ns::Notification&) {
                if (viewer().manager) viewer().manager->saveMailboxState();
                if (viewer().object) objc::send(viewer().object, "_unregisterForApplicationNotifications");
            });
    }
    v.manager->hostColumnText = source.text;
    v.manager->mailboxes = {mailboxName};
    v.ungrouped.clear();
    // The manager keeps the mailbox it leaves (its open conversations too) before it forgets them.
    v.manager->showMailbox(mailbox, mailboxMessages);
    // Organised by conversation as the mailbox was last shown (its viewing options say so).
    v.threaded = v.manager->threaded;
    if (v.threaded) {
        groupIntoConversations();
        objc::send(v.manager->table, "reloadData");
    }
    // The selected messages' rows in the list's own order (sorted, grouped by conversation).
    std::set<long> rows;
    const auto& listed = v.manager->rows();
    for (size_t i = 0; i < listed.size(); ++i)
        if (std::find(selection.begin(), selection.end(), listed[i]) != selection.end())
            rows.insert(static_cast<long>(i));
    v.manager->table->selectRowIndexes(rows, false);
    v.selection = selection;
    showSelectionInMessageView(selection);
    v.window->setTitle(mailboxName);
    if (first) {
        objc::send(v.object, "_registerForApplicationNotifications");
        objc::send(v.object, "_setupUIAndOrderFront:andMakeKey:", true, true);
        // The toolbar's search field, set up as the window first shows.
        objc::send(v.object, "setupSuggestionsSearchField");
    }
    if (!v.window->isVisible()) v.window->makeKeyAndOrderFront();
    v.window->makeFirstResponder(v.manager->table);
    viewerMailboxSelectionDidChange(v.object, mailbox, v.manager->rows().size());
}

mail::MessageList selectListRows(const std::set<long>& rows) {
    Viewer& v = viewer();
    if (!v.manager) return {};
    v.manager->table->selectRowIndexes(rows, false);
    return v.selection;
}

// The host's viewer class answers the front viewer (the one viewer while its window shows), and a
// new viewer is that one viewer, shown on request.
static void addViewerClassAnswers() {
    objc::Class cls = mail::MessageViewer::cls();
    objc::addClassMethod(cls, "frontmostMessageViewerWithOptions:", [](objc::Class, int64_t) {
        Viewer& v = viewer();
        return v.window && v.window->isVisible() ? std::static_pointer_cast<objc::Object>(v.object) : nullptr;
    });
    auto open = [](objc::Object*, std::vector<std::shared_ptr<objc::Object>>) {
        makeViewer();
        return std::static_pointer_cast<objc::Object>(viewer().object);
    };
    objc::addMethod(cls, "initWithMailboxes:", open);
    objc::addMethod(cls, "initWithMailboxUids:", open);
    objc::addMethod(cls, "showAndMakeKey:", [](objc::Object*, bool) {
        makeViewer();
        viewer().window->makeKeyAndOrderFront();
    });
}

void addOpenThreadCommand(CommandRegistry& commands) {
    commands.addForm("open", "thread", "open thread <row>", openThread);
}

void addViewerCommands(CommandRegistry& commands) {
    addViewerClassAnswers();
    commands.add("list", "list [<first row> [<count>]]", [](const CommandLine& command) { return listRows(command); });
    commands.add("layout", "layout rich|classic", layoutCommand);
    commands.add("scroll", "scroll <row>", scrollCommand);
    commands.add("threads", "threads on|off", threadsCommand);
    commands.add("columns", "columns", [](const CommandLine& command) {
        if (command.size() > 1) return CommandResult::failure("unexpected \"" + command.rest(1) + "\"");
        return listColumns();
    });
    commands.add("column", "column \"<id>\" show|hide",
                 [](const CommandLine& command) { return showOrHideColumn(command); });
    commands.add("sort", "sort | sort by \"<column>\" [ascending|descending]", sortCommand);
    commands.addForm("viewer", "search", "viewer search \"<text>\" | viewer search clear", viewerSearch);
    addViewerChromeCommands(commands);
    commands.addForm("tag", "window", "tag window [\"<identifier>\"...] | tag window state", tagWindow);
    commands.add("context-menu", "context-menu \"<mailbox>\" <row> [\"<title>\" …]", contextMenu);
    commands.add("undo", "undo", [](const CommandLine& command) { return undoOrRedo(command, true); });
    commands.add("redo", "redo", [](const CommandLine& command) { return undoOrRedo(command, false); });
    commands.add("pasteboard", "pasteboard", pasteboard);
    // The editor's count of the keyword's messages reads the tag database's rows.
    commands.addForm("keyword", "editor", "keyword editor \"<title>\" | keyword editor state",
                     afterCommits(keywordEditor));
}

}  // namespace mailhost
