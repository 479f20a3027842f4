/*
 * Builds the composer's tag strip once and then lays it out by hand for each new width or set of
 * tags. setTagDictionary() normalises the tags, hands each row its share and marks the layout
 * stale; tileForWidth() stacks the visible rows from the bottom up and publishes the total height
 * through a constraint. Resizes arrive through viewDidResize(), which tiles for the superview's
 * width. Clicks travel from the strip view through the "mouseUp:" selector to stripClicked() and
 * on to the document editor, which is held weakly.
 */
#include "src/viewer/strip/ui/CVComposerTagViewController.h"

#include <algorithm>

#include "platform/runtime/ClassBuilder.h"
#include "platform/runtime/Send.h"
#include "src/foundation/bridging/CVVersions.h"
#include "src/foundation/settings/CVColorUtilities.h"
#include "src/foundation/settings/CVPluginBundle.h"
#include "src/foundation/ui/CVImageCategories.h"
#include "src/messagelist/ui/CorvaneData+DisplayStrings.h"
#include "src/tagdata/CVTagKeys.h"

namespace {

// Answers a reference, either into the dictionary or to a shared null value, so the dictionary
// must outlive the result; do not pass a temporary.
const ns::Value& valueFor(const ns::Dictionary& d, const char* key) {
    static const ns::Value none;
    auto it = d.find(key);
    return it == d.end() ? none : it->second;
}

// The rows take lists, so a single value is wrapped: 3 becomes [3], and null becomes an empty list
// rather than a list holding a null.
ns::Value oneElement(const ns::Value& value) { return ns::Value(value.isNull() ? ns::Array{} : ns::Array{value}); }

// Adds up to-dos and events: two of one and one of the other give 3. A sub-entry that is missing
// or not a list counts as zero, and tileForWidth() hides the calendar row when the total is zero.
size_t calendarItemCount(const ns::Dictionary& tags) {
    const ns::Value& items = valueFor(tags, kCVICalDataKey);
    if (!items.isDictionary()) return 0;
    size_t n = 0;
    for (const char* key : {kCVICalToDosSubKey, kCVICalEventsSubKey}) {
        const ns::Value& list = valueFor(items.asDictionary(), key);
        if (list.isArray()) n += list.asArray().size();
    }
    return n;
}

// A value that is not a string gives no colour, which hides the swatch.
std::optional<appkit::Color> colourOf(const ns::Value& value) {
    if (value.isString()) return colorFromCVColorString(value.asString());
    return std::nullopt;
}

}  // namespace

objc::Class CVComposerTagViewController::cls() {
    using C = CVComposerTagViewController;
    // The two selectors are registered by name so that they can be sent as strings; without
    // "mouseUp:" the strip's respondsToSelector test would fail and clicks would be lost.
    static objc::Class cls = objc::ClassBuilder("CVComposerTagViewController", appkit::Responder::cls())
                                 .instancesAre<C>()
                                 .method("mouseUp:", [](C* self, objc::Object*) { self->stripClicked(); })
                                 .method("viewDidResize:", [](C* self, objc::Object*) { self->viewDidResize(); })
                                 .registerClass();
    return cls;
}

std::shared_ptr<CVComposerTagViewController> CVComposerTagViewController::make(objc::Object* documentEditor) {
    auto c = objc::createInstance<CVComposerTagViewController>(cls());
    if (documentEditor) c->documentEditor_ = documentEditor->weak_from_this();
    // Must follow createInstance(): build() uses shared_from_this() and passes the controller as a
    // weak target, and both need a shared_ptr that already owns it.
    c->build();
    return c;
}

void CVComposerTagViewController::build() {
    view_ = CVComposerTagsView::make();
    view_->setIdentifier("composerTagStrip");
    view_->setTarget(this);
    view_->setAction("mouseUp:");
    view_->setAutoresizesSubviews(true);
    view_->setAutoresizingMask(appkit::ViewMinYMargin);
    // The height starts at 0 and is set by each tiling, so the strip takes up no room until the
    // first one.
    heightConstraint_ =
        appkit::LayoutConstraint::make(view_, appkit::LayoutAttribute::Height, appkit::LayoutRelation::Equal, nullptr,
                                       appkit::LayoutAttribute::NotAnAttribute, 1, 0);
    heightConstraint_->setActive(true);
    auto self = std::dynamic_pointer_cast<CVComposerTagViewController>(shared_from_this());
    // The rows are given a weak pointer, since the controller owns them and a strong one would
    // make a cycle.
    std::weak_ptr<HeaderTagItemViewDelegate> delegate = self;
    keywordView_ = HeaderKeywordsView::make({}, delegate);
    priorityView_ = HeaderTagItemView::make({}, delegate);
    notesView_ = HeaderNotesTagItemView::make({}, delegate);
    calItemsView_ = HeaderCalendarItemsTagView::make({}, delegate);
    notesView_->setPadding(10.0);
    for (const std::shared_ptr<appkit::View>& row :
         std::initializer_list<std::shared_ptr<appkit::View>>{keywordView_, priorityView_, notesView_, calItemsView_})
        view_->addSubview(row);

    // The label is made here but not added to the strip; tileForWidth() adds it when there are no
    // tags and takes it out when there are.
    clickToTagLabel_ = appkit::TextField::make(CVPluginLocalizedString("CLICK_TO_ADD_TAGS_LABEL"));
    clickToTagLabel_->setBezeled(false);
    clickToTagLabel_->setEditable(false);
    clickToTagLabel_->setDrawsBackground(false);
    clickToTagLabel_->setFont(appkit::Font::convertToItalic(appkit::Font::menuFontOfSize(12)));
    clickToTagLabel_->setIdentifier("clickToTagLabel");

    switch_ = appkit::Button::make(appkit::ButtonType::Switch, CVPluginLocalizedString("INCLUDE_TAGS_IN_SENT_MESSAGE"));
    // A provisional size; tiling shrinks the switch to its title.
    switch_->setFrame(appkit::makeRect(0, 0, 300, 16));
    switch_->setFont(appkit::Font::systemFontOfSize(11));
    switch_->setEnabled(true);
    // The switch reports straight to the document editor, not through this controller.
    switch_->setTarget(documentEditor());
    switch_->setAction("includeTagsInSentAction:");
    switch_->setIdentifier("includeTagsSwitch");
    view_->addSubview(switch_);

    divider_ = CVColourBackgroundView::make();
    divider_->setBackgroundColor(appkit::Color::calibratedWhite(0.75));
    view_->addSubview(divider_);

    tagIconView_ = appkit::ImageView::make();
    tagIconView_->setImage(CVbundleImageNamed("hoverbarTag"));
    view_->addSubview(tagIconView_);

    colorView_ = ColorButton::make();
    colorView_->setEnabled(false);
    view_->addSubview(colorView_);

    view_->setBackgroundColor(appkit::Color::whiteColor());
    view_->setBottomBorder(0.5);
    view_->setBorderColor(appkit::Color::calibratedWhite(0.75));
    lastTiledHeight_ = 0;
}

CVComposerTagViewController::~CVComposerTagViewController() {
    // Observation ends before the strip leaves its superview. The view is null if build() never
    // ran.
    containerObserver_.reset();
    documentEditor_.reset();
    if (view_) view_->removeFromSuperview();
}

void CVComposerTagViewController::setTagDictionary(const std::optional<ns::Dictionary>& tags) {
    ns::Dictionary copy = tags.value_or(ns::Dictionary{});
    // Both removals come before the comparison, so a change in nothing but the due-date state, or
    // between no keyword list and an empty one, causes no new layout.
    copy.erase(kCVTickleDateIsSetDataKey);
    if (auto it = copy.find(kCVKeywordDataKey);
        it != copy.end() && (it->second.isNull() || (it->second.isArray() && it->second.asArray().empty())))
        copy.erase(it);
    // The flag lets the very first call through even with no tags: the stored dictionary starts
    // empty and would otherwise compare equal, leaving the strip without its first setup.
    if (hasTagData_ && tagData_ == copy) return;
    tagData_ = std::move(copy);
    hasTagData_ = true;
    keywordView_->setTagData(
        {{"Project", oneElement(valueFor(tagData_, kCVProjectDataKey))},
         {"Keywords", valueFor(tagData_, kCVKeywordDataKey).isArray() ? valueFor(tagData_, kCVKeywordDataKey)
                                                                      : ns::Value(ns::Array{})}});
    priorityView_->setTagData({{"Priority", oneElement(valueFor(tagData_, kCVPriorityDataKey))},
                               {"TickleDate", oneElement(valueFor(tagData_, kCVTickleDateDataKey))}});
    // Only the text given to the row is cut, at 64 * 1024 = 65536 bytes; the stored tags keep the
    // whole note.
    const ns::Value& note = valueFor(tagData_, kCVNoteDataKey);
    notesView_->setTagData(
        {{"Notes", oneElement(note.isString() ? ns::Value(note.asString().substr(
                                                    0, std::min<size_t>(note.asString().size(), 64 * 1024)))
                                              : note)}});
    calItemsView_->setTagData({{"Calendar", oneElement(valueFor(tagData_, kCVICalDataKey))}});
    keywordView_->setNeedsDisplay();
    switch_->setState(valueFor(tagData_, kCVComposerOptionsDataKey).boolValue() ? appkit::ControlState::On
                                                                                : appkit::ControlState::Off);
    // Needed because new tags usually come at an unchanged width, which tileForWidth() would
    // otherwise skip. Without a superview the flag stays set, and the next tiling picks it up.
    needRetiling_ = true;
    if (auto parent = view_->superview()) tileForWidth(parent->frame().width());
    view_->setNeedsDisplay();
}

// Answers the strip's height for the width W. The comments below follow one example: W = 624, a
// note whose text is 40 high with padding 10, no calendar items, and a keyword band 20 high.
double CVComposerTagViewController::tileForWidth(double W) {
    if (W == lastTiledWidth_ && !needRetiling_) return lastTiledHeight_;
    lastTiledWidth_ = W;
    needRetiling_ = false;
    if (trackingArea_) {
        // The old area covers the old size, so it goes before a new one is made. The search avoids
        // removing an area the view no longer holds.
        const auto& areas = view_->trackingAreas();
        if (std::find(areas.begin(), areas.end(), trackingArea_) != areas.end())
            view_->removeTrackingArea(trackingArea_);
        trackingArea_.reset();
    }
    // The composer options alone record the state of the switch, not a tag, so they leave the
    // strip in its one-line form.
    const bool hasTags = !tagData_.empty() && !(tagData_.size() == 1 && tagData_.count(kCVComposerOptionsDataKey));
    // In the example avail = 624 - 24 = 600.
    const double avail = W - 24.0;
    double y = 0;
    if (hasTags) {
        y = 3;
        switch_->setHidden(false);
        switch_->setFrame(appkit::makeRect(48, 3, avail - 50, 16));
        // Keeps the origin set just above and narrows the switch to what its title needs.
        switch_->setFrameSize({switch_->intrinsicContentSize().width, 16});
        divider_->setFrame(appkit::makeRect(48, y + 18, 150, 1));
        // The first row starts level with the divider, at 3 + 18 = 21.
        y += 18;
        if (tagData_.count(kCVNoteDataKey)) {
            const double padding = notesView_->padding();
            // The text is measured at the width left inside the padding, 600 - 20 - 50 = 530. The
            // row is then (40 + 20) * 1.1 + 15 = 81 high and y moves from 21 to 102.
            const double noteHeight =
                CorvaneDataDisplay::heightOfTagData(notesView_->tagData(), avail - 2 * padding - 50, kCVStripFontSize);
            const double h = (noteHeight + 2 * padding) * 1.1 + 15;
            notesView_->setFrame(appkit::makeRect(50, y, avail - 50, h));
            notesView_->setHidden(false);
            y += h;
        } else {
            notesView_->setHidden(true);
        }
        if (calendarItemCount(tagData_) > 0) {
            // The calendar row works out its own height for the width; the frame must then use
            // that same width.
            const double h = calItemsView_->tileForWidth(avail - 50);
            calItemsView_->setFrame(appkit::makeRect(50, y, avail - 50, h));
            calItemsView_->setHidden(false);
            y += h;
        } else {
            calItemsView_->setHidden(true);
        }
        // Both columns get half of what remains after the 50 point indent: (600 - 50) / 2 = 275,
        // and 600 - 275 - 50 = 275.
        const double kw = (avail - 50) / 2, pw = avail - kw - 50;
        const double kh = CorvaneDataDisplay::heightOfTagData(keywordView_->tagData(), kw, kCVStripFontSize);
        const double ph = CorvaneDataDisplay::heightOfTagData(priorityView_->tagData(), pw, kCVStripFontSize);
        // Both rows share the taller height so that they line up as one band.
        const double rowH = ph > kh ? ph : kh;
        if (kh > 0) {
            keywordView_->setFrame(appkit::makeRect(50, y, kw, rowH));
            keywordView_->setHidden(false);
        } else {
            keywordView_->setHidden(true);
        }
        if (ph > 0) {
            // In the example both candidates are 325: 50 + 275 and 600 - 275. The second keeps the
            // priority row in the right column when the keyword row has never been placed.
            const double x = std::max(keywordView_->frame().maxX(), avail - pw);
            priorityView_->setFrame(appkit::makeRect(x, y, pw, rowH));
            priorityView_->setHidden(false);
        } else {
            priorityView_->setHidden(true);
        }
        y += rowH;
        // The rows are already placed for the final size; with autoresizing on, the strip's
        // setFrame() further down could move them again.
        view_->setAutoresizesSubviews(false);
        // The example ends at 102 + 20 + 5 = 127, which puts the swatch at (602, 106) and the tag
        // icon at a y of 104.
        y += 5;
        if (auto colour = colourOf(valueFor(tagData_, kCVColorDataKey))) {
            colorView_->setColor(colour);
            colorView_->setFrame(appkit::makeRect(avail + 2, y - 21, 16, 16));
            colorView_->setHidden(false);
        } else {
            colorView_->setHidden(true);
        }
        // The divider separates the switch from the rows, so it goes when no row shows. With just
        // a colour tag and both text heights 0, the strip is 21 + 5 = 26 high.
        const bool anyRow = !notesView_->isHidden() || !calItemsView_->isHidden() || !keywordView_->isHidden() ||
                            !priorityView_->isHidden();
        divider_->setHidden(!anyRow);
    }
    // y is still 0 when the tag branch was skipped, which selects the one-line layout.
    if (y > 0) {
        tagIconView_->setFrame(appkit::makeRect(25, y - 23, 27, 19));
        tagIconView_->setHidden(false);
        if (clickToTagLabel_->superview() == view_) clickToTagLabel_->removeFromSuperview();
    } else {
        // The switch is hidden along with the rows; the next tiling with tags shows it again.
        for (const std::shared_ptr<appkit::View>& v : std::initializer_list<std::shared_ptr<appkit::View>>{
                 switch_, keywordView_, priorityView_, notesView_, calItemsView_, divider_, colorView_})
            v->setHidden(true);
        tagIconView_->setFrame(appkit::makeRect(25, 2, 27, 19));
        tagIconView_->setHidden(false);
        y = 25;
        // Tested first so that repeated tilings without tags do not add the label again.
        if (clickToTagLabel_->superview() != view_) view_->addSubview(clickToTagLabel_);
        clickToTagLabel_->setFrame(CV_OSVersion() >= 11 ? appkit::makeRect(50, 2, avail - 50, 19)
                                                        : appkit::makeRect(50, 5, avail - 50, 16));
    }
    heightConstraint_->setConstant(y);
    lastTiledHeight_ = y;
    // Below this version the height constraint alone carries the new size and no tracking area is
    // made, so the pointer stays null for the test that follows.
    if (CV_OSVersion() >= 10) {
        view_->setFrame(appkit::makeRect(0, 0, W, y));
        trackingArea_ =
            appkit::TrackingArea::make(appkit::makeRect(0, 0, W, y),
                                       appkit::TrackingMouseEnteredAndExited | appkit::TrackingActiveInActiveApp, this);
    }
    if (trackingArea_) view_->addTrackingArea(trackingArea_);
    return y;
}

void CVComposerTagViewController::addToView(const std::shared_ptr<appkit::View>& container) {
    if (!container) return;
    container->addSubview(view_);
    container->setPostsFrameChangedNotifications(true);
    // The observer's block holds the controller weakly; a strong capture would keep it alive
    // through its own observer.
    auto weak = std::weak_ptr<objc::Object>(weak_from_this());
    containerObserver_ =
        ns::ScopedObserver(ns::NotificationCenter::defaultCenter(),
                           ns::NotificationCenter::defaultCenter().addObserver(
                               appkit::ViewFrameDidChangeNotification,
                               [weak](const ns::Notification&) {
                                   if (auto self = std::dynamic_pointer_cast<CVComposerTagViewController>(weak.lock()))
                                       self->viewDidResize();
                               },
                               container.get()));
    // The container's present size posts no notification, so the first layout is done directly.
    tileForWidth(container->frame().width());
}

// Does nothing without a superview. A change in height alone ends at tileForWidth()'s width test,
// unless new tags are waiting.
void CVComposerTagViewController::viewDidResize() {
    if (auto parent = view_->superview()) tileForWidth(parent->frame().width());
}

// The views and tags are kept, so the strip can be added again; until then a resize finds no
// superview and is ignored.
void CVComposerTagViewController::removeViews() { view_->removeFromSuperview(); }

void CVComposerTagViewController::stripClicked() {
    // The editor is held weakly and may be gone, in which case the click does nothing.
    objc::Object* editor = documentEditor();
    if (editor && objc::respondsToSelector(editor, "corvaneTogglePanel:"))
        objc::send<void, objc::Object*>(editor, "corvaneTogglePanel:", static_cast<objc::Object*>(view_.get()));
}

// Pushes onto the cursor stack, so each entry must be matched by the pop in mouseExited().
void CVComposerTagViewController::mouseEntered(const appkit::Event&) { appkit::pushCursor(appkit::Cursor::Arrow); }

void CVComposerTagViewController::mouseExited(const appkit::Event&) { appkit::popCursor(); }
