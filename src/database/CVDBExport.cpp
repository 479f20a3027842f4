/*
 * Builds a JSON text from the tag rows and writes it to a file. The text is assembled row by row
 * straight from a sqlite statement on the calling thread; a row with unusable tags is dropped, but
 * a read that ends early discards the whole text. The file function wraps this in one queued write
 * operation, which first checks that whole reads are allowed and then reports the outcome through
 * its completion.
 */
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

// The rows are read by position, 0 corvaneId to 3 libraryId, so a change to this column list must
// be matched below. NULL tags have a NULL length, which fails the comparison and leaves the row
// out.
constexpr const char* kExportStatement =
    "select  corvaneId,gmailmsgID,tags,libraryId from tagData where length(tags) >3 order by corvaneId";

std::string jsonQuoted(const std::string& text) { return ns::toJSON(ns::Value(text)); }

// SQLite integers are signed 64-bit, so an id above the signed range comes back negative and the
// cast restores it: -1 gives "18446744073709551615". A NULL column gives "0".
std::string unsignedText(sqlite3_stmt* statement, int column) {
    return std::to_string(static_cast<uint64_t>(sqlite3_column_int64(statement, column)));
}

// The text belongs to the statement and is valid only until the next step or finalize; it is null
// for an SQL NULL.
const char* columnText(sqlite3_stmt* statement, int column) {
    return reinterpret_cast<const char*>(sqlite3_column_text(statement, column));
}

}  // namespace

std::optional<std::string> exportTagsJsonText(LanyxDatabase& database, const std::string& libraryUUID,
                                              std::string* failure) {
    const std::string date = ns::formatDate(ns::Clock::now(), "yyyy-MM-dd HH:mm:ss Z", "en_US_POSIX", "UTC");
    std::string text;
    text += "{ \"libraryUUID\" : " + jsonQuoted(libraryUUID) + ",\n";
    text += "  \"version\" : \"1\",\n";
    text += "  \"date\" : " + jsonQuoted(date) + ",\n";
    text += "  \"tagdata\" : [\n";

    sqlite3* handle = database.sqliteHandle();
    sqlite3_stmt* statement = nullptr;
    // A missing handle takes an error code here, so it ends in the same failure branch as a failed
    // prepare.
    int rc = handle ? sqlite3_prepare_v2(handle, kExportStatement, -1, &statement, nullptr) : SQLITE_MISUSE;
    if (rc == SQLITE_OK) {
        bool first = true;
        while ((rc = sqlite3_step(statement)) == SQLITE_ROW) {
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
            // The separator is written only once a row has passed its checks, so skipped rows
            // leave no stray comma.
            if (!first) text += ",\n";
            first = false;
            text += "      { \"libId\" : " + jsonQuoted(libraryID) + ",\n";
            text += "        \"gmailId\" : " + jsonQuoted(unsignedText(statement, 1)) + ",\n";
            text += "        \"cvId\": " + jsonQuoted(cvID) + ",\n";
            text += "        \"tags\": " + std::string(tags) + "\n";
            text += "      }";
        }
    }
    if (rc != SQLITE_DONE) {
        // An export of the rows read before the failure would pass for the whole.
        const std::string message = handle ? sqlite3_errmsg(handle) : "no connection";
        CVLogAlways("CVDB Err %d: %s\nQuery:%s", rc, message.c_str(), kExportStatement);
        // The message was copied to a string first, because later calls on the handle may
        // overwrite sqlite's own error text.
        if (handle) database.reportFailure(rc, kExportStatement, true);
        if (failure) *failure = "the tag database could not be read (" + std::to_string(rc) + ": " + message + ")";
        sqlite3_finalize(statement);
        return std::nullopt;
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
        // While the tags are read (again) from their files, the rows are not all there yet.
        if (shared->refusesWholeReads()) {
            CVLogAlways("Tag export to %s not written: %s", path.c_str(),
                        shared->wholeReadsUnavailable().value_or("").c_str());
        } else if (auto database = shared->mainDatabase()) {
            std::string failure;
            const auto text = exportTagsJsonText(*database, shared->libraryUUIDString().value_or(""), &failure);
            ns::Error error;
            // Without a text the write is not attempted, so a file already at the path stays as it
            // was.
            written = text && ns::writeFileAtomically(path, *text, &error);
            if (!written)
                CVLogAlways("Tag export to %s failed: %s", path.c_str(),
                            text ? error.message.c_str() : failure.c_str());
        }
        // Also reached when the read was refused or no database is open, with written still false.
        if (completion) completion(written);
    });
}

}  // namespace CVDBCore
