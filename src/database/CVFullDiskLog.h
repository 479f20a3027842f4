#pragma once
// While the disk under the tag database is full every write fails alike, statement after statement
// and save after save: a line for each would flood the log (and fill the disk beside it). Those
// failures are said here instead: the first at once, then at most once a minute while the spell
// lasts, each line with what waits; one more line when a commit goes in again.
#include <cstddef>
#include <string>

namespace CVFullDiskLog {

// Whether an SQLite result code (primary or extended) says the disk is full.
bool isFull(int code);
// A statement refused for want of space: counted, and said only when a line is due.
void statementRefused(const std::string& cause, const std::string& sql);
// A save refused for want of space, with the number of tag changes that wait for a later one.
void saveRefused(const std::string& cause, std::size_t waitingChanges);
// A commit went in: ends a spell of refusals (said once).
void committed();

// Tests: forget the spell.
void resetForTesting();

}  // namespace CVFullDiskLog
