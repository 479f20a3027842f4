#pragma once
// A keyword shown as a clickable token inside a keyword token area. The area (the button's
// superview, CVTokenButtonArea) owns the selection rules and the order; the button handles what
// starts on it: the pressed look, Shift-selection, the double click, the drag that reorders the
// selected tokens (a floating picture of the token, no pasteboard), its context menu with the
// preferred on/off item, and its width for its title. The press follows the mouse in a loop of its
// own over the application's event queue; a queue that runs dry ends the loop as a release at the
// last point would.
//
// _CVTokenButton is a token-shaped button with no behaviour of its own.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/appkit/Button.h"
#include "platform/appkit/Color.h"
#include "platform/appkit/Menu.h"
#include "platform/appkit/Window.h"
#include "platform/foundation/NotificationCenter.h"
#include "src/tagdata/CorvaneKeyword.h"

class CVTokenButton;
class CVKeywordTokenEditingDelegate;

// Token looks.
inline constexpr int32_t CVTokenStateNormal = 0, CVTokenStateHighlighted = 1, CVTokenStateSelected = 2,
                         CVTokenStatePressed = 3;
// What a release inside the token does: bit 1 toggles the selection, bit 2 returns to the normal look.
inline constexpr int32_t CVTokenBehaviorToggle = 1, CVTokenBehaviorMomentary = 2;
// The proposed insertion index that proposes nothing.
inline constexpr uint64_t CVNoInsertionIndex = UINT64_MAX;

// What a token button asks of the area it sits in (its superview).
class CVTokenButtonArea {
public:
    virtual ~CVTokenButtonArea() = default;
    virtual bool canRearrange() const = 0;
    virtual int32_t selectionBehavior() const = 0;
    virtual void clearSelection() = 0;
    virtual std::vector<std::shared_ptr<CVTokenButton>> selectedButtons() const = 0;
    virtual uint64_t proposedInsertionIndexForPoint(appkit::Point point) = 0;
    virtual uint64_t proposedInsertionIndex() const = 0;
    virtual void setProposedInsertionIndex(uint64_t index) = 0;
    // Scrolls the area so a drag past its visible edge brings the pointer's place into view.
    virtual bool autoscroll(const appkit::Event&) { return false; }
    virtual void moveTokenButtons(const std::vector<std::shared_ptr<CVTokenButton>>& buttons, uint64_t index,
                                  bool animate) = 0;
    // The delegate's menu for the token; null: the button's own.
    virtual std::shared_ptr<appkit::Menu> menuForToken(CVTokenButton&) { return nullptr; }
};

class CVTokenButton : public appkit::Button {
public:
    static objc::Class cls();  // "CVTokenButton", a subclass of NSButton, with "togglePreferred:"
    static std::shared_ptr<CVTokenButton> tokenButtonWithKeyword(const std::shared_ptr<CorvaneKeyword>& keyword);
    static std::shared_ptr<CVTokenButton> tokenButtonWithTitle(const std::string& title);
    explicit CVTokenButton(objc::Class cls);
    ~CVTokenButton() override;

    const std::shared_ptr<CorvaneKeyword>& keyword() const { return keyword_; }
    void setKeyword(std::shared_ptr<CorvaneKeyword> keyword) { keyword_ = std::move(keyword); }
    const std::optional<appkit::Color>& tokenColor() const { return tokenColor_; }
    void setTokenColor(std::optional<appkit::Color> color);
    bool shouldStrokeEdge() const { return shouldStrokeEdge_; }
    void setShouldStrokeEdge(bool on) { shouldStrokeEdge_ = on; }
    double strokeWidth() const { return strokeWidth_; }
    void setStrokeWidth(double width) { strokeWidth_ = width; }
    bool isSelected() const { return selected_; }
    void setIsSelected(bool selected);
    int32_t tokenState() const { return tokenState_; }
    void setTokenState(int32_t state) { tokenState_ = state; }
    int32_t behavior() const { return behavior_; }
    void setBehavior(int32_t behavior) { behavior_ = behavior; }
    const std::string& doubleClickAction() const { return doubleClickAction_; }
    void setDoubleClickAction(std::string selector) { doubleClickAction_ = std::move(selector); }
    void setTargetAction(objc::Object* target, std::string action);
    uint64_t areaIndex() const { return areaIndex_; }
    void setAreaIndex(uint64_t index) { areaIndex_ = index; }
    bool isPreferred() const { return preferred_; }
    bool hasAwoke() const { return hasAwoke_; }

    // The keyword's title; setting it renames the keyword and refits the width.
    std::string tokenTitle() const;
    void setTokenTitle(const std::string& title);
    void adjustButtonWidthForTitle();
    void togglePreferred(objc::Object* sender);
    // Opens the keyword editor on this button's keyword; the handler hears how it closed.
    void editWithDelegate(const std::shared_ptr<CVKeywordTokenEditingDelegate>& delegate,
                          std::function<void(int, const std::shared_ptr<CorvaneKeyword>&)> completion);
    void searchForKeyword(objc::Object* sender);
    // The picture shown while the token is dragged.
    std::shared_ptr<appkit::View> dragImageView();
    std::shared_ptr<appkit::Window> dragWindow() const { return dragWindow_; }

    // The tracking rectangle over the token (its bounds inset by 4), set again at every cursor
    // reset and gone when the button leaves its area; 0 while there is none.
    int64_t trackingRectTag() const { return trackingRectTag_; }
    void resetCursorRects() override;
    void clearTrackingRect();
    void removeFromSuperview() override;

    bool acceptsFirstResponder() const override { return false; }
    void mouseDown(const appkit::Event& event) override;
    void mouseUp(const appkit::Event& event) override;
    // Pops up the area's menu for the token, or the button's own; always null.
    std::shared_ptr<appkit::Menu> menuForEvent(const appkit::Event& event) override;
    void rightMouseDown(const appkit::Event& event) override { menuForEvent(event); }
    void awakeFromNib() override;
    void drawRect(const appkit::Rect& dirty) override;
    std::string description() const;

private:
    CVTokenButtonArea* area() const;
    bool hasEnabledAction() const { return !action().empty() && isEnabled(); }
    void send(const std::string& selector);

    std::shared_ptr<CorvaneKeyword> keyword_;
    std::optional<appkit::Color> tokenColor_;
    bool shouldStrokeEdge_ = false;
    double strokeWidth_ = 0;
    bool selected_ = false;
    int32_t tokenState_ = 0;
    int32_t behavior_ = CVTokenBehaviorToggle;
    std::string doubleClickAction_;
    uint64_t areaIndex_ = 0;
    bool preferred_ = false;
    bool hasAwoke_ = false;
    int64_t trackingRectTag_ = 0;
    ns::ObserverToken keywordObserver_;
    std::shared_ptr<appkit::Window> dragWindow_;
};

class _CVTokenButton : public appkit::Button {
public:
    static objc::Class cls();  // "_CVTokenButton", a subclass of NSButton
    static std::shared_ptr<_CVTokenButton> make(std::string title);
    explicit _CVTokenButton(objc::Class cls) : appkit::Button(cls) {}
    double padding = 0;
    std::optional<appkit::Color> tokenColor;
    int32_t source = 0;
    bool alwaysShowAsFinderTag = false;
    void adjustButtonWidthForTitle();
    void drawRect(const appkit::Rect& dirty) override;
};

// Pops a menu up at a view (NSMenu's regular pop-up addition): a pull-down gets an empty title
// entry at index 0 (kept in the menu); the person's choice (the installed chooser) is performed.
void CVPopUpMenuForView(const std::shared_ptr<appkit::Menu>& menu, const std::shared_ptr<appkit::View>& view,
                        bool pullsDown);
