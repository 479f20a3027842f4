/*
 * Runs the tag strip under a message header: it reads tags and colour from a message, fills the
 * rows and lays them out. setRepresentedObject takes a new message and refreshForMessage picks up
 * changes; both store filtered tags, set the colour bar and pass row data to fillRows.
 * tileForFrame then measures the filled rows and positions everything, so it has to run after
 * them. addViewsTo puts the strip and the colour bar into a container as separate siblings.
 * Messages and the header display are reached by selector, in many places after asking whether
 * they respond.
 */
#include "src/viewer/strip/ui/HeaderTagViewController.h"

#include "platform/appkit/BezierPath.h"
#include "platform/appkit/GraphicsContext.h"
#include "platform/runtime/ClassBuilder.h"
#include "platform/runtime/Send.h"
#include "src/foundation/bridging/CVClassLookup.h"
#include "src/foundation/bridging/CVVersions.h"
#include "src/foundation/settings/CVDefaults.h"
#include "src/foundation/ui/CVImageCategories.h"
#include "src/messagelist/ui/CorvaneData+DisplayStrings.h"
#include "src/tagdata/CVTagKeys.h"
#include "src/tagdata/CorvaneData.h"

namespace {

using ObjectRef = std::shared_ptr<objc::Object>;
using OptionalColour = std::optional<appkit::Color>;

// Returns a reference into the dictionary, or to a shared null that lives as long as the process.
// The caller must keep the dictionary alive while using it.
const ns::Value& valueFor(const ns::Dictionary& d, const char* key) {
    static const ns::Value none;
    auto it = d.find(key);
    return it == d.end() ? none : it->second;
}

// Counts array elements whatever their kind; two events and one to-do give 3. Section labels are
// not part of it, so it decides whether the calendar row shows, not how high it is.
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

// Wraps a value the way the rows expect. A null becomes an empty array, because an array holding a
// null would count as data in hasData.
ns::Array one(ns::Value value) { return value.isNull() ? ns::Array{} : ns::Array{std::move(value)}; }

}  // namespace

// ---- HeaderTagView ------------------------------------------------------------------------------

objc::Class HeaderTagView::cls() {
    static objc::Class cls = objc::ClassBuilder("HeaderTagView", CVColourBackgroundView::cls())
                                 .instancesAre<HeaderTagView>()
                                 .registerClass();
    return cls;
}

std::shared_ptr<HeaderTagView> HeaderTagView::make(appkit::Rect frame) {
    auto view = objc::createInstance<HeaderTagView>(cls());
    view->setFrame(frame);
    return view;
}

void HeaderTagView::drawRect(const appkit::Rect& dirty) {
    if (auto* context = appkit::GraphicsContext::current()) {
        const appkit::Rect b = bounds();
        // One-point lines at both edges: a strip 40 high gets them at y 39 and y 0.
        context->fill(appkit::BezierPath::rect(appkit::makeRect(0, b.height() - 1, b.width(), 1)), lineColour());
        context->fill(appkit::BezierPath::rect(appkit::makeRect(0, 0, b.width(), 1)), lineColour());
    }
    CVColourBackgroundView::drawRect(dirty);
}

// ---- Row data -----------------------------------------------------------------------------------

ns::Dictionary CVStripFilteredTagData(const ns::Dictionary& tags) {
    // Works on a copy and drops entries that put nothing in the strip. A message that has just a
    // colour ends up with an empty dictionary, which gives the strip no height.
    ns::Dictionary copy = tags;
    copy.erase(kCVColorDataKey);
    copy.erase(kCVComposerOptionsDataKey);
    copy.erase(kCVTickleDateIsSetDataKey);
    // An empty keyword list would otherwise keep the dictionary non-empty and open a strip with
    // nothing in it.
    if (auto it = copy.find(kCVKeywordDataKey);
        it != copy.end() && (it->second.isNull() || (it->second.isArray() && it->second.asArray().empty())))
        copy.erase(it);
    return copy;
}

std::string CVStripNoteText(const std::string& note) {
    // The limit counts bytes, so the cut may fall inside a character. With a limit of 10 and a
    // four-byte character at bytes 8 to 11, end steps back from 10 to 8 and the whole character is
    // left out. A note within the limit skips the loop, as end equals its size.
    size_t end = std::min(note.size(), kCVStripNoteLayoutLimit);
    // Back to the start of a UTF-8 character.
    while (end > 0 && end < note.size() && (static_cast<unsigned char>(note[end]) & 0xC0) == 0x80) --end;
    // The prefix is added after the cut, so it does not count towards the limit.
    return "\xF0\x9F\x93\x94 " + note.substr(0, end);
}

CVStripRowData HeaderTagViewController::rowDataForMessage(objc::Object* message) {
    CVStripRowData rows;
    // Every row still gets its keys, with empty arrays, so refilling wipes what the previous
    // message showed.
    if (!message || !objc::respondsToSelector(message, "corvaneData")) {
        rows.keywords = {{"Project", ns::Value(ns::Array{})}, {"Keywords", ns::Value(ns::Array{})}};
        rows.priority = {{"Priority", ns::Value(ns::Array{})}, {"TickleDate", ns::Value(ns::Array{})}};
        rows.notes = {{"Notes", ns::Value(ns::Array{})}};
        rows.calendar = {{"Calendar", ns::Value(ns::Array{})}};
        return rows;
    }
    // Answering corvaneData is taken as the sign that the message answers the other selectors
    // below, which are sent unchecked. The record itself may be null; importance and note are then
    // left empty.
    auto record = objc::send<std::shared_ptr<CorvaneData>>(message, "corvaneData");
    ns::Array projects;
    if (auto list = objc::send<std::optional<std::vector<std::string>>>(message, "corvaneProjectArray"))
        for (const auto& p : *list) projects.push_back(ns::Value(p));
    ns::Array keywords;
    for (const auto& k : objc::send<std::vector<std::string>>(message, "corvaneKeywords"))
        keywords.push_back(ns::Value(k));
    rows.keywords = {{"Project", ns::Value(projects)}, {"Keywords", ns::Value(keywords)}};
    // The earliest due date is what the TickleDate entry shows.
    auto due = objc::send<std::optional<ns::Date>>(message, "earliestDueDate");
    rows.priority = {{"Priority", ns::Value(one(record ? record->importance() : ns::Value()))},
                     {"TickleDate", ns::Value(one(due ? ns::Value(*due) : ns::Value()))}};
    auto note = record ? record->notes() : std::nullopt;
    rows.notes = {{"Notes", ns::Value(one(note ? ns::Value(CVStripNoteText(*note)) : ns::Value()))}};
    const auto dictionary = objc::send<ns::Dictionary>(message, "corvaneDictionary");
    rows.calendar = {{"Calendar", ns::Value(one(valueFor(dictionary, kCVICalDataKey)))}};
    return rows;
}

OptionalColour HeaderTagViewController::colourForMessage(objc::Object* message) {
    if (!message) return std::nullopt;
    // Once the setting is on and the message supports it, the tag colour is final: an empty result
    // does not fall back to the message's own colour.
    if (CVDefaults::sharedDefaults().boolForKey("colorMessageUsingTagData") &&
        objc::respondsToSelector(message, "colorBasedOnTagDataIgnoringTextColor:"))
        return objc::send<OptionalColour>(message, "colorBasedOnTagDataIgnoringTextColor:", false);
    return objc::respondsToSelector(message, "color") ? objc::send<OptionalColour>(message, "color") : std::nullopt;
}

// ---- The controller ---------------------------------------------------------------------------------

HeaderTagViewController::HeaderTagViewController(const std::shared_ptr<objc::Object>& headerDisplay)
    : headerController_(headerDisplay) {}

std::shared_ptr<HeaderTagViewController> HeaderTagViewController::make(
    const std::shared_ptr<objc::Object>& headerDisplay) {
    // The rows need a weak reference to the controller as their delegate, which requires it to be
    // owned by a shared pointer first; that is why the views are built here and not in the
    // constructor.
    auto c = std::make_shared<HeaderTagViewController>(headerDisplay);
    c->view_ = HeaderTagView::make();
    c->view_->setIdentifier("headerTagStrip");
    c->view_->setAutoresizesSubviews(true);
    c->view_->setAutoresizingMask(appkit::ViewMinYMargin);
    std::weak_ptr<HeaderTagItemViewDelegate> self = c;
    c->keywordView_ = HeaderKeywordsView::make({}, self);
    c->priorityView_ = HeaderTagItemView::make({}, self);
    c->notesView_ = HeaderNotesTagItemView::make({}, self);
    c->calItemsView_ = HeaderCalendarItemsTagView::make({}, self);
    // Applies to the note alone; tileForFrame reads it back when measuring that row.
    c->notesView_->setPadding(10.0);
    for (const std::shared_ptr<appkit::View>& row : std::initializer_list<std::shared_ptr<appkit::View>>{
             c->keywordView_, c->priorityView_, c->notesView_, c->calItemsView_})
        c->view_->addSubview(row);
    c->tagIconView_ = appkit::ImageView::make();
    c->tagIconView_->setImage(CVbundleImageNamed("hoverbarTag"));
    c->view_->addSubview(c->tagIconView_);
    // The bar's class is looked up by name at run time. The built-in view steps in when the class
    // is missing, its instance is not a view, or it cannot take a background colour.
    objc::Class bar = CVclassFromName("ColorBackgroundView");
    if (bar) c->colorView_ = std::dynamic_pointer_cast<appkit::View>(objc::class_createInstance(bar));
    if (!c->colorView_ || !objc::respondsToSelector(c->colorView_.get(), "setBackgroundColor:"))
        c->colorView_ = CVColourBackgroundView::make();
    c->colorView_->setIdentifier("headerColourBar");
    return c;
}

// A container holds on to its subviews, so they are taken out here or they would stay on screen
// after the controller is gone.
HeaderTagViewController::~HeaderTagViewController() {
    headerController_.reset();
    removeViews();
}

OptionalColour HeaderTagViewController::colorViewColour() const {
    return objc::send<OptionalColour>(colorView_, "backgroundColor");
}

// Sent by selector because the bar may be of a class known only at run time.
void HeaderTagViewController::setColorViewColour(const OptionalColour& colour) {
    objc::send(colorView_, "setBackgroundColor:", colour);
    colorView_->setNeedsDisplay();
}

// Equal tags keep the cached layout; changed ones clear the cached frame so the next tileForFrame
// measures again. The rows are not touched, so callers follow up with fillRows.
void HeaderTagViewController::setTagData(const ns::Dictionary& tags) {
    ns::Dictionary copy = CVStripFilteredTagData(tags);
    if (tagData_ && *tagData_ == copy) return;
    tagData_ = std::move(copy);
    lastTiledFrame_ = {};
}

void HeaderTagViewController::fillRows(const CVStripRowData& rows, bool gmailLabels) {
    keywordView_->setTagData(rows.keywords);
    priorityView_->setTagData(rows.priority);
    notesView_->setTagData(rows.notes);
    calItemsView_->setTagData(rows.calendar);
    // The setter just stores the flag; the redraw is requested by the keyword row's setTagData
    // above.
    keywordView_->setShowGmailLabels(gmailLabels);
}

void HeaderTagViewController::setRepresentedObject(const std::shared_ptr<objc::Object>& message) {
    // The same message is skipped even if its tags have changed; refreshForMessage handles that
    // case.
    if (message == representedObject_) return;
    representedObject_ = message;
    // A null message is remembered, but tags, colour and rows keep their last contents.
    if (!message) return;
    setTagData(objc::respondsToSelector(message.get(), "corvaneDictionary")
                   ? objc::send<ns::Dictionary>(message, "corvaneDictionary")
                   : ns::Dictionary{});
    setColorViewColour(colourForMessage(message.get()));
    const bool gmail = objc::respondsToSelector(message.get(), "isGMailIMAPmessage") &&
                       objc::send<bool>(message, "isGMailIMAPmessage");
    fillRows(rowDataForMessage(message.get()), gmail);
}

// Expects a message that answers corvaneDictionary, which is sent unchecked. A change of colour
// alone sets changed but not rowsRefilled; a change of tags sets both.
HeaderTagViewController::Refresh HeaderTagViewController::refreshForMessage(
    const std::shared_ptr<objc::Object>& message) {
    Refresh refresh;
    const auto colour = colourForMessage(message.get());
    if (colorViewColour() != colour) {
        setColorViewColour(colour);
        refresh.changed = true;
    }
    // A copy, since setTagData replaces the stored tags. The comparison uses filtered tags, so a
    // change in a dropped entry does not refill the rows.
    const std::optional<ns::Dictionary> old = tagData();
    setTagData(objc::send<ns::Dictionary>(message, "corvaneDictionary"));
    if (!old || *old != *tagData()) {
        refresh.changed = refresh.rowsRefilled = true;
        const bool gmail = objc::respondsToSelector(message.get(), "isGMailIMAPmessage") &&
                           objc::send<bool>(message, "isGMailIMAPmessage");
        fillRows(rowDataForMessage(message.get()), gmail);
    }
    return refresh;
}

// Any missing link, such as a display that has gone away or has no viewing state, counts as
// details not shown.
bool HeaderTagViewController::detailsShown() const {
    auto display = headerController_.lock();
    if (!display || !objc::respondsToSelector(display.get(), "viewingState")) return false;
    auto state = objc::send<ObjectRef>(display, "viewingState");
    return state && objc::respondsToSelector(state.get(), "isShowingHeaderDetails") &&
           objc::send<bool>(state, "isShowingHeaderDetails");
}

double HeaderTagViewController::senderImageInset() const {
    if (CV_OSVersion() >= 9 || detailsShown()) return 0;
    auto display = headerController_.lock();
    if (!display || !objc::respondsToSelector(display.get(), "_senderImageView")) return 0;
    auto image = objc::send<std::shared_ptr<appkit::View>>(display, "_senderImageView");
    // A visible image 48 wide takes 58 points off the strip; a hidden or absent one takes nothing.
    return image && !image->isHidden() ? image->frame().width() + 10.0 : 0;
}

// Stacks note, calendar, then keywords beside priority, and returns the height used. With W 600, a
// note text 30 high, four calendar sub-rows and text heights 15 and 30, h goes from 3 to 58, 130
// and 160.
double HeaderTagViewController::tileForFrame(const appkit::Rect& frame) {
    if (frame == lastTiledFrame_) return lastTiledHeight_;
    double h = 0;
    if (tagData_ && !tagData_->empty()) {
        h = 3.0;
        const bool details = detailsShown();
        const double W = frame.width() - senderImageInset() - 50.0;
        const ns::Dictionary& tags = *tagData_;
        // The presence of the key decides, not its value.
        if (tags.count(kCVNoteDataKey)) {
            const double padding = notesView_->padding();
            const double t =
                CorvaneDataDisplay::heightOfTagData(notesView_->tagData(), W - 2 * padding - 25.0, kCVStripFontSize);
            // Text plus padding above and below, then a tenth more: (30 + 20) * 1.1 = 55.
            const double r = (t + 2 * padding) * 1.1;
            notesView_->setFrame(appkit::makeRect(25.0, h, W - 25.0, r));
            notesView_->setHidden(false);
            h += r;
        } else {
            notesView_->setHidden(true);
        }
        if (calendarItemCount(tags) > 0) {
            // Called before the row's own frame is set, because it places the sub-rows and yields
            // the height for that frame.
            const double r = calItemsView_->tileForWidth(W - 25.0);
            calItemsView_->setFrame(appkit::makeRect(25.0, h, W - 25.0, r));
            calItemsView_->setHidden(false);
            h += r;
        } else {
            calItemsView_->setHidden(true);
        }
        // Half each of what remains after the left margin of 25: W 600 gives 287.5 and 287.5. Both
        // rows share the greater height.
        const double a = (W - 25.0) / 2, b = W - a - 25.0;
        const double k = CorvaneDataDisplay::heightOfTagData(keywordView_->tagData(), a, kCVStripFontSize);
        const double p = CorvaneDataDisplay::heightOfTagData(priorityView_->tagData(), b, kCVStripFontSize);
        const double r = std::max(k, p);
        keywordView_->setFrame(appkit::makeRect(25.0, h, a, r));
        priorityView_->setFrame(appkit::makeRect(keywordView_->frame().maxX(), h, b, r));
        h += r;
        // Switched off before the frame changes, so the resize does not shift the rows just
        // placed. It is not switched on again here.
        view_->setAutoresizesSubviews(false);
        // Five points higher than the h returned; without header details it also sits four points
        // further along y.
        view_->setFrame(appkit::makeRect(25.0, frame.height() - 1.0 + (details ? 0 : 4.0), W, h + 5.0));
    }
    if (h > 0) {
        tagIconView_->setFrame(appkit::makeRect(0, h - 18.0, 27.0, 19.0));
        tagIconView_->setHidden(false);
    } else {
        tagIconView_->setHidden(true);
    }
    // Set even when there are no tags, since the bar can be shown without the strip.
    colorView_->setFrame(appkit::makeRect(0, 0, 16.0, frame.height() + h + 15.0));
    lastTiledHeight_ = h;
    lastTiledFrame_ = frame;
    return h;
}

// Without tags the strip is taken out and the colour bar goes in alone. A strip already in this
// container is left as it is; one in another container is removed from there first.
void HeaderTagViewController::addViewsTo(const std::shared_ptr<appkit::View>& container) {
    const bool hasTags = tagData_ && !tagData_->empty();
    if (!hasTags) removeViews();
    if (auto parent = view_->superview(); parent && parent != container) removeViews();
    if (view_->superview() || !container) return;
    container->addSubview(colorView_, false, nullptr);
    if (hasTags) container->addSubview(view_);
}

// The views are null if the controller was constructed without make, and the destructor still
// calls this.
void HeaderTagViewController::removeViews() {
    if (view_) view_->removeFromSuperview();
    if (colorView_) colorView_->removeFromSuperview();
}
