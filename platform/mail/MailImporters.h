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
// Each message becomes a message file in the staging folder, and the files go to the library in
// groups through -[MFLibraryThread addMessages:toStore:] on the calling thread (the host calls the
// importers on its library worker thread). The source is read as a stream, a message at a time,
// from the first call on: a source of any size is taken, and what is held grows with its largest
// message, not with the source (a message over ns::ReadLimit::kMessageFile fails the import).
// Answers NO when the source cannot be read or not every message of the call reached the store;
// the messages added before stay in, and series().failure says why. The staging folder is removed
// on every way out (after the last call of a series, or when the importer goes).
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/foundation/Error.h"
#include "platform/foundation/FileReading.h"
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
        bool read = false;  // the source was opened
        // The next message file's bytes; none at the source's end, or on a failure (said in *why).
        std::function<std::optional<std::string>(std::string* why)> next;
        std::optional<std::string> ahead;  // the message file added next; none when nothing is left
        size_t added = 0;                  // how many were handed to the store
        std::string staging;               // the staging folder made, removed at the end
        std::string failure;               // why the series failed ("" while it has not, or none known)
    };
    Series& series() { return series_; }

private:
    Series series_;
};

// The messages of an mbox file: each starts after a "From " line that opens the file or follows an
// empty line, and ends before the empty line that precedes the next one. Lines quoted as ">From "
// (any number of '>') lose one '>'. CR LF line ends are kept as they are.
std::vector<std::string> messagesOfMbox(std::string_view bytes);

// The messages of an mbox file as messagesOfMbox splits them, read from the file a message at a
// time: it holds the message being read and a read buffer, never the whole file.
class MboxReader {
public:
    explicit MboxReader(size_t maxMessageBytes = ns::ReadLimit::kMessageFile);
    ~MboxReader();
    MboxReader(const MboxReader&) = delete;
    MboxReader& operator=(const MboxReader&) = delete;

    // Opens a regular file (a link at the path is not followed); false with *error when it cannot.
    bool open(const std::string& path, ns::Error* error = nullptr);
    // The next message; none at the end of the file or on a failure (a read error, or a message
    // over the limit: failed() and error() say so).
    std::optional<std::string> next();
    // Whether a message begins in the file: reads up to the "From " line that starts it, keeping
    // nothing of the lines before (the message itself is left for next()).
    bool findsMessage();
    bool failed() const { return failed_; }
    const ns::Error& error() const { return error_; }

    // The rule of messagesOfMbox, fed a line at a time (each with its LF, but for a last line
    // without one).
    class Splitter {
    public:
        // The message this line ends (a "From " line after an empty line starts the next one).
        std::optional<std::string> line(std::string_view line);
        // The last message, at the end of the bytes.
        std::optional<std::string> end();
        bool inMessage() const { return current_.has_value(); }
        size_t messageSize() const { return current_ ? current_->size() + pendingEmpty_.size() : 0; }

    private:
        std::optional<std::string> current_;
        bool previousEmpty_ = true;  // the file's start counts as after an empty line
        std::string pendingEmpty_;   // an empty line held back: it may be the separator
    };

private:
    // The next line of the file (its LF included, but for a last line without one); none at the
    // end, or on a failure. The view holds until the next call.
    std::optional<std::string_view> nextLine();
    void fail(int code, const std::string& why);

    size_t max_;
    int fd_ = -1;
    std::string path_;
    std::string buffer_;
    size_t at_ = 0;       // where the next line starts in buffer_
    size_t scanned_ = 0;  // how far past at_ buffer_ holds no line feed
    bool atEnd_ = false;  // the file has been read to its end
    bool failed_ = false;
    ns::Error error_;
    size_t messages_ = 0;  // messages answered so far
    Splitter splitter_;
};

// A message file's bytes for a message: its byte count line, the message, an empty property list.
std::string emlxFileData(const std::string& message);

// The .emlx files under a folder (links not followed), by their numeric name, then their path.
std::vector<std::string> emlxFilesInFolder(const std::string& folder);

}  // namespace mail
