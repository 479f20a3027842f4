/*
 * Supplies the tag item of the compose window's toolbar by replacing the window controller's item
 * callback, answering for its own identifier and passing every other one on to the host.
 */
#include "src/viewer/ComposeWindowController_CV.h"

#include <memory>
#include <string>

#include "platform/mail/MailToolbar.h"
#include "platform/runtime/ClassBuilder.h"
#include "platform/runtime/Send.h"
#include "src/foundation/bridging/CVSwizzle.h"
#include "src/viewer/CVViewerWindowHooks.h"

objc::Class ComposeWindowController_CVClass() {
    using O = objc::Object;
    using ObjectRef = std::shared_ptr<objc::Object>;
    using ItemRef = std::shared_ptr<mail::ToolbarItem>;
    static objc::Class cls =
        objc::ClassBuilder("ComposeWindowController_CV", CVSwizzle::cls())
            .method("CVtoolbar:itemForItemIdentifier:willBeInsertedIntoToolbar:",
                    [](O* self, ObjectRef toolbar, std::string identifier, bool inserted) -> ItemRef {
                        if (identifier == kCVTogglePanelToolbarItem) return CVTagToolbarItem(self, identifier);
                        // Once the provider is swapped in, the CV-prefixed selector leads to the
                        // host's own implementation, so this call is no recursion; toolbar,
                        // identifier and flag are handed on unchanged.
                        return objc::send<ItemRef>(self, "CVtoolbar:itemForItemIdentifier:willBeInsertedIntoToolbar:",
                                                   toolbar, identifier, inserted);
                    })
            .protocol("ComposeWindowController_CV_10_11_MIN",
                      {"-CVtoolbar:itemForItemIdentifier:willBeInsertedIntoToolbar:"})
            .registerClass();
    return cls;
}
