#pragma once
// The host's viewer window and its controller superclass, as runtime classes. Their methods are
// reached through objc::send, so a replacement installed by a plug-in changes what callers get.
//   MVWindowController   validateMenuItem: (bool, tag), windowTitle (text)
//   MessageViewer        its own windowTitle; validateMenuItem: only inherited
#include <cstdint>
#include <memory>
#include <string>

#include "platform/runtime/Runtime.h"
#include "platform/runtime/Send.h"

namespace mail {

class MVWindowController : public objc::Object {
public:
    static objc::Class cls();
    explicit MVWindowController(objc::Class cls) : Object(cls) {}

    bool validateMenuItem(int64_t tag) { return objc::send<bool>(this, "validateMenuItem:", tag); }
    std::string windowTitle() { return objc::send<std::string>(this, "windowTitle"); }
};

class MessageViewer : public MVWindowController {
public:
    static objc::Class cls();
    static std::shared_ptr<MessageViewer> make();
    explicit MessageViewer(objc::Class cls) : MVWindowController(cls) {}
};

}  // namespace mail
