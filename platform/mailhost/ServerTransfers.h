#pragma once
// Moves and copies into a mailbox of a server (IMAP) account reach the server through the
// mailbox's store, as the host's own transfers do: the messages are handed to the store's append
// (-_doAppend:fromStore:error: up to 10.11, -_appendToServerWithContext:error: later) in one append
// context, so a plug-in that replaces the append sees each transfer. The library copies then carry
// the UIDs of their server copies; a move also removes the originals' server copies (flagged
// \Deleted, then UID EXPUNGE where the server has UIDPLUS). Main thread only.
#include <string>

#include "platform/mail/MFLibraryMessageWriter.h"

namespace mailhost {

class HostLibrary;
struct Mailbox;

// Whether the library mailbox belongs to an IMAP account with a server.
bool isServerMailbox(const Mailbox& box);

// Appends the originals of the written pairs (new copy, original) to the server of `target`, and
// gives each new copy its server UID. False with *why when the append failed: the store takes back
// what it appended before the failure; the pairs whose server copies it could not take back go to
// *stayed, their new copies given their UIDs (they are in the target now, on the server).
bool appendTransferToServer(HostLibrary& library, const Mailbox& target, const mail::MessagePairs& pairs,
                            std::string* why, mail::MessagePairs* stayed = nullptr);

// After a move into a server mailbox: the originals' own server copies go (those in mailboxes of
// server accounts that know their UID). Failures are logged; the library is not touched.
void removeMovedServerCopies(HostLibrary& library, const mail::MessageList& originals);

}  // namespace mailhost
