/*
 * Shows the tag strip in the header of a message view and keeps it current. A new represented
 * object, or a notice naming the shown message, ends in prepareHeaderTagViewForMessage:, which
 * makes the strip controller when the header has none and hands the message to
 * setTagDataForMessage: to fill it. The header view's layout then gives the strip its size and
 * place before the host lays out the rest. State lives in associated objects on the host's
 * controllers and views, so it belongs to one message view and not to the process.
 */
#include "src/viewer/MessageViewController_CV.h"

#include <algorithm>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/appkit/LayoutConstraint.h"
#include "platform/appkit/View.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/foundation/RunLoop.h"
#include "platform/foundation/Thread.h"
#include "platform/mail/MCMessage.h"
#include "platform/runtime/ClassBuilder.h"
#include "platform/runtime/Send.h"
#include "src/foundation/bridging/CVClassLookup.h"
#include "src/foundation/bridging/CVProviderInstallation.h"
#include "src/foundation/bridging/CVSwizzle.h"
#include "src/foundation/bridging/CVVersions.h"
#include "src/foundation/settings/CVDefaults.h"
#include "src/foundation/settings/CVLogger.h"
#include "src/viewer/CVHeaderTagButton.h"
#include "src/viewer/strip/ui/HeaderTagViewController.h"

namespace {

using ObjectRef = std::shared_ptr<objc::Object>;
using ViewRef = std::shared_ptr<appkit::View>;
using StripRef = std::shared_ptr<HeaderTagViewController>;

// A registered selector has one address per name, so each of these serves as a stable association
// key without a variable of its own.
const void* stripKey() { return objc::sel_registerName("tagViewController"); }
const void* headerControllerKey() { return objc::sel_registerName("corvaneHeaderViewController"); }
const void* deallocatingKey() { return objc::sel_registerName("MessageViewControllerDeallocating"); }
const void* observersKey() { return objc::sel_registerName("quenbry.Corvane.headerStripObservers"); }

// The message view's registrations, and the messages of notices from other threads waiting for
// the main thread's next turn.
struct Observation {
    // stopObserving clears this to end both registrations, whoever else still holds the
    // Observation.
    std::vector<ns::ScopedObserver> tokens;
    // Guards pending and scheduled, which posting threads and the main thread both touch; tokens
    // is not covered by it.
    std::mutex lock;
    std::vector<ObjectRef> pending;
    // True from the first gathered notice until the queued block has taken the list, so that one
    // block serves a whole turn.
    bool scheduled = false;
};
using ObservationRef = std::shared_ptr<Observation>;

// Null both when nothing was ever stored and when stopObserving has put an empty reference there.
ObservationRef observationOf(objc::Object* self) {
    auto kept = objc::associatedValue<ObservationRef>(self, observersKey());
    return kept ? *kept : nullptr;
}

ObjectRef headerControllerOf(objc::Object* viewController) {
    return objc::respondsToSelector(viewController, "headerViewController")
               ? objc::send<ObjectRef>(viewController, "headerViewController")
               : nullptr;
}

// Null when nothing is represented or when the represented object has no originalMessage; callers
// then leave the strip alone.
mail::MessageRef shownMessage(objc::Object* viewController) {
    auto item = objc::send<ObjectRef>(viewController, "representedObject");
    return item && objc::respondsToSelector(item.get(), "originalMessage")
               ? objc::send<mail::MessageRef>(item, "originalMessage")
               : nullptr;
}

// The same message can be present as two objects, so unequal pointers are compared by library ID.
// Objects without a libraryID match only by identity.
bool sameMessage(objc::Object* a, objc::Object* b) {
    if (a == b) return true;
    if (!a || !b || !objc::respondsToSelector(a, "libraryID") || !objc::respondsToSelector(b, "libraryID"))
        return false;
    return objc::send<uint64_t>(a, "libraryID") == objc::send<uint64_t>(b, "libraryID");
}

// The result tells whether anything shown changed. The views are put in place only when the rows
// were refilled, so a change of colour alone can return true without touching the view tree.
// Without a strip or a message the answer is false.
bool setTagDataForMessage(objc::Object* self, const mail::MessageRef& message) {
    auto header = headerControllerOf(self);
    StripRef strip = header ? CVHeaderTagViewControllerOf(header.get()) : nullptr;
    if (!strip || !message) return false;
    const auto refresh = strip->refreshForMessage(message);
    if (refresh.rowsRefilled) strip->addViewsTo(objc::send<ViewRef>(header, "view"));
    return refresh.changed;
}

void prepareHeaderTagView(objc::Object* self, const mail::MessageRef& message) {
    if (!ns::Thread::isMainThread()) {
        // The block holds the controller and the message strongly, so both outlive the hop to the
        // main thread, where this function starts again from the top.
        auto keep = self->shared_from_this();
        ns::performOnMainThread([keep, message] { prepareHeaderTagView(keep.get(), message); }, false);
        return;
    }
    auto header = headerControllerOf(self);
    if (!header) return;
    // One strip controller serves the messages shown one after another; it is made anew only after
    // setRepresentedObject has released it.
    if (!CVHeaderTagViewControllerOf(header.get())) {
        CVLog("logTagsDidChangeNotification", "PrepHeaderTagViewForMessage:");
        // Storing through the setter keeps the handling of an earlier strip in one place.
        objc::send(header, "setTagViewController:", HeaderTagViewController::make());
    }
    objc::send<bool>(self, "setTagDataForMessage:", message);
}

ObjectRef messagesIn(const ns::Notification& note, std::vector<ObjectRef>& out) {
    // A notice without a messages array adds nothing to out, and refreshForMessages then finds no
    // match and does nothing.
    auto it = note.userInfo.find("messages");
    if (it == note.userInfo.end() || !it->second.isArray()) return nullptr;
    for (const ns::Value& v : it->second.asArray()) {
        // Posters name messages by their own reference type.
        ObjectRef o = v.asObject<objc::Object>();
        // Each further type is tried only while the earlier ones gave nothing, so one entry adds
        // at most one message.
        if (!o) o = v.asObject<mail::MCMessage>();
        if (!o) o = v.asObject<mail::MFLibraryMessage>();
        if (!o) o = std::static_pointer_cast<objc::Object>(v.asObject<void>());
        if (o) out.push_back(o);
    }
    return nullptr;
}

// On the main thread: the shown message among the changed ones gets its strip refreshed.
void refreshForMessages(objc::Object* self, const std::vector<ObjectRef>& messages, bool tags) {
    // Once CVdealloc has set the mark, the controller must not be given a new strip while it is
    // being torn down.
    if (objc::associatedValue<bool>(self, deallocatingKey()).value_or(false)) return;
    auto shown = shownMessage(self);
    if (!shown) return;
    for (const auto& m : messages) {
        if (!sameMessage(m.get(), shown.get())) continue;
        if (tags) CVLog("logTagsDidChangeNotification", "representedObject message Changed");
        // The strip is filled from the shown object, not from the one in the notice, and the
        // return after it means that a message named twice is refreshed once.
        objc::send(self, "prepareHeaderTagViewForMessage:", shown);
        return;
    }
}

// On the main thread the refresh happens at once. From another thread the messages are queued on
// the Observation and one block per run loop turn handles them; the message view itself is only
// read there.
void handleNotice(objc::Object* self, const ns::Notification& note, bool tags) {
    std::vector<ObjectRef> messages;
    messagesIn(note, messages);
    if (ns::Thread::isMainThread()) {
        refreshForMessages(self, messages, tags);
        return;
    }
    // Off the main thread: gathered and handed over once per turn.
    auto observation = observationOf(self);
    // No Observation means that observing has ended, so the notice is dropped.
    if (!observation) return;
    std::weak_ptr<objc::Object> weak = self->weak_from_this();
    {
        std::lock_guard guard(observation->lock);
        observation->pending.insert(observation->pending.end(), messages.begin(), messages.end());
        // The block already queued will find the messages just added. Three notices with 2, 1 and
        // 4 messages before the next turn thus give one block that looks through seven.
        if (observation->scheduled) return;
        observation->scheduled = true;
    }
    // The tags flag comes from the notice that queued the block; it decides only whether the log
    // line is written, not whether the strip is refreshed.
    ns::RunLoop::main().performOnNextTurn([weak, observation, tags] {
        std::vector<ObjectRef> gathered;
        {
            std::lock_guard guard(observation->lock);
            // Taking the list and resetting the flag under one lock leaves no gap: a later notice
            // sees the flag down and queues its own block, instead of adding to a list that nobody
            // would empty.
            gathered.swap(observation->pending);
            observation->scheduled = false;
        }
        // The view may have disappeared, or disappeared and come back with a new Observation,
        // since the block was queued. The identity test drops messages gathered for the earlier
        // one.
        if (auto self = weak.lock(); self && observationOf(self.get()) == observation)
            refreshForMessages(self.get(), gathered, tags);
    });
}

void startObserving(objc::Object* self) {
    // A second viewDidAppear without a disappearance in between must not register twice.
    if (observationOf(self)) return;
    auto observation = std::make_shared<Observation>();
    auto& center = ns::NotificationCenter::defaultCenter();
    // The controller holds the observers through its association, so a strong reference in their
    // blocks would form a cycle and keep it from being deallocated.
    std::weak_ptr<objc::Object> weak = self->weak_from_this();
    for (const auto& [name, tags] : std::vector<std::pair<const char*, bool>>{
             {"LibraryMessagesFlagsChangedNotification", false}, {"CorvaneDidChangeForMessages", true}}) {
        const bool isTags = tags;
        observation->tokens.emplace_back(center, center.addObserver(name, [weak, isTags](const ns::Notification& n) {
            if (auto self = weak.lock()) objc::send(self, isTags ? "tagsDidChange:" : "cvMessageFlagsDidChange:", n);
        }));
    }
    objc::objc_setAssociatedObject(self, observersKey(), observation);
}

void stopObserving(objc::Object* self) {
    if (auto observation = observationOf(self)) {
        // The tokens are cleared explicitly because a queued block may still share the
        // Observation; dropping the association alone would then leave the registrations alive for
        // a while. A second call, from CVdealloc after viewWillDisappear, finds nothing to do.
        observation->tokens.clear();
        objc::objc_setAssociatedObject(self, observersKey(), ObservationRef());
    }
}

void setRepresentedObject(objc::Object* self, const ObjectRef& item) {
    if (objc::associatedValue<bool>(self, deallocatingKey()).value_or(false)) {
        objc::send(self, "CVsetRepresentedObject:", item);
        return;
    }
    // Runs before the host's method, while the previous item is still the represented one.
    if (objc::respondsToSelector(self, "cvTakeDownTagButton")) objc::send(self, "cvTakeDownTagButton");
    // With the methods exchanged, the CV name leads to the host's implementation, so this is not a
    // recursion.
    objc::send(self, "CVsetRepresentedObject:", item);
    mail::MessageRef message = item && objc::respondsToSelector(item.get(), "originalMessage")
                                   ? objc::send<mail::MessageRef>(item, "originalMessage")
                                   : nullptr;
    if (message) {
        objc::send(self, "prepareHeaderTagViewForMessage:", message);
    } else if (auto header = headerControllerOf(self)) {
        // An empty reference makes the setter take the old strip's views out, so no tags of the
        // previous message stay above an item that has none.
        objc::send(header, "setTagViewController:", StripRef());
    }
}

// The header's layout, before the host's own.
void layoutHeader(appkit::View* headerView) {
    // A working copy: narrowing it below changes the width the strip is tiled for, not the header
    // view itself.
    appkit::Rect frame = headerView->frame();
    ObjectRef controller;
    if (CV_OSVersion() < 10) {
        if (objc::respondsToSelector(headerView, "viewController"))
            controller = objc::send<ObjectRef>(headerView, "viewController");
        if (controller && objc::send<bool>(controller, "detailsHidden")) {
            // With hidden details the sender image takes room beside the strip. A header 600 wide
            // with a visible image 48 wide leaves 600 - (48 + 10) = 542.
            auto image = objc::send<ViewRef>(controller, "_senderImageView");
            if (image && !image->isHidden()) frame.size.width -= image->frame().width() + 10.0;
        }
    } else {
        // The header view can outlive its controller. The weak reference then gives null, and only
        // the host's layout runs.
        auto kept = objc::associatedValue<std::weak_ptr<objc::Object>>(headerView, headerControllerKey());
        controller = kept ? kept->lock() : nullptr;
    }
    StripRef strip = controller ? CVHeaderTagViewControllerOf(controller.get()) : nullptr;
    appkit::Rect stripFrame;
    if (strip) {
        // Tiling comes first because the frame read below is its result.
        strip->tileForFrame(frame);
        // A strip that is not in the header (a message without tags) takes no room.
        if (strip->view()->superview()) stripFrame = strip->view()->frame();
    }
    if (controller) {
        auto text = objc::send<ViewRef>(controller, "textView");
        // The existing constraint between the header's bottom and the text view is found and only
        // its constant is changed, so repeated layouts do not pile up constraints.
        for (const auto& constraint : headerView->constraints())
            if (constraint->firstItem().get() == headerView && constraint->secondItem() == text &&
                constraint->firstAttribute() == appkit::LayoutAttribute::Bottom)
                constraint->setConstant(stripFrame.height() + 5);
        if (strip && strip->view()->superview()) {
            auto divider = objc::send<ViewRef>(controller, "dividerView");
            // With the divider at 40 and a strip 22 high, y is 40 - 22 + 2 = 20, so the strip ends
            // at 42 and overlaps the divider's lower edge by 2. A missing divider counts as 0.
            stripFrame.origin.y = (divider ? divider->frame().minY() : 0) - stripFrame.height() + 2;
            strip->view()->setFrame(stripFrame);
        }
    }
    // The host lays out last, in every case, so that it works with the constant and the strip
    // frame set above.
    objc::send(headerView, "CVlayout");
}

// Serialises installing and uninstalling; the methods themselves do not take it.
std::mutex gLock;
CVProviderInstallation gMessageView, gHeaderController, gHeaderView;

}  // namespace

std::shared_ptr<HeaderTagViewController> CVHeaderTagViewControllerOf(objc::Object* headerViewController) {
    if (!headerViewController) return nullptr;
    auto kept = objc::associatedValue<StripRef>(headerViewController, stripKey());
    return kept ? *kept : nullptr;
}

objc::Class MessageViewController_CVClass() {
    using O = objc::Object;
    // A function-local static, so the class is built and registered on the first call and later
    // calls return the same one.
    static objc::Class cls =
        CVAddHeaderTagButtonMethods(
            objc::ClassBuilder("MessageViewController_CV", CVSwizzle::cls())
                .method("CVsetRepresentedObject:", [](O* self, ObjectRef item) { setRepresentedObject(self, item); })
                .method("CVawakeFromNib",
                        [](O* self) {
                            // The host's method goes first, and the header controller and view are
                            // asked for only after it.
                            objc::send(self, "CVawakeFromNib");
                            // Below 10.10 the layout asks the header view for its viewController
                            // and needs no way back stored here.
                            if (CV_OSVersion() < 10) return;
                            auto header = headerControllerOf(self);
                            auto view = objc::respondsToSelector(self, "headerView")
                                            ? objc::send<ViewRef>(self, "headerView")
                                            : nullptr;
                            if (header && view)
                                objc::objc_setAssociatedObject(view.get(), headerControllerKey(),
                                                               std::weak_ptr<objc::Object>(header));
                        })
                .method("CVdealloc",
                        [](O* self) {
                            // The mark must stand before the host's dealloc runs, since that may
                            // still set the represented object, and setRepresentedObject then has
                            // to pass straight through.
                            objc::objc_setAssociatedObject(self, deallocatingKey(), true);
                            stopObserving(self);
                            objc::send(self, "CVdealloc");
                        })
                .method("viewDidAppear", [](O* self) { startObserving(self); })
                .method("viewWillDisappear", [](O* self) { stopObserving(self); })
                .method("prepareHeaderTagViewForMessage:",
                        [](O* self, mail::MessageRef message) { prepareHeaderTagView(self, message); })
                .method("setTagDataForMessage:",
                        [](O* self, mail::MessageRef message) { return setTagDataForMessage(self, message); })
                .method("cvMessageFlagsDidChange:", [](O* self, ns::Notification n) { handleNotice(self, n, false); })
                .method("tagsDidChange:", [](O* self, ns::Notification n) { handleNotice(self, n, true); })
                .protocol("MessageViewController_CV_10_9_MIN",
                          {"-CVawakeFromNib", "-CVsetRepresentedObject:", "-CVdealloc"}))
            .registerClass();
    return cls;
}

objc::Class HeaderViewController_CVClass() {
    using O = objc::Object;
    static objc::Class cls =
        objc::ClassBuilder("HeaderViewController_CV", CVSwizzle::cls())
            .method("tagViewController", [](O* self) { return CVHeaderTagViewControllerOf(self); })
            .method("setTagViewController:",
                    [](O* self, StripRef strip) {
                        // The header's old strip leaves it, even while someone else still holds it.
                        if (auto old = CVHeaderTagViewControllerOf(self); old && old != strip) old->removeViews();
                        objc::objc_setAssociatedObject(self, stripKey(), strip);
                    })
            .method("CVdealloc",
                    [](O* self) {
                        // The view's way back is cleared first, so a layout during the teardown
                        // finds no controller and leaves the strip alone.
                        if (auto view = objc::send<ViewRef>(self, "view"))
                            objc::objc_setAssociatedObject(view.get(), headerControllerKey(),
                                                           std::weak_ptr<objc::Object>());
                        objc::objc_setAssociatedObject(self, stripKey(), StripRef());
                        objc::send(self, "CVdealloc");
                    })
            .method("CV_displayStringForHeaderKey:",
                    [](O* self, std::string key) {
                        // The host's text is fetched first because it is the answer for other keys
                        // and the source of the attributes below.
                        auto shown = objc::send<appkit::AttributedString>(self, "CV_displayStringForHeaderKey:", key);
                        if (key != "subject" || !CVDefaults::sharedDefaults().boolForKey("showMessageIDsInSubject"))
                            return shown;
                        auto message = objc::send<mail::MessageRef>(self, "representedObject");
                        if (!message) return shown;
                        // The new subject takes the look of the first run of the host's text; if
                        // that text is empty, default attributes are used.
                        appkit::TextAttributes attributes;
                        if (!shown.runs().empty()) attributes = shown.runs().front().attributes;
                        const std::string id = objc::respondsToSelector(message.get(), "messageID")
                                                   ? objc::send<std::string>(message, "messageID")
                                                   : message->messageIDHeader();
                        // With the ID 42 and the subject Lunch this shows [42] Lunch, with one set
                        // of attributes over the whole string.
                        return appkit::AttributedString("[" + id + "] " + message->subject(), attributes);
                    })
            .protocol("HeaderViewController_CV_10_9_MIN", {"-CVdealloc"})
            .protocol("HeaderViewController_CV_10_9", {"-CV_displayStringForHeaderKey:"})
            .registerClass();
    return cls;
}

objc::Class HeaderView_CVClass() {
    static objc::Class cls =
        objc::ClassBuilder("HeaderView_CV", CVSwizzle::cls())
            .method("CVlayout", [](objc::Object* self) { layoutHeader(dynamic_cast<appkit::View*>(self)); })
            .protocol("HeaderView_CV_10_9_MIN", {"-CVlayout"})
            .registerClass();
    return cls;
}

void CVInstallHeaderStripHooks() {
    std::lock_guard guard(gLock);
    // The first provider stands for all three, since they are installed and removed together under
    // the lock.
    if (gMessageView.installed()) return;
    gMessageView.install(MessageViewController_CVClass(), CVclassFromName("MessageViewController"));
    gHeaderController.install(HeaderViewController_CVClass(), CVclassFromName("HeaderViewController"));
    gHeaderView.install(HeaderView_CVClass(), CVclassFromName("HeaderView"));
}

void CVUninstallHeaderStripHooks() {
    std::lock_guard guard(gLock);
    // Removal goes in the reverse order of installation, so the layout stops using the strip
    // before the controllers lose their methods.
    gHeaderView.uninstall();
    gHeaderController.uninstall();
    gMessageView.uninstall();
}
