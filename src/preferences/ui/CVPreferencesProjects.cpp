// The project list's actions of the preference pane.
#include <algorithm>
#include <set>

#include "platform/foundation/FileReading.h"
#include "platform/foundation/PropertyList.h"
#include "platform/foundation/StringCompare.h"
#include "src/foundation/settings/CVColorUtilities.h"
#include "src/foundation/settings/CVLogger.h"
#include "src/foundation/settings/CVPluginBundle.h"
#include "src/preferences/ui/CVPreferencesController.h"
#include "src/preferences/ui/CVPreferencesServices.h"
#include "src/tagdata/ProjectManager.h"

namespace {

// Fetched anew through the shared instance at each use, so the pane and the other users of the
// manager work on one and the same list.
ProjectManager& projects() { return ProjectManager::sharedInstance(); }

std::string titleOf(const ns::Value& entry) { return entry["title"].stringValue(); }

void postReorder(bool will) {
    // Callers post a pair: true just before the array controller's content is replaced and false
    // right after it.
    ns::NotificationCenter::defaultCenter().post(will ? kCVProjectsWillReorder : kCVProjectsDidReorder);
}

// One title a line; empty lines (a final newline among them) are no titles.
std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> out;
    size_t start = 0;
    // The test is <= so that a text ending in a newline still gets its last, empty piece looked at
    // and dropped. "A\r\n\nB" gives "A" and "B".
    while (start <= text.size()) {
        size_t end = text.find('\n', start);
        // A last line without a newline ends at the text's end; start then becomes size + 1 and
        // the loop stops.
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(start, end - start);
        // The carriage return goes before the empty test, so a blank line in a file with \r\n
        // endings is not taken for a title.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (!line.empty()) out.push_back(line);
        start = end + 1;
    }
    return out;
}

}  // namespace

ns::Array CVPreferencesController::managedProjects() const { return projects().allProjects(); }

void CVPreferencesController::setManagedProjects(const ns::Array& list) {
    ns::Array fixed = list;
    // The caller's list stays as it was; a dictionary without a title gets an empty one in the
    // copy, and entries that are no dictionaries pass unchanged.
    for (auto& entry : fixed)
        if (auto* d = entry.mutableDictionary(); d && !d->count("title")) (*d)["title"] = ns::Value("");
    projects().setAllProjects(fixed);
}

void CVPreferencesController::setTypesOfProjectsToShow(int64_t types) {
    typesOfProjectsToShow_ = types;
    // The filter is rebuilt from the value just stored, so the assignment above has to come first.
    // Without an array controller only the number is kept.
    if (projectArrayController) projectArrayController->setFilterPredicate(projectTypePredicate());
}

std::optional<appkit::FilterPredicate> CVPreferencesController::projectTypePredicate() const {
    // Type 1 keeps the entries whose "preferred" equals 1 and type 2 those with a "count" of 10 or
    // more, so a count of 9 is hidden; any other number means no predicate.
    if (typesOfProjectsToShow_ == 1) return appkit::FilterPredicate::make("%K == 1", "preferred");
    if (typesOfProjectsToShow_ == 2) return appkit::FilterPredicate::make("%K >= 10", "count");
    return std::nullopt;
}

void CVPreferencesController::addProject() {
    if (!projectArrayController) return;
    const std::string base = CVPluginLocalizedString("New Project");
    // The comparison is exact: "new project" does not stop "New Project" from being used.
    auto taken = [&](const std::string& title) {
        for (size_t i = 0; i < projectArrayController->arrangedCount(); ++i)
            if (titleOf(projectArrayController->arrangedObjectAt(i)) == title) return true;
        return false;
    };
    std::string title = base;
    // With "New Project" and "New Project 1" both taken, the loop stops at n = 2 and the title
    // becomes "New Project 2".
    for (long n = 1; taken(title); ++n) title = base + " " + std::to_string(n);
    projectArrayController->addObject(ns::Value(ns::Dictionary{{"title", ns::Value(title)}}));
    const size_t row = projectArrayController->arrangedCount() - 1;
    projectArrayController->setSelectionIndexes({row});
    if (projectsTable) {
        // The table has to load the added row before that row can be selected in it.
        projectsTable->reloadData();
        projectsTable->selectRowIndexes({static_cast<long>(row)}, false);
    }
    if (projectsManager) projectsManager->updateColorPanel();
}

void CVPreferencesController::removeProject() {
    if (!projectArrayController) return;
    // Held as a copy, because the indexes are needed again after the objects are gone.
    const auto selection = projectArrayController->selectionIndexes();
    if (selection.empty()) return;
    projectArrayController->removeObjectsAtArrangedObjectIndexes(selection);
    // Finds where the entry after the last removed one has moved to. Removing rows 2 and 4 of six
    // gives 4 - 2 + 1 = 3, and row 3 now holds what was row 5.
    const long row = static_cast<long>(*selection.rbegin()) - static_cast<long>(selection.size()) + 1;
    if (row >= 0) projectArrayController->setSelectionIndexes({static_cast<size_t>(row)});
    if (projectsTable) {
        projectsTable->reloadData();
        // When the last row was removed the result is one past the end: removing row 4 of five
        // gives 4 while four rows are left, so the table selects nothing.
        if (row >= 0 && row < projectsTable->rowCount()) projectsTable->selectRowIndexes({row}, false);
    }
}

void CVPreferencesController::sortProjects() {
    if (!projectArrayController) return;
    // The descriptor has to be set first, since the list stored below is taken from the
    // controller's arranged order.
    projectArrayController->setSortDescriptors({appkit::SortDescriptor{"title", true, true}});
    ++managedProjectsChanges;
    setManagedProjects(projectArrayController->arrangedObjects());
}

void CVPreferencesController::updateProjectInRow(long row, const appkit::Color& color) {
    if (!projectArrayController || row < 0 || static_cast<size_t>(row) >= projectArrayController->arrangedCount())
        return;
    // The entry is changed outside the controller and then put back with replaceArrangedObject.
    // The manager is told separately, by title, because it keeps its own colour for a project.
    ns::Value entry = projectArrayController->arrangedObjectAt(static_cast<size_t>(row));
    if (auto* d = entry.mutableDictionary()) (*d)["color"] = ns::Value(RGBAstringRepresentation(color));
    projectArrayController->replaceArrangedObject(static_cast<size_t>(row), entry);
    projects().setColor(color, titleOf(entry));
}

bool CVPreferencesController::exportProjectsToFile(const std::string& path) {
    if (!projectArrayController) return false;
    // Whole entries are written, not titles alone, so importProjectsFromFile can take the file
    // back through its property-list branch.
    return ns::writePropertyListFile(path, ns::Value(projectArrayController->arrangedObjects()));
}

// Takes either a property list with an array of entries or plain text with one title a line. False
// means there was no array controller or the file could not be read; a file that held nothing to
// import still returns true.
bool CVPreferencesController::importProjectsFromFile(const std::string& path, bool replace) {
    if (!projectArrayController) return false;
    ns::ReadOptions options;
    options.maxBytes = ns::ReadLimit::kPropertyList;
    auto bytes = ns::readRegularFile(path, options);
    if (!bytes) {
        CVLogAlways("Could Not read file at %s", ("file://" + path).c_str());
        return false;
    }
    // The titles are gathered in lower case before anything is added, so an entry "work" in the
    // file is skipped when the list already has "Work".
    std::set<std::string> before;
    for (size_t i = 0; i < projectArrayController->arrangedCount(); ++i)
        before.insert(ns::toLower(titleOf(projectArrayController->arrangedObjectAt(i))));
    ns::Array entries;
    auto plist = ns::propertyListFromData(std::string_view(*bytes));
    if (plist && plist->isArray()) {
        // The check returns before the replace branch, so an empty or foreign array leaves the
        // present list alone even when replacing was asked for.
        const ns::Array& array = plist->asArray();
        // Only an array of project entries is a project list; any other array imports nothing.
        if (array.empty() || !array.front().isDictionary() || array.front()["title"].isNull()) return true;
        for (const auto& e : array)
            if (e.isDictionary()) entries.push_back(e);
    } else {
        for (const auto& line : linesOf(*bytes)) entries.emplace_back(ns::Dictionary{{"title", ns::Value(line)}});
    }
    if (replace) {
        postReorder(true);
        projectArrayController->setContent(entries);
        postReorder(false);
        // The store gets the entries through the setter, which supplies missing titles.
        setManagedProjects(entries);
    } else {
        for (const auto& e : entries)
            if (!before.count(ns::toLower(titleOf(e)))) projectArrayController->addObject(e);
    }
    return true;
}

void CVPreferencesController::collectProjects() {
    auto databaseProjects = CVPreferencesServicesSlot().get()->databaseProjects;
    std::vector<std::string> found = databaseProjects ? databaseProjects() : std::vector<std::string>{};
    // Titles new to the list are appended in this order, without regard to case; equal ones keep
    // the order the database gave them.
    std::stable_sort(found.begin(), found.end(),
                     [](const std::string& a, const std::string& b) { return ns::compareCaseInsensitive(a, b) < 0; });
    ns::Array list = projects().allProjects();
    std::set<std::string> titles;
    // Upper-cased titles serve as keys. With "Work" stored, a found "WORK" fails to insert and
    // only a new title such as "Home" is appended; stored entries keep their place and their other
    // fields.
    for (const auto& e : list) titles.insert(ns::toUpper(titleOf(e)));
    for (const auto& t : found)
        if (titles.insert(ns::toUpper(t)).second) list.emplace_back(ns::Dictionary{{"title", ns::Value(t)}});
    // The store is updated before the controller is looked at, so collecting also works when the
    // pane has no array controller.
    projects().setAllProjects(list);
    if (!projectArrayController) return;
    postReorder(true);
    // The old flag is put back rather than cleared, so a caller that had already raised it finds
    // it still raised.
    const bool was = isInitializingDefaults_;
    isInitializingDefaults_ = true;
    projectArrayController->setContent(list);
    isInitializingDefaults_ = was;
    postReorder(false);
}

void CVPreferencesController::findMessagesWithProject() {
    // The empty test also guards front() below. With several rows selected, the first one is
    // searched for.
    if (!projectArrayController || projectArrayController->selectionIndexes().empty()) return;
    const std::string title = titleOf(projectArrayController->selectedObjects().front());
    if (auto search = CVPreferencesServicesSlot().get()->searchForProject) search(title);
}

void CVPreferencesController::createSmartMailBoxFromProjectTable() {
    if (!projectArrayController || projectArrayController->selectionIndexes().empty()) return;
    const std::string title = titleOf(projectArrayController->selectedObjects().front());
    // The service member may be empty; then nothing happens.
    if (auto create = CVPreferencesServicesSlot().get()->createProjectSmartMailbox) create(title);
}

void CVPreferencesController::willBeDisplayed() { detachColorPanel(); }
void CVPreferencesController::windowDidLoseFocus() { detachColorPanel(); }

void CVPreferencesController::tabViewDidSelectTabViewItem(const appkit::TabViewItem& item) {
    detachColorPanel();
    if (item.identifier == "Keywords" && tokenAreaView) tokenAreaView->tileWithRefilter(true, true, false);
}

// One colour panel serves the whole application, so its action is reset when the pane is
// displayed, when its window loses focus and when the tab changes.
void CVPreferencesController::detachColorPanel() { appkit::ColorPanel::sharedColorPanel().setAction(""); }
