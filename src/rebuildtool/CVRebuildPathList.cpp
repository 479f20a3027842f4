/*
 * Collects file paths, puts them in order and hands them back, storing each folder's text once.
 * Both add() and append() turn folder text into a number through numberOfFolder(), then extend
 * names_ and push an Item that finds its name by offset. sortUnique() sorts the Items alone,
 * comparing through less(), which turns to joinedLess() when one folder's text begins the other's.
 * The sorted_ flag lets a repeated sortUnique() return at once. An item index or folder number
 * taken before sortUnique() may mean something else after it.
 */
#include "src/rebuildtool/CVRebuildPathList.h"

#include <algorithm>

namespace {

// Byte order of the texts a1 + a2 and b1 + b2, without joining them.
bool joinedLess(std::string_view a1, std::string_view a2, std::string_view b1, std::string_view b2) {
    std::size_t ia = 0, ib = 0;
    const std::size_t na = a1.size() + a2.size(), nb = b1.size() + b2.size();
    while (ia < na && ib < nb) {
        // Neither remainder is empty while the loop runs, so n is at least 1 and each pass moves
        // on. For "a/" + "z" against "a/b/" + "c", the first pass matches "a/", and the second
        // compares "z" with "b" and answers false.
        std::string_view ra = ia < a1.size() ? a1.substr(ia) : a2.substr(ia - a1.size());
        std::string_view rb = ib < b1.size() ? b1.substr(ib) : b2.substr(ib - b1.size());
        const std::size_t n = std::min(ra.size(), rb.size());
        if (int c = ra.substr(0, n).compare(rb.substr(0, n)); c != 0) return c < 0;
        ia += n;
        ib += n;
    }
    return na - ia < nb - ib;
}

}  // namespace

uint32_t CVRebuildPathList::numberOfFolder(std::string_view folder) {
    // Paths come folder by folder: the last folder is the likely one.
    if (!items_.empty() && folders_[items_.back().folder] == folder) return items_.back().folder;
    std::string key(folder);
    auto found = folderNumbers_.find(key);
    if (found != folderNumbers_.end()) return found->second;
    const auto number = static_cast<uint32_t>(folders_.size());
    // Copied here, before the next line moves key away; the number is this entry's index in
    // folders_.
    folders_.push_back(key);
    folderNumbers_.emplace(std::move(key), number);
    return number;
}

void CVRebuildPathList::add(std::string_view path, bool listedAsRegular) {
    const std::size_t slash = path.rfind('/');
    // "a/b.emlx" has its slash at 1 and splits at 2, into "a/" and "b.emlx"; a bare name splits at
    // 0.
    const std::size_t split = slash == std::string_view::npos ? 0 : slash + 1;
    Item item;
    item.folder = numberOfFolder(path.substr(0, split));
    item.nameOffset = names_.size();
    item.nameLength = static_cast<uint32_t>(path.size() - split);
    item.listedAsRegular = listedAsRegular;
    names_.append(path.substr(split));
    items_.push_back(item);
    sorted_ = false;
}

void CVRebuildPathList::append(const CVRebuildPathList& other) {
    if (empty() && this != &other) {
        *this = other;
        return;
    }
    items_.reserve(items_.size() + other.items_.size());
    for (std::size_t i = 0; i < other.size(); ++i) {
        Item item;
        // Folder numbers hold only within one list, so the other list's folder is looked up here
        // by its text.
        item.folder = numberOfFolder(other.folder(i));
        item.nameOffset = names_.size();
        item.nameLength = other.items_[i].nameLength;
        item.listedAsRegular = other.items_[i].listedAsRegular;
        names_.append(other.name(i));
        items_.push_back(item);
    }
    if (!other.empty()) sorted_ = false;
}

std::string CVRebuildPathList::path(std::size_t i) const {
    const std::string& folder = folders_[items_[i].folder];
    std::string whole;
    whole.reserve(folder.size() + items_[i].nameLength);
    whole.append(folder).append(name(i));
    return whole;
}

bool CVRebuildPathList::less(const Item& a, const Item& b) const {
    std::string_view nameA(names_.data() + a.nameOffset, a.nameLength);
    std::string_view nameB(names_.data() + b.nameOffset, b.nameLength);
    if (a.folder == b.folder) return nameA < nameB;
    std::string_view folderA = folders_[a.folder], folderB = folders_[b.folder];
    const std::size_t n = std::min(folderA.size(), folderB.size());
    if (int c = folderA.substr(0, n).compare(folderB.substr(0, n)); c != 0) return c < 0;
    // One folder holds the other: the names take part in the order.
    return joinedLess(folderA, nameA, folderB, nameB);
}

void CVRebuildPathList::sortUnique() {
    if (sorted_) return;
    // In place: a copy of a million items would double the list at its largest.
    std::sort(items_.begin(), items_.end(), [this](const Item& a, const Item& b) { return less(a, b); });
    // In sorted order a neighbour is never smaller than the one before it, so "not less" means
    // equal.
    items_.erase(
        std::unique(items_.begin(), items_.end(), [this](const Item& a, const Item& b) { return !less(a, b); }),
        items_.end());
    sorted_ = true;
    // The names of dropped repeats stay in the buffer; once they are most of it, build anew.
    std::size_t used = 0;
    for (const Item& item : items_) used += item.nameLength;
    // With 10,000 bytes in use, the names are copied only once the buffer passes 24,096; the 4096
    // spares small lists the work.
    if (names_.size() <= 2 * used + 4096) return;
    CVRebuildPathList out;
    out.items_.reserve(items_.size());
    for (const Item& item : items_) {
        Item kept;
        kept.folder = out.numberOfFolder(folders_[item.folder]);
        kept.nameOffset = out.names_.size();
        kept.nameLength = item.nameLength;
        kept.listedAsRegular = item.listedAsRegular;
        out.names_.append(names_, item.nameOffset, item.nameLength);
        out.items_.push_back(kept);
    }
    out.sorted_ = true;
    swap(out);
}

void CVRebuildPathList::clear() {
    // Swapping with a fresh list lets the old buffers go, where clearing the members could keep
    // their capacity, and sets sorted_ back to true.
    CVRebuildPathList empty;
    swap(empty);
}

void CVRebuildPathList::swap(CVRebuildPathList& other) noexcept {
    folders_.swap(other.folders_);
    folderNumbers_.swap(other.folderNumbers_);
    names_.swap(other.names_);
    items_.swap(other.items_);
    std::swap(sorted_, other.sorted_);
}

std::vector<std::string> CVRebuildPathList::paths() const {
    std::vector<std::string> out;
    out.reserve(size());
    for (std::size_t i = 0; i < size(); ++i) out.push_back(path(i));
    return out;
}
