#pragma once
// Unpacking a downloaded update (zip, or tar compressed with gzip) into a new folder of its own.
// The whole archive is checked before anything is written, and fails whole: an absolute path, a
// ".." step, a link (symbolic or hard) leading out of the folder, a device, a FIFO or a socket, more
// than kMaxEntries entries or more than kMaxBytes unpacked. Nothing is ever written outside the
// folder; on failure the folder is removed again.
#include <cstdint>
#include <string>

namespace softwareupdate {

inline constexpr uint64_t kMaxUnpackedBytes = uint64_t{1} << 30;
inline constexpr uint64_t kMaxArchiveEntries = 100000;

// Unpacks into `destination`, which must not exist yet (it is made); false with *why otherwise.
bool unpackArchive(const std::string& archivePath, const std::string& destination, std::string* why = nullptr);

}  // namespace softwareupdate
