#include "platform/mail/MFLibrary.h"

#include "platform/runtime/ClassBuilder.h"

namespace mail {

objc::Class MFLibrary::cls() {
    static objc::Class cls =
        objc::ClassBuilder("MFLibrary", "NSObject")
            .instancesAre<MFLibrary>()
            .classMethod("_removeMessages:cleanUpAfter:", [](objc::Class, int64_t count, bool) { return count; })
            .registerClass();
    return cls;
}

}  // namespace mail
