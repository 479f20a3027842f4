#pragma once
// Identifiers, descriptions and data access added to the host's "MCMessage" on every release.
// Each hides the host's release-specific method names and chooses by CV_OSVersion():
//   descriptionWithDetails: (int64 mask)  one-line description; replaces the first, shorter form
//   descriptionWithMailBoxAndTagCount      "LibraryMessage: %p, id: …, uid: …, subj: …, tagsCount: …, Mailbox: …"
//   corvaneUniqueID                        "GM<gmail id>" or the host's messageID; kept once made
//   messageCountIdentifier                 the Message-ID digest, else messageID, else the address
//   _CV_URLString / messageUrl             URL (10.8) or URLString
//   _CVmessageInfoDictionary               subject, sender, message-url, gmailMessage, date
//   set_cvDescendentLibraryId: / _cvDescendentLibraryId   library id of the message's new copy
//   cvMessageDataIncludingFromSpace:, cvHeaderData, cvHeaders, cvHeadersIfAvailable
#include <cstdint>
#include <memory>
#include <string>

#include "platform/foundation/Value.h"
#include "platform/mail/MCMessage.h"
#include "platform/mail/MCMessageHeaders.h"

// Installs the methods on "MCMessage" (once per process).
void CVInstallMessageIdentifiers();

namespace CVMessageIdentifiers {
std::string descriptionWithDetails(const mail::MessageRef& message, int64_t mask);
std::string corvaneUniqueID(const mail::MessageRef& message);
std::string messageCountIdentifier(const mail::MessageRef& message);
ns::Dictionary messageInfoDictionary(const mail::MessageRef& message);
void setDescendentLibraryId(const mail::MessageRef& message, uint64_t libraryID);
uint64_t descendentLibraryId(const mail::MessageRef& message);
std::string messageData(const mail::MessageRef& message, bool includingFromSpace);
std::string headerData(const mail::MessageRef& message);
std::shared_ptr<mail::MCMessageHeaders> headers(const mail::MessageRef& message);
std::shared_ptr<mail::MCMessageHeaders> headersIfAvailable(const mail::MessageRef& message);
}  // namespace CVMessageIdentifiers
