#pragma once
// Control commands of the host's composer:
//   compose {"to", "subject", "body", "from", "note"}   opens a composer for a new message (on the
//                                    first account, the library's "Drafts" and "Sent Messages" or
//                                    "Sent" mailboxes as its special mailboxes) and answers
//                                    {"outgoingMessage": n}, the number scripting reaches it by
//                                    ("outgoing message n")
//   compose toolbar <n> [click "<item>"]   the items of the composer's window toolbar (the
//                                    compose window's from 10.11, the document editor's before),
//                                    validated; or a person's click on one by identifier or label
//   save draft <n>                   saves the composer's draft on a worker thread as the release
//                                    does; answers {"draft": the stored draft's library id}
//   send <n>                         appends the message to the outbox, delivers the queue on a
//                                    delivery thread and answers {"sent": the Sent copy's library id}
namespace mailhost {

class HostLibrary;

void addComposeCommands(HostLibrary& library);

}  // namespace mailhost
