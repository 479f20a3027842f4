#pragma once
// The pop-up list under a date field: one per process, serving whichever date field is edited. It
// asks the field editor for the suggestions of the typed stem, writes the first one into the text
// with its untyped tail selected, and shows the list in a borderless child window under the text.
// While it shows, a local event monitor routes the keyboard to it: typing refines, the arrows move,
// Return, keypad Enter or Right takes the selected row, Escape restores the typed stem, and Command
// keys, other commands and clicks elsewhere close it.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/appkit/AttributedString.h"
#include "platform/appkit/Responder.h"
#include "platform/appkit/TableView.h"
#include "platform/appkit/Window.h"
#include "src/controls/CVCompletionWindowController.h"
#include "src/controls/DateSuggestion.h"

class _CVAutocompletingDateTextView;

class _CVDateCompletionWindow : public appkit::Window {
public:
    static objc::Class cls();  // "_CVDateCompletionWindow"
    explicit _CVDateCompletionWindow(objc::Class cls) : Window(cls) {}
};

class _CVDateCompletionTableView : public appkit::TableView {
public:
    static objc::Class cls();  // "_CVDateCompletionTableView"
    explicit _CVDateCompletionTableView(objc::Class cls) : TableView(cls) {}
};

// A responder so that the keys it takes go through the standard key interpretation.
class _CVDateCompletionWindowController
    : public CVCompletionWindowController<appkit::Responder, DateSuggestion, _CVAutocompletingDateTextView,
                                          _CVDateCompletionTableView> {
public:
    static objc::Class cls();  // "_CVDateCompletionWindowController"
    static std::shared_ptr<_CVDateCompletionWindowController> sharedController();
    explicit _CVDateCompletionWindowController(objc::Class cls);

    static constexpr uint64_t kMonitorMask = 0x40A;  // left and right mouse down, key down
    static constexpr double kRowPitch = 19, kMaxHeight = 85;

    void displayCompletionsForStem(const std::string& stem, _CVAutocompletingDateTextView& editor, appkit::Range range);
    void setupWindow();
    void displayCompletion(const DateSuggestion& suggestion, _CVAutocompletingDateTextView& editor) override;
    void chooseCompletion(const DateSuggestion& suggestion, _CVAutocompletingDateTextView& editor) override;
    void tearDownWindow() override;

    void insertText(const std::string& text) override;
    // Every command is taken here: a key that nothing handles makes no sound.
    bool handleCommand(const std::string& selector) override;
    void noResponderFor(objc::Object*) {}

    // "completions": the display string, "…" when undated, black or white on the selected row;
    // "objectValue": the short date, grey, right-aligned; anything else empty.
    appkit::AttributedString objectValueForTableColumn(const std::string& column, long row) const;

private:
    std::shared_ptr<appkit::Event> handleEvent(std::shared_ptr<appkit::Event> event) override;
    void chooseSelectedRow();
    void selectRow(long row);
    appkit::Range replacedRange(const _CVAutocompletingDateTextView& editor) const;
};
