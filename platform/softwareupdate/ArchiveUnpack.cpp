/*
 * Unpacks an archive in two passes over the file and a last look at the result. checkEntries reads
 * every header and writes nothing, extract opens the file anew and writes, and linkLeavingFolder
 * then walks the tree on disk. Both link checks share linkResolvesInside and differ in the lookup
 * they give it: a map gathered from the headers, or the disk itself. unpackArchive runs these
 * steps in that order and removes the folder when writing or the last look fails.
 */
#include "platform/softwareupdate/ArchiveUnpack.h"

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "platform/foundation/FileManager.h"

namespace softwareupdate {

namespace {

// Answers false in every case, so a caller can record the reason and leave in one statement. A
// null why just loses the text.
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

// Only zip and tar, plain or through gzip, are registered, so other formats are not recognised.
// Null stands for a failed allocation as well as a file that cannot be opened. A reader only moves
// forward, which is why each pass opens its own.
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

// Splits at each slash and keeps empty, "." and ".." steps, as link text needs them: "../a//b"
// gives "..", "a", "", "b". stepsInsideFolder drops or refuses those instead.
std::vector<std::string> stepsOf(const std::string& text) {
    std::vector<std::string> steps;
    size_t start = 0;
    while (start <= text.size()) {
        const size_t slash = text.find('/', start);
        steps.push_back(text.substr(start, slash == std::string::npos ? std::string::npos : slash - start));
        if (slash == std::string::npos) break;
        start = slash + 1;
    }
    return steps;
}

// Applied to the output of stepsInsideFolder this gives one spelling per place: "a/./b/" and "a/b"
// both become "a/b", so they meet under the same key in the map of links.
std::string joined(const std::vector<std::string>& steps) {
    std::string out;
    for (const std::string& step : steps) out += (out.empty() ? "" : "/") + step;
    return out;
}

// Whether the link's own text could stay inside, before the links on its way are known.
bool linkTextMayStayInside(const std::vector<std::string>& steps, const std::string& target) {
    // The lookup knows no links, so only the text counts. For a link at "a/l", "../b" ends at "b"
    // and passes, while "../../b" climbs above the top and fails.
    return linkResolvesInside(steps, target, [](const std::string&) { return std::nullopt; });
}

// Why the entry may not be unpacked; nullopt when it may.
std::optional<std::string> entryProblem(archive_entry* entry) {
    const char* name = archive_entry_pathname(entry);
    // A missing name becomes the empty text, which stepsInsideFolder refuses. Code after this
    // check can therefore use the entry's name without testing for null.
    const std::string text = name ? name : "";
    auto steps = stepsInsideFolder(text);
    if (!steps) return "entry outside the folder: " + text;
    const mode_t type = archive_entry_filetype(entry);
    if (type != AE_IFREG && type != AE_IFDIR && type != AE_IFLNK)
        return "entry of a kind that is not unpacked: " + text;
    // A hard link names its target from the top of the archive, so it is tested like an entry
    // name. A symbolic link's text counts from the folder that holds the link and needs the walk
    // below.
    if (const char* hardlink = archive_entry_hardlink(entry); hardlink && !stepsInsideFolder(hardlink))
        return "hard link leading out: " + text;
    if (type == AE_IFLNK) {
        const char* target = archive_entry_symlink(entry);
        if (!target || !linkTextMayStayInside(*steps, target)) return "link leading out: " + text;
    }
    return std::nullopt;
}

// Checks every entry; false with *why at the first one that may not be unpacked.
bool checkEntries(const std::string& path, std::string* why) {
    Reader reader = openReader(path);
    if (!reader) return fail(why, "not an archive that can be read");
    archive_entry* entry = nullptr;
    uint64_t entries = 0, bytes = 0;
    // The tree's symbolic links as the last entry of each path leaves them (a hard link to one is one).
    std::map<std::string, std::string> links;
    int status;
    while ((status = archive_read_next_header(reader.get(), &entry)) == ARCHIVE_OK) {
        if (auto problem = entryProblem(entry)) return fail(why, *problem);
        if (++entries > kMaxArchiveEntries) return fail(why, "too many entries");
        // Adds up the sizes the headers declare; an entry may declare none, so extract counts the
        // real bytes again. The sum cannot wrap, because it is at most kMaxUnpackedBytes before
        // each addition.
        if (archive_entry_size_is_set(entry))
            bytes += static_cast<uint64_t>(std::max<int64_t>(0, archive_entry_size(entry)));
        if (bytes > kMaxUnpackedBytes) return fail(why, "too large unpacked");
        const std::string at = joined(*stepsInsideFolder(archive_entry_pathname(entry)));
        const char* hardlink = archive_entry_hardlink(entry);
        // A hard link to a symbolic link takes over its text but is judged from its own place:
        // with "a/l" reading "../x", a hard link "h" at the top reads "../x" as well and leads
        // out.
        const auto linked = hardlink ? links.find(joined(*stepsInsideFolder(hardlink))) : links.end();
        if (linked != links.end())
            links[at] = linked->second;
        else if (!hardlink && archive_entry_filetype(entry) == AE_IFLNK)
            links[at] = archive_entry_symlink(entry);
        else
            links.erase(at);
        archive_read_data_skip(reader.get());
    }
    // Any status other than OK ends the loop, and only the regular end of the archive is accepted,
    // so even a warning refuses it.
    if (status != ARCHIVE_EOF) return fail(why, "damaged archive: " + errorText(reader.get()));
    const LinkLookup linkAt = [&links](const std::string& path) -> std::optional<std::string> {
        const auto found = links.find(path);
        return found == links.end() ? std::nullopt : std::optional<std::string>(found->second);
    };
    // Waits until all headers are read, since a link's way may lead through another link that
    // comes later in the archive.
    for (const auto& [path, target] : links)
        if (!linkResolvesInside(stepsOf(path), target, linkAt)) return fail(why, "link leading out: " + path);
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
        // Copied because the next call replaces the name inside the entry, and the error texts
        // below still want the archive's own spelling.
        const std::string name = archive_entry_pathname(entry);
        archive_entry_set_pathname(entry, (destination + "/" + name).c_str());
        // The hard link's target is used as a path on disk, so it needs the folder in front just
        // like the name. Symbolic link text stays as it is, being relative to the link.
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
            // Counts over all entries, not per entry, and before the block is written, so the
            // limit holds for the data of the whole tree.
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
    // Closed explicitly because libarchive leaves some work on folders, such as their times, until
    // then; the deleter alone would hide a failure.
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
        // Refused even where the path would come back inside, as in "a/../b": a name in an archive
        // has no need to be resolved.
        if (step == "..") return std::nullopt;
        if (!step.empty() && step != ".") steps.push_back(step);
        if (slash == std::string::npos) break;
        start = slash + 1;
    }
    // "." and "./" name the folder itself and leave no step, so they are refused too.
    if (steps.empty()) return std::nullopt;
    return steps;
}

bool linkResolvesInside(const std::vector<std::string>& linkSteps, const std::string& target,
                        const LinkLookup& linkAt) {
    if (linkSteps.empty() || target.empty() || target[0] == '/') return false;
    // `at` holds no link: each one met is replaced by where it leads, so ".." goes up from there.
    std::vector<std::string> at(linkSteps.begin(), linkSteps.end() - 1);
    std::deque<std::string> pending;
    for (std::string& step : stepsOf(target)) pending.push_back(std::move(step));
    int links = 0;
    while (!pending.empty()) {
        const std::string step = std::move(pending.front());
        pending.pop_front();
        if (step.empty() || step == ".") continue;
        if (step == "..") {
            // The top folder is the empty list, so one more step up would leave the tree.
            if (at.empty()) return false;
            at.pop_back();
            continue;
        }
        at.push_back(step);
        const auto text = linkAt(joined(at));
        if (!text) continue;
        // The count ends cycles: a link "a" reading "a" comes round again until the 41st meeting
        // answers false.
        if (++links > 40 || text->empty() || (*text)[0] == '/') return false;
        at.pop_back();
        const auto inner = stepsOf(*text);
        // The link's text goes in front of what is left. With "d" reading "a/b", the target
        // "d/../x" becomes "a/b/../x" and ends at "a/x"; going by the text alone it would end at
        // "x".
        pending.insert(pending.begin(), inner.begin(), inner.end());
    }
    return true;
}

std::optional<std::string> linkLeavingFolder(const std::string& folder) {
    const LinkLookup linkAt = [&folder](const std::string& path) -> std::optional<std::string> {
        struct stat st {};
        // lstat looks at the link itself, where stat would follow it and never report one.
        if (::lstat((folder + "/" + path).c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return std::nullopt;
        char text[PATH_MAX];
        // readlink writes no terminating zero, hence the length given to the string. A full buffer
        // may mean cut-off text, so it is turned into "/", which linkResolvesInside refuses as
        // absolute.
        const ssize_t n = ::readlink((folder + "/" + path).c_str(), text, sizeof text);
        // A link that cannot be read is judged as one that leads nowhere safe.
        return n < 0 || static_cast<size_t>(n) >= sizeof text ? "/" : std::string(text, static_cast<size_t>(n));
    };
    std::error_code error;
    // The iterator lists links to folders without descending into them, so the walk stays in the
    // tree and cannot loop.
    std::filesystem::recursive_directory_iterator walk(folder, error), end;
    if (error) return "cannot read " + folder;
    while (walk != end) {
        if (walk->is_symlink(error)) {
            const std::string path = walk->path().lexically_relative(folder).string();
            const auto text = linkAt(path);
            if (!text || !linkResolvesInside(stepsOf(path), *text, linkAt)) return "link leading out: " + path;
        }
        walk.increment(error);
        if (error) return "cannot read below " + folder;
    }
    return std::nullopt;
}

bool unpackArchive(const std::string& archivePath, const std::string& destination, std::string* why) {
    // The folder becomes part of each path handed to the writer, which refuses ".." steps, so one
    // in the folder would fail every entry.
    if (destination.empty() || destination[0] != '/' || destination.find("/../") != std::string::npos ||
        destination.find("/./") != std::string::npos || destination.ends_with("/..") || destination.ends_with("/."))
        return fail(why, "the folder must be an absolute path without . or .. steps: " + destination);
    struct stat st {};
    // lstat makes even a dangling link at this path count as existing. Since an existing path ends
    // the call here, the removal at the end only meets a folder made by this call.
    if (::lstat(destination.c_str(), &st) == 0) return fail(why, "the folder exists already: " + destination);
    if (!checkEntries(archivePath, why)) return false;
    if (!ns::createDirectory(destination, true)) return fail(why, "cannot make " + destination);
    // The tree as written is judged again: the archive may have changed since the check pass.
    if (extract(archivePath, destination, why)) {
        const auto leaving = linkLeavingFolder(destination);
        if (!leaving) return true;
        fail(why, *leaving);
    }
    // Reached when extract failed or a link leads out; *why is already set in both cases.
    ns::removeItem(destination);
    return false;
}

}  // namespace softwareupdate
