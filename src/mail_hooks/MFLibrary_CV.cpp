#include "src/mail_hooks/MFLibrary_CV.h"

#include "platform/runtime/ClassBuilder.h"
#include "src/foundation/bridging/CVSwizzle.h"
#include "src/mail_hooks/MFLibrary_CV+AwaitedReplies.h"

namespace {

objc::Class buildProvider() {
    objc::ClassBuilder provider("MFLibrary_CV", CVSwizzle::cls());
    MFLibrary_CVAddAwaitedReplyMethods(provider);
    return provider.registerClass();
}

}  // namespace

objc::Class MFLibrary_CVClass() {
    static objc::Class provider = buildProvider();
    return provider;
}
