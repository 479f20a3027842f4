/*
 * Replaces the tag store and the host with in-memory maps, so a test can run the save road and
 * then read back which calls reached it. A test first puts records into the store's cache and
 * messages into the host through add(); look-ups then answer from those maps, while saves, scans,
 * rule finalizing and recolouring are noted in lists. The host hands out its messages as untyped
 * references and casts them back when they return. Each fake has its own mutex for its containers,
 * taken inside the methods but not when a test reads the public fields directly.
 */
#pragma once
// Test doubles for the tag cache, host messages and calendar model behind the record's seams, and a
// fresh temporary HOME for tests that touch settings.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "src/foundation/settings/CVDefaults.h"
#include "src/tagdata/CVSaveRoad.h"
#include "src/tagdata/CorvaneData.h"
#include "tests/support/TestHome.h"

namespace testsupport {

// Points HOME at a new temporary folder for the life of the object and starts a fresh settings store.
class TemporaryHome : public cvtest::TestHome {
public:
    // The base class is constructed first, so the settings store is reset after TestHome has done
    // its set-up, not before.
    TemporaryHome() : TestHome("corvane-test-home-") { CVDefaults::resetSharedDefaultsForTesting(); }
};

// A host message of the fakes: its record, its store and the colour the host shows.
struct FakeMessage {
    uint64_t libraryID = 0;
    std::shared_ptr<CorvaneData> record;
    // The number is not read; the pointer's identity tells one store from another when messages
    // are grouped.
    std::shared_ptr<int> store;
    std::optional<ns::Color> shown;
};

// The tag cache and database as the save road sees them: records by library id, the Gmail-id map,
// and every saveTags call recorded.
class FakeTagStore : public CVTagStoreInterface, public CVTagStoreSaveRoadInterface {
public:
    std::mutex mutex;
    // A Gmail look-up returns a record only if it is here as well as in gmailMap, so a test must
    // fill both.
    std::map<uint64_t, std::shared_ptr<CorvaneData>> cache;  // resident records by library id
    std::map<uint64_t, std::set<uint64_t>> gmailMap;         // Gmail id → library ids
    std::vector<std::vector<uint64_t>> savedBatches;         // library ids of each saveTags call
    std::vector<std::vector<uint64_t>> scanned;
    std::vector<std::string> keywordTitles, gmailLabels;
    int allKeywordsCalls = 0;

    void setTagData(const CorvaneData& record, uint64_t gmailID) override {
        std::lock_guard<std::mutex> g(mutex);
        gmailMap[gmailID].insert(record._libraryID_());
    }
    void removeTagData(const CorvaneData& record, uint64_t gmailID) override {
        std::lock_guard<std::mutex> g(mutex);
        // Removing from an unknown Gmail id does no harm: operator[] makes an empty set and erase
        // finds nothing in it.
        gmailMap[gmailID].erase(record._libraryID_());
    }
    uint64_t failingGmailID = 0;  // a look-up of this id throws, as a failing store would

    std::optional<std::vector<std::shared_ptr<CorvaneData>>> tagDataForGmailMessageID(uint64_t gmailID) override {
        // Id 0 gives no answer at all, while an unknown id gives an empty list. This check also
        // comes before the failing id's, whose default is 0, so nothing throws until a test sets
        // it.
        if (gmailID == 0) return std::nullopt;
        if (gmailID == failingGmailID) throw std::runtime_error("Gmail look-up failed");
        std::lock_guard<std::mutex> g(mutex);
        std::vector<std::shared_ptr<CorvaneData>> out;
        // Library ids without a resident record are skipped: with 7 → {1, 2} mapped and only 2 in
        // the cache, the result is one record. operator[] may insert an entry, so even this
        // look-up changes the map and needs the lock.
        for (uint64_t id : gmailMap[gmailID])
            if (cache.count(id)) out.push_back(cache[id]);
        return out;
    }
    // Goes through saveTags, so a single save shows up in savedBatches as a batch of one.
    bool saveTagData(const std::shared_ptr<CorvaneData>& record) override { return saveTags({record}, true); }
    std::optional<CVMessageFileContents> readMessageFile(const std::string&, int64_t) override { return std::nullopt; }
    ns::Dictionary headerDictionaryFromData(const ns::Data&) override { return {}; }
    std::string shaIDFromHeaderDictionary(const ns::Dictionary&) override { return ""; }

    bool saveTags(const std::vector<CorvaneDataRef>& records, bool) override {
        std::vector<uint64_t> ids;
        for (const auto& r : records) {
            // Only a record marked for the database has that flag and its queued state cleared.
            // Its id joins the batch either way, so a batch shows what was passed in, not what
            // needed saving.
            if (r->shouldSaveToDestination(kCVSaveDestinationDatabase)) {
                r->removeInternalFlag(kCVInternalFlag_saveToDatabase);
                r->setQueuedForSave(false);
            }
            ids.push_back(r->libraryID());
        }
        // Sorting lets a test compare a batch without knowing the order of the records: 9, 4 is
        // stored as 4, 9. Duplicates stay, and an empty call still adds an empty batch.
        std::sort(ids.begin(), ids.end());
        std::lock_guard<std::mutex> g(mutex);
        savedBatches.push_back(ids);
        return true;
    }
    std::vector<CorvaneDataRef> residentTagDataForLibraryIDStrings(const std::vector<std::string>& ids) override {
        std::lock_guard<std::mutex> g(mutex);
        std::vector<CorvaneDataRef> out;
        // Keeps the order of the ids asked for and leaves out those not in the cache. A string
        // that does not start with a number makes stoull throw.
        for (const auto& id : ids)
            if (cache.count(std::stoull(id))) out.push_back(cache[std::stoull(id)]);
        return out;
    }
    void scanTagsDataForLibraryIdStrings(const std::vector<std::string>& ids, int64_t) override {
        std::vector<uint64_t> numbers;
        for (const auto& id : ids) numbers.push_back(std::stoull(id));
        std::lock_guard<std::mutex> g(mutex);
        scanned.push_back(numbers);
    }
    std::vector<std::string> allKeywords() override {
        std::lock_guard<std::mutex> g(mutex);
        ++allKeywordsCalls;
        return keywordTitles;
    }
    std::vector<std::string> allGmailLabels() override {
        std::lock_guard<std::mutex> g(mutex);
        return gmailLabels;
    }
    // Returns a copy made under the lock, so a test can look at the batches while another thread
    // may still be saving.
    std::vector<std::vector<uint64_t>> batches() {
        std::lock_guard<std::mutex> g(mutex);
        return savedBatches;
    }
};

// Host messages by library id; their stores and colours.
class FakeHost : public CVHostMessageInterface, public CVHostMessageSaveRoadInterface {
public:
    std::mutex mutex;
    std::map<uint64_t, std::shared_ptr<FakeMessage>> messages;
    std::vector<std::pair<std::string, std::vector<uint64_t>>> recolored;  // colour text, library ids
    std::vector<uint64_t> finalized;

    // Without a store the message gets one of its own; pass the same pointer for two messages to
    // put them in one store. Adding a second record with the same library id replaces the first
    // message.
    std::shared_ptr<FakeMessage> add(const std::shared_ptr<CorvaneData>& record, std::shared_ptr<int> store = nullptr) {
        auto m = std::make_shared<FakeMessage>();
        m->libraryID = record->libraryID();
        m->record = record;
        m->store = store ? store : std::make_shared<int>(0);
        std::lock_guard<std::mutex> g(mutex);
        messages[m->libraryID] = m;
        return m;
    }
    // The cast is unchecked, so the reference must be to a FakeMessage. The store references from
    // messagesSortedByStore point to an int and must not be passed here.
    static std::shared_ptr<FakeMessage> of(const CVHostMessageRef& ref) {
        return std::static_pointer_cast<FakeMessage>(ref);
    }

    CVHostMessageRef libraryMessage(uint64_t libraryID) override {
        std::lock_guard<std::mutex> g(mutex);
        auto it = messages.find(libraryID);
        return it == messages.end() ? nullptr : CVHostMessageRef(it->second);
    }
    // Every message in the map counts as resident.
    CVHostMessageRef residentLibraryMessage(uint64_t libraryID) override { return libraryMessage(libraryID); }
    void uncacheCorvaneData(const CVHostMessageRef&) override {}
    bool isGMailIMAPmessage(const CVHostMessageRef&) override { return true; }

    CorvaneDataRef corvaneData(const CVHostMessageRef& message) override { return of(message)->record; }
    void finalizeRuleActions(const CVHostMessageRef& message) override {
        std::lock_guard<std::mutex> g(mutex);
        finalized.push_back(of(message)->libraryID);
    }
    // Groups appear in the order their stores are first met, and messages keep their order within
    // a group: 1 in A, 2 in B and 3 in A give A with 1 and 3, then B with 2.
    std::vector<std::pair<CVHostMessageRef, std::vector<CVHostMessageRef>>> messagesSortedByStore(
        const std::vector<CVHostMessageRef>& list) override {
        std::vector<std::pair<CVHostMessageRef, std::vector<CVHostMessageRef>>> out;
        for (const auto& m : list) {
            CVHostMessageRef store = of(m)->store;
            auto it = std::find_if(out.begin(), out.end(), [&](const auto& e) { return e.first == store; });
            if (it == out.end()) {
                out.push_back({store, {m}});
            } else {
                it->second.push_back(m);
            }
        }
        return out;
    }
    std::optional<ns::Color> hostColor(const CVHostMessageRef& message) override { return of(message)->shown; }
    // Notes the colour and the ids from the list without changing any message's shown colour, so
    // hostColor answers as before. The single message and the flag are ignored.
    void setColor(const CVHostMessageRef&, const ns::Color& color, bool,
                  const std::vector<CVHostMessageRef>& list) override {
        std::vector<uint64_t> ids;
        for (const auto& m : list) ids.push_back(of(m)->libraryID);
        std::lock_guard<std::mutex> g(mutex);
        recolored.push_back({color.description(), ids});
    }
};

}  // namespace testsupport
