#pragma once
// The Gmail mailboxes the tag database's daily Gmail-id fetch asks (its gmailMailboxes service,
// installed with the mail hooks): the mailboxes of every active Gmail account, each with the
// server UID of each of its library messages, read from the host's library database inside its
// block executor, and a fetch that hands a library id → UID table to the store of the mailbox the
// host finds by its URL (when that store fetches Gmail ids).
#include <vector>

#include "src/database/CVDatabaseServices.h"

std::vector<CVDBMaintenance::GmailMailbox> MFLibrary_CVGmailMailboxes();
