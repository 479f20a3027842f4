#pragma once
// The tag database's whole-file commands as the runtime reaches them, so that the host's control
// commands ("export tags", "import tags") start them as the preference pane's export and the
// rebuild options' import do. Class "CVDBController", class methods only:
//
//   +exportTagsToJsonFileAtURL:completionBlock:  (std::string path, std::function<void(std::string)>)
//       → std::string: "" when the export was queued, else why not. The block then gets "" once the
//       file is written, else why it was not.
//   +importTagsFromFileAtURL:completionBlock:
//       (std::string path, std::function<void(ns::Dictionary summary)>) → std::string
//       A JSON export goes through the rebuild controller's JSON import; a tag database file
//       (SQLite) of the same mail library through the import from another database. The summary:
//       "records" (in the file; rows read from a database), "updated" (records saved; rows read),
//       "skipped" (the number of values not taken or keys not imported), "skippedValues" (each
//       {"record", "key", "value", "why"}; none from a database) and, from an export, "unmatched"
//       (its records that matched no message). "" when the import started, else why not
//       (unreadable, neither an export nor a tag database, another library's database): nothing
//       changed then and the block is not called.
//
// The blocks may run on any thread.
void CVRegisterDatabaseCommandClass();
