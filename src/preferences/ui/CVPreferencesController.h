#pragma once
// The plug-in's preference pane: a working copy of the whole settings dictionary (`values`) that the
// pane's controls edit, the fields that turn structured settings into something controls can show
// (colours, colour priorities, times of day, the two quick buttons, the tagging-window items) and
// the pane's actions: the keyword area, the keyword and project lists, settings synchronisation,
// colours, credits, uninstalling.
//
// Two kinds of write. Nine settings are stored the moment they change: "launchCorvaneHelperAtLogin",
// "UPCheckForBetaBuilds", "recentKeywordsLimit", "colorMessageUsingTagData", "includeSharedKeywords",
// "sharedKeywordsURL", "includeFinderTags", the colour priorities and the message colours.
// Everything else waits for saveChanges(), which the hosting window calls when the pane is left or
// the window closes. A save writes only the settings that changed since the pane was filled, so
// what other code stored meanwhile (recent keywords, the update helper's keys) is kept; the backup
// file "CorvanePreferencesBackup.plist" still receives the whole saved dictionary.
//
// Controls are bound by key: setValue("K", v) is what a control bound to "values.K" does. Main thread.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/appkit/ArrayController.h"
#include "platform/appkit/AttributedString.h"
#include "platform/appkit/Color.h"
#include "platform/appkit/ColorWell.h"
#include "platform/appkit/DatePicker.h"
#include "platform/appkit/TabView.h"
#include "platform/appkit/Window.h"
#include "platform/foundation/Error.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/foundation/Value.h"
#include "platform/runtime/Runtime.h"
#include "src/foundation/settings/CVDefaults.h"
#include "src/preferences/ui/CVPreferenceTables.h"
#include "src/tagwindow/CVKeywordTokenAreaView.h"
#include "src/tagwindow/CVKeywordTokenEditingWindowController.h"

class CVBlockButton;
class CVTokenButton;
namespace appkit {
class Menu;
class MenuItem;
class PopUpButton;
}  // namespace appkit

inline constexpr const char* kCVPreferencesPanelNibName = "CorvanePreferencePanel";
inline constexpr const char* kCVPreferencesBackupFileName = "CorvanePreferencesBackup.plist";
inline constexpr const char* kCorvaneWillUninstall = "CorvaneWillUninstall";
inline constexpr uint32_t kCVPreferencesKeywordScope = 85;  // preferred, Gmail labels, local, shared

class CVPreferencesController : public objc::Object,
                                public CVKeywordTokenAreaDelegate,
                                public CVKeywordTokenEditingDelegate,
                                public CorvaneKeywordAreaDataSource {
public:
    static objc::Class cls();  // "CVPreferencesController"
    // A new controller (the 10.13 tab makes one per tab item).
    static std::shared_ptr<CVPreferencesController> make();
    // The one controller of the pre-10.13 preferences module.
    static std::shared_ptr<CVPreferencesController> sharedInstance();
    explicit CVPreferencesController(objc::Class cls);
    ~CVPreferencesController() override;

    // ---- Interface ----
    static std::string preferencesNibName() { return kCVPreferencesPanelNibName; }
    // Loads the interface file once; nil (logged) when it cannot be loaded.
    std::shared_ptr<appkit::View> prefView();
    void awakeFromNib();

    // ---- Filling and saving ----
    void initializeFromDefaults();
    void saveChanges();
    static bool hasConfiguredDefaults();
    static void resetHasConfiguredDefaultsForTesting();

    // ---- Bound values ----
    const ns::Dictionary& values() const { return values_; }
    ns::Dictionary defaultDictionary() const { return values_; }
    void setDefaultDictionary(ns::Dictionary values) { values_ = std::move(values); }
    // What a control bound to "values.<key>" does; a null value removes the key.
    void setValue(const std::string& key, const ns::Value& value);
    const std::map<std::string, appkit::Color>& messageColorValues() const { return messageColorValues_; }
    // A message-colour well ("color1" … "color6") changed.
    void setMessageColorValue(const std::string& key, const appkit::Color& color);
    ns::Dictionary messageColorsDictionaryRepresentation() const;
    // Switches a colour priority on or off (the table's check box).
    void setColorPriorityActive(size_t row, bool active);
    const ns::Array& windowItems() const { return windowItems_; }
    void setWindowItemVisible(size_t row, bool visible);

    // Quick buttons (index 1 or 2).
    struct QuickButton {
        int64_t type = 0;  // 0 adds days, 1 goes to a weekday
        std::string days;
        int64_t dayOfWeek = 0;
    };
    QuickButton quickButton1, quickButton2;
    int64_t typeOfKeywordsToDisplay = 0;

    static ns::Date dateFromTimeString(const std::string& text);
    // "Corvane <version>\nBuild <build>\n<label>", or nullopt when the bundle version is not
    // "<version>b<build>".
    static std::optional<appkit::AttributedString> versionInfo();
    // The label line of versionInfo for a branch, bug number and commit.
    static std::string buildLabel(const std::optional<std::string>& branch, int64_t bugNumber,
                                  const std::optional<std::string>& commit);
    static std::optional<appkit::AttributedString> versionInfoForBundleVersion(const std::string& bundleVersion);
    bool isFinderTagCapable() const;
    bool isICloudCapable() const;
    bool shouldHideSyncFolderView() const;
    bool showTestView() const { return true; }
    bool validateMenuItem(const appkit::MenuItem&) const { return true; }

    // ---- Notices ----
    void defaultsDidChange(const ns::Notification& note);
    void projectsDidChange(const ns::Notification& note);
    void keywordsDidChange(const ns::Notification& note);
    // Counts of announced changes of the bound properties (tests and the interface read them).
    int shouldHideSyncFolderViewChanges = 0;
    int managedProjectsChanges = 0;

    // ---- Keyword area ----
    std::shared_ptr<appkit::Menu> menuForToken(CVTokenButton& token) override;
    void toggleGmailLabelStatus(const std::vector<std::shared_ptr<CVTokenButton>>& tokens);
    void toggleMutedLabelStatus(const std::vector<std::shared_ptr<CVTokenButton>>& tokens);
    void removeLabelFromMessages(const std::vector<std::shared_ptr<CVTokenButton>>& tokens);
    void performTokenButtonDoubleAction(CVTokenButton& token);
    void editKeywordToken(CVTokenButton& token);
    std::optional<int> keywordEditorShouldSaveKeyword(CVKeywordTokenEditingWindowController& editor,
                                                      const CorvaneKeywordPtr& keyword) override;
    int keywordEditorShouldSaveKeyword(const CorvaneKeywordPtr& edited);
    // What the editor's end does to the edited keyword (1 saved, 2 deleted, else cancelled).
    void keywordEditorDidEnd(const CorvaneKeywordPtr& keyword, int result, const CorvaneKeywordPtr& edited,
                             const std::shared_ptr<CVTokenButton>& button);
    CorvaneKeywordList keywordsForAreaView(CVKeywordTokenAreaView& area, uint32_t scope) override;
    bool removeKeywords(const CorvaneKeywordList& keywords) override;
    bool reorderKeywords(const CorvaneKeywordList& moved, const CorvaneKeywordPtr& anchor) override;

    // ---- Keyword and project lists ----
    ns::Array managedProjects() const;
    void setManagedProjects(const ns::Array& projects);
    int64_t typesOfProjectsToShow() const { return typesOfProjectsToShow_; }
    void setTypesOfProjectsToShow(int64_t types);
    std::optional<appkit::FilterPredicate> projectTypePredicate() const;
    void addProject();
    void removeProject();
    void sortProjects();
    void updateProjectInRow(long row, const appkit::Color& color);
    // Import modes: true replaces the list, false adds to it. Answers false when the file could not
    // be read (nothing changes).
    bool importProjectsFromFile(const std::string& path, bool replace);
    bool exportProjectsToFile(const std::string& path);
    void collectProjects();
    void findMessagesWithProject();
    void createSmartMailBoxFromProjectTable();
    CorvaneKeywordPtr addKeyWord();
    void removeKeyword();
    void sortKeywords();
    void sortKeywordsByType();
    bool importKeywordsFromFile(const std::string& path, bool replace);
    // onlySelected: the selected keywords, else every keyword the area shows.
    bool exportKeywordsToFile(const std::string& path, bool onlySelected);
    void collectKeywords();
    void findMessagesWithKeyword();
    void muteAllGmailLabels();
    void unmuteAllGmailLabels();
    void showMutedKeywordsSwitch(bool on);
    void fetchSharedKeywords();
    void clearRecentKeywords();
    void willBeDisplayed();
    void windowDidLoseFocus();
    void tabViewDidSelectTabViewItem(const appkit::TabViewItem& item);

    // The panel actions: each asks its open or save panel (as a sheet on the pane's window).
    void importProjects(objc::Object* sender);
    void exportProjects(objc::Object* sender);
    void importKeywords(objc::Object* sender);
    void exportKeywords(objc::Object* sender);
    void exportTags(objc::Object* sender);

    // ---- Colours, credits, web ----
    void colorClicked(appkit::ColorWell& well);
    void showCredits(objc::Object* sender);
    void checkForNewVersion();
    void visitQuenbry();
    void visitSupportSite();
    void reindexTags();

    // ---- Settings synchronisation ----
    void setSyncMethodAction(int64_t method);
    void setAlternateSaveLocation();
    void setSyncMethod(int64_t method, const std::string& folder);
    void showExistingSyncRulesAsSheetForWindow(const std::shared_ptr<appkit::Window>& window,
                                               std::function<void(long)> completion);
    void syncFolderWindowButtonAction(long tag);
    void testCheck();
    void testPull();
    void testPush();
    void notifyCorvaneHelperOfPreferenceChange() {}

    // ---- Uninstall ----
    void uninstall();
    // Posts "CorvaneWillUninstall" and removes the bundle's "UninstallPaths": 0, or the code of the
    // last failed removal. An entry that is empty, relative, "/", the home folder or holds ".." after
    // "~" expansion is refused (logged, counted as failed); links are removed, not followed.
    int64_t _uninstall();
    void relaunchMail();
    static int64_t removeUninstallPaths(const std::vector<std::string>& paths);

    // ---- Outlets (the interface file sets them) ----
    std::shared_ptr<appkit::View> preferencesView;
    std::shared_ptr<appkit::TabView> tabView;
    std::shared_ptr<CVprefTableView> projectsTable;
    std::shared_ptr<appkit::TableView> colorPriorityTable;
    std::shared_ptr<appkit::TableView> windowItemsTable;
    std::shared_ptr<CVProjectArrayController> projectArrayController;
    std::shared_ptr<CVColorPriorityArrayController> colorPriorityArrayController;
    std::shared_ptr<CVRowDragArrayController> windowItemsArrayController;
    std::shared_ptr<CVKeywordTokenAreaView> tokenAreaView;
    std::shared_ptr<appkit::View> buttonLegend;
    std::shared_ptr<appkit::DatePicker> alarmTimePicker, notificationTimePicker;
    std::shared_ptr<appkit::ColorWell> pastDueColorWell, dueTodayColorWell, priorityHighColorWell, priorityLowColorWell,
        priorityNormalColorWell, priorityUrgentColorWell, priorityVeryLowColorWell;
    std::shared_ptr<PreferredProjectsTableViewManager> projectsManager;
    std::shared_ptr<appkit::Window> syncFolderActionsWindow, uninstallWindow, uninstallFailedWindow;
    long importOptionTag = 0;  // the import panels' pop-up: 0 replaces, others add
    long exportOptionTag = 0;  // the keyword export pop-up: 1 only the selected keywords

    // The pane's window (the window of preferencesView).
    std::shared_ptr<appkit::Window> paneWindow() const;
    bool isUninstallMonitorInstalled() const { return uninstallMonitor_ != 0; }

private:
    void observeValueForKeyPath(const std::string& keyPath);
    // The pane's control with the identifier (in any tab), or null.
    std::shared_ptr<appkit::View> controlWithIdentifier(const std::string& identifier) const;
    // Controls that show settings get them at the fill; the quick buttons' pop-ups are read at the save.
    void fillControls();
    // The sync section's controls show "settingsSyncMethod" and "syncFolderPath" of `values`; the
    // folder's row is hidden unless the method is the sync folder (shouldHideSyncFolderView).
    void showSyncSettings();
    void layOutLegend();
    void wireSwitchesAndSwatches();
    void readQuickButtonControls();
    QuickButton quickButtonControls(int n) const;
    void wireTable(const std::shared_ptr<appkit::TableView>& table, CVRowDragArrayController* controller,
                   std::function<std::string(const ns::Value&, const std::string&)> text);
    void storeImmediate(const std::string& key);
    void storeColorPriorities();
    ns::Array colorPriorityRepresentations() const;
    ns::Dictionary savedDictionary() const;
    void fillColorWells();
    void fillQuickButton(QuickButton& button, const ns::Value& entry);
    void setDisplayFilterBit(uint32_t bit, bool on, bool animate);
    std::vector<std::shared_ptr<CVTokenButton>> actedOnTokens(CVTokenButton& clicked) const;
    void setSourceOf(const std::vector<std::shared_ptr<CVTokenButton>>& tokens,
                     const std::function<int32_t(int32_t)>& newSource);
    void handleCheckAnswer(const ns::Dictionary& newValues, const ns::Dictionary& keptValues,
                           const std::optional<ns::Error>& error, const ns::Dictionary& answer);
    void storeSyncValues(const ns::Dictionary& values);
    void detachColorPanel();

    bool isInitializingDefaults_ = false;
    ns::Dictionary values_;
    ns::Dictionary baseline_;  // the saved form as filled (and as mirrored since)
    std::map<std::string, appkit::Color> messageColorValues_;
    ns::Array windowItems_;
    int64_t typesOfProjectsToShow_ = 0;
    bool awoken_ = false;
    QuickButton shownQuickButtons_[2];
    std::function<void(long)> completionHandler_;
    ns::ObserverToken defaultsToken_{}, syncKeysToken_{}, keywordsToken_{}, projectsToken_{}, resignToken_{};
    uint64_t uninstallMonitor_ = 0;
    std::vector<std::shared_ptr<objc::Object>> topLevelObjects_;
};

// The interface file "CorvanePreferencePanel" (tabs "General", "Keywords", "Projects", "Colors",
// "Sync" and "Advanced"); registered with the nib registry.
void CVRegisterPreferencePanelNib();
