#pragma once
// Moves and copies between folders of an Exchange account reach the server as the host's own do:
// one MoveItem or CopyItem request for the items, whose answer gives each moved item or copy its new
// id; the library copies take those ids, so what is later sent about them reaches the items. Main
// thread only.
#include <string>

#include "platform/mail/MFLibraryMessageWriter.h"

namespace mailhost {

class HostLibrary;
struct Mailbox;

// Whether the library mailbox belongs to an Exchange account.
bool isExchangeMailbox(const Mailbox& box);

// Moves (or copies) on the server the originals of the written pairs (new copy, original) that
// are items of the target's account, and gives each new copy the id the server answered. Pairs
// whose item the server refused are taken out of `pairs` into *refused, with the server's reason
// in *why; pairs whose original is not an item of the account stay as they are. False with *why
// when no answer came (nothing was recorded then).
bool transferOnExchangeServer(HostLibrary& library, const Mailbox& target, bool move, mail::MessagePairs& pairs,
                              mail::MessagePairs* refused, std::string* why);

}  // namespace mailhost
