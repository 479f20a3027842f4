#include "platform/foundation/NotificationCenter.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <systemd/sd-bus.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "platform/foundation/PropertyList.h"
#include "platform/foundation/RunLoop.h"
#include "platform/foundation/SystemLog.h"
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
// A post is one signal (name, whether there is an object, the object, the user info as a binary
// property list) on the session bus. Each observed name is one match rule, so the bus sends a
// process only the names it observes; one filter collects each such signal once, however many
// rules it matched. While there are observers a thread per centre reads the bus and hands each
// notification to the main run loop; it is stopped and joined when the last observer goes, when the
// centre is destroyed, and (for the default centre, which is never destroyed) at exit. An sd-bus connection is not thread safe: every use of it holds
// busMutex, and the reader waits for the socket without holding it.

namespace {

constexpr const char* kSignalPath = "/ns/DistributedNotificationCenter";
constexpr const char* kSignalInterface = "ns.DistributedNotificationCenter";
constexpr const char* kSignalMember = "Notification";
constexpr const char* kSignalSignature = "sbsay";
// A notice carries a few values; a larger user info is dropped on arrival.
constexpr size_t kMaxUserInfoBytes = 1 << 20;
// Users of the senders seen so far (a unique name is never given twice on one bus).
constexpr size_t kMaxKnownSenders = 4096;

// The bus announces every connection that appears or leaves; the sender of a signal is always one
// of them, and only the bus itself may send from "org.freedesktop.DBus".
constexpr const char* kBusName = "org.freedesktop.DBus";
constexpr const char* kBusPath = "/org/freedesktop/DBus";
constexpr const char* kOwnersRule =
    "type='signal',sender='org.freedesktop.DBus',path='/org/freedesktop/DBus',interface='org.freedesktop.DBus',"
    "member='NameOwnerChanged'";

void logBus(const std::string& message) { SystemLog::log("foundation", "distributed notifications", message); }

std::string errorText(int negativeErrno) { return std::strerror(-negativeErrno); }

// A quoted match-rule value. Inside quotes nothing is escaped, so an apostrophe closes the quote,
// comes escaped, and a new quote opens: no name can end the rule early or add terms to it.
std::string matchValue(const std::string& value) {
    std::string quoted = "'";
    for (char c : value) {
        if (c == '\'')
            quoted += "'\\''";
        else
            quoted += c;
    }
    return quoted + "'";
}

std::string matchRule(const std::string& name) {
    std::string rule = std::string("type='signal',path='") + kSignalPath + "',interface='" + kSignalInterface +
                       "',member='" + kSignalMember + "'";
    if (!name.empty()) rule += ",arg0=" + matchValue(name);
    return rule;
}

std::string sessionBusAddress() {
    const char* address = getenv("DBUS_SESSION_BUS_ADDRESS");
    return address ? address : "";
}

int ignoreMessage(sd_bus_message*, void*, sd_bus_error*) { return 0; }

}  // namespace

struct DistributedNotificationCenter::Core {
    struct DistObserver : Observer {
        std::optional<std::string> object;
    };
    // A notification, or (without one) the sender's connection leaving the bus, in the order the
    // bus sent them.
    struct Arrival {
        std::string sender;
        std::optional<Notification> note;
    };

    std::weak_ptr<Core> self;
    std::mutex m;  // the observers
    std::vector<std::shared_ptr<DistObserver>> observers;
    uint64_t nextId = 1;

    // Connecting, the match rules and the reader; guarded by controlMutex, which is taken before
    // busMutex.
    std::mutex controlMutex;
    struct Match {
        int observers = 0;
        sd_bus_slot* slot = nullptr;
    };
    std::map<std::string, Match> matches;  // by observed name
    std::string address;                   // the address the connection was opened for
    bool unreachableLogged = false;
    std::thread reader;
    pid_t readerProcess = 0;  // a forked child has the thread's handle but not the thread
    int wakePipe[2] = {-1, -1};

    // The connection; guarded by busMutex.
    std::mutex busMutex;
    sd_bus* bus = nullptr;
    sd_bus_slot* filter = nullptr;
    bool broken = false;       // the connection failed; the next post or observer connects again
    bool stopReading = false;  // the reader is asked to end
    bool readerEnded = false;  // the reader returned on its own (the connection failed)
    std::deque<Arrival> arrived;
    std::unordered_map<std::string, uid_t> senderUsers;
    // A connection's user is asked for as soon as the bus announces it, before it can send a thing:
    // a sender that leaves right after its post can no longer be asked about. The questions under
    // way, by connection and by the cookie of the call.
    sd_bus_slot* owners = nullptr;  // the rule for the bus's announcements, while there are observers
    std::unordered_map<std::string, uint64_t> askingUser;
    std::unordered_map<uint64_t, std::string> userQuestions;

    ~Core() {
        for (int fd : wakePipe)
            if (fd >= 0) ::close(fd);
    }

    void logUnreachable(const std::string& why) {
        if (unreachableLogged) return;
        unreachableLogged = true;
        const std::string where = address.empty() ? sessionBusAddress() : address;
        logBus("no session bus" +
               (where.empty() ? std::string(" (DBUS_SESSION_BUS_ADDRESS is not set)") : " at " + where) + ": " + why);
    }

    // Opens the connection for the address in force, unless one for it is open and sound.
    bool ensureConnectedLocked() {
        const std::string wanted = sessionBusAddress();
        {
            std::lock_guard l(busMutex);
            if (bus && !broken && wanted == address) return true;
        }
        disconnectLocked();
        if (address != wanted) unreachableLogged = false;  // a new bus deserves its own line
        address = wanted;
        sd_bus* opened = nullptr;
        int r = sd_bus_open_user(&opened);
        if (r < 0) {
            logUnreachable(errorText(r));
            return false;
        }
        {
            std::lock_guard l(busMutex);
            bus = opened;
            r = sd_bus_add_filter(bus, &filter, &Core::collect, this);
            if (r < 0) {
                logBus("cannot read the session bus: " + errorText(r));
                closeBusLocked();
                return false;
            }
            // The connection's own signals need no question to the bus.
            const char* unique = nullptr;
            if (sd_bus_get_unique_name(bus, &unique) >= 0 && unique) senderUsers.emplace(unique, ::geteuid());
            for (auto& [name, match] : matches) installMatchLocked(name, match);
            if (!matches.empty()) watchOwnersLocked();
        }
        // A connection opened again (by a post, after a failure or a new address) is read for the
        // observers there still are.
        if (!matches.empty()) startReaderLocked();
        return true;
    }

    // busMutex held.
    bool installMatchLocked(const std::string& name, Match& match) {
        const int r = sd_bus_add_match(bus, &match.slot, matchRule(name).c_str(), ignoreMessage, nullptr);
        if (r < 0) {
            match.slot = nullptr;
            logBus("cannot observe \"" + name + "\": " + errorText(r));
            return false;
        }
        return true;
    }

    // busMutex held. Without the announcements a sender's user is asked for when its first
    // notification comes, which a sender already gone does not survive.
    void watchOwnersLocked() {
        if (owners) return;
        const int r = sd_bus_add_match(bus, &owners, kOwnersRule, ignoreMessage, nullptr);
        if (r < 0) {
            owners = nullptr;
            logBus("cannot follow the connections on the bus: " + errorText(r));
        }
    }

    // busMutex held; called while the connection is processed. Sends the question at once.
    void askUserOfLocked(const std::string& connection) {
        if (senderUsers.count(connection) || askingUser.count(connection)) return;
        sd_bus_message* call = nullptr;
        int r = sd_bus_message_new_method_call(bus, &call, kBusName, kBusPath, kBusName, "GetConnectionUnixUser");
        if (r >= 0) r = sd_bus_message_append(call, "s", connection.c_str());
        if (r >= 0) r = sd_bus_call_async(bus, nullptr, call, &Core::userAnswered, this, 0);
        uint64_t cookie = 0;
        if (r >= 0) r = sd_bus_message_get_cookie(call, &cookie);
        sd_bus_message_unref(call);
        if (r < 0) return;  // asked when its first notification comes
        askingUser[connection] = cookie;
        userQuestions[cookie] = connection;
    }

    // The answer to askUserOfLocked, while the connection is processed (busMutex held). A failed
    // question leaves the user unknown: the first notification asks again and says why it failed.
    static int userAnswered(sd_bus_message* reply, void* userdata, sd_bus_error*) {
        Core& core = *static_cast<Core*>(userdata);
        uint64_t cookie = 0;
        if (sd_bus_message_get_reply_cookie(reply, &cookie) < 0) return 0;
        auto question = core.userQuestions.find(cookie);
        if (question == core.userQuestions.end()) return 0;  // the connection left meanwhile
        const std::string connection = std::move(question->second);
        core.userQuestions.erase(question);
        core.askingUser.erase(connection);
        uint32_t user = 0;
        if (!sd_bus_message_is_method_error(reply, nullptr) && sd_bus_message_read(reply, "u", &user) >= 0)
            core.rememberUserLocked(connection, static_cast<uid_t>(user));
        return 0;
    }

    void rememberUserLocked(const std::string& connection, uid_t user) {
        if (senderUsers.size() >= kMaxKnownSenders) senderUsers.clear();
        senderUsers[connection] = user;
    }

    // A connection left the bus: its name is never given again.
    void forgetLocked(const std::string& connection) {
        senderUsers.erase(connection);
        if (auto asking = askingUser.find(connection); asking != askingUser.end()) {
            userQuestions.erase(asking->second);
            askingUser.erase(asking);
        }
    }

    // busMutex held.
    void closeBusLocked() {
        for (auto& [name, match] : matches) match.slot = sd_bus_slot_unref(match.slot);
        owners = sd_bus_slot_unref(owners);
        filter = sd_bus_slot_unref(filter);
        if (bus) bus = sd_bus_flush_close_unref(bus);
        broken = false;
        arrived.clear();
        senderUsers.clear();
        askingUser.clear();
        userQuestions.clear();
    }

    void disconnectLocked() {
        stopReaderLocked();
        std::lock_guard l(busMutex);
        closeBusLocked();
    }

    void wakeReader() {
        if (wakePipe[1] < 0) return;
        const char c = 1;
        (void)!::write(wakePipe[1], &c, 1);
    }

    void startReaderLocked() {
        if (reader.joinable()) {
            {
                std::lock_guard l(busMutex);
                if (!readerEnded && !stopReading) return;  // reading already
                if (!readerEnded && reader.get_id() == std::this_thread::get_id()) {
                    stopReading = false;  // the reader asked itself to stop: it reads on instead
                    return;
                }
            }
            stopReaderLocked();  // join the one that ended before starting another
        }
        if (wakePipe[0] < 0 && ::pipe2(wakePipe, O_CLOEXEC | O_NONBLOCK) != 0) {
            logBus(std::string("cannot start reading the session bus: ") + std::strerror(errno));
            return;
        }
        std::shared_ptr<Core> keep;
        {
            std::lock_guard l(m);
            keep = self.lock();
        }
        // The reader holds the core, so a reader let go of by its own thread cannot outlive it.
        readerProcess = ::getpid();
        reader = Thread::startJoinable("notice bus", [this, keep] {
            readBus();
            std::lock_guard l(busMutex);
            readerEnded = true;
        });
        if (!reader.joinable()) {
            // No thread to spare (the process's limit): notices from other processes are not heard
            // until a later observer asks for the reader again.
            logBus("cannot start reading the session bus: no thread");
            return;
        }
        // Named before the caller goes on, as debuggers and /proc show it.
        pthread_setname_np(reader.native_handle(), "cv-notice-bus");
    }

    void stopReaderLocked() {
        if (!reader.joinable()) return;
        {
            std::lock_guard l(busMutex);
            stopReading = true;
        }
        wakeReader();
        // A thread cannot join itself: it ends at the top of its next round and is joined by the
        // next start, the centre's end or the exit.
        if (reader.get_id() == std::this_thread::get_id()) return;
        reader.join();
        std::lock_guard l(busMutex);
        stopReading = false;
        readerEnded = false;
    }

    // The default centre lives on to the end of the process; its reader is joined at exit. A control
    // lock held elsewhere at that moment (exit called mid-call) leaves the reader as it is, and so
    // does a forked child, whose copy has the handle but no such thread to join.
    static void stopDefaultReaderAtExit();

    void readBus() {
        Thread::current().setName("corvane.distributed-notifications");
        char drain[64];
        while (true) {
            std::vector<Notification> accepted;
            pollfd fds[2] = {{-1, 0, 0}, {wakePipe[0], POLLIN, 0}};
            uint64_t until = UINT64_MAX;
            {
                std::lock_guard l(busMutex);
                if (stopReading || !bus || broken) return;
                if (int r = processLocked(accepted); r < 0) {
                    broken = true;
                    logBus("the session bus connection ended: " + errorText(r));
                } else {
                    fds[0].fd = sd_bus_get_fd(bus);
                    fds[0].events = static_cast<short>(sd_bus_get_events(bus));
                    sd_bus_get_timeout(bus, &until);
                }
            }
            for (auto& note : accepted) deliverOnMain(std::move(note));
            if (fds[0].fd < 0) return;
            int timeout = -1;
            if (until != UINT64_MAX) {
                timespec now{};
                clock_gettime(CLOCK_MONOTONIC, &now);
                const uint64_t nowUs = static_cast<uint64_t>(now.tv_sec) * 1000000u + now.tv_nsec / 1000;
                timeout = until <= nowUs ? 0 : static_cast<int>((until - nowUs + 999) / 1000);
            }
            if (::poll(fds, 2, timeout) < 0 && errno != EINTR) return;
            while (::read(wakePipe[0], drain, sizeof drain) > 0) {}
        }
    }

    // Handles everything the connection has read (busMutex held), in the order it came. A
    // notification whose sender's user is still being asked for waits, and those behind it with
    // it, until the answer is read. The users of senders seen before their announcement are asked
    // of the bus, which reads further messages meanwhile, so it goes round until none came.
    int processLocked(std::vector<Notification>& accepted) {
        while (true) {
            int r;
            while ((r = sd_bus_process(bus, nullptr)) > 0) {}
            if (r < 0) return r;
            size_t handled = 0;
            for (; handled < arrived.size(); ++handled) {
                Arrival& arrival = arrived[handled];
                if (!arrival.note) {
                    forgetLocked(arrival.sender);
                    continue;
                }
                if (askingUser.count(arrival.sender)) break;
                if (senderIsThisUserLocked(arrival)) accepted.push_back(std::move(*arrival.note));
            }
            arrived.erase(arrived.begin(), arrived.begin() + static_cast<std::ptrdiff_t>(handled));
            if (handled == 0) return 0;
        }
    }

    bool senderIsThisUserLocked(const Arrival& arrival) {
        auto known = senderUsers.find(arrival.sender);
        uid_t user = 0;
        if (known != senderUsers.end()) {
            user = known->second;
        } else {
            sd_bus_error error = SD_BUS_ERROR_NULL;
            sd_bus_message* reply = nullptr;
            uint32_t answered = 0;
            int r = sd_bus_call_method(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                       "GetConnectionUnixUser", &error, &reply, "s", arrival.sender.c_str());
            if (r >= 0) r = sd_bus_message_read(reply, "u", &answered);
            const std::string why = error.message ? error.message : errorText(r);
            sd_bus_error_free(&error);
            sd_bus_message_unref(reply);
            if (r < 0) {
                logBus("dropped \"" + arrival.note->name + "\" from " + arrival.sender + ": its user is unknown (" +
                       why + ")");
                return false;
            }
            user = static_cast<uid_t>(answered);
            rememberUserLocked(arrival.sender, user);
        }
        if (user == ::geteuid()) return true;
        logBus("dropped \"" + arrival.note->name + "\" from " + arrival.sender + " of user " + std::to_string(user));
        return false;
    }

    // The filter: called for every message the connection reads, while processLocked runs.
    static int collect(sd_bus_message* message, void* userdata, sd_bus_error*) {
        Core& core = *static_cast<Core*>(userdata);
        if (sd_bus_message_is_signal(message, kBusName, "NameOwnerChanged")) {
            const char* from = sd_bus_message_get_sender(message);
            const char *name = nullptr, *oldOwner = nullptr, *newOwner = nullptr;
            if (!from || std::strcmp(from, kBusName) != 0 ||
                sd_bus_message_read(message, "sss", &name, &oldOwner, &newOwner) < 0 || name[0] != ':')
                return 0;
            if (!*oldOwner)
                core.askUserOfLocked(name);
            else if (!*newOwner)
                core.arrived.push_back(Arrival{name, std::nullopt});
            return 0;
        }
        if (!sd_bus_message_is_signal(message, kSignalInterface, kSignalMember)) return 0;
        const char* path = sd_bus_message_get_path(message);
        const char* sender = sd_bus_message_get_sender(message);
        if (!path || std::strcmp(path, kSignalPath) != 0 || !sender) return 0;
        if (!sd_bus_message_has_signature(message, kSignalSignature)) {
            logBus(std::string("dropped a notification of the wrong form from ") + sender);
            return 0;
        }
        const char* name = nullptr;
        int hasObject = 0;
        const char* object = nullptr;
        const void* bytes = nullptr;
        size_t size = 0;
        if (sd_bus_message_read(message, "sbs", &name, &hasObject, &object) < 0 ||
            sd_bus_message_read_array(message, 'y', &bytes, &size) < 0)
            return 0;
        Notification note{name, hasObject ? Value(std::string(object)) : Value(), {}};
        if (size > 0) {
            std::optional<Value> userInfo;
            if (size <= kMaxUserInfoBytes)
                userInfo = propertyListFromData(std::string_view(static_cast<const char*>(bytes), size));
            if (!userInfo || !userInfo->isDictionary()) {
                logBus("dropped \"" + note.name + "\" from " + sender + ": its user info is not a dictionary");
                return 0;
            }
            note.userInfo = userInfo->asDictionary();
        }
        core.arrived.push_back(Arrival{sender, std::move(note)});
        return 0;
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

    void observe(const std::string& name) {
        std::lock_guard c(controlMutex);
        Match& match = matches[name];
        ++match.observers;
        if (!ensureConnectedLocked()) return;  // the rule is installed when a connection opens
        {
            std::lock_guard l(busMutex);
            if (!match.slot && !installMatchLocked(name, match)) return;
            watchOwnersLocked();
        }
        startReaderLocked();
        // Adding the rule waited for the bus's answer and may have read messages meanwhile.
        wakeReader();
    }

    void stopObserving(const std::string& name) {
        std::lock_guard c(controlMutex);
        auto it = matches.find(name);
        if (it == matches.end() || --it->second.observers > 0) return;
        {
            std::lock_guard l(busMutex);
            const bool last = matches.size() == 1;
            if (it->second.slot || (last && owners)) {
                it->second.slot = sd_bus_slot_unref(it->second.slot);
                if (last) owners = sd_bus_slot_unref(owners);
                if (bus && !broken) sd_bus_flush(bus);  // the bus's own rules go too
            }
            matches.erase(it);
        }
        if (matches.empty()) stopReaderLocked();
    }

    bool post(const std::string& name, const Value& object, const Dictionary& userInfo) {
        if (!(object.isNull() || object.isString())) return false;
        if (name.find('\0') != std::string::npos) return false;
        Data bytes;
        if (!userInfo.empty()) {
            if (!isPropertyList(Value(userInfo))) return false;
            bytes = dataFromPropertyList(Value(userInfo), PlistFormat::Binary);
            if (bytes.empty()) return false;
        }
        std::lock_guard c(controlMutex);
        if (!ensureConnectedLocked()) return false;
        std::lock_guard l(busMutex);
        sd_bus_message* message = nullptr;
        int r = sd_bus_message_new_signal(bus, &message, kSignalPath, kSignalInterface, kSignalMember);
        if (r >= 0)
            r = sd_bus_message_append(message, "sbs", name.c_str(), object.isString() ? 1 : 0,
                                      object.isString() ? object.asString().c_str() : "");
        if (r >= 0) r = sd_bus_message_append_array(message, 'y', bytes.data(), bytes.size());
        if (r < 0) {  // not a notification the bus can carry (a name that is not UTF-8)
            sd_bus_message_unref(message);
            return false;
        }
        r = sd_bus_send(bus, message, nullptr);
        if (r >= 0) r = sd_bus_flush(bus);
        sd_bus_message_unref(message);
        if (r < 0) {
            broken = true;
            logUnreachable(errorText(r));
            return false;
        }
        unreachableLogged = false;
        // Sending may have read messages that the reader has not seen.
        wakeReader();
        return true;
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

namespace {
DistributedNotificationCenter* gDefaultCenter = nullptr;
}

void DistributedNotificationCenter::Core::stopDefaultReaderAtExit() {
    Core& core = *gDefaultCenter->core_;
    std::unique_lock c(core.controlMutex, std::try_to_lock);
    if (c.owns_lock() && core.readerProcess == ::getpid()) core.stopReaderLocked();
}

DistributedNotificationCenter& DistributedNotificationCenter::defaultCenter() {
    // Never freed: a late post from another thread during exit must still find it.
    static auto* center = [] {
        gDefaultCenter = new DistributedNotificationCenter;
        std::atexit(&Core::stopDefaultReaderAtExit);
        return gDefaultCenter;
    }();
    return *center;
}

DistributedNotificationCenter::DistributedNotificationCenter() : core_(std::make_shared<Core>()) {
    core_->self = core_;
}

DistributedNotificationCenter::~DistributedNotificationCenter() {
    std::lock_guard c(core_->controlMutex);
    core_->disconnectLocked();
    if (core_->reader.joinable()) core_->reader.detach();  // destroyed on the reader's own thread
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
    core_->observe(name);
    return token;
}

void DistributedNotificationCenter::removeObserver(ObserverToken token) {
    std::string name;
    {
        std::lock_guard l(core_->m);
        auto it = std::find_if(core_->observers.begin(), core_->observers.end(),
                               [&](const auto& o) { return o->id == token.id; });
        if (it == core_->observers.end()) return;
        name = (*it)->name;
        removeObserverWithId(core_->observers, token.id);
    }
    core_->stopObserving(name);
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

}  // namespace ns
