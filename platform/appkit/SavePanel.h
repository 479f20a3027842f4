#pragma once
// The save panel, headless (class "NSSavePanel", a window), scripted like OpenPanel: the answer
// handler plays the user and answers the full path to save to, or nothing to cancel. With no
// handler every panel is cancelled. The chosen path gets the first allowed extension when it has
// none of them and other types are not allowed. A panel shown as a sheet answers on the next turn of
// the main run loop.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/appkit/FilePanel.h"

namespace appkit {

class SavePanel : public FilePanel {
public:
    static objc::Class cls();
    static std::shared_ptr<SavePanel> savePanel();
    explicit SavePanel(objc::Class cls);

    const std::string& nameFieldStringValue() const { return name_; }
    void setNameFieldStringValue(std::string name) { name_ = std::move(name); }
    const std::string& message() const { return message_; }
    void setMessage(std::string message) { message_ = std::move(message); }
    const std::string& directory() const { return directory_; }
    void setDirectory(std::string dir) { directory_ = std::move(dir); }
    bool isExtensionHidden() const { return extensionHidden_; }
    void setExtensionHidden(bool hidden) { extensionHidden_ = hidden; }
    const std::vector<std::string>& allowedFileTypes() const { return allowedFileTypes_; }
    void setAllowedFileTypes(std::vector<std::string> types) { allowedFileTypes_ = std::move(types); }
    bool allowsOtherFileTypes() const { return allowsOtherFileTypes_; }
    void setAllowsOtherFileTypes(bool allows) { allowsOtherFileTypes_ = allows; }

    // The chosen path of the last confirmed answer.
    std::optional<std::string> URL() const { return url_; }

    using AnswerHandler = std::function<std::optional<std::string>(const SavePanel& panel)>;
    static void setAnswerHandler(AnswerHandler handler);

private:
    long answer() override;
    std::string name_;
    std::string message_;
    std::string directory_;
    bool extensionHidden_ = false;
    std::vector<std::string> allowedFileTypes_;
    bool allowsOtherFileTypes_ = false;
    std::optional<std::string> url_;
};

}  // namespace appkit
