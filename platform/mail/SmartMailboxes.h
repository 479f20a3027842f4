#pragma once
// The host's smart mailboxes as the mailboxes controller keeps them: a list of smart mailboxes and
// smart-mailbox folders (a folder holds smart mailboxes), read from and written to the host's own
// file "MailData/SyncedSmartMailboxes.plist" of the library's mail folder (an array of the
// mailboxes' dictionary forms). Methods of the runtime classes, so a plug-in replacement reaches
// every caller:
// On "MailboxesController":
//   -_readSmartMailboxesFromDisk     the file's array (the defaults when there is no file or it is
//                                    not an array), through the method below, becomes the list
//   -_writeSmartMailboxesToDisk      the list's dictionary forms (without "MailboxUserInfo"),
//                                    written atomically
//   -_smartMailboxesFromDictionaryRepresentations:andMergeOldUserInfoFromMailboxes:
//                                    (ns::Array, MailboxList) → MailboxList   new mailboxes of the
//                                    forms; a form without "MailboxID" or with a criterion that does
//                                    not read is left out; the user info of an old mailbox with the
//                                    same id is kept
//   -_loadDefaultSmartMailboxes → ns::Array   the forms of a new host: none
//   -smartMailboxWithIdentifier: (std::string) → MailboxRef   by uuid, folders' children included
//   -_removeLocalProperties:fromSmartMailboxes: / -_addLocalProperties:toSmartMailboxes:
//                                    (ns::Dictionary by "MailboxID", ns::Array) → ns::Array   the
//                                    forms without / with the local keys ("MailboxUnreadCount")
//   -smartMailboxesPathForFile: (name) → "<mail folder>/MailData/<name>"
// "MFPersistenceManager": +mailDataSupportDirectory → "<mail folder>/MailData".
// On "MFMailbox": -children / -setChildren: (MailboxList) a folder's smart mailboxes;
//   -isSmartMailboxFolder; the dictionary form of a smart mailbox adds "MailboxCriteria",
//   "MailboxAllCriteriaMustBeSatisfied", and for a folder "IsSmartMailboxFolder" and
//   "MailboxChildren".
#include <string>

#include "platform/mail/MFMailbox.h"

namespace mail {

namespace SmartMailboxes {

void registerMethods();  // registerMailboxClasses() calls it

// "<mail folder>/MailData/SyncedSmartMailboxes.plist" ("" without a mail folder).
std::string filePath();

// A new smart mailbox whose criterion is the given criterion beside the "not in junk" and "not in
// trash" leaves (all must be satisfied), with a new uuid.
MailboxRef makeSmartMailbox(const std::string& name, const CriterionRef& userCriterion);
// A new, empty smart-mailbox folder.
MailboxRef makeFolder(const std::string& name);

// The user's criterion of a smart mailbox made above (its first criterion), or null.
CriterionRef userCriterion(const MailboxRef& mailbox);

}  // namespace SmartMailboxes

}  // namespace mail
