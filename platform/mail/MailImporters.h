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
//   "maxMessageBytes" (optional) the largest message taken (ns::ReadLimit::kMessageFile when absent)
//   "resumeAfter" (optional) the number of the source's messages an earlier import settled: they
//              are passed over, and the import goes on with the next
// Each message becomes a message file in the staging folder, and the files go to the library in
// groups through -[MFLibraryThread addMessages:toStore:] on the calling thread (the host calls the
// importers on its library worker thread). The source is read as a stream, a message at a time,
// from the first call on: a source of any size is taken, and what is held grows with its largest
// message, not with the source. A message over the largest taken is skipped, named in
// series().skipped and the log, and the import goes on with the next.
// Answers NO when the source cannot be read or not every message of the call reached the store;
// series().failure says why. The messages added before stay in, but those of a group only part of
// which arrived: those are series().strays, for the caller to remove, so that the source's first
// series().settled messages are exactly those in the store or skipped. The staging folder is
// removed on every way out (after the last call of a series, or when the importer goes).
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
        // The next message file's bytes and, in *position, the message's place in the source (from
        // 1); none at the source's end, or on a failure (said in *why).
        std::function<std::optional<std::string>(std::string* why, size_t* position)> next;
        std::optional<std::string> ahead;  // the message file added next; none when nothing is left
        size_t aheadPosition = 0;          // its place in the source
        size_t lastPosition = 0;           // the place of the last message the source gave
        size_t added = 0;                  // how many arrived in the store (strays among them)
        // The source's first messages that are in the store or were skipped: a new import of the
        // same source can go on after them.
        size_t settled = 0;
        ns::Array skipped;    // each {"message": place, "messageID" or "from" or "file", "why"}
        MessageList strays;   // arrived in a group that did not arrive whole
        std::string staging;  // the staging folder made, removed at the end
        std::string failure;  // why the series failed ("" while it has not, or none known)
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
// time: it holds the message being read and a read buffer, never the whole file. A message over the
// limit is passed over (what was read of it let go at once) and listed in skipped().
class MboxReader {
public:
    explicit MboxReader(size_t maxMessageBytes = ns::ReadLimit::kMessageFile);
    ~MboxReader();
    MboxReader(const MboxReader&) = delete;
    MboxReader& operator=(const MboxReader&) = delete;

    // Opens a regular file (a link at the path is not followed); false with *error when it cannot.
    bool open(const std::string& path, ns::Error* error = nullptr);
    // The next message within the limit; none at the end of the file or on a read error (failed()
    // and error() say so).
    std::optional<std::string> next();
    // The place in the file (from 1) of the message next() gave last.
    size_t position() const { return position_; }
    // Whether a message begins in the file: reads up to the "From " line that starts it, keeping
    // nothing of the lines before (the message itself is left for next()).
    bool findsMessage();
    bool failed() const { return failed_; }
    const ns::Error& error() const { return error_; }
    size_t maxMessageBytes() const { return max_; }

    // A message passed over: its place in the file, its "From " line (without its line end, cut
    // at 200 bytes) and its Message-ID when its header has one.
    struct Skipped {
        size_t position = 0;
        std::string fromLine;
        std::string messageID;
    };
    // The messages passed over so far, in their order, each listed once the next has begun (or the
    // file has ended).
    const std::vector<Skipped>& skipped() const { return splitter_.dropped(); }

    // The rule of messagesOfMbox, fed a line at a time (each with its LF, but for a last line
    // without one).
    class Splitter {
    public:
        // The message this line ends (a "From " line after an empty line starts the next one).
        std::optional<std::string> line(std::string_view line);
        // A line too long to be held (only its end is at hand): the message it is in is dropped.
        void cutLine();
        // Drops the message being read: what was read of it goes, the lines up to the next message
        // are passed over, and it is listed in dropped() once the next begins.
        void drop();
        // The last message, at the end of the bytes.
        std::optional<std::string> end();
        bool inMessage() const { return current_.has_value(); }
        size_t messageSize() const { return current_ ? current_->size() + pendingEmpty_.size() : 0; }
        size_t messagesBegun() const { return begun_; }
        const std::vector<Skipped>& dropped() const { return dropped_; }

    private:
        void endDropped();

        std::optional<std::string> current_;
        bool previousEmpty_ = true;  // the file's start counts as after an empty line
        std::string pendingEmpty_;   // an empty line held back: it may be the separator
        bool inHeader_ = false;      // the message's lines so far are its header
        bool dropping_ = false;
        std::string fromLine_;   // the "From " line of the message being read
        std::string messageID_;  // its Message-ID, once its header gave one
        size_t begun_ = 0;       // messages begun so far
        std::vector<Skipped> dropped_;
    };

private:
    // The next line of the file (its LF included, but for a last line without one); none at the
    // end, or on a failure. The view holds until the next call. A line longer than the limit is
    // let go of as it is read: only its end comes back, with lineCut_ set.
    std::optional<std::string_view> nextLine();
    void fail(int code, const std::string& why);

    size_t max_;
    int fd_ = -1;
    std::string path_;
    std::string buffer_;
    size_t at_ = 0;       // where the next line starts in buffer_
    size_t scanned_ = 0;  // how far past at_ buffer_ holds no line feed
    bool atEnd_ = false;  // the file has been read to its end
    bool lineCut_ = false;
    bool failed_ = false;
    ns::Error error_;
    size_t position_ = 0;
    Splitter splitter_;
};

// A message file's bytes for a message: its byte count line, the message, an empty property list.
std::string emlxFileData(const std::string& message);

// The .emlx files under a folder (links not followed), by their numeric name, then their path.
std::vector<std::string> emlxFilesInFolder(const std::string& folder);

// "message 2 (<id@example.org>)": a skipped message (an entry of Series::skipped) as words name it.
std::string skippedMessageName(const ns::Value& skipped);

}  // namespace mail
