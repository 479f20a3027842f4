#pragma once
// Whether the file system of a folder takes user extended attributes, probed with the system call
// itself on a scratch file (not with the code under test, whose failure must fail its test). Only
// "not supported" counts as no; any other error is the test's to report.
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <fcntl.h>
#include <string>

namespace cvtest {

inline bool userXattrsUnsupportedIn(const std::string& folder) {
    const std::string probe = folder + "/.cv-xattr-probe";
    const int fd = ::open(probe.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    ::close(fd);
    const bool unsupported = ::setxattr(probe.c_str(), "user.cv-probe", "1", 1, 0) != 0 && errno == ENOTSUP;
    ::unlink(probe.c_str());
    return unsupported;
}

}  // namespace cvtest
