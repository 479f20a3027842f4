#pragma once
// What the benchmarks that start mailhost share: the host's environment for a home of their own,
// and one SQL statement run on a database file.
#include <sqlite3.h>
#include <unistd.h>

#include <map>
#include <string>

#include "platform/foundation/Task.h"

namespace benchsupport {

// This process's environment with HOME set to the benchmark's home and the emulated-system and
// bundle overrides removed, so the host runs as a user's would.
inline ns::TaskOptions hostOptions(const std::string& home) {
    std::map<std::string, std::string> env;
    for (char** e = environ; *e; ++e) {
        std::string entry = *e;
        if (size_t eq = entry.find('='); eq != std::string::npos) env[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    env["HOME"] = home;
    env.erase("CORVANE_SYSTEM_ROOT");
    env.erase("CORVANE_PLUGIN_BUNDLE");
    ns::TaskOptions options;
    options.env = env;
    return options;
}

// Runs the statements on the database; false when it cannot be opened or a statement fails.
inline bool runSql(const std::string& sql, const std::string& database) {
    sqlite3* db = nullptr;
    bool ok = sqlite3_open(database.c_str(), &db) == SQLITE_OK &&
              sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
    sqlite3_close(db);
    return ok;
}

}  // namespace benchsupport
