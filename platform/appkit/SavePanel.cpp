/*
 * Turns the answer of one process-wide handler into a modal response. The handler is shared by all
 * save panels and guarded by a mutex; answer() copies it, calls it with the panel and keeps the
 * resulting path for URL().
 */
#include "platform/appkit/SavePanel.h"

#include <algorithm>
#include <mutex>

#include "platform/foundation/FileManager.h"
#include "platform/foundation/RunLoop.h"
#include "platform/runtime/ClassBuilder.h"

namespace appkit {

namespace {
std::mutex gSaveAnswerLock;
SavePanel::AnswerHandler gSaveAnswer;
}  // namespace

objc::Class SavePanel::cls() {
    static objc::Class cls = objc::ClassBuilder("NSSavePanel", Window::cls()).instancesAre<SavePanel>().registerClass();
    return cls;
}

std::shared_ptr<SavePanel> SavePanel::savePanel() {
    auto panel = objc::createInstance<SavePanel>(cls());
    panel->setContentView(View::make(makeRect(0, 0, 640, 420)));
    panel->setFrame(makeRect(0, 0, 640, 420));
    return panel;
}

SavePanel::SavePanel(objc::Class cls) : FilePanel(cls) {}

void SavePanel::setAnswerHandler(AnswerHandler handler) {
    std::lock_guard guard(gSaveAnswerLock);
    gSaveAnswer = std::move(handler);
}

long SavePanel::answer() {
    AnswerHandler handler;
    {
        // Only the copy is made under the lock; the handler runs after it is released, so it may
        // call setAnswerHandler itself without deadlocking.
        std::lock_guard guard(gSaveAnswerLock);
        handler = gSaveAnswer;
    }
    std::optional<std::string> picked = handler ? handler(*this) : std::nullopt;
    if (!picked || picked->empty()) return ModalResponseCancel;
    std::string path = *picked;
    std::string ext = ns::pathExtension(path);
    // The extension is appended, not replaced: with allowed types txt and md, /a/b.png becomes
    // /a/b.png.txt.
    if (!allowedFileTypes_.empty() && !allowsOtherFileTypes_ &&
        std::find(allowedFileTypes_.begin(), allowedFileTypes_.end(), ext) == allowedFileTypes_.end())
        path += "." + allowedFileTypes_.front();
    url_ = path;
    return ModalResponseOK;
}

}  // namespace appkit
