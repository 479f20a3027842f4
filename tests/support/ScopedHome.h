#pragma once
// HOME set to a folder for the life of the object: the HOME before it (or its absence) comes back
// (unless the home lasts until the process ends) and the folder is removed when the object goes. Needs nothing of the foundation library, so that
// every test program's main can use it.
#include <stdlib.h>

#include <filesystem>
#include <optional>
#include <string>
#include <utility>

namespace cvtest {

class ScopedHome {
public:
    // An empty path (no folder could be made) leaves HOME alone.
    explicit ScopedHome(std::string path) : path_(std::move(path)) {
        if (path_.empty()) return;
        if (const char* old = getenv("HOME")) saved_ = old;
        setenv("HOME", path_.c_str(), 1);
    }
    ~ScopedHome() {
        if (path_.empty()) return;
        if (restore_) {
            if (saved_)
                setenv("HOME", saved_->c_str(), 1);
            else
                unsetenv("HOME");
        }
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    ScopedHome(const ScopedHome&) = delete;
    ScopedHome& operator=(const ScopedHome&) = delete;

    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

protected:
    // For a home that lasts until the process ends: HOME is left on the removed folder, so that
    // work still running while the process exits never writes into the home before it.
    void keepHomeSetAtEnd() { restore_ = false; }

private:
    std::string path_;
    std::optional<std::string> saved_;
    bool restore_ = true;
};

}  // namespace cvtest
