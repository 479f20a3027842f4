/*
 * Shows a message's header fields at the top of a view and keeps the header as high as its text
 * needs. Setting an item on the message view controller fetches the item's message, writes its
 * fields into the text view, hides the view if there is no message, lays out the header and
 * refreshes the action buttons. The same layout runs again before each draw, so later changes to
 * the header's constraint or sender image are picked up. Steps a plug-in may replace are sent as
 * selectors rather than called directly. Controllers own their views, and the views refer back
 * weakly.
 */
#include "platform/mail/ui/MessageViewController.h"

#include <cmath>

#include "platform/appkit/BezierPath.h"
#include "platform/appkit/GraphicsContext.h"
#include "platform/mail/HostOS.h"
#include "platform/mail/ui/MessageActionButtons.h"
#include "platform/runtime/ClassBuilder.h"
#include "platform/runtime/Send.h"

namespace mail {

namespace {

using ObjectRef = std::shared_ptr<objc::Object>;
using OptionalColour = std::optional<appkit::Color>;

// Used both for the constraint made with the header and as the fallback when a header has none, so
// the two cases lay out alike.
constexpr double kDefaultBottomSpace = 5;

// The message view: before it draws, its header lays out (as a view marked for layout does).
class MessageContentView : public appkit::View {
public:
    static objc::Class cls() {
        static objc::Class c = objc::ClassBuilder("MessageContentView", appkit::View::cls())
                                   .instancesAre<MessageContentView>()
                                   .registerClass();
        return c;
    }
    // In a flipped view y grows downwards, so the header at y 0 sits at the top.
    explicit MessageContentView(objc::Class cls) : appkit::View(cls) { setFlipped(true); }
    void viewWillDraw() override {
        // A view that outlives its controller just draws, without laying out.
        if (auto c = controller.lock()) c->layoutHeader();
    }
    // Weak because the controller owns this view; a strong reference back would keep both alive
    // for good.
    std::weak_ptr<MessageViewController> controller;
};

}  // namespace

objc::Class ColorBackgroundView::cls() {
    using V = ColorBackgroundView;
    static objc::Class cls = objc::ClassBuilder("ColorBackgroundView", appkit::View::cls())
                                 .instancesAre<V>()
                                 .method("backgroundColor", [](V* self) { return self->backgroundColor; })
                                 .method("setBackgroundColor:",
                                         [](V* self, OptionalColour colour) {
                                             self->backgroundColor = std::move(colour);
                                             // Only the setter asks for a redraw; code that
                                             // assigns the field directly must do so itself.
                                             self->setNeedsDisplay();
                                         })
                                 .registerClass();
    return cls;
}

// Fills just the part being redrawn. With no colour set nothing is painted, so whatever lies
// behind shows through.
void ColorBackgroundView::drawRect(const appkit::Rect& dirty) {
    auto* context = appkit::GraphicsContext::current();
    if (context && backgroundColor) context->fill(appkit::BezierPath::rect(dirty), *backgroundColor);
}

objc::Class HeaderView::cls() {
    using V = HeaderView;
    // "layout" only calls hostLayout(), but layoutHeader() sends the selector, so a replacement of
    // it takes part in every layout.
    static objc::Class cls = objc::ClassBuilder("HeaderView", appkit::View::cls())
                                 .instancesAre<V>()
                                 .method("layout", [](V* self) { self->hostLayout(); })
                                 .method("viewController",
                                         [](V* self) {
                                             // For 10.9 only. The result is null once the
                                             // controller is gone.
                                             requireHostOS("viewController", 9, 9);
                                             return ObjectRef(self->viewController.lock());
                                         })
                                 .registerClass();
    return cls;
}

// Works from the top down: the image narrows the text, the text's fitted height places the
// divider, and both give the header's height. The width is an input, so it must be set on the
// header beforehand; the height is the result. Without a controller the frames stay as they are.
void HeaderView::hostLayout() {
    auto controller = viewController.lock();
    if (!controller) return;
    const double width = frame().width();
    auto& text = *controller->textView;
    double textWidth = width - 20;
    if (controller->senderImageView && !controller->senderImageView->isHidden()) {
        const double image = controller->senderImageView->frame().width();
        // In a header 400 wide, a 40 wide image goes to x 350 and the text shrinks from 380 to
        // 330. The text then ends at x 340, 10 points short of the image. A hidden image takes no
        // room.
        controller->senderImageView->setFrameOrigin({width - image - 10, 8});
        textWidth -= image + 10;
    }
    // The width has to be set before sizeToFit, because the text wraps to it and the height
    // follows from the wrapped lines.
    text.setFrame(appkit::makeRect(10, 4, textWidth, text.frame().height()));
    text.sizeToFit();
    // Rounded up so that the divider falls on a whole point for a whole bottom space and does not
    // cut into the text.
    const double textBottom = std::ceil(text.frame().maxY());
    // Read afresh in every layout, so changing the constraint's constant is enough to move the
    // divider and resize the header next time.
    const double space = bottomSpace ? bottomSpace->constant() : kDefaultBottomSpace;
    // The divider closes the space below the fields; the header ends just under it.
    controller->dividerView->setFrame(appkit::makeRect(0, textBottom + space - 2, width, 1));
    // With a text bottom of 37.4, rounded to 38, and a space of 5, the divider lies at y 41 and
    // the header is 47 high.
    setFrameSize({width, textBottom + space + 4});
}

objc::Class HeaderViewController::cls() {
    using C = HeaderViewController;
    // The text view, image view and header view are handed out as plain appkit::View references,
    // so runtime callers need not know their concrete classes.
    static objc::Class cls =
        objc::ClassBuilder("HeaderViewController", "NSObject")
            .instancesAre<C>()
            .method("view", [](C* self) { return std::static_pointer_cast<appkit::View>(self->view); })
            .method("textView", [](C* self) { return std::static_pointer_cast<appkit::View>(self->textView); })
            .method("dividerView", [](C* self) { return self->dividerView; })
            .method("representedObject", [](C* self) { return self->representedObject; })
            .method("setRepresentedObject:", [](C* self, MessageRef message) { self->representedObject = message; })
            .method("detailsHidden", [](C* self) { return self->detailsHidden; })
            .method("_senderImageView",
                    [](C* self) { return std::static_pointer_cast<appkit::View>(self->senderImageView); })
            .method("_displayStringForHeaderKey:",
                    [](C* self, std::string key) {
                        requireHostOS("_displayStringForHeaderKey:", 9, 9);
                        // Stays empty for an unknown key or when no message is set; neither is an
                        // error.
                        std::string text;
                        if (self->representedObject && key == "subject") text = self->representedObject->subject();
                        // Not every message need answer "sender", so it is asked first; if it does
                        // not, the text stays empty.
                        if (self->representedObject && key == "from" &&
                            objc::respondsToSelector(self->representedObject.get(), "sender"))
                            text = objc::send<std::string>(self->representedObject, "sender");
                        appkit::TextAttributes bold;
                        bold.font = appkit::Font::boldSystemFontOfSize(13);
                        return appkit::AttributedString(text, bold);
                    })
            .method("dealloc", [](C*) {})
            .registerClass();
    return cls;
}

objc::Class MessageViewItem::cls() {
    using I = MessageViewItem;
    static objc::Class cls = objc::ClassBuilder("MessageViewItem", "NSObject")
                                 .instancesAre<I>()
                                 .method("originalMessage", [](I* self) { return self->originalMessage; })
                                 .method("messages",
                                         [](I* self) {
                                             // A list that was set wins. Otherwise the item stands
                                             // for its original message alone, and with no
                                             // original either, the empty list is returned.
                                             if (!self->messages.empty() || !self->originalMessage)
                                                 return self->messages;
                                             return MessageList{self->originalMessage};
                                         })
                                 .registerClass();
    return cls;
}

// Leaves messages empty, so the "messages" selector derives the list from the original message.
std::shared_ptr<MessageViewItem> MessageViewItem::make(MessageRef message) {
    auto item = objc::createInstance<MessageViewItem>(cls());
    item->originalMessage = std::move(message);
    return item;
}

// The sender line appears only if the message answers "sender", while the subject is asked for
// without a check. The text has no line break at its end, for example "From: Desk", a line break,
// then "Subject: Hi". A null message gives an empty text.
std::string headerFieldsText(objc::Object* message) {
    if (!message) return "";
    std::string text;
    if (objc::respondsToSelector(message, "sender"))
        text += "From: " + objc::send<std::string>(message, "sender") + "\n";
    text += "Subject: " + objc::send<std::string>(message, "subject");
    return text;
}

void MessageViewController::layoutHeader() {
    if (!headerViewController) return;
    auto header = headerViewController->view;
    // The width must be right before the first pass, since the header's layout reads it from its
    // own frame. The old height is kept as a starting point.
    header->setFrame(appkit::makeRect(0, 0, view->frame().width(), header->frame().height()));
    // The layout runs again while it moved the divider (its constraints changed), as the host's
    // constraint engine settles; three passes are more than a strip ever needs.
    for (int pass = 0; pass < 3; ++pass) {
        // Both frames are compared, because a layout can change the header's height without moving
        // the divider. A settled header stops after one pass; one that moves once stops after the
        // second, which finds nothing changed.
        const appkit::Rect divider = headerViewController->dividerView->frame();
        const appkit::Rect before = header->frame();
        objc::send(header, "layout");
        if (headerViewController->dividerView->frame() == divider && header->frame() == before) break;
    }
    // Comes after the loop so that the buttons are placed against the final header frame.
    placeActionButtons(*this);
}

objc::Class MessageViewController::cls() {
    using C = MessageViewController;
    // The action button methods are added to the builder first, and the chain goes on from the
    // builder that call returns.
    static objc::Class cls =
        addActionButtonMethods(objc::ClassBuilder("MessageViewController", "NSObject").instancesAre<C>())
            .method("headerViewController", [](C* self) { return ObjectRef(self->headerViewController); })
            .method("headerView",
                    [](C* self) {
                        return self->headerViewController
                                   ? std::static_pointer_cast<appkit::View>(self->headerViewController->view)
                                   : nullptr;
                    })
            .method("view", [](C* self) { return self->view; })
            .method("representedObject", [](C* self) { return self->representedObject; })
            .method("setRepresentedObject:",
                    [](C* self, ObjectRef item) {
                        // The item is stored whatever it is. One that does not answer
                        // "originalMessage" is treated like no item: the message is null and the
                        // view is hidden.
                        self->representedObject = item;
                        MessageRef message = item && objc::respondsToSelector(item.get(), "originalMessage")
                                                 ? objc::send<MessageRef>(item, "originalMessage")
                                                 : nullptr;
                        auto header = self->headerViewController;
                        // The header controller needs the message before the subject is requested
                        // below, as _displayStringForHeaderKey: reads it from there.
                        objc::send(header, "setRepresentedObject:", message);
                        std::string fields = headerFieldsText(message.get());
                        // 10.9 shows the subject as its header controller displays it.
                        if (message && hostOSMinorVersion() == 9) {
                            // Sent as a selector so that a replaced display string reaches the
                            // screen. Only its plain characters are used; the bold font is
                            // dropped.
                            const std::string subject =
                                objc::send<appkit::AttributedString>(
                                    header, "_displayStringForHeaderKey:", std::string("subject"))
                                    .string();
                            // The fields of a message always hold "Subject: ", so rfind finds a
                            // position. For "From: Desk" and "Subject: Hi" it is 11, which keeps
                            // the sender line with its line break and rewrites the rest.
                            fields = fields.substr(0, fields.rfind("Subject: ")) + "Subject: " + subject;
                        }
                        // The text must be in place before layoutHeader(), which takes the
                        // header's height from it. With no message it becomes empty.
                        header->textView->setString(fields);
                        self->view->setHidden(!message);
                        self->layoutHeader();
                        refreshActionButtons(*self);
                    })
            .method("awakeFromNib", [](C*) {})
            .method("dealloc", [](C*) {})
            .registerClass();
    return cls;
}

// Each cls() registers its class on the first call only, so calling this again changes nothing.
// MessageContentView is registered when the first controller is made.
void registerMessageViewClasses() {
    ColorBackgroundView::cls();
    HeaderView::cls();
    HeaderViewController::cls();
    MessageViewItem::cls();
    MessageViewController::cls();
}

// Needs a host of 10.9 or later. The header is built completely first, then the controller and its
// view around it, and awakeFromNib goes out last.
std::shared_ptr<MessageViewController> makeMessageViewController(appkit::Rect frame) {
    requireHostOS("MessageViewController", 9);
    registerMessageViewClasses();
    auto header = objc::createInstance<HeaderViewController>(HeaderViewController::cls());
    header->view = objc::createInstance<HeaderView>(HeaderView::cls());
    header->view->setIdentifier("headerView");
    header->view->viewController = header;
    header->view->setAutoresizingMask(appkit::ViewWidthSizable);
    // Leaves 10 points free on either side. The height of 20 is only a start, as the header's
    // layout fits it to the text.
    header->textView = appkit::TextView::make(appkit::makeRect(10, 4, frame.width() - 20, 20));
    header->textView->setEditable(false);
    // Lets sizeToFit change the height; without it the header could not follow a text of several
    // lines.
    header->textView->setVerticallyResizable(true);
    header->textView->setDrawsBackground(false);
    header->textView->setIdentifier("headerFields");
    header->dividerView = appkit::View::make();
    header->dividerView->setIdentifier("headerDivider");
    header->senderImageView = appkit::ImageView::make(appkit::makeRect(0, 0, 40, 40));
    // While hidden, the image takes no width from the text in hostLayout().
    header->senderImageView->setHidden(true);
    header->view->addSubview(header->textView);
    header->view->addSubview(header->senderImageView);
    header->view->addSubview(header->dividerView);
    // States that the header's bottom is the text's bottom plus 5. hostLayout() reads only the
    // constant, and does so from the bottomSpace field, so field and view must share this one
    // object.
    header->view->bottomSpace =
        appkit::LayoutConstraint::make(header->view, appkit::LayoutAttribute::Bottom, appkit::LayoutRelation::Equal,
                                       header->textView, appkit::LayoutAttribute::Bottom, 1, kDefaultBottomSpace);
    header->view->addConstraint(header->view->bottomSpace);

    auto controller = objc::createInstance<MessageViewController>(MessageViewController::cls());
    controller->headerViewController = header;
    auto content = objc::createInstance<MessageContentView>(MessageContentView::cls());
    content->controller = controller;
    content->setFrame(frame);
    controller->view = content;
    controller->view->setIdentifier("messageView");
    controller->view->addSubview(header->view);
    // Stays hidden until an item with a message is set.
    controller->view->setHidden(true);
    setUpActionButtons(*controller);
    // Sent once the views, constraint and buttons exist, so a replaced awakeFromNib finds a
    // complete controller.
    objc::send(controller, "awakeFromNib");
    return controller;
}

}  // namespace mail
