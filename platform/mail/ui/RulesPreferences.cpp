/*
 * Edits one stored mail rule through rows of actions and criteria, then puts the result back into
 * the rule list and on disk. Opening a rule turns its dictionary into row views, the pop-ups and
 * the plus and minus buttons change the list of rows, and OK reads the rows back into a
 * dictionary. A change to the action rows lays them out again and resizes the sheet. Editor state
 * sits in runtime instance variables reached by name, and the main steps are sent as messages so
 * that replaced methods take part. The action menu must exist before a row is added, and the
 * container and sheet before rows can be laid out.
 */
#include "platform/mail/ui/RulesPreferences.h"

#include <algorithm>
#include <map>

#include "platform/appkit/Button.h"
#include "platform/appkit/TableView.h"
#include "platform/appkit/TextField.h"
#include "platform/foundation/Error.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/foundation/UUID.h"
#include "platform/mail/MFCriterion.h"
#include "platform/mail/MessageRouterRules.h"
#include "platform/mail/ui/CriterionView.h"
#include "platform/runtime/ClassBuilder.h"
#include "platform/runtime/Dealloc.h"
#include "platform/runtime/Send.h"

namespace mail {

namespace {

using ViewRef = std::shared_ptr<appkit::View>;
using Rows = std::vector<ViewRef>;

// The row height is also the unit of layout: rows are stacked, and the sheet sized, in multiples
// of it.
constexpr double kRuleRowWidth = 560, kRuleRowHeight = 30;

// Actions with a key are plain yes/no entries of the rule and are loaded and saved by generic
// loops. The two without one need code of their own, chosen by tags 300 and 100.
struct HostAction {
    int64_t tag;
    const char* title;
    const char* key;  // the stored rule's key; null for the colour and the move
};
// The order matters in three places: it is the order of the menu, the order in which a loaded
// rule's flag rows appear, and the order in which the plus button looks for a free action. With
// rows 300 and 100 present, plus therefore offers 800 next.
constexpr HostAction kHostActions[] = {
    {300, "Move Message", nullptr},      {100, "Set Color", nullptr},
    {800, "Mark as Read", "MarkRead"},   {900, "Mark as Flagged", "MarkFlagged"},
    {1000, "Delete Message", "Deletes"}, {1200, "Stop evaluating rules", "StopEvaluatingRules"},
};

// Null means that the tag is not one of the host's, which callers take as a plug-in's action. The
// pointer leads into the constant table, so it stays valid.
const HostAction* hostAction(int64_t tag) {
    for (const auto& action : kHostActions)
        if (action.tag == tag) return &action;
    return nullptr;
}

// Gives a reference to the stored variable itself, so assigning through it changes the editor. T
// must be the very type declared for that name in cls().
template <class T>
T& ruleIvar(objc::Object* self, const char* name) {
    return objc::object_ivar<T>(self, name);
}

// The row's tag is the sole link between the view and its action: saving, validation and the
// pop-up handlers all read it back. The buttons sit directly in the row because their handlers
// find the row as the sender's superview.
ViewRef makeRow(int64_t tag, objc::Object* editor) {
    auto row = appkit::View::make(appkit::makeRect(0, 0, kRuleRowWidth, kRuleRowHeight));
    row->setTag(tag);
    auto popUp = appkit::PopUpButton::make(appkit::makeRect(8, 2, 200, 26));
    popUp->setTag(kRuleActionPopupTag);
    row->addSubview(popUp);
    auto remove = appkit::Button::make(appkit::ButtonType::MomentaryPushIn, "-", kRuleRemoveButtonTag);
    remove->setFrame(appkit::makeRect(kRuleRowWidth - 60, 4, 24, 22));
    remove->setTarget(editor);
    remove->setAction("removeAction:");
    row->addSubview(remove);
    auto add = appkit::Button::make(appkit::ButtonType::MomentaryPushIn, "+", kRuleAddButtonTag);
    add->setFrame(appkit::makeRect(kRuleRowWidth - 32, 4, 24, 22));
    add->setTarget(editor);
    add->setAction("addAction:");
    row->addSubview(add);
    return row;
}

bool hasRowWithTag(objc::Object* self, int64_t tag) {
    const Rows& rows = ruleIvar<Rows>(self, "_actionViews");
    return std::any_of(rows.begin(), rows.end(), [&](const ViewRef& row) { return row->tag() == tag; });
}

// The sheet from the bottom: its buttons, the action rows above them, the criterion rows at the
// top; each block as high as its rows, so a rule with few criteria shows no empty band and one
// with many actions loses none of them.
void fitSheet(objc::Object* self) {
    // Worked example with three actions and one criterion: the actions take 90 points from y 60,
    // the criteria start at 60 + 90 + 14 = 164, and the content is 164 + 30 + 10 = 204 high.
    auto sheet = ruleIvar<std::shared_ptr<appkit::Window>>(self, "_ruleSheet");
    auto actions = ruleIvar<ViewRef>(self, "_actionsView");
    const auto& criterionRows = ruleIvar<std::vector<std::shared_ptr<CriterionView>>>(self, "_criterionViews");
    // The criteria container has no variable of its own and is reached through the first criterion
    // row, so that row must already be in its container.
    auto criteria = criterionRows.empty() ? nullptr : criterionRows.front()->superview();
    // Rows may be laid out while no sheet is open; there is nothing to size then.
    if (!sheet || !actions || !criteria) return;
    const double actionsHeight = kRuleRowHeight * static_cast<double>(actions->subviews().size());
    const double criteriaHeight = kRuleRowHeight * static_cast<double>(criterionRows.size());
    const double actionsBottom = 60, criteriaBottom = actionsBottom + actionsHeight + 14;
    sheet->setContentSize({kRuleRowWidth, criteriaBottom + criteriaHeight + 10});
    actions->setFrame(appkit::makeRect(0, actionsBottom, kRuleRowWidth, actionsHeight));
    criteria->setFrame(appkit::makeRect(0, criteriaBottom, kRuleRowWidth, criteriaHeight));
}

// Rebuilds the container from the row list, which is the authority on which rows show and in what
// order. Call it after every change to that list.
void layOutRows(objc::Object* self) {
    auto container = ruleIvar<ViewRef>(self, "_actionsView");
    if (!container) return;
    // Loops over a copy, because removing a view changes the container's own list of subviews.
    for (const auto& view : std::vector<ViewRef>(container->subviews())) view->removeFromSuperview();
    const Rows& rows = ruleIvar<Rows>(self, "_actionViews");
    double y = 0;
    for (const auto& row : rows) {
        // The container is flipped, so y grows downwards: the first row is at the top at 0, the
        // next at 30, then 60.
        row->setFrameOrigin({0, y});
        y += kRuleRowHeight;
        container->addSubview(row);
    }
    fitSheet(self);
}

std::shared_ptr<appkit::PopUpButton> actionPopUpOf(const ViewRef& row) {
    return row ? std::dynamic_pointer_cast<appkit::PopUpButton>(row->viewWithTag(kRuleActionPopupTag)) : nullptr;
}

// The row's pop-up keeps its menu object (a plug-in may have given it a delegate); its entries
// become a copy of the action menu's.
void fillActionPopUp(objc::Object* self, const ViewRef& row, int64_t tag) {
    auto popUp = actionPopUpOf(row);
    if (!popUp) return;
    auto menu = popUp->popUpMenu();
    // Row views are reused, so without emptying the menu first a row added a second time would
    // list each action twice.
    menu->removeAllItems();
    for (const auto& source : ruleIvar<std::shared_ptr<appkit::Menu>>(self, "_actionMenu")->itemArray()) {
        if (source->isSeparatorItem()) {
            menu->addItem(appkit::MenuItem::separatorItem());
            continue;
        }
        // Each pop-up needs items of its own, because entries are enabled or disabled for the row
        // they belong to; shared items would carry one row's state into another.
        auto item = appkit::MenuItem::make(source->title());
        item->setTag(source->tag());
        item->setAlternate(source->isAlternate());
        item->setKeyEquivalentModifierMask(source->keyEquivalentModifierMask());
        item->setEnabled(source->isEnabled());
        menu->addItem(item);
    }
    // Selecting by tag also resets a reused row whose pop-up was left on another action when it
    // was swapped out.
    popUp->selectItemWithTag(tag);
    popUp->setTarget(self);
    popUp->setAction("actionPopupChanged:");
}

std::shared_ptr<appkit::Menu> makeActionMenu() {
    auto menu = appkit::Menu::make("Actions");
    for (const auto& action : kHostActions) {
        auto item = appkit::MenuItem::make(action.title);
        item->setTag(action.tag);
        menu->addItem(item);
    }
    return menu;
}

// Asks for the row through the runtime, so a plug-in can supply rows for its own tags. A null row
// means the action is unknown and the list stays as it is.
void addRow(objc::Object* self, int64_t tag, int64_t index) {
    auto row = objc::send<ViewRef>(self, "_actionViewForTag:", tag);
    if (!row) return;
    fillActionPopUp(self, row, tag);
    // Buttons that already have a target keep it, so a plug-in's row can handle its own clicks;
    // the rest are wired to this editor.
    for (long buttonTag : {kRuleRemoveButtonTag, kRuleAddButtonTag})
        if (auto button = std::dynamic_pointer_cast<appkit::Button>(row->viewWithTag(buttonTag));
            button && !button->target()) {
            button->setTarget(self);
            button->setAction(buttonTag == kRuleAddButtonTag ? "addAction:" : "removeAction:");
        }
    Rows& rows = ruleIvar<Rows>(self, "_actionViews");
    // A tag's row is one shared view, so an earlier place in the list is dropped before it goes in
    // again; otherwise the same view would be listed twice. The index counts in the list after
    // this removal: 800 put at 1 into 300, 100 gives 300, 800, 100.
    std::erase(rows, row);
    if (index < 0 || index > static_cast<int64_t>(rows.size()))
        rows.push_back(row);
    else
        rows.insert(rows.begin() + index, row);
    layOutRows(self);
}

// Makes each host row once and hands out the same view from then on, which is what lets the row
// list be searched and cleaned by pointer. The map keeps the view alive while it is out of the
// list.
ViewRef hostRow(objc::Object* self, int64_t tag) {
    if (!hostAction(tag)) return nullptr;
    auto& made = ruleIvar<std::map<int64_t, ViewRef>>(self, "_hostActionViews");
    if (auto it = made.find(tag); it != made.end()) return it->second;
    ViewRef row = makeRow(tag, self);
    if (tag == 300) {
        auto field = appkit::TextField::make("", true, kRuleMailboxFieldTag);
        field->setFrame(appkit::makeRect(216, 4, 220, 22));
        row->addSubview(field);
    } else if (tag == 100) {
        auto colours = appkit::PopUpButton::make(appkit::makeRect(216, 2, 220, 26));
        row->addSubview(colours);
        // The variable must be set before the message on the next line, since filling the pop-up
        // starts from it and does nothing while it is null.
        ruleIvar<std::shared_ptr<appkit::PopUpButton>>(self, "_colorPopup") = colours;
        objc::send(self, "_configureColorPopupForColorStyle:", int64_t{0});
    } else if (tag == 800) {
        ruleIvar<ViewRef>(self, "_markAsReadActionView") = row;
    } else if (tag == 900) {
        ruleIvar<ViewRef>(self, "_markAsFlaggedActionView") = row;
    }
    made[tag] = row;
    return row;
}

void configureColorPopup(objc::Object* self) {
    auto popUp = ruleIvar<std::shared_ptr<appkit::PopUpButton>>(self, "_colorPopup");
    if (!popUp) return;
    popUp->popUpMenu()->removeAllItems();
    const std::pair<const char*, ns::Color> colours[] = {
        {"Red", ns::Color::calibratedRGB(1, 0.2, 0.2)},    {"Orange", ns::Color::calibratedRGB(1, 0.6, 0.2)},
        {"Yellow", ns::Color::calibratedRGB(1, 0.9, 0.3)}, {"Green", ns::Color::calibratedRGB(0.4, 0.8, 0.3)},
        {"Blue", ns::Color::calibratedRGB(0.3, 0.5, 1)},   {"Purple", ns::Color::calibratedRGB(0.6, 0.4, 0.8)},
        {"Gray", ns::Color::calibratedWhite(0.6)},
    };
    // Each entry carries its colour as an object, and both loading and saving go by that object,
    // so the titles can change without affecting stored rules.
    for (const auto& [title, colour] : colours)
        popUp->addItem(title)->setRepresentedObject(ns::Value::object(std::make_shared<ns::Color>(colour)));
    popUp->popUpMenu()->addItem(appkit::MenuItem::separatorItem());
    popUp->addItem("Other…");
    popUp->selectItemAtIndex(0);
}

// Compares colours by value, not by title. The separator and the last entry carry no colour and so
// never match.
void selectColour(objc::Object* self, const std::optional<ns::Color>& colour) {
    auto popUp = ruleIvar<std::shared_ptr<appkit::PopUpButton>>(self, "_colorPopup");
    if (!popUp || !colour) return;
    for (const auto& item : popUp->popUpMenu()->itemArray())
        if (auto c = item->representedObject().asObject<ns::Color>(); c && *c == *colour) popUp->selectItem(item);
}

// Turns a rule into rows. A rule with a mailbox, a colour, MarkRead and Deletes gives 300, 100,
// 800, 1000. With a null rule the list is left empty.
void configureActionsForRule(objc::Object* self, const std::shared_ptr<MFMessageRule>& rule) {
    ruleIvar<Rows>(self, "_actionViews").clear();
    layOutRows(self);
    if (!rule) return;
    const ns::Dictionary d = rule->dictionary();
    auto has = [&](const char* key) {
        auto it = d.find(key);
        return it != d.end() && it->second.boolValue();
    };
    objc::send(self, "_addActionForTag:atIndex:", int64_t{300}, int64_t{-1});
    // The host's own method has just added this same cached view, so filling its field here fills
    // the row in the sheet.
    if (auto it = d.find("Mailbox"); it != d.end())
        if (auto row = hostRow(self, 300))
            if (auto field = std::dynamic_pointer_cast<appkit::TextField>(row->viewWithTag(kRuleMailboxFieldTag)))
                field->setStringValue(it->second.stringValue());
    if (auto colour = rule->color()) {
        objc::send(self, "_addActionForTag:atIndex:", int64_t{100}, int64_t{-1});
        selectColour(self, colour);
    }
    // Move and colour have no key and are passed over here, having been handled above. A key
    // stored with a false value gets no row, just like a missing one.
    for (const auto& action : kHostActions)
        if (action.key && has(action.key)) objc::send(self, "_addActionForTag:atIndex:", action.tag, int64_t{-1});
}

// The host's verdict on an entry of a row's pop-up.
bool validateActionMenuItem(objc::Object* self, appkit::MenuItem* item, int64_t currentTag) {
    // The row's own action must pass before the check for existing rows, as its own row would
    // otherwise disable it. A current tag of -1, as the plus button sends, matches no host action.
    if (!item || item->tag() == currentTag) return true;
    if (hostAction(item->tag())) return !hasRowWithTag(self, item->tag());
    return true;
}

void actionPopupWillPopup(objc::Object* self, objc::Object* sender) {
    auto popUp = dynamic_cast<appkit::PopUpButton*>(sender);
    if (!popUp) return;
    auto row = popUp->superview();
    // The superview of the pop-up is its row, whose tag names the action in force; -1 stands for
    // no row.
    const int64_t current = row ? row->tag() : -1;
    // Asked anew at each opening, because adding or removing any row changes which actions are
    // free.
    for (const auto& item : popUp->popUpMenu()->itemArray())
        if (!item->isSeparatorItem())
            item->setEnabled(objc::send<bool>(self, "_validateActionMenuItem:currentTag:", item.get(), current));
}

void actionPopupChanged(objc::Object* self, objc::Object* sender) {
    auto popUp = dynamic_cast<appkit::PopUpButton*>(sender);
    if (!popUp) return;
    auto old = popUp->superview();
    if (!old) return;
    const int64_t tag = popUp->selectedTag();
    // Choosing the action the row already has must not take the row out and put it back.
    if (tag == old->tag()) return;
    Rows& rows = ruleIvar<Rows>(self, "_actionViews");
    auto at = std::find(rows.begin(), rows.end(), old);
    if (at == rows.end()) return;
    // Taken before the old row is erased, so the new one lands in the same place: changing 100 to
    // 1000 in 300, 100, 800 gives 300, 1000, 800.
    const int64_t index = at - rows.begin();
    // Checks that the chosen action has a row before the old one is erased, so a refused choice
    // leaves the list untouched and only the pop-up has to be set back.
    if (!objc::send<ViewRef>(self, "_actionViewForTag:", tag)) {
        popUp->selectItemWithTag(old->tag());
        return;
    }
    rows.erase(at);
    objc::send(self, "_addActionForTag:atIndex:", tag, index);
}

void addAction(objc::Object* self, objc::Object* sender) {
    auto button = dynamic_cast<appkit::View*>(sender);
    auto row = button ? button->superview() : nullptr;
    Rows& rows = ruleIvar<Rows>(self, "_actionViews");
    auto at = std::find(rows.begin(), rows.end(), row);
    // One past the clicked row, so the new row appears directly below it; -1, meaning append, when
    // the sender is in no listed row.
    const int64_t index = at == rows.end() ? -1 : (at - rows.begin()) + 1;
    for (const auto& item : ruleIvar<std::shared_ptr<appkit::Menu>>(self, "_actionMenu")->itemArray()) {
        if (item->isSeparatorItem() || item->isAlternate()) continue;
        // The validation is sent as a message, so a plug-in can rule out an action here just as in
        // the pop-ups. If no entry passes, no row is added.
        if (!objc::send<bool>(self, "_validateActionMenuItem:currentTag:", item.get(), int64_t{-1})) continue;
        if (!objc::send<ViewRef>(self, "_actionViewForTag:", item->tag())) continue;
        objc::send(self, "_addActionForTag:atIndex:", item->tag(), index);
        return;
    }
}

void removeAction(objc::Object* self, objc::Object* sender) {
    auto button = dynamic_cast<appkit::View*>(sender);
    auto row = button ? button->superview() : nullptr;
    Rows& rows = ruleIvar<Rows>(self, "_actionViews");
    // The last row has to stay because the plus button lives on the rows; an empty list would
    // offer no way to add an action.
    if (rows.size() <= 1 || !row) return;
    std::erase(rows, row);
    layOutRows(self);
}

// Shared by OK, Cancel and the opening of another rule. Clearing the rule as well makes a later OK
// return at once, since that method starts from it.
void closeSheet(objc::Object* self) {
    if (auto sheet = ruleIvar<std::shared_ptr<appkit::Window>>(self, "_ruleSheet")) sheet->orderOut();
    ruleIvar<std::shared_ptr<appkit::Window>>(self, "_ruleSheet") = nullptr;
    ruleIvar<std::shared_ptr<MFMessageRule>>(self, "_rule") = nullptr;
}

void okClicked(objc::Object* self) {
    auto rule = ruleIvar<std::shared_ptr<MFMessageRule>>(self, "_rule");
    if (!rule) return;
    ruleIvar<std::string>(self, "_errorText").clear();
    // Starts from the rule's present dictionary, so entries this sheet has no rows for are carried
    // over.
    ns::Dictionary d = rule->dictionary();
    // Keys that rows stand for are dropped first and written back only for rows still present;
    // this is how removing a row switches its action off.
    for (const char* key : {"Mailbox", "MarkRead", "MarkFlagged", "Deletes", "StopEvaluatingRules"}) d.erase(key);
    std::optional<ns::Color> colour;
    for (const auto& row : ruleIvar<Rows>(self, "_actionViews")) {
        const HostAction* action = hostAction(row->tag());
        // Tags outside the host's table belong to plug-ins, and the host writes nothing for them.
        if (!action) continue;
        if (action->key) d[action->key] = true;
        if (row->tag() == 300)
            if (auto field = std::dynamic_pointer_cast<appkit::TextField>(row->viewWithTag(kRuleMailboxFieldTag));
                field && !field->stringValue().empty())
                d["Mailbox"] = field->stringValue();
        if (row->tag() == 100)
            if (auto popUp = ruleIvar<std::shared_ptr<appkit::PopUpButton>>(self, "_colorPopup"))
                if (auto item = popUp->selectedItem())
                    if (auto c = item->representedObject().asObject<ns::Color>()) colour = *c;
    }
    ns::Array criteria;
    for (const auto& row : ruleIvar<std::vector<std::shared_ptr<CriterionView>>>(self, "_criterionViews"))
        if (auto c = row->criterion()) criteria.emplace_back(MFCriterion::dictionaryRepresentation(c));
    d["Criteria"] = std::move(criteria);
    // The validity check is asked of the rule itself, so the edited values must be in it before
    // that call.
    rule->setDictionary(std::move(d));
    objc::send(rule, "setColor:", colour);
    std::optional<ns::Error> error;
    // Either sign refuses the rule: a false answer or an error filled in. Without an error the
    // text falls back to a general sentence, so the refusal is never silent.
    if (!objc::send<bool>(rule, "isValid:options:", &error, int64_t{0}) || error) {
        ruleIvar<std::string>(self, "_errorText") = error ? error->message : "The rule is not valid.";
        return;
    }
    ns::Array rules = MessageRouterRules::rules();
    const std::string id = objc::send<std::string>(rule, "uniqueId");
    ns::Value stored = objc::send<ns::Dictionary>(rule, "dictionaryRepresentation");
    auto at =
        std::find_if(rules.begin(), rules.end(), [&](const ns::Value& r) { return r["RuleId"].stringValue() == id; });
    // A known rule is replaced where it stands, which keeps the order of the list; a new rule,
    // whose id is not found, goes to the end.
    if (at != rules.end())
        *at = stored;
    else
        rules.push_back(stored);
    // The write that follows is given no rules as argument, so the new list has to be in use
    // before it is sent.
    MessageRouterRules::setRules(rules);
    if (!objc::send<bool>(MFMessageRouter::cls(), "_synchronouslyWriteRulesToDisk")) {
        ruleIvar<std::string>(self, "_errorText") = "The rules could not be written.";
        return;
    }
    closeSheet(self);
    if (auto table = ruleIvar<std::shared_ptr<appkit::TableView>>(self, "rulesTable")) table->reloadData();
}

// An empty id starts a new rule with a fresh id. It is not in the rule list until OK appends it,
// so cancelling leaves no trace there.
bool editRuleWithId(objc::Object* self, const std::string& ruleId) {
    std::shared_ptr<MFMessageRule> rule;
    if (ruleId.empty()) {
        rule = objc::send<std::shared_ptr<MFMessageRule>>(MFMessageRule::cls(), "ruleWithDictionaryRepresentation:",
                                                          ns::Dictionary{{"RuleId", ns::newUUIDString()},
                                                                         {"RuleName", "Rule"},
                                                                         {"Active", "1"},
                                                                         {"AllCriteriaMustBeSatisfied", "NO"},
                                                                         {"Criteria", ns::Array{}}});
    } else {
        for (const auto& stored : MessageRouterRules::rules())
            if (stored["RuleId"].stringValue() == ruleId)
                rule = objc::send<std::shared_ptr<MFMessageRule>>(
                    MFMessageRule::cls(), "ruleWithDictionaryRepresentation:", stored.asDictionary());
        // An unknown id returns before the open sheet is closed, so an edit in progress is not
        // disturbed.
        if (!rule) return false;
    }
    objc::send<ViewRef>(self, "viewForPreferenceNamed:", std::string("Rules"));
    closeSheet(self);
    // The heights here and in the two containers below are provisional; fitSheet replaces them
    // once the rows are known.
    auto sheet = appkit::Window::make(appkit::makeRect(0, 0, kRuleRowWidth, 420), "Edit Rule");
    auto content = appkit::View::make(appkit::makeRect(0, 0, kRuleRowWidth, 420));
    auto criteria = appkit::View::make(appkit::makeRect(0, 250, kRuleRowWidth, 160));
    // Flipped, so that the row offsets of 0, 30, 60 run from the top down.
    criteria->setFlipped(true);
    content->addSubview(criteria);
    auto& criterionRows = ruleIvar<std::vector<std::shared_ptr<CriterionView>>>(self, "_criterionViews");
    criterionRows.clear();
    const ns::Dictionary stored = rule->dictionary();
    const auto criteriaEntry = stored.find("Criteria");
    const ns::Array forms = criteriaEntry == stored.end() ? ns::Array{} : criteriaEntry->second.asArray();
    for (const auto& form : forms)
        if (auto c = MFCriterion::criterionWithDictionary(form)) {
            auto row = CriterionView::make(self, false);
            row->configureForCriterion(c);
            criterionRows.push_back(row);
        }
    // A rule without criteria still gets one blank row, which also gives fitSheet the view through
    // which it finds the criteria container.
    if (criterionRows.empty()) criterionRows.push_back(CriterionView::make(self, false));
    double y = 0;
    for (const auto& row : criterionRows) {
        row->setFrameOrigin({0, y});
        y += kRuleRowHeight;
        criteria->addSubview(row);
    }
    auto actions = appkit::View::make(appkit::makeRect(0, 60, kRuleRowWidth, 180));
    actions->setFlipped(true);
    content->addSubview(actions);
    auto ok = appkit::Button::make(appkit::ButtonType::MomentaryPushIn, "OK");
    ok->setFrame(appkit::makeRect(kRuleRowWidth - 100, 12, 88, 28));
    ok->setTarget(self);
    ok->setAction("okClicked:");
    content->addSubview(ok);
    auto cancel = appkit::Button::make(appkit::ButtonType::MomentaryPushIn, "Cancel");
    cancel->setFrame(appkit::makeRect(kRuleRowWidth - 196, 12, 88, 28));
    cancel->setTarget(self);
    cancel->setAction("cancelClicked:");
    content->addSubview(cancel);
    sheet->setContentView(content);
    // These must be stored before the rows are configured: laying out returns early without the
    // container, and sizing does so without the sheet.
    ruleIvar<ViewRef>(self, "_actionsView") = actions;
    ruleIvar<std::shared_ptr<appkit::Window>>(self, "_ruleSheet") = sheet;
    ruleIvar<std::shared_ptr<MFMessageRule>>(self, "_rule") = rule;
    ruleIvar<std::string>(self, "_errorText").clear();
    objc::send(self, "_configureActionsForRule:", rule);
    // Sizes the sheet once more, since a replaced configuring method may not have laid out the
    // rows itself.
    fitSheet(self);
    return true;
}

ViewRef viewForPreferenceNamed(objc::Object* self) {
    // A reference to the variable, so assigning to it stores the view and later calls return that
    // same one.
    auto& root = ruleIvar<ViewRef>(self, "_preferencesView");
    if (root) return root;
    root = appkit::View::make(appkit::makeRect(0, 0, 600, 400));
    auto table = appkit::TableView::make(appkit::makeRect(20, 60, 560, 320));
    // Both table callbacks read the rule list afresh and capture nothing, so a reload is enough to
    // show saved changes and they do not depend on the editor's lifetime.
    table->numberOfRows = [] { return static_cast<long>(MessageRouterRules::rules().size()); };
    table->stringValue = [](const appkit::TableColumn&, long row) {
        const ns::Array rules = MessageRouterRules::rules();
        // The bounds check covers a list that became shorter after the table last asked for its
        // row count.
        return row >= 0 && row < static_cast<long>(rules.size()) ? rules[row]["RuleName"].stringValue() : "";
    };
    root->addSubview(table);
    ruleIvar<std::shared_ptr<appkit::TableView>>(self, "rulesTable") = table;
    ruleIvar<ViewRef>(self, "view") = root;
    return root;
}

}  // namespace

objc::Class RulesPreferences::cls() {
    static objc::Class cls = [] {
        // Makes sure the superclass is registered first, as the builder below refers to it by its
        // name alone.
        PreferencesModule::cls();
        MFMessageRule::cls();
        using R = RulesPreferences;
        // The type given for each variable must match the one used wherever it is read. The
        // methods with empty bodies are there so that the messages are answered and can be
        // replaced.
        return objc::ClassBuilder("RulesPreferences", "NSPreferencesModule")
            .instancesAre<R>()
            .ivar<ViewRef>("_preferencesView")
            .ivar<ViewRef>("view")
            .ivar<std::shared_ptr<appkit::TableView>>("rulesTable")
            .ivar<std::shared_ptr<appkit::Menu>>("_actionMenu")
            .ivar<Rows>("_actionViews")
            .ivar<ViewRef>("_markAsReadActionView")
            .ivar<ViewRef>("_markAsFlaggedActionView")
            .ivar<std::shared_ptr<appkit::PopUpButton>>("_colorPopup")
            .ivar<bool>("hasPendingChanges")
            .ivar<std::shared_ptr<MFMessageRule>>("_rule")
            .ivar<std::shared_ptr<appkit::Window>>("_ruleSheet")
            .ivar<ViewRef>("_actionsView")
            .ivar<std::string>("_errorText")
            .ivar<std::map<int64_t, ViewRef>>("_hostActionViews")
            .ivar<std::vector<std::shared_ptr<CriterionView>>>("_criterionViews")
            .method("connectNextKeyViewChain", [](R*) {})
            .method("loadPreferencesView",
                    [](R* self) { return objc::send<ViewRef>(self, "viewForPreferenceNamed:", std::string("Rules")); })
            .method("viewForPreferenceNamed:", [](R* self, std::string) { return viewForPreferenceNamed(self); })
            .method("awakeFromNib", [](R*) {})
            .method("_actionViewForTag:", [](R* self, int64_t tag) { return hostRow(self, tag); })
            .method("_addActionForTag:atIndex:", [](R* self, int64_t tag, int64_t index) { addRow(self, tag, index); })
            .method("_configureActionsForRule:",
                    [](R* self, std::shared_ptr<MFMessageRule> rule) { configureActionsForRule(self, rule); })
            .method("_configureColorPopupForColorStyle:", [](R* self, int64_t) { configureColorPopup(self); })
            .method(
                "_validateActionMenuItem:currentTag:",
                [](R* self, appkit::MenuItem* item, int64_t tag) { return validateActionMenuItem(self, item, tag); })
            .method("_actionPopupWillPopup:", [](R* self, objc::Object* popUp) { actionPopupWillPopup(self, popUp); })
            .method("actionPopupChanged:", [](R* self, objc::Object* sender) { actionPopupChanged(self, sender); })
            .method("addAction:", [](R* self, objc::Object* sender) { addAction(self, sender); })
            .method("removeAction:", [](R* self, objc::Object* sender) { removeAction(self, sender); })
            .method("okClicked:", [](R* self, objc::Object*) { okClicked(self); })
            .method("cancelClicked:", [](R* self, objc::Object*) { closeSheet(self); })
            .method("editRuleWithId:", [](R* self, std::string id) { return mail::editRuleWithId(self, id); })
            .method("dealloc", [](R*) {})
            .registerClass();
    }();
    // An editor let go of is sent dealloc, as the host's are.
    static const bool deallocating = (objc::sendDeallocWhenFreed<RulesPreferences>(cls), true);
    (void)deallocating;
    return cls;
}

// Looks the editor up in the shared preferences on each call and keeps no copy in a static, so
// after resetForTesting the next call makes a new editor for the new window.
std::shared_ptr<RulesPreferences> RulesPreferences::shared() {
    auto preferences = NSPreferences::sharedPreferences();
    if (auto existing = std::dynamic_pointer_cast<RulesPreferences>(preferences->moduleNamed("Rules"))) return existing;
    auto made = make();
    preferences->addPreferenceNamed("Rules", made);
    return made;
}

std::shared_ptr<RulesPreferences> RulesPreferences::make(objc::Class kind) {
    auto made = objc::createInstance<RulesPreferences>(kind ? kind : cls());
    if (!made) return nullptr;
    // The menu and the view come before awakeFromNib, so a plug-in's version of that method finds
    // both in place.
    objc::object_ivar<std::shared_ptr<appkit::Menu>>(made.get(), "_actionMenu") = makeActionMenu();
    viewForPreferenceNamed(made.get());  // the pane's view comes with it, as from an interface file
    objc::send(made, "awakeFromNib");
    return made;
}

// Hands out the live list. Changing it directly moves no views; the sheet follows at the next
// layout.
std::vector<std::shared_ptr<appkit::View>>& RulesPreferences::actionViews() {
    return ruleIvar<Rows>(this, "_actionViews");
}
std::shared_ptr<appkit::Window> RulesPreferences::ruleSheet() {
    return ruleIvar<std::shared_ptr<appkit::Window>>(this, "_ruleSheet");
}
std::vector<std::shared_ptr<CriterionView>>& RulesPreferences::criterionViews() {
    return ruleIvar<std::vector<std::shared_ptr<CriterionView>>>(this, "_criterionViews");
}
// Null while no sheet is open, because closing clears the rule together with the sheet.
std::shared_ptr<MFMessageRule> RulesPreferences::editedRule() {
    return ruleIvar<std::shared_ptr<MFMessageRule>>(this, "_rule");
}
// Refers to the live text, which is cleared when OK starts or a rule is opened; copy it to keep it
// longer.
const std::string& RulesPreferences::errorText() { return ruleIvar<std::string>(this, "_errorText"); }

}  // namespace mail
