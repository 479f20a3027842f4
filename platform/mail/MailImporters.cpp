#include "platform/mail/MailImporters.h"

#include <algorithm>
#include <filesystem>
#include <optional>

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

// Removes the staging folder however the import ends.
struct StagingFolder {
    explicit StagingFolder(std::string path) : path_(std::move(path)) {}
    ~StagingFolder() {
        std::error_code ec;
        if (!path_.empty()) fs::remove_all(path_, ec);
    }
    std::string path_;
};

// Writes each message as a file of the staging folder, adds them all to the store through the
// library thread, and answers whether every one arrived.
bool addToStore(const std::vector<std::string>& fileData, const ns::Dictionary& mailbox) {
    auto found = mailbox.find("store");
    StoreRef store;
    if (found != mailbox.end()) {
        store = found->second.asObject<MFMessageStore>();
        if (!store) store = std::dynamic_pointer_cast<MFMessageStore>(found->second.asObject<objc::Object>());
    }
    found = mailbox.find("staging");
    const std::string staging = found == mailbox.end() ? "" : found->second.stringValue();
    if (!store || staging.empty()) return false;
    std::error_code ec;
    // An existing folder may be someone's: the import stages only in a folder it made itself.
    if (fs::exists(fs::symlink_status(staging, ec)) || !fs::create_directories(staging, ec)) return false;
    StagingFolder cleanup(staging);
    MessageList files;
    for (size_t i = 0; i < fileData.size(); ++i) {
        const std::string path = staging + "/" + std::to_string(i + 1) + ".emlx";
        if (!ns::writeFileAtomically(path, fileData[i])) return false;
        files.push_back(RecoveredMessage::make(path));
    }
    const size_t before = store->messages().size();
    objc::send(LibraryStore::libraryThread(), "addMessages:toStore:", files, ObjectRef(store));
    return store->messages().size() - before == files.size();
}

std::string sourcePath(const ns::Dictionary& mailbox) {
    auto found = mailbox.find("path");
    return found == mailbox.end() ? "" : found->second.stringValue();
}

bool importEmlxFolder(objc::Object*, ns::Dictionary mailbox) {
    const std::string folder = sourcePath(mailbox);
    std::error_code ec;
    if (folder.empty() || !fs::is_directory(fs::symlink_status(folder, ec))) return false;
    std::vector<std::string> data;
    for (const std::string& path : emlxFilesInFolder(folder)) {
        auto bytes = ns::readRegularFile(path, {ns::ReadLimit::kMessageFile, false});
        if (!bytes) return false;
        data.push_back(std::move(*bytes));
    }
    return addToStore(data, mailbox);
}

bool importMbox(objc::Object*, ns::Dictionary mailbox) {
    const std::string path = sourcePath(mailbox);
    std::error_code ec;
    if (path.empty() || !fs::is_regular_file(fs::symlink_status(path, ec))) return false;
    auto bytes = ns::readRegularFile(path, {ns::ReadLimit::kMailbox, false});
    if (!bytes) return false;
    std::vector<std::string> data;
    for (const std::string& message : messagesOfMbox(*bytes)) data.push_back(emlxFileData(message));
    return addToStore(data, mailbox);
}

std::optional<uint64_t> numericStem(const fs::path& path) {
    const std::string name = path.filename().string();
    const std::string stem = name.substr(0, name.find('.'));
    if (stem.empty() || stem.size() > 19 || stem.find_first_not_of("0123456789") != std::string::npos)
        return std::nullopt;
    return std::stoull(stem);
}

}  // namespace

objc::Class MailboxImporter::emailImporterClass() {
    static objc::Class c = objc::ClassBuilder("EmailImporter", "NSObject")
                               .instancesAre<MailboxImporter>()
                               .method("importMailbox:", importEmlxFolder)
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
