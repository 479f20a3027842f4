// The base tag-save entry points of every message store: stores without server support accept the
// requests and do nothing; the stores of server accounts replace them.
#include "src/mail_hooks/MFMessageStore_CV.h"

#include "platform/mail/MCMessage.h"
#include "platform/runtime/ClassBuilder.h"
#include "src/foundation/bridging/CVSwizzle.h"

objc::Class MFMessageStore_CVClass() {
    static objc::Class provider = objc::ClassBuilder("MFMessageStore_CV", CVSwizzle::cls())
                                      .method("saveTagsForMessage:", [](objc::Object*, mail::MessageRef) {})
                                      .method("immediatelySaveTagsForMessage:", [](objc::Object*, mail::MessageRef) {})
                                      .method("canSaveCorvaneOnServer", [](objc::Object*) { return false; })
                                      .registerClass();
    return provider;
}
