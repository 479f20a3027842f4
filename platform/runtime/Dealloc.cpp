#include "platform/runtime/Dealloc.h"

#include <atomic>
#include <cstdio>
#include <exception>

#include "platform/runtime/Send.h"

namespace objc {

namespace {

std::atomic<bool> gProcessEnding{false};

// Made with the first deallocating instance, so it is destroyed before every static that existed
// by then (the notification centres, shared tables a dealloc may reach): from there on the process
// is ending and what is freed gets no dealloc.
struct EndOfProcessWatch {
    ~EndOfProcessWatch() { gProcessEnding = true; }
};

}  // namespace

namespace detail {

void noteDeallocatingInstances() { static EndOfProcessWatch watch; }

}  // namespace detail

void deallocInstance(Object* object) {
    if (!object) return;
    static const SEL dealloc = sel_registerName("dealloc");
    if (!gProcessEnding && class_respondsToSelector(object_getClass(object), dealloc)) {
        try {
            send(object, "dealloc");
        } catch (const std::exception& e) {
            std::fprintf(stderr, "dealloc of %s threw: %s\n", class_getName(object_getClass(object)).c_str(), e.what());
        } catch (...) {
            std::fprintf(stderr, "dealloc of %s threw\n", class_getName(object_getClass(object)).c_str());
        }
    }
    delete object;
}

}  // namespace objc
