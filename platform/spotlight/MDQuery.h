#pragma once
// Metadata queries over the message index (MessageIndex.h), as the system's query object: made from
// a query text (MDQueryText.h) and the attributes to fetch with each result, then run.
//
// A synchronous run answers every match at once. Results are in index order; each holds the fetched
// attributes (kMDItemPath is always there). A text that does not read makes no query: create answers
// null with the reason, and the caller has an empty result.
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/foundation/Value.h"
#include "platform/spotlight/MDQueryText.h"

namespace spotlight {

class MessageIndex;

// The notices of a live query (their names as the system gives them).
inline constexpr const char* kMDQueryProgressNotification = "kMDQueryProgressNotification";
inline constexpr const char* kMDQueryDidFinishNotification = "kMDQueryDidFinishNotification";
inline constexpr const char* kMDQueryDidUpdateNotification = "kMDQueryDidUpdateNotification";
// Update notice keys: arrays of result dictionaries (the fetched attributes, kMDItemPath always).
inline constexpr const char* kMDQueryUpdateAddedItems = "kMDQueryUpdateAddedItems";
inline constexpr const char* kMDQueryUpdateChangedItems = "kMDQueryUpdateChangedItems";
inline constexpr const char* kMDQueryUpdateRemovedItems = "kMDQueryUpdateRemovedItems";

// How many results a live query gathers before it reports them. The times are kept for callers
// that read and write the whole set back; this index answers at once, so only the counts bound a
// batch.
struct MDQueryBatchingParams {
    size_t first_max_num = 1000;
    size_t first_max_ms = 1000;
    size_t progress_max_num = 5000;
    size_t progress_max_ms = 1000;
    size_t update_max_num = 1000;
    size_t update_max_ms = 1000;
};

class MDQuery : public std::enable_shared_from_this<MDQuery> {
public:
    static std::shared_ptr<MDQuery> create(const std::string& text, std::vector<std::string> valueListAttributes,
                                           std::string* error = nullptr);

    const std::string& queryText() const { return text_; }

    // Runs the query to its end on the calling thread.
    void executeSynchronously();
    size_t resultCount() const;
    // The fetched attribute of a result (null when the item has none or it was not asked for).
    ns::Value resultAttribute(size_t index, const std::string& attribute) const;

    // Live mode: gathers the matches on the calling thread, then reports them on the main queue in
    // progress notices (the first batch at most first_max_num results, later ones progress_max_num;
    // each notice finds its results appended, so resultCount() grows), then the did-finish notice.
    // From then on, while the query lives and is not stopped, each change the index takes in that
    // adds, changes or removes a match is reported in an update notice (main queue) with the
    // results already changed: added ones appended, changed ones replaced in place, removed ones gone.
    // One update notice is on its way at a time: changes taken in while the main queue has not yet
    // run it are reported together in the next (a main thread busy for long holds their paths, not
    // a notice per change with every touched result's attributes).
    // False (nothing runs) when the query already runs or was stopped; a stop while it gathers
    // ends the gathering there, reports nothing and answers false too. The index is the current
    // one unless given (a caller that gathers on another thread names it where the query was made).
    // The notice's user info is the handler's to keep or hand on (an update's lists can be long).
    using NoticeHandler = std::function<void(const std::string& notice, ns::Dictionary userInfo)>;
    bool executeLive(NoticeHandler handler, std::shared_ptr<MessageIndex> index = nullptr);
    // A query made to replace `earlier` (the same text and fetched attributes: a collection
    // restarted) takes its first evaluation's matches over when the index has written nothing since
    // that evaluation, rather than reading every entry again for the same answer. Call before
    // executeLive; `earlier` is held until then.
    void takeOverEvaluationOf(const std::shared_ptr<MDQuery>& earlier);
    // Ends live mode for good, as the system's stop does: a stopped query never runs again, and no
    // notice is reported after it returns on the main thread.
    void stop();
    // While disabled, changes are held back (results stay as they are) and reported on enable.
    void disableUpdates();
    void enableUpdates();
    MDQueryBatchingParams batchingParameters() const;
    void setBatchingParameters(const MDQueryBatchingParams& params);

    ~MDQuery();

    // Every query text run in this process, oldest first (what tests count).
    static std::vector<std::string> executedQueries();
    static void clearExecutedQueries();

    MDQuery(std::string text, QueryNodeRef parsed, std::vector<std::string> valueListAttributes)
        : text_(std::move(text)), parsed_(std::move(parsed)), valueListAttributes_(std::move(valueListAttributes)) {}

private:
    // A result as held: the path and the fetched values in the order of valueListAttributes_ (null
    // where the item has none). Shared between the evaluating thread's view and the results the
    // caller sees, and never changed once made: a live query over every message holds each once.
    struct Result {
        std::string path;
        std::vector<ns::Value> values;
    };
    using ResultRef = std::shared_ptr<const Result>;
    ResultRef resultOf(const std::string& path, const std::function<ns::Value(const std::string&)>& attribute) const;
    // The result as the notices give it: a dictionary of the fetched attributes, kMDItemPath always.
    ns::Dictionary dictionaryOf(const Result& result) const;

    std::string text_;
    QueryNodeRef parsed_;
    std::vector<std::string> valueListAttributes_;
    void indexChanged(const std::vector<std::string>& paths);
    // `delivered` runs on the main queue after the handler, or in its stead when the notice goes to
    // no one.
    void post(const std::string& notice, ns::Dictionary userInfo, std::function<void()> apply,
              std::function<void()> delivered = nullptr);
    void updateDelivered();

    mutable std::mutex lock_;
    std::vector<ResultRef> results_;  // what the caller has been told of (main queue in live mode)
    // Where each path's result stands in results_ (keys view the results' own paths), so that an
    // update that only changes and adds results touches those alone; a path held twice (never
    // expected) sends updates the long way. Placed when the first update is applied, not as the
    // first results arrive: a query over every message that nothing changes never needs it.
    std::unordered_map<std::string_view, size_t> positions_;
    bool placed_ = false;  // positions_ and repeatedPaths_ stand for results_
    bool repeatedPaths_ = false;
    void placeResults();
    void appendResult(ResultRef result);
    MDQueryBatchingParams batching_;
    // Live mode (under lock_ but liveLock_'s members).
    std::shared_ptr<NoticeHandler> handler_;
    bool live_ = false;
    bool stopped_ = false;
    int disabled_ = 0;
    bool updateOnItsWay_ = false;  // an update notice waits for the main queue
    // Held changes are evaluated and reported this many paths at a time.
    static constexpr size_t kMostPathsPerHeldUpdate = 2000;
    std::set<std::string> heldPaths_;  // changed while disabled or while an update is on its way
    std::shared_ptr<void> follow_;
    uint64_t observer_ = 0;
    std::shared_ptr<MessageIndex> index_;
    bool started_ = false;  // the first evaluation is known
    // Matches as last evaluated, by path (the evaluating thread's view; one evaluation at a time);
    // the keys view the results' paths. The first evaluation's matches wait in firstFound_, in the
    // order found, and go into known_ when the first change is evaluated (knowAll): a start whose
    // files do not change makes no map of every match.
    std::mutex evaluateLock_;
    std::unordered_map<std::string_view, ResultRef> known_;
    std::vector<ResultRef> firstFound_;
    void knowAll();
    // The first evaluation while firstFound_ holds it: the index it read and that index's count of
    // writes before it read (under evaluateLock_).
    bool firstCurrent_ = false;
    uint64_t firstWrites_ = 0;
    std::weak_ptr<MessageIndex> evaluatedIn_;
    std::shared_ptr<MDQuery> earlier_;  // under lock_, until executeLive
    bool evaluationOf(MDQuery& earlier, MessageIndex& index, std::vector<ResultRef>& found);
};

}  // namespace spotlight
