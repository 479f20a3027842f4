#pragma once
// Control commands that write messages anew into another mailbox of the library:
//   move message <id> [<id> …] to "<mailbox>"   new copies written (the host's bulk writer or
//                                                insert method), then the old rows and files removed
//   copy message <id> [<id> …] to "<mailbox>"   the same, keeping the old messages
//   drop message <id> [<id> …] on "<mailbox>" [copy]   a drag onto a mailbox (a library mailbox by
//                                                name, or a tag mailbox by its address) through
//                                                the viewer's transfer: a move, or with "copy" a copy
// All run on the library's worker thread and answer, when the work has ended, the new library
// ids in the order given. A move or copy into a local mailbox leaves the main thread to other
// messages' sets, gets, moves and copies meanwhile; every other line waits for it. An unknown mailbox or message id is refused before anything changes; a
// message that could not be written keeps its old row and file and fails the command.
#include <string>
#include <vector>

#include "platform/mail/MessageRouting.h"

namespace mailhost {

class HostLibrary;

void addMoveCopyCommands(HostLibrary& library);

// Carries out what the rules of a routing asked (after the routing, and what plug-ins do after it,
// has ended): copies and moves in order into the named mailboxes, deletions into the trash of the
// message's account (or, without one, the message marked deleted). Answers why any failed.
std::vector<std::string> deliverRoutedMessages(const mail::RoutingOutcome& outcome);

}  // namespace mailhost
