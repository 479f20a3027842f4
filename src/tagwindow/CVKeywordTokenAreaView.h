#pragma once
// Keywords as token buttons that flow left to right in rows. The area fetches its keywords from a
// data source (the shared KeywordManager when it has none), keeps one CVTokenButton per keyword
// and reuses buttons across layouts (kept by keyword uuid, stale ones re-keyed before any new one
// is made; a layout that would change nothing touches no view), lays them out with an optional
// animation, and hands removals (Delete) and drag reorders to its data source. It draws the drop
// position bar and the rubber band, and follows "CVKeywordListWasModified" from any thread on the
// main thread. Flipped; usually the document view of a scroll view, growing with its content.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/appkit/Animation.h"
#include "platform/appkit/Color.h"
#include "platform/foundation/NotificationCenter.h"
#include "src/tagwindow/CVTokenButton.h"

class CVKeywordTokenAreaView;

// Where an area's keywords come from; the two edits are optional (false: not answered).
class CorvaneKeywordAreaDataSource {
public:
    virtual ~CorvaneKeywordAreaDataSource() = default;
    virtual CorvaneKeywordList keywordsForAreaView(CVKeywordTokenAreaView& area, uint32_t scope) = 0;
    virtual bool removeKeywords(const CorvaneKeywordList&) { return false; }
    virtual bool reorderKeywords(const CorvaneKeywordList&, const CorvaneKeywordPtr& /*afterKeyword*/) { return false; }
};

// The delegate's context menu of a token (null: none).
class CVKeywordTokenAreaDelegate {
public:
    virtual ~CVKeywordTokenAreaDelegate() = default;
    virtual std::shared_ptr<appkit::Menu> menuForToken(CVTokenButton&) { return nullptr; }
};

class CVKeywordTokenAreaView : public appkit::View, public CVTokenButtonArea, public appkit::AnimationDelegate {
public:
    static objc::Class cls();  // "CVKeywordTokenAreaView"
    static std::shared_ptr<CVKeywordTokenAreaView> make(appkit::Rect frame = {});
    explicit CVKeywordTokenAreaView(objc::Class cls);
    ~CVKeywordTokenAreaView() override;

    // ---- Configuration -------------------------------------------------------------------------
    void setDataSource(const std::shared_ptr<CorvaneKeywordAreaDataSource>& source) { dataSource_ = source; }
    // The target of every token button (weak) and the area's delegate; re-applied to every button.
    void setDelegate(const std::shared_ptr<objc::Object>& target,
                     const std::shared_ptr<CVKeywordTokenAreaDelegate>& delegate);
    void setTokenAction(std::string selector) { tokenAction_ = std::move(selector); }
    void setDoubleClickAction(std::string selector) { doubleClickAction_ = std::move(selector); }
    int32_t buttonBehavior() const { return buttonBehavior_; }
    void setButtonBehavior(int32_t behavior);
    void setSelectionBehavior(int32_t behavior) { selectionBehavior_ = behavior; }
    void setCanRearrange(bool on) { canRearrange_ = on; }
    int32_t displayTypeFilter() const { return displayTypeFilter_; }
    // Kept for data sources that narrow by scope or by sharing; the area itself reads neither.
    int32_t displayScopeFilter() const { return displayScopeFilter_; }
    int32_t displaySharedFilter() const { return displaySharedFilter_; }
    void setBackgroundColor(std::optional<appkit::Color> color) { backgroundColor_ = std::move(color); }
    double tiledHeight() const { return tiledHeight_; }
    bool needsRefilter() const { return needsRefilter_; }
    appkit::Rect selectionRect() const { return selectionRect_; }

    // ---- Content and layout ---------------------------------------------------------------------
    CorvaneKeywordList keywords();
    double tileWithRefilter(bool refilter, bool force, bool animate, std::function<void()> completion = nullptr);
    void forceTilingNow() { tileWithRefilter(true, true, false); }
    double tile();
    void displayKeywordsOfType(int32_t type);
    // Sets the three filters, then lays out as displayKeywordsOfType does.
    void setDisplayScope(int32_t scope, int32_t type, int32_t shared);
    // The sharing filter as a predicate text: "shared == 1", "shared == 0" or "TRUEPREDICATE".
    std::string currentSharedPredicate() const;
    std::vector<std::shared_ptr<CVTokenButton>> buttons() const;
    // The animation of the last animated layout (null when none ran).
    std::shared_ptr<appkit::Animation> lastAnimation() const { return animation_; }
    // Counts views touched by layouts (frames set, buttons made): a layout that changes nothing adds 0.
    uint64_t viewTouches() const { return viewTouches_; }

    // ---- Selection -------------------------------------------------------------------------------
    std::vector<std::shared_ptr<CVTokenButton>> selectedButtons() const override;
    CorvaneKeywordList selectedKeywords() const;
    std::vector<size_t> indexesOfSelectedTokens() const;
    void clearSelection() override;
    void selectTokenButtons(const std::vector<std::shared_ptr<CVTokenButton>>& buttons);
    void selectKeywords(const CorvaneKeywordList& keywords);  // by uuid
    void selectKeywordsWithTitles(const std::vector<std::string>& titles);
    std::shared_ptr<CVTokenButton> buttonForKeyword(const CorvaneKeyword& keyword) const;

    // ---- Edits through the data source ------------------------------------------------------------
    void removeTokenButtonAtIndexes(const std::vector<size_t>& indexes, bool animate);
    void moveTokenButtons(const std::vector<std::shared_ptr<CVTokenButton>>& buttons, uint64_t index,
                          bool animate) override;

    // ---- The token buttons' side -------------------------------------------------------------------
    bool canRearrange() const override { return canRearrange_; }
    int32_t selectionBehavior() const override { return selectionBehavior_; }
    uint64_t proposedInsertionIndexForPoint(appkit::Point point) override;
    uint64_t proposedInsertionIndex() const override { return proposedInsertionIndex_; }
    void setProposedInsertionIndex(uint64_t index) override;
    std::shared_ptr<appkit::Menu> menuForToken(CVTokenButton& button) override;
    bool autoscroll(const appkit::Event& event) override { return appkit::View::autoscroll(event); }
    // The bar shown for a drop position; the zero rectangle at and past the end.
    appkit::Rect insertionRectForIndex(uint64_t index) const;

    // ---- Responder and drawing ------------------------------------------------------------------
    bool isFlipped() const override { return true; }
    bool acceptsFirstResponder() const override { return canRearrange_; }
    bool resignFirstResponder() override;
    void mouseDown(const appkit::Event& event) override;
    void keyDown(const appkit::Event& event) override;
    void drawRect(const appkit::Rect& dirty) override;
    void viewDidMoveToWindow() override;
    void animationDidEnd(appkit::Animation&) override;
    // The list changed: on the main thread at once, from another thread on the main run loop.
    void keywordListDidChange();

private:
    std::shared_ptr<CorvaneKeywordAreaDataSource> dataSource() const { return dataSource_.lock(); }
    void applyButtonSettings(CVTokenButton& button) const;
    double availableWidth() const;

    std::weak_ptr<CorvaneKeywordAreaDataSource> dataSource_;
    std::weak_ptr<objc::Object> target_;
    std::weak_ptr<CVKeywordTokenAreaDelegate> delegate_;
    std::string tokenAction_, doubleClickAction_;
    int32_t buttonBehavior_ = 0, selectionBehavior_ = 0, displayTypeFilter_ = 0;
    int32_t displayScopeFilter_ = 0, displaySharedFilter_ = 0;
    bool canRearrange_ = false;
    std::optional<appkit::Color> backgroundColor_;
    uint64_t proposedInsertionIndex_ = CVNoInsertionIndex;
    appkit::Rect selectionRect_, lastSelectionRect_;
    double tiledHeight_ = 0;
    bool needsRefilter_ = false;
    appkit::Rect firstFrame_, lastFrame_;
    std::function<void()> completion_;
    bool retiling_ = false;
    std::shared_ptr<appkit::Animation> animation_;
    uint64_t viewTouches_ = 0;
    ns::ObserverToken listObserver_;
};
