#pragma once
// What the keyword and project list files have in common: the folders their copies live in (the
// support folder, the settings-sync folder and the sync-backup folder), reading a copy as an
// array, the ".backup" kept beside the local file, the list the plug-in bundle starts with, and the
// log line that ends a settings push, and the queued write of a list file.
#include <functional>
#include <optional>
#include <string>

#include "platform/foundation/Error.h"
#include "platform/foundation/Value.h"

namespace CVListFileCopies {

// The property list at the path when its root is an array; nullopt for no path, no file or another root.
std::optional<ns::Array> readArray(const std::optional<std::string>& path);
// The local copy, or its ".backup" when the local copy does not read as an array.
std::optional<ns::Array> readLocalOrBackup(const std::optional<std::string>& localPath);
// The plug-in bundle's "<resourceName>.plist" as an array.
std::optional<ns::Array> readInitialList(const std::string& resourceName);

// The entries of a list read from a file a person may have edited (dictionaries with a "title"),
// without those whose title is no name a script's `set` would take (empty, blank, blanks around it, a
// line break or a control character): each left out gets a log line naming the list, the title and
// why. `what` is "keyword" or "project".
ns::Array entriesWithNamedTitles(const ns::Array& entries, const std::string& list, const std::string& what);

// Paths of the file in each folder (the folders are made when missing); nullopt without a home folder.
std::optional<std::string> localPath(const std::string& fileName);
std::optional<std::string> syncPath(const std::string& fileName);
std::optional<std::string> syncBackupPath(const std::string& fileName);

// Replaces "<localPath>.backup" with a copy of the local file, when there is one.
void refreshBackup(const std::string& localPath);

// Queues `write` on the host's worker thread as a monitored invocation of priority 13 named by the
// selector and shown as taskName. Sudden termination stays disabled from now until the write has
// run (or its invocation was dropped), so that a quit waits for it.
void queueWrite(const std::string& selector, const std::string& taskName, std::function<void()> write);

// Completion for a settings push of a list file: logs the files the push changed.
void logPushFinished(const std::optional<ns::Error>& error, const ns::Dictionary& answer);

}  // namespace CVListFileCopies
