#include "src/rules/ui/CorvaneSorterActionController.h"

#include "platform/appkit/Button.h"
#include "platform/appkit/Image.h"
#include "platform/appkit/Nib.h"
#include "platform/runtime/ClassBuilder.h"
#include "platform/runtime/Send.h"
#include "src/foundation/bridging/CVVersions.h"

namespace {

using C = CorvaneSorterActionController;
using Row = C::Row;

constexpr double kRowWidth = 560, kRowHeight = 30;

void forward(C* self, const char* action, objc::Object* sender) {
    if (auto editor = self->sorterPreferenceInstance.lock()) objc::send(editor, action, sender);
}

Row makeRow(int64_t tag, const std::string& title) {
    Row row = CVColourBackgroundView::make(appkit::makeRect(0, 0, kRowWidth, kRowHeight));
    row->setTag(tag);
    row->setIdentifier(title);
    auto popUp = appkit::PopUpButton::make(appkit::makeRect(8, 2, 200, 26));
    popUp->setTag(10000);
    popUp->addItem(title, tag);
    popUp->setAction("actionPopupChanged:");
    row->addSubview(popUp);
    auto remove = appkit::Button::make(appkit::ButtonType::MomentaryPushIn, "-", 4000);
    remove->setAction("removeAction:");
    remove->setFrame(appkit::makeRect(kRowWidth - 60, 4, 24, 22));
    row->addSubview(remove);
    auto add = appkit::Button::make(appkit::ButtonType::MomentaryPushIn, "+", 5000);
    add->setAction("addAction:");
    add->setFrame(appkit::makeRect(kRowWidth - 32, 4, 24, 22));
    row->addSubview(add);
    return row;
}

std::shared_ptr<appkit::PopUpButton> addPopUp(const Row& row, long tag, double x, double width,
                                              std::initializer_list<std::pair<const char*, int64_t>> items) {
    auto popUp = appkit::PopUpButton::make(appkit::makeRect(x, 2, width, 26));
    popUp->setTag(tag);
    for (const auto& [title, itemTag] : items) popUp->addItem(title, itemTag);
    if (popUp->numberOfItems() > 0) popUp->selectItemAtIndex(0);
    row->addSubview(popUp);
    return popUp;
}

std::shared_ptr<appkit::TextField> addField(const Row& row, long tag, double x, double width) {
    auto field = appkit::TextField::make("", true, tag);
    field->setFrame(appkit::makeRect(x, 4, width, 22));
    row->addSubview(field);
    return field;
}

std::shared_ptr<appkit::DatePicker> addPicker(const Row& row, double x) {
    auto picker = appkit::DatePicker::make(appkit::makeRect(x, 4, 120, 22));
    picker->setTag(11001);
    row->addSubview(picker);
    return picker;
}

const std::initializer_list<std::pair<const char*, int64_t>> kPriorities = {
    {"Very Low", 1}, {"Low", 2}, {"Normal", 3}, {"High", 4}, {"Urgent", 5}};
const std::initializer_list<std::pair<const char*, int64_t>> kDueDateModes = {
    {"None", 0}, {"On", 1}, {"Off", 2}, {"Date", 3}, {"Weekday", 4}};
const std::initializer_list<std::pair<const char*, int64_t>> kWeekdays = {
    {"Sunday", 0}, {"Monday", 1}, {"Tuesday", 2}, {"Wednesday", 3}, {"Thursday", 4}, {"Friday", 5}, {"Saturday", 6}};
const std::initializer_list<std::pair<const char*, int64_t>> kNotePlaces = {
    {"Place", 0}, {"append", 1}, {"prepend", 2}, {"replace", 3}};

std::shared_ptr<appkit::Menu> menuOf(std::initializer_list<std::pair<const char*, int64_t>> entries) {
    auto menu = appkit::Menu::make();
    for (const auto& [title, tag] : entries) {
        if (tag < 0) {
            menu->addItem(appkit::MenuItem::separatorItem());
            continue;
        }
        auto item = appkit::MenuItem::make(title);
        item->setTag(tag);
        menu->addItem(item);
    }
    return menu;
}

// The interface file: builds every row and menu and connects the owner's outlets.
std::vector<std::shared_ptr<objc::Object>> buildRuleActions(objc::Object& owner) {
    auto* c = dynamic_cast<C*>(&owner);
    if (!c) return {};
    std::vector<std::shared_ptr<objc::Object>> top;
    auto keep = [&](Row row) {
        top.push_back(row);
        return row;
    };
    c->unreadActionView = keep(makeRow(850, "Mark as Unread"));
    c->unflagActionView = keep(makeRow(950, "Mark as Unflagged"));
    c->projectActionView = keep(makeRow(1408, "Set Project"));
    c->projectPopUp = addPopUp(c->projectActionView, 11000, 216, 220, {});
    c->inheritProjectView = keep(makeRow(1410, "Project of Prior Message"));
    c->priorityActionView = keep(makeRow(1500, "Set Priority"));
    c->priorityPopUp = addPopUp(c->priorityActionView, 11001, 216, 160, kPriorities);
    c->inheritImportanceView = keep(makeRow(1510, "Priority of Prior Message"));
    c->adjustDueDateActionView = keep(makeRow(1600, "Move Due Date"));
    c->dueDateField = addField(c->adjustDueDateActionView, 11002, 216, 50);
    c->adjustDueDateQualifier =
        addPopUp(c->adjustDueDateActionView, 11004, 272, 180, {{"days from now", 0}, {"days from due date", 1}});
    c->inheritTickleDateView = keep(makeRow(1610, "Due Date of Prior Message"));
    c->setDueDateActionView = keep(makeRow(1650, "Set Due Date"));
    c->setDueDateQualifier = addPopUp(c->setDueDateActionView, 11000, 216, 110, kDueDateModes);
    c->dueDatePicker = addPicker(c->setDueDateActionView, 332);
    addPopUp(c->setDueDateActionView, 11002, 332, 120, kWeekdays);
    c->commentActionView = keep(makeRow(1700, "Set Note"));
    c->commentField = addField(c->commentActionView, 11003, 216, 140);
    c->setCommentQualifier = addPopUp(c->commentActionView, 11004, 362, 90, kNotePlaces);
    c->inheritNoteView = keep(makeRow(1710, "Note of Prior Message"));
    c->clearAllActionView = keep(makeRow(1800, "Clear All Tags"));
    c->setKeywordView = keep(makeRow(1900, "Keyword"));
    c->keywordQualifier = addPopUp(c->setKeywordView, 11100, 216, 90, {{"Keyword", 0}, {"Add", 1}, {"Remove", 2}});
    c->keywordQualifier->selectItemAtIndex(1);
    c->keywordToSetPopUp = addPopUp(c->setKeywordView, 11000, 312, 140, {});
    c->inheritKeywordView = keep(makeRow(1910, "Keywords of Prior Message"));
    c->clearKeywordView = keep(makeRow(1950, "Clear Keywords"));
    c->setKeywordBeforeDeliveryActionView = keep(makeRow(10550, "Before Delivery: Add Keyword"));
    addPopUp(c->setKeywordBeforeDeliveryActionView, 11000, 216, 220, {});
    c->setProjectBeforeDeliveryActionView = keep(makeRow(10600, "Before Delivery: Set Project"));
    addPopUp(c->setProjectBeforeDeliveryActionView, 11000, 216, 220, {});
    c->setPriorityBeforeDeliveryActionView = keep(makeRow(10650, "Before Delivery: Set Priority"));
    addPopUp(c->setPriorityBeforeDeliveryActionView, 11001, 216, 160, kPriorities);
    c->setDueDateBeforeDeliveryActionView = keep(makeRow(10700, "Before Delivery: Set Due Date"));
    addPopUp(c->setDueDateBeforeDeliveryActionView, 11000, 216, 110, kDueDateModes);
    addPicker(c->setDueDateBeforeDeliveryActionView, 332);
    addPopUp(c->setDueDateBeforeDeliveryActionView, 11002, 332, 120, kWeekdays);
    c->setCommentBeforeDeliveryActionView = keep(makeRow(10750, "Before Delivery: Set Note"));
    addField(c->setCommentBeforeDeliveryActionView, 11003, 216, 140);
    addPopUp(c->setCommentBeforeDeliveryActionView, 11004, 362, 90, kNotePlaces);
    c->acceptFromHeaderView = keep(makeRow(0, "Accept Tags from Header"));
    c->rejectFromHeaderView = keep(makeRow(0, "Reject Tags from Header"));

    c->markMenu = menuOf({{"Mark as Unread", 850}, {"Mark as Unflagged", 950}});
    c->actionMenu = menuOf({{"", -1},
                            {"Clear All Corvane Tags", 1800},
                            {"Clear Keywords", 1950},
                            {"", -1},
                            {"Set Keyword", 1900},
                            {"Keywords of Prior Message", 1910},
                            {"Set Project", 1408},
                            {"Project of Prior Message", 1410},
                            {"Set Priority", 1500},
                            {"Priority of Prior Message", 1510},
                            {"Set Due Date", 1650},
                            {"Due Date of Prior Message", 1610},
                            {"Move Due Date", 1600},
                            {"Set Note", 1700},
                            {"Note of Prior Message", 1710}});
    c->beforeDeliveryMenu = menuOf({{"Before Delivery: Add Keyword", 10550},
                                    {"Before Delivery: Set Project", 10600},
                                    {"Before Delivery: Set Priority", 10650},
                                    {"Before Delivery: Set Due Date", 10700},
                                    {"Before Delivery: Set Note", 10750}});
    // The rows' pop-ups and buttons reach the owner, which hands them to the editor.
    for (const auto& object : top)
        if (auto row = std::dynamic_pointer_cast<appkit::View>(object))
            for (long tag : {10000L, 4000L, 5000L})
                if (auto button = std::dynamic_pointer_cast<appkit::Button>(row->viewWithTag(tag)))
                    button->setTarget(c);
    top.push_back(c->markMenu);
    top.push_back(c->actionMenu);
    top.push_back(c->beforeDeliveryMenu);
    return top;
}

}  // namespace

void CVRegisterRuleActionsInterface() { appkit::Nib::registerNib(kCVRuleActionsInterfaceName, buildRuleActions); }

objc::Class CorvaneSorterActionController::cls() {
    static objc::Class cls = [] {
        CVColourBackgroundView::cls();
        CVRegisterRuleActionsInterface();
        return objc::ClassBuilder("CorvaneSorterActionController", "NSObject")
            .instancesAre<C>()
            .method("addAction:", [](C* self, objc::Object* sender) { forward(self, "addAction:", sender); })
            .method("removeAction:", [](C* self, objc::Object* sender) { forward(self, "removeAction:", sender); })
            .method("actionPopupChanged:",
                    [](C* self, objc::Object* sender) { forward(self, "actionPopupChanged:", sender); })
            .registerClass();
    }();
    return cls;
}

Row CorvaneSorterActionController::singleViewForTag(int64_t tag) const {
    switch (tag) {
        case 850:
            return unreadActionView;
        case 950:
            return unflagActionView;
        case 1408:
            return projectActionView;
        case 1410:
            return inheritProjectView;
        case 1500:
            return priorityActionView;
        case 1510:
            return inheritImportanceView;
        case 1600:
            return adjustDueDateActionView;
        case 1610:
            return inheritTickleDateView;
        case 1650:
            return setDueDateActionView;
        case 1700:
            return commentActionView;
        case 1710:
            return inheritNoteView;
        case 1800:
            return clearAllActionView;
        case 1910:
            return inheritKeywordView;
        case 1950:
            return clearKeywordView;
        case 10600:
            return setProjectBeforeDeliveryActionView;
        case 10650:
            return setPriorityBeforeDeliveryActionView;
        case 10700:
            return setDueDateBeforeDeliveryActionView;
        case 10750:
            return setCommentBeforeDeliveryActionView;
        default:
            return nullptr;
    }
}

Row CorvaneSorterActionController::viewForOutlet(const std::string& name) const {
    if (name == "_CVInheritProjectView") return inheritProjectView;
    if (name == "_CVInheritImportanceView") return inheritImportanceView;
    if (name == "_CVInheritTickleDateView") return inheritTickleDateView;
    if (name == "_CVInheritNoteView") return inheritNoteView;
    if (name == "_CVInheritKeywordView") return inheritKeywordView;
    return nullptr;
}

void CorvaneSorterActionController::setUpView(const std::shared_ptr<appkit::View>& view, objc::Object* target,
                                              int64_t tag) {
    if (!view) return;
    view->setTag(tag);
    if (auto popUp = std::dynamic_pointer_cast<appkit::PopUpButton>(view->viewWithTag(10000))) popUp->setTarget(target);
    for (long buttonTag : {4000L, 5000L}) {
        auto button = std::dynamic_pointer_cast<appkit::Button>(view->viewWithTag(buttonTag));
        if (!button) continue;
        button->setTarget(target);
        if (CV_OSVersion() >= 10) {
            // The flat look of these releases: the platform's small add/remove glyphs.
            button->setImage(appkit::Image::imageNamed(buttonTag == 5000 ? "NSAddTemplate" : "NSRemoveTemplate"));
            button->setImagePosition(appkit::ImagePosition::ImageOnly);
            button->setControlSize(appkit::ControlSize::Small);
            const appkit::Rect f = button->frame();
            button->setFrameOrigin({f.origin.x + 1.0, f.origin.y - 1.5});
        }
    }
}
