#pragma once
// Reads a SQLite file directly, bypassing the code under test: every row of a query, each as its
// columns' texts ("<null>" for NULL). A file that will not open or a query that will not prepare
// is a test failure and yields what was read so far.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>
#include <vector>

namespace cvtest {

inline std::vector<std::vector<std::string>> sqliteRows(const std::string& path, const std::string& sql,
                                                        int openFlags) {
    std::vector<std::vector<std::string>> out;
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(path.c_str(), &db, openFlags, nullptr) != SQLITE_OK) {
        sqlite3_close(db);
        ADD_FAILURE() << "cannot open " << path;
        return out;
    }
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr) != SQLITE_OK) {
        ADD_FAILURE() << sqlite3_errmsg(db) << " in " << sql;
    } else {
        while (sqlite3_step(statement) == SQLITE_ROW) {
            std::vector<std::string> row;
            for (int i = 0; i < sqlite3_column_count(statement); ++i) {
                const unsigned char* text = sqlite3_column_text(statement, i);
                row.emplace_back(text ? reinterpret_cast<const char*>(text) : "<null>");
            }
            out.push_back(std::move(row));
        }
    }
    sqlite3_finalize(statement);
    sqlite3_close(db);
    return out;
}

}  // namespace cvtest
