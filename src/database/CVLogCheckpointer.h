#pragma once
// Copies a database's write-ahead log back into its file on a thread of its own, so that the
// connection that writes never waits for the copy and its syncs. The writer turns its own automatic
// copying off and calls `logGrew` from its log hook after each commit; once the log holds
// `kCVLogCheckpointPages` pages, a PASSIVE checkpoint runs on a separate connection. A passive
// checkpoint copies only committed frames and never blocks the writer; SQLite starts the log over
// at the writer's next commit once everything was copied, so the log stays bounded as before.
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

// The log size that starts a copy: about ten save transactions' worth of changed index pages in
// one copy, so a page changed by many of them is written to the file once.
inline constexpr int kCVLogCheckpointPages = 10000;

class CVLogCheckpointer {
public:
    // `fileSystem` is the SQLite file system the writer uses (null for the default).
    CVLogCheckpointer(std::string databasePath, const char* fileSystem);
    ~CVLogCheckpointer();
    CVLogCheckpointer(const CVLogCheckpointer&) = delete;
    CVLogCheckpointer& operator=(const CVLogCheckpointer&) = delete;

    // Called with the log's page count after a commit; starts a copy once it reaches the limit.
    void logGrew(int pages);
    // Waits for a copy in progress and ends the thread; later `logGrew` calls do nothing. Called
    // before the writer closes, so the file is never copied into while it is swapped or removed.
    void stop();
    // The number of copies that ran (for checks).
    int checkpointsRun() const;

private:
    void run();

    const std::string databasePath_;
    const char* fileSystem_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    bool wanted_ = false;
    bool stopping_ = false;
    int runs_ = 0;
    std::thread thread_;
};
