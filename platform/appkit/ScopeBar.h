#pragma once
// A scope bar: groups of filter buttons above a list. The groups come from the delegate (each with
// an optional label, a selection mode and items of identifier and title); a reload rebuilds the
// buttons and selects the first item of every single-selection group, telling the delegate. A
// person's click changes an item's selected state and tells the delegate of each change (in a
// single-selection group the item that gives way first). The selection is one array of selected
// item identifiers per group and can be restored from that form without telling anyone. The bar
// lays itself out again when its width changes unless that is switched off. Items are buttons
// titled by their titles, so a driver clicks them by title.
#include <memory>
#include <string>
#include <vector>

#include "platform/appkit/Button.h"
#include "platform/appkit/View.h"

namespace appkit {

class ScopeBar;

inline constexpr int ScopeBarSelectionModeSingle = 0, ScopeBarSelectionModeMultiple = 1;

struct ScopeBarItem {
    std::string identifier;
    std::string title;
};

struct ScopeBarGroup {
    std::string label{};  // "" = none
    int selectionMode = ScopeBarSelectionModeSingle;
    std::vector<ScopeBarItem> items{};
};

class ScopeBarDelegate {
public:
    virtual ~ScopeBarDelegate() = default;
    virtual std::vector<ScopeBarGroup> groupsForScopeBar(ScopeBar& bar) = 0;
    virtual void scopeBarSelectedStateChanged(ScopeBar& bar, const std::string& identifier, size_t group,
                                              bool selected) = 0;
};

class ScopeBar : public View {
public:
    static objc::Class cls();  // "MGScopeBar"
    static std::shared_ptr<ScopeBar> make(Rect frame = {});
    explicit ScopeBar(objc::Class cls) : View(cls) {}

    void setDelegate(const std::shared_ptr<ScopeBarDelegate>& delegate) { delegate_ = delegate; }
    // Asks the delegate for its groups again and selects the first item of each single-selection
    // group (reported).
    void reloadData();
    const std::vector<ScopeBarGroup>& groups() const { return groups_; }
    std::vector<std::vector<std::string>> selectedItems() const;
    // Restores a selection of that form; nothing is reported. Unknown identifiers are passed over.
    void restoreSelection(const std::vector<std::vector<std::string>>& selection);
    bool isItemSelected(const std::string& identifier, size_t group) const;
    // A person's click on the item (what its button does).
    void clickItem(const std::string& identifier, size_t group);
    bool smartResizingEnabled() const { return smartResizing_; }
    void setSmartResizingEnabled(bool on) { smartResizing_ = on; }
    std::shared_ptr<Button> buttonForItem(const std::string& identifier, size_t group) const;
    void layout();
    void resizeSubviewsWithOldSize(Size oldSize) override;

private:
    struct Slot {
        size_t group;
        std::string identifier;
        std::shared_ptr<Button> button;
        bool selected = false;
    };
    void setSelected(Slot& slot, bool selected, bool report);

    std::weak_ptr<ScopeBarDelegate> delegate_;
    std::vector<ScopeBarGroup> groups_;
    std::vector<Slot> slots_;
    bool smartResizing_ = true;
};

}  // namespace appkit
