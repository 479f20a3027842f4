#pragma once
// The plug-in's menus in the host's menu bar: the product menu in the application menu, the
// "Corvane" item mirroring the tag menu, the panel toggle, tag columns and sort keys, the copy and
// paste items and the debug menu. The host's menus are found by item tags and action names, never
// by titles, so this works in every host language:
//   the menu at index 5: after the item tagged 147, else after the untargeted reapplySortingRules:;
//   tag 138 → 139: the column menu; tag 138 → 140: the sort menu;
//   focus:, copy:, paste: anchor the toggle and the copy/paste items.
// Items either target the principal object, which forwards their action to whatever responder
// takes it (so a tag command needs no window to exist), or carry no target and travel the
// responder chain to the front viewer.
//
// All of it runs on the main thread. `principal` is the principal object (the items' target and
// the submenus' delegate); the operations are also its runtime methods of the same selectors.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/appkit/Menu.h"
#include "platform/runtime/ClassBuilder.h"

// Tags of the tag menu's items that own submenus.
inline constexpr int64_t kCVKeywordsToAddTag = 5001;
inline constexpr int64_t kCVKeywordsToRemoveTag = 5002;
inline constexpr int64_t kCVProjectTag = 5004;
inline constexpr int64_t kCVPriorityTag = 5005;
// Modifier masks: Control+Command and Control+Option+Command.
inline constexpr uint64_t kCVControlCommand = 0x140000;
inline constexpr uint64_t kCVControlOptionCommand = 0x1C0000;

// The menu fields of the principal object: set once by the build, kept for the process.
struct CVMenuFields {
    std::shared_ptr<appkit::Menu> corvaneMenu;               // the tag menu, source of the menu-bar copy
    std::shared_ptr<objc::Object> contextualMenuController;  // the tag menu's owner and target
    std::shared_ptr<appkit::MenuItem> corvaneMenuItem;
    std::shared_ptr<appkit::MenuItem> togglePanelMenuItem;
    std::shared_ptr<appkit::MenuItem> copyTagsMenuItem;
    std::shared_ptr<appkit::MenuItem> pasteTagsMenuItem;
    std::shared_ptr<appkit::MenuItem> copyMessageUrlMenuItem;
};
CVMenuFields& CVPrincipalMenuFields();
void CVResetMenusForTesting();

// Adds the menu operations (and the forwarded actions) to the principal class's provider.
void CVAddMenuOperations(objc::ClassBuilder& provider);
// Observes the keyword and project list changes for the principal object and fills the
// "buildMenus" seam: the tag menu is loaded and the menu-bar menu built.
void CVInstallMenus(objc::Object* principal);

// The tag menu from the bundle's "CorvaneMessageViewerContextMenu.plist"; null when it does not load.
std::shared_ptr<appkit::Menu> CVLoadTagMenu();

// ---- Menu-bar menu ------------------------------------------------------------------------------
// `includeDebugMenu` is "YES" or "NO".
void setCorvaneMenuInMenuBarIncludingDebugMenu(objc::Object* principal, const std::string& includeDebugMenu);
void setTogglePanelMenuItemTitleToShow(bool show);

// ---- Keyword and project submenus, menu helpers -------------------------------------------------
void configureKeywordsSubMenu(const std::shared_ptr<appkit::Menu>& menu, uint64_t tag);
void configureProjectSubMenu(const std::shared_ptr<appkit::Menu>& menu);
void keywordListModified(objc::Object* principal);
void projectListModified(objc::Object* principal);
// The principal object's menu-delegate question, while a menu is tracked.
void CVMenuNeedsUpdate(objc::Object* principal, appkit::Menu* menu);
std::shared_ptr<appkit::MenuItem> insertMenuItemWithTitle(const std::string& title, const std::string& action,
                                                          const std::string& keyEquivalent,
                                                          const std::shared_ptr<appkit::Menu>& menu,
                                                          const std::string& anchorAction);
void CVaugmentMenu(const std::shared_ptr<appkit::Menu>& menu, const std::string& title, const std::string& action);
std::shared_ptr<appkit::MenuItem> menuItemWithTag(uint64_t tag, const std::shared_ptr<appkit::Menu>& menu);
std::shared_ptr<appkit::MenuItem> menuItemWithSelector(const std::string& action,
                                                       const std::shared_ptr<appkit::Menu>& menu);

// ---- Product menu and menu actions --------------------------------------------------------------
// Sends the action to the object the application would send it to, when that object takes it.
void corvaneForwardAction(objc::Object* principal, const std::string& action, objc::Object* sender);
bool CVValidateMenuItem(objc::Object* principal, const appkit::MenuItem& item);
void setupProductMenu(objc::Object* principal);
// The product menu (null before the first setupProductMenu).
std::shared_ptr<appkit::Menu> CVProductMenu(objc::Object* principal);
// Entries of the product menu in order: action name (or "-") and its title key.
struct CVProductMenuEntry {
    const char* action;
    const char* titleKey;
};
const std::vector<CVProductMenuEntry>& CVProductMenuEntries();
// The addresses the website and support commands open.
inline constexpr const char* kCVProductWebsiteURL = "https://www.quenbry.example/corvane/";
inline constexpr const char* kCVSupportWebsiteURL = "https://www.quenbry.example/support/";
// Debug command: asks for a library id and opens that message.
void openLibraryID(objc::Object* principal);
// The decimal library id a text names: digits only (surrounding spaces allowed), non-zero.
std::optional<uint64_t> CVLibraryIDFromText(const std::string& text);
