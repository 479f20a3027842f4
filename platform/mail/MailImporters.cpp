#include "platform/mail/MailImporters.h"

#include <algorithm>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>

#include "platform/foundation/FileManager.h"
#include "platform/foundation/FileReading.h"
#include "platform/foundation/PropertyList.h"
#include "platform/mail/MFLibraryStore.h"
#include "platform/mail/MessageFiles.h"
#include "platform/runtime/ClassBuilder.h"

namespace mail {

namespace {

namespace fs = std::filesystem;

bool isFromLine(const std::string& bytes, size_t at) { return bytes.compare(at, 5, "From ") == 0; }

// A line of '>'s followed by "From " loses its first '>'.
bool isQuotedFromLine(const std::string& bytes, size_t at, size_t end) {
    size_t i = at;
    while (i < end && bytes[i] == '>') ++i;
    return i > at && isFromLine(bytes, i);
}

bool isEmptyLine(const std::string& bytes, size_t at, size_t end) {
    return at == end || (end == at + 1 && bytes[at] == '\r');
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

// Writes the next messages (all, or the dictionary's "batch") as files of the staging folder, adds
// them to the store through the library thread, and answers whether every one arrived. The staging
// folder goes once the last message is added, or on a failure (which ends the series).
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
    auto fail = [&] {
        removeStaging(series);
        series.added = series.files.size();
        return false;
    };
    if (!store || staging.empty()) return fail();
    std::error_code ec;
    if (series.staging.empty()) {
        // An existing folder may be someone's: the import stages only in a folder it made itself.
        if (fs::exists(fs::symlink_status(staging, ec)) || !fs::create_directories(staging, ec)) return fail();
        series.staging = staging;
    }
    const size_t end =
        batch > 0 ? std::min(series.files.size(), series.added + static_cast<size_t>(batch)) : series.files.size();
    MessageList files;
    for (size_t i = series.added; i < end; ++i) {
        const std::string path = series.staging + "/" + std::to_string(i + 1) + ".emlx";
        if (!ns::writeFileAtomically(path, series.files[i])) return fail();
        files.push_back(RecoveredMessage::make(path));
    }
    const size_t before = store->messages().size();
    objc::send(LibraryStore::libraryThread(), "addMessages:toStore:", files, ObjectRef(store));
    if (store->messages().size() - before != files.size()) return fail();
    series.added = end;
    // The staged files are the store's now: what is left of them goes with the folder.
    if (series.added >= series.files.size()) removeStaging(series);
    return true;
}

std::string sourcePath(const ns::Dictionary& mailbox) {
    auto found = mailbox.find("path");
    return found == mailbox.end() ? "" : found->second.stringValue();
}

// Reads the source of a series once, on its first mailbox, with `read` (false: the source cannot
// be read, and the series has nothing to add), then adds the series' next part to the store.
bool importSeries(objc::Object* self, const ns::Dictionary& mailbox,
                  const std::function<bool(const std::string& source, std::vector<std::string>& files)>& read) {
    MailboxImporter::Series& series = importerOf(self).series();
    if (!series.read) {
        series.read = true;
        if (!read(sourcePath(mailbox), series.files)) {
            series.files.clear();
            return false;
        }
    }
    return addToStore(series, mailbox);
}

bool importEmlxFolder(objc::Object* self, ns::Dictionary mailbox) {
    return importSeries(self, mailbox, [](const std::string& folder, std::vector<std::string>& files) {
        std::error_code ec;
        if (folder.empty() || !fs::is_directory(fs::symlink_status(folder, ec))) return false;
        for (const std::string& path : emlxFilesInFolder(folder)) {
            auto bytes = ns::readRegularFile(path, {ns::ReadLimit::kMessageFile, false});
            if (!bytes) return false;
            files.push_back(std::move(*bytes));
        }
        return true;
    });
}

bool importMbox(objc::Object* self, ns::Dictionary mailbox) {
    return importSeries(self, mailbox, [](const std::string& path, std::vector<std::string>& files) {
        std::error_code ec;
        if (path.empty() || !fs::is_regular_file(fs::symlink_status(path, ec))) return false;
        auto bytes = ns::readRegularFile(path, {ns::ReadLimit::kMailbox, false});
        if (!bytes) return false;
        for (const std::string& message : messagesOfMbox(*bytes)) files.push_back(emlxFileData(message));
        return true;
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
    static objc::Class c = objc::ClassBuilder("EmailImporter", "NSObject")
                               .instancesAre<MailboxImporter>()
                               .method("importMailbox:", importEmlxFolder)
                               .method("hasMoreToImport",
                                       [](objc::Object* self) {
                                           const MailboxImporter::Series& series = importerOf(self).series();
                                           return series.added < series.files.size();
                                       })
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

std::vector<std::string> messagesOfMbox(const std::string& bytes) {
    std::vector<std::string> messages;
    std::optional<std::string> current;
    bool previousEmpty = true;  // the file's start counts as after an empty line
    size_t pendingEmpty = 0;    // length of an empty line held back: it may be the separator
    for (size_t at = 0; at < bytes.size();) {
        size_t end = bytes.find('\n', at);
        const size_t next = end == std::string::npos ? bytes.size() : end + 1;
        if (end == std::string::npos) end = bytes.size();
        if (previousEmpty && isFromLine(bytes, at)) {
            if (current) messages.push_back(std::move(*current));
            current = std::string();
            pendingEmpty = 0;
            previousEmpty = false;
            at = next;
            continue;
        }
        const bool empty = isEmptyLine(bytes, at, end);
        if (current) {
            if (pendingEmpty) current->append(bytes, at - pendingEmpty, pendingEmpty);
            pendingEmpty = 0;
            if (empty)
                pendingEmpty = next - at;
            else if (isQuotedFromLine(bytes, at, end))
                current->append(bytes, at + 1, next - at - 1);
            else
                current->append(bytes, at, next - at);
        }
        previousEmpty = empty;
        at = next;
    }
    if (current) messages.push_back(std::move(*current));
    return messages;
}

std::string emlxFileData(const std::string& message) {
    const ns::Data plist = ns::dataFromPropertyList(ns::Value(ns::Dictionary{{"flags", ns::Value(int64_t{0})}}));
    std::string bytes = std::to_string(message.size()) + "\n" + message;
    bytes.append(reinterpret_cast<const char*>(plist.data()), plist.size());
    return bytes;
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
