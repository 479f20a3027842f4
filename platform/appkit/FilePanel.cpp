/*
 * Shows a panel and delivers its answer, either directly around a modal run or by ending a sheet
 * on the next run-loop turn.
 */
#include "platform/appkit/FilePanel.h"

#include "platform/foundation/RunLoop.h"

namespace appkit {

long FilePanel::runModal() {
    orderFront();
    long result = answer();
    orderOut();
    return result;
}

void FilePanel::beginSheetModalForWindow(const std::shared_ptr<Window>& window, std::function<void(long)> handler) {
    auto self = std::static_pointer_cast<FilePanel>(shared_from_this());
    if (!window) {
        long result = runModal();
        if (handler) handler(result);
        return;
    }
    window->beginSheet(self, std::move(handler));
    // The captured shared pointers keep panel and window alive until then.
    ns::RunLoop::main().performOnNextTurn([self, window] { window->endSheet(self, self->answer()); });
}

}  // namespace appkit
