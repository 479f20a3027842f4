#include "platform/mail/ui/CriterionView.h"

#include <iterator>

#include "platform/appkit/Menu.h"
#include "platform/appkit/PopUpButton.h"
#include "platform/appkit/TextField.h"
#include "platform/mail/MFCriterion.h"
#include "platform/runtime/ClassBuilder.h"
#include "platform/runtime/Dealloc.h"
#include "platform/runtime/Send.h"

namespace mail {

namespace {

using ViewRef = std::shared_ptr<appkit::View>;
using PopUpRef = std::shared_ptr<appkit::PopUpButton>;
using MenuRef = std::shared_ptr<appkit::Menu>;

// The host's own entries, kept in the type menu under tags of their own: header criteria (type 0,
// known by their identifier), edited by the qualifier pop-up and the text; and the message's flag
// states (type 27), each one fixed qualifier and expression with nothing to edit.
struct HostEntry {
    int64_t tag;
    const char* identifier;
    const char* title;
    int64_t qualifier = 0;       // a flag entry's
    const char* flag = nullptr;  // a flag entry's expression; null for a header entry
};
constexpr HostEntry kHostEntries[] = {
    {101, "From", "From"},
    {102, "Subject", "Subject"},
    {103, "AnyRecipient", "Any Recipient"},
    {111, "Flag", "Message is Unread", 7, "MessageIsRead"},
    {112, "Flag", "Message is Read", 3, "MessageIsRead"},
    {113, "Flag", "Message is Flagged", 3, "MessageIsFlagged"},
    {114, "Flag", "Message is Not Flagged", 7, "MessageIsFlagged"},
    {115, "Flag", "Message was Replied To", 3, "MessageWasRepliedTo"},
    {116, "Flag", "Message was Not Replied To", 7, "MessageWasRepliedTo"},
};
// The entry of a criterion the row has no entry for (opened on it): it shows the criterion and
// gives it back as it was, so that opening and OK never rewrite what the row cannot edit.
constexpr int64_t kKeptEntryTag = 199;
// The header view's qualifiers: contains, begins with, ends with, is equal to, does not contain.
constexpr int64_t kTextQualifiers = 5;

template <class T>
T& ivar(objc::Object* self, const char* name) {
    return objc::object_ivar<T>(self, name);
}

const HostEntry* hostEntry(int64_t tag) {
    for (const auto& entry : kHostEntries)
        if (entry.tag == tag) return &entry;
    return nullptr;
}

// The row's tag for a criterion: its host entry, else its type (an entry a plug-in may have added);
// 0 for a host criterion no entry shows as it is.
int64_t tagForCriterion(const CriterionRef& c) {
    const int64_t type = c->criterionType();
    const std::string identifier = c->criterionIdentifier();
    for (const auto& entry : kHostEntries) {
        if (entry.flag) {
            if (type == kCriterionTypeFlag && c->qualifier() == entry.qualifier && c->expression() == entry.flag)
                return entry.tag;
        } else if (type == 0 && identifier == entry.identifier && c->qualifier() >= 0 &&
                   c->qualifier() < kTextQualifiers) {
            return entry.tag;
        }
    }
    return type == 0 || type == kCriterionTypeFlag ? 0 : type;
}

// How the kept entry reads: the criterion's name in the type pop-up, and beside it, where a host
// row shows its qualifier and text, the qualifier in words and the expression (a pop-up as narrow
// as the type's would cut a whole sentence down to its first word).
std::string keptTitle(const CriterionRef& c) {
    std::string identifier = c->criterionIdentifier();
    if (identifier.empty()) identifier = MFMessageCriterion::stringForCriterionType(c->criterionType());
    return identifier.empty() ? "Criterion " + std::to_string(c->criterionType()) : identifier;
}

std::string keptComparison(const CriterionRef& c) {
    static const char* const kQualifierWords[] = {"contains",         "begins with",  "ends with",       "is equal to",
                                                  "does not contain", "is less than", "is greater than", "is not"};
    std::string out;
    const int64_t qualifier = c->qualifier();
    if (qualifier >= 0 && qualifier < static_cast<int64_t>(std::size(kQualifierWords)))
        out = kQualifierWords[qualifier];
    if (!c->expression().empty()) out += (out.empty() ? "\"" : " \"") + c->expression() + "\"";
    return out;
}

ViewRef hostView(CriterionView* self) {
    auto& view = ivar<ViewRef>(self, "_hostView");
    if (view) return view;
    view = appkit::View::make(appkit::makeRect(196, 0, 300, 30));
    auto qualifier = appkit::PopUpButton::make(appkit::makeRect(0, 2, 130, 26));
    qualifier->setTag(101);
    const std::pair<const char*, int64_t> qualifiers[] = {
        {"contains", 0}, {"begins with", 1}, {"ends with", 2}, {"is equal to", 3}, {"does not contain", 4}};
    for (const auto& [title, tag] : qualifiers) qualifier->addItem(title, tag);
    qualifier->selectItemAtIndex(0);
    qualifier->setTarget(self);
    qualifier->setAction("qualifierPopupChanged:");
    view->addSubview(qualifier);
    auto text = appkit::TextField::make("", true, 102);
    text->setFrame(appkit::makeRect(136, 4, 160, 22));
    view->addSubview(text);
    return view;
}

void swapCurrentView(CriterionView* self, const ViewRef& view) {
    auto& current = ivar<ViewRef>(self, "_currentView");
    if (current == view) return;
    if (current) current->removeFromSuperview();
    current = view;
    if (view) {
        view->setFrameOrigin({196, 0});
        self->addSubview(view);
    }
}

MenuRef menuUsingInfo(const std::vector<int32_t>&) {
    auto menu = appkit::Menu::make();
    for (const auto& entry : kHostEntries) {
        auto item = appkit::MenuItem::make(entry.title);
        item->setTag(entry.tag);
        menu->addItem(item);
    }
    return menu;
}

void awake(CriterionView* self) {
    const bool smart = ivar<bool>(self, "_isSmartMailboxCriterion");
    const std::vector<int32_t> codes{smart ? kSmartMailboxCriterionEntryCode : kRuleCriterionEntryCode};
    auto menu = objc::send<MenuRef>(self, "_menuUsingInfo:length:", codes, static_cast<int64_t>(codes.size()));
    ivar<MenuRef>(self, "_criterionMenu") = menu;
    auto popUp = appkit::PopUpButton::make(appkit::makeRect(8, 2, 180, 26));
    popUp->setTag(100);
    auto shown = appkit::Menu::make();
    for (const auto& item : menu->itemArray()) {
        auto copy = item->isSeparatorItem() ? appkit::MenuItem::separatorItem() : appkit::MenuItem::make(item->title());
        copy->setTag(item->tag());
        shown->addItem(copy);
    }
    popUp->setPopUpMenu(shown);
    popUp->selectItemAtIndex(0);
    popUp->setTarget(self);
    popUp->setAction("criterionPopupChanged:");
    self->addSubview(popUp);
    ivar<PopUpRef>(self, "_criterionPopUp") = popUp;
    ivar<int64_t>(self, "_criterionType") = popUp->selectedTag();
    objc::send(self, "_configureViewForQualifierTag:criterion:", int64_t{0}, CriterionRef());
}

int64_t typeOf(CriterionView* self) { return ivar<int64_t>(self, "_criterionType"); }

// The row's type becomes the one chosen in a type pop-up (its own or one a plug-in's view brought).
void criterionPopupChanged(CriterionView* self, objc::Object* sender) {
    auto* popUp = dynamic_cast<appkit::PopUpButton*>(sender);
    if (!popUp) return;
    ivar<int64_t>(self, "_criterionType") = popUp->selectedTag();
    if (auto own = ivar<PopUpRef>(self, "_criterionPopUp"); own && own.get() != popUp)
        own->selectItemWithTag(popUp->selectedTag());
    objc::send(self, "_configureViewForQualifierTag:criterion:", int64_t{0}, CriterionRef());
}

// The view of an entry with nothing to edit (a flag state).
ViewRef emptyView(CriterionView* self) {
    auto& view = ivar<ViewRef>(self, "_emptyView");
    if (!view) view = appkit::View::make(appkit::makeRect(196, 0, 300, 30));
    return view;
}

// The kept criterion's view: its comparison, to read, not to edit (tag 103).
ViewRef keptView(CriterionView* self) {
    auto& view = ivar<ViewRef>(self, "_keptView");
    if (!view) {
        view = appkit::View::make(appkit::makeRect(196, 0, 300, 30));
        auto label = appkit::TextField::labelWithString("");
        label->setTag(103);
        label->setFrame(appkit::makeRect(4, 6, 292, 17));
        view->addSubview(label);
    }
    const auto& kept = ivar<CriterionRef>(self, "_keptCriterion");
    if (auto label = std::dynamic_pointer_cast<appkit::TextField>(view->viewWithTag(103)))
        label->setStringValue(kept ? keptComparison(kept) : "");
    return view;
}

void configureView(CriterionView* self, int64_t) {
    const int64_t type = typeOf(self);
    const HostEntry* entry = hostEntry(type);
    if (type == kKeptEntryTag)
        swapCurrentView(self, keptView(self));
    else if (entry && entry->flag)
        swapCurrentView(self, emptyView(self));
    else if (entry)
        swapCurrentView(self, hostView(self));
    else
        return;
    if (auto own = ivar<PopUpRef>(self, "_criterionPopUp")) own->setHidden(false);
}

// The kept entry, in the type menu and the pop-up, titled for the criterion (none: taken away).
void setKeptEntry(CriterionView* self, const CriterionRef& c) {
    ivar<CriterionRef>(self, "_keptCriterion") = c;
    const PopUpRef popUp = ivar<PopUpRef>(self, "_criterionPopUp");
    for (const MenuRef& menu : {ivar<MenuRef>(self, "_criterionMenu"), popUp ? popUp->popUpMenu() : MenuRef()}) {
        if (!menu) continue;
        if (auto old = menu->itemWithTag(kKeptEntryTag)) menu->removeItem(old);
        if (!c) continue;
        auto item = appkit::MenuItem::make(keptTitle(c));
        item->setTag(kKeptEntryTag);
        menu->insertItem(item, 0);
    }
}

// Whether the row's type menu has an entry with the tag (the host's, or one a plug-in added).
bool hasEntry(CriterionView* self, int64_t tag) {
    auto menu = ivar<MenuRef>(self, "_criterionMenu");
    return tag != 0 && menu && menu->itemWithTag(tag) != nullptr;
}

void configureForCriterion(CriterionView* self, const CriterionRef& c) {
    if (!c) return;
    int64_t tag = tagForCriterion(c);
    if (hasEntry(self, tag) && tag != kKeptEntryTag) {
        setKeptEntry(self, nullptr);
    } else {
        setKeptEntry(self, MFCriterion::copyOf(c));
        tag = kKeptEntryTag;
    }
    ivar<int64_t>(self, "_criterionType") = tag;
    if (auto popUp = ivar<PopUpRef>(self, "_criterionPopUp")) popUp->selectItemWithTag(tag);
    objc::send(self, "_configureViewForQualifierTag:criterion:", c->qualifier(), c);
    auto current = ivar<ViewRef>(self, "_currentView");
    if (!current || current != ivar<ViewRef>(self, "_hostView")) return;
    if (auto qualifier = std::dynamic_pointer_cast<appkit::PopUpButton>(current->viewWithTag(101)))
        qualifier->selectItemWithTag(c->qualifier());
    if (auto text = std::dynamic_pointer_cast<appkit::TextField>(current->viewWithTag(102)))
        text->setStringValue(c->expression());
}

CriterionRef criterionOf(CriterionView* self) {
    const int64_t type = typeOf(self);
    if (type == kKeptEntryTag)
        if (const auto& kept = ivar<CriterionRef>(self, "_keptCriterion")) return MFCriterion::copyOf(kept);
    const HostEntry* entry = hostEntry(type);
    if (entry && entry->flag) {
        auto made = MFCriterion::makeLike(nullptr, kCriterionTypeFlag, entry->qualifier, entry->flag);
        made->setCriterionIdentifier(entry->identifier);
        return made;
    }
    int64_t qualifier = 0;
    std::string expression;
    auto current = ivar<ViewRef>(self, "_currentView");
    if (current && current == ivar<ViewRef>(self, "_hostView")) {
        if (auto q = std::dynamic_pointer_cast<appkit::PopUpButton>(current->viewWithTag(101)))
            qualifier = q->selectedTag();
        if (auto text = std::dynamic_pointer_cast<appkit::TextField>(current->viewWithTag(102)))
            expression = text->stringValue();
    }
    auto made = MFCriterion::makeLike(nullptr, entry ? 0 : type, qualifier, expression);
    made->setCriterionIdentifier(entry ? entry->identifier : MFMessageCriterion::stringForCriterionType(type));
    return made;
}

}  // namespace

objc::Class CriterionView::cls() {
    static objc::Class cls = [] {
        appkit::View::cls();
        MFMessageCriterion::cls();
        using V = CriterionView;
        return objc::ClassBuilder("CriterionView", appkit::View::cls())
            .instancesAre<V>()
            .ivar<ViewRef>("_currentView")
            .ivar<ViewRef>("_hostView")
            .ivar<ViewRef>("_emptyView")
            .ivar<ViewRef>("_keptView")
            .ivar<CriterionRef>("_keptCriterion")
            .ivar<PopUpRef>("_criterionPopUp")
            .ivar<MenuRef>("_criterionMenu")
            .ivar<std::weak_ptr<objc::Object>>("_owner")
            .ivar<bool>("_isSmartMailboxCriterion")
            .ivar<int64_t>("_criterionType")
            .method("_menuUsingInfo:length:",
                    [](V*, std::vector<int32_t> codes, int64_t) { return menuUsingInfo(codes); })
            .method("awakeFromNib", [](V* self) { awake(self); })
            .method("criterionType", [](V* self) { return typeOf(self); })
            .method("_configureViewForQualifierTag:criterion:",
                    [](V* self, int64_t qualifier, CriterionRef) { configureView(self, qualifier); })
            .method("configureForCriterion:", [](V* self, CriterionRef c) { mail::configureForCriterion(self, c); })
            .method("criterion", [](V* self) { return criterionOf(self); })
            .method("criterionPopupChanged:",
                    [](V* self, objc::Object* sender) { criterionPopupChanged(self, sender); })
            .method("qualifierPopupChanged:", [](V*, objc::Object*) {})
            .method("_criterionPopupWillPopup:", [](V*, objc::Object*) {})
            .method("dealloc", [](V*) {})
            .registerClass();
    }();
    // A row the editor lets go of is sent dealloc, as the host's rows are.
    static const bool deallocating = (objc::sendDeallocWhenFreed<CriterionView>(cls), true);
    (void)deallocating;
    return cls;
}

std::shared_ptr<CriterionView> CriterionView::make(objc::Object* owner, bool smartMailbox) {
    auto row = objc::createInstance<CriterionView>(cls());
    row->setFrame(appkit::makeRect(0, 0, 560, 30));
    objc::object_ivar<std::weak_ptr<objc::Object>>(row.get(), "_owner") =
        owner ? owner->shared_from_this() : std::shared_ptr<objc::Object>();
    objc::object_ivar<bool>(row.get(), "_isSmartMailboxCriterion") = smartMailbox;
    objc::send(row, "awakeFromNib");
    return row;
}

}  // namespace mail
