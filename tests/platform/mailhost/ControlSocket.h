#pragma once
// A client end of the host's control socket for the control channel's tests.
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <string>

namespace controltest {

// A connection to the socket at path, or -1. With readBoundSeconds, a reply that never comes fails
// the read after that long instead of hanging the test.
inline int connectTo(const std::string& path, long readBoundSeconds = 0) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        ::close(fd);
        return -1;
    }
    if (fd >= 0 && readBoundSeconds > 0) {
        const timeval bound{readBoundSeconds, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof(bound));
    }
    return fd;
}

}  // namespace controltest
