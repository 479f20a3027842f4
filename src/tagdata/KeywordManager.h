#pragma once
// KeywordManager: the keyword vocabulary of the plug-in — the ordered list of CorvaneKeyword records
// users choose keywords from, its views (preferred keywords, Gmail labels, muted labels, Finder tags,
// shared keywords), the keywords found on messages (in-use list) and the recently used keywords.
//
// Every replacement of the list is announced on the main thread with "CVKeywordListWasModified"
// ({"keywordArray": the list}); a keyword of the list announcing its own change makes one coalesced
// notice on the next main-loop turn. Each notice schedules a write of the list file 5 seconds later,
// handed to the host's worker thread as a monitored invocation; the application's termination
// writes at once what still waits.
//
// The list file itself (loading and writing) and the Finder-tag reload come from the tag data
// services table (keywordListStorage); the tag database's keyword and label lists from its tag
// store (tagStoreSaveRoad).
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/NotificationCenter.h"
#include "platform/foundation/RunLoop.h"
#include "src/foundation/CVCompletionFlag.h"
#include "src/tagdata/CVTagDataServices.h"
#include "src/tagdata/CorvaneKeyword.h"

inline constexpr const char* kCVKeywordListWasModified = "CVKeywordListWasModified";
inline constexpr const char* kCVKeywordArrayKey = "keywordArray";
inline constexpr const char* kCorvaneFinderTagsWereModified = "CorvaneFinderTagsWereModified";

// Scope bits of the keyword token areas, besides the source bits that filter.
inline constexpr uint32_t kCVKeywordScopeRecent = 128;
inline constexpr uint32_t kCVKeywordScopePreferredAndLabels = 16;
inline constexpr uint32_t kCVKeywordScopeInUse = 32;

// Gmail labels and system mailbox names (plain functions; lists built once, thread safe).
// The label of an IMAP mailbox: a system mailbox name gives two backslashes and the name in its own
// case, a name under "[Gmail]/" or "[Google Mail]/" none, any other name itself.
std::optional<std::string> labelForMailboxName(const std::string& mailboxName);
bool isSystemLabel(const std::string& label);
std::vector<std::string> labelsByStrippingSystemLabels(const std::vector<std::string>& labels);

class KeywordManager {
public:
    // Made once, thread safe; never freed. Making it schedules the list load on a high-priority
    // background queue, after which initializationComplete() turns true.
    static KeywordManager& sharedInstance();

    bool initializationComplete() const { return initialization_.isSet(); }
    // Runs the action once the first load has finished (at once when it has), on the loading thread.
    void whenInitialized(std::function<void()> action) { initialization_.whenSet(std::move(action)); }
    void setInitializationComplete(bool done) { initialization_.set(done); }
    // Waits (real time, bounded) until the first load finished.
    bool waitForInitialization(double timeoutSeconds = 30) const;

    // ---- The list and its views (all keep list order) ----
    CorvaneKeywordList keywords() const;
    void setKeywords(CorvaneKeywordList keywords);
    CorvaneKeywordList preferredKeywords() const;
    CorvaneKeywordList preferredKeywordsAndLabelsIncludingMuted(bool includingMuted) const;
    std::vector<std::string> titlesOfPreferredKeywords() const;
    CorvaneKeywordList finderTags();
    CorvaneKeywordList gmailLabelsIncludingMuted(bool includingMuted) const;
    std::vector<std::string> gmailLabelStrings() const;
    CorvaneKeywordList sharedKeywords() const;
    CorvaneKeywordList keywordsInUse();

    // ---- Lookups ----
    CorvaneKeywordPtr keywordForTitle(const std::string& title) const;
    CorvaneKeywordPtr keywordForTitle(const std::string& title, uint32_t sourceMask) const;
    CorvaneKeywordList keywordsForTitles(const std::vector<std::string>& titles) const;

    // ---- Edits ----
    void addPreferredKeywords(const CorvaneKeywordList& keywords);
    void addPreferredKeywordsWithTitles(const std::vector<std::string>& titles);
    void removePreferredKeywordWithTitle(const std::string& title);
    void removeKeywords(const CorvaneKeywordList& keywords);
    void reorderKeywords(const CorvaneKeywordList& moved, const CorvaneKeywordPtr& anchor);

    // ---- Recent keywords ----
    void addRecentKeyword(const CorvaneKeywordPtr& keyword);
    void addRecentKeyword(const std::string& title);
    CorvaneKeywordList recentKeywords() const;
    void setRecentKeywords(CorvaneKeywordList recent);
    void clearRecentKeywords();
    uint64_t recentKeywordsLimit() const;
    void setRecentKeywordsLimit(uint64_t limit);

    // ---- Token-area data source ----
    CorvaneKeywordList keywordsForAreaView(const void* area, uint32_t scope);

    // ---- Gmail and system labels ----
    static const std::vector<std::string>& gmailSystemLabels();
    static bool isGmailSystemLabelString(const std::string& text);
    std::vector<std::string> mutedLabelStrings();
    std::vector<std::string> nonMutedLabelsInArray(const std::vector<std::string>& labels);
    // Adds the labels of one message that the list does not hold (exact titles) as Gmail labels.
    void updateGmailLabelsFromArray(const std::vector<std::string>& labels);
    // Merges every Gmail label the tag database knows.
    void _updateGmailLabels();
    // Runs _updateGmailLabels on the next turn of the main run loop, from any thread.
    void scheduleGmailLabelMerge();

    // ---- Change propagation (exposed for the list file and tests) ----
    // Posts "CVKeywordListWasModified" on the main thread and schedules the file write.
    void postListWasModified();
    // The monitored invocation the scheduled write hands to the host's worker thread.
    void writeKeywordsOnWorkerThread();
    // At the application's termination: a write waiting for its timer is handed to the worker
    // thread now (one write for all that wait), and the timers are dropped.
    void writePendingListFile();

    KeywordManager(const KeywordManager&) = delete;
    KeywordManager& operator=(const KeywordManager&) = delete;

private:
    KeywordManager();
    void keywordDidChange(const ns::Notification& note);
    // The caller holds lock_.
    void invalidateCachesLocked();
    static std::vector<std::string> databaseGmailLabels();
    void storeInUseList(const CorvaneKeywordList& list);

    mutable std::mutex lock_;  // guards every field below
    CorvaneKeywordList keywords_;
    std::optional<CorvaneKeywordList> inUse_;
    CorvaneKeywordList recent_;
    std::optional<CorvaneKeywordList> finderTagCache_;
    std::optional<std::vector<std::string>> mutedLabelCache_;
    uint64_t noticeGeneration_ = 0;  // a scheduled coalesced notice runs only while it is current
    ns::TimerHandle inUseClearTimer_;
    std::map<uint64_t, ns::TimerHandle> pendingWrites_;  // file writes waiting for their timers
    uint64_t lastWriteTimer_ = 0;
    CVCompletionFlag initialization_;
    ns::ObserverToken keywordChangeObserver_;
    ns::ObserverToken finderTagObserver_;
};
