#pragma once
// Closing the last hold of a file whose name is gone frees its blocks, which on some file systems
// waits for the disk (a discard of each freed block). Writers that remove or replace many files hold
// each open across the call and hand it here: a few threads of the process close them. At most a
// bounded number wait at once (past that the caller's own thread closes the rest), so a long run
// cannot use up the process's descriptors.
#include <vector>

namespace ns {

// Takes ownership of every descriptor in fds.
void closeInBackground(std::vector<int> fds);

}  // namespace ns
