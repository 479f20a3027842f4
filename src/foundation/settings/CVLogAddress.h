#pragma once
// An address as a log line may show it: without the user name and password it may carry. Where
// the address is no plain one (a "/", "?" or "#" inside a password ends the host part early), all
// up to its last "@" goes: the line may then name the place more vaguely, never a password.
#include <string>

std::string CVAddressWithoutCredentials(const std::string& address);
