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

// One copy read: its list, or why a file that is there did not read as one.
struct CopyRead {
    std::optional<ns::Array> list;
    std::string unreadable;  // empty when the copy read or there is no file
};
// The property list at the path (up to ns::ReadLimit::kListFile) when its root is an array.
CopyRead readCopy(const std::optional<std::string>& path);
// readCopy's list: nullopt for no path, no file, a file that does not read or another root.
std::optional<ns::Array> readArray(const std::optional<std::string>& path);
// The local copy, or its ".backup" when the local copy does not read as an array. A local copy that
// is there but does not read is never written over: when the backup reads, the local copy is set
// aside under a second name ("<name>.unreadable-<time>") so the next write writes the backup's list
// in its place; when that cannot be done, or neither copy reads, *unreadable says which copies are
// there unread and why (the caller then holds the list's writes, see holdWrites). *fromLocal says
// whether the list is the local copy's.
std::optional<ns::Array> readLocalOrBackup(const std::optional<std::string>& localPath,
                                           std::string* unreadable = nullptr, bool* fromLocal = nullptr);
// A copy that is there but does not read is set aside as readLocalOrBackup does; false when it
// could not be.
bool setAsideUnreadable(const std::string& path, const std::string& why);

// A list whose files are there but could not be read is shown from what else there is (the
// initial list), and none of its copies is written this session, so nothing made from initial
// values replaces the user's files or their backups: holdWrites names the list's file and why
// (logged), writesHeld answers whether a write must be skipped (the first skip logged),
// releaseWrites ends the hold after a read that took a file.
void holdWrites(const std::string& fileName, const std::string& why);
bool writesHeld(const std::string& fileName);
void releaseWrites(const std::string& fileName);
// The plug-in bundle's "<resourceName>.plist" as an array.
std::optional<ns::Array> readInitialList(const std::string& resourceName);

// The entries of a list read from a file a person may have edited (dictionaries with a "title"),
// without those whose title is no name a script's `set` would take (empty, blank, blanks around it, a
// line break or a control character): each left out gets a log line naming the list, the title and
// why. `what` is "keyword" or "project". Titles are taken composed (NFC); an entry whose title is an
// earlier one's but for letter case or composition is left out; a keyword's "colorNum" that is not
// a whole number from 0 to 7 becomes 0 (no colour). Each is said in the log.
ns::Array entriesWithNamedTitles(ns::Array entries, const std::string& list, const std::string& what);

// Paths of the file in each folder (the folders are made when missing); nullopt without a home folder.
std::optional<std::string> localPath(const std::string& fileName);
std::optional<std::string> syncPath(const std::string& fileName);
std::optional<std::string> syncBackupPath(const std::string& fileName);

// Replaces "<localPath>.backup" with a copy of the local file, when there is one that reads as a
// list (a file that does not read never replaces the backup).
void refreshBackup(const std::string& localPath);

// Queues `write` on the host's worker thread as a monitored invocation of priority 13 named by the
// selector and shown as taskName. Sudden termination stays disabled from now until the write has
// run (or its invocation was dropped), so that a quit waits for it.
void queueWrite(const std::string& selector, const std::string& taskName, std::function<void()> write);

// Completion for a settings push of a list file: logs the files the push changed.
void logPushFinished(const std::optional<ns::Error>& error, const ns::Dictionary& answer);

}  // namespace CVListFileCopies
