#pragma once
// Objects left behind on purpose: a reset that drops its pointer to a shared object while work
// queued elsewhere may still read it leaves the object alive. Handing it here keeps it reachable
// from a list that lives until the process ends, so it is plainly immortal (never freed, and not
// a leak to a leak checker). Thread safe.
namespace ns {

void keepUntilExit(const void* object);

}  // namespace ns
