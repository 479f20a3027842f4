#pragma once
// The colour row of the tagging window: white and the six message colours of the settings as
// swatches, and a mixed-values swatch shown when the messages' colours differ. `color` is what the
// row shows: a colour, the multiple marker, or none. A stored colour text is reported back
// unchanged until the user picks a swatch, so a save without an edit rewrites nothing.
#include <optional>

#include "platform/appkit/Color.h"
#include "platform/foundation/NotificationCenter.h"
#include "src/tagwindow/CVInterfaceItemController.h"

class ColorButton;

class CVColorController : public CVInterfaceItemController {
public:
    static objc::Class cls();  // "CVColorController" with "setMessageColor:" and "clearColor:"
    explicit CVColorController(objc::Class cls) : CVInterfaceItemController(cls) {}
    ~CVColorController() override;

    std::string nibName() const override { return "ColorViews.nib"; }
    std::string tagDataKey() const override { return "corvaneMessageColor"; }
    std::vector<std::string> tagDataKeys() const override { return {"corvaneMessageColor"}; }
    std::string identifier() const override { return "Color"; }
    std::vector<std::string> observationKeyPaths() const override { return {"color"}; }

    // The colour text, the multiple marker or null.
    ns::Value color() const;
    bool showsMultiple() const { return multiple_; }
    const std::optional<appkit::Color>& colorValue() const { return color_; }
    ns::Value valueForKey(const std::string& key) const override;

    void setTagData(const ns::Dictionary& tags) override;
    ns::Dictionary tagData() const override;
    void tagDataWasCleared() override;
    void setMessageColor(objc::Object* sender);
    void clearColor(objc::Object* sender);
    void configureWindowItem() override;
    void configurePaneItem() override;
    std::shared_ptr<appkit::View> recalculateKeyViewLoop() override;
    void awakeFromNib() override;
    void preferencesModified();

    std::vector<std::shared_ptr<ColorButton>> windowColorButtons, paneColorButtons;
    std::shared_ptr<ColorButton> multipleColorButton;
    std::shared_ptr<appkit::View> placementView;

    // The default message colours, stored when the settings have none.
    static void registerDefaultPalette();

private:
    // Changes the value as the user's edit (the stored text is dropped).
    void setColorValue(std::optional<appkit::Color> color, bool multiple);

    std::optional<appkit::Color> color_;
    bool multiple_ = false;
    std::optional<std::string> storedText_;
    ns::ObserverToken preferencesObserver_;
};
