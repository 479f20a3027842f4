/*
 * Lets the control channel list and click delivered notifications and see which mailboxes the
 * viewer has selected or was last asked to reveal. Viewer methods are added at runtime; they share
 * two function-local statics with the commands, the opener set by the program and the mailbox last
 * revealed. A click finds a delivered notification, hands it to the shared controller and lets the
 * main run loop settle before it answers. The controller must therefore have been started before a
 * click can work.
 */
#include "platform/mailhost/NotificationCommands.h"

#include "platform/foundation/RunLoop.h"
#include "platform/mail/MessageViewer.h"
#include "platform/mail/UserNotificationCenterController.h"
#include "platform/mailhost/ViewerCommands.h"
#include "platform/runtime/Implementation.h"
#include "platform/notifications/UserNotifications.h"

namespace mailhost {

namespace {

ns::Value describe(const ns::UserNotification& note) {
    return ns::Value(ns::Dictionary{{"identifier", ns::Value(note.identifier)},
                                    {"title", ns::Value(note.title)},
                                    {"text", ns::Value(note.informativeText)},
                                    {"userInfo", ns::Value(note.userInfo)}});
}

// Two passes from the back of the list: identifiers are tried over the whole list first, then
// "Tickle" values. An identifier match thus wins even over a "Tickle" match that lies further
// back. The result is a copy, independent of the centre's list.
std::optional<ns::UserNotification> deliveredNotification(const std::string& name) {
    const auto delivered = ns::UserNotificationCenter::defaultUserNotificationCenter().deliveredNotifications();
    for (auto it = delivered.rbegin(); it != delivered.rend(); ++it)
        if (it->identifier == name) return *it;
    for (auto it = delivered.rbegin(); it != delivered.rend(); ++it) {
        auto tickle = it->userInfo.find("Tickle");
        if (tickle != it->userInfo.end() && tickle->second.isString() && tickle->second.asString() == name) return *it;
    }
    return std::nullopt;
}

// A function-local static, so it exists at its first use whatever the start-up order. It is empty
// until setViewerMailboxOpener fills it, and callers test it before the call.
std::function<void(const mail::MailboxRef&)>& opener() {
    static std::function<void(const mail::MailboxRef&)> open;
    return open;
}

// Written by the viewer's revealMailbox: and read by "viewer mailboxes", which answers a null
// value while it is empty.
mail::MailboxRef& revealed() {
    static mail::MailboxRef box;
    return box;
}

// Asks the viewer for its table manager and that for its selection. If either lacks the method, or
// there is no manager, the answer is an empty list. Null entries are dropped, so callers may use
// each mailbox without a test.
mail::MailboxList viewerMailboxes(objc::Object* viewer) {
    if (!objc::respondsToSelector(viewer, "tableManager")) return {};
    auto manager = objc::send<std::shared_ptr<objc::Object>>(viewer, "tableManager");
    if (!manager || !objc::respondsToSelector(manager.get(), "selectedMailboxes")) return {};
    mail::MailboxList boxes;
    for (const auto& box : objc::send<mail::MailboxList>(manager, "selectedMailboxes"))
        if (box) boxes.push_back(box);
    return boxes;
}

// The static's initialiser runs once per process, so calling addNotificationCommands again does
// not add the methods a second time.
void addViewerMailboxMethods() {
    static const bool added = [] {
        objc::Class viewer = mail::MessageViewer::cls();
        objc::addMethod(viewer, "selectedMailboxes", [](mail::MessageViewer* self) { return viewerMailboxes(self); });
        objc::addMethod(viewer, "revealMailbox:", [](mail::MessageViewer*, mail::MailboxRef box) { revealed() = box; });
        objc::addMethod(
            viewer, "setSelectedMailboxes:scrollToVisible:", [](mail::MessageViewer*, mail::MailboxList boxes, bool) {
                // Just the first mailbox is opened. An empty list, a null first entry or an opener
                // not yet set makes the message do nothing.
                if (!boxes.empty() && boxes.front() && opener()) opener()(boxes.front());
            });
        return true;
    }();
    (void)added;
}

CommandResult viewerMailboxesCommand(const CommandLine& command) {
    if (command.size() != 2) return CommandResult::failure("unexpected \"" + command.rest(1) + "\"");
    ns::Array names;
    // Without a host viewer the command still succeeds, with an empty selection.
    if (auto viewer = hostViewer())
        for (const auto& box : viewerMailboxes(viewer.get())) names.push_back(ns::Value(box->mailboxName()));
    return CommandResult::success(
        ns::Value(ns::Dictionary{{"selected", ns::Value(names)},
                                 {"revealed", revealed() ? ns::Value(revealed()->mailboxName()) : ns::Value()}}));
}

}  // namespace

void setViewerMailboxOpener(std::function<void(const mail::MailboxRef&)> open) { opener() = std::move(open); }

void startNotificationController() {
    auto controller = mail::UserNotificationCenterController::make();
    mail::UserNotificationCenterController::setShared(controller);
    // The controller becomes the shared one before it gets this message, which passes an empty
    // mailbox reference. When make gives none, the message is skipped and "notification click"
    // later reports that there is no controller.
    if (controller) objc::send(controller, "_setUserNotificationMailbox:", mail::MailboxRef());
}

void addNotificationCommands(CommandRegistry& commands) {
    addViewerMailboxMethods();
    commands.addForm("viewer", "mailboxes", "viewer mailboxes", viewerMailboxesCommand);
    commands.add(
        "notification", "notification list | notification click \"<identifier>\"", [](const CommandLine& command) {
            std::string error;
            // Just the bare word "list" is taken here; other lines must pass the check for "click"
            // below, which supplies the error.
            if (command.size() == 2 && command[1].kind == CommandToken::Kind::Word && command[1].text == "list") {
                ns::Array list;
                for (const auto& note :
                     ns::UserNotificationCenter::defaultUserNotificationCenter().deliveredNotifications())
                    list.push_back(describe(note));
                return CommandResult::success(ns::Value(list));
            }
            if (!command.keyword(1, "click", &error)) return CommandResult::failure(error);
            auto name = command.string(2, &error);
            if (!name) return CommandResult::failure(error);
            if (command.size() != 3) return CommandResult::failure("unexpected \"" + command.rest(2) + "\"");
            auto controller = mail::UserNotificationCenterController::shared();
            if (!controller) return CommandResult::failure("the host has no notification controller");
            auto note = deliveredNotification(*name);
            if (!note) return CommandResult::failure("no delivered notification \"" + *name + "\"");
            objc::send(controller, "userNotificationCenter:didActivateNotification:", *note);
            // Work the click left on the main run loop is run before the answer. The answer
            // describes the copy taken earlier, so it holds even if the click removed the
            // notification from the centre.
            ns::RunLoop::main().runUntilIdle();
            return CommandResult::success(describe(*note));
        });
}

}  // namespace mailhost
