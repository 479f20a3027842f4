#pragma once
// Moves and copies into a mailbox of a server (IMAP) account reach the server through the
// mailbox's store, as the host's own transfers do: the messages are handed to the store's append
// (-_doAppend:fromStore:error: up to 10.11, -_appendToServerWithContext:error: later) in one append
// context, so a plug-in that replaces the append sees each transfer; the host's own append lets the
// server copy a message of the same server (UID COPY). The library copies then carry the UIDs of
// their server copies; a move also removes the originals' server copies (flagged \Deleted, then
// UID EXPUNGE where the server has UIDPLUS), once the library's originals are gone (a copy and a
// later delete rather than UID MOVE: until the library's originals go, the journal can still undo
// the move by removing the copies, and the originals keep the UIDs the library knows them by);
// the journal notes the server's part, so a kill at any step is finished or undone on the server
// as in the library. Main thread only.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/mail/MFLibraryMessageWriter.h"

namespace mailhost {

class HostLibrary;
struct Mailbox;

// Whether the library mailbox belongs to an IMAP account with a server.
bool isServerMailbox(const Mailbox& box);

// Appends the originals of the written pairs (new copy, original) to the server of `target`, and
// gives each new copy its server UID. False with *why when the append failed (nothing was
// recorded then; the server may hold part of the copies).
bool appendTransferToServer(HostLibrary& library, const Mailbox& target, const mail::MessagePairs& pairs,
                            std::string* why);

// Notes the server's part of a transfer in the library's journal before anything goes to the
// server (HostLibrary::ServerWork): the target's UIDVALIDITY and UIDNEXT as the server says now, and
// each original's server copy. nullopt with *why when the server cannot be asked or the note not
// written (nothing has been sent then).
std::optional<int64_t> beginServerTransfer(HostLibrary& library, const Mailbox& target, bool move, int64_t entry,
                                           const mail::MessagePairs& pairs, std::string* why);

// The server work to finish or undo (of one account, or all): a move's originals' server copies
// removed, or the copies of a transfer that was undone removed from its target; only messages that
// still carry the noted header fields go. Each piece done leaves the journal; one the server does
// not let be done stays for the next try. Answers a line per piece for the log, and in *pending
// whether any stays.
// `only`: that piece alone (its row id), 0: every piece.
std::vector<std::string> settleServerWork(HostLibrary& library, const std::string& account = "",
                                          bool* pending = nullptr, int64_t only = 0);

// The header fields of a message (its bytes, or a fetch of those fields) that tell its server
// copies apart, unfolded: Message-ID, Date, From, To and Subject.
std::string identityKeyOfMessage(const std::string& bytes);

}  // namespace mailhost
