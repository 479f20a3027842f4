#include "src/tagdata/CVKeywordListFile.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>
#include <set>
#include <string_view>
#include <utility>

#include "platform/foundation/FileManager.h"
#include "platform/foundation/FileReading.h"
#include "platform/foundation/PropertyList.h"
#include "platform/foundation/StringCompare.h"
#include "src/foundation/settings/CVLogger.h"
#include "src/foundation/settings/CVDefaults.h"
#include "src/tagdata/CVFinderTags.h"
#include "src/tagdata/CVListFileCopies.h"
#include "src/tagdata/CVSettingSyncPush.h"
#include "src/tagdata/CVTagValueRules.h"
#include "src/tagdata/KeywordManager.h"

namespace {

using CVListFileCopies::readArray;

bool syncingThroughFolder() { return CVDefaults::sharedDefaults().integerForKey("settingsSyncMethod") == 2; }

bool isFinderKeyword(const ns::Value& d) { return (d["source"].integerValue() & kCVKeywordSourceFinderTag) != 0; }

// Whether the two lists are alike once their Finder tags are left out (as comparing the stripped
// copies would tell, without copying lists of many thousand entries).
bool sameWithoutFinderKeywords(const std::optional<ns::Array>& a, const std::optional<ns::Array>& b) {
    static const ns::Array none;
    const ns::Array& left = a ? *a : none;
    const ns::Array& right = b ? *b : none;
    auto l = left.begin(), r = right.begin();
    for (;;) {
        while (l != left.end() && isFinderKeyword(*l)) ++l;
        while (r != right.end() && isFinderKeyword(*r)) ++r;
        if (l == left.end() || r == right.end()) return l == left.end() && r == right.end();
        if (*l != *r) return false;
        ++l;
        ++r;
    }
}

// The file at the path holds exactly these bytes. Its length is looked at first, then it is read in
// pieces beside them, without a copy of the whole file (a list of 200,000 keywords is 45 MB).
bool fileHolds(const std::string& path, std::string_view bytes) {
    struct stat st {};
    const int fd = ns::openRegularFile(path, true, nullptr, &st);
    if (fd < 0) return false;
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    if (st.st_size < 0 || static_cast<unsigned long long>(st.st_size) != bytes.size()) return false;
    char buffer[65536];
    size_t at = 0;
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) return at == bytes.size();
        const auto read = static_cast<size_t>(n);
        if (read > bytes.size() - at || std::memcmp(buffer, bytes.data() + at, read) != 0) return false;
        at += read;
    }
}

// The local file as it was found: which file (device, inode), its length and when it was last written.
struct FileSeen {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    timespec modified{};
    bool operator==(const FileSeen& other) const {
        return device == other.device && inode == other.inode && size == other.size &&
               modified.tv_sec == other.modified.tv_sec && modified.tv_nsec == other.modified.tv_nsec;
    }
};

std::optional<FileSeen> fileSeen(const std::optional<std::string>& path) {
    struct stat st {};
    if (!path || ::stat(path->c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    return FileSeen{st.st_dev, st.st_ino, st.st_size, st.st_mtim};
}

// A digest of the list as it is written (each entry's title, uuid, source and colour, in order).
class ListDigest {
public:
    void add(std::string_view title, std::string_view uuid, int64_t source, int64_t colour) {
        addBytes(title);
        addBytes(uuid);
        addNumber(source);
        addNumber(colour);
    }
    void add(const CorvaneKeyword& k) {
        add(k.title(), k.uuid(), static_cast<int64_t>(static_cast<uint32_t>(k.source())),
            static_cast<int64_t>(k.colorIdentifier()));
    }
    uint64_t value() const { return hash_; }

private:
    void addBytes(std::string_view bytes) {
        for (unsigned char c : bytes) hash_ = (hash_ ^ c) * kPrime;
        hash_ = (hash_ ^ 0xff) * kPrime;  // no byte of UTF-8 text: it ends the field
    }
    void addNumber(int64_t number) {
        for (int shift = 0; shift < 64; shift += 8)
            hash_ = (hash_ ^ ((static_cast<uint64_t>(number) >> shift) & 0xff)) * kPrime;
    }
    static constexpr uint64_t kPrime = 1099511628211ull;  // FNV-1a
    uint64_t hash_ = 14695981039346656037ull;
};

uint64_t digestOf(const CorvaneKeywordList& list) {
    ListDigest digest;
    for (const auto& k : list) digest.add(*k);
    return digest.value();
}

// What the local file is known to hold: the list it was read as, or last written or found with,
// while it is still that file. A write-back of the same list then has nothing to write there, and
// the copies are compared with the file's own bytes instead of the list made into text again (a
// start writes back the list it read: 200,000 dictionaries and 45 MB of text for nothing).
struct HeldList {
    std::string path;
    FileSeen file;
    uint64_t digest = 0;
    size_t count = 0;
};
std::mutex gHeldLock;
std::optional<HeldList> gHeld;

void noteHeld(std::optional<HeldList> held) {
    std::lock_guard guard(gHeldLock);
    gHeld = std::move(held);
}

// The local file's bytes when it holds this list (nullopt: the list must be made into text).
std::optional<std::string> bytesHeld(const std::string& local, const CorvaneKeywordList& keywords) {
    std::optional<HeldList> held;
    {
        std::lock_guard guard(gHeldLock);
        held = gHeld;
    }
    if (!held || held->path != local || held->count != keywords.size() || fileSeen(local) != held->file)
        return std::nullopt;
    if (digestOf(keywords) != held->digest) return std::nullopt;
    ns::Error error;
    auto bytes = ns::readRegularFile(local, {.maxBytes = ns::ReadLimit::kListFile, .followLinks = true}, &error);
    // Read while it changed: made into text as before.
    if (!bytes || fileSeen(local) != held->file || bytes->size() != static_cast<size_t>(held->file.size))
        return std::nullopt;
    return bytes;
}

}  // namespace

std::optional<std::string> CVKeywordListFile::localFilePath() {
    return CVListFileCopies::localPath(kCVKeywordListFileName);
}
std::optional<std::string> CVKeywordListFile::syncFilePath() {
    return CVListFileCopies::syncPath(kCVKeywordListFileName);
}
std::optional<std::string> CVKeywordListFile::syncBackupFilePath() {
    return CVListFileCopies::syncBackupPath(kCVKeywordListFileName);
}

std::optional<ns::Array> CVKeywordListFile::readKeywordsFromPreferences() {
    const ns::Value old = CVDefaults::sharedDefaults().objectForKey("corvaneKeyWords");
    if (!old.isArray()) return std::nullopt;
    ns::Array out;
    for (const auto& entry : old.asArray()) {
        if (!entry.isDictionary()) continue;
        ns::Dictionary d = entry.asDictionary();
        d["preferred"] = true;
        out.push_back(ns::Value(std::move(d)));
    }
    return out;
}

ns::Array CVKeywordListFile::dictionaryRepresentationsByStrippingFinderKeywordsFromDictionaryRepresentations(
    const std::optional<ns::Array>& dictionaries) {
    ns::Array out;
    if (!dictionaries) return out;
    for (const auto& d : *dictionaries)
        if (!isFinderKeyword(d)) out.push_back(d);
    return out;
}

void CVKeywordListFile::readKeywordsFromDisk() {
    std::optional<ns::Array> synced;
    if (syncingThroughFolder()) synced = readArray(syncFilePath());

    const std::optional<std::string> local = localFilePath();
    std::string unreadable;
    bool fromLocal = false;
    const std::optional<FileSeen> before = fileSeen(local);
    std::optional<ns::Array> source = CVListFileCopies::readLocalOrBackup(local, &unreadable, &fromLocal);
    const std::optional<FileSeen> after = fileSeen(local);
    // The list is the local file's entries taken as they stand, each one written back the same: that
    // file holds the list as read (anything left out, added or read otherwise makes it false).
    bool asRead = fromLocal && unreadable.empty() && before && before == after;
    std::string from = "the keyword list " + local.value_or(kCVKeywordListFileName);
    if (unreadable.empty())
        CVListFileCopies::releaseWrites(kCVKeywordListFileName);
    else
        CVListFileCopies::holdWrites(kCVKeywordListFileName, unreadable);
    if (!source) {
        // The initial settings carry an empty older list; an empty one holds nothing worth preferring to
        // the initial list, which a first launch would otherwise never see.
        auto old = readKeywordsFromPreferences();
        if (old && !old->empty()) {
            source = std::move(old);
            from = "the setting \"corvaneKeyWords\"";
        }
    }
    if (!source) {
        source = CVListFileCopies::readInitialList("InitialKeywords");
        from = "the initial keyword list";
    }

    if (synced) {
        if (!sameWithoutFinderKeywords(synced, source)) {
            CVLogAlways("syncedKeywords are different than Local");
            asRead = false;
            source = synced;
            from = "the keyword list " + syncFilePath().value_or(kCVKeywordListFileName);
        }
    }
    // A list edited by hand takes the names a script's set takes: an entry no script could set is
    // left out (and so from the next write of the file), with a log line.
    const size_t entries = source ? source->size() : 0;
    if (source) source = CVListFileCopies::entriesWithNamedTitles(std::move(*source), from, "keyword");
    if (!source || source->size() != entries) asRead = false;

    CorvaneKeywordList records;
    // Of the entries as read, each one found to be what its record writes back.
    ListDigest readDigest;
    std::set<std::string> seen;
    static const ns::Array none;
    // Walked in place: value_or would copy the whole list.
    for (const auto& d : source ? *source : none) {
        asRead = asRead && d.isDictionary();
        if (!d.isDictionary()) continue;
        auto keyword = CorvaneKeyword::keywordWithDictionaryRepresentation(d);
        if (!seen.insert(ns::toUpper(keyword->title())).second) {
            asRead = false;
            continue;
        }
        if ((keyword->source() & kCVKeywordSourceGmailLabel) &&
            KeywordManager::isGmailSystemLabelString(keyword->title())) {
            asRead = false;
            continue;
        }
        if (asRead && keyword->isDictionaryRepresentation(d))
            readDigest.add(d["title"].asString(), d["uuid"].asString(), d["source"].integerValue(),
                           d["colorNum"].integerValue());
        else
            asRead = false;
        records.push_back(keyword);
    }
    source.reset();  // the file's values are let go before the vocabulary takes the records

    auto& manager = KeywordManager::sharedInstance();
    manager.setKeywords(CVFinderTags::keywordsByAddingHostedAndFinderItemsToKeywords(records));
    // What a write-back would write is these records, in this order: the file holds it as read.
    std::optional<HeldList> held;
    if (asRead) {
        const CorvaneKeywordList written = manager.preferredKeywordsAndLabelsIncludingMuted(true);
        if (written.size() == records.size() &&
            std::equal(written.begin(), written.end(), records.begin(),
                       [](const auto& a, const auto& b) { return a.get() == b.get(); }))
            held = HeldList{*local, *after, readDigest.value(), records.size()};
    }
    noteHeld(std::move(held));
    manager.scheduleGmailLabelMerge();
    manager.keywordsInUse();

    CorvaneKeywordList recent;
    const ns::Value stored = CVDefaults::sharedDefaults().objectForKey("recentKeywords");
    for (const auto& entry : stored.asArray()) {
        const ns::Value title = entry.isDictionary() ? entry["title"] : entry;
        if (title.isString()) {
            if (auto why = CVNameRefusal(title.asString(), "keyword"); !why.empty()) {
                CVLogAlways("the setting \"recentKeywords\": an entry left out, as a script could not set it: %s",
                            why.c_str());
                continue;
            }
        }
        if (entry.isString())
            recent.push_back(CorvaneKeyword::keywordWithTitle(entry.asString()));
        else if (entry.isDictionary())
            recent.push_back(CorvaneKeyword::keywordWithDictionaryRepresentation(entry));
    }
    manager.setRecentKeywords(std::move(recent));
}

void CVKeywordListFile::synchronouslyWriteKeywordsToDiskAndSync(bool push) {
    const auto local = localFilePath();
    if (!local || CVListFileCopies::writesHeld(kCVKeywordListFileName)) return;

    const CorvaneKeywordList keywords = KeywordManager::sharedInstance().preferredKeywordsAndLabelsIncludingMuted(true);
    std::optional<ns::Value> list;  // the entries as dictionaries, made when they are needed
    auto dictionaries = [&]() -> const ns::Array& {
        if (!list) {
            ns::Array entries;
            entries.reserve(keywords.size());
            for (const auto& k : keywords) entries.push_back(ns::Value(k->dictionaryRepresentation()));
            list.emplace(std::move(entries));
        }
        return list->asArray();
    };
    // The local file already holding this list gives the bytes; otherwise the list is made into text.
    std::optional<std::string> held = bytesHeld(*local, keywords);
    const bool localHolds = held.has_value();
    std::string bytes = std::move(held).value_or(std::string());
    if (!localHolds) {
        dictionaries();
        // About what an entry takes, so that the text of a long list is not moved as it grows.
        bytes.reserve(keywords.size() * 256 + 512);
        if (!ns::appendXMLPropertyList(*list, bytes)) {
            CVLogAlways("The keyword list was not written: it has no property-list form");
            return;
        }
    }
    // A copy that already holds these bytes is left as it is (a start writes back the list it read:
    // for a list of 200,000 keywords that is 45 MB written, and its backup copied, for nothing).
    auto holds = [&bytes](const std::string& path) { return fileHolds(path, bytes); };
    auto write = [&](const std::string& path) {
        ns::Error error;
        if (!ns::writeFileAtomically(path, bytes, &error)) {
            CVLogAlways("Could not write the keyword list %s: %s", path.c_str(), error.message.c_str());
            return false;
        }
        return true;
    };
    if (!localHolds) {
        bool holding = holds(*local);
        if (!holding) {
            CVListFileCopies::refreshBackup(*local);
            holding = write(*local);
        }
        // The file now holds this list (until it or the list changes).
        const auto seen = fileSeen(local);
        noteHeld(holding && seen ? std::optional<HeldList>(HeldList{*local, *seen, digestOf(keywords), keywords.size()})
                                 : std::nullopt);
    }

    if (const auto syncPath = syncFilePath(); syncPath && !holds(*syncPath)) {
        auto [synced, unreadable] = CVListFileCopies::readCopy(*syncPath);
        // A copy there unread is set aside rather than written over; kept in place when it cannot be.
        if (!unreadable.empty() && !CVListFileCopies::setAsideUnreadable(*syncPath, unreadable))
            synced = dictionaries();
        // Lists of different lengths (Finder tags aside) differ without the list made into dictionaries.
        const auto kept = [](const auto& entries, auto isFinder) {
            return static_cast<size_t>(
                std::count_if(entries.begin(), entries.end(), [&](const auto& entry) { return !isFinder(entry); }));
        };
        static const ns::Array none;
        const bool sameLength =
            kept(synced ? *synced : none, isFinderKeyword) ==
            kept(keywords, [](const CorvaneKeywordPtr& k) { return (k->source() & kCVKeywordSourceFinderTag) != 0; });
        if (!sameLength || !sameWithoutFinderKeywords(synced, dictionaries())) {
            write(*syncPath);
            if (push && syncingThroughFolder()) CVSettingSyncPushFiles({"keywords"}, CVListFileCopies::logPushFinished);
        }
    }
    if (const auto syncBackup = syncBackupFilePath(); syncBackup && !holds(*syncBackup)) write(*syncBackup);
}

namespace {
std::optional<CVTagDataServices> gBeforeKeywordListFile;
}

void CVInstallKeywordListFile() {
    gBeforeKeywordListFile = CVTagDataServicesSlot().update([](CVTagDataServices& services) {
        services.keywordListStorage = CVKeywordListStorage{
            [] { CVKeywordListFile::readKeywordsFromDisk(); },
            [] { CVKeywordListFile::synchronouslyWriteKeywordsToDisk(); },
            [] { CVFinderTags::finderTagsWereModified(); },
        };
    });
}

void CVUninstallKeywordListFile() {
    CVTagDataServicesSlot().restore(std::exchange(gBeforeKeywordListFile, std::nullopt));
}
