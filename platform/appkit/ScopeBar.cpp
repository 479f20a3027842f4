/*
 * Keeps a flat list of slots, one per item in group order, each tying a button to its identifier,
 * group index and selected state. reloadData() builds the slots from the delegate's groups,
 * layout() places their buttons in a row, and a button's action comes back through the runtime
 * method to clickItem(). State changes go through setSelected(), which keeps slot and button in
 * step and reports to the delegate when asked.
 */
#include "platform/appkit/ScopeBar.h"

#include <cmath>

#include "platform/appkit/Text.h"
#include "platform/runtime/ClassBuilder.h"

namespace appkit {

objc::Class ScopeBar::cls() {
    static objc::Class cls = objc::ClassBuilder("MGScopeBar", View::cls())
                                 .instancesAre<ScopeBar>()
                                 .method("scopeButtonClicked:",
                                         [](ScopeBar* self, objc::Object* sender) {
                                             // The sender is matched by address, so two items with
                                             // the same title are still told apart.
                                             for (const auto& slot : self->slots_)
                                                 if (slot.button.get() == sender)
                                                     return self->clickItem(slot.identifier, slot.group);
                                         })
                                 .registerClass();
    return cls;
}

std::shared_ptr<ScopeBar> ScopeBar::make(Rect frame) {
    auto bar = objc::createInstance<ScopeBar>(cls());
    bar->setFrame(frame);
    return bar;
}

void ScopeBar::reloadData() {
    // The view holds its own reference to each button, so clearing the slots alone would leave the
    // old buttons on screen.
    for (auto& slot : slots_) slot.button->removeFromSuperview();
    slots_.clear();
    auto delegate = delegate_.lock();
    // With no delegate, or one that has been destroyed, the bar ends up empty.
    groups_ = delegate ? delegate->groupsForScopeBar(*this) : std::vector<ScopeBarGroup>{};
    for (size_t g = 0; g < groups_.size(); ++g)
        for (const auto& item : groups_[g].items) {
            auto button = Button::make(ButtonType::MomentaryPushIn, item.title, 0, this, "scopeButtonClicked:");
            button->setBezelStyle(BezelStyle::Recessed);
            // Scope buttons are small controls, so that a row of them fits beside its neighbours.
            button->setFont(Font::systemFontOfSize(Font::smallSystemFontSize()));
            addSubview(button);
            slots_.push_back({g, item.identifier, button, false});
        }
    layout();
    // Runs once every slot exists and is placed, so a delegate told of a selection can already
    // query the whole bar. A group without items gets no selection and no report.
    for (size_t g = 0; g < groups_.size(); ++g) {
        if (groups_[g].selectionMode != ScopeBarSelectionModeSingle) continue;
        for (auto& slot : slots_)
            if (slot.group == g) {
                setSelected(slot, true, true);
                break;
            }
    }
}

// Widths come from the titles, not from the bar, so a narrow bar does not shrink its buttons. With
// titles 40 and 30 wide, the first button is at x 4 with width 56 and the second at 64; if the
// second opens a new group it moves to 74.
void ScopeBar::layout() {
    double x = 4;
    const double h = 20, y = std::max(0.0, (bounds().height() - h) / 2);
    // SIZE_MAX stands for no group yet, which keeps the gap from appearing before the first
    // button.
    size_t group = SIZE_MAX;
    for (auto& slot : slots_) {
        if (slot.group != group && group != SIZE_MAX) x += 10;  // a gap between groups
        group = slot.group;
        const double w = std::ceil(sizeOfString(slot.button->title(), slot.button->font()).width) + 16;
        slot.button->setFrame(makeRect(x, y, w, h));
        x += w + 4;
    }
}

void ScopeBar::resizeSubviewsWithOldSize(Size oldSize) {
    View::resizeSubviewsWithOldSize(oldSize);
    if (smartResizing_) layout();
}

std::vector<std::vector<std::string>> ScopeBar::selectedItems() const {
    // Sized by group count, so a group with nothing selected still has an empty entry and
    // positions match group indexes.
    std::vector<std::vector<std::string>> out(groups_.size());
    for (const auto& slot : slots_)
        if (slot.selected) out[slot.group].push_back(slot.identifier);
    return out;
}

void ScopeBar::restoreSelection(const std::vector<std::vector<std::string>>& selection) {
    for (auto& slot : slots_) {
        // Groups past the end of the selection keep their state, while an empty entry clears its
        // group.
        if (slot.group >= selection.size()) continue;
        const auto& chosen = selection[slot.group];
        setSelected(slot, std::find(chosen.begin(), chosen.end(), slot.identifier) != chosen.end(), false);
    }
}

bool ScopeBar::isItemSelected(const std::string& identifier, size_t group) const {
    for (const auto& slot : slots_)
        if (slot.group == group && slot.identifier == identifier) return slot.selected;
    return false;
}

std::shared_ptr<Button> ScopeBar::buttonForItem(const std::string& identifier, size_t group) const {
    for (const auto& slot : slots_)
        if (slot.group == group && slot.identifier == identifier) return slot.button;
    return nullptr;
}

void ScopeBar::setSelected(Slot& slot, bool selected, bool report) {
    // An unchanged state stops here, so the delegate hears of real changes only.
    if (slot.selected == selected) return;
    slot.selected = selected;
    slot.button->setState(selected ? ControlState::On : ControlState::Off);
    slot.button->setHighlighted(selected);
    if (!report) return;
    // The new state is stored before this call, so a delegate that reads selectedItems() sees it.
    if (auto delegate = delegate_.lock())
        delegate->scopeBarSelectedStateChanged(*this, slot.identifier, slot.group, selected);
}

void ScopeBar::clickItem(const std::string& identifier, size_t group) {
    if (group >= groups_.size()) return;
    Slot* clicked = nullptr;
    for (auto& slot : slots_)
        if (slot.group == group && slot.identifier == identifier) clicked = &slot;
    if (!clicked) return;
    if (groups_[group].selectionMode != ScopeBarSelectionModeSingle) {
        setSelected(*clicked, !clicked->selected, true);
        return;
    }
    if (clicked->selected) return;  // a single-selection group keeps its one item
    // The old item is turned off first, so during that report the group has nothing selected.
    for (auto& slot : slots_)
        if (slot.group == group && slot.selected) setSelected(slot, false, true);
    setSelected(*clicked, true, true);
}

}  // namespace appkit
