#pragma once
// The tag menu in the message list's context menu, its keyword and project submenus, the submenu
// items' actions and the viewer's menu validation.
//
// Methods of the host's viewer:
//   CV_setupUIAndOrderFront:andMakeKey: (bool, bool)  replaces the host's set-up: after it, the tag
//                         items go into the list's context menu once per viewer and the tag
//                         columns into the header's menu
//   CVtableHeaderViewGetDefaultMenu: (ObjectRef view) → MenuRef  (up to 10.11) the host's header
//                         menu with the tag-column items
//   cvAugmentHeaderMenuWithTagColumn:andToggleAction: (string title, string action)
//   toggleProjectColumn:, toggleKeywordColumn:, toggleDueDateColumn:, togglePriorityColumn:,
//   toggleCorvaneColumn: (sender ignored)  in the rich list the field's identifier is added to or
//                         taken out of the setting "messageListAttributes" and the list reloads; in
//                         the classic list (and always for the tag-icon column 24) the table
//                         manager's column is shown or hidden (setColumn:toVisible:)
//   configureAddKeywordsSubMenu:withKeywords: (MenuRef, vector<string> titles)
//   configureRemoveKeywordMenu: (MenuRef)   the targets' keywords, rebuilt each time it opens
//   configureProjectSubMenu:withItems: (MenuRef, ns::Array of project dictionaries)
//   keywordListModified:, projectListModified: (ns::Value)
//   CV_registerForApplicationNotifications, CV_unregisterForApplicationNotifications  after the
//                         host's: start or stop observing the keyword and project lists (the
//                         observers also end with the viewer)
//   corvaneSubMenuItemAction:, removeKeywordMenuItemAction:, cvSetProjectMenuAction:,
//   cvSetKeywordMenuAction:, cvSetImportanceMenuAction: (sender: the menu item)
//   CVvalidateMenuItem: (menu item) → bool  replaces the host's validateMenuItem:
//   dumpMenu: (MenuRef)     writes the menu tree to the system log
#include <memory>
#include <string>
#include <vector>

#include "platform/appkit/Menu.h"
#include "platform/foundation/Value.h"
#include "platform/runtime/ClassBuilder.h"

namespace objc {
class Object;
}

void CVConfigureAddKeywordsSubMenu(const std::shared_ptr<appkit::Menu>& menu, std::vector<std::string> titles);
void CVConfigureRemoveKeywordMenu(objc::Object* viewer, const std::shared_ptr<appkit::Menu>& menu);
void CVConfigureProjectSubMenu(const std::shared_ptr<appkit::Menu>& menu, const ns::Array& projects);
// Puts the tag items into the list's context menu (once: a menu that has the add-keyword item keeps
// what it has).
void CVAddTagItemsToListMenu(objc::Object* viewer);
// Adds the five tag-column items (Project, Keyword, Due Date, Priority, Corvane, each toggling its
// column) to the list header's menu: into its first section, each before the first title that
// compares greater; a title already there is left alone. The header's menu is the viewer's
// tableHeaderMenu up to 10.11, the table manager's defaultMenuForTableHeaderView: from 10.12.
void CVAddTagColumnsToHeaderMenu(objc::Object* viewer);
bool CVValidateViewerMenuItem(objc::Object* viewer, appkit::MenuItem& item);

void CVAddMenuMethods(objc::ClassBuilder& provider);
