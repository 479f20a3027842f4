#pragma once
// What the open and save panels share: run modally, or as a sheet on a window whose answer comes on
// the next run-loop turn (as the real panel answers after the user has chosen).
#include <functional>
#include <memory>

#include "platform/appkit/Window.h"

namespace appkit {

class FilePanel : public Window {
public:
    using Window::Window;

    long runModal();
    void beginSheetModalForWindow(const std::shared_ptr<Window>& window, std::function<void(long result)> handler);

protected:
    // Asks the answer handler that tests install; ModalResponseOK or ModalResponseCancel.
    virtual long answer() = 0;
};

}  // namespace appkit
