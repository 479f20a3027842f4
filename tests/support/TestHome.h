#pragma once
// A fresh temporary folder as HOME for the life of the object. The HOME before it (or its absence)
// comes back and the folder is removed when the object goes.
#include <string>

#include "platform/foundation/FileManager.h"
#include "tests/support/ScopedHome.h"

namespace cvtest {

class TestHome : public ScopedHome {
public:
    explicit TestHome(const std::string& prefix = "cv-home-") : ScopedHome(ns::makeTemporaryDirectory(prefix)) {}
};

}  // namespace cvtest
