#include "platform/appkit/Window.h"

#include <algorithm>
#include <mutex>

#include "platform/foundation/RunLoop.h"
#include "platform/runtime/ClassBuilder.h"

namespace appkit {

objc::Class Window::cls() {
    static objc::Class cls = objc::ClassBuilder("NSWindow", "NSObject").instancesAre<Window>().registerClass();
    return cls;
}

std::shared_ptr<Window> Window::make(Rect frame, std::string title) {
    auto window = objc::createInstance<Window>(cls());
    window->setFrame(frame);
    window->setTitle(std::move(title));
    window->setContentView(View::make(makeRect(0, 0, frame.size.width, frame.size.height)));
    return window;
}

Window::Window(objc::Class cls) : Object(cls) {}

void Window::setContentView(const std::shared_ptr<View>& view) {
    if (contentView_) contentView_->setWindow({});
    contentView_ = view;
    if (view) {
        view->removeFromSuperview();
        view->setWindow(std::static_pointer_cast<Window>(shared_from_this()));
    }
}

std::shared_ptr<View> Window::viewWithTag(long tag) const {
    return contentView_ ? contentView_->viewWithTag(tag) : nullptr;
}

namespace {
void awake(const std::shared_ptr<View>& view) {
    if (!view) return;
    for (const auto& sub : view->subviews()) awake(sub);
    view->awakeFromNib();
}
}  // namespace

void Window::awakeFromNib() { awake(contentView_); }

void Window::beginSheet(const std::shared_ptr<Window>& sheet, std::function<void(long)> handler) {
    if (!sheet) return;
    pendingSheets_.push_back({sheet, std::move(handler)});
    if (!attachedSheet_) beginNextSheet();
}

void Window::beginNextSheet() {
    if (pendingSheets_.empty()) return;
    PendingSheet next = std::move(pendingSheets_.front());
    pendingSheets_.pop_front();
    attachedSheet_ = next.sheet;
    attachedHandler_ = std::move(next.handler);
    next.sheet->sheetParent_ = std::static_pointer_cast<Window>(shared_from_this());
    next.sheet->orderFront();
}

void Window::endSheet(const std::shared_ptr<Window>& sheet, long returnCode) {
    if (!sheet) return;
    std::function<void(long)> handler;
    if (sheet == attachedSheet_) {
        handler = std::move(attachedHandler_);
        attachedSheet_.reset();
        attachedHandler_ = nullptr;
    } else {
        auto it =
            std::find_if(pendingSheets_.begin(), pendingSheets_.end(), [&](const auto& p) { return p.sheet == sheet; });
        if (it == pendingSheets_.end()) return;
        handler = std::move(it->handler);
        pendingSheets_.erase(it);
    }
    sheet->sheetParent_.reset();
    sheet->orderOut();
    // Keep this window alive while the handler runs; it may drop the last reference to it.
    auto self = shared_from_this();
    if (handler) handler(returnCode);
    if (!attachedSheet_) beginNextSheet();
}

// ---- Modal sessions ----------------------------------------------------------------------------

namespace {

struct Session {
    std::shared_ptr<Window> window;
    bool stopped = false;
    long code = ModalResponseAbort;
};

std::mutex gModalLock;
ModalHandler gModalHandler;
std::vector<std::shared_ptr<Session>> gSessions;  // main thread only

}  // namespace

void setModalHandler(ModalHandler handler) {
    std::lock_guard guard(gModalLock);
    gModalHandler = std::move(handler);
}

long runModalForWindow(const std::shared_ptr<Window>& window) {
    if (!window) return ModalResponseAbort;
    ModalHandler handler;
    {
        std::lock_guard guard(gModalLock);
        handler = gModalHandler;
    }
    if (!handler) return ModalResponseAbort;
    auto session = std::make_shared<Session>();
    session->window = window;
    gSessions.push_back(session);
    window->makeKeyAndOrderFront();
    ns::RunLoop::main().performOnNextTurn([handler, session] {
        if (!session->stopped) handler(*session->window);
    });
    while (!session->stopped) ns::RunLoop::main().runOnce(0.05);
    gSessions.erase(std::find(gSessions.begin(), gSessions.end(), session));
    return session->code;
}

void stopModalWithCode(long code) {
    if (gSessions.empty()) return;
    gSessions.back()->stopped = true;
    gSessions.back()->code = code;
}

std::shared_ptr<Window> modalWindow() { return gSessions.empty() ? nullptr : gSessions.back()->window; }

}  // namespace appkit
