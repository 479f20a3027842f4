/*
 * Cuts the user name and password out of an address by plain string search. One helper finds where
 * the credentials end, and both public functions go by its answer.
 */
#include "platform/foundation/AddressCredentials.h"

namespace ns {

namespace {

// Where the text after the credentials begins; npos when the address carries none.
size_t afterCredentials(const std::string& address) {
    const size_t scheme = address.find("://");
    const size_t start = scheme == std::string::npos ? 0 : scheme + 3;
    const size_t at = address.rfind('@');
    return at == std::string::npos || at < start ? std::string::npos : at + 1;
}

}  // namespace

std::string addressWithoutCredentials(const std::string& address) {
    const size_t after = afterCredentials(address);
    if (after == std::string::npos) return address;
    const size_t scheme = address.find("://");
    return address.substr(0, scheme == std::string::npos ? 0 : scheme + 3) + address.substr(after);
}

bool addressHasCredentials(const std::string& address) { return afterCredentials(address) != std::string::npos; }

}  // namespace ns
