#pragma once
// A thread's SQLite connection to the library's file, kept from one use to the next: opening one
// reads the file's header and schema again, and counts and searches ask many times in a row. It is
// opened anew when the file at the path is another one (a new mail folder, a file replaced).
#include <sqlite3.h>
#include <sys/stat.h>

#include <string>

namespace mail {

class KeptConnection {
public:
    using Opener = sqlite3* (*)(const std::string& path);
    explicit KeptConnection(Opener open) : open_(open) {}
    ~KeptConnection() { close(); }
    KeptConnection(const KeptConnection&) = delete;
    KeptConnection& operator=(const KeptConnection&) = delete;

    // The connection for the file at `path` (nullptr when it does not open), in use until give().
    sqlite3* take(const std::string& path) {
        struct stat now {};
        const bool exists = ::stat(path.c_str(), &now) == 0;
        if (db_ && (!exists || path != path_ || now.st_dev != device_ || now.st_ino != inode_)) close();
        if (!db_ && exists) {
            db_ = open_(path);
            path_ = path;
            device_ = now.st_dev;
            inode_ = now.st_ino;
        }
        inUse_ = db_ != nullptr;
        return db_;
    }
    // Whether it is taken (a use inside another use opens a connection of its own).
    bool inUse() const { return inUse_; }
    // After a use: what it left open (a statement, a transaction) ends, as closing would end it.
    void give() {
        inUse_ = false;
        if (!db_) return;
        while (sqlite3_stmt* left = sqlite3_next_stmt(db_, nullptr)) sqlite3_finalize(left);
        if (!sqlite3_get_autocommit(db_)) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    }

    // One use of the kept connection, ended when it goes out of scope: a use inside another use
    // opens (and then closes) a connection of its own.
    class Use {
    public:
        Use(KeptConnection& kept, const std::string& path)
            : kept_(kept), own_(kept.inUse()), db_(own_ ? kept.open_(path) : kept.take(path)) {}
        ~Use() {
            if (own_)
                sqlite3_close_v2(db_);
            else
                kept_.give();
        }
        Use(const Use&) = delete;
        Use& operator=(const Use&) = delete;
        sqlite3* db() const { return db_; }

    private:
        KeptConnection& kept_;
        bool own_;
        sqlite3* db_;
    };

private:
    void close() {
        if (db_) sqlite3_close_v2(db_);
        db_ = nullptr;
    }

    Opener open_;
    sqlite3* db_ = nullptr;
    std::string path_;
    dev_t device_ = 0;
    ino_t inode_ = 0;
    bool inUse_ = false;
};

}  // namespace mail
