#pragma once
// The advisory lock that every writer of a settings file takes (the plug-in's settings store in the
// mail process, the update helper in its own): flock on "<settings file>.lock" beside the file,
// held across read, change and atomic write, so that two processes rewriting the whole file never
// lose each other's keys. Readers take no lock: the file is only ever replaced whole.
//
// Taking it again on a thread that already holds it does nothing (a settings observer that writes
// a setting while the store writes one would otherwise wait for itself).
#include <string>

class CVSettingsFileLock {
public:
    explicit CVSettingsFileLock(const std::string& settingsPath);
    ~CVSettingsFileLock();
    CVSettingsFileLock(const CVSettingsFileLock&) = delete;
    CVSettingsFileLock& operator=(const CVSettingsFileLock&) = delete;

private:
    int fd_ = -1;
    bool nested_ = false;
};
