#pragma once
// The project row of the tagging window: a pop-up (tag 100) whose menu is rebuilt from the project
// list each time it opens ("None", "Other...", the preferred and outside projects), a field (tag 201)
// and check box (tag 202) for typing a project that is not in the list, and the mixed-values entry
// (tag 999) when the messages have different projects. Every choice is reported at once.
#include "platform/foundation/NotificationCenter.h"
#include "src/tagwindow/CVInterfaceItemController.h"

namespace appkit {
class PopUpButton;
class MenuItem;
}  // namespace appkit

class CVProjectController : public CVInterfaceItemController {
public:
    static objc::Class cls();  // "CVProjectController"
    explicit CVProjectController(objc::Class cls) : CVInterfaceItemController(cls) {}
    ~CVProjectController() override;

    std::string nibName() const override { return "ProjectViews.nib"; }
    std::string tagDataKey() const override { return "corvaneProject"; }
    std::vector<std::string> tagDataKeys() const override { return {"corvaneProject"}; }
    std::string identifier() const override { return "Project"; }
    std::vector<std::string> observationKeyPaths() const override { return {"project"}; }

    // A title, the mixed marker, or null (no project).
    const ns::Value& project() const { return project_; }
    void setProject(ns::Value project);
    ns::Value valueForKey(const std::string& key) const override;
    bool setValueForKey(const ns::Value& value, const std::string& key) override;

    void setTagData(const ns::Dictionary& tags) override;
    ns::Dictionary tagData() const override;
    void tagDataWasCleared() override;
    void configureWindowItem() override;
    void configurePaneItem() override;
    void tileView(CVItemView& view) override;
    void awakeFromNib() override;

    void projectChanged(objc::Object* sender);
    void setOtherProject(objc::Object* sender);
    void otherProjectChanged(objc::Object* sender);
    // Replaces the pop-up's menu by a fresh project menu (keeping its delegate).
    void constructProjectPopUp(const std::shared_ptr<appkit::PopUpButton>& popUp, const std::string& current);

    std::shared_ptr<appkit::PopUpButton> projectPopUpButton;
    std::shared_ptr<appkit::PopUpButton> panelprojectPopUpButton;

private:
    void projectMenuWillPopUp(const std::shared_ptr<appkit::PopUpButton>& popUp);
    void configure(const std::shared_ptr<appkit::PopUpButton>& popUp, bool window);
    static std::shared_ptr<appkit::MenuItem> mixedEntry();

    ns::Value project_;
    ns::ObserverToken popUpObserver_;
};
