#include "platform/foundation/NotificationCenter.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "platform/foundation/FileReplace.h"
#include "platform/foundation/PropertyList.h"
#include "platform/foundation/RunLoop.h"
#include "platform/foundation/SystemRoot.h"
#include "platform/foundation/Thread.h"

namespace ns {

namespace {

struct Observer {
    uint64_t id = 0;
    std::string name;  // "" = every name
    NotificationHandler fn;
    std::atomic<bool> removed{false};
};

// Takes the observer with the id off the list. It is marked removed too, so that a post that has
// already picked it up does not call it.
template <typename Observers>
void removeObserverWithId(Observers& observers, uint64_t id) {
    for (auto it = observers.begin(); it != observers.end(); ++it) {
        if ((*it)->id == id) {
            (*it)->removed = true;
            observers.erase(it);
            return;
        }
    }
}

}  // namespace

// Local centre ------------------------------------------------------------------------------------

struct NotificationCenter::Core {
    struct LocalObserver : Observer {
        Value sender;  // null = any sender; else compared by identity with the notification's object
    };
    std::mutex m;
    std::vector<std::shared_ptr<LocalObserver>> observers;
    uint64_t nextId = 1;

    void post(const Notification& note) {
        std::vector<std::shared_ptr<LocalObserver>> matching;
        {
            std::lock_guard l(m);
            for (auto& o : observers) {
                if (!o->name.empty() && o->name != note.name) continue;
                if (!o->sender.isNull() && !(note.object.isObject() && note.object == o->sender)) continue;
                matching.push_back(o);
            }
        }
        // Called without the lock, so observers may post, add and remove observers.
        for (auto& o : matching)
            if (!o->removed) o->fn(note);
    }
};

NotificationCenter& NotificationCenter::defaultCenter() {
    static NotificationCenter* center = new NotificationCenter;  // never freed
    return *center;
}

NotificationCenter::NotificationCenter() : core_(std::make_shared<Core>()) {}
NotificationCenter::~NotificationCenter() = default;

ObserverToken NotificationCenter::addObserver(const std::string& name, NotificationHandler fn, const void* sender) {
    if (!fn) return {};
    auto o = std::make_shared<Core::LocalObserver>();
    o->name = name;
    o->fn = std::move(fn);
    if (sender) {
        // A non-owning reference: Values compare objects by address.
        o->sender = Value::object(std::shared_ptr<void>(std::shared_ptr<void>(), const_cast<void*>(sender)));
    }
    std::lock_guard l(core_->m);
    o->id = core_->nextId++;
    core_->observers.push_back(o);
    return ObserverToken{o->id};
}

void NotificationCenter::removeObserver(ObserverToken token) {
    std::lock_guard l(core_->m);
    removeObserverWithId(core_->observers, token.id);
}

void NotificationCenter::post(const std::string& name, const Value& object, const Dictionary& userInfo) {
    post(Notification{name, object, userInfo});
}

void NotificationCenter::post(const Notification& note) { core_->post(note); }

void NotificationCenter::postOnMainThread(const std::string& name, const Value& object, const Dictionary& userInfo,
                                          bool wait) {
    // The block holds the observers, not the centre, which may be gone by the time it runs.
    performOnMainThread([core = core_, note = Notification{name, object, userInfo}] { core->post(note); }, wait);
}

ScopedObserver& ScopedObserver::operator=(ScopedObserver&& o) noexcept {
    if (this != &o) {
        reset();
        center_ = o.center_;
        token_ = o.token_;
        o.token_ = {};
    }
    return *this;
}

void ScopedObserver::reset() {
    if (center_ && token_) center_->removeObserver(token_);
    token_ = {};
}

// Distributed centre ------------------------------------------------------------------------------
//
// A post writes "<unix nanoseconds>-<pid>-<sequence>.plist" into the spool folder (written under a
// dot name, then renamed, so readers never see half a file). A thread per centre watches the folder
// with inotify and hands each new file's notification to the main run loop. Files older than a
// minute are removed by later posts.

namespace {

constexpr const char* kSpoolSuffix = ".plist";
constexpr auto kSpoolLifetime = std::chrono::seconds(60);

bool isSpoolName(const std::string& name) {
    return !name.empty() && name[0] != '.' && name.size() > 6 && name.ends_with(kSpoolSuffix);
}

std::vector<std::string> spoolNames(const std::string& folder) {
    std::vector<std::string> names;
    std::error_code ec;
    for (auto& entry : std::filesystem::directory_iterator(folder, ec)) {
        std::string n = entry.path().filename().string();
        if (isSpoolName(n)) names.push_back(std::move(n));
    }
    std::sort(names.begin(), names.end());  // names start with the post time: oldest first
    return names;
}

}  // namespace

struct DistributedNotificationCenter::Core {
    struct DistObserver : Observer {
        std::optional<std::string> object;
    };

    std::string explicitFolder;
    std::weak_ptr<Core> self;
    std::mutex m;
    std::vector<std::shared_ptr<DistObserver>> observers;
    uint64_t nextId = 1;
    std::atomic<uint64_t> postSequence{0};

    // The watcher; guarded by watchMutex.
    std::mutex watchMutex;
    std::thread watcher;
    std::string watchedFolder;
    int stopPipe[2] = {-1, -1};

    std::string folder() const {
        if (!explicitFolder.empty()) return explicitFolder;
        return homeDirectory() + "/Library/Caches/corvane-distributed-notifications";
    }

    // Starts watching the current spool folder (again, when HOME moved it).
    void ensureWatching() {
        std::lock_guard l(watchMutex);
        std::string f = folder();
        if (watcher.joinable() && f == watchedFolder) return;
        stopWatchingLocked();
        std::error_code ec;
        std::filesystem::create_directories(f, ec);
        int fd = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
        if (fd < 0) return;
        if (inotify_add_watch(fd, f.c_str(), IN_MOVED_TO | IN_CLOSE_WRITE) < 0 || pipe2(stopPipe, O_CLOEXEC) != 0) {
            ::close(fd);
            return;
        }
        // What is there already was posted before anyone here listened.
        auto existing = spoolNames(f);
        std::set<std::string> seen(existing.begin(), existing.end());
        watchedFolder = f;
        watcher = std::thread([this, fd, f, seen, stopFd = stopPipe[0]]() mutable { watch(fd, stopFd, f, seen); });
    }

    void stopWatchingLocked() {
        if (!watcher.joinable()) return;
        char c = 1;
        (void)!::write(stopPipe[1], &c, 1);
        watcher.join();
        ::close(stopPipe[0]);
        ::close(stopPipe[1]);
        stopPipe[0] = stopPipe[1] = -1;
    }

    void watch(int fd, int stopFd, const std::string& f, std::set<std::string> seen) {
        Thread::current().setName("corvane.distributed-notifications");
        char buffer[4096];
        while (true) {
            pollfd fds[2] = {{fd, POLLIN, 0}, {stopFd, POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0) {
                if (errno == EINTR) continue;
                break;
            }
            if (fds[1].revents) break;
            while (::read(fd, buffer, sizeof buffer) > 0) {}
            // Scan rather than trust event names: simpler, and nothing is missed if events overflow.
            auto names = spoolNames(f);
            std::set<std::string> present(names.begin(), names.end());
            for (auto& n : names) {
                if (seen.count(n)) continue;
                seen.insert(n);
                if (auto note = readSpoolFile(f + "/" + n)) deliverOnMain(std::move(*note));
            }
            // Forget files that are gone, so the set stays small.
            std::erase_if(seen, [&](const std::string& n) { return !present.count(n); });
        }
        ::close(fd);
    }

    static std::optional<Notification> readSpoolFile(const std::string& path) {
        auto plist = readPropertyListFile(path);
        if (!plist || !plist->isDictionary() || !(*plist)["name"].isString()) return std::nullopt;
        return Notification{(*plist)["name"].asString(), (*plist)["object"], (*plist)["userInfo"].asDictionary()};
    }

    void deliverOnMain(Notification note);
    void deliver(const Notification& note) {
        std::vector<std::shared_ptr<DistObserver>> matching;
        {
            std::lock_guard l(m);
            for (auto& o : observers) {
                if (!o->name.empty() && o->name != note.name) continue;
                if (o->object && !(note.object.isString() && note.object.asString() == *o->object)) continue;
                matching.push_back(o);
            }
        }
        for (auto& o : matching)
            if (!o->removed) o->fn(note);
    }

    bool post(const std::string& name, const Value& object, const Dictionary& userInfo) {
        if (!(object.isNull() || object.isString())) return false;
        Dictionary record{{"name", name}, {"userInfo", userInfo}, {"pid", static_cast<int64_t>(::getpid())}};
        if (object.isString()) record["object"] = object;
        if (!isPropertyList(Value(record))) return false;
        Data bytes = dataFromPropertyList(Value(record), PlistFormat::Binary);
        if (bytes.empty()) return false;

        std::string f = folder();
        std::error_code ec;
        std::filesystem::create_directories(f, ec);
        auto nanos =
            std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
                .count();
        char base[96];
        snprintf(base, sizeof base, "%020lld-%d-%06llu", static_cast<long long>(nanos), static_cast<int>(::getpid()),
                 static_cast<unsigned long long>(postSequence++));
        std::string finalPath = f + "/" + base + kSpoolSuffix;
        // Readers take only whole spool files: the temporary one's name does not end as theirs do.
        if (!replaceFile(finalPath, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()),
                         {.keepMode = false, .newFileMode = 0600, .durable = false}))
            return false;
        pruneOldFiles(f);
        return true;
    }

    static void pruneOldFiles(const std::string& f) {
        std::error_code ec;
        auto limit = std::filesystem::file_time_type::clock::now() - kSpoolLifetime;
        for (auto& entry : std::filesystem::directory_iterator(f, ec)) {
            std::error_code e2;
            auto t = entry.last_write_time(e2);
            if (!e2 && t < limit) std::filesystem::remove(entry.path(), e2);
        }
    }
};

void DistributedNotificationCenter::Core::deliverOnMain(Notification note) {
    // The observers live in the centre's core; a centre gone by then delivers nothing.
    std::weak_ptr<Core> weak;
    {
        std::lock_guard l(m);
        weak = self;
    }
    RunLoop::main().performOnNextTurn([weak, note = std::move(note)] {
        if (auto core = weak.lock()) core->deliver(note);
    });
}

DistributedNotificationCenter& DistributedNotificationCenter::defaultCenter() {
    static auto* center = new DistributedNotificationCenter;  // never freed; its watcher lives on
    return *center;
}

DistributedNotificationCenter::DistributedNotificationCenter(std::string spoolFolder)
    : core_(std::make_shared<Core>()) {
    core_->explicitFolder = std::move(spoolFolder);
    core_->self = core_;
}

DistributedNotificationCenter::~DistributedNotificationCenter() {
    std::lock_guard l(core_->watchMutex);
    core_->stopWatchingLocked();
}

ObserverToken DistributedNotificationCenter::addObserver(const std::string& name, NotificationHandler fn,
                                                         std::optional<std::string> object) {
    if (!fn) return {};
    auto o = std::make_shared<Core::DistObserver>();
    o->name = name;
    o->fn = std::move(fn);
    o->object = std::move(object);
    ObserverToken token;
    {
        std::lock_guard l(core_->m);
        o->id = core_->nextId++;
        core_->observers.push_back(o);
        token.id = o->id;
    }
    core_->ensureWatching();
    return token;
}

void DistributedNotificationCenter::removeObserver(ObserverToken token) {
    std::lock_guard l(core_->m);
    removeObserverWithId(core_->observers, token.id);
}

bool DistributedNotificationCenter::post(const std::string& name, const Value& object, const Dictionary& userInfo) {
    return core_->post(name, object, userInfo);
}

bool DistributedNotificationCenter::postOnMainThread(const std::string& name, const Value& object,
                                                     const Dictionary& userInfo, bool wait) {
    if (Thread::isMainThread() || wait) {
        bool ok = false;
        auto core = core_;
        performOnMainThread([&] { ok = core->post(name, object, userInfo); }, true);
        return ok;
    }
    auto core = core_;
    performOnMainThread([core, name, object, userInfo] { core->post(name, object, userInfo); }, false);
    return true;
}

std::string DistributedNotificationCenter::spoolFolder() const { return core_->folder(); }

}  // namespace ns
