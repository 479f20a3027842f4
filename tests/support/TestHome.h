#pragma once
// A fresh temporary folder as HOME for the life of the object. The HOME before it (or its absence)
// comes back and the folder is removed when the object goes.
#include <stdlib.h>

#include <string>

#include "platform/foundation/FileManager.h"
#include "tests/support/ScopedHome.h"

namespace cvtest {

class TestHome : public ScopedHome {
public:
    explicit TestHome(const std::string& prefix = "cv-home-") : ScopedHome(ns::makeTemporaryDirectory(prefix)) {}
};

// The same in a folder right under /tmp, whatever TMPDIR is: for tests whose programs put a socket
// in the home, since a socket's path holds at most 107 bytes and TMPDIR may be long.
class ShortTestHome : public ScopedHome {
public:
    explicit ShortTestHome(const std::string& prefix = "cv-home-") : ScopedHome(makeFolder(prefix)) {}

private:
    static std::string makeFolder(const std::string& prefix) {
        std::string pattern = "/tmp/" + prefix + "XXXXXX";
        return ::mkdtemp(pattern.data()) ? pattern : std::string();
    }
};

}  // namespace cvtest
