#pragma once
// The priority row of the tagging window: a pop-up (tag 100) bound to `priority` (1 to 5, -1 none,
// -2 mixed). With messages of different priorities it shows the mixed-values entry (tag 999).
#include "src/tagwindow/CVInterfaceItemController.h"

class PopUpButton;

class CVPriorityController : public CVInterfaceItemController {
public:
    static objc::Class cls();  // "CVPriorityController"
    explicit CVPriorityController(objc::Class cls) : CVInterfaceItemController(cls) {}

    std::string nibName() const override { return "PriorityViews.nib"; }
    std::string tagDataKey() const override { return "corvanePriority"; }
    std::vector<std::string> tagDataKeys() const override { return {"corvanePriority"}; }
    std::string identifier() const override { return "Priority"; }
    std::vector<std::string> observationKeyPaths() const override { return {"priority"}; }

    int64_t priority() const { return priority_; }
    void setPriority(int64_t priority);
    ns::Value valueForKey(const std::string& key) const override;
    bool setValueForKey(const ns::Value& value, const std::string& key) override;

    void setTagData(const ns::Dictionary& tags) override;
    ns::Dictionary tagData() const override;
    void tagDataWasCleared() override;
    // Adds the mixed-values entry once, when the messages differ.
    void configureWindowItem() override;
    void configurePaneItem() override {}

private:
    int64_t priority_ = -1;
};

// The entry of the priority pop-up that the interface file adds last, standing in for the
// mixed-values entry; only it is replaced.
inline constexpr int64_t kCVPriorityPlaceholderTag = 998;
