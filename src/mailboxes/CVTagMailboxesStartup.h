#pragma once
// The start-up of tag criteria and tag mailboxes: installs the criterion and mailbox extensions
// and fills what the host library hooks use of them (the tag mailbox questions of
// CVSmartMailboxServices, the criterion reducers of CVCriterionServices). The uninstall puts both
// tables back as they were and takes the extensions out.
void CVInstallTagCriteriaAndMailboxes();
void CVUninstallTagCriteriaAndMailboxes();
