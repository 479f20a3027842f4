#pragma once
// Moves and copies between folders of an Exchange account reach the server as the host's own do:
// one MoveItem or CopyItem request for the items, whose answer gives each moved item or copy its new
// id; the library copies take those ids, so what is later sent about them reaches the items. Main
// thread only.
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/mail/MFLibraryMessageWriter.h"

namespace mailhost {

class HostLibrary;
struct Mailbox;

// Whether the library mailbox belongs to an Exchange account.
bool isExchangeMailbox(const Mailbox& box);

// Why a move or copy of the messages into the Exchange mailbox is refused before anything changes
// (an original is an item of another Exchange account); nullopt when it may go.
std::optional<std::string> exchangeTransferRefusal(HostLibrary& library, const mail::MessageList& messages,
                                                   const Mailbox& target);

// Moves (or copies) on the server the originals of the written pairs (new copy, original) that
// are items of the target's account, and gives each new copy the id the server answered; the
// library journal's entry notes the server's part (HostLibrary::noteExchangeWork). Pairs
// whose item the server refused are taken out of `pairs` into *refused, with the server's reason
// in *why; pairs whose original is not an item of the account stay as they are. False with *why
// when no answer came (nothing was recorded then).
bool transferOnExchangeServer(HostLibrary& library, const Mailbox& target, bool move, int64_t entry,
                              mail::MessagePairs& pairs, mail::MessagePairs* refused, std::string* why);

// Of the item ids, those the server of the Exchange mailbox (url) says it does not have (one
// GetItem); nullopt without a readable answer.
std::optional<std::set<std::string>> exchangeItemsGone(const std::string& url, const std::vector<std::string>& items);
// The item ids of the Exchange folder of the mailbox (url); nullopt without a readable answer.
std::optional<std::vector<std::string>> exchangeFolderItems(const std::string& url);

}  // namespace mailhost
