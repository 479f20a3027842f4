/*
 * Builds the view tree that shows one message in a host window (header fields, roll-over action
 * bar, attachment buttons, body) and registers its classes with the Objective-C-style runtime.
 * makeEmailViewController assembles the tree, makeMessageContentController puts a content
 * controller above it, and "prepareForMessage:viewingState:" then loads the text and lays
 * everything out. Layout, drawing and mouse-up go through objc::send to registered methods, so an
 * implementation replaced at run time takes part in them. Owners hold their parts strongly while
 * the links back up (controller, parent, delegate) are weak, so the caller has to keep the
 * controllers alive.
 */
#include "platform/mail/ui/EmailView.h"

#include <algorithm>
#include <cmath>

#include "platform/appkit/AttributedString.h"
#include "platform/appkit/BezierPath.h"
#include "platform/appkit/GraphicsContext.h"
#include "platform/mail/ui/MessageViewController.h"
#include "platform/runtime/ClassBuilder.h"
#include "platform/runtime/Send.h"

namespace mail {

namespace {

using ObjectRef = std::shared_ptr<objc::Object>;
using ViewRef = std::shared_ptr<appkit::View>;
using AreaRef = std::shared_ptr<appkit::TrackingArea>;

// Shared by fieldsHeight and the header's drawRect: the height reserved and the step between drawn
// lines have to agree, or text would run past the header's frame.
constexpr double kFieldLineHeight = 17;
// Space between the header's bottom edge and the body. The separator line lies inside it, 8 pt
// below the header, so a smaller gap would put the body over the line.
constexpr double kBodyGap = 10;

appkit::TextAttributes fieldAttributes() {
    appkit::TextAttributes attributes;
    attributes.font = appkit::Font::systemFontOfSize(12);
    attributes.foregroundColor = appkit::Color::calibratedWhite(0.15);
    return attributes;
}

// The segment whose area holds the point (the bar's coordinates), or -1.
long segmentAt(RolloverActionButtonsView* bar, appkit::Point p) {
    // The first area holding the point wins, and the bar itself is asked for that area's number.
    // Segments are 27 pt wide at a 28 pt pitch, so a point in the 1 pt between two of them gives
    // -1.
    for (const auto& area : bar->trackingAreas())
        if (area->rect().contains(p)) return objc::send<long>(bar, "_segmentForTrackingArea:", area);
    return -1;
}

}  // namespace

// ---- Viewing state, header display and header view ------------------------------------------------------

objc::Class MessageViewingState::cls() {
    using S = MessageViewingState;
    // The function-local static registers the class on the first call and hands back the same
    // class afterwards; each cls() in this file works this way.
    static objc::Class cls = objc::ClassBuilder("MessageViewingState", "NSObject")
                                 .instancesAre<S>()
                                 .method("message", [](S* self) { return self->message; })
                                 .method("isShowingHeaderDetails", [](S* self) { return self->showingHeaderDetails; })
                                 .registerClass();
    return cls;
}

std::shared_ptr<MessageViewingState> MessageViewingState::make(MessageRef message, bool showingDetails) {
    auto state = objc::createInstance<MessageViewingState>(cls());
    state->message = std::move(message);
    state->showingHeaderDetails = showingDetails;
    return state;
}

objc::Class MessageHeaderDisplay::cls() {
    using D = MessageHeaderDisplay;
    // "controller" and "_parentController" give the same object. The link is weak, so both answer
    // null once the email view controller is gone.
    static objc::Class cls =
        objc::ClassBuilder("MessageHeaderDisplay", "NSObject")
            .instancesAre<D>()
            .method("viewingState", [](D* self) { return ObjectRef(self->viewingState); })
            .method("_parentController", [](D* self) { return ObjectRef(self->parentController.lock()); })
            .method("headerView", [](D* self) { return ViewRef(self->headerView); })
            .method("controller", [](D* self) { return ObjectRef(self->parentController.lock()); })
            .registerClass();
    return cls;
}

objc::Class MessageHeaderView::cls() {
    using V = MessageHeaderView;
    static objc::Class cls = objc::ClassBuilder("MessageHeaderView", appkit::View::cls())
                                 .instancesAre<V>()
                                 .method("delegate", [](V* self) { return self->delegate.lock(); })
                                 .method("heightForSeparatorLine", [](V* self) { return self->hostSeparatorHeight(); })
                                 .registerClass();
    return cls;
}

double MessageHeaderView::fieldsHeight() const {
    // Lines are the newlines plus one, and empty text still counts as one line, so the header
    // keeps a minimum height of 25. "From: a\nTo: b" has one newline, hence two lines and 8 + 34 =
    // 42.
    const long lines = std::max<long>(1, std::count(fields.begin(), fields.end(), '\n') + (fields.empty() ? 0 : 1));
    return 8 + kFieldLineHeight * static_cast<double>(lines);
}

// Measured from the header's top edge and so past its own frame: for two lines the header is 42
// high and the line is at 50, while the body starts at 52.
double MessageHeaderView::hostSeparatorHeight() const { return fieldsHeight() + 8; }

void MessageHeaderView::drawRect(const appkit::Rect&) {
    auto* context = appkit::GraphicsContext::current();
    if (!context) return;
    double y = 6;
    size_t start = 0;
    // Splits the text at newlines. start may equal the size when the text ends in a newline;
    // substr is still valid there and gives an empty last line, after which the missing newline
    // ends the loop.
    while (start <= fields.size() && !fields.empty()) {
        const size_t end = fields.find('\n', start);
        const std::string line = fields.substr(start, end == std::string::npos ? std::string::npos : end - start);
        // An empty line draws nothing but still moves y on, which matches fieldsHeight, where it
        // is counted as well.
        if (!line.empty()) context->drawString(appkit::AttributedString(line, fieldAttributes()), appkit::Point{22, y});
        y += kFieldLineHeight;
        if (end == std::string::npos) break;
        start = end + 1;
    }
}

// ---- Attachments controller -------------------------------------------------------------------------------

objc::Class HeaderAttachmentsController::cls() {
    using A = HeaderAttachmentsController;
    static objc::Class cls = objc::ClassBuilder("HeaderAttachmentsController", "NSObject")
                                 .instancesAre<A>()
                                 .method("_headerView", [](A* self) { return ViewRef(self->headerView); })
                                 .method("_saveButton", [](A* self) { return ViewRef(self->saveButton); })
                                 .method("_quickLookButton", [](A* self) { return ViewRef(self->quickLookButton); })
                                 .method("_configureButtons",
                                         [](A* self) {
                                             // Needs both buttons to be set, and reads the
                                             // header's current width, so it has to run again
                                             // after the header is resized.
                                             ++self->configurations;
                                             // Each button as wide as its title needs, right to left.
                                             double right =
                                                 (self->headerView ? self->headerView->bounds().width() : 0) - 10;
                                             // Quick Look is placed first and so ends up
                                             // rightmost, with Save 4 pt to its left. In a 600 pt
                                             // header with titles needing 90 and 50, Quick Look
                                             // starts at 590 - 90 = 500 and Save at 496 - 50 =
                                             // 446.
                                             for (const auto& button : {self->quickLookButton, self->saveButton}) {
                                                 const double width = button->intrinsicContentSize().width;
                                                 button->setFrame(appkit::makeRect(right - width, 6, width, 20));
                                                 right -= width + 4;
                                             }
                                         })
                                 .registerClass();
    return cls;
}

// Goes through the runtime rather than laying out here, so C++ callers and message senders reach
// the same implementation.
void HeaderAttachmentsController::configureButtons() { objc::send(this, "_configureButtons"); }

// ---- Roll-over action bar ------------------------------------------------------------------------------------

objc::Class RolloverActionButtonsView::cls() {
    using B = RolloverActionButtonsView;
    static objc::Class cls =
        objc::ClassBuilder("RolloverActionButtonsView", appkit::View::cls())
            .instancesAre<B>()
            .method(
                "init",
                [](B* self) {
                    // One tracking area per segment, added in segment order:
                    // "_segmentForTrackingArea:" takes an area's position in the list as its
                    // segment number, so another order would make clicks perform the wrong action.
                    for (size_t i = 0; i < self->segments.size(); ++i) {
                        const auto r = objc::send<appkit::Rect>(self, "_rectForSegment:", static_cast<long>(i));
                        self->addTrackingArea(appkit::TrackingArea::make(r, 0x441, self));
                    }
                    // 28 pt per segment and 9 pt of margin at each end: two segments give 2 * 28 +
                    // 18 = 74. The width is set once, from the segments present at this moment.
                    self->setFrame(appkit::makeRect(0, 0, static_cast<double>(self->segments.size()) * 28 + 18, 35));
                    return ObjectRef(self->shared_from_this());
                })
            .method("_rectForSegment:",
                    [](B*, long i) { return appkit::makeRect(static_cast<double>(i) * 28 + 9, 8, 27, 19); })
            .method("_segmentForTrackingArea:",
                    [](B* self, AreaRef area) -> long {
                        // Compares the area pointers, not their rectangles, so the caller has to
                        // pass an area taken from this bar's own list; another one gives -1.
                        const auto& areas = self->trackingAreas();
                        auto it = std::find(areas.begin(), areas.end(), area);
                        return it == areas.end() ? -1 : static_cast<long>(it - areas.begin());
                    })
            .method("_currentActiveSegment", [](B* self) { return self->currentActiveSegment; })
            .method("_isPressed", [](B* self) { return self->pressed; })
            .method("delegate", [](B* self) { return self->delegate.lock(); })
            .method("drawRect:", [](B* self, appkit::Rect) { self->hostDraw(); })
            .method("mouseUp:",
                    [](B* self, appkit::Event) {
                        // The action is performed on release, and only if a press came before and
                        // a host segment is still active. Leaving the bar with the button down
                        // sets the active segment to -1 through mouseExited, which cancels the
                        // click. A segment number past the host's own list records nothing here.
                        const long a = self->currentActiveSegment;
                        if (self->pressed && a >= 0 && a < static_cast<long>(self->segments.size()))
                            self->performed.push_back(self->segments[static_cast<size_t>(a)]);
                        // Cleared even when nothing was performed, so a cancelled press can't turn
                        // a later release into a click.
                        self->pressed = false;
                        self->setNeedsDisplay();
                    })
            .registerClass();
    return cls;
}

std::shared_ptr<RolloverActionButtonsView> RolloverActionButtonsView::make(
    const std::shared_ptr<objc::Object>& delegate) {
    // The delegate is set before "init" is sent, so an implementation of "init" can already ask
    // for it. The delegate is held weakly and must be owned elsewhere.
    auto bar = objc::createInstance<RolloverActionButtonsView>(cls());
    bar->delegate = delegate;
    objc::send<ObjectRef>(bar, "init");
    return bar;
}

// Forwards the C++ drawing call to the registered "drawRect:", which runs hostDraw. That method
// must not call this override back, or the two would recurse without end.
void RolloverActionButtonsView::drawRect(const appkit::Rect& dirty) { objc::send(this, "drawRect:", dirty); }

void RolloverActionButtonsView::hostDraw() {
    auto* context = appkit::GraphicsContext::current();
    if (!context) return;
    const appkit::Rect b = bounds();
    // The capsule is 20 high with a corner radius of 10, so its ends are full half circles. It
    // follows the bar's current width: a bar 74 wide gets one of 59, from 7.5 to 66.5.
    appkit::BezierPath capsule =
        appkit::BezierPath::roundedRect(appkit::makeRect(7.5, 7.5, b.width() - 15, 20), 10, 10);
    context->fill(capsule, appkit::Color::calibratedWhite(0.97));
    context->stroke(capsule, appkit::Color::calibratedWhite(0.6));
    for (size_t i = 0; i < segments.size(); ++i) {
        const auto r = objc::send<appkit::Rect>(this, "_rectForSegment:", static_cast<long>(i));
        // Divider to the left of each segment but the first. Segment 1 starts at 37, so its
        // divider covers 35.5 to 36, just before the gap between the two areas.
        if (i > 0) context->fillRect(appkit::makeRect(r.minX() - 1.5, 8, 0.5, 19), appkit::Color::calibratedWhite(0.5));
        // A small glyph per host segment: arrows for reply and forward.
        const double cx = r.midX(), cy = r.midY();
        appkit::BezierPath glyph;
        // The sign mirrors the triangle about the segment's centre: 1 puts the tip at cx - 5,
        // pointing left, and -1 puts it at cx + 5, pointing right. Segments not called "Forward"
        // get the left-pointing one.
        const double dir = segments[i] == "Forward" ? -1 : 1;
        glyph.moveTo({cx - 5 * dir, cy});
        glyph.lineTo({cx + 5 * dir, cy - 5});
        glyph.lineTo({cx + 5 * dir, cy + 5});
        glyph.closePath();
        context->fill(glyph, appkit::Color::calibratedWhite(currentActiveSegment == static_cast<long>(i) ? 0.1 : 0.4));
    }
}

void RolloverActionButtonsView::mouseDown(const appkit::Event& event) {
    // The event carries window coordinates, while the tracking areas are in the bar's own; the
    // null view stands for the window in the conversion.
    const long s = segmentAt(this, convertPointFromView(event.locationInWindow(), nullptr));
    // A press outside the areas leaves the active segment as the last hover or press set it.
    if (s >= 0) currentActiveSegment = s;
    pressed = true;
    setNeedsDisplay();
}

// The click logic lives in the registered "mouseUp:", not here, so sending that message directly
// and delivering the event through C++ have the same effect.
void RolloverActionButtonsView::mouseUp(const appkit::Event& event) { objc::send(this, "mouseUp:", event); }

void RolloverActionButtonsView::mouseEntered(const appkit::Event& event) {
    hoverSegment(segmentAt(this, convertPointFromView(event.locationInWindow(), nullptr)));
}

// No hit test is needed: -1 takes the highlight off, and a release that follows finds no segment
// to perform.
void RolloverActionButtonsView::mouseExited(const appkit::Event&) { hoverSegment(-1); }

// Turns a name such as "segment-1" into the centre of that segment in the bar's coordinates: its
// rectangle is 37, 8, 27 by 19, so the answer is (50.5, 17.5). Names of another form or with an
// index out of range give nullopt.
std::optional<appkit::Point> RolloverActionButtonsView::locationOfElement(const std::string& name) {
    const std::string prefix = "segment-";
    // rfind from position 0 is a starts-with test. Allowing one to three digits keeps the index at
    // 999 or less, so the sum below can't overflow.
    if (name.rfind(prefix, 0) != 0 || name.size() == prefix.size() || name.size() > prefix.size() + 3)
        return std::nullopt;
    long index = 0;
    for (char c : name.substr(prefix.size())) {
        if (c < '0' || c > '9') return std::nullopt;
        index = index * 10 + (c - '0');
    }
    // Bounded by the tracking areas, not by the host's segments, so an area added to the bar later
    // can be located too.
    if (index >= static_cast<long>(trackingAreas().size())) return std::nullopt;
    const auto r = objc::send<appkit::Rect>(this, "_rectForSegment:", index);
    return appkit::Point{r.midX(), r.midY()};
}

void RolloverActionButtonsView::hoverSegment(long segment) {
    currentActiveSegment = segment;
    setNeedsDisplay();
}

// ---- Email view and its controller ----------------------------------------------------------------------------

objc::Class EmailView::cls() {
    using V = EmailView;
    static objc::Class cls = objc::ClassBuilder("EmailView", appkit::View::cls())
                                 .instancesAre<V>()
                                 .method("controller", [](V* self) { return ObjectRef(self->controller.lock()); })
                                 .method("headerView", [](V* self) { return ViewRef(self->headerView); })
                                 .method("_bodyView", [](V* self) { return self->bodyView; })
                                 .method("_bodyScrollView", [](V* self) { return ViewRef(self->bodyScrollView); })
                                 .method("tile", [](V* self) { self->hostTile(); })
                                 .registerClass();
    return cls;
}

// Stacks header and body from the view's current bounds and the header's text, so it has to run
// after either changes. At 600 by 400 with two field lines the header is 42 high, and the body
// starts at 52 with a height of 348.
void EmailView::hostTile() {
    const double w = bounds().width();
    if (headerView) headerView->setFrame(appkit::makeRect(0, 0, w, headerView->fieldsHeight()));
    const double y = (headerView ? headerView->frame().maxY() : 0) + kBodyGap;
    // The height is clamped to 0, since a view shorter than the header and gap would otherwise
    // give a negative one.
    if (bodyScrollView) bodyScrollView->setFrame(appkit::makeRect(0, y, w, std::max(0.0, bounds().height() - y)));
    // Takes its height from the scroll view's new frame, so the scroll view has to be placed
    // first. Without one the body collapses to zero height.
    if (bodyView) bodyView->setFrame(appkit::makeRect(0, y, w, bodyScrollView ? bodyScrollView->frame().height() : 0));
    setNeedsDisplay();
}

void EmailView::drawRect(const appkit::Rect& dirty) {
    auto* context = appkit::GraphicsContext::current();
    if (!context) return;
    // The background goes first; painted later it would cover the separator.
    context->fill(appkit::BezierPath::rect(dirty), appkit::Color::calibratedWhite(1.0));
    if (!headerView) return;
    // Asked of the header by message, so a replaced answer moves the line. The body doesn't
    // follow, because hostTile works from fieldsHeight. The value needs no conversion as long as
    // the header's frame starts at y 0, where hostTile puts it.
    const double y = objc::send<double>(headerView, "heightForSeparatorLine");
    context->fillRect(appkit::makeRect(10, y, bounds().width() - 20, 1), appkit::Color::calibratedWhite(0.7));
}

objc::Class EmailViewController::cls() {
    using C = EmailViewController;
    static objc::Class cls = objc::ClassBuilder("EmailViewController", "NSObject")
                                 .instancesAre<C>()
                                 .method("messageHeaderDisplay", [](C* self) { return ObjectRef(self->headerDisplay); })
                                 .method("emailView", [](C* self) { return ViewRef(self->emailView); })
                                 .method("parentController", [](C* self) { return self->parent.lock(); })
                                 .method("viewingState", [](C* self) { return ObjectRef(self->viewingState); })
                                 .method("redisplayHeaders",
                                         [](C* self) {
                                             // Lays the view out again but doesn't read the
                                             // message again: the field text stays as the last
                                             // prepare set it.
                                             ++self->redisplays;
                                             if (self->emailView) objc::send(self->emailView, "tile");
                                         })
                                 .method("prepareForMessage:viewingState:",
                                         [](C* self, MessageRef message, ObjectRef state) {
                                             // A null state, or an object of another class, comes
                                             // out of the cast as null and is replaced by a fresh
                                             // state for the message. With no message either, the
                                             // viewing state stays null.
                                             self->viewingState = std::dynamic_pointer_cast<MessageViewingState>(state);
                                             if (!self->viewingState && message)
                                                 self->viewingState = MessageViewingState::make(message);
                                             // The display shares this same state object, so a
                                             // change made to it through one is seen through the
                                             // other.
                                             if (self->headerDisplay)
                                                 self->headerDisplay->viewingState = self->viewingState;
                                             if (self->emailView && self->emailView->headerView) {
                                                 // Trailing newlines are dropped because each would
                                                 // count as one more line and add 17 pt of empty
                                                 // header.
                                                 std::string text = headerFieldsText(message.get());
                                                 while (!text.empty() && text.back() == '\n') text.pop_back();
                                                 self->emailView->headerView->fields = text;
                                                 self->emailView->headerView->setNeedsDisplay();
                                             }
                                             // The order matters: the new text decides the
                                             // header's height, so tiling comes after it, and the
                                             // buttons come last because they are placed from the
                                             // header's tiled width.
                                             if (self->emailView) objc::send(self->emailView, "tile");
                                             if (self->attachments) self->attachments->configureButtons();
                                             return true;
                                         })
                                 .registerClass();
    return cls;
}

// Returns the tree with an empty header of one line and a body of zero height; the real layout
// comes with the first "tile", sent by preparing a message or redisplaying the headers. The
// controller owns the parts, and the view's link back to it is weak, so keeping the view alone
// doesn't keep the controller.
std::shared_ptr<EmailViewController> makeEmailViewController(appkit::Rect frame) {
    registerEmailViewClasses();
    auto controller = objc::createInstance<EmailViewController>(EmailViewController::cls());
    auto view = objc::createInstance<EmailView>(EmailView::cls());
    view->setFrame(frame);
    view->controller = controller;
    auto header = objc::createInstance<MessageHeaderView>(MessageHeaderView::cls());
    auto display = objc::createInstance<MessageHeaderDisplay>(MessageHeaderDisplay::cls());
    display->parentController = controller;
    display->headerView = header;
    header->delegate = display;
    header->setFrame(appkit::makeRect(0, 0, frame.width(), header->fieldsHeight()));
    view->headerView = header;
    view->bodyScrollView = appkit::ScrollView::make(appkit::makeRect(0, 0, frame.width(), 0));
    view->bodyView = appkit::View::make(appkit::makeRect(0, 0, frame.width(), 0));
    view->addSubview(view->bodyView);
    view->addSubview(view->bodyScrollView);
    // Added after both body views, which puts the header in front of them.
    view->addSubview(header);
    auto attachments = objc::createInstance<HeaderAttachmentsController>(HeaderAttachmentsController::cls());
    attachments->headerView = header;
    // Both buttons are made without a frame of their own; "_configureButtons" gives them one when
    // a message is prepared.
    attachments->saveButton = appkit::Button::make(appkit::ButtonType::MomentaryPushIn, "Save");
    attachments->quickLookButton = appkit::Button::make(appkit::ButtonType::MomentaryPushIn, "Quick Look");
    header->addSubview(attachments->saveButton);
    header->addSubview(attachments->quickLookButton);
    controller->attachments = attachments;
    // The bar's delegate is the header display, which answers controller and headerView.
    controller->headerDisplay = display;
    controller->emailView = view;
    controller->actionBar = RolloverActionButtonsView::make(display);
    const appkit::Rect bar = controller->actionBar->frame();
    // Leaves 160 pt free to the right of the bar, the end from which the attachment buttons are
    // laid out. With a 600 pt frame and a 74 pt bar the origin is 600 - 74 - 160 = 366. hostTile
    // doesn't move the bar, so it keeps this place when the view is resized.
    controller->actionBar->setFrameOrigin({frame.width() - bar.width() - 160, 0});
    header->addSubview(controller->actionBar);
    return controller;
}

// ---- Content controller -----------------------------------------------------------------------------------------

objc::Class MessageContentController::cls() {
    using C = MessageContentController;
    static objc::Class cls =
        objc::ClassBuilder("MessageContentController", "NSObject")
            .instancesAre<C>()
            .method("initWithAllMessagesInConversation:selectedMailboxes:",
                    [](C* self, bool, std::vector<ObjectRef>) { return ObjectRef(self->shared_from_this()); })
            .method("message", [](C* self) { return self->message; })
            .method("documentView", [](C* self) { return ViewRef(self->documentView); })
            .method("parentController", [](C* self) { return self->parentController.lock(); })
            .method("_messageFlagsDidChange:", [](C* self, ns::Notification) { ++self->flagChanges; })
            .method("_dataDetectorsContextForMessage:",
                    [](C*, MessageRef) {
                        return ns::Dictionary{{"DDContextHost", ns::Value("Mail")}};
                    })
            .method("dealloc",
                    [](C* self) {
                        // Clearing the token after the removal makes a second "dealloc" do
                        // nothing.
                        if (self->flagsObserver)
                            ns::NotificationCenter::defaultCenter().removeObserver(self->flagsObserver);
                        self->flagsObserver = {};
                    })
            .registerClass();
    return cls;
}

std::shared_ptr<MessageContentController> makeMessageContentController(
    const MessageRef& message, const std::shared_ptr<EmailViewController>& controller) {
    registerEmailViewClasses();
    auto made = objc::createInstance<MessageContentController>(MessageContentController::cls());
    // The object that "init" returns is the one used from here on, since a replaced initializer
    // may return another. If that is null or of another class the cast fails, and the function
    // returns null before anything is observed.
    auto content = std::dynamic_pointer_cast<MessageContentController>(objc::send<ObjectRef>(
        made, "initWithAllMessagesInConversation:selectedMailboxes:", false, std::vector<ObjectRef>{}));
    if (!content) return nullptr;
    content->message = message;
    if (controller) {
        // The content controller holds the view, not its controller, and the controller's parent
        // link is weak. Neither keeps the other alive, so the caller needs to hold both.
        content->documentView = controller->emailView;
        controller->parent = content;
    }
    // The observer block captures a weak reference: a strong one would let the notification centre
    // keep the content controller alive for as long as it is registered. A notification arriving
    // after its end finds nothing to lock and is dropped.
    std::weak_ptr<MessageContentController> weak = content;
    content->flagsObserver = ns::NotificationCenter::defaultCenter().addObserver(
        "LibraryMessagesFlagsChangedNotification", [weak](const ns::Notification& note) {
            if (auto self = weak.lock()) objc::send(self, "_messageFlagsDidChange:", note);
        });
    return content;
}

// Sends "dealloc" as an ordinary message, which ends the flags observation while the C++ object
// lives on until its last reference goes. Null is ignored.
void deallocMessageContentController(const std::shared_ptr<MessageContentController>& content) {
    if (content) objc::send(content, "dealloc");
}

// Calling each cls() makes the classes known to the runtime before an instance exists, so they can
// be found by name. Both make functions call this first; repeated calls register nothing new.
void registerEmailViewClasses() {
    MessageViewingState::cls();
    MessageHeaderDisplay::cls();
    MessageHeaderView::cls();
    HeaderAttachmentsController::cls();
    RolloverActionButtonsView::cls();
    EmailView::cls();
    EmailViewController::cls();
    MessageContentController::cls();
}

}  // namespace mail
