/*
 * Builds seven dialog windows in code, runs them modally and keeps the answers in their controls.
 * The builder is registered as a nib; loading it creates all the windows at once and stores them
 * and their controls in the owner's fields. A run method clears result_ and blocks in the modal
 * loop until an OK or Cancel action sets result_ and stops the loop. The windows are hidden
 * afterwards, not destroyed, so the getters can be read after the run. The keyword table shows
 * keywordList, which a row click or the Add button changes at once, before OK.
 */
#include "src/viewer/ui/CorvaneExtraDialogsOwner.h"

#include "platform/appkit/BezierPath.h"
#include "platform/appkit/GraphicsContext.h"
#include "platform/appkit/Nib.h"
#include "platform/appkit/Responder.h"
#include "platform/appkit/ScrollView.h"
#include "platform/appkit/Text.h"
#include "platform/application/Workspace.h"
#include "platform/foundation/Date.h"
#include "platform/runtime/ClassBuilder.h"
#include "platform/runtime/Send.h"
#include "src/foundation/settings/CVBuildInfo.h"
#include "src/foundation/settings/CVDefaults.h"
#include "src/foundation/settings/CVPluginBundle.h"
#include "src/tagdata/KeywordManager.h"
#include "src/tagdata/ProjectManager.h"

using namespace appkit;

namespace {

using ObjectRef = std::shared_ptr<objc::Object>;
// Used both to register the builder in cls and to find it again in loadInterfaceIfNeeded.
constexpr const char* kNibName = "OtherProjectDialog";

// The log bits a person can switch (the check boxes' tags).
struct LogBit {
    // Becomes the check box's tag, by which setLogLevelUsingViewer gets from a box back to its
    // bit.
    long bit;
    const char* title;
};
// Each entry is a power of two of its own, because the checked boxes are added up into one level:
// General, Searches and Rules give 1 + 4 + 128 = 133. A new entry needs an unused bit above 0; the
// window's height follows the length of the list.
constexpr LogBit kLogBits[] = {{1, "General"},         {2, "Database updates"}, {4, "Searches"},       {8, "Counts"},
                               {16, "Server updates"}, {32, "Calendar items"},  {64, "Notifications"}, {128, "Rules"}};

// The title is the key of a localised string. The tag is 0, which setLogLevelUsingViewer relies on
// to tell these buttons from its check boxes.
std::shared_ptr<Button> pushButton(const std::string& title, CorvaneExtraDialogsOwner* owner, const std::string& action,
                                   Rect frame, const std::string& key = "") {
    auto button = Button::make(ButtonType::MomentaryPushIn, CVPluginLocalizedString(title), 0, owner, action);
    button->setFrame(frame);
    button->setKeyEquivalent(key);
    return button;
}

// Has no target or action: a switch is read from its state when the answer is needed. The title is
// shown as given, without localisation.
std::shared_ptr<Button> checkBox(const std::string& title, Rect frame, long tag = 0) {
    auto box = Button::make(ButtonType::Switch, title, tag);
    box->setFrame(frame);
    return box;
}

std::shared_ptr<Window> dialogWindow(const std::string& title, double width, double height) {
    auto window = Window::make(makeRect(0, 0, width, height), title);
    return window;
}

// OK (Return) and Cancel at the window's lower right.
void addButtons(const std::shared_ptr<Window>& window, CorvaneExtraDialogsOwner* owner, const std::string& okAction) {
    // Measured from the right edge so that windows of different widths can share it: in a
    // 380-point window OK starts at 280 and Cancel at 190.
    const double width = window->contentView()->frame().width();
    window->contentView()->addSubview(pushButton("OK", owner, okAction, makeRect(width - 100, 15, 80, 24), "\r"));
    window->contentView()->addSubview(pushButton("Cancel", owner, "cancelButton:", makeRect(width - 190, 15, 80, 24)));
}

std::shared_ptr<TextField> labelAt(const std::string& text, Rect frame) {
    auto label = TextField::labelWithString(text);
    label->setFrame(frame);
    return label;
}

// The entry panels: a prompt, the name field and the list switch.
void buildEntryPanel(CorvaneExtraDialogsOwner* owner, bool project) {
    auto window = dialogWindow(project ? "Other Project" : "Other Keyword", 380, 150);
    auto content = window->contentView();
    content->addSubview(labelAt(project ? "Project name:" : "Keyword:", makeRect(20, 110, 340, 20)));
    auto field = TextField::make("", true);
    field->setFrame(makeRect(20, 82, 340, 22));
    field->setIdentifier(project ? "otherProject" : "otherKeyword");
    content->addSubview(field);
    auto add = checkBox(project ? "Add to project list" : "Add to keyword list", makeRect(20, 55, 340, 18));
    add->setIdentifier("addToList");
    content->addSubview(add);
    addButtons(window, owner, project ? "okProjectButton:" : "okKeywordButton:");
    window->makeFirstResponder(field);
    // The two panels are laid out alike but run and read by separate methods, so each keeps its
    // controls in fields of its own.
    if (project) {
        owner->otherProjectWindow = window;
        owner->otherProjectField = field;
        owner->addToProjectListSwitch = add;
    } else {
        owner->kwmodal_otherKeywordWindow = window;
        owner->kwmodal_keywordField = field;
        owner->kwmodal_addToKeywordList = add;
    }
}

// The table holds no rows itself: its callbacks ask the owner for the current keywordList, so a
// change to the list shows after a reloadData.
void buildKeywordList(CorvaneExtraDialogsOwner* owner) {
    auto window = dialogWindow("Keyword List", 420, 360);
    auto content = window->contentView();
    auto popup = PopUpButton::make(makeRect(20, 318, 200, 24));
    // The tags are what tagOfSelectedEditKeywordAction answers: 0 adds, 1 removes, 2 replaces.
    popup->addItem("Add keywords", 0);
    popup->addItem("Remove keywords", 1);
    popup->addItem("Replace keywords", 2);
    popup->setIdentifier("editKeywordAction");
    content->addSubview(popup);
    auto table = TableView::make(makeRect(0, 0, 380, 200));
    // The identifiers double as keys of a keywordList entry, so a column and its key must be
    // renamed together.
    table->addTableColumn(TableColumn{"state", "", 24});
    table->addTableColumn(TableColumn{"label", "Keyword", 340});
    table->setRowHeight(19);
    // The owner holds the table and the table holds the callbacks, so a strong reference in them
    // would close a cycle and the owner would never be freed. shared_from_this also requires that
    // a shared_ptr already holds the owner.
    std::weak_ptr<objc::Object> weak = owner->shared_from_this();
    auto ownerOf = [weak] { return std::dynamic_pointer_cast<CorvaneExtraDialogsOwner>(weak.lock()); };
    table->numberOfRows = [ownerOf] {
        auto o = ownerOf();
        return o ? o->numberOfRowsInTableView() : 0L;
    };
    // The text form of a cell, with the state column spelled as a bracketed mark; cellDrawer
    // paints the same values as graphics.
    table->stringValue = [ownerOf](const TableColumn& column, long row) -> std::string {
        auto o = ownerOf();
        if (!o) return "";
        if (column.identifier == "label") return o->labelForRow(row).string();
        return o->objectValueForTableColumn(column.identifier, row).boolValue() ? "[x]" : "[ ]";
    };
    // Drawn as the dialog shows the list: a check box per row, then the label in its own face (the
    // message's keywords in italics), its line in the middle of the row.
    table->cellDrawer = [ownerOf](const TableColumn& column, long row, const Rect& cell) {
        auto o = ownerOf();
        auto* context = GraphicsContext::current();
        if (!o || !context) return;
        // Other columns than the label are drawn as a 14-point box, 5 points in from the left and
        // centred on the row. In a 19-point cell starting at 0 the middle is 9.5, so the box runs
        // from 2.5 to 16.5.
        if (column.identifier != "label") {
            const bool on = o->objectValueForTableColumn(column.identifier, row).boolValue();
            const Rect box = makeRect(cell.minX() + 5, cell.midY() - 7, 14, 14);
            const BezierPath mark = BezierPath::roundedRect(box, 3, 3);
            context->fill(mark, on ? Color::calibratedRGB(0.25, 0.55, 0.98) : Color::whiteColor());
            context->stroke(mark, Color::calibratedWhite(0.6));
            return;
        }
        const AttributedString label = o->labelForRow(row);
        // Without runs there is no first run to take the look from, and front() on an empty list
        // is undefined.
        if (label.runs().empty()) return;
        // labelForRow gives the whole text one set of attributes, so the first run's stand for all
        // of it.
        TextAttributes look = label.runs().front().attributes;
        look.baselineOffset.reset();  // the cell places the line itself
        const Font font = look.font.value_or(Font::systemFontOfSize(13));
        context->drawString(AttributedString(label.string(), look),
                            lineRectCentredIn(cell.insetBy(2, 0), font, context->isFlipped()));
    };
    table->setTarget(owner);
    table->action = "keywordTableViewSelected:";
    table->setIdentifier("keywordTable");
    auto scroll = ScrollView::make(makeRect(20, 100, 380, 205));
    scroll->setDocumentView(table);
    content->addSubview(scroll);
    auto field = TextField::make("", true);
    field->setFrame(makeRect(20, 70, 250, 22));
    field->setIdentifier("selectKeyword");
    content->addSubview(field);
    content->addSubview(pushButton("Add", owner, "addKeywordAction:", makeRect(280, 69, 80, 24)));
    auto add = checkBox("Add to keyword list", makeRect(20, 47, 300, 18));
    content->addSubview(add);
    addButtons(window, owner, "okButton:");
    window->makeFirstResponder(field);
    owner->editKeywordWindow = window;
    owner->keywordTableView = table;
    owner->selectKeyWordField = field;
    // The switch that addKeywordAction reads; the keyword entry panel has a separate one,
    // kwmodal_addToKeywordList.
    owner->addToKeywordListSwitch = add;
    owner->editKeywordActionPopup = popup;
}

void buildDueDate(CorvaneExtraDialogsOwner* owner) {
    // The tab view: its Set and Move labels along the top, the chosen tab's 166 points below them.
    auto window = dialogWindow("Due Date", 420, 260 + TabView::kTabStripHeight);
    // Window and tab view both include the strip's height, so the space above the tabs stays 260 −
    // 55 − 166 = 39 points whatever that height is.
    auto tabs = TabView::make(makeRect(20, 55, 380, 166 + TabView::kTabStripHeight));
    auto set = View::make(makeRect(0, 0, 380, 166));
    auto on = Button::make(ButtonType::Radio, "Set due date to:", 1, owner, "setDueDateOn:");
    on->setFrame(makeRect(10, 130, 160, 18));
    auto off = Button::make(ButtonType::Radio, "Remove due date", 0, owner, "setDueDateOff:");
    off->setFrame(makeRect(10, 60, 200, 18));
    auto picker = DatePicker::make(makeRect(180, 126, 180, 24));
    auto clear = checkBox("Clear existing due dates", makeRect(30, 100, 300, 18));
    for (const auto& view : std::vector<std::shared_ptr<View>>{on, off, picker, clear}) set->addSubview(view);
    auto move = View::make(makeRect(0, 0, 380, 166));
    move->addSubview(labelAt("Move due dates by days:", makeRect(10, 130, 170, 20)));
    auto days = TextField::make("0", true);
    days->setFrame(makeRect(190, 128, 60, 22));
    days->setIdentifier("moveDays");
    move->addSubview(days);
    auto keep = Button::make(ButtonType::Radio, "From the current due date", 0);
    keep->setFrame(makeRect(10, 95, 300, 18));
    auto today = Button::make(ButtonType::Radio, "From today", 1);
    today->setFrame(makeRect(10, 70, 300, 18));
    move->addSubview(keep);
    move->addSubview(today);
    // The identifiers must be numbers in text form: tagOfSelectedDueDateTabView parses them, and
    // resetDueDateSheet picks the Set tab by its "1".
    tabs->addTabViewItem({"1", "Set", set});
    tabs->addTabViewItem({"2", "Move", move});
    window->contentView()->addSubview(tabs);
    addButtons(window, owner, "okButton:");
    owner->setDueDateWindow = window;
    owner->dueDateTabView = tabs;
    owner->setDateTo = on;
    owner->setDateOff = off;
    owner->dueDatePicker = picker;
    owner->clearExistingDueDateSwitch = clear;
    owner->moveDateField = days;
    owner->moveDateDontAdjustButton = keep;
    owner->moveDateUseTodayButton = today;
}

void buildNote(CorvaneExtraDialogsOwner* owner) {
    auto window = dialogWindow("Note", 420, 170);
    auto content = window->contentView();
    auto field = TextField::make("", true);
    field->setFrame(makeRect(20, 95, 380, 50));
    field->setIdentifier("note");
    content->addSubview(field);
    auto placement = PopUpButton::make(makeRect(20, 60, 220, 24));
    // The tags are what tagOfSelectedNotePlacementOption answers, and 0 is the choice
    // editNotesForViewer goes back to at each opening.
    placement->addItem("Replace the note", 0);
    placement->addItem("Append to the note", 1);
    placement->addItem("Insert before the note", 2);
    placement->setIdentifier("notePlacement");
    content->addSubview(placement);
    addButtons(window, owner, "okButton:");
    window->makeFirstResponder(field);
    owner->editNoteWindow = window;
    owner->noteField = field;
    owner->notePlacementPopup = placement;
}

void buildLogSwitches(CorvaneExtraDialogsOwner* owner) {
    const double rows = static_cast<double>(std::size(kLogBits));
    auto window = dialogWindow("Log Switches", 300, 70 + 22 * rows + 20);
    // The rows are laid from the top down. With eight bits the window is 70 + 176 + 20 = 266 high,
    // y starts at 236, and the boxes stand from 214 down to 60, above the buttons, which end at
    // 39.
    double y = 60 + 22 * rows;
    for (const LogBit& bit : kLogBits) {
        y -= 22;
        window->contentView()->addSubview(checkBox(bit.title, makeRect(20, y, 260, 18), bit.bit));
    }
    addButtons(window, owner, "okButton:");
    owner->logPreferenceSheet = window;
}

void buildDebugWindow(CorvaneExtraDialogsOwner* owner) {
    auto window = dialogWindow("Debug", 700, 500);
    auto scroll = ScrollView::make(makeRect(20, 50, 660, 430));
    auto text = TextView::make(makeRect(0, 0, 660, 430));
    text->setEditable(false);
    text->setSelectable(true);
    scroll->setDocumentView(text);
    window->contentView()->addSubview(scroll);
    // A single button, as this window only shows text and has no choice to discard.
    window->contentView()->addSubview(pushButton("OK", owner, "okButton:", makeRect(600, 15, 80, 24), "\r"));
    owner->debugWindow = window;
    owner->debugTextView = text;
}

// Runs when the nib is instantiated. The owner arrives as a plain object, so its type is checked
// first; for another type nothing is built and the list is empty.
std::vector<ObjectRef> buildInterface(objc::Object& object) {
    auto* owner = dynamic_cast<CorvaneExtraDialogsOwner*>(&object);
    if (!owner) return {};
    buildEntryPanel(owner, true);
    buildEntryPanel(owner, false);
    buildKeywordList(owner);
    buildDueDate(owner);
    buildNote(owner);
    buildLogSwitches(owner);
    buildDebugWindow(owner);
    return {
        owner->otherProjectWindow, owner->kwmodal_otherKeywordWindow, owner->editKeywordWindow, owner->setDueDateWindow,
        owner->editNoteWindow,     owner->logPreferenceSheet,         owner->debugWindow};
}

// A control that is not built yet counts as off, so the getters using this can be called before
// the interface is loaded.
bool isOn(const std::shared_ptr<Button>& button) { return button && button->state() == ControlState::On; }

// The viewer is any runtime object, so it is asked by message. Null, or an object without a window
// method, gives nullptr, and runSheet then shows the dialog without a parent.
std::shared_ptr<Window> windowOfViewer(objc::Object* viewer) {
    if (!viewer || !objc::respondsToSelector(viewer, "window")) return nullptr;
    return objc::send<std::shared_ptr<Window>>(viewer, "window");
}

}  // namespace

// Shared by the debug window here and the log sheet, which also measures its text with these
// attributes; a change affects both.
appkit::TextAttributes CVDebugTextAttributes() {
    TextAttributes attributes;
    attributes.font = Font::fontWithName("Menlo", 11);
    ParagraphStyle style;
    style.firstLineHeadIndent = -160;
    style.headIndent = 160;
    style.tabStops = {{TabStop::Type::Right, 160}, {TabStop::Type::Right, 180}, {TabStop::Type::Left, 200}};
    attributes.paragraphStyle = style;
    return attributes;
}

objc::Class CorvaneExtraDialogsOwner::cls() {
    static objc::Class cls = [] {
        // Registered together with the class, and so once. An owner is made through cls, which
        // means the nib is known before loadInterfaceIfNeeded can ask for it.
        Nib::registerNib(kNibName, buildInterface);
        using O = CorvaneExtraDialogsOwner;
        // The selectors must match the action strings given to the controls above, since a control
        // reaches its method by that name.
        return objc::ClassBuilder("CorvaneExtraDialogsOwner", "NSObject")
            .instancesAre<O>()
            .method("okButton:", [](O* self, objc::Object*) { self->okButton(); })
            .method("cancelButton:", [](O* self, objc::Object*) { self->cancelButton(); })
            .method("okProjectButton:", [](O* self, objc::Object*) { self->okProjectButton(); })
            .method("okKeywordButton:", [](O* self, objc::Object*) { self->okKeywordButton(); })
            .method("setDueDateOn:", [](O* self, objc::Object*) { self->setDueDateOn(); })
            .method("setDueDateOff:", [](O* self, objc::Object*) { self->setDueDateOff(); })
            .method("keywordTableViewSelected:", [](O* self, objc::Object*) { self->keywordTableViewSelected(); })
            .method("addKeywordAction:", [](O* self, objc::Object*) { self->addKeywordAction(); })
            .method("openQuenbryURL:", [](O* self, objc::Object*) { self->openQuenbryURL(); })
            // Key events stop here.
            .method("keyDown:", [](O*, objc::Object*) {})
            .method("keyUp:", [](O*, objc::Object*) {})
            .registerClass();
    }();
    return cls;
}

std::shared_ptr<CorvaneExtraDialogsOwner> CorvaneExtraDialogsOwner::make() {
    return objc::createInstance<CorvaneExtraDialogsOwner>(cls());
}

// One window stands for the whole set, because the builder makes them all in one go. A failed load
// throws std::logic_error, so the callers go on to use the windows without checking them.
void CorvaneExtraDialogsOwner::loadInterfaceIfNeeded() {
    if (otherProjectWindow) return;
    auto nib = Nib::nibNamed(kNibName);
    const bool loaded = nib && nib->instantiateWithOwner(*this, nullptr);
    if (!loaded)
        throw std::logic_error("### Corvane: -[OtherProjectDialog]: Unable to load nib named OtherProjectDialog");
}

bool CorvaneExtraDialogsOwner::runModal(const std::shared_ptr<Window>& window) {
    // Starts as false so that a loop ended by anything but an OK action counts as cancelled.
    result_ = false;
    runModalForWindow(window);
    window->orderOut();
    return result_;
}

// Blocks like runModal, so the caller gets the answer as the return value even though the window
// hangs on a parent as a sheet. The sheet is attached before the loop starts and ended after it
// stops; without a parent both steps fall away and the loop runs alone.
bool CorvaneExtraDialogsOwner::runSheet(const std::shared_ptr<Window>& sheet, objc::Object* viewer) {
    result_ = false;
    auto parent = windowOfViewer(viewer);
    if (parent) parent->beginSheet(sheet);
    runModalForWindow(sheet);
    if (parent) parent->endSheet(sheet, result_ ? 1 : 0);
    sheet->orderOut();
    return result_;
}

// ---- Entry panels ----

std::optional<std::string> CorvaneExtraDialogsOwner::acceptableName(const std::string& text) {
    // Cuts blanks from both ends, then refuses a name that is empty or holds a control character.
    // "  Ideas \n" gives "Ideas"; "a\tb" gives none, as the tab inside is not cut.
    const auto isBlank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
    size_t first = 0, last = text.size();
    while (first < last && isBlank(text[first])) ++first;
    while (last > first && isBlank(text[last - 1])) --last;
    std::string name = text.substr(first, last - first);
    if (name.empty()) return std::nullopt;
    // Read as unsigned char, because the bytes of a UTF-8 character outside ASCII are 0x80 and
    // above. As signed values they would be negative, fall below 0x20 and have the name refused.
    for (unsigned char c : name)
        if (c < 0x20 || c == 0x7f) return std::nullopt;
    return name;
}

std::optional<std::string> CorvaneExtraDialogsOwner::runProjectModal() {
    loadInterfaceIfNeeded();
    if (!runModal(otherProjectWindow)) return std::nullopt;
    // okProjectButton closes the panel only on an acceptable name, so after OK this second pass
    // serves to return the trimmed form.
    return acceptableName(projectLabel());
}

std::optional<std::string> CorvaneExtraDialogsOwner::runKeywordModal() {
    loadInterfaceIfNeeded();
    if (!runModal(kwmodal_otherKeywordWindow)) return std::nullopt;
    auto keyword = acceptableName(otherKeywordFromModal());
    // The keyword joins the preferred list here, after the loop, while a project is added by its
    // OK action.
    if (keyword && isOn(kwmodal_addToKeywordList))
        KeywordManager::sharedInstance().addPreferredKeywordsWithTitles({*keyword});
    return keyword;
}

std::string CorvaneExtraDialogsOwner::projectLabel() const {
    return otherProjectField ? otherProjectField->stringValue() : "";
}

std::string CorvaneExtraDialogsOwner::otherKeywordFromModal() const {
    return kwmodal_keywordField ? kwmodal_keywordField->stringValue() : "";
}

bool CorvaneExtraDialogsOwner::shouldAppendToProjectList() const { return isOn(addToProjectListSwitch); }
bool CorvaneExtraDialogsOwner::shouldAppendToKeywordList() const { return isOn(addToKeywordListSwitch); }

void CorvaneExtraDialogsOwner::okProjectButton() {
    // A name the list cannot take keeps the panel open.
    auto name = acceptableName(projectLabel());
    if (!name) {
        beep();
        return;
    }
    result_ = true;
    stopModal();
    // Done in the action and not in runProjectModal, so that a panel run by runSheetforWindow,
    // which ends through the same button, adds its project too.
    if (shouldAppendToProjectList()) ProjectManager::sharedInstance().addPreferredProject(*name);
}

void CorvaneExtraDialogsOwner::okKeywordButton() {
    // Checks only; runKeywordModal reads the field again after the loop and trims it.
    if (!acceptableName(otherKeywordFromModal())) {
        beep();
        return;
    }
    result_ = true;
    stopModal();
}

// For the windows whose input is not checked before closing: keyword list, due date, note, log
// switches and debug.
void CorvaneExtraDialogsOwner::okButton() {
    result_ = true;
    stopModal();
}

// Leaves the controls as they are; the false result is what tells the caller to disregard them.
void CorvaneExtraDialogsOwner::cancelButton() {
    result_ = false;
    stopModal();
}

// ---- Sheets ----

bool CorvaneExtraDialogsOwner::runSheetforWindow(const std::shared_ptr<Window>& window) {
    // The project panel as a sheet on a window given directly, or modal on its own when that is
    // null. Only the button's result comes back: the name is read through projectLabel, which
    // gives it as typed, blanks included.
    loadInterfaceIfNeeded();
    result_ = false;
    if (window) window->beginSheet(otherProjectWindow);
    runModalForWindow(otherProjectWindow);
    if (window) window->endSheet(otherProjectWindow, result_ ? 1 : 0);
    otherProjectWindow->orderOut();
    return result_;
}

bool CorvaneExtraDialogsOwner::editNotesForViewer(objc::Object* viewer) {
    loadInterfaceIfNeeded();
    // The window is reused, so the placement and text of the last note are cleared before it shows
    // again.
    notePlacementPopup->selectItemWithTag(0);
    noteField->setStringValue("");
    return runSheet(editNoteWindow, viewer);
}

std::string CorvaneExtraDialogsOwner::noteContent() const { return noteField ? noteField->stringValue() : ""; }
int64_t CorvaneExtraDialogsOwner::tagOfSelectedNotePlacementOption() const {
    return notePlacementPopup ? notePlacementPopup->selectedTag() : 0;
}

bool CorvaneExtraDialogsOwner::editDueDatesForViewer(objc::Object* viewer) {
    resetDueDateSheet();
    return runSheet(setDueDateWindow, viewer);
}

void CorvaneExtraDialogsOwner::resetDueDateSheet() {
    loadInterfaceIfNeeded();
    // The picker would otherwise still show the date of the last run.
    dueDatePicker->setDateValue(ns::Clock::now());
    dueDatePicker->setEnabled(true);
    clearExistingDueDateSwitch->setEnabled(true);
    dueDateTabView->selectTabViewItemWithIdentifier("1");
}

// Answers 1 for the Set tab and 2 for Move. Zero covers no tab view, no selected tab and an
// identifier that does not parse, for which stoll throws.
int64_t CorvaneExtraDialogsOwner::tagOfSelectedDueDateTabView() const {
    if (!dueDateTabView) return 0;
    try {
        const TabViewItem* item = dueDateTabView->selectedTabViewItem();
        return item ? std::stoll(item->identifier) : 0;
    } catch (const std::exception&) {
        return 0;
    }
}
// Matches the radios' tags: 1 to set the date, 0 to remove it.
int64_t CorvaneExtraDialogsOwner::setDateOption() const { return isOn(setDateTo) ? 1 : 0; }
ns::Date CorvaneExtraDialogsOwner::setDateValue() const {
    return dueDatePicker ? dueDatePicker->dateValue() : ns::Date{};
}
bool CorvaneExtraDialogsOwner::clearExistingDueDate() const { return isOn(clearExistingDueDateSwitch); }
// 1 counts the days from today, 0 from the current due date.
int64_t CorvaneExtraDialogsOwner::moveDateOption() const { return isOn(moveDateUseTodayButton) ? 1 : 0; }
int64_t CorvaneExtraDialogsOwner::moveDateValue() const {
    if (!moveDateField) return 0;
    try {
        // stoll takes a leading number and ignores the rest, so "-3 days" gives -3. Text without a
        // number, an empty field and a number beyond the range all throw and count as 0.
        return std::stoll(moveDateField->stringValue());
    } catch (const std::exception&) {
        return 0;
    }
}

void CorvaneExtraDialogsOwner::setDueDateOn() {
    // Both radios are set by hand, so that exactly one of them is on after either action.
    if (setDateTo) setDateTo->setState(ControlState::On);
    if (setDateOff) setDateOff->setState(ControlState::Off);
    if (dueDatePicker) dueDatePicker->setEnabled(true);
    if (clearExistingDueDateSwitch) clearExistingDueDateSwitch->setEnabled(false);
}

void CorvaneExtraDialogsOwner::setDueDateOff() {
    if (setDateOff) setDateOff->setState(ControlState::On);
    if (setDateTo) setDateTo->setState(ControlState::Off);
    if (dueDatePicker) dueDatePicker->setEnabled(false);
    if (clearExistingDueDateSwitch) clearExistingDueDateSwitch->setEnabled(true);
}

void CorvaneExtraDialogsOwner::setLogLevelUsingViewer(objc::Object* viewer) {
    loadInterfaceIfNeeded();
    CVDefaults& defaults = CVDefaults::sharedDefaults();
    int64_t level = logLevel();
    // Searches also has a default of its own, and either source checks its box: a level of 3 with
    // logSearches on is shown as 3 | 4 = 7.
    if (defaults.boolForKey("logSearches")) level |= 4;
    for (const auto& view : logPreferenceSheet->contentView()->subviews()) {
        auto box = std::dynamic_pointer_cast<Button>(view);
        // Passes over the subviews that are not log switches: OK and Cancel are buttons too, but
        // their tag is 0.
        if (!box || box->tag() <= 0) continue;
        box->setState((level & box->tag()) ? ControlState::On : ControlState::Off);
    }
    // After a cancel the level and the defaults stay as they were, and the next opening sets the
    // boxes from them again.
    if (!runSheet(logPreferenceSheet, viewer)) return;
    int64_t chosen = 0;
    for (const auto& view : logPreferenceSheet->contentView()->subviews()) {
        auto box = std::dynamic_pointer_cast<Button>(view);
        // Adding equals combining the bits here, as no two boxes share one.
        if (box && box->tag() > 0 && box->state() == ControlState::On) chosen += box->tag();
    }
    // The level goes to the running log and to the defaults, and logSearches follows bit 4. If it
    // were left on after Searches was switched off, the next opening would check the box again.
    setLogLevel(chosen);
    defaults.setDefault(ns::Value(chosen), "corvaneDebugLogging");
    defaults.setBool((chosen & 4) != 0, "logSearches");
}

void CorvaneExtraDialogsOwner::displayDebugMessage(const std::string& text, objc::Object* viewer) {
    if (!debugWindow) loadInterfaceIfNeeded();
    // Plain text: nothing in it is read as markup.
    debugTextView->setAttributedString(AttributedString(text, CVDebugTextAttributes()));
    // The text view is reused and may still be scrolled down from an earlier text.
    debugTextView->scrollRangeToVisible({0, 0});
    runSheet(debugWindow, viewer);
}

void CorvaneExtraDialogsOwner::runDebugWindow() {
    if (!kwmodal_otherKeywordWindow) loadInterfaceIfNeeded();
    // Shows the text last put in the window, without a parent and with the result ignored.
    runModal(debugWindow);
}

// ---- Keyword list ----

AttributedString CorvaneExtraDialogsOwner::labelForRow(long row) const {
    // A row outside the list gives an empty string without runs, which the cell drawer tests for.
    // The check also keeps a negative row from turning into a huge index in the cast.
    if (row < 0 || row >= numberOfRowsInTableView()) return AttributedString();
    const ns::Dictionary& entry = keywordList[static_cast<size_t>(row)];
    auto label = entry.find("label");
    auto type = entry.find("type");
    const std::string text = label == entry.end() ? "" : label->second.stringValue();
    TextAttributes attributes;
    const Font plain = Font::systemFontOfSize(13);
    if (type != entry.end() && type->second.stringValue() == "message") {
        const Font italic = Font::convertToItalic(plain);
        attributes.font = italic;
        // Not every font has an italic face. If the conversion did not yield one, the plain font
        // is slanted by an obliqueness of 0.16 instead.
        if (!italic.italic) {
            attributes.font = plain;
            attributes.obliqueness = 0.16;
            attributes.baselineOffset = -6;
        }
    } else {
        attributes.font = plain;
        attributes.baselineOffset = -6;
    }
    return AttributedString(text, attributes);
}

ns::Value CorvaneExtraDialogsOwner::objectValueForTableColumn(const std::string& column, long row) const {
    if (row < 0 || row >= numberOfRowsInTableView()) return ns::Value();
    // Taken from labelForRow so that both give the same text; other columns are looked up in the
    // entry by identifier, and a missing key gives an empty value.
    if (column == "label") return ns::Value(labelForRow(row).string());
    const ns::Dictionary& entry = keywordList[static_cast<size_t>(row)];
    auto value = entry.find(column);
    return value == entry.end() ? ns::Value() : value->second;
}

void CorvaneExtraDialogsOwner::keywordTableViewSelected() {
    if (!keywordTableView) return;
    // The selection only tells which row was clicked. It is read before deselectAll clears it, and
    // the row's state is then flipped in keywordList, which the reload shows.
    const long row = keywordTableView->selectedRow();
    if (row < 0 || row >= numberOfRowsInTableView()) return;
    keywordTableView->deselectAll();
    ns::Dictionary& entry = keywordList[static_cast<size_t>(row)];
    entry["state"] = ns::Value(!entry["state"].boolValue());
    keywordTableView->reloadData();
    keywordListIsDirty = true;
}

void CorvaneExtraDialogsOwner::addKeywordAction() {
    if (!selectKeyWordField) return;
    const std::string text = selectKeyWordField->stringValue();
    if (text.empty()) return;
    // With the switch on the keyword is also stored in the defaults and listed as a preference;
    // otherwise it is listed as the message's own, which labelForRow sets in italics. Either way
    // it comes in checked.
    if (isOn(addToKeywordListSwitch)) {
        CVDefaults& defaults = CVDefaults::sharedDefaults();
        const ns::Value stored = defaults.defaultForKey("corvaneKeyWords");
        // A stored value that is not an array is not extended: a new list takes its place.
        ns::Array list = stored.isArray() ? stored.asArray() : ns::Array{};
        list.push_back(ns::Value(ns::Dictionary{{"title", ns::Value(text)}}));
        defaults.setDefault(ns::Value(list), "corvaneKeyWords");
        keywordList.push_back(
            {{"label", ns::Value(text)}, {"state", ns::Value(true)}, {"type", ns::Value("preference")}});
    } else {
        keywordList.push_back({{"label", ns::Value(text)}, {"state", ns::Value(true)}, {"type", ns::Value("message")}});
    }
    keywordTableView->reloadData();
    // An empty field also makes a second press of Add do nothing.
    selectKeyWordField->setStringValue("");
    keywordListIsDirty = true;
}

// Collects the labels of the checked entries in list order, duplicates included. With nothing
// checked the answer is none, never an empty list.
std::optional<std::vector<std::string>> CorvaneExtraDialogsOwner::selectedKeywords() const {
    std::vector<std::string> labels;
    for (const auto& entry : keywordList) {
        auto state = entry.find("state");
        auto label = entry.find("label");
        if (state != entry.end() && state->second.boolValue() && label != entry.end())
            labels.push_back(label->second.stringValue());
    }
    if (labels.empty()) return std::nullopt;
    return labels;
}

int64_t CorvaneExtraDialogsOwner::tagOfSelectedEditKeywordAction() const {
    return editKeywordActionPopup ? editKeywordActionPopup->selectedTag() : 0;
}

void CorvaneExtraDialogsOwner::openQuenbryURL() { ns::Workspace::openURL(kCVProductPageURL); }
