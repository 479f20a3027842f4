#include "src/mail_hooks/MFLibrary_CV.h"

#include "src/foundation/bridging/CVSwizzle.h"

objc::Class MFLibrary_CVClass() {
    static objc::Class provider = [] {
        objc::ClassBuilder builder("MFLibrary_CV", CVSwizzle::cls());
        MFLibrary_CVAddSearchMethods(builder);
        return builder.registerClass();
    }();
    return provider;
}
