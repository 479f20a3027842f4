#pragma once
// CriterionView_CV: tag criteria in the rows of the host's criterion editor (host class
// "CriterionView"). A row's type menu gets the tag entries (rules: entry code 601, smart mailboxes:
// 652), a tag type swaps in the owner's view for it, the view is filled from a criterion and the
// criterion is completed from it; keyword and project value menus offer another value through the
// dialogs seam. A row being freed (dealloc) first stops watching its pop-ups. Main thread.
#include <memory>

#include "platform/runtime/Runtime.h"

class CVCriteriaItemsOwner;

// The row's owner, made (and the interface file read once per row class) on first use.
std::shared_ptr<CVCriteriaItemsOwner> CVCriteriaItemsOf(objc::Object* row);

// Installs the replacements on "CriterionView"; the uninstall puts the host's methods back.
void CVInstallCriterionRows();
void CVUninstallCriterionRows();
