#pragma once
// Whether a socket address is a loopback one (127.0.0.0/8, ::1): where a peer may be spoken to in
// plain text, as nothing sent there leaves the machine.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace ns {

inline bool isLoopbackAddress(const sockaddr* address) {
    if (!address) return false;
    if (address->sa_family == AF_INET)
        return (ntohl(reinterpret_cast<const sockaddr_in*>(address)->sin_addr.s_addr) >> 24) == 127;
    if (address->sa_family == AF_INET6)
        return IN6_IS_ADDR_LOOPBACK(&reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr);
    return false;
}

}  // namespace ns
