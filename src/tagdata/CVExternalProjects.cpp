// The projects of other task applications, read from the lists the helper application writes into
// the external-projects folder, each only while its setting is on.
#include "platform/foundation/FileManager.h"
#include "platform/foundation/PropertyList.h"
#include "src/foundation/settings/CVDefaults.h"
#include "src/foundation/settings/CVLogger.h"
#include "src/foundation/settings/CVPaths.h"
#include "src/tagdata/ProjectManager.h"

// Replaces the list that `field` points to, whatever happens: with the setting off, or the file
// missing or not an array, the list becomes empty instead of keeping its former names. Array
// entries that are not strings are skipped.
void ProjectManager::readExternalList(const char* settingKey, const char* fileName,
                                      std::vector<std::string> ProjectManager::*field) {
    std::vector<std::string> names;
    // Worked out before the setting is looked at, because the log line below names the path even
    // when nothing was read.
    const std::string path = ns::appendPathComponent(CVexternalProjectPathCreateIfNeeded(), fileName);
    if (CVDefaults::sharedDefaults().boolForKey(settingKey)) {
        const auto file = ns::readPropertyListFile(path);
        if (file && file->isArray())
            for (const auto& name : file->asArray())
                if (name.isString()) names.push_back(name.asString());
    }
    if (field == &ProjectManager::thingsProjects_)
        CVLog("logExternalProjects", "read %ld projects from %s", static_cast<long>(names.size()), path.c_str());
    // Taken only once the file has been read, so that the accessors wait for a move and not for
    // the disk. The caller must not already hold lock_.
    std::lock_guard<std::mutex> guard(lock_);
    this->*field = std::move(names);
}

void ProjectManager::_fetchOmniFocusProjects() {
    CVLog("logExternalProjects", "addOmniFocusProjectsToMenu");
    readExternalList("showOmniFocusProjects", kCVOmniFocusProjectsFileName, &ProjectManager::omniFocusProjects_);
}

void ProjectManager::_fetchThingsProjects() {
    CVLog("logExternalProjects", "addThingsProject");
    readExternalList("showThingsProjects", kCVThingsProjectsFileName, &ProjectManager::thingsProjects_);
}

void ProjectManager::_fetchHitListProjects() {
    CVLog("logExternalProjects", "hitListProjects");
    readExternalList("showHitListProjects", kCVHitListProjectsFileName, &ProjectManager::hitListProjects_);
}

// Each fetch locks for its own list only, so a reader on another thread may see a new OmniFocus
// list beside the earlier Things one.
void ProjectManager::cacheExternalProjects() {
    _fetchOmniFocusProjects();
    _fetchThingsProjects();
    _fetchHitListProjects();
}

// Answers a copy made under the lock, so the caller can walk it while a fetch replaces the member.
std::vector<std::string> ProjectManager::omniFocusProjects() const {
    std::lock_guard<std::mutex> guard(lock_);
    return omniFocusProjects_;
}
std::vector<std::string> ProjectManager::thingsProjects() const {
    std::lock_guard<std::mutex> guard(lock_);
    return thingsProjects_;
}
std::vector<std::string> ProjectManager::hitListProjects() const {
    std::lock_guard<std::mutex> guard(lock_);
    return hitListProjects_;
}

// Reads the file again on each call and stores the result in the shared instance, so later calls
// of omniFocusProjects() see it too. Fetch and copy lock separately; a fetch on another thread in
// between decides what is answered.
std::vector<std::string> ProjectManager::rereadOmniFocusProjects() {
    auto& manager = sharedInstance();
    manager._fetchOmniFocusProjects();
    return manager.omniFocusProjects();
}
std::vector<std::string> ProjectManager::rereadThingsProjects() {
    CVLog("logExternalProjects", "+[ProjectManager thingsProjects]");
    auto& manager = sharedInstance();
    manager._fetchThingsProjects();
    return manager.thingsProjects();
}
std::vector<std::string> ProjectManager::rereadHitListProjects() {
    auto& manager = sharedInstance();
    manager._fetchHitListProjects();
    return manager.hitListProjects();
}

// Resets only the date; the cached menu entries and the three project lists stay as they are until
// something replaces them.
void ProjectManager::externalProjectsDidChange() { setProjectMenuLastCacheDate(0); }

double ProjectManager::projectMenuLastCacheDate() const {
    std::lock_guard<std::mutex> guard(lock_);
    return projectMenuLastCacheDate_;
}
void ProjectManager::setProjectMenuLastCacheDate(double secondsSince1970) {
    std::lock_guard<std::mutex> guard(lock_);
    projectMenuLastCacheDate_ = secondsSince1970;
}
std::vector<std::string> ProjectManager::projectCacheForMenu() const {
    std::lock_guard<std::mutex> guard(lock_);
    return projectCacheForMenu_;
}
