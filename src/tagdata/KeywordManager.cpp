/*
 * Keeps the keyword vocabulary in memory and answers views, lookups, edits, the in-use and recent
 * lists, and the candidates for token areas. An edit either alters records in place, whose notices
 * come back through keywordDidChange, or hands a new list to setKeywords; both ways lead to
 * postListWasModified, which posts the list notice on the main thread and sets a timer for writing
 * the file. The list, its caches, the recent and in-use lists and the waiting writes share lock_.
 * Edits work on a copy of the list with the lock released, because a record's notice takes that
 * lock again.
 */
#include "src/tagdata/KeywordManager.h"

#include <algorithm>
#include <bitset>
#include <cstdio>
#include <functional>
#include <set>

#include "platform/foundation/Dispatch.h"
#include "platform/foundation/StringCompare.h"
#include "src/foundation/settings/CVLogger.h"
#include "platform/foundation/Thread.h"
#include "platform/foundation/ProcessInfo.h"
#include "src/foundation/settings/CVDefaults.h"
#include "src/foundation/settings/CVPluginBundle.h"
#include "src/tagdata/CVListFileCopies.h"
#include "src/tagdata/CVSaveRoad.h"

namespace {

// The service is looked up on each call and may be null; the callers then go on with an empty
// list.
std::shared_ptr<CVTagStoreSaveRoadInterface> tagStore() { return CVTagDataServicesSlot().get()->tagStoreSaveRoad; }

CVKeywordListStorage listStorage() { return CVTagDataServicesSlot().get()->keywordListStorage; }

std::string upper(const std::string& s) { return ns::toUpper(s); }

// Titles that differ only in case fall together into one entry, so a lookup must fold its key with
// upper() too.
std::set<std::string> upperTitles(const CorvaneKeywordList& list) {
    std::set<std::string> titles;
    for (const auto& k : list) titles.insert(upper(k->title()));
    return titles;
}

// The result keeps the order of the list and shares its records, so changing a record taken from a
// view changes the vocabulary itself.
CorvaneKeywordList filtered(const CorvaneKeywordList& list, const std::function<bool(int32_t)>& keep) {
    CorvaneKeywordList out;
    for (const auto& k : list)
        if (keep(k->source())) out.push_back(k);
    return out;
}

// Order counts: the same records in another sequence make a different list.
bool sameList(const CorvaneKeywordList& a, const CorvaneKeywordList& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (!a[i]->isEqual(*b[i])) return false;
    return true;
}

// The other lists a record made from a title (an in-use or a recent keyword) is checked against: a
// title among the Gmail labels, Finder tags or shared keywords gains that source and is no longer
// only preferred; a Finder tag also lends its colour.
class SourceLookup {
public:
    // finderUpper_ is built from finder_, which has to be initialised first. Members are
    // initialised in the order of their declaration, so moving finderUpper_ above finder_ there
    // would read a list that does not exist yet.
    SourceLookup(const CorvaneKeywordList& labels, CorvaneKeywordList finder, const CorvaneKeywordList& shared)
        : labels_(upperTitles(labels)),
          finder_(std::move(finder)),
          finderUpper_(upperTitles(finder_)),
          shared_(upperTitles(shared)) {}

    // Sets the record's source: `s` with the bits of the lists the title stands in.
    void apply(CorvaneKeyword& k, const std::string& title, int32_t s) const {
        const std::string key = upper(title);
        // The tests add up. Starting from 33 (in use and preferred), a title among the labels
        // becomes 36, and one that is also a Finder tag becomes 38.
        if (labels_.count(key)) s = (s | kCVKeywordSourceGmailLabel) & ~kCVKeywordSourcePreferred;
        if (finderUpper_.count(key)) {
            s = (s | kCVKeywordSourceFinderTag) & ~kCVKeywordSourcePreferred;
            for (const auto& f : finder_)
                if (upper(f->title()) == key) {
                    // The first Finder tag with this title decides the colour; titles in none of
                    // the tags keep the colour they had.
                    k.setColorIdentifier(f->colorIdentifier());
                    break;
                }
        }
        if (shared_.count(key)) s = (s | kCVKeywordSourceShared) & ~kCVKeywordSourcePreferred;
        k.setSource(s);
    }

private:
    std::set<std::string> labels_;
    CorvaneKeywordList finder_;
    std::set<std::string> finderUpper_;
    std::set<std::string> shared_;
};

bool includeFinderTags() { return CVDefaults::sharedDefaults().boolForKey("includeFinderTags"); }

}  // namespace

std::vector<std::string> KeywordManager::databaseGmailLabels() {
    auto store = tagStore();
    return store ? store->allGmailLabels() : std::vector<std::string>{};
}

KeywordManager& KeywordManager::sharedInstance() {
    // The instance is never deleted, so the observers, timers and queued blocks that capture
    // `this` cannot outlive it.
    static KeywordManager* instance = new KeywordManager();
    return *instance;
}

KeywordManager::KeywordManager() {
    // Both observers are in place before the load is queued, so changes made while the list is
    // being read are already heard.
    keywordChangeObserver_ = ns::NotificationCenter::defaultCenter().addObserver(
        kCVKeywordDidChangeNotification, [this](const ns::Notification& note) { keywordDidChange(note); });
    finderTagObserver_ = ns::DistributedNotificationCenter::defaultCenter().addObserver(
        kCorvaneFinderTagsWereModified, [](const ns::Notification&) {
            if (auto handler = listStorage().finderTagsWereModified) handler();
        });
    ns::DispatchQueue::global(ns::DispatchPriority::High)->async([this] {
        // The load runs on a background queue, so the first caller of sharedInstance does not wait
        // for the disk and may see an empty list; code that needs the stored keywords calls
        // waitForInitialization first.
        if (auto load = listStorage().readKeywordsFromDisk) load();
        // This is set even when there is no load function, so that nobody waits for a load that
        // will never come.
        initialization_.set();
    });
}

bool KeywordManager::waitForInitialization(double timeoutSeconds) const {
    return initialization_.waitFor(timeoutSeconds);
}

// ---------------------------------------------------------------------------------------------
// Change propagation

void KeywordManager::invalidateCachesLocked() {
    // The caller holds lock_. The Finder tag cache depends on the list and on the source bits of
    // its records, so it has to go when either changes.
    finderTagCache_.reset();
    mutedLabelCache_.reset();
}

void KeywordManager::setKeywords(CorvaneKeywordList keywords) {
    {
        std::lock_guard<std::mutex> guard(lock_);
        keywords_ = std::move(keywords);
        invalidateCachesLocked();
        ++noticeGeneration_;  // cancels a pending coalesced notice: this one is posted now
    }
    // Called after the lock is released, since postListWasModified takes lock_ itself.
    postListWasModified();
}

void KeywordManager::keywordDidChange(const ns::Notification& note) {
    // This runs on the thread that changed the record and then takes lock_. Code holding lock_
    // must therefore not set the title, source or colour of an observing record, or it would wait
    // for itself.
    auto changed = note.object.asObject<CorvaneKeyword>();
    uint64_t generation = 0;
    {
        std::lock_guard<std::mutex> guard(lock_);
        invalidateCachesLocked();
        // A record without a shared owner posts a null object and cannot be looked for in the
        // list; the caches have been dropped by then all the same.
        if (!changed) return;
        // Records are compared by address, not with isEqual, so a change to a separate record,
        // such as one built for the in-use list, does not announce a changed vocabulary.
        const bool inList = std::any_of(keywords_.begin(), keywords_.end(),
                                        [&](const CorvaneKeywordPtr& k) { return k.get() == changed.get(); });
        if (!inList) return;
        generation = ++noticeGeneration_;
    }
    // Many record changes in one turn give one notice. The main loop is used from every thread, since
    // a background thread's own loop may never turn.
    ns::RunLoop::main().performOnNextTurn([this, generation] {
        {
            std::lock_guard<std::mutex> guard(lock_);
            // Only the newest request may post. Three changes in a row take generations 1, 2 and
            // 3; the first two blocks find 3 here and return, and the third posts. A setKeywords
            // in between raises the number once more and silences all three.
            if (generation != noticeGeneration_) return;
        }
        postListWasModified();
    });
}

void KeywordManager::postListWasModified() {
    if (!ns::Thread::isMainThread()) {
        // Observers of the list notice thus run on the main thread, whichever thread made the
        // edit.
        ns::performOnMainThread([this] { postListWasModified(); }, false);
        return;
    }
    ns::Array list;
    // The list is read at the time of posting, so a call that was handed over from another thread
    // reports the newest state, not the one that caused it.
    for (const auto& k : keywords()) list.push_back(ns::Value::object(k));
    ns::NotificationCenter::defaultCenter().post(kCVKeywordListWasModified, ns::Value(),
                                                 {{kCVKeywordArrayKey, ns::Value(std::move(list))}});
    // Writes are not coalesced: each writes the list as it is when it runs. A write waiting for its
    // timer keeps sudden termination disabled, so that a quit writes it (writePendingListFile) or
    // waits for it.
    ns::ProcessInfo::disableSuddenTermination();
    std::lock_guard<std::mutex> guard(lock_);
    // Numbers are not reused, so a timer can remove only its own entry and never that of a later
    // write.
    const uint64_t id = ++lastWriteTimer_;
    pendingWrites_[id] = ns::RunLoop::main().addTimer(5, false, [this, id] {
        {
            std::lock_guard<std::mutex> guard(lock_);
            // Removing the entry settles who writes. If writePendingListFile took the map first,
            // nothing is erased here and the timer leaves both the write and the enabling call to
            // it, so that each disabling call is matched by one enabling call.
            if (!pendingWrites_.erase(id)) return;
        }
        writeKeywordsOnWorkerThread();
        ns::ProcessInfo::enableSuddenTermination();
    });
}

void KeywordManager::writePendingListFile() {
    std::map<uint64_t, ns::TimerHandle> waiting;
    {
        std::lock_guard<std::mutex> guard(lock_);
        // Swapping under the lock empties the map in one step; a timer that fires from now on
        // finds its entry gone.
        waiting.swap(pendingWrites_);
    }
    if (waiting.empty()) return;
    for (auto& [id, timer] : waiting) timer.invalidate();
    // Each write writes the list as it is then: one now stands for all that waited.
    writeKeywordsOnWorkerThread();
    // One call for each waiting timer: with three waiting there is one write but three enabling
    // calls, as three disabling calls were made. They come after the write has been queued, so
    // termination stays held back until then.
    for (size_t i = 0; i < waiting.size(); ++i) ns::ProcessInfo::enableSuddenTermination();
}

void KeywordManager::writeKeywordsOnWorkerThread() {
    CVListFileCopies::queueWrite("synchronouslyWriteKeywordsToDisk", CVPluginLocalizedString("SAVING_KEYWORDS_TO_DISK"),
                                 [] {
                                     // The write function is fetched when the queued job runs, and
                                     // the job does nothing if none is set.
                                     if (auto write = listStorage().synchronouslyWriteKeywordsToDisk) write();
                                 });
}

// ---------------------------------------------------------------------------------------------
// Views

CorvaneKeywordList KeywordManager::keywords() const {
    // The copy can be walked without the lock while others replace the list; the records in it are
    // still the shared ones.
    std::lock_guard<std::mutex> guard(lock_);
    return keywords_;
}

CorvaneKeywordList KeywordManager::preferredKeywords() const {
    const bool finder = includeFinderTags();
    return filtered(keywords(), [finder](int32_t s) {
        // The Finder bit is judged first: a record with source 19 (preferred, Finder tag, local)
        // is left out when Finder tags are switched off, although it is preferred.
        if (s & kCVKeywordSourceFinderTag) return finder;
        return (s & (kCVKeywordSourcePreferred | kCVKeywordSourceGmailLabel | kCVKeywordSourceShared)) != 0;
    });
}

CorvaneKeywordList KeywordManager::preferredKeywordsAndLabelsIncludingMuted(bool includingMuted) const {
    const bool finder = includeFinderTags();
    return filtered(keywords(), [finder, includingMuted](int32_t s) {
        // Here one matching bit is enough, so source 19 stays in even with Finder tags switched
        // off. A record that is only shared (64) is not part of this view, unlike in
        // preferredKeywords.
        return (s & (kCVKeywordSourcePreferred | kCVKeywordSourceGmailLabel)) ||
               (finder && (s & kCVKeywordSourceFinderTag)) || (includingMuted && (s & kCVKeywordSourceMuted));
    });
}

std::vector<std::string> KeywordManager::titlesOfPreferredKeywords() const {
    std::vector<std::string> titles;
    for (const auto& k : preferredKeywordsAndLabelsIncludingMuted(false)) titles.push_back(k->title());
    return titles;
}

CorvaneKeywordList KeywordManager::finderTags() {
    // The setting is tested before the cache, so switching it takes effect at once without
    // clearing anything.
    if (!includeFinderTags()) return {};
    std::lock_guard<std::mutex> guard(lock_);
    // The filter reads keywords_ directly because keywords() would lock lock_ a second time.
    if (!finderTagCache_)
        finderTagCache_ = filtered(keywords_, [](int32_t s) { return (s & kCVKeywordSourceFinderTag) != 0; });
    return *finderTagCache_;
}

CorvaneKeywordList KeywordManager::gmailLabelsIncludingMuted(bool includingMuted) const {
    return filtered(keywords(), [includingMuted](int32_t s) {
        return (s & kCVKeywordSourceGmailLabel) || (includingMuted && (s & kCVKeywordSourceMuted));
    });
}

std::vector<std::string> KeywordManager::gmailLabelStrings() const {
    std::vector<std::string> titles;
    for (const auto& k : gmailLabelsIncludingMuted(false)) titles.push_back(k->title());
    return titles;
}

CorvaneKeywordList KeywordManager::sharedKeywords() const {
    return filtered(keywords(), [](int32_t s) { return (s & kCVKeywordSourceShared) != 0; });
}

// ---------------------------------------------------------------------------------------------
// In-use list

void KeywordManager::storeInUseList(const CorvaneKeywordList& list) {
    std::lock_guard<std::mutex> guard(lock_);
    if (!inUse_ || !sameList(*inUse_, list)) inUse_ = list;
    // The earlier timer must be stopped, or it would clear the list just stored before its own
    // time is up.
    inUseClearTimer_.invalidate();
    // The list is dropped after the delay, so that the next keywordsInUse asks the tag store again
    // and picks up new titles.
    inUseClearTimer_ = ns::RunLoop::main().addTimer(5, false, [this] {
        std::lock_guard<std::mutex> guard(lock_);
        inUse_.reset();
    });
}

CorvaneKeywordList KeywordManager::keywordsInUse() {
    {
        // The lock is given up before the list is built, since the views used below take it
        // themselves. Two threads may thus build at the same time; each returns its own result.
        std::lock_guard<std::mutex> guard(lock_);
        if (inUse_) return *inUse_;
    }
    auto store = tagStore();
    const std::vector<std::string> titles = store ? store->allKeywords() : std::vector<std::string>{};
    const SourceLookup lookup{gmailLabelsIncludingMuted(false), finderTags(), sharedKeywords()};

    CorvaneKeywordList built;
    for (const auto& title : titles) {
        auto k = CorvaneKeyword::keywordWithTitle(title);
        k->setObserveChanges(false);  // a fresh record: nobody needs to hear of its set-up
        // The start value is 33; a title found in none of the other lists keeps both bits.
        lookup.apply(*k, title, kCVKeywordSourceInUse | kCVKeywordSourcePreferred);
        k->setObserveChanges(true);
        built.push_back(k);
    }
    // Titles that are equal apart from case keep the order in which the store gave them.
    std::stable_sort(built.begin(), built.end(), [](const CorvaneKeywordPtr& a, const CorvaneKeywordPtr& b) {
        return a->caseInsensitiveCompare(*b) < 0;
    });

    if (ns::Thread::isMainThread()) {
        storeInUseList(built);
    } else {
        // The caller gets its list at once; only keeping it for later calls is passed to the main
        // thread.
        ns::performOnMainThread([this, built] { storeInUseList(built); }, false);
    }
    return built;
}

// ---------------------------------------------------------------------------------------------
// Lookups

CorvaneKeywordPtr KeywordManager::keywordForTitle(const std::string& title) const {
    // The first match in list order wins when several titles differ only in case.
    for (const auto& k : keywords())
        if (ns::compareCaseInsensitive(k->title(), title) == 0) return k;
    return nullptr;
}

CorvaneKeywordPtr KeywordManager::keywordForTitle(const std::string& title, uint32_t mask) const {
    CorvaneKeywordList matches;
    for (const auto& k : keywords())
        if (ns::compareCaseInsensitive(k->title(), title) == 0) matches.push_back(k);
    if (matches.empty()) return nullptr;
    if (matches.size() == 1) return matches.front();
    // The mask only settles ties, in the fixed order Finder tag, Gmail label, local. With mask 6
    // and both a label and a Finder tag of this title, the Finder tag is returned; a mask with
    // none of these bits gives the first match.
    for (uint32_t bit :
         {uint32_t(kCVKeywordSourceFinderTag), uint32_t(kCVKeywordSourceGmailLabel), uint32_t(kCVKeywordSourceLocal)}) {
        if (!(mask & bit)) continue;
        for (const auto& k : matches)
            if (static_cast<uint32_t>(k->source()) & bit) return k;
    }
    return matches.front();
}

CorvaneKeywordList KeywordManager::keywordsForTitles(const std::vector<std::string>& titles) const {
    std::set<std::string> wanted;
    for (const auto& t : titles) wanted.insert(upper(t));
    CorvaneKeywordList out;
    // The answer follows the order of the vocabulary, not that of the titles given; unknown titles
    // are skipped, and records whose titles differ only in case all appear.
    for (const auto& k : keywords())
        if (wanted.count(upper(k->title()))) out.push_back(k);
    return out;
}

// ---------------------------------------------------------------------------------------------
// Edits. Source changes act on the records in place and reach listeners through the records' own
// notices; the list is replaced only when a keyword joined or left it.

void KeywordManager::addPreferredKeywords(const CorvaneKeywordList& given) {
    // The copy shares its records with the vocabulary, so setSource below acts on the real ones
    // and announces itself. Titles must match exactly here: "Work" and "work" are two keywords.
    CorvaneKeywordList list = keywords();
    bool appended = false;
    for (const auto& g : given) {
        bool found = false;
        for (const auto& k : list)
            if (k->title() == g->title()) {
                k->setSource(17);
                found = true;
            }
        if (!found) {
            // The record is not in the vocabulary yet, so its own notice does not lead to a list
            // notice; setKeywords gives that one at the end.
            g->setSource(17);
            list.push_back(g);
            appended = true;
        }
    }
    if (appended) setKeywords(std::move(list));
}

void KeywordManager::addPreferredKeywordsWithTitles(const std::vector<std::string>& titles) {
    // The result is 20 when new keywords are to become Gmail labels and 17 otherwise.
    const int32_t newSource =
        (CVDefaults::sharedDefaults().boolForKey("corvaneAutoSetAsGmailLabel") ? kCVKeywordSourceGmailLabel
                                                                               : kCVKeywordSourcePreferred) |
        kCVKeywordSourceLocal;
    CorvaneKeywordList list = keywords();
    bool appended = false;
    for (const auto& title : titles) {
        bool found = false;
        for (const auto& k : list)
            if (k->title() == title) {
                found = true;
                // Only a source of exactly 32 is raised. A record with any further bit, such as
                // 48, keeps its source, though it still counts as found.
                if (k->source() == kCVKeywordSourceInUse) k->setSource(newSource);
            }
        if (!found) {
            // Reading from a dictionary gives the record a fresh identifier, and the source passes
            // unchanged because it already has the local bit.
            list.push_back(CorvaneKeyword::keywordWithDictionaryRepresentation(
                ns::Value(ns::Dictionary{{"title", title}, {"source", int64_t{newSource}}})));
            appended = true;
        }
    }
    if (appended) setKeywords(std::move(list));
}

void KeywordManager::removePreferredKeywordWithTitle(const std::string& title) {
    CorvaneKeywordList list = keywords();
    const auto before = list.size();
    // Every record with exactly this title goes, whatever its source bits; removeKeywords is the
    // one that spares Finder tags and labels.
    list.erase(
        std::remove_if(list.begin(), list.end(), [&](const CorvaneKeywordPtr& k) { return k->title() == title; }),
        list.end());
    if (list.size() != before) setKeywords(std::move(list));
}

void KeywordManager::removeKeywords(const CorvaneKeywordList& given) {
    const auto titles = upperTitles(given);
    CorvaneKeywordList list = keywords();
    bool removed = false;
    // Going backwards keeps the indexes still to be visited valid after an erase, and the test
    // before the decrement copes with an empty list.
    for (size_t i = list.size(); i-- > 0;) {
        const auto& k = list[i];
        if (!titles.count(upper(k->title()))) continue;
        const int32_t s = k->source();
        // A keyword that is also a Finder tag only loses its preferred bit: 19 becomes 18 and the
        // tag stays.
        if ((s & kCVKeywordSourcePreferred) && (s & kCVKeywordSourceFinderTag)) {
            k->setSource(s & ~kCVKeywordSourcePreferred);
        } else if ((s & kCVKeywordSourceGmailLabel) && (s & kCVKeywordSourceFinderTag)) {
            // Likewise 22 (label, Finder tag, local) becomes 18.
            k->setSource(s & ~kCVKeywordSourceGmailLabel);
        } else if (s & kCVKeywordSourceGmailLabel) {
            // A label is muted instead of dropped: 20 becomes 24, so it leaves the plain label
            // view but stays in the vocabulary. Removing it again finds no label bit and erases it
            // below.
            k->setSource((s & ~kCVKeywordSourceGmailLabel) | kCVKeywordSourceMuted);
        } else if (s & (kCVKeywordSourceFinderTag | kCVKeywordSourceShared)) {
            // Finder tags and shared keywords cannot be removed.
        } else {
            // `k` refers into the list and is no longer valid after this line.
            list.erase(list.begin() + static_cast<std::ptrdiff_t>(i));
            removed = true;
        }
    }
    // Records altered in place have already announced themselves, so only a real removal replaces
    // the list.
    if (removed) setKeywords(std::move(list));
}

void KeywordManager::reorderKeywords(const CorvaneKeywordList& moved, const CorvaneKeywordPtr& anchor) {
    std::set<std::string> movedIds;
    for (const auto& k : moved) movedIds.insert(k->uuid());
    CorvaneKeywordList list;
    // Without an anchor the moved keywords go to the front, and the loop then adds the rest.
    if (!anchor) list.insert(list.end(), moved.begin(), moved.end());
    const std::string anchorId = anchor ? anchor->uuid() : std::string();
    bool placed = !anchor;
    for (const auto& k : keywords()) {
        if (anchor && k->uuid() == anchorId) {
            list.push_back(k);
            // The moved keywords go right after the anchor: with A B C D, moving B behind C gives
            // A C B D.
            list.insert(list.end(), moved.begin(), moved.end());
            placed = true;
        } else if (!movedIds.count(k->uuid())) {
            list.push_back(k);
        }
    }
    // An anchor that is not in the list must not lose the moved keywords: they go to the end.
    if (!placed) list.insert(list.end(), moved.begin(), moved.end());
    setKeywords(std::move(list));
}

// ---------------------------------------------------------------------------------------------
// Recent keywords

uint64_t KeywordManager::recentKeywordsLimit() const {
    const ns::Value limit = CVDefaults::sharedDefaults().objectForKey("recentKeywordsLimit");
    return limit.isNull() ? 10 : static_cast<uint64_t>(limit.integerValue());
}

void KeywordManager::setRecentKeywordsLimit(uint64_t limit) {
    CVDefaults::sharedDefaults().setObject(ns::Value(limit), "recentKeywordsLimit");
}

CorvaneKeywordList KeywordManager::recentKeywords() const {
    const uint64_t limit = recentKeywordsLimit();
    CorvaneKeywordList recent;
    {
        std::lock_guard<std::mutex> guard(lock_);
        recent = recent_;
    }
    // Drops from the front, so an over-long list answers its oldest entries.
    while (recent.size() > limit) recent.erase(recent.begin());
    return recent;
}

void KeywordManager::setRecentKeywords(CorvaneKeywordList recent) {
    // This changes only the list in memory; the "recentKeywords" setting is written by
    // addRecentKeyword.
    std::lock_guard<std::mutex> guard(lock_);
    if (!sameList(recent_, recent)) recent_ = std::move(recent);
}

void KeywordManager::clearRecentKeywords() { setRecentKeywords({}); }

void KeywordManager::addRecentKeyword(const std::string& title) {
    // A title the vocabulary knows, in any case, brings in the vocabulary's own record with its
    // source and colour; otherwise a new in-use record is made.
    auto keyword = keywordForTitle(title);
    addRecentKeyword(keyword ? keyword : CorvaneKeyword::keywordWithTitle(title));
}

void KeywordManager::addRecentKeyword(const CorvaneKeywordPtr& keyword) {
    if (!keyword) return;
    auto& defaults = CVDefaults::sharedDefaults();
    const int64_t behavior = defaults.integerForKey("recentKeywordsBehavior");
    const ns::Value limitValue = defaults.objectForKey("recentKeywordsLimit");
    const size_t limit =
        limitValue.isNull() ? 10 : static_cast<size_t>(std::max<int64_t>(0, limitValue.integerValue()));

    CorvaneKeywordList working = recentKeywords();
    while (working.size() > limit) working.pop_back();
    const auto equal = [&](const CorvaneKeywordPtr& k) { return k->isEqual(*keyword); };
    if (std::none_of(working.begin(), working.end(), equal)) {
        // A full list first gives up its last entry, the oldest: with ten entries and a limit of
        // 10 the tenth goes and the new one becomes the first. The test for an empty list matters
        // at limit 0, where there is nothing to take off.
        if (!working.empty() && working.size() == limit) working.pop_back();
        working.insert(working.begin(), keyword);
    } else if (behavior == 1) {
        // With behaviour 1 a keyword already in the list moves to the front; with other values it
        // keeps its place.
        working.erase(std::remove_if(working.begin(), working.end(), equal), working.end());
        working.insert(working.begin(), keyword);
    }
    {
        std::lock_guard<std::mutex> guard(lock_);
        recent_ = working;
    }
    ns::Array stored;
    // The list is read back through recentKeywords, after the lock has been released, so what is
    // stored obeys the limit too: at 0 the keyword just added is left out.
    for (const auto& k : recentKeywords()) stored.push_back(ns::Value(k->dictionaryRepresentation()));
    defaults.setObject(ns::Value(std::move(stored)), "recentKeywords");
}

// ---------------------------------------------------------------------------------------------
// Token-area data source

CorvaneKeywordList KeywordManager::keywordsForAreaView(const void* area, uint32_t scope) {
    const bool logging = CVDefaults::sharedDefaults().boolForKey("logTokenAreaView");
    if (logging) {
        char address[32];
        std::snprintf(address, sizeof address, "%p", area);
        std::string bits = std::bitset<32>(scope).to_string();
        // Cuts the leading zeros, so scope 5 is logged as 101. For scope 0 no 1 is found, and the
        // smaller bound keeps the last digit, giving a single 0.
        bits.erase(0, std::min(bits.find('1'), bits.size() - 1));
        CVLog("logTokenAreaView", "%s", ("keywords for Area View: " + std::string(address) + " Scope " + bits).c_str());
    }

    CorvaneKeywordList candidates;
    // The recent scope stands alone: when it is set, the other two scopes are not looked at.
    if (scope & kCVKeywordScopeRecent) {
        const SourceLookup lookup{gmailLabelsIncludingMuted(false), finderTags(), sharedKeywords()};
        // Answered as separate records so that no keyword of the list is changed.
        for (const auto& r : recentKeywords()) {
            auto k = CorvaneKeyword::make();
            k->setObserveChanges(false);
            k->setTitle(r->title());
            k->setUuid(r->uuid());
            // The colour is set before the lookup, because a Finder tag of the same title is to
            // override it.
            k->setColorIdentifier(r->colorIdentifier());
            lookup.apply(*k, r->title(), kCVKeywordSourcePreferred);
            k->setObserveChanges(true);
            candidates.push_back(k);
        }
    } else {
        if (scope & kCVKeywordScopePreferredAndLabels) {
            // Muted labels are asked for here because the filter below decides whether they stay.
            const auto preferred = preferredKeywordsAndLabelsIncludingMuted(true);
            candidates.insert(candidates.end(), preferred.begin(), preferred.end());
            if (logging)
                CVLog("logTokenAreaView", "%s",
                      ("logTokenAreaView including preferredKeywordsAndLabels  count: " +
                       std::to_string(candidates.size()))
                          .c_str());
        }
        if (scope & kCVKeywordScopeInUse) {
            // In-use keywords come after the vocabulary, so when both have a title and both pass
            // the filter, the vocabulary's record is kept.
            const auto inUse = keywordsInUse();
            candidates.insert(candidates.end(), inUse.begin(), inUse.end());
        }
    }

    // The scope number also carries source bits, and these select the records. In use and local
    // are not among them, and a scope with none of the five gives an empty result.
    const uint32_t filter = scope & (kCVKeywordSourcePreferred | kCVKeywordSourceFinderTag |
                                     kCVKeywordSourceGmailLabel | kCVKeywordSourceMuted | kCVKeywordSourceShared);
    CorvaneKeywordList result;
    if (filter) {
        std::set<std::string> seen;
        // The title is noted only once the source has passed, so a record that is filtered out
        // does not block a later one. With filter 1, a muted "Work" (24) is skipped and an in-use
        // "work" (33) after it is still taken.
        for (const auto& k : candidates)
            if ((static_cast<uint32_t>(k->source()) & filter) && seen.insert(upper(k->title())).second)
                result.push_back(k);
    }
    if (logging)
        CVLog("logTokenAreaView", "%s", ("logTokenAreaView result  count: " + std::to_string(result.size())).c_str());
    return result;
}
