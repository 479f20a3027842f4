#pragma once
// The JSON export of all tags: one file with the host library's identifier, a version, the moment
// of the export and one entry per tagged row, in byte order of the rows' tag ids.
//
//   { "libraryUUID" : "…",
//     "version" : "1",
//     "date" : "2026-12-12 13:00:00 +0000",
//     "tagdata" : [
//         { "libId" : "12",
//           "gmailId" : "0",
//           "cvId": "…",
//           "tags": {…stored tag JSON…}
//         }
//     ]
//   }
//
// Rows without a tag id or with tags of three characters or fewer ("{}") are left out. Every
// string the writer makes is JSON-escaped; the stored tag JSON is copied as it is, but only after it
// has been checked to be a JSON object, so one damaged row is skipped (and logged) instead of
// breaking the whole file. The import of the rebuild controller reads this file back.
#include <functional>
#include <optional>
#include <string>

class CVDBController;
class LanyxDatabase;

namespace CVDBCore {

// The export text of the connection's rows (runs its statement on the calling thread: call it
// from inside an operation of the database queue). None when the rows cannot all be read (a
// damaged file, say): *failure then says why, and the connection has been told of the failure.
std::optional<std::string> exportTagsJsonText(LanyxDatabase& database, const std::string& libraryUUID,
                                              std::string* failure = nullptr);

// Queues the export as one write operation and returns at once: false when nothing could be queued
// (no database). The file is written atomically, and only from every row; the completion
// (optional, run on the operation's thread) says whether it was written. While the tags are read
// again from the message files nothing is written (the read counts as refused).
bool exportTagsToJsonFileAtURL(CVDBController& controller, const std::string& path,
                               std::function<void(bool written)> completion = {});

}  // namespace CVDBCore
