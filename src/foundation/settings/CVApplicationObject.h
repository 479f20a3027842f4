#pragma once
// The host's application object as the plug-in reaches it: the object its plug-ins share state
// on (the logger slot, the shared-settings slot) and the lock that serialises their registration.
#include <mutex>

namespace objc {
class Object;
}

// The application object (NSApp), or nullptr when the host has none.
objc::Object* CVApplicationObject();
// Held while a plug-in registers something on the application object.
std::recursive_mutex& CVApplicationObjectLock();
