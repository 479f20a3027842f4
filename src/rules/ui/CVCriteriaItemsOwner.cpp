/*
 * Builds in code the menus and criterion views that an interface file would otherwise supply, and
 * registers the builder with appkit::Nib under a fixed name. Asking for the owner class registers
 * that name first. The builder then fills an owner object with two separate sets of views, one for
 * the SMB_ fields and one for the rule fields. Controls are identified by tag within their view,
 * and viewForType maps a criterion type, the tag of a menu entry, to the view that edits it.
 */
#include "src/rules/ui/CVCriteriaItemsOwner.h"

#include "platform/appkit/Nib.h"
#include "platform/appkit/PopUpButton.h"
#include "platform/appkit/TextField.h"
#include "platform/runtime/ClassBuilder.h"

namespace {

using O = CVCriteriaItemsOwner;
using ViewRef = O::ViewRef;
using Entries = std::initializer_list<std::pair<const char*, int64_t>>;

// The numbers become item tags and have meaning only together with their list: 7 is "is not" here
// but "is past due" for due dates. An initializer_list does not own its entries, so these named
// constants must outlive every use of them.
const Entries kQualifiers = {{"contains", 0}, {"begins with", 1}, {"ends with", 2}, {"is", 3}, {"is not", 7}};
const Entries kNumberQualifiers = {{"is", 3}, {"is less than", 5}, {"is greater than", 6}, {"is not", 7}};
const Entries kDueDateQualifiers = {{"is", 3},          {"within days", 5},     {"after days", 6},
                                    {"is past due", 7}, {"has no due date", 8}, {"has any due date", 9}};

// Selecting index 0 is guarded because some pop-ups are created empty. The entries are read during
// the call and not kept, so a braced list can be passed directly.
std::shared_ptr<appkit::PopUpButton> addPopUp(const ViewRef& view, long tag, double x, double width, Entries items) {
    auto popUp = appkit::PopUpButton::make(appkit::makeRect(x, 2, width, 26));
    popUp->setTag(tag);
    for (const auto& [title, itemTag] : items) popUp->addItem(title, itemTag);
    if (popUp->numberOfItems() > 0) popUp->selectItemAtIndex(0);
    view->addSubview(popUp);
    return popUp;
}

// Tag 100 is the criterion type pop-up, left empty here, and tag 101 is normally the qualifier.
// The columns follow from the widths: 8 + 180 leaves a gap before 196, and 196 + 130 = 326 leaves
// one before the value control at 332.
ViewRef makeView(bool withQualifier, Entries qualifiers = kQualifiers) {
    auto view = appkit::View::make(appkit::makeRect(0, 0, 520, 30));
    addPopUp(view, 100, 8, 180, {});
    if (withQualifier) addPopUp(view, 101, 196, 130, qualifiers);
    return view;
}

// At y 4 and height 22 the field is centred on 15, the same line as a pop-up at y 2 with height
// 26.
void addField(const ViewRef& view, long tag, double x) {
    auto field = appkit::TextField::make("", true, tag);
    field->setFrame(appkit::makeRect(x, 4, 150, 22));
    view->addSubview(field);
}

// A negative tag makes a separator and its title is ignored, so a real entry needs a tag of 0 or
// more. New items are made on each call because a menu item can belong to just one menu.
std::shared_ptr<appkit::Menu> menuOf(Entries entries) {
    auto menu = appkit::Menu::make();
    for (const auto& [title, tag] : entries) {
        auto item = tag < 0 ? appkit::MenuItem::separatorItem() : appkit::MenuItem::make(title);
        item->setTag(tag);
        menu->addItem(item);
    }
    return menu;
}

// One set of tag views.
void buildViews(ViewRef& keywordProject, ViewRef& comment, ViewRef& priority, ViewRef& dueDate, ViewRef& saveIMAP,
                ViewRef& simple) {
    keywordProject = makeView(true);
    addPopUp(keywordProject, 102, 332, 180, {});
    comment = makeView(true);
    // The note text has tag 103, while the other value controls made here use 102 or 101. Code
    // that looks up a value by tag must know which view it has.
    addField(comment, 103, 332);
    priority = makeView(true, kNumberQualifiers);
    addPopUp(priority, 102, 332, 140, {{"Very Low", 1}, {"Low", 2}, {"Normal", 3}, {"High", 4}, {"Urgent", 5}});
    dueDate = makeView(true, kDueDateQualifiers);
    addField(dueDate, 102, 332);
    // In the due date view tag 103 is a label beside the input field, which has tag 102.
    auto companion = appkit::TextField::labelWithString("(a group or a number of days)");
    companion->setTag(103);
    companion->setFrame(appkit::makeRect(332, -14, 180, 16));
    dueDate->addSubview(companion);
    saveIMAP = makeView(false);
    // This view has no qualifier, so the value pop-up takes over tag 101 and its column. Its item
    // tags 1 and 0 carry the yes or no answer.
    addPopUp(saveIMAP, 101, 196, 160, {{"is saved to the server", 1}, {"is not saved yet", 0}});
    simple = makeView(false);
}

// An owner of another class gets an empty result and is left unchanged. The returned list holds
// the four menus, while the views are held by the owner's fields.
std::vector<std::shared_ptr<objc::Object>> buildCriteriaItems(objc::Object& owner) {
    auto* o = dynamic_cast<O*>(&owner);
    if (!o) return {};
    const Entries types = {{"Corvane Keyword", 4005},
                           {"Corvane Project", 4003},
                           {"Corvane Priority", 4004},
                           {"Corvane Due Date", 4002},
                           {"Corvane Note", 4001},
                           {"Has Corvane To-dos", 4006},
                           {"Has No Corvane To-dos", 4007},
                           {"Corvane To-do Completed", 4008},
                           {"Has Incomplete Corvane To-dos", 4009},
                           {"Keyword of the Original Message", 4013},
                           {"Project of the Original Message", 4014},
                           {"Has Corvane Tags", 4020},
                           {"Has No Corvane Tags", 4021}};
    o->criterionMenu = menuOf(types);
    o->smbCriterionMenu = menuOf(types);
    o->smbCriterionMenu->addItem(appkit::MenuItem::make("Corvane Tags Saved to Server"));
    // Relies on addItem having just appended the entry, so that back() is this item. Type 4012 is
    // added to this menu alone and criterionMenu does not offer it.
    o->smbCriterionMenu->itemArray().back()->setTag(4012);
    o->keywordMenu = menuOf({{"Any Keyword", 0}, {"", -1}, {"Other Keyword…", kCVOtherValueEntryTag}});
    // The entries at index 0 and 3 both have tag 0, so the tag alone does not tell "Any Project"
    // from "No Project".
    o->projectMenu =
        menuOf({{"Any Project", 0}, {"", -1}, {"", -1}, {"No Project", 0}, {"Other Project…", kCVOtherValueEntryTag}});
    buildViews(o->SMB_keywordProjectCriterionView, o->SMB_commentCriterionView, o->SMB_priorityCriterionView,
               o->SMB_duedateCriterionView, o->SMB_saveIMAPCriterionView, o->SMB_simpleCriterionView);
    // A second set is needed because a view can have only one superview, so the two places cannot
    // share controls.
    buildViews(o->ruleKeywordProjectCriterionView, o->ruleCommentCriterionView, o->rulePriorityCriterionView,
               o->ruleDuedateCriterionView, o->ruleSaveIMAPCriterionView, o->ruleSimpleCriterionView);
    return {o->criterionMenu, o->smbCriterionMenu, o->keywordMenu, o->projectMenu};
}

}  // namespace

void CVRegisterCriteriaItemsInterface() { appkit::Nib::registerNib(kCVCriteriaItemsInterfaceName, buildCriteriaItems); }

// The static initialiser runs once, even with concurrent callers, and registers the interface name
// before the class exists. Waking from the nib resets criterionIsForRule to false, so code that
// wants a rule criterion has to set it after loading.
objc::Class CVCriteriaItemsOwner::cls() {
    static objc::Class cls = [] {
        CVRegisterCriteriaItemsInterface();
        return objc::ClassBuilder("CVCriteriaItemsOwner", "NSObject")
            .instancesAre<O>()
            .method("awakeFromNib", [](O* self) { self->criterionIsForRule = false; })
            .registerClass();
    }();
    return cls;
}

// Types that need the same controls share a view: 4013, the keyword of the original message, uses
// the keyword and project view just as 4005 does. An unknown type such as 4010 gives null, which
// the caller must handle.
ViewRef CVCriteriaItemsOwner::viewForType(int64_t type) const {
    switch (type) {
        case 4001:
            return commentCriterionView();
        case 4002:
            return duedateCriterionView();
        case 4003:
        case 4005:
        case 4013:
        case 4014:
            return keywordProjectCriterionView();
        case 4004:
            return priorityCriterionView();
        case 4012:
            return saveIMAPCriterionView();
        case 4006:
        case 4007:
        case 4008:
        case 4009:
        case 4020:
        case 4021:
            return simpleCriterionView();
        default:
            return nullptr;
    }
}
