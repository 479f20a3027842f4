/*
 * Keeps a row of token buttons in step with a keyword list, lays them out in wrapping rows, and
 * turns mouse and key input into selection and edits. Edits go round a loop: removals and moves
 * are handed to the data source, and the buttons change when "CVKeywordListWasModified" leads back
 * to tileWithRefilter, which does the layout work. Subview order is keyword order, and the
 * selection indexes, drop positions and moves rely on it. A layout asked for without a window is
 * made up for in viewDidMoveToWindow.
 */
#include "src/tagwindow/CVKeywordTokenAreaView.h"

#include <algorithm>
#include <map>

#include "platform/appkit/BezierPath.h"
#include "platform/appkit/EventQueue.h"
#include "platform/appkit/GraphicsContext.h"
#include "platform/appkit/ScrollView.h"
#include "platform/appkit/ViewAnimation.h"
#include "platform/appkit/Window.h"
#include "platform/foundation/Thread.h"
#include "platform/runtime/ClassBuilder.h"
#include "src/tagdata/KeywordManager.h"

namespace {
constexpr uint16_t kDeleteKey = 51, kAKey = 0;
// Bit n stands for event type number n, so the rubber band loop in mouseDown asks for drags and
// the release.
constexpr uint64_t kTrackingMask = (uint64_t{1} << static_cast<int>(appkit::EventType::LeftMouseUp)) |
                                   (uint64_t{1} << static_cast<int>(appkit::EventType::LeftMouseDragged));

// A renamed or recoloured keyword counts as changed here although its uuid stays. A null equals
// nothing, not even another null.
bool sameKeyword(const CorvaneKeywordPtr& a, const CorvaneKeywordPtr& b) {
    return a && b && a->uuid() == b->uuid() && a->title() == b->title() && a->source() == b->source() &&
           a->colorIdentifier() == b->colorIdentifier();
}

// Walks up from the superview to the nearest scroll view at any depth. Null means there is none,
// and the callers then go by the area's own size.
std::shared_ptr<appkit::ScrollView> enclosingScrollView(const appkit::View& view) {
    for (auto v = view.superview(); v; v = v->superview())
        if (auto scroll = std::dynamic_pointer_cast<appkit::ScrollView>(v)) return scroll;
    return nullptr;
}
}  // namespace

objc::Class CVKeywordTokenAreaView::cls() {
    static objc::Class cls = objc::ClassBuilder("CVKeywordTokenAreaView", appkit::View::cls())
                                 .instancesAre<CVKeywordTokenAreaView>()
                                 .registerClass();
    return cls;
}

CVKeywordTokenAreaView::CVKeywordTokenAreaView(objc::Class cls) : appkit::View(cls) {}

std::shared_ptr<CVKeywordTokenAreaView> CVKeywordTokenAreaView::make(appkit::Rect frame) {
    auto area = objc::createInstance<CVKeywordTokenAreaView>(cls());
    area->setFrame(frame);
    // The layout places every button itself; the area's own resizing must not move them.
    area->setAutoresizesSubviews(false);
    // The observer holds the area weakly: a strong pointer would keep it alive through the
    // notification centre, and the destructor that removes the observer would not run.
    // shared_from_this needs an object already owned by a shared pointer, so this stands here and
    // not in the constructor.
    std::weak_ptr<CVKeywordTokenAreaView> weak =
        std::static_pointer_cast<CVKeywordTokenAreaView>(area->shared_from_this());
    area->listObserver_ = ns::NotificationCenter::defaultCenter().addObserver(
        "CVKeywordListWasModified", [weak](const ns::Notification&) {
            if (ns::Thread::isMainThread()) {
                if (auto self = weak.lock()) self->keywordListDidChange();
                return;
            }
            // Moved to the main thread without waiting; the area may be gone by then.
            ns::performOnMainThread(
                [weak] {
                    if (auto self = weak.lock()) self->keywordListDidChange();
                },
                false);
        });
    return area;
}

CVKeywordTokenAreaView::~CVKeywordTokenAreaView() {
    if (listObserver_) ns::NotificationCenter::defaultCenter().removeObserver(listObserver_);
}

// Hands the new target to the buttons that exist; later ones get it in tileWithRefilter.
// setTokenAction and setDoubleClickAction just store their selector, so calling them before this
// brings them to the existing buttons too.
void CVKeywordTokenAreaView::setDelegate(const std::shared_ptr<objc::Object>& target,
                                         const std::shared_ptr<CVKeywordTokenAreaDelegate>& delegate) {
    target_ = target;
    delegate_ = delegate;
    for (const auto& b : buttons()) applyButtonSettings(*b);
}

void CVKeywordTokenAreaView::setButtonBehavior(int32_t behavior) {
    buttonBehavior_ = behavior;
    for (const auto& b : buttons()) applyButtonSettings(*b);
}

// Used for new and re-keyed buttons and after a settings change. The target is held weakly, so one
// that is gone is passed as null.
void CVKeywordTokenAreaView::applyButtonSettings(CVTokenButton& button) const {
    button.setTargetAction(target_.lock().get(), tokenAction_);
    button.setDoubleClickAction(doubleClickAction_);
    button.setBehavior(buttonBehavior_);
}

// Filters the subviews and keeps their order, so position i here is token i for the methods that
// work with indexes. The vector is a copy, which lets callers add or remove subviews while they
// walk it.
std::vector<std::shared_ptr<CVTokenButton>> CVKeywordTokenAreaView::buttons() const {
    std::vector<std::shared_ptr<CVTokenButton>> out;
    for (const auto& sub : subviews())
        if (auto b = std::dynamic_pointer_cast<CVTokenButton>(sub)) out.push_back(b);
    return out;
}

// The data source is held weakly, so the shared manager also steps in once the source has been
// destroyed. Of the three filters the type alone is passed on.
CorvaneKeywordList CVKeywordTokenAreaView::keywords() {
    if (auto source = dataSource())
        return source->keywordsForAreaView(*this, static_cast<uint32_t>(displayTypeFilter_));
    return KeywordManager::sharedInstance().keywordsForAreaView(this, static_cast<uint32_t>(displayTypeFilter_));
}

// Inside a scroll view the rows wrap at the scroll view's width, because the area's own width may
// differ from what is visible.
double CVKeywordTokenAreaView::availableWidth() const {
    if (auto scroll = enclosingScrollView(*this)) return scroll->bounds().width();
    return bounds().width();
}

// Gets the list, leaves early if it matches the buttons, splits the buttons into kept and pooled,
// places one per keyword, then restores subview order and height. force skips the early exit, and
// animate leaves the moving of visible buttons to the animation. Returns the content height, or 0
// without tokens or without a window. The completion is run from animationDidEnd, so it goes with
// an animated layout.
double CVKeywordTokenAreaView::tileWithRefilter(bool refilter, bool force, bool animate,
                                                std::function<void()> completion) {
    if (!window()) {
        // Nothing is placed and the completion is dropped. A refilter asked for now is remembered,
        // so the next layout in a window fetches the list even if its own argument is false.
        needsRefilter_ = refilter;
        return 0;
    }
    completion_ = std::move(completion);
    const auto old = buttons();
    CorvaneKeywordList list;
    if (!refilter && !needsRefilter_) {
        // The list is read back from the buttons and so matches them: unless forced, such a call
        // normally ends at the comparison below.
        for (const auto& b : old) list.push_back(b->keyword());
    } else {
        list = keywords();
    }
    // Order counts: the same keywords in another order fail this pairwise test and are laid out
    // again.
    if (!force && !needsRefilter_ && list.size() == old.size() &&
        std::equal(list.begin(), list.end(), old.begin(),
                   [](const CorvaneKeywordPtr& k, const auto& b) { return sameKeyword(k, b->keyword()); }))
        return tiledHeight_;
    // Kept buttons by uuid; the others hidden and pooled for reuse.
    std::map<std::string, std::shared_ptr<CVTokenButton>> kept;
    std::vector<std::shared_ptr<CVTokenButton>> pool;
    for (const auto& b : old) {
        const bool stays =
            std::any_of(list.begin(), list.end(), [&](const auto& k) { return sameKeyword(k, b->keyword()); });
        // A renamed keyword fails sameKeyword, so its button is pooled and can be re-keyed below.
        // The count test pools a second button with the same uuid as well.
        if (stays && !kept.count(b->keyword()->uuid())) {
            kept[b->keyword()->uuid()] = b;
        } else {
            b->setHidden(true);
            pool.push_back(b);
        }
    }
    const double W = availableWidth();
    // x and y start at a margin of 3 and 4, and H sums the row heights. With W at 200 and three
    // tokens 80 wide and 20 high, the first two go to x 3 and 83. The third would end at 243, so
    // it starts a row at x 3, y 24; H becomes 40, and 45 with the closing 5.
    double x = 3, y = 4, H = 0;
    std::vector<appkit::ViewAnimationEntry> entries;
    for (size_t i = 0; i < list.size(); ++i) {
        const auto& k = list[i];
        std::shared_ptr<CVTokenButton> b;
        if (auto it = kept.find(k->uuid()); it != kept.end()) {
            b = it->second;
        } else {
            if (!pool.empty()) {
                b = pool.front();
                pool.erase(pool.begin());
                b->setKeyword(k);
                b->setTitle(k->title());
            } else {
                b = CVTokenButton::tokenButtonWithKeyword(k);
                b->setHidden(true);
                addSubview(b);
            }
            applyButtonSettings(*b);
            ++viewTouches_;
        }
        // Fitted before the frame is read, since the wrap test and the target frame need the width
        // of the present title.
        b->adjustButtonWidthForTitle();
        b->setAreaIndex(i);
        const double w = b->frame().width(), h = b->frame().height();
        const appkit::Rect F = b->frame();
        if (H == 0) H = h;
        // Every button is tested, a row's first included: one at least W - 3 wide starts a new row.
        if (x + w >= W) {
            x = 3;
            y += h;
            H += h;
        }
        const appkit::Rect T = appkit::makeRect(x, y, w, h);
        x += w;
        if (!animate) {
            if (b->isHidden() || F != T) ++viewTouches_;
            b->setHidden(false);
            b->setFrame(T);
        } else if (b->isHidden()) {
            // A hidden button, new or re-keyed, jumps to its place unseen and fades in there;
            // sliding is for buttons that were already visible.
            b->setFrame(T);
            entries.push_back({b, T, T, appkit::ViewAnimationEntry::Effect::FadeIn});
            ++viewTouches_;
        } else if (F != T) {
            entries.push_back({b, F, T, appkit::ViewAnimationEntry::Effect::None});
            ++viewTouches_;
        } else {
            b->setNeedsDisplay();
        }
    }
    for (const auto& b : pool) b->removeFromSuperview();
    // New and re-keyed buttons may sit at subview positions that differ from the list, and
    // buttons() takes subview order as token order. On a first layout they were added in list
    // order already, so the step is skipped.
    if (!old.empty()) {
        auto subs = buttons();
        std::stable_sort(subs.begin(), subs.end(),
                         [](const auto& a, const auto& b) { return a->areaIndex() < b->areaIndex(); });
        for (const auto& b : subs) addSubview(b);  // re-appended in list order
    }
    // Stored for proposedInsertionIndexForPoint, which would otherwise test a drop during an
    // animation against places the buttons are still leaving.
    const auto now = buttons();
    if (!now.empty()) {
        firstFrame_ = now.front()->frame();
        lastFrame_ = now.back()->frame();
        // During an animation the frames are the targets.
        for (const auto& e : entries) {
            if (e.target == now.front()) firstFrame_ = *e.endFrame;
            if (e.target == now.back()) lastFrame_ = *e.endFrame;
        }
    }
    H += 5;
    if (H != frame().height()) {
        retiling_ = true;
        // In a scroll view the area is at least as tall as the visible part, so clicks below the
        // last row still reach it. tiledHeight_ keeps the plain content height.
        auto scroll = enclosingScrollView(*this);
        setFrame(appkit::makeRect(0, 0, frame().width(), scroll ? std::max(H, scroll->bounds().height()) : H));
        retiling_ = false;
    }
    if (animate) {
        animation_ = std::make_shared<appkit::ViewAnimation>(std::move(entries));
        animation_->setDelegate(std::static_pointer_cast<CVKeywordTokenAreaView>(shared_from_this()));
        animation_->startAnimation();
    }
    tiledHeight_ = now.empty() ? 0 : H;
    needsRefilter_ = false;
    return tiledHeight_;
}

// Animates when tokens can be rearranged and some are already shown; a first filling appears at
// once.
double CVKeywordTokenAreaView::tile() { return tileWithRefilter(false, false, canRearrange_ && !buttons().empty()); }

void CVKeywordTokenAreaView::displayKeywordsOfType(int32_t type) {
    displayTypeFilter_ = type;
    tileWithRefilter(true, false, canRearrange_ && !buttons().empty());
}

void CVKeywordTokenAreaView::setDisplayScope(int32_t scope, int32_t type, int32_t shared) {
    displayScopeFilter_ = scope;
    displayTypeFilter_ = type;
    displaySharedFilter_ = shared;
    tileWithRefilter(true, false, canRearrange_ && !buttons().empty(), [] {});
}

// The bit of value 2 is tested first and wins: 3 gives "shared == 1", 1 gives "shared == 0", and 0
// sets no limit.
std::string CVKeywordTokenAreaView::currentSharedPredicate() const {
    if (displaySharedFilter_ & 2) return "shared == 1";
    if (displaySharedFilter_ & 1) return "shared == 0";
    return "TRUEPREDICATE";
}

void CVKeywordTokenAreaView::animationDidEnd(appkit::Animation&) {
    // Emptied before the call, so the completion runs once and can start a layout with a
    // completion of its own without that one being wiped.
    if (auto done = std::exchange(completion_, nullptr)) done();
    setNeedsDisplay();
}

// Fetches the list afresh, which covers layouts asked for while there was no window. Leaving a
// window also leads here, and then nothing is done.
void CVKeywordTokenAreaView::viewDidMoveToWindow() {
    if (window()) tileWithRefilter(true, false, false);
}

void CVKeywordTokenAreaView::keywordListDidChange() {
    tileWithRefilter(true, false, canRearrange_ && !buttons().empty(), [] {});
}

// ---- Selection ----------------------------------------------------------------------------------------

std::vector<std::shared_ptr<CVTokenButton>> CVKeywordTokenAreaView::selectedButtons() const {
    std::vector<std::shared_ptr<CVTokenButton>> out;
    for (const auto& b : buttons())
        if (b->isSelected()) out.push_back(b);
    return out;
}

CorvaneKeywordList CVKeywordTokenAreaView::selectedKeywords() const {
    CorvaneKeywordList out;
    for (const auto& b : selectedButtons()) out.push_back(b->keyword());
    return out;
}

std::vector<size_t> CVKeywordTokenAreaView::indexesOfSelectedTokens() const {
    std::vector<size_t> out;
    const auto all = buttons();
    for (size_t i = 0; i < all.size(); ++i)
        if (all[i]->isSelected()) out.push_back(i);
    return out;
}

// Selection behaviour 2 keeps the selection here. resignFirstResponder does not go through this
// method and deselects under that behaviour too.
void CVKeywordTokenAreaView::clearSelection() {
    if (selectionBehavior_ == 2) return;
    for (const auto& b : buttons())
        if (b->isSelected()) b->setIsSelected(false);
}

// Makes the given buttons the whole selection and touches just those whose state differs. The
// layout that follows reads the buttons' own keywords, so it normally moves nothing unless a
// refilter is pending.
void CVKeywordTokenAreaView::selectTokenButtons(const std::vector<std::shared_ptr<CVTokenButton>>& chosen) {
    for (const auto& b : buttons()) {
        const bool on = std::find(chosen.begin(), chosen.end(), b) != chosen.end();
        if (b->isSelected() != on) b->setIsSelected(on);
    }
    tileWithRefilter(false, false, true);
}

// Matching by uuid alone still finds the token of a keyword that was renamed or recoloured;
// buttonForKeyword compares four fields and would not.
void CVKeywordTokenAreaView::selectKeywords(const CorvaneKeywordList& keywords) {
    std::vector<std::shared_ptr<CVTokenButton>> chosen;
    for (const auto& b : buttons())
        for (const auto& k : keywords)
            if (k && b->keyword() && b->keyword()->uuid() == k->uuid()) {
                chosen.push_back(b);
                break;
            }
    selectTokenButtons(chosen);
}

void CVKeywordTokenAreaView::selectKeywordsWithTitles(const std::vector<std::string>& titles) {
    std::vector<std::shared_ptr<CVTokenButton>> chosen;
    for (const auto& b : buttons())
        if (std::find(titles.begin(), titles.end(), b->keyword()->title()) != titles.end()) chosen.push_back(b);
    selectTokenButtons(chosen);
}

std::shared_ptr<CVTokenButton> CVKeywordTokenAreaView::buttonForKeyword(const CorvaneKeyword& keyword) const {
    for (const auto& b : buttons())
        if (b->keyword() && b->keyword()->uuid() == keyword.uuid() && b->keyword()->title() == keyword.title() &&
            b->keyword()->source() == keyword.source() && b->keyword()->colorIdentifier() == keyword.colorIdentifier())
            return b;
    return nullptr;
}

// ---- Edits through the data source -----------------------------------------------------------------------

void CVKeywordTokenAreaView::removeTokenButtonAtIndexes(const std::vector<size_t>& indexes, bool) {
    // Indexes past the end are skipped. The buttons stay as they are here and go once the changed
    // list is laid out.
    const auto all = buttons();
    CorvaneKeywordList gone;
    for (size_t i : indexes)
        if (i < all.size()) gone.push_back(all[i]->keyword());
    if (gone.empty()) return;
    if (auto source = dataSource()) source->removeKeywords(gone);
}

// index is the gap to drop into, counted before the move, and the data source is told which
// keyword stands in front of it: index 3 passes the third token's, all[2], and index 0 passes null
// because nothing stands in front.
void CVKeywordTokenAreaView::moveTokenButtons(const std::vector<std::shared_ptr<CVTokenButton>>& moved, uint64_t index,
                                              bool) {
    const auto all = buttons();
    CorvaneKeywordPtr after;
    if (index != 0 && index - 1 < all.size()) after = all[index - 1]->keyword();
    CorvaneKeywordList keywords;
    for (const auto& b : moved) keywords.push_back(b->keyword());
    if (auto source = dataSource()) source->reorderKeywords(keywords, after);
}

// ---- Drop position -------------------------------------------------------------------------------------

uint64_t CVKeywordTokenAreaView::proposedInsertionIndexForPoint(appkit::Point p) {
    // The ends are settled first with the stored frames, then the row under the point is searched;
    // y grows downwards. With two tokens in one row at x 3 to 83 and 83 to 163, the centres are 43
    // and 123, so x 20 gives 0, x 100 gives 1 and x 130 gives 2.
    const auto all = buttons();
    if (all.empty()) return 0;
    auto midX = [](const appkit::Rect& f) { return f.origin.x + f.width() * 0.5; };
    const appkit::Rect& first = firstFrame_;
    const appkit::Rect& last = lastFrame_;
    if (p.y > last.origin.y + last.height()) return all.size();
    if (p.y > last.origin.y && p.x > midX(last)) return all.size();
    if (p.y < first.origin.y) return 0;
    if (p.y < first.origin.y + first.height() && p.x < midX(first)) return 0;
    uint64_t result = 0;
    for (size_t i = 0; i < all.size(); ++i) {
        const appkit::Rect f = all[i]->frame();
        if (!(f.origin.y < p.y && p.y < f.origin.y + f.height())) continue;
        if (p.x < midX(f)) return i;
        // Past the last centre of a row this leaves the index after that row's last token, which
        // is the first token of the next row.
        result = i + 1;
    }
    return result;
}

appkit::Rect CVKeywordTokenAreaView::insertionRectForIndex(uint64_t index) const {
    // A token at y 4 of height 20 gives a bar at y 2 of height 24, at its left edge. drawRect
    // takes the zero width at and past the end as no bar.
    const auto all = buttons();
    if (index >= all.size()) return {};
    const appkit::Rect f = all[index]->frame();
    return appkit::makeRect(f.origin.x, f.origin.y - 2, 2, f.height() + 4);
}

void CVKeywordTokenAreaView::setProposedInsertionIndex(uint64_t index) {
    if (index == proposedInsertionIndex_) return;
    proposedInsertionIndex_ = index;
    setNeedsDisplay();
}

std::shared_ptr<appkit::Menu> CVKeywordTokenAreaView::menuForToken(CVTokenButton& button) {
    auto delegate = delegate_.lock();
    return delegate ? delegate->menuForToken(button) : nullptr;
}

// ---- Responder and drawing ---------------------------------------------------------------------------------

bool CVKeywordTokenAreaView::resignFirstResponder() {
    for (const auto& b : buttons())
        if (b->isSelected()) b->setIsSelected(false);
    return true;
}

void CVKeywordTokenAreaView::mouseDown(const appkit::Event& event) {
    if (!canRearrange_) return;
    if (event.type() != appkit::EventType::LeftMouseDown) {
        setNeedsDisplay();
        return;
    }
    // With Shift the present selection is the starting point and the band flips it: a selected
    // token goes off inside the band and comes back on when the band leaves it. Without Shift the
    // set is empty and the band simply selects. The pointers are compared, not followed.
    std::set<const CVTokenButton*> initial;
    if (event.modifierFlags() & appkit::EventModifierFlagShift) {
        for (const auto& b : selectedButtons()) initial.insert(b.get());
    } else {
        clearSelection();
    }
    // Held in the area's own coordinates, so the start stays on the same content while the loop
    // below scrolls.
    const appkit::Point start = convertPointFromView(event.locationInWindow(), nullptr);
    selectionRect_ = appkit::Rect{start, {0, 0}};
    auto window = this->window();
    for (;;) {
        auto next = appkit::nextEventMatchingMask(kTrackingMask, window.get());
        // A queue that runs dry has seen the whole gesture.
        if (!next || next->type() == appkit::EventType::LeftMouseUp) break;
        const appkit::Point p = convertPointFromView(next->locationInWindow(), nullptr);
        if (auto scroll = enclosingScrollView(*this)) {
            // With 100 visible from y 0, a pointer at y 130 asks for 30 to 130, so the view
            // follows downwards until the pointer is at its lower edge. Above the visible part the
            // rectangle starts at the pointer instead.
            const appkit::Rect V = scroll->documentVisibleRect();
            if (!V.contains(p))
                scroll->contentView()->scrollRectToVisible(
                    p.y < V.origin.y ? appkit::makeRect(0, p.y, V.width(), V.height())
                                     : appkit::makeRect(0, p.y - V.height(), V.width(), V.height()));
        }
        selectionRect_ = appkit::makeRect(std::min(start.x, p.x), std::min(start.y, p.y), std::abs(p.x - start.x),
                                          std::abs(p.y - start.y));
        for (const auto& b : buttons()) {
            const bool inBand = !b->frame().intersection(selectionRect_).isEmpty();
            const bool wasInitial = initial.count(b.get()) > 0;
            // Worked out from the initial set at every drag event, not from the last state, so
            // passing over a token twice does not flip it twice.
            const bool on = inBand ? !wasInitial : wasInitial;
            if (b->isSelected() != on) b->setIsSelected(on);
        }
        setNeedsDisplay();
    }
    selectionRect_ = {};
    setNeedsDisplay();
}

void CVKeywordTokenAreaView::keyDown(const appkit::Event& event) {
    // With nothing selected the index list is empty, and the data source is not asked.
    if (event.keyCode() == kDeleteKey) {
        removeTokenButtonAtIndexes(indexesOfSelectedTokens(), true);
    } else if (event.keyCode() == kAKey && (event.modifierFlags() & appkit::EventModifierFlagCommand)) {
        for (const auto& b : buttons())
            if (!b->isSelected()) b->setIsSelected(true);
        setNeedsDisplay();
    }
    // Every other key stops here.
}

void CVKeywordTokenAreaView::drawRect(const appkit::Rect& dirty) {
    auto* context = appkit::GraphicsContext::current();
    if (!context) return;
    if (backgroundColor_) context->fill(appkit::BezierPath::rect(dirty), *backgroundColor_);
    const appkit::Rect bar = insertionRectForIndex(proposedInsertionIndex_);
    if (bar.width() > 0) context->fill(appkit::BezierPath::rect(bar), appkit::Color::calibratedRGB(0.0, 0.4, 1.0));
    // One side above zero is enough, so a band that is still a straight line shows. mouseDown
    // zeroes the rectangle at the end, which takes the band away.
    if (selectionRect_.width() > 0 || selectionRect_.height() > 0) {
        context->fill(appkit::BezierPath::rect(selectionRect_), appkit::Color::deviceRGB(0.944, 0.959, 1.0, 1.0));
        context->stroke(appkit::BezierPath::rect(selectionRect_),
                        appkit::Color::calibratedRGB(0.81, 0.864, 0.935, 1.0));
        lastSelectionRect_ = selectionRect_;
    }
}
