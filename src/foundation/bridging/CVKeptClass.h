#pragma once
// A call site's own copy of CVclassFromName's answer for one name, for the sites asked once per
// message or criterion: the answer is kept without building the cache key or taking a lock. A found
// class stays kept while the application object is the same (classes are never unregistered); a
// missing one until a class is registered, the mappings change or the look-up caches are reset.
// Not shared between threads: declare it thread_local.
#include <cstdint>

#include "platform/runtime/Runtime.h"

class CVKeptClass {
public:
    explicit CVKeptClass(const char* name) : name_(name) {}
    objc::Class get();

private:
    const char* name_;
    const objc::Object* app_ = nullptr;
    objc::Class cls_ = nullptr;
    uint64_t classes_ = 0, mappings_ = 0;
    bool known_ = false;
};
