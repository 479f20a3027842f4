#pragma once
// The responder: what views, windows and the application share to take events and commands.
//
// Keys go to the window's first responder and climb the chain (nextResponder) until one takes
// them; a text responder turns key-downs into insertText() and command selectors through
// interpretKeyEvents(). A command climbs the chain like a key: each responder first tries its own
// handleCommand(), then a method of that selector on its runtime class; at the end of the chain
// nobody took it and the application beeps.
#include <memory>
#include <string>

#include "platform/appkit/Event.h"
#include "platform/runtime/Runtime.h"

namespace appkit {

class Responder : public objc::Object {
public:
    static objc::Class cls();  // "NSResponder"
    explicit Responder(objc::Class cls);

    // A view's next responder is its superview (the content view's is its window) unless set.
    virtual std::shared_ptr<Responder> nextResponder() const { return next_.lock(); }
    void setNextResponder(const std::shared_ptr<Responder>& next) { next_ = next; }

    virtual bool acceptsFirstResponder() const { return false; }
    // Asked by Window::makeFirstResponder; answering false keeps or refuses the focus.
    virtual bool becomeFirstResponder() { return true; }
    virtual bool resignFirstResponder() { return true; }
    // A responder that edits through another one (a text field through its window's field editor)
    // answers it after becoming first responder; the window then gives that one the focus.
    virtual std::shared_ptr<Responder> focusTarget() { return nullptr; }

    // Events: the defaults pass them on to the next responder; the last one beeps for keys.
    virtual void keyDown(const Event& event);
    virtual void keyUp(const Event& event);
    virtual void flagsChanged(const Event& event);
    virtual void mouseDown(const Event& event);
    virtual void mouseUp(const Event& event);
    virtual void mouseDragged(const Event& event);
    virtual void rightMouseDown(const Event& event);
    virtual void scrollWheel(const Event& event);
    // The pointer crossed the edge of a tracking rectangle this responder owns (View.h).
    virtual void mouseEntered(const Event& event);
    virtual void mouseExited(const Event& event);
    // Command-key shortcuts, offered to the key window's views before the key goes to the focus.
    virtual bool performKeyEquivalent(const Event& event) { return false; }

    // Maps key-downs to insertText() (printable text) and command selectors ("insertNewline:",
    // "deleteBackward:", "moveLeft:", "cancelOperation:" ...), sent through doCommandBySelector().
    void interpretKeyEvents(const Event& event);
    virtual void insertText(const std::string& text);
    void doCommandBySelector(const std::string& selector);
    // A responder's own handling of a command selector; true when it took it.
    virtual bool handleCommand(const std::string& selector) { return false; }
    // Sends the action (a selector taking the sender) to the first responder from this one on that
    // takes it, as handleCommand or a runtime method; false when nobody did.
    bool tryToPerform(const std::string& selector, objc::Object* sender);

private:
    std::weak_ptr<Responder> next_;
};

// The command selector a key-down maps to ("" for plain text).
std::string commandSelectorForKeyEvent(const Event& event);

// How often something asked for the system's beep (nobody took a key, a refused edit ...).
void beep();
long beepCount();
void resetBeepCountForTesting();

}  // namespace appkit
