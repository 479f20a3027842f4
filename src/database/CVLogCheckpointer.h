#pragma once
// Copies a database's write-ahead log back into its file on a thread of its own, so that the
// connection that writes never waits for the copy and its syncs. The writer turns its own automatic
// copying off and calls `logGrew` from its log hook after each commit; once the log holds
// `kCVLogCheckpointPages` pages, a PASSIVE checkpoint runs on a separate connection. A passive
// checkpoint copies only committed frames and never blocks the writer but for a moment (see
// `writerBusy`); SQLite starts the log over at the writer's next commit once everything was
// copied. A writer committing faster than the copies finish would never let that happen, so at
// twice the limit the writer waits for the copy in progress and copies the rest itself, as it did
// before: the log stays bounded.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

struct sqlite3;

// The log size that starts a copy: about ten save transactions' worth of changed index pages in
// one copy, so a page changed by many of them is written to the file once.
inline constexpr int kCVLogCheckpointPages = 10000;

class CVLogCheckpointer {
public:
    // `fileSystem` is the SQLite file system the writer uses (null for the default); `pages` is the
    // log size that starts a copy.
    CVLogCheckpointer(std::string databasePath, const char* fileSystem, int pages = kCVLogCheckpointPages);
    ~CVLogCheckpointer();
    CVLogCheckpointer(const CVLogCheckpointer&) = delete;
    CVLogCheckpointer& operator=(const CVLogCheckpointer&) = delete;

    // Makes `writer`'s commits call `logGrew` (its log hook) and lets them wait out the copy
    // thread's locks (its busy handler, see `writerBusy`).
    void attachTo(sqlite3* writer);
    // Called from the writer's log hook with the log's page count after a commit: starts a copy
    // once it reaches the limit, and copies on `writer` itself at twice the limit.
    void logGrew(int pages, sqlite3* writer);
    // Waits for a copy in progress and ends the thread; later `logGrew` calls do nothing. Called
    // before the writer closes, so the file is never copied into while it is swapped or removed.
    void stop();
    // The number of copies this thread made that found frames to copy (for checks).
    int checkpointsRun() const;
    // How long the writer waits for another connection's write lock before it is reported busy.
    void setLockWait(std::chrono::milliseconds wait) { lockWait_ = wait; }

private:
    void run();
    // The writer's busy handler. A connection that reads the log takes the write lock for a moment
    // when it meets the log's index half-written by a commit, so the copy thread can make the
    // writer's next transaction busy though it never writes. The writer waits while the copy
    // thread is inside SQLite, and tries again once after it came out. Another connection's lock (a
    // rebuild's, a copy made through SQLite) is waited for up to `lockWait_`, so that a save made
    // meanwhile goes in rather than being refused as busy; only a lock held longer is reported.
    static int writerBusy(void* checkpointer, int attempts);
    template <typename F>
    auto inSQLite(F&& call);

    const std::string databasePath_;
    const char* fileSystem_;
    const int pages_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::mutex copying_;  // held while a copy runs, by this thread or by the writer
    bool wanted_ = false;
    bool stopping_ = false;
    int runs_ = 0;
    std::thread thread_;
    std::atomic<bool> inSQLite_{false};                // the copy thread is in a SQLite call
    std::atomic<uint64_t> callsEnded_{0};              // SQLite calls the copy thread finished
    uint64_t endedAtLastBusy_ = 0;                     // the writer's thread only
    std::chrono::steady_clock::time_point busySince_;  // the writer's thread only
    std::atomic<std::chrono::milliseconds> lockWait_{std::chrono::seconds(10)};
};
