#pragma once
// Unpacking a downloaded update (zip, or tar compressed with gzip) into a new folder of its own.
// The whole archive is checked before anything is written, and fails whole: an absolute path, a
// ".." step, a link (symbolic or hard) leading out of the folder, a device, a FIFO or a socket, more
// than kMaxEntries entries or more than kMaxBytes unpacked. Nothing is ever written outside the
// folder; on failure the folder is removed again.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace softwareupdate {

inline constexpr uint64_t kMaxUnpackedBytes = uint64_t{1} << 30;
inline constexpr uint64_t kMaxArchiveEntries = 100000;

// Unpacks into `destination`, which must not exist yet (it is made); false with *why otherwise.
bool unpackArchive(const std::string& archivePath, const std::string& destination, std::string* why = nullptr);

// The steps of a path that stays below a folder ("a/./b/" → {a, b}); nullopt for an absolute path,
// one with a ".." step or one with no step at all.
std::optional<std::vector<std::string>> stepsInsideFolder(const std::string& relativePath);

}  // namespace softwareupdate
