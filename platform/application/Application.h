#pragma once
// The application object stand-in (the host's NSApp): one shared instance, a runtime object of the
// class "NSApplication" so that the plug-in can keep associated values on it and the host can be
// reached by selector. Terminating is recorded, never done: tests and the host stand-in read the
// record and decide what to do. A host whose application class (a runtime subclass, made the
// principal class before first use) answers applicationShouldTerminate: is asked first, and only
// its terminate-now reply records the request.
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "platform/runtime/Runtime.h"

namespace ns {

// Replies to applicationShouldTerminate:.
enum TerminateReply : int64_t { TerminateCancel = 0, TerminateNow = 1, TerminateLater = 2 };

class Application : public objc::Object {
public:
    static objc::Class cls();

    // Makes the shared instance an instance of this subclass of "NSApplication" (the host's own
    // application class). False, changing nothing, once the shared instance exists or for a class
    // that is not such a subclass.
    static bool setPrincipalClass(objc::Class cls);

    // The shared instance, made on first use and never freed (safe from any thread).
    static Application* sharedApplication();

    explicit Application(objc::Class cls);

    // Asks the application to quit (dispatched as "terminate:", so a hook sees it). Unless the
    // application's applicationShouldTerminate: (when it has one) answers other than TerminateNow,
    // the request is recorded; the process goes on.
    void terminate(objc::Object* sender);

    // How many terminate requests arrived since start (or the last reset).
    int terminationRequestCount() const;
    bool terminationRequested() const { return terminationRequestCount() > 0; }
    void resetTerminationRequestsForTesting();

    // Called on the requesting thread, outside the lock, after each terminate request is recorded:
    // the host stand-in ends its run loop from here. An empty function removes it.
    static void setTerminationHandler(std::function<void()> handler);

    // The modifier keys held now (NSEvent's modifierFlags; Option is 0x80000). The host sets them.
    static uint64_t currentModifierFlags();
    static void setCurrentModifierFlags(uint64_t flags);

private:
    void recordTermination();
    mutable std::mutex lock_;
    int terminationRequests_ = 0;
};

// The shared application object, as the host's NSApp global.
inline Application* NSApp() { return Application::sharedApplication(); }

}  // namespace ns
