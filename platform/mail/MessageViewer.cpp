#include "platform/mail/MessageViewer.h"

#include "platform/runtime/ClassBuilder.h"

namespace mail {

objc::Class MVWindowController::cls() {
    static objc::Class cls = objc::ClassBuilder("MVWindowController", "NSObject")
                                 .instancesAre<MVWindowController>()
                                 // Menu items with a positive tag are enabled.
                                 .method("validateMenuItem:", [](MVWindowController*, int64_t tag) { return tag > 0; })
                                 .method("windowTitle", [](MVWindowController*) -> std::string { return "Window"; })
                                 .registerClass();
    return cls;
}

objc::Class MessageViewer::cls() {
    static objc::Class cls = objc::ClassBuilder("MessageViewer", MVWindowController::cls())
                                 .instancesAre<MessageViewer>()
                                 .method("windowTitle", [](MessageViewer*) -> std::string { return "Inbox"; })
                                 .registerClass();
    return cls;
}

std::shared_ptr<MessageViewer> MessageViewer::make() { return objc::createInstance<MessageViewer>(cls()); }

}  // namespace mail
