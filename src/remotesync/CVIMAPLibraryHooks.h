#pragma once
// Keeping the host in step with a re-appended message's new UID:
//   +[MFIMAPLibraryInterface_CV cvUpdateUid:forMessage:] (uint32_t, MessageRef) → bool
//        in one writer block of the host library: "imap_messages" of the message gets the new UID
//        and, when the message has a descendant copy (_cvDescendentLibraryId), the copy's
//        "imap_copy_action_messages" rows get it as source UID; values are bound, never pasted. A
//        failed step is logged ("error updating imap_messages") and both are undone; the descendant
//        id is cleared once both are written.
//   +[MFIMAPLibraryInterface_CV cvUpdateUids:forMessages:] (vector<uint32_t>, MessageList)
//        → vector<bool> the same for a whole re-append batch in ONE writer block (one transaction,
//        one flush), each message's rows under a savepoint of their own; one result per message
//   +[MFIMAPLibraryInterface_CV CVcompactMailbox:] (10.12 on) a Gmail account's mailbox is never
//        compacted; any other goes to the host's compaction
//   -[IMAPTaskManager_CV cvUpdatePendingTasksFromUid:toUid:] (uint32_t, uint32_t)
//        in the "networkPriority" list's local action tasks: copy actions' destinations and
//        flag-change actions' UIDs move from the old UID to the new one (whole collections set back)
//   -[IMAPTaskManager_CV CVconnectToServer] (10.11 on) the host's connect, off the main thread:
//        called there directly; on the main thread run on a background thread while the main run
//        loop turns (0.2 s at a time, then a wait of up to 0.1 s). A connect asked for while the
//        main thread already waits for one waits without turning the run loop again.
#include "platform/runtime/Runtime.h"

objc::Class CVIMAPLibraryInterfaceHooksClass();
objc::Class CVIMAPTaskManagerHooksClass();
