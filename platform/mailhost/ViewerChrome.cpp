/*
 * Keeps the viewer's toolbar and count line in step with its selection, and lets control commands
 * read the toolbar or click one of its items. A mailbox selection runs the viewer's own hook, adds
 * missing toolbar items, validates them all and remembers the viewer, mailbox type and list size.
 * The status and click commands work from what was remembered, so they fail until a mailbox has
 * been selected. Questions go to the viewer as messages, so that replaced methods answer them.
 */
#include "platform/mailhost/ViewerChrome.h"

#include <algorithm>
#include <mutex>
#include <string>

#include "platform/appkit/Window.h"
#include "platform/mail/MailToolbar.h"
#include "platform/mail/ui/ComposeViewController.h"
#include "platform/mailhost/WindowCommands.h"
#include "platform/runtime/Send.h"

namespace mailhost {

namespace {

// Guards the mailbox type and the listed count as a pair, so a status never joins one mailbox's
// type to another's count.
std::mutex gChromeLock;
// Weak, so that remembering the viewer does not keep it alive; once it is gone, the commands
// answer that no viewer shows a mailbox.
std::weak_ptr<mail::MessageViewer> gViewer;
// The shown mailbox's type and the messages its list showed: the count line is made again from
// them when asked, so it follows the messages' read state.
int64_t gMailboxType = 0;
int64_t gListed = 0;

std::string countLine(const std::shared_ptr<mail::MessageViewer>& viewer, int64_t type, int64_t listed) {
    return objc::send<std::string>(viewer, "_countStringForType:isDrafts:omitUnread:totalCount:", type, false, false,
                                   listed);
}

// Stores the viewer's verdict in each item's enabled flag. The status command reports that stored
// flag without asking again, so it shows the state at the last selection change or click.
void validate(const std::shared_ptr<mail::MessageViewer>& viewer) {
    for (const auto& item : viewer->toolbar->items)
        if (item) item->enabled = objc::send<bool>(viewer, "validateToolbarItem:", item);
}

// The items of every defined identifier the toolbar lacks, as the viewer (its delegate) makes them.
void insertMissingItems(const std::shared_ptr<mail::MessageViewer>& viewer) {
    // Only identifiers not yet present are asked for, so running this on every mailbox selection
    // adds no duplicates. An identifier for which the viewer returns no item is asked for again
    // next time.
    auto& items = viewer->toolbar->items;
    const auto definitions = objc::send<ns::Value>(viewer, "_toolbarItems");
    for (const auto& identifier : mail::Toolbar::allItemIdentifiers(definitions)) {
        if (std::any_of(items.begin(), items.end(), [&](const auto& i) { return i && i->identifier == identifier; }))
            continue;
        auto item = objc::send<std::shared_ptr<mail::ToolbarItem>>(
            viewer, "toolbar:itemForItemIdentifier:willBeInsertedIntoToolbar:",
            std::static_pointer_cast<objc::Object>(viewer->toolbar), identifier, true);
        if (item) items.push_back(item);
    }
}

CommandResult viewerStatus(const CommandLine& command) {
    if (command.size() != 2) return CommandResult::failure("expected \"viewer status\"");
    auto viewer = gViewer.lock();
    if (!viewer) return CommandResult::failure("no viewer shows a mailbox (select one first)");
    ns::Array toolbar;
    for (const auto& item : viewer->toolbar->items)
        if (item)
            toolbar.emplace_back(ns::Dictionary{{"identifier", ns::Value(item->identifier)},
                                                {"label", ns::Value(item->label)},
                                                {"action", ns::Value(item->action)},
                                                {"enabled", ns::Value(item->enabled)}});
    int64_t type, listed;
    {
        // The lock is released before countLine sends to the viewer. The mutex is not recursive,
        // so a method that led back to viewerMailboxSelectionDidChange while it was held would
        // block.
        std::lock_guard guard(gChromeLock);
        type = gMailboxType;
        listed = gListed;
    }
    return CommandResult::success(ns::Value(ns::Dictionary{{"countLine", ns::Value(countLine(viewer, type, listed))},
                                                           {"toolbar", ns::Value(std::move(toolbar))}}));
}

// "viewer toolbar click "<item>"": a click on the toolbar item (by identifier or label), validated
// as the toolbar validates it; its action goes along the viewer window's responder chain.
CommandResult viewerToolbarClick(const CommandLine& command) {
    std::string error;
    if (!command.keyword(2, "click", &error)) return CommandResult::failure(error);
    auto name = command.string(3, &error);
    if (!name) return CommandResult::failure(error);
    if (command.size() != 4) return CommandResult::failure("unexpected \"" + command.rest(3) + "\"");
    auto viewer = gViewer.lock();
    if (!viewer) return CommandResult::failure("no viewer shows a mailbox (select one first)");
    std::shared_ptr<mail::ToolbarItem> item;
    // An item without a label can be named only by its identifier; otherwise an empty name would
    // match it. The loop runs to the end, so the last match counts.
    for (const auto& candidate : viewer->toolbar->items)
        if (candidate && (candidate->identifier == *name || (!candidate->label.empty() && candidate->label == *name)))
            item = candidate;
    if (!item) return CommandResult::failure("no toolbar item \"" + *name + "\"");
    // Validated afresh, because what the item depends on may have changed since the last
    // selection.
    validate(viewer);
    if (!item->enabled) return CommandResult::failure("the toolbar item \"" + *name + "\" is disabled");
    auto window = objc::send<std::shared_ptr<appkit::Window>>(viewer, "window");
    // The identifier is passed, not the given name, which may have been a label.
    if (mail::clickToolbarItem(*viewer->toolbar, nullptr, window.get(), item->identifier) != mail::ToolbarClick::Sent)
        return CommandResult::failure("nothing took the action " + item->action + " of \"" + *name + "\"");
    finishAnimations();
    return CommandResult::success(ns::Value(item->action));
}

}  // namespace

// The order matters: the hook runs first, and missing items are inserted before validation so that
// new ones get their enabled state too. Without a viewer nothing changes, and the earlier state
// stays.
void viewerMailboxSelectionDidChange(const std::shared_ptr<mail::MessageViewer>& viewer,
                                     const mail::MailboxRef& mailbox, size_t listed) {
    if (!viewer) return;
    gViewer = viewer;
    objc::send(viewer, "mailboxSelectionChanged:", std::static_pointer_cast<objc::Object>(viewer));
    insertMissingItems(viewer);
    validate(viewer);
    // No mailbox counts as type 0, the same value as before the first selection.
    const int64_t type = mailbox ? mailbox->mailboxType() : 0;
    // Asked as the host shows the mailbox, as Mail does.
    countLine(viewer, type, static_cast<int64_t>(listed));
    std::lock_guard guard(gChromeLock);
    gMailboxType = type;
    gListed = static_cast<int64_t>(listed);
}

// The remembered type and count stay as they are, since the same mailbox is still shown.
void viewerMessageSelectionDidChange(const std::shared_ptr<mail::MessageViewer>& viewer) {
    if (viewer) validate(viewer);
}

void addViewerChromeCommands(CommandRegistry& commands) {
    commands.addForm("viewer", "status", "viewer status", viewerStatus);
    commands.addForm("viewer", "toolbar", "viewer toolbar click \"<item>\"", viewerToolbarClick);
}

}  // namespace mailhost
