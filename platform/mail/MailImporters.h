#pragma once
// The host's mailbox importers, as runtime classes:
//   EmailImporter       imports a folder of .emlx message files
//   MailEmailImporter   (below EmailImporter) imports an mbox file
// -importMailbox: (ns::Dictionary) → bool, with
//   "path"     the source: the folder or the mbox file
//   "store"    the destination library store (an object value of an MFMessageStore or objc::Object)
//   "staging"  a folder on the destination's file system, made and removed by the import
//   "batch"    (optional) the most messages one call adds: a long import is then a series of calls
//              on the same importer, each adding the next messages, so that the host can serve
//              other work between them; -hasMoreToImport says whether messages are left
// Each message becomes a message file in the staging folder, and the files go to the library
// together through -[MFLibraryThread addMessages:toStore:] on the calling thread (the host calls the
// importers on its library worker thread). The source is read by the first call. Answers NO when
// the source cannot be read or not every message of the call reached the store; the staging folder
// is removed on every way out (after the last call of a series, or when the importer goes).
#include <memory>
#include <string>
#include <vector>

#include "platform/foundation/Value.h"
#include "platform/mail/MFMessageStore.h"
#include "platform/runtime/Runtime.h"

namespace mail {

class MailboxImporter : public objc::Object {
public:
    explicit MailboxImporter(objc::Class cls) : Object(cls) {}
    ~MailboxImporter() override;
    static objc::Class emailImporterClass();      // "EmailImporter"
    static objc::Class mailEmailImporterClass();  // "MailEmailImporter"
    static std::shared_ptr<MailboxImporter> make(objc::Class cls);

    bool importMailbox(const ns::Dictionary& mailbox) { return objc::send<bool>(this, "importMailbox:", mailbox); }
    bool hasMoreToImport() { return objc::send<bool>(this, "hasMoreToImport"); }

    // The state of a series of calls (the importer's own).
    struct Series {
        bool read = false;               // the source was read
        std::vector<std::string> files;  // the message files' bytes
        size_t added = 0;                // how many were handed to the store
        std::string staging;             // the staging folder made, removed at the end
    };
    Series& series() { return series_; }

private:
    Series series_;
};

// The messages of an mbox file: each starts after a "From " line that opens the file or follows an
// empty line, and ends before the empty line that precedes the next one. Lines quoted as ">From "
// (any number of '>') lose one '>'. CR LF line ends are kept as they are.
std::vector<std::string> messagesOfMbox(const std::string& bytes);

// A message file's bytes for a message: its byte count line, the message, an empty property list.
std::string emlxFileData(const std::string& message);

// The .emlx files under a folder (links not followed), by their numeric name, then their path.
std::vector<std::string> emlxFilesInFolder(const std::string& folder);

}  // namespace mail
