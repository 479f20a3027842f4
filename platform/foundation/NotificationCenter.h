#pragma once
// Notification centres.
//
// NotificationCenter delivers within the process, synchronously on the posting thread, to the
// observers registered at the time of the post (an observer removed during a post is not called
// afterwards).
//
// DistributedNotificationCenter delivers across processes: a post is one signal on the D-Bus
// session bus of the address in DBUS_SESSION_BUS_ADDRESS, and every centre with observers for its
// name (in this process or another) calls them on the main run loop when that runs. Signals of a
// sender of another user are dropped. The object of a distributed notification is a string and its
// user info must be a property list.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/foundation/Value.h"

namespace ns {

struct Notification {
    std::string name{};
    Value object{};
    Dictionary userInfo{};
};

using NotificationHandler = std::function<void(const Notification&)>;

struct ObserverToken {
    uint64_t id = 0;
    explicit operator bool() const { return id != 0; }
};

class NotificationCenter {
public:
    static NotificationCenter& defaultCenter();

    NotificationCenter();
    ~NotificationCenter();
    NotificationCenter(const NotificationCenter&) = delete;
    NotificationCenter& operator=(const NotificationCenter&) = delete;

    // name "" observes every name. A non-null sender restricts to notifications whose object is a
    // Value::object referring to that object.
    ObserverToken addObserver(const std::string& name, NotificationHandler fn, const void* sender = nullptr);
    void removeObserver(ObserverToken token);

    void post(const std::string& name, const Value& object = Value(), const Dictionary& userInfo = {});
    void post(const Notification& note);
    // Posts on the main thread: inline when already there, else on the main run loop's next turn
    // (the call returns at once unless wait is true).
    void postOnMainThread(const std::string& name, const Value& object = Value(), const Dictionary& userInfo = {},
                          bool wait = false);

    struct Core;

private:
    std::shared_ptr<Core> core_;
};

// Removes its observer when destroyed.
class ScopedObserver {
public:
    ScopedObserver() = default;
    ScopedObserver(NotificationCenter& center, ObserverToken token) : center_(&center), token_(token) {}
    ScopedObserver(ScopedObserver&& o) noexcept : center_(o.center_), token_(o.token_) { o.token_ = {}; }
    ScopedObserver& operator=(ScopedObserver&& o) noexcept;
    ~ScopedObserver() { reset(); }
    void reset();
    ObserverToken token() const { return token_; }

private:
    NotificationCenter* center_ = nullptr;
    ObserverToken token_;
};

class DistributedNotificationCenter {
public:
    static DistributedNotificationCenter& defaultCenter();

    // Connects when a post or the first observer needs the bus, to the session bus address in force
    // then (and again when that address changed since).
    DistributedNotificationCenter();
    ~DistributedNotificationCenter();
    DistributedNotificationCenter(const DistributedNotificationCenter&) = delete;
    DistributedNotificationCenter& operator=(const DistributedNotificationCenter&) = delete;

    // name "" observes every name; object (when given) restricts to notifications with that object.
    // Only notifications posted after the observer was added are delivered.
    ObserverToken addObserver(const std::string& name, NotificationHandler fn,
                              std::optional<std::string> object = std::nullopt);
    void removeObserver(ObserverToken token);

    // object: null or a string; userInfo: property-list values only. Returns false when the
    // notification was not handed to the bus (no bus: one log line until one is reached again).
    bool post(const std::string& name, const Value& object = Value(), const Dictionary& userInfo = {});
    bool postOnMainThread(const std::string& name, const Value& object = Value(), const Dictionary& userInfo = {},
                          bool wait = false);

    struct Core;

private:
    std::shared_ptr<Core> core_;
};

}  // namespace ns
