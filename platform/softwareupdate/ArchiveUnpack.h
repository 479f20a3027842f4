#pragma once
// Unpacking a downloaded update (zip, or tar compressed with gzip) into a new folder of its own.
// The whole archive is checked before anything is written, and fails whole: an absolute path, a
// ".." step, a link (symbolic or hard) leading out of the folder, a device, a FIFO or a socket, more
// than kMaxEntries entries or more than kMaxBytes unpacked. A symbolic link is judged as the
// unpacked tree resolves it, through the other links of the archive on its way. Nothing is ever
// written outside the folder; on failure the folder is removed again.
#include <cstdint>
#include <functional>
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

// The text of the symbolic link at a path of the tree (its steps joined by "/"); nullopt for
// anything that is not a link.
using LinkLookup = std::function<std::optional<std::string>(const std::string& relativePath)>;

// Whether the symbolic link at `linkSteps` of a tree, reading `target`, resolves to a place inside
// the tree's top folder as the kernel would resolve it there: each link met on the way (from
// `linkAt`) is followed, and ".." after it goes up from where that link led. An absolute target, a
// step above the top or more than 40 links in a row leave (a dangling end stays where it points).
bool linkResolvesInside(const std::vector<std::string>& linkSteps, const std::string& target, const LinkLookup& linkAt);

// Why the tree at `folder` on disk may not be taken as it stands: "link leading out: " and the path
// (relative to the folder) of the first symbolic link that resolves outside the folder, or a folder
// below it that cannot be read; nullopt when every link stays inside. Nothing is followed while
// looking.
std::optional<std::string> linkLeavingFolder(const std::string& folder);

}  // namespace softwareupdate
