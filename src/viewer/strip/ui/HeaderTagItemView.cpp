/*
 * Draws the text rows of the tag strips: general tag values, project and keyword lozenges, and the
 * note. Data arrives through setTagData, which stores it and marks the view for redrawing;
 * drawRect later checks hasData, fills the ground and draws formatted text through the shared
 * drawBackground and drawText. Subclasses bring their own text or ground, while data, padding and
 * delegate stay in the base. A press on a row falls through to what lies behind unless the
 * subclass takes it back, as the note row does.
 */
#include "src/viewer/strip/ui/HeaderTagItemView.h"

#include "platform/appkit/BezierPath.h"
#include "platform/appkit/Event.h"
#include "platform/appkit/GraphicsContext.h"
#include "platform/runtime/ClassBuilder.h"
#include "src/foundation/settings/CVLogger.h"
#include "src/messagelist/ui/CorvaneData+DisplayStrings.h"

namespace {

// Elements that are not strings are skipped, and a value that is not an array gives an empty list,
// so callers need no check of their own.
std::vector<std::string> texts(const ns::Value& value) {
    std::vector<std::string> out;
    if (!value.isArray()) return out;
    for (const ns::Value& v : value.asArray())
        if (v.isString()) out.push_back(v.asString());
    return out;
}

ns::Value valueFor(const ns::Dictionary& data, const char* key) {
    auto it = data.find(key);
    return it == data.end() ? ns::Value() : it->second;
}

}  // namespace

// A value that is not an array also gives null; elements after the first are ignored.
ns::Value CVStripFirstValue(const ns::Dictionary& data, const char* key) {
    const ns::Value value = valueFor(data, key);
    if (!value.isArray() || value.asArray().empty()) return ns::Value();
    return value.asArray().front();
}

// ---- HeaderTagItemView ------------------------------------------------------------------------------

objc::Class HeaderTagItemView::cls() {
    static objc::Class cls =
        objc::ClassBuilder("HeaderTagItemView", appkit::View::cls()).instancesAre<HeaderTagItemView>().registerClass();
    return cls;
}

// Flipped, so y runs down from the top edge. Subclasses inherit this, and the stacking of calendar
// sub-rows from y 0 depends on it.
HeaderTagItemView::HeaderTagItemView(objc::Class cls) : appkit::View(cls) { setFlipped(true); }

std::shared_ptr<HeaderTagItemView> HeaderTagItemView::make(appkit::Rect frame,
                                                           std::weak_ptr<HeaderTagItemViewDelegate> delegate) {
    auto view = objc::createInstance<HeaderTagItemView>(cls());
    view->setFrame(frame);
    view->setDelegate(std::move(delegate));
    return view;
}

void HeaderTagItemView::setTagData(const ns::Dictionary& data) {
    tagData_ = data;
    setNeedsDisplay();
}

// An empty array stands for no value; anything that is not an array counts as data, even a null.
// Empty arrays under Project and Keywords give false, one keyword makes it true, and an empty
// dictionary gives false.
bool HeaderTagItemView::hasData() const {
    for (const auto& [key, value] : tagData_)
        if (!value.isArray() || !value.asArray().empty()) return true;
    return false;
}

void HeaderTagItemView::drawBackground(const std::optional<appkit::Color>& color) {
    auto* context = appkit::GraphicsContext::current();
    if (!context || !color) return;
    const appkit::Rect b = bounds();
    // Bounds of 100 by 20 at the origin are filled as (-1, -1, 102, 22).
    context->fill(appkit::BezierPath::rect(appkit::makeRect(b.minX() - 1, b.minY() - 1, b.width() + 2, b.height() + 2)),
                  *color);
}

void HeaderTagItemView::drawText(const appkit::AttributedString& text) {
    auto* context = appkit::GraphicsContext::current();
    if (!context || text.string().empty()) return;
    const appkit::Rect b = bounds();
    // With padding 10, bounds of 200 by 40 leave a text area of 180 by 20. The controller measures
    // the note at the same reduced width, so both must change together.
    context->drawString(text, appkit::makeRect(b.minX() + padding_, b.minY() + padding_, b.width() - 2 * padding_,
                                               b.height() - 2 * padding_));
}

void HeaderTagItemView::drawRect(const appkit::Rect&) {
    if (!hasData()) return;
    drawBackground(backgroundColor_);
    // Uses the font size that the controller measures heights with; another size would no longer
    // fit the row.
    drawText(CorvaneDataDisplay::attributedStringForData(tagData_, false, kCVStripFontSize));
}

std::shared_ptr<appkit::View> HeaderTagItemView::hitTest(appkit::Point pointInSuperview) {
    auto hit = appkit::View::hitTest(pointInSuperview);
    // A hit on the row becomes none, while a hit on one of its subviews still counts.
    return hit.get() == this ? nullptr : hit;
}

// ---- HeaderKeywordsView -------------------------------------------------------------------------

objc::Class HeaderKeywordsView::cls() {
    static objc::Class cls = objc::ClassBuilder("HeaderKeywordsView", HeaderTagItemView::cls())
                                 .instancesAre<HeaderKeywordsView>()
                                 .registerClass();
    return cls;
}

std::shared_ptr<HeaderKeywordsView> HeaderKeywordsView::make(appkit::Rect frame,
                                                             std::weak_ptr<HeaderTagItemViewDelegate> delegate) {
    auto view = objc::createInstance<HeaderKeywordsView>(cls());
    view->setFrame(frame);
    view->setDelegate(std::move(delegate));
    return view;
}

void HeaderKeywordsView::drawRect(const appkit::Rect&) {
    if (!hasData()) return;
    drawBackground(backgroundColor());
    // A missing key reads as null and then as an empty list, so either part may be absent.
    const auto projects =
        CorvaneDataDisplay::attributedStringForProjects(texts(valueFor(tagData(), "Project")), false, kCVStripFontSize);
    const auto keywords = CorvaneDataDisplay::attributedStringForKeywords(texts(valueFor(tagData(), "Keywords")),
                                                                          showGmailLabels_, kCVStripFontSize);
    // The project always takes the first line, the keywords the next.
    appkit::AttributedString text = projects;
    // Without a project the keywords move up to the first line instead of leaving it blank.
    if (projects.string().empty()) {
        text = keywords;
    } else {
        // Added to the projects even when there are no keywords.
        text.append(appkit::AttributedString("\n"));
        text.append(keywords);
    }
    drawText(text);
}

// ---- HeaderNotesTagItemView -----------------------------------------------------------------------

objc::Class HeaderNotesTagItemView::cls() {
    static objc::Class cls = objc::ClassBuilder("HeaderNotesTagItemView", HeaderTagItemView::cls())
                                 .instancesAre<HeaderNotesTagItemView>()
                                 .registerClass();
    return cls;
}

std::shared_ptr<HeaderNotesTagItemView> HeaderNotesTagItemView::make(
    appkit::Rect frame, std::weak_ptr<HeaderTagItemViewDelegate> delegate) {
    auto view = objc::createInstance<HeaderNotesTagItemView>(cls());
    view->setFrame(frame);
    view->setDelegate(std::move(delegate));
    return view;
}

appkit::Color HeaderNotesTagItemView::noteGroundColor() { return appkit::Color::calibratedRGB(0.999, 0.971, 0.865); }

void HeaderNotesTagItemView::drawRect(const appkit::Rect&) {
    // The ground shows even without a note (the controller hides the row then).
    drawBackground(noteGroundColor());
    if (!hasData()) return;
    drawText(CorvaneDataDisplay::attributedStringForData(tagData(), false, kCVStripFontSize));
}

// Skips the base version, which would drop a hit on the row itself; without this, mouseUp below
// would not be reached.
std::shared_ptr<appkit::View> HeaderNotesTagItemView::hitTest(appkit::Point pointInSuperview) {
    return appkit::View::hitTest(pointInSuperview);
}

void HeaderNotesTagItemView::mouseUp(const appkit::Event&) { CVLogAlways("HeaderNotesTagItemView: "); }
