#pragma once
// Two rows that hold no tag of their own. The composer options row of a message being written:
// a switch to send the tags inside the outgoing message, and a button that copies the current tags
// onto the message replied to or forwarded. The clear-all row: one button that has every row clear
// its value and then tells the window controller to empty its tag dictionary.
#include "src/tagwindow/CVInterfaceItemController.h"

class CVComposerOptionsController : public CVInterfaceItemController {
public:
    static objc::Class cls();  // "CVComposerOptionsController"
    explicit CVComposerOptionsController(objc::Class cls) : CVInterfaceItemController(cls) {}

    std::string nibName() const override { return "ComposerOptionsViews.nib"; }
    std::string tagDataKey() const override { return "corvaneComposerOptions"; }
    std::vector<std::string> tagDataKeys() const override { return {"corvaneComposerOptions"}; }
    std::string identifier() const override { return "ComposerOptions"; }
    std::vector<std::string> observationKeyPaths() const override { return {"sendInMessageOption"}; }

    bool sendInMessageOption() const { return sendInMessageOption_; }
    void setSendInMessageOption(bool on);
    ns::Value valueForKey(const std::string& key) const override;
    bool setValueForKey(const ns::Value& value, const std::string& key) override;

    void setTagData(const ns::Dictionary& tags) override;
    ns::Dictionary tagData() const override;
    void tagDataWasCleared() override { setSendInMessageOption(false); }
    void configureWindowItem() override;
    void configurePaneItem() override {}
    // Copies the tags to the original message, keeping the focus where it was.
    void tagOriginal(objc::Object* sender);
    void optionChanged(objc::Object* sender);

    std::shared_ptr<appkit::Button> sendInMessageSwitch;
    std::shared_ptr<appkit::Button> tagOriginalButton;

private:
    bool sendInMessageOption_ = false;
};

class CVClearTagsController : public CVInterfaceItemController {
public:
    static objc::Class cls();  // "CVClearTagsController"
    explicit CVClearTagsController(objc::Class cls) : CVInterfaceItemController(cls) {}

    std::string nibName() const override { return "ClearTagsViews.nib"; }
    std::string tagDataKey() const override { return "corvaneClearTags"; }
    std::vector<std::string> tagDataKeys() const override { return {"corvaneClearTags"}; }
    std::string identifier() const override { return "ClearTags"; }

    ns::Dictionary tagData() const override { return {}; }
    void setTagData(const ns::Dictionary&) override {}
    void configureWindowItem() override {}
    void configurePaneItem() override {}
    // Every row clears, then the window controller is told to empty the dictionary; the focus is
    // ended first and given back afterwards.
    void clearTags(objc::Object* sender);
};
