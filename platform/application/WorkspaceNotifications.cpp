// The workspace's launch and termination notices: one thread waits on an inotify watch of the
// running-applications registry and on one pidfd per followed process.
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "platform/application/Workspace.h"
#include "platform/foundation/FileManager.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/foundation/Thread.h"

namespace ns {

namespace {

// Allocated once and not deleted, so the follower thread can still post through it while static
// objects are torn down at exit.
NotificationCenter& center() {
    static auto* one = new NotificationCenter();
    return *one;
}

// What a termination notice needs once the process is gone; it is recorded when following begins,
// since the registry may no longer list the process by then.
struct Followed {
    std::string bundleIdentifier;
    int pid = 0;
};

class Follower {
public:
    // The order matters: the watch is in place before the registry is listed, so an application
    // registering between the two steps is either in the listing or reported by inotify, and seen_
    // drops it if it turns up in both. The thread starts last, when the descriptors and followed_
    // are ready for loop().
    Follower() {
        const std::string folder = Workspace::registryFolder();
        ns::createDirectory(folder, true);
        wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        inotify_ = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
        if (inotify_ >= 0) ::inotify_add_watch(inotify_, folder.c_str(), IN_CREATE | IN_MOVED_TO);
        // Those running now are followed to their end but not announced as launched.
        for (const RunningApplication& app : Workspace::runningApplications()) follow(app, false);
        thread_ = ns::Thread::startJoinable("workspace follower", [this] { loop(); });
    }
    // False when the system refused the thread (logged): nothing is followed or announced.
    bool following() const { return thread_.joinable(); }
    // Writing to the eventfd makes wake_ readable, which ends loop(). The join comes before the
    // closes, so no descriptor is closed while the thread still polls it.
    ~Follower() {
        const uint64_t one = 1;
        if (wake_ >= 0 && ::write(wake_, &one, sizeof one) < 0) {}
        if (thread_.joinable()) thread_.join();
        for (const auto& [fd, app] : followed_) ::close(fd);
        if (inotify_ >= 0) ::close(inotify_);
        if (wake_ >= 0) ::close(wake_);
    }

private:
    static void announce(const char* name, const Followed& app) {
        center().postOnMainThread(name, Value(),
                                  Dictionary{{"NSApplicationBundleIdentifier", Value(app.bundleIdentifier)},
                                             {"NSApplicationProcessIdentifier", Value(static_cast<int64_t>(app.pid))}});
    }

    // The pair of identifier and pid decides whether an application is new, so listing the whole
    // registry again after each change announces only the additions.
    void follow(const RunningApplication& app, bool announceLaunch) {
        if (!seen_.insert({app.bundleIdentifier, app.processIdentifier}).second) return;
        // A pidfd becomes readable when its process exits, which lets one poll() wait for
        // processes that are not children of this one.
        const int fd = static_cast<int>(::syscall(SYS_pidfd_open, app.processIdentifier, 0));
        if (fd < 0) return;  // already gone
        followed_[fd] = {app.bundleIdentifier, app.processIdentifier};
        if (announceLaunch) announce(kNSWorkspaceDidLaunchApplicationNotification, followed_[fd]);
    }

    // The events only say that something changed; their contents are dropped and the registry is
    // listed afresh. Draining comes first, so an entry added during the listing raises a new
    // event. The descriptor is non-blocking, so the read loop ends once the queue is empty.
    void registryChanged() {
        alignas(inotify_event) char buffer[4096];
        while (::read(inotify_, buffer, sizeof buffer) > 0) {}
        for (const RunningApplication& app : Workspace::runningApplications()) follow(app, true);
    }

    void loop() {
        while (true) {
            // Slots 0 and 1 are fixed and processes start at index 2. The list is rebuilt each
            // round because followed_ changes, and poll() ignores a negative descriptor, so a
            // failed inotify_ does no harm here.
            std::vector<pollfd> waiting = {{wake_, POLLIN, 0}, {inotify_, POLLIN, 0}};
            for (const auto& [fd, app] : followed_) waiting.push_back({fd, POLLIN, 0});
            if (::poll(waiting.data(), waiting.size(), -1) < 0) {
                if (errno == EINTR) continue;
                return;
            }
            if (waiting[0].revents) return;
            for (size_t i = 2; i < waiting.size(); ++i) {
                if (!waiting[i].revents) continue;
                // A copy, because the entry is erased before its end is announced.
                const Followed app = followed_[waiting[i].fd];
                followed_.erase(waiting[i].fd);
                ::close(waiting[i].fd);
                announce(kNSWorkspaceDidTerminateApplicationNotification, app);
            }
            // Ends go out before launches found in the same round, so a quick restart reads as an
            // end followed by a launch.
            if (waiting[1].revents) registryChanged();
        }
    }

    int wake_ = -1;
    int inotify_ = -1;
    std::map<int, Followed> followed_;  // by pidfd; touched by the thread only once it runs
    std::set<std::pair<std::string, int>> seen_;
    std::thread thread_;
};

std::mutex gFollowerLock;
// The holder is not deleted at exit, so static destruction does not stop and join the thread.
std::unique_ptr<Follower>& follower() {
    static auto* one = new std::unique_ptr<Follower>();
    return *one;
}

}  // namespace

// Following starts with the first request for the center. The lock keeps two first callers from
// each starting a follower.
NotificationCenter& Workspace::notificationCenter() {
    std::lock_guard guard(gFollowerLock);
    if (!follower()) follower() = std::make_unique<Follower>();
    // Without a thread to follow them, launches and ends go unannounced; the next caller asks again.
    if (!follower()->following()) follower().reset();
    return center();
}

// The follower is moved out under the lock but destroyed after it is released, so joining the
// thread holds up no caller of notificationCenter(). The center and its observers stay; the next
// request starts a new follower.
void Workspace::stopFollowingApplicationsForTesting() {
    std::unique_ptr<Follower> stopped;
    {
        std::lock_guard guard(gFollowerLock);
        stopped = std::move(follower());
    }
}

}  // namespace ns
