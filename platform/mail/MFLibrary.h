#pragma once
// The host's message library as a runtime class. Its class methods are added by the files that
// stand in for each part of the library (MFLibraryMessages.h, MFLibraryDatabase.h, MFLibrarySearch.h).
#include <cstdint>

#include "platform/runtime/Runtime.h"
#include "platform/runtime/Send.h"

namespace mail {

class MFLibrary : public objc::Object {
public:
    static objc::Class cls();
    explicit MFLibrary(objc::Class cls) : Object(cls) {}
};

}  // namespace mail
