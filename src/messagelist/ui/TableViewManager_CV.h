#pragma once
// The tag columns of the host's classic message list: five columns (project 25, keywords 21, due
// date 22, priority 23, tag icon 24) added to the host's table manager at every column set-up,
// sized, given their header icon, answered as visible when the table shows them, merged into the
// host's per-mailbox column settings, and filled with lozenge strings; a message whose note stands
// for its subject shows "📔 " and the note in italic.
//
// Replacements (prefix "CV" reaches the host's own method):
//   TableViewManager        _setupColumnsForTableView, _setupTableColumnWidths, isColumnVisible:,
//                           tableView:objectValueForTableColumn:row:,
//                           tableView:willDisplayCell:forTableColumn:row:,
//                           _isColumnVisibleInSettings:, numberOfRowsInTableView:
//   MailTableView           reloadData, reloadDataForRowIndexes:columnIndexes:
//   MessageListColumnManager _settingForColumn:forKey:forMailboxes:,
//                           _visibleTableColumnSettingsForMailboxes:…:tableView:
// Added: TableViewManager cvMessageListController → ObjectRef (the mall before 10.12, the content
// controller from 10.12) and cvMessageForRow: (int64) → MessageRef; MailTableView cvCachedFontSize
// → double and cvColorMessageUsingTags → bool (both as cached at the last reload).
#include <cstdint>
#include <memory>

#include "platform/mail/MCMessage.h"

namespace objc {
class Object;
}

void CVInstallMessageListHooks();
void CVUninstallMessageListHooks();

// The message shown in a row of the table manager's list; null for none.
mail::MessageRef CVMessageForRow(objc::Object* tableViewManager, int64_t row);
