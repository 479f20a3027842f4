// The preference pane's pictures.
#include <cstdio>

#include "apps/cv-ui-gallery/Gallery.h"
#include "platform/appkit/Window.h"
#include "platform/foundation/RunLoop.h"
#include "src/preferences/ui/CVCreditsWindowController.h"
#include "src/preferences/ui/CVPreferencesController.h"
#include "src/tagdata/KeywordManager.h"
#include "src/tagdata/ProjectManager.h"
#include "src/tagwindow/CVTaggingWindowClasses.h"

bool preferencesPictures(const std::string& dir) {
    using appkit::makeRect;
    CVRegisterTaggingWindowClasses();
    CVRegisterPreferencePanelNib();
    KeywordManager::sharedInstance().waitForInitialization();
    ProjectManager::sharedInstance().waitForInitialization();
    auto keyword = [](const char* title, int32_t source) {
        auto k = CorvaneKeyword::make();
        k->setTitle(title);
        k->setSource(source);
        return k;
    };
    KeywordManager::sharedInstance().setKeywords({keyword("Work", 17), keyword("Family", 17), keyword("Receipts", 4),
                                                  keyword("Newsletters", 8), keyword("Travel", 17)});
    ProjectManager::sharedInstance().setAllProjects(
        ns::Array{ns::Value(ns::Dictionary{{"title", ns::Value("Garden")}, {"color", ns::Value("120 200 90")}}),
                  ns::Value(ns::Dictionary{{"title", ns::Value("Kitchen")}, {"color", ns::Value("240 160 60")}}),
                  ns::Value(ns::Dictionary{{"title", ns::Value("Taxes 2026")}})});
    auto window = appkit::Window::make(makeRect(100, 100, 745, 393), "Preferences");
    auto pane = CVPreferencesController::make();
    if (!pane->prefView()) return false;
    window->contentView()->addSubview(pane->preferencesView);
    pane->initializeFromDefaults();
    window->makeKeyAndOrderFront();
    bool ok = true;
    const std::vector<std::pair<std::string, std::string>> tabs{
        {"General", "The pane's General tab: helper, colouring and beta switches, reminder times, quick buttons"},
        {"Keywords", "The Keywords tab: the keyword area with Gmail and muted labels shown, and the list's buttons"},
        {"Projects", "The Projects tab: the project table with its colours and the list's buttons"},
        {"Colors", "The Colors tab: due-date and priority wells, the six message colours, the colour priorities"},
        {"Sync", "The Sync tab: the method pop-up, the folder button and the test buttons"},
        {"Advanced", "The Advanced tab: export, rebuild, credits, update check and uninstall"}};
    pane->showMutedKeywordsSwitch(true);
    for (const auto& [tab, caption] : tabs) {
        pane->tabView->selectTabViewItemWithIdentifier(tab);
        if (tab == "Keywords") pane->tokenAreaView->forceTilingNow();
        ns::RunLoop::main().runUntilIdle();
        ok = galleryWriteWindow(window, dir + "/preferences-" + tab + ".png", caption) && ok;
    }
    pane->showExistingSyncRulesAsSheetForWindow(window, [](long) {});
    ok = galleryWriteWindow(pane->syncFolderActionsWindow, dir + "/sync-conflicts.png",
                            "Settings that differ on both sides: cancel, take the folder's or this computer's") &&
         ok;
    pane->syncFolderWindowButtonAction(0);
    pane->uninstall();
    ok = galleryWriteWindow(pane->uninstallWindow, dir + "/uninstall.png",
                            "The uninstall question; every key but Escape and Return waits while it is up") &&
         ok;
    window->endSheet(pane->uninstallWindow, 0);
    auto credits = CVCreditsWindowController::initWithWindowNibName(kCVCreditsNibName);
    if (credits) {
        credits->showCreditsWithCloseHandler([] {});
        ok = galleryWriteWindow(credits->window(), dir + "/credits.png",
                                "The credits: the bundle's rich text, read-only, with the version line") &&
             ok;
        credits->endCredits(nullptr);
    } else {
        ok = false;
    }
    window->orderOut();
    KeywordManager::sharedInstance().setKeywords({});
    return ok;
}
