/*
 * Registers the runtime class "NSApplication" and keeps the process-wide state behind it: the
 * shared instance, the principal class, the termination handler and the modifier flags. A
 * terminate request travels through the runtime as "terminate:", may be turned down by
 * applicationShouldTerminate:, and otherwise reaches recordTermination, which counts it and then
 * calls the handler. The principal class has to be set before the first sharedApplication call,
 * because that call fixes the class of the instance.
 */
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
            .method("terminate:",
                    [](Application* self, objc::Object* sender) {
                        // TerminateCancel and TerminateLater both return here, uncounted and
                        // without running the handler. An object that does not answer the selector
                        // goes straight to recording.
                        if (objc::respondsToSelector(self, "applicationShouldTerminate:") &&
                            objc::send<int64_t>(self, "applicationShouldTerminate:", sender) != TerminateNow)
                            return;
                        self->recordTermination();
                    })
            .classMethod("sharedApplication",
                         [](objc::Class) -> objc::Object* { return Application::sharedApplication(); })
            .registerClass();
    return cls;
}

namespace {
std::mutex gSharedLock;
objc::Class gPrincipalClass = nullptr;
// Never freed, and kept reachable so leak checkers do not report the holder.
std::shared_ptr<Application>* gShared = nullptr;
}  // namespace

bool Application::setPrincipalClass(objc::Class principal) {
    // Taken before the lock, so that registering the class does not happen while gSharedLock is
    // held.
    objc::Class base = cls();
    std::lock_guard guard(gSharedLock);
    if (gShared || !principal || !objc::class_isSubclassOf(principal, base)) return false;
    gPrincipalClass = principal;
    return true;
}

Application* Application::sharedApplication() {
    objc::Class base = cls();
    std::lock_guard guard(gSharedLock);
    if (!gShared)
        gShared = new std::shared_ptr<Application>(
            objc::createInstance<Application>(gPrincipalClass ? gPrincipalClass : base));
    return gShared->get();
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
        // Copied so that the call below runs with the lock released: a handler may then call
        // setTerminationHandler without deadlocking. The count is already raised, so the handler
        // sees this request in it.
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
