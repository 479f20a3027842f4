#pragma once
// IMAPConnection_CV: the plug-in's replacements on the host's IMAP connection.
//   -CV_writeData:dontLogBytesInRange:error:   traffic log (once authenticated; the marked range,
//                                              the LOGIN password, never reaches the text), then
//                                              the host's write
//   -CV_readLineIntoData:error:                the host's read, then the traffic log, the Gmail scan
//                                              (Gmail accounts: "GMailMsgIdNumber" and "GMailLabels"
//                                              in the thread's dictionary, the X-GM-MSGID item cut
//                                              out of the line the host parses) and the UIDPLUS test
//                                              mode ("mimicNoUIDPlus")
//   -CV_readBytesIntoData:desiredLength:error: the host's read, then the traffic log
//   -CVcapabilities                            the host's list, without UIDPLUS in the test mode
//                                              (a session begun before it was switched on too)
//   -CV_recordUntaggedResponse:...  (10.11 on) responses that answer the plug-in's own APPEND and
//                                              UID EXPUNGE (CVOwnCommandResponses.h)
//   added: cvLogReads, cvLogWrites, setCvLogTraffic:, setCvLogReads:, setCvLogWrites:
#include <cstdint>
#include <set>

#include "platform/runtime/Runtime.h"
#include "src/remotesync/CVOwnCommandResponses.h"

objc::Class CVIMAPConnectionHooksClass();

// Marks a command object as the plug-in's own APPEND or UID EXPUNGE (with the UIDs it expunges),
// so that the record hook treats the untagged responses that answer it.
void CVMarkOwnIMAPCommand(objc::Object* command, CVOwnCommand kind, std::set<uint32_t> uids = {});
CVOwnCommand CVOwnIMAPCommandKind(objc::Object* command);
