#pragma once
// The Gmail road of the library IMAP store (methods added to MFLibraryIMAPStore_CV): keywords reach
// a Gmail server as labels, and the server's labels and Gmail ids come back into the records.
//   -_updateGmailMessages:            the store's queue, one message after another, on the store's
//                                     mailbox worker; a write leaves the queue (flag 4 cleared,
//                                     record dropped) only when the label fetch and every label
//                                     command succeeded, otherwise an attempt is counted
//   -_saveGmailLabelsForMessage:usingServerInterface:   → YES when all of it succeeded
//   -_saveGmailLabelDetail:usingServerInteface:         the labels of a freshly appended copy
//   -cvGmailLabel                     the label the store's own mailbox stands for, or nullopt
//   -fetchGmailLabelsSinceModSeq:     UID FETCH 1:* of labels, ids, UIDs and mod-sequences
//                                     (CHANGEDSINCE), merged into the records and the label table
//   -queueMessagesForFetchingGmailID:, -fetchGmailIDForQueuedMessages,
//   -fetchGmailIDForMessages:, -fetchGmailIDForLibraryUidDictionary:   Gmail ids of records
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/runtime/ClassBuilder.h"

class CorvaneData;

// The label a mailbox path (account-relative) stands for: the system mailboxes give two
// backslashes and their system word, other "[Gmail]/" or "[Google Mail]/" folders none, any other
// path itself as written.
std::optional<std::string> CVGmailLabelForMailboxPath(const std::string& path);

struct CVGmailLabelChanges {
    std::vector<std::string> toAdd;
    std::vector<std::string> toRemove;
};

// What a queued write sends: the keywords that are known, unmuted labels are wanted; labels the
// server has (when it answered with labels) and that are not wanted go, but only labels the
// vocabulary knows (`known`), so a label it has not learnt yet stays. The mailbox's own label is
// never added, and is removed when it is not a system label and not wanted.
CVGmailLabelChanges CVGmailLabelChangesForQueuedWrite(const std::vector<std::string>& keywords,
                                                      const std::optional<std::vector<std::string>>& serverLabels,
                                                      const std::vector<std::string>& known,
                                                      const std::vector<std::string>& muted,
                                                      const std::optional<std::string>& mailboxLabel);
// The same for the labels of a copy just appended to (or copied into) the mailbox whose label is
// `mailboxLabel`. Labels go only when the record's labels are newer than the server's (a change of
// its own was waiting): otherwise a label the record lacks was set by another client. The
// mailbox's own label and system labels never go: the copy was put there.
CVGmailLabelChanges CVGmailLabelChangesForAppendedCopy(const std::vector<std::string>& labels,
                                                       const std::optional<std::vector<std::string>>& serverLabels,
                                                       const std::vector<std::string>& known,
                                                       const std::vector<std::string>& muted,
                                                       const std::optional<std::string>& mailboxLabel,
                                                       bool newerThanServer);

// Loads the tag records of the Gmail ids (decimal texts) and waits until the load has run.
void CVLoadTagsForGmailIdsAndWait(const std::vector<std::string>& gmailIDs);
// The library ids (decimal texts) whose server writes wait in a pending-write record.
std::set<std::string> CVWaitingServerWriteIDs();
// A record takes the server's labels (stripped of system and muted labels). While a write of its
// own waits for the server (internal flag 4, or its pending-write record among `waiting`) they are
// only added: a label the server does not list yet is the record's own, sent later. Otherwise they
// replace the record's labels and flag 4 is cleared. The debug lines begin with `adding` or
// `setting`. Answers whether a write was waiting.
bool CVMergeServerGmailLabels(CorvaneData& record, const std::vector<std::string>& labels,
                              const std::set<std::string>& waiting, const char* adding, const char* setting);

void CVAddGmailLabelMethods(objc::ClassBuilder& provider);
