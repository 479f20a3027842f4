#include "src/updater/UpdaterSignals.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <set>
#include <thread>

#include "platform/foundation/FileManager.h"
#include "platform/foundation/Thread.h"
#include "src/foundation/settings/CVLogger.h"

namespace {

std::atomic<bool> gIgnoring{false};
int gNotices[2] = {-1, -1};
std::mutex gFoldersLock;
std::set<std::string>& folders() {
    static auto* set = new std::set<std::string>();
    return *set;
}

// Only async-signal-safe work: whether the signal is ignored is decided here, when it arrives, and
// told to the thread with the signal number.
extern "C" void termination_handler(int signal) {
    const int saved = errno;
    const char notice[2] = {gIgnoring.load() ? 'i' : 't', static_cast<char>(signal)};
    (void)!::write(gNotices[1], notice, sizeof notice);
    errno = saved;
}

void watch(std::function<void()> beforeExit) {
    char notice[2];
    for (;;) {
        const ssize_t n = ::read(gNotices[0], notice, sizeof notice);
        if (n < 0 && errno == EINTR) continue;
        if (n != sizeof notice) return;
        const int signal = notice[1];
        if (notice[0] == 'i') {
            CVLogAlways("ignoring SIGTERM %d", signal);
            continue;
        }
        CVLogAlways("SIGTERM %d: the update helper ends", signal);
        {
            std::lock_guard lock(gFoldersLock);
            for (const std::string& folder : folders()) ns::removeItem(folder);
        }
        if (beforeExit) beforeExit();
        // Ends the process as the signal would have.
        ::signal(signal, SIG_DFL);
        ::kill(::getpid(), signal);
        ::pause();
    }
}

}  // namespace

bool CVUpdaterHandleTermination(std::function<void()> beforeExit) {
    static std::once_flag once;
    static bool installed = false;
    std::call_once(once, [&] {
        if (::pipe2(gNotices, O_CLOEXEC) != 0) {
            CVLogAlways("no pipe to handle SIGTERM: %s", std::strerror(errno));
            return;
        }
        // A flood of signals must not block the handler: a notice that does not fit is dropped.
        ::fcntl(gNotices[1], F_SETFL, O_NONBLOCK);
        if (!ns::Thread::startDetached(
                "SIGTERM watcher", [beforeExit = std::move(beforeExit)]() mutable { watch(std::move(beforeExit)); })) {
            // Without the thread a SIGTERM could be neither ignored nor cleaned up after.
            CVLogAlways("no thread to handle SIGTERM");
            ::close(gNotices[0]);
            ::close(gNotices[1]);
            gNotices[0] = gNotices[1] = -1;
            return;
        }
        installed = true;
        struct sigaction action {};
        action.sa_handler = termination_handler;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESTART;
        ::sigaction(SIGTERM, &action, nullptr);
    });
    return installed;
}

void setIgnoreSIGTERM(bool ignore) {
    CVLogAlways("setIgnoreSIGTERM %d", ignore ? 1 : 0);
    gIgnoring = ignore;
}

bool CVUpdaterIsIgnoringSIGTERM() { return gIgnoring.load(); }

void CVUpdaterRemoveOnTermination(const std::string& folder) {
    std::lock_guard lock(gFoldersLock);
    folders().insert(folder);
}

void CVUpdaterForgetOnTermination(const std::string& folder) {
    std::lock_guard lock(gFoldersLock);
    folders().erase(folder);
}
