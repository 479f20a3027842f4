#pragma once
// The notes row of the tagging window: a multi-line text view that grows with its text (18 to 140
// points, then it scrolls), a switch for showing the note in place of the subject and, for several
// messages, a choice between replacing every note and appending to each (the pop-up's entry tagged
// 2). While the messages' notes differ and nothing is typed the text view shows the mixed-values
// placeholder, and the tag data keeps every message's note and flag.
#include <optional>

#include "platform/appkit/ScrollView.h"
#include "platform/appkit/TextView.h"
#include "src/tagwindow/CVInterfaceItemController.h"

namespace appkit {
class PopUpButton;
class TextField;
}  // namespace appkit

class CVNoteController;

// The note's text view: editable only while it has the focus; a click may be turned into an action
// instead (the pane's text opens the window); draws the placeholder while its item is mixed.
class CVNoteTextView : public appkit::TextView {
public:
    static objc::Class cls();  // "CVNoteTextView", a subclass of NSTextView
    static std::shared_ptr<CVNoteTextView> make(appkit::Rect frame);
    explicit CVNoteTextView(objc::Class cls) : appkit::TextView(cls) {}

    objc::Object* mouseDownTarget() const { return mouseDownTarget_.lock().get(); }
    void setMouseDownTarget(objc::Object* target);
    const std::string& mouseDownAction() const { return mouseDownAction_; }
    void setMouseDownAction(std::string action) { mouseDownAction_ = std::move(action); }
    bool isEditing() const { return isEditing_; }
    std::shared_ptr<CVNoteController> noteDelegate() const { return delegate_.lock(); }
    void setNoteDelegate(const std::shared_ptr<CVNoteController>& d) { delegate_ = d; }
    // Whether the mixed-values placeholder shows now.
    bool showsPlaceholder() const;

    void mouseDown(const appkit::Event& event) override;
    bool becomeFirstResponder() override;
    bool resignFirstResponder() override;
    // The note shows the arrow, not the text I-beam, over its whole frame.
    void resetCursorRects() override { addCursorRect(frame(), appkit::Cursor::Arrow); }
    void drawRect(const appkit::Rect& dirty) override;

private:
    void redrawEnclosingScrollView();
    std::weak_ptr<objc::Object> mouseDownTarget_;
    std::string mouseDownAction_;
    bool isEditing_ = false;
    std::weak_ptr<CVNoteController> delegate_;
};

// The note's scroll view: never takes the focus itself; rings itself while its text has it.
class CVFocusingScrollView : public appkit::ScrollView {
public:
    static objc::Class cls();  // "CVFocusingScrollView"
    static std::shared_ptr<CVFocusingScrollView> make(appkit::Rect frame);
    explicit CVFocusingScrollView(objc::Class cls) : appkit::ScrollView(cls) {}
    bool canBecomeKeyView() const override { return false; }
    bool acceptsFirstResponder() const override { return false; }
    bool shouldDrawFocusRing() const;
    void drawRect(const appkit::Rect& dirty) override;
};

// The note item's view: finds its scroll view (the first direct subview that is one) and text.
class CVNoteSubview : public CVItemView {
public:
    static objc::Class cls();  // "CVNoteSubview", a subclass of CVItemView
    static std::shared_ptr<CVNoteSubview> make(appkit::Rect frame);
    explicit CVNoteSubview(objc::Class cls) : CVItemView(cls) {}
    std::shared_ptr<appkit::ScrollView> scrollView() const;
    std::shared_ptr<CVNoteTextView> textView() const;
};

class CVNoteController : public CVInterfaceItemController {
public:
    static objc::Class cls();  // "CVNoteController"
    explicit CVNoteController(objc::Class cls) : CVInterfaceItemController(cls) {}

    std::string nibName() const override { return "NoteViews.nib"; }
    std::string tagDataKey() const override { return "corvaneAnnotation"; }
    std::vector<std::string> tagDataKeys() const override { return {"corvaneAnnotation", "corvaneShowNoteAsSubject"}; }
    std::string identifier() const override { return "Notes"; }
    std::vector<std::string> observationKeyPaths() const override { return {"note", "showAsSubject"}; }

    const std::optional<std::string>& note() const { return note_; }
    void setNote(std::optional<std::string> note);
    bool showAsSubject() const { return showAsSubject_; }
    void setShowAsSubject(bool on);
    ns::Value valueForKey(const std::string& key) const override;
    bool setValueForKey(const ns::Value& value, const std::string& key) override;

    void setTagData(const ns::Dictionary& tags) override;
    ns::Dictionary tagData() const override;
    ns::Dictionary windowItemTagData() const override { return plainTagData(); }
    ns::Dictionary paneItemTagData() const override { return plainTagData(); }
    void tagDataWasCleared() override;
    void configureWindowItem() override;
    void configurePaneItem() override;
    void tileView(CVItemView& view) override;
    void awakeFromNib() override;
    // Re-tiles when the text's height no longer matches its scroll view.
    void textDidChange(CVNoteTextView& textView);
    void showAsSubjectChanged(objc::Object* sender);
    bool appendSelected() const;

    std::shared_ptr<CVNoteTextView> windowNoteTextView;
    std::shared_ptr<appkit::Button> showNoteAsSubjectSwitch;
    std::shared_ptr<appkit::PopUpButton> replaceAppendPopUp;
    std::shared_ptr<CVNoteTextView> paneNoteTextView;
    std::shared_ptr<appkit::TextField> paneNoteTextField;

private:
    ns::Dictionary plainTagData() const;
    std::optional<std::string> note_;
    bool showAsSubject_ = false;
};
