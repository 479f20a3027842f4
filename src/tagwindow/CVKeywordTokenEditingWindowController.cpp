/*
 * Runs one shared keyword editor window that opens out of a token, takes a new title and type, and
 * reports through a completion how it ended. editKeywordTokenButton fills the fields and starts
 * the opening with a picture of the content; finishOpening puts the real controls back and
 * installs the event monitor, after which handleEvent decides whether keys and clicks save, cancel
 * or pass. Typed changes are offered to the delegate on a copy, so keyword_ itself stays unchanged
 * meanwhile. Renames and removals on messages run on a background queue, counted by a group that
 * waitForMessageWork waits on.
 */
#include "src/tagwindow/CVKeywordTokenEditingWindowController.h"

#include <algorithm>
#include <mutex>

#include "platform/appkit/GraphicsContext.h"
#include "platform/appkit/Image.h"
#include "platform/appkit/TableView.h"
#include "platform/foundation/Dispatch.h"
#include "platform/foundation/RunLoop.h"
#include "platform/foundation/Thread.h"
#include "platform/foundation/StringCompare.h"
#include "platform/mail/IdleWaiters.h"
#include "platform/mail/MFMessageCriterion.h"
#include "platform/runtime/ClassBuilder.h"
#include "platform/runtime/Send.h"
#include "src/database/CVDBController+Core.h"
#include "src/database/CVDBController.h"
#include "src/foundation/CVIndexSet.h"
#include "src/foundation/CVThreadQueue.h"
#include "src/foundation/bridging/CVClassLookup.h"
#include "src/foundation/bridging/CVVersions.h"
#include "src/foundation/settings/CVPluginBundle.h"
#include "src/foundation/ui/CVViewCategories.h"
#include "src/tagdata/CVTagValueRules.h"
#include "src/tagdata/KeywordManager.h"
#include "src/tagwindow/CVTokenButton.h"

namespace {

constexpr uint16_t kReturnKey = 36, kEscapeKey = 53;
// Wide enough for each of the three buttons along the bottom to hold its title clear of its border.
constexpr double kWindowWidth = 300, kWindowHeight = 190;

// The rename and remove work: a group the host's idle waits on.
ns::DispatchGroup& messageWork() {
    // Made once and never deleted, so work still running while static objects are destroyed at
    // exit has a group to leave.
    static ns::DispatchGroup* group = new ns::DispatchGroup();
    return *group;
}

// The first "%@" becomes the title and later ones the count: "%@ is used in %@ messages" with
// "Work" and 3 gives "Work is used in 3 messages". A translated format must therefore keep the
// title first.
std::string formatWithTitleAndCount(const std::string& format, const std::string& title, size_t count) {
    std::string out;
    int argument = 0;
    for (size_t i = 0; i < format.size(); ++i) {
        if (format.compare(i, 2, "%@") == 0) {
            out += argument++ == 0 ? title : std::to_string(count);
            ++i;
        } else {
            out += format[i];
        }
    }
    return out;
}

// The row ids of the messages that carry the title (exact, any case).
std::vector<uint64_t> rowIdsWithKeyword(const std::string& title) {
    // No database and no result both give an empty list, so the count reads 0 and the message work
    // finds nothing to change.
    auto database = CVDBController::sharedInstance();
    if (!database) return {};
    auto ids = CVDBCore::messageIndexesWithKeyword(*database, title, 0);
    return ids ? std::vector<uint64_t>(ids->begin(), ids->end()) : std::vector<uint64_t>{};
}

// The host's messages for row ids, through a message-number criterion.
mail::MessageList messagesForRowIds(const std::vector<uint64_t>& ids) {
    // The host's classes are looked up by name at run time. If a class or the criterion method is
    // absent the list is empty, and the loop in runOnMessages has nothing to do.
    objc::Class criterionClass = CVclassFromName("MFMessageCriterion");
    objc::Class library = CVclassFromName("MFLibrary");
    if (!criterionClass || !library ||
        !objc::respondsToSelector(criterionClass, "_CV_criterionForMessagesWithIndexes:"))
        return {};
    auto criterion =
        objc::send<mail::CriterionRef>(criterionClass, "_CV_criterionForMessagesWithIndexes:",
                                       CVIndexSet::cvIndexSetWithNumberSet(std::set<uint64_t>(ids.begin(), ids.end())));
    return objc::send<mail::MessageList>(library, "messagesMatchingCriterion:options:searchType:", criterion,
                                         int64_t{0}, int64_t{2});
}

// The action is sent to the controller itself, so its name has to be one that cls() registers.
std::shared_ptr<appkit::Button> actionButton(CVKeywordTokenEditingWindowController& controller,
                                             const std::string& title, const std::string& action,
                                             const std::string& identifier, appkit::Rect frame) {
    auto button = appkit::Button::make(appkit::ButtonType::MomentaryPushIn, title, 0, &controller, action);
    button->setFrame(frame);
    button->setIdentifier(identifier);
    return button;
}

// Grows the window from the token's rectangle to its final frame.
class WindowFrameAnimation : public appkit::Animation {
public:
    WindowFrameAnimation(std::shared_ptr<appkit::Window> window, appkit::Rect from, appkit::Rect to)
        : appkit::Animation(0.2, appkit::AnimationCurve::EaseInOut), window_(window), from_(from), to_(to) {}
    // The base class takes the progress first, because currentValue is worked out from it. At a
    // value of 0.5, a token 80 wide and a window 300 wide give a width of 190. The window is held
    // weakly, and without it a step changes nothing.
    void setCurrentProgress(double progress) override {
        appkit::Animation::setCurrentProgress(progress);
        const double v = currentValue();
        auto lerp = [v](double a, double b) { return a + (b - a) * v; };
        if (auto w = window_.lock())
            w->setFrame(appkit::makeRect(lerp(from_.minX(), to_.minX()), lerp(from_.minY(), to_.minY()),
                                         lerp(from_.width(), to_.width()), lerp(from_.height(), to_.height())));
    }

private:
    std::weak_ptr<appkit::Window> window_;
    appkit::Rect from_, to_;
};

}  // namespace

// ---- Window and content view ----------------------------------------------------------------------------

objc::Class CVKeywordTokenEditingWindow::cls() {
    static objc::Class cls = objc::ClassBuilder("CVKeywordTokenEditingWindow", appkit::Window::cls())
                                 .instancesAre<CVKeywordTokenEditingWindow>()
                                 .registerClass();
    return cls;
}

std::shared_ptr<CVKeywordTokenEditingWindow> CVKeywordTokenEditingWindow::make(appkit::Rect frame) {
    auto window = objc::createInstance<CVKeywordTokenEditingWindow>(cls());
    window->setStyleMask(appkit::WindowStyleMaskBorderless);
    window->setFrame(frame);
    // A clear background on a window that is not opaque leaves just what the content view paints,
    // so the rounded body and its arrow become the visible shape.
    window->setBackgroundColor(appkit::Color::calibratedWhite(0, 0));
    window->setOpaque(false);
    window->setHasShadow(true);
    window->setTitle("Keyword Editor");
    return window;
}

objc::Class CVKeywordTokenEditingWindowContentView::cls() {
    static objc::Class cls = objc::ClassBuilder("CVKeywordTokenEditingWindowContentView", appkit::View::cls())
                                 .instancesAre<CVKeywordTokenEditingWindowContentView>()
                                 .registerClass();
    return cls;
}

std::shared_ptr<CVKeywordTokenEditingWindowContentView> CVKeywordTokenEditingWindowContentView::make(
    appkit::Rect frame) {
    auto view = objc::createInstance<CVKeywordTokenEditingWindowContentView>(cls());
    view->setFrame(frame);
    return view;
}

appkit::BezierPath CVKeywordTokenEditingWindowContentView::pathForRect(appkit::Rect r, double rho, double a) {
    // T is the top of the body, 10 below the arrow's tip. In a 300 by 190 view with a at 150, the
    // body ends at y 180 and the arrow goes from x 160 up to the tip at 150, 190 and down to 140.
    // R and Hr are a width and a height used as coordinates: the outline in drawRect starts at 1.5
    // with width 298, so it runs from 1.5 to 298.
    const double L = r.minX(), B = r.minY(), R = r.width(), Hr = r.height(), T = Hr - 10;
    appkit::BezierPath p;
    p.moveTo({L + rho, B});
    p.lineTo({R - rho, B});
    p.appendArcWithCenter({R - rho, B + rho}, rho, 270, 0);
    p.lineTo({R, T - 5});
    p.appendArcWithCenter({R - rho, T - rho}, rho, 0, 90);
    p.lineTo({a + 10, T});
    p.lineTo({a, Hr});
    p.lineTo({a - 10, T});
    p.lineTo({L + rho, T});
    p.appendArcWithCenter({L + rho, T - rho}, rho, 90, 180);
    p.lineTo({L, B + rho});
    p.appendArcWithCenter({L + rho, B + rho}, rho, 180, 270);
    p.closePath();
    return p;
}

void CVKeywordTokenEditingWindowContentView::drawRect(const appkit::Rect&) {
    auto* c = appkit::GraphicsContext::current();
    if (!c) return;
    const appkit::Rect b = bounds();
    // The arrow sits at half the width because finalFrameForToken centres the window under the
    // token, so the tip meets the token's middle.
    const double W = b.width(), H = b.height(), arrow = W * 0.5;
    c->fill(pathForRect(b, 5, arrow), appkit::Color::calibratedRGB(0.837, 0.869, 0.898, 1.0));
    auto editor = std::dynamic_pointer_cast<CVKeywordTokenEditingWindow>(window());
    const appkit::Color banner = editor && editor->bannerColor()
                                     ? *editor->bannerColor()
                                     : appkit::Color::calibratedRGB(0.227, 0.322, 0.43, 1.0);
    // The banner is the same shape filled again inside a clip of the top 45, which gives it the
    // rounded corners and the arrow. Without the restore the outline below would be clipped to the
    // banner too.
    c->saveGState();
    c->clipToRect(appkit::makeRect(0, H - 45, W, 45));
    c->fill(pathForRect(b, 5, arrow), banner);
    c->restoreGState();
    appkit::BezierPath outline = pathForRect(appkit::makeRect(1.5, 1.5, W - 2, H - 2), 3, arrow);
    outline.setLineWidth(2);
    c->stroke(outline, appkit::Color::deviceWhite(1.0, 1.0));
}

// ---- The controller -----------------------------------------------------------------------------------------

objc::Class CVKeywordTokenEditingWindowController::cls() {
    using C = CVKeywordTokenEditingWindowController;
    // These are the selectors that the buttons made in loadWindow send, so a name changed here has
    // to be changed there as well.
    static objc::Class cls =
        objc::ClassBuilder("CVKeywordTokenEditingWindowController", "NSObject")
            .instancesAre<C>()
            .method("copyKeyword:", [](C* self, objc::Object* s) { self->copyKeyword(s); })
            .method("deleteKeyword:", [](C* self, objc::Object* s) { self->deleteKeyword(s); })
            .method("applyChangeToAllAction:", [](C* self, objc::Object* s) { self->applyChangeToAllAction(s); })
            .method("removeKeywordFromMessagesAction:",
                    [](C* self, objc::Object* s) { self->removeKeywordFromMessagesAction(s); })
            .method("viewMessages:", [](C* self, objc::Object* s) { self->viewMessages(s); })
            .registerClass();
    return cls;
}

CVKeywordTokenEditingWindowController::CVKeywordTokenEditingWindowController(objc::Class cls) : objc::Object(cls) {}

std::shared_ptr<CVKeywordTokenEditingWindowController> CVKeywordTokenEditingWindowController::sharedController() {
    // loadWindow runs once the instance exists, because the buttons take it as their target. The
    // idle waiter is registered in the same block, so the wait is set up before an editor from
    // here can start message work.
    static std::once_flag once;
    static std::shared_ptr<CVKeywordTokenEditingWindowController> shared;
    std::call_once(once, [] {
        shared = objc::createInstance<CVKeywordTokenEditingWindowController>(cls());
        shared->loadWindow();
        mail::setIdleWaiter("keyword editor", [] { waitForMessageWork(); });
    });
    return shared;
}

// Returns when the group is empty. The block that runOnMessages posts to the main queue at its end
// is not counted, so the renamed keyword and the refreshed texts may come slightly later.
void CVKeywordTokenEditingWindowController::waitForMessageWork() {
    if (!ns::Thread::isMainThread()) {
        messageWork().wait();
        return;
    }
    // The work may need the main thread (the host's library answers there): keep it turning.
    while (!messageWork().wait(0.01)) ns::RunLoop::main().runUntilIdle();
}

// "KeywordEditingWindow": the banner text, the title field, the type matrix (1, 4, 8), the count
// text (its placeholder is the count format) and the action buttons.
void CVKeywordTokenEditingWindowController::loadWindow() {
    window = CVKeywordTokenEditingWindow::make(appkit::makeRect(0, 0, kWindowWidth, kWindowHeight));
    auto content = CVKeywordTokenEditingWindowContentView::make(appkit::makeRect(0, 0, kWindowWidth, kWindowHeight));
    window->setContentView(content);
    bannerField = appkit::TextField::make("", false);
    bannerField->setFrame(appkit::makeRect(12, kWindowHeight - 36, kWindowWidth - 24, 17));
    bannerField->setBezeled(false);
    bannerField->setDrawsBackground(false);
    bannerField->setTextColor(appkit::Color::whiteColor());
    bannerField->setIdentifier("keywordEditorBanner");
    content->addSubview(bannerField);
    editField = appkit::TextField::make("", true);
    editField->setFrame(appkit::makeRect(12, kWindowHeight - 66, kWindowWidth - 24, 22));
    editField->setIdentifier("keywordTitle");
    content->addSubview(editField);
    keywordTypeMatrix = appkit::Matrix::make(appkit::makeRect(12, 60, 120, 54));
    keywordTypeMatrix->setIdentifier("keywordType");
    // The tags 1, 4 and 8 are more than positions: editedCopy takes the selected tag as the
    // keyword's source, so a new cell needs a tag that is a valid source.
    keywordTypeMatrix->addCell(CVPluginLocalizedString("Keyword"), 1)->setIdentifier("typeKeyword");
    keywordTypeMatrix->addCell(CVPluginLocalizedString("Gmail Label"), 4)->setIdentifier("typeLabel");
    keywordTypeMatrix->addCell(CVPluginLocalizedString("Muted Label"), 8)->setIdentifier("typeMuted");
    content->addSubview(keywordTypeMatrix);
    keywordCountField = appkit::TextField::make("", false);
    keywordCountField->setPlaceholderString(CVPluginLocalizedString("%@ is used in %@ messages"));
    keywordCountField->setFrame(appkit::makeRect(12, 38, kWindowWidth - 24, 17));
    keywordCountField->setBezeled(false);
    keywordCountField->setDrawsBackground(false);
    keywordCountField->setIdentifier("keywordCount");
    content->addSubview(keywordCountField);
    // With a width of 300 this is 92, so the three buttons are 90 wide at x 12, 104 and 196, with
    // a gap of 2 between them.
    const double w = (kWindowWidth - 24) / 3;
    content->addSubview(actionButton(*this, CVPluginLocalizedString("Copy"), "copyKeyword:", "copyKeyword",
                                     appkit::makeRect(kWindowWidth - 120, 92, 108, 20)));
    content->addSubview(actionButton(*this, CVPluginLocalizedString("Delete"), "deleteKeyword:", "deleteKeyword",
                                     appkit::makeRect(kWindowWidth - 120, 68, 108, 20)));
    content->addSubview(actionButton(*this, CVPluginLocalizedString("Apply to All"), "applyChangeToAllAction:",
                                     "applyChangeToAll", appkit::makeRect(12, 10, w - 2, 22)));
    content->addSubview(actionButton(*this, CVPluginLocalizedString("Remove"), "removeKeywordFromMessagesAction:",
                                     "removeFromMessages", appkit::makeRect(12 + w, 10, w - 2, 22)));
    content->addSubview(actionButton(*this, CVPluginLocalizedString("Messages"), "viewMessages:", "viewMessages",
                                     appkit::makeRect(12 + 2 * w, 10, w - 2, 22)));
    window->setInitialFirstResponder(editField);
}

// Centres the window on the token and puts its top edge at the token's bottom. A token at 400, 500
// that is 80 wide, with a size of 300 by 190, gives x 290 and y 310, so the top is at 500.
appkit::Rect CVKeywordTokenEditingWindowController::finalFrameForToken(appkit::Rect Tk, appkit::Size size) {
    return appkit::makeRect(Tk.minX() + Tk.width() * 0.5 - size.width / 2, Tk.minY() - size.height, size.width,
                            size.height);
}

void CVKeywordTokenEditingWindowController::editKeywordTokenButton(
    CVTokenButton& button, const std::shared_ptr<CVKeywordTokenEditingDelegate>& delegate,
    CVKeywordEditCompletion completion) {
    auto editor = sharedController();
    // An editor that is open is cancelled first: one opening, one monitor, one handler call each.
    if (editor->isOpen()) editor->close(0, nullptr);
    // Set after the close above, which clears the delegate and the completion; set earlier, they
    // would be lost. The keyword goes in before the opening starts, since the picture taken there
    // has to show its title.
    editor->delegate_ = delegate;
    editor->setKeyword(button.keyword());
    editor->completion_ = std::move(completion);
    const appkit::Rect Tk = CVconvertRectToScreen(button, button.bounds());
    const appkit::Rect F = finalFrameForToken(Tk, editor->window->frame().size);
    editor->animateOpenFromRect(Tk, F);
}

void CVKeywordTokenEditingWindowController::setKeyword(CorvaneKeywordPtr keyword) {
    keyword_ = std::move(keyword);
    keywordDidChange();
}

void CVKeywordTokenEditingWindowController::keywordDidChange() {
    // A refusal belongs to the title typed before; left standing, it would hide the banner text of
    // the new keyword.
    refusal_.clear();
    const int32_t source = keyword_ ? keyword_->source() : 0;
    if (editField) editField->setStringValue(keyword_ ? keyword_->title() : std::string());
    // A muted keyword counts as a label too, and isMuted_ tells the two apart.
    isGmailLabel_ = source & (kCVKeywordSourceGmailLabel | kCVKeywordSourceMuted);
    isMuted_ = source & kCVKeywordSourceMuted;
    // The label bit is tested before the muted bit, so a keyword with both selects 4. No keyword,
    // or one with neither bit, selects 1.
    if (keywordTypeMatrix)
        keywordTypeMatrix->selectCellWithTag(source & kCVKeywordSourceGmailLabel ? 4
                                             : source & kCVKeywordSourceMuted    ? 8
                                                                                 : 1);
    refreshTexts();
    if (window) {
        // No colour means the content view's own dark banner; grey marks a keyword that cannot be
        // changed.
        const bool mutableKeyword = !keyword_ || keyword_->isMutable();
        window->setBannerColor(mutableKeyword ? std::nullopt
                                              : std::optional<appkit::Color>(appkit::Color::calibratedWhite(0.5)));
        if (auto content = window->contentView()) content->setNeedsDisplay();
    }
}

// The count is looked up in the database again on each call, on the calling thread, so this costs
// more than setting two strings.
void CVKeywordTokenEditingWindowController::refreshTexts() {
    if (bannerField) bannerField->setStringValue(bannerTitle());
    if (keywordCountField) keywordCountField->setStringValue(keywordCountStatistic());
}

// Checks the typed title and shows the outcome at once: a refusal goes into the banner, and an
// accepted title clears an earlier one. An unchanged title is not checked, so a keyword whose
// present name would be refused can still get another type.
bool CVKeywordTokenEditingWindowController::refusesEditedTitle() {
    const std::string title = editValue();
    refusal_ = keyword_ && title != keyword_->title() ? CVNameRefusal(title, "keyword") : std::string();
    refreshTexts();
    return !refusal_.empty();
}

std::string CVKeywordTokenEditingWindowController::bannerTitle() const {
    // A refusal comes before the texts for keywords that cannot be changed, and a shared keyword
    // gets its text even if it is a Finder tag as well.
    if (!refusal_.empty()) return refusal_;
    const int32_t source = keyword_ ? keyword_->source() : 0;
    if (source & kCVKeywordSourceShared) return CVPluginLocalizedString("KEYWORDEDITOR_HOSTED_KEYWORD_NOT_MUTABLE");
    if (source & kCVKeywordSourceFinderTag) return CVPluginLocalizedString("KEYWORDEDITOR_FINDER_TAG_NOT_MUTABLE");
    return CVPluginLocalizedString("KEYWORDEDITOR_EDIT_KEYWORD");
}

std::string CVKeywordTokenEditingWindowController::keywordCountStatistic() const {
    if (!keyword_ || !keywordCountField) return {};
    // The format takes the title only as an argument, so a "%" in a title stays as typed.
    return formatWithTitleAndCount(keywordCountField->placeholderString(), keyword_->title(),
                                   rowIdsWithKeyword(keyword_->title()).size());
}

bool CVKeywordTokenEditingWindowController::validateMenuItem(const std::string& action) const {
    if (action == "deleteKeyword:") return keyword_ && keyword_->isMutable();
    // Applying to messages makes sense when the title differs, and applyChangeToAllAction uses
    // this same test as its guard. Actions not named here are allowed.
    if (action == "applyChangeToAllAction:") return keyword_ && editValue() != keyword_->title();
    return true;
}

CorvaneKeywordPtr CVKeywordTokenEditingWindowController::editedCopy(bool keepLocal) const {
    if (!keyword_) return nullptr;
    // Rebuilt from the dictionary form, so changes to the copy leave keyword_ as it is if the edit
    // is refused. Unlike copyKeyword, this leaves the uuid in the form.
    auto copy = CorvaneKeyword::keywordWithDictionaryRepresentation(ns::Value(keyword_->dictionaryRepresentation()));
    copy->setTitle(editValue());
    // The selected tag replaces the whole source, so other bits are lost unless added back. With
    // keepLocal, a local keyword switched to the muted type gets 8 plus the local bit.
    int32_t source = static_cast<int32_t>(keywordTypeMatrix ? keywordTypeMatrix->selectedTag() : 1);
    if (keepLocal && (keyword_->source() & kCVKeywordSourceLocal)) source |= kCVKeywordSourceLocal;
    copy->setSource(source);
    return copy;
}

// ---- Opening ----------------------------------------------------------------------------------------------

void CVKeywordTokenEditingWindowController::animateOpenFromRect(appkit::Rect from, appkit::Rect to) {
    // A saved content view means an opening is under way; a second one would save the picture in
    // place of the real controls.
    if (savedContentView_ || !window) return;
    appkit::disableScreenUpdates();
    // The window takes its final size first so that the picture is made at full size, then goes
    // back to the token's rectangle. Screen updates are off meanwhile, so neither jump shows.
    window->setFrame(to);
    auto content = window->contentView();
    content->setNeedsDisplay();
    // The picture is shown during the growth because it scales with the window, while the real
    // controls wait in savedContentView_ at their full size.
    auto snapshot = appkit::ImageView::make(appkit::makeRect(0, 0, to.width(), to.height()));
    snapshot->setImage(content->imageOfView());
    snapshot->setImageScaling(appkit::ImageScaling::ProportionallyDown);
    savedContentView_ = content;
    window->setContentView(snapshot);
    window->setFrame(from);
    appkit::enableScreenUpdates();
    // Seen from the start of the animation (the window is never left transparent).
    window->setAlphaValue(1.0);
    auto animation = std::make_shared<WindowFrameAnimation>(window, from, to);
    animation->setAnimationBlockingMode(appkit::AnimationBlockingMode::Nonblocking);
    animation->setDelegate(std::static_pointer_cast<CVKeywordTokenEditingWindowController>(shared_from_this()));
    animation_ = animation;
    animation->startAnimation();
}

bool CVKeywordTokenEditingWindowController::animationShouldStart(appkit::Animation&) {
    // The window comes to the front here, after its frame has been set to the token's rectangle,
    // and without becoming key until finishOpening.
    if (window) window->orderFrontRegardless();
    return true;
}

void CVKeywordTokenEditingWindowController::finishOpening() {
    if (!savedContentView_ || !window) return;
    // Read before the content is swapped and set again afterwards, so the swap cannot leave the
    // window at another size.
    const appkit::Rect frame = window->frame();
    window->setContentView(savedContentView_);
    // Clearing this lets animateOpenFromRect accept the next opening.
    savedContentView_.reset();
    window->setFrame(frame);
    window->setInitialFirstResponder(editField);
    window->makeKeyAndOrderFront();
    window->makeFirstResponder(editField);
    // Installed last, when the controls are back and the window is key, so keys and clicks during
    // the growth do not reach handleEvent.
    monitorForEvents();
}

void CVKeywordTokenEditingWindowController::monitorForEvents() {
    // A second monitor would pass the same event to handleEvent twice, and removeMonitor could
    // remove just the one it knows.
    if (eventMonitor_) return;
    std::weak_ptr<CVKeywordTokenEditingWindowController> weak =
        std::static_pointer_cast<CVKeywordTokenEditingWindowController>(shared_from_this());
    const uint64_t mask = (uint64_t{1} << static_cast<int>(appkit::EventType::LeftMouseDown)) |
                          (uint64_t{1} << static_cast<int>(appkit::EventType::KeyDown));
    // The monitor holds the controller weakly and lets events through untouched once it is gone.
    eventMonitor_ = appkit::addLocalMonitorForEventsMatchingMask(mask, [weak](std::shared_ptr<appkit::Event> event) {
        auto self = weak.lock();
        return self ? self->handleEvent(event) : event;
    });
}

void CVKeywordTokenEditingWindowController::removeMonitor() {
    if (eventMonitor_) appkit::removeMonitor(*eventMonitor_);
    eventMonitor_.reset();
}

// The result is 0 for a cancel, with no keyword, and 1 for a save, with the edited copy;
// deleteKeyword reports 2 itself. keyword_ stays set, so message work still running can find it.
void CVKeywordTokenEditingWindowController::close(int result, const CorvaneKeywordPtr& keyword) {
    if (window) window->orderOut();
    delegate_.reset();
    // Taken out and cleared before the call, and called last, so it runs once and may open the
    // editor again with a new completion.
    auto completion = std::move(completion_);
    completion_ = nullptr;
    removeMonitor();
    if (completion) completion(result, keyword);
}

// Returning the event lets it go on to its window, and returning null swallows it. ask gives 0 for
// a save and another number for a refusal; no value means there is no delegate or it has no
// answer, and then the editor stays open and the event passes.
std::shared_ptr<appkit::Event> CVKeywordTokenEditingWindowController::handleEvent(
    const std::shared_ptr<appkit::Event>& event) {
    if (!event || !window) return event;
    const bool inEditor = event->window() == window;
    const bool changeable = keyword_ && keyword_->isMutable();
    auto d = delegate();
    // Return and a click outside hand over the same copy: the local bit is kept on both roads.
    auto ask = [&]() -> std::optional<std::pair<int, CorvaneKeywordPtr>> {
        if (!d) return std::nullopt;
        auto copy = editedCopy(true);
        // A title refused by the naming rules counts as a refusal without the delegate being
        // asked.
        if (refusesEditedTitle()) return std::make_pair(1, copy);
        auto answer = d->keywordEditorShouldSaveKeyword(*this, copy);
        if (!answer) return std::nullopt;
        return std::make_pair(*answer, copy);
    };
    // A click elsewhere is an attempt to save. It is swallowed when it closes the editor or is
    // refused, so it does not also act on what lies under it.
    if (event->type() == appkit::EventType::LeftMouseDown && !inEditor) {
        if (!changeable) {
            close(0, nullptr);
            return nullptr;
        }
        auto answer = ask();
        if (!answer) return event;
        if (answer->first == 0) {
            close(1, answer->second);
            return nullptr;
        }
        appkit::beep();
        std::weak_ptr<appkit::Window> weakWindow = window;
        // After a refusal the editor takes the keyboard back shortly afterwards. The window is
        // held weakly because the block may outlive it.
        ns::DispatchQueue::main()->after(0.1, [weakWindow] {
            if (auto w = weakWindow.lock()) w->makeKeyAndOrderFront();
        });
        return nullptr;
    }
    if (event->type() == appkit::EventType::KeyDown && inEditor) {
        // For a keyword that cannot be changed any key closes the editor, as there is nothing to
        // type; otherwise Escape alone cancels.
        if (event->keyCode() == kEscapeKey || !changeable) {
            close(0, nullptr);
            return nullptr;
        }
        if (event->keyCode() == kReturnKey) {
            auto answer = ask();
            if (!answer) return event;
            if (answer->first == 0) {
                close(1, answer->second);
                return nullptr;
            }
            // Unlike a refused click, a refused Return goes on to the window. The editor stays
            // open with the refusal in its banner if the naming rules gave one.
            appkit::beep();
            return event;
        }
    }
    return event;
}

// ---- Actions ----------------------------------------------------------------------------------------------

void CVKeywordTokenEditingWindowController::copyKeyword(objc::Object*) {
    if (!keyword_) return;
    ns::Dictionary form = keyword_->dictionaryRepresentation();
    // Without this the copy would carry the original's uuid, and the token area, which keeps its
    // buttons by uuid, would take the two for one.
    form.erase("uuid");
    form["title"] = ns::Value(keyword_->title() + " copy");
    auto copy = CorvaneKeyword::keywordWithDictionaryRepresentation(ns::Value(form));
    copy->setSource(kCVKeywordSourcePreferred | kCVKeywordSourceLocal);
    auto& manager = KeywordManager::sharedInstance();
    CorvaneKeywordList list = manager.keywords();
    // The copy goes in just before the original, so "Work copy" stands ahead of "Work". If the
    // original is not in the list, find_if gives the end and the copy is appended.
    auto at = std::find_if(list.begin(), list.end(), [&](const CorvaneKeywordPtr& k) { return k->isEqual(*keyword_); });
    list.insert(at, copy);
    manager.setKeywords(list);
    // The editor moves on to the copy, so later typing changes that and not the original. Text
    // typed but not saved is replaced by the copy's title.
    setKeyword(copy);
}

// The test for a changeable keyword is repeated here because the button sends its action without
// asking validateMenuItem. Messages that carry the title are left alone; removing it from them is
// a separate action.
void CVKeywordTokenEditingWindowController::deleteKeyword(objc::Object*) {
    if (!keyword_ || !keyword_->isMutable()) return;
    auto& manager = KeywordManager::sharedInstance();
    CorvaneKeywordList list = manager.keywords();
    list.erase(
        std::remove_if(list.begin(), list.end(), [&](const CorvaneKeywordPtr& k) { return k->isEqual(*keyword_); }),
        list.end());
    manager.setKeywords(list);
    removeMonitor();
    if (window) window->orderOut();
    // Taken out before the call as in close, but reported as 2 so the caller can tell a deletion
    // from a cancel.
    auto completion = std::move(completion_);
    completion_ = nullptr;
    if (completion) completion(2, nullptr);
}

// The checks run from cheap to final: a changed title, the naming rules, then the delegate. With
// no delegate or no answer the rename goes ahead, whereas handleEvent would leave the editor open.
// The editor is not closed afterwards.
void CVKeywordTokenEditingWindowController::applyChangeToAllAction(objc::Object*) {
    // Refused renames change nothing: the delegate sees the renamed copy first.
    if (!keyword_ || !validateMenuItem("applyChangeToAllAction:")) return;
    if (refusesEditedTitle()) {
        appkit::beep();
        return;
    }
    if (auto d = delegate())
        if (auto answer = d->keywordEditorShouldSaveKeyword(*this, editedCopy(true)); answer && *answer != 0) {
            appkit::beep();
            return;
        }
    runOnMessages(true);
}

void CVKeywordTokenEditingWindowController::removeKeywordFromMessagesAction(objc::Object*) { runOnMessages(false); }

// Both titles and the keyword are captured before the work starts, so later typing or another
// keyword in the editor does not alter what is written to messages.
void CVKeywordTokenEditingWindowController::runOnMessages(bool rename) {
    if (!keyword_) return;
    auto captured = keyword_;
    const std::string oldTitle = captured->title(), newTitle = editValue();
    std::weak_ptr<CVKeywordTokenEditingWindowController> weak =
        std::static_pointer_cast<CVKeywordTokenEditingWindowController>(shared_from_this());
    // Entered before the block is queued; entered inside it, a wait that begins in between would
    // find the group empty and return too soon.
    messageWork().enter();
    ns::DispatchQueue::global(ns::DispatchPriority::Background)->async([=] {
        // Left however the work ends, so the host's idle never waits for work that failed.
        struct Leave {
            ~Leave() { messageWork().leave(); }
        } leave;
        bool anyChanged = false;
        for (const auto& message : messagesForRowIds(rowIdsWithKeyword(oldTitle))) {
            if (!message || !objc::respondsToSelector(message, "corvaneKeywords")) continue;
            const auto titles = objc::send<std::vector<std::string>>(message, "corvaneKeywords");
            std::vector<std::string> next;
            bool changed = false;
            for (const auto& t : titles) {
                // Case is ignored, as in the search for the rows. With "Work" renamed to "Office",
                // a message holding "work" and "Home" gets "Office" and "Home", in the same
                // places; a removal leaves "Home".
                const bool same = ns::compareCaseInsensitive(t, oldTitle) == 0;
                if (!same) {
                    next.push_back(t);
                } else if (rename) {
                    next.push_back(newTitle);
                    changed = true;
                } else {
                    changed = true;
                }
            }
            // Only messages that lost a title are written.
            if (!changed) continue;
            objc::send<void>(message, "setCorvaneKeywords:", next);
            anyChanged = true;
        }
        // A rename that changed no message has nothing to save, while a removal saves at once in
        // either case.
        if (anyChanged || !rename) CVThreadQueue::saveChangesImmediately();
        ns::DispatchQueue::main()->async([weak, captured, rename, newTitle] {
            auto self = weak.lock();
            // Compared by pointer: if the editor has moved to another keyword, neither the
            // captured title nor the texts are changed. The title is set on the main thread, where
            // the editor reads it.
            if (self && self->keyword_ == captured) {
                // Renaming on every message renames the keyword; removing from them never does.
                if (rename) captured->setTitle(newTitle);
                self->refreshTexts();
            }
        });
    });
}

void CVKeywordTokenEditingWindowController::viewMessages(objc::Object*) {
    // Without a title there is nothing to search for, so no viewer is looked up or made.
    if (!keyword_ || keyword_->title().empty()) return;
    objc::Class viewerClass = CVclassFromName("MessageViewer");
    if (!viewerClass) return;
    std::shared_ptr<objc::Object> viewer;
    if (objc::respondsToSelector(viewerClass, "frontmostMessageViewerWithOptions:"))
        viewer =
            objc::send<std::shared_ptr<objc::Object>>(viewerClass, "frontmostMessageViewerWithOptions:", int64_t{0});
    if (!viewer) {
        // No viewer open: a new one showing no mailbox.
        const char* init = CV_OSVersion() > 8 ? "initWithMailboxes:" : "initWithMailboxUids:";
        auto made = objc::class_createInstance(viewerClass);
        if (made && objc::respondsToSelector(made, init))
            viewer =
                objc::send<std::shared_ptr<objc::Object>>(made, init, std::vector<std::shared_ptr<objc::Object>>{});
        if (viewer && objc::respondsToSelector(viewer, "showAndMakeKey:")) objc::send(viewer, "showAndMakeKey:", true);
    }
    if (!viewer || !objc::respondsToSelector(viewer, "searchForCorvaneKeyword:")) return;
    objc::send<void>(viewer, "searchForCorvaneKeyword:", keyword_->title());
}
