#pragma once
// The keyword row of the tagging window: a token field holding the messages' keywords in order,
// and (when expanded) a scope bar and a filter pop-up choosing which keywords a token area lists;
// clicking a token in the area toggles that keyword in the field. The item is the field's
// delegate (completions, accepted tokens, token looks, token menus, token changes) and the area's
// data source and button target. Its tag data is "corvaneKeyWords"; a saving close records the
// keywords the user added as recent keywords.
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/appkit/PopUpButton.h"
#include "platform/appkit/ScopeBar.h"
#include "platform/appkit/ScrollView.h"
#include "src/controls/CVTokenField.h"
#include "src/tagwindow/CVInterfaceItemController.h"
#include "src/tagwindow/CVKeywordTokenAreaView.h"

// The item's window view; its tag is always 0.
class CVKeywordsSubview : public CVItemView {
public:
    static objc::Class cls();  // "CVKeywordsSubview"
    static std::shared_ptr<CVKeywordsSubview> make(appkit::Rect frame);
    explicit CVKeywordsSubview(objc::Class cls) : CVItemView(cls) {}
    long tag() const { return 0; }
};

// The area's scroll view, which shows a focus ring while a view inside it has the focus.
class CVFocusRingScrollView : public appkit::ScrollView {
public:
    static objc::Class cls();  // "CVFocusRingScrollView"
    static std::shared_ptr<CVFocusRingScrollView> make(appkit::Rect frame);
    explicit CVFocusRingScrollView(objc::Class cls) : appkit::ScrollView(cls) {}
    // Whether the key window's first responder is a view inside this one.
    bool shouldDrawFocusRing() const;
    // A change of focus since the last check (into, out of or within the view) asks for the ring
    // to be redrawn and answers true; otherwise what the view answers anyway.
    bool needsDisplay() const override;
    // The scroll view, then, while the focus is inside, the ring around its bounds.
    void drawRect(const appkit::Rect& dirty) override;

private:
    // The first responder seen at the last check (not retained; compared only).
    mutable const void* lastResp_ = nullptr;
    mutable bool drawsFocusRing_ = false;
};

class CVKeywordController : public CVInterfaceItemController,
                            public CVTokenFieldDelegate,
                            public CorvaneKeywordAreaDataSource,
                            public CVKeywordTokenAreaDelegate,
                            public appkit::ScopeBarDelegate {
public:
    static objc::Class cls();  // "CVKeywordController" with "toggleKeywordOnWindow:", "filterAction:" ...
    explicit CVKeywordController(objc::Class cls) : CVInterfaceItemController(cls) {}

    std::string nibName() const override { return "KeywordViews"; }
    std::string tagDataKey() const override { return "corvaneKeyWords"; }
    std::vector<std::string> tagDataKeys() const override { return {"corvaneKeyWords"}; }
    std::string identifier() const override { return "Keywords"; }
    std::vector<std::string> observationKeyPaths() const override { return {"keywords"}; }

    // The item's keyword titles; none is nullopt.
    const std::optional<std::vector<std::string>>& keywords() const { return keywords_; }
    void setKeywords(std::optional<std::vector<std::string>> keywords);
    ns::Value valueForKey(const std::string& key) const override;
    static std::vector<std::string> cleanedKeywords(const std::vector<std::string>& titles);

    void setTagData(const ns::Dictionary& tags) override;
    ns::Dictionary tagData() const override;
    ns::Dictionary windowItemTagData() const override;
    void tagDataWasCleared() override;
    void configureWindowItem() override;
    void configurePaneItem() override {}
    bool changesWillBeSaved() override;
    void saveSettingsToMutableDictionary(ns::Dictionary& settings) override;
    void tileView(CVItemView& view) override;
    void awakeFromNib() override;
    uint32_t keywordTypeToDisplay() const;
    void toggleKeywordOnWindow(objc::Object* sender);
    void addRecentKeyword(const CorvaneKeywordPtr& keyword);
    void filterAction(objc::Object* sender);
    const CorvaneKeywordList& recentlyAddedKeywords() const { return recentlyAdded_; }

    // ---- Token field ---------------------------------------------------------------------------
    std::optional<std::vector<std::string>> tokenField_completionsForSubstring(CVTokenField& field,
                                                                               const std::string& substring) override;
    std::optional<bool> tokenField_shouldAddToken_atIndex(CVTokenField& field, const std::string& token,
                                                          size_t index) override;
    std::optional<uint64_t> tokenField_styleForToken(CVTokenField& field, const std::string& token) override;
    std::optional<appkit::Color> tokenField_colorForToken(CVTokenField& field, const std::string& token) override;
    std::optional<std::shared_ptr<appkit::Menu>> tokenField_menuForToken_atIndex(CVTokenField& field,
                                                                                 const std::string& token,
                                                                                 size_t index) override;
    void tokenField_willChangeTokens(CVTokenField& field, const CVTokenArray& tokens) override;
    void tokenField_didChangeTokens(CVTokenField& field, const CVTokenArray& tokens) override;
    void controlDidResignFirstResponder(CVTokenField& field) override;

    // ---- Area and scope bar -------------------------------------------------------------------------
    CorvaneKeywordList keywordsForAreaView(CVKeywordTokenAreaView& area, uint32_t scope) override;
    std::vector<appkit::ScopeBarGroup> groupsForScopeBar(appkit::ScopeBar& bar) override;
    void scopeBarSelectedStateChanged(appkit::ScopeBar& bar, const std::string& identifier, size_t group,
                                      bool selected) override;

    // Outlets (set by the interface file).
    std::shared_ptr<CVTokenField> keywordTokenField;
    std::shared_ptr<CVKeywordTokenAreaView> windowTokenArea;
    std::shared_ptr<CVFocusRingScrollView> windowScrollView;
    std::shared_ptr<appkit::ScopeBar> scopeBar;
    std::shared_ptr<appkit::PopUpButton> filterPopUp;

protected:
    bool allMessagesAreGmail() const;
    void retile();
    // The completion rules of the token field over a list of candidate titles: those not yet in
    // the field that start with the typed stem (from the first letter or digit on both sides when
    // the stem has one), case and diacritics ignored, sorted case-insensitively.
    static std::vector<std::string> completionsAmong(const std::vector<std::string>& candidates,
                                                     const std::vector<std::string>& current,
                                                     const std::string& substring);
    // Only for the keyword item's own tokens.
    std::optional<std::vector<std::string>> keywords_;
    CorvaneKeywordList recentlyAdded_;

private:
    std::map<uint32_t, CorvaneKeywordList> keywordsByScope_;
    bool shouldSaveSelectedFilters_ = true;
};
