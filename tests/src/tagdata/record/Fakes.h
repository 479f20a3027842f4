/*
 * Stands in for the save queue, tag store, calendar, mail host and keyword vocabulary, so that a
 * record can run without any of them. SetUp puts a new set into the service slot before the test
 * body makes its first record, and TearDown empties the slot again. The fixture keeps shared
 * pointers to the same objects, so a test primes a fake or reads its log while the record is using
 * it. The fakes with a mutex lock it inside their methods only, so a test that reads a field
 * directly must do so when no other thread is calling.
 */
#pragma once
// Test doubles of the services the tag record calls, and a fixture that installs them in a fresh
// home folder.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "platform/foundation/FileManager.h"
#include "platform/foundation/SystemLog.h"
#include "src/foundation/settings/CVDefaults.h"
#include "src/tagdata/CVTagDataServices.h"
#include "src/tagdata/CorvaneData.h"

namespace cvtest {

// Records every save hand-off with the record's internal flags at that moment.
struct FakeSaveQueue : CVSaveQueueInterface {
    std::mutex mutex;
    // The pointer serves as identity only: the queue keeps no record alive, so do not follow it
    // after the test has dropped the record. The flags are copied because the record may change
    // them after the hand-off.
    std::vector<std::pair<CorvaneData*, int64_t>> saves;
    std::vector<CVHostMessageRef> notified;
    // Calls back into the record while the lock is held, so internalFlags() must not lead into
    // this queue again: the mutex is not recursive.
    void queueTagDataForSave(const std::shared_ptr<CorvaneData>& record) override {
        std::lock_guard<std::mutex> g(mutex);
        saves.emplace_back(record.get(), record->internalFlags());
    }
    void queueObjectsForChangeNotification(const std::vector<CVHostMessageRef>& messages) override {
        std::lock_guard<std::mutex> g(mutex);
        notified.insert(notified.end(), messages.begin(), messages.end());
    }
    size_t count() {
        std::lock_guard<std::mutex> g(mutex);
        return saves.size();
    }
};

// A Gmail-id map like the tag cache's, plus a log of the calls.
struct FakeTagStore : CVTagStoreInterface {
    std::mutex mutex;
    std::vector<std::string> calls;                          // "set 5:12", "remove 5:12"
    // Filled by the test alone; setTagData does not add to it.
    std::map<uint64_t, std::shared_ptr<CorvaneData>> cache;  // library id → record
    // Gmail id to library ids. A repeated set leaves one entry here but two lines in the call log.
    std::map<uint64_t, std::set<uint64_t>> gmailMap;
    std::vector<CorvaneData*> saved;
    // Returned for whatever path is asked; while unset, reading a message file fails.
    std::optional<CVMessageFileContents> file;

    void setTagData(const CorvaneData& r, uint64_t gmail) override {
        std::lock_guard<std::mutex> g(mutex);
        calls.push_back("set " + std::to_string(gmail) + ":" + std::to_string(r.libraryID()));
        gmailMap[gmail].insert(r.libraryID());
    }
    void removeTagData(const CorvaneData& r, uint64_t gmail) override {
        std::lock_guard<std::mutex> g(mutex);
        calls.push_back("remove " + std::to_string(gmail) + ":" + std::to_string(r.libraryID()));
        gmailMap[gmail].erase(r.libraryID());
    }
    // Gmail id 0 answers "no value", which differs from the empty list given for an id without
    // records.
    std::optional<std::vector<std::shared_ptr<CorvaneData>>> tagDataForGmailMessageID(uint64_t gmail) override {
        if (gmail == 0) return std::nullopt;
        std::lock_guard<std::mutex> g(mutex);
        std::vector<std::shared_ptr<CorvaneData>> out;
        // Ids come in ascending order, and those without a cached record are skipped: with {12,
        // 13} mapped and only 12 cached, one record comes back.
        for (uint64_t id : gmailMap[gmail])
            if (cache.count(id)) out.push_back(cache[id]);
        return out;
    }
    bool saveTagData(const std::shared_ptr<CorvaneData>& r) override {
        std::lock_guard<std::mutex> g(mutex);
        saved.push_back(r.get());
        return true;
    }
    std::optional<CVMessageFileContents> readMessageFile(const std::string&, int64_t) override { return file; }
    // Keeps the whole input under "raw", from which shaIDFromHeaderDictionary builds a predictable
    // id: the bytes "abc" lead to "id-abc". A dictionary without "raw" makes at() throw there.
    ns::Dictionary headerDictionaryFromData(const ns::Data& data) override {
        return ns::Dictionary{{"raw", std::string(data.begin(), data.end())}};
    }
    std::string shaIDFromHeaderDictionary(const ns::Dictionary& headers) override {
        return "id-" + headers.at("raw").asString();
    }
};

// A linked item kept as its dictionary; "uid" is its identifier.
struct FakeItem : CVCalendarItemInterface {
    Kind itemKind;
    ns::Dictionary values;
    int32_t remoteStatus = 0;
    int pushes = 0, deletions = 0;
    // Weak, since a record that holds this item would otherwise be kept alive by it.
    std::weak_ptr<CorvaneData> owner;
    FakeItem(Kind k, ns::Dictionary d) : itemKind(k), values(std::move(d)) {}
    Kind kind() const override { return itemKind; }
    std::optional<std::string> identifier() const override {
        auto it = values.find("uid");
        return it == values.end() ? std::nullopt : std::optional(it->second.asString());
    }
    ns::Dictionary corvaneDictionaryRepresentation() const override { return values; }
    // The extra "json" entry lets a test tell which of the two representations a form was built
    // from.
    ns::Dictionary jsonDictionary() const override {
        ns::Dictionary d = values;
        d["json"] = true;
        return d;
    }
    // Replaces the dictionary as a whole, so keys missing from the new one are gone. An equal
    // dictionary reports no change.
    bool updateFromDictionaryRepresentation(const ns::Dictionary& d) override {
        if (d == values) return false;
        values = d;
        return true;
    }
    // The comma operator counts the call, then reports success.
    bool updateToRemoteStore() override { return ++pushes, true; }
    bool deleteFromRemoteStore() override { return ++deletions, true; }
    void setRemoteStatus(int32_t s) override { remoteStatus = s; }
    void setCorvaneDataDelegate(const std::weak_ptr<CorvaneData>& r) override { owner = r; }
};

inline std::shared_ptr<FakeItem> task(const std::string& uid, const std::string& title = "t") {
    return std::make_shared<FakeItem>(CVCalendarItemInterface::Kind::Task,
                                      ns::Dictionary{{"uid", uid}, {"title", title}});
}
inline std::shared_ptr<FakeItem> event(const std::string& uid, const std::string& title = "e") {
    return std::make_shared<FakeItem>(CVCalendarItemInterface::Kind::Event,
                                      ns::Dictionary{{"uid", uid}, {"title", title}});
}

struct FakeCalendarModel : CVCalendarModelInterface {
    CVCalendarItemRef makeTask(const ns::Dictionary& d) override {
        return std::make_shared<FakeItem>(CVCalendarItemInterface::Kind::Task, d);
    }
    CVCalendarItemRef makeEvent(const ns::Dictionary& d) override {
        return std::make_shared<FakeItem>(CVCalendarItemInterface::Kind::Event, d);
    }
    void removeCorvaneDataObserverFromAllRemoteCalendarStores(const CorvaneData*) override {}
};

struct FakeHostMessages : CVHostMessageInterface {
    std::mutex mutex;
    std::set<uint64_t> known;     // library ids with a message
    std::set<uint64_t> gmailIds;  // library ids whose message is a Gmail IMAP message
    std::vector<uint64_t> uncached;
    // Takes no lock because its callers already hold the mutex. The reference points to the
    // library id itself, which the methods below cast back, so they accept only references of this
    // shape. Two calls for one id give two different pointers.
    CVHostMessageRef make(uint64_t id) { return known.count(id) ? std::make_shared<uint64_t>(id) : nullptr; }
    CVHostMessageRef libraryMessage(uint64_t id) override {
        std::lock_guard<std::mutex> g(mutex);
        return make(id);
    }
    CVHostMessageRef residentLibraryMessage(uint64_t id) override {
        std::lock_guard<std::mutex> g(mutex);
        return make(id);
    }
    void uncacheCorvaneData(const CVHostMessageRef& m) override {
        std::lock_guard<std::mutex> g(mutex);
        uncached.push_back(*std::static_pointer_cast<uint64_t>(m));
    }
    bool isGMailIMAPmessage(const CVHostMessageRef& m) override {
        std::lock_guard<std::mutex> g(mutex);
        return gmailIds.count(*std::static_pointer_cast<uint64_t>(m)) != 0;
    }
};

struct FakeVocabulary : CVKeywordVocabularyInterface {
    std::vector<std::string> labels;
    // rfind with position 0 is a prefix test: "\Inbox" and "[Gmail]/Trash" are system labels,
    // "Clients" is not.
    bool isSystemLabel(const std::string& label) override {
        return label.rfind("\\", 0) == 0 || label.rfind("[Gmail]/", 0) == 0;
    }
    std::vector<std::string> gmailLabelStrings() override { return labels; }
};

// A fresh home folder and fresh fakes for every test.
class RecordTest : public ::testing::Test {
protected:
    void SetUp() override {
        home_ = ns::makeTemporaryDirectory("cv-record");
        // Set before the defaults are reset, so that whatever looks up the home folder from here
        // on finds the new one.
        setenv("HOME", home_.c_str(), 1);
        // The date texts in the tests carry New York's offset, so the machine's own zone must not
        // show through.
        setenv("TZ", "America/New_York", 1);
        CVDefaults::resetSharedDefaultsForTesting();
        saves = std::make_shared<FakeSaveQueue>();
        store = std::make_shared<FakeTagStore>();
        calendar = std::make_shared<FakeCalendarModel>();
        host = std::make_shared<FakeHostMessages>();
        vocabulary = std::make_shared<FakeVocabulary>();
        CVServices::resetAllForTesting();
        CVTagDataServicesSlot().install({.tagStore = store,
                                         .calendarModel = calendar,
                                         .hostMessages = host,
                                         .keywordVocabulary = vocabulary,
                                         .saveQueue = saves});
        // Comes last, so that log lines from the setup are not counted as the test's own.
        ns::SystemLog::clearCaptured();
    }
    // Drops the services before their folder goes. HOME and TZ stay as they are until the next
    // SetUp sets them.
    void TearDown() override {
        CVServices::resetAllForTesting();
        ns::removeItem(home_);
    }
    // A saving record (library id 12) made from a stored dictionary.
    std::shared_ptr<CorvaneData> record(const ns::Dictionary& tags = {}, uint64_t libraryID = 12, uint64_t gmail = 0) {
        // Two records made with the default id share one entry per Gmail id in the store's map;
        // give different ids where that matters.
        return std::make_shared<CorvaneData>(libraryID, gmail, std::nullopt, tags, std::nullopt);
    }
    // Returns whole lines, one entry per line even if the text occurs in it twice.
    std::vector<std::string> logLinesContaining(const std::string& text) {
        std::vector<std::string> out;
        for (const auto& l : ns::SystemLog::capturedLines())
            if (l.find(text) != std::string::npos) out.push_back(l);
        return out;
    }

    std::string home_;
    std::shared_ptr<FakeSaveQueue> saves;
    std::shared_ptr<FakeTagStore> store;
    std::shared_ptr<FakeCalendarModel> calendar;
    std::shared_ptr<FakeHostMessages> host;
    std::shared_ptr<FakeVocabulary> vocabulary;
};

inline ns::Value strings(std::initializer_list<const char*> items) {
    ns::Array a;
    for (const char* s : items) a.emplace_back(s);
    return ns::Value(std::move(a));
}

}  // namespace cvtest
