#pragma once
// A fresh temporary folder as HOME for the life of the object. The HOME before it (or its absence)
// comes back and the folder is removed when the object goes.
#include <stdlib.h>

#include <string>

#include "platform/foundation/FileManager.h"
#include "tests/support/ScopedHome.h"

namespace cvtest {

// A new folder "/tmp/<prefix>XXXXXX", whatever TMPDIR is ("" when none could be made).
inline std::string makeFolderUnderTmp(const std::string& prefix) {
    std::string pattern = "/tmp/" + prefix + "XXXXXX";
    return ::mkdtemp(pattern.data()) ? pattern : std::string();
}

// Made in TMPDIR while the home's path stays short enough for the host's control socket in it
// ("Library/Mail/mailhost.sock": a socket's path holds at most 107 bytes); right under /tmp where
// TMPDIR is too long for that.
class TestHome : public ScopedHome {
public:
    explicit TestHome(const std::string& prefix = "cv-home-") : ScopedHome(makeFolder(prefix)) {}

private:
    static constexpr size_t kLongestPath = 64;
    static std::string makeFolder(const std::string& prefix) {
        if (ns::temporaryDirectory().size() + 1 + prefix.size() + 6 <= kLongestPath)
            return ns::makeTemporaryDirectory(prefix);
        return makeFolderUnderTmp(prefix);
    }
};

// The same always right under /tmp: for tests whose programs put a socket deeper in the home.
class ShortTestHome : public ScopedHome {
public:
    explicit ShortTestHome(const std::string& prefix = "cv-home-") : ScopedHome(makeFolderUnderTmp(prefix)) {}
};

}  // namespace cvtest
