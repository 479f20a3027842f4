/*
 * Edits a note and its show-as-subject flag in the tagging window and shows the note read-only in
 * a pane. setTagData fills note_ and showAsSubject_, the two configure methods copy them into the
 * views, and tagData turns them back into tags. Typing runs the text view's didChangeText
 * callback, which updates note_ and then lets the row grow or shrink with the text. With several
 * messages, a pop-up chooses between replacing and appending, and an untouched note is reported
 * with the multiple marker so that the messages keep their own.
 */
#include "src/tagwindow/CVNoteController.h"

#include <algorithm>

#include "platform/appkit/GraphicsContext.h"
#include "platform/appkit/PopUpButton.h"
#include "platform/appkit/TextField.h"
#include "platform/runtime/ClassBuilder.h"
#include "platform/runtime/Send.h"
#include "src/foundation/settings/CVDefaults.h"
#include "src/foundation/settings/CVPluginBundle.h"
#include "src/tagdata/CorvaneData.h"
#include "src/tagdata/ui/CVTagDisplay+Menus.h"
#include "src/tagwindow/CVPopUpTaggingWindowController.h"
#include "src/tagwindow/CVWindowItems.h"

namespace {
// The pop-up item's tag and the test in appendSelected both use this value, so the choice doesn't
// depend on the localized title.
constexpr int64_t kAppendTag = 2;
// Limits for the text's height in points; longer text scrolls. The pane has a maximum but no
// minimum.
constexpr double kMinTextHeight = 18, kMaxTextHeight = 140, kMaxPaneTextHeight = 110;

// Walks up from the view's parent and returns the nearest scroll view, or null if there is none.
std::shared_ptr<appkit::ScrollView> enclosingScrollView(const appkit::View& view) {
    for (auto v = view.superview(); v; v = v->superview())
        if (auto scroll = std::dynamic_pointer_cast<appkit::ScrollView>(v)) return scroll;
    return nullptr;
}

std::shared_ptr<CVNoteTextView> makeNoteText(CVNoteController& item, const std::shared_ptr<CVNoteSubview>& view,
                                             appkit::Rect scrollFrame, const std::string& identifier) {
    auto scroll = CVFocusingScrollView::make(scrollFrame);
    scroll->setHasVerticalScroller(true);
    auto text = CVNoteTextView::make(appkit::makeRect(0, 0, scrollFrame.width(), scrollFrame.height()));
    text->setIdentifier(identifier);
    // The text isn't editable until it gains the focus; CVNoteTextView switches that on and off
    // itself.
    text->setEditable(false);
    text->setNoteDelegate(std::static_pointer_cast<CVNoteController>(item.shared_from_this()));
    scroll->setDocumentView(text);
    view->addSubview(scroll);
    return text;
}

// "NoteViews.nib": the window item view (switch, replace/append pop-up, note text bound to
// `note`) and the pane item view (a header tagged 50, a field and a read-only text).
std::vector<std::shared_ptr<objc::Object>> buildNoteViews(objc::Object& owner) {
    auto& item = dynamic_cast<CVNoteController&>(owner);
    auto self = std::static_pointer_cast<CVNoteController>(item.shared_from_this());
    // The controller holds the text view, and the text view holds the callback set below. A strong
    // pointer in the callback would close that circle and keep both alive.
    std::weak_ptr<CVNoteController> weak = self;

    // The text beside the title; the switch and the replace/append pop-up in the part below it
    // that the disclosure button shows and hides.
    auto window = CVNoteSubview::make(appkit::makeRect(0, 0, 320, 53));
    auto disclosure = appkit::Button::make(appkit::ButtonType::Switch, "", 0, &item, "toggleExpandedView:");
    disclosure->setFrame(appkit::makeRect(6, 7, 12, 12));
    disclosure->setIdentifier("noteDisclosure");
    disclosure->setState(appkit::ControlState::On);
    window->addSubview(disclosure);
    auto title = appkit::TextField::make(CVWindowItems::localizedLabelForIdentifier("Notes"), false, 1);
    title->setFrame(appkit::makeRect(20, 5, 68, 17));
    title->setBezeled(false);
    title->setDrawsBackground(false);
    window->addSubview(title);
    auto text = makeNoteText(item, window, appkit::makeRect(90, 5, 222, 18), "note");
    auto expanded = appkit::View::make(appkit::makeRect(0, 25, 320, 24));
    expanded->setFlipped(true);
    auto toggle = appkit::Button::make(appkit::ButtonType::Switch, CVPluginLocalizedString("Show as Subject"));
    toggle->setFrame(appkit::makeRect(90, 4, 120, 17));
    // A small control, so that its title fits beside the pop-up.
    toggle->setFont(appkit::Font::systemFontOfSize(appkit::Font::smallSystemFontSize()));
    toggle->setIdentifier("showAsSubject");
    toggle->setTarget(&item);
    toggle->setAction("showAsSubjectChanged:");
    expanded->addSubview(toggle);
    auto choice = appkit::PopUpButton::make(appkit::makeRect(212, 1, 100, 22));
    choice->setIdentifier("replaceAppend");
    choice->addItem(CVPluginLocalizedString("Replace"), 1);
    choice->addItem(CVPluginLocalizedString("Append"), kAppendTag);
    // Replace or append matters just for several messages, so configureWindowItem shows the pop-up
    // in that case.
    choice->setHidden(true);
    expanded->addSubview(choice);
    window->addSubview(expanded);
    // The raw text pointer stays valid because the text view itself owns this callback. The note
    // is stored before the layout runs. Deleting all the text stores an empty string rather than
    // no note, and plainTagData treats the two alike.
    text->didChangeText = [weak, raw = text.get()] {
        auto owner = weak.lock();
        if (!owner) return;
        owner->setNote(raw->string());
        owner->textDidChange(*raw);
    };
    window->setFirstKeyView(text);
    window->setLastKeyView(toggle);
    text->setNextKeyView(toggle);

    auto pane = CVNoteSubview::make(appkit::makeRect(0, 0, 220, 60));
    auto header = appkit::View::make(appkit::makeRect(0, 0, 220, 20));
    // tileView finds the header by this tag to add its height to the pane's.
    header->setTag(50);
    pane->addSubview(header);
    auto paneField = appkit::TextField::make("", false);
    paneField->setFrame(appkit::makeRect(4, 2, 200, 16));
    paneField->setHidden(true);
    pane->addSubview(paneField);
    auto paneText = makeNoteText(item, pane, appkit::makeRect(4, 22, 212, 20), "paneNote");

    item.windowItemView = window;
    item.expandedView = expanded;
    item.expandedViewDisclosureArrow = disclosure;
    item.paneItemView = pane;
    item.windowNoteTextView = text;
    item.showNoteAsSubjectSwitch = toggle;
    item.replaceAppendPopUp = choice;
    item.paneNoteTextView = paneText;
    item.paneNoteTextField = paneField;
    return {window, pane};
}
}  // namespace

// ---- CVNoteTextView ------------------------------------------------------------------------------------

objc::Class CVNoteTextView::cls() {
    static objc::Class cls =
        objc::ClassBuilder("CVNoteTextView", appkit::TextView::cls()).instancesAre<CVNoteTextView>().registerClass();
    return cls;
}

std::shared_ptr<CVNoteTextView> CVNoteTextView::make(appkit::Rect frame) {
    auto view = objc::createInstance<CVNoteTextView>(cls());
    view->setFrame(frame);
    // The minimum height keeps an empty text view as tall as the frame it was made with.
    view->setMinSize({0, frame.height()});
    return view;
}

void CVNoteTextView::setMouseDownTarget(objc::Object* target) {
    // The target is held weakly. awakeFromNib passes the controller, which owns this view, so a
    // strong pointer would be a cycle. Null clears the target.
    mouseDownTarget_ = target ? target->weak_from_this() : std::weak_ptr<objc::Object>();
}

// A live target that responds to the action gets the click instead of the text view, so no caret
// or selection is set. In all other cases the click has its normal effect.
void CVNoteTextView::mouseDown(const appkit::Event& event) {
    auto target = mouseDownTarget_.lock();
    if (target && !mouseDownAction_.empty() && objc::respondsToSelector(target, mouseDownAction_)) {
        objc::send<void>(target, mouseDownAction_, static_cast<objc::Object*>(this));
        return;
    }
    appkit::TextView::mouseDown(event);
}

void CVNoteTextView::redrawEnclosingScrollView() {
    if (auto scroll = enclosingScrollView(*this)) scroll->setNeedsDisplay(true);
}

// Makes the text editable before the base class takes the focus. isEditing_ hides the placeholder,
// and the scroll view is redrawn because it, not the text, draws the focus ring.
bool CVNoteTextView::becomeFirstResponder() {
    setEditable(true);
    isEditing_ = true;
    redrawEnclosingScrollView();
    return appkit::TextView::becomeFirstResponder();
}

bool CVNoteTextView::resignFirstResponder() {
    // Dropping the selection keeps text from staying highlighted in a view that no longer has the
    // focus.
    setSelectedRange({0, 0});
    setEditable(false);
    isEditing_ = false;
    redrawEnclosingScrollView();
    return appkit::TextView::resignFirstResponder();
}

// The placeholder needs several messages, an empty text and no focus. It disappears on a click
// into the field, before anything is typed.
bool CVNoteTextView::showsPlaceholder() const {
    auto item = noteDelegate();
    return item && item->hasMultipleItems() && length() == 0 && !isEditing_;
}

void CVNoteTextView::drawRect(const appkit::Rect& dirty) {
    appkit::TextView::drawRect(dirty);
    if (!showsPlaceholder()) return;
    // Drawn after the base class so that it lies on top of the background. The position follows
    // the height: in a view 18 high the string is at y = 2.
    if (auto* context = appkit::GraphicsContext::current())
        context->drawString(multipleAttributedString(), appkit::Point{3, bounds().height() - 16});
}

// ---- CVFocusingScrollView ------------------------------------------------------------------------------

objc::Class CVFocusingScrollView::cls() {
    static objc::Class cls = objc::ClassBuilder("CVFocusingScrollView", appkit::ScrollView::cls())
                                 .instancesAre<CVFocusingScrollView>()
                                 .registerClass();
    return cls;
}

std::shared_ptr<CVFocusingScrollView> CVFocusingScrollView::make(appkit::Rect frame) {
    auto view = objc::createInstance<CVFocusingScrollView>(cls());
    // The clip view goes in first, because tile lays it out within the new frame.
    view->installClip();
    view->setFrame(frame);
    view->tile();
    return view;
}

bool CVFocusingScrollView::shouldDrawFocusRing() const {
    auto window = this->window();
    auto document = documentView();
    // The ring follows the document view's focus, since the scroll view itself isn't the one being
    // edited.
    return window && document && window->firstResponder() == document;
}

void CVFocusingScrollView::drawRect(const appkit::Rect& dirty) {
    if (shouldDrawFocusRing())
        if (auto* context = appkit::GraphicsContext::current()) {
            // Saving and restoring the graphics state keeps the ring's settings out of the drawing
            // that the base class does next.
            context->saveGState();
            context->drawFocusRing(appkit::BezierPath::rect(bounds()));
            context->restoreGState();
        }
    appkit::ScrollView::drawRect(dirty);
}

// ---- CVNoteSubview -------------------------------------------------------------------------------------

objc::Class CVNoteSubview::cls() {
    static objc::Class cls =
        objc::ClassBuilder("CVNoteSubview", CVItemView::cls()).instancesAre<CVNoteSubview>().registerClass();
    return cls;
}

std::shared_ptr<CVNoteSubview> CVNoteSubview::make(appkit::Rect frame) {
    auto view = objc::createInstance<CVNoteSubview>(cls());
    view->setFrame(frame);
    return view;
}

// Looks at direct subviews and takes the first scroll view. The views built above have one apiece,
// directly inside the item view; wrapping it in another view would make tileView skip the layout.
std::shared_ptr<appkit::ScrollView> CVNoteSubview::scrollView() const {
    for (const auto& v : subviews())
        if (auto scroll = std::dynamic_pointer_cast<appkit::ScrollView>(v)) return scroll;
    return nullptr;
}

std::shared_ptr<CVNoteTextView> CVNoteSubview::textView() const {
    auto scroll = scrollView();
    return scroll ? std::dynamic_pointer_cast<CVNoteTextView>(scroll->documentView()) : nullptr;
}

// ---- CVNoteController ----------------------------------------------------------------------------------

objc::Class CVNoteController::cls() {
    // The first call registers the view builder and the class together; later calls return the
    // stored class.
    static objc::Class cls = [] {
        appkit::Nib::registerNib("NoteViews.nib", buildNoteViews);
        return objc::ClassBuilder("CVNoteController", CVInterfaceItemController::cls())
            .instancesAre<CVNoteController>()
            .method("showAsSubjectChanged:",
                    [](CVNoteController* self, objc::Object* s) { self->showAsSubjectChanged(s); })
            .registerClass();
    }();
    return cls;
}

void CVNoteController::setNote(std::optional<std::string> note) {
    // Setting an equal note sends no notification, which also stops an observer that writes the
    // same value back from looping. No note and an empty note count as different here.
    if (note == note_) return;
    const ns::Value old = note_ ? ns::Value(*note_) : ns::Value();
    note_ = std::move(note);
    didChangeValueForKey("note", old);
}

void CVNoteController::setShowAsSubject(bool on) {
    if (on == showAsSubject_) return;
    showAsSubject_ = on;
    // The early return above means that the value did change, so the old one must be the opposite.
    didChangeValueForKey("showAsSubject", ns::Value(!on));
    if (showNoteAsSubjectSwitch)
        showNoteAsSubjectSwitch->setState(on ? appkit::ControlState::On : appkit::ControlState::Off);
}

// "tagData" can be read by key but not set; an unknown key gives null.
ns::Value CVNoteController::valueForKey(const std::string& key) const {
    if (key == "note") return note_ ? ns::Value(*note_) : ns::Value();
    if (key == "showAsSubject") return ns::Value(showAsSubject_);
    if (key == "tagData") return ns::Value(tagData());
    return ns::Value();
}

bool CVNoteController::setValueForKey(const ns::Value& value, const std::string& key) {
    if (key == "note") {
        // A value that isn't a string, null included, clears the note.
        setNote(value.isString() ? std::optional<std::string>(value.asString()) : std::nullopt);
        return true;
    }
    if (key == "showAsSubject") {
        setShowAsSubject(value.boolValue());
        return true;
    }
    return false;
}

void CVNoteController::setTagData(const ns::Dictionary& tags) {
    auto it = tags.find("corvaneAnnotation");
    const ns::Value v = it == tags.end() ? ns::Value() : it->second;
    if (CorvaneData::isMultiple(v)) {
        // Differing notes can't be shown as one text, so the note is left empty and the flag for
        // several items makes the placeholder and the pop-up appear.
        setHasMultipleItems(true);
        setNote(std::nullopt);
    } else {
        setNote(v.isString() ? std::optional<std::string>(v.asString()) : std::nullopt);
    }
    // The note must be set before this, since the second case reads it. A null or mixed flag means
    // off, even if the default is on. With no flag and no note the default decides, and a note
    // without a flag gets off.
    auto flag = tags.find("corvaneShowNoteAsSubject");
    if (flag != tags.end() && (flag->second.isNull() || CorvaneData::isMultiple(flag->second)))
        setShowAsSubject(false);
    else if (!note_ && CVDefaults::sharedDefaults().boolForKey("showNoteAsSubjectByDefault"))
        setShowAsSubject(true);
    else
        setShowAsSubject(flag != tags.end() && flag->second.boolValue());
    CVInterfaceItemController::setTagData(tags);
}

// An empty note writes null for both keys, so the flag can't outlive its note. An unset flag is
// written as null too, not as false, and setTagData reads that back as off.
ns::Dictionary CVNoteController::plainTagData() const {
    if (!note_ || note_->empty())
        return {{"corvaneAnnotation", ns::Value()}, {"corvaneShowNoteAsSubject", ns::Value()}};
    return {{"corvaneAnnotation", ns::Value(*note_)},
            {"corvaneShowNoteAsSubject", showAsSubject_ ? ns::Value(true) : ns::Value()}};
}

// Without the pop-up the note replaces. A hidden pop-up still has a selection, so tagData asks for
// it only with several items.
bool CVNoteController::appendSelected() const {
    return replaceAppendPopUp && replaceAppendPopUp->selectedTag() == kAppendTag;
}

ns::Dictionary CVNoteController::tagData() const {
    ns::Dictionary data = plainTagData();
    if (!hasMultipleItems()) return data;
    // Nothing typed for several messages: each keeps its own note and flag, whichever way the
    // pop-up points (a null here would wipe every note, or every flag).
    if (data["corvaneAnnotation"].isNull())
        return {{"corvaneAnnotation", CorvaneData::multiple()}, {"corvaneShowNoteAsSubject", CorvaneData::multiple()}};
    // With "x" typed and Append chosen, the result has the note "x", the flag and appendNote. For
    // Replace the extra key is left out altogether.
    if (appendSelected()) data["appendNote"] = ns::Value(true);
    return data;
}

void CVNoteController::tagDataWasCleared() {
    setNote(std::nullopt);
    setShowAsSubject(false);
    // This has to be reset as well: with it still set, tagData would answer with the multiple
    // marker, and the messages would keep the notes that were meant to be cleared.
    setHasMultipleItems(false);
    if (windowNoteTextView) windowNoteTextView->setString("");
    if (replaceAppendPopUp) replaceAppendPopUp->setHidden(true);
    if (windowItemView) windowItemView->setNeedsTiling(true);
}

void CVNoteController::awakeFromNib() {
    CVInterfaceItemController::awakeFromNib();
    if (paneNoteTextView) {
        paneNoteTextView->setEditable(false);
        // The pane's text is a display, so a click on it sends "toggleWindow:" to this controller
        // instead of placing a caret.
        paneNoteTextView->setMouseDownTarget(this);
        paneNoteTextView->setMouseDownAction("toggleWindow:");
    }
    if (paneNoteTextField) paneNoteTextField->setFont(appkit::Font::systemFontOfSize(10));
    // Both notes start scrolled to the top. A missing view, or one of another class, gives a null
    // cast and is skipped.
    for (const auto& view : {windowItemView, paneItemView})
        if (auto note = std::dynamic_pointer_cast<CVNoteSubview>(view))
            if (auto scroll = note->scrollView()) scroll->contentView()->scrollToPoint({0, 0});
}

void CVNoteController::configureWindowItem() {
    if (replaceAppendPopUp) replaceAppendPopUp->setHidden(!hasMultipleItems());
    // The text is set only if it differs, so that configuring the row during editing doesn't
    // needlessly reset the caret.
    if (windowNoteTextView && windowNoteTextView->string() != note_.value_or(""))
        windowNoteTextView->setString(note_.value_or(""));
    if (showNoteAsSubjectSwitch)
        showNoteAsSubjectSwitch->setState(showAsSubject_ ? appkit::ControlState::On : appkit::ControlState::Off);
    if (windowItemView) windowItemView->setNeedsTiling(true);
}

void CVNoteController::configurePaneItem() {
    // The pane's field and its text view both receive the note, with no note shown as empty text.
    if (paneNoteTextField) paneNoteTextField->setStringValue(note_.value_or(""));
    if (paneNoteTextView) {
        paneNoteTextView->setFont(appkit::Font::systemFontOfSize(10));
        paneNoteTextView->setString(note_.value_or(""));
    }
    if (paneItemView) paneItemView->setNeedsTiling(true);
}

void CVNoteController::showAsSubjectChanged(objc::Object* sender) {
    if (auto* button = dynamic_cast<appkit::Button*>(sender))
        setShowAsSubject(button->state() == appkit::ControlState::On);
}

// Fits a view to its text, after the base class has had its turn. Views without a note text are
// left as they are.
void CVNoteController::tileView(CVItemView& view) {
    CVInterfaceItemController::tileView(view);
    auto note = dynamic_cast<CVNoteSubview*>(&view);
    auto scroll = note ? note->scrollView() : nullptr;
    auto text = note ? note->textView() : nullptr;
    if (!scroll || !text) return;
    const appkit::Rect s = scroll->frame();
    if (&view == windowItemView.get()) {
        // With used text 50 high, h is 52. The expanded part adds 24, which makes the view 83 high
        // and puts that part at y = 59, ending exactly at the bottom edge. Collapsed, 4 points
        // take its place and the view is 63 high. Text 300 high stops at 140.
        const double h = std::clamp(text->usedRect().height() + 2, kMinTextHeight, kMaxTextHeight);
        const double e = expandedView && !expandedView->isHidden() ? expandedView->frame().height() : 4;
        view.setFrameSize({view.frame().width(), h + 7 + e});
        // The item view is flipped: the text keeps 5 points above it and the expanded part sits
        // below it (e + 2 points from the bottom edge, as in an unflipped view).
        scroll->setFrame(appkit::makeRect(s.minX(), 5, s.width(), h));
        if (expandedView) expandedView->setFrameOrigin({expandedView->frame().minX(), h + 7});
        if (auto controller = std::dynamic_pointer_cast<CVPopUpTaggingWindowController>(windowDelegate()))
            controller->setNeedsTiling(true);
    } else if (&view == paneItemView.get()) {
        // The scroll position is remembered before the frame changes and put back after it, so
        // that a new layout doesn't move the text being read. With the 20-point header, text 40
        // high makes the pane 97 high.
        const appkit::Point kept = scroll->documentVisibleRect().origin;
        const double u = std::min(text->usedRect().height(), kMaxPaneTextHeight);
        auto header = view.viewWithTag(50);
        view.setFrameSize({view.frame().width(), (header ? header->frame().height() : 0) + u + 37});
        scroll->setFrame(appkit::makeRect(s.minX(), s.minY(), s.width(), u));
        scroll->contentView()->scrollToPoint(kept);
    }
}

// Runs after each edit but does a new layout just when the visible bottom, less 4 points, no
// longer meets the end of the text. Typing within a line therefore usually costs no layout.
void CVNoteController::textDidChange(CVNoteTextView& textView) {
    auto scroll = enclosingScrollView(textView);
    if (!scroll) return;
    const double shownBottom = scroll->documentVisibleRect().maxY() - 4;
    if (shownBottom == textView.usedRect().maxY()) return;
    if (windowItemView) {
        // The view is marked first and then tiled at once, so the row follows the text while the
        // user types.
        windowItemView->setNeedsTiling(true);
        retileView(*windowItemView);
    }
}
