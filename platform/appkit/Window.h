#pragma once
// Headless windows, sheets, child windows and modal sessions.
//
// A window (class "NSWindow") has a title, a frame on the screen (the frame is the content
// rectangle: headless windows have no title bar), a content view holding its controls, a level,
// an alpha value and a visible flag that ordering front and out moves. The application keeps the
// visible windows in front-to-back order (a higher level is always in front); the key window takes
// the keys and the main window is the document window behind a panel. Child windows move and order
// with their parent. The screens are set by tests (Screen); a window with a frame autosave name
// remembers its frame in a file under HOME and takes it back when named again.
//
// A window is the end of its views' responder chain before the application, holds the first
// responder (makeFirstResponder asks the old one to resign and the new one to accept and become),
// gives Tab and Shift-Tab to the key-view loop, offers command keys to its views
// (performKeyEquivalent), and owns one shared field editor for its text fields.
//
// A window can carry one sheet at a time (more wait their turn): beginSheet attaches it and shows
// it, endSheet takes it off, hides it and calls its completion with the return code.
//
// Modal sessions run on the main thread: runModalForWindow shows the window and runs the main run
// loop until stopModalWithCode (usually from a button's action) ends the session, and answers the
// code. There is no user: the installed modal handler plays one — it is called on the first turn
// of each session and may press the window's buttons or leave the session to other events. With no
// handler installed the session is aborted at once (ModalResponseAbort), so nothing ever hangs
// waiting for a person.
//
// Windows and their views belong to the main thread, as on the platform.
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/appkit/Color.h"
#include "platform/appkit/View.h"
#include "platform/runtime/Runtime.h"

namespace appkit {

class TextView;

// Modal answers of the platform.
inline constexpr long ModalResponseOK = 1;
inline constexpr long ModalResponseCancel = 0;
inline constexpr long ModalResponseStop = -1000;
inline constexpr long ModalResponseAbort = -1001;
inline constexpr long ModalResponseContinue = -1002;

// Style mask bits.
inline constexpr unsigned WindowStyleMaskBorderless = 0;
inline constexpr unsigned WindowStyleMaskTitled = 1 << 0;
inline constexpr unsigned WindowStyleMaskClosable = 1 << 1;
inline constexpr unsigned WindowStyleMaskMiniaturizable = 1 << 2;
inline constexpr unsigned WindowStyleMaskResizable = 1 << 3;

// Window levels.
inline constexpr long NormalWindowLevel = 0;
inline constexpr long FloatingWindowLevel = 3;
inline constexpr long ModalPanelWindowLevel = 8;
inline constexpr long PopUpMenuWindowLevel = 101;

enum class WindowOrderingMode { Below = -1, Out = 0, Above = 1 };

// Notifications (object: the window).
inline constexpr const char* WindowWillCloseNotification = "NSWindowWillCloseNotification";
inline constexpr const char* WindowDidResizeNotification = "NSWindowDidResizeNotification";
inline constexpr const char* WindowDidMoveNotification = "NSWindowDidMoveNotification";
inline constexpr const char* WindowDidBecomeKeyNotification = "NSWindowDidBecomeKeyNotification";
inline constexpr const char* WindowDidResignKeyNotification = "NSWindowDidResignKeyNotification";
inline constexpr const char* WindowDidBecomeMainNotification = "NSWindowDidBecomeMainNotification";
inline constexpr const char* WindowDidResignMainNotification = "NSWindowDidResignMainNotification";

// A screen: its frame and the part that windows may use (without menu bar and dock).
struct Screen {
    Rect frame;
    Rect visibleFrame;
    // The screens, the main (menu-bar) one first; one 1440×900 screen unless a test sets others.
    static std::vector<Screen> screens();
    static Screen mainScreen();
    static void setScreensForTesting(std::vector<Screen> screens);  // empty: back to the default
};

// What a window tells its delegate (all optional).
class WindowDelegate {
public:
    virtual ~WindowDelegate() = default;
    virtual bool windowShouldClose(class Window& window) { return true; }
    virtual void windowWillClose(class Window& window) {}
    virtual void windowDidResize(class Window& window) {}
    virtual void windowDidBecomeKey(class Window& window) {}
    virtual void windowDidResignKey(class Window& window) {}
};

class Window : public Responder {
public:
    static objc::Class cls();  // "NSWindow"
    // A hidden window with an empty content view of the frame's size.
    static std::shared_ptr<Window> make(Rect frame = makeRect(0, 0, 480, 270), std::string title = {});
    static std::shared_ptr<Window> make(Rect frame, unsigned styleMask, std::string title);

    explicit Window(objc::Class cls);
    ~Window() override;

    const std::string& title() const { return title_; }
    void setTitle(std::string title) { title_ = std::move(title); }
    unsigned styleMask() const { return styleMask_; }
    void setStyleMask(unsigned mask) { styleMask_ = mask; }
    const Rect& frame() const { return frame_; }
    // Moves and sizes the window (kept at least minSize); the content view follows its size.
    void setFrame(Rect frame);
    void setFrameOrigin(Point origin) { setFrame({origin, frame_.size}); }
    void setContentSize(Size size) { setFrame({frame_.origin, {size.width, size.height + titlebarHeight_}}); }
    // The height of the frame above the content view (a title bar); 0 unless set, so the content
    // view fills the frame. Setting it fits the content view below it.
    double titlebarHeight() const { return titlebarHeight_; }
    void setTitlebarHeight(double height);
    Size minSize() const { return minSize_; }
    void setMinSize(Size size) { minSize_ = size; }
    Size maxSize() const { return maxSize_; }
    void setMaxSize(Size size) { maxSize_ = size; }
    // The screen holding most of the window (the main screen when none does).
    Screen screen() const;
    // Centres the window on its screen's visible frame, a little above the middle.
    void center();
    // Where a titled window with the frame may stand on the screen: its top edge (the title bar a
    // person drags it by) is brought onto the visible frame — moved down when above it, a window
    // taller than the visible frame with its top at the visible top, moved up when its top lies at
    // or below the visible bottom — and a window wholly beside the visible frame is moved in just
    // far enough to touch it. A window partly off the screen stays so; the size never changes.
    static Rect constrainFrameRect(Rect frame, const Screen& screen);

    // Remembers the frame under the name in the frames file under HOME; naming a window whose
    // frame was saved before moves it there. False when another window already has the name.
    bool setFrameAutosaveName(const std::string& name);
    const std::string& frameAutosaveName() const { return autosaveName_; }
    // The frames file (HOME/Library/Preferences/AppKitWindowFrames.plist).
    static std::string frameAutosaveFile();

    std::shared_ptr<View> contentView() const { return contentView_; }
    void setContentView(const std::shared_ptr<View>& view);
    // The content view or the first descendant with the tag.
    std::shared_ptr<View> viewWithTag(long tag) const;
    template <class T>
    std::shared_ptr<T> firstControlOfType() const {
        return firstSubviewOfType<T>(contentView_);
    }
    // Calls awakeFromNib on every view, depth first, once the window's definition is complete.
    void awakeFromNib();
    const Color& backgroundColor() const { return backgroundColor_; }
    void setBackgroundColor(Color color) { backgroundColor_ = color; }
    bool isOpaque() const { return opaque_; }
    void setOpaque(bool opaque) { opaque_ = opaque; }
    bool hasShadow() const { return hasShadow_; }
    void setHasShadow(bool shadow) { hasShadow_ = shadow; }
    bool isReleasedWhenClosed() const { return releasedWhenClosed_; }
    void setReleasedWhenClosed(bool on) { releasedWhenClosed_ = on; }
    // Whether a drag on the window's background moves it.
    bool isMovableByWindowBackground() const { return movableByBackground_; }
    void setMovableByWindowBackground(bool on) { movableByBackground_ = on; }
    std::shared_ptr<WindowDelegate> delegate() const { return delegate_.lock(); }
    void setDelegate(const std::shared_ptr<WindowDelegate>& delegate) { delegate_ = delegate; }
    // The controller object of the window (not retained): an action without target that nothing in
    // the window takes goes to it next.
    objc::Object* windowController() const { return windowController_.lock().get(); }
    void setWindowController(objc::Object* controller) {
        windowController_ = controller ? controller->weak_from_this() : std::weak_ptr<objc::Object>();
    }

    // ---- Ordering --------------------------------------------------------------------------------
    long level() const { return level_; }
    void setLevel(long level);
    double alphaValue() const { return alpha_; }
    void setAlphaValue(double alpha) { alpha_ = alpha; }
    bool isVisible() const { return visible_; }
    // Brings the window to the front of its level (with its child windows above it). A titled window
    // that comes on screen so is first constrained to its screen (constrainFrameRect); sheets and
    // child windows stand where their parent puts them.
    void orderFront();
    void makeKeyAndOrderFront();
    // Shows the window even when the application is not active.
    void orderFrontRegardless() { orderFront(); }
    void orderBack();
    void orderWindow(WindowOrderingMode mode, const Window* relativeTo);
    void orderOut();
    // Asks the delegate, then closes (see close).
    void performClose();
    // Posts the will-close notice, tells the delegate and orders the window out.
    void close();
    bool isKeyWindow() const;
    bool isMainWindow() const;
    virtual bool canBecomeKeyWindow() const { return true; }
    virtual bool canBecomeMainWindow() const { return (styleMask_ & WindowStyleMaskTitled) != 0; }
    void makeKeyWindow();
    void makeMainWindow();

    // Child windows move with this window and stay just above (or below) it.
    void addChildWindow(const std::shared_ptr<Window>& child, WindowOrderingMode mode = WindowOrderingMode::Above);
    void removeChildWindow(const std::shared_ptr<Window>& child);
    std::vector<std::shared_ptr<Window>> childWindows() const;
    std::shared_ptr<Window> parentWindow() const { return parent_.lock(); }

    // ---- Coordinates -------------------------------------------------------------------------------
    Rect convertRectToScreen(const Rect& r) const { return r.offsetBy(frame_.origin.x, frame_.origin.y); }
    Rect convertRectFromScreen(const Rect& r) const { return r.offsetBy(-frame_.origin.x, -frame_.origin.y); }
    Point convertPointToScreen(Point p) const { return {p.x + frame_.origin.x, p.y + frame_.origin.y}; }
    Point convertPointFromScreen(Point p) const { return {p.x - frame_.origin.x, p.y - frame_.origin.y}; }

    // ---- Responders and events ---------------------------------------------------------------------
    std::shared_ptr<Responder> firstResponder() const;
    // Asks the current first responder to resign and the new one (null: the window) to accept and
    // become it. False, with the focus unchanged, when either refuses.
    bool makeFirstResponder(const std::shared_ptr<Responder>& responder);
    std::shared_ptr<View> initialFirstResponder() const { return initialFirstResponder_.lock(); }
    void setInitialFirstResponder(const std::shared_ptr<View>& view) { initialFirstResponder_ = view; }
    // The key-view loop: the focus moves to the next (previous) valid key view of the first
    // responder (or of the initial first responder). Nothing moves when no other view can take it.
    void selectNextKeyView();
    void selectPreviousKeyView();
    void selectKeyViewFollowingView(const std::shared_ptr<View>& view);
    void selectKeyViewPrecedingView(const std::shared_ptr<View>& view);
    // The view of the window that a text field edits through (made on first use).
    std::shared_ptr<TextView> fieldEditor();
    // Where the window's events go: keys to the first responder (command keys offered first to
    // the views' performKeyEquivalent, Tab to the key-view loop), mouse-downs to the view under
    // the pointer (which takes the focus when it accepts it).
    virtual void sendEvent(const Event& event);
    // Offers the key event to the views of the window, depth first; true when one took it.
    bool performKeyEquivalent(const Event& event) override;
    // The end of the window's own chain: Tab and Shift-Tab move along the key-view loop, the
    // rest passes on (to nobody: beep).
    void keyDown(const Event& event) override;
    bool handleCommand(const std::string& selector) override;

    // Cursor rectangles (View.h): the view's are set again before the window next reads them.
    void invalidateCursorRectsForView(View& view);
    // The cursor the window shows at the point (base coordinates): that of the top-most visible
    // view's cursor rectangle holding it, the arrow elsewhere.
    Cursor cursorAtPoint(Point pointInWindow);
    // The cursor set by the last mouse movement over the window.
    Cursor currentCursor() const { return currentCursor_; }

    // Lays the content out by its constraints (LayoutConstraint.h) and autoresizing.
    void layoutIfNeeded();
    // The smallest content size that the required constraints allow (0 where nothing bounds it).
    Size minimumSizeFromConstraints();

    // The window and its visible child windows, as a person would see them, as an image of the
    // window's size plus whatever the children add around it.
    std::shared_ptr<Image> snapshot();
    // The rectangle, in screen coordinates, that snapshot() covers.
    Rect snapshotBounds() const;

    // ---- Sheets ------------------------------------------------------------------------------
    // Attaches and shows the sheet (or queues it behind the sheet already attached). The handler
    // gets the return code when the sheet ends.
    void beginSheet(const std::shared_ptr<Window>& sheet, std::function<void(long returnCode)> handler = {});
    // Takes the sheet off (also a queued one), hides it and calls its handler; the next queued sheet
    // then begins. Nothing when the sheet is not this window's.
    void endSheet(const std::shared_ptr<Window>& sheet, long returnCode);
    std::shared_ptr<Window> attachedSheet() const { return attachedSheet_; }
    // The window a sheet is attached to; none for a window that is not a sheet.
    std::shared_ptr<Window> sheetParent() const { return sheetParent_.lock(); }
    bool isSheet() const { return !sheetParent_.expired(); }

private:
    void beginNextSheet();
    void saveFrame();
    void drawInto(class GraphicsContext& context, const Rect& origin);
    void mouseMovedTo(const Event& event);

    std::string title_;
    double titlebarHeight_ = 0;
    unsigned styleMask_ = WindowStyleMaskTitled | WindowStyleMaskClosable | WindowStyleMaskResizable;
    Rect frame_;
    Size minSize_;
    Size maxSize_{1e9, 1e9};
    std::string autosaveName_;
    std::shared_ptr<View> contentView_;
    Color backgroundColor_ = Color::calibratedWhite(0.93);
    bool opaque_ = true;
    bool hasShadow_ = true;
    bool releasedWhenClosed_ = false;
    bool movableByBackground_ = false;
    std::weak_ptr<WindowDelegate> delegate_;
    std::weak_ptr<objc::Object> windowController_;
    long level_ = NormalWindowLevel;
    double alpha_ = 1;
    bool visible_ = false;
    std::weak_ptr<Responder> firstResponder_;
    std::weak_ptr<View> initialFirstResponder_;
    std::shared_ptr<TextView> fieldEditor_;
    std::vector<std::weak_ptr<Window>> children_;
    std::weak_ptr<Window> parent_;
    WindowOrderingMode childOrdering_ = WindowOrderingMode::Above;
    struct PendingSheet {
        std::shared_ptr<Window> sheet;
        std::function<void(long)> handler;
    };
    std::shared_ptr<Window> attachedSheet_;
    std::function<void(long)> attachedHandler_;
    std::deque<PendingSheet> pendingSheets_;
    std::weak_ptr<Window> sheetParent_;
    Cursor currentCursor_ = Cursor::Arrow;
};

// ---- The application's windows and events (main thread) ------------------------------------------
// The visible windows, front to back.
std::vector<std::shared_ptr<Window>> orderedWindows();
std::shared_ptr<Window> keyWindow();
std::shared_ptr<Window> mainWindow();
// Whether the application is the active one; changing it posts the application's
// will/did resign active and will/did become active notifications.
bool isApplicationActive();
void setApplicationActive(bool active);
inline constexpr const char* ApplicationWillResignActiveNotification = "NSApplicationWillResignActiveNotification";
inline constexpr const char* ApplicationDidResignActiveNotification = "NSApplicationDidResignActiveNotification";
inline constexpr const char* ApplicationWillBecomeActiveNotification = "NSApplicationWillBecomeActiveNotification";
inline constexpr const char* ApplicationDidBecomeActiveNotification = "NSApplicationDidBecomeActiveNotification";

// The application's sendEvent: the local monitors first (newest first; each may change the event
// or swallow it by answering null), then for a key-down the key window's key equivalents, then
// the event's window (the key window for keys when the event names none).
void sendEvent(std::shared_ptr<Event> event);
// The event sendEvent is handling (none outside it): what the application's currentEvent answers.
std::shared_ptr<Event> currentEvent();
void setCurrentEventForTesting(std::shared_ptr<Event> event);
using EventMonitor = std::function<std::shared_ptr<Event>(std::shared_ptr<Event>)>;
// Sees the events whose type's bit (1 << type) is in the mask. Answers a token for removeMonitor.
uint64_t addLocalMonitorForEventsMatchingMask(uint64_t mask, EventMonitor handler);
void removeMonitor(uint64_t token);
// Tests: forget windows, monitors, key/main state and activity.
void resetApplicationStateForTesting();

// ---- Modal sessions (main thread only) ---------------------------------------------------------
long runModalForWindow(const std::shared_ptr<Window>& window);
// Ends the innermost session with the code (it returns once the current work is done).
void stopModalWithCode(long code);
inline void stopModal() { stopModalWithCode(ModalResponseStop); }
inline void abortModal() { stopModalWithCode(ModalResponseAbort); }
// The window of the innermost session; none outside a session.
std::shared_ptr<Window> modalWindow();

// The scripted user of modal sessions (empty: sessions abort at once).
using ModalHandler = std::function<void(Window& window)>;
void setModalHandler(ModalHandler handler);

}  // namespace appkit
