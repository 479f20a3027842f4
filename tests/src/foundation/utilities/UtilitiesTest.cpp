/*
 * Checks small utilities: the index set, array helpers, version comparison and a button that runs
 * a stored block. The index set gets the most attention, first with fixed examples and then by
 * comparing its operations with the standard algorithms on std::set over many pairs of sets. The
 * array helpers are tried on plain vectors and on objects of a class built at run time. Version
 * pairs are compared in both directions, and the button test follows one button through gaining
 * and losing its block.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <set>

#include "platform/runtime/ClassBuilder.h"
#include "src/foundation/CVArrayHelpers.h"
#include "src/foundation/ui/CVBlockButton.h"
#include "src/foundation/CVIndexSet.h"
#include "src/foundation/CVVersionComparator.h"

namespace {

using Strings = std::vector<std::string>;

TEST(IndexSet, CommaListsReadAndWritten) {
    struct Case {
        const char* text;
        CVIndexSet expected;
    };
    // Blanks around numbers and empty fields are ignored, so a trailing comma adds nothing. A
    // number too large for 64 bits is skipped, not cut down to the limit.
    const Case cases[] = {
        {"12,15,20", {12, 15, 20}},
        {"3, 1,,2", {1, 2, 3}},
        {"1,2,", {1, 2}},  // a trailing separator adds no 0
        {" , ,", {}},
        {"", {}},
        {"7,x9,-4,5", {5, 7}},  // anything but a decimal number is skipped
        {"99999999999999999999999,4", {4}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(CVIndexSet::cvIndexSetWithStringList(c.text), c.expected) << c.text;
    }
    EXPECT_EQ(CVIndexSet({20, 12, 15}).cvStringList(), "12,15,20");
    EXPECT_EQ(CVIndexSet().cvStringList(), "");
    EXPECT_EQ(CVIndexSet({9, 10}).cvStringArray(), (Strings{"9", "10"}));
    // Unlike the comma list, the array form takes the leading digits of each entry and counts an
    // entry without any as 0. So "12abc" gives 12 and "x" gives 0.
    EXPECT_EQ(CVIndexSet::cvIndexSetWithStringArray({"4", "x", "12abc"}), CVIndexSet({0, 4, 12}));
    // NotFound is reserved as a marker and cannot be a member.
    EXPECT_EQ(CVIndexSet::cvIndexSetWithNumberSet({3, CVIndexSet::NotFound}), CVIndexSet({3}));
}

TEST(IndexSet, SetAlgebraAndBatches) {
    CVIndexSet a{1, 2, 3, 4};
    EXPECT_EQ(a.cvSetByIntersectingIndexSet({2, 4, 6}), CVIndexSet({2, 4}));
    CVIndexSet b = a;
    b.cvIntersectIndexSet({});
    EXPECT_TRUE(b.empty());
    // A few ids against many, many against a few, and two sets of like size whose ids interleave.
    CVIndexSet evens, odds;
    // Gives two sets of 100 ids covering the same range with nothing in common.
    for (uint64_t i = 0; i < 200; ++i) (i % 2 ? odds : evens).addIndex(i);
    EXPECT_EQ(CVIndexSet({3, 4, 198, 500}).cvSetByIntersectingIndexSet(evens), CVIndexSet({4, 198}));
    EXPECT_EQ(evens.cvSetByIntersectingIndexSet({0, 3, 4, 198, 500}), CVIndexSet({0, 4, 198}));
    EXPECT_TRUE(evens.cvSetByIntersectingIndexSet(odds).empty());
    CVIndexSet fives;
    for (uint64_t i = 0; i < 300; i += 5) fives.addIndex(i);
    // The shared ids are the multiples of 10 from 0 to 190, which makes 20. The reverse call must
    // agree.
    EXPECT_EQ(evens.cvSetByIntersectingIndexSet(fives).count(), 20u);
    EXPECT_EQ(fives.cvSetByIntersectingIndexSet(evens).count(), 20u);
    // The set was emptied by the intersection above, so only the two new ids appear, in ascending
    // order.
    b.cvUnionIndexSet({5, 1});
    EXPECT_EQ(b, CVIndexSet({1, 5}));

    struct Case {
        CVIndexSet set;
        size_t n;
        std::vector<CVIndexSet> batches;
    };
    // The last batch may be shorter, an empty set gives no batches at all, and a batch size of 0
    // is treated as 1.
    const Case cases[] = {
        {{1, 2, 3, 4}, 2, {{1, 2}, {3, 4}}},
        {{1, 2, 3}, 2, {{1, 2}, {3}}},
        {{}, 2, {}},
        {{1, 2}, 0, {{1}, {2}}},
    };
    for (const auto& c : cases) EXPECT_EQ(c.set.cvIndexSetsWithBatchSize(c.n), c.batches) << c.n;
}

// Building in bulk and adding one id at a time must agree, whatever the order or repetition.
// NotFound and values above it are dropped on both paths.
TEST(IndexSet, IdsInAnyOrderMakeTheSameAscendingSet) {
    struct Case {
        const char* what;
        std::vector<uint64_t> ids;
        std::vector<uint64_t> expected;
    };
    const Case cases[] = {
        {"ascending", {1, 5, 9}, {1, 5, 9}},
        {"descending", {9, 5, 1}, {1, 5, 9}},
        {"repeats", {5, 1, 5, 9, 1}, {1, 5, 9}},
        {"not found and above dropped", {CVIndexSet::NotFound, 3, UINT64_MAX, 0}, {0, 3}},
        {"none", {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(CVIndexSet::cvIndexSetWithIndexes(c.ids).indexes(), c.expected);
        CVIndexSet added;
        for (uint64_t id : c.ids) added.addIndex(id);
        EXPECT_EQ(added.indexes(), c.expected);
    }
}

// Every operation against std::set on sets that interleave, nest, touch and lie apart, of sizes on
// both sides of the few-against-many look-up.
TEST(IndexSet, OperationsAgreeWithAnOrderedSet) {
    using Model = std::set<uint64_t>;
    // Builds n ids from a start and a step: a start of 1, a step of 2 and 300 ids run from 1 to
    // 599.
    auto make = [](uint64_t from, uint64_t step, size_t n) {
        Model m;
        for (size_t i = 0; i < n; ++i) m.insert(from + step * i);
        return m;
    };
    // The last set picks ids at the edges of others: 599 ends the odd run and 1000 begins the one
    // with step 7.
    const std::vector<Model> sets{
        {},
        make(0, 1, 1),
        make(0, 2, 300),
        make(1, 2, 300),
        make(0, 3, 200),
        make(5, 1, 10),
        make(1000, 7, 400),
        make(290, 1, 40),
        make(0, 97, 3),
        {0, 599, 1000},
    };
    auto asSet = [](const Model& m) { return CVIndexSet::cvIndexSetWithNumberSet(m); };
    auto asModel = [](const CVIndexSet& s) { return Model(s.begin(), s.end()); };
    for (size_t i = 0; i < sets.size(); ++i) {
        // Every ordered pair is run, including each set with itself, because subtraction depends
        // on the order.
        for (size_t j = 0; j < sets.size(); ++j) {
            SCOPED_TRACE(std::to_string(i) + " with " + std::to_string(j));
            const Model& a = sets[i];
            const Model& b = sets[j];
            Model both, either, only;
            std::set_intersection(a.begin(), a.end(), b.begin(), b.end(), std::inserter(both, both.end()));
            std::set_union(a.begin(), a.end(), b.begin(), b.end(), std::inserter(either, either.end()));
            std::set_difference(a.begin(), a.end(), b.begin(), b.end(), std::inserter(only, only.end()));

            EXPECT_EQ(asModel(asSet(a).cvSetByIntersectingIndexSet(asSet(b))), both);
            // Union and removal change the set in place, so each starts from a fresh copy of the
            // model.
            CVIndexSet united = asSet(a);
            united.cvUnionIndexSet(asSet(b));
            EXPECT_EQ(asModel(united), either);
            CVIndexSet removed = asSet(a);
            removed.removeIndexes(asSet(b));
            EXPECT_EQ(asModel(removed), only);
            // Removing ids singly, including ones that are absent, must end in the same set as
            // removing them together.
            CVIndexSet oneByOne = asSet(a);
            for (uint64_t id : b) oneByOne.removeIndex(id);
            EXPECT_EQ(oneByOne, removed);
            for (uint64_t id : b) EXPECT_EQ(asSet(a).containsIndex(id), a.count(id) != 0) << id;
        }
    }
}

TEST(ArrayHelpers, ChunksAndSelectors) {
    auto chunks = CVArrayByChunkingWithSize(std::vector<int>{1, 2, 3, 4, 5, 6, 7}, 3);
    // An assertion, not an expectation, since the next line would read past the end if there were
    // fewer chunks.
    ASSERT_EQ(chunks.size(), 3u);
    EXPECT_EQ(chunks[2], std::vector<int>{7});
    EXPECT_TRUE(CVArrayByChunkingWithSize(std::vector<int>{}, 3).empty());
    // A chunk size of 0 acts as 1, so two elements give two chunks.
    EXPECT_EQ(CVArrayByChunkingWithSize(std::vector<int>{1, 2}, 0).size(), 2u);

    // Static, so the class is registered once even if the test body is repeated in the same
    // process.
    static objc::Class cls =
        objc::ClassBuilder("TUProject", "NSObject")
            .ivar<std::string>("title")
            .method("title", [](objc::Object* self) { return objc::object_ivar<std::string>(self, "title"); })
            .method("titleWithSuffix:",
                    [](objc::Object* self, const std::string& suffix) {
                        return objc::object_ivar<std::string>(self, "title") + suffix;
                    })
            .registerClass();
    // The null entry in the middle must produce an empty string and not be left out, so that
    // results keep the positions of their objects. It stays empty with the suffix too, because the
    // method does not run for it.
    std::vector<std::shared_ptr<objc::Object>> projects{objc::class_createInstance(cls), nullptr,
                                                        objc::class_createInstance(cls)};
    objc::object_ivar<std::string>(projects[0].get(), "title") = "Home";
    objc::object_ivar<std::string>(projects[2].get(), "title") = "Work";
    EXPECT_EQ(CVarrayByApplyingSelector<std::string>(projects, "title"), (Strings{"Home", "", "Work"}));
    EXPECT_EQ(CVarrayByApplyingSelector<std::string>(projects, "titleWithSuffix:", std::string("!")),
              (Strings{"Home!", "", "Work!"}));

    // The entry flagged true is left out and the numbering closes up, so <m3> is listed as 1.
    EXPECT_EQ(messageDescription(
                  {{"<m1>", "Hi", "INBOX", false}, {"<m2>", "Gone", "INBOX", true}, {"<m3>", "Re", "Sent", false}}),
              "(\n\t\t    0: <m1> \"Hi\" | INBOX ,\n\t\t    1: <m3> \"Re\" | Sent ,\n)");
}

TEST(VersionComparator, OrdersPartByPart) {
    struct Case {
        const char* a;
        const char* b;
        int expected;
    };
    // Number parts compare by value, so 10 beats 9, leading zeros do not count and very long
    // numbers do not wrap. Letters after a complete version rank it lower, as 1.0b1 comes before
    // 1.0, while a further period and number rank it higher. Letters compare by character code,
    // which puts "B" before "a".
    const Case cases[] = {
        {"1.10", "1.9", 1},
        {"1.0a", "1.0b", -1},
        {"1.0b1", "1.0", -1},
        {"1.0", "1.0.1", -1},
        {"2", "2.0", -1},
        {"", "", 0},
        {"", "1", -1},
        {"1.0B", "1.0a", -1},
        {"10.12.6", "10.12.6", 0},
        {"1.a", "1.1", -1},
        {"1..", "1.1", -1},
        {"4.2b3", "4.2b10", -1},
        {"1.00012", "1.12", 0},
        {"1.99999999999999999999", "1.9", 1},
    };
    auto& comparator = CVVersionComparator::defaultComparator();
    for (const auto& c : cases) {
        EXPECT_EQ(comparator.compareVersion(c.a, c.b), c.expected) << c.a << " vs " << c.b;
        // Swapping the arguments must flip the sign, as sorting relies on a consistent order.
        EXPECT_EQ(comparator.compareVersion(c.b, c.a), -c.expected) << c.b << " vs " << c.a;
    }
    EXPECT_EQ(comparator.splitVersionString("4.2b3"), (Strings{"4", ".", "2", "b", "3"}));
    // Digits and letters are grouped into runs, but each period is a part of its own.
    EXPECT_EQ(comparator.splitVersionString("1..2"), (Strings{"1", ".", ".", "2"}));
    EXPECT_EQ(comparator.typeOfCharacter("."), CVVersionComparator::Period);
    EXPECT_EQ(comparator.typeOfCharacter("7"), CVVersionComparator::Number);
    EXPECT_EQ(comparator.typeOfCharacter("b"), CVVersionComparator::String);
}

TEST(BlockButton, PressingRunsTheStoredBlockWithTheSender) {
    auto button = CVBlockButton::make();
    EXPECT_FALSE(button->performClick());  // no block: nothing happens

    objc::Object* received = nullptr;
    int presses = 0;
    button->setActionBlock([&](objc::Object* sender) {
        received = sender;
        ++presses;
    });
    // Setting a block also makes the button its own target, with an action that runs the block.
    EXPECT_EQ(button->target(), button.get());
    EXPECT_EQ(button->action(), "callActionBlock:");
    EXPECT_TRUE(button->performClick());
    EXPECT_TRUE(button->performClick());
    EXPECT_EQ(presses, 2);
    EXPECT_EQ(received, button.get());

    // This clears the stored block alone. Target and action remain, which is why the click still
    // returns true, unlike the first click on the new button.
    button->set_actionBlock(nullptr);
    EXPECT_TRUE(button->performClick());  // the action is sent; without a block it does nothing
    EXPECT_EQ(presses, 2);
}

}  // namespace
