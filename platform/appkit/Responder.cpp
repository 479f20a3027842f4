/*
 * Passes events and commands up a chain of responders and turns key presses into editing commands.
 * interpretKeyEvents asks commandSelectorForKeyEvent for a selector and sends it through
 * doCommandBySelector to tryToPerform, which walks the chain; other printable input goes to
 * insertText. A key press, text or command that nobody takes ends in beep, which only adds to a
 * counter.
 */
#include "platform/appkit/Responder.h"

#include <atomic>

#include "platform/runtime/ClassBuilder.h"
#include "platform/runtime/Send.h"

namespace appkit {

namespace {
// Atomic, so beeps counted on different threads are not lost.
std::atomic<long> gBeeps{0};
}

void beep() { ++gBeeps; }
long beepCount() { return gBeeps; }
void resetBeepCountForTesting() { gBeeps = 0; }

objc::Class Responder::cls() {
    static objc::Class cls = objc::ClassBuilder("NSResponder", "NSObject").instancesAre<Responder>().registerClass();
    return cls;
}

Responder::Responder(objc::Class cls) : Object(cls) {}

// Each default calls the next responder's virtual method, so the climb stops at the first override
// that does not pass the event on.
void Responder::keyDown(const Event& event) {
    if (auto next = nextResponder())
        next->keyDown(event);
    else
        beep();
}
// Unlike keyDown, this and the event methods below end silently when there is no next responder.
void Responder::keyUp(const Event& event) {
    if (auto next = nextResponder()) next->keyUp(event);
}
void Responder::flagsChanged(const Event& event) {
    if (auto next = nextResponder()) next->flagsChanged(event);
}
void Responder::mouseDown(const Event& event) {
    if (auto next = nextResponder()) next->mouseDown(event);
}
void Responder::mouseUp(const Event& event) {
    if (auto next = nextResponder()) next->mouseUp(event);
}
void Responder::mouseDragged(const Event& event) {
    if (auto next = nextResponder()) next->mouseDragged(event);
}
void Responder::rightMouseDown(const Event& event) {
    if (auto next = nextResponder()) next->rightMouseDown(event);
}
void Responder::scrollWheel(const Event& event) {
    if (auto next = nextResponder()) next->scrollWheel(event);
}
void Responder::mouseEntered(const Event& event) {
    if (auto next = nextResponder()) next->mouseEntered(event);
}
void Responder::mouseExited(const Event& event) {
    if (auto next = nextResponder()) next->mouseExited(event);
}

std::string commandSelectorForKeyEvent(const Event& event) {
    uint64_t m = event.modifierFlags();
    bool shift = m & EventModifierFlagShift, command = m & EventModifierFlagCommand,
         option = m & EventModifierFlagOption;
    // Builds the selecting form of a movement: Shift with Option and the left arrow gives
    // "moveWordLeftAndModifySelection:".
    auto sel = [&](const char* base) {
        std::string s = base;
        if (shift) s += "AndModifySelection";
        return s + ":";
    };
    switch (event.keyCode()) {
        case KeyCode::Return:
            return "insertNewline:";
        case KeyCode::KeypadEnter:
            return "insertNewline:";
        case KeyCode::Tab:
            return shift ? "insertBacktab:" : "insertTab:";
        case KeyCode::Delete:
            // Option wins over Command here, whereas the arrow keys below test Command first.
            return option ? "deleteWordBackward:" : command ? "deleteToBeginningOfLine:" : "deleteBackward:";
        case KeyCode::ForwardDelete:
            return "deleteForward:";
        case KeyCode::Escape:
            return "cancelOperation:";
        case KeyCode::LeftArrow:
            return command ? sel("moveToBeginningOfLine") : option ? sel("moveWordLeft") : sel("moveLeft");
        case KeyCode::RightArrow:
            return command ? sel("moveToEndOfLine") : option ? sel("moveWordRight") : sel("moveRight");
        // Option has no effect on the vertical arrows: Option with Up is still "moveUp:".
        case KeyCode::UpArrow:
            return command ? sel("moveToBeginningOfDocument") : sel("moveUp");
        case KeyCode::DownArrow:
            return command ? sel("moveToEndOfDocument") : sel("moveDown");
        case KeyCode::Home:
            return "scrollToBeginningOfDocument:";
        case KeyCode::End:
            return "scrollToEndOfDocument:";
        case KeyCode::PageUp:
            return "scrollPageUp:";
        case KeyCode::PageDown:
            return "scrollPageDown:";
        default:
            break;
    }
    // Reached only by keys without a case above, since each of those returns.
    if (m & EventModifierFlagControl) {
        // The text system's emacs-style bindings that edits rely on.
        const std::string& c = event.charactersIgnoringModifiers();
        if (c == "a") return "moveToBeginningOfParagraph:";
        if (c == "e") return "moveToEndOfParagraph:";
        if (c == "k") return "deleteToEndOfParagraph:";
    }
    // An empty string tells interpretKeyEvents to treat the key as text or refuse it.
    return {};
}

void Responder::interpretKeyEvents(const Event& event) {
    std::string selector = commandSelectorForKeyEvent(event);
    if (!selector.empty()) {
        doCommandBySelector(selector);
        return;
    }
    // A Command or Control combination without a selector must not be typed as text. Option is not
    // tested, because it is used to type special characters.
    if (event.modifierFlags() & (EventModifierFlagCommand | EventModifierFlagControl)) {
        beep();
        return;
    }
    // A key that yields no characters is dropped without a beep.
    if (!event.characters().empty()) insertText(event.characters());
}

void Responder::insertText(const std::string& text) {
    if (auto next = nextResponder())
        next->insertText(text);
    else
        beep();
}

void Responder::doCommandBySelector(const std::string& selector) {
    // Commands that come from keys have no sender, so a runtime method receives null.
    if (!tryToPerform(selector, nullptr)) beep();
}

bool Responder::tryToPerform(const std::string& selector, objc::Object* sender) {
    // Needs a responder owned by a shared_ptr.
    auto self = std::static_pointer_cast<Responder>(shared_from_this());
    // The loop holds a strong reference to the current responder, so it stays alive while its
    // handler runs, even if the handler takes it out of the chain.
    for (std::shared_ptr<Responder> r = self; r; r = r->nextResponder()) {
        if (r->handleCommand(selector)) return true;
        if (objc::respondsToSelector(r.get(), selector)) {
            // Having the method counts as taking the command; the search stops whatever the method
            // then does.
            objc::send<void>(r.get(), selector, sender);
            return true;
        }
    }
    return false;
}

}  // namespace appkit
