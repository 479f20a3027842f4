#include "src/database/CVLogCheckpointer.h"

#include <sqlite3.h>

#include "src/foundation/settings/CVLogger.h"

CVLogCheckpointer::CVLogCheckpointer(std::string databasePath, const char* fileSystem, int pages)
    : databasePath_(std::move(databasePath)), fileSystem_(fileSystem), pages_(pages) {}

CVLogCheckpointer::~CVLogCheckpointer() { stop(); }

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
    if (!thread_.joinable())
        thread_ = std::thread([this] { run(); });
    else
        wake_.notify_one();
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
        if (!handle &&
            sqlite3_open_v2(databasePath_.c_str(), &handle, SQLITE_OPEN_READWRITE, fileSystem_) != SQLITE_OK) {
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
                sqlite3_exec(handle, "SELECT 1 FROM sqlite_master LIMIT 1", nullptr, nullptr, nullptr) == SQLITE_OK;
        }
        int copied = 0;
        {
            std::lock_guard copying(copying_);
            const int rc = sqlite3_wal_checkpoint_v2(handle, nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, &copied);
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
    if (handle) sqlite3_close(handle);
}
