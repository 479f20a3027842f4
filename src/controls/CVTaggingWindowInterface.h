#pragma once
// What the bubble window asks of the tagging window that it carries: the item controllers (each
// owns some views of the window and knows its first and last key view), the window's controller
// (the bubble's delegate: the items in view order, Command-key shortcuts, ignored events,
// closing), and the flipped content view that tiles itself. The tagging window
// (src/tagwindow: CVInterfaceItemController, CVPopUpTaggingWindowController, CVPopWindowContentView)
// implements these; tests use a fake.
#include <cstdint>
#include <memory>
#include <vector>

#include "platform/appkit/Event.h"
#include "platform/appkit/View.h"
#include "platform/appkit/Window.h"

class CVTaggingWindowBubbleDelegate;

// An item of the tagging window, as the bubble sees it (CVInterfaceItemController implements it).
class CVTaggingWindowItem {
public:
    virtual ~CVTaggingWindowItem() = default;
    // Brings the item's key-view chain up to date; answers its last view.
    virtual std::shared_ptr<appkit::View> recalculateKeyViewLoop() = 0;
    // The controller of the window that shows the item.
    virtual std::shared_ptr<CVTaggingWindowBubbleDelegate> windowDelegate() const = 0;
    virtual std::shared_ptr<appkit::View> firstKeyView() const = 0;
    virtual std::shared_ptr<appkit::View> lastKeyView() const = 0;
};

// What the bubble asks of its delegate when it sees a Command key.
class TagBubbleDelegate {
public:
    virtual ~TagBubbleDelegate() = default;
    // True when the delegate handled the key (the event is then swallowed).
    virtual bool handleCommandKeyEvent(const appkit::Event& event) = 0;
};

// The tagging window's controller, as the bubble sees it (CVPopUpTaggingWindowController). It is
// also the bubble's window delegate.
class CVTaggingWindowBubbleDelegate : public TagBubbleDelegate, public appkit::WindowDelegate {
public:
    virtual std::vector<std::shared_ptr<CVTaggingWindowItem>> itemControllers() const = 0;
    // The neighbours in view order; null past either end and for a controller not in the list.
    virtual std::shared_ptr<CVTaggingWindowItem> itemControllerAfterController(
        const std::shared_ptr<CVTaggingWindowItem>& item) const = 0;
    virtual std::shared_ptr<CVTaggingWindowItem> itemControllerBeforeController(
        const std::shared_ptr<CVTaggingWindowItem>& item) const = 0;
    // Hands events other than key downs and ups on to the window's owner, which remembers them.
    virtual void ignoreEvent(const appkit::Event& event) = 0;
    // Closes the window with a code (0: drop the edits, otherwise save them); nothing while the
    // bubble is hidden.
    virtual void closeWindow(objc::Object* sender, int64_t returnCode) = 0;
};

// A content view that lays its items out and sizes itself (and its window) to fit them.
class CVTilingView {
public:
    virtual ~CVTilingView() = default;
    virtual void tile() = 0;
    // An item view whose height changed asks for a new layout.
    virtual void setNeedsTiling(bool) {}
};

// The owner of views: an item controller claims the views it owns.
void CVSetViewItemController(const appkit::View& view, const std::shared_ptr<CVTaggingWindowItem>& owner);
// The item controller that owns the view or the nearest superview with an owner; null when none.
std::shared_ptr<CVTaggingWindowItem> CVTaggingWindowItemOfView(const appkit::View& view);
