// The project pop-up menu of the tagging window and the rules editor, and the sections of the
// external task applications' projects that other project menus append.
#include <algorithm>

#include "platform/appkit/Menu.h"
#include "platform/foundation/Date.h"
#include "src/foundation/settings/CVLogger.h"
#include "src/foundation/settings/CVPluginBundle.h"
#include "src/tagdata/ProjectManager.h"

namespace {

// Lists the names for the log: "a" and "b" give "(a, b)", and an empty list gives "()".
std::string joined(const std::vector<std::string>& names) {
    std::string text = "(";
    for (size_t i = 0; i < names.size(); ++i) text += (i ? ", " : "") + names[i];
    return text + ")";
}

// Rereads of the external lists by menu builds are at most this far apart.
constexpr double kExternalProjectsCacheSeconds = 60;

}  // namespace

// Without names nothing is added, so a menu never gets a heading over an empty section. The test
// looks at the list and not at its entries: a list holding only empty strings still gets the
// separator and the disabled header, while the loop drops the strings themselves.
void ProjectManager::addSection(const std::shared_ptr<appkit::Menu>& menu, const std::string& action,
                                const std::vector<std::string>& names, const char* headerKey) {
    if (!menu || names.empty()) return;
    menu->addItem(appkit::MenuItem::separatorItem());
    auto header = menu->addItemWithTitle(CVPluginLocalizedString(headerKey), "dead:", "");
    header->setEnabled(false);
    for (const auto& name : names)
        if (!name.empty()) menu->addItemWithTitle(name, action, "");
}

// Puts a swatch of the project's colour before its title, with white standing in for a project
// that has no colour. The paragraph style goes on last, once swatch and title are one text.
appkit::AttributedString ProjectManager::swatchedTitleForProject(const std::string& title) {
    static const appkit::TextAttributes titleAttributes{appkit::Font::menuFontOfSize(10), std::nullopt, std::nullopt,
                                                        std::nullopt, std::nullopt};
    const auto color = sharedInstance().colorForProject(title).value_or(appkit::Color::deviceWhite(1.0, 1.0));
    appkit::AttributedString text = appkit::AttributedString::swatch(color);
    text.append(appkit::AttributedString(title, titleAttributes));
    text.addParagraphStyle(appkit::ParagraphStyle{appkit::TextAlignment::Left, appkit::LineBreakMode::TruncatingTail});
    return text;
}

std::shared_ptr<appkit::Menu> ProjectManager::projectMenuIncludingExternalProjects(bool includeExternal,
                                                                                   bool includeOther,
                                                                                   const std::string& current) {
    const double now = ns::Clock::now().toUnix();
    const double last = projectMenuLastCacheDate();
    // A last date of 0 means the lists were not read yet. Otherwise they are reread only when more
    // than 60 seconds have passed: with a last date of 1000, a build at 1060 uses the cache and
    // one at 1061 rereads.
    if (last == 0 || now - last > kExternalProjectsCacheSeconds) {
        CVLog("logExternalProjects", "Recaching External Projects");
        // The date is set before the read, so a build that starts while the read is running finds
        // a fresh date and takes the lists as they stand.
        setProjectMenuLastCacheDate(now);
        cacheExternalProjects();
    } else {
        CVLog("logExternalProjects", "Using Cached External Projects");
    }

    const std::vector<std::string> titles = preferredProjects();
    // Collects the preferred projects first and then the three external lists, whatever
    // includeExternal says: that flag decides only what the menu shows. Any "-" entries are
    // carried along as well.
    std::vector<std::string> combined = titles;
    for (const auto& list : {omniFocusProjects(), thingsProjects(), hitListProjects()})
        combined.insert(combined.end(), list.begin(), list.end());
    {
        // The list is put together beforehand, so the lock is held just for the assignment.
        std::lock_guard<std::mutex> guard(lock_);
        projectCacheForMenu_ = combined;
    }
    if (CVLogKeyIsOn("logExternalProjects")) {
        std::string text = "(";
        for (size_t i = 0; i < combined.size(); ++i) text += (i ? ", " : "") + combined[i];
        CVLog("logExternalProjects", "creating new menu for projects %s)", text.c_str());
    }

    auto menu = appkit::Menu::make("");
    // A current project missing from the preferred ones gets a place of its own at the top, so the
    // menu can still show it. Only the preferred titles are searched, so a project known solely to
    // an external application lands here too.
    if (!current.empty() && std::find(titles.begin(), titles.end(), current) == titles.end()) {
        menu->addItemWithTitle(current, "", "");
        menu->addItem(appkit::MenuItem::separatorItem());
    }
    menu->addItemWithTitle(CVPluginLocalizedString("None"), "", "")->setTag(kCVProjectMenuNoneTag);
    if (includeOther)
        menu->addItemWithTitle(CVPluginLocalizedString("Other..."), "setOtherProject:", "")
            ->setTag(kCVProjectMenuOtherTag);
    if (!titles.empty()) menu->addItem(appkit::MenuItem::separatorItem());
    for (const auto& title : titles) {
        // A "-" among the preferred projects stands for a separator and gets no swatch.
        if (title == "-") {
            menu->addItem(appkit::MenuItem::separatorItem());
            continue;
        }
        auto item = menu->addItemWithTitle(title, "", "");
        item->setAttributedTitle(swatchedTitleForProject(title));
    }
    CVLog("logExternalProjects", "adding internalProjects...");
    if (includeExternal) {
        CVLog("logExternalProjects", "...");
        // The external sections get an empty action here, and their names are added as plain
        // titles without a swatch.
        addOmniFocusProjectsToMenu(menu, "");
        addThingsProjectsToMenu(menu, "");
        addHitListProjectsToMenu(menu, "");
        addCalendarNamesToMenu(menu, "");
    }
    return menu;
}

void ProjectManager::addOmniFocusProjectsToMenu(const std::shared_ptr<appkit::Menu>& menu, const std::string& action) {
    addSection(menu, action, omniFocusProjects(), "OMNIFOCUS_PROJECTS_MENU_ITEM");
}
void ProjectManager::addThingsProjectsToMenu(const std::shared_ptr<appkit::Menu>& menu, const std::string& action) {
    // The list is fetched once, so the log line and the section show the same names.
    const auto names = thingsProjects();
    CVLog("logExternalProjects", "addThingsProjectsToMenu %s", joined(names).c_str());
    addSection(menu, action, names, "THINGS_PROJECTS_MENU_ITEM");
}
void ProjectManager::addHitListProjectsToMenu(const std::shared_ptr<appkit::Menu>& menu, const std::string& action) {
    const auto names = hitListProjects();
    CVLog("logExternalProjects", "addHitListProjectsToMenu %s", joined(names).c_str());
    addSection(menu, action, names, "HITLIST_PROJECTS_MENU_ITEM");
}
