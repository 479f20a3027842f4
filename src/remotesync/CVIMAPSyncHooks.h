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
//   IMAPMailboxSyncTask_CV         -CV_nextNetworkPriorityAndOperation:reservedNetworkPriority:
//                                  the store's appended UIDs leave the UIDs needing skeletons, its
//                                  obsoleted ones (10.12 on) the UIDs to delete, when all of them
//                                  are there
// All from 10.11 on but the fetch result's, which is there from 10.9.
#include <functional>

#include "platform/runtime/Runtime.h"

inline constexpr const char* kCVFetchGmailDataThreadFlag = "fetchGMailData";
inline constexpr const char* kCVFetchCorvaneHeadersThreadFlag = "fetchCorvaneHeaders";

// Installs the providers above with `install` (provider, host class name).
void CVInstallIMAPSyncHooks(const std::function<void(objc::Class provider, const char* host)>& install);
