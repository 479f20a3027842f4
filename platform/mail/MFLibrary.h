#pragma once
// The host's message library as a runtime class, with the class-side entry point that the
// library hooks replace: _removeMessages:cleanUpAfter: (count of library ids, clean-up flag →
// the number removed).
#include <cstdint>

#include "platform/runtime/Runtime.h"
#include "platform/runtime/Send.h"

namespace mail {

class MFLibrary : public objc::Object {
public:
    static objc::Class cls();
    explicit MFLibrary(objc::Class cls) : Object(cls) {}

    static int64_t removeMessages(int64_t count, bool cleanUpAfter) {
        return objc::send<int64_t>(cls(), "_removeMessages:cleanUpAfter:", count, cleanUpAfter);
    }
};

}  // namespace mail
