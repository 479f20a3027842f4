/*
 * Turns what the installed handler picks into a modal response. The handler is a single slot
 * shared by all open panels, guarded by a lock and read afresh at each answer.
 */
#include "platform/appkit/OpenPanel.h"

#include <mutex>

#include "platform/foundation/RunLoop.h"
#include "platform/runtime/ClassBuilder.h"

namespace appkit {

namespace {
std::mutex gAnswerLock;
OpenPanel::AnswerHandler gAnswer;
}  // namespace

objc::Class OpenPanel::cls() {
    static objc::Class cls = objc::ClassBuilder("NSOpenPanel", Window::cls()).instancesAre<OpenPanel>().registerClass();
    return cls;
}

std::shared_ptr<OpenPanel> OpenPanel::openPanel() {
    auto panel = objc::createInstance<OpenPanel>(cls());
    panel->setFrame(makeRect(0, 0, 640, 420));
    panel->setContentView(View::make(makeRect(0, 0, 640, 420)));
    return panel;
}

OpenPanel::OpenPanel(objc::Class cls) : FilePanel(cls) {}

void OpenPanel::setAnswerHandler(AnswerHandler handler) {
    std::lock_guard guard(gAnswerLock);
    gAnswer = std::move(handler);
}

long OpenPanel::answer() {
    AnswerHandler handler;
    {
        std::lock_guard guard(gAnswerLock);
        // Copied out so that the handler runs with the lock released; it may then call
        // setAnswerHandler itself without locking the mutex twice.
        handler = gAnswer;
    }
    std::optional<std::vector<std::string>> picked = handler ? handler(*this) : std::nullopt;
    // An empty list counts as Cancel too, and cancelling leaves the previously picked paths in
    // place.
    if (!picked || picked->empty()) return ModalResponseCancel;
    urls_ = std::move(*picked);
    return ModalResponseOK;
}

}  // namespace appkit
