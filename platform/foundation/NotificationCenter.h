#pragma once
// Notification centres.
//
// NotificationCenter delivers within the process, synchronously on the posting thread, to the
// observers registered at the time of the post (an observer removed during a post is not called
// afterwards).
//
// DistributedNotificationCenter delivers across processes: a post writes one property-list file
// into a spool folder, $HOME/Library/Caches/corvane-distributed-notifications/ by default, and every
// centre with observers (in this process or another) picks the new files up and calls its
// observers on the main run loop when that runs. The object of a distributed notification is a
// string and its user info must be a property list.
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
    // Spools under the HOME in force when a post or the first observer needs the folder.
    static DistributedNotificationCenter& defaultCenter();

    // A centre spooling in the given folder ("" = the default folder under HOME).
    explicit DistributedNotificationCenter(std::string spoolFolder = "");
    ~DistributedNotificationCenter();
    DistributedNotificationCenter(const DistributedNotificationCenter&) = delete;
    DistributedNotificationCenter& operator=(const DistributedNotificationCenter&) = delete;

    // name "" observes every name; object (when given) restricts to notifications with that object.
    // Only notifications posted after the first observer was added are delivered.
    ObserverToken addObserver(const std::string& name, NotificationHandler fn,
                              std::optional<std::string> object = std::nullopt);
    void removeObserver(ObserverToken token);

    // object: null or a string; userInfo: property-list values only. Returns false when the
    // notification could not be written.
    bool post(const std::string& name, const Value& object = Value(), const Dictionary& userInfo = {});
    bool postOnMainThread(const std::string& name, const Value& object = Value(), const Dictionary& userInfo = {},
                          bool wait = false);

    std::string spoolFolder() const;

    struct Core;

private:
    std::shared_ptr<Core> core_;
};

}  // namespace ns
