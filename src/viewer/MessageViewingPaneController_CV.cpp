/*
 * Lets a person tag several selected messages at once from the placeholder that the pane shows for
 * a multiple selection. The selection update keeps the messages and puts a button on the
 * placeholder. The button slides the placeholder up, merges the messages' tags into one dictionary
 * and opens the tagging window with it. When the window closes with a save, applyClose writes the
 * differences to the messages kept at that moment; in either case the placeholder slides back. The
 * kept messages, window controller, delegate and container are associated with the pane
 * controller, the button and its frame watch with the placeholder.
 */
#include "src/viewer/MessageViewingPaneController_CV.h"

#include <algorithm>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "platform/appkit/Animation.h"
#include "platform/appkit/Button.h"
#include "platform/appkit/View.h"
#include "platform/appkit/ViewAnimation.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/foundation/RunLoop.h"
#include "platform/runtime/ClassBuilder.h"
#include "platform/runtime/Send.h"
#include "src/foundation/bridging/CVClassLookup.h"
#include "src/foundation/bridging/CVProviderInstallation.h"
#include "src/foundation/bridging/CVSwizzle.h"
#include "src/foundation/settings/CVBuildInfo.h"
#include "src/foundation/settings/CVColorUtilities.h"
#include "src/foundation/settings/CVLogger.h"
#include "src/foundation/settings/CVPluginBundle.h"
#include "src/foundation/ui/CVViewCategories.h"
#include "src/tagdata/CVTagDisplay.h"
#include "src/tagdata/CVTagKeys.h"
#include "src/tagdata/CorvaneData.h"
#include "src/tagwindow/CVTaggingWindowClasses.h"
#include "src/tagwindow/CVWindowItems.h"
#include "src/tagwindow/CorvaneController.h"
#include "src/viewer/CVViewerTagWindow.h"
#include "src/viewer/ui/CVColourBackgroundView.h"

namespace {

using ObjectRef = std::shared_ptr<objc::Object>;
using ViewRef = std::shared_ptr<appkit::View>;
using Identifiers = std::vector<std::string>;
using Items = std::vector<ObjectRef>;

const void* selectedKey() { return objc::sel_registerName("CorvaneMultipleSelectedMessages"); }
const void* controllerKey() { return objc::sel_registerName("quenbry.corvaneController"); }
const void* hostKey() { return objc::sel_registerName("quenbry.corvaneControllerHost"); }
const void* buttonKey() { return objc::sel_registerName("tagButton"); }
const void* frameWatchKey() { return objc::sel_registerName("quenbry.Corvane.placeholderFrameWatch"); }
const void* containerKey() { return objc::sel_registerName("quenbry.Corvane.placeholderContainer"); }

// Used both for the animation and for the timer that removes the container, so that the container
// goes when the slide ends.
constexpr double kSlideSeconds = 0.3;

// No value means that fewer than two items are selected, which differs from an empty list: several
// items can be selected without one usable message among them.
std::optional<mail::MessageList> keptMessages(objc::Object* pane) {
    return objc::associatedValue<mail::MessageList>(pane, selectedKey());
}

ViewRef paneView(objc::Object* pane) { return objc::send<ViewRef>(pane, "messageViewingPane"); }

ViewRef placeholderOf(objc::Object* pane) {
    auto view = paneView(pane);
    return view ? objc::send<ViewRef>(view, "_selectionPlaceholderView") : nullptr;
}

std::shared_ptr<appkit::Button> buttonOf(objc::Object* placeholder) {
    auto kept = objc::associatedValue<std::shared_ptr<appkit::Button>>(placeholder, buttonKey());
    return kept ? *kept : nullptr;
}

// False for a null object and also when the host has no class of that name.
bool isKindOfHostClass(const objc::Object* object, const char* name) {
    objc::Class cls = object ? CVclassFromName(name) : nullptr;
    return cls && objc::class_isSubclassOf(objc::object_getClass(object), cls);
}

// ---- The window's host on the pane's behalf ---------------------------------------------------------

void applyClose(objc::Object* pane, CorvaneController& controller);
void slidePlaceholderBack(objc::Object* pane);

class PaneTagHost : public CorvaneControllerDelegate {
public:
    // The pane holds this object through an association, so a strong reference back would be a
    // cycle.
    explicit PaneTagHost(objc::Object* pane) : pane_(pane->weak_from_this()) {}
    // Live edits are ignored: only a close with save writes.
    void corvaneControllerDidChangeTagDictionary(CorvaneController&, const ns::Dictionary&) override {}
    std::optional<Identifiers> panelItemIdentifiers() override { return Identifiers{}; }
    std::optional<Identifiers> windowItemIdentifiers() override {
        Identifiers ids;
        // The usual items in their usual order, without the calendar. The keyword item is swapped
        // for one that reports added and removed titles, because messages with different keyword
        // sets cannot share one full list.
        for (auto id : CVWindowItems::windowItemIdentifiers()) {
            if (id == kCVCalendarIdentifier) continue;
            if (id == kCVKeywordIdentifier) id = kCVMultiMessageKeywordIdentifier;
            ids.push_back(id);
        }
        return ids;
    }
    void tagsControllerDidCloseTagWindow(CorvaneController& controller, int64_t returnCode) override {
        // Any code but 0 counts as a save and goes on to the form without a code.
        if (returnCode != 0) {
            tagsControllerDidCloseTagWindow(controller);
            return;
        }
        // Escape writes nothing, and the placeholder comes back all the same.
        if (auto pane = pane_.lock()) slidePlaceholderBack(pane.get());
    }
    void tagsControllerDidCloseTagWindow(CorvaneController& controller) override {
        // The pane may be gone before its window closes; then there is neither a selection to
        // write to nor a placeholder to move.
        auto pane = pane_.lock();
        if (!pane) return;
        applyClose(pane.get(), controller);
        slidePlaceholderBack(pane.get());
    }

private:
    std::weak_ptr<objc::Object> pane_;
};

// One delegate per pane, made on first use and kept alive by the association.
std::shared_ptr<PaneTagHost> tagHostOf(objc::Object* pane) {
    auto host = objc::associatedValue<std::shared_ptr<PaneTagHost>>(pane, hostKey());
    if (host && *host) return *host;
    auto made = std::make_shared<PaneTagHost>(pane);
    objc::objc_setAssociatedObject(pane, hostKey(), made);
    return made;
}

std::shared_ptr<CorvaneController> controllerOf(objc::Object* pane) {
    if (auto kept = CVPaneTagController(pane)) return kept;
    // The window classes have to be registered before the first controller is made.
    CVRegisterTaggingWindowClasses();
    auto made = CorvaneController::make(tagHostOf(pane));
    objc::objc_setAssociatedObject(pane, controllerKey(), made);
    return made;
}

// ---- Selection display and the button ----------------------------------------------------------------

mail::MessageList messagesOfItems(const Items& items) {
    // A thread is replaced by its members and items of other classes are left out. A selection of
    // one message and one thread of three gives four messages.
    mail::MessageList out;
    for (const auto& item : items) {
        if (isKindOfHostClass(item.get(), "MFLibraryMessage")) {
            out.push_back(std::dynamic_pointer_cast<mail::MCMessage>(item));
        } else if (isKindOfHostClass(item.get(), "MFMessageThread")) {
            for (const auto& member : objc::send<mail::MessageList>(item, "cvOrderedMessages")) out.push_back(member);
        }
    }
    return out;
}

void placeButton(objc::Object* placeholder) {
    auto view = dynamic_cast<appkit::View*>(placeholder);
    auto button = buttonOf(placeholder);
    if (!view || !button) return;
    const appkit::Rect b = view->bounds();
    // Only y is computed here; x is left to the autoresizing margins set when the button was made.
    button->setFrameOrigin({button->frame().origin.x, CVPlaceholderButtonY(b.origin.y, b.size.height)});
}

// The placeholder watches its own frame for as long as it lives: the registration is kept with it.
void watchFrame(const ViewRef& placeholder) {
    // A view posts frame changes only while this is on, and the button's position depends on them.
    placeholder->setPostsFrameChangedNotifications(true);
    auto& center = ns::NotificationCenter::defaultCenter();
    // The registration is stored on the placeholder itself, so its block must not hold the
    // placeholder strongly.
    std::weak_ptr<appkit::View> weak = placeholder;
    auto token = center.addObserver(
        appkit::ViewFrameDidChangeNotification,
        [weak](const ns::Notification& note) {
            if (auto view = weak.lock()) objc::send(view, "frameDidChange:", note);
        },
        static_cast<const void*>(placeholder.get()));
    objc::objc_setAssociatedObject(placeholder.get(), frameWatchKey(),
                                   std::make_shared<ns::ScopedObserver>(center, token));
}

void updateSelectionDisplay(objc::Object* self, const Items& items) {
    // The test counts items, not messages: a single selected thread clears the kept list even if
    // it has many members.
    if (items.size() > 1)
        objc::objc_setAssociatedObject(self, selectedKey(), messagesOfItems(items));
    else
        objc::objc_setAssociatedObject(self, selectedKey(), std::any());
    // The host updates its display first; the placeholder is looked up afterwards.
    objc::send(self, "CVupdateSelectionDisplayWithMessages:", items);
    auto placeholder = placeholderOf(self);
    if (!placeholder) return;
    auto button = objc::send<std::shared_ptr<appkit::Button>>(placeholder, "corvaneButton");
    if (items.size() < 2) {
        if (button) button->setHidden(true);
        return;
    }
    // The button is made once per placeholder and only shown or hidden after that.
    if (button) {
        button->setHidden(false);
        return;
    }
    const appkit::Rect b = paneView(self)->bounds();
    button = appkit::Button::make(appkit::ButtonType::MomentaryPushIn,
                                  CVPluginLocalizedString("Tag Messages", "CorvaneStrings"), 0, self, "tagMessages:");
    // Textured rounded, which the toolkit's enumeration does not name.
    button->setBezelStyle(static_cast<appkit::BezelStyle>(11));
    button->setAutoresizingMask(appkit::ViewMinXMargin | appkit::ViewMaxXMargin);
    // The button is 120 wide, so half of that is taken off the middle. A pane of 800 by 600 at the
    // origin gives x = 340 and y = 300 + 100 = 400; at a height of 700 the sum 450 is cut to 425.
    button->setFrame(appkit::makeRect(b.origin.x + b.size.width / 2 - 60,
                                      std::min(b.origin.y + b.size.height / 2 + 100, 425.0), 120, 40));
    placeholder->addSubview(button);
    // Stored before the watch starts, because placeButton does nothing while the placeholder has
    // no button.
    objc::send(placeholder, "setCorvaneButton:", button);
    watchFrame(placeholder);
    button->setHidden(false);
}

// ---- Opening ------------------------------------------------------------------------------------------

void animateFrame(const ViewRef& view, appkit::Rect to) {
    auto animation = std::make_shared<appkit::ViewAnimation>(
        std::vector<appkit::ViewAnimationEntry>{{.target = view, .startFrame = {}, .endFrame = to, .effect = {}}});
    animation->setDuration(kSlideSeconds);
    // The call returns at once, so the tagging window can open while the placeholder is still
    // moving.
    animation->setAnimationBlockingMode(appkit::AnimationBlockingMode::Nonblocking);
    animation->startAnimation();
}

void tagMessagesWithIdentifiers(objc::Object* self, const mail::MessageList& messages, const Identifiers& ids,
                                const ViewRef& sender) {
    auto pane = paneView(self);
    auto placeholder = placeholderOf(self);
    // The pane's first subview supplies the frame for the container and the window's position, so
    // without one there is nothing to open against.
    if (!pane || !placeholder || pane->subviews().empty()) return;
    ViewRef first = pane->subviews().front();
    const appkit::Rect frame = first->frame();
    // Already slid up (a second opening while the first is still up): the container stays.
    auto kept = objc::associatedValue<std::shared_ptr<CVColourBackgroundView>>(self, containerKey());
    // A container is needed when there is none or when the placeholder has since been put
    // elsewhere.
    if (!kept || !*kept || placeholder->superview() != *kept) {
        auto container = CVColourBackgroundView::make(frame);
        container->setBackgroundColor(appkit::Color::calibratedWhite(1.0));
        // The container is placed next to the placeholder in the same parent before the
        // placeholder moves into it, and so takes over its place.
        if (auto above = placeholder->superview()) above->addSubview(container, false, placeholder.get());
        container->addSubview(placeholder);
        objc::objc_setAssociatedObject(self, containerKey(), container);
        // In a frame 600 high the placeholder ends at y = 370 with a height of 250. It reaches
        // 620, which is 20 beyond the container, and leaves the space below 370 white.
        animateFrame(placeholder, appkit::makeRect(frame.origin.x, frame.size.height - 230, frame.size.width, 250));
    }
    std::vector<ns::Dictionary> dictionaries;
    for (const auto& m : messages) dictionaries.push_back(objc::send<ns::Dictionary>(m, "corvaneDictionary"));
    auto controller = controllerOf(self);
    // Message details describe one message, so they are passed on only when exactly one is being
    // tagged.
    if (messages.size() == 1 && objc::respondsToSelector(messages.front(), "_CVmessageInfoDictionary"))
        controller->setMessageDetails(
            ns::Array{ns::Value(objc::send<ns::Dictionary>(messages.front(), "_CVmessageInfoDictionary"))});
    // This merged dictionary is also what applyClose later reads back as the initial state to find
    // what was removed.
    controller->setInitialTags(CVMergedPaneTagDictionary(dictionaries));
    const appkit::Rect screen = CVconvertRectToScreen(*pane->subviews().front(), frame);
    // An empty list of identifiers, which the button's action passes, asks for the full window.
    if (ids.empty())
        controller->popupFullWindowFromSender(sender, screen);
    else
        controller->popupWindowForIdentifiers(ids, sender, screen);
}

void closeOpenWindow(objc::Object* self) {
    // Asks for an existing controller only, so that nothing is created just to be closed.
    if (auto controller = CVPaneTagController(self); controller && controller->isPopupWindowVisible())
        controller->closePopupWindow();
}

void tagMessagesForIdentifiers(objc::Object* self, const Identifiers& ids) {
    closeOpenWindow(self);
    const auto messages = keptMessages(self);
    // Unlike the button's action, which goes on with an empty list, this way in stops when no
    // messages are kept.
    if (!messages || messages->empty()) return;
    auto placeholder = placeholderOf(self);
    ViewRef button = placeholder ? ViewRef(buttonOf(placeholder.get())) : nullptr;
    objc::send(self, "tagMessages:identifiers:fromSender:", *messages, ids, button);
}

void tagMessagesAction(objc::Object* self, objc::Object* sender) {
    closeOpenWindow(self);
    ViewRef view;
    // A sender that is not a view leaves the view null, and the window is then opened without one.
    if (auto asView = dynamic_cast<appkit::View*>(sender))
        view = std::static_pointer_cast<appkit::View>(asView->shared_from_this());
    objc::send(self, "tagMessages:identifiers:fromSender:", keptMessages(self).value_or(mail::MessageList{}),
               Identifiers{}, view);
}

// ---- Closing --------------------------------------------------------------------------------------------

CorvaneDataRef recordOf(const mail::MessageRef& m) {
    // Null for a message without a tag record; applyClose skips such a message and goes on with
    // the next.
    return objc::respondsToSelector(m, "corvaneData") ? objc::send<CorvaneDataRef>(m, "corvaneData") : nullptr;
}

// A value that is not an array gives no titles, and entries that are not strings are passed over.
std::vector<std::string> titlesOf(const ns::Value& value) {
    std::vector<std::string> out;
    if (value.isArray())
        for (const auto& title : value.asArray())
            if (title.isString()) out.push_back(title.asString());
    return out;
}

void applyClose(objc::Object* pane, CorvaneController& controller) {
    ns::Dictionary current = controller.currentTagDictionary();
    const ns::Dictionary& initial = controller.initialTagDictionary();
    // An emptied window is the user's clear-all; a window that merely carries no keyword list (its
    // keyword item reports additions and removals only) is not.
    const bool clearAll = current.empty() && !initial.empty();
    // A key that was there at the start and is missing now was removed by the user, so it is set
    // to null for writing. With a colour and a note at the start and only the colour left, the
    // note becomes null. The clear-all test has to come before this loop, which fills an empty
    // dictionary.
    for (const auto& [key, value] : initial)
        if (!current.count(key)) current[key] = ns::Value();
    // The targets are the messages kept now, at closing, not a list remembered from the opening.
    const mail::MessageList targets = keptMessages(pane).value_or(mail::MessageList{});
    if (CVgitBranch() == std::optional<std::string>("bugs/1199")) {
        std::string ids;
        for (const auto& m : targets) ids += (ids.empty() ? "" : ", ") + m->messageID();
        CVLogAlways("Tag Window did close currentTags: %s\n\t\tMessages to be tagged: %s",
                    ns::Value(current).description().c_str(), ids.c_str());
    }
    // Unset means that the window reported nothing on keywords, and unset for both leaves each
    // message's keywords untouched. A reported but empty list still counts as a report.
    std::optional<std::vector<std::string>> removed, added;
    if (auto it = current.find(kCVMultiMessagesRemovedKeywords); it != current.end()) removed = titlesOf(it->second);
    if (auto it = current.find(kCVMultiMessagesAddedKeywords); it != current.end()) added = titlesOf(it->second);
    current.erase(kCVMultiMessagesRemovedKeywords);
    current.erase(kCVMultiMessagesAddedKeywords);
    // Without this the loop below would write the keyword list too: the null filled in above would
    // wipe every message's keywords, and a merged list would give all messages the same ones.
    current.erase(kCVKeywordDataKey);
    const bool append = current.count(kCVAppendNoteKey) && current.at(kCVAppendNoteKey).boolValue();
    for (const auto& m : targets) {
        auto record = recordOf(m);
        if (!m || !record) continue;
        std::vector<std::string> keywords;
        // Read before the record is changed below, so the additions and removals start from the
        // message's own list.
        if (removed || added) keywords = objc::send<std::vector<std::string>>(m, "corvaneKeywords");
        if (clearAll) {
            // Clearing replaces the whole record with an empty dictionary and saves it, instead of
            // writing null key by key.
            objc::send(m, "setCorvaneDataFromDictionary:", ns::Dictionary{});
            objc::send(m, "saveToStoreIncludingGmailStores:", true);
        } else {
            for (const auto& [key, value] : current) {
                // The marker for multiple values is still there when the messages differed and the
                // user left the field alone. Skipping it lets a red and a blue message keep their
                // colours. The append flag is an instruction, not a tag, so it is not stored.
                if (CorvaneData::isMultiple(value) || key == kCVAppendNoteKey) continue;
                if (key == kCVNoteDataKey && append && value.isString()) {
                    // Appending uses each message's own note, so different notes stay different.
                    // Call followed by the typed text " back" gives Call back; no separator is
                    // added, and a missing note counts as empty.
                    const auto note = objc::send<std::optional<std::string>>(m, "corvaneAnnotation");
                    record->setTagData(ns::Value(note.value_or("") + value.asString()), key);
                    continue;
                }
                record->setTagData(value.isNull() ? ns::Value() : value, key);
            }
        }
        if (removed || added) {
            // Removals come before additions, so a title in both lists ends up present. With work
            // and home kept, home removed and trip added, the result is work, trip.
            for (const auto& title : removed.value_or(std::vector<std::string>{}))
                keywords.erase(std::remove(keywords.begin(), keywords.end(), title), keywords.end());
            for (const auto& title : added.value_or(std::vector<std::string>{}))
                if (std::find(keywords.begin(), keywords.end(), title) == keywords.end()) keywords.push_back(title);
            objc::send(m, "setCorvaneKeywords:", keywords);
        }
        // Only messages that can show a background colour go on from here; their tags are already
        // written.
        if (!objc::respondsToSelector(m, "_CVsetBackgroundToColor:")) continue;
        auto colour = current.find(kCVColorDataKey);
        // A colour that was there at the start and is now missing or null clears the background. A
        // value that is neither null nor a string changes nothing.
        if ((colour == current.end() || colour->second.isNull()) && initial.count(kCVColorDataKey))
            objc::send(m, "_CVsetBackgroundToColor:", std::optional<ns::Color>());
        else if (colour != current.end() && colour->second.isString())
            objc::send(m, "_CVsetBackgroundToColor:", colorFromCVColorString(colour->second.asString()));
    }
}

// The placeholder leaves its white container and grows back over the pane.
void slidePlaceholderBack(objc::Object* self) {
    auto kept = objc::associatedValue<std::shared_ptr<CVColourBackgroundView>>(self, containerKey());
    auto container = kept ? *kept : nullptr;
    // Forgotten before the checks and the animation, so a window opened during the slide back gets
    // a container of its own.
    objc::objc_setAssociatedObject(self, containerKey(), std::any());
    auto pane = paneView(self);
    auto placeholder = placeholderOf(self);
    // Nothing to undo when the placeholder is not inside the container.
    if (!container || !pane || !placeholder || placeholder->superview() != container) return;
    // Drawing is held back while the placeholder changes parents, so that the pane is not shown
    // for a moment without it.
    appkit::disableScreenUpdates();
    placeholder->removeFromSuperview();
    placeholder->setFrameOrigin({0, 0});
    pane->addSubview(placeholder, true, container.get());
    appkit::enableScreenUpdates();
    animateFrame(placeholder, pane->bounds());
    std::weak_ptr<appkit::View> weak = container;
    // The container stays behind the growing placeholder until the slide is over. The weak
    // reference makes the timer harmless if the container has gone by then.
    ns::RunLoop::main().addTimer(kSlideSeconds, false, [weak] {
        if (auto gone = weak.lock()) gone->removeFromSuperview();
    });
}

std::mutex gLock;
CVProviderInstallation gPane, gPlaceholder;

}  // namespace

// The distance from the middle grows with the height h, in pieces that meet at 235 (10), 250 (40)
// and 325 (100). From origin 0, h = 240 gives offset 40 - 20 = 20 and y = 120 + 20 + 10 = 150; h =
// 300 gives offset 40 + 40 = 80 and y = 240.
double CVPlaceholderButtonY(double originY, double h) {
    double offset;
    if (h < 235)
        offset = 10;
    else if (h < 250)
        offset = 40 - 2 * (250 - h);
    else if (h < 325)
        offset = 40 + (h - 250) / 75 * 60;
    else
        offset = 100;
    // The cap takes effect from a height of 630 at origin 0, where 315 + 100 + 10 reaches 425.
    return std::min(originY + h / 2 + offset + 10, 425.0);
}

// A value stays only if every message has the same one; otherwise the key gets the marker for
// multiple values. Keywords are the exception and are united. No dictionaries give an empty
// result, and a single one is returned as it is.
ns::Dictionary CVMergedPaneTagDictionary(const std::vector<ns::Dictionary>& dictionaries) {
    ns::Dictionary merged;
    for (size_t i = 0; i < dictionaries.size(); ++i) {
        std::set<std::string> unseen;
        // Starts as all keys merged so far; what is left after this message's keys are struck out
        // is missing from this message.
        for (const auto& entry : merged) unseen.insert(entry.first);
        for (const auto& [key, value] : dictionaries[i]) {
            unseen.erase(key);
            if (i == 0) {
                merged[key] = value;
            } else if (key == kCVKeywordDataKey) {
                // The union keeps the order of first appearance: a, b and then b, c give a, b, c.
                ns::Array keywords = merged.count(key) && merged[key].isArray() ? merged[key].asArray() : ns::Array{};
                if (value.isArray())
                    for (const auto& title : value.asArray())
                        if (std::find(keywords.begin(), keywords.end(), title) == keywords.end())
                            keywords.push_back(title);
                merged[key] = ns::Value(keywords);
            } else if (auto it = merged.find(key); it == merged.end() || it->second != value) {
                merged[key] = CorvaneData::multiple();
            }
        }
        // If the first message has a note and the second has none, the note becomes the marker.
        // Keywords missing from one message do not spoil the union.
        for (const auto& key : unseen)
            if (key != kCVKeywordDataKey) merged[key] = CorvaneData::multiple();
    }
    return merged;
}

// Does not create a controller, so null is the normal answer until a tagging window has been asked
// for; a null pane gives null as well.
std::shared_ptr<CorvaneController> CVPaneTagController(objc::Object* pane) {
    auto kept = pane ? objc::associatedValue<std::shared_ptr<CorvaneController>>(pane, controllerKey()) : std::nullopt;
    return kept ? *kept : nullptr;
}

objc::Class MessageViewingPaneController_CVClass() {
    using O = objc::Object;
    // The sends between the functions above go through these selectors, so a renamed method here
    // needs the same change at its callers.
    static objc::Class cls =
        objc::ClassBuilder("MessageViewingPaneController_CV", CVSwizzle::cls())
            .method("CVupdateSelectionDisplayWithMessages:",
                    [](O* self, Items items) { updateSelectionDisplay(self, items); })
            .method("tagMessages:", [](O* self, O* sender) { tagMessagesAction(self, sender); })
            .method("tagMessagesForIdentifiers:",
                    [](O* self, Identifiers ids) { tagMessagesForIdentifiers(self, ids); })
            .method("tagMessages:identifiers:fromSender:",
                    [](O* self, mail::MessageList messages, Identifiers ids, ViewRef sender) {
                        tagMessagesWithIdentifiers(self, messages, ids, sender);
                    })
            .method("corvaneController", [](O* self) { return controllerOf(self); })
            .protocol("MessageViewingPaneController_CV_10_8_MAX", {"-CVupdateSelectionDisplayWithMessages:"})
            .registerClass();
    return cls;
}

objc::Class MultiSelectionPlaceholderView_CVClass() {
    using O = objc::Object;
    // The pane's code sends these three messages to the placeholder, so it relies on this provider
    // being installed on the placeholder's class.
    static objc::Class cls = objc::ClassBuilder("MultiSelectionPlaceholderView_CV", CVSwizzle::cls())
                                 .method("frameDidChange:", [](O* self, ns::Notification) { placeButton(self); })
                                 .method("corvaneButton", [](O* self) { return buttonOf(self); })
                                 .method("setCorvaneButton:",
                                         [](O* self, std::shared_ptr<appkit::Button> button) {
                                             objc::objc_setAssociatedObject(self, buttonKey(), std::move(button));
                                         })
                                 .protocol("MultiSelectionPlaceholderView_CV_10_8_MAX", {})
                                 .registerClass();
    return cls;
}

void CVInstallMultiSelectionHooks() {
    std::lock_guard guard(gLock);
    // The pane's provider stands for both, which are installed and removed together.
    if (gPane.installed()) return;
    gPane.install(MessageViewingPaneController_CVClass(), CVclassFromName("MessageViewingPaneController"));
    gPlaceholder.install(MultiSelectionPlaceholderView_CVClass(), CVclassFromName("MultiSelectionPlaceholderView"));
}

void CVUninstallMultiSelectionHooks() {
    std::lock_guard guard(gLock);
    // Taken off in the reverse order of installation.
    gPlaceholder.uninstall();
    gPane.uninstall();
}
