#pragma once
// The tagging window's calendar item ("Calendar"): the linked events and to-dos of the message
// being tagged as a table with one editor per item, events first. It adds an event or a to-do
// linked to the message, deletes one, and hands the result back under "corvaneICalItems". It
// writes the calendar store only to delete: a deleted item at once (in the background), and the
// items that clearing or a new tag dictionary dropped once the window saves; closing without
// saving deletes nothing. New and edited items reach the store when the host applies the saved
// dictionary to the message.
#include <memory>
#include <vector>

#include "platform/appkit/ScrollView.h"
#include "platform/appkit/TableView.h"
#include "src/calendar_editors/ui/CVCalItemInterfaceController.h"
#include "src/tagwindow/CVInterfaceItemController.h"

class CVICalController : public CVInterfaceItemController, public CVCalItemInterfaceControllerDelegate {
public:
    static objc::Class cls();  // "CVICalController"
    explicit CVICalController(objc::Class cls) : CVInterfaceItemController(cls) {}
    ~CVICalController() override;

    std::string nibName() const override { return "ICalViews.nib"; }
    std::string tagDataKey() const override { return "corvaneICalItems"; }
    std::vector<std::string> tagDataKeys() const override { return {"corvaneICalItems"}; }
    std::string identifier() const override { return "Calendar"; }
    std::vector<std::string> observationKeyPaths() const override { return {}; }

    void setTagData(const ns::Dictionary& tags) override;
    ns::Dictionary tagData() const override;
    void configureWindowItem() override {}
    void configurePaneItem() override {}
    void tagDataWasCleared() override;
    bool changesWillBeSaved() override;
    void windowWillClose() override;
    void refreshViews() override;
    void retile() override;
    void tileView(CVItemView& view) override;
    std::shared_ptr<appkit::View> recalculateKeyViewLoop() override;
    std::shared_ptr<appkit::View> lastKeyView() const override { return lastKeyView_.lock(); }
    void awakeFromNib() override;

    void addEvent(objc::Object* sender);
    void addTask(objc::Object* sender);
    void tellDelegateDataWasChanged() override;

    // ---- The editors' delegate ----
    void icalItemControllerDidBeginEditing(CVCalItemInterfaceController& editor) override;
    void icalItemControllerDidEndEditing(CVCalItemInterfaceController& editor) override;
    void icalItemControllerDidChange(CVCalItemInterfaceController& editor) override;
    void deleteTask(CVCalItemInterfaceController& editor) override;
    void deleteEvent(CVCalItemInterfaceController& editor) override;

    // ---- The table ----
    long numberOfRows() const { return static_cast<long>(itemControllers_.size()); }
    std::shared_ptr<appkit::View> viewForRow(long row);
    double heightOfRow(long row) const;
    void didAddRowView(const std::shared_ptr<appkit::View>& rowView, long row);

    const std::vector<std::shared_ptr<CVCalItemInterfaceController>>& itemControllers() const {
        return itemControllers_;
    }
    void setItemControllers(std::vector<std::shared_ptr<CVCalItemInterfaceController>> editors);
    // Items dropped from the table (clearing, a new tag dictionary) that the next save deletes.
    const std::vector<CVCalendarItemPtr>& pendingDeletions() const { return pendingDeletions_; }

    std::shared_ptr<appkit::TableView> windowTableView;
    std::shared_ptr<appkit::ScrollView> tableScrollView;

private:
    void reconcile(const ns::Array& events, const ns::Array& tasks);
    void removeEditor(CVCalItemInterfaceController& editor);
    void dropEditors();
    void reloadAndRetile();
    void refreshRow(CVCalItemInterfaceController& editor, bool ending);
    void addEditor(const std::shared_ptr<CVCalItemInterfaceController>& editor);
    std::shared_ptr<CVICalController> self() { return std::static_pointer_cast<CVICalController>(shared_from_this()); }

    std::vector<std::shared_ptr<CVCalItemInterfaceController>> itemControllers_;
    std::vector<CVCalendarItemPtr> pendingDeletions_;
    std::weak_ptr<appkit::View> lastKeyView_;
};

// Deletes the item from its calendar store in the background (the store looks items up only off the
// main thread), one deletion after the other; the host's "idle" waits for them.
void CVDeleteCalendarItemInBackground(const CVCalendarItemPtr& item);
// Returns once the deletions handed over so far are done.
void CVWaitForCalendarItemDeletions();

// Registers the calendar item, its editors and their interface files (the tagging window finds the
// item class "CVICalController" by name for the identifier "Calendar").
void CVRegisterCalendarEditorClasses();
