/*
 * Gives the host's message view a tag strip and its rollover button bar one more segment for
 * tagging. Preparing a message creates or drops the strip, which is stored on the email view
 * controller as an associated object; header, layout and attachment code find it again through the
 * header view's delegate. A header showing tags or a colour reports a greater height, and the
 * tiling then moves the message body down to match. The content controller listens for tag and
 * colour changes and has the headers redisplayed only when the strip reports a change. Bar methods
 * share one segment index, set when a bar is initialised. Installing and uninstalling run under
 * one lock and cover all six host classes together.
 */
#include "src/viewer/EmailViewController_CV.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/appkit/Animation.h"
#include "platform/appkit/BezierPath.h"
#include "platform/appkit/Event.h"
#include "platform/appkit/GraphicsContext.h"
#include "platform/appkit/Image.h"
#include "platform/appkit/TrackingArea.h"
#include "platform/appkit/UndoManager.h"
#include "platform/appkit/View.h"
#include "platform/appkit/Window.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/foundation/Thread.h"
#include "platform/mail/MCMessage.h"
#include "platform/mail/MFMailbox.h"
#include "platform/runtime/ClassBuilder.h"
#include "platform/runtime/Send.h"
#include "src/foundation/bridging/CVClassLookup.h"
#include "src/foundation/bridging/CVProviderInstallation.h"
#include "src/foundation/bridging/CVSwizzle.h"
#include "src/foundation/bridging/CVVersions.h"
#include "src/foundation/settings/CVLogger.h"
#include "src/foundation/settings/CVPluginBundle.h"
#include "src/foundation/ui/CVImageCategories.h"
#include "src/tagwindow/CVWindowItems.h"
#include "src/viewer/strip/ui/HeaderTagViewController.h"

namespace {

using ObjectRef = std::shared_ptr<objc::Object>;
using ViewRef = std::shared_ptr<appkit::View>;
using StripRef = std::shared_ptr<HeaderTagViewController>;
using AreaRef = std::shared_ptr<appkit::TrackingArea>;
using Areas = std::vector<AreaRef>;

// Registering a selector name returns the same pointer for the same string throughout the process,
// so these functions give stable and distinct association keys without static variables of their
// own.
const void* stripKey() { return objc::sel_registerName("tagViewController"); }
// Holds the header bounds for which the attachment buttons were last placed; configureButtons
// compares against it to skip repeated work.
const void* lastRectKey() { return objc::sel_registerName("lastRectLayout"); }
const void* weakStripKey() { return objc::sel_registerName("quenbry.Corvane.attachmentsStrip"); }
const void* extraAreasKey() { return objc::sel_registerName("extraTrackingAreas"); }
const void* tagObserverKey() { return objc::sel_registerName("quenbry.Corvane.contentTagObserver"); }

// One index for all bars, written by initBar and read whenever a bar measures, draws or handles a
// click. It is 0 until the first bar has been initialised.
std::atomic<long> gTagSegment{0};

// Asks for one link of an object chain. A null object or one that lacks the selector yields null,
// so calls can be nested and the caller tests only the final result.
ObjectRef step(const ObjectRef& from, const char* selector) {
    return from && objc::respondsToSelector(from.get(), selector) ? objc::send<ObjectRef>(from, selector) : nullptr;
}

// ---- The email view controller's strip -----------------------------------------------------------------

bool setTagDataForMessage(objc::Object* self, const mail::MessageRef& message) {
    StripRef strip = CVEmailViewStripController(self);
    if (!strip || !message) return false;
    // The return value reports only whether the tag data changed. The views are added to the email
    // view in either case, so a strip that is up to date still gets into a view that lacks it.
    const bool changed = strip->refreshForMessage(message).changed;
    strip->addViewsTo(objc::send<ViewRef>(self, "emailView"));
    return changed;
}

// Makes the controller's strip on first use and fills it for the message. A strip that exists is
// kept and only refreshed, so going from one message to the next reuses it.
void prepareHeaderTagView(objc::Object* self, const mail::MessageRef& message) {
    if (!ns::Thread::isMainThread()) {
        // The block needs a strong reference: it receives a plain pointer to work on, and the
        // controller could otherwise be gone by the time the main thread runs it.
        auto keep = self->shared_from_this();
        ns::performOnMainThread([keep, message] { prepareHeaderTagView(keep.get(), message); }, false);
        return;
    }
    if (!CVEmailViewStripController(self)) {
        CVLog("logTagsDidChangeNotification", "PrepHeaderTagViewForMessage:");
        objc::send(self, "setTagViewController:",
                   HeaderTagViewController::make(objc::send<ObjectRef>(self, "messageHeaderDisplay")));
    }
    objc::send<bool>(self, "setTagDataForMessage:", message);
}

// Stands in for the host's method and ends by calling it under the CV name. On the main thread the
// strip is filled, or dropped for a null message, before the host prepares its view, so a header
// height asked for meanwhile already reflects the new message.
bool prepareForMessage(objc::Object* self, const mail::MessageRef& message, const ObjectRef& state) {
    if (message)
        objc::send(self, "prepareHeaderTagViewForMessage:", message);
    else
        objc::send(self, "setTagViewController:", StripRef());
    return objc::send<bool>(self, "CVprepareForMessage:viewingState:", message, state);
}

// The strip of a header view: its delegate's parent controller's.
StripRef stripOfHeaderView(const ObjectRef& header) {
    // The header view has no direct link to its email view controller, so the path goes over the
    // delegate and that one's parent controller. A missing link means no strip, and callers then
    // fall back to the host's layout.
    auto controller = step(step(header, "delegate"), "_parentController");
    return controller ? CVEmailViewStripController(controller.get()) : nullptr;
}

// A message colour alone is enough to need room, even with no tags. Null strips and strips with
// neither take none.
bool showsSomething(const StripRef& strip) {
    if (!strip) return false;
    const bool tags = strip->tagData() && !strip->tagData()->empty();
    return tags || strip->colorViewColour().has_value();
}

// ---- Room for the strip ----------------------------------------------------------------------------------

double heightForSeparatorLine(objc::Object* header) {
    // The host's height is the base, and the strip is tiled for the header's current frame to
    // learn what it adds, less 4 points. With a host height of 60 and a strip of 24 the result is
    // 60 + 24 - 4 = 80.
    const double h = objc::send<double>(header, "CVheightForSeparatorLine");
    StripRef strip = stripOfHeaderView(header->shared_from_this());
    if (!showsSomething(strip)) return h;
    return h + strip->tileForFrame(dynamic_cast<appkit::View*>(header)->frame()) - 4;
}

// Runs after the host's own tiling and corrects its result, so that the body starts below the
// separator line wherever the strip has pushed it.
void tileEmailView(objc::Object* self) {
    objc::send(self, "CVtile");
    auto* emailView = dynamic_cast<appkit::View*>(self);
    const double margin = CV_OSVersion() > 7 ? 20 : 10;
    auto body = objc::send<ViewRef>(self, "_bodyView");
    if (!body || !emailView) return;
    auto scroll = objc::send<ViewRef>(self, "_bodyScrollView");
    auto header = objc::send<ViewRef>(self, "headerView");
    if (!scroll || !header) return;
    // This height already includes the strip, since it comes from the replaced header method. A
    // height of 80 with a margin of 20 puts the body at y = 100.
    const double y = objc::send<double>(header, "heightForSeparatorLine") + margin;
    // When the scroll view already starts at this height there is nothing to move, and the email
    // view keeps the size the host gave it.
    if (y <= 0 || y == scroll->frame().origin.y) return;
    const appkit::Point origin{scroll->frame().origin.x, y};
    body->setFrameOrigin(origin);
    scroll->setFrameOrigin(origin);
    const bool autoresizes = emailView->autoresizesSubviews();
    // The frame below grows or shrinks to end where the scroll view ends, for example 100 + 400 =
    // 500. With autoresizing left on, that change would resize the subviews just positioned; the
    // earlier setting is restored afterwards.
    emailView->setAutoresizesSubviews(false);
    emailView->setFrameSize({emailView->frame().width(), scroll->frame().origin.y + scroll->frame().height()});
    emailView->setAutoresizesSubviews(autoresizes);
}

// The strip of the attachments controller's header, remembered weakly: it never outlives the strip.
StripRef attachmentsStrip(objc::Object* self) {
    // An expired reference fails to lock and falls through to a new lookup, so a strip replaced by
    // a new one is found again once the old one is destroyed. A lookup that finds none is likewise
    // repeated on the next call.
    auto kept = objc::associatedValue<std::weak_ptr<HeaderTagViewController>>(self, weakStripKey());
    if (kept)
        if (auto strip = kept->lock()) return strip;
    StripRef strip = stripOfHeaderView(objc::send<ViewRef>(self, "_headerView"));
    objc::objc_setAssociatedObject(self, weakStripKey(), std::weak_ptr<HeaderTagViewController>(strip));
    return strip;
}

// Places the save and Quick Look buttons at a fixed distance from the far edge of the header when
// there are tags. Without tags the host's layout stands alone.
void configureButtons(objc::Object* self) {
    StripRef strip = objc::send<StripRef>(self, "tagViewController");
    if (!strip || !strip->tagData() || strip->tagData()->empty()) {
        // Forgetting the bounds matters when tags come back at an unchanged header size: the
        // comparison below would otherwise see equal bounds and leave the buttons where the host
        // put them.
        objc::objc_setAssociatedObject(self, lastRectKey(), std::any());
        objc::send(self, "CV_configureButtons");
        return;
    }
    auto header = objc::send<ViewRef>(self, "_headerView");
    if (!header) return;
    const appkit::Rect bounds = header->bounds();
    // Unchanged bounds skip the host's layout as well as the correction, because running the
    // host's method alone would undo the button positions set last time.
    if (bounds == objc::associatedValue<appkit::Rect>(self, lastRectKey()).value_or(appkit::Rect{})) return;
    objc::send(self, "CV_configureButtons");
    // Outside a window the bounds are not remembered, so the next call does the full work again,
    // even at the same size.
    if (!header->window()) return;
    objc::objc_setAssociatedObject(self, lastRectKey(), bounds);
    // Bounds starting at 0 with a height of 100 give y = 72. Only the vertical position is
    // corrected; the horizontal one stays as the host chose it.
    const double y = bounds.origin.y + bounds.size.height - 28;
    for (const char* selector : {"_saveButton", "_quickLookButton"})
        if (auto button = objc::send<ViewRef>(self, selector); button && button->frame().origin.y != y)
            button->setFrameOrigin({button->frame().origin.x, y});
}

// ---- The content controller's refresh ---------------------------------------------------------------------

void updateCorvaneData(objc::Object* self) {
    // Goes from the content controller over its document view to the email view controller that
    // owns the strip. Headers are redisplayed only when the strip reports changed data, which
    // spares a layout pass for notifications that alter nothing shown.
    auto message = objc::send<mail::MessageRef>(self, "message");
    if (!message) return;
    auto document =
        objc::respondsToSelector(self, "documentView") ? objc::send<ViewRef>(self, "documentView") : nullptr;
    auto controller = step(document, "controller");
    if (controller && objc::send<bool>(controller, "setTagDataForMessage:", message))
        objc::send(controller, "redisplayHeaders");
}

// Collects the messages named in a notification as plain pointers for identity comparison. They
// own nothing and must not be kept beyond the notification; a missing or non-array entry gives an
// empty list.
std::vector<objc::Object*> messagesOf(const ns::Notification& note) {
    std::vector<objc::Object*> out;
    auto it = note.userInfo.find("messages");
    if (it == note.userInfo.end() || !it->second.isArray()) return out;
    for (const ns::Value& v : it->second.asArray()) {
        // Posters name messages by their own reference type.
        objc::Object* o = v.asObject<objc::Object>().get();
        if (!o) o = v.asObject<mail::MCMessage>().get();
        if (!o) o = v.asObject<mail::MFLibraryMessage>().get();
        if (o) out.push_back(o);
    }
    return out;
}

// Compares by object identity, so another object for the same message does not match, and a null
// message matches nothing.
bool names(const std::vector<objc::Object*>& messages, const objc::Object* message) {
    return message && std::find(messages.begin(), messages.end(), message) != messages.end();
}

// The class is looked up by name at run time; where the host has no such class the answer is
// false. Subclasses count as well.
bool isKindOfHostClass(const objc::Object* object, const char* name) {
    objc::Class cls = object ? CVclassFromName(name) : nullptr;
    return cls && objc::class_isSubclassOf(objc::object_getClass(object), cls);
}

void tagsDidChangeForMessage(objc::Object* self, const ns::Notification& note) {
    if (!ns::Thread::isMainThread()) {
        // A weak reference is enough here: if the controller is gone before the main thread gets
        // to the block, there is nothing left to refresh and the notification is dropped.
        std::weak_ptr<objc::Object> weak = self->weak_from_this();
        ns::performOnMainThread(
            [weak, note] {
                if (auto keep = weak.lock()) objc::send(keep, "tagsDidChangeForMessage:", note);
            },
            false);
        return;
    }
    auto message = objc::send<mail::MessageRef>(self, "message");
    if (!message) return;
    const auto changed = messagesOf(note);
    if (names(changed, message.get())) {
        CVLog("logTagsDidChangeNotification", "contentMessage message changed");
        objc::send(self, "updateCorvaneData");
        return;
    }
    // A recovered message is a different object from the library message it stands for, so the
    // identity test above misses it. The second comparison uses the library message instead.
    if (isKindOfHostClass(message.get(), "MFRecoveredMessage") && objc::respondsToSelector(message, "libraryMessage"))
        if (names(changed, objc::send<ObjectRef>(message, "libraryMessage").get()))
            objc::send(self, "updateCorvaneData");
}

// The host handles every flag change first. The strip is refreshed only when the changed flags
// include the message colour and the shown message is among those named, so a change of read
// state, for instance, costs no refresh.
void messageFlagsDidChange(objc::Object* self, const ns::Notification& note) {
    objc::send(self, "CV_messageFlagsDidChange:", note);
    auto flags = note.userInfo.find("flags");
    if (flags == note.userInfo.end() || !flags->second.isDictionary() ||
        !flags->second.asDictionary().count("MessageColor"))
        return;
    auto message = objc::send<mail::MessageRef>(self, "message");
    if (names(messagesOf(note), message.get())) objc::send(self, "updateCorvaneData");
}

// Starts listening for tag changes once the host's initialiser has succeeded. The observer is
// attached to the object that initialiser returned, which need not be the one it was sent to; a
// null result is passed on without an observer.
ObjectRef initContentController(objc::Object* self, bool all, const std::vector<ObjectRef>& mailboxes) {
    auto made = objc::send<ObjectRef>(self, "CVinitWithAllMessagesInConversation:selectedMailboxes:", all, mailboxes);
    if (!made) return made;
    auto& center = ns::NotificationCenter::defaultCenter();
    // The callback holds the controller weakly, because a strong reference inside an observer that
    // the controller itself owns would keep it alive for good.
    std::weak_ptr<objc::Object> weak = made;
    auto token = center.addObserver("CorvaneDidChangeForMessages", [weak](const ns::Notification& note) {
        if (auto keep = weak.lock()) objc::send(keep, "tagsDidChangeForMessage:", note);
    });
    objc::objc_setAssociatedObject(made.get(), tagObserverKey(), std::make_shared<ns::ScopedObserver>(center, token));
    return made;
}

// ---- The tag segment ------------------------------------------------------------------------------------

// Option held: in the event being handled, or on the keyboard now.
bool optionKeyDown(const appkit::Event* event) {
    const uint64_t flags = appkit::currentModifierFlags() | (event ? event->modifierFlags() : 0);
    return (flags & appkit::EventModifierFlagOption) != 0;
}

Areas extraAreas(objc::Object* bar) { return objc::associatedValue<Areas>(bar, extraAreasKey()).value_or(Areas{}); }

// Segments are 28 points apart and 27 wide, which leaves one point between neighbours. Segment 4
// starts at x = 4 * 28 + 9 = 121.
appkit::Rect tagSegmentRect(long segment) { return appkit::makeRect(static_cast<double>(segment) * 28 + 9, 8, 27, 19); }

ObjectRef initBar(objc::Object* self) {
    auto made = objc::send<ObjectRef>(self, "CVinit");
    auto* bar = dynamic_cast<appkit::View*>(made.get());
    if (!bar) return made;
    // The host's tracking areas are counted before the new one is added, so their number is the
    // zero-based index of the next segment: four areas, 0 to 3, make the tag segment number 4.
    const long segment = static_cast<long>(bar->trackingAreas().size());
    // Must be set before the rectangle is asked for, as the replaced rectangle method recognises
    // the tag segment by this value.
    gTagSegment = segment;
    const auto r = objc::send<appkit::Rect>(made, "_rectForSegment:", segment);
    auto area = appkit::TrackingArea::make(r,
                                           appkit::TrackingMouseEnteredAndExited | appkit::TrackingActiveInActiveApp |
                                               appkit::TrackingEnabledDuringMouseDrag,
                                           bar);
    bar->addTrackingArea(area);
    objc::objc_setAssociatedObject(bar, extraAreasKey(), Areas{area});
    appkit::Rect frame = bar->frame();
    frame.size.width += r.width();
    // Widening by 27 points and moving left by trunc(13.5) = 13 keeps the bar centred to within
    // half a point, on a whole-point offset.
    frame.origin.x -= std::trunc(r.width() / 2);
    bar->setFrame(frame);
    return made;
}

// Areas added here are matched by identity and numbered upward from the tag segment; the host
// answers for its own areas.
long segmentForTrackingArea(objc::Object* self, const AreaRef& area) {
    const Areas areas = extraAreas(self);
    if (auto it = std::find(areas.begin(), areas.end(), area); it != areas.end())
        return gTagSegment + static_cast<long>(it - areas.begin());
    return objc::send<long>(self, "CV_segmentForTrackingArea:", area);
}

// Draws on top of the host's finished bar, in order: pressed shading, divider, icon, and the cross
// for clearing. If the image, the graphics context or the view is missing, the host's drawing is
// left as it is.
void drawBar(objc::Object* self, const appkit::Rect& dirty) {
    objc::send(self, "CVdrawRect:", dirty);
    auto image = CVbundleImageNamed("hoverbarTag");
    auto* context = appkit::GraphicsContext::current();
    auto* bar = dynamic_cast<appkit::View*>(self);
    if (!image || !context || !bar) return;
    const long mine = gTagSegment;
    const double w = bar->bounds().width();
    const long active = objc::send<long>(self, "currentActiveSegment");
    if (active == mine && objc::send<bool>(self, "isPressed")) {
        const appkit::BezierPath capsule =
            appkit::BezierPath::roundedRect(appkit::makeRect(7.5, 7.5, w - 15, 20), 10, 10);
        // The clip keeps the pressed shading inside the bar's rounded outline. Saving and
        // restoring the state confines it to this fill; otherwise the divider and icon below would
        // be clipped too.
        context->saveGState();
        context->addClip(capsule);
        appkit::Rect r = objc::send<appkit::Rect>(self, "_rectForSegment:", mine);
        r.origin.x -= 1;
        context->fill(appkit::BezierPath::rect(r), appkit::Color::calibratedWhite(0, 0.1));
        context->restoreGState();
    }
    const Areas areas = extraAreas(self);
    for (size_t k = 0; k < areas.size(); ++k) {
        // The divider lies 1.5 points left of its segment: for segment 4 it is at 119.5, while the
        // segment starts at 121.
        const double x = static_cast<double>(mine) * 28 + 7.5 + 28 * static_cast<double>(k);
        context->fillRect(appkit::makeRect(x, 8, 0.5, 19), appkit::Color::calibratedWhite(0.5, 1.0),
                          appkit::CompositingOperation::SourceOver);
        const long segment = mine + static_cast<long>(k);
        context->drawImage(*image, objc::send<appkit::Rect>(self, "_rectForSegment:", segment),
                           active == segment ? 1.0 : 0.5);
    }
    // Holding Option over the tag segment marks that a click will clear tags, the same test
    // mouseUpOnBar makes. For segment 4 the cross is centred at (132.5, 17.5) and reaches 7 points
    // each way.
    if (active == mine && optionKeyDown(appkit::currentEvent().get())) {
        const appkit::Rect r = objc::send<appkit::Rect>(self, "_rectForSegment:", mine);
        const appkit::Point c{r.origin.x + r.size.width / 2 - 2, r.origin.y + r.size.height / 2};
        appkit::BezierPath cross;
        cross.moveTo({c.x - 7, c.y - 7});
        cross.lineTo({c.x + 7, c.y + 7});
        cross.moveTo({c.x - 7, c.y + 7});
        cross.lineTo({c.x + 7, c.y - 7});
        cross.setLineWidth(3.0);
        context->stroke(cross, appkit::Color::calibratedWhite(0, 0.3));
    }
}

// Handles a click on the tag segment and leaves other segments to the host. The host's mouse-up
// runs at the end in either case, also when no viewer or message was found.
void mouseUpOnBar(objc::Object* self, const appkit::Event& event) {
    if (objc::send<long>(self, "currentActiveSegment") != gTagSegment) {
        objc::send(self, "CVmouseUp:", event);
        return;
    }
    auto delegate = step(self->shared_from_this(), "delegate");
    auto controller = step(delegate, "controller");
    auto* bar = dynamic_cast<appkit::View*>(self);
    auto window = bar ? bar->window() : nullptr;
    objc::Object* viewer = window ? window->windowController() : nullptr;
    auto state = step(controller, "viewingState");
    auto message = state ? objc::send<mail::MessageRef>(state, "message") : nullptr;
    // A message here implies that the delegate and the controller exist too, since it was reached
    // through them; the code below relies on that when it asks the delegate for its header view.
    if (viewer && message) {
        const mail::MessageList shown{message};
        mail::MessageList targets = shown;
        if (auto pane = step(step(controller, "parentController"), "parentController");
            pane && objc::respondsToSelector(pane.get(), "_messageAndHiddenDuplicatesOf:")) {
            auto mailboxOf = [](const mail::MessageRef& m) {
                return objc::respondsToSelector(m, "mailbox") ? objc::send<mail::MailboxRef>(m, "mailbox") : nullptr;
            };
            const auto box = mailboxOf(message);
            // With a pane that knows duplicates, the targets are rebuilt from its answer: only
            // copies in the shown message's mailbox that are not marked deleted. Of three copies,
            // one in another mailbox and one deleted, a single target remains. Without such a pane
            // the shown message is the only target.
            targets.clear();
            for (const auto& m : objc::send<mail::MessageList>(pane, "_messageAndHiddenDuplicatesOf:", message))
                if (m && mailboxOf(m) == box && !(m->messageFlags() & mail::kMessageFlagDeleted)) targets.push_back(m);
        }
        if (optionKeyDown(&event)) {
            // One undo step, as the viewer's own clear-all registers: the states before the clear.
            objc::send(viewer, "registerUndoStateForMessages:", targets);
            // The undo state has to be registered before this call, because afterwards the tags it
            // should bring back are already gone.
            objc::send(viewer, "corvaneClearAllForMessages:", targets);
            if (auto undo =
                    objc::respondsToSelector(viewer, "undoManager")
                        ? std::dynamic_pointer_cast<appkit::UndoManager>(objc::send<ObjectRef>(viewer, "undoManager"))
                        : nullptr)
                undo->setActionName(CVPluginLocalizedString("Clear Tags", "CorvaneStrings"));
        } else {
            StripRef strip = controller ? CVEmailViewStripController(controller.get()) : nullptr;
            ViewRef anchor = strip && strip->view()->superview() ? ViewRef(strip->view())
                                                                 : objc::send<ViewRef>(delegate, "headerView");
            // The full target list is handed over before the tagging window is requested, as the
            // request itself carries just the shown message. The window is anchored to the strip
            // if that is in a view, otherwise to the header.
            objc::send(viewer, "setMessagesForTagging:", targets);
            objc::send(viewer, "tagMessages:identifiers:forView:", shown, CVWindowItems::windowItemIdentifiers(),
                       anchor);
        }
    }
    objc::send(self, "CVmouseUp:", event);
}

// Guards the six installations below, so that concurrent install and uninstall calls cannot leave
// only some of the classes hooked.
std::mutex gLock;
CVProviderInstallation gController, gEmailView, gHeaderView, gAttachments, gContent, gBar;

}  // namespace

// Returns null both for a null controller and for one that has no strip yet, so callers need a
// single check.
std::shared_ptr<HeaderTagViewController> CVEmailViewStripController(objc::Object* emailViewController) {
    if (!emailViewController) return nullptr;
    auto kept = objc::associatedValue<StripRef>(emailViewController, stripKey());
    return kept ? *kept : nullptr;
}

long CVRolloverTagSegment() { return gTagSegment; }

// Built once and kept for the life of the process. The protocol lists the one method that takes a
// host method's place; the body's send of the same CV selector then reaches the host's
// implementation.
objc::Class EmailViewController_CVClass() {
    using O = objc::Object;
    static objc::Class cls =
        objc::ClassBuilder("EmailViewController_CV", CVSwizzle::cls())
            .method("CVprepareForMessage:viewingState:",
                    [](O* self, mail::MessageRef m, ObjectRef state) { return prepareForMessage(self, m, state); })
            .method("tagViewController", [](O* self) { return CVEmailViewStripController(self); })
            .method("setTagViewController:",
                    [](O* self, StripRef strip) {
                        // Takes the old strip's views out before its last reference may go.
                        // Setting the same strip again leaves its views in place, and setting null
                        // removes the strip altogether.
                        if (auto old = CVEmailViewStripController(self); old && old != strip) old->removeViews();
                        objc::objc_setAssociatedObject(self, stripKey(), strip);
                    })
            .method("prepareHeaderTagViewForMessage:",
                    [](O* self, mail::MessageRef m) { prepareHeaderTagView(self, m); })
            .method("setTagDataForMessage:", [](O* self, mail::MessageRef m) { return setTagDataForMessage(self, m); })
            .protocol("EmailViewController_CV_10_8_MAX", {"-CVprepareForMessage:viewingState:"})
            .registerClass();
    return cls;
}

namespace {

objc::Class emailViewProvider() {
    static objc::Class cls = objc::ClassBuilder("EmailView_CV", CVSwizzle::cls())
                                 .method("CVtile", [](objc::Object* self) { tileEmailView(self); })
                                 .protocol("EmailView_CV_10_8_MAX", {"-CVtile"})
                                 .registerClass();
    return cls;
}

objc::Class headerViewProvider() {
    static objc::Class cls =
        objc::ClassBuilder("MessageHeaderView_CV", CVSwizzle::cls())
            .method("CVheightForSeparatorLine", [](objc::Object* self) { return heightForSeparatorLine(self); })
            .protocol("MessageHeaderView_CV_10_8_MAX", {"-CVheightForSeparatorLine"})
            .registerClass();
    return cls;
}

objc::Class attachmentsProvider() {
    static objc::Class cls = objc::ClassBuilder("HeaderAttachmentsController_CV", CVSwizzle::cls())
                                 .method("CV_configureButtons", [](objc::Object* self) { configureButtons(self); })
                                 .method("tagViewController", [](objc::Object* self) { return attachmentsStrip(self); })
                                 .protocol("HeaderAttachmentsController_CV_10_8_MAX", {"-CV_configureButtons"})
                                 .registerClass();
    return cls;
}

objc::Class contentProvider() {
    using O = objc::Object;
    static objc::Class cls =
        objc::ClassBuilder("MessageContentController_CV", CVSwizzle::cls())
            .method(
                "CVinitWithAllMessagesInConversation:selectedMailboxes:",
                [](O* self, bool all, std::vector<ObjectRef> boxes) { return initContentController(self, all, boxes); })
            .method("CV_messageFlagsDidChange:", [](O* self, ns::Notification n) { messageFlagsDidChange(self, n); })
            .method("CV_dataDetectorsContextForMessage:",
                    [](O* self, mail::MessageRef m) {
                        auto context = objc::send<ns::Dictionary>(self, "CV_dataDetectorsContextForMessage:", m);
                        // Adds the message to the host's data detector context under a key of its
                        // own, leaving the host's entries alone. A null message gives the host's
                        // context unchanged.
                        if (m) context["CorvaneMessage"] = ns::Value::object(m);
                        return context;
                    })
            .method("CVdealloc",
                    [](O* self) {
                        // Dropping the association releases the scoped observer, so the
                        // notification centre stops calling before the host tears the controller
                        // down.
                        objc::objc_setAssociatedObject(self, tagObserverKey(), std::any());
                        objc::send(self, "CVdealloc");
                    })
            .method("updateCorvaneData", [](O* self) { updateCorvaneData(self); })
            .method("tagsDidChangeForMessage:", [](O* self, ns::Notification n) { tagsDidChangeForMessage(self, n); })
            .protocol("MessageContentController_CV_10_8_MAX",
                      {"-CVinitWithAllMessagesInConversation:selectedMailboxes:", "-CV_messageFlagsDidChange:",
                       "-CV_dataDetectorsContextForMessage:", "-CVdealloc"})
            .registerClass();
    return cls;
}

objc::Class barProvider() {
    using O = objc::Object;
    static objc::Class cls =
        objc::ClassBuilder("RolloverActionButtonsView_CV", CVSwizzle::cls())
            .method("CVinit", [](O* self) { return initBar(self); })
            .method("CV_rectForSegment:",
                    [](O* self, long i) {
                        // Only the tag segment gets its rectangle from here, because the host's
                        // calculation does not know about it. Tracking, drawing and the widening
                        // of the bar all use this same answer.
                        return i == gTagSegment ? tagSegmentRect(i)
                                                : objc::send<appkit::Rect>(self, "CV_rectForSegment:", i);
                    })
            .method("CV_segmentForTrackingArea:",
                    [](O* self, AreaRef area) { return segmentForTrackingArea(self, area); })
            .method("CVdrawRect:", [](O* self, appkit::Rect dirty) { drawBar(self, dirty); })
            .method("CVmouseUp:", [](O* self, appkit::Event event) { mouseUpOnBar(self, event); })
            .method("extraTrackingAreas", [](O* self) { return extraAreas(self); })
            .method("currentActiveSegment", [](O* self) { return objc::send<long>(self, "_currentActiveSegment"); })
            .method("isPressed", [](O* self) { return objc::send<bool>(self, "_isPressed"); })
            .protocol("RolloverActionButtonsView_CV_10_8_MAX",
                      {"-CVinit", "-CV_rectForSegment:", "-CV_segmentForTrackingArea:", "-CVdrawRect:", "-CVmouseUp:"})
            .registerClass();
    return cls;
}

}  // namespace

void CVInstallEmailViewHooks() {
    std::lock_guard guard(gLock);
    // The first installation stands for the whole set: it is put in first and taken out last, and
    // a repeated call does nothing.
    if (gController.installed()) return;
    gController.install(EmailViewController_CVClass(), CVclassFromName("EmailViewController"));
    gEmailView.install(emailViewProvider(), CVclassFromName("EmailView"));
    gHeaderView.install(headerViewProvider(), CVclassFromName("MessageHeaderView"));
    gAttachments.install(attachmentsProvider(), CVclassFromName("HeaderAttachmentsController"));
    gContent.install(contentProvider(), CVclassFromName("MessageContentController"));
    gBar.install(barProvider(), CVclassFromName("RolloverActionButtonsView"));
}

void CVUninstallEmailViewHooks() {
    std::lock_guard guard(gLock);
    // Removal runs in the reverse order of installation, so the email view controller, which owns
    // the strips the other hooks look up, loses its methods last.
    gBar.uninstall();
    gContent.uninstall();
    gAttachments.uninstall();
    gHeaderView.uninstall();
    gEmailView.uninstall();
    gController.uninstall();
}
