#pragma once
// Our software-update framework's authenticated copy, for a bundle in a folder the user cannot
// write. polkit's pkexec asks for an administrator's password and runs the fixed copier
// (cv-authenticated-copy) with the two paths as its only arguments: no shell ever sees them. The
// copier checks them again, copies the new version beside the old one without following links and
// only what belongs to the user who asked, gives the copy the old one's owner, swaps the two in one
// rename and removes the old one.
#include <sys/types.h>

#include <optional>
#include <string>

namespace softwareupdate {

// Why the copier refuses to put the bundle at `source` in place of the one at `destination`;
// nullopt when it may. Both must be absolute paths without ".", ".." or empty steps, without
// control characters and without a link anywhere on the way; the source a bundle folder owned by
// `caller`; the destination an existing ".mailbundle" folder with the same bundle identifier;
// neither inside the other.
std::optional<std::string> replaceBundleProblem(const std::string& source, const std::string& destination,
                                                uid_t caller);

// The copier's work once the paths have passed: the copy goes beside the destination under a hidden
// name and takes the destination's owner when run by root; the two are then exchanged and the old
// version removed. Every entry of the source must be `caller`'s (each is opened once, relative to its
// opened folder, without following links, and copied from that descriptor) and keeps its permission
// bits, set-id bits dropped. The destination, and every folder on its way (each opened, not
// followed), must be the caller's or root's: another user's bundle or folder is never written. False
// with *why; the old version is then still in place. *refused is set when an entry is not the
// caller's or the destination another user's (*why names its path) rather than the copy failing.
bool replaceBundle(const std::string& source, const std::string& destination, uid_t caller, std::string* why = nullptr,
                   bool* refused = nullptr);

struct AuthenticatedCopyOptions {
    std::string copierPath;  // the copier beside the running update helper, never one from a download
    std::string pkexecPath = "/usr/bin/pkexec";
};

// The user's side: the paths are checked as the copier will, then the copier itself (a regular file
// that only root can change, in a folder only root can change: an administrator's password must
// not run code the user could have swapped), then pkexec runs it. False with *why when polkit is
// not installed, the authentication is dismissed or refused, or the copier refuses or fails.
bool authenticatedCopy(const std::string& source, const std::string& destination,
                       const AuthenticatedCopyOptions& options, std::string* why = nullptr);

}  // namespace softwareupdate
