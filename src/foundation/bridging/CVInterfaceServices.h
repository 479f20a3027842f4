#pragma once
// What the host-bridging code needs from the interface layer, reached through a services table so
// that headless programs (the rebuild tool) link no interface code. src/foundation/ui fills it with
// CVInstallInterfaceServices(); without it an alert is logged instead of shown.
#include <functional>
#include <string>
#include <vector>

#include "src/foundation/CVServices.h"

// A modal alert as the bridging code describes it (the setters of the toolkit's alert).
class CVAlert {
public:
    // Answers of runModal: the first, second and third button.
    static constexpr long FirstButtonReturn = 1000;
    static constexpr long SecondButtonReturn = 1001;
    static constexpr long ThirdButtonReturn = 1002;

    const std::string& messageText() const { return messageText_; }
    void setMessageText(std::string text) { messageText_ = std::move(text); }
    const std::string& informativeText() const { return informativeText_; }
    void setInformativeText(std::string text) { informativeText_ = std::move(text); }
    const std::string& iconPath() const { return iconPath_; }
    void setIconPath(std::string path) { iconPath_ = std::move(path); }
    const std::vector<std::string>& buttonTitles() const { return buttonTitles_; }
    void addButtonWithTitle(std::string title) { buttonTitles_.push_back(std::move(title)); }

    // Shows the alert through the interface layer and answers the button pressed; without an
    // interface it logs the alert and answers the first button.
    long runModal() const;

private:
    std::string messageText_;
    std::string informativeText_;
    std::string iconPath_;
    std::vector<std::string> buttonTitles_;
};

struct CVInterfaceServices {
    // Runs the alert modally and answers the button pressed.
    std::function<long(const CVAlert&)> runModalAlert{};
};

CVServiceSlot<CVInterfaceServices>& CVInterfaceServicesSlot();
