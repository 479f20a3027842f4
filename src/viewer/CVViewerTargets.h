#pragma once
// Which messages a viewer command applies to, and the viewer's transfer onto tag mailboxes.
//
//   cvActionMessagesForAction: (ObjectRef sender) → MessageList
//       before 10.10 the selection; 10.10 and 10.11 the table manager's actionMessagesForAction:;
//       from 10.12 the clicked row when it lies outside the selection, else the selected rows, each
//       conversation as its members in display order, in list order (duplicates kept)
//   CVtransferMessages:toMailbox:deleteOriginals:allowUndo:isDeleteOperation:isArchiveOperation:
//       replaces the host's transfer: onto a keyword mailbox each message gets the keyword, onto a
//       project mailbox the project, and nothing moves (YES); any other transfer is the host's, and
//       the messages' pending server writes are dropped only when a move or delete succeeded
//   searchForCorvaneProject: (string) puts a project token into the viewer's toolbar search field
//       (the "Search" item, made visible first); the typed text goes; no search item: nothing
//   searchForCorvaneKeyword: (string) puts a keyword token there the same way, then (field or not)
//       scopes the mail bar to all mailboxes on the next run-loop turn and brings the window front
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/mail/MCMessage.h"
#include "platform/mail/MFMailbox.h"
#include "platform/runtime/ClassBuilder.h"

namespace objc {
class Object;
}

// The host viewer's answers, each empty when it does not answer.
mail::MessageList CVSelectedMessages(objc::Object* viewer);
std::shared_ptr<objc::Object> CVTableManagerOf(objc::Object* viewer);
// The list object of a table manager: the content controller from 10.12, the mall before.
std::shared_ptr<objc::Object> CVMessageListControllerOf(const std::shared_ptr<objc::Object>& manager);

mail::MessageList CVActionMessagesForAction(objc::Object* viewer, objc::Object* sender);
// The targets of a viewer command: the action's messages widened to the list's hidden duplicate
// copies of them; the selection when the list gives none.
mail::MessageList CVTargetMessages(objc::Object* viewer);

bool CVTransferMessages(objc::Object* viewer, const mail::MessageList& messages, const mail::MailboxRef& mailbox,
                        bool deleteOriginals, bool allowUndo, bool isDelete, bool isArchive);

// The search field of the viewer's toolbar ("Search" item, made visible first); null when none.
std::shared_ptr<objc::Object> CVViewerSearchField(objc::Object* viewer);
// Puts the token made for the field's genius into the viewer's search field, after emptying the
// typed text; false (nothing done) without a search item. The keyword search uses it too.
bool CVPutSearchToken(
    objc::Object* viewer,
    const std::function<std::shared_ptr<objc::Object>(const std::shared_ptr<objc::Object>& genius)>& makeToken);
inline constexpr int64_t kCVKeywordSearchTokenScope = 10;
inline constexpr int64_t kCVProjectSearchTokenScope = 8;
void CVSearchForProject(objc::Object* viewer, const std::string& project);
void CVSearchForKeyword(objc::Object* viewer, const std::string& keyword);

void CVAddTargetMethods(objc::ClassBuilder& provider);
