#include "platform/appkit/Driver.h"

#include <map>

#include "platform/appkit/Button.h"
#include "platform/appkit/Image.h"

namespace appkit::Driver {

std::vector<WindowInfo> windows() {
    std::vector<WindowInfo> out;
    for (const auto& w : orderedWindows())
        out.push_back({w->title(), w->frame(), w->level(), w->isKeyWindow(), w->isMainWindow()});
    return out;
}

std::shared_ptr<Window> findWindow(const std::string& title) {
    if (title.empty()) return keyWindow();
    for (const auto& w : orderedWindows())
        if (w->title() == title) return w;
    return nullptr;
}

bool snapshot(const std::string& windowTitle, const std::string& pngPath) {
    auto w = findWindow(windowTitle);
    return w && w->snapshot()->writePNG(pngPath);
}

namespace {
std::shared_ptr<Button> buttonTitled(const std::shared_ptr<View>& view, const std::string& title) {
    if (!view || view->isHidden()) return nullptr;
    if (auto b = std::dynamic_pointer_cast<Button>(view); b && b->title() == title) return b;
    for (const auto& sub : view->subviews())
        if (auto found = buttonTitled(sub, title)) return found;
    return nullptr;
}
}  // namespace

bool click(const std::string& windowTitle, const std::string& buttonTitle) {
    auto w = findWindow(windowTitle);
    if (!w) return false;
    auto button = buttonTitled(w->contentView(), buttonTitle);
    if (!button) return false;
    Rect r = button->convertRectToView(button->bounds(), nullptr);
    Point centre{r.midX(), r.midY()};
    sendEvent(Event::mouseEvent(EventType::LeftMouseDown, centre, 0, w));
    sendEvent(Event::mouseEvent(EventType::LeftMouseUp, centre, 0, w));
    return true;
}

bool key(uint16_t keyCode, uint64_t modifiers) {
    if (!keyWindow()) return false;
    sendEvent(Event::keyEvent(EventType::KeyDown, keyCode, {}, modifiers));
    sendEvent(Event::keyEvent(EventType::KeyUp, keyCode, {}, modifiers));
    return true;
}

bool type(const std::string& text) {
    if (!keyWindow()) return false;
    size_t i = 0;
    while (i < text.size()) {
        unsigned char c = text[i];
        size_t n = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
        std::string ch = text.substr(i, n);
        i += n;
        bool shift = false;
        uint16_t code = n == 1 ? keyCodeForCharacter(ch[0], &shift) : 0xFFFF;
        if (ch == "\n") ch = "\r";
        uint64_t mods = shift ? EventModifierFlagShift : 0;
        sendEvent(Event::keyEvent(EventType::KeyDown, code, ch, mods));
        sendEvent(Event::keyEvent(EventType::KeyUp, code, ch, mods));
    }
    return true;
}

bool key(const std::string& name) {
    static const std::map<std::string, uint16_t> named = {{"return", KeyCode::Return},
                                                          {"enter", KeyCode::KeypadEnter},
                                                          {"tab", KeyCode::Tab},
                                                          {"space", KeyCode::Space},
                                                          {"delete", KeyCode::Delete},
                                                          {"escape", KeyCode::Escape},
                                                          {"left", KeyCode::LeftArrow},
                                                          {"right", KeyCode::RightArrow},
                                                          {"up", KeyCode::UpArrow},
                                                          {"down", KeyCode::DownArrow},
                                                          {"forwarddelete", KeyCode::ForwardDelete},
                                                          {"home", KeyCode::Home},
                                                          {"end", KeyCode::End},
                                                          {"pageup", KeyCode::PageUp},
                                                          {"pagedown", KeyCode::PageDown}};
    static const std::map<std::string, uint64_t> modifiers = {{"cmd", EventModifierFlagCommand},
                                                              {"shift", EventModifierFlagShift},
                                                              {"alt", EventModifierFlagOption},
                                                              {"opt", EventModifierFlagOption},
                                                              {"ctrl", EventModifierFlagControl}};
    uint64_t mods = 0;
    std::string rest = name;
    for (size_t plus; (plus = rest.find('+')) != std::string::npos && plus + 1 < rest.size();) {
        auto m = modifiers.find(rest.substr(0, plus));
        if (m == modifiers.end()) return false;
        mods |= m->second;
        rest = rest.substr(plus + 1);
    }
    if (auto it = named.find(rest); it != named.end()) return key(it->second, mods);
    if (rest.size() == 1) {
        bool shift = false;
        uint16_t code = keyCodeForCharacter(rest[0], &shift);
        if (code == 0xFFFF) return false;
        return key(code, mods | (shift ? EventModifierFlagShift : 0));
    }
    return false;
}

}  // namespace appkit::Driver
