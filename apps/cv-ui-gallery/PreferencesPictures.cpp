// The preference pane's pictures.
#include <cstdio>

#include "apps/cv-ui-gallery/Gallery.h"
#include "platform/appkit/GraphicsContext.h"
#include "platform/appkit/Image.h"
#include "platform/appkit/Window.h"
#include "platform/foundation/FileManager.h"
#include "platform/foundation/PropertyList.h"
#include "platform/foundation/RunLoop.h"
#include "platform/foundation/SystemRoot.h"
#include "platform/mail/HostOS.h"
#include "platform/mail/ui/Preferences.h"
#include "src/foundation/bridging/CVClassLookup.h"
#include "src/foundation/bridging/CVVersions.h"
#include "src/preferences/ui/CVCreditsWindowController.h"
#include "src/preferences/ui/CVPreferencesController.h"
#include "src/preferences/ui/CVPreferencesHosting.h"
#include "src/tagdata/KeywordManager.h"
#include "src/tagdata/ProjectManager.h"
#include "src/tagwindow/CVTaggingWindowClasses.h"

namespace {

// The window under its title and toolbar, as the host draws them: one item per toolbar identifier
// of the shared preferences (a module's icon when it has one), the shown module's item marked.
std::shared_ptr<appkit::Image> withToolbar(mail::NSPreferences& shared, appkit::Window& window) {
    using namespace appkit;
    // A window that gives no snapshot yields a null picture, which preferencesModulePicture counts
    // as a failure.
    auto content = window.snapshot();
    if (!content) return nullptr;
    // The band adds 62 to the content's height: the title takes 3 to 20 from the top, the items 22
    // to 60, and the dividing line sits at 61.
    const double band = 62, width = content->size().width;
    auto picture = Image::make({width, content->size().height + band});
    GraphicsContext context(*picture);
    // Drawn before the flip, while y still counts up from the bottom edge, so the content fills
    // the lower part and leaves the band free above it. After flipWithin, y counts down from the
    // top and the band starts at 0.
    context.drawImage(*content, makeRect(0, 0, width, content->size().height));
    context.saveGState();
    context.flipWithin(picture->size().height);
    context.fillRect(makeRect(0, 0, width, band), Color::calibratedWhite(0.86));
    context.fillRect(makeRect(0, band - 1, width, 1), Color::calibratedWhite(0.7));
    TextAttributes title;
    title.font = Font::systemFontOfSize(13);
    title.paragraphStyle = ParagraphStyle{TextAlignment::Center, LineBreakMode::Clipping};
    context.drawString(AttributedString(window.title(), title), makeRect(0, 3, width, 17));
    TextAttributes name;
    name.font = Font::systemFontOfSize(11);
    name.paragraphStyle = ParagraphStyle{TextAlignment::Center, LineBreakMode::Clipping};
    // Items are 72 wide on a step of 80, which leaves a gap of 8: the first spans 10 to 82, the
    // second starts at 90.
    double x = 10;
    for (const std::string& identifier : objc::send<std::vector<std::string>>(&shared, "toolbarItemIdentifiers")) {
        const Rect item = makeRect(x, 22, 72, 38);
        if (identifier == shared.selectedModuleName())
            context.fill(BezierPath::roundedRect(item, 5, 5), Color::calibratedWhite(0.74));
        // The selector is checked before it is sent, since a module need not offer an icon. An
        // unknown module, a missing method or an unreadable image file leaves the item with its
        // label alone.
        if (auto module = shared.moduleNamed(identifier);
            module && objc::respondsToSelector(module, "imageForPreferenceNamed:"))
            if (auto icon = Image::imageWithContentsOfFile(
                    objc::send<std::string>(module, "imageForPreferenceNamed:", identifier)))
                context.drawImage(*icon, makeRect(item.midX() - 10, item.minY() + 2, 20, 20));
        context.drawString(AttributedString(identifier, name), makeRect(x, 45, 72, 14));
        x += 80;
    }
    // Ends the flip begun after saveGState, so the context is back in its unflipped state.
    context.restoreGState();
    return picture;
}

// Before 10.13 the pane is a module of the host's shared preferences, with its toolbar item: the
// window drawn on an emulated 10.12.6, the release put back afterwards.
bool preferencesModulePicture(const std::string& dir) {
    // A throwaway system root holding just two property lists, the system's version and the host's
    // bundle version. It is removed at the end of the function.
    const std::string root = ns::homeDirectory() + "/system-root-10.12";
    ns::createDirectory(root + "/System/Library/CoreServices", true);
    ns::createDirectory(root + "/Applications/Mail.app/Contents", true);
    ns::writePropertyListFile(root + "/System/Library/CoreServices/SystemVersion.plist",
                              ns::Dictionary{{"ProductVersion", ns::Value("10.12.6")}});
    ns::writePropertyListFile(root + "/Applications/Mail.app/Contents/Info.plist",
                              ns::Dictionary{{"CFBundleVersion", ns::Value("3273")}});
    // Points the process at another system root, or with null removes the variable. The variable
    // changes before the resets, so that versions and classes looked up afterwards are worked out
    // for the new root.
    auto emulate = [](const char* path) {
        if (path)
            setenv("CORVANE_SYSTEM_ROOT", path, 1);
        else
            unsetenv("CORVANE_SYSTEM_ROOT");
        CVResetVersionsForTesting();
        CVResetClassLookupForTesting();
        mail::resetHostOSVersionForTesting();
    };
    // Both property lists must be on disk by now. The classes, the shared preferences and the
    // hosting are then set up in that order, all under the emulated release.
    emulate(root.c_str());
    mail::registerPreferencesClasses();
    mail::NSPreferences::resetForTesting();
    CVInstallPreferencesHosting();
    ns::RunLoop::main().runUntilIdle();  // the plug-in's first request, made on the next turn
    auto shared = objc::send<std::shared_ptr<mail::NSPreferences>>(mail::NSPreferences::cls(), "sharedPreferences");
    bool ok = false;
    // Without shared preferences ok stays false, but there is no early return: the teardown below
    // has to run in every case.
    if (shared) {
        shared->showPreferencesPanel();
        shared->selectModuleNamed("Corvane");
        ns::RunLoop::main().runUntilIdle();
        auto window = objc::send<std::shared_ptr<appkit::Window>>(shared, "_preferencesPanel");
        // The window fitted to the module's view, as the host sizes it for the pane shown.
        if (auto module = shared->moduleNamed("Corvane"); window && module && module->preferencesView()) {
            // The size is set first and the defaults are loaded next. The run loop then settles,
            // so that the snapshot taken in withToolbar shows the finished pane.
            window->setContentSize(module->preferencesView()->frame().size);
            objc::send(module, "initializeFromDefaults");
            ns::RunLoop::main().runUntilIdle();
        }
        auto picture = window ? withToolbar(*shared, *window) : nullptr;
        ok = picture && galleryWriteCaptioned(picture, dir + "/preferences-module.png",
                                              "Before 10.13: the host's shared preferences window, its toolbar with "
                                              "the Corvane item after General, showing the Corvane module");
        if (window) window->orderOut();
    }
    // Teardown in the reverse order of the setup: the hosting goes while the emulated release
    // still holds, then the release is put back, and the folder is deleted last, when the variable
    // no longer points at it.
    CVUninstallPreferencesHosting();
    mail::NSPreferences::resetForTesting();
    emulate(nullptr);
    ns::removeItem(root);
    return ok;
}

}  // namespace

// Draws the pane's tabs, its two sheets, the credits and finally the older module form, using
// sample keywords and projects. A picture that fails makes the result false without stopping the
// later ones; only a pane without a view ends the run early.
bool preferencesPictures(const std::string& dir) {
    using appkit::makeRect;
    // The window classes and the panel's nib are registered before the controller is made and
    // asked for its view.
    CVRegisterTaggingWindowClasses();
    CVRegisterPreferencePanelNib();
    // Both managers finish starting up before they are given the sample data, so their own start
    // does not run alongside it.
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
    // The last project has no "color" entry, so the table also shows a project without a colour of
    // its own.
    ProjectManager::sharedInstance().setAllProjects(
        ns::Array{ns::Value(ns::Dictionary{{"title", ns::Value("Garden")}, {"color", ns::Value("120 200 90")}}),
                  ns::Value(ns::Dictionary{{"title", ns::Value("Kitchen")}, {"color", ns::Value("240 160 60")}}),
                  ns::Value(ns::Dictionary{{"title", ns::Value("Taxes 2026")}})});
    auto window = appkit::Window::make(makeRect(100, 100, 745, 393), "Preferences");
    auto pane = CVPreferencesController::make();
    // prefView() is called and checked before the preferencesView field is used as a subview.
    if (!pane->prefView()) return false;
    window->contentView()->addSubview(pane->preferencesView);
    pane->initializeFromDefaults();
    window->makeKeyAndOrderFront();
    bool ok = true;
    // The first string serves twice, as the tab view's identifier and in the file name: "Sync"
    // selects that tab and gives preferences-Sync.png.
    const std::vector<std::pair<std::string, std::string>> tabs{
        {"General", "The pane's General tab: helper, colouring and beta switches, reminder times, quick buttons"},
        {"Keywords", "The Keywords tab: the keyword area with Gmail and muted labels shown, and the list's buttons"},
        {"Projects", "The Projects tab: the project table with its colours and the list's buttons"},
        {"Colors", "The Colors tab: due-date and priority wells, the six message colours, the colour priorities"},
        {"Sync", "The Sync tab with a sync folder: the method pop-up, the folder and its button, the test buttons"},
        {"Advanced", "The Advanced tab: export, rebuild, credits, update check and uninstall"}};
    // Switched on before the loop, so that the muted labels are there when the Keywords tab is
    // drawn.
    pane->showMutedKeywordsSwitch(true);
    for (const auto& [tab, caption] : tabs) {
        pane->tabView->selectTabViewItemWithIdentifier(tab);
        if (tab == "Keywords") pane->tokenAreaView->forceTilingNow();
        // The folder's row shows only while the method is the sync folder.
        if (tab == "Sync") {
            // The path is in place before method 2, the sync folder, makes its row appear. The run
            // loop turn below comes before the picture.
            pane->setValue("syncFolderPath", ns::Value("/Users/Shared/Corvane Sync"));
            pane->setValue("settingsSyncMethod", ns::Value(int64_t{2}));
        }
        ns::RunLoop::main().runUntilIdle();
        // The write stands left of && so that it still runs after an earlier failure; with ok
        // first, one bad picture would skip the rest.
        ok = galleryWriteWindow(window, dir + "/preferences-" + tab + ".png", caption) && ok;
    }
    // The completion handler does nothing, as the sheet is opened just for its picture.
    pane->showExistingSyncRulesAsSheetForWindow(window, [](long) {});
    ok = galleryWriteWindow(pane->syncFolderActionsWindow, dir + "/sync-conflicts.png",
                            "Settings that differ on both sides: cancel, take the folder's or this computer's") &&
         ok;
    // The conflict sheet is answered before the uninstall question is asked over the same window.
    pane->syncFolderWindowButtonAction(0);
    pane->uninstall();
    ok = galleryWriteWindow(pane->uninstallWindow, dir + "/uninstall.png",
                            "The uninstall question; every key but Escape and Return waits while it is up") &&
         ok;
    // The question is closed with code 0 once its picture is written.
    window->endSheet(pane->uninstallWindow, 0);
    // A credits controller that can't be made counts as a failed picture, and the run goes on.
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
    // Runs after the pane's window is put away, because it changes the emulated release for the
    // whole process.
    ok = preferencesModulePicture(dir) && ok;
    // The keyword manager is shared and outlives this function, so the sample keywords are taken
    // out again.
    KeywordManager::sharedInstance().setKeywords({});
    return ok;
}
