#pragma once
// A modal alert, headless: runModal() asks a handler that tests (or the host stand-in) install for
// the button that "the user" presses, and every alert shown is recorded for reading back.
#include <functional>
#include <string>
#include <vector>

namespace appkit {

class Alert {
public:
    // Answers of runModal: the first, second and third button.
    static constexpr long FirstButtonReturn = 1000;
    static constexpr long SecondButtonReturn = 1001;
    static constexpr long ThirdButtonReturn = 1002;

    const std::string& messageText() const { return messageText_; }
    void setMessageText(std::string text) { messageText_ = std::move(text); }
    const std::string& informativeText() const { return informativeText_; }
    void setInformativeText(std::string text) { informativeText_ = std::move(text); }
    // The icon: the path of an image file (empty: the application's icon).
    const std::string& iconPath() const { return iconPath_; }
    void setIconPath(std::string path) { iconPath_ = std::move(path); }
    const std::vector<std::string>& buttonTitles() const { return buttonTitles_; }
    void addButtonWithTitle(std::string title) { buttonTitles_.push_back(std::move(title)); }

    // Shows the alert and waits for a button: the handler's answer, or the first button when no
    // handler is installed. The alert is recorded before the handler runs.
    long runModal() const;

    // The scripted user. An empty function restores the default (press the first button).
    using ModalHandler = std::function<long(const Alert&)>;
    static void setModalHandler(ModalHandler handler);

    // Every alert run so far, oldest first (thread safe).
    static std::vector<Alert> shownAlerts();
    static void clearShownAlerts();

private:
    std::string messageText_;
    std::string informativeText_;
    std::string iconPath_;
    std::vector<std::string> buttonTitles_;
};

}  // namespace appkit
