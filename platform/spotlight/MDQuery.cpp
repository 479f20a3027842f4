#include "platform/spotlight/MDQuery.h"

#include <algorithm>
#include <iterator>
#include <set>
#include <utility>

#include "platform/foundation/Dispatch.h"
#include "platform/spotlight/MessageIndex.h"

namespace spotlight {

namespace {

std::mutex gRecordLock;
std::vector<std::string>& record() {
    static auto* texts = new std::vector<std::string>();
    return *texts;
}

}  // namespace

std::shared_ptr<MDQuery> MDQuery::create(const std::string& text, std::vector<std::string> valueListAttributes,
                                         std::string* error) {
    auto parsed = parseQueryText(text, error);
    if (!parsed) return nullptr;
    return std::make_shared<MDQuery>(text, std::move(parsed), std::move(valueListAttributes));
}

MDQuery::ResultRef MDQuery::resultOf(const std::string& path,
                                     const std::function<ns::Value(const std::string&)>& attribute) const {
    auto result = std::make_shared<Result>();
    result->path = path;
    result->values.reserve(valueListAttributes_.size());
    for (const auto& name : valueListAttributes_) result->values.push_back(attribute(name));
    return result;
}

ns::Dictionary MDQuery::dictionaryOf(const Result& result) const {
    ns::Dictionary out;
    out.emplace("kMDItemPath", ns::Value(result.path));
    for (size_t i = 0; i < valueListAttributes_.size(); ++i)
        if (!result.values[i].isNull()) out[valueListAttributes_[i]] = result.values[i];
    return out;
}

void MDQuery::executeSynchronously() {
    {
        std::lock_guard guard(gRecordLock);
        record().push_back(text_);
    }
    std::vector<ResultRef> results;
    auto index = MessageIndex::current();
    index->update();
    index->visitAsHeld(parsed_, nullptr, valueListAttributes_,
                       [&](const std::string& path, const MessageIndex::AttributeReader& attribute) {
                           results.push_back(resultOf(path, attribute));
                       });
    std::lock_guard guard(lock_);
    positions_.clear();
    results_ = std::move(results);
    placed_ = false;
}

void MDQuery::placeResults() {
    positions_.clear();
    positions_.reserve(results_.size());
    repeatedPaths_ = false;
    for (size_t i = 0; i < results_.size(); ++i)
        if (!positions_.emplace(results_[i]->path, i).second) repeatedPaths_ = true;
    placed_ = true;
}

void MDQuery::appendResult(ResultRef result) {
    if (placed_ && !positions_.emplace(result->path, results_.size()).second) repeatedPaths_ = true;
    results_.push_back(std::move(result));
}

void MDQuery::knowAll() {
    if (firstFound_.empty()) return;
    known_.reserve(known_.size() + firstFound_.size());
    for (auto& result : firstFound_) {
        // A path seen twice keeps its last result; the key views the result it belongs to.
        if (auto [at, added] = known_.try_emplace(result->path, result); !added) {
            known_.erase(at);
            known_.emplace(result->path, result);
        }
    }
    std::vector<ResultRef>().swap(firstFound_);
    firstCurrent_ = false;
}

void MDQuery::takeOverEvaluationOf(const std::shared_ptr<MDQuery>& earlier) {
    if (!earlier || earlier.get() == this || earlier->text_ != text_ ||
        earlier->valueListAttributes_ != valueListAttributes_)
        return;
    std::shared_ptr<MDQuery> source = earlier;
    {
        // One replaced before its turn never evaluated: the one it replaced still holds the matches.
        std::lock_guard guard(earlier->lock_);
        if (earlier->earlier_) source = earlier->earlier_;
    }
    std::lock_guard guard(lock_);
    earlier_ = std::move(source);
}

bool MDQuery::evaluationOf(MDQuery& earlier, MessageIndex& index, std::vector<ResultRef>& found) {
    std::lock_guard guard(earlier.evaluateLock_);
    // Every change of the index's entries is a write it counts: with none since the earlier
    // evaluation, a walk now would find the very same matches.
    if (!earlier.firstCurrent_ || earlier.evaluatedIn_.lock().get() != &index ||
        index.writeCount() != earlier.firstWrites_)
        return false;
    found = earlier.firstFound_;
    firstWrites_ = earlier.firstWrites_;
    return true;
}

size_t MDQuery::resultCount() const {
    std::lock_guard guard(lock_);
    return results_.size();
}

ns::Value MDQuery::resultAttribute(size_t index, const std::string& attribute) const {
    std::lock_guard guard(lock_);
    if (index >= results_.size()) return {};
    const Result& result = *results_[index];
    for (size_t i = 0; i < valueListAttributes_.size(); ++i)
        if (valueListAttributes_[i] == attribute) return result.values[i];
    return attribute == "kMDItemPath" ? ns::Value(result.path) : ns::Value();
}

MDQuery::~MDQuery() { stop(); }

bool MDQuery::executeLive(NoticeHandler handler, std::shared_ptr<MessageIndex> index) {
    if (!index) index = MessageIndex::current();
    std::shared_ptr<MDQuery> earlier;
    {
        std::lock_guard guard(lock_);
        earlier = std::move(earlier_);
        if (live_ || stopped_) return false;
        live_ = true;
        started_ = false;
        handler_ = std::make_shared<NoticeHandler>(std::move(handler));
        index_ = index;
        positions_.clear();
        results_.clear();
        placed_ = false;
        repeatedPaths_ = false;
    }
    {
        std::lock_guard guard(gRecordLock);
        record().push_back(text_);
    }
    // Observe before taking in the changes so far: whatever the first evaluation misses, an
    // observer call reports (it waits for that evaluation and compares with it).
    std::weak_ptr<MDQuery> weak = weak_from_this();
    const uint64_t observer = index->addChangeObserver([weak](const std::vector<std::string>& paths) {
        if (auto self = weak.lock()) self->indexChanged(paths);
    });
    auto follow = index->follow();
    bool stopped = false;
    {
        std::lock_guard guard(lock_);
        stopped = stopped_;
        if (!stopped) {
            observer_ = observer;
            follow_ = std::move(follow);
        }
    }
    if (stopped) {
        // Stopped while it began (on another thread): nothing of it stays registered.
        index->removeChangeObserver(observer);
        return false;
    }
    index->update();
    {
        // Stopped while the index took in its changes (a collection restarted at once): the
        // evaluation would only be thrown away.
        std::lock_guard guard(lock_);
        if (stopped_) return false;
    }
    std::lock_guard evaluating(evaluateLock_);
    known_.clear();
    firstFound_.clear();
    firstCurrent_ = false;
    std::vector<ResultRef> found;
    // A collection restarted while this one gathers stops it: what it would find goes to no one.
    const auto notStopped = [this] {
        std::lock_guard guard(lock_);
        return !stopped_;
    };
    if (!earlier || !evaluationOf(*earlier, *index, found)) {
        // Counted before the walk: a write during it makes the count older than the matches, so
        // a later query never takes over matches newer than its count says.
        firstWrites_ = index->writeCount();
        index->visitAsHeld(
            parsed_, nullptr, valueListAttributes_,
            [&](const std::string& path, const MessageIndex::AttributeReader& attribute) {
                found.push_back(resultOf(path, attribute));
            },
            notStopped);
    }
    earlier.reset();
    if (!notStopped()) return false;
    firstFound_ = found;
    firstCurrent_ = true;
    evaluatedIn_ = index;
    const MDQueryBatchingParams batching = batchingParameters();
    size_t at = 0;
    size_t batch = std::max<size_t>(1, batching.first_max_num);
    while (at < found.size()) {
        const size_t end = std::min(found.size(), at + batch);
        auto part = std::make_shared<std::vector<ResultRef>>(
            std::make_move_iterator(found.begin() + static_cast<ptrdiff_t>(at)),
            std::make_move_iterator(found.begin() + static_cast<ptrdiff_t>(end)));
        post(kMDQueryProgressNotification, {}, [this, part] {
            for (auto& result : *part) appendResult(std::move(result));
        });
        at = end;
        batch = std::max<size_t>(1, batching.progress_max_num);
    }
    post(kMDQueryDidFinishNotification, {}, nullptr);
    std::lock_guard guard(lock_);
    started_ = true;
    return true;
}

void MDQuery::indexChanged(const std::vector<std::string>& paths) {
    if (paths.empty()) return;
    std::shared_ptr<MessageIndex> index;
    {
        std::lock_guard guard(lock_);
        if (!live_) return;
        if (disabled_ > 0 || updateOnItsWay_) {
            heldPaths_.insert(paths.begin(), paths.end());
            return;
        }
        index = index_;
    }
    std::lock_guard evaluating(evaluateLock_);
    {
        // A change taken in before the first evaluation is in that evaluation.
        std::lock_guard guard(lock_);
        if (!started_) return;
    }
    knowAll();
    // Only the files the change touched can have joined or left the matches.
    const std::set<std::string> touched(paths.begin(), paths.end());
    std::map<std::string, ResultRef> now;
    index->visitAsHeld(parsed_, &touched, valueListAttributes_,
                       [&](const std::string& path, const MessageIndex::AttributeReader& attribute) {
                           now[path] = resultOf(path, attribute);
                       });
    std::vector<ResultRef> added;
    std::vector<ResultRef> changed;
    std::vector<ResultRef> removed;
    for (const auto& path : touched) {
        auto before = known_.find(path);
        auto after = now.find(path);
        if (after != now.end()) {
            (before == known_.end() ? added : changed).push_back(after->second);
            // The key views the result it belongs to: the entry goes with the result it replaces.
            if (before != known_.end()) known_.erase(before);
            known_.emplace(after->second->path, after->second);
        } else if (before != known_.end()) {
            removed.push_back(before->second);
            known_.erase(before);
        }
    }
    if (added.empty() && changed.empty() && removed.empty()) return;
    auto dictionaries = [this](const std::vector<ResultRef>& results) {
        ns::Array out;
        out.reserve(results.size());
        for (const auto& result : results) out.push_back(ns::Value(dictionaryOf(*result)));
        return out;
    };
    // Placed, not listed: a list's entries are copied into the dictionary, and these are all the
    // touched results' attributes.
    ns::Dictionary userInfo;
    userInfo.emplace(kMDQueryUpdateAddedItems, ns::Value(dictionaries(added)));
    userInfo.emplace(kMDQueryUpdateChangedItems, ns::Value(dictionaries(changed)));
    userInfo.emplace(kMDQueryUpdateRemovedItems, ns::Value(dictionaries(removed)));
    {
        std::lock_guard guard(lock_);
        updateOnItsWay_ = true;
    }
    const auto applied = [this, added, changed, removed] {
        if (!placed_) placeResults();
        // Changes and additions alone: the results in place, in the same order as the long way.
        if (removed.empty() && !repeatedPaths_) {
            for (const auto& result : changed) {
                auto it = positions_.find(result->path);
                if (it == positions_.end()) continue;
                const size_t at = it->second;
                positions_.erase(it);
                results_[at] = result;
                positions_.emplace(result->path, at);
            }
            for (const auto& result : added) appendResult(result);
            return;
        }
        std::set<std::string_view> gone;
        for (const auto& result : removed) gone.insert(result->path);
        std::unordered_map<std::string_view, ResultRef> replaced;
        for (const auto& result : changed) replaced[result->path] = result;
        std::vector<ResultRef> kept;
        for (auto& result : results_) {
            if (gone.count(result->path)) continue;
            if (auto it = replaced.find(result->path); it != replaced.end()) result = it->second;
            kept.push_back(std::move(result));
        }
        for (const auto& result : added) kept.push_back(result);
        positions_.clear();
        results_ = std::move(kept);
        placeResults();
    };
    post(kMDQueryDidUpdateNotification, std::move(userInfo), applied, [this] { updateDelivered(); });
}

void MDQuery::updateDelivered() {
    {
        std::lock_guard guard(lock_);
        updateOnItsWay_ = false;
    }
    // A part at a time, each reported before the next is read: what one evaluation and its notice
    // hold stays the size of a part however many changes were held.
    while (true) {
        std::vector<std::string> part;
        {
            std::lock_guard guard(lock_);
            if (!live_ || disabled_ > 0 || updateOnItsWay_ || heldPaths_.empty()) return;
            auto end = heldPaths_.begin();
            for (size_t n = 0; n < kMostPathsPerHeldUpdate && end != heldPaths_.end(); ++n) ++end;
            part.assign(heldPaths_.begin(), end);
            heldPaths_.erase(heldPaths_.begin(), end);
        }
        indexChanged(part);
    }
}

void MDQuery::post(const std::string& notice, ns::Dictionary userInfo, std::function<void()> apply,
                   std::function<void()> delivered) {
    std::weak_ptr<MDQuery> weak = weak_from_this();
    std::shared_ptr<NoticeHandler> handler;
    {
        std::lock_guard guard(lock_);
        handler = handler_;
    }
    ns::DispatchQueue::main()->async([weak, handler, notice, userInfo = std::move(userInfo), apply = std::move(apply),
                                      delivered = std::move(delivered)]() mutable {
        auto self = weak.lock();
        if (!self) return;
        bool told = false;
        if (handler) {
            std::lock_guard guard(self->lock_);
            told = self->live_ && self->handler_ == handler;
            if (told && apply) apply();
        }
        // Handed on: what the notice holds is gone before the changes held meanwhile are evaluated.
        if (told) (*handler)(notice, std::move(userInfo));
        ns::Dictionary().swap(userInfo);
        if (delivered) delivered();
    });
}

void MDQuery::stop() {
    std::shared_ptr<MessageIndex> index;
    std::shared_ptr<void> follow;
    uint64_t observer = 0;
    {
        std::lock_guard guard(lock_);
        live_ = false;
        stopped_ = true;
        handler_.reset();
        index = std::move(index_);
        follow = std::move(follow_);
        observer = std::exchange(observer_, 0);
        heldPaths_.clear();
        updateOnItsWay_ = false;
    }
    if (index && observer) index->removeChangeObserver(observer);
    follow.reset();
}

void MDQuery::disableUpdates() {
    std::lock_guard guard(lock_);
    ++disabled_;
}

void MDQuery::enableUpdates() {
    std::vector<std::string> held;
    {
        std::lock_guard guard(lock_);
        if (disabled_ > 0) --disabled_;
        if (disabled_ > 0) return;
        if (updateOnItsWay_) return;  // its delivery evaluates them
        held.assign(heldPaths_.begin(), heldPaths_.end());
        heldPaths_.clear();
    }
    indexChanged(held);
}

MDQueryBatchingParams MDQuery::batchingParameters() const {
    std::lock_guard guard(lock_);
    return batching_;
}

void MDQuery::setBatchingParameters(const MDQueryBatchingParams& params) {
    std::lock_guard guard(lock_);
    batching_ = params;
}

std::vector<std::string> MDQuery::executedQueries() {
    std::lock_guard guard(gRecordLock);
    return record();
}

void MDQuery::clearExecutedQueries() {
    std::lock_guard guard(gRecordLock);
    record().clear();
}

}  // namespace spotlight
