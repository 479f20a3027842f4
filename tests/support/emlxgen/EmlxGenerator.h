#pragma once
// Deterministic .emlx fixtures: a mail store laid out as the host keeps it, with message files
// whose tags sit in the "X-Corvane" header, in the trailing property list's "corvane" key, in both
// or in neither, some with Gmail message ids, and optionally the host's "Envelope Index".
//
// Layout under the output folder (the host's versioned mail folder, e.g. ~/Library/Mail/V5):
//   <account>/<mailbox>.mbox/<library uuid>/Data/Messages/<library id>.emlx
//   MailData/Envelope Index  (with --envelope-index: the host's message and mailbox rows, so the
//                            store opens in mailhost as its library)
// The same options and seed always give the same bytes (dates are fixed, not the clock's; JSON
// date texts in headers follow the TZ of the run).
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/Error.h"
#include "platform/foundation/Value.h"

namespace emlxgen {

struct Options {
    std::string outputFolder;
    std::string account = "Local";
    std::vector<std::string> mailboxes = {"INBOX"};
    std::size_t messagesPerMailbox = 10;
    uint64_t seed = 1;
    uint64_t firstLibraryID = 1;
    // Shares (0..1) of the messages: tags in the header, tags in the property list (independent
    // draws, so some carry both and some neither), a Gmail message id, a ".partial.emlx" name.
    double headerTagShare = 0.3;
    double plistTagShare = 0.5;
    double gmailShare = 0.0;
    double partialShare = 0.0;
    std::string libraryUUID = "6A1F0C2E-4D2B-4E55-9C0B-2F1B7A9E3D10";
    bool envelopeIndex = false;
    // The random flags never carry "deleted": every message is a row the list shows (benchmarks
    // that select all rows and compare with a tool that sees every file).
    bool noDeleted = false;
};

struct Message {
    uint64_t libraryID = 0;
    std::string mailbox;
    std::string path;
    std::string messageID;                     // with brackets
    std::string subject;                       // as decoded
    std::optional<ns::Dictionary> headerTags;  // the "X-Corvane" tags (dates as dates)
    std::optional<ns::Dictionary> plistTags;   // the "corvane" tags
    uint64_t gmailID = 0;                      // 0: none written
};

// The bytes of one message file: length line, message, property list.
std::string emlxFileContents(const std::string& message, const ns::Dictionary& plist);

// Writes a fixture file with plain writes: no temporary file and no flush to the disk, as a
// fixture needs neither and thousands of flushes make a test slow.
bool writeFixtureFile(const std::string& path, const std::string& bytes, ns::Error* error = nullptr);

// Writes the store; the messages in library-id order. Empty with *error when a file cannot be
// written.
std::vector<Message> generate(const Options& options, ns::Error* error = nullptr);

// The folder of a mailbox's message files in the options' layout.
std::string messagesFolder(const Options& options, const std::string& mailbox);

}  // namespace emlxgen
