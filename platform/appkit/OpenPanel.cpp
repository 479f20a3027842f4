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

OpenPanel::OpenPanel(objc::Class cls) : Window(cls) {}

void OpenPanel::setAnswerHandler(AnswerHandler handler) {
    std::lock_guard guard(gAnswerLock);
    gAnswer = std::move(handler);
}

long OpenPanel::answer() {
    AnswerHandler handler;
    {
        std::lock_guard guard(gAnswerLock);
        handler = gAnswer;
    }
    std::optional<std::vector<std::string>> picked = handler ? handler(*this) : std::nullopt;
    if (!picked || picked->empty()) return ModalResponseCancel;
    urls_ = std::move(*picked);
    return ModalResponseOK;
}

long OpenPanel::runModal() {
    orderFront();
    long result = answer();
    orderOut();
    return result;
}

void OpenPanel::beginSheetModalForWindow(const std::shared_ptr<Window>& window, std::function<void(long)> handler) {
    auto self = std::static_pointer_cast<OpenPanel>(shared_from_this());
    if (!window) {
        long result = runModal();
        if (handler) handler(result);
        return;
    }
    window->beginSheet(self, std::move(handler));
    ns::RunLoop::main().performOnNextTurn([self, window] { window->endSheet(self, self->answer()); });
}

}  // namespace appkit
