#pragma once
// The controller of the tagging bubble: holds the items of the current opening, puts their views
// into the bubble in view order, links them for the keyboard, answers the window's Command-key
// shortcuts, and closes the window with or without the items' edits, telling its delegate (the
// CorvaneController) each step. It is the bubble's window delegate.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/foundation/NotificationCenter.h"
#include "platform/foundation/Value.h"
#include "src/controls/TagBubble.h"
#include "src/tagwindow/CVInterfaceItemController.h"

class CVPopUpTaggingWindowController;
class CVPopWindowContentView;

// What the bubble controller tells its delegate (all optional but the last two).
class TagWindowControllerDelegate {
public:
    virtual ~TagWindowControllerDelegate() = default;
    virtual void tagBubbleDidClose(CVPopUpTaggingWindowController&) {}
    virtual void tagBubbleWillClose(CVPopUpTaggingWindowController&) {}
    virtual void tagBubbleDidClose(CVPopUpTaggingWindowController&, int64_t /*returnCode*/) {}
    virtual void tagDataWasChanged(const ns::Dictionary& changes) = 0;
    virtual void ignoreEvent(const appkit::Event& event) = 0;
};

class CVPopUpTaggingWindowController : public objc::Object, public CVTaggingWindowBubbleDelegate {
public:
    // "CVPopUpTaggingWindowController", answering "corvaneTogglePanel:" and "validateMenuItem:".
    static objc::Class cls();
    // Makes its bubble (borderless, zero frame) with a content view, and becomes its delegate.
    static std::shared_ptr<CVPopUpTaggingWindowController> make();
    explicit CVPopUpTaggingWindowController(objc::Class cls);
    ~CVPopUpTaggingWindowController() override;

    std::shared_ptr<TagBubble> window() const { return window_; }
    void setWindow(const std::shared_ptr<TagBubble>& window);
    std::shared_ptr<CVPopWindowContentView> contentView() const;

    // ---- Items ---------------------------------------------------------------------------------
    void setItemControllers(const std::vector<std::shared_ptr<CVInterfaceItemController>>& items);
    const std::vector<std::shared_ptr<CVInterfaceItemController>>& items() const { return items_; }
    std::vector<std::shared_ptr<CVTaggingWindowItem>> itemControllers() const override;
    std::vector<std::shared_ptr<CVInterfaceItemController>> orderedItemControllers() const;
    std::shared_ptr<CVInterfaceItemController> itemControllerForIdentifier(const std::string& identifier) const;
    std::shared_ptr<CVTaggingWindowItem> itemControllerAfterController(
        const std::shared_ptr<CVTaggingWindowItem>& item) const override;
    std::shared_ptr<CVTaggingWindowItem> itemControllerBeforeController(
        const std::shared_ptr<CVTaggingWindowItem>& item) const override;
    void setKeyViewChain();
    void selectFirstKeyView();
    // The first view of the item that can take the focus, along its key views; null when none.
    static std::shared_ptr<appkit::View> firstFocusableView(const CVInterfaceItemController& item);

    // ---- Keys and events -----------------------------------------------------------------------
    bool handleCommandKeyEvent(const appkit::Event& event) override;
    void ignoreEvent(const appkit::Event& event) override;

    // ---- Closing ---------------------------------------------------------------------------------
    // With a code: 0 drops the edits, otherwise the items save; the items are dropped afterwards.
    void closeWindow(objc::Object* sender, int64_t returnCode) override;
    // Saves, closes and keeps the items until the next opening.
    void closeWindow(objc::Object* sender);
    void close() { closeWindow(nullptr); }
    void _updateTagDataFromWindowItems();
    void updateItemControllersWithTagData(const ns::Dictionary& tags);
    void refreshViews();
    void tile();
    void corvaneTogglePanel(objc::Object* sender) { closeWindow(sender); }
    void windowDidResignMain();
    void applicationDidResignActive();

    bool needsTiling() const { return needsTiling_; }
    void setNeedsTiling(bool on) { needsTiling_ = on; }
    std::shared_ptr<TagWindowControllerDelegate> delegate() const { return delegate_.lock(); }
    void setDelegate(const std::shared_ptr<TagWindowControllerDelegate>& d) { delegate_ = d; }

private:
    bool visible() const { return window_ && window_->isVisible(); }
    void stopObservingWindow();
    // The item that owns the window's first responder.
    std::shared_ptr<CVInterfaceItemController> focusedItem() const;
    void focus(const CVInterfaceItemController& item);

    bool needsTiling_ = false;
    std::weak_ptr<TagWindowControllerDelegate> delegate_;
    std::shared_ptr<TagBubble> window_;
    std::vector<std::shared_ptr<CVInterfaceItemController>> items_;
    ns::ObserverToken resignMain_, resignActive_;
};
