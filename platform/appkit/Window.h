#pragma once
// Headless windows, sheets and modal sessions.
//
// A window (class "NSWindow") has a title, a frame, a content view holding its controls, and a
// visible flag that ordering front and out moves. A window can carry one sheet at a time (more
// wait their turn): beginSheet attaches it and shows it, endSheet takes it off, hides it and calls
// its completion with the return code.
//
// Modal sessions run on the main thread: runModalForWindow shows the window and runs the main run
// loop until stopModalWithCode (usually from a button's action) ends the session, and answers the
// code. There is no user: the installed modal handler plays one — it is called on the first turn
// of each session and may press the window's buttons or leave the session to other events. With no
// handler installed the session is aborted at once (ModalResponseAbort), so nothing ever hangs
// waiting for a person.
//
// Windows and their views belong to the main thread, as on the platform.
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/appkit/View.h"
#include "platform/runtime/Runtime.h"

namespace appkit {

// Modal answers of the platform.
inline constexpr long ModalResponseOK = 1;
inline constexpr long ModalResponseCancel = 0;
inline constexpr long ModalResponseStop = -1000;
inline constexpr long ModalResponseAbort = -1001;
inline constexpr long ModalResponseContinue = -1002;

class Window : public objc::Object {
public:
    static objc::Class cls();  // "NSWindow"
    // A hidden window with an empty content view of the frame's size.
    static std::shared_ptr<Window> make(Rect frame = makeRect(0, 0, 480, 270), std::string title = {});

    explicit Window(objc::Class cls);

    const std::string& title() const { return title_; }
    void setTitle(std::string title) { title_ = std::move(title); }
    const Rect& frame() const { return frame_; }
    void setFrame(Rect frame) { frame_ = frame; }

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

    bool isVisible() const { return visible_; }
    void orderFront() { visible_ = true; }
    void makeKeyAndOrderFront() { visible_ = true; }
    // Shows the window even when the application is not active.
    void orderFrontRegardless() { visible_ = true; }
    void orderOut() { visible_ = false; }
    void close() { visible_ = false; }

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

    std::string title_;
    Rect frame_;
    std::shared_ptr<View> contentView_;
    bool visible_ = false;
    struct PendingSheet {
        std::shared_ptr<Window> sheet;
        std::function<void(long)> handler;
    };
    std::shared_ptr<Window> attachedSheet_;
    std::function<void(long)> attachedHandler_;
    std::deque<PendingSheet> pendingSheets_;
    std::weak_ptr<Window> sheetParent_;
};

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
