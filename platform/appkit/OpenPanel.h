#pragma once
// The file-choosing panel, headless (class "NSOpenPanel", a window). Its title, message, prompt and
// choice rules are kept for the scripted user to read; the answer comes from the installed answer
// handler: the paths "the user" picked, or none for Cancel. With no handler every panel is
// cancelled. A panel shown as a sheet answers on the next turn of the main run loop, as a person
// would, never inside the call that showed it.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/appkit/FilePanel.h"

namespace appkit {

class OpenPanel : public FilePanel {
public:
    static objc::Class cls();
    static std::shared_ptr<OpenPanel> openPanel();

    explicit OpenPanel(objc::Class cls);

    const std::string& message() const { return message_; }
    void setMessage(std::string message) { message_ = std::move(message); }
    // The folder the panel opens on ("" = where it was last).
    const std::string& directory() const { return directory_; }
    void setDirectory(std::string dir) { directory_ = std::move(dir); }
    const std::string& prompt() const { return prompt_; }
    void setPrompt(std::string prompt) { prompt_ = std::move(prompt); }
    bool canChooseFiles() const { return canChooseFiles_; }
    void setCanChooseFiles(bool can) { canChooseFiles_ = can; }
    bool canChooseDirectories() const { return canChooseDirectories_; }
    void setCanChooseDirectories(bool can) { canChooseDirectories_ = can; }
    bool allowsMultipleSelection() const { return allowsMultipleSelection_; }
    void setAllowsMultipleSelection(bool allows) { allowsMultipleSelection_ = allows; }
    // File name extensions that may be picked (empty: any).
    const std::vector<std::string>& allowedFileTypes() const { return allowedFileTypes_; }
    void setAllowedFileTypes(std::vector<std::string> types) { allowedFileTypes_ = std::move(types); }

    // The picked paths of the last confirmed answer.
    const std::vector<std::string>& URLs() const { return urls_; }
    std::optional<std::string> URL() const { return urls_.empty() ? std::nullopt : std::optional(urls_.front()); }

    // runModal() asks at once: ModalResponseOK with URLs() set, or ModalResponseCancel.
    // beginSheetModalForWindow() attaches the panel as a sheet; on the next main-loop turn the answer
    // ends the sheet and the handler gets ModalResponseOK or ModalResponseCancel.

    // The scripted user (empty: cancel). Answers the picked paths, or none to cancel.
    using AnswerHandler = std::function<std::optional<std::vector<std::string>>(const OpenPanel& panel)>;
    static void setAnswerHandler(AnswerHandler handler);

private:
    long answer() override;

    std::string message_;
    std::string prompt_;
    std::string directory_;
    bool canChooseFiles_ = true;
    bool canChooseDirectories_ = false;
    bool allowsMultipleSelection_ = false;
    std::vector<std::string> allowedFileTypes_;
    std::vector<std::string> urls_;
};

}  // namespace appkit
