/*
 * Fills two tables of callbacks, the bundle's services and the preference pane's, with functions
 * that reach the tag database, the host's windows and accounts, and the principal object. The pane
 * calls through those slots, so it needs no direct knowledge of these helpers. Installing keeps
 * what each slot update returns, and uninstalling gives it back to the same slot. Most helpers
 * look host classes up by name and ask whether a selector is answered before sending it, so a host
 * lacking one yields an empty result or no action instead of a failed send.
 */
#include "src/bundle/CVPreferencePaneInstall.h"

#include <optional>
#include <utility>

#include "platform/mail/DockCountController.h"
#include "platform/mail/MFLibraryMessages.h"
#include "platform/mail/ui/MailPreferences.h"
#include "platform/mail/ui/Preferences.h"
#include "platform/appkit/Window.h"
#include "platform/application/Workspace.h"
#include "platform/foundation/StringCompare.h"
#include "platform/mail/MFMailAccount.h"
#include "platform/mail/MFMailbox.h"
#include "platform/runtime/Send.h"
#include "src/bundle/CVBundleServices.h"
#include "src/database/CVDBController+Core.h"
#include "src/database/CVDBController.h"
#include "src/database/CVDBExport.h"
#include "src/database/ui/CVRebuildController.h"
#include "src/foundation/CVThreadQueue.h"
#include "src/foundation/bridging/CVVersions.h"
#include "src/foundation/bridging/CVClassLookup.h"
#include "src/foundation/settings/CVLogger.h"
#include "src/foundation/settings/CVPluginBundle.h"
#include "src/mailboxes/CVProjectSmartMailbox.h"
#include "src/preferences/ui/CVCreditsWindowController.h"
#include "src/preferences/ui/CVPreferencesController.h"
#include "src/preferences/ui/CVPreferencesHosting.h"
#include "src/preferences/ui/CVPreferencesServices.h"

namespace {

// Set by the install and cleared by the uninstall, so that a second uninstall, or one without an
// install, does not restore the slots from empty values.
bool gInstalled = false;
std::optional<CVPreferencesServices> gBefore;
std::optional<CVBundleServices> gBundleBefore;
// The credits window the product menu opened, kept until it closes.
std::shared_ptr<CVCreditsWindowController> gCredits;

void showCredits() {
    // The local pointer is tested before the global is assigned, so a failed load leaves a credits
    // window that is already open in place.
    auto credits = CVCreditsWindowController::initWithWindowNibName(kCVCreditsNibName);
    if (!credits) return;
    gCredits = credits;
    // The handler drops the global reference, which is what keeps the controller alive once this
    // function has returned.
    credits->showCreditsWithCloseHandler([] { gCredits.reset(); });
}

// The host's preferences window on the plug-in's pane: its tab from 10.13, its module before.
void showPreferencesPane() {
    if (CV_OSVersion() >= 13) {
        auto preferences = mail::MailPreferences::sharedPreferences();
        preferences->showWindow();
        preferences->selectTabWithIdentifier(kCVPreferencesTabIdentifier);
        return;
    }
    auto preferences =
        objc::send<std::shared_ptr<mail::NSPreferences>>(mail::NSPreferences::cls(), "sharedPreferences");
    if (!preferences) return;
    preferences->showPreferencesPanel();
    preferences->selectModuleNamed(kCVPreferencesPanelName);
}

// The front viewer, or a new one showing no mailbox.
std::shared_ptr<objc::Object> frontViewer() {
    objc::Class viewerClass = CVclassFromName("MessageViewer");
    if (!viewerClass) return nullptr;
    std::shared_ptr<objc::Object> viewer;
    // A null answer here is normal and means no viewer is in front; the code below then makes one.
    if (objc::respondsToSelector(viewerClass, "frontmostMessageViewerWithOptions:"))
        viewer =
            objc::send<std::shared_ptr<objc::Object>>(viewerClass, "frontmostMessageViewerWithOptions:", int64_t{0});
    if (viewer) return viewer;
    // The initializer's name depends on the system version: 8 gives initWithMailboxUids:, 9 gives
    // initWithMailboxes:. Both take the same empty list.
    const char* init = CV_OSVersion() > 8 ? "initWithMailboxes:" : "initWithMailboxUids:";
    auto made = objc::class_createInstance(viewerClass);
    if (made && objc::respondsToSelector(made, init))
        viewer = objc::send<std::shared_ptr<objc::Object>>(made, init, std::vector<std::shared_ptr<objc::Object>>{});
    // Reached only for a viewer made here, since one found in front was returned earlier. If the
    // initializer is not answered, viewer is still null and the caller gets null.
    if (viewer && objc::respondsToSelector(viewer, "showAndMakeKey:")) objc::send(viewer, "showAndMakeKey:", true);
    return viewer;
}

// The selector is sent to the viewer itself, not along the responder chain; without a viewer that
// answers it, the search is dropped silently.
void search(const char* selector, const std::string& title) {
    auto viewer = frontViewer();
    if (viewer && objc::respondsToSelector(viewer, selector)) objc::send<void>(viewer, selector, title);
}

// A template so that each caller can pass its own lambda. No shared database gives an empty list,
// which callers cannot tell from a database with no entries.
template <class F>
std::vector<std::string> fromDatabase(F list) {
    auto database = CVDBController::sharedInstance();
    return database ? list(*database) : std::vector<std::string>{};
}

std::string upper(const std::string& s) { return ns::toUpper(s); }

// Takes the keyword off each message the database lists for it, ignoring case. With "Work" as
// title, a message holding "work", "Home" and "WORK" keeps only "Home".
void removeKeywordFromMessages(const std::string& title) {
    auto database = CVDBController::sharedInstance();
    if (!database) return;
    auto ids = CVDBCore::messageIndexesWithKeyword(*database, title, 0);
    // No result from the lookup ends the work before the save; an empty list would still reach it.
    if (!ids) return;
    const std::string key = upper(title);
    for (uint64_t id : *ids) {
        auto message = mail::LibraryMessages::messageWithLibraryID(id);
        // An id from the database may have no message in the library; it is skipped and the rest
        // go on.
        if (!message) continue;
        auto keywords = objc::send<std::vector<std::string>>(message, "corvaneKeywords");
        std::vector<std::string> kept;
        for (const auto& k : keywords)
            if (upper(k) != key) kept.push_back(k);
        // The sizes differ only if something was removed, so messages without a match are not
        // written again.
        if (kept.size() != keywords.size()) objc::send<void>(message, "setCorvaneKeywords:", kept);
    }
    // The changed records go to the database now rather than at the next turn.
    CVThreadQueue::saveChangesImmediately();
}

// Upper-cased names of every mailbox of the accounts that have Gmail labels, inactive ones too.
std::vector<std::string> gmailAccountMailboxNames() {
    // Names are gathered account by account and not made unique: a mailbox name found in two
    // accounts appears twice. Compare against them in upper case.
    std::vector<std::string> names;
    objc::Class accounts = CVclassFromName("MFMailAccount");
    if (!accounts || !objc::respondsToSelector(accounts, "mailAccounts")) return names;
    for (const auto& account : objc::send<std::vector<std::shared_ptr<objc::Object>>>(accounts, "mailAccounts")) {
        // The order matters: each send is reached only after the null test and the check that its
        // selector is answered.
        if (!account || !objc::respondsToSelector(account, "isGmailAccount") ||
            !objc::send<bool>(account, "isGmailAccount") ||
            !objc::respondsToSelector(account, "allMailboxesEvenIfInactive:"))
            continue;
        for (const auto& box : objc::send<mail::MailboxList>(account, "allMailboxesEvenIfInactive:", true))
            if (box) names.push_back(upper(box->displayName()));
    }
    return names;
}

// The follow-up section of the mailbox list, hidden through the host's shared state object.
void hideTickleBox() {
    objc::Class storage = CVclassFromName("MailboxesOutlineViewStateStorage");
    if (!storage) return;
    std::shared_ptr<objc::Object> shared;
    // The getters are tried in order, and the first that returns an object wins; the second is
    // then not called.
    for (const char* getter : {"sharedInstance", "sharedStorage"})
        if (!shared && objc::respondsToSelector(storage, getter))
            shared = objc::send<std::shared_ptr<objc::Object>>(storage, getter);
    if (shared && objc::respondsToSelector(shared, "setShouldShowTickleBox:"))
        objc::send(shared, "setShouldShowTickleBox:", false);
}

}  // namespace

void CVInstallPreferencePane() {
    // The update returns the earlier services, which the uninstall needs to put them back.
    gBundleBefore = CVBundleServicesSlot().update([](CVBundleServices& s) {
        s.showCredits = showCredits;
        s.showPreferencesPane = showPreferencesPane;
    });
    CVRegisterPreferencePanelNib();
    CVPreferencesController::cls();
    CVInstallPreferencesHosting();
    gInstalled = true;
    gBefore = CVPreferencesServicesSlot().update([](CVPreferencesServices& s) {
        s.databaseKeywords = [] { return fromDatabase([](CVDBController& d) { return CVDBCore::allKeywords(d); }); };
        s.databaseGmailLabels = [] {
            return fromDatabase([](CVDBController& d) { return CVDBCore::allGmailLabels(d); });
        };
        s.databaseProjects = [] { return fromDatabase([](CVDBController& d) { return CVDBCore::allProjects(d); }); };
        s.removeKeywordFromMessages = removeKeywordFromMessages;
        s.searchForKeyword = [](const std::string& t) { search("searchForCorvaneKeyword:", t); };
        s.searchForProject = [](const std::string& t) { search("searchForCorvaneProject:", t); };
        // No value means the dock controller could not be reached. A badge with an unset
        // mailboxURL means it was reached but names no mailbox.
        s.dockBadge = []() -> std::optional<CVDockBadge> {
            objc::Class dock = CVclassFromName("DockCountController");
            if (!dock || !objc::respondsToSelector(dock, "sharedInstance")) return std::nullopt;
            auto controller = objc::send<std::shared_ptr<mail::DockCountController>>(dock, "sharedInstance");
            if (!controller) return std::nullopt;
            CVDockBadge badge;
            badge.scope = controller->mailBadgeScope();
            if (auto box = controller->mailBadgeMailbox()) badge.mailboxURL = objc::send<std::string>(box, "URLString");
            return badge;
        };
        s.openURL = [](const std::string& url) { ns::Workspace::openURL(url); };
        s.revealInFileManager = [](const std::string& path) { ns::Workspace::selectFile(path); };
        s.createProjectSmartMailbox = [](const std::string& title) { CVAddProjectSmartMailbox(title); };
        s.gmailAccountMailboxNames = gmailAccountMailboxNames;
        s.hideTickleBox = hideTickleBox;
        s.checkForUpdates = [] {
            if (objc::Class bundle = CVclassFromName("CorvaneBundle"))
                if (objc::respondsToSelector(bundle, "sharedInstance"))
                    if (auto* principal = objc::send<objc::Object*>(bundle, "sharedInstance"))
                        // A check the user asked for: not in the background.
                        objc::send<void>(principal, "checkForUpdatesInBackground:", false);
        };
        s.showRebuildOptions = [] {
            auto controller = RebuildCorvaneController::newRebuildController();
            if (controller) controller->showRebuildOptionsForWindow(appkit::mainWindow());
        };
        s.exportTags = [](const std::string& path) {
            auto database = CVDBController::sharedInstance();
            // Without a database the test stops short and the export reports false.
            return database && CVDBCore::exportTagsToJsonFileAtURL(*database, path);
        };
    });
}

void CVUninstallPreferencePane() {
    CVUninstallPreferencesHosting();
    // The exchange reads and clears the flag in one step. The hosting is uninstalled before this
    // test, so that call is made even when nothing was installed.
    if (!std::exchange(gInstalled, false)) return;
    // Each saved value is moved out and its global emptied, so no earlier services stay held after
    // the restore.
    CVBundleServicesSlot().restore(std::exchange(gBundleBefore, std::nullopt));
    CVPreferencesServicesSlot().restore(std::exchange(gBefore, std::nullopt));
}
