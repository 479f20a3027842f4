#pragma once
// The plain-IMAP road of server writes: a tagged message is appended to its mailbox again with its
// tag headers, flags and date received; the new copy's UID is found (APPENDUID, else a header
// search, else a walk over the newest messages), the host library and pending tasks move to it,
// and the old copy is flagged deleted and expunged by UID, never before the new copy is confirmed.
#include <cstdint>
#include <string>
#include <vector>

#include "platform/runtime/ClassBuilder.h"

// The permanent-flag bits a mailbox's PERMANENTFLAGS names stand for ("\*" allows keywords).
uint32_t CVPermanentFlagBits(const std::vector<std::string>& names);
// The flag and keyword names an append carries for the host's message flags, as far as the
// mailbox keeps them.
std::vector<std::string> CVIMAPFlagNames(uint64_t messageFlags, uint32_t permanentFlags);
// The batches of messages of these sizes (indexes, in order): at most 10 each, and a batch closes
// with the message that takes its bytes above 1 MiB.
std::vector<std::vector<size_t>> CVReappendBatches(const std::vector<uint64_t>& sizes);

// Adds the road (-_updateIMAPMessages:, -shouldUpdateMessage:, -corvaneIMAPFlagArrayForMessage:,
// -nextCVUpdateSequence and the appended and obsoleted UID sets) to the IMAP store provider.
void CVAddIMAPReappendMethods(objc::ClassBuilder& provider);
