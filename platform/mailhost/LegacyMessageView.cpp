/*
 * Keeps one message pane below the viewer's list and makes it follow the selection.
 * addLegacyMessageView builds the pane once, showSelectionInLegacyView changes the message in it,
 * and legacyHeaderDescription reports its layout. They share a single process-wide state, in which
 * a null pane means nothing has been built: the selection is then ignored and the description is
 * null. Apart from that state, the click command is wrapped so that a click which opens a window
 * waits for that window.
 */
#include "platform/mailhost/LegacyMessageView.h"

#include <algorithm>
#include <functional>

#include "platform/appkit/Driver.h"
#include "platform/foundation/RunLoop.h"
#include "platform/mail/HostOS.h"
#include "platform/mail/MessageViewer.h"
#include "platform/mail/ui/EmailView.h"
#include "platform/mail/ui/MultiSelectionPane.h"
#include "platform/mailhost/LibraryNotices.h"
#include "platform/runtime/ClassBuilder.h"
#include "platform/runtime/Send.h"

namespace mailhost {

namespace {

// pane and email are set in the same call, so code that has tested pane may use email. content is
// set only while a single message is shown.
struct LegacyView {
    std::shared_ptr<mail::MessageViewingPaneController> pane;
    std::shared_ptr<mail::EmailViewController> email;
    std::shared_ptr<mail::MessageContentController> content;
};

LegacyView& legacy() {
    static LegacyView v;
    return v;
}

ns::Value rectValue(const appkit::Rect& r) {
    return ns::Value(ns::Dictionary{{"x", ns::Value(r.origin.x)},
                                    {"y", ns::Value(r.origin.y)},
                                    {"width", ns::Value(r.size.width)},
                                    {"height", ns::Value(r.size.height)}});
}

// A view's frame in the window's coordinates (what a snapshot of the window shows).
ns::Value windowRect(const appkit::View& view) { return rectValue(view.convertRectToView(view.bounds(), nullptr)); }

}  // namespace

void registerLegacyMessageViewClasses() {
    mail::registerEmailViewClasses();
    mail::registerMultiSelectionPaneClasses();
}

void addLegacyMessageView(appkit::Window& window, const std::shared_ptr<appkit::View>& list, double height) {
    LegacyView& v = legacy();
    // A second call keeps the first pane, even when it names another window.
    if (v.pane) return;
    auto content = window.contentView();
    const appkit::Rect bounds = content->bounds();
    // y grows upwards, so the pane takes 0 to height and the list starts at height. With a content
    // view 800 high and a height of 300, the list gets the 500 above the pane.
    list->setFrame(appkit::makeRect(0, height, bounds.width(), bounds.height() - height));
    v.email = mail::makeEmailViewController(appkit::makeRect(0, 0, bounds.width(), height));
    v.pane =
        mail::MessageViewingPaneController::make(appkit::makeRect(0, 0, bounds.width(), height), v.email->emailView);
    // Width and top margin are the flexible parts: when the window grows, the pane widens but
    // keeps its height and stays at the bottom.
    v.pane->pane->setAutoresizingMask(appkit::ViewWidthSizable | appkit::ViewMaxYMargin);
    content->addSubview(v.pane->pane);
    // Added to the class, so every MessageViewer answers the same pane. The pane is looked up at
    // each call rather than captured, so the method holds no reference of its own.
    objc::addMethod(mail::MessageViewer::cls(), "viewingPaneController",
                    [](mail::MessageViewer*) { return std::static_pointer_cast<objc::Object>(legacy().pane); });
}

void showSelectionInLegacyView(const mail::MessageList& selection) {
    LegacyView& v = legacy();
    if (!v.pane) return;
    objc::send(v.pane, "updateSelectionDisplayWithMessages:",
               std::vector<std::shared_ptr<objc::Object>>(selection.begin(), selection.end()));
    // None and several selected messages both give null here, which takes the content controller
    // away below.
    mail::MessageRef message = selection.size() == 1 ? selection.front() : nullptr;
    // Selecting the shown message again neither prepares it anew nor reports it as viewed a second
    // time. Without content the test fails, so going from two selected messages to three still
    // sends the prepare call, with null.
    if (v.content && v.content->message == message) return;
    // Both controllers are tied to the one email view controller, so the old one is taken down
    // before the next is made.
    if (v.content) mail::deallocMessageContentController(v.content);
    v.content = message ? mail::makeMessageContentController(message, v.email) : nullptr;
    // Linked before the prepare call goes out, so code that runs during that call can already get
    // from the content to the pane.
    if (v.content) v.content->parentController = v.pane;
    objc::send<bool>(v.email, "prepareForMessage:viewingState:", message,
                     std::shared_ptr<objc::Object>(message ? mail::MessageViewingState::make(message) : nullptr));
    if (message) postMessageViewed(message);
}

// The rectangles use two coordinate systems: the header, body and attachment buttons are given as
// frames in their superviews, while the email view, action bar, segments and placeholder are in
// window coordinates. Compare them only within one group.
ns::Value legacyHeaderDescription(const std::function<ns::Value(appkit::View&)>& describe) {
    LegacyView& v = legacy();
    if (!v.pane) return ns::Value();
    auto& email = *v.email->emailView;
    auto& header = *email.headerView;
    ns::Array views;
    // Leaves out the email view's own header, body and scroll view, so that what remains are the
    // views others put in.
    for (const auto& sub : email.subviews())
        if (sub != email.headerView && sub != email.bodyView && sub != email.bodyScrollView)
            views.push_back(describe(*sub));
    ns::Array segments;
    const auto& bar = *v.email->actionBar;
    // Each tracking area of the bar is reported as one segment, converted from the bar's own
    // coordinates.
    for (const auto& area : bar.trackingAreas())
        segments.push_back(rectValue(bar.convertRectToView(area->rect(), nullptr)));
    auto placeholder = v.pane->placeholder;
    ns::Dictionary pane{{"placeholder", windowRect(*placeholder)},
                        {"hidden", ns::Value(placeholder->isHidden())},
                        {"count", ns::Value(static_cast<int64_t>(placeholder->count))}};
    ns::Array placeholderViews;
    for (const auto& sub : placeholder->subviews()) placeholderViews.push_back(describe(*sub));
    pane["views"] = ns::Value(placeholderViews);
    mail::MessageRef message = v.content ? v.content->message : nullptr;
    // The id is sent for only when the message answers libraryID; otherwise it is null, just as
    // when no message is shown.
    return ns::Value(
        ns::Dictionary{{"message", message && objc::respondsToSelector(message.get(), "libraryID")
                                       ? ns::Value(static_cast<int64_t>(objc::send<uint64_t>(message, "libraryID")))
                                       : ns::Value()},
                       {"header", rectValue(header.frame())},
                       {"fields", ns::Value(header.fields)},
                       {"separator", ns::Value(objc::send<double>(email.headerView, "heightForSeparatorLine"))},
                       {"body", rectValue(email.bodyScrollView->frame())},
                       {"emailView", windowRect(email)},
                       {"actionBar", windowRect(bar)},
                       {"segments", ns::Value(segments)},
                       {"saveButton", rectValue(v.email->attachments->saveButton->frame())},
                       {"quickLookButton", rectValue(v.email->attachments->quickLookButton->frame())},
                       {"views", ns::Value(views)},
                       {"pane", ns::Value(pane)}});
}

void addLegacyMessageViewCommands(CommandRegistry& commands) {
    if (mail::hostOSMinorVersion() >= 9) return;
    CommandHandler click = commands.handler("click");
    // The handler wraps the click command registered earlier, so that one must be in the registry
    // first; without it nothing is added.
    if (!click) return;
    commands.add("click", commands.usage("click"), [click](const CommandLine& command) {
        // The windows before the click are the yardstick: a window counts as opened when it is
        // visible and not in this list.
        const auto before = appkit::orderedWindows();
        const CommandResult result = click(command);
        std::shared_ptr<appkit::Window> opened;
        for (const auto& w : appkit::orderedWindows())
            if (w->isVisible() && std::find(before.begin(), before.end(), w) == before.end()) opened = w;
        if (!opened) return result;
        // Waits at most 5 seconds for a new, visible key window with a title. It tests the key
        // window rather than the one found above, so another new window that takes the keys ends
        // the wait too. The click's own result is answered even when the time runs out.
        ns::RunLoop::main().runUntil(
            [&] {
                auto key = appkit::keyWindow();
                return key && key->isVisible() && std::find(before.begin(), before.end(), key) == before.end() &&
                       !key->title().empty();
            },
            5.0);
        return result;
    });
}

}  // namespace mailhost
