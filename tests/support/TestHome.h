#pragma once
// A fresh temporary folder as HOME for the life of the object. The HOME before it (or its absence)
// comes back and the folder is removed when the object goes.
#include <stdlib.h>

#include <filesystem>
#include <optional>
#include <string>

#include "platform/foundation/FileManager.h"

namespace cvtest {

class TestHome {
public:
    explicit TestHome(const std::string& prefix = "cv-home-") {
        if (const char* old = getenv("HOME")) saved_ = old;
        path_ = ns::makeTemporaryDirectory(prefix);
        setenv("HOME", path_.c_str(), 1);
    }
    ~TestHome() {
        if (saved_)
            setenv("HOME", saved_->c_str(), 1);
        else
            unsetenv("HOME");
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    TestHome(const TestHome&) = delete;
    TestHome& operator=(const TestHome&) = delete;

    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
    std::optional<std::string> saved_;
};

}  // namespace cvtest
