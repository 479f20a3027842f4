/*
 * Starts whole-file exports and imports of the tag database for callers that reach them by class
 * and selector name. Each command answers twice: the returned string is empty when the work was
 * accepted and otherwise says why not, and the block reports the end of accepted work. An import
 * looks at the file's first bytes to choose its path, the import from another database for an
 * SQLite file or the rebuild controller for a JSON export, and both paths end in the same summary
 * dictionary.
 */
#include "src/database/ui/CVDatabaseCommands.h"

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/runtime/ClassBuilder.h"
#include "src/database/CVDBController.h"
#include "src/database/CVDBExport.h"
#include "src/database/CVDBSwap.h"
#include "src/database/CVJSONImport.h"
#include "src/database/ui/CVRebuildController.h"

namespace {

using ErrorBlock = std::function<void(std::string)>;
using SummaryBlock = std::function<void(ns::Dictionary)>;

// The skipped count is taken from the array, so the two entries cannot disagree. The unmatched key
// is left out, not set to zero, when the source has no such count.
ns::Dictionary summary(std::size_t records, std::size_t updated, const ns::Array& skipped,
                       std::optional<std::size_t> unmatched) {
    ns::Dictionary summary{{"records", ns::Value(static_cast<int64_t>(records))},
                           {"updated", ns::Value(static_cast<int64_t>(updated))},
                           {"skipped", ns::Value(static_cast<int64_t>(skipped.size()))},
                           {"skippedValues", ns::Value(skipped)}};
    if (unmatched) summary["unmatched"] = ns::Value(static_cast<int64_t>(*unmatched));
    return summary;
}

// Whether the file starts as an SQLite database file does.
bool isSQLiteFile(const std::string& path) {
    static constexpr char kMagic[] = "SQLite format 3";  // with its NUL: 16 bytes
    std::ifstream in(path, std::ios::binary);
    char head[sizeof kMagic] = {};
    // A file shorter than 16 bytes, or one that did not open, fails the read and counts as no
    // database. Both strings are built with an explicit length, since the closing NUL is part of
    // the comparison.
    return in.read(head, sizeof head) && std::string(head, sizeof head) == std::string(kMagic, sizeof kMagic);
}

std::string exportTags(const std::string& path, const ErrorBlock& completion) {
    auto database = CVDBController::sharedInstance();
    if (!database) return "the tag database is not open";
    // The one failure a person fixes at once, said before anything is queued.
    const std::string folder = std::filesystem::path(path).parent_path().string();
    std::error_code error;
    if (!std::filesystem::is_directory(folder, error))
        return "cannot write " + path + ": there is no folder " + folder +
               " (make it, or name a file in a folder there is)";
    // The block may run after this function has returned, so it holds its own copies of path and
    // completion.
    const bool queued = CVDBCore::exportTagsToJsonFileAtURL(*database, path, [path, completion](bool written) {
        if (completion) completion(written ? "" : "could not write " + path + " (see the log)");
    });
    return queued ? "" : "the tag database is not open";
}

std::string importTags(const std::string& path, const SummaryBlock& completion) {
    auto database = CVDBController::sharedInstance();
    if (!database) return "the tag database is not open";
    // Only a regular file: opening a FIFO or a device would wait, or read without end.
    std::error_code error;
    const auto status = std::filesystem::status(path, error);
    // Tested before error, so a missing file gets this message even where the status call sets an
    // error code for it too.
    if (status.type() == std::filesystem::file_type::not_found) return "cannot read " + path + ": the file is missing";
    if (error) return "cannot read " + path + ": " + error.message();
    if (status.type() != std::filesystem::file_type::regular) return "cannot read " + path + ": not a regular file";
    if (isSQLiteFile(path)) {
        const std::size_t rows = CVDBCore::importTagsFromDatabasePath(*database, path, [completion](std::size_t read) {
            // A database import knows one number, the rows read, and it fills both records and
            // updated.
            if (completion) completion(summary(read, read, {}, std::nullopt));
        });
        if (rows == 0) return path + " holds no tags of this mail library (a tag database of another library, or none)";
        return "";
    }
    auto table = CVJSONImport::readExportFile(path);
    if (!table) return "cannot read " + path;
    if (!table->isExport) return path + " is " + table->notExport;
    // The local pointer goes away on return; the import's handlers hold the controller until they
    // are released.
    auto controller = RebuildCorvaneController::newRebuildController(database);
    const bool started = controller->importTagsFromJsonFileAtURL(
        path, nullptr,
        [completion](std::size_t records, std::size_t saved, const ns::Array& skipped, std::size_t unmatched) {
            if (completion) completion(summary(records, saved, skipped, unmatched));
        });
    return started ? "" : "the tag database is not open";
}

}  // namespace

void CVRegisterDatabaseCommandClass() {
    static objc::Class cls =
        objc::ClassBuilder("CVDBController", "NSObject")
            .classMethod(
                "exportTagsToJsonFileAtURL:completionBlock:",
                [](objc::Class, std::string path, ErrorBlock completion) { return exportTags(path, completion); })
            .classMethod(
                "importTagsFromFileAtURL:completionBlock:",
                [](objc::Class, std::string path, SummaryBlock completion) { return importTags(path, completion); })
            .registerClass();
    (void)cls;
}
