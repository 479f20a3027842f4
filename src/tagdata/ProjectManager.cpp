/*
 * Keeps the list of project entries in memory, announces its replacements and mirrors it to the
 * local and settings-sync files. Edits copy the current array, change the copy and pass it to
 * setAllProjects, which swaps it in under the lock, then posts the notice and queues a file write.
 * Reading goes the other way: readProjectsFromDisk picks the first usable copy, decides whether
 * writes are allowed, and installs the result through the same setter. Colours are looked up in
 * the list and cached by title. The mutex is not recursive, so code holding it must not call
 * allProjects or setAllProjects.
 */
#include "src/tagdata/ProjectManager.h"

#include <algorithm>

#include "platform/foundation/Dispatch.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/foundation/PropertyList.h"
#include "platform/foundation/StringCompare.h"
#include "src/foundation/settings/CVColorUtilities.h"
#include "src/foundation/settings/CVDefaults.h"
#include "src/foundation/settings/CVPluginBundle.h"
#include "src/tagdata/CVListFileCopies.h"
#include "src/tagdata/CVSettingSyncPush.h"
#include "src/tagdata/CVTagDataInterface.h"

namespace {

using CVListFileCopies::readArray;

// The comparison is exact and includes alpha, so a half-transparent white does not count as white.
bool isWhite(const ns::Color& c) {
    return c.redComponent() == 1.0 && c.greenComponent() == 1.0 && c.blueComponent() == 1.0 &&
           c.alphaComponent() == 1.0;
}

}  // namespace

// The instance is never deleted, so the blocks that capture this on background queues can't
// outlive it.
ProjectManager& ProjectManager::sharedInstance() {
    static ProjectManager* instance = new ProjectManager();
    return *instance;
}

void ProjectManager::cvSettingsFileWasUpdated() { sharedInstance().readProjectsFromDisk(); }

ProjectManager::ProjectManager() {
    // The order matters: while observing_ is still false the first load neither posts a notice nor
    // queues a write of what was just read. The completion flag is set last, so whoever waited on
    // it finds the list installed and changes being announced.
    ns::DispatchQueue::global(ns::DispatchPriority::High)->async([this] {
        readProjectsFromDisk();
        observing_.store(true);
        initialization_.set();
    });
}

bool ProjectManager::waitForInitialization(double timeoutSeconds) const {
    return initialization_.waitFor(timeoutSeconds);
}

// ---------------------------------------------------------------------------------------------
// The list and its change propagation

ProjectManager::List ProjectManager::list() const {
    // Only the shared pointer is copied under the lock. The array behind it is const and gets
    // replaced, not edited, so a reader can go on using an old list after a swap.
    std::lock_guard<std::mutex> guard(lock_);
    return allProjects_;
}

// A missing list and an empty one look the same here; hasProjectList tells them apart.
ns::Array ProjectManager::allProjects() const {
    const List l = list();
    return l ? *l : ns::Array{};
}

bool ProjectManager::hasProjectList() const { return list() != nullptr; }

void ProjectManager::setAllProjects(std::optional<ns::Array> projects) {
    List replacement = projects ? std::make_shared<const ns::Array>(std::move(*projects)) : nullptr;
    {
        std::lock_guard<std::mutex> guard(lock_);
        allProjects_ = replacement;
    }
    // Called after the lock is released, because an observer that reads the list would otherwise
    // block on the same mutex.
    if (observing_.load()) listDidChange(replacement);
}

void ProjectManager::listDidChange(const List& list) {
    ns::Dictionary userInfo;
    userInfo[kCVProjectArrayKey] = list ? ns::Value(*list) : ns::Value();
    ns::NotificationCenter::defaultCenter().post(kCVProjectListWasModified, ns::Value(), userInfo);
    // Suspension holds back only the file write; the notice has already been posted.
    if (!suspendFileWrites_.load()) queueFileWrite();
}

void ProjectManager::queueFileWrite() {
    // Each change queues its own write; the worker thread runs them one after another.
    CVListFileCopies::queueWrite("synchronouslyWriteProjectsToDisk", CVPluginLocalizedString("SAVING_PROJECTS_TO_DISK"),
                                 [this] { synchronouslyWriteProjectsToDisk(); });
}

ns::Array ProjectManager::filteredProjects() const { return allProjects(); }

// Being in the list with a string title is enough to be returned; the "preferred" key is not
// consulted.
std::vector<std::string> ProjectManager::preferredProjects() const {
    std::vector<std::string> titles;
    for (const auto& entry : allProjects()) {
        const ns::Value title = entry["title"];
        if (title.isString()) titles.push_back(title.asString());
    }
    return titles;
}

void ProjectManager::addPreferredProject(const std::string& title) {
    // A changed copy replaces the list: entries other threads hold stay as they were, and the change
    // reaches the file like every other one.
    ns::Array projects = allProjects();
    bool found = false;
    for (auto& entry : projects) {
        // The title must match exactly, case included, and the loop runs on, so duplicates are all
        // marked. Adding "Work" to a list holding only "work" appends a second entry.
        if (!entry.isDictionary() || entry["title"] != ns::Value(title)) continue;
        ns::Dictionary changed = entry.asDictionary();
        changed["preferred"] = true;
        entry = ns::Value(std::move(changed));
        found = true;
    }
    if (!found) projects.push_back(ns::Value(ns::Dictionary{{"title", title}}));
    setAllProjects(std::move(projects));
}

void ProjectManager::removePreferredProject(const std::string& title) {
    ns::Array projects = allProjects();
    const auto before = projects.size();
    projects.erase(std::remove_if(projects.begin(), projects.end(),
                                  [&](const ns::Value& entry) { return entry["title"] == ns::Value(title); }),
                   projects.end());
    // All entries with the title are gone by now. If there were none, the size is unchanged and
    // neither a notice nor a write follows.
    if (projects.size() != before) setAllProjects(std::move(projects));
}

// ---------------------------------------------------------------------------------------------
// Colours

std::optional<ns::Color> ProjectManager::colorForProject(const std::string& title) {
    if (title.empty()) return std::nullopt;
    {
        std::lock_guard<std::mutex> guard(lock_);
        const auto cached = colorCache_.find(title);
        // A cached nullopt is an answer too: it means the title is known to have no colour, and it
        // spares another scan of the list.
        if (cached != colorCache_.end()) return cached->second;
    }
    std::optional<ns::Color> color;
    // The scan runs without the lock, since allProjects takes it. The first entry with the exact
    // title decides, even when it holds no colour string.
    for (const auto& entry : allProjects()) {
        if (entry["title"] != ns::Value(title)) continue;
        const ns::Value text = entry["color"];
        if (text.isString()) color = colorFromCVColorString(text.asString());
        break;
    }
    // White in the list is reported as no colour, and that result is what gets cached.
    if (color && isWhite(*color)) color.reset();
    std::lock_guard<std::mutex> guard(lock_);
    colorCache_[title] = color;
    return color;
}

void ProjectManager::setColor(const std::optional<ns::Color>& color, const std::string& title) {
    if (title.empty()) return;
    if (!color) {
        {
            std::lock_guard<std::mutex> guard(lock_);
            colorCache_[title] = std::nullopt;
        }
        if (const auto& colorWasSet = CVTagDataInterfaceSlot().get()->projectColorWasSet) colorWasSet(*this, title);
        return;
    }
    ns::Array projects = allProjects();
    bool changed = false;
    const std::string text = RGBAstringRepresentation(*color);
    // Titles are compared without regard to case and the loop does not stop at a match, so setting
    // "work" also colours an entry titled "Work" and any duplicates.
    for (size_t i = projects.size(); i-- > 0;) {
        const ns::Value entryTitle = projects[i]["title"];
        if (!entryTitle.isString() || ns::compareCaseInsensitive(entryTitle.asString(), title) != 0) continue;
        ns::Dictionary entry = projects[i].asDictionary();
        entry["color"] = text;
        projects[i] = ns::Value(std::move(entry));
        changed = true;
    }
    // setAllProjects locks for itself, so the guard for the menu cache is taken only after it
    // returns. With no matching entry the list stays as it is and nobody is notified of a list
    // change.
    if (changed) {
        setAllProjects(std::move(projects));
        std::lock_guard<std::mutex> guard(lock_);
        projectCacheForMenu_.clear();
    }
    {
        std::lock_guard<std::mutex> guard(lock_);
        colorCache_[title] = color;
    }
    // Told after the colour is cached, so the icon takes the colour just set.
    if (const auto& colorWasSet = CVTagDataInterfaceSlot().get()->projectColorWasSet) colorWasSet(*this, title);
}

// After this, the next colorForProject call for a title reads the list again; replacing the list
// does not empty this cache by itself.
void ProjectManager::evictColorCache() {
    std::lock_guard<std::mutex> guard(lock_);
    colorCache_.clear();
}

// Pairs with projectsDidReorder. Five list changes made between the two calls post five notices
// but lead to one file write, queued at the end.
void ProjectManager::projectsWillReorder() { setSuspendFileWrites(true); }

void ProjectManager::projectsDidReorder() {
    setSuspendFileWrites(false);
    queueFileWrite();
}

// ---------------------------------------------------------------------------------------------
// Files

std::optional<std::string> ProjectManager::localFilePath() {
    return CVListFileCopies::localPath(kCVProjectListFileName);
}
std::optional<std::string> ProjectManager::syncFilePath() { return CVListFileCopies::syncPath(kCVProjectListFileName); }
std::optional<std::string> ProjectManager::syncBackupFilePath() {
    return CVListFileCopies::syncBackupPath(kCVProjectListFileName);
}

void ProjectManager::synchronouslyWriteProjectsToDiskAndSync(bool push) {
    const auto local = localFilePath();
    // Writes are held when readProjectsFromDisk met a copy it could not read, so that copy is not
    // overwritten by a fallback list.
    if (!local || CVListFileCopies::writesHeld(kCVProjectListFileName)) return;
    CVListFileCopies::refreshBackup(*local);
    const ns::Value projects(allProjects());
    const auto onDisk = readArray(local);
    // An unchanged list ends here, before the sync copies and the push. The last test matters when
    // no list is set: allProjects then gives an empty array, which would equal an empty file, yet
    // the write still goes ahead.
    if (onDisk && ns::Value(*onDisk) == projects && hasProjectList()) return;

    ns::writePropertyListFile(*local, projects);
    if (const auto sync = syncFilePath()) ns::writePropertyListFile(*sync, projects);
    // The push is requested only after the sync file has been given the new list.
    if (push) CVSettingSyncPushFiles({"projects"}, CVListFileCopies::logPushFinished);
    if (const auto syncBackup = syncBackupFilePath()) ns::writePropertyListFile(*syncBackup, projects);
}

void ProjectManager::readProjectsFromDisk() {
    const std::optional<std::string> synced = syncFilePath();
    CVListFileCopies::CopyRead syncRead = CVListFileCopies::readCopy(synced);
    std::optional<ns::Array> projects = std::move(syncRead.list);
    std::string from = "the project list " + synced.value_or(kCVProjectListFileName);
    std::string unreadable;
    // Reached when the sync copy gave no list. If it was present but unreadable, a usable local
    // list lets it be set aside and writes stay allowed. With no local list, or if setting aside
    // fails, its message joins unreadable and writes are held.
    if (!projects) {
        const std::optional<std::string> local = localFilePath();
        projects = CVListFileCopies::readLocalOrBackup(local, &unreadable);
        from = "the project list " + local.value_or(kCVProjectListFileName);
        // A settings-sync copy that is there unread is never written over either.
        if (!syncRead.unreadable.empty() &&
            (!projects || !CVListFileCopies::setAsideUnreadable(*synced, syncRead.unreadable)))
            unreadable += (unreadable.empty() ? "" : "; ") + syncRead.unreadable;
    }
    // Each read decides this afresh, so a later good read lifts an earlier hold. It has to precede
    // setAllProjects, whose queued write checks the hold.
    if (unreadable.empty())
        CVListFileCopies::releaseWrites(kCVProjectListFileName);
    else
        CVListFileCopies::holdWrites(kCVProjectListFileName, unreadable);
    if (!projects) {
        projects = CVListFileCopies::readInitialList("InitialProjects");
        from = "the initial project list";
    }
    // A list edited by hand takes the names a script's set takes (with a log line for each left out).
    if (projects) projects = CVListFileCopies::entriesWithNamedTitles(*projects, from, "project");
    // On a later read this announces the list and queues a write, which ends early if the local
    // file already matches. If no source gave a list, nullopt is stored and hasProjectList turns
    // false.
    setAllProjects(std::move(projects));
}

std::shared_ptr<appkit::Menu> ProjectManager::projectMenu() const {
    std::lock_guard<std::mutex> guard(lock_);
    return projectMenu_;
}

// Drops only the manager's own reference; a caller that got the menu from projectMenu keeps it
// alive, and projectMenu returns null until a menu is stored again.
void ProjectManager::expungeProjectMenuCache() {
    std::lock_guard<std::mutex> guard(lock_);
    projectMenu_.reset();
}
