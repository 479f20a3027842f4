#pragma once
// The account facts and the small IMAP, POP and cache hooks of the remote tag sync, and the Gmail
// label command:
//   MFIMAPAccount_CV      CVlastKnownCapabilities (without UIDPLUS under "mimicNoUIDPlus"),
//                         cvIsGmailAccount, cvAllMailMailbox, cv_mailboxForName:,
//                         gmailReferenceMailboxName, gmailReferenceMailbox, supportsGMailLabels,
//                         supportsAnnotate, cvLogServerTraffic (settings "gmailReferenceMailboxName",
//                         "annotateAccounts", "traceAccountCommunication", "logForIMAPServers")
//   IMAPMessage_CV        isGMailIMAPmessage
//   IMAPUnselectCommand_CV  CLOSE on a Gmail account is not sent (answers YES) under "triggerBug717"
//   IMAPUIDCopyCommand_CV (10.12), IMAPCopyActionSyncOperation_CV   the host's, with a bug-690 log line
//   IMAPMessageWithCache_CV  the "X-Corvane" header of cached headers becomes the message's tags;
//                         inReplyToIDHeader, libraryID (0), description
//   MFPOPMessage_CV       the same for the downloaded data of a POP message; description
//   CVIMAPUIDStoreGMailLabelCommand   a runtime subclass of IMAPUIDCommand: "UID STORE <set>
//                         +X-GM-LABELS (<labels>)" (or "-")
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/Value.h"
#include "platform/runtime/Runtime.h"

std::vector<objc::Class> CVRemoteSyncHookProviders();
// Installs each provider on its host class through `install` and registers the label command.
void CVInstallRemoteSyncHooks(const std::function<void(objc::Class provider, const char* host)>& install);

// The tags of an "X-Corvane" header that arrived from a server (any sender can write one): nullopt
// for text that is not a JSON object; otherwise only the known tag keys whose values have the right
// type: keywords and project without control characters and at most 255 characters each, a note of
// at most 64 KB. What is dropped is logged.
std::optional<ns::Dictionary> CVTagsFromServerHeader(const std::string& value);

// One Gmail label as the label command writes it: an IMAP atom when every character is an atom
// character, else a quoted string with '\' and '"' escaped (after modified UTF-7); nullopt for a
// label holding CR, LF, NUL or another control character, which is never sent.
std::optional<std::string> CVGmailLabelArgument(const std::string& label);

// The label command's class (registered on first use).
objc::Class CVIMAPUIDStoreGMailLabelCommandClass();
