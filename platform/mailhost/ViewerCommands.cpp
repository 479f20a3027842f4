#include "platform/mailhost/ViewerCommands.h"

#include "platform/appkit/Window.h"
#include "platform/foundation/RunLoop.h"
#include "platform/mail/MessageViewer.h"
#include "platform/runtime/Implementation.h"
#include "platform/runtime/Send.h"

namespace mailhost {

namespace {

struct Viewer {
    std::shared_ptr<mail::MessageViewer> object;
    std::shared_ptr<appkit::Window> window;
    std::shared_ptr<appkit::View> list;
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
    v.list = appkit::View::make(appkit::makeRect(0, 0, 900, 600));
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

}  // namespace

void showViewer(const std::string& mailboxName, const mail::MessageList& selection) {
    makeViewer();
    Viewer& v = viewer();
    v.selection = selection;
    v.window->setTitle(mailboxName);
    if (!v.window->isVisible()) v.window->makeKeyAndOrderFront();
}

void addViewerCommands(CommandRegistry& commands) {
    commands.addForm("tag", "window", "tag window [\"<identifier>\"...] | tag window state", tagWindow);
}

}  // namespace mailhost
