#pragma once
// The keyword row for several messages whose keyword lists differ. It does not make the lists equal:
// an add field names keywords to add to every message and a remove field keywords to remove from
// every message. One token area serves both: while the add field has the focus it lists what the
// scope bar and filter choose, while the remove field has it the messages' own keywords (with a
// remove-all button in place of the filter). The row hands over only
// {"MultiMessagesAddedKeywords", "MultiMessagesRemovedKeywords"}; the host applies them per message.
#include "src/tagwindow/CVKeywordController.h"

class CVMultiMessageKeywordController : public CVKeywordController {
public:
    static objc::Class cls();  // "CVMultiMessageKeywordController"
    explicit CVMultiMessageKeywordController(objc::Class cls) : CVKeywordController(cls) {}

    std::string nibName() const override { return "MultiMessageKeywordViews"; }
    std::string identifier() const override { return "MultiMessageKeywords"; }

    void setTagData(const ns::Dictionary& tags) override;
    ns::Dictionary tagData() const override;
    ns::Dictionary windowItemTagData() const override;
    void tagDataWasCleared() override;
    void configureWindowItem() override;
    bool changesWillBeSaved() override;
    void saveSettingsToMutableDictionary(ns::Dictionary& settings) override;
    void tileView(CVItemView& view) override;
    void awakeFromNib() override;

    void removeAll(objc::Object* sender);
    void filterAction(objc::Object* sender);
    void toggleKeywordOnWindow(objc::Object* sender);
    void toggleKeywordInTokenField(const CorvaneKeywordPtr& keyword, CVTokenField& field);
    // 0: the area lists keywords to add; 1: the messages' keywords.
    int currentTokenAreaDisplay() const { return currentTokenAreaDisplay_; }
    uint32_t addKeywordDisplayFilter() const { return addKeywordDisplayFilter_; }
    const std::vector<std::string>& addKeywords() const { return addKeywords_; }
    const std::vector<std::string>& removeKeywords() const { return removeKeywords_; }

    // ---- Token fields ----------------------------------------------------------------------------
    std::optional<std::vector<std::string>> tokenField_completionsForSubstring(CVTokenField& field,
                                                                               const std::string& substring) override;
    std::optional<bool> tokenField_shouldAddToken_atIndex(CVTokenField& field, const std::string& token,
                                                          size_t index) override;
    std::optional<uint64_t> tokenField_styleForToken(CVTokenField& field, const std::string& token) override;
    std::optional<appkit::Color> tokenField_colorForToken(CVTokenField& field, const std::string& token) override;
    void tokenField_willChangeTokens(CVTokenField& field, const CVTokenArray& tokens) override;
    void tokenField_didChangeTokens(CVTokenField& field, const CVTokenArray& tokens) override;
    void controlDidBecomeFirstResponder(CVTokenField& field) override;
    void controlDidResignFirstResponder(CVTokenField&) override {}

    // ---- Area and scope bar ------------------------------------------------------------------------
    CorvaneKeywordList keywordsForAreaView(CVKeywordTokenAreaView& area, uint32_t scope) override;
    void scopeBarSelectedStateChanged(appkit::ScopeBar& bar, const std::string& identifier, size_t group,
                                      bool selected) override;

    std::shared_ptr<CVTokenField> addKeywordTokenField;
    std::shared_ptr<CVTokenField> removeKeywordTokenField;
    std::shared_ptr<appkit::Button> removeAllButton;

private:
    void retileWithFilter();
    int currentTokenAreaDisplay_ = 0;
    uint32_t addKeywordDisplayFilter_ = 0;
    std::vector<std::string> addKeywords_, removeKeywords_;
};
