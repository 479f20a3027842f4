#pragma once
// The completion pop-up of token fields: one per process, serving whichever field is edited. It
// asks the field's delegate for completions of the typed stem, shows them as tokens in a small
// borderless child window under the typed text, puts the highlighted one into the editor at once
// (the part not yet typed selected) and, while shown, takes the keys that choose, move or cancel
// through a local event monitor.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/appkit/AttributedString.h"
#include "platform/appkit/ScrollView.h"
#include "platform/appkit/TableView.h"
#include "platform/appkit/Window.h"
#include "platform/foundation/CharacterSet.h"
#include "src/controls/CVCompletionWindowController.h"

class _CVTokenTextView;

// The table: after every reload the window takes the height of at most 10 rows, top edge kept.
class _CVTokenCompletionTableView : public appkit::TableView {
public:
    static objc::Class cls();  // "_CVTokenCompletionTableView"
    explicit _CVTokenCompletionTableView(objc::Class cls) : TableView(cls) {}
    void reloadData();
    void resetWindowFrame();
};

class _CVTokenCompletionWindowController
    : public CVCompletionWindowController<objc::Object, std::string, _CVTokenTextView, _CVTokenCompletionTableView> {
public:
    static objc::Class cls();  // "_CVTokenCompletionWindowController"
    static std::shared_ptr<_CVTokenCompletionWindowController> sharedController();
    explicit _CVTokenCompletionWindowController(objc::Class cls);

    // Asks for completions and shows, updates or closes the pop-up; whether the window exists then.
    bool displayCompletionsForStem(const std::string& stem, _CVTokenTextView& editor, appkit::Range range);
    void displayCompletion(const std::string& completion, _CVTokenTextView& editor) override;
    void chooseCompletion(const std::string& completion, _CVTokenTextView& editor) override;
    // Appended to the raw stem while the window exists; otherwise it becomes the raw stem.
    void insertText(const std::string& text);
    void tearDownWindow() override;
    void setupWindow();

    const std::string& rawStem() const { return rawStem_; }
    void setRawStem(std::string stem) { rawStem_ = std::move(stem); }
    const ns::CharacterSet& tokenizingCharacterSet() const { return tokenizingCharacterSet_; }
    void setTokenizingCharacterSet(ns::CharacterSet set) { tokenizingCharacterSet_ = std::move(set); }

private:
    void openWindow(_CVTokenTextView& editor);
    // Top-left corner 5 points under the run at the caret, inside the screen's visible frame.
    void placeWindow(_CVTokenTextView& editor);
    std::shared_ptr<appkit::Event> handleEvent(std::shared_ptr<appkit::Event> event) override;
    void chooseSelectedRow();
    void moveSelection(long delta);

    ns::CharacterSet tokenizingCharacterSet_;
    std::string rawStem_;
};
