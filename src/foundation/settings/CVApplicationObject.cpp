#include "src/foundation/settings/CVApplicationObject.h"

#include "platform/application/Application.h"

objc::Object* CVApplicationObject() { return ns::NSApp(); }

std::recursive_mutex& CVApplicationObjectLock() {
    // Stands for synchronising on the application object itself: every plug-in in the process
    // reaches this one lock.
    static std::recursive_mutex* lock = new std::recursive_mutex;
    return *lock;
}
