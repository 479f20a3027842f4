/*
 * Puts a message pane in the lower part of the viewer window, shows the selected message in it,
 * and answers the "viewer header" command with a description of its header. On a host minor
 * version below 9 the work goes to the legacy view functions; from 9 on it goes through one shared
 * controller, filled by addMessageView. Until that has run, a selection is ignored and the command
 * answers a failure.
 */
#include "platform/mailhost/MessageViewCommands.h"

#include "platform/appkit/LayoutConstraint.h"
#include "platform/mail/HostOS.h"
#include "platform/mail/MFLibraryMessages.h"
#include "platform/mail/ui/MessageViewController.h"
#include "platform/mailhost/LegacyMessageView.h"
#include "platform/mailhost/LibraryNotices.h"
#include "platform/runtime/Send.h"

namespace mailhost {

namespace {

// The message view's share of the viewer window's height.
constexpr double kMessageViewHeight = 300;

// Returned by reference so that addMessageView can store the controller here. It stays null until
// then, so callers test it first.
std::shared_ptr<mail::MessageViewController>& messageView() {
    static std::shared_ptr<mail::MessageViewController> view;
    return view;
}

ns::Value viewRectValue(const appkit::Rect& r) {
    return ns::Value(ns::Dictionary{{"x", ns::Value(r.origin.x)},
                                    {"y", ns::Value(r.origin.y)},
                                    {"width", ns::Value(r.size.width)},
                                    {"height", ns::Value(r.size.height)}});
}

// Tag data as text, numbers and lists: dates as seconds since 2001, calendar items by title.
ns::Value printable(const ns::Value& v) {
    // Containers are rebuilt element by element, so a date nested inside a list or dictionary is
    // converted too.
    if (v.isArray()) {
        ns::Array out;
        for (const auto& e : v.asArray()) out.push_back(printable(e));
        return ns::Value(out);
    }
    if (v.isDictionary()) {
        ns::Dictionary out;
        for (const auto& [k, e] : v.asDictionary()) out[k] = printable(e);
        return ns::Value(out);
    }
    if (v.isDate()) return ns::Value(v.asDate().seconds);
    if (v.isObject()) return ns::Value("(object)");
    return v;
}

// Components in the order red, green, blue, alpha: opaque red gives [1, 0, 0, 1]. No colour gives
// a null value.
ns::Value colourValue(const std::optional<appkit::Color>& c) {
    if (!c) return ns::Value();
    return ns::Value(ns::Array{ns::Value(c->redComponent()), ns::Value(c->greenComponent()),
                               ns::Value(c->blueComponent()), ns::Value(c->alphaComponent())});
}

ns::Value describe(appkit::View& view) {
    ns::Dictionary d{{"class", ns::Value(objc::class_getName(objc::object_getClass(&view)))},
                     {"identifier", ns::Value(view.identifier())},
                     {"frame", viewRectValue(view.frame())},
                     {"hidden", ns::Value(view.isHidden())}};
    // Checked first, since not every view class has the method; without it the key is left out.
    if (objc::respondsToSelector(&view, "tagData"))
        d["tagData"] = printable(ns::Value(objc::send<ns::Dictionary>(&view, "tagData")));
    // A missing "colour" key means the view has no such method, while a null one means it answered
    // no colour.
    if (objc::respondsToSelector(&view, "backgroundColor"))
        d["colour"] = colourValue(objc::send<std::optional<appkit::Color>>(&view, "backgroundColor"));
    // Recurses through the whole tree below the view; a view with no children gets no "subviews"
    // key.
    ns::Array subviews;
    for (const auto& sub : view.subviews()) subviews.push_back(describe(*sub));
    if (!subviews.empty()) d["subviews"] = ns::Value(subviews);
    return ns::Value(d);
}

CommandResult viewerHeader(const CommandLine& command) {
    if (command.size() != 2) return CommandResult::failure("usage: viewer header");
    if (mail::hostOSMinorVersion() < 9) {
        // describe is local to this file, so the legacy code gets it as a callback.
        ns::Value legacy = legacyHeaderDescription([](appkit::View& v) { return describe(v); });
        if (legacy.isNull()) return CommandResult::failure("no message view (no viewer yet)");
        return CommandResult::success(legacy);
    }
    auto& controller = messageView();
    if (!controller) return CommandResult::failure("no message view (this release shows none, or no viewer yet)");
    // Comes before the frames, text and constraint are read, so that they are those of a view
    // prepared for display.
    controller->view->prepareForDisplay();
    auto item = controller->representedObject;
    mail::MessageRef message = item ? objc::send<mail::MessageRef>(item, "originalMessage") : nullptr;
    const auto& header = *controller->headerViewController;
    ns::Array views;
    // The text, divider and sender image views are the header's own; what remains is listed under
    // "views".
    for (const auto& sub : header.view->subviews())
        if (sub != header.textView && sub != header.dividerView && sub != header.senderImageView)
            views.push_back(describe(*sub));
    // "message" is null when nothing is shown or when the message's class has no libraryID.
    ns::Dictionary result{{"message", message && objc::respondsToSelector(message.get(), "libraryID")
                                          ? ns::Value(static_cast<int64_t>(objc::send<uint64_t>(message, "libraryID")))
                                          : ns::Value()},
                          {"header", viewRectValue(header.view->frame())},
                          {"fields", ns::Value(header.textView->string())},
                          {"divider", viewRectValue(header.dividerView->frame())},
                          {"bottomSpace", ns::Value(header.view->bottomSpace->constant())},
                          {"views", ns::Value(views)}};
    return CommandResult::success(ns::Value(result));
}

}  // namespace

// Must split at the same version as addMessageView, or the view would be built without its classes
// registered. The mail:: qualifier matters: without it the call would recurse.
void registerMessageViewClasses() {
    if (mail::hostOSMinorVersion() >= 9)
        mail::registerMessageViewClasses();
    else
        registerLegacyMessageViewClasses();
}

void addMessageView(appkit::Window& window, const std::shared_ptr<appkit::View>& list) {
    if (mail::hostOSMinorVersion() < 9) return addLegacyMessageView(window, list, kMessageViewHeight);
    // One view for the whole program: a later call leaves its window and list untouched.
    if (messageView()) return;
    auto content = window.contentView();
    const appkit::Rect bounds = content->bounds();
    // The list takes what is above the pane: in content 800 high it starts at y 300 and is 500
    // high.
    list->setFrame(appkit::makeRect(0, kMessageViewHeight, bounds.width(), bounds.height() - kMessageViewHeight));
    auto controller = mail::makeMessageViewController(appkit::makeRect(0, 0, bounds.width(), kMessageViewHeight));
    // Its action buttons act for the window's viewer.
    if (auto* viewer = window.windowController()) controller->messageViewer = viewer->weak_from_this();
    // The width follows the window and the space above is flexible, so the pane stays at the
    // bottom with its height unchanged.
    controller->view->setAutoresizingMask(appkit::ViewWidthSizable | appkit::ViewMaxYMargin);
    content->addSubview(controller->view);
    // Stored before viewDidAppear is sent, so a hook that leads back into these functions finds
    // the controller.
    messageView() = controller;
    // The plug-in's hooks observe while the view shows (the superclass's own do nothing).
    if (objc::respondsToSelector(controller.get(), "viewDidAppear")) objc::send(controller, "viewDidAppear");
}

void showSelectionInMessageView(const mail::MessageList& selection) {
    if (mail::hostOSMinorVersion() < 9) return showSelectionInLegacyView(selection);
    auto& controller = messageView();
    if (!controller) return;
    std::shared_ptr<objc::Object> item;
    // Only a single selected message is shown; with none or several, item stays null and the view
    // is emptied.
    if (selection.size() == 1) {
        auto shownItem = mail::MessageViewItem::make(selection.front());
        // The message with its copies elsewhere in the library, as the host shows them.
        shownItem->messages = {selection.front()};
        // Copies are found by the Message-ID header. The selected message is already first in the
        // list, so it is skipped here.
        for (const auto& copy :
             mail::LibraryMessages::messagesWithMessageIDHeader(selection.front()->messageIDHeader()))
            if (copy && copy != selection.front()) shownItem->messages.push_back(copy);
        item = shownItem;
    }
    auto shown = controller->representedObject;
    mail::MessageRef before = shown ? objc::send<mail::MessageRef>(shown, "originalMessage") : nullptr;
    // Nothing is set or posted again when the shown message stays the same. Going from one message
    // to two gives null against that message, so the view is cleared; going from two to none
    // compares null with null and returns.
    if ((item ? selection.front() : nullptr) == before) return;
    objc::send(controller, "setRepresentedObject:", item);
    // Displayed at once, as the viewer shows a new selection before a person can click in it.
    controller->view->prepareForDisplay();
    // Posted only after a message has been displayed, not when the view is cleared.
    if (item) postMessageViewed(selection.front());
}

void addMessageViewCommands(CommandRegistry& commands) {
    // Registered on every version, because viewerHeader picks the legacy or current view itself
    // when called.
    commands.addForm("viewer", "header", "viewer header", viewerHeader);
    addLegacyMessageViewCommands(commands);
}

}  // namespace mailhost
