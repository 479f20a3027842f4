/*
 * Keeps the preference pane and the settings store in step. initializeFromDefaults reads the
 * settings file into values_, fills the controls and tables from it, and takes baseline_ as the
 * starting point for later comparison. Edits go into values_ or the array controllers and pass
 * through observeValueForKeyPath, which stores some settings at once; the rest wait for
 * saveChanges, which writes the keys that differ from baseline_. isInitializingDefaults_ is on
 * during a fill so that loading does not count as editing. awakeFromNib wires the tables and
 * observers, and a save does nothing until a first fill has finished.
 */
#include "src/preferences/ui/CVPreferencesController.h"

#include <cmath>
#include <mutex>

#include "platform/appkit/Button.h"
#include "platform/appkit/GraphicsContext.h"
#include "platform/appkit/Nib.h"
#include "platform/appkit/PopUpButton.h"
#include "platform/appkit/TextField.h"
#include "platform/foundation/Bundle.h"
#include "platform/foundation/PropertyList.h"
#include "platform/foundation/RunLoop.h"
#include "platform/foundation/StringCompare.h"
#include "platform/foundation/Thread.h"
#include "platform/runtime/ClassBuilder.h"
#include "src/foundation/bridging/CVVersions.h"
#include "src/foundation/settings/CVBuildInfo.h"
#include "src/foundation/settings/CVColorUtilities.h"
#include "src/foundation/settings/CVDefaults.h"
#include "src/foundation/settings/CVLogger.h"
#include "src/foundation/settings/CVPaths.h"
#include "src/foundation/settings/CVPluginBundle.h"
#include "src/foundation/ui/CVBlockButton.h"
#include "src/preferences/ui/CVPreferencesServices.h"
#include "src/tagdata/CVColorPriority.h"
#include "src/tagdata/KeywordManager.h"
#include "src/tagdata/ProjectManager.h"
#include "src/tagwindow/CVTokenButton.h"
#include "src/tagwindow/CVWindowItems.h"

namespace {

// Set near the end of initializeFromDefaults and tested by saveChanges, so an unfilled pane cannot
// write its empty fields over the stored settings. The flag belongs to the process, not to one
// controller.
bool gHasConfiguredDefaults = false;

// The settings stored the moment their control changes (besides colour priorities and message colours).
const std::vector<std::string>& immediateKeys() {
    // observeValueForKeyPath compares each changed key with this list. includeSharedKeywords,
    // sharedKeywordsURL and includeFinderTags are also stored at once, but in branches of their
    // own because they start further work.
    static const std::vector<std::string> keys{"launchCorvaneHelperAtLogin", "UPCheckForBetaBuilds",
                                               "recentKeywordsLimit", "colorMessageUsingTagData"};
    return keys;
}

// Colour wells and their "corvaneColors" keys, in the order of the wells' tags 1 … 7.
const std::vector<std::string>& corvaneColorKeys() {
    // colorClicked indexes this list with the well's tag minus 1, so tag 3 gives "PriorityUrgent".
    // Changing the order would store colours under the wrong keys.
    static const std::vector<std::string> keys{"DueToday",       "PastDue",     "PriorityUrgent", "PriorityHigh",
                                               "PriorityNormal", "PriorityLow", "PriorityVeryLow"};
    return keys;
}

// A missing, non-string or empty entry becomes white, so a well has a colour to show even when
// nothing is stored for it.
appkit::Color colorFromText(const ns::Value& text) {
    if (!text.isString() || text.asString().empty()) return appkit::Color::whiteColor();
    return *colorFromCVColorString(text.asString());
}

// "R G B" of a colour: each calibrated component times 255, truncated toward zero.
std::string colorText(const appkit::Color& color) {
    // A colour that has no calibrated RGB form is read through its own components instead of being
    // dropped.
    const auto rgb = color.usingCalibratedRGB().value_or(color);
    // A component of 0.5 gives 127.5 and is stored as 127, while 1.0 gives 255. A colour can
    // therefore change slightly the first time it is written as text.
    auto part = [](double c) { return static_cast<long>(std::trunc(c * 255.0)); };
    return std::to_string(part(rgb.redComponent())) + " " + std::to_string(part(rgb.greenComponent())) + " " +
           std::to_string(part(rgb.blueComponent()));
}

// Counterpart of dateFromTimeString: the date part and the seconds are dropped, so five past seven
// in the morning is stored as "07:05".
std::string timeText(ns::Date date) { return ns::formatDate(date, "HH:mm"); }

// A table column of switches, a person's way to turn a row's setting on or off: each row's switch
// shows isOn and, clicked, tells setOn (the other columns keep the table's own cells).
struct SwitchColumn {
    std::string identifier;
    std::function<bool(long row)> isOn;
    std::function<void(long row, bool on)> setOn;
    std::function<bool(long row)> isEnabled;  // none: every switch can be turned
};

void addSwitchColumn(appkit::TableView& table, SwitchColumn column) {
    // The handler installed earlier is kept and asked about the other columns, so several switch
    // columns can be added to one table. It must be copied before the next line replaces it.
    auto others = table.viewForRow;
    table.viewForRow = [column, others](const appkit::TableColumn& c, long row) -> std::shared_ptr<appkit::View> {
        if (c.identifier != column.identifier) return others ? others(c, row) : nullptr;
        auto box = CVBlockButton::make();
        box->setButtonType(appkit::ButtonType::Switch);
        box->setState(column.isOn(row) ? appkit::ControlState::On : appkit::ControlState::Off);
        box->setEnabled(!column.isEnabled || column.isEnabled(row));
        auto setOn = column.setOn;
        // The switch holds its own copy of setOn and the row number it was built for. After rows
        // move, the table has to ask for new switches, or a click would reach the wrong row.
        box->setActionBlock([setOn, row](objc::Object* sender) {
            // The state the clicked button reports is passed on as the new setting; a sender that
            // is not a button is ignored.
            if (auto* b = dynamic_cast<appkit::Button*>(sender)) setOn(row, b->state() == appkit::ControlState::On);
        });
        return box;
    };
}

// A table's cell text as the table draws it: one line, cut with an ellipsis, white on a selected row.
void drawCellText(appkit::TableView& table, const std::string& text, long row, const appkit::Rect& cell) {
    // Outside a drawing pass there is no current context, and nothing is drawn.
    auto* context = appkit::GraphicsContext::current();
    if (!context) return;
    appkit::TextAttributes a;
    a.font = appkit::Font::systemFontOfSize(13);
    // The colour is chosen at draw time from the table's selection, so a change of selection needs
    // a redraw of the row to show.
    a.foregroundColor =
        table.selectedRowIndexes().count(row) ? appkit::Color::whiteColor() : appkit::Color::blackColor();
    appkit::ParagraphStyle ps;
    ps.lineBreakMode = appkit::LineBreakMode::TruncatingTail;
    a.paragraphStyle = ps;
    context->drawString(appkit::AttributedString(text, a), cell);
}

// The views of the pane with an identifier, depth first.
void collectViews(const std::shared_ptr<appkit::View>& root, std::vector<std::shared_ptr<appkit::View>>& out) {
    // A null root adds nothing, which lets callers pass views that may not be connected. A parent
    // comes before its subviews, so it wins over them in a search for the first match.
    if (!root) return;
    out.push_back(root);
    for (const auto& sub : root->subviews()) collectViews(sub, out);
}

}  // namespace

std::shared_ptr<appkit::View> CVPreferencesController::controlWithIdentifier(const std::string& identifier) const {
    // Each call walks the views anew, so controls added later are found too. The tab items are
    // walked separately because the view of an unselected tab need not be in the pane's view tree;
    // a view met twice does no harm, since the first match is returned.
    std::vector<std::shared_ptr<appkit::View>> views;
    collectViews(preferencesView, views);
    if (tabView)
        for (const auto& item : tabView->tabViewItems()) collectViews(item.view, views);
    for (const auto& v : views)
        if (v->identifier() == identifier) return v;
    return nullptr;
}

void CVPreferencesController::fillControls() {
    std::vector<std::shared_ptr<appkit::View>> views;
    if (tabView)
        for (const auto& item : tabView->tabViewItems()) collectViews(item.view, views);
    // Buttons with this action use their identifier as the settings key, so a new checkbox needs
    // just a matching identifier and action to be filled here.
    for (const auto& v : views)
        if (auto b = std::dynamic_pointer_cast<appkit::Button>(v); b && b->action() == "cvToggleSetting:")
            b->setState(values_[b->identifier()].boolValue() ? appkit::ControlState::On : appkit::ControlState::Off);
    // The control names are built from a prefix, such as "quickButton1Days". Type and weekday are
    // chosen by menu tag, but days by the item's title, because days are kept as text.
    for (int n = 0; n < 2; ++n) {
        const QuickButton& button = n == 0 ? quickButton1 : quickButton2;
        const std::string prefix = n == 0 ? "quickButton1" : "quickButton2";
        if (auto p = std::dynamic_pointer_cast<appkit::PopUpButton>(controlWithIdentifier(prefix + "Type")))
            p->selectItemWithTag(button.type);
        if (auto p = std::dynamic_pointer_cast<appkit::PopUpButton>(controlWithIdentifier(prefix + "Days")))
            p->selectItemWithTitle(button.days);
        if (auto p = std::dynamic_pointer_cast<appkit::PopUpButton>(controlWithIdentifier(prefix + "DayOfWeek")))
            p->selectItemWithTag(button.dayOfWeek);
    }
    showSyncSettings();
    for (int i = 1; i <= 6; ++i) {
        const std::string key = "color" + std::to_string(i);
        auto it = messageColorValues_.find(key);
        // A colour that is not in messageColorValues_ leaves the well with no colour instead of
        // white, so an unset colour can be told from a chosen one.
        if (auto w = std::dynamic_pointer_cast<appkit::ColorWell>(controlWithIdentifier(key)))
            w->setColor(it == messageColorValues_.end() ? std::nullopt : std::optional<appkit::Color>(it->second));
    }
}

CVPreferencesController::QuickButton CVPreferencesController::quickButtonControls(int n) const {
    const std::string prefix = n == 0 ? "quickButton1" : "quickButton2";
    // These starting values mean that a control was not found. readQuickButtonControls ignores
    // them, so a missing menu does not change the field.
    QuickButton shown{-1, "", -1};
    if (auto p = std::dynamic_pointer_cast<appkit::PopUpButton>(controlWithIdentifier(prefix + "Type")))
        shown.type = p->selectedTag();
    if (auto p = std::dynamic_pointer_cast<appkit::PopUpButton>(controlWithIdentifier(prefix + "Days")))
        shown.days = p->titleOfSelectedItem();
    if (auto p = std::dynamic_pointer_cast<appkit::PopUpButton>(controlWithIdentifier(prefix + "DayOfWeek")))
        shown.dayOfWeek = p->selectedTag();
    return shown;
}

void CVPreferencesController::readQuickButtonControls() {
    // Only what a person changed in the controls since the fill replaces the fields.
    for (int n = 0; n < 2; ++n) {
        QuickButton& button = n == 0 ? quickButton1 : quickButton2;
        // shown is what the menus displayed after the last fill or save. If 10 days are stored but
        // the menu has no such item, shown and now are equal, and the field keeps 10 instead of
        // taking over whatever the menu displays.
        const QuickButton now = quickButtonControls(n), shown = shownQuickButtons_[n];
        // Type 0 is a real choice, the day offset, so the test lets zero through. For the weekday,
        // zero and below count as no selection.
        if (now.type >= 0 && now.type != shown.type) button.type = now.type;
        if (!now.days.empty() && now.days != shown.days) button.days = now.days;
        if (now.dayOfWeek > 0 && now.dayOfWeek != shown.dayOfWeek) button.dayOfWeek = now.dayOfWeek;
    }
}

// ---- Life cycle --------------------------------------------------------------------------------------

objc::Class CVPreferencesActionsClass();

objc::Class CVPreferencesController::cls() {
    // The class is obtained on the first call and reused for every controller that make creates.
    static objc::Class cls = CVPreferencesActionsClass();
    return cls;
}

std::shared_ptr<CVPreferencesController> CVPreferencesController::make() {
    return objc::createInstance<CVPreferencesController>(cls());
}

std::shared_ptr<CVPreferencesController> CVPreferencesController::sharedInstance() {
    // call_once makes simultaneous first callers wait for one instance. It stays alive until the
    // process ends; make can still create separate controllers beside it.
    static std::once_flag once;
    static std::shared_ptr<CVPreferencesController> shared;
    std::call_once(once, [] { shared = make(); });
    return shared;
}

CVPreferencesController::CVPreferencesController(objc::Class cls) : objc::Object(cls) {}

CVPreferencesController::~CVPreferencesController() {
    // The observer blocks capture this as a plain pointer, so each one still registered must be
    // removed before the object goes. A zero token means that nothing is registered, as for
    // defaultsToken_ after a save.
    auto& center = ns::NotificationCenter::defaultCenter();
    for (auto token : {defaultsToken_, syncKeysToken_, keywordsToken_, projectsToken_, resignToken_})
        if (token) center.removeObserver(token);
}

bool CVPreferencesController::hasConfiguredDefaults() { return gHasConfiguredDefaults; }
void CVPreferencesController::resetHasConfiguredDefaultsForTesting() { gHasConfiguredDefaults = false; }

std::shared_ptr<appkit::View> CVPreferencesController::prefView() {
    // The nib is loaded on first use, with this controller as its owner, and loading it connects
    // preferencesView. Later calls reuse the view.
    if (!preferencesView) {
        auto nib = appkit::Nib::nibNamed(preferencesNibName());
        if (nib) nib->instantiateWithOwner(*this, &topLevelObjects_);
        // This second test covers both a nib that is not found and one that leaves the outlet
        // unconnected. As nothing records the failure, the next call tries again.
        if (!preferencesView) {
            CVLogAlways("Unable to load preferences!");
            return nullptr;
        }
    }
    preferencesView->setNeedsDisplay(true);
    return preferencesView;
}

std::shared_ptr<appkit::Window> CVPreferencesController::paneWindow() const {
    // Null before the pane is loaded and while its view is not in a window.
    return preferencesView ? preferencesView->window() : nullptr;
}

void CVPreferencesController::awakeFromNib() {
    // A second run would wrap the switch columns again and register the observers twice, and the
    // first tokens would be overwritten so that those observers could not be removed.
    if (awoken_) return;
    awoken_ = true;
    // This needs the controller to be owned by a shared_ptr already, as it is when created through
    // make.
    auto self = std::static_pointer_cast<CVPreferencesController>(shared_from_this());
    // 1. Tables and their drags.
    if (projectsManager) {
        projectsManager->setDelegate(this);
        projectsManager->setTableView(projectsTable);
    }
    // Each controller learns which table it serves so that it can tell its own row drags from
    // those of another table, which acceptDrop refuses.
    if (projectArrayController) projectArrayController->setTable(projectsTable.get());
    if (colorPriorityArrayController) colorPriorityArrayController->setTable(colorPriorityTable.get());
    if (windowItemsArrayController) windowItemsArrayController->setTable(windowItemsTable.get());
    if (projectArrayController)
        projectArrayController->contentDidChange = [this] {
            if (projectsTable) projectsTable->reloadData();
            // While a dragged project is out of the list the content is one entry short, and
            // passing it on would make the managed list lose that project for a moment. A fill is
            // held back too, since its content comes from ProjectManager in the first place.
            if (!isInitializingDefaults_ && !projectArrayController->isReordering())
                setManagedProjects(projectArrayController->content());
        };
    if (colorPriorityArrayController)
        colorPriorityArrayController->contentDidChange = [this] {
            if (colorPriorityTable) colorPriorityTable->reloadData();
            // A reorder is reported under the same key path family as a switch click, so the new
            // order is stored at once. During a fill the observer returns early and nothing is
            // written.
            observeValueForKeyPath("colorPriorityArrayController.arrangedObjects");
        };
    if (windowItemsArrayController)
        windowItemsArrayController->contentDidChange = [this] {
            // windowItems_ mirrors the table and is what savedDictionary falls back on when there
            // is no controller. Nothing is stored here; the order waits for saveChanges.
            windowItems_ = windowItemsArrayController->arrangedObjects();
            if (windowItemsTable) windowItemsTable->reloadData();
        };
    wireTable(projectsTable, projectArrayController.get(),
              [](const ns::Value& v, const std::string& column) { return v[column].stringValue(); });
    // The rows hold CVColorPriority objects, not dictionaries, so the column name is not used. An
    // entry of another kind shows as empty text.
    wireTable(colorPriorityTable, colorPriorityArrayController.get(), [](const ns::Value& v, const std::string&) {
        auto p = v.asObject<CVColorPriority>();
        return p ? p->localizedLabel() : std::string();
    });
    wireTable(windowItemsTable, windowItemsArrayController.get(),
              [](const ns::Value& v, const std::string& column) { return v[column].stringValue(); });
    wireSwitchesAndSwatches();
    if (projectsTable)
        projectsTable->selectionDidChange = [this] {
            // The controller's selection is brought level with the table's before the manager is
            // told, so both agree by the time the colour panel is updated.
            std::set<size_t> rows;
            for (long r : projectsTable->selectedRowIndexes()) rows.insert(static_cast<size_t>(r));
            if (projectArrayController) projectArrayController->setSelectionIndexes(rows);
            if (projectsManager) projectsManager->tableViewSelectionDidChange();
        };
    // 2. The legend of sample tokens: keyword, Gmail label, then the Finder tag's holder, side by side.
    layOutLegend();
    // 3. The first tab.
    auto initialTab = CVDefaults::sharedDefaults().defaultForKey("initialPreferenceTab");
    // The stored tab is selected before the handler below is installed, so opening the pane does
    // not run tabViewDidSelectTabViewItem for it.
    if (tabView && initialTab.isString()) tabView->selectTabViewItemWithIdentifier(initialTab.asString());
    if (tabView)
        tabView->didSelectTabViewItem = [this](const appkit::TabViewItem& item) { tabViewDidSelectTabViewItem(item); };
    // 5. The seven colour wells.
    fillColorWells();
    // 6. The keyword area.
    if (tokenAreaView) {
        // The controller serves the token area as data source and as both of its delegates, so
        // these must be set before keywords are asked for at the end of this block.
        tokenAreaView->setDataSource(self);
        tokenAreaView->setBackgroundColor(appkit::Color::whiteColor());
        tokenAreaView->setButtonBehavior(1);
        tokenAreaView->setCanRearrange(true);
        tokenAreaView->setSelectionBehavior(1);
        tokenAreaView->setDelegate(self, self);
        tokenAreaView->setDoubleClickAction("performTokenButtonDoubleAction:");
        // The filter is a set of bits. The Finder tag bit is added when its setting is on, and
        // observeValueForKeyPath switches the same bit when the setting changes later.
        uint32_t filter = kCVPreferencesKeywordScope;
        if (CVDefaults::sharedDefaults().boolForKey("includeFinderTags")) filter |= kCVKeywordSourceFinderTag;
        tokenAreaView->displayKeywordsOfType(static_cast<int32_t>(filter));
    }
    // 7. Notices.
    auto& center = ns::NotificationCenter::defaultCenter();
    resignToken_ = center.addObserver("NSWindowDidResignMainNotification", [this](const ns::Notification& note) {
        auto window = projectsTable ? projectsTable->window() : nullptr;
        // Another window's loss of main status is ignored. If the project table is not in a window
        // there is nothing to compare with, and any such notice counts.
        if (!window || note.object.asObject<objc::Object>().get() == window.get()) windowDidLoseFocus();
    });
    keywordsToken_ =
        center.addObserver(kCVKeywordListWasModified, [this](const ns::Notification& n) { keywordsDidChange(n); });
    projectsToken_ =
        center.addObserver(kCVProjectListWasModified, [this](const ns::Notification& n) { projectsDidChange(n); });
    // 8. The store's sync keys, whoever writes them.
    syncKeysToken_ = center.addObserver(kCorvanePreferencesDidChange, [this](const ns::Notification& note) {
        if (isInitializingDefaults_) return;
        for (const char* key : {"settingsSyncMethod", "syncFolderPath"}) {
            auto it = note.userInfo.find(key);
            if (it == note.userInfo.end()) continue;
            // The notice is used just to learn which key changed; the value itself is read from
            // the store.
            const ns::Value stored = CVDefaults::sharedDefaults().defaultForKey(key);
            // The comparison must come before values_ is overwritten below, or the old and new
            // methods would be equal in every case.
            const bool methodChanged = std::string(key) == "settingsSyncMethod" && !(values_[key] == stored);
            if (stored.isNull())
                values_.erase(key);
            else
                values_[key] = stored;
            // With the baseline moved along, the next save takes this value as already stored and
            // not as an edit made in the pane.
            baseline_[key] = stored;
            if (methodChanged) ++shouldHideSyncFolderViewChanges;
        }
        showSyncSettings();
    });
}

void CVPreferencesController::wireTable(const std::shared_ptr<appkit::TableView>& table,
                                        CVRowDragArrayController* controller,
                                        std::function<std::string(const ns::Value&, const std::string&)> text) {
    // Tables and controllers are optional outlets. The closures below keep plain pointers to both,
    // so the controller must live as long as the table can call them.
    if (!table || !controller) return;
    // A shared_ptr captured in the table's own closure would keep the table alive through itself,
    // hence the plain pointer.
    appkit::TableView* raw = table.get();
    table->numberOfRows = [controller] { return static_cast<long>(controller->arrangedCount()); };
    table->stringValue = [controller, text](const appkit::TableColumn& column, long row) {
        // A table may ask for a row that a shorter list no longer has; such a row gets empty text
        // instead of a read past the end.
        if (row < 0 || static_cast<size_t>(row) >= controller->arrangedCount()) return std::string();
        return text(controller->arrangedObjectAt(static_cast<size_t>(row)), column.identifier);
    };
    table->writeRows = [controller](const std::vector<long>& rows, appkit::Pasteboard& board) {
        return controller->writeRows(rows, board);
    };
    table->validateDrop = [controller](const appkit::TableDraggingInfo& info, long row) {
        return controller->validateDrop(info, row);
    };
    table->acceptDrop = [controller, raw](const appkit::TableDraggingInfo& info, long row) {
        // The controller has already moved and selected the rows, and its selection is copied to
        // the table. For A, B, C, D with rows 0 and 1 dropped above row 3, the order becomes C, A,
        // B, D and rows 1 and 2 are selected.
        if (!controller->acceptDrop(info, row)) return false;
        std::set<long> rows;
        for (size_t r : controller->selectionIndexes()) rows.insert(static_cast<long>(r));
        // The reload comes first so that the row numbers selected next refer to the new order.
        raw->reloadData();
        raw->selectRowIndexes(rows, false);
        return true;
    };
    table->reloadData();
}

// The tables' columns that a person turns on and off show switches, and the project colours show
// as swatches (the colour cell), not as their stored numbers.
void CVPreferencesController::wireSwitchesAndSwatches() {
    // Returns a null value for a row outside the list. Switches keep the row number they were
    // built with, so the list may have become shorter by the time one is used.
    auto objectAt = [](CVRowDragArrayController* controller, long row) {
        return row >= 0 && static_cast<size_t>(row) < controller->arrangedCount()
                   ? controller->arrangedObjectAt(static_cast<size_t>(row))
                   : ns::Value();
    };
    if (colorPriorityTable && colorPriorityArrayController) {
        auto* controller = colorPriorityArrayController.get();
        auto priorityAt = [controller, objectAt](long row) {
            return objectAt(controller, row).asObject<CVColorPriority>();
        };
        addSwitchColumn(*colorPriorityTable,
                        {"active",
                         [priorityAt](long row) {
                             auto p = priorityAt(row);
                             return p && p->active();
                         },
                         [this, priorityAt](long row, bool on) {
                             auto p = priorityAt(row);
                             if (!p) return;
                             // The priority object is changed in place, so the list itself does
                             // not change and contentDidChange is not what reports it. The
                             // explicit call on the next line is what gets the new state stored.
                             p->setActive(on);
                             observeValueForKeyPath("colorPriorityArrayController.arrangedObjects.active");
                         },
                         // A message's own colour always counts.
                         [priorityAt](long row) {
                             // The switch of the MESSAGE_COLOR row cannot be turned. A row without
                             // a priority object stays enabled, but a click on it does nothing,
                             // since the setter returns early.
                             auto p = priorityAt(row);
                             return !p || p->key() != std::optional<std::string>("MESSAGE_COLOR");
                         }});
    }
    if (windowItemsTable && windowItemsArrayController) {
        auto* controller = windowItemsArrayController.get();
        // The click goes through setWindowItemVisible, which checks the row range itself.
        addSwitchColumn(*windowItemsTable,
                        {"visible",
                         [controller, objectAt](long row) { return objectAt(controller, row)["visible"].boolValue(); },
                         [this](long row, bool on) { setWindowItemVisible(static_cast<size_t>(row), on); },
                         {}});
    }
    if (projectsTable && projectArrayController) {
        auto* controller = projectArrayController.get();
        addSwitchColumn(*projectsTable, {"preferred",
                                         [controller, objectAt](long row) {
                                             return objectAt(controller, row)["preferred"].boolValue();
                                         },
                                         [controller, objectAt](long row, bool on) {
                                             // The entry is a copy, unlike the shared priority
                                             // objects above, so the edited dictionary has to be
                                             // put back into the controller. A row outside the
                                             // list gives a null value, and nothing is put back.
                                             ns::Value entry = objectAt(controller, row);
                                             if (auto* d = entry.mutableDictionary()) (*d)["preferred"] = ns::Value(on);
                                             if (entry.isDictionary())
                                                 controller->replaceArrangedObject(static_cast<size_t>(row), entry);
                                         },
                                         {}});
        // A plain pointer again, because the table owns this closure and would otherwise keep
        // itself alive.
        appkit::TableView* table = projectsTable.get();
        // Once installed, this drawer is responsible for the table's text cells too, so the
        // columns other than "color" are drawn here through drawCellText.
        projectsTable->cellDrawer = [table, controller, objectAt](const appkit::TableColumn& column, long row,
                                                                  const appkit::Rect& cell) {
            const ns::Value entry = objectAt(controller, row);
            if (column.identifier == "color") {
                cvColorCell swatch;
                // Anything but text is handed to the swatch as an empty string, so the cell
                // receives a string for every row.
                swatch.setObjectValue(entry["color"].isString() ? entry["color"].asString() : std::string());
                swatch.drawWithFrame(cell);
            } else {
                drawCellText(*table, entry[column.identifier].stringValue(), row, cell);
            }
        };
    }
}

void CVPreferencesController::layOutLegend() {
    // Nothing is changed unless the legend and all three sample buttons are found, so a partly
    // connected nib keeps its own layout.
    if (!buttonLegend) return;
    auto keyword = std::dynamic_pointer_cast<_CVTokenButton>(buttonLegend->viewWithTag(0));
    auto gmail = std::dynamic_pointer_cast<_CVTokenButton>(buttonLegend->viewWithTag(1));
    std::shared_ptr<appkit::View> holder;
    for (const auto& sub : buttonLegend->subviews())
        if (sub->isa() == appkit::View::cls()) {
            holder = sub;
            break;
        }
    auto finder = holder ? std::dynamic_pointer_cast<_CVTokenButton>(holder->viewWithTag(2)) : nullptr;
    if (!keyword || !gmail || !finder) return;
    // Each source is set before its button is measured, and all widths are settled before the
    // positions below are worked out from them.
    keyword->source = kCVKeywordSourcePreferred;
    keyword->adjustButtonWidthForTitle();
    gmail->source = kCVKeywordSourceGmailLabel;
    gmail->adjustButtonWidthForTitle();
    finder->source = kCVKeywordSourceFinderTag;
    finder->alwaysShowAsFinderTag = true;
    finder->tokenColor = appkit::Color::calibratedRGB(1.0, 1.0, 0.0);
    finder->padding = 15.0;
    finder->adjustButtonWidthForTitle();
    auto moveX = [](const std::shared_ptr<appkit::View>& v, double x, double y) {
        appkit::Rect f = v->frame();
        f.origin = {x, y};
        v->setFrame(f);
    };
    // Each sample starts at the right edge of the one before. With the keyword at x 10 and 60
    // wide, the Gmail sample goes to 70; if that is 80 wide, the holder goes to 150. The Finder
    // button moves along inside its holder.
    moveX(gmail, keyword->frame().origin.x + keyword->frame().size.width, gmail->frame().origin.y);
    moveX(holder, gmail->frame().origin.x + gmail->frame().size.width, buttonLegend->bounds().origin.y);
}

// ---- Bound values and the change observer ------------------------------------------------------------

void CVPreferencesController::setValue(const std::string& key, const ns::Value& value) {
    // Null means that the setting is removed, so its key is erased instead of kept with an empty
    // value. The observer call at the end must follow this change, because it reads the new value
    // from values_.
    if (value.isNull())
        values_.erase(key);
    else
        values_[key] = value;
    // The counter goes up on every write of the method, even when the same value is set again.
    if (key == "settingsSyncMethod") ++shouldHideSyncFolderViewChanges;
    if (key == "settingsSyncMethod" || key == "syncFolderPath") showSyncSettings();
    observeValueForKeyPath("values." + key);
}

void CVPreferencesController::setMessageColorValue(const std::string& key, const appkit::Color& color) {
    // The map is updated before the observer is called, because the observer rebuilds the complete
    // set of message colours from it and stores that.
    messageColorValues_[key] = color;
    observeValueForKeyPath("messageColorValues." + key);
}

void CVPreferencesController::setColorPriorityActive(size_t row, bool active) {
    // Does what the table's switch does, for callers that have a row number. A row past the end or
    // an entry of another kind is ignored, and a change is stored at once.
    if (!colorPriorityArrayController || row >= colorPriorityArrayController->arrangedCount()) return;
    auto priority = colorPriorityArrayController->arrangedObjectAt(row).asObject<CVColorPriority>();
    if (!priority) return;
    priority->setActive(active);
    observeValueForKeyPath("colorPriorityArrayController.arrangedObjects.active");
}

void CVPreferencesController::setWindowItemVisible(size_t row, bool visible) {
    if (!windowItemsArrayController || row >= windowItemsArrayController->arrangedCount()) return;
    // The item is a copy and must be put back after the edit. The new visibility stays in the pane
    // until saveChanges writes "windowItemOrder".
    ns::Value item = windowItemsArrayController->arrangedObjectAt(row);
    if (auto* d = item.mutableDictionary()) (*d)["visible"] = ns::Value(visible);
    windowItemsArrayController->replaceArrangedObject(row, item);
}

void CVPreferencesController::storeImmediate(const std::string& key) {
    auto it = values_.find(key);
    // A key that is absent from values_ is passed on as null, the same form in which saveChanges
    // reports a removed setting.
    CVDefaults::sharedDefaults().setDefault(it == values_.end() ? ns::Value() : it->second, key);
}

void CVPreferencesController::observeValueForKeyPath(const std::string& keyPath) {
    // Filling the tables fires their change handlers, which end up here; without this test,
    // loading the settings would write them straight back.
    if (isInitializingDefaults_) return;
    const std::string valuesPrefix = "values.";
    // "values.includeFinderTags" gives "includeFinderTags". Paths without the prefix give an empty
    // key, which matches none of the setting names tested below.
    const std::string key = keyPath.rfind(valuesPrefix, 0) == 0 ? keyPath.substr(valuesPrefix.size()) : std::string();
    for (const auto& immediate : immediateKeys())
        if (key == immediate) storeImmediate(key);
    if (keyPath == "colorPriorityArrayController.arrangedObjects" ||
        keyPath == "colorPriorityArrayController.arrangedObjects.active")
        storeColorPriorities();
    if (key == "includeSharedKeywords" || key == "sharedKeywordsURL") {
        // The setting is written first, so the store already holds the new choice or address when
        // the fetch begins.
        storeImmediate(key);
        fetchSharedKeywords();
    }
    if (key == "includeFinderTags") {
        storeImmediate(key);
        // The keyword area follows the checkbox right away, using the bit that awakeFromNib set
        // when it built the first filter.
        setDisplayFilterBit(kCVKeywordSourceFinderTag, values_[key].boolValue(), true);
    }
    if (keyPath.rfind("messageColorValues", 0) == 0) {
        // All message colours are stored together under one key, whichever of them changed. An
        // empty set is not written.
        ns::Dictionary colors = messageColorsDictionaryRepresentation();
        if (!colors.empty()) CVDefaults::sharedDefaults().setDefault(ns::Value(colors), "messageColors");
    }
}

ns::Array CVPreferencesController::colorPriorityRepresentations() const {
    ns::Array out;
    if (!colorPriorityArrayController) return out;
    // The array follows the row order, which is how the order of the priorities is kept. Entries
    // that are not CVColorPriority objects are left out.
    for (size_t i = 0; i < colorPriorityArrayController->arrangedCount(); ++i)
        if (auto p = colorPriorityArrayController->arrangedObjectAt(i).asObject<CVColorPriority>())
            out.emplace_back(p->dictionaryRepresentation());
    return out;
}

void CVPreferencesController::storeColorPriorities() {
    // The whole list is written each time, because a drag can change the position of several
    // entries at once.
    CVDefaults::sharedDefaults().setDefault(ns::Value(colorPriorityRepresentations()), "colorPriorities");
}

ns::Dictionary CVPreferencesController::messageColorsDictionaryRepresentation() const {
    ns::Dictionary out;
    for (int i = 1; i <= 6; ++i) {
        const std::string key = "color" + std::to_string(i);
        auto it = messageColorValues_.find(key);
        // Colours that were never set are omitted, so they do not turn into stored values.
        if (it != messageColorValues_.end()) out[key] = ns::Value(colorText(it->second));
    }
    return out;
}

// ---- Notices -----------------------------------------------------------------------------------------

void CVPreferencesController::defaultsDidChange(const ns::Notification& note) {
    for (const auto& [key, value] : note.userInfo) {
        auto it = values_.find(key);
        const bool removed = value.isNull();
        // A removed key the pane does not have, or a value it already holds, needs no work. This
        // also stops a setting the pane has just stored itself from being handled a second time.
        if (removed ? it == values_.end() : (it != values_.end() && it->second == value)) continue;
        // Written by other code: the pane shows it, and a save does not count it as the pane's change.
        if (removed) {
            values_.erase(key);
            baseline_.erase(key);
        } else {
            values_[key] = value;
            baseline_[key] = value;
        }
        if (key == "settingsSyncMethod") ++shouldHideSyncFolderViewChanges;
        if (key == "settingsSyncMethod" || key == "syncFolderPath") showSyncSettings();
    }
}

void CVPreferencesController::projectsDidChange(const ns::Notification& note) {
    if (!projectArrayController) return;
    // A notice without a list is treated as null, which differs from the rows shown and so leads
    // to a reload.
    const ns::Value& list =
        note.userInfo.count(kCVProjectArrayKey) ? note.userInfo.at(kCVProjectArrayKey) : ns::Value();
    // A notice that describes the rows already shown, as after an edit made in this table, causes
    // no reload.
    if (ns::Value(projectArrayController->arrangedObjects()) == list) return;
    ++managedProjectsChanges;
    // The previous state is put back afterwards instead of plain false, since a notice may arrive
    // while a fill is still running.
    const bool was = isInitializingDefaults_;
    isInitializingDefaults_ = true;  // the reload is no edit of the pane's
    // The rows are taken from ProjectManager, not from the notice, whose list serves just for the
    // comparison above.
    projectArrayController->setContent(ProjectManager::sharedInstance().allProjects());
    isInitializingDefaults_ = was;
}

// ---- Filling -----------------------------------------------------------------------------------------

void CVPreferencesController::fillColorWells() {
    const ns::Value& colors = values_["corvaneColors"];
    // The table holds the addresses of the outlets, so each is read when its turn comes and an
    // unconnected well is skipped. Both awakeFromNib and initializeFromDefaults call this method,
    // before and after the settings file is read.
    const std::vector<std::pair<std::shared_ptr<appkit::ColorWell>*, const char*>> wells{
        {&dueTodayColorWell, "DueToday"},
        {&pastDueColorWell, "PastDue"},
        {&priorityUrgentColorWell, "PriorityUrgent"},
        {&priorityHighColorWell, "PriorityHigh"},
        {&priorityNormalColorWell, "PriorityNormal"},
        {&priorityLowColorWell, "PriorityLow"},
        {&priorityVeryLowColorWell, "PriorityVeryLow"}};
    for (const auto& [well, key] : wells)
        if (*well) (*well)->setColor(colorFromText(colors[key]));
}

void CVPreferencesController::fillQuickButton(QuickButton& button, const ns::Value& entry) {
    // Type 1 is a weekday and type 0 a number of days. The field that the stored type does not use
    // gets a starting value, 3 days or weekday 5, so its menu has something to show if the person
    // switches type.
    if (entry["Type"].isString() && entry["Type"].asString() == "DayOfWeek") {
        button.type = 1;
        button.dayOfWeek = entry["Value"].integerValue();
        button.days = "3";
    } else {
        button.type = 0;
        const ns::Value& value = entry["Value"];
        // The day count may be stored as a number or as text. Both end up as text, because the
        // menu item is found by its title.
        button.days = value.isNumber() ? value.stringValue() : value.asString();
        button.dayOfWeek = 5;
    }
}

void CVPreferencesController::initializeFromDefaults() {
    // Must be set before any content is loaded: each setContent below can fire a change handler,
    // which would otherwise store what is only being read.
    isInitializingDefaults_ = true;
    auto& defaults = CVDefaults::sharedDefaults();
    // The cache is dropped before the fallback values are asked for further down, so they are not
    // taken from an earlier state of the store.
    defaults.resetCache();
    ns::Dictionary stored;
    // The file is read directly, so values_ holds what was really stored and no built-in
    // fallbacks. A missing or unreadable file, or one that is not a dictionary, leaves it empty.
    if (auto path = CVDefaults::settingsFilePath())
        if (auto file = ns::readPropertyListFile(*path); file && file->isDictionary()) stored = file->asDictionary();
    values_ = stored;
    ++shouldHideSyncFolderViewChanges;
    // Missing or malformed text makes the picker show 07:00, the fallback of dateFromTimeString.
    if (alarmTimePicker) alarmTimePicker->setDateValue(dateFromTimeString(values_["defaultAlarmTime"].stringValue()));
    if (notificationTimePicker)
        notificationTimePicker->setDateValue(dateFromTimeString(values_["notificationAlarmTime"].stringValue()));
    windowItems_.clear();
    // Until the pane saves an order of its own, the items are in the settings' starting order.
    ns::Value order = values_["windowItemOrder"];
    if (!order.isArray() || order.asArray().empty()) order = defaults.defaultForKey("windowItemOrder");
    // An entry is either a dictionary or a bare identifier, which becomes a visible item. Anything
    // else is skipped.
    for (const auto& entry : order.asArray()) {
        ns::Dictionary item;
        if (entry.isDictionary())
            item = entry.asDictionary();
        else if (entry.isString())
            item = {{"identifier", entry}, {"visible", ns::Value(true)}};
        else
            continue;
        // The label is for display and follows the current language; savedDictionary takes it out
        // again before the order is stored.
        item["label"] = ns::Value(CVWindowItems::localizedLabelForIdentifier(item["identifier"].stringValue()));
        windowItems_.emplace_back(item);
    }
    if (windowItemsArrayController) windowItemsArrayController->setContent(windowItems_);
    fillColorWells();
    messageColorValues_.clear();
    // Once message colours exist in the file, all six are filled, missing ones with white. If
    // there are none the map stays empty, and a save adds no "messageColors" key.
    if (values_.count("messageColors"))
        for (int i = 1; i <= 6; ++i) {
            const std::string key = "color" + std::to_string(i);
            messageColorValues_[key] = colorFromText(values_["messageColors"][key]);
        }
    if (colorPriorityArrayController) {
        ns::Array priorities;
        for (const auto& entry : values_["colorPriorities"].asArray())
            priorities.push_back(ns::Value::object(CVColorPriority::colorPriorityWithDictionaryRepresentation(entry)));
        colorPriorityArrayController->setContent(priorities);
        colorPriorityArrayController->setSelectionIndexes({});
    }
    // Projects come from ProjectManager and not from the file just read, which is why
    // savedDictionary leaves their key out.
    if (projectArrayController) projectArrayController->setContent(ProjectManager::sharedInstance().allProjects());
    // Buttons the file does not set are the ones the tagging window shows: the settings' own.
    ns::Value quick = values_.count("defaultTickleDateButtons") ? values_["defaultTickleDateButtons"] : ns::Value();
    if (!quick.isArray()) quick = defaults.defaultForKey("defaultTickleDateButtons");
    const ns::Array buttons = quick.isArray() ? quick.asArray() : ns::Array();
    // A list with fewer than two entries leaves the remaining button's fields as they were.
    if (buttons.size() > 0) fillQuickButton(quickButton1, buttons[0]);
    if (buttons.size() > 1) fillQuickButton(quickButton2, buttons[1]);
    fillControls();
    // The snapshot is taken after the controls are filled, so it records what the menus really
    // display, even where that differs from the stored value.
    for (int n = 0; n < 2; ++n) shownQuickButtons_[n] = quickButtonControls(n);
    gHasConfiguredDefaults = true;
    // The baseline is built by the same method a save uses, not copied from the file. Changes of
    // form made by loading, such as bare identifiers turned into dictionaries, therefore do not
    // look like edits. It has to come after every field and control is filled.
    baseline_ = savedDictionary();
    auto& center = ns::NotificationCenter::defaultCenter();
    // A repeated fill would otherwise leave two observers. After a save there is none, and this is
    // where it is registered again.
    if (defaultsToken_) center.removeObserver(defaultsToken_);
    defaultsToken_ =
        center.addObserver(kCorvanePreferencesDidChange, [this](const ns::Notification& n) { defaultsDidChange(n); });
    isInitializingDefaults_ = false;
}

// ---- Saving ------------------------------------------------------------------------------------------

ns::Dictionary CVPreferencesController::savedDictionary() const {
    // Starts from every known value and then replaces those whose current state lives in controls
    // or controllers. It changes nothing itself, which lets it produce both the baseline and the
    // saved state.
    ns::Dictionary out = values_;
    ns::Dictionary colors = messageColorsDictionaryRepresentation();
    if (!colors.empty()) out["messageColors"] = ns::Value(colors);
    if (colorPriorityArrayController) out["colorPriorities"] = ns::Value(colorPriorityRepresentations());
    if (alarmTimePicker) out["defaultAlarmTime"] = ns::Value(timeText(alarmTimePicker->dateValue()));
    if (notificationTimePicker) out["notificationAlarmTime"] = ns::Value(timeText(notificationTimePicker->dateValue()));
    ns::Array order;
    // The controller's rows are preferred because they carry the order made by dragging.
    const ns::Array items = windowItemsArrayController ? windowItemsArrayController->arrangedObjects() : windowItems_;
    for (const auto& item : items) {
        ns::Dictionary stored = item.asDictionary();
        stored.erase("label");
        order.emplace_back(stored);
    }
    out["windowItemOrder"] = ns::Value(order);
    ns::Array buttons;
    for (const QuickButton* b : {&quickButton1, &quickButton2}) {
        ns::Dictionary entry;
        // Type 1 with weekday 5 is stored as "DayOfWeek" with the value 5. Type 0 with "3" is
        // stored as "Offset" with the text "3"; if the days are empty, the entry has no "Value".
        if (b->type == 1) {
            entry = {{"Type", ns::Value("DayOfWeek")}, {"Value", ns::Value(b->dayOfWeek)}};
        } else {
            entry = {{"Type", ns::Value("Offset")}};
            if (!b->days.empty()) entry["Value"] = ns::Value(b->days);
        }
        buttons.emplace_back(entry);
    }
    out["defaultTickleDateButtons"] = ns::Value(buttons);
    // Both the service and its answer are optional. Without them, the badge values already in
    // values_ are kept.
    if (auto badgeOf = CVPreferencesServicesSlot().get()->dockBadge)
        if (auto badge = badgeOf()) {
            out["MailDockBadge"] = ns::Value(badge->scope);
            if (badge->mailboxURL) out["MailDockBadgeMailbox"] = ns::Value(*badge->mailboxURL);
        }
    // The pane's copies of the keyword and project lists may be out of date, so a save must not
    // carry them. saveChanges exempts the same two keys from removal.
    out.erase("corvaneKeyWords");
    out.erase("corvaneProjects");
    return out;
}

void CVPreferencesController::saveChanges() {
    // Before the first fill the fields hold no settings, and comparing them would report false
    // changes.
    if (!gHasConfiguredDefaults) return;
    // The menus are read into the fields first, and then a new snapshot is taken, so the next save
    // looks for changes made from here on.
    readQuickButtonControls();
    for (int n = 0; n < 2; ++n) shownQuickButtons_[n] = quickButtonControls(n);
    // The observer goes before anything is stored, so the pane does not react to its own write. It
    // stays off until the next fill; the sync keys have their own observer and are still followed.
    if (defaultsToken_) {
        ns::NotificationCenter::defaultCenter().removeObserver(defaultsToken_);
        defaultsToken_ = {};
    }
    const ns::Dictionary saved = savedDictionary();
    // The titles are joined just when this log key is on, which spares the work on an ordinary
    // save.
    if (CVLogKeyIsOn(kLogLoadProjectsKeywords) && tokenAreaView) {
        std::string titles;
        for (const auto& k : tokenAreaView->keywords()) titles += (titles.empty() ? "" : ", ") + k->title();
        CVLog(kLogLoadProjectsKeywords, "keywords at end of editing: (%s)", titles.c_str());
    }
    // Only what the pane changed: settings other code stored since the fill stay as they are.
    ns::Dictionary changes;
    for (const auto& [key, value] : saved) {
        auto it = baseline_.find(key);
        // A key counts as changed if it is new or has another value: an alarm time of "07:00" in
        // the baseline and "08:30" now is written, while an untouched key is not.
        if (it == baseline_.end() || !(it->second == value)) changes[key] = value;
    }
    for (const auto& [key, value] : baseline_)
        if (!saved.count(key) && key != "corvaneKeyWords" && key != "corvaneProjects") changes[key] = ns::Value();
    if (!changes.empty()) CVDefaults::sharedDefaults().setDefaultsInDictionary(changes);
    // The next save is measured from this state, so calling saveChanges twice without an edit
    // stores nothing the second time.
    baseline_ = saved;
    // The backup holds the full saved state and not just the changes, and is written even if
    // nothing changed. A failed write is ignored and does not affect the settings stored above.
    if (auto folder = CVquenbryPathCreateIfNeeded())
        (void)ns::writePropertyListFile(*folder + "/" + kCVPreferencesBackupFileName, ns::Value(saved));
    if (CV_OSVersion() < 9)
        if (auto hide = CVPreferencesServicesSlot().get()->hideTickleBox) hide();
}

// ---- Values computed for the interface ---------------------------------------------------------------

ns::Date CVPreferencesController::dateFromTimeString(const std::string& text) {
    // Seven o'clock is the result for any text that fails a test below.
    int hour = 7, minute = 0;
    const auto colon = text.find(':');
    // Exactly one colon is required, so "7:30" is accepted and "07:30:00" falls back to 07:00.
    if (colon != std::string::npos && text.find(':', colon + 1) == std::string::npos) {
        auto number = [](const std::string& part, int& out) {
            // At most two characters, all digits, are let through, so the conversion below cannot
            // meet a sign, a space or a number too large for an int.
            if (part.empty() || part.size() > 2) return false;
            for (char c : part)
                if (c < '0' || c > '9') return false;
            out = std::stoi(part);
            return true;
        };
        int h = 0, m = 0;
        // Both parts must be valid before either is used: "25:10" gives 07:00 and not 07:10.
        if (number(text.substr(0, colon), h) && number(text.substr(colon + 1), m) && h <= 23 && m <= 59) {
            hour = h;
            minute = m;
        }
    }
    // The time is placed on today's date because the pickers need a full date; timeText keeps only
    // hour and minute when it is saved.
    ns::DateComponents today = ns::components(ns::Clock::now());
    today.hour = hour;
    today.minute = minute;
    today.second = 0;
    return ns::dateFromComponents(today);
}

std::string CVPreferencesController::buildLabel(const std::optional<std::string>& branch, int64_t bugNumber,
                                                const std::optional<std::string>& commit) {
    // Upper and lower case are ignored for the endings, but the label at the end shows the branch
    // as it was written.
    std::string lower = ns::toLower(branch.value_or(""));
    auto endsWith = [&](const std::string& tail) {
        return lower.size() >= tail.size() && lower.compare(lower.size() - tail.size(), tail.size(), tail) == 0;
    };
    // The branch endings are tested before the bug number, so a release branch has an empty label
    // even when a bug number is set.
    if (endsWith("release")) return {};
    if (endsWith("publicbeta")) return "Public Beta";
    // Bug 42 with commit "abc" gives "[Bug #42: abc]". Zero and negative numbers mean no bug, and
    // the branch name is used instead.
    if (bugNumber >= 1) return "[Bug #" + std::to_string(bugNumber) + ": " + commit.value_or("(null)") + "]";
    return branch.value_or("(null)");
}

std::optional<appkit::AttributedString> CVPreferencesController::versionInfoForBundleVersion(
    const std::string& version) {
    const auto b = version.find('b');
    // The version must contain exactly one "b", which divides version from build: "2.1b345" gives
    // version 2.1 and build 345. With none or several the split would be unclear, and there is no
    // result.
    if (b == std::string::npos || version.find('b', b + 1) != std::string::npos) return std::nullopt;
    const std::string label = buildLabel(CVDefaults::buildBranch(), CVgitBugNum(), CVDefaults::buildCommit());
    appkit::ParagraphStyle right;
    right.alignment = appkit::TextAlignment::Right;
    auto attributes = [&](double size, appkit::Color color) {
        appkit::TextAttributes a;
        a.font = appkit::Font::systemFontOfSize(size);
        a.foregroundColor = color;
        a.paragraphStyle = right;
        return a;
    };
    appkit::AttributedString text("Corvane " + version.substr(0, b) + "\n",
                                  attributes(13, appkit::Color::blackColor()));
    text.append(
        appkit::AttributedString("Build " + version.substr(b + 1) + "\n", attributes(10, appkit::Color::blackColor())));
    // The label is empty for a release branch, which leaves just the version and build lines with
    // visible text.
    text.append(appkit::AttributedString(label, attributes(10, appkit::Color::calibratedWhite(0.5))));
    return text;
}

std::optional<appkit::AttributedString> CVPreferencesController::versionInfo() {
    // The version is read from the plug-in bundle's own Info.plist, since the code may run inside
    // another application's process. An unreadable file gives no text.
    auto info = ns::readPropertyListFile(CVPluginBundlePath() + "/Contents/Info.plist");
    if (!info) return std::nullopt;
    return versionInfoForBundleVersion((*info)["CFBundleVersion"].stringValue());
}

bool CVPreferencesController::isFinderTagCapable() const { return CV_OSVersion() >= 9; }
// Greater than 7 means 8 and up, one step below the limit of 9 for Finder tags above.
bool CVPreferencesController::isICloudCapable() const { return CV_OSVersion() > 7; }
bool CVPreferencesController::shouldHideSyncFolderView() const {
    auto it = values_.find("settingsSyncMethod");
    // The folder view is shown for method 2 alone; with no stored method it is hidden.
    return it == values_.end() || it->second.integerValue() != 2;
}

void CVPreferencesController::showSyncSettings() {
    // Views belong to the main thread; a transfer's handler stores the values from its queue.
    if (!ns::Thread::isMainThread()) {
        auto self = std::static_pointer_cast<CVPreferencesController>(shared_from_this());
        // The block holds a strong reference, so the controller outlives the wait for the main
        // thread. The call does not wait for the block, and the values are read when it runs.
        ns::performOnMainThread([self] { self->showSyncSettings(); }, false);
        return;
    }
    // Any method other than 2, including none, is shown as the item with tag 0. The stored value
    // itself is not altered.
    if (auto p = std::dynamic_pointer_cast<appkit::PopUpButton>(controlWithIdentifier("settingsSyncMethod")))
        p->selectItemWithTag(values_["settingsSyncMethod"].integerValue() == 2 ? 2 : 0);
    if (auto field = std::dynamic_pointer_cast<appkit::TextField>(controlWithIdentifier("syncFolderPath")))
        field->setStringValue(values_["syncFolderPath"].stringValue());
    if (auto folderView = controlWithIdentifier("syncFolderView")) folderView->setHidden(shouldHideSyncFolderView());
}

// ---- Colours, credits and web ------------------------------------------------------------------------

void CVPreferencesController::colorClicked(appkit::ColorWell& well) {
    const long tag = well.tag();
    // The range check protects the index into corvaneColorKeys below; wells with other tags are
    // ignored.
    if (tag < 1 || tag > 7) return;
    // The whole dictionary is copied and one entry replaced, so the other colours are kept. A well
    // without a colour is stored as white.
    ns::Dictionary colors = values_["corvaneColors"].asDictionary();
    colors[corvaneColorKeys()[static_cast<size_t>(tag - 1)]] =
        ns::Value(colorText(well.color().value_or(appkit::Color::whiteColor())));
    values_["corvaneColors"] = ns::Value(colors);
    // The colours are announced at once so that listeners can redraw, but they are written to the
    // store only by saveChanges, as the observer is not called here.
    ns::NotificationCenter::defaultCenter().post(kCVPriorityColorsWereModified, ns::Value(), colors);
}

void CVPreferencesController::checkForNewVersion() {
    // This action and the three after it go through optional services: where none is installed,
    // the click has no effect.
    if (auto check = CVPreferencesServicesSlot().get()->checkForUpdates) check();
}
void CVPreferencesController::visitQuenbry() {
    if (auto open = CVPreferencesServicesSlot().get()->openURL) open("https://www.quenbry.example/corvane/");
}
void CVPreferencesController::visitSupportSite() {
    if (auto open = CVPreferencesServicesSlot().get()->openURL) open("https://www.quenbry.example/support/");
}
void CVPreferencesController::reindexTags() {
    if (auto show = CVPreferencesServicesSlot().get()->showRebuildOptions) show();
}

CVServiceSlot<CVPreferencesServices>& CVPreferencesServicesSlot() {
    // The slot is allocated once and never freed, so it can still be used by code that runs while
    // other static objects are being destroyed at exit.
    static auto* slot = new CVServiceSlot<CVPreferencesServices>("CVPreferencesServices");
    return *slot;
}
