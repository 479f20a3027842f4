// One record read and changed from several threads at once: no crash, no torn value. Run under
// ThreadSanitizer (CORVANE_TSAN) to check the locking itself.
#include <atomic>
#include <thread>

#include "Fakes.h"
#include "src/tagdata/CVTagJSON.h"
#include "src/tagdata/MKTagData.h"

using namespace cvtest;
using Strings = std::vector<std::string>;

TEST_F(RecordTest, ConcurrentSettersAndReadersSeeWholeValues) {
    const std::vector<Strings> lists = {{"alpha", "beta"}, {"gamma"}, {"delta", "epsilon", "zeta"}};
    // The lengths differ widely and one text is not ASCII, so a mixture of two writes would match
    // none of the three.
    const std::vector<std::string> notes = {"short", std::string(500, 'n'), "другой"};
    auto r = record({{kCVKeywordDataKey, strings({"alpha", "beta"})}, {kCVNoteDataKey, "short"}});
    // Both readers add to it, so it must be atomic itself.
    std::atomic<int> torn{0};
    constexpr int kRounds = 1500;

    auto writer = [&](int seed) {
        for (int i = 0; i < kRounds; ++i) {
            // Cycles through 0, 1, 2. The seed keeps the second writer one step ahead, so at the
            // same round the two set different values.
            int k = (i + seed) % 3;
            r->setKeywords(lists[k]);
            r->setNotes(notes[k]);
            r->setImportance(1 + k);
            r->setColor(k == 0 ? ns::Value("10 20 30") : ns::Value());
            r->setTickleDate(ns::Date{double(k)});
            // Happens 30 times per writer, at rounds 0, 50 and so on up to 1450, which is why the
            // readers accept missing or empty values.
            if (i % 50 == 0) r->clearAllTags();
            if (i % 97 == 0) r->setTasks(CVCalendarItemList{task("t" + std::to_string(i))});
            r->removeInternalFlag(kCVInternalFlag_saveToDatabase);
        }
    };
    auto reader = [&] {
        for (int i = 0; i < kRounds; ++i) {
            // Only a list that equals none of the three written ones counts as torn.
            if (auto k = r->keywords(); k && !k->empty() && std::find(lists.begin(), lists.end(), *k) == lists.end())
                ++torn;
            if (auto n = r->notes(); n && std::find(notes.begin(), notes.end(), *n) == notes.end()) ++torn;
            // Alternates between formats 0 and 1; the text must exist and parse back even while
            // writers are changing the record.
            auto json = r->jsonRepresentationForSaveFormat(i % 2);
            if (!json || !CVDictionaryWithJsonString(*json)) ++torn;
            // Copies the record in the middle of the writes; the copy must be complete enough to
            // serialise.
            MKTagData snapshot(*r);
            if (!snapshot.jsonRepresentationForSaveFormat(0)) ++torn;
            (void)r->description();
            (void)r->count();
            (void)r->dictionaryRepresentation();
        }
    };
    std::vector<std::thread> threads;
    threads.emplace_back(writer, 0);
    threads.emplace_back(writer, 1);
    threads.emplace_back(reader);
    threads.emplace_back(reader);
    // The threads use locals of this test by reference, so all must end before the counter is read
    // and the test returns.
    for (auto& t : threads) t.join();

    EXPECT_EQ(torn.load(), 0);
    EXPECT_GT(saves->count(), 0u);
}
