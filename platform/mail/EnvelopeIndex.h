#pragma once
// The host mail program's library database, "Envelope Index" in its MailData folder, reduced to
// what the plug-in reads of it: the library's identifier (table "properties", key "UUID") and the
// message rows (table "messages": rowid = library id, mailbox = mailbox row id) with their
// mailboxes (table "mailboxes").
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/Error.h"

namespace mail {

inline constexpr const char* kEnvelopeIndexFileName = "Envelope Index";

struct EnvelopeMessage {
    int64_t libraryID = 0;  // the row id
    int64_t mailbox = 0;    // row id in "mailboxes"
    std::string subject;
};

// "<mailDataFolder>/Envelope Index".
std::string envelopeIndexPath(const std::string& mailDataFolder);

// Writes a fresh library database at path (replacing any file there, making missing folders):
// "properties" with the "UUID" row when libraryUUID is given, "mailboxes" with one row per
// mailbox the messages name, and "messages" with the given rows. False with *error on failure.
bool createEnvelopeIndex(const std::string& path, const std::optional<std::string>& libraryUUID,
                         const std::vector<EnvelopeMessage>& messages = {}, ns::Error* error = nullptr);

}  // namespace mail
