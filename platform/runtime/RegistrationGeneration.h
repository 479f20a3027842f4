#pragma once
// A number that moves on whenever a class pair is registered. Not in the host's runtime: it lets a
// cache of class look-ups by name that found nothing tell when the same look-up may now succeed.
#include <cstdint>

namespace objc {

uint64_t objc_classRegistrationGeneration();

}  // namespace objc
