#include "src/mail_hooks/MFLibrary_CV.h"

#include "platform/runtime/ClassBuilder.h"
#include "src/foundation/bridging/CVSwizzle.h"
#include "src/mail_hooks/MFLibrary_CV+ActiveMailboxes.h"

objc::Class MFLibrary_CVClass() {
    static objc::Class cls = [] {
        objc::ClassBuilder builder("MFLibrary_CV", CVSwizzle::cls());
        CVAddActiveMailboxMethods(builder);
        return builder.registerClass();
    }();
    return cls;
}
