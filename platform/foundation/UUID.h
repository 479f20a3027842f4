#pragma once
// Random (version 4) UUIDs from the kernel's random bytes, taken in batches.
#include <string>

namespace ns {

// A new UUID as 36 characters: upper-case hexadecimal digits in groups 8-4-4-4-12.
std::string newUUIDString();

}  // namespace ns
