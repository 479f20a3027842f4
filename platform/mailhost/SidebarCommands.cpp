/*
 * Answers sidebar and Dock commands by putting to the sidebar's controller and outline the same
 * questions and actions a display, a right click or a drag would. Reading commands walk the
 * controller's items and return them as dictionaries; acting commands find a mailbox first and
 * then go through the shared controller. The outline, the Dock controller and the drag pasteboard
 * are shared objects, so a command that reads or clicks rows reloads the outline first, and the
 * clicked row is cleared after use. A drop carries only library ids, and the lookup that
 * addSidebarCommands registers turns such ids back into messages.
 */
#include "platform/mailhost/SidebarCommands.h"

#include "platform/appkit/Menu.h"
#include "platform/appkit/Pasteboard.h"
#include "platform/foundation/RunLoop.h"
#include "platform/mail/DockCountController.h"
#include "platform/mail/IdleWaiters.h"
#include "platform/mail/MFLibraryMessages.h"
#include "platform/mail/SmartMailboxUnreadCounts.h"
#include "platform/mail/ui/Sidebar.h"
#include "platform/mailhost/HostLibrary.h"
#include "platform/mailhost/HostMenu.h"
#include "platform/mailhost/ViewerCommands.h"
#include "platform/runtime/Implementation.h"
#include "platform/runtime/Send.h"

namespace mailhost {

namespace {

// The row's title as the outline shows it (the data source's object value, on every release).
std::string sectionTitle(const std::shared_ptr<objc::Object>& controller, appkit::OutlineView* outline,
                         const ns::Value& item) {
    return objc::send<ns::Value>(controller, "outlineView:objectValueForTableColumn:byItem:", outline, ns::Value(),
                                 item)
        .stringValue();
}

// Walks two levels: the children of the empty item are the sections, and the children of a section
// are its rows. Anything nested below a row is not listed. Rows come from the controller rather
// than from the outline's visible rows, so a collapsed section still lists its mailboxes, with
// "expanded" false.
CommandResult sidebar(const CommandLine& command) {
    if (command.size() != 1) return CommandResult::failure("usage: sidebar");
    auto controller = mail::sidebarController();
    auto outline = mail::sidebarOutlineView();
    // The expanded state further down is asked of the outline itself, so it has to know the
    // current items before the walk starts.
    outline->reloadData();
    ns::Array sections;
    const int64_t count =
        objc::send<int64_t>(controller, "outlineView:numberOfChildrenOfItem:", outline.get(), ns::Value());
    for (int64_t i = 0; i < count; ++i) {
        const ns::Value item =
            objc::send<ns::Value>(controller, "outlineView:child:ofItem:", outline.get(), i, ns::Value());
        ns::Array rows;
        const int64_t children =
            objc::send<int64_t>(controller, "outlineView:numberOfChildrenOfItem:", outline.get(), item);
        for (int64_t c = 0; c < children; ++c) {
            auto box = mail::mailboxOfItem(
                objc::send<ns::Value>(controller, "outlineView:child:ofItem:", outline.get(), c, item));
            // An item that stands for no mailbox still takes its place in the list, with empty
            // texts and no "count", so the positions in "rows" match the child indexes of the
            // section.
            if (!box) {
                rows.emplace_back(ns::Dictionary{{"title", ns::Value("")}, {"address", ns::Value("")}});
                continue;
            }
            rows.emplace_back(ns::Dictionary{{"title", ns::Value(box->displayName())},
                                             {"address", ns::Value(box->URLString())},
                                             {"count", ns::Value(mail::SmartMailboxUnreadCounts::displayCount(box))}});
        }
        sections.emplace_back(ns::Dictionary{{"item", item},
                                             {"title", ns::Value(sectionTitle(controller, outline.get(), item))},
                                             {"expanded", ns::Value(outline->isItemExpanded(item))},
                                             {"rows", ns::Value(std::move(rows))}});
    }
    return CommandResult::success(ns::Value(std::move(sections)));
}

// Reads everything back from the controller. The set command answers with this too, so its reply
// shows the state the controller holds after the change, not an echo of the words given.
ns::Value describeDock() {
    auto dock = mail::DockCountController::sharedInstance();
    auto box = dock->mailBadgeMailbox();
    return ns::Value(ns::Dictionary{{"scope", ns::Value(dock->mailBadgeScope())},
                                    {"mailbox", box ? ns::Value(box->URLString()) : ns::Value()},
                                    {"badge", ns::Value(dock->dockBadgeLabel())}});
}

CommandResult dock(const CommandLine& command) {
    if (command.size() != 1) return CommandResult::failure("usage: dock");
    return CommandResult::success(describeDock());
}

CommandResult setDockBadge(const CommandLine& command) {
    const std::string usage = "usage: set dock badge none|inbox|all | set dock badge mailbox \"<address>\"";
    std::string error;
    // The size check comes first because command[3] is read right after it without a further test.
    if (command.size() < 4 || !command.keyword(2, "badge", &error)) return CommandResult::failure(usage);
    const std::string scope = command[3].text;
    static const std::pair<const char*, int64_t> scopes[] = {{"none", mail::kDockBadgeScopeNone},
                                                             {"inbox", mail::kDockBadgeScopeInbox},
                                                             {"all", mail::kDockBadgeScopeAllMailboxes}};
    auto dockController = mail::DockCountController::sharedInstance();
    // The mailbox scope is handled apart from the table because it takes a fifth token, the
    // identifier. The kind test means a quoted "mailbox" does not match here, nor a quoted "inbox"
    // in the loop below; both end in the "no badge scope" failure.
    if (command[3].kind == CommandToken::Kind::Word && scope == "mailbox") {
        if (command.size() != 5) return CommandResult::failure(usage);
        auto identifier = command.string(4, &error);
        if (!identifier) return CommandResult::failure(error);
        auto box = objc::send<mail::MailboxRef>(mail::MFMailbox::cls(), "smartMailboxWithIdentifier:", *identifier);
        if (!box) return CommandResult::failure("no mailbox \"" + *identifier + "\"");
        dockController->setMailBadgeScope(mail::kDockBadgeScopeMailbox, box);
        return CommandResult::success(describeDock());
    }
    for (const auto& [word, value] : scopes)
        if (command[3].kind == CommandToken::Kind::Word && scope == word) {
            // Checked only once the word is known, so "set dock badge inbox extra" answers with
            // the usage, while an unknown word falls through to the message that lists the scopes.
            if (command.size() != 4) return CommandResult::failure(usage);
            dockController->setMailBadgeScope(value, nullptr);
            return CommandResult::success(describeDock());
        }
    return CommandResult::failure("no badge scope \"" + scope + "\" (none, inbox, all or mailbox)");
}

// Tries two lookups in turn. The first is sent only when the mailbox class answers to its
// selector, since sending an unknown selector would fail; when it is absent or finds nothing, the
// smart mailbox lookup decides, and its null result is the caller's to handle.
mail::MailboxRef mailboxNamed(const std::string& identifier) {
    const char* tagLookUp = "cvMailboxWithPersistentIdentifier:";
    if (objc::respondsToSelector(mail::MFMailbox::cls(), tagLookUp))
        if (auto box = objc::send<mail::MailboxRef>(mail::MFMailbox::cls(), tagLookUp, identifier)) return box;
    return objc::send<mail::MailboxRef>(mail::MFMailbox::cls(), "smartMailboxWithIdentifier:", identifier);
}

// context-menu mailbox "<address>" ["<title>" …]: the sidebar's context menu of the mailbox, or
// the choice of an item on the way of the titles.
CommandResult mailboxContextMenu(const CommandLine& command) {
    std::string error;
    auto identifier = command.string(2, &error);
    if (!identifier) return CommandResult::failure(error);
    // The titles lead down through the menu one level at a time: tokens 3 and 4 being "A" and "B"
    // means the item B inside the submenu A. No titles means the menu is only described.
    std::vector<std::string> path;
    for (size_t i = 3; i < command.size(); ++i) {
        auto title = command.string(i, &error);
        if (!title) return CommandResult::failure(error);
        path.push_back(*title);
    }
    auto box = mailboxNamed(*identifier);
    if (!box) return CommandResult::failure("no mailbox \"" + *identifier + "\"");
    auto controller = mail::sidebarController();
    auto outline = mail::sidebarOutlineView();
    outline->reloadData();
    // The right click: the row shows (its section open) and is the clicked row while the menu is up.
    const ns::Value item = mail::itemForMailbox(box);
    // A negative row means the mailbox is not among the shown rows. Sections are then opened one
    // by one until it appears, and the one that holds it stays open. The row count is read again
    // on each pass, because expanding and collapsing change it.
    if (outline->rowForItem(item) < 0)
        for (int64_t row = 0; row < outline->numberOfRows(); ++row)
            if (outline->levelForRow(row) == 0) {
                const ns::Value section = outline->itemAtRow(row);
                outline->expandItem(section);
                if (outline->rowForItem(item) >= 0) break;
                outline->collapseItem(section);
            }
    // Looked up afresh, since opening a section above or around the item changes row numbers.
    const int64_t row = outline->rowForItem(item);
    // Returns before the clicked row is set, so there is nothing to clear on this path.
    if (row < 0) return CommandResult::failure("\"" + *identifier + "\" is not in the sidebar");
    outline->setClickedRow(row);
    auto menu = objc::send<std::shared_ptr<appkit::Menu>>(mail::MailboxesController::shared(),
                                                          "menuForMailbox:isContextMenu:", box, true);
    // Stands as the answer when the controller gives no menu; both branches below replace it.
    CommandResult result = CommandResult::failure("the mailbox has no context menu");
    if (menu && path.empty()) {
        appkit::prepareMenuForDisplay(menu);
        result = CommandResult::success(describeMenu(*menu));
    } else if (menu) {
        const appkit::MenuChoice choice = appkit::chooseMenuItem(menu, path, true);
        // Lets work that the choice queued on the main loop run while the clicked row is still
        // set, and before the command answers.
        ns::RunLoop::main().runUntilIdle();
        // path.back() needs a non-empty path, which this branch has because the one above took the
        // empty case.
        result = menuChoiceResult(choice, path.back());
    }
    // -1 means no clicked row. Every path after setClickedRow above comes through here; an early
    // return added in between would leave the row marked as clicked for later commands.
    outline->setClickedRow(-1);
    (void)controller;
    return result;
}

}  // namespace

// Goes through the outline's own drop handling instead of moving the messages directly. Messages
// that are not library messages have no library id to put on the pasteboard and are left out
// without an error, so an accepted drop does not prove that each message given was carried.
bool dropOnSidebarRow(const mail::MessageList& messages, const mail::MailboxRef& mailbox) {
    mail::sidebarController();
    auto& pasteboard = appkit::Pasteboard::withName("Apple CFPasteboard drag");
    ns::Array ids;
    for (const auto& m : messages)
        if (auto stored = std::dynamic_pointer_cast<mail::MFLibraryMessage>(m))
            ids.emplace_back(static_cast<int64_t>(stored->storedLibraryID()));
    // The type is declared before its data is set; declaring starts new pasteboard contents, so
    // the opposite order would lose the ids.
    pasteboard.declareTypes({mail::messageDragPasteboardType()}, nullptr);
    pasteboard.setPropertyList(ns::Value(ids), mail::messageDragPasteboardType());
    return mail::sidebarOutlineView()->dropOnItem(pasteboard, mail::itemForMailbox(mailbox)).accepted;
}

void addSidebarCommands(HostLibrary& library) {
    // The lookup below keeps this pointer after the function returns, so the library must outlive
    // any use of the sidebar's lookup.
    HostLibrary* lib = &library;
    mail::setSidebarMessageLookup([lib](const std::vector<int64_t>& ids) {
        mail::MessageList out;
        // Ids that are not positive or have no row in the library are skipped, and the rest keep
        // their order. The sign is tested before the cast, as -1 would otherwise become a huge
        // unsigned id.
        for (int64_t id : ids)
            if (id > 0 && lib->row(static_cast<uint64_t>(id)))
                if (auto m = mail::LibraryMessages::messageWithLibraryID(static_cast<uint64_t>(id))) out.push_back(m);
        return out;
    });
    // The sidebar's drops and the sheets of its menus belong to the host's viewer.
    auto owner = [](objc::Object*) -> std::shared_ptr<objc::Object> { return hostViewer(); };
    // class_addMethod adds the method only if this class does not already define it itself; an
    // existing definition would stay in force, and the result is not checked here.
    objc::class_addMethod(mail::MailboxesController::cls(), objc::sel_registerName("mailboxSelectionOwner"),
                          objc::imp(owner), objc::typeEncodingOf(owner));
    auto& commands = CommandRegistry::shared();
    commands.add("sidebar", "sidebar", sidebar);
    commands.add("dock", "dock", dock);
    commands.addForm("context-menu", "mailbox", "context-menu mailbox \"<address>\" [\"<title>\" …]",
                     mailboxContextMenu);
    commands.addForm("set", "dock", "set dock badge none|inbox|all|mailbox \"<address>\"", setDockBadge);
}

}  // namespace mailhost
