#include "src/rules/ui/CriterionView_CV.h"

#include <algorithm>
#include <cctype>

#include "platform/appkit/Nib.h"
#include "platform/appkit/PopUpButton.h"
#include "platform/appkit/TextField.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/mail/MFMessageCriterion.h"
#include "platform/mail/ui/CriterionView.h"
#include "platform/runtime/ClassBuilder.h"
#include "platform/runtime/Send.h"
#include "src/foundation/bridging/CVProviderInstallation.h"
#include "src/foundation/bridging/CVSwizzle.h"
#include "src/rules/ui/CVCriteriaItemsOwner.h"
#include "src/rules/ui/CVRulesEditorServices.h"
#include "src/tagdata/KeywordManager.h"
#include "src/tagdata/ProjectManager.h"

namespace {

using ViewRef = std::shared_ptr<appkit::View>;
using PopUpRef = std::shared_ptr<appkit::PopUpButton>;
using MenuRef = std::shared_ptr<appkit::Menu>;
using O = CVCriteriaItemsOwner;

const char kOwnerKey[] = "corvaneItemsController";
const char kNibKey[] = "CVcriteriaViewNib";
const char kObserverKey[] = "CVcriterionPopUpObserver";

template <class T>
T& ivar(objc::Object* row, const char* name) {
    return objc::object_ivar<T>(row, name);
}

PopUpRef popUpOf(const ViewRef& view, long tag) {
    return view ? std::dynamic_pointer_cast<appkit::PopUpButton>(view->viewWithTag(tag)) : nullptr;
}

bool isTagType(int64_t type) { return type > 4000 && type < 5000; }

std::shared_ptr<appkit::MenuItem> plainCopy(const appkit::MenuItem& source) {
    if (source.isSeparatorItem()) return appkit::MenuItem::separatorItem();
    auto item = appkit::MenuItem::make(source.title());
    item->setTag(source.tag());
    return item;
}

MenuRef newValueMenu() {
    auto menu = appkit::Menu::make();
    menu->setAutoenablesItems(false);
    return menu;
}

MenuRef keywordMenu(objc::Object* row, const O& owner) {
    auto menu = newValueMenu();
    if (owner.keywordMenu)
        for (const auto& item : owner.keywordMenu->itemArray()) menu->addItem(plainCopy(*item));
    std::vector<std::string> titles;
    for (const auto& k : KeywordManager::sharedInstance().preferredKeywordsAndLabelsIncludingMuted(false))
        if (k && !k->title().empty()) titles.push_back(k->title());
    std::stable_sort(titles.begin(), titles.end(), [](const std::string& a, const std::string& b) {
        return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
            return std::tolower(static_cast<unsigned char>(x)) < std::tolower(static_cast<unsigned char>(y));
        });
    });
    size_t at = std::min<size_t>(2, menu->numberOfItems());
    for (const auto& title : titles) menu->insertItem(appkit::MenuItem::make(title), at++);
    if (auto other = menu->itemWithTag(kCVOtherValueEntryTag)) {
        other->setAction("corvaneOtherKeyWord:");
        other->setTarget(row);
    }
    return menu;
}

MenuRef projectMenu(objc::Object* row, const O& owner) {
    auto menu = newValueMenu();
    const auto& entries =
        owner.projectMenu ? owner.projectMenu->itemArray() : std::vector<std::shared_ptr<appkit::MenuItem>>{};
    if (!entries.empty()) menu->addItem(plainCopy(*entries.front()));
    auto& projects = ProjectManager::sharedInstance();
    const ns::Array all = projects.filteredProjects();
    if (!all.empty()) menu->addItem(appkit::MenuItem::separatorItem());
    for (const auto& project : all) {
        const std::string title = project["title"].stringValue();
        if (title.empty()) continue;
        menu->addItem(title == "-" ? appkit::MenuItem::separatorItem() : appkit::MenuItem::make(title));
    }
    projects.cacheExternalProjects();
    projects.addOmniFocusProjectsToMenu(menu, "");
    projects.addThingsProjectsToMenu(menu, "");
    projects.addHitListProjectsToMenu(menu, "");
    projects.addCalendarNamesToMenu(menu, "");
    menu->addItem(appkit::MenuItem::separatorItem());
    if (entries.size() >= 5) menu->addItem(plainCopy(*entries[3]));
    for (const auto& entry : entries)
        if (entry->tag() == kCVOtherValueEntryTag) {
            auto other = plainCopy(*entry);
            other->setAction("corvaneOtherProject:");
            other->setTarget(row);
            menu->addItem(other);
            break;
        }
    return menu;
}

// An entry with the value before the entry for another value (appended when there is none).
void insertBeforeOther(const MenuRef& menu, const std::string& title) {
    const int64_t other = menu->indexOfItemWithTag(kCVOtherValueEntryTag);
    auto item = appkit::MenuItem::make(title);
    if (other < 0)
        menu->addItem(item);
    else
        menu->insertItem(item, static_cast<size_t>(other));
}

struct PopUpObserver {
    ns::ScopedObserver observer;
};

void stopObservingPopUp(objc::Object* row) {
    objc::objc_setAssociatedObject(row, kObserverKey, std::shared_ptr<PopUpObserver>());
}

void observePopUp(objc::Object* row, const PopUpRef& popUp) {
    std::weak_ptr<objc::Object> weak = row->shared_from_this();
    auto& center = ns::NotificationCenter::defaultCenter();
    auto token = center.addObserver(
        appkit::PopUpButtonWillPopUpNotification,
        [weak](const ns::Notification& note) {
            if (auto self = weak.lock())
                objc::send(self, "_criterionPopupWillPopup:", note.object.asObject<objc::Object>().get());
        },
        popUp.get());
    auto kept = std::make_shared<PopUpObserver>();
    kept->observer = ns::ScopedObserver(center, token);
    objc::objc_setAssociatedObject(row, kObserverKey, kept);
}

}  // namespace

std::shared_ptr<O> CVCriteriaItemsOf(objc::Object* row) {
    if (!row) return nullptr;
    if (auto stored = objc::associatedValue<std::shared_ptr<O>>(row, kOwnerKey); stored && *stored) return *stored;
    auto owner = objc::createInstance<O>(O::cls());
    objc::Class rowClass = objc::object_getClass(row);
    auto nib = objc::associatedValue<std::shared_ptr<appkit::Nib>>(rowClass, kNibKey).value_or(nullptr);
    if (!nib) {
        nib = appkit::Nib::nibNamed(kCVCriteriaItemsInterfaceName);
        if (nib) objc::objc_setAssociatedObject(rowClass, kNibKey, nib);
    }
    if (nib) nib->instantiateWithOwner(*owner, nullptr);
    owner->setIsForRule(!ivar<bool>(row, "_isSmartMailboxCriterion"));
    objc::objc_setAssociatedObject(row, kOwnerKey, owner);
    return owner;
}

namespace {

MenuRef menuUsingInfo(objc::Object* row, const std::vector<int32_t>& codes, int64_t length) {
    auto menu = objc::send<MenuRef>(row, "CV_menuUsingInfo:length:", codes, length);
    if (!menu || codes.empty()) return menu;
    auto owner = CVCriteriaItemsOf(row);
    MenuRef source;
    if (codes.front() == 652)
        source = owner->smbCriterionMenu;
    else if (codes.front() == 601)
        source = owner->criterionMenu;
    else
        return menu;
    menu->addItem(appkit::MenuItem::separatorItem());
    if (source)
        for (const auto& item : source->itemArray())
            if (!item->isHidden()) menu->addItem(plainCopy(*item));
    return menu;
}

void configureViewForType(objc::Object* row, int64_t qualifierTag, const mail::CriterionRef& criterion) {
    const int64_t type = objc::send<int64_t>(row, "criterionType");
    const ViewRef previous = ivar<ViewRef>(row, "_currentView");
    const auto previousQualifier = popUpOf(previous, 101);
    const int64_t previousTag = previousQualifier ? previousQualifier->selectedTag() : 0;
    objc::send(row, "CV_configureViewForQualifierTag:criterion:", qualifierTag, criterion);
    if (!isTagType(type)) return;
    PopUpRef typePopUp = ivar<PopUpRef>(row, "_criterionPopUp");
    stopObservingPopUp(row);
    auto owner = CVCriteriaItemsOf(row);
    ViewRef view = owner->viewForType(type);
    auto* rowView = dynamic_cast<appkit::View*>(row);
    if (view && rowView) {
        ViewRef current = ivar<ViewRef>(row, "_currentView");
        if (current && current != view) current->removeFromSuperview();
        view->setFrameOrigin({0, 0});
        rowView->addSubview(view);
        ivar<ViewRef>(row, "_currentView") = view;
        if (auto own = ivar<PopUpRef>(row, "_criterionPopUp")) own->setHidden(true);
        typePopUp = popUpOf(view, 100);
        if (type == 4002) {
            auto qualifier = popUpOf(view, 101);
            if (qualifier) {
                qualifier->setTarget(row);
                qualifier->setAction("qualifierPopupChanged:");
                if (previous == view && previousTag != 0)
                    qualifier->selectItemWithTag(previousTag);
                else
                    qualifier->selectItemWithTag(3);
                const bool grouped = qualifier->selectedTag() >= 7;
                for (long tag : {102L, 103L})
                    if (auto sub = view->viewWithTag(tag)) sub->setHidden(grouped);
            }
        } else if (type == 4003 || type == 4014 || type == 4005 || type == 4013) {
            if (auto value = popUpOf(view, 102)) {
                auto menu = type == 4005 || type == 4013 ? keywordMenu(row, *owner) : projectMenu(row, *owner);
                const std::string expression = criterion ? criterion->expression() : std::string();
                if (!expression.empty() && menu->indexOfItemWithTitle(expression) < 0)
                    insertBeforeOther(menu, expression);
                value->setPopUpMenu(menu);
                if (menu->numberOfItems() > 0) value->selectItemAtIndex(0);
            }
        }
    }
    if (!typePopUp) return;
    const MenuRef full = ivar<MenuRef>(row, "_criterionMenu");
    if (full && typePopUp->numberOfItems() < full->numberOfItems()) {
        auto copy = appkit::Menu::make();
        for (const auto& item : full->itemArray()) copy->addItem(plainCopy(*item));
        typePopUp->setPopUpMenu(copy);
    }
    observePopUp(row, typePopUp);
    typePopUp->selectItemWithTag(type);
    typePopUp->setTarget(row);
    typePopUp->setAction("criterionPopupChanged:");
    if (auto editor = ivar<std::weak_ptr<objc::Object>>(row, "_owner").lock())
        if (objc::respondsToSelector(editor, "connectNextKeyViewChain")) objc::send(editor, "connectNextKeyViewChain");
}

void configureForCriterion(objc::Object* row, const mail::CriterionRef& c) {
    objc::send(row, "CVconfigureForCriterion:", c);
    if (!c) return;
    const int64_t type = c->criterionType();
    auto owner = CVCriteriaItemsOf(row);
    ViewRef view = owner->viewForType(type);
    if (!view || view != ivar<ViewRef>(row, "_currentView")) return;
    auto pop = [&](long tag) { return popUpOf(view, tag); };
    auto field = [&](long tag) {
        return view ? std::dynamic_pointer_cast<appkit::TextField>(view->viewWithTag(tag)) : nullptr;
    };
    const std::string expression = c->expression();
    if (auto t = pop(100)) t->selectItemWithTag(type);
    switch (type) {
        case 4003:
        case 4005:
        case 4013:
        case 4014:
            if (auto q = pop(101)) q->selectItemWithTag(c->qualifier());
            if (auto v = pop(102)) v->selectItemWithTitle(expression);
            break;
        case 4004:
            if (auto q = pop(101)) q->selectItemWithTag(c->qualifier());
            if (auto v = pop(102)) v->selectItemWithTag(ns::leadingInteger(expression));
            break;
        case 4001:
            if (auto q = pop(101)) q->selectItemWithTag(c->qualifier());
            if (auto text = field(103)) text->setStringValue(expression);
            break;
        case 4002: {
            auto q = pop(101);
            if (q) q->selectItemWithTag(c->qualifier() == 0 ? 3 : c->qualifier());
            int64_t group = 0;
            if (c->qualifier() == 3)
                group = expression == "PastDue" ? 7 : expression == "None" ? 8 : expression == "Anything" ? 9 : 0;
            if (group && q) q->selectItemWithTag(group);
            if (!group)
                if (auto text = field(102)) text->setStringValue(expression);
            for (long tag : {102L, 103L})
                if (auto sub = view->viewWithTag(tag)) sub->setHidden(group != 0);
            break;
        }
        case 4012:
            if (auto q = pop(101)) q->selectItemWithTag(ns::leadingInteger(expression));
            break;
        case 4006:
            if (auto t = pop(100)) t->selectItemWithTag(expression == "YES" ? 4006 : 4007);
            break;
        case 4008:
            if (auto t = pop(100)) t->selectItemWithTag(expression == "YES" ? 4008 : 4009);
            break;
        default:
            break;
    }
}

mail::CriterionRef criterionOf(objc::Object* row) {
    auto c = objc::send<mail::CriterionRef>(row, "CVcriterion");
    int64_t type = objc::send<int64_t>(row, "criterionType");
    if (!c || !isTagType(type)) return c;
    ViewRef view = ivar<ViewRef>(row, "_currentView");
    // A tag view's own type pop-up shows the editor-only types (4007, 4009) the row's type lacks.
    if (auto shown = popUpOf(view, 100); shown && isTagType(shown->selectedTag())) type = shown->selectedTag();
    auto q = popUpOf(view, 101);
    c->setCriterionType(type);
    c->setQualifier(q ? q->selectedTag() : 0);
    auto field = [&](long tag) {
        return view ? std::dynamic_pointer_cast<appkit::TextField>(view->viewWithTag(tag)) : nullptr;
    };
    switch (type) {
        case 4003:
        case 4005:
        case 4013:
        case 4014:
            if (auto v = popUpOf(view, 102)) c->setExpression(v->titleOfSelectedItem());
            break;
        case 4004:
            if (auto v = popUpOf(view, 102)) c->setExpression(std::to_string(v->selectedTag()));
            break;
        case 4001:
            if (auto text = field(103)) c->setExpression(text->stringValue());
            break;
        case 4002:
            if (q && q->selectedTag() >= 7) {
                c->setQualifier(3);
                c->setExpression(q->selectedTag() == 7 ? "PastDue" : q->selectedTag() == 8 ? "None" : "Anything");
            } else if (auto text = field(102)) {
                c->setExpression(text->stringValue());
            }
            break;
        case 4012:
            c->setQualifier(3);
            c->setExpression(std::to_string(q ? q->selectedTag() : 0));
            break;
        case 4006:
        case 4007:
            c->setCriterionType(4006);
            c->setQualifier(3);
            c->setExpression(type == 4006 ? "YES" : "NO");
            break;
        case 4008:
        case 4009:
            c->setCriterionType(4008);
            c->setQualifier(3);
            c->setExpression(type == 4008 ? "YES" : "NO");
            break;
        default:
            break;
    }
    c->setCriterionIdentifier(mail::MFMessageCriterion::stringForCriterionType(c->criterionType()));
    return c;
}

void otherValue(objc::Object* row, bool keyword) {
    auto answer = keyword ? CVRunKeywordDialog() : CVRunProjectDialog();
    if (!answer) return;  // cancelled or empty: nothing changes
    auto value = popUpOf(ivar<ViewRef>(row, "_currentView"), 102);
    if (!value) return;
    insertBeforeOther(value->popUpMenu(), *answer);
    value->selectItemWithTitle(*answer);
}

objc::Class provider() {
    using R = objc::Object;
    static objc::Class cls =
        objc::ClassBuilder("CriterionView_CV", CVSwizzle::cls())
            .method("CVawakeFromNib",
                    [](R* self) {
                        objc::send(self, "CVawakeFromNib");
                        CVCriteriaItemsOf(self);
                    })
            .method("CV_menuUsingInfo:length:", [](R* self, std::vector<int32_t> codes,
                                                   int64_t length) { return menuUsingInfo(self, codes, length); })
            .method("CV_configureViewForQualifierTag:criterion:",
                    [](R* self, int64_t tag, mail::CriterionRef c) { configureViewForType(self, tag, c); })
            .method("CVconfigureForCriterion:", [](R* self, mail::CriterionRef c) { configureForCriterion(self, c); })
            .method("CVcriterion", [](R* self) { return criterionOf(self); })
            .method("corvaneCriteriaItems", [](R* self) { return CVCriteriaItemsOf(self); })
            .method("cvIsSmartMailboxCriterion", [](R* self) { return ivar<bool>(self, "_isSmartMailboxCriterion"); })
            .method("corvaneOtherKeyWord:", [](R* self, R*) { otherValue(self, true); })
            .method("corvaneOtherProject:", [](R* self, R*) { otherValue(self, false); })
            .method("CVdealloc",
                    [](R* self) {
                        stopObservingPopUp(self);
                        objc::send(self, "CVdealloc");
                    })
            .protocol("CriterionView_CV",
                      {"-CVawakeFromNib", "-CV_menuUsingInfo:length:", "-CV_configureViewForQualifierTag:criterion:",
                       "-CVconfigureForCriterion:", "-CVcriterion", "-CVdealloc"})
            .registerClass();
    return cls;
}

CVProviderInstallation gInstallation;

}  // namespace

void CVInstallCriterionRows() {
    if (!gInstallation.installed()) gInstallation.install(provider(), mail::CriterionView::cls());
}

void CVUninstallCriterionRows() { gInstallation.uninstall(); }
