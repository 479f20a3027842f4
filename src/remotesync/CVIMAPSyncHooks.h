#pragma once
// The plug-in's points in the host's mailbox sync (platform/mail/imap/IMAPSync.h), so the fetches
// the host sends anyway carry what the plug-in needs, and its own copies stay out of the sync:
//   IMAPSyncSkeletonsOperation_CV  -CVmain: thread flags "fetchCorvaneHeaders" (and
//                                  "fetchGMailData" when the task's -isGmail) around the host's
//                                  main, then the thread's queued tag saves run
//   IMAPFetchCommand_CV            -CVaddDataItem: an item only once; during a Gmail sync the
//                                  Gmail id and labels items come along, once per command
//                                  (-hasCorvaneGmailDataItems marks it)
//   IMAPFetchDataItem_CV           +gmailMsgIdDataItem: the one "X-GM-MSGID" item
//   IMAPFetchBodyDataItem_CV       -CVinitWithHeaderFieldNames: "x-corvane" joins a header fetch
//                                  made while "fetchCorvaneHeaders" is set (once)
//   IMAPUidFetchResult_CV          -CVinitWithConnection: the Gmail values the read hook left on
//                                  the thread move onto the result (-_CVGMailLabels, -_CVGMailMsgId)
//   IMAPSyncUIDsFlagsAndLabelsOperation_CV  -CVmain: "fetchGMailData" on a Gmail task around the
//                                  host's main; -CVhandleResponse:forCommand: the host is not
//                                  asked for the Gmail id item, nor for labels an answer lacks
//   IMAPMailboxSyncTask_CV         -CV_nextNetworkPriorityAndOperation:reservedNetworkPriority:
//                                  the store's appended UIDs leave the UIDs needing skeletons, its
//                                  obsoleted ones (10.12 on) the UIDs to delete, when all of them
//                                  are there;
//                                  -CVsyncSkeletonsOperationFinished:…: on Gmail the results' ids
//                                  and labels wait on the thread ("gmailLabelInfoByUid", while the
//                                  host makes the new messages), their records loaded first;
//                                  -CVsyncUIDsOperationFinished:…: on Gmail the records of each id
//                                  take the server's labels (only added while a write waits)
//   IMAPMessage_CV (added to the remote sync's provider by CVAddIMAPMessageSyncMethods)
//                                  -CVinitWithFlags:size:uid: a new Gmail message takes its id and
//                                  labels, merged with the other records of its id
// All from 10.11 on but the fetch result's, which is there from 10.9, and the new message's (every
// release; before 10.11 it only logs).
#include <functional>

#include "platform/runtime/ClassBuilder.h"
#include "platform/runtime/Runtime.h"

inline constexpr const char* kCVFetchGmailDataThreadFlag = "fetchGMailData";
inline constexpr const char* kCVFetchCorvaneHeadersThreadFlag = "fetchCorvaneHeaders";

// Adds the new-message hook to the IMAPMessage_CV provider as it is built.
void CVAddIMAPMessageSyncMethods(objc::ClassBuilder& provider);

// Installs the providers above with `install` (provider, host class name).
void CVInstallIMAPSyncHooks(const std::function<void(objc::Class provider, const char* host)>& install);
