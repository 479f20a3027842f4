/*
 * Draws keyword tokens as buttons and handles the mouse on them. A CVTokenButton takes its title,
 * source flags and dot colour from its keyword, and its drag and selection rules from the
 * CVTokenButtonArea it sits in, if any. A press enters mouseDown, which runs its own event loop
 * until the release and ends either in a reorder of the area or in mouseUp, where the selection
 * changes and the action goes to the target. Width and drawing read the same flags, so the two
 * must change together. _CVTokenButton is a plainer token that draws from its own title and flags.
 */
#include "src/tagwindow/CVTokenButton.h"

#include <algorithm>
#include <cmath>

#include "platform/appkit/BezierPath.h"
#include "platform/appkit/EventQueue.h"
#include "platform/appkit/GraphicsContext.h"
#include "platform/appkit/Image.h"
#include "platform/appkit/PopUpButton.h"
#include "platform/appkit/TableView.h"
#include "platform/appkit/Text.h"
#include "platform/runtime/ClassBuilder.h"
#include "platform/runtime/Send.h"
#include "src/tagwindow/CVKeywordTokenEditingWindowController.h"
#include "src/foundation/bridging/CVVersions.h"
#include "src/foundation/settings/CVColorUtilities.h"
#include "src/foundation/settings/CVDefaults.h"
#include "src/foundation/ui/CVViewCategories.h"
#include "src/foundation/settings/CVLogger.h"
#include "src/foundation/settings/CVPluginBundle.h"
#include "src/tagdata/KeywordManager.h"

namespace {
// kMargin is the strip along the button's edges that does not count as part of the token in the
// hit tests; resetCursorRects leaves out the same 4 points.
constexpr double kMargin = 4.0, kDragDistance = 10.0;
// The event type numbers serve as bit positions: 2 for the release and 6 for the drag give 0x4 +
// 0x40.
constexpr uint64_t kTrackingMask = (uint64_t{1} << static_cast<int>(appkit::EventType::LeftMouseUp)) |
                                   (uint64_t{1} << static_cast<int>(appkit::EventType::LeftMouseDragged));  // 0x44
// Bits of a keyword's source, tested with &, so one keyword can carry several; the order of the
// tests in drawRect then decides which look wins.
constexpr int32_t kSourceFinderTag = 2, kSourceShared = 64;

// The menu text of a format whose one placeholder takes the title; the title is only ever the
// argument, so its own "%" signs show as typed. A format without a placeholder shows as it stands.
std::string formatWithTitle(const std::string& format, const std::string& title) {
    // Takes the first placeholder, and the 2 below skips both its characters: "Add %@ now" with
    // the title "50%" is joined from "Add ", "50%" and " now".
    const size_t at = format.find("%@");
    if (at == std::string::npos) return format;
    return format.substr(0, at) + title + format.substr(at + 2);
}
}  // namespace

namespace {
// Filled by position in paletteFor, so the order of the three colours matters.
struct Palette {
    appkit::Color text, fill, outline;
};

appkit::Color rgb(double r, double g, double b) { return appkit::Color::calibratedRGB(r, g, b, 1.0); }
appkit::Color grey(double g) { return appkit::Color::calibratedWhite(g, 1.0); }

constexpr int32_t kSourceGmail = 4, kSourceMuted = 8;

// Picks colours by state, with a separate set for buttons that came through awakeFromNib. The
// source counts in state 0 alone; the other states look the same whatever the source. In the first
// set muted is tested before gmail, so a keyword with both comes out grey; the second set has no
// muted look.
Palette paletteFor(bool fromInterfaceFile, int32_t state, int32_t source) {
    const bool gmail = source & kSourceGmail, muted = source & kSourceMuted;
    const appkit::Color black = appkit::Color::blackColor(), white = appkit::Color::whiteColor();
    if (!fromInterfaceFile) {
        switch (state) {
            case 0:
                if (muted) return {grey(0.7), grey(0.85), rgb(0.569, 0.692, 0.91)};
                if (gmail) return {black, rgb(0.666, 0.765, 0.934), rgb(0.569, 0.692, 0.91)};
                return {black, rgb(0.834, 0.883, 0.967), rgb(0.569, 0.692, 0.91)};
            case 1:
                return {black, rgb(0.666, 0.765, 0.934), rgb(0.335, 0.522, 0.853)};
            case 2:
                return {white, rgb(0.355, 0.454, 0.923), rgb(0.224, 0.411, 0.742)};
            case 3:
                return {black, rgb(0.444, 0.543, 0.712), rgb(0.224, 0.411, 0.742)};
            default:
                // A state outside 0 to 3 shows as yellow with a red outline.
                return {black, rgb(1, 1, 0), rgb(1, 0, 0)};
        }
    }
    switch (state) {
        case 0:
            if (gmail) return {black, rgb(0.666, 0.765, 0.934), rgb(0.235, 0.422, 0.853)};
            return {black, rgb(0.534, 0.683, 0.867), rgb(0.235, 0.422, 0.853)};
        case 1:
            return {black, rgb(0.666, 0.765, 0.934), rgb(0.469, 0.592, 0.91)};
        case 2:
            return {white, rgb(0.5, 0.6, 0.8), rgb(0.124, 0.311, 0.642)};
        case 3:
            return {black, rgb(0.444, 0.543, 0.712), rgb(0.124, 0.311, 0.642)};
        default:
            return {black, rgb(1, 1, 0), rgb(1, 0, 0)};
    }
}

appkit::AttributedString titleText(const std::string& title, const appkit::Color& color, const appkit::Font& font,
                                   appkit::TextAlignment alignment = appkit::TextAlignment::Left) {
    appkit::TextAttributes attributes;
    attributes.font = font;
    attributes.foregroundColor = color;
    appkit::ParagraphStyle style;
    style.alignment = alignment;
    attributes.paragraphStyle = style;
    return appkit::AttributedString(title, attributes);
}

appkit::Rect inset(const appkit::Rect& r, double dx, double dy) { return r.insetBy(dx, dy); }
appkit::Rect moved(const appkit::Rect& r, double dx, double dy) { return r.offsetBy(dx, dy); }

// The title from the left edge of its rectangle, its letters in the middle of the token's shape and
// never past the shape's outline (half a stroke outside it).
void drawTokenTitleInShape(appkit::GraphicsContext& context, const appkit::AttributedString& title,
                           const appkit::Rect& titleRect, const appkit::Rect& shape, const appkit::Font& font) {
    const appkit::Rect outline = shape.insetBy(-0.5, -0.5);
    // Saved and restored around the clip, or later drawing in this context would be cut to this
    // token's outline as well.
    context.saveGState();
    context.clipToRect(outline);
    context.drawString(title, appkit::lineRectCentredIn(titleRect.intersection(outline), font, context.isFlipped()));
    context.restoreGState();
}

// A rectangle whose corners at minimum x are half-round and whose corners at maximum x are square.
appkit::BezierPath finderTagShape(const appkit::Rect& r) {
    // For a rectangle 17 high the radius is 8.5, so the two rounded corners meet in a half circle.
    return bezierPathForRoundedRect(r, r.height() / 2, 0, 0, r.height() / 2);
}
}  // namespace

// ---- CVTokenButton ------------------------------------------------------------------------------------

objc::Class CVTokenButton::cls() {
    // The two selectors are registered so that a menu item whose target is the button, as in
    // menuForEvent, can reach these methods by name.
    static objc::Class cls =
        objc::ClassBuilder("CVTokenButton", appkit::Button::cls())
            .instancesAre<CVTokenButton>()
            .method("togglePreferred:",
                    [](CVTokenButton* self, objc::Object* sender) { self->togglePreferred(sender); })
            .method("searchForKeyword:",
                    [](CVTokenButton* self, objc::Object* sender) { self->searchForKeyword(sender); })
            .registerClass();
    return cls;
}

CVTokenButton::CVTokenButton(objc::Class cls) : appkit::Button(cls) {}

CVTokenButton::~CVTokenButton() {
    // The registration does not end with the button by itself, so it is withdrawn here.
    if (keywordObserver_) ns::NotificationCenter::defaultCenter().removeObserver(keywordObserver_);
    // The drag picture is a window of its own and could stay on the screen after the button is
    // gone.
    if (dragWindow_) dragWindow_->orderOut();
}

std::shared_ptr<CVTokenButton> CVTokenButton::tokenButtonWithKeyword(const std::shared_ptr<CorvaneKeyword>& keyword) {
    const appkit::Font font = appkit::Font::systemFontOfSize(12.0);
    // As high as the font's line and the room its shape leaves around the title: the shape stands
    // two points inside the button at top and bottom, and its outline a pixel clear of the letters.
    const double height = std::ceil(font.lineHeight()) + 6.0;
    auto button = objc::createInstance<CVTokenButton>(cls());
    button->setShouldStrokeEdge(true);
    button->setStrokeWidth(1.0);
    button->setFont(font);
    button->setIsSelected(false);
    button->setAutoresizingMask(appkit::ViewMaxYMargin);
    button->setFrame(appkit::makeRect(0, 0, 100.0, height));
    // Font and keyword go in before the title, because setTokenTitle measures the width with the
    // font and compares the title with the keyword's. The width of 100 set above lasts just until
    // then.
    button->setKeyword(keyword);
    button->setTokenTitle(keyword ? keyword->title() : std::string());
    // The handler holds the button weakly: a strong pointer kept in the notification centre would
    // keep the button alive, and the destructor that removes the observer would not run.
    std::weak_ptr<CVTokenButton> weak = std::static_pointer_cast<CVTokenButton>(button->shared_from_this());
    button->keywordObserver_ = ns::NotificationCenter::defaultCenter().addObserver(
        kCVKeywordDidChangeNotification,
        [weak](const ns::Notification&) {
            if (auto self = weak.lock()) {
                if (self->keyword_) self->setTitle(self->keyword_->title());
                self->adjustButtonWidthForTitle();
                self->setNeedsDisplay();
            }
        },
        keyword.get());
    return button;
}

std::shared_ptr<CVTokenButton> CVTokenButton::tokenButtonWithTitle(const std::string& title) {
    return tokenButtonWithKeyword(CorvaneKeyword::keywordWithTitle(title));
}

// A set colour replaces both fill and outline whatever the state, while the text keeps the
// palette's colour; nullopt goes back to the palette.
void CVTokenButton::setTokenColor(std::optional<appkit::Color> color) {
    tokenColor_ = std::move(color);
    setNeedsDisplay();
}

// Keeps the flag and the look in step. Mouse handling also writes tokenState_ alone for the
// pressed look, so selected_ is the field that tells whether the token is selected.
void CVTokenButton::setIsSelected(bool selected) {
    CVLogBug(1110, "setting state Of keyword token %s to %s", tokenTitle().c_str(), selected ? "ON" : "OFF");
    selected_ = selected;
    tokenState_ = selected ? CVTokenStateSelected : CVTokenStateNormal;
    setNeedsDisplay();
}

void CVTokenButton::setTargetAction(objc::Object* target, std::string action) {
    setTarget(target);
    setAction(std::move(action));
}

// The keyword's title wins over the button's own, so a renamed keyword is drawn right even before
// the button's copy follows.
std::string CVTokenButton::tokenTitle() const { return keyword_ ? keyword_->title() : title(); }

void CVTokenButton::setTokenTitle(const std::string& title) {
    // Renames the keyword itself, so whatever else holds that keyword sees the new title. An equal
    // title is not written back, which is the case on creation, where the title comes from the
    // keyword.
    if (keyword_ && keyword_->title() != title) keyword_->setTitle(title);
    setTitle(title);
    adjustButtonWidthForTitle();
}

// Null when the button has no superview or sits in another kind of view, so callers must check it.
CVTokenButtonArea* CVTokenButton::area() const { return dynamic_cast<CVTokenButtonArea*>(superview().get()); }

// Adds 24 points of fixed room to the title, 15 for the shared mark and 8 for the Finder dot: a
// 50-point title gives 74, or 89 with the mark. The mark counts only inside an area that allows
// rearranging, so a width computed before the button joins one lacks those 15 points.
void CVTokenButton::adjustButtonWidthForTitle() {
    const double titleWidth = appkit::sizeOfString(tokenTitle(), font()).width;
    const int32_t source = keyword_ ? keyword_->source() : 0;
    double extra = 0;
    if ((source & kSourceShared) && area() && area()->canRearrange()) extra += 15.0;
    if ((source & kSourceFinderTag) && CVDefaults::sharedDefaults().boolForKey("includeFinderTags")) extra += 8.0;
    setFrameSize({titleWidth + extra + 16.0 + 8.0, frame().height()});
}

// The target answers what it likes of the CVTokenButtonTarget messages (performTokenButtonAction:,
// performTokenButtonDoubleAction:, togglePreferred:, searchForKeyword:); a message it does not
// answer is not sent.
void CVTokenButton::send(const std::string& selector) {
    objc::Object* target = this->target();
    if (!target || selector.empty() || !objc::respondsToSelector(target, selector)) return;
    objc::send<void>(target, selector, static_cast<objc::Object*>(this));
}

// Reached from the menu item, whose target is the button. The flag flips first, so a target that
// reads it during the message sees the new value.
void CVTokenButton::togglePreferred(objc::Object*) {
    preferred_ = !preferred_;
    send("togglePreferred:");
}

void CVTokenButton::searchForKeyword(objc::Object*) { send("searchForKeyword:"); }

void CVTokenButton::resetCursorRects() {
    // Each call adds a rectangle and the tag remembers just the latest, so the old one must go
    // first or it could no longer be removed.
    clearTrackingRect();
    trackingRectTag_ = addTrackingRect(inset(bounds(), 4.0, 4.0), this, nullptr, false);
}

void CVTokenButton::clearTrackingRect() {
    // A tag of 0 stands for no rectangle, which makes repeated calls harmless.
    if (trackingRectTag_ != 0) removeTrackingRect(trackingRectTag_);
    trackingRectTag_ = 0;
}

void CVTokenButton::removeFromSuperview() {
    // The rectangle names this button as its owner, so it is removed before the button leaves its
    // view.
    clearTrackingRect();
    appkit::Button::removeFromSuperview();
}

// Returns the button's picture, with a red badge giving the count when two or more tokens are
// selected in the area. A count 7 points wide makes the badge 17 wide; the image then grows by 17
// across and 5 in height, and the badge starts 10 points inside the button's right end.
std::shared_ptr<appkit::View> CVTokenButton::dragImageView() {
    const size_t n = area() ? area()->selectedButtons().size() : 0;
    const double w = bounds().width(), h = bounds().height();
    std::shared_ptr<appkit::Image> picture = imageOfView();
    if (n >= 2) {
        const appkit::Font bold = appkit::Font::boldSystemFontOfSize(12.0);
        const std::string count = std::to_string(n);
        const appkit::Size measured = appkit::sizeOfString(count, bold);
        const double bw = measured.width + 10.0, th = measured.height;
        auto badged = appkit::Image::make({w + bw, h + 5.0});
        {
            // The context lives in a block of its own, so it is finished before the image is put
            // to use.
            appkit::GraphicsContext context(*badged);
            context.drawImage(*picture, appkit::makeRect(0, 5.0, w, h));
            const appkit::Rect B = appkit::makeRect(bounds().origin.x + w - 10.0, 1.0, bw, th);
            const double radius = std::floor(th / 2);
            context.fill(appkit::BezierPath::roundedRect(B, radius, radius), appkit::Color::calibratedRGB(1, 0, 0));
            context.drawString(titleText(count, appkit::Color::whiteColor(), bold, appkit::TextAlignment::Center), B);
        }
        picture = badged;
    }
    auto view = appkit::ImageView::make(appkit::makeRect(0, 0, picture->size().width, picture->size().height));
    view->setImage(picture);
    view->setImageScaling(appkit::ImageScaling::AxesIndependently);
    return view;
}

void CVTokenButton::mouseDown(const appkit::Event& event) {
    if (event.type() != appkit::EventType::LeftMouseDown) {
        setNeedsDisplay();
        return;
    }
    auto areaView = superview();
    CVTokenButtonArea* area = this->area();
    const bool shift = (event.modifierFlags() & appkit::EventModifierFlagShift) != 0;
    // The press and the later drag points must go through the same conversion, because the drag
    // distance is their difference. Without a superview, window coordinates serve for both.
    auto inArea = [&](appkit::Point windowPoint) {
        return areaView ? areaView->convertPointFromView(windowPoint, nullptr) : windowPoint;
    };
    const appkit::Point p0 = inArea(event.locationInWindow());
    const bool canRearrange = area && area->canRearrange();
    if (hasEnabledAction() || canRearrange) {
        // A press in the outer 4 points is passed to the view behind, as if the button were not
        // there.
        if (!frame().insetBy(kMargin, kMargin).contains(p0)) {
            if (areaView) areaView->mouseDown(event);
            return;
        }
        tokenState_ = CVTokenStatePressed;
        // Selection behaviour 0 clears the selection at the press; behaviour 1 also clears it at a
        // release that ends no drag, further down.
        if (area && area->selectionBehavior() == 0) {
            area->clearSelection();
            setNeedsDisplay();
        }
        if (area) {
            auto selected = area->selectedButtons();
            const bool isSelectedInArea =
                std::any_of(selected.begin(), selected.end(), [&](const auto& b) { return b.get() == this; });
            // A press on a token that is already selected keeps the selection at this step, so
            // that a group can be dragged; Shift keeps it too.
            if (!isSelectedInArea && !shift) {
                area->clearSelection();
                setNeedsDisplay();
            }
        }
    }
    auto window = this->window();
    // The area or the action may take the button out of its view during the gesture; this
    // reference keeps it alive until the method returns.
    auto keep = shared_from_this();
    bool dragging = false;
    appkit::Point lastLocation = event.locationInWindow();
    appkit::Rect dragRect;  // the picture's rectangle in window coordinates
    // Takes drags and the release straight from the queue, so mouseDown does not return while the
    // mouse button is held.
    for (;;) {
        auto next = appkit::nextEventMatchingMask(kTrackingMask, window.get());
        // A queue that runs dry has seen the whole gesture: the loop ends as a release there would.
        if (!next)
            next =
                appkit::Event::mouseEvent(appkit::EventType::LeftMouseUp, lastLocation, event.modifierFlags(), window);
        lastLocation = next->locationInWindow();
        if (next->type() == appkit::EventType::LeftMouseDragged) {
            const appkit::Point p = inArea(next->locationInWindow());
            // Worked out anew for each drag event, because autoscroll can shift the button under
            // the pointer.
            appkit::Rect W = convertRectToView(bounds(), nullptr);
            const appkit::Rect F = areaView ? areaView->convertRectFromView(W, nullptr) : W;
            if (canRearrange) {
                const double dx = p.x - p0.x, dy = p.y - p0.y;
                // The drag starts once the pointer is more than 10 points from the press, so a
                // slightly shaky click stays a click: 6 across and 8 down is exactly 10 and does
                // not start it. Once started it remains a drag, even if the pointer comes back.
                if (!dragging && std::sqrt(dx * dx + dy * dy) > kDragDistance) {
                    // Done before the picture is made, so the token is drawn in its selected look.
                    setIsSelected(true);
                    dragging = true;
                    auto picture = dragImageView();
                    // Kept from the start of the drag. Later positions add the whole distance from
                    // the press to it, so small errors do not build up from event to event.
                    dragRect = convertRectToView(picture->bounds(), nullptr);
                    const appkit::Rect screen = window ? window->convertRectToScreen(dragRect) : dragRect;
                    // The position given here lasts only until the block below, which runs in the
                    // same pass and sets the origin.
                    dragWindow_ = appkit::Window::make(screen.offsetBy(dx, dy), appkit::WindowStyleMaskBorderless, "");
                    // A clear background in a window that is not opaque lets just the token's
                    // picture show.
                    dragWindow_->setBackgroundColor(appkit::Color::calibratedWhite(0, 0));
                    dragWindow_->setOpaque(false);
                    dragWindow_->setAlphaValue(0.9);
                    dragWindow_->setContentView(picture);
                    dragWindow_->orderFrontRegardless();
                }
                if (dragging) {
                    const appkit::Rect screen = window ? window->convertRectToScreen(dragRect) : dragRect;
                    // dy is subtracted because screen coordinates grow upward, while the area's
                    // are taken to grow downward.
                    dragWindow_->setFrameOrigin({screen.origin.x + dx, screen.origin.y - dy});
                    const uint64_t proposed = area->proposedInsertionIndexForPoint(p);
                    if (proposed != area->proposedInsertionIndex()) area->setProposedInsertionIndex(proposed);
                    area->autoscroll(*next);
                    areaView->setNeedsDisplay();
                }
            }
            // Until a drag starts, the pressed look follows the pointer: it goes when the pointer
            // leaves the token and comes back when it returns.
            if (!dragging && hasEnabledAction()) {
                const int32_t wanted =
                    F.insetBy(kMargin, kMargin).contains(p) ? CVTokenStatePressed : CVTokenStateNormal;
                if (tokenState_ != wanted) {
                    tokenState_ = wanted;
                    setNeedsDisplay();
                }
            }
            continue;
        }
        // The release.
        if (hasEnabledAction()) {
            tokenState_ = CVTokenStateNormal;
            setNeedsDisplay();
        }
        // A drag ends in a reorder and does not reach mouseUp, so no action is sent. The area is
        // not null here, because the window is made only when an area allows rearranging.
        if (dragWindow_) {
            // Read before the next line resets it, or the drop position would be lost.
            const uint64_t index = area->proposedInsertionIndex();
            area->setProposedInsertionIndex(CVNoInsertionIndex);
            area->moveTokenButtons(area->selectedButtons(), index, true);
            dragWindow_->orderOut();
            dragWindow_.reset();
        } else {
            if (area && area->selectionBehavior() == 1 && !shift) {
                area->clearSelection();
                setNeedsDisplay();
            }
            // Drops events queued ahead of the release. mouseUp is then called by hand, because
            // the loop has already taken the release off the queue and it will not be delivered
            // again.
            appkit::discardEventsMatchingMask(appkit::EventMaskAny, next.get());
            mouseUp(*next);
        }
        break;
    }
    setNeedsDisplay();
}

void CVTokenButton::mouseUp(const appkit::Event& event) {
    if (event.type() != appkit::EventType::LeftMouseUp || !isEnabled()) {
        setNeedsDisplay();
        return;
    }
    auto keep = shared_from_this();
    auto areaView = superview();
    // Hands the keyboard focus to the superview if it accepts it, so keys pressed after a click go
    // there and not to the single token.
    if (areaView && areaView->acceptsFirstResponder())
        if (auto window = this->window()) window->makeFirstResponder(areaView);
    const appkit::Point p = convertPointFromView(event.locationInWindow(), nullptr);
    // Releasing outside the token cancels the click: nothing is toggled or sent, and the look goes
    // back to what selected_ says.
    if (!bounds().insetBy(kMargin, kMargin).contains(p)) {
        tokenState_ = selected_ ? CVTokenStateSelected : CVTokenStateNormal;
        setNeedsDisplay();
        return;
    }
    // The order matters when both behaviours are set: the toggle changes selected_ and the look,
    // then the momentary one resets the look alone.
    if (behavior_ & CVTokenBehaviorToggle) setIsSelected(!selected_);
    if (behavior_ & CVTokenBehaviorMomentary) tokenState_ = CVTokenStateNormal;
    objc::Object* target = this->target();
    // The double action is used only if the target answers it; otherwise the second click sends
    // the plain action again. The first click arrives with a count of 1 and has already sent the
    // plain action, so the target must cope with both.
    if (event.clickCount() == 2 && !doubleClickAction_.empty() && target &&
        objc::respondsToSelector(target, doubleClickAction_)) {
        if (auto area = this->area()) area->clearSelection();
        setIsSelected(true);
        send(doubleClickAction_);
    } else {
        send(action());
    }
    setNeedsDisplay();
}

// Shows the menu itself and returns null, which leaves the caller none to open. A menu supplied by
// the area replaces the default one, whose single item adds the title to the preferred keywords or
// removes it.
std::shared_ptr<appkit::Menu> CVTokenButton::menuForEvent(const appkit::Event&) {
    auto self = std::static_pointer_cast<CVTokenButton>(shared_from_this());
    if (auto area = this->area())
        if (auto menu = area->menuForToken(*this)) {
            CVPopUpMenuForView(menu, self, true);
            return nullptr;
        }
    auto menu = appkit::Menu::make();
    // With automatic enabling off, the item stays enabled without its target being asked.
    menu->setAutoenablesItems(false);
    const std::string title = tokenTitle();
    auto preferredTitles = KeywordManager::sharedInstance().titlesOfPreferredKeywords();
    // Decided by an exact comparison of titles and not by the button's preferred_ flag.
    const bool preferred = std::find(preferredTitles.begin(), preferredTitles.end(), title) != preferredTitles.end();
    const std::string format = CVPluginLocalizedString(preferred ? "Remove from Preferences" : "Add to Preferences");
    auto item = appkit::MenuItem::make(formatWithTitle(format, title), "togglePreferred:", "");
    item->setTag(0);
    item->setTarget(this);
    menu->addItem(item);
    CVPopUpMenuForView(menu, self, true);
    return nullptr;
}

void CVTokenButton::awakeFromNib() {
    setShouldStrokeEdge(true);
    setStrokeWidth(1.0);
    setFont(appkit::Font::fontWithName("LucidaGrande", 9.0));
    setIsSelected(false);
    adjustButtonWidthForTitle();
    setFrame(frame());
    // drawRect passes this flag to paletteFor, which then uses the second set of colours.
    hasAwoke_ = true;
}

void CVTokenButton::drawRect(const appkit::Rect&) {
    auto* context = appkit::GraphicsContext::current();
    if (!context) return;
    const int32_t source = keyword_ ? keyword_->source() : 0;
    Palette palette = paletteFor(hasAwoke_, tokenState_, source);
    if (tokenColor_) palette.fill = palette.outline = *tokenColor_;
    auto title = titleText(tokenTitle(), palette.text, font());
    const int64_t os = CV_OSVersion();
    const appkit::Rect b = bounds();
    // The looks are tested in a fixed order: Finder tag, then gmail or muted, then plain. With the
    // setting off, a Finder keyword falls through to the other two.
    if ((source & kSourceFinderTag) && CVDefaults::sharedDefaults().boolForKey("includeFinderTags")) {
        // For a button 21 points high the shape is 17 high when os is 10 or more and 13 otherwise.
        const appkit::Rect R = os >= 10 ? inset(b, 4.0, 2.0) : inset(b, 4.0, 4.0);
        appkit::BezierPath shape = finderTagShape(R);
        context->fill(shape, palette.fill);
        if (shouldStrokeEdge_) {
            shape.setLineWidth(strokeWidth_);
            context->stroke(shape, palette.outline);
        }
        const appkit::Color dot = keyword_ ? keyword_->color() : appkit::Color::whiteColor();
        // With R 17 high the dot is 11 across and ends 14 points from R's left edge; the title
        // begins at 18, which leaves 4 points between them.
        const appkit::BezierPath oval = appkit::BezierPath::ovalInRect(
            appkit::makeRect(R.origin.x + 3.0, R.origin.y + 2.5, R.height() - 6.0, R.height() - 6.0));
        context->fill(oval, dot);
        context->stroke(oval, darkShade(dot));
        drawTokenTitleInShape(*context, title, moved(inset(b, 4.0, 0), 18.0, 0), R, font());
    } else if (source & (kSourceGmail | kSourceMuted)) {
        const appkit::Rect R = os >= 10 ? moved(inset(b, 3.0, 1.5), 0, -0.5) : inset(b, 3.0, 4.0);
        appkit::BezierPath shape = appkit::BezierPath::rect(R);
        if ((source & kSourceMuted) && selected_) {
            shape.setLineWidth(2.0);
            context->fill(shape, grey(0.85));
            context->stroke(shape, palette.fill);
            // The palette's text can be white in some states and would hardly show on this light
            // grey, so the title is made again in black.
            title = titleText(tokenTitle(), appkit::Color::blackColor(), font());
        } else {
            context->fill(shape, palette.fill);
        }
        drawTokenTitleInShape(*context, title, moved(inset(b, 4.0, 0), 8.0, 0), R, font());
    } else {
        const appkit::Rect R = os >= 10 ? inset(b, 4.0, 2.0) : inset(b, 4.0, 4.0);
        appkit::BezierPath shape = bezierPathForRoundedRect(R, int64_t{6});
        context->fill(shape, palette.fill);
        // Drawn before the outline, so the stroke lies on top where the two meet.
        drawTokenTitleInShape(*context, title, moved(inset(b, 4.0, 0), 8.0, 0), R, font());
        if (shouldStrokeEdge_) {
            shape.setLineWidth(strokeWidth_);
            context->stroke(shape, palette.outline);
        }
    }
    // The same test as in adjustButtonWidthForTitle, which reserves 15 points for this mark; if
    // the two drift apart, the mark covers the title or leaves a gap. The mark is an angled line
    // through three points, with dots growing from 4 to 6 points across.
    if ((source & kSourceShared) && area() && area()->canRearrange()) {
        const appkit::Rect R4 = inset(b, 4.0, 4.0);
        const appkit::Rect G = appkit::makeRect(R4.origin.x + R4.width() - 15.0, R4.origin.y, 15.0, R4.height());
        const double e = (source & kSourceGmail) ? -1.0 : -0.75;
        const appkit::Point c{G.origin.x + G.width() / 2 - 3.0, G.origin.y + G.height() / 2 + e};
        const appkit::Point p1{c.x - 3.0, c.y - 4.5}, p2{c.x + 3.0, c.y}, p3{c.x - 3.0, c.y + 4.5};
        appkit::BezierPath line;
        line.moveTo(p1);
        line.lineTo(p2);
        line.lineTo(p3);
        line.setLineWidth(2.0);
        context->stroke(line, grey(0.8));
        appkit::BezierPath dots;
        dots.appendOvalInRect(appkit::makeRect(p1.x - 1.0, p1.y - 1.0, 4.0, 4.0));
        dots.appendOvalInRect(appkit::makeRect(p2.x - 2.5, p2.y - 2.5, 5.0, 5.0));
        dots.appendOvalInRect(appkit::makeRect(p3.x - 3.0, p3.y - 3.0, 6.0, 6.0));
        context->fill(dots, appkit::Color::whiteColor());
    }
}

std::string CVTokenButton::description() const {
    // Leaves ample room for a 64-bit address in hexadecimal; snprintf would cut off a longer text.
    char address[32];
    std::snprintf(address, sizeof address, "%p", static_cast<const void*>(this));
    return "<CVTokenButton " + std::string(address) + "> (" + tokenTitle() + ") " + appkit::stringFromRect(frame());
}

// ---- _CVTokenButton -----------------------------------------------------------------------------------

objc::Class _CVTokenButton::cls() {
    static objc::Class cls =
        objc::ClassBuilder("_CVTokenButton", appkit::Button::cls()).instancesAre<_CVTokenButton>().registerClass();
    return cls;
}

// The width stays at 100 until adjustButtonWidthForTitle is called. That method reads source,
// alwaysShowAsFinderTag and padding, so set these first and call it again after a change.
std::shared_ptr<_CVTokenButton> _CVTokenButton::make(std::string title) {
    auto button = objc::createInstance<_CVTokenButton>(cls());
    button->setTitle(std::move(title));
    // Its shape stands five points inside it on every side: as high as the title's line and that.
    button->setFrame(appkit::makeRect(0, 0, 100, std::ceil(appkit::Font::systemFontOfSize(12.0).lineHeight()) + 10.0));
    return button;
}

// A 50-point title gives 74 plus padding, or 84 plus padding with the Finder look. The font has to
// be the one drawRect uses; both name it themselves and do not read the button's font.
void _CVTokenButton::adjustButtonWidthForTitle() {
    const double titleWidth = appkit::sizeOfString(title(), appkit::Font::systemFontOfSize(12.0)).width;
    const bool finderLook = alwaysShowAsFinderTag || ((source & kSourceFinderTag) &&
                                                      CVDefaults::sharedDefaults().boolForKey("includeFinderTags"));
    setFrameSize({titleWidth + (finderLook ? 10.0 : 0.0) + 16.0 + 8.0 + padding, frame().height()});
}

void _CVTokenButton::drawRect(const appkit::Rect&) {
    auto* context = appkit::GraphicsContext::current();
    if (!context) return;
    const appkit::Font font = appkit::Font::systemFontOfSize(12.0);
    const appkit::Rect b = bounds();
    const appkit::Color black = appkit::Color::blackColor();
    // Tested first, so a gmail source draws as a square box without an outline even when
    // alwaysShowAsFinderTag is set.
    if (source & kSourceGmail) {
        context->fill(appkit::BezierPath::rect(inset(b, 4.0, 4.0)), rgb(0.666, 0.765, 0.934));
        drawTokenTitleInShape(*context, titleText(title(), black, font, appkit::TextAlignment::Center),
                              inset(b, 4.0, 0), inset(b, 4.0, 4.0), font);
        return;
    }
    // Has to match the test in adjustButtonWidthForTitle, or the width will not fit the dot.
    const bool finderLook = alwaysShowAsFinderTag || ((source & kSourceFinderTag) &&
                                                      CVDefaults::sharedDefaults().boolForKey("includeFinderTags"));
    const appkit::Rect R = inset(b, 5.0, 5.0);
    appkit::BezierPath shape = finderLook ? finderTagShape(R) : bezierPathForRoundedRect(R, int64_t{6});
    shape.setLineWidth(1.0);
    context->fill(shape, rgb(0.834, 0.883, 0.967));
    context->stroke(shape, rgb(0.569, 0.692, 0.91));
    if (finderLook) {
        // Here the colour goes to the dot and leaves the fill alone, whereas in CVTokenButton a
        // set colour replaces the fill and outline.
        const appkit::Color dot = tokenColor.value_or(appkit::Color::whiteColor());
        const appkit::BezierPath oval = appkit::BezierPath::ovalInRect(
            appkit::makeRect(R.origin.x + 3.0, R.origin.y + 2.5, R.height() - 6.0, R.height() - 6.0));
        context->fill(oval, dot);
        context->stroke(oval, darkShade(dot));
        // Moved by 19 and not 18 because this shape starts one point further in than
        // CVTokenButton's; the title again begins 18 points from the shape's left edge.
        drawTokenTitleInShape(*context, titleText(title(), black, font), moved(inset(b, 4.0, 0), 19.0, 0), R, font);
        return;
    }
    drawTokenTitleInShape(*context, titleText(title(), black, font, appkit::TextAlignment::Center), inset(b, 4.0, 0), R,
                          font);
}

// ---- NSMenu's regular pop-up -------------------------------------------------------------------------

void CVPopUpMenuForView(const std::shared_ptr<appkit::Menu>& menu, const std::shared_ptr<appkit::View>& view,
                        bool pullsDown) {
    if (!menu) return;
    // The rectangle is in the view's own coordinates, hence the origin at 0, 0; without a view it
    // is empty.
    const appkit::Rect frame = view ? appkit::Rect{{0, 0}, view->frame().size} : appkit::Rect{};
    // A pull-down treats its first item as its title and leaves it out of the list, so a blank one
    // goes in front to keep the real first item visible. This alters the caller's menu: showing
    // the same menu twice would add a second blank.
    if (pullsDown) menu->insertItem(appkit::MenuItem::make("", "", ""), 0);
    auto cell = appkit::PopUpButtonCell::make("", pullsDown);
    cell->setMenu(menu);
    // A pop-up lines its menu up with the selected item; with none selected, no item is favoured.
    if (!pullsDown) cell->selectItem(nullptr);
    cell->performClickWithFrame(frame, view);
}

void CVTokenButton::editWithDelegate(const std::shared_ptr<CVKeywordTokenEditingDelegate>& delegate,
                                     std::function<void(int, const std::shared_ptr<CorvaneKeyword>&)> completion) {
    CVKeywordTokenEditingWindowController::editKeywordTokenButton(*this, delegate, std::move(completion));
}
