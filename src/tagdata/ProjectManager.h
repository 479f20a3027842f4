#pragma once
// ProjectManager: the project vocabulary — the ordered list of project entries
// ({"title", "preferred", "color"} and whatever further keys the preference pane stored) from which
// users pick the one project a message carries; the projects other task applications keep
// (OmniFocus, Things, The Hit List), read from the files the helper application writes; and the
// project pop-up menu.
//
// The list is kept in "CorvaneProjects.plist" in the support folder, with a ".backup" beside it, a
// settings-sync copy and a sync-backup copy. It is read and replaced as a whole: callers always get
// a whole array, and an entry is never changed in place (a change replaces the list with a copy).
// After the first load every replacement posts "CVProjectListWasModified" ({"projectArray": the
// list}) on the replacing thread and, unless file writes are suspended, queues a write of the files
// on the host's worker thread.
//
// One instance serves the process; making it loads the list on a high-priority background queue,
// after which initializationComplete() turns true. The first load announces and writes nothing.
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/Color.h"
#include "platform/foundation/Value.h"
#include "src/foundation/CVCompletionFlag.h"

// The icons and menus are built by src/tagdata/ui; the list itself needs no interface code.
namespace appkit {
class AttributedString;
class Image;
class Menu;
}  // namespace appkit
namespace objc {
class Object;
}

inline constexpr const char* kCVProjectListWasModified = "CVProjectListWasModified";
inline constexpr const char* kCVProjectArrayKey = "projectArray";
inline constexpr const char* kCVProjectListFileName = "CorvaneProjects.plist";
inline constexpr const char* kCVOmniFocusProjectsFileName = "OmniFocusProjects.plist";
inline constexpr const char* kCVThingsProjectsFileName = "ThingsProjects.plist";
inline constexpr const char* kCVHitListProjectsFileName = "HitListProjects.plist";

// Tags of the fixed items of the project menu; project items carry 0.
inline constexpr int64_t kCVProjectMenuNoneTag = -1;
inline constexpr int64_t kCVProjectMenuOtherTag = 2;

class ProjectManager {
public:
    static ProjectManager& sharedInstance();
    // Called by settings synchronisation after a pull replaced the settings-sync copy.
    static void cvSettingsFileWasUpdated();

    bool initializationComplete() const { return initialization_.isSet(); }
    // Runs the action once the first load has finished (at once when it has), on the loading thread.
    void whenInitialized(std::function<void()> action) { initialization_.whenSet(std::move(action)); }
    void setInitializationComplete(bool done) { initialization_.set(done); }
    // Waits (bounded) until the first load finished.
    bool waitForInitialization(double timeoutSeconds = 30) const;
    bool suspendFileWrites() const { return suspendFileWrites_.load(); }
    void setSuspendFileWrites(bool suspend) { suspendFileWrites_.store(suspend); }

    // ---- The list ----
    // The list; empty when there is none.
    ns::Array allProjects() const;
    // Whether a list was read at all (a load that found no copy leaves none).
    bool hasProjectList() const;
    // Replaces the list (nullopt = none); after the first load this starts change propagation, also
    // when the new list equals the old one.
    void setAllProjects(std::optional<ns::Array> projects);
    ns::Array filteredProjects() const;
    // The "title" of every entry that has one, in list order ("preferred" is not looked at).
    std::vector<std::string> preferredProjects() const;
    // Marks the entries titled exactly so as preferred, or appends {"title": title}; either way the
    // list is replaced by a changed copy.
    void addPreferredProject(const std::string& title);
    // Removes every entry titled exactly so; nothing happens when there is none.
    void removePreferredProject(const std::string& title);

    // ---- Colours ----
    // The colour of the first entry titled exactly so (its "color" text; white counts as none),
    // cached under the title. Empty title: none.
    std::optional<ns::Color> colorForProject(const std::string& title);
    // With a colour: every entry whose title equals case-insensitively gets its colour text, and the
    // colour is cached under the title as written. Without one: the title caches "no colour".
    void setColor(const std::optional<ns::Color>& color, const std::string& title);
    // Forgets cached colours (what the system's memory pressure may do at any time).
    void evictColorCache();

    // ---- Sidebar icons (src/tagdata/ui, which keeps them) ----
    // The bundle image "MailboxListTag" tinted with the project's colour, cached under the title; a
    // title cached as "no colour" answers the plain bundle image. nullptr when the image is missing.
    // Setting a colour redraws the title's icon, or caches it as "no colour".
    std::shared_ptr<appkit::Image> listTagIconForProject(const std::string& title);
    // A new copy of "MailboxListTag" whose tag face (x 6, y 5, 8 × 6.5 from the lower-left) is
    // filled with the project's colour, or white when it has none.
    std::shared_ptr<appkit::Image> generateListTagIconForProject(const std::string& title);
    // Forgets cached icons (as memory pressure may).
    void evictListTagIconCache();

    // ---- Drag reorder in the preference pane ----
    void projectsWillReorder();
    void projectsDidReorder();

    // ---- Files ----
    void synchronouslyWriteProjectsToDiskAndSync(bool push);
    void synchronouslyWriteProjectsToDisk() { synchronouslyWriteProjectsToDiskAndSync(true); }
    void readProjectsFromDisk();
    static std::optional<std::string> localFilePath();
    static std::optional<std::string> syncFilePath();
    static std::optional<std::string> syncBackupFilePath();

    // ---- External projects ----
    void _fetchOmniFocusProjects();
    void _fetchThingsProjects();
    void _fetchHitListProjects();
    // Rereads all three, OmniFocus, Things, The Hit List.
    void cacheExternalProjects();
    // The lists as last read.
    std::vector<std::string> omniFocusProjects() const;
    std::vector<std::string> thingsProjects() const;
    std::vector<std::string> hitListProjects() const;
    // Reread that one list on the shared manager, then answer it.
    static std::vector<std::string> rereadOmniFocusProjects();
    static std::vector<std::string> rereadThingsProjects();
    static std::vector<std::string> rereadHitListProjects();
    // Makes the next menu build reread the external lists.
    void externalProjectsDidChange();
    double projectMenuLastCacheDate() const;
    void setProjectMenuLastCacheDate(double secondsSince1970);
    std::vector<std::string> projectCacheForMenu() const;

    // ---- Menus ----
    // Each appends, when the menu is given and the list as last read is not empty, a separator, a
    // disabled header (action "dead:") and one item per non-empty name with the action (no target).
    void addOmniFocusProjectsToMenu(const std::shared_ptr<appkit::Menu>& menu, const std::string& action);
    void addThingsProjectsToMenu(const std::shared_ptr<appkit::Menu>& menu, const std::string& action);
    void addHitListProjectsToMenu(const std::shared_ptr<appkit::Menu>& menu, const std::string& action);
    void addCalendarNamesToMenu(const std::shared_ptr<appkit::Menu>&, const std::string&) {}
    // The project pop-up menu: an unknown current project and a separator, "None" (tag -1),
    // optionally "Other..." (tag 2, action "setOtherProject:"), a separator when there are projects,
    // the projects with colour swatches ("-" is a separator), optionally the external sections.
    std::shared_ptr<appkit::Menu> projectMenuIncludingExternalProjects(bool includeExternal, bool includeOther,
                                                                       const std::string& currentProject);
    // The project's round swatch (white when it has no colour) followed by the title in the menu font
    // of size 10, left aligned and truncated at the tail.
    static appkit::AttributedString swatchedTitleForProject(const std::string& title);
    // The action of the disabled section headers.
    void dead(objc::Object*) {}
    std::shared_ptr<appkit::Menu> projectMenu() const;
    void expungeProjectMenuCache();

    ProjectManager(const ProjectManager&) = delete;
    ProjectManager& operator=(const ProjectManager&) = delete;

private:
    ProjectManager();
    using List = std::shared_ptr<const ns::Array>;
    List list() const;
    void listDidChange(const List& list);
    void queueFileWrite();
    void readExternalList(const char* settingKey, const char* fileName,
                          std::vector<std::string> ProjectManager::*field);
    void addSection(const std::shared_ptr<appkit::Menu>& menu, const std::string& action,
                    const std::vector<std::string>& names, const char* headerKey);

    mutable std::mutex lock_;  // guards every field below
    List allProjects_;
    std::map<std::string, std::optional<ns::Color>> colorCache_;  // nullopt = the no-colour marker
    std::vector<std::string> omniFocusProjects_, thingsProjects_, hitListProjects_;
    std::vector<std::string> projectCacheForMenu_;
    double projectMenuLastCacheDate_ = 0;
    std::shared_ptr<appkit::Menu> projectMenu_;

    std::atomic<bool> suspendFileWrites_{false};
    std::atomic<bool> observing_{false};
    CVCompletionFlag initialization_;
};
