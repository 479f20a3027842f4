#include "src/database/CVLogCheckpointer.h"

#include <sqlite3.h>

#include <algorithm>
#include <chrono>

#include "platform/foundation/Thread.h"
#include "src/foundation/settings/CVLogger.h"

CVLogCheckpointer::CVLogCheckpointer(std::string databasePath, const char* fileSystem, int pages)
    : databasePath_(std::move(databasePath)), fileSystem_(fileSystem), pages_(pages) {}

CVLogCheckpointer::~CVLogCheckpointer() { stop(); }

void CVLogCheckpointer::attachTo(sqlite3* writer) {
    sqlite3_wal_hook(
        writer,
        [](void* checkpointer, sqlite3* handle, const char*, int pages) {
            static_cast<CVLogCheckpointer*>(checkpointer)->logGrew(pages, handle);
            return SQLITE_OK;
        },
        this);
    sqlite3_busy_handler(writer, &CVLogCheckpointer::writerBusy, this);
}

int CVLogCheckpointer::writerBusy(void* checkpointer, int attempts) {
    auto* self = static_cast<CVLogCheckpointer*>(checkpointer);
    const uint64_t ended = self->callsEnded_.load();
    const bool cameOut = attempts == 0 || ended != self->endedAtLastBusy_;
    self->endedAtLastBusy_ = ended;
    const auto now = std::chrono::steady_clock::now();
    if (attempts == 0) self->busySince_ = now;
    if (self->inSQLite_.load()) {
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        return 1;
    }
    // The lock met may have been the copy thread's, let go since: one more try settles it.
    if (cameOut) return 1;
    // Another connection's: waited for, a little longer each time, up to the deadline.
    if (now - self->busySince_ >= self->lockWait_.load()) return 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(std::min(attempts, 20)));
    return 1;
}

template <typename F>
auto CVLogCheckpointer::inSQLite(F&& call) {
    inSQLite_ = true;
    auto result = call();
    inSQLite_ = false;
    ++callsEnded_;
    return result;
}

void CVLogCheckpointer::logGrew(int pages, sqlite3* writer) {
    if (pages < pages_) return;
    if (pages >= 2 * pages_ && writer) {
        // Most of the log was copied by now: the rest is small, and once all of it is copied
        // the next commit starts the log over.
        std::lock_guard copying(copying_);
        const int rc = sqlite3_wal_checkpoint_v2(writer, nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
        if (rc != SQLITE_OK && rc != SQLITE_BUSY)
            CVLogAlways("CVDB: copying the log of %s back failed: %s", databasePath_.c_str(), sqlite3_errmsg(writer));
        return;
    }
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    wanted_ = true;
    // Started on the first copy: most connections never write enough to need one.
    if (!thread_.joinable()) {
        thread_ = ns::Thread::startJoinable("database log copy", [this] { run(); });
        // No thread to spare (the process's limit): the writer copies the log back itself once
        // it has grown twice as large; the next commit asks for the thread again.
        if (!thread_.joinable()) CVLogAlways("CVDB: no thread to copy the log of %s back", databasePath_.c_str());
    } else {
        wake_.notify_one();
    }
}

void CVLogCheckpointer::stop() {
    std::thread thread;
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        wake_.notify_one();
        thread = std::move(thread_);
    }
    if (thread.joinable()) thread.join();
}

int CVLogCheckpointer::checkpointsRun() const {
    std::lock_guard lock(mutex_);
    return runs_;
}

void CVLogCheckpointer::run() {
    sqlite3* handle = nullptr;
    bool logOpened = false;
    for (;;) {
        {
            std::unique_lock lock(mutex_);
            wake_.wait(lock, [this] { return wanted_ || stopping_; });
            if (stopping_) break;
            wanted_ = false;
        }
        if (!handle && inSQLite([&] {
                           return sqlite3_open_v2(databasePath_.c_str(), &handle, SQLITE_OPEN_READWRITE, fileSystem_);
                       }) != SQLITE_OK) {
            CVLogAlways("CVDB: cannot open %s to copy its log back: %s", databasePath_.c_str(),
                        handle ? sqlite3_errmsg(handle) : "out of memory");
            sqlite3_close(handle);
            handle = nullptr;
            continue;  // the writer's next commit asks again
        }
        if (!logOpened) {
            // A connection finds the file's log only once it reads the file: a checkpoint asked
            // of it before that copies nothing.
            logOpened =
                inSQLite([&] {
                    return sqlite3_exec(handle, "SELECT 1 FROM sqlite_master LIMIT 1", nullptr, nullptr, nullptr);
                }) == SQLITE_OK;
        }
        int copied = 0;
        {
            std::lock_guard copying(copying_);
            const int rc = inSQLite([&] {
                return sqlite3_wal_checkpoint_v2(handle, nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, &copied);
            });
            // Busy only means another checkpoint runs: the next commit asks again.
            if (rc != SQLITE_OK && rc != SQLITE_BUSY)
                CVLogAlways("CVDB: copying the log of %s back failed: %s", databasePath_.c_str(),
                            sqlite3_errmsg(handle));
        }
        std::lock_guard lock(mutex_);
        if (copied > 0) ++runs_;
    }
    // Never the last connection: the writer closes after stop(), so it is the one that copies
    // the rest back and removes the log, as without this thread.
    if (handle) inSQLite([&] { return sqlite3_close(handle); });
}
