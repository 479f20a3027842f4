#pragma once
// The plug-in logger's console window: the in-memory log in a read-only text view that follows
// new lines (also while hidden), with Copy to Clipboard (the selected ranges, or everything when
// nothing is selected), Export Log (a save panel as a sheet; the shown text written as UTF-8) and
// OK (Return) to hide it. One console per logger, kept on the logger; the window is made on first
// use and then only hidden, so it comes back where the user left it (its frame is also remembered
// across runs under "PellmarConsoleLogWindow").
#include <memory>
#include <string>

#include "platform/appkit/TextView.h"
#include "platform/appkit/Window.h"
#include "platform/runtime/Runtime.h"

class CVLogger;

// Marks a text that is not localized; answers it unchanged.
inline std::string PXPluginNonLocalizedString(std::string text) { return text; }

class CVConsoleWindow : public objc::Object {
public:
    static objc::Class cls();  // "PXPluginLoggerConsole": the buttons' target
    // The logger's console (made on first use and kept on the logger).
    static std::shared_ptr<CVConsoleWindow> forLogger(CVLogger& logger);
    explicit CVConsoleWindow(objc::Class cls);

    // The window, made on first use; main thread only (elsewhere an assertion is logged: null).
    std::shared_ptr<appkit::Window> consoleWindow();
    std::shared_ptr<appkit::TextView> consoleTextView() const { return textView_; }
    // Makes the window key and brings it to the front with the current log.
    void showConsoleWindow();
    void okButton(objc::Object* sender);
    void copyButton(objc::Object* sender);
    void exportLog(objc::Object* sender);  // "export:"
    // The whole log into the text view, scrolled to its end (after each written line).
    void refresh();

private:
    std::weak_ptr<CVLogger> logger_;
    std::shared_ptr<appkit::Window> window_;      // _consoleWindow_
    std::shared_ptr<appkit::TextView> textView_;  // _consoleTextView_
};

// Fills the logger's console services (called by CVInstallInterfaceServices).
void CVInstallConsoleWindow();
