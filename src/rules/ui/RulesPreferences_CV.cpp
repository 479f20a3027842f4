/*
 * Adds tag actions (project, keywords, priority, due date, note and so on) to the host's rules
 * editor by replacing methods of its RulesPreferences class. A row is known by its view tag, and
 * the same numbers name the action menu entries, so a tag leads from entry to row view to the
 * value stored in the rule. Showing a rule goes from its info dictionary to rows, and saving goes
 * from the rows back to that dictionary. Inside a replacement, sending the CV-prefixed selector
 * reaches the host's own method, while the unprefixed one enters the replacement again. The
 * controller, observers and set-up mark hang on the editor as associated objects, but the
 * alternate rows are shared by the process. Setup has to run before rows are asked for, and it
 * waits until the editor has its root view.
 */
#include "src/rules/ui/RulesPreferences_CV.h"

#include <algorithm>
#include <span>
#include <cctype>
#include <limits>
#include <map>
#include <set>

#include "platform/appkit/Button.h"
#include "platform/appkit/DatePicker.h"
#include "platform/appkit/Nib.h"
#include "platform/appkit/PopUpButton.h"
#include "platform/appkit/TableView.h"
#include "platform/appkit/TextField.h"
#include "platform/appkit/ViewArchiving.h"
#include "platform/foundation/Error.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/foundation/RunLoop.h"
#include "platform/foundation/Thread.h"
#include "platform/mail/MFLibraryDatabase.h"
#include "platform/mail/ui/RulesPreferences.h"
#include "platform/runtime/ClassBuilder.h"
#include "platform/runtime/Send.h"
#include "src/foundation/bridging/CVClassLookup.h"
#include "src/foundation/bridging/CVProviderInstallation.h"
#include "src/foundation/bridging/CVSwizzle.h"
#include "src/foundation/bridging/CVVersions.h"
#include "src/foundation/settings/CVColorUtilities.h"
#include "src/foundation/settings/CVDefaults.h"
#include "src/foundation/settings/CVLogger.h"
#include "src/foundation/settings/CVPluginBundle.h"
#include "src/rules/MFMessageRouter_CV.h"
#include "src/rules/MFMessageRule_CV.h"
#include "src/rules/ui/CVRulesEditorServices.h"
#include "src/rules/ui/CriterionView_CV.h"
#include "src/rules/ui/CorvaneSorterActionController.h"
#include "src/tagdata/KeywordManager.h"
#include "src/tagdata/ProjectManager.h"
#include "src/viewer/ui/CorvaneExtraDialogsOwner.h"

namespace {

using C = CorvaneSorterActionController;
using ViewRef = std::shared_ptr<appkit::View>;
using PopUpRef = std::shared_ptr<appkit::PopUpButton>;
using Rows = std::vector<ViewRef>;

// Associated-object keys: their addresses are the keys, their text the names.
const char kControllerKey[] = "quenbry.Corvane.SorterActionsController";
// Marks an editor whose setup has run, so that the several ways into setup add the observers and
// menu entries once.
const char kSetUpKey[] = "CVinterfaceHasBeenSetup";
const char kOwnerPopupKey[] = "ownerPopup";
const char kObserversKey[] = "CVEditorObservers";

// Display order of the rows: a tag's position is its rank, so 300 has rank 0, 1200 rank 2 and 850
// rank 12. Moving a number here changes where new rows are inserted, not what they do.
constexpr int64_t kViewOrder[] = {300,  301,  1200, 1201, 200,  100,  101,  500,  400,  600,  700,  800,
                                  850,  900,  950,  701,  801,  851,  901,  951,  1000, 1800, 1950, 1801,
                                  1951, 2000, 2050, 1900, 1910, 1901, 1408, 1410, 1401, 1500, 1510, 1501,
                                  1650, 1610, 1651, 1600, 1601, 1700, 1710, 1701, 1300, 1100};
// Tags whose row is the one view the controller owns, not a copy. Such a view can stand in the
// editor once, so menu validation disables its entry while it is shown. The keyword tags 1900 and
// 10550 are left out because their rows are copied and may repeat.
constexpr int64_t kSingleTags[] = {850,  950,  1408, 1410, 1500, 1510,  1600,  1610,  1650,
                                   1700, 1710, 1800, 1910, 1950, 10600, 10650, 10700, 10750};
// Stored in place of a title when the chosen keyword entry has tag 1000, see keywordOf. It is part
// of the saved rule, so changing the text would change what existing rules contain.
constexpr const char* kKeywordMarker = "BKO3_SELECT_KEYWORD_WHEN_APPLYING_RULE";

bool contains(std::initializer_list<int64_t> tags, int64_t tag) {
    return std::find(tags.begin(), tags.end(), tag) != tags.end();
}

// Decides between the controller's own view and a copy or host view in actionViewForTag, and
// whether validation allows one row at most.
bool isSingleTag(int64_t tag) {
    return std::find(std::begin(kSingleTags), std::end(kSingleTags), tag) != std::end(kSingleTags);
}

// The alternate rows of the process, by alternate tag.
std::map<int64_t, ViewRef>& alternates() {
    // Made on first use and shared by every editor of the process. The key is the base tag plus
    // one, so the alternate of 300 is found under 301.
    static std::map<int64_t, ViewRef> views;
    return views;
}

// Null when no alternate was set up for the tag; callers treat that as the rule not applying, or
// as a row that is not shown.
ViewRef alternateView(int64_t tag) {
    auto it = alternates().find(tag);
    return it == alternates().end() ? nullptr : it->second;
}

// A reference to the editor's live row list, not a copy. A message that adds or swaps rows changes
// the same vector, so indexes and iterators taken earlier must be worked out again or turned into
// plain numbers first.
Rows& rowsOf(objc::Object* editor) { return objc::object_ivar<Rows>(editor, "_actionViews"); }

// Compares by identity, not by tag: a copy of a row does not count as the row. Null counts as not
// shown, which lets the validation rules pass in views that may not exist.
bool isAmongRows(objc::Object* editor, const ViewRef& view) {
    if (!view) return false;
    const Rows& rows = rowsOf(editor);
    return std::find(rows.begin(), rows.end(), view) != rows.end();
}

template <class T = appkit::View>
std::shared_ptr<T> subview(const ViewRef& row, long tag) {
    // Null for a null row, for a tag the row lacks and for a control of another type. The callers
    // lean on this and test the result instead of knowing which controls a row has.
    return row ? std::dynamic_pointer_cast<T>(row->viewWithTag(tag)) : nullptr;
}

PopUpRef popUpOf(const ViewRef& row, long tag) { return subview<appkit::PopUpButton>(row, tag); }

// Removes a thread-dictionary key on every way out of a scope.
class ThreadKey {
public:
    // The value is visible to code on this thread for the life of the object. Do not nest two of
    // these for one key: the inner one erases the key on leaving and does not bring back the outer
    // value.
    ThreadKey(const char* key, ns::Value value) : key_(key) { ns::Thread::current().threadDictionary()[key_] = value; }
    ~ThreadKey() { ns::Thread::current().threadDictionary().erase(key_); }
    // A copy would erase the key when it dies, while the first object is still meant to hold it.
    ThreadKey(const ThreadKey&) = delete;
    ThreadKey& operator=(const ThreadKey&) = delete;

private:
    std::string key_;
};

// Logs and goes on; the caller has to leave its method by itself.
void assertionFailure(const std::string& description) { CVLogAlways("Assertion failure: %s", description.c_str()); }

std::string lowered(std::string text) {
    // The cast to unsigned char is needed because tolower is undefined for negative values, which
    // bytes above 127 become where char is signed.
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// In the keyword menus the tag tells entries apart: 0 is a keyword, 1 is "None" and 2 is
// "Other..". An entry without action and target just becomes the pop-up's selection.
std::shared_ptr<appkit::MenuItem> addMenuItem(const std::shared_ptr<appkit::Menu>& menu, std::string title, int64_t tag,
                                              std::string action = {}, objc::Object* target = nullptr) {
    auto item = appkit::MenuItem::make(std::move(title), std::move(action));
    item->setTag(tag);
    item->setTarget(target);
    menu->addItem(item);
    return item;
}

// Lets an action sent by a menu entry find the pop-up to refill. The pointer is weak because the
// pop-up holds its menu, and a strong one back would keep both alive for good.
void setOwnerPopup(const std::shared_ptr<appkit::Menu>& menu, const PopUpRef& popUp) {
    objc::objc_setAssociatedObject(menu.get(), kOwnerPopupKey, std::weak_ptr<appkit::PopUpButton>(popUp));
}

// Null for a null menu, for a menu without a noted owner and for a pop-up that is already gone.
PopUpRef ownerPopupOf(const appkit::Menu* menu) {
    auto owner = menu ? objc::associatedValue<std::weak_ptr<appkit::PopUpButton>>(menu, kOwnerPopupKey) : std::nullopt;
    return owner ? owner->lock() : nullptr;
}

// A copy of a menu's entries, with automatic enabling off.
std::shared_ptr<appkit::Menu> copyOfMenu(const appkit::Menu& source) {
    auto menu = appkit::Menu::make(source.title());
    // With automatic enabling on, AppKit would work out the enabled state from target and action
    // and override the flags copied below.
    menu->setAutoenablesItems(false);
    for (const auto& from : source.itemArray()) {
        if (from->isSeparatorItem()) {
            menu->addItem(appkit::MenuItem::separatorItem());
            continue;
        }
        // Title, attributed title, tag, target, action, enabled state and represented object are
        // carried over. Anything else an entry may have, such as a submenu, key equivalent or
        // check mark, is not in the copy.
        auto item = appkit::MenuItem::make(from->title(), from->action());
        item->setAttributedTitle(from->attributedTitle());
        item->setTag(from->tag());
        item->setTarget(from->target());
        item->setEnabled(from->isEnabled());
        item->setRepresentedObject(from->representedObject());
        menu->addItem(item);
    }
    return menu;
}

// Sorted without regard to case, so "beta", "Alpha" comes out as "Alpha", "beta". The sort is
// stable: titles that differ in case alone keep the order the manager gave them. A null keyword
// turns into an empty title, which keywordOf later reads as no keyword.
std::vector<std::string> sortedKeywordTitles() {
    std::vector<std::string> titles;
    for (const auto& keyword : KeywordManager::sharedInstance().preferredKeywordsAndLabelsIncludingMuted(false))
        titles.push_back(keyword ? keyword->title() : std::string());
    std::stable_sort(titles.begin(), titles.end(),
                     [](const std::string& a, const std::string& b) { return lowered(a) < lowered(b); });
    return titles;
}

// ---- Value menus ----

void setProjectMenu(objc::Object* editor, const PopUpRef& popUp, const std::string& current) {
    // Puts a fresh project menu on the pop-up. If the manager returns no menu, the pop-up keeps
    // the one it has. The selection is not set to the current project here; callers that want it
    // select the title afterwards.
    if (!popUp) return;
    auto built = ProjectManager::sharedInstance().projectMenuIncludingExternalProjects(true, true, current);
    if (!built) return;
    // The copy is what gets the editor as target and delegate, so the manager's menu stays as it
    // was built and one pop-up's menu is independent of another's.
    auto menu = copyOfMenu(*built);
    for (const auto& item : menu->itemArray())
        if (item->action() == "setOtherProject:") item->setTarget(editor);
    popUp->setPopUpMenu(menu);
    // Must name the menu just installed: setOtherProject starts from the clicked entry's menu and
    // does nothing if that menu has no owner.
    setOwnerPopup(menu, popUp);
    menu->setDelegate(editor);
    if (menu->numberOfItems() > 0 && !popUp->selectedItem()) popUp->selectItemAtIndex(0);
}

// Rebuilds the pop-up's menu in place. With current "Old" missing from the vocabulary and withNone
// set, the entries are Old, separator, None, Other.., separator, then the sorted keywords. With a
// known or empty current the first two fall away and the list starts at None, or at Other..
// without withNone.
void setKeywordMenu(objc::Object* editor, const PopUpRef& popUp, const std::optional<std::string>& current,
                    bool withNone) {
    if (!popUp) return;
    auto menu = popUp->popUpMenu();
    menu->removeAllItems();
    menu->setDelegate(editor);
    menu->setAutoenablesItems(false);
    const std::vector<std::string> titles = sortedKeywordTitles();
    // A rule may name a keyword that is no longer in the vocabulary. Its own entry lets the caller
    // select it by title, so saving the rule again does not lose it.
    if (current && !current->empty() && std::find(titles.begin(), titles.end(), *current) == titles.end()) {
        addMenuItem(menu, *current, 0);
        menu->addItem(appkit::MenuItem::separatorItem());
    }
    // Tag 1 is read back in two places: keywordOf takes it as no keyword, and addKeyword uses it
    // to see whether the menu had this entry.
    if (withNone) addMenuItem(menu, CVPluginLocalizedString("None"), 1);
    addMenuItem(menu, CVPluginLocalizedString("Other.."), 2, "addKeyword:", editor);
    menu->addItem(appkit::MenuItem::separatorItem());
    setOwnerPopup(menu, popUp);
    for (const auto& title : titles) addMenuItem(menu, title, 0);
    // Without a current keyword this lands on None or Other.., neither of which counts as a
    // keyword, so a new row left alone is reported as missing its keyword on saving.
    popUp->selectItemAtIndex(0);
}

// Counts days of 86400 seconds from this moment: an offset of 2 gives now plus 172800 seconds. The
// time of day is kept, except that a daylight saving change in between moves the clock time by the
// shift.
ns::Date defaultDueDate() {
    const int64_t days = CVDefaults::sharedDefaults().integerForKey("corvaneDefaultDueDateOffset");
    return ns::Date{ns::Clock::now().seconds + static_cast<double>(days) * 86400.0};
}

// Mode 3 shows the picker, mode 4 the weekday pop-up, any other mode neither.
void showDueDateMode(const ViewRef& row, int64_t mode) {
    // The picker and the weekday pop-up take the same place in the row, so at most one of them may
    // be visible. A null row or a missing control is passed over.
    if (auto picker = subview(row, 11001)) picker->setHidden(mode != 3);
    if (auto weekday = subview(row, 11002)) weekday->setHidden(mode != 4);
    if (row) row->setNeedsDisplay();
}

}  // namespace

// ---- Controller, order, alternates ----

namespace CVRulesEditor {

// Rank of a tag in the row order. An unlisted tag gets the largest number and so sorts behind the
// listed ones; that is the case for the before-delivery tags such as 10550.
int64_t orderOfActionViewTag(int64_t tag) {
    for (size_t i = 0; i < std::size(kViewOrder); ++i)
        if (kViewOrder[i] == tag) return static_cast<int64_t>(i);
    return std::numeric_limits<int64_t>::max();
}

// The controller is made on first request and then kept on the editor, so its single views are the
// same objects on each call. Callers must cope with null, which comes back for a null editor or
// when the interface file does not load.
std::shared_ptr<C> controllerOf(objc::Object* editor) {
    if (!editor) return nullptr;
    if (auto stored = objc::associatedValue<std::shared_ptr<C>>(editor, kControllerKey)) return *stored;
    auto controller = objc::createInstance<C>(C::cls());
    auto nib = appkit::Nib::nibNamed(kCVRuleActionsInterfaceName);
    if (!nib || !nib->instantiateWithOwner(*controller, nullptr)) {
        assertionFailure("### Corvane: -[CorvaneRuleActions]: Unable to load nib named CorvaneRuleActions");
        return nullptr;
    }
    controller->sorterPreferenceInstance = editor->shared_from_this();
    // Stored after loading succeeded, not before: a failed load leaves nothing behind and the next
    // call tries again.
    objc::objc_setAssociatedObject(editor, kControllerKey, controller);
    return controller;
}

// Gives an action a second form, reached with the Option key, under the tag baseTag + 1. It adds
// the menu entry and keeps a copy of the base row for it, which actionViewForTag hands out later.
// Without a view to copy it returns null and registers no row.
ViewRef setUpMenuAlt(objc::Object*, int64_t baseTag, const std::string& titleKey, const ViewRef& view,
                     const std::shared_ptr<appkit::Menu>& menu) {
    const std::string title = CVPluginLocalizedString(titleKey);
    if (menu) {
        auto item = appkit::MenuItem::make(title);
        item->setTag(baseTag + 1);
        item->setKeyEquivalentModifierMask(1ULL << 19);  // the Option key
        item->setAlternate(true);
        // AppKit shows an alternate entry in place of the one directly before it, so it has to go
        // right behind its base entry. If the base tag is not in the menu, the entry goes to the
        // end.
        const int64_t at = menu->indexOfItemWithTag(baseTag);
        menu->insertItem(item, at < 0 ? menu->numberOfItems() : static_cast<size_t>(at + 1));
    }
    ViewRef copy = view ? appkit::copyOfView(*view) : nullptr;
    if (!copy) return nullptr;
    // The copied row's own action pop-up still begins with the base action. Renaming and retagging
    // that first entry makes the row show and report the alternate, for example 301 instead of
    // 300.
    if (auto popUp = popUpOf(copy, 10000); popUp && popUp->numberOfItems() > 0) {
        popUp->itemAtIndex(0)->setTitle(title);
        popUp->itemAtIndex(0)->setTag(baseTag + 1);
    }
    alternates()[baseTag + 1] = copy;
    return copy;
}

// Drops the map's references alone; an alternate row still in an editor's row list lives on
// through that list.
void forgetAlternates() { alternates().clear(); }

}  // namespace CVRulesEditor

namespace {

using CVRulesEditor::controllerOf;
using CVRulesEditor::orderOfActionViewTag;

// The editor's observers (notifications and row pop-ups), kept as long as the editor.
struct Observers {
    std::vector<ns::ScopedObserver> list;
    // Addresses of the pop-ups already observed. They are compared and not dereferenced, so the
    // set keeps no pop-up alive.
    std::set<const void*> popUps;
};

// Made on first use and shared from then on, so every observer of one editor ends up in the same
// list.
std::shared_ptr<Observers> observersOf(objc::Object* editor) {
    if (auto stored = objc::associatedValue<std::shared_ptr<Observers>>(editor, kObserversKey)) return *stored;
    auto made = std::make_shared<Observers>();
    objc::objc_setAssociatedObject(editor, kObserversKey, made);
    return made;
}

void observe(objc::Object* editor, const char* name, const char* selector, const void* sender = nullptr,
             bool senderAsArgument = false) {
    // The observer block must not own the editor: the editor owns the observer list, and a strong
    // reference would keep it from being freed.
    std::weak_ptr<objc::Object> weak = editor->shared_from_this();
    auto& center = ns::NotificationCenter::defaultCenter();
    // Copied because the block runs long after this call and should not depend on the caller's
    // character pointer.
    std::string action = selector;
    auto token = center.addObserver(
        name,
        [weak, action, senderAsArgument](const ns::Notification& note) {
            // Besides testing that the editor still exists, the locked pointer keeps it alive
            // until the message below has returned.
            auto self = weak.lock();
            if (!self) return;
            objc::Object* argument = nullptr;
            std::shared_ptr<objc::Object> object;
            // The pop-up notice needs to say which row is opening, so the sending object goes
            // along as argument. The list notices pass null, as their methods ignore the argument.
            if (senderAsArgument) {
                object = note.object.asObject<objc::Object>();
                if (!object)
                    if (auto popUp = note.object.asObject<appkit::PopUpButton>()) object = popUp;
                argument = object.get();
            }
            objc::send(self, action, argument);
        },
        sender);
    observersOf(editor)->list.emplace_back(center, token);
}

// What every row answered for a tag gets before it is answered.
void prepareRow(objc::Object* editor, const ViewRef& view, int64_t tag) {
    if (!view) return;
    if (auto popUp = popUpOf(view, 10000)) {
        auto observers = observersOf(editor);
        // A single view is prepared again each time it is asked for. The set lets the first time
        // through alone; otherwise one opening of the pop-up would reach the editor several times.
        if (observers->popUps.insert(popUp.get()).second)
            observe(editor, appkit::PopUpButtonCellWillPopUpNotification, "_actionPopupWillPopup:", popUp.get(), true);
        // The will-pop-up notice names the pop-up itself, so its first entry need not point back
        // at it (which would keep row, menu and entry alive in a cycle).
        popUp->popUpMenu()->setAutoenablesItems(false);
        popUp->popUpMenu()->setDelegate(editor);
    }
    // Rows are recognised by this tag from now on, in ordering, in filling and in saving. A copied
    // view needs it as much as an alternate does.
    view->setTag(tag);
}

// Replacement for the host's question which view belongs to a tag. The order of the cases matters:
// listed single tags and keyword tags come first, then the alternates by their number, and what is
// left goes to the host. Null means there is no row for the tag.
ViewRef actionViewForTag(objc::Object* editor, int64_t tag) {
    auto controller = controllerOf(editor);
    ViewRef view;
    if (isSingleTag(tag)) {
        if (!controller) return nullptr;
        view = controller->singleViewForTag(tag);
    } else if (tag == 1900 || tag == 10550) {
        if (!controller) return nullptr;
        // Copied for each row because a rule can set or remove several keywords, and one view
        // cannot stand in the editor twice.
        const auto& source = tag == 1900 ? controller->setKeywordView : controller->setKeywordBeforeDeliveryActionView;
        view = source ? appkit::copyOfView(*source) : nullptr;
    } else if (tag == 2000) {
        return nullptr;
    } else if (tag % 50 == 1) {
        // Alternate tags are a multiple of 50 plus one: 301 % 50 and 1901 % 50 both give 1, while
        // 1408 gives 8 and 1910 gives 10. A new ordinary tag must not leave the remainder 1, or it
        // would be looked up here.
        view = alternateView(tag);
        if (view && tag == 1901) view = appkit::copyOfView(*view);
    } else {
        // Host rows leave at this point and skip prepareRow, so their pop-ups are not observed or
        // given a delegate from here.
        return objc::send<ViewRef>(editor, "CV_actionViewForTag:", tag);
    }
    prepareRow(editor, view, tag);
    return view;
}

// Index of the first row with a higher rank, or -1 for the end. With rows 300 and 1000 (ranks 0
// and 20), tag 850 (rank 12) goes to index 1. Rows of equal rank are passed, so a second keyword
// row lands behind the first and the keywords keep their order.
int64_t indexForInserting(objc::Object* editor, int64_t tag) {
    const int64_t order = orderOfActionViewTag(tag);
    const Rows& rows = rowsOf(editor);
    for (size_t i = 0; i < rows.size(); ++i)
        if (orderOfActionViewTag(rows[i]->tag()) > order) return static_cast<int64_t>(i);
    return -1;
}

void addCVActionsToMenu(objc::Object* editor, const std::shared_ptr<appkit::Menu>& menu, int64_t menuType) {
    auto controller = controllerOf(editor);
    // An entry with tag 1800 is the sign that this menu was filled before; adding again would
    // double the entries. Without a menu or controller there is nothing to add.
    if (!menu || !controller || menu->indexOfItemWithTag(1800) >= 0) return;
    // The controller's menus serve as templates. Fresh entries are inserted because a menu item
    // can belong to one menu at a time.
    auto copyOf = [&](const appkit::MenuItem& source) {
        auto item = appkit::MenuItem::make(source.title());
        item->setTag(source.tag());
        item->setTarget(editor);
        item->setEnabled(true);
        return item;
    };
    if (controller->markMenu)
        for (const auto& source : controller->markMenu->itemArray()) {
            // Each entry goes directly behind 900, which puts a later one ahead of an earlier one:
            // templates A, B end up as 900, B, A. Without 900 they are appended in their own
            // order.
            const int64_t anchor = menu->indexOfItemWithTag(900);
            menu->insertItem(copyOf(*source), anchor < 0 ? menu->numberOfItems() : static_cast<size_t>(anchor + 1));
        }
    if (controller->actionMenu)
        for (const auto& source : controller->actionMenu->itemArray()) {
            // Looked up anew on each pass, since an insertion pushes entry 1000 down by one.
            // Inserting before its new position keeps the order of the template menu.
            int64_t at = menu->indexOfItemWithTag(1000);
            if (at < 0) at = static_cast<int64_t>(menu->numberOfItems());
            if (source->isSeparatorItem()) {
                // Avoids two separators in a row and one at the very top of the menu.
                if (at > 0 && !menu->itemAtIndex(static_cast<size_t>(at - 1))->isSeparatorItem())
                    menu->insertItem(appkit::MenuItem::separatorItem(), static_cast<size_t>(at));
                continue;
            }
            // A tag must be unique in the menu, because entries are found by tag; one that is
            // already there stays as it is.
            if (menu->indexOfItemWithTag(source->tag()) >= 0) continue;
            (void)menuType;  // reaches only the hook, which takes every entry
            menu->insertItem(copyOf(*source), static_cast<size_t>(at));
        }
    const int64_t at = menu->indexOfItemWithTag(1000);
    menu->insertItem(appkit::MenuItem::separatorItem(), at < 0 ? menu->numberOfItems() : static_cast<size_t>(at));
}

// False as well when no class of that name exists in the process, so editors of an absent plug-in
// count as not matching. Subclasses match.
bool isKindOfClassNamed(objc::Object* object, const char* name) {
    objc::Class cls = CVclassFromName(name);
    return cls && objc::class_isSubclassOf(objc::object_getClass(object), cls);
}

// The instance variable holding the root view differs by system: "_preferencesView" before 13,
// "view" from 13 on.
ViewRef rootViewOf(objc::Object* editor) {
    return objc::object_ivar<ViewRef>(editor, CV_OSVersion() < 13 ? "_preferencesView" : "view");
}

// Prepares an editor once: views, menu entries and observers. It is reached from the nib hook,
// from the request for the preference view and by direct message, whichever comes first with a
// root view in place.
void setupCVInterface(objc::Object* editor) {
    if (objc::associatedValue<bool>(editor, kSetUpKey).value_or(false)) return;
    // Leaves before the set-up mark is set, so an editor without its view yet is prepared by a
    // later call.
    if (!rootViewOf(editor)) return;
    // An exact class comparison on purpose of scope: subclasses such as the outbox rule editors do
    // not listen for the rules having loaded.
    if (objc::object_getClass(editor) == CVclassFromName("RulesPreferences"))
        observe(editor, kCorvaneRulesDidFinishLoading, "corvaneRulesDidFinishLoading:");
    // Set before the remaining work, so a call that comes back in during setup ends at the first
    // line.
    objc::objc_setAssociatedObject(editor, kSetUpKey, true);
    auto controller = controllerOf(editor);
    if (controller) {
        // Tag 1900 is not a single tag, so its template view is taken from the controller
        // directly. Later keyword rows are copies of this template, which makes preparing it here
        // count for them too.
        for (int64_t tag : {950, 850, 1408, 1500, 1600, 1650, 1700, 1800, 1900, 1950, 1910, 1410, 1510, 1610, 1710}) {
            ViewRef view =
                tag == 1900 ? ViewRef(controller->setKeywordView) : ViewRef(controller->singleViewForTag(tag));
            C::setUpView(view, editor, tag);
        }
    }
    // The mode pop-up 11000 switches between picker and weekday. The selector's spelling has to
    // match the method registered in provider(), or choosing a mode would not reach the editor.
    auto prepareDueDateRow = [&](const ViewRef& row) {
        if (auto mode = popUpOf(row, 11000)) {
            mode->setTarget(editor);
            mode->setAction("setDueDateQualiferChanged:");
        }
        if (auto picker = subview<appkit::DatePicker>(row, 11001)) picker->setFont(appkit::Font::systemFontOfSize(11));
    };
    if (controller) prepareDueDateRow(controller->setDueDateActionView);
    int64_t menuType = 0;
    if (isKindOfClassNamed(editor, "OutboxRuleSorterPreferences")) menuType = 1;
    if (isKindOfClassNamed(editor, "BriskoRuleSorterPreferences")) menuType = 2;
    addCVActionsToMenu(editor, objc::object_ivar<std::shared_ptr<appkit::Menu>>(editor, "_actionMenu"), menuType);
    if (controller) {
        C::setUpView(controller->setKeywordBeforeDeliveryActionView, editor, 10550);
        for (int64_t tag : {10600, 10650, 10700, 10750}) C::setUpView(controller->singleViewForTag(tag), editor, tag);
        prepareDueDateRow(controller->setDueDateBeforeDeliveryActionView);
    }
    // The table is reloaded on the next turn of the run loop, when this setup has returned. The
    // weak pointer covers an editor that is freed before then.
    std::weak_ptr<objc::Object> weak = editor->shared_from_this();
    ns::RunLoop::main().performOnNextTurn([weak] {
        if (auto self = weak.lock())
            if (auto table = objc::object_ivar<std::shared_ptr<appkit::TableView>>(self.get(), "rulesTable"))
                table->reloadData();
    });
    observe(editor, kCVKeywordListWasModified, "keywordListDidChange:");
    observe(editor, kCVProjectListWasModified, "projectListDidChange:");
}

// ---- Rows from a rule ----

void addActionForTag(objc::Object* editor, int64_t tag, int64_t index) {
    // While the host turns a rule into rows it may ask for the transfer row 300 although the rule
    // transfers nothing; that row is left out. The thread key exists during the host's pass alone,
    // so a row the user adds, or the default row added at the end, is not held back.
    if (tag == 300) {
        const ns::Dictionary& thread = ns::Thread::current().threadDictionary();
        if (auto it = thread.find(kCVRuleBeingConfiguredKey); it != thread.end())
            if (auto rule = it->second.asObject<objc::Object>();
                rule && !objc::send<bool>(rule, "shouldTransferMessage"))
                return;
    }
    objc::send(editor, "CV_addActionForTag:atIndex:", tag, index);
    const Rows& rows = rowsOf(editor);
    if (rows.empty()) return;
    // Finds the row the host has just added. With three rows, index -1 or 7 both lead to the last
    // one, and index 1 to the second.
    ViewRef row = index < 0 || index >= static_cast<int64_t>(rows.size()) ? rows.back() : rows[index];
    if (contains({1408, 1401, 10600}, tag)) {
        setProjectMenu(editor, popUpOf(row, 11000), "");
    } else if (contains({1900, 1901, 10550}, tag)) {
        // The before-delivery keyword row 10550 is built without the "None" entry, the other
        // keyword rows with it.
        setKeywordMenu(editor, popUpOf(row, 11000), std::nullopt, tag != 10550);
    } else if (contains({1650, 1651, 10700}, tag)) {
        if (auto mode = popUpOf(row, 11000)) mode->selectItemAtIndex(0);
        if (auto picker = subview<appkit::DatePicker>(row, 11001)) {
            picker->setDateValue(defaultDueDate());
            // The row starts with its first mode selected and both value controls hidden; the
            // picker already holds the default date for when it is shown.
            picker->setHidden(true);
        }
        if (auto weekday = popUpOf(row, 11002)) {
            weekday->selectItemAtIndex(0);
            weekday->setHidden(true);
        }
        row->setNeedsDisplay();
    }
}

// Adds a row for one stored action and fills it with its value. Simple actions take a plain value;
// offsets, notes and keywords take a dictionary with their parts. What is selected here must match
// what putCorvaneActionsIntoRule reads, control by control.
void configureCorvaneAction(objc::Object* editor, int64_t tag, const ns::Value& value) {
    int64_t index = indexForInserting(editor, tag);
    // Sent without prefix, so it passes through addActionForTag, which gives the new row its
    // menus. The code below then refills them for the stored value.
    objc::send(editor, "_addActionForTag:atIndex:", tag, index);
    const Rows& rows = rowsOf(editor);
    // An index of -1 meant appending, so the new row is the last. If the list is still empty this
    // gives 0 - 1 = -1, which the next test reports.
    if (index == -1) index = static_cast<int64_t>(rows.size()) - 1;
    if (index < 0) {
        assertionFailure("indexForInsertion is less than 0??");
        return;
    }
    ViewRef row = index < static_cast<int64_t>(rows.size()) ? rows[index] : nullptr;
    // The row at the expected place may be another one. Then the last row with the tag is taken,
    // which for repeated keyword rows is the one added latest.
    if (!row || row->tag() != tag) {
        row = nullptr;
        for (const auto& candidate : rows)
            if (candidate->tag() == tag) row = candidate;
    }
    if (!row) return;
    const ns::Dictionary& d = value.asDictionary();
    // A missing key reads as a null value, so a note without a stored place falls through to the
    // default choice below.
    auto field = [&](const char* key) {
        auto it = d.find(key);
        return it == d.end() ? ns::Value() : it->second;
    };
    if (contains({1408, 1401, 10600}, tag)) {
        auto popUp = popUpOf(row, 11000);
        // Built with the stored project as current and selected by title after that, because the
        // new menu replaces the old selection.
        setProjectMenu(editor, popUp, value.stringValue());
        if (popUp) popUp->selectItemWithTitle(value.stringValue());
    } else if (contains({1500, 1501, 10650}, tag)) {
        if (auto popUp = popUpOf(row, 11001)) popUp->selectItemWithTag(value.integerValue());
    } else if (contains({1600, 1601}, tag)) {
        if (auto days = subview<appkit::TextField>(row, 11002))
            days->setStringValue(std::to_string(field("dueDateOffset").integerValue()));
        if (auto base = popUpOf(row, 11004))
            base->selectItemAtIndex(field("baseOnExistingDueDate").boolValue() ? 1 : 0);
    } else if (contains({1650, 1651, 10700}, tag)) {
        auto mode = popUpOf(row, 11000);
        auto picker = subview<appkit::DatePicker>(row, 11001);
        auto weekday = popUpOf(row, 11002);
        // Tags of the mode pop-up: 0 none, 1 on, 2 off, 3 a date, 4 a weekday. The kind of the
        // stored value decides: a date gives 3, a number gives 4, the texts "None" and "Off" give
        // 0 and 2. Anything else, such as the stored "On", stays at 1.
        int64_t chosen = 1;
        if (value.isDate()) {
            chosen = 3;
            if (picker) picker->setDateValue(value.asDate());
        } else if (value.isNumber()) {
            chosen = 4;
            if (weekday) weekday->selectItemWithTag(value.integerValue());
            // Moves the weekday pop-up to the picker's place, with the same x and a y smaller by 2
            // points, since it is shown in the picker's stead.
            if (weekday && picker) weekday->setFrameOrigin({picker->frame().origin.x, picker->frame().origin.y - 2.0});
        } else if (value.stringValue() == "None") {
            chosen = 0;
        } else if (value.stringValue() == "Off") {
            chosen = 2;
        }
        if (mode) mode->selectItemWithTag(chosen);
        showDueDateMode(row, chosen);
    } else if (contains({1700, 1701, 10750}, tag)) {
        if (auto note = subview<appkit::TextField>(row, 11003)) note->setStringValue(field("comment").stringValue());
        const std::string where = field("commentLocation").stringValue();
        // Positions 1, 2 and 3 stand for append, prepend and replace; notePlace turns them back on
        // saving. An unknown or missing place counts as replace.
        if (auto place = popUpOf(row, 11004))
            place->selectItemAtIndex(where == "append" ? 1 : where == "prepend" ? 2 : 3);
    } else if (contains({1900, 1901, 10550}, tag)) {
        auto popUp = popUpOf(row, 11000);
        const std::string keyword = field("keyword").stringValue();
        setKeywordMenu(editor, popUp, keyword, tag != 10550);
        if (popUp) popUp->selectItemWithTitle(keyword);
        if (tag != 10550)
            if (auto qualifier = popUpOf(row, 11100))
                qualifier->selectItemAtIndex(field("action").stringValue() == "remove" ? 2 : 1);
    }
}

// Builds the rows for a rule: the host first makes its own, then the tag actions found in the
// rule's info dictionary are inserted by rank. The order of the steps below decides the order
// among rows of equal rank alone.
void configureActionsForRule(objc::Object* editor, const std::shared_ptr<mail::MFMessageRule>& rule) {
    if (!rule) {
        objc::send(editor, "CV_configureActionsForRule:", rule);
        return;
    }
    {
        // The extra scope ends the key right after the host's pass. Left in place, it would still
        // suppress row 300 at the end of this method.
        ThreadKey configuring(kCVRuleBeingConfiguredKey, ns::Value::object(std::shared_ptr<objc::Object>(rule)));
        objc::send(editor, "CV_configureActionsForRule:", rule);
    }
    using namespace CVRuleActions;
    const ns::Dictionary info = objc::send<ns::Dictionary>(rule, "_otherInfo");
    const ns::Value none;
    // A bit field of message flags the rule clears: bit 1 becomes row 850 and bit 16 row 950. A
    // value of 17 gives both rows.
    const int64_t flags = flagsToRemove(info);
    if (flags & 1) configureCorvaneAction(editor, 850, none);
    if (flags & 16) configureCorvaneAction(editor, 950, none);
    const std::pair<const char*, int64_t> inherits[] = {{"CorvaneInheritProject", 1410},
                                                        {"CorvaneInheritKeywords", 1910},
                                                        {"CorvaneInheritImportance", 1510},
                                                        {"CorvaneInheritTickle", 1610},
                                                        {"CorvaneInheritNote", 1710}};
    for (const auto& [key, tag] : inherits)
        if (booleanForAction(info, key)) configureCorvaneAction(editor, tag, none);
    if (booleanForAction(info, "CorvaneShouldClearAll")) configureCorvaneAction(editor, 1800, none);
    if (booleanForAction(info, "CorvaneShouldClearKeywords")) configureCorvaneAction(editor, 1950, none);
    // One row per keyword, the added ones before the removed ones. The inner list is copied
    // because the looked-up value is a temporary that may be gone once the loop runs.
    for (const auto& [key, action] :
         {std::pair{"CorvaneAddKeywords", "add"}, std::pair{"CorvaneRemoveKeywords", "remove"}})
        for (const auto& keyword : ns::Array(valueForAction(info, key).asArray()))
            configureCorvaneAction(editor, 1900, ns::Dictionary{{"keyword", keyword}, {"action", action}});
    // A null value means the rule lacks the action. Testing for null and not for zero or empty
    // text lets a stored 0 still get its row.
    if (auto v = valueForAction(info, "CorvaneProject"); !v.isNull()) configureCorvaneAction(editor, 1408, v);
    if (auto v = valueForAction(info, "CorvanePriority"); !v.isNull()) configureCorvaneAction(editor, 1500, v);
    if (auto v = valueForAction(info, "CorvaneSetDueDate"); !v.isNull()) configureCorvaneAction(editor, 1650, v);
    // Two stored values share one row, the number of days and whether they count from an existing
    // due date, so they travel together in a dictionary.
    if (auto v = valueForAction(info, "CorvaneDueDateOffset"); !v.isNull())
        configureCorvaneAction(
            editor, 1600,
            ns::Dictionary{{"dueDateOffset", v},
                           {"baseOnExistingDueDate", booleanForAction(info, "CorvaneDueDateFromExisting")}});
    if (auto v = valueForAction(info, "CorvaneComment"); !v.isNull()) {
        ns::Dictionary note{{"comment", v}};
        if (auto where = valueForAction(info, "CorvaneCommentLocation"); !where.isNull())
            note["commentLocation"] = where;
        configureCorvaneAction(editor, 1700, note);
    }
    // An editor without rows would leave the user no action pop-up to start from, so a rule
    // without actions shows the row 300. This goes through even for a rule that transfers nothing,
    // as the thread key is gone.
    if (rowsOf(editor).empty()) objc::send(editor, "_addActionForTag:atIndex:", int64_t{300}, int64_t{-1});
}

// The before-delivery rows of an outbox rule, from its before-delivery values (the sibling
// rule-actions plug-in's editors call it); the host is not asked.
void configureBeforeDeliveryActions(objc::Object* editor, const std::shared_ptr<mail::MFMessageRule>& rule) {
    if (!rule || !objc::respondsToSelector(rule, "keywordsToIncludeBeforeDelivery")) return;
    auto value = [&](const char* getter) { return objc::send<ns::Value>(rule, getter); };
    if (const ns::Value keywords = value("keywordsToIncludeBeforeDelivery"); keywords.isArray())
        for (const auto& keyword : ns::Array(keywords.asArray()))
            configureCorvaneAction(editor, 10550, ns::Dictionary{{"keyword", keyword}, {"action", "add"}});
    if (auto v = value("projectToSetBeforeDelivery"); !v.isNull()) configureCorvaneAction(editor, 10600, v);
    if (auto v = value("priorityToSetBeforeDelivery"); !v.isNull()) configureCorvaneAction(editor, 10650, v);
    if (auto v = value("tickleDateToSetBeforeDelivery"); !v.isNull()) configureCorvaneAction(editor, 10700, v);
    if (auto text = value("noteToSetBeforeDelivery"); !text.isNull()) {
        ns::Dictionary note{{"comment", text}};
        if (auto where = value("noteLocationToSetBeforeDelivery"); !where.isNull()) note["commentLocation"] = where;
        configureCorvaneAction(editor, 10750, note);
    }
}

// ---- A row's action changed ----

void configureActionView(const ViewRef& now, const ViewRef& before) {
    // Keeps what the user entered when a row switches between an action and its alternate. It
    // works on the contents of two row views and leaves the rule alone.
    if (!now || !before) return;
    // A set makes the direction irrelevant: going from 1408 to 1401 and back both give {1401,
    // 1408}. Two rows with the same tag shrink to one element and match no pair, so nothing is
    // carried.
    const std::set<int64_t> pair{now->tag(), before->tag()};
    // Carried by title and not by position, because the two menus are built separately and may
    // differ in their entries.
    auto carryTitle = [&](long tag) {
        auto from = popUpOf(before, tag);
        auto to = popUpOf(now, tag);
        if (from && to) to->selectItemWithTitle(from->titleOfSelectedItem());
    };
    auto carryText = [&](long tag) {
        auto from = subview<appkit::TextField>(before, tag);
        auto to = subview<appkit::TextField>(now, tag);
        if (from && to) to->setStringValue(from->stringValue());
    };
    if (pair == std::set<int64_t>{1401, 1408}) {
        carryTitle(11000);
    } else if (pair == std::set<int64_t>{1900, 1901}) {
        carryTitle(11000);
        carryTitle(11100);
    } else if (pair == std::set<int64_t>{1500, 1501}) {
        carryTitle(11001);
    } else if (pair == std::set<int64_t>{1600, 1601}) {
        carryTitle(11004);
        carryText(11002);
    } else if (pair == std::set<int64_t>{1700, 1701}) {
        carryText(11003);
        carryTitle(11004);
    }
}

void addCorvaneColorsToPopup(objc::Object* editor, const PopUpRef& popUp);

// Runs when a row's action pop-up changes: the host swaps the row view, then the new row gets its
// menus and, for a matching pair, the old row's values. The old row, its index and its frame are
// noted first, since the host's call replaces them.
void actionPopupChanged(objc::Object* editor, objc::Object* sender) {
    auto* popUp = dynamic_cast<appkit::PopUpButton*>(sender);
    ViewRef old = popUp ? popUp->superview() : nullptr;
    const int64_t tag = popUp ? popUp->selectedTag() : -1;
    const Rows& before = rowsOf(editor);
    const auto at = std::find(before.begin(), before.end(), old);
    // A plain number, because the iterator would not survive a change of the row list by the host.
    // It is -1 if the sender's superview is not one of the rows.
    const int64_t index = at == before.end() ? -1 : at - before.begin();
    const appkit::Rect frame = old ? old->frame() : appkit::Rect{};
    objc::send(editor, "CVactionPopupChanged:", sender);
    const Rows& rows = rowsOf(editor);
    ViewRef row = index >= 0 && index < static_cast<int64_t>(rows.size()) ? rows[index] : nullptr;
    // The new view may come from a template or a copy with a frame of its own; it has to take the
    // place and size of the row it replaces.
    if (row) row->setFrame(frame);
    // The row in this place does not carry the chosen tag, so its controls cannot be assumed to be
    // the ones filled below.
    if (!row || row->tag() != tag) return;
    if (contains({1408, 1401, 10600}, tag)) {
        setProjectMenu(editor, popUpOf(row, 11000), "");
    } else if (contains({1900, 1901, 10550}, tag)) {
        setKeywordMenu(editor, popUpOf(row, 11000), std::nullopt, tag != 10550);
    } else if (contains({1650, 10700}, tag)) {
        // Unlike a freshly added row, a row switched to this action begins in date mode with the
        // picker shown and set to the default date.
        if (auto mode = popUpOf(row, 11000)) mode->selectItemWithTag(3);
        if (auto picker = subview<appkit::DatePicker>(row, 11001)) picker->setDateValue(defaultDueDate());
        if (auto weekday = popUpOf(row, 11002)) weekday->selectItemAtIndex(0);
        showDueDateMode(row, 3);
    }
    // Has to follow the menu filling: a title can be selected only once the new menu has an entry
    // for it.
    configureActionView(row, old);
    if (tag == 100) addCorvaneColorsToPopup(editor, objc::object_ivar<PopUpRef>(editor, "_colorPopup"));
}

// The pop-up sits directly in its row, so its superview is the row whose controls are switched.
void setDueDateQualifierChanged(objc::Object* sender) {
    auto* mode = dynamic_cast<appkit::PopUpButton*>(sender);
    if (mode) showDueDateMode(mode->superview(), mode->selectedTag());
}

// ---- Entries for another value ----

void setOtherProject(objc::Object* editor, objc::Object* sender) {
    auto* item = dynamic_cast<appkit::MenuItem*>(sender);
    // Taken before the dialog runs, as a strong reference, so the pop-up survives until the answer
    // arrives.
    PopUpRef owner = item ? ownerPopupOf(item->menu().get()) : nullptr;
    auto answer = CVRunProjectDialog();
    if (!owner || !answer) return;  // cancelled or empty: nothing changes
    // The answer is passed as current so that the manager can take it into the new menu, where the
    // next line selects it.
    setProjectMenu(editor, owner, *answer);
    owner->selectItemWithTitle(*answer);
}

void addKeyword(objc::Object* editor, objc::Object* sender) {
    auto* item = dynamic_cast<appkit::MenuItem*>(sender);
    auto menu = item ? item->menu() : nullptr;
    PopUpRef owner = ownerPopupOf(menu.get());
    auto answer = CVRunKeywordDialog();
    if (!owner || !answer) return;  // cancelled or empty: nothing changes
    // Must be read before setKeywordMenu empties this same menu. It carries over whether the row
    // offers "None", which the before-delivery row does not.
    const bool hadNone = menu->indexOfItemWithTag(1) >= 0;
    setKeywordMenu(editor, owner, *answer, hadNone);
    owner->selectItemWithTitle(*answer);
}

// ---- Enabling ----

bool validateActionMenuItem(objc::Object* editor, appkit::MenuItem* item, int64_t current) {
    // Asked in every case, also when the answer is overruled below; it serves as the result for
    // entries no rule here covers.
    const bool host = objc::send<bool>(editor, "CV_validateActionMenuItem:currentTag:", item, current);
    if (!item) return host;
    const int64_t t = item->tag();
    // The action a row already shows stays enabled in that row's own menu, or the pop-up would
    // display a disabled choice.
    if (t == current) return true;
    auto controller = controllerOf(editor);
    auto among = [&](const ViewRef& view) { return isAmongRows(editor, view); };
    // These alternates may appear once: the entry is enabled while its row is not in the editor.
    // Without a registered alternate the later rules decide.
    if (contains({101, 301, 501, 701, 1201, 1401, 1501, 1701, 1801, 1951}, t))
        if (auto view = alternateView(t)) return !among(view);
    // Arrays of their own: an initializer list held inside a pair would not outlive the loop's
    // first line.
    static constexpr int64_t kStepUp[] = {801, 901, 1601}, kStepDown[] = {851, 951, 1651};
    // These alternates exclude each other in pairs 50 apart: 801 with 851, 901 with 951, 1601 with
    // 1651. Entry 801 is enabled if neither row of the pair is shown, or if this row is currently
    // 851 and would turn into 801. With 851 in some other row it is disabled.
    for (const auto& [tags, step] : {std::pair{std::span<const int64_t>(kStepUp), int64_t{50}},
                                     std::pair{std::span<const int64_t>(kStepDown), int64_t{-50}}})
        if (std::find(tags.begin(), tags.end(), t) != tags.end())
            if (auto view = alternateView(t))
                return (!among(view) && !among(alternateView(t + step))) || (current == t + step && !among(view));
    // The same exclusion between a host row and its counterpart here, 900 with 950 and 800 with
    // 850. An entry is enabled when neither row is shown, or when the row being changed holds the
    // counterpart. So 950 can turn into 900, but a third row can take neither.
    auto pairRule = [&](const ViewRef& host, const ViewRef& ours, int64_t mine, int64_t other, bool isHostEntry) {
        const bool neither = !among(host) && !among(ours);
        return neither || (current == other && !among(isHostEntry ? host : ours)) || (mine == current);
    };
    if (controller) {
        const ViewRef flagged = objc::object_ivar<ViewRef>(editor, "_markAsFlaggedActionView");
        const ViewRef read = objc::object_ivar<ViewRef>(editor, "_markAsReadActionView");
        if (t == 900 && flagged) return pairRule(flagged, controller->unflagActionView, 900, 950, true);
        if (t == 950 && controller->unflagActionView)
            return pairRule(flagged, controller->unflagActionView, 950, 900, false);
        if (t == 800 && read) return pairRule(read, controller->unreadActionView, 800, 850, true);
        if (t == 850 && controller->unreadActionView)
            return pairRule(read, controller->unreadActionView, 850, 800, false);
        // The controller has one view for such a tag; while it stands in the editor, a second row
        // would take the view away from the first.
        if (isSingleTag(t))
            if (auto view = controller->singleViewForTag(t)) return !among(view);
    }
    // Keyword rows are copies and may be added as often as wanted.
    if (t == 1900) return true;
    return host;
}

// ---- Colours ----

void addCorvaneColorsToPopup(objc::Object* editor, const PopUpRef& popUp) {
    if (!popUp) return;
    auto menu = popUp->popUpMenu();
    // New entries go in front of the menu's last two. With 10 entries n is 8; a menu of two or
    // fewer gives 0.
    const int64_t n = std::max<int64_t>(0, static_cast<int64_t>(menu->numberOfItems()) - 2);
    const std::vector<ns::Color> colours = preferredCorvaneMessageColors();
    for (size_t i = 0; i < colours.size(); ++i) {
        const std::string title = "Corvane " + std::to_string(i + 1);
        // Looked up by title, so calling this again on a filled menu finds "Corvane 1" and the
        // rest and adds no second set.
        auto item = menu->itemWithTitle(title);
        if (!item) {
            if (i == 0) {
                // The action name doubles as a mark: validateMenuItem: answers false for it, which
                // keeps this heading disabled even where the menu enables its entries
                // automatically.
                auto info = appkit::MenuItem::make(CVPluginLocalizedString("COLORS_SAVED_TO_CORVANE_MENU_TITLE"),
                                                   "CorvaneColorMenuInfoItem");
                info->setTarget(editor);
                info->setEnabled(false);
                menu->insertItem(info, static_cast<size_t>(n));
                // Inserted at the same index as the heading, which pushes the heading down and
                // puts the separator above it.
                menu->insertItem(appkit::MenuItem::separatorItem(), static_cast<size_t>(n));
            }
            item = appkit::MenuItem::make(title);
            // The 2 skips separator and heading. With n = 8 the separator is at 8, the heading at
            // 9, the first colour at 10 and the second at 11, still ahead of the original last
            // two. The minimum keeps the index within a short menu.
            menu->insertItem(item, std::min(menu->numberOfItems(), static_cast<size_t>(n) + i + 2));
        }
        // An entry that already carries a colour keeps it; a later change of the preferred colours
        // does not reach it here.
        if (item->representedObject().isNull())
            item->setRepresentedObject(ns::Value::object(std::make_shared<ns::Color>(colours[i])));
    }
}

// ---- Writing the rows into the rule ----

ns::Error keywordError(long code) {
    const char* text = code == kCVErrorNoKeywordToSet ? "You need to select a keyword for the set keyword action"
                                                      : "You need to select a keyword for the remove keyword action";
    return ns::Error{kCVRuleErrorDomain, code, CVPluginLocalizedString(text)};
}

// The keyword an entry stands for: none for no entry, an empty title, "None" (1) and "Other.." (2).
std::optional<std::string> keywordOf(const std::shared_ptr<appkit::MenuItem>& item) {
    if (!item || item->isSeparatorItem() || item->title().empty() || item->tag() == 1 || item->tag() == 2)
        return std::nullopt;
    // This entry names no keyword of its own; the marker is saved where a title would be.
    if (item->tag() == 1000) return std::string(kKeywordMarker);
    return item->title();
}

// Reads the place back as configureCorvaneAction set it. Without a pop-up, and for positions other
// than 1 and 2, the result is "replace".
std::string notePlace(const PopUpRef& popUp) {
    const int64_t index = popUp ? popUp->indexOfSelectedItem() : 3;
    return index == 1 ? "append" : index == 2 ? "prepend" : "replace";
}

// Writes the rows into the rule's info dictionary. The tag actions are first taken out and then
// written afresh from the rows, so an action whose row was removed disappears. A row without a
// keyword sets the error but does not stop the pass; with several such rows the last one is
// reported.
void putCorvaneActionsIntoRule(objc::Object* editor, const std::shared_ptr<mail::MFMessageRule>& rule,
                               std::optional<ns::Error>* error) {
    if (!rule) return;
    using namespace CVRuleActions;
    auto controller = controllerOf(editor);
    ns::Dictionary info = objc::send<ns::Dictionary>(rule, "_otherInfo");
    removeCorvaneActionsFromPersistentDictionary(info);
    // The sibling plug-in's editors show an outbox rule's before-delivery values as rows
    // (_CV_configureBKOActionsForRule:), so there the rows are the values: a removed row goes.
    if (isKindOfClassNamed(editor, "OutboxRuleSorterPreferences") ||
        isKindOfClassNamed(editor, "BriskoRuleSorterPreferences"))
        for (const char* key :
             {"corvaneKeyWords", "corvaneProject", "corvanePriority", "corvaneDueDate", "corvaneNote"})
            info.erase(key);
    // Read after the removal above, so it holds just the flags that are not up to these rows. They
    // are joined again with the collected ones at the end.
    const int64_t existingFlags = flagsToRemove(info);
    int64_t flags = 0;
    // Unset means there was no row of that kind; an empty list means there was one without a
    // usable keyword. The keys are written in the second case alone.
    std::optional<ns::Array> toAdd, toRemove, beforeDelivery;
    std::optional<ns::Dictionary> deliveryNote;
    auto fail = [&](long code) {
        if (error) *error = keywordError(code);
    };
    for (const auto& row : rowsOf(editor)) {
        const int64_t tag = row->tag();
        switch (tag) {
            case 100:
                // The colour is taken from the rule itself and not from the row's pop-up, so the
                // rule must hold its new colour before this runs.
                setRuleColor(info, rule->color());
                break;
            case 850:
                flags |= 1;
                break;
            case 950:
                flags |= 16;
                break;
            case 1408:
                // The row for this tag is the controller's single view, so the controller's outlet
                // and the row's pop-up are the same control.
                if (controller && controller->projectPopUp)
                    setValueForAction(info, controller->projectPopUp->titleOfSelectedItem(), "CorvaneProject");
                break;
            case 1410:
                setBooleanForAction(info, true, "CorvaneInheritProject");
                break;
            case 1910:
                setBooleanForAction(info, true, "CorvaneInheritKeywords");
                break;
            case 1510:
                setBooleanForAction(info, true, "CorvaneInheritImportance");
                break;
            case 1610:
                setBooleanForAction(info, true, "CorvaneInheritTickle");
                break;
            case 1710:
                setBooleanForAction(info, true, "CorvaneInheritNote");
                break;
            case 1500:
                if (controller && controller->priorityPopUp)
                    setValueForAction(info, controller->priorityPopUp->selectedTag(), "CorvanePriority");
                break;
            case 1600: {
                auto base = popUpOf(controller ? ViewRef(controller->adjustDueDateActionView) : row, 11004);
                // Position 1 means counting from the existing due date, matching the position
                // chosen when the row was filled.
                setBooleanForAction(info, base && base->indexOfSelectedItem() == 1, "CorvaneDueDateFromExisting");
                auto days = controller ? controller->dueDateField : subview<appkit::TextField>(row, 11002);
                setValueForAction(info, days ? ns::leadingInteger(days->stringValue()) : 0, "CorvaneDueDateOffset");
                break;
            }
            case 1650: {
                auto mode = popUpOf(row, 11000);
                // The counterpart of the choice in configureCorvaneAction: modes 1, 2 and 0 are
                // stored as texts, 3 as a date and 4 as a number. The type of the stored value is
                // what tells them apart on reading, so a weekday must stay a number.
                switch (mode ? mode->selectedTag() : 0) {
                    case 1:
                        setValueForAction(info, "On", "CorvaneSetDueDate");
                        break;
                    case 2:
                        setValueForAction(info, "Off", "CorvaneSetDueDate");
                        break;
                    case 3:
                        if (auto picker = subview<appkit::DatePicker>(row, 11001))
                            setValueForAction(info, picker->dateValue(), "CorvaneSetDueDate");
                        break;
                    case 4:
                        if (auto weekday = popUpOf(row, 11002))
                            setValueForAction(info, weekday->selectedTag(), "CorvaneSetDueDate");
                        break;
                    default:
                        setValueForAction(info, "None", "CorvaneSetDueDate");
                        break;
                }
                break;
            }
            case 1700: {
                auto note = controller ? controller->commentField : subview<appkit::TextField>(row, 11003);
                setValueForAction(info, note ? note->stringValue() : std::string(), "CorvaneComment");
                setValueForAction(info, notePlace(popUpOf(row, 11004)), "CorvaneCommentLocation");
                break;
            }
            case 1800:
                setBooleanForAction(info, true, "CorvaneShouldClearAll");
                break;
            case 1950:
                setBooleanForAction(info, true, "CorvaneShouldClearKeywords");
                break;
            case 1900: {
                auto qualifier = popUpOf(row, 11100);
                // Position 1 is add and 2 is remove. A row without the qualifier pop-up counts as
                // add.
                const bool adding = !qualifier || qualifier->indexOfSelectedItem() == 1;
                auto& list = adding ? toAdd : toRemove;
                if (!list) list = ns::Array{};
                auto popUp = popUpOf(row, 11000);
                if (auto keyword = keywordOf(popUp ? popUp->selectedItem() : nullptr))
                    list->push_back(*keyword);
                else
                    fail(adding ? kCVErrorNoKeywordToSet : kCVErrorNoKeywordToRemove);
                break;
            }
            case 10550: {
                if (!beforeDelivery) beforeDelivery = ns::Array{};
                auto popUp = popUpOf(row, 11000);
                if (auto keyword = keywordOf(popUp ? popUp->selectedItem() : nullptr))
                    beforeDelivery->push_back(*keyword);
                else
                    fail(kCVErrorNoKeywordToSet);
                break;
            }
            case 10600:
                if (auto popUp = popUpOf(row, 11000))
                    setValueForAction(info, popUp->titleOfSelectedItem(), "corvaneProject");
                break;
            case 10650:
                if (auto popUp = popUpOf(row, 11001)) setValueForAction(info, popUp->selectedTag(), "corvanePriority");
                break;
            case 10700: {
                auto mode = popUpOf(row, 11000);
                // Before delivery just a date or a weekday can be stored. The other modes write no
                // due date.
                const int64_t chosen = mode ? mode->selectedTag() : 0;
                if (chosen == 3)
                    if (auto picker = subview<appkit::DatePicker>(row, 11001))
                        setValueForAction(info, picker->dateValue(), "corvaneDueDate");
                if (chosen == 4)
                    if (auto weekday = popUpOf(row, 11002))
                        setValueForAction(info, weekday->selectedTag(), "corvaneDueDate");
                break;
            }
            case 10750: {
                auto note = subview<appkit::TextField>(row, 11003);
                deliveryNote = ns::Dictionary{{"corvaneAnnotation", note ? note->stringValue() : std::string()},
                                              {"corvaneAnnotationLocation", notePlace(popUpOf(row, 11004))}};
                break;
            }
            // Host rows end here, and so do the alternate rows such as 1401 or 1901; neither
            // writes a value in this pass.
            default:
                break;
        }
    }
    if (toAdd) setValueForAction(info, *toAdd, "CorvaneAddKeywords");
    if (toRemove) setValueForAction(info, *toRemove, "CorvaneRemoveKeywords");
    // Example: a row 850 and a row 950 give 1 | 16 = 17, plus whatever flags were left. Without
    // such rows the remaining value is not touched.
    if (flags) setFlagsToRemove(info, flags | existingFlags);
    if (beforeDelivery) setValueForAction(info, *beforeDelivery, "corvaneKeyWords");
    if (deliveryNote) setValueForAction(info, *deliveryNote, "corvaneNote");
    // The dictionary was edited as a local value, so the rule sees none of the changes until this
    // message. It is also sent when a keyword was missing.
    objc::send(rule, "_setOtherInfo:", info);
}

void okClicked(objc::Object* editor, objc::Object* sender) {
    // Names the editor that is saving to code running on this thread during the host's save. The
    // key goes away when this method is left, by an exception too.
    ThreadKey saving(CVRuleActions::kCVRulesEditorThreadKey, ns::Value::object(editor->shared_from_this()));
    // Set ahead of the host's call so that the host sees changes pending, since edits in the added
    // rows may not have been noted by it.
    objc::object_ivar<bool>(editor, "hasPendingChanges") = true;
    objc::send(editor, "CVokClicked:", sender);
}

// ---- Vocabulary refresh ----

// Runs on the main thread; from another thread it is sent there without waiting.
bool onMainThread(objc::Object* editor, const char* selector) {
    // True tells the caller to go on. False means the same selector was queued for the main thread
    // and the caller must return at once, as the rows are views and may be touched there alone.
    if (ns::Thread::isMainThread()) return true;
    std::weak_ptr<objc::Object> weak = editor->shared_from_this();
    std::string action = selector;
    ns::RunLoop::main().performOnNextTurn([weak, action] {
        if (auto self = weak.lock()) objc::send(self, action, static_cast<objc::Object*>(nullptr));
    });
    return false;
}

// Restores a selection after a menu was rebuilt. A title that left the vocabulary is added again,
// so a refresh does not silently change what an open rule will save. The pop-up must not be null.
void keepSelection(const PopUpRef& popUp, const std::string& title) {
    if (title.empty()) return;
    if (popUp->popUpMenu()->indexOfItemWithTitle(title) < 0) addMenuItem(popUp->popUpMenu(), title, 0);
    popUp->selectItemWithTitle(title);
}

void projectListDidChange(objc::Object* editor) {
    if (!onMainThread(editor, "projectListDidChange:")) return;
    for (const auto& row : rowsOf(editor)) {
        auto popUp = row->tag() == 1408 ? popUpOf(row, 11000) : nullptr;
        if (!popUp) continue;
        // Noted as text before the rebuild, because the menu and its selected entry are replaced
        // by the next line.
        const std::string noted = popUp->titleOfSelectedItem();
        setProjectMenu(editor, popUp, "");
        keepSelection(popUp, noted);
    }
}

void keywordListDidChange(objc::Object* editor) {
    if (!onMainThread(editor, "keywordListDidChange:")) return;
    for (const auto& row : rowsOf(editor)) {
        auto popUp = row->tag() == 1900 ? popUpOf(row, 11000) : nullptr;
        if (!popUp) continue;
        const std::string noted = popUp->titleOfSelectedItem();
        auto menu = popUp->popUpMenu();
        menu->removeAllItems();
        menu->setDelegate(editor);
        menu->setAutoenablesItems(false);
        for (const auto& title : sortedKeywordTitles()) {
            // A title of a single dash stands for a dividing line in the vocabulary and not for a
            // keyword.
            if (title == "-")
                menu->addItem(appkit::MenuItem::separatorItem());
            else
                addMenuItem(menu, title, 0);
        }
        keepSelection(popUp, noted);
    }
}

void rulesDidFinishLoading(objc::Object* editor) {
    if (!onMainThread(editor, "corvaneRulesDidFinishLoading:")) return;
    if (auto table = objc::object_ivar<std::shared_ptr<appkit::TableView>>(editor, "rulesTable")) table->reloadData();
}

// Builds the class whose methods are installed on the host's editor. The methods named in its
// protocol list replace host methods; the others are new ones, reached by selector from menu
// entries, observers and other plug-ins. Adding a replacement means adding both the method and its
// protocol line.
objc::Class provider() {
    using O = objc::Object;
    // Registered once per process; later calls, also after an uninstall, return the same class.
    static objc::Class cls =
        objc::ClassBuilder("RulesPreferences_CV", CVSwizzle::cls())
            .method("CVviewForPreferenceNamed:",
                    [](O* self, std::string name) {
                        // Setup comes first so that the view the host hands out already has the
                        // added entries.
                        setupCVInterface(self);
                        return objc::send<ViewRef>(self, "CVviewForPreferenceNamed:", name);
                    })
            .method("CVawakeFromNib",
                    [](O* self) {
                        // The host goes first here: setup needs the outlets and menus that are
                        // ready once its nib work is done.
                        objc::send(self, "CVawakeFromNib");
                        setupCVInterface(self);
                    })
            .method(
                "CV_validateActionMenuItem:currentTag:",
                [](O* self, appkit::MenuItem* item, int64_t tag) { return validateActionMenuItem(self, item, tag); })
            .method("CV_configureActionsForRule:",
                    [](O* self, std::shared_ptr<mail::MFMessageRule> rule) { configureActionsForRule(self, rule); })
            .method("CV_actionViewForTag:", [](O* self, int64_t tag) { return actionViewForTag(self, tag); })
            .method("CV_addActionForTag:atIndex:",
                    [](O* self, int64_t tag, int64_t index) { addActionForTag(self, tag, index); })
            .method("CV_configureColorPopupForColorStyle:",
                    [](O* self, int64_t style) {
                        // The host fills the colour pop-up first, then the saved colours are added
                        // in front of its last two entries.
                        objc::send(self, "CV_configureColorPopupForColorStyle:", style);
                        addCorvaneColorsToPopup(self, objc::object_ivar<PopUpRef>(self, "_colorPopup"));
                    })
            .method("CVactionPopupChanged:", [](O* self, O* sender) { actionPopupChanged(self, sender); })
            .method("CVokClicked:", [](O* self, O* sender) { okClicked(self, sender); })
            .method("CVdealloc",
                    [](O* self) {
                        // The alternate rows were made for this editor; the next one makes its own.
                        CVRulesEditor::forgetAlternates();
                        // Last in the method, because the editor must not be used once the host's
                        // dealloc has run.
                        objc::send(self, "CVdealloc");
                    })
            .method("_setupCVInterface", [](O* self) { setupCVInterface(self); })
            .method("cvSorterActionsController", [](O* self) { return controllerOf(self); })
            .method("actionViews", [](O* self) { return rowsOf(self); })
            .method("corvaneRulesDidFinishLoading:", [](O* self, O*) { rulesDidFinishLoading(self); })
            .method("keywordListDidChange:", [](O* self, O*) { keywordListDidChange(self); })
            .method("projectListDidChange:", [](O* self, O*) { projectListDidChange(self); })
            .method("addCVActionsToMenu:menuType:", [](O* self, std::shared_ptr<appkit::Menu> menu,
                                                       int64_t type) { addCVActionsToMenu(self, menu, type); })
            .method("shouldAddItem:toMenuType:", [](O*, appkit::MenuItem*, int64_t) { return true; })
            .method("cvOrderOfActionViewTag:", [](O*, int64_t tag) { return orderOfActionViewTag(tag); })
            .method("indexForInsertingCorvaneActionWithTag:",
                    [](O* self, int64_t tag) { return indexForInserting(self, tag); })
            .method("configureCorvaneActionForTag:withObject:",
                    [](O* self, int64_t tag, ns::Value value) { configureCorvaneAction(self, tag, value); })
            .method("setOtherProject:", [](O* self, O* sender) { setOtherProject(self, sender); })
            .method("addKeyword:", [](O* self, O* sender) { addKeyword(self, sender); })
            .method("setDueDateQualiferChanged:", [](O*, O* sender) { setDueDateQualifierChanged(sender); })
            .method("configureActionView:usingPreviousActionView:",
                    [](O*, ViewRef now, ViewRef before) { configureActionView(now, before); })
            .method("addCorvaneColorsToPopup:", [](O* self, PopUpRef popUp) { addCorvaneColorsToPopup(self, popUp); })
            .method("validateMenuItem:",
                    [](O*, appkit::MenuItem* item) { return !item || item->action() != "CorvaneColorMenuInfoItem"; })
            .method("putCorvaneActionsIntoRule:error:",
                    [](O* self, std::shared_ptr<mail::MFMessageRule> rule, std::optional<ns::Error>* error) {
                        putCorvaneActionsIntoRule(self, rule, error);
                        // The result is false in every case; a missing keyword is told through the
                        // error argument.
                        return false;
                    })
            .method("setUpMenuAlt:withTitle:forActionView:inActionMenu:",
                    [](O* self, int64_t tag, std::string title, ViewRef view, std::shared_ptr<appkit::Menu> menu) {
                        return CVRulesEditor::setUpMenuAlt(self, tag, title, view, menu);
                    })
            .method(
                "_CV_configureBKOActionsForRule:",
                [](O* self, std::shared_ptr<mail::MFMessageRule> rule) { configureBeforeDeliveryActions(self, rule); })
            .method("setUpCVBeforeDeliveryMenu:",
                    [](O* self, std::shared_ptr<appkit::Menu> menu) {
                        auto controller = controllerOf(self);
                        // As with the action menu, one known tag, here 10550, shows that the
                        // entries were added before.
                        if (!menu || !controller || !controller->beforeDeliveryMenu ||
                            menu->indexOfItemWithTag(10550) >= 0)
                            return;
                        for (const auto& source : controller->beforeDeliveryMenu->itemArray())
                            addMenuItem(menu, source->title(), source->tag(), "", self)->setEnabled(true);
                    })
            .protocol(
                "RulesPreferences_CV",
                {"-CVviewForPreferenceNamed:", "-CVawakeFromNib", "-CV_validateActionMenuItem:currentTag:",
                 "-CV_configureActionsForRule:", "-CV_actionViewForTag:", "-CV_addActionForTag:atIndex:",
                 "-CV_configureColorPopupForColorStyle:", "-CVactionPopupChanged:", "-CVokClicked:", "-CVdealloc"})
            .registerClass();
    return cls;
}

CVProviderInstallation gInstallation;
// The services table as it was before installing, kept so that the uninstall can put it back.
std::optional<CVRulesEditorServices> gPreviousServices;
// Keeps an uninstall without a preceding install from restoring a table that was not changed.
bool gServicesFilled = false;

}  // namespace

void CVInstallRulesEditor() {
    NS_ASSERT_MAIN_THREAD("CVInstallRulesEditor");
    // A second call does nothing. Without this test it would save the already changed services
    // table as the previous one.
    if (gInstallation.installed()) return;
    gInstallation.install(provider(), mail::RulesPreferences::cls());
    CVInstallCriterionRows();
    // Changes two entries of the table and leaves the others as they are. These run the real
    // dialogs; setOtherProject and addKeyword reach them through the seam, so a test can put in
    // its own.
    gPreviousServices = CVRulesEditorServicesSlot().update([](CVRulesEditorServices& table) {
        table.runProjectModal = [] { return CorvaneExtraDialogsOwner::make()->runProjectModal(); };
        table.runKeywordModal = [] { return CorvaneExtraDialogsOwner::make()->runKeywordModal(); };
    });
    gServicesFilled = true;
}

// Undoes the installation and can be called twice. The alternates are dropped at the end, since
// rows made for the replaced methods are of no use to the host's own ones.
void CVUninstallRulesEditor() {
    if (gServicesFilled) CVRulesEditorServicesSlot().restore(gPreviousServices);
    gServicesFilled = false;
    gPreviousServices.reset();
    CVUninstallCriterionRows();
    gInstallation.uninstall();
    CVRulesEditor::forgetAlternates();
}
