#pragma once
// The rich layout's tag row: every row view of the host's rich list (a message or conversation
// row, and a message inside an opened conversation) gets a CVRichListTagView along its bottom edge
// that draws the project, keywords, due date and priority as lozenge strings in at most two lines of
// 19 points. The row grows by the tag row's height plus 2 (the row heights of CVListRows.h), and
// the cell follows the table's height animation through its height record ("startHeight",
// "nativeHeight", "futureHeight" on the cell), keeping the tag row hidden until the row has reached
// its new height, and dropping it at once when the row shrinks back. The main cell also shows the
// message id before the subject ("showMessageIDsInSubject"), a note in place of the subject, and
// the tag colour strip and background ("colorMessageUsingTagData").
//
// Replacements (prefix "CV" reaches the host's own method):
//   RichMessageCellView        awakeFromNib, dealloc, setObjectValue:, drawRect:, viewDidMoveToWindow;
//                              setFrameSize: (10.12 on)
//   RichMessageChildCellView   awakeFromNib, dealloc, setObjectValue:, viewDidMoveToWindow (10.10 on);
//                              setFrameSize: (10.12 on)
// Added to both: corvaneView, setCorvaneView:, adjustForCorvaneItems, tagsDidChangeForMessages:,
// viewWillDraw; to the main cell adjustSnippetToSelfConstraint: (double), cvSnippetView,
// cvSenderView, cvSubjectView, cvDateView, cvMessageObject; to the child cell adjustConstraints:.
// Main thread only.
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "platform/appkit/AttributedString.h"
#include "platform/appkit/View.h"
#include "platform/foundation/Color.h"

class CVRichListTagView : public appkit::View {
public:
    static objc::Class cls();  // "CVRichListTagView"
    static std::shared_ptr<CVRichListTagView> make(appkit::Rect frame);
    explicit CVRichListTagView(objc::Class cls) : appkit::View(cls) {}
    bool isFlipped() const override { return true; }

    using Strings = std::map<std::string, appkit::AttributedString>;
    // The message or conversation shown; held weakly, so a freed message leaves nothing behind.
    std::shared_ptr<objc::Object> representedObject() const { return represented_.lock(); }
    // Builds both sets of strings (or none, without list tag data) and marks the view for display.
    void setRepresentedObject(const std::shared_ptr<objc::Object>& object);
    // "Project", "Keywords", "Priority", "TickleDate": each only when the object has that value.
    static Strings attributedStringsForMessage(const std::shared_ptr<objc::Object>& object, bool highlighted,
                                               double fontSize);
    // The tag row's height for the represented object: 0, 19 or 38.
    double heightOfData() const;
    double maxHeight() const { return heightOfData(); }

    std::optional<Strings> drawStrings, highlightedDrawStrings;
    std::optional<ns::Color> backgroundColor;
    double padding = 0;

    void drawRect(const appkit::Rect& dirty) override;

private:
    std::weak_ptr<objc::Object> represented_;
};

// A small labelled badge for a tag kind ("KEYWORDS_LISTVIEW_LABEL" …); nothing makes one yet.
class CVRichListTagLabelButton : public appkit::View {
public:
    static objc::Class cls();  // "CVRichListTagLabelButton"
    static std::shared_ptr<CVRichListTagLabelButton> make(const std::string& identifier);
    explicit CVRichListTagLabelButton(objc::Class cls) : appkit::View(cls) {}
    const std::string& identifier() const { return identifier_; }
    // The label follows: the upper-cased identifier and "_LISTVIEW_LABEL", localised.
    void setIdentifier(const std::string& identifier);
    const std::string& identifierLabel() const { return label_; }
    void setIdentifierLabel(std::string label) { label_ = std::move(label); }
    void drawRect(const appkit::Rect& dirty) override;

private:
    std::string identifier_, label_;
};

// The cell extensions, installed and undone with the list's other hooks.
void CVInstallRichListHooks();
void CVUninstallRichListHooks();

// A cell's height record; none when absent.
struct CVHeightRecord {
    double start = 0, native = 0, future = 0;
};
std::optional<CVHeightRecord> CVHeightRecordOf(const objc::Object* cell);
// Writes the record on a cell (the row redisplay writes it on the rows it re-measures).
void CVSetHeightRecord(objc::Object* cell, const CVHeightRecord& record);
