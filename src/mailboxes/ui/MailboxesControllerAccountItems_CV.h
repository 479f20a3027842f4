#pragma once
// The account and debug items of the host's mailbox context menus, on the mailboxes controller
// (added by MailboxesControllerMenus_CV's provider):
//   a Gmail account's menu gains "Sync <account> Labels" (syncLabels:) before the item that takes
//   the account on- or offline (else last); any other account's menu loses it. A mailbox with an
//   account gets "Corvane Debug: Log Account traffic" (logAccountCommunications:) before "Get
//   Account Info" (else last) when the host's menu lacks it, and loses it when the menu holds it.
//   Validation: syncLabels: names the account's reference or All Mail mailbox (a Gmail account's)
//   as the one to synchronise, else clears it; the traffic item is enabled only with Option held
//   and is on while the memory-only "traceAccountCommunication" names the mailbox's account.
// Actions: syncLabels: queues _syncLabels: on the host's worker thread ("SYNCHRONISING_LABELS",
// priority 13, cancellable), which from 10.11 fetches all the store's Gmail labels;
// logAccountCommunications: switches the trace of the clicked mailbox's account;
// logMessageCounts: and logSearch: build their texts on a background queue and show them in the
// front viewer's log sheet (CVMailboxMenuServices), logging them too. logSearch: also touches the
// message files of the messages it found, so the index reads them again.
#include <functional>
#include <memory>
#include <string>

#include "platform/appkit/Menu.h"
#include "platform/mail/MFMailbox.h"
#include "platform/runtime/ClassBuilder.h"

namespace MailboxesControllerAccountItems_CV {

// The two account items of a non-tag mailbox's menu, brought up to date.
void updateAccountItems(objc::Object* controller, appkit::Menu& menu, const mail::MailboxRef& mailbox);
// The validation of syncLabels: and logAccountCommunications: items; nullopt for other actions.
// `viewed` is the mailbox being viewed (the clicked one where the host names none).
std::optional<bool> validate(appkit::MenuItem& item, const mail::MailboxRef& viewed);
// The actions; `clicked` answers the mailbox the menu was opened on (null when gone).
void addActions(objc::ClassBuilder& provider, std::function<mail::MailboxRef()> clicked);

// The texts of the two log actions (built off the main thread).
std::string messageCountsText(const mail::MailboxList& mailboxes);
std::string searchText(const mail::MailboxRef& mailbox);
// Returns once the texts asked for so far are built and on their way to the main thread (the
// host's idle waits for it).
void waitForLogTexts();

}  // namespace MailboxesControllerAccountItems_CV
