#pragma once
// The host's plug-in bundle class: the plug-in's principal class is a runtime subclass of it.
// +registerBundle records the class that registered (what Mail does with it comes later).
#include <string>
#include <vector>

#include "platform/runtime/Runtime.h"

namespace mail {

class MVMailBundle : public objc::Object {
public:
    static objc::Class cls();
    explicit MVMailBundle(objc::Class cls) : Object(cls) {}

    // Names of the classes that sent +registerBundle, in order.
    static std::vector<std::string> registeredBundleClasses();
};

// Registers every host stand-in class with the runtime (idempotent), as Mail's classes exist
// before any plug-in loads.
void registerHostClasses();

}  // namespace mail
