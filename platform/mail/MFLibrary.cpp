/*
 * Registers the library's runtime class on first use and answers it from then on.
 */
#include "platform/mail/MFLibrary.h"

#include "platform/runtime/ClassBuilder.h"

namespace mail {

objc::Class MFLibrary::cls() {
    static objc::Class cls = objc::ClassBuilder("MFLibrary", "NSObject").instancesAre<MFLibrary>().registerClass();
    return cls;
}

}  // namespace mail
