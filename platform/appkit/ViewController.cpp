/*
 * Registers the runtime class once, on the first call of cls(), with empty bodies for both
 * notices, so a subclass that implements neither still has an answer when they are sent by
 * selector.
 */
#include "platform/appkit/ViewController.h"

#include "platform/runtime/ClassBuilder.h"
#include "platform/runtime/Send.h"

namespace appkit {

objc::Class ViewController::cls() {
    static objc::Class cls = objc::ClassBuilder("NSViewController", "NSObject")
                                 .instancesAre<ViewController>()
                                 .method("viewWillAppear", [](ViewController*) {})
                                 .method("viewWillDisappear", [](ViewController*) {})
                                 .registerClass();
    return cls;
}

void ViewController::viewWillAppear() { objc::send<void>(this, "viewWillAppear"); }
void ViewController::viewWillDisappear() { objc::send<void>(this, "viewWillDisappear"); }

}  // namespace appkit
