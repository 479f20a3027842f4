/*
 * Builds a compose window and gives its parts to the runtime under the host's class names.
 * openComposeWindow makes the back end, the view controller and the window controller, lays out
 * header fields above the body, fills the toolbar, and sends the finish-loading message last, when
 * everything is in place. The drawn fields read the back end's contents at each drawing and store
 * no text. Toolbar items come from definitions asked for through runtime messages, and
 * clickToolbarItem finds an item, validates it and sends its action along the window's responder
 * chain.
 */
#include "platform/mail/ui/ComposeViewController.h"

#include <algorithm>
#include <utility>

#include "platform/appkit/GraphicsContext.h"
#include "platform/appkit/LayoutConstraint.h"
#include "platform/appkit/Text.h"
#include "platform/appkit/Menu.h"
#include "platform/mail/HostOS.h"
#include "platform/runtime/ClassBuilder.h"
#include "platform/runtime/Send.h"

namespace mail {

namespace {
using ObjectRef = std::shared_ptr<objc::Object>;

// The header fields ("To:", "Cc:", "Subject:") and the body, drawn from the back end's contents as
// they are when drawn, on white: a picture of the window shows the message being written.
class ComposeContentsView : public appkit::View {
public:
    explicit ComposeContentsView(objc::Class cls) : appkit::View(cls) {}
    // Weak, so the view does not keep the back end alive. Once the back end is gone, the contents
    // count as empty and only the labels, lines and white background are drawn.
    std::weak_ptr<ComposeBackEnd> backEnd;
    // Chooses what drawRect draws: the body text when true, the three header rows when false.
    bool body = false;
    // Flipped, so y grows downwards and the offsets in drawRect count from the top edge.
    bool isFlipped() const override { return true; }
    void drawRect(const appkit::Rect&) override {
        auto* context = appkit::GraphicsContext::current();
        if (!context) return;
        context->fillRect(bounds(), appkit::Color::whiteColor());
        auto end = backEnd.lock();
        const ns::Dictionary contents = end ? objc::send<ns::Dictionary>(end, "contents") : ns::Dictionary{};
        // A missing key and a value that is not a string both give an empty string, so incomplete
        // contents still draw.
        auto text = [&](const char* key) {
            auto it = contents.find(key);
            return it != contents.end() && it->second.isString() ? it->second.asString() : std::string();
        };
        appkit::TextAttributes plain;
        plain.font = appkit::Font::systemFontOfSize(13);
        plain.foregroundColor = appkit::Color::blackColor();
        const double width = bounds().width();
        if (body) {
            // The text is inset by 20 at each side and 12 at the top: a view of 640 by 390 gives
            // it 600 by 378. The max keeps the width from going negative in a view narrower than
            // 40.
            context->drawString(appkit::AttributedString(text("body"), plain),
                                appkit::makeRect(20, 12, std::max(0.0, width - 40), bounds().height() - 12));
            return;
        }
        // Copied before plain gets its truncating style below, so the labels have only right
        // alignment and the values only the single-line truncation.
        appkit::TextAttributes label = plain;
        label.foregroundColor = appkit::Color::calibratedWhite(0.45);
        appkit::ParagraphStyle right;
        right.alignment = appkit::TextAlignment::Right;
        label.paragraphStyle = right;
        appkit::ParagraphStyle oneLine;
        oneLine.lineBreakMode = appkit::LineBreakMode::TruncatingTail;
        plain.paragraphStyle = oneLine;
        // Rows start at 8, 34 and 60. Each takes 24 for the text, 1 for the line beneath and 1 of
        // space, so the last line covers 84 to 85 and fits the header view's height of 90. A
        // further row would need a greater height in openComposeWindow.
        double y = 8;
        for (const auto& [name, key] :
             {std::pair{"To:", "to"}, std::pair{"Cc:", "cc"}, std::pair{"Subject:", "subject"}}) {
            const appkit::Rect line = appkit::makeRect(0, y, width, 24);
            context->drawString(appkit::AttributedString(name, label),
                                appkit::lineRectCentredIn(appkit::makeRect(8, y, 64, 24), *plain.font, true));
            // Values begin at 78, just past the label column that ends at 72, and stop 18 short of
            // the right edge: at a width of 640 they are 544 wide and end at 622.
            context->drawString(
                appkit::AttributedString(text(key), plain),
                appkit::lineRectCentredIn(appkit::makeRect(78, y, std::max(0.0, width - 96), 24), *plain.font, true));
            context->fillRect(appkit::makeRect(8, line.maxY(), std::max(0.0, width - 16), 1),
                              appkit::Color::calibratedWhite(0.88));
            y += 26;
        }
    }
};

// Makes either kind of contents view. The runtime class is registered at the first call and shared
// by both; the identifier tells the two views apart.
std::shared_ptr<ComposeContentsView> composeContentsView(const ComposeBackEndRef& backEnd, bool body,
                                                         appkit::Rect frame, const char* identifier) {
    static objc::Class cls = objc::ClassBuilder("ComposeContentsView", appkit::View::cls())
                                 .instancesAre<ComposeContentsView>()
                                 .registerClass();
    auto view = objc::createInstance<ComposeContentsView>(cls);
    view->setFrame(frame);
    view->setIdentifier(identifier);
    view->backEnd = backEnd;
    view->body = body;
    return view;
}

// Takes the class already registered under this name if there is one, and registers it otherwise.
// The choice is made once and kept for later calls.
objc::Class composeFindBarContainerClass() {
    // Older hosts' compose windows (DocumentEditor.h) may have made the class first.
    static objc::Class cls =
        objc::objc_getClass("FindBarContainer")
            ? objc::objc_getClass("FindBarContainer")
            : objc::ClassBuilder("FindBarContainer", appkit::View::cls()).instancesAre<appkit::View>().registerClass();
    return cls;
}
}  // namespace

// Registers the class at first use. Here -saveDocument: only counts its calls, both validations
// answer true, and -window answers null once the window is gone, because the controller holds it
// weakly. The two finish-loading methods belong to different host versions, and openComposeWindow
// sends the one that fits.
objc::Class ComposeViewController::cls() {
    using C = ComposeViewController;
    static objc::Class cls =
        objc::ClassBuilder("ComposeViewController", "NSObject")
            .instancesAre<C>()
            .method("backEnd", [](C* self) { return ObjectRef(self->backEnd); })
            .method("view", [](C* self) { return self->view; })
            .method("window", [](C* self) { return self->window.lock(); })
            // The host's own part of the loading is done by openComposeWindow.
            .method("finishLoadingEditor", [](C*) { requireHostOS("finishLoadingEditor", 11, 11); })
            .method("_finishLoadingEditor", [](C*) { requireHostOS("_finishLoadingEditor", 12); })
            .method("contentStack", [](C* self) { return std::static_pointer_cast<appkit::View>(self->contentStack); })
            .method("findBarContainer", [](C* self) { return self->findBarContainer; })
            .method("saveDocument:", [](C* self, objc::Object*) { ++self->documentSaves; })
            .method("validateMenuItem:", [](C*, objc::Object*) { return true; })
            .method("validateToolbarItem:", [](C*, objc::Object*) { return true; })
            .method("_saveMessageDueToUserAction:", [](C*, bool) {})
            .method("dealloc", [](C*) {})
            .registerClass();
    return cls;
}

// Registers the class at first use. An item is made from the entry that -_toolbarItems holds for
// its identifier, and that method is reached by a runtime message, so a replacement that adds
// definitions also affects the items made. Without a toolbar the definitions are an empty value.
objc::Class ComposeWindowController::cls() {
    using W = ComposeWindowController;
    using ItemRef = std::shared_ptr<ToolbarItem>;
    static objc::Class cls =
        objc::ClassBuilder("ComposeWindowController", "NSObject")
            .instancesAre<W>()
            .method("window", [](W* self) { return self->window; })
            .method("contentViewController", [](W* self) { return ObjectRef(self->contentViewController); })
            .method("toolbar", [](W* self) { return self->toolbar; })
            .method("_toolbarItems",
                    [](W* self) { return self->toolbar ? self->toolbar->configureToolbarItems() : ns::Value(); })
            .method("toolbar:itemForItemIdentifier:willBeInsertedIntoToolbar:",
                    [](W* self, ObjectRef, std::string identifier, bool) -> ItemRef {
                        return ToolbarItem::fromDefinition(identifier,
                                                           objc::send<ns::Value>(self, "_toolbarItems")[identifier]);
                    })
            .method("configureSegmentedItem:withDictionary:forSegment:",
                    [](W*, ItemRef item, ns::Value definition, int64_t) {
                        if (item) item->configure(definition);
                    })
            .registerClass();
    return cls;
}

// Asks the delegate for the definitions, then for one item per identifier, both by runtime
// message, so replaced methods take part. An identifier answered with null is left out. Items are
// appended to those already in the toolbar, so a second call on the same toolbar would add them
// again.
void fillToolbar(objc::Object& delegate) {
    auto toolbar = objc::send<std::shared_ptr<Toolbar>>(&delegate, "toolbar");
    if (!toolbar) return;
    const ns::Value definitions = objc::send<ns::Value>(&delegate, "_toolbarItems");
    for (const std::string& identifier : Toolbar::allItemIdentifiers(definitions)) {
        auto item = objc::send<std::shared_ptr<ToolbarItem>>(
            &delegate, "toolbar:itemForItemIdentifier:willBeInsertedIntoToolbar:", ObjectRef(toolbar), identifier,
            true);
        if (item) toolbar->items.push_back(std::move(item));
    }
}

// Finds the item, validates it, then looks for a receiver, and the result names the step at which
// the click stopped. The first item in toolbar order whose identifier or label equals the name is
// taken. The test for an empty label keeps an empty name from matching an item merely because it
// has no label.
ToolbarClick clickToolbarItem(Toolbar& toolbar, objc::Object* validator, appkit::Window* window,
                              const std::string& name) {
    std::shared_ptr<ToolbarItem> item;
    for (const auto& candidate : toolbar.items)
        if (candidate->identifier == name || (!candidate->label.empty() && candidate->label == name)) {
            item = candidate;
            break;
        }
    if (!item) return ToolbarClick::NoItem;
    // The answer is stored in the item, so its enabled state still shows the latest validation
    // after the click. Without a validator the item counts as enabled.
    item->enabled =
        !validator || objc::send<bool>(validator, "validateToolbarItem:", static_cast<objc::Object*>(item.get()));
    if (!item->enabled) return ToolbarClick::Disabled;
    // The item's window's own chain takes the action, whichever window is key.
    ObjectRef receiver;
    if (window) {
        // Starts at the first responder and takes the nearest one that implements the action; the
        // window controller is asked only when nothing in the chain does. With no window there is
        // no receiver, and the click ends as NotTaken.
        for (auto r = window->firstResponder(); r && !receiver; r = r->nextResponder())
            if (objc::respondsToSelector(r, item->action)) receiver = r;
        if (!receiver && window->windowController() &&
            objc::respondsToSelector(window->windowController(), item->action))
            receiver = window->windowController()->shared_from_this();
    }
    if (!receiver) return ToolbarClick::NotTaken;
    return appkit::sendAction(item->action, receiver.get(), item.get()) ? ToolbarClick::Sent : ToolbarClick::NotTaken;
}

// Validates with the compose view controller, the same object that openComposeWindow sets as the
// window's controller and so the last to be offered the action.
ToolbarClick clickToolbarItem(ComposeWindowController& windowController, const std::string& name) {
    if (!windowController.toolbar) return ToolbarClick::NoItem;
    return clickToolbarItem(*windowController.toolbar, windowController.contentViewController.get(),
                            windowController.window.get(), name);
}

std::shared_ptr<ComposeWindowController> openComposeWindow(std::shared_ptr<objc::Object> account,
                                                           ns::Dictionary contents, MessageRef original, int64_t type) {
    requireHostOS("ComposeViewController", 11);
    registerComposeClasses();
    // An absent, empty or non-string subject leaves this default title. The subject is read here
    // because contents is moved into the back end just below.
    std::string title = "New Message";
    if (auto it = contents.find("subject");
        it != contents.end() && it->second.isString() && !it->second.asString().empty())
        title = it->second.asString();
    auto backEnd = ComposeBackEnd::make(std::move(account), std::move(contents));
    // Noted before original is moved away on the next line; testing it afterwards would no longer
    // tell whether there was a message. It is true for any original, whatever the type, so replies
    // and forwards share one toolbar identifier.
    const bool reply = original != nullptr;
    backEnd->setOriginalMessage(std::move(original), type);

    auto controller = objc::createInstance<ComposeViewController>(ComposeViewController::cls());
    controller->backEnd = backEnd;
    auto windowController = objc::createInstance<ComposeWindowController>(ComposeWindowController::cls());
    windowController->contentViewController = controller;
    windowController->toolbar =
        Toolbar::withIdentifier(reply ? "ComposeReplyOrForwardTiger" : "ComposeNewOrDraftTiger");
    // The sizes belong together: the window's height of 480 is the header's 90 plus the body
    // area's 390.
    auto window = appkit::Window::make(appkit::makeRect(200, 160, 640, 480), title);
    controller->view = appkit::View::make(appkit::makeRect(0, 0, 640, 480));
    controller->view->setIdentifier("composeView");
    controller->view->setAutoresizingMask(appkit::ViewWidthSizable | appkit::ViewHeightSizable);
    // Header fields above the body; the body sits in the find bar's container.
    controller->contentStack = appkit::StackView::make(appkit::makeRect(0, 0, 640, 480));
    controller->contentStack->setIdentifier("contentStack");
    controller->contentStack->setAutoresizingMask(appkit::ViewWidthSizable | appkit::ViewHeightSizable);
    auto headers = composeContentsView(backEnd, false, appkit::makeRect(0, 0, 640, 90), "composeHeaders");
    // The header fields keep their height; the body's area takes what the stack has left, so a
    // view put in between (the plug-in's strip) takes its room from the body.
    appkit::LayoutConstraint::make(headers, appkit::LayoutAttribute::Height, appkit::LayoutRelation::Equal, nullptr,
                                   appkit::LayoutAttribute::NotAnAttribute, 1, 90)
        ->setActive(true);
    auto bodyArea = appkit::View::make(appkit::makeRect(0, 0, 640, 390));
    // Made from the named runtime class rather than as a plain view, so code that looks for
    // FindBarContainer by class finds it.
    controller->findBarContainer = objc::createInstance<appkit::View>(composeFindBarContainerClass());
    controller->findBarContainer->setFrame(appkit::makeRect(0, 0, 640, 390));
    controller->findBarContainer->setAutoresizingMask(appkit::ViewWidthSizable | appkit::ViewHeightSizable);
    auto body = composeContentsView(backEnd, true, appkit::makeRect(0, 0, 640, 390), "composeBody");
    body->setAutoresizingMask(appkit::ViewWidthSizable | appkit::ViewHeightSizable);
    controller->findBarContainer->addSubview(body);
    bodyArea->addSubview(controller->findBarContainer);
    controller->contentStack->addArrangedSubview(headers);
    controller->contentStack->addArrangedSubview(bodyArea);
    controller->view->addSubview(controller->contentStack);
    window->contentView()->addSubview(controller->view);
    // Actions that nothing in the window takes reach the compose view controller.
    window->setWindowController(controller.get());
    // Weak here and strong in the window controller below, so the two controllers and the window
    // do not keep one another alive in a circle. The returned window controller is what holds the
    // window and the view controller.
    controller->window = window;
    windowController->window = window;
    // Needs the toolbar set above, and runs before the loading message so that its receivers find
    // the items already there.
    fillToolbar(*windowController);
    objc::send(backEnd, "setDelegate:", ObjectRef(controller));
    window->makeKeyAndOrderFront();
    // Sent last, and under the name that fits the host: _finishLoadingEditor from minor version 12
    // on, finishLoadingEditor before. A replacement of either method finds the views, toolbar,
    // window and delegate already connected.
    objc::send(controller, hostOSMinorVersion() >= 12 ? "_finishLoadingEditor" : "finishLoadingEditor");
    return windowController;
}

}  // namespace mail
