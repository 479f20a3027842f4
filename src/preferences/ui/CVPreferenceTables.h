#pragma once
// The preference pane's reorderable lists and their helpers: array controllers that reorder rows by
// dragging within their own table, the manager that ties the project table to the shared colour
// panel, the colour cell of the project table, a table view that deletes rows with the Delete key
// and announces focus changes, and the transformer that gives bindings mutable copies.
//
// Internal row drags carry the pasteboard type "draggingData": a property-list array of the dragged
// row numbers. A drop is accepted only from the table itself; the dragged rows keep their order and
// land together above the drop row, and that block is selected.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/appkit/ArrayController.h"
#include "platform/appkit/Dragging.h"
#include "platform/appkit/TableView.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/foundation/Value.h"

namespace appkit {
class Pasteboard;
}

inline constexpr const char* kCVDraggingDataType = "draggingData";
inline constexpr const char* kCVPreferenceTableViewBecameFirstResponder = "CVPreferenceTableViewBecameFirstResponder";
inline constexpr const char* kCVPreferenceTableViewResignedFirstResponder =
    "CVPreferenceTableViewResignedFirstResponder";
inline constexpr const char* kCVProjectsWillReorder = "CVProjectsWillReorder";
inline constexpr const char* kCVProjectsDidReorder = "CVProjectsDidReorder";

// Gives bindings a mutable copy of each dictionary of an array; values are copies here already, so
// the transform keeps order and contents.
struct NTYImmutableToMutableArrayOfObjectsTransformer {
    static constexpr const char* kName = "NTYImmutableToMutableArrayOfObjects";
    static bool allowsReverseTransformation() { return true; }
    static ns::Value transformedValue(const ns::Value& value);
    static ns::Value reverseTransformedValue(const ns::Value& value) { return value; }
};

// Row drags of one table into itself: shared by the project and the colour-priority controllers.
class CVRowDragArrayController : public appkit::ArrayController {
public:
    // The table whose rows this controller arranges (identity of drag sources).
    const void* table() const { return table_; }
    void setTable(const void* table) { table_ = table; }

    // Declares "draggingData" (no owner) and puts the rows as a property list; true.
    bool writeRows(const std::vector<long>& rows, appkit::Pasteboard& pasteboard);
    // The drop goes above the proposed row; move (16) from this table, copy (1) otherwise.
    uint64_t validateDrop(const appkit::TableDraggingInfo& info, long proposedRow);
    // Moves the dragged rows above the row and selects them; false for a drag from elsewhere.
    bool acceptDrop(const appkit::TableDraggingInfo& info, long row);
    void moveObjectsInArrangedObjectsFromIndexes(const std::set<size_t>& indexes, size_t toIndex);

    static std::set<size_t> indexSetFromRows(const ns::Value& rows);
    static size_t rowsAboveRow(size_t row, const std::set<size_t>& indexes);

protected:
    virtual void willMove() {}
    virtual void didMove() {}
    virtual void willRemoveForMove(bool) {}

private:
    const void* table_ = nullptr;
};

// The project table's controller: entries are project dictionaries. Posts "CVProjectsWillReorder"
// and "CVProjectsDidReorder" around a drag reorder and is `isReordering` while a dragged entry is
// out of the list.
class CVProjectArrayController : public CVRowDragArrayController {
public:
    bool isReordering() const { return isReordering_; }
    void setIsReordering(bool on) { isReordering_ = on; }

protected:
    void willMove() override;
    void didMove() override;
    void willRemoveForMove(bool removing) override { isReordering_ = removing; }

private:
    bool isReordering_ = false;
};

// The colour-priority table's controller: entries are CVColorPriority objects (Value::object).
class CVColorPriorityArrayController : public CVRowDragArrayController {};

// A table that removes its controller's selected rows with Delete (key code 51) and announces
// when it becomes or stops being the first responder.
class CVprefTableView : public appkit::TableView {
public:
    static objc::Class cls();  // "CVprefTableView"
    static std::shared_ptr<CVprefTableView> make(appkit::Rect frame = {});
    explicit CVprefTableView(objc::Class cls) : appkit::TableView(cls) {}

    appkit::ArrayController* dataSource() const { return dataSource_; }
    void setDataSource(appkit::ArrayController* controller) { dataSource_ = controller; }

    void keyDown(const appkit::Event& event) override;
    bool becomeFirstResponder() override;
    bool resignFirstResponder() override;
    // Removes the controller's selection and selects the row after it (see keyDown).
    void deleteSelectedRows();

private:
    appkit::ArrayController* dataSource_ = nullptr;
};

// A project's colour swatch: the colour text ("R G B") of its row.
class cvColorCell {
public:
    const std::string& objectValue() const { return value_; }
    void setObjectValue(std::string value) { value_ = std::move(value); }
    // 0 off, 1 on: the manager marks the row whose colour the panel shows.
    int state() const { return state_; }
    void setState(int state) { state_ = state; }
    // The swatch: the frame inset by 0.5 × 1.5, moved 0.5 up; grey outline, filled with the colour.
    void drawWithFrame(const appkit::Rect& frame) const;

private:
    std::string value_;
    int state_ = 0;
};

class CVPreferencesController;

// Ties the project table to the shared colour panel: the panel shows the selected project's colour,
// and a colour chosen while the project table has focus in the main window becomes that project's.
class PreferredProjectsTableViewManager {
public:
    PreferredProjectsTableViewManager();
    ~PreferredProjectsTableViewManager();
    PreferredProjectsTableViewManager(const PreferredProjectsTableViewManager&) = delete;
    PreferredProjectsTableViewManager& operator=(const PreferredProjectsTableViewManager&) = delete;

    long currentRow() const { return colorRow_; }
    CVPreferencesController* delegate() const { return delegate_; }
    void setDelegate(CVPreferencesController* delegate) { delegate_ = delegate; }
    const std::shared_ptr<CVprefTableView>& tableView() const { return tableView_; }
    void setTableView(std::shared_ptr<CVprefTableView> table) { tableView_ = std::move(table); }
    appkit::ArrayController* arrayController() const { return tableView_ ? tableView_->dataSource() : nullptr; }

    void updateColorPanel();
    void colorPanelColorDidChange(const ns::Notification& note);
    void tableViewSelectionDidChange() { updateColorPanel(); }
    // The state the colour column's cell gets in a row: on for the colour row only.
    int stateOfColorCellInRow(long row) const { return row == colorRow_ ? 1 : 0; }

private:
    long colorRow_ = -1;
    CVPreferencesController* delegate_ = nullptr;
    std::shared_ptr<CVprefTableView> tableView_;
    ns::ObserverToken panelToken_{}, focusToken_{};
};
