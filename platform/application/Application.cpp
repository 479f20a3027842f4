#include "platform/application/Application.h"

#include <atomic>
#include <memory>

#include "platform/runtime/ClassBuilder.h"
#include "platform/runtime/Send.h"

namespace ns {

objc::Class Application::cls() {
    static objc::Class cls =
        objc::ClassBuilder("NSApplication", "NSObject")
            .instancesAre<Application>()
            .method("terminate:", [](Application* self, objc::Object*) { self->recordTermination(); })
            .classMethod("sharedApplication",
                         [](objc::Class) -> objc::Object* { return Application::sharedApplication(); })
            .registerClass();
    return cls;
}

Application* Application::sharedApplication() {
    // Never freed, and kept reachable so leak checkers do not report the holder.
    static std::shared_ptr<Application>* const shared =
        new std::shared_ptr<Application>(objc::createInstance<Application>(cls()));
    return shared->get();
}

Application::Application(objc::Class cls) : Object(cls) {}

void Application::terminate(objc::Object* sender) { objc::send(this, "terminate:", sender); }

namespace {
std::mutex gHandlerLock;
std::function<void()>* gTerminationHandler = new std::function<void()>();  // lives as long as the process
}  // namespace

void Application::setTerminationHandler(std::function<void()> handler) {
    std::lock_guard guard(gHandlerLock);
    *gTerminationHandler = std::move(handler);
}

void Application::recordTermination() {
    {
        std::lock_guard guard(lock_);
        ++terminationRequests_;
    }
    std::function<void()> handler;
    {
        std::lock_guard guard(gHandlerLock);
        handler = *gTerminationHandler;
    }
    if (handler) handler();
}

int Application::terminationRequestCount() const {
    std::lock_guard guard(lock_);
    return terminationRequests_;
}

void Application::resetTerminationRequestsForTesting() {
    std::lock_guard guard(lock_);
    terminationRequests_ = 0;
}

namespace {
std::atomic<uint64_t> gModifierFlags{0};
}  // namespace

uint64_t Application::currentModifierFlags() { return gModifierFlags.load(); }
void Application::setCurrentModifierFlags(uint64_t flags) { gModifierFlags.store(flags); }

}  // namespace ns
