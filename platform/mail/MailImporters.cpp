#include "platform/mail/MailImporters.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>

#include "platform/foundation/FileManager.h"
#include "platform/foundation/FileReading.h"
#include "platform/foundation/PropertyList.h"
#include "platform/foundation/SystemLog.h"
#include "platform/mail/MFLibraryStore.h"
#include "platform/mail/MessageFiles.h"
#include "platform/runtime/ClassBuilder.h"

namespace mail {

namespace {

namespace fs = std::filesystem;

// Messages are staged and handed to the library in groups of at most this many, and of about
// this many bytes: what a call holds at once stays small whatever the batch.
constexpr size_t kImportGroupMessages = 64;
constexpr size_t kImportGroupBytes = 16 * ns::ReadLimit::kMiB;
// How much of an mbox one read takes.
constexpr size_t kMboxReadSize = 256 * 1024;

bool mboxStartsFromLine(std::string_view line) { return line.substr(0, 5) == "From "; }

// A line of '>'s followed by "From " loses its first '>'.
bool mboxQuotedFromLine(std::string_view line) {
    size_t i = 0;
    while (i < line.size() && line[i] == '>') ++i;
    return i > 0 && mboxStartsFromLine(line.substr(i));
}

// A line without its LF that is empty, or only a CR.
bool mboxEmptyLine(std::string_view content) { return content.empty() || content == "\r"; }

// How much of a skipped message's "From " line or Message-ID names it.
constexpr size_t kNameBytes = 200;

std::string_view withoutCR(std::string_view text) {
    if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
    return text;
}

// The value of a header line "Message-ID: <…>" (its name in any case); "" for any other line.
std::string messageIDOfLine(std::string_view content) {
    static constexpr std::string_view kName = "message-id:";
    if (content.size() < kName.size()) return "";
    for (size_t i = 0; i < kName.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(content[i])) != kName[i]) return "";
    std::string_view value = withoutCR(content.substr(kName.size()));
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    return std::string(value.substr(0, kNameBytes));
}

std::string tooLarge(size_t max) { return "larger than the " + std::to_string(max) + " bytes a message may have"; }

// A message of the source passed over, in the series' list and the log.
void noteSkipped(MailboxImporter::Series& series, const std::string& source, ns::Dictionary skipped) {
    ns::Value entry(std::move(skipped));
    ns::SystemLog::log("mail", "import",
                       "skipped " + skippedMessageName(entry) + " of " + source + ": " + entry["why"].stringValue());
    series.skipped.push_back(std::move(entry));
}

void removeStaging(MailboxImporter::Series& series) {
    std::error_code ec;
    if (!series.staging.empty()) fs::remove_all(series.staging, ec);
    series.staging.clear();
}

// The importer that runs a call (its state lives across the calls of a series).
MailboxImporter& importerOf(objc::Object* self) {
    auto* importer = dynamic_cast<MailboxImporter*>(self);
    if (!importer) throw std::logic_error("importMailbox: on an object that is no importer");
    return *importer;
}

// Writes the next messages (all, or the dictionary's "batch") as files of the staging folder and
// adds them to the store through the library thread, a group at a time, and answers whether every
// one arrived. The staging folder goes once the last message is added, or on a failure (which
// ends the series; the groups added before it stay).
bool addToStore(MailboxImporter::Series& series, const ns::Dictionary& mailbox) {
    auto found = mailbox.find("store");
    StoreRef store;
    if (found != mailbox.end()) {
        store = found->second.asObject<MFMessageStore>();
        if (!store) store = std::dynamic_pointer_cast<MFMessageStore>(found->second.asObject<objc::Object>());
    }
    found = mailbox.find("staging");
    const std::string staging = found == mailbox.end() ? "" : found->second.stringValue();
    found = mailbox.find("batch");
    const int64_t batch = found == mailbox.end() ? 0 : found->second.integerValue();
    auto fail = [&](const std::string& why) {
        removeStaging(series);
        series.ahead.reset();
        series.next = nullptr;
        if (series.failure.empty()) series.failure = why;
        if (!why.empty()) ns::SystemLog::log("mail", "import", "import failed: " + why);
        return false;
    };
    if (!store || staging.empty()) return fail("no store or staging folder to import into");
    std::error_code ec;
    if (series.staging.empty() && series.ahead) {
        // An existing folder may be someone's: the import stages only in a folder it made itself.
        if (fs::exists(fs::symlink_status(staging, ec)) || !fs::create_directories(staging, ec))
            return fail("cannot make the staging folder " + staging);
        series.staging = staging;
    }
    size_t addedByCall = 0;
    auto callMayAdd = [&](size_t more) { return batch <= 0 || addedByCall + more < static_cast<size_t>(batch); };
    while (series.ahead && callMayAdd(0)) {
        MessageList files;
        size_t bytes = 0;
        std::string unread;
        while (series.ahead && files.size() < kImportGroupMessages && bytes < kImportGroupBytes &&
               callMayAdd(files.size())) {
            const std::string path = series.staging + "/" + std::to_string(series.added + files.size() + 1) + ".emlx";
            ns::Error error;
            if (!ns::writeFileAtomically(path, *series.ahead, &error)) return fail(error.message);
            bytes += series.ahead->size();
            files.push_back(RecoveredMessage::make(path));
            size_t position = 0;
            series.ahead = series.next ? series.next(&unread, &position) : std::nullopt;
            if (series.ahead) series.aheadPosition = series.lastPosition = position;
        }
        const size_t before = store->messages().size();
        objc::send(LibraryStore::libraryThread(), "addMessages:toStore:", files, ObjectRef(store));
        const MessageList now = store->messages();
        const size_t arrived = now.size() - before;
        series.added += arrived;
        addedByCall += arrived;
        if (arrived != files.size()) {
            // Which of the group are missing is not known: the group counts as not added.
            series.strays.insert(series.strays.end(), now.end() - static_cast<std::ptrdiff_t>(arrived), now.end());
            return fail(std::to_string(files.size() - arrived) + " of the messages could not be added");
        }
        // Everything before the message staged next is in the store or skipped.
        series.settled = series.ahead ? series.aheadPosition - 1 : series.lastPosition;
        // The source failed after the messages just added: they stay in, and the series ends.
        if (!unread.empty()) return fail(unread);
    }
    // The staged files are the store's now: what is left of them goes with the folder.
    if (!series.ahead) {
        removeStaging(series);
        series.next = nullptr;
    }
    return true;
}

std::string sourcePath(const ns::Dictionary& mailbox) {
    auto found = mailbox.find("path");
    return found == mailbox.end() ? "" : found->second.stringValue();
}

using ImportNextFile = decltype(MailboxImporter::Series::next);

// What a series reads of its mailbox besides the source: the largest message taken and the number
// of the source's messages to pass over.
struct SourceOptions {
    size_t maxMessageBytes = ns::ReadLimit::kMessageFile;
    size_t resumeAfter = 0;
};

SourceOptions sourceOptions(const ns::Dictionary& mailbox) {
    SourceOptions options;
    if (auto found = mailbox.find("maxMessageBytes"); found != mailbox.end() && found->second.integerValue() > 0)
        options.maxMessageBytes = static_cast<size_t>(found->second.integerValue());
    if (auto found = mailbox.find("resumeAfter"); found != mailbox.end() && found->second.integerValue() > 0)
        options.resumeAfter = static_cast<size_t>(found->second.integerValue());
    return options;
}

using OpenSource = std::function<ImportNextFile(const std::string& source, const SourceOptions& options,
                                                MailboxImporter::Series& series, std::string* why)>;

// Opens the source of a series once, on its first mailbox, with `open` (which answers the series'
// reader of message files, or none with why when the source cannot be read), then adds the series'
// next part to the store.
bool importSeries(objc::Object* self, const ns::Dictionary& mailbox, const OpenSource& open) {
    MailboxImporter::Series& series = importerOf(self).series();
    if (!series.read) {
        series.read = true;
        std::string why;
        const SourceOptions options = sourceOptions(mailbox);
        // Messages an earlier import settled count as settled here too.
        series.settled = series.lastPosition = options.resumeAfter;
        series.next = open(sourcePath(mailbox), options, series, &why);
        size_t position = 0;
        if (series.next) series.ahead = series.next(&why, &position);
        if (series.ahead) series.aheadPosition = series.lastPosition = position;
        if (!series.next || !why.empty()) {
            series.next = nullptr;
            series.ahead.reset();
            series.failure = why.empty() ? "cannot read " + sourcePath(mailbox) : why;
            ns::SystemLog::log("mail", "import", "import failed: " + series.failure);
            return false;
        }
    }
    return addToStore(series, mailbox);
}

// The series lives in its importer, as does this reader of it: the reference holds while it is called.
bool importEmlxFolder(objc::Object* self, ns::Dictionary mailbox) {
    return importSeries(
        self, mailbox,
        [](const std::string& folder, const SourceOptions& options, MailboxImporter::Series& series, std::string* why) {
            ImportNextFile next;
            std::error_code ec;
            if (folder.empty() || !fs::is_directory(fs::symlink_status(folder, ec))) {
                *why = "not a folder: " + folder;
                return next;
            }
            // The files are read one at a time, as their turn comes.
            auto paths = std::make_shared<std::vector<std::string>>(emlxFilesInFolder(folder));
            auto index = std::make_shared<size_t>(0);
            next = [paths, index, options, &series, folder](std::string* unread,
                                                            size_t* position) -> std::optional<std::string> {
                while (*index < paths->size()) {
                    const size_t place = ++*index;
                    if (place <= options.resumeAfter) continue;
                    const std::string& path = (*paths)[place - 1];
                    ns::Error error;
                    auto bytes = ns::readRegularFile(path, {options.maxMessageBytes, false}, &error);
                    if (bytes) {
                        *position = place;
                        return bytes;
                    }
                    if (error.code != EFBIG) {
                        *unread = error.message;
                        return std::nullopt;
                    }
                    noteSkipped(series, folder,
                                {{"message", ns::Value(static_cast<int64_t>(place))},
                                 {"file", ns::Value(path)},
                                 {"why", ns::Value(tooLarge(options.maxMessageBytes))}});
                }
                return std::nullopt;
            };
            return next;
        });
}

bool importMbox(objc::Object* self, ns::Dictionary mailbox) {
    return importSeries(
        self, mailbox,
        [](const std::string& path, const SourceOptions& options, MailboxImporter::Series& series, std::string* why) {
            ImportNextFile next;
            auto reader = std::make_shared<MboxReader>(options.maxMessageBytes);
            ns::Error error;
            if (path.empty() || !reader->open(path, &error)) {
                *why = path.empty() ? "no mbox file named" : error.message;
                return next;
            }
            auto listed = std::make_shared<size_t>(0);  // the reader's skipped messages listed so far
            next = [reader, listed, options, &series, path](std::string* unread,
                                                            size_t* position) -> std::optional<std::string> {
                for (;;) {
                    auto message = reader->next();
                    for (; *listed < reader->skipped().size(); ++*listed) {
                        const MboxReader::Skipped& skipped = reader->skipped()[*listed];
                        if (skipped.position <= options.resumeAfter) continue;
                        ns::Dictionary entry{{"message", ns::Value(static_cast<int64_t>(skipped.position))},
                                             {"why", ns::Value(tooLarge(options.maxMessageBytes))}};
                        if (!skipped.messageID.empty())
                            entry["messageID"] = ns::Value(skipped.messageID);
                        else
                            entry["from"] = ns::Value(skipped.fromLine);
                        noteSkipped(series, path, std::move(entry));
                    }
                    if (!message) {
                        if (reader->failed()) *unread = reader->error().message;
                        return std::nullopt;
                    }
                    if (reader->position() <= options.resumeAfter) continue;
                    *position = reader->position();
                    return emlxFileData(*message);
                }
            };
            return next;
        });
}

std::optional<uint64_t> numericStem(const fs::path& path) {
    const std::string name = path.filename().string();
    const std::string stem = name.substr(0, name.find('.'));
    if (stem.empty() || stem.size() > 19 || stem.find_first_not_of("0123456789") != std::string::npos)
        return std::nullopt;
    return std::stoull(stem);
}

}  // namespace

MailboxImporter::~MailboxImporter() { removeStaging(series_); }

objc::Class MailboxImporter::emailImporterClass() {
    static objc::Class c =
        objc::ClassBuilder("EmailImporter", "NSObject")
            .instancesAre<MailboxImporter>()
            .method("importMailbox:", importEmlxFolder)
            .method("hasMoreToImport", [](objc::Object* self) { return importerOf(self).series().ahead.has_value(); })
            .registerClass();
    return c;
}

objc::Class MailboxImporter::mailEmailImporterClass() {
    static objc::Class c = objc::ClassBuilder("MailEmailImporter", emailImporterClass())
                               .instancesAre<MailboxImporter>()
                               .method("importMailbox:", importMbox)
                               .registerClass();
    return c;
}

std::shared_ptr<MailboxImporter> MailboxImporter::make(objc::Class cls) {
    return objc::createInstance<MailboxImporter>(cls);
}

std::optional<std::string> MboxReader::Splitter::line(std::string_view line) {
    std::string_view content = line;
    if (!content.empty() && content.back() == '\n') content.remove_suffix(1);
    if (previousEmpty_ && mboxStartsFromLine(content)) {
        std::optional<std::string> ended = std::move(current_);
        if (dropping_) {
            endDropped();
            ended.reset();
        }
        current_ = std::string();
        pendingEmpty_.clear();
        previousEmpty_ = false;
        ++begun_;
        fromLine_.assign(withoutCR(content).substr(0, kNameBytes));
        messageID_.clear();
        inHeader_ = true;
        return ended;
    }
    const bool empty = mboxEmptyLine(content);
    if (current_) {
        if (inHeader_ && empty)
            inHeader_ = false;
        else if (inHeader_ && messageID_.empty())
            messageID_ = messageIDOfLine(content);
    }
    if (current_ && !dropping_) {
        current_->append(pendingEmpty_);
        pendingEmpty_.clear();
        if (empty)
            pendingEmpty_.assign(line);
        else if (mboxQuotedFromLine(content))
            current_->append(line.substr(1));
        else
            current_->append(line);
    }
    previousEmpty_ = empty;
    return std::nullopt;
}

void MboxReader::Splitter::cutLine() {
    drop();
    previousEmpty_ = false;
}

void MboxReader::Splitter::drop() {
    if (!current_ || dropping_) return;
    dropping_ = true;
    std::string().swap(*current_);
    std::string().swap(pendingEmpty_);
}

void MboxReader::Splitter::endDropped() {
    dropped_.push_back({begun_, fromLine_, messageID_});
    dropping_ = false;
}

std::optional<std::string> MboxReader::Splitter::end() {
    std::optional<std::string> last = std::move(current_);
    if (dropping_) {
        endDropped();
        last.reset();
    }
    current_.reset();
    pendingEmpty_.clear();
    return last;
}

std::vector<std::string> messagesOfMbox(std::string_view bytes) {
    std::vector<std::string> messages;
    MboxReader::Splitter splitter;
    for (size_t at = 0; at < bytes.size();) {
        const size_t end = bytes.find('\n', at);
        const size_t next = end == std::string_view::npos ? bytes.size() : end + 1;
        if (auto message = splitter.line(bytes.substr(at, next - at))) messages.push_back(std::move(*message));
        at = next;
    }
    if (auto message = splitter.end()) messages.push_back(std::move(*message));
    return messages;
}

MboxReader::MboxReader(size_t maxMessageBytes) : max_(maxMessageBytes) {}

MboxReader::~MboxReader() {
    if (fd_ >= 0) ::close(fd_);
}

bool MboxReader::open(const std::string& path, ns::Error* error) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = ns::openRegularFile(path, false, &error_);
    failed_ = fd_ < 0;
    path_ = path;
    if (failed_ && error) *error = error_;
    return !failed_;
}

void MboxReader::fail(int code, const std::string& why) {
    failed_ = true;
    ns::setError(&error_, ns::kPOSIXErrorDomain, code, "Cannot read " + path_ + ": " + why);
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    buffer_.clear();
    buffer_.shrink_to_fit();
    // The message being read goes; those passed over stay listed.
    splitter_.end();
}

std::optional<std::string_view> MboxReader::nextLine() {
    lineCut_ = false;
    for (;;) {
        if (failed_) return std::nullopt;
        const size_t lineFeed = buffer_.find('\n', at_ + scanned_);
        if (lineFeed != std::string::npos) {
            const std::string_view line = std::string_view(buffer_).substr(at_, lineFeed + 1 - at_);
            at_ = lineFeed + 1;
            scanned_ = 0;
            return line;
        }
        scanned_ = buffer_.size() - at_;
        if (atEnd_) {
            // A line cut at the end of the file still ends its message's reading.
            if (scanned_ == 0 && !lineCut_) return std::nullopt;
            const std::string_view last = std::string_view(buffer_).substr(at_);
            at_ = buffer_.size();
            scanned_ = 0;
            return last;
        }
        // A line longer than a message may be belongs to a message passed over: what is read of it
        // goes at once, so that the buffer never holds more than the limit and a read.
        if (scanned_ > max_) {
            lineCut_ = true;
            buffer_.clear();
            at_ = 0;
            scanned_ = 0;
        }
        // What was handed out is dropped before the next read: the buffer holds a line at most.
        buffer_.erase(0, at_);
        at_ = 0;
        const size_t held = buffer_.size();
        buffer_.resize(held + kMboxReadSize);
        ssize_t n;
        do {
            n = ::read(fd_, buffer_.data() + held, kMboxReadSize);
        } while (n < 0 && errno == EINTR);
        const int code = errno;
        buffer_.resize(held + static_cast<size_t>(std::max<ssize_t>(n, 0)));
        if (n < 0) {
            fail(code, std::strerror(code));
            return std::nullopt;
        }
        if (n == 0) atEnd_ = true;
    }
}

std::optional<std::string> MboxReader::next() {
    if (fd_ < 0 || failed_) return std::nullopt;
    while (auto line = nextLine()) {
        if (lineCut_) {
            splitter_.cutLine();
            continue;
        }
        if (auto message = splitter_.line(*line)) {
            position_ = splitter_.messagesBegun() - 1;  // the line began the next one
            return message;
        }
        if (splitter_.messageSize() > max_) splitter_.drop();
    }
    if (failed_) return std::nullopt;
    auto last = splitter_.end();
    if (last) position_ = splitter_.messagesBegun();
    return last;
}

bool MboxReader::findsMessage() {
    if (fd_ < 0 || failed_) return false;
    if (splitter_.inMessage()) return true;
    while (auto line = nextLine()) {
        if (lineCut_)
            splitter_.cutLine();
        else
            splitter_.line(*line);
        if (splitter_.inMessage()) return true;
    }
    return false;
}

std::string emlxFileData(const std::string& message) {
    const ns::Data plist = ns::dataFromPropertyList(ns::Value(ns::Dictionary{{"flags", ns::Value(int64_t{0})}}));
    std::string bytes = std::to_string(message.size()) + "\n" + message;
    bytes.append(reinterpret_cast<const char*>(plist.data()), plist.size());
    return bytes;
}

std::string skippedMessageName(const ns::Value& skipped) {
    std::string name;
    for (const char* key : {"messageID", "from", "file"})
        if (skipped[key].isString()) name = skipped[key].stringValue();
    return "message " + std::to_string(skipped["message"].integerValue()) + (name.empty() ? "" : " (" + name + ")");
}

std::vector<std::string> emlxFilesInFolder(const std::string& folder) {
    std::vector<std::pair<uint64_t, std::string>> found;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        if (it->is_symlink(ec) || !it->is_regular_file(ec) || it->path().extension() != ".emlx") continue;
        found.emplace_back(numericStem(it->path()).value_or(UINT64_MAX), it->path().string());
    }
    std::sort(found.begin(), found.end());
    std::vector<std::string> paths;
    for (auto& entry : found) paths.push_back(std::move(entry.second));
    return paths;
}

}  // namespace mail
