/*
 * Lets rows of preference tables be reordered by dragging, deleted from the keyboard and given a
 * colour through the shared colour panel. A drag puts row numbers on the pasteboard; the drop
 * reads them back, moves the matching objects in the array controller and selects them in their
 * new place. The table view announces focus changes through the notification center, and the
 * colour-panel manager answers a gain of focus by loading the selected row's colour into the
 * panel. Colour changes then travel the other way, from the panel through the manager to its
 * delegate, while the table or its cell editor has focus.
 */
#include "src/preferences/ui/CVPreferenceTables.h"

#include <algorithm>

#include "platform/appkit/BezierPath.h"
#include "platform/appkit/ColorWell.h"
#include "platform/appkit/Event.h"
#include "platform/appkit/GraphicsContext.h"
#include "platform/appkit/Pasteboard.h"
#include "platform/appkit/TextView.h"
#include "platform/appkit/Window.h"
#include "platform/runtime/ClassBuilder.h"
#include "src/foundation/settings/CVColorUtilities.h"
#include "src/preferences/ui/CVPreferencesController.h"

// ---- Transformer -------------------------------------------------------------------------------------

ns::Value NTYImmutableToMutableArrayOfObjectsTransformer::transformedValue(const ns::Value& value) {
    // Null stays null instead of turning into an empty array, so "no value" and "no rows" remain
    // distinct.
    if (value.isNull()) return {};
    return ns::Value(value.asArray());
}

// ---- Row drags ---------------------------------------------------------------------------------------

bool CVRowDragArrayController::writeRows(const std::vector<long>& rows, appkit::Pasteboard& pasteboard) {
    // The type is declared before its data is set, as a pasteboard expects. The data holds row
    // positions, not the objects, so it describes the drag correctly only while the table keeps
    // its order.
    pasteboard.declareTypes({kCVDraggingDataType}, nullptr);
    ns::Array list;
    for (long r : rows) list.emplace_back(static_cast<int64_t>(r));
    pasteboard.setPropertyList(ns::Value(list), kCVDraggingDataType);
    return true;
}

uint64_t CVRowDragArrayController::validateDrop(const appkit::TableDraggingInfo& info, long) {
    return info.source && info.source == table_ ? appkit::kDragOperationMove : appkit::kDragOperationCopy;
}

bool CVRowDragArrayController::acceptDrop(const appkit::TableDraggingInfo& info, long row) {
    // Clamped before the conversion to size_t below: a negative row would become a huge number
    // there and send the drop to the end of the table instead of the top.
    if (row < 0) row = 0;
    if (!info.source || info.source != table_ || !info.pasteboard) return false;
    auto rows = info.pasteboard->propertyListForType(kCVDraggingDataType);
    if (!rows) return false;
    std::set<size_t> indexes = indexSetFromRows(*rows);
    // Rows that are not (or no longer) in the table are not moved.
    for (auto it = indexes.begin(); it != indexes.end();)
        it = *it >= arrangedCount() ? indexes.erase(it) : std::next(it);
    if (indexes.empty()) return false;
    // A drop position is the gap before a row, so a value equal to arrangedCount() is valid and
    // means after the last row.
    const size_t to = std::min(static_cast<size_t>(row), arrangedCount());
    moveObjectsInArrangedObjectsFromIndexes(indexes, to);
    // Dragged rows that lay above the gap leave it, so the block starts that much higher. Moving
    // rows 1 and 3 to gap 5 gives 5 - 2 = 3, and rows 3 and 4 are selected.
    const size_t first = to - rowsAboveRow(to, indexes);
    std::set<size_t> block;
    for (size_t i = 0; i < indexes.size(); ++i) block.insert(first + i);
    setSelectionIndexes(block);
    return true;
}

// Moves the rows as one block that keeps its relative order, given toIndex as a gap in the order
// before the move. Rows are taken from the highest down, each landing in front of the one moved
// before it. With A B C D E F, rows 1 and 3 and gap 5, D goes to index 4, then B to index 3,
// giving A C E B D F.
void CVRowDragArrayController::moveObjectsInArrangedObjectsFromIndexes(const std::set<size_t>& indexes,
                                                                       size_t toIndex) {
    willMove();
    size_t insertion = toIndex;
    size_t above = 0;
    for (auto it = indexes.rbegin(); it != indexes.rend(); ++it) {
        const size_t from = *it;
        size_t removeIndex;
        // Removing a row above the gap pulls the gap up by one. Lower rows still to be moved keep
        // their indexes, so no correction is needed for them.
        if (from < insertion) {
            removeIndex = from;
            --insertion;
        } else {
            // Each row already lifted from below the gap was inserted above this one and pushed it
            // down by one. Moving rows 3 and 4 to gap 1, row 4 goes first, and the old row 3 is
            // then found at 3 + 1 = 4.
            removeIndex = from + above;
            ++above;
        }
        if (removeIndex >= arrangedCount()) continue;
        // Held by value, so the object is still at hand for the insertion after its row has been
        // removed.
        const ns::Value object = arrangedObjectAt(removeIndex);
        // Stays on across both the removal and the insertion, marking the pair as one move rather
        // than a real deletion.
        willRemoveForMove(true);
        removeObjectAtArrangedObjectIndex(removeIndex);
        insertObject(object, std::min(insertion, arrangedCount()));
        willRemoveForMove(false);
    }
    didMove();
}

std::set<size_t> CVRowDragArrayController::indexSetFromRows(const ns::Value& rows) {
    std::set<size_t> out;
    // Entries that are not numbers or are negative are skipped; a negative one would wrap to a
    // huge index. The set also drops duplicates and sorts the rows, which the move relies on when
    // it walks them from the highest down.
    for (const auto& r : rows.asArray())
        if (r.isNumber() && r.integerValue() >= 0) out.insert(static_cast<size_t>(r.integerValue()));
    return out;
}

size_t CVRowDragArrayController::rowsAboveRow(size_t row, const std::set<size_t>& indexes) {
    return static_cast<size_t>(std::count_if(indexes.begin(), indexes.end(), [row](size_t i) { return i < row; }));
}

// Posted once around a whole drop, not once per row, so observers can treat a move of several rows
// as a single reorder.
void CVProjectArrayController::willMove() { ns::NotificationCenter::defaultCenter().post(kCVProjectsWillReorder); }
void CVProjectArrayController::didMove() { ns::NotificationCenter::defaultCenter().post(kCVProjectsDidReorder); }

// ---- The table view ----------------------------------------------------------------------------------

objc::Class CVprefTableView::cls() {
    // The static local makes registration happen once, on the first call; later calls return the
    // same class.
    static objc::Class cls =
        objc::ClassBuilder("CVprefTableView", appkit::TableView::cls()).instancesAre<CVprefTableView>().registerClass();
    return cls;
}

std::shared_ptr<CVprefTableView> CVprefTableView::make(appkit::Rect frame) {
    auto table = objc::createInstance<CVprefTableView>(cls());
    table->setFrame(frame);
    table->setAllowsMultipleSelection(true);
    return table;
}

void CVprefTableView::keyDown(const appkit::Event& event) {
    // Key code 51 is consumed here to delete the selection; other keys keep the standard table
    // behaviour.
    if (event.keyCode() != 51) {
        appkit::TableView::keyDown(event);
        return;
    }
    deleteSelectedRows();
}

void CVprefTableView::deleteSelectedRows() {
    if (!dataSource_) return;
    auto& controller = *dataSource_;
    // A copy taken before the removal, because the row to select afterwards is worked out from the
    // old indexes.
    const std::set<size_t> selection = controller.selectionIndexes();
    if (!selection.empty()) controller.removeObjectsAtArrangedObjectIndexes(selection);
    const size_t count = controller.arrangedCount();
    std::set<size_t> next;
    if (count > 0) {
        // The row that followed the last removed one, else the new last row.
        size_t row = count - 1;
        if (!selection.empty()) {
            const size_t last = *selection.rbegin();
            // The other removed rows all lay above the last one, so its follower moves up by their
            // number. Removing rows 1 and 3 of six gives 3 - 1 = 2, where the old row 4 now sits.
            // Removing rows 4 and 5 gives 4, which is past the end, so the new last row 3 is used.
            const size_t candidate = last - (selection.size() - 1);
            if (candidate < count) row = candidate;
        }
        next.insert(row);
    }
    // The controller gets the selection first, then the table is reloaded and given the same rows,
    // so that both agree on the remaining data.
    controller.setSelectionIndexes(next);
    std::set<long> rows;
    for (size_t r : next) rows.insert(static_cast<long>(r));
    reloadData();
    selectRowIndexes(rows, false);
}

// Announces focus only after the base class has accepted it, with the table as the notification's
// object. shared_from_this() requires the table to be owned by a shared_ptr, as one from make()
// is.
bool CVprefTableView::becomeFirstResponder() {
    bool ok = appkit::TableView::becomeFirstResponder();
    if (ok)
        ns::NotificationCenter::defaultCenter().post(
            kCVPreferenceTableViewBecameFirstResponder,
            ns::Value::object(std::static_pointer_cast<objc::Object>(shared_from_this())));
    return ok;
}

bool CVprefTableView::resignFirstResponder() {
    bool ok = appkit::TableView::resignFirstResponder();
    if (ok)
        ns::NotificationCenter::defaultCenter().post(
            kCVPreferenceTableViewResignedFirstResponder,
            ns::Value::object(std::static_pointer_cast<objc::Object>(shared_from_this())));
    return ok;
}

// ---- The colour cell ---------------------------------------------------------------------------------

void cvColorCell::drawWithFrame(const appkit::Rect& frame) const {
    auto* context = appkit::GraphicsContext::current();
    if (!context) return;
    // The swatch is inset from the cell to leave room for its outline: a 20 by 17 cell at the
    // origin gives a 19 by 14 rectangle at (0.5, 1).
    appkit::Rect swatch = appkit::makeRect(frame.origin.x + 0.5, frame.origin.y + 1.5 - 0.5, frame.size.width - 1.0,
                                           frame.size.height - 3.0);
    auto path = appkit::BezierPath::rect(swatch);
    path.setLineJoinStyle(appkit::LineJoinStyle::Miter);
    path.setLineWidth(0.5);
    path.setLineCapStyle(appkit::LineCapStyle::Butt);
    // An empty string means no colour is set and is drawn white without being parsed;
    // updateColorPanel() follows the same rule.
    ns::Color fill = value_.empty() ? ns::Color::whiteColor() : *colorFromCVColorString(value_);
    context->fill(path, fill);
    context->stroke(path, ns::Color::calibratedWhite(0.5));
}

// ---- The colour-panel manager ------------------------------------------------------------------------

PreferredProjectsTableViewManager::PreferredProjectsTableViewManager() {
    auto& center = ns::NotificationCenter::defaultCenter();
    panelToken_ = center.addObserver(appkit::kColorPanelColorDidChangeNotification,
                                     [this](const ns::Notification& note) { colorPanelColorDidChange(note); });
    focusToken_ = center.addObserver(kCVPreferenceTableViewBecameFirstResponder,
                                     [this](const ns::Notification&) { updateColorPanel(); });
}

// Both observer blocks capture this, so they must be removed before the object goes away, or a
// later notification would call into a destroyed manager.
PreferredProjectsTableViewManager::~PreferredProjectsTableViewManager() {
    auto& center = ns::NotificationCenter::defaultCenter();
    center.removeObserver(panelToken_);
    center.removeObserver(focusToken_);
}

void PreferredProjectsTableViewManager::updateColorPanel() {
    if (!tableView_) return;
    auto* controller = arrayController();
    const long row = tableView_->selectedRow();
    // Recorded before the range check, so it also reflects a missing selection, in which case the
    // panel is left as it was.
    colorRow_ = row;
    if (row < 0 || !controller || static_cast<size_t>(row) >= controller->arrangedCount()) return;
    const ns::Value& color = controller->arrangedObjectAt(static_cast<size_t>(row))["color"];
    const std::string text = color.isString() ? color.asString() : std::string();
    auto& panel = appkit::ColorPanel::sharedColorPanel();
    panel.setColor(text.empty() ? ns::Color::whiteColor() : *colorFromCVColorString(text));
    tableView_->setNeedsDisplay(true);
    panel.orderFront();
}

// The colour panel is shared by the whole application, so a change may be meant for something
// else. It is applied only when this table's window is the main one and the table has focus.
void PreferredProjectsTableViewManager::colorPanelColorDidChange(const ns::Notification&) {
    if (!tableView_ || !delegate_) return;
    auto window = tableView_->window();
    if (!window || !window->isMainWindow()) return;
    // The table itself, or the field editor of one of its cells being edited.
    auto responder = window->firstResponder();
    // While a cell is being edited, the first responder is the window's field editor, not the
    // table, so that editor's client is compared with the table as well.
    bool focused = responder.get() == tableView_.get();
    if (auto editor = std::dynamic_pointer_cast<appkit::TextView>(responder); !focused && editor)
        focused = editor->isFieldEditor() && editor->fieldEditorClient().get() == tableView_.get();
    if (!focused) return;
    delegate_->updateProjectInRow(tableView_->selectedRow(), appkit::ColorPanel::sharedColorPanel().color());
}
