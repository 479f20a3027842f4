#pragma once
// The item base of the tagging window. Every row of the window (keywords, project, priority,
// colour, notes, ...) is an item: a controller that builds its views from its interface file,
// shows its part of the messages' tag dictionary and reports edits of it to its delegate (the
// CorvaneController) as small dictionaries of its own keys. It observes its own value properties
// and forwards a change only while its view is in a window, the delegate wants live edits and the
// value really changed. It remembers whether it is expanded in its view settings (the setting named
// by its tag-data key followed by "ViewSettings").
//
// CVItemView is an item's view: it knows its owner (weakly), answers its owner's view order as its
// tag, its height, its title (the subview tagged 1) and its first and last key views.
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/appkit/Button.h"
#include "platform/appkit/Nib.h"
#include "platform/appkit/Window.h"
#include "platform/foundation/KeyValueObserving.h"
#include "platform/foundation/Value.h"
#include "src/controls/CVTaggingWindowInterface.h"
#include "src/viewer/ui/CVColourBackgroundView.h"

class CVInterfaceItemController;
class CVItemView;

// What an item expects of its delegate (the CorvaneController answers all of it).
class CVInterfaceItemControllerDelegate {
public:
    virtual ~CVInterfaceItemControllerDelegate() = default;
    // Opens a tagging window with a copy of the item alone.
    virtual std::shared_ptr<appkit::Window> popupWindowForItemController(
        const std::shared_ptr<CVInterfaceItemController>& item, const std::shared_ptr<appkit::View>& sender) = 0;
    virtual void tagDataWasChanged(const ns::Dictionary& changes) = 0;
    virtual bool observeChanges() const = 0;
    virtual int64_t orderOfIdentifier(const std::string& identifier) = 0;
    virtual void itemViewDidChangeHeight(CVItemView& view) = 0;
    virtual ns::Array messageDetails() const = 0;
    virtual void tagOriginal() = 0;
};

class CVItemView : public CVColourBackgroundView {
public:
    static objc::Class cls();  // "CVItemView", a subclass of CVColourBackgroundView
    static std::shared_ptr<CVItemView> make(appkit::Rect frame = {});
    explicit CVItemView(objc::Class cls);

    std::shared_ptr<CVInterfaceItemController> owner() const { return owner_.lock(); }
    void setOwner(const std::shared_ptr<CVInterfaceItemController>& owner) { owner_ = owner; }
    // The owner's view order (0 without an owner); hides the view's stored tag.
    long tag() const;
    std::string title() const;
    void setTitle(const std::string& title);
    // The largest y of the bounds.
    double height() const { return bounds().maxY(); }
    // Lays the view out through its owner; a changed height asks the superview to tile again.
    void tile();
    bool needsTiling() const { return needsTiling_; }
    void setNeedsTiling(bool on) { needsTiling_ = on; }
    appkit::Point locationInPanel() const { return locationInPanel_; }
    void setLocationInPanel(appkit::Point p) { locationInPanel_ = p; }
    std::shared_ptr<appkit::View> firstKeyView() const { return firstKeyView_.lock(); }
    void setFirstKeyView(const std::shared_ptr<appkit::View>& view) { firstKeyView_ = view; }
    std::shared_ptr<appkit::View> lastKeyView() const { return lastKeyView_.lock(); }
    void setLastKeyView(const std::shared_ptr<appkit::View>& view) { lastKeyView_ = view; }
    std::string description() const;

private:
    std::weak_ptr<CVInterfaceItemController> owner_;
    appkit::Point locationInPanel_;
    bool needsTiling_ = false;
    std::weak_ptr<appkit::View> firstKeyView_, lastKeyView_;
};

// Item locations.
inline constexpr int32_t CVItemLocationPane = 1;
inline constexpr int32_t CVItemLocationWindow = 2;

class CVInterfaceItemController : public objc::Object, public CVTaggingWindowItem, public ns::KeyValueObservable {
public:
    // "CVInterfaceItemController" with the actions "toggleExpandedView:" and "toggleWindow:".
    static objc::Class cls();
    explicit CVInterfaceItemController(objc::Class cls);
    ~CVInterfaceItemController() override;

    // Creates an item of a registered item class: the delegate (kept weakly), the whole tag
    // dictionary, the location; the item then observes its own properties. Null when the class
    // makes no item controller.
    static std::shared_ptr<CVInterfaceItemController> make(
        objc::Class cls, const std::shared_ptr<CVInterfaceItemControllerDelegate>& delegate, int32_t location,
        const ns::Dictionary& tagData);

    // ---- Class-level values (overridden per item class) ------------------------------------------
    virtual std::string nibName() const { return {}; }
    virtual std::string tagDataKey() const { return ""; }
    virtual std::vector<std::string> tagDataKeys() const { return {}; }
    virtual bool alwaysShow() const { return false; }
    virtual std::string identifier() const { return "NONE"; }
    virtual std::vector<std::string> observationKeyPaths() const { return {}; }
    bool handlesTagDataKey(const std::string& key) const;
    // Location 1: the index among the panel identifiers; 2: the delegate's order; else 0.
    int64_t viewOrder() const;

    // ---- The interface file ------------------------------------------------------------------
    // Builds the class's nib (one kept per class) with this item as owner; false without one.
    bool loadNib();
    // Claims the item views, cuts the key-view chain in front of the first key view and restores
    // the expanded state from the view settings.
    virtual void awakeFromNib();

    // ---- Tag data ------------------------------------------------------------------------------
    virtual ns::Dictionary tagData() const { return tagData_; }
    virtual void setTagData(const ns::Dictionary&) {}
    virtual ns::Dictionary windowItemTagData() const { return tagData(); }
    virtual ns::Dictionary paneItemTagData() const { return tagData(); }
    virtual void configureWindowItem();
    virtual void configurePaneItem();
    virtual void refreshViews() {}
    virtual void windowWillClose() {}
    virtual void tagDataWasCleared() {}
    virtual void saveSettingsToMutableDictionary(ns::Dictionary&) {}
    virtual bool changesWillBeSaved() { return true; }
    // Ends editing, writes the view settings and answers tagData.
    ns::Dictionary _saveChanges();
    // Forwards a change of an observed property (see the file comment).
    virtual void observeValueForKeyPath(const std::string& keyPath, const ns::KeyValueChange& change);

    // ---- Layout and keys -------------------------------------------------------------------------
    virtual void tileView(CVItemView& view);
    void _tileView(CVItemView& view);
    void retileView(CVItemView& view);
    void toggleExpandedView(objc::Object* sender);
    void toggleWindow(objc::Object* sender);
    std::shared_ptr<CVTaggingWindowBubbleDelegate> windowDelegate() const override;
    std::shared_ptr<appkit::View> firstKeyView() const override;
    std::shared_ptr<appkit::View> lastKeyView() const override;
    std::shared_ptr<appkit::View> recalculateKeyViewLoop() override;
    void removeKeyValueObservers();

    // ---- Accessors and outlets (set by the interface files) ----------------------------------------
    std::shared_ptr<CVInterfaceItemControllerDelegate> delegate() const { return delegate_.lock(); }
    void setDelegate(const std::shared_ptr<CVInterfaceItemControllerDelegate>& d) { delegate_ = d; }
    int32_t controllerLocation() const { return controllerLocation_; }
    bool needsTiling() const { return needsTiling_; }
    void setNeedsTiling(bool on) { needsTiling_ = on; }
    bool hasMultipleItems() const { return hasMultipleItems_; }
    void setHasMultipleItems(bool on) { hasMultipleItems_ = on; }
    std::shared_ptr<appkit::View> initialFirstResponder() const { return initialFirstResponder_.lock(); }
    const std::vector<std::shared_ptr<objc::Object>>& topLevelObjects() const { return topLevelObjects_; }

    std::shared_ptr<CVItemView> windowItemView;
    std::shared_ptr<CVItemView> paneItemView;
    std::shared_ptr<appkit::View> expandedView;
    std::shared_ptr<appkit::Button> expandedViewDisclosureArrow;
    std::weak_ptr<appkit::View> initialFirstResponder_;

protected:
    // The view-settings setting of the item ("<tagDataKey>ViewSettings").
    std::string viewSettingsKey() const { return tagDataKey() + "ViewSettings"; }
    ns::Dictionary viewSettings() const;
    // Sets the owner of both item views (the colour item, which skips the base's wiring, needs it).
    void claimItemViews();

private:
    void addKeyValueObservers();

    std::weak_ptr<CVInterfaceItemControllerDelegate> delegate_;
    std::vector<std::shared_ptr<objc::Object>> topLevelObjects_;
    ns::Dictionary tagData_;
    int32_t controllerLocation_ = 0;
    bool needsTiling_ = false;
    bool hasMultipleItems_ = false;
    std::recursive_mutex observersLock_;
    std::vector<uint64_t> observerTokens_;
};

// The item controller that owns the view: the nearest item view (the view itself or an ancestor)
// whose owner is an item controller; null outside every item.
std::shared_ptr<CVInterfaceItemController> corvaneViewItemController(const appkit::View& view);

// The log line of a hook a subclass must implement.
void CVLogShouldBeImplementedInSubclass(const objc::Object& object);
