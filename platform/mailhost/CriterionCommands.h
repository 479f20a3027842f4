#pragma once
// Tag criteria and mailboxes over the control socket:
//   tag query <criterion JSON>    the library row ids of one tag leaf (the plug-in's tag database
//                                 query); [] where no row matches
//   mailboxes                     (extends the library's list) each mailbox with its persistent id,
//                                 tag type and address, then the plug-in's tag mailboxes on show
//   mailbox "<id>"                a mailbox by persistent id or tag address: its tag type,
//                                 fullPath, hasCorvaneCriteria and user info
//   set user info "<key>" of mailbox "<id>" to <JSON>   sets one user-info value and saves it
//                                 (the other "set" forms go to the handler registered before)
//   search <criterion JSON> [log] the messages (id, subject) the library's search finds, and with
//                                 log the set evaluation's lines
//   smart mailbox add "<name>" [in "<folder>"] <criterion JSON>   a new smart mailbox (in that
//                                 smart-mailbox folder, made when missing) of the criterion beside
//                                 "not in junk" and "not in trash"; written to the host's file
//   smart mailbox remove "<id>"   removes one (by its id, folders searched too); written
//   smart mailboxes               the list: id, name, url, the user's criterion or a folder's mailboxes
//   rule add <rule JSON>          a rule of the host's form (its "Criteria" must read; a new
//                                 "RuleId" when it has none, active unless it says otherwise)
//   rules                         the rules in use
//   rule remove "<RuleId>" / rule active "<RuleId>" true|false
//                                 each change writes the rules as the host does
// The plug-in's parts are reached by selector; without them the commands say so.
#include <optional>
#include <string>

#include "platform/mail/MFMailbox.h"

namespace mailhost {

// The smart mailbox (folders searched too) of exactly that name, or null.
mail::MailboxRef smartMailboxNamed(const std::string& name);
// The plug-in's mailbox at a persistent id or tag address ("CVKeyword://Work"), or null (no plug-in,
// no such mailbox). A keyword or project address asked for just after a start, before the plug-in's
// keyword and project lists have had their first load, waits for that load (a few seconds at most,
// the main run loop turning) rather than answering that there is no such mailbox.
mail::MailboxRef pluginMailboxAt(const std::string& address);
// Gives the smart mailbox of that uuid the name and user criterion, judged as "smart mailbox add"
// judges a new one, and writes the host's file: nullopt when done, else why not (nothing changed).
std::optional<std::string> changeSmartMailbox(const std::string& id, const std::string& name,
                                              const mail::CriterionRef& criterion);

// After addLibraryListCommands ("mailboxes") and addScriptingCommands ("set").
void addCriterionCommands();

}  // namespace mailhost
