#pragma once
// What the host does with an exception that escapes a block or callback it runs for others (a
// queued block, a timer, a run-loop callback, an operation, a detached thread's body): it logs the
// exception by name (its type) and reason and goes on, where letting it escape would end the
// process.
#include <string>

namespace ns {

// Call from inside a catch block: logs the exception in flight as caught by `where`.
void logUncaughtException(const std::string& where);

}  // namespace ns
