// The interface file "CorvanePreferencePanel" and the pane's panel-driven actions. The builder makes
// the pane's views, sets the controller's outlets and wires each control to the controller's action;
// switches bound to a setting carry the setting's key as their identifier.
#include <tuple>

#include "platform/appkit/Button.h"
#include "platform/appkit/Menu.h"
#include "platform/appkit/Nib.h"
#include "platform/appkit/OpenPanel.h"
#include "platform/appkit/PopUpButton.h"
#include "platform/appkit/SavePanel.h"
#include "platform/appkit/ScrollView.h"
#include "platform/appkit/TextField.h"
#include "platform/runtime/ClassBuilder.h"
#include "src/foundation/settings/CVDefaults.h"
#include "src/foundation/settings/CVPluginBundle.h"
#include "src/foundation/ui/CVBlockButton.h"
#include "src/preferences/ui/CVCreditsWindowController.h"
#include "src/preferences/ui/CVPreferencesController.h"
#include "src/preferences/ui/CVPreferencesServices.h"
#include "src/tagwindow/CVTokenButton.h"

namespace {

using Self = CVPreferencesController;
constexpr double kWidth = 745, kHeight = 393;

// Adds a tab and returns its view, which is empty so far: controls added to it afterwards show up
// in that tab. The view is 745 by 363, which is the height that below() reckons with.
std::shared_ptr<appkit::View> tab(const std::shared_ptr<appkit::TabView>& tabs, const char* identifier,
                                  const char* label) {
    auto view = appkit::View::make(appkit::makeRect(0, 0, kWidth, kHeight - 30));
    tabs->addTabViewItem({identifier, label, view});
    return view;
}

// Frames are laid out from the top of a tab, as it is read: the y of a control of height h whose top
// edge is `fromTop` below the tab's top.
constexpr double kTabHeight = kHeight - 30;
// Turns a distance from the top into the y of a view whose origin is at the bottom left. A switch
// 20 high that starts 20 below the top gets 363 - 20 - 20 = 323. The height passed here has to be
// the height of the frame, or the top edge moves.
double below(double fromTop, double h) { return kTabHeight - fromTop - h; }

// Labels are 17 high whatever their font, so a label beside a 22 or 24 point control is started a
// few points lower than the control to look level with it.
void label(const std::shared_ptr<appkit::View>& in, const std::string& text, double x, double fromTop, double w,
           bool small = false) {
    auto l = appkit::TextField::labelWithString(text);
    if (small) l->setFont(appkit::Font::systemFontOfSize(appkit::Font::smallSystemFontSize()));
    l->setFrame(appkit::makeRect(x, below(fromTop, 17), w, 17));
    in->addSubview(l);
}

// A line in small grey type under a row's buttons, saying what they do.
void buttonNote(const std::shared_ptr<appkit::View>& in, const char* text, double fromTop) {
    auto l = appkit::TextField::labelWithString(text);
    l->setFont(appkit::Font::systemFontOfSize(appkit::Font::smallSystemFontSize()));
    l->setTextColor(appkit::Color::calibratedWhite(0.45));
    l->setFrame(appkit::makeRect(200, below(fromTop, 17), 520, 17));
    in->addSubview(l);
}

// Unlike label(), this takes a finished y, so that it also serves views with their own height,
// such as the sync folder's row. The action doubles as the identifier, and it has to be one of the
// selectors registered in CVPreferencesActionsClass.
void button(const std::shared_ptr<appkit::View>& in, Self* owner, const char* title, const char* action, double x,
            double y, long tag = 0) {
    auto b = appkit::Button::make(appkit::ButtonType::MomentaryPushIn, title, tag, owner, action);
    b->setFrame(appkit::makeRect(x, y, 120, 24));
    b->setIdentifier(action);
    in->addSubview(b);
}

// One action serves all switches: cvToggleSetting: reads the identifier back and uses it as the
// key to write. The key given here must therefore be exactly the setting's key, and a new switch
// needs no action of its own.
void settingSwitch(const std::shared_ptr<appkit::View>& in, Self* owner, const char* title, const char* key, double y) {
    auto b = appkit::Button::make(appkit::ButtonType::Switch, title, 0, owner, "cvToggleSetting:");
    b->setFrame(appkit::makeRect(20, y, 400, 20));
    b->setIdentifier(key);
    in->addSubview(b);
}

// The well is returned so that the caller can keep it in an outlet or give it another identifier.
// The two actions used with it tell wells apart differently: cvMessageColorChosen: passes on the
// identifier, while colorClicked: hands over the well itself.
std::shared_ptr<appkit::ColorWell> well(const std::shared_ptr<appkit::View>& in, Self* owner, const char* identifier,
                                        long tag, const char* action, double x, double y) {
    auto w = appkit::ColorWell::make(appkit::makeRect(x, y, 44, 24));
    w->setIdentifier(identifier);
    w->setTag(tag);
    w->setTarget(owner);
    w->setAction(action);
    in->addSubview(w);
    return w;
}

// A sheet that asks a question: the question in bold, what follows from the answer under it, and
// the answers' buttons along the bottom.
std::shared_ptr<appkit::Window> sheetWithButtons(const char* question, const char* explanation,
                                                 const std::vector<std::pair<std::string, long>>& buttons,
                                                 bool blockButtons, Self* owner) {
    auto sheet = appkit::Window::make(appkit::makeRect(0, 0, 420, 150), question);
    auto title = appkit::TextField::wrappingLabelWithString(question);
    title->setFont(appkit::Font::boldSystemFontOfSize(13));
    title->setFrame(appkit::makeRect(20, 110, 380, 22));
    sheet->contentView()->addSubview(title);
    auto text = appkit::TextField::wrappingLabelWithString(explanation);
    text->setFont(appkit::Font::systemFontOfSize(appkit::Font::smallSystemFontSize()));
    text->setFrame(appkit::makeRect(20, 56, 380, 50));
    sheet->contentView()->addSubview(text);
    // Buttons are 120 wide and start 130 apart, at 20, 150 and 280. The third ends at 400, which
    // leaves the same 20 point margin as on the left, so three is the most that a sheet of this
    // width holds.
    double x = 20;
    for (const auto& [label, tag] : buttons) {
        std::shared_ptr<appkit::Button> b;
        // Block buttons get only a title and a tag here; what a click does has to be attached to
        // them later by whoever shows the sheet. Plain buttons are wired at once, and their tag is
        // the answer that syncFolderWindowButtonAction receives.
        if (blockButtons) {
            auto block = CVBlockButton::make();
            block->setTitle(label);
            block->setTag(tag);
            b = block;
        } else {
            b = appkit::Button::make(appkit::ButtonType::MomentaryPushIn, label, tag, owner,
                                     "syncFolderWindowButtonAction:");
        }
        b->setFrame(appkit::makeRect(x, 16, 120, 28));
        sheet->contentView()->addSubview(b);
        x += 130;
    }
    return sheet;
}

// Runs as the nib's builder, with the controller as owner. It fills the controller's outlets as it
// goes, and an owner of another class gets an empty list and nothing built. The outlets must be
// set here because the controls themselves are reachable only through them or by identifier.
std::vector<std::shared_ptr<objc::Object>> buildPanel(objc::Object& ownerObject) {
    std::vector<std::shared_ptr<objc::Object>> top;
    auto* owner = dynamic_cast<Self*>(&ownerObject);
    if (!owner) return top;
    auto root = appkit::View::make(appkit::makeRect(0, 0, kWidth, kHeight));
    root->setIdentifier("CorvanePreferencePanel");
    auto tabs = appkit::TabView::make(appkit::makeRect(0, 0, kWidth, kHeight));
    root->addSubview(tabs);
    owner->tabView = tabs;
    owner->preferencesView = root;

    // General: switches, reminder times and quick buttons on the left, tagging-window items on the right.
    auto general = tab(tabs, "General", "General");
    settingSwitch(general, owner, "Start the helper at login", "launchCorvaneHelperAtLogin", below(20, 20));
    settingSwitch(general, owner, "Colour messages by their tags", "colorMessageUsingTagData", below(44, 20));
    settingSwitch(general, owner, "Check for beta versions", "UPCheckForBetaBuilds", below(68, 20));
    label(general, "Calendar alarms at:", 20, 108, 170);
    owner->alarmTimePicker = appkit::DatePicker::make(appkit::makeRect(200, below(106, 22), 90, 22));
    owner->alarmTimePicker->setDatePickerElements(0x0c);
    owner->alarmTimePicker->setIdentifier("defaultAlarmTime");
    general->addSubview(owner->alarmTimePicker);
    label(general, "Daily due-date notice at:", 20, 138, 170);
    owner->notificationTimePicker = appkit::DatePicker::make(appkit::makeRect(200, below(136, 22), 90, 22));
    owner->notificationTimePicker->setDatePickerElements(0x0c);
    owner->notificationTimePicker->setIdentifier("notificationAlarmTime");
    general->addSubview(owner->notificationTimePicker);
    // The two quick buttons of the follow-up date: kind, days later, weekday.
    label(general, "Quick buttons of the follow-up date:", 20, 178, 340);
    // The two rows differ only in their number: the identifiers are "quickButton1Type",
    // "quickButton1Days" and "quickButton1DayOfWeek", then the same with 2, and the rows start 202
    // and 232 below the top. Code that looks for these menus has to build the same names.
    for (int b = 1; b <= 2; ++b) {
        const std::string prefix = "quickButton" + std::to_string(b);
        const double fromTop = 202 + 30.0 * (b - 1);
        label(general, b == 1 ? "First:" : "Second:", 20, fromTop + 2, 60);
        auto type = appkit::PopUpButton::make(appkit::makeRect(80, below(fromTop, 22), 110, 22));
        type->setIdentifier(prefix + "Type");
        type->addItem("Days later", 0);
        type->addItem("Weekday", 1);
        general->addSubview(type);
        auto days = appkit::PopUpButton::make(appkit::makeRect(200, below(fromTop, 22), 60, 22));
        days->setIdentifier(prefix + "Days");
        // The tag of an item is the number of days itself, from 0 to 14, so the selected tag can
        // be used without reading the title.
        for (int d = 0; d <= 14; ++d) days->addItem(std::to_string(d), d);
        general->addSubview(days);
        auto weekday = appkit::PopUpButton::make(appkit::makeRect(270, below(fromTop, 22), 110, 22));
        weekday->setIdentifier(prefix + "DayOfWeek");
        // Weekdays are numbered from 1 for Sunday to 7 for Saturday, as the platform's calendar
        // numbers them. The order of the names below therefore matters.
        int tag = 1;
        for (const char* name : {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"})
            weekday->addItem(name, tag++);
        general->addSubview(weekday);
    }
    label(general, "Items of the tagging window:", 400, 20, 320);
    // The table starts at the origin because it becomes the scroll view's document; its place in
    // the tab is given by the scroll view's frame further down.
    owner->windowItemsTable = appkit::TableView::make(appkit::makeRect(0, 0, 320, 200));
    owner->windowItemsTable->setIdentifier("windowItems");
    owner->windowItemsTable->addTableColumn({"visible", "Shown", 24});
    owner->windowItemsTable->addTableColumn({"label", "Item", 280});
    owner->windowItemsArrayController = std::make_shared<CVRowDragArrayController>();
    auto itemsScroll = appkit::ScrollView::make(appkit::makeRect(400, below(44, 200), 320, 200));
    itemsScroll->setDocumentView(owner->windowItemsTable);
    general->addSubview(itemsScroll);

    // Keywords, from the top: the legend of sample tokens, the token area, its switches; the list's
    // buttons on the right.
    auto keywords = tab(tabs, "Keywords", "Keywords");
    owner->buttonLegend = appkit::View::make(appkit::makeRect(20, below(8, 24), 560, 24));
    owner->buttonLegend->setTag(-1);  // the samples are found by their tags 0, 1 and 2
    // Samples as high as a token's title needs inside its inset outline.
    for (auto [title, tag] : {std::pair{"Keyword", 0L}, {"Gmail Label", 1L}}) {
        auto sample = _CVTokenButton::make(title);
        // Only the width is set. The height is the one the token button chose for itself when it
        // was made, so the samples follow any change in how tokens are drawn.
        sample->setFrameSize({100, sample->frame().height()});
        sample->setTag(tag);
        owner->buttonLegend->addSubview(sample);
    }
    auto finderHolder = appkit::View::make(appkit::makeRect(0, 0, 120, 24));
    // The holder takes -1 for the same reason as the legend: a search for tag 2 has to end at the
    // sample inside it.
    finderHolder->setTag(-1);
    auto finderSample = _CVTokenButton::make("Finder Tag");
    finderSample->setFrameSize({100, finderSample->frame().height()});
    finderSample->setTag(2);
    finderHolder->addSubview(finderSample);
    owner->buttonLegend->addSubview(finderHolder);
    keywords->addSubview(owner->buttonLegend);
    auto scroll = appkit::ScrollView::make(appkit::makeRect(20, below(38, 250), 560, 250));
    // The token area is as wide as its scroll view, and it starts at the origin because it is the
    // document of that view. Its place in the tab comes from the scroll view alone.
    owner->tokenAreaView = CVKeywordTokenAreaView::make(appkit::makeRect(0, 0, 560, 250));
    owner->tokenAreaView->setIdentifier("keywordArea");
    scroll->setDocumentView(owner->tokenAreaView);
    keywords->addSubview(scroll);
    settingSwitch(keywords, owner, "Include Finder tags", "includeFinderTags", below(296, 20));
    settingSwitch(keywords, owner, "Include shared keywords", "includeSharedKeywords", below(320, 20));
    const std::vector<std::pair<const char*, const char*>> keywordButtons{
        {"Add", "addKeyWord:"},          {"Remove", "removeKeyword:"},
        {"Sort", "sortKeywords:"},       {"Sort by Type", "sortKeywordsByType:"},
        {"Import…", "importKeywords:"},  {"Export…", "exportKeywords:"},
        {"Collect", "collectKeywords:"}, {"Find Messages", "findMessagesWithKeyword:"}};
    // The buttons form one column at x 600, with a new one every 30 points. The first starts 8
    // below the top, level with the legend, and the eighth 8 + 210 = 218 below it. Their order is
    // the order of the list above.
    for (size_t i = 0; i < keywordButtons.size(); ++i)
        button(keywords, owner, keywordButtons[i].first, keywordButtons[i].second, 600,
               below(8 + 30.0 * static_cast<double>(i), 24));

    // Projects: the table in its scroll view, the list's buttons on the right, from the top.
    auto projects = tab(tabs, "Projects", "Projects");
    owner->projectsTable = CVprefTableView::make(appkit::makeRect(0, 0, 540, 300));
    owner->projectsTable->setIdentifier("projects");
    owner->projectsTable->addTableColumn({"title", "Project", 380});
    owner->projectsTable->addTableColumn({"color", "Colour", 60});
    owner->projectsTable->addTableColumn({"preferred", "Preferred", 80});
    owner->projectArrayController = std::make_shared<CVProjectArrayController>();
    // The table gets a plain pointer, while the outlet holds the ownership. If the array
    // controller is ever replaced, the table has to be given the new one before the old one goes.
    owner->projectsTable->setDataSource(owner->projectArrayController.get());
    owner->projectsManager = std::make_shared<PreferredProjectsTableViewManager>();
    auto projectsScroll = appkit::ScrollView::make(appkit::makeRect(20, below(8, 300), 540, 300));
    projectsScroll->setDocumentView(owner->projectsTable);
    projects->addSubview(projectsScroll);
    const std::vector<std::pair<const char*, const char*>> projectButtons{
        {"Add", "addProject:"},
        {"Remove", "removeProject:"},
        {"Sort", "sortProjects:"},
        {"Import…", "importProjects:"},
        {"Export…", "exportProjects:"},
        {"Collect", "collectProjects:"},
        {"Find Messages", "findMessagesWithProject:"},
        {"Smart Mailbox", "createSmartMailBoxFromProjectTable:"}};
    // Placed as on the Keywords tab, so both lists have their buttons at the same spots.
    for (size_t i = 0; i < projectButtons.size(); ++i)
        button(projects, owner, projectButtons[i].first, projectButtons[i].second, 600,
               below(8 + 30.0 * static_cast<double>(i), 24));

    // Colours: due-date and priority wells (tags 1 … 7), the six message colours, the priority order;
    // each row named on its left, each well under its own name.
    auto colors = tab(tabs, "Colors", "Colors");
    const double wellsFromTop = 40, messageWellsFromTop = 124;
    label(colors, "Follow-up dates and priorities:", 20, 16, 400);
    // Each entry carries the address of the controller's outlet, which lets one loop make the
    // wells and store each in its own member. The order also sets the tags: "DueToday" gets 1 and
    // "PriorityVeryLow" gets 7, so a new entry in the middle would renumber those behind it.
    const std::vector<std::tuple<const char*, const char*, std::shared_ptr<appkit::ColorWell>*>> dueAndPriority{
        {"DueToday", "Due today", &owner->dueTodayColorWell},
        {"PastDue", "Past due", &owner->pastDueColorWell},
        {"PriorityUrgent", "Urgent", &owner->priorityUrgentColorWell},
        {"PriorityHigh", "High", &owner->priorityHighColorWell},
        {"PriorityNormal", "Normal", &owner->priorityNormalColorWell},
        {"PriorityLow", "Low", &owner->priorityLowColorWell},
        {"PriorityVeryLow", "Very low", &owner->priorityVeryLowColorWell}};
    for (size_t i = 0; i < dueAndPriority.size(); ++i) {
        const auto& [identifier, name, outlet] = dueAndPriority[i];
        // Columns are 70 apart, from 20 to 440 for the seventh. A well takes 44 of that and its
        // name 66, so a name has 4 points to spare before the next column and must stay short.
        const double x = 20 + 70.0 * static_cast<double>(i);
        *outlet =
            well(colors, owner, identifier, static_cast<long>(i) + 1, "colorClicked:", x, below(wellsFromTop, 24));
        label(colors, name, x, wellsFromTop + 26, 66, true);
    }
    label(colors, "Message colours:", 20, messageWellsFromTop - 24, 400);
    for (int i = 1; i <= 6; ++i) {
        // The keys run from "color1" to "color6". These wells have no outlets: the identifier is
        // the only link to the setting, and cvMessageColorChosen: passes it to
        // setMessageColorValue together with the chosen colour.
        const std::string key = "color" + std::to_string(i);
        auto w =
            well(colors, owner, "", i, "cvMessageColorChosen:", 20 + 70.0 * (i - 1), below(messageWellsFromTop, 24));
        w->setIdentifier(key);
    }
    label(colors, "A message takes its colour from the first of these it has:", 20, 164, 500);
    // This table stands in the tab without a scroll view, so its own frame gives its place, and
    // rows beyond its 80 points have no scroller to reach them by.
    owner->colorPriorityTable = appkit::TableView::make(appkit::makeRect(20, below(188, 80), 400, 80));
    owner->colorPriorityTable->setIdentifier("colorPriorities");
    owner->colorPriorityTable->addTableColumn({"active", "On", 30});
    owner->colorPriorityTable->addTableColumn({"label", "Attribute", 300});
    owner->colorPriorityArrayController = std::make_shared<CVColorPriorityArrayController>();
    colors->addSubview(owner->colorPriorityTable);
    // The General tab has a switch with this same key. Both write the one setting, so code that
    // shows its state has to update both, and a search by identifier through the whole panel can
    // meet either of them.
    settingSwitch(colors, owner, "Colour messages by their tags", "colorMessageUsingTagData", below(290, 20));

    // Sync: each row named on its left, its controls from x 200.
    auto sync = tab(tabs, "Sync", "Sync");
    label(sync, "Sync settings through:", 20, 22, 175);
    auto method = appkit::PopUpButton::make(appkit::makeRect(200, below(20, 22), 200, 22));
    method->setIdentifier("settingsSyncMethod");
    // The tags are the values handed to setSyncMethodAction, not positions in the menu. The
    // folder's 2 matters beyond this panel: pullFiles and pushFiles of CVSettingSyncManager do
    // something only while "settingsSyncMethod" is 2.
    method->addItem("Off", 0);
    method->addItem("Sync Folder", 2);
    method->setTarget(owner);
    method->setAction("setSyncMethodAction:");
    sync->addSubview(method);
    // The folder's row, shown only while the method is the sync folder.
    auto folderView = appkit::View::make(appkit::makeRect(0, below(48, 60), kWidth, 60));
    folderView->setIdentifier("syncFolderView");
    sync->addSubview(folderView);
    // The counterpart of below() for this view, which is 60 high rather than a whole tab. The
    // button 32 below the row's top gets y 60 - 32 - 24 = 4; below() would put it far outside the
    // view.
    auto folderRow = [](double fromTop, double h) { return 60 - fromTop - h; };
    auto folderLabel = appkit::TextField::labelWithString("Sync folder:");
    folderLabel->setFrame(appkit::makeRect(20, folderRow(8, 17), 175, 17));
    folderView->addSubview(folderLabel);
    auto path = appkit::TextField::labelWithString("");
    // A label cannot normally be selected; this lets the user mark and copy the path. The text is
    // filled in later through the identifier.
    path->setSelectable(true);
    path->setFrame(appkit::makeRect(200, folderRow(8, 17), 520, 17));
    path->setIdentifier("syncFolderPath");
    folderView->addSubview(path);
    button(folderView, owner, "Choose Folder…", "setAlternateSaveLocation:", 200, folderRow(32, 24));
    label(sync, "Try the sync folder:", 20, 124, 175);
    // These three call the controller's test methods and share one row: 120 wide each, starting at
    // 200, 330 and 460.
    button(sync, owner, "Check", "testCheck:", 200, below(120, 24));
    button(sync, owner, "Pull", "testPull:", 330, below(120, 24));
    button(sync, owner, "Push", "testPush:", 460, below(120, 24));
    buttonNote(sync, "Check compares the keyword and project lists with the folder's; Pull and Push copy them.", 148);
    buttonNote(sync, "Every Mac that syncs through the same folder keeps the same keywords and projects.", 180);
    // The tags 0, 1 and 2 reach syncFolderWindowButtonAction as the user's answer, so they have to
    // stay in step with what that method expects. The sheet is not part of the returned top
    // objects; the controller's outlet is what keeps it.
    owner->syncFolderActionsWindow = sheetWithButtons(
        "Settings differ", "The sync folder and this Mac both hold changed settings. Keep the folder's or this Mac's?",
        {{"Cancel", 0}, {"Use Folder's", 1}, {"Use This Mac's", 2}}, false, owner);

    // Advanced: database, credits, updates, uninstall; each row named on its left, what its buttons
    // do said under them.
    auto advanced = tab(tabs, "Advanced", "Advanced");
    auto note = [&](const char* text, double fromTop) { buttonNote(advanced, text, fromTop); };
    // Each row of this tab takes 74 points: the label at 22, the button 4 higher at 18 so that the
    // two look level, and the note at 46. The next row repeats this at 96, 92 and 120.
    label(advanced, "Tags database:", 20, 22, 175);
    button(advanced, owner, "Export Tags…", "exportTags:", 200, below(18, 24));
    button(advanced, owner, "Rebuild…", "reindexTags:", 330, below(18, 24));
    note("Export saves all tags in a JSON file; Rebuild reads them again from your messages.", 46);
    label(advanced, "About Corvane:", 20, 96, 175);
    button(advanced, owner, "Credits", "showCredits:", 200, below(92, 24));
    note("The version, and the people and software behind Corvane.", 120);
    label(advanced, "New versions:", 20, 170, 175);
    button(advanced, owner, "Check Now", "checkForNewVersion:", 200, below(166, 24));
    note("Looks for a newer release; an update is installed only once its signature is checked.", 194);
    label(advanced, "Remove Corvane:", 20, 244, 175);
    button(advanced, owner, "Uninstall…", "uninstall:", 200, below(240, 24));
    note("Removes Corvane from Mail; your tags stay on this Mac.", 268);
    // The tags count from 1000 and mean different things on the two sheets: 1000 is "Cancel" here
    // but "Show in Finder" on the sheet for a failed uninstall. A tag can be read only together
    // with the sheet it came from. Both sheets use block buttons, so their clicks do not go
    // through the action table.
    owner->uninstallWindow = sheetWithButtons(
        "Uninstall Corvane?",
        "Corvane is removed from Mail, its helper quits and Mail restarts. Your tags stay on this Mac.",
        {{"Cancel", 1000}, {"Uninstall", 1001}}, true, owner);
    owner->uninstallFailedWindow =
        sheetWithButtons("Some files could not be removed", "Show Corvane in the Finder to remove it yourself.",
                         {{"Show in Finder", 1000}, {"Close", 1001}}, true, owner);

    // Only the root view is handed back. The sheets, tables and array controllers live on through
    // the controller's outlets.
    top.push_back(root);
    return top;
}

// Gives the sender as a shared button, or nullptr when there is no sender or it is something else,
// which the actions below take as a reason to do nothing. The sender has to be owned by a shared
// pointer already.
std::shared_ptr<appkit::Button> asButton(objc::Object* sender) {
    return sender ? std::dynamic_pointer_cast<appkit::Button>(sender->shared_from_this()) : nullptr;
}

// The tokens a context-menu item acts on (its represented object).
std::vector<std::shared_ptr<CVTokenButton>> tokensOf(objc::Object* sender) {
    // The cast gives null for a missing sender as well as for one that is no menu item, so both
    // end in an empty list.
    auto* item = dynamic_cast<appkit::MenuItem*>(sender);
    if (!item) return {};
    auto tokens = item->representedObject().asObject<std::vector<std::shared_ptr<CVTokenButton>>>();
    // The represented object is found only if it was stored as exactly this vector type. The list
    // is copied, so the action does not depend on the menu item staying alive; the tokens
    // themselves are shared.
    return tokens ? *tokens : std::vector<std::shared_ptr<CVTokenButton>>{};
}

}  // namespace

// ---- Actions reached through the runtime -------------------------------------------------------------

void CVRegisterPreferencePanelNib() {
    // Both interface files are registered together, because showCredits on this panel needs the
    // credits one.
    appkit::Nib::registerNib(kCVPreferencesPanelNibName, buildPanel);
    CVRegisterCreditsNib();
}

void CVPreferencesController::importProjects(objc::Object*) {
    auto panel = appkit::OpenPanel::openPanel();
    panel->setMessage(CVPluginLocalizedString("IMPORT_PROJECTS_WINDOW_TITLE"));
    auto self = std::static_pointer_cast<Self>(shared_from_this());
    // The handler runs after this method has returned. It holds the controller, so that there is
    // something to import into, and the panel, whose URL it asks for. Cancelling, or a panel
    // without a URL, changes nothing.
    panel->beginSheetModalForWindow(paneWindow(), [self, panel](long result) {
        // The option is read when the sheet ends and not when it opens, so a choice made in the
        // meantime counts. Tag 0 passes true and every other tag false.
        if (result == appkit::ModalResponseOK && panel->URL())
            self->importProjectsFromFile(*panel->URL(), self->importOptionTag == 0);
    });
}

void CVPreferencesController::exportProjects(objc::Object*) {
    auto panel = appkit::SavePanel::savePanel();
    panel->setMessage(CVPluginLocalizedString("EXPORT_PROJECTS_WINDOW_TITLE"));
    // The controller is held for the same reason as in importProjects: the export starts from the
    // sheet's handler, long after the click.
    auto self = std::static_pointer_cast<Self>(shared_from_this());
    panel->beginSheetModalForWindow(paneWindow(), [self, panel](long result) {
        if (result == appkit::ModalResponseOK && panel->URL()) self->exportProjectsToFile(*panel->URL());
    });
}

void CVPreferencesController::importKeywords(objc::Object*) {
    auto panel = appkit::OpenPanel::openPanel();
    panel->setMessage(CVPluginLocalizedString("IMPORT_KEYWORD_WINDOW_TITLE"));
    auto self = std::static_pointer_cast<Self>(shared_from_this());
    // Shares importOptionTag with the import of projects, so a value left there by one of them is
    // seen by the other unless it is set anew.
    panel->beginSheetModalForWindow(paneWindow(), [self, panel](long result) {
        if (result == appkit::ModalResponseOK && panel->URL())
            self->importKeywordsFromFile(*panel->URL(), self->importOptionTag == 0);
    });
}

void CVPreferencesController::exportKeywords(objc::Object*) {
    auto panel = appkit::SavePanel::savePanel();
    panel->setMessage(CVPluginLocalizedString("EXPORT_KEYWORD_WINDOW_TITLE"));
    auto self = std::static_pointer_cast<Self>(shared_from_this());
    panel->beginSheetModalForWindow(paneWindow(), [self, panel](long result) {
        // Here tag 1 passes true, whereas the imports pass true for tag 0; the two option tags are
        // separate members with opposite senses.
        if (result == appkit::ModalResponseOK && panel->URL())
            self->exportKeywordsToFile(*panel->URL(), self->exportOptionTag == 1);
    });
}

void CVPreferencesController::exportTags(objc::Object*) {
    auto panel = appkit::SavePanel::savePanel();
    panel->setMessage(CVPluginLocalizedString("EXPORT_TAGS_WINDOW_TITLE"));
    // The controller is not captured, since the work is done by a service and not by the
    // controller. The service is looked up only once the user has confirmed, and when none is set
    // nothing is written.
    panel->beginSheetModalForWindow(paneWindow(), [panel](long result) {
        if (result != appkit::ModalResponseOK || !panel->URL()) return;
        if (auto exportTags = CVPreferencesServicesSlot().get()->exportTags) exportTags(*panel->URL());
    });
}

void CVPreferencesController::showCredits(objc::Object*) {
    auto credits = CVCreditsWindowController::initWithWindowNibName(kCVCreditsNibName);
    // Without a window there is nothing to show, so the click ends here.
    if (!credits) return;
    // The sheet's close handler holds the controller until the sheet is gone.
    auto held = std::make_shared<std::shared_ptr<CVCreditsWindowController>>(credits);
    // The handler shares the holder rather than the controller itself, so emptying it once lets
    // the controller go for every copy of the handler. Until then the controller and its stored
    // handler keep each other alive, which is what lets the sheet outlive this method.
    credits->showCreditsAsSheetForWindow(paneWindow(), [held] { held->reset(); });
}

objc::Class CVPreferencesActionsClass() {
    using Action = void (*)(Self*, objc::Object*);
    // Lists the controller's actions by the selector that the controls name as text. The entries
    // are plain function pointers, so the lambdas must not capture anything; whatever they need
    // has to come from the controller or the sender. A renamed selector has to be changed here and
    // where the control is made.
    static const std::vector<std::pair<const char*, Action>> actions{
        {"cvToggleSetting:",
         [](Self* self, objc::Object* sender) {
             // A switch has already changed its state when it sends its action, so this is the new
             // value. The key comes from the identifier that settingSwitch gave it.
             if (auto b = asButton(sender))
                 self->setValue(b->identifier(), ns::Value(b->state() == appkit::ControlState::On));
         }},
        {"cvMessageColorChosen:",
         [](Self* self, objc::Object* sender) {
             // A sender that is no colour well, or a well without a colour, leaves the setting as
             // it was.
             if (auto* w = dynamic_cast<appkit::ColorWell*>(sender); w && w->color())
                 self->setMessageColorValue(w->identifier(), *w->color());
         }},
        {"addProject:", [](Self* s, objc::Object*) { s->addProject(); }},
        {"removeProject:", [](Self* s, objc::Object*) { s->removeProject(); }},
        {"sortProjects:", [](Self* s, objc::Object*) { s->sortProjects(); }},
        {"importProjects:", [](Self* s, objc::Object* o) { s->importProjects(o); }},
        {"exportProjects:", [](Self* s, objc::Object* o) { s->exportProjects(o); }},
        {"collectProjects:", [](Self* s, objc::Object*) { s->collectProjects(); }},
        {"findMessagesWithProject:", [](Self* s, objc::Object*) { s->findMessagesWithProject(); }},
        {"createSmartMailBoxFromProjectTable:",
         [](Self* s, objc::Object*) { s->createSmartMailBoxFromProjectTable(); }},
        {"addKeyWord:", [](Self* s, objc::Object*) { s->addKeyWord(); }},
        {"removeKeyword:", [](Self* s, objc::Object*) { s->removeKeyword(); }},
        {"sortKeywords:", [](Self* s, objc::Object*) { s->sortKeywords(); }},
        {"sortKeywordsByType:", [](Self* s, objc::Object*) { s->sortKeywordsByType(); }},
        {"importKeywords:", [](Self* s, objc::Object* o) { s->importKeywords(o); }},
        {"exportKeywords:", [](Self* s, objc::Object* o) { s->exportKeywords(o); }},
        {"collectKeywords:", [](Self* s, objc::Object*) { s->collectKeywords(); }},
        {"findMessagesWithKeyword:", [](Self* s, objc::Object*) { s->findMessagesWithKeyword(); }},
        {"muteAllGmailLabels:", [](Self* s, objc::Object*) { s->muteAllGmailLabels(); }},
        {"unmuteAllGmailLabels:", [](Self* s, objc::Object*) { s->unmuteAllGmailLabels(); }},
        {"fetchSharedKeywords:", [](Self* s, objc::Object*) { s->fetchSharedKeywords(); }},
        {"clearRecentKeywords:", [](Self* s, objc::Object*) { s->clearRecentKeywords(); }},
        {"exportTags:", [](Self* s, objc::Object* o) { s->exportTags(o); }},
        {"reindexTags:", [](Self* s, objc::Object*) { s->reindexTags(); }},
        {"showCredits:", [](Self* s, objc::Object* o) { s->showCredits(o); }},
        {"checkForNewVersion:", [](Self* s, objc::Object*) { s->checkForNewVersion(); }},
        {"visitQuenbry:", [](Self* s, objc::Object*) { s->visitQuenbry(); }},
        {"visitSupportSite:", [](Self* s, objc::Object*) { s->visitSupportSite(); }},
        {"setAlternateSaveLocation:", [](Self* s, objc::Object*) { s->setAlternateSaveLocation(); }},
        {"setSyncMethodAction:",
         [](Self* s, objc::Object* o) {
             // The selected item's tag is passed, so 0 or 2 as the builder made the menu.
             if (auto* p = dynamic_cast<appkit::PopUpButton*>(o)) s->setSyncMethodAction(p->selectedTag());
         }},
        {"syncFolderWindowButtonAction:",
         [](Self* s, objc::Object* o) {
             // Serves the sheet about differing settings, whose buttons carry the answer as tag 0,
             // 1 or 2.
             if (auto b = asButton(o)) s->syncFolderWindowButtonAction(b->tag());
         }},
        {"testCheck:", [](Self* s, objc::Object*) { s->testCheck(); }},
        {"testPull:", [](Self* s, objc::Object*) { s->testPull(); }},
        {"testPush:", [](Self* s, objc::Object*) { s->testPush(); }},
        {"uninstall:", [](Self* s, objc::Object*) { s->uninstall(); }},
        {"colorClicked:",
         [](Self* s, objc::Object* o) {
             if (auto* w = dynamic_cast<appkit::ColorWell*>(o)) s->colorClicked(*w);
         }},
        {"changeColor:", [](Self*, objc::Object*) {}},
        {"keywordChanged:", [](Self*, objc::Object*) {}},
        {"performTokenButtonAction:", [](Self*, objc::Object*) {}},
        {"performTokenButtonDoubleAction:",
         [](Self* s, objc::Object* o) {
             // Needs the token button itself, since the method works on the token that was
             // double-clicked; other senders are ignored.
             if (auto* b = dynamic_cast<CVTokenButton*>(o)) s->performTokenButtonDoubleAction(*b);
         }},
        {"toggleGmailLabelStatus:", [](Self* s, objc::Object* o) { s->toggleGmailLabelStatus(tokensOf(o)); }},
        {"toggleMutedLabelStatus:", [](Self* s, objc::Object* o) { s->toggleMutedLabelStatus(tokensOf(o)); }},
        {"removeLabelFromMessages:", [](Self* s, objc::Object* o) { s->removeLabelFromMessages(tokensOf(o)); }},
    };
    objc::ClassBuilder builder("CVPreferencesController", "NSObject");
    builder.instancesAre<Self>();
    // Registered apart from the table because it takes no sender, so its signature does not fit
    // the table's function type.
    builder.method("awakeFromNib", [](Self* s) { s->awakeFromNib(); });
    for (const auto& [selector, action] : actions) {
        // The copy gives the lambda an ordinary variable to capture; capturing a structured
        // binding is allowed only from C++20 on. Holding the pointer by value also makes each
        // method independent of the loop.
        Action act = action;
        builder.method(selector, [act](Self* s, objc::Object* o) { act(s, o); });
    }
    return builder.registerClass();
}
