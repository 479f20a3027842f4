#pragma once
// An address as a log line, an error or a window may show it: without the user name and password
// it may carry. The credentials end at the address's last "@" after its scheme (from its start
// without a scheme: a transfer library reads "user:password@host/path" as http), however the
// password is written: percent-encoded, or with a raw "@", "/", "?" or "#" that would end the host
// part early for a parser. An "@" in the path or query then takes the host with it: the line names
// the place more vaguely, never a password.
#include <string>

namespace ns {

std::string addressWithoutCredentials(const std::string& address);
// Whether addressWithoutCredentials takes anything away.
bool addressHasCredentials(const std::string& address);

}  // namespace ns
