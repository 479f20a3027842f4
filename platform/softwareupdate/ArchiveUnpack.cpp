#include "platform/softwareupdate/ArchiveUnpack.h"

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "platform/foundation/FileManager.h"

namespace softwareupdate {

namespace {

bool fail(std::string* why, const std::string& reason) {
    if (why) *why = reason;
    return false;
}

// The library's text for its last error; it may have none (a damaged archive can end the reading
// without one).
std::string errorText(archive* a) {
    const char* text = archive_error_string(a);
    return text ? text : "no reason given";
}

struct ReadFree {
    void operator()(archive* a) const { archive_read_free(a); }
};
struct WriteFree {
    void operator()(archive* a) const { archive_write_free(a); }
};
using Reader = std::unique_ptr<archive, ReadFree>;

Reader openReader(const std::string& path) {
    Reader reader(archive_read_new());
    if (!reader) return nullptr;
    archive_read_support_format_zip(reader.get());
    archive_read_support_format_tar(reader.get());
    archive_read_support_filter_gzip(reader.get());
    archive_read_support_filter_none(reader.get());
    if (archive_read_open_filename(reader.get(), path.c_str(), 64 * 1024) != ARCHIVE_OK) return nullptr;
    return reader;
}

// Whether a symbolic link at `steps` pointing to `target` stays inside the folder.
bool linkStaysInside(const std::vector<std::string>& steps, const std::string& target) {
    if (target.empty() || target[0] == '/') return false;
    std::vector<std::string> at(steps.begin(), steps.end() - 1);
    size_t start = 0;
    while (start <= target.size()) {
        size_t slash = target.find('/', start);
        std::string step = target.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
        if (step == "..") {
            if (at.empty()) return false;
            at.pop_back();
        } else if (!step.empty() && step != ".") {
            at.push_back(step);
        }
        if (slash == std::string::npos) break;
        start = slash + 1;
    }
    return true;
}

// Why the entry may not be unpacked; nullopt when it may.
std::optional<std::string> entryProblem(archive_entry* entry) {
    const char* name = archive_entry_pathname(entry);
    const std::string text = name ? name : "";
    auto steps = stepsInsideFolder(text);
    if (!steps) return "entry outside the folder: " + text;
    const mode_t type = archive_entry_filetype(entry);
    if (type != AE_IFREG && type != AE_IFDIR && type != AE_IFLNK)
        return "entry of a kind that is not unpacked: " + text;
    if (const char* hardlink = archive_entry_hardlink(entry); hardlink && !stepsInsideFolder(hardlink))
        return "hard link leading out: " + text;
    if (type == AE_IFLNK) {
        const char* target = archive_entry_symlink(entry);
        if (!target || !linkStaysInside(*steps, target)) return "link leading out: " + text;
    }
    return std::nullopt;
}

// Checks every entry; false with *why at the first one that may not be unpacked.
bool checkEntries(const std::string& path, std::string* why) {
    Reader reader = openReader(path);
    if (!reader) return fail(why, "not an archive that can be read");
    archive_entry* entry = nullptr;
    uint64_t entries = 0, bytes = 0;
    int status;
    while ((status = archive_read_next_header(reader.get(), &entry)) == ARCHIVE_OK) {
        if (auto problem = entryProblem(entry)) return fail(why, *problem);
        if (++entries > kMaxArchiveEntries) return fail(why, "too many entries");
        if (archive_entry_size_is_set(entry))
            bytes += static_cast<uint64_t>(std::max<int64_t>(0, archive_entry_size(entry)));
        if (bytes > kMaxUnpackedBytes) return fail(why, "too large unpacked");
        archive_read_data_skip(reader.get());
    }
    if (status != ARCHIVE_EOF) return fail(why, "damaged archive: " + errorText(reader.get()));
    return true;
}

bool extract(const std::string& path, const std::string& destination, std::string* why) {
    Reader reader = openReader(path);
    std::unique_ptr<archive, WriteFree> writer(archive_write_disk_new());
    if (!reader || !writer) return fail(why, "not an archive that can be read");
    // Entries are written under the folder's absolute path, so absolute paths are allowed here; the
    // check pass has refused every absolute entry name already. Writing through a link stays refused.
    archive_write_disk_set_options(
        writer.get(), ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_SECURE_SYMLINKS | ARCHIVE_EXTRACT_SECURE_NODOTDOT);
    archive_entry* entry = nullptr;
    uint64_t written = 0;
    int status;
    while ((status = archive_read_next_header(reader.get(), &entry)) == ARCHIVE_OK) {
        // Checked again as written: the file may have changed since the check pass.
        if (auto problem = entryProblem(entry)) return fail(why, *problem);
        const std::string name = archive_entry_pathname(entry);
        archive_entry_set_pathname(entry, (destination + "/" + name).c_str());
        if (const char* hardlink = archive_entry_hardlink(entry))
            archive_entry_set_hardlink(entry, (destination + "/" + hardlink).c_str());
        // Permissions for the owner only as the archive gives them; no set-id bits.
        archive_entry_set_perm(entry, archive_entry_perm(entry) & 0755);
        if (archive_write_header(writer.get(), entry) != ARCHIVE_OK)
            return fail(why, "cannot unpack " + name + ": " + errorText(writer.get()));
        const void* block = nullptr;
        size_t size = 0;
        la_int64_t offset = 0;
        int r;
        while ((r = archive_read_data_block(reader.get(), &block, &size, &offset)) == ARCHIVE_OK) {
            written += size;
            if (written > kMaxUnpackedBytes) return fail(why, "too large unpacked");
            if (archive_write_data_block(writer.get(), block, size, offset) != ARCHIVE_OK)
                return fail(why, "cannot write " + name + ": " + errorText(writer.get()));
        }
        if (r != ARCHIVE_EOF) return fail(why, "damaged entry " + name);
        if (archive_write_finish_entry(writer.get()) != ARCHIVE_OK)
            return fail(why, "cannot finish " + name + ": " + errorText(writer.get()));
    }
    if (status != ARCHIVE_EOF) return fail(why, "damaged archive");
    return archive_write_close(writer.get()) == ARCHIVE_OK || fail(why, "cannot finish the folder");
}

}  // namespace

std::optional<std::vector<std::string>> stepsInsideFolder(const std::string& path) {
    if (path.empty() || path[0] == '/') return std::nullopt;
    std::vector<std::string> steps;
    size_t start = 0;
    while (start <= path.size()) {
        size_t slash = path.find('/', start);
        std::string step = path.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
        if (step == "..") return std::nullopt;
        if (!step.empty() && step != ".") steps.push_back(step);
        if (slash == std::string::npos) break;
        start = slash + 1;
    }
    if (steps.empty()) return std::nullopt;
    return steps;
}

bool unpackArchive(const std::string& archivePath, const std::string& destination, std::string* why) {
    if (destination.empty() || destination[0] != '/' || destination.find("/../") != std::string::npos ||
        destination.find("/./") != std::string::npos || destination.ends_with("/..") || destination.ends_with("/."))
        return fail(why, "the folder must be an absolute path without . or .. steps: " + destination);
    struct stat st {};
    if (::lstat(destination.c_str(), &st) == 0) return fail(why, "the folder exists already: " + destination);
    if (!checkEntries(archivePath, why)) return false;
    if (!ns::createDirectory(destination, true)) return fail(why, "cannot make " + destination);
    if (extract(archivePath, destination, why)) return true;
    ns::removeItem(destination);
    return false;
}

}  // namespace softwareupdate
