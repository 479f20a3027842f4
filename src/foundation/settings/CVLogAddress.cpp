#include "src/foundation/settings/CVLogAddress.h"

#include <algorithm>

std::string CVAddressWithoutCredentials(const std::string& address) {
    const size_t scheme = address.find("://");
    const size_t start = scheme == std::string::npos ? 0 : scheme + 3;  // without one, curl reads http
    const size_t hostEnd = std::min(address.find_first_of("/?#", start), address.size());
    // The check for an empty host part keeps hostEnd - 1 from wrapping below zero.
    size_t at = hostEnd == start ? std::string::npos : address.rfind('@', hostEnd - 1);
    if (at == std::string::npos || at < start) at = address.rfind('@');
    if (at == std::string::npos || at < start) return address;
    return address.substr(0, start) + address.substr(at + 1);
}
