#include "src/database/CVDBExport.h"

#include <sqlite3.h>

#include <cinttypes>

#include "platform/foundation/Date.h"
#include "platform/foundation/FileManager.h"
#include "platform/foundation/Json.h"
#include "src/database/CVDBController.h"
#include "src/foundation/settings/CVLogger.h"

namespace CVDBCore {

namespace {

constexpr const char* kExportStatement =
    "select  corvaneId,gmailmsgID,tags,libraryId from tagData where length(tags) >3 order by corvaneId";

std::string jsonQuoted(const std::string& text) { return ns::toJSON(ns::Value(text)); }

std::string unsignedText(sqlite3_stmt* statement, int column) {
    return std::to_string(static_cast<uint64_t>(sqlite3_column_int64(statement, column)));
}

const char* columnText(sqlite3_stmt* statement, int column) {
    return reinterpret_cast<const char*>(sqlite3_column_text(statement, column));
}

}  // namespace

std::string exportTagsJsonText(LanyxDatabase& database, const std::string& libraryUUID) {
    const std::string date = ns::formatDate(ns::Clock::now(), "yyyy-MM-dd HH:mm:ss Z", "en_US_POSIX", "UTC");
    std::string text;
    text += "{ \"libraryUUID\" : " + jsonQuoted(libraryUUID) + ",\n";
    text += "  \"version\" : \"1\",\n";
    text += "  \"date\" : " + jsonQuoted(date) + ",\n";
    text += "  \"tagdata\" : [\n";

    sqlite3* handle = database.sqliteHandle();
    sqlite3_stmt* statement = nullptr;
    if (handle && sqlite3_prepare_v2(handle, kExportStatement, -1, &statement, nullptr) == SQLITE_OK) {
        bool first = true;
        while (sqlite3_step(statement) == SQLITE_ROW) {
            const char* cvID = columnText(statement, 0);
            const char* tags = columnText(statement, 2);
            if (!cvID || !tags) continue;
            const std::string libraryID = unsignedText(statement, 3);
            // The tags go into the file verbatim, so they must be a JSON object themselves.
            auto parsed = ns::parseJSON(tags);
            if (!parsed || !parsed->isDictionary()) {
                CVLogAlways("Export skipped libraryID %s: its stored tags are not a JSON object", libraryID.c_str());
                continue;
            }
            if (!first) text += ",\n";
            first = false;
            text += "      { \"libId\" : " + jsonQuoted(libraryID) + ",\n";
            text += "        \"gmailId\" : " + jsonQuoted(unsignedText(statement, 1)) + ",\n";
            text += "        \"cvId\": " + jsonQuoted(cvID) + ",\n";
            text += "        \"tags\": " + std::string(tags) + "\n";
            text += "      }";
        }
    } else {
        CVLogAlways("CVDB Err %d: %s\nQuery:%s", handle ? sqlite3_errcode(handle) : 0,
                    handle ? sqlite3_errmsg(handle) : "no connection", kExportStatement);
    }
    sqlite3_finalize(statement);
    text += "\n  ]\n}";
    return text;
}

bool exportTagsToJsonFileAtURL(CVDBController& controller, const std::string& path,
                               std::function<void(bool written)> completion) {
    auto shared = controller.shared_from_this();
    return controller.queueWrite([shared, path, completion] {
        bool written = false;
        if (auto database = shared->mainDatabase()) {
            std::string text = exportTagsJsonText(*database, shared->libraryUUIDString().value_or(""));
            ns::Error error;
            written = ns::writeFileAtomically(path, text, &error);
            if (!written) CVLogAlways("Tag export to %s failed: %s", path.c_str(), error.message.c_str());
        }
        if (completion) completion(written);
    });
}

}  // namespace CVDBCore
