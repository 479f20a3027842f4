/*
 * Gives the host's mailboxes controller its own context menus, item validation and icons for tag
 * mailboxes, and hands everything else back to the host. A provider class is built once and
 * installed on MailboxesController. Inside its replacements, sending the same CV-prefixed selector
 * reaches the host's own implementation. A menu is chosen from the mailbox passed in, but the
 * mailbox actions look the clicked mailbox up again when they run, because it may have gone while
 * the menu was open. The tag menus are kept on the controller between clicks, so their debug items
 * are adjusted each time a menu is asked for.
 */
#include "src/mailboxes/ui/MailboxesControllerMenus_CV.h"

#include <any>
#include <mutex>

#include "platform/appkit/Menu.h"
#include "platform/application/Application.h"
#include "platform/mail/IdleWaiters.h"
#include "platform/mail/MFMailbox.h"
#include "platform/mail/ui/Sidebar.h"
#include "platform/runtime/ClassBuilder.h"
#include "platform/runtime/Send.h"
#include "src/foundation/bridging/CVClassLookup.h"
#include "src/foundation/bridging/CVProviderInstallation.h"
#include "src/foundation/bridging/CVSwizzle.h"
#include "src/foundation/settings/CVLogger.h"
#include "src/foundation/settings/CVPluginBundle.h"
#include "src/foundation/ui/CVImageCategories.h"
#include "src/mailboxes/CVCountEngineHost.h"
#include "src/mailboxes/CorvaneMailboxCountManager.h"
#include "src/mailboxes/MFMailbox_CV.h"
#include "src/mailboxes/ui/MailboxesControllerAccountItems_CV.h"
#include "src/mailboxes/ui/TickleMailboxEditor.h"
#include "src/tagdata/KeywordManager.h"
#include "src/tagdata/ProjectManager.h"
#include "src/tagdata/mailboxes/CVVocabularyMailboxes.h"

namespace {

using mail::MailboxRef;
using MenuRef = std::shared_ptr<appkit::Menu>;
using Controller = objc::Object;

// The addresses of these three variables are the association keys for the kept menus; their value
// 0 is never read. Each needs to stay a separate object, or two kinds of mailbox would share one
// menu.
char kKeywordMenuKey = 0;  // "keywordMailboxMenu"
char kProjectMenuKey = 0;  // "projectMailboxMenu"
char kTickleMenuKey = 0;   // "tickleMailboxMenu"

// Title and action of each debug item. The titles are not localised, and updateDebugItems finds
// existing items by exact title, so a title changed elsewhere would lead to duplicates.
const char* const kDebugItems[][2] = {{"Corvane Debug: Recount Messages", "recountMessages:"},
                                      {"Corvane Debug: Log Search Results", "logSearch:"},
                                      {"Corvane Debug: Log Messages For Count", "logMessageCounts:"}};
// Actions that CVvalidateMenuItem: enables without asking the host. An action added to a menu here
// needs an entry too, else its validation falls through to the account items and then to the host.
const char* const kOwnActions[] = {"removeProjectFromPreferredList:",
                                   "removeKeywordFromPreferredList:",
                                   "editTickleMailboxOptions:",
                                   "recountMessages:",
                                   "logMessageCounts:",
                                   "logSearch:"};

// Asks a yes/no question of a mailbox that may be null or of a class without the method; both
// count as no. Callers rely on this to dereference the mailbox after a true answer.
bool mailboxesControllerMenusAnswers(const MailboxRef& box, const char* test) {
    return box && objc::respondsToSelector(box, test) && objc::send<bool>(box, test);
}

// Returns the menu kept on the controller under this key, or builds it on first use. The fill
// function therefore runs once per controller and key, and whatever depends on the clicked mailbox
// has to be applied afterwards, as updateDebugItems does.
MenuRef menuOf(Controller* self, char* key, const std::function<void(const MenuRef&)>& fill) {
    if (auto kept = objc::associatedValue<MenuRef>(self, key)) return *kept;
    auto menu = appkit::Menu::make();
    fill(menu);
    objc::objc_setAssociatedObject(self, key, std::any(menu));
    return menu;
}

// The explicit target sends the action to the controller that owns the menu instead of leaving it
// to the responder chain.
void addItem(Controller* self, const MenuRef& menu, const std::string& key, const char* action) {
    auto item = menu->addItemWithTitle(CVPluginLocalizedString(key), action);
    if (item) item->setTarget(self);
}

// Lets the controller add further items when it has the method; otherwise the menu simply goes
// without them.
void addSiblingItems(Controller* self, const MenuRef& menu) {
    if (objc::respondsToSelector(self, "addLUItemsToMailboxMenu:")) objc::send(self, "addLUItemsToMailboxMenu:", menu);
}

// Brings the debug items in line with the mailbox and can be repeated without harm: a wanted item
// is added when its title is missing, and an unwanted one is removed when found. The index is
// looked up afresh for each title, since a removal shifts the items after it.
void updateDebugItems(Controller* self, const MenuRef& menu, const MailboxRef& box) {
    const bool wanted = box && MFMailbox_CV::hasCorvaneCriteria(box);
    for (const auto& [title, action] : kDebugItems) {
        const int64_t at = menu->indexOfItemWithTitle(title);
        if (wanted && at < 0) {
            if (auto item = menu->addItemWithTitle(title, action)) item->setTarget(self);
        } else if (!wanted && at >= 0) {
            menu->removeItemAtIndex(static_cast<size_t>(at));
        }
    }
}

// Picks the kept menu for a tag mailbox, or null for other mailboxes, which tells the caller to
// ask the host. All three menus are built on the first call, whatever the mailbox.
MenuRef tagMenu(Controller* self, const MailboxRef& box) {
    auto keywords = menuOf(self, &kKeywordMenuKey, [&](const MenuRef& m) {
        addItem(self, m, "REMOVE_FROM_PREFERRED_KEYWORDS", "removeKeywordFromPreferredList:");
        addSiblingItems(self, m);
    });
    auto projects = menuOf(self, &kProjectMenuKey, [&](const MenuRef& m) {
        addItem(self, m, "REMOVE_FROM_PREFERRED_PROJECTS", "removeProjectFromPreferredList:");
        addSiblingItems(self, m);
    });
    auto tickles = menuOf(self, &kTickleMenuKey, [&](const MenuRef& m) {
        addSiblingItems(self, m);
        addItem(self, m, "EDIT_TICKLE_MAILBOX_OPTIONS", "editTickleMailboxOptions:");
    });
    // The menus are reused, so one may still hold debug items from an earlier click; updating them
    // before the choice below means the returned menu fits this mailbox.
    for (const auto& menu : {keywords, projects, tickles}) updateDebugItems(self, menu, box);
    if (mailboxesControllerMenusAnswers(box, "isProjectMailbox")) return projects;
    if (mailboxesControllerMenusAnswers(box, "isKeywordMailbox")) return keywords;
    if (mailboxesControllerMenusAnswers(box, "isTickleMailbox")) return tickles;
    return nullptr;
}

// The mailbox the context menu was opened on, when it is still the one its address names.
MailboxRef clickedMailbox() {
    auto controller = mail::sidebarController();
    MailboxRef box = objc::respondsToSelector(controller, "clickedMailbox")
                         ? objc::send<MailboxRef>(controller, "clickedMailbox")
                         : nullptr;
    if (!box) return nullptr;
    // Looking the address up again must give the very same object. If the mailbox was deleted or
    // replaced by a new object under the same address, the comparison fails and the action gets
    // null.
    if (MFMailbox_CV::cvMailboxWithPersistentIdentifier(box->URLString()) != box) {
        CVLogAlways("the mailbox %s is gone since its menu opened; nothing done", box->URLString().c_str());
        return nullptr;
    }
    return box;
}

// The mailbox being viewed, as the application names it; the clicked one where it names none.
MailboxRef viewedMailbox() {
    objc::Object* app = ns::NSApp();
    if (app && objc::respondsToSelector(app, "_mailboxBeingViewed"))
        if (auto viewed = objc::send<MailboxRef>(app, "_mailboxBeingViewed")) return viewed;
    return clickedMailbox();
}

// The tag image of keyword and follow-up mailboxes: the one named "tintedTag", else the bundle's
// "MailboxListTag" registered under that name and kept.
std::shared_ptr<appkit::Image> tintedTagImage() {
    static std::mutex lock;
    static std::shared_ptr<appkit::Image> kept;
    // Guards the kept image, so two threads asking at once cannot both copy and register it.
    std::lock_guard guard(lock);
    if (auto named = appkit::Image::imageNamed("tintedTag")) return named;
    if (!kept) {
        auto bundled = CVbundleImageNamed("MailboxListTag");
        if (!bundled) return nullptr;
        // A copy is named rather than the bundle's image, so the shared original keeps its own
        // name. The static reference holds the copy, which is still returned if a later lookup by
        // name finds nothing.
        kept = bundled->copy();
        kept->setName("tintedTag");
    }
    return kept;
}

// Tag mailboxes get their image without regard to size and style, which matter just for the host's
// icon. A project's own icon, found by display name, comes before the general tag image.
std::shared_ptr<appkit::Image> iconForMailbox(objc::Class self, const MailboxRef& box, double size, int64_t style) {
    if (mailboxesControllerMenusAnswers(box, "isKeywordMailbox") ||
        mailboxesControllerMenusAnswers(box, "isTickleMailbox"))
        return tintedTagImage();
    if (mailboxesControllerMenusAnswers(box, "isProjectMailbox")) {
        if (auto icon = ProjectManager::sharedInstance().listTagIconForProject(box->displayName())) return icon;
        return tintedTagImage();
    }
    auto icon = objc::send<std::shared_ptr<appkit::Image>>(self, "CViconForMailbox:size:style:", box, size, style);
    if (!icon) CVLogAlways("huh?");
    return icon;
}

// The class is registered by a function-local static, so repeated calls return the same class and
// the registration runs once.
objc::Class mailboxesControllerMenusProvider() {
    static objc::Class cls = [] {
        objc::ClassBuilder builder("MailboxesControllerMenus_CV", CVSwizzle::cls());
        MailboxesControllerAccountItems_CV::addActions(builder, clickedMailbox);
        return builder
            .method("CVmenuForMailbox:isContextMenu:",
                    [](Controller* self, MailboxRef box, bool context) -> MenuRef {
                        // Tag mailboxes end here and never reach the host's menu code. For the
                        // rest, the host's menu is fetched first and then amended in place, so a
                        // null menu has to be passed back untouched.
                        if (auto menu = tagMenu(self, box)) return menu;
                        MenuRef menu = objc::send<MenuRef>(self, "CVmenuForMailbox:isContextMenu:", box, context);
                        if (!menu) return menu;
                        MailboxesControllerAccountItems_CV::updateAccountItems(self, *menu, box);
                        updateDebugItems(self, menu, box);
                        return menu;
                    })
            .method("CVvalidateMenuItem:",
                    [](Controller* self, objc::Object* sender) {
                        // Three stages, in order: the plug-in's own actions are enabled, the
                        // account items answer for theirs, and the host decides the rest. For
                        // example, syncLabels: is not in kOwnActions, so validate answers it. A
                        // sender that is not a menu item goes straight to the host.
                        auto* item = dynamic_cast<appkit::MenuItem*>(sender);
                        if (item)
                            for (const char* action : kOwnActions)
                                if (item->action() == action) return true;
                        if (item)
                            if (auto enabled = MailboxesControllerAccountItems_CV::validate(*item, viewedMailbox()))
                                return *enabled;
                        return objc::send<bool>(self, "CVvalidateMenuItem:", sender);
                    })
            .method("removeKeywordFromPreferredList:",
                    [](Controller*, objc::Object*) {
                        // A vanished mailbox comes back as null, which the test below turns into
                        // no, so displayName() is reached with a real mailbox.
                        auto box = clickedMailbox();
                        if (!mailboxesControllerMenusAnswers(box, "isKeywordMailbox") || box->displayName().empty())
                            return;
                        KeywordManager::sharedInstance().removePreferredKeywordWithTitle(box->displayName());
                        // Runs after the removal, so the smart mailboxes are updated from the
                        // shortened list.
                        KeywordMailboxes::shared().updateKeywordSmartMailboxes();
                    })
            .method("removeProjectFromPreferredList:",
                    [](Controller*, objc::Object*) {
                        auto box = clickedMailbox();
                        if (!mailboxesControllerMenusAnswers(box, "isProjectMailbox") || box->displayName().empty())
                            return;
                        ProjectManager::sharedInstance().removePreferredProject(box->displayName());
                    })
            .method("recountMessages:",
                    [](Controller*, objc::Object*) {
                        // Recounts all mailboxes of the plug-in, not just the clicked one; without
                        // a count manager nothing happens.
                        if (auto manager = CVSharedCountManager()) manager->recountAllCorvaneMailboxes();
                    })
            .method("editTickleMailboxOptions:",
                    [](Controller* self, objc::Object*) { CVEditTickleMailboxOptions(self); })
            .method("tickleSheetDidEnd:returnCode:contextInfo:",
                    [](Controller* self, std::shared_ptr<appkit::Window> sheet, long code, objc::Object*) {
                        CVTickleSheetDidEnd(self, sheet, code);
                    })
            .method("cvClickedMailboxes",
                    [](Controller*) {
                        // Wraps the single clicked mailbox in a list, which is empty when the
                        // mailbox has gone.
                        auto box = clickedMailbox();
                        return box ? mail::MailboxList{box} : mail::MailboxList{};
                    })
            .classMethod("CViconForMailbox:size:style:",
                         [](objc::Class self, MailboxRef box, double size, int64_t style) {
                             return iconForMailbox(self, box, size, style);
                         })
            .protocol("MailboxesControllerMenus_CV", {"-CVvalidateMenuItem:"})
            .protocol("MailboxesControllerMenus_CV_10_9_MIN",
                      {"-CVmenuForMailbox:isContextMenu:", "+CViconForMailbox:size:style:"})
            .registerClass();
    }();
    return cls;
}

// Held through both install and uninstall, so the installed() test and the change that follows it
// cannot interleave with another thread's.
std::mutex gMailboxesControllerMenusInstallLock;
CVProviderInstallation gMailboxesControllerMenusInstallation;

}  // namespace

void CVInstallMailboxesControllerMenus() {
    std::lock_guard guard(gMailboxesControllerMenusInstallLock);
    // A second install is a no-op, which avoids applying the replacements twice.
    if (gMailboxesControllerMenusInstallation.installed()) return;
    gMailboxesControllerMenusInstallation.install(mailboxesControllerMenusProvider(),
                                                  CVclassFromName("MailboxesController"));
    mail::setIdleWaiter("mailbox debug logs", MailboxesControllerAccountItems_CV::waitForLogTexts);
}

void CVUninstallMailboxesControllerMenus() {
    std::lock_guard guard(gMailboxesControllerMenusInstallLock);
    gMailboxesControllerMenusInstallation.uninstall();
    // Puts an empty function under the name used at installation, in place of waitForLogTexts.
    mail::setIdleWaiter("mailbox debug logs", [] {});
}
