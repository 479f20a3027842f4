// Sorting the message list by tags: the comparisons and their caches, the host's sort orders and
// comparators with the plug-in's hooks, the list objects' sort state and in-place re-sort, and the
// table manager's sort column with the sort kept per mailbox.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <random>
#include <thread>

#include "platform/appkit/Menu.h"
#include "platform/foundation/FileManager.h"
#include "platform/foundation/FileReplace.h"
#include "platform/foundation/PropertyList.h"
#include "platform/foundation/Thread.h"
#include "platform/mail/HostOS.h"
#include "platform/mail/MFMessageThread.h"
#include "platform/mail/MessageSorting.h"
#include "platform/mail/ui/MailTableView.h"
#include "platform/runtime/ClassBuilder.h"
#include "platform/runtime/Implementation.h"
#include "src/foundation/CVThreadFlags.h"
#include "src/foundation/bridging/CVClassLookup.h"
#include "src/foundation/bridging/CVSwizzle.h"
#include "src/foundation/bridging/CVVersions.h"
#include "src/foundation/settings/CVDefaults.h"
#include "src/foundation/settings/CVPaths.h"
#include "src/messagelist/CVTagSorting.h"
#include "src/messagelist/ui/CVListSorting.h"
#include "src/messagelist/ui/TableViewManager_CV.h"
#include "src/tagdata/CorvaneData.h"
#include "tests/src/messagelist/ListTestSupport.h"
#include "tests/support/TestHome.h"

namespace {

using cvtest::addMessageSelectors;
using cvtest::records;
using cvtest::Release;
using mail::MessageList;
using mail::MessageRef;

// A message's sort values come from two side tables that the fixture fills together. The date
// received is looked up in received_ by stored library id, and the tags in records() by the
// message's address. A message made without message() would have no date entry and so sort as
// received at 0.
class SortingTest : public ::testing::Test {
protected:
    // First, so that the settings the set-up resets, and what sorting writes, are the test's own.
    cvtest::TestHome home_;

    void SetUp() override {
        CVDefaults::resetSharedDefaultsForTesting();
        addMessageSelectors();
        // The lambda captures the fixture, so it must not outlive the test; TearDown takes it out
        // again. An id that received_ does not hold reads as received at 0.0 instead of failing.
        mail::setMessageSortValuesSource([this](uint64_t id) {
            auto it = received_.find(id);
            return mail::MessageSortValues{it == received_.end() ? 0.0 : it->second, ""};
        });
    }
    void TearDown() override {
        // The source goes first because it points into this fixture. The records live outside the
        // fixture and are keyed by raw address, so entries left behind could be found by a later
        // test's message that happens to get the same address.
        mail::setMessageSortValuesSource(nullptr);
        records().clear();
        CVDefaults::resetSharedDefaultsForTesting();
    }
    // A stored message received at the given second, with tags when given.
    MessageRef message(const std::string& subject, double received, const ns::Dictionary& tags = {}) {
        // Ids count up from 1 in order of creation, so a test can work out a message's id from its
        // place: the second message made has id 2. The date and the record are stored under this
        // message before it is returned, so it can be sorted at once.
        auto m = objc::createInstance<mail::MFLibraryMessage>(mail::MFLibraryMessage::cls());
        const uint64_t id = ++lastID_;
        m->setStoredLibraryID(id);
        m->setSubject(subject);
        received_[id] = received;
        records()[m.get()] = std::make_shared<CorvaneData>(id, tags, std::nullopt);
        return m;
    }
    static std::vector<std::string> subjects(const MessageList& list) {
        std::vector<std::string> out;
        for (const auto& m : list) out.push_back(m->subject());
        return out;
    }
    // The messages sorted by one comparison, its context carrying the direction.
    static MessageList sorted(MessageList list, CVTagComparison comparison, bool ascending) {
        // The direction travels in the context, not in the comparison, so the same comparison
        // serves both ways. The list is taken by value, which leaves the caller's order untouched
        // for the next case.
        auto context = mail::MFMessageSortingInformation::make();
        CVSetInitialSortDirection(context.get(), ascending);
        mail::sortMessagesStably(list, CVTagComparatorForSort(comparison, context));
        return list;
    }

    uint64_t lastID_ = 0;
    std::map<uint64_t, double> received_;
};

// ---- Comparisons -------------------------------------------------------------------------------

TEST_F(SortingTest, ComparisonsOrderBothWaysAndBreakTiesByDateReceived) {
    Release release(13);
    // The rows stand in falling order of date received: 50, 40, 30, 20. Ties must therefore be
    // turned round by the date comparison. If a tie came back as equal, a stable sort would keep
    // "none" before "due", and the expected orders below would fail.
    const MessageList list{
        message("beta", 50, {{"corvaneKeyWords", ns::Array{"beta"}}, {"corvanePriority", 5}}),
        message("none", 40),
        message("Alpha", 30,
                {{"corvaneKeyWords", ns::Array{"Alpha"}}, {"corvaneProject", "Zoo"}, {"corvanePriority", 1}}),
        message("due", 20, {{"corvaneTickleDate", ns::Value(ns::Date::fromUnix(1000))}, {"corvanePriority", 1}}),
    };
    struct Case {
        const char* order;
        bool ascending;
        std::vector<std::string> expected;
    };
    // Orders are looked up both by name and by column number written as text: "21" answers like
    // CorvaneKeywords and "23" like CorvaneImportance. For example, "23" descending gives beta
    // with 5, then the two 1s as due (20) and Alpha (30), then none.
    for (const Case& c : std::vector<Case>{
             // Without keywords first; case does not count.
             {"CorvaneKeywords", true, {"due", "none", "Alpha", "beta"}},
             {"21", false, {"beta", "Alpha", "due", "none"}},
             // Priorities none, 1, 5; the two 1s by date received, earlier first, in both directions.
             {"CorvaneImportance", true, {"none", "due", "Alpha", "beta"}},
             {"23", false, {"beta", "due", "Alpha", "none"}},
             // Without a due date counts as due at the start of 1970.
             {"CorvaneTickleDate", true, {"due", "Alpha", "none", "beta"}},
             {"CorvaneProject", false, {"Alpha", "due", "none", "beta"}},
             // Tagged messages first in both directions, each group by date received.
             {"24", true, {"due", "Alpha", "beta", "none"}},
             {"24", false, {"due", "Alpha", "beta", "none"}},
         }) {
        // A null comparison means that the order is not a tag order. It is asserted first, since
        // sorting with a null comparison would hide which order failed.
        auto comparison = CVTagComparisonForSortOrder(std::string(c.order));
        ASSERT_NE(comparison, nullptr) << c.order;
        EXPECT_EQ(subjects(sorted(list, comparison, c.ascending)), c.expected) << c.order << " " << c.ascending;
    }
    // The names of tags are not names of orders. Priority is stored under corvanePriority but
    // sorted by CorvaneImportance, so "CorvanePriority" must find nothing, just like the host's
    // "subject".
    for (const char* other : {"CorvaneIcon", "CorvaneDueDate", "CorvanePriority", "subject", ""})
        EXPECT_EQ(CVTagComparisonForSortOrder(std::string(other)), nullptr) << other;
}

// The two comparison functions are called directly here with a raw context pointer, as a host sort
// function would be. The direction can then come from nothing but the context's own
// isSortedAscending.
TEST_F(SortingTest, BeforeTenElevenTheListDirectionComesFromTheContext) {
    Release release(10);
    // Mail's context of a sort function answers isSortedAscending; it carries no direction of ours.
    static const char kAscending = 0;
    // The class is static because a class name can be registered with the runtime just once, while
    // a test body may run again in one process. The direction is kept as an associated value under
    // the address of kAscending; the char's own value is not used. A context without that value
    // answers false.
    static objc::Class contextClass =
        objc::ClassBuilder("SortingTestFilterContext", "NSObject")
            .method("isSortedAscending",
                    [](objc::Object* self) { return objc::associatedValue<bool>(self, &kAscending).value_or(false); })
            .registerClass();
    const MessageList list{message("b", 1, {{"corvaneKeyWords", ns::Array{"b"}}}), message("none", 2),
                           message("a", 3, {{"corvaneKeyWords", ns::Array{"a"}}})};
    for (bool ascending : {true, false}) {
        auto context = objc::class_createInstance(contextClass);
        objc::objc_setAssociatedObject(context.get(), &kAscending, ascending);
        MessageList byKeywords = list, byTags = list;
        // The functions answer a negative, zero or positive number, so "less than 0" turns them
        // into the strict ordering that std::stable_sort requires. Using "not greater than 0"
        // would call equal rows smaller than each other and break that requirement.
        std::stable_sort(byKeywords.begin(), byKeywords.end(), [&](const MessageRef& a, const MessageRef& b) {
            return _compareMsgsByKeywords(a, b, context.get()) < 0;
        });
        // The tag icon's order depends on the release. Here a descending list puts the untagged
        // row first, whereas the test above, under release 13, expects tagged rows first in both
        // directions.
        std::stable_sort(byTags.begin(), byTags.end(), [&](const MessageRef& a, const MessageRef& b) {
            return _compareMsgsByHasCorvane(a, b, context.get()) < 0;
        });
        // The direction holds: neither inverted nor stuck ascending.
        EXPECT_EQ(subjects(byKeywords), ascending ? (std::vector<std::string>{"none", "a", "b"})
                                                  : (std::vector<std::string>{"b", "a", "none"}));
        // A descending list reverses the tag icon's order here.
        EXPECT_EQ(subjects(byTags).front(), ascending ? "b" : "none");
    }
}

TEST_F(SortingTest, JoinedTextFollowsTheKeywordSortOption) {
    // Without the option set, repeated keywords are dropped and the rest keep the order of their
    // first appearance, so b, a, b becomes "b,a" and not "a,b".
    EXPECT_EQ(CVJoinedSortText({"b", "a", "b"}, false), "b,a");
    EXPECT_EQ(CVJoinedSortText({}, true), "");
    // The setting lasts until TearDown resets the shared defaults. With it, c comes first because
    // it occurs twice, and a and b, once each, follow by title.
    CVDefaults::sharedDefaults().setVolatileDefault(ns::Value(1), "keywordSortOption");
    // By count, then by title.
    EXPECT_EQ(CVJoinedSortText({"b", "a", "c", "c"}, false), "c,a,b");
    // Both words occur once, so the title decides, and it does so without regard to case. By plain
    // bytes "Zed" would come first, since capital letters sort before small ones.
    EXPECT_EQ(CVJoinedSortText({"Zed", "alpha"}, true), "alpha,Zed");
}

// The values read from records are kept between sorts, and CVTagSortValueReads tells how many were
// read. The test follows that count through an unchanged list, a record changed in place and a
// record exchanged for another, since a kept value that went stale would give a wrong order
// without any error.
TEST_F(SortingTest, CachedValuesFollowTagChangesAndHoldNoMessage) {
    Release release(13);
    auto a = message("a", 1, {{"corvaneKeyWords", ns::Array{"m"}}});
    auto b = message("b", 2, {{"corvaneKeyWords", ns::Array{"n"}}});
    auto comparison = CVTagComparisonForSortOrder(std::string("CorvaneKeywords"));
    EXPECT_EQ(subjects(sorted({b, a}, comparison, true)), (std::vector<std::string>{"a", "b"}));
    // The count is used as a baseline and compared by difference, because it goes on from whatever
    // was read before this point.
    const int64_t reads = CVTagSortValueReads();
    // Unchanged: a new sort reads nothing again.
    EXPECT_EQ(subjects(sorted({b, a}, comparison, true)), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(CVTagSortValueReads(), reads);
    // A changed record is read again, and only that one.
    records()[a.get()]->setKeywords(std::vector<std::string>{"z"});
    EXPECT_EQ(subjects(sorted({b, a}, comparison, true)), (std::vector<std::string>{"b", "a"}));
    // The list has two rows and one changed record, so a count of two more would mean that the
    // whole list was read again.
    EXPECT_EQ(CVTagSortValueReads(), reads + 1);
    // A message replaced by another record is read again too.
    records()[b.get()] =
        std::make_shared<CorvaneData>(2, ns::Dictionary{{"corvaneKeyWords", ns::Array{"zz"}}}, std::nullopt);
    // The new record carries id 2, the same as the one it replaces, since b was the second message
    // made. A cache that looked at the id alone would still hold "n" and put b first; with "zz"
    // read, a with "z" comes first.
    EXPECT_EQ(subjects(sorted({b, a}, comparison, true)), (std::vector<std::string>{"a", "b"}));
    // The caches keep no message alive.
    std::weak_ptr<mail::MCMessage> gone = a;
    // The entry is erased while the pointer can still be named. The lists passed to sorted() were
    // temporaries and are gone, so a holds the last strong reference. If a cache held the message
    // by shared pointer, gone would not expire after the reset.
    records().erase(a.get());
    a.reset();
    EXPECT_TRUE(gone.expired());
}

// A sort of a whole list works from keys prepared for its rows, while the host may also call the
// comparator on two messages. Both routes must give the same order, or rows would shift depending
// on which one the host happens to take.
TEST_F(SortingTest, KeysOfWholeListsOrderAsTheComparisons) {
    Release release(13);
    auto kw = [](std::initializer_list<const char*> words) {
        ns::Array out;
        for (const char* w : words) out.emplace_back(std::string(w));
        return ns::Value(out);
    };
    const ns::Value due1 = ns::Value(ns::Date::fromUnix(1000)), due2 = ns::Value(ns::Date::fromUnix(5000));
    // The rows are chosen for the places where shortened keys and full comparisons could differ.
    // "a-very-long-keyw" is exactly sixteen bytes long and so equals the start of the longer
    // keywords. "alpha" and "same-time" agree in keyword, project and second received, so that
    // just their place in the list can part them.
    MessageList list{
        message("none", 10),
        message("alpha", 20, {{"corvaneKeyWords", kw({"alpha"})}, {"corvaneProject", "Zoo"}}),
        message("Alpha", 5, {{"corvaneKeyWords", kw({"Alpha"})}, {"corvanePriority", 3}}),
        message("ALPHA-late", 30, {{"corvaneKeyWords", kw({"ALPHA"})}, {"corvaneTickleDate", due2}}),
        message("several", 15, {{"corvaneKeyWords", kw({"beta", "alpha", "beta"})}, {"corvaneProject", "zoo"}}),
        // Equal in their first sixteen folded bytes, told apart after them.
        message("long-b", 25, {{"corvaneKeyWords", kw({"a-very-long-keyword-b"})}, {"corvanePriority", 3}}),
        message("long-A", 35, {{"corvaneKeyWords", kw({"A-VERY-LONG-KEYWORD-a"})}, {"corvaneTickleDate", due1}}),
        message("long-same", 1, {{"corvaneKeyWords", kw({"a-very-long-keyword-b"})}, {"corvanePriority", 1}}),
        message("prefix", 40, {{"corvaneKeyWords", kw({"a-very-long-keyw"})}, {"corvaneTickleDate", due1}}),
        message("no-record", 12),
        message("same-time", 20, {{"corvaneKeyWords", kw({"alpha"})}, {"corvaneProject", "Zoo"}}),
    };
    // message() gives a record to whatever it makes, so the row without one is produced by erasing
    // it afterwards. Index 9 is "no-record"; the changes further down rely on these indexes too.
    records().erase(list[9].get());
    // The comparisons one pair at a time, as the host would call them without keys.
    auto byPairs = [](MessageList rows, const mail::MessageComparator& comparator) {
        // Calling the comparator on pairs goes past the prepared keys, which makes this an
        // independent answer to check against. The rows are a copy, so the caller can sort the
        // same list by the other route.
        std::stable_sort(rows.begin(), rows.end(),
                         [&](const MessageRef& a, const MessageRef& b) { return comparator(a, b) < 0; });
        return rows;
    };
    for (const char* order : {"CorvaneKeywords", "CorvaneProject", "CorvaneImportance", "CorvaneTickleDate"}) {
        for (bool ascending : {true, false}) {
            auto comparison = CVTagComparisonForSortOrder(std::string(order));
            auto context = mail::MFMessageSortingInformation::make();
            CVSetInitialSortDirection(context.get(), ascending);
            const mail::MessageComparator comparator = CVTagComparatorForSort(comparison, context);
            // The comparator must carry the preparing kind inside it. Without that the sort would
            // fall back to comparing pairs, both routes would be the same code path, and the check
            // below would prove nothing.
            ASSERT_NE(comparator.target<mail::PreparingMessageComparator>(), nullptr) << order;
            // The reversed list brings full ties in the opposite order. "alpha" and "same-time"
            // must then come out the other way round as well, which shows that both routes are
            // stable and not merely agreed on one fixed order.
            for (MessageList rows : {list, MessageList(list.rbegin(), list.rend())}) {
                const MessageList expected = byPairs(rows, comparator);
                mail::sortMessagesStably(rows, comparator);
                EXPECT_EQ(subjects(rows), subjects(expected)) << order << " " << ascending;
            }
        }
    }
    // Keywords ascending, for the re-sorts below.
    auto context = mail::MFMessageSortingInformation::make();
    CVSetInitialSortDirection(context.get(), true);
    auto comparison = CVTagComparisonForSortOrder(std::string("CorvaneKeywords"));
    MessageList rows = list;
    mail::sortMessagesStably(rows, CVTagComparatorForSort(comparison, context));
    // Rows without keywords lead by date, 10 before 12. The sixteen-byte "prefix" precedes the
    // longer texts it begins, and "long-same" precedes "long-b" by date, 1 before 25. The three
    // spellings of alpha are one keyword and follow their dates 5, 20, 20 and 30; "several" sorts
    // as "beta,alpha".
    EXPECT_EQ(subjects(rows), (std::vector<std::string>{"none", "no-record", "prefix", "long-A", "long-same", "long-b",
                                                        "Alpha", "alpha", "same-time", "ALPHA-late", "several"}));
    // The keys kept from that sort are read again only where a record changed, ended or began.
    struct Change {
        const char* what;
        std::function<void()> make;
        std::vector<std::string> expected;
    };
    // The changes build on each other: rows is not reset between them, so each expected order
    // starts from the one before. "none" goes last as "zulu", "several" then goes to the front as
    // "0", and "no-record" finally lands just ahead of "zulu" as "yankee". The order of the
    // entries must therefore stay as it is.
    for (const Change& c : std::vector<Change>{
             {"a keyword changed",
              [&] { records()[list[0].get()]->setKeywords(std::vector<std::string>{"zulu"}); },
              {"no-record", "prefix", "long-A", "long-same", "long-b", "Alpha", "alpha", "same-time", "ALPHA-late",
               "several", "none"}},
             {"a record replaced",
              [&] {
                  records()[list[4].get()] = std::make_shared<CorvaneData>(
                      99, ns::Dictionary{{"corvaneKeyWords", ns::Array{"0"}}}, std::nullopt);
              },
              {"no-record", "several", "prefix", "long-A", "long-same", "long-b", "Alpha", "alpha", "same-time",
               "ALPHA-late", "none"}},
             {"a record began",
              [&] {
                  records()[list[9].get()] = std::make_shared<CorvaneData>(
                      98, ns::Dictionary{{"corvaneKeyWords", ns::Array{"yankee"}}}, std::nullopt);
              },
              {"several", "prefix", "long-A", "long-same", "long-b", "Alpha", "alpha", "same-time", "ALPHA-late",
               "no-record", "none"}},
         }) {
        c.make();
        const int64_t reads = CVTagSortValueReads();
        // The comparator is made afresh after the change. What spares the other rows from being
        // read again must therefore be kept outside the comparator object, where the next one for
        // the same sort can find it.
        const auto comparator = CVTagComparatorForSort(comparison, context);
        mail::repairMessageOrder(rows, comparator);
        EXPECT_EQ(subjects(rows), c.expected) << c.what;
        EXPECT_EQ(subjects(byPairs(rows, comparator)), c.expected) << c.what;
        // The difference spans both the repair and the comparison by pairs above. One changed row
        // may cost a read on each route, hence two; reading the whole list again would cost about
        // eleven.
        EXPECT_LE(CVTagSortValueReads() - reads, 2) << c.what;
    }
}

// The right result of a repair is defined as what a stable sort of the current rows gives. Rows
// that tie completely thus keep the order in which they stand now, which need not be the order in
// which the list was made.
TEST_F(SortingTest, ResortPutsChangedRowsWhereAFullSortOfTheListAsItStandsPutsThem) {
    Release release(13);
    // Groups of three equal keywords, two of each received at the same second, and four rows at
    // one second whose keywords tie when changed.
    auto makeList = [&] {
        MessageList list;
        for (int i = 0; i < 24; ++i) {
            // Integer division puts three rows under one keyword: rows 0 to 2 get "wa", rows 3 to
            // 5 "wb", and rows 21 to 23 "wh". In each group the third row takes the second one's
            // date, so row 5 is received at (5 - 1) * 10 = 40, like row 4.
            const std::string keyword = std::string("w") + static_cast<char>('a' + i / 3);
            list.push_back(message(std::to_string(i), i % 3 == 2 ? (i - 1) * 10 : i * 10,
                                   {{"corvaneKeyWords", ns::Array{keyword}}}));
        }
        // These four rows get indexes 24 to 27. Their keywords sort before "wa", so an ascending
        // list starts with them. Since they share the second 500, changing s or u to t makes rows
        // that are equal in keyword and date alike.
        for (const char* tie : {"s", "t", "t", "u"})
            list.push_back(message(std::string("tie-") + tie + std::to_string(list.size()), 500,
                                   {{"corvaneKeyWords", ns::Array{std::string(tie)}}}));
        return list;
    };
    struct Change {
        size_t message;  // index in the list as made
        const char* keyword;
    };
    struct Case {
        const char* what;
        bool ascending;
        std::vector<Change> changes;
        // The number of rows the repair should report as moved. It can be smaller than the number
        // of changes, because a changed row that still stands in its right place is not counted.
        int64_t moved;
    };
    // Two cases traced: row 0 changed to "wd" is received at 0 and goes before rows 9 to 11 (90,
    // 100, 100). Row 6, first of the "wc" group, changed to "wb2" still falls between "wb" and its
    // old neighbours, so it counts as changed but moves nowhere.
    for (const Case& c : std::vector<Case>{
             {"moves up", true, {{20, "a"}}, 1},
             {"moves down", true, {{1, "zz"}}, 1},
             {"moves up, descending", false, {{1, "zz"}}, 1},
             {"moves down, descending", false, {{20, "a"}}, 1},
             {"equal keywords: by date received", true, {{0, "wd"}}, 1},
             {"equal keywords, later received", true, {{23, "wb"}}, 1},
             {"equal keys: from above, before the others", true, {{24, "t"}}, 0},
             {"equal keys: from below, after the others", true, {{27, "t"}}, 0},
             {"equal keys, descending: all tie, none moves", false, {{24, "t"}, {27, "t"}}, 0},
             {"stays in place", true, {{6, "wb2"}}, 0},
             {"several, two passing each other", true, {{2, "wh"}, {21, "wa"}, {13, "zz"}}, 3},
             {"several, descending", false, {{2, "wh"}, {21, "wa"}, {13, "a"}}, 3},
         }) {
        auto context = mail::MFMessageSortingInformation::make();
        CVSetInitialSortDirection(context.get(), c.ascending);
        auto comparison = CVTagComparisonForSortOrder(std::string("CorvaneKeywords"));
        const MessageList list = makeList();
        // Starting from the reversed list makes the two "t" rows stand as 26 before 25 after the
        // sort. A repair that fell back on the order of creation for ties would be caught by this.
        MessageList rows(list.rbegin(), list.rend());
        mail::sortMessagesStably(rows, CVTagComparatorForSort(comparison, context));
        // The records change after the sort, so the kept keys are out of date for exactly these
        // rows when the repair begins. Changing them before the sort would leave the repair
        // nothing to find.
        for (const Change& change : c.changes)
            records()[list[change.message].get()]->setKeywords(std::vector<std::string>{change.keyword});
        const MessageList before = rows;
        const int64_t reads = CVTagSortValueReads();
        const int64_t moved = mail::repairMessageOrder(rows, CVTagComparatorForSort(comparison, context));
        // One read for each changed record, no more and no fewer: fewer would mean that a change
        // was missed, more that unchanged rows were read again. The count is checked before the
        // comparisons by pairs, which may read values themselves.
        EXPECT_EQ(CVTagSortValueReads() - reads, static_cast<int64_t>(c.changes.size())) << c.what;
        const auto comparator = CVTagComparatorForSort(comparison, context);
        MessageList expected = before;
        std::stable_sort(expected.begin(), expected.end(),
                         [&](const MessageRef& a, const MessageRef& b) { return comparator(a, b) < 0; });
        EXPECT_EQ(subjects(rows), subjects(expected)) << c.what;
        EXPECT_EQ(moved, c.moved) << c.what;
        // A second change on the repaired list: the keys followed the rows.
        records()[list[12].get()]->setKeywords(std::vector<std::string>{"wb"});
        // The repair has just moved rows, and the kept keys had to move with them. If they had
        // stayed behind, this second change would be weighed against the keys of other rows. A
        // fresh copy is taken because the reference is again the list as it stands now.
        const MessageList again = rows;
        mail::repairMessageOrder(rows, CVTagComparatorForSort(comparison, context));
        expected = again;
        std::stable_sort(expected.begin(), expected.end(),
                         [&](const MessageRef& a, const MessageRef& b) { return comparator(a, b) < 0; });
        EXPECT_EQ(subjects(rows), subjects(expected)) << c.what << ", then another";
    }
    // Rows the list lost since its sort: the repair cannot trust the kept order, and still orders.
    auto context = mail::MFMessageSortingInformation::make();
    CVSetInitialSortDirection(context.get(), true);
    auto comparison = CVTagComparisonForSortOrder(std::string("CorvaneKeywords"));
    const MessageList list = makeList();
    MessageList rows = list;
    mail::sortMessagesStably(rows, CVTagComparatorForSort(comparison, context));
    // In ascending order the four "s", "t", "t", "u" rows come first, so this removes the "u" row.
    // The swap then displaces two rows whose records did not change. A repair that looked at
    // changed records alone would leave those two out of order.
    rows.erase(rows.begin() + 3);
    std::swap(rows[0], rows[10]);
    records()[list[5].get()]->setKeywords(std::vector<std::string>{"a"});
    mail::repairMessageOrder(rows, CVTagComparatorForSort(comparison, context));
    const auto comparator = CVTagComparatorForSort(comparison, context);
    // No exact order is expected here, just that no row sorts before the one ahead of it. Row 5,
    // now "a", must lead, and the one erased row must stay gone, which the size check shows.
    EXPECT_TRUE(std::is_sorted(rows.begin(), rows.end(),
                               [&](const MessageRef& a, const MessageRef& b) { return comparator(a, b) < 0; }));
    EXPECT_EQ(rows.front()->subject(), "5");
    EXPECT_EQ(rows.size(), list.size() - 1);
}

// The kept texts must not decay over a long run of repairs. With 200 rounds of about 2000 bytes
// each, some 400 KB of replaced text would collect if nothing were cleared away, and clearing it
// means that the remaining keys must still point at their own texts.
TEST_F(SortingTest, ManyResortsReadOnlyTheChangedRowsAndKeepTheirTextsRight) {
    Release release(13);
    // Each change leaves its old text behind in the kept keys; long texts pile up quickly.
    auto context = mail::MFMessageSortingInformation::make();
    CVSetInitialSortDirection(context.get(), true);
    auto comparison = CVTagComparisonForSortOrder(std::string("CorvaneKeywords"));
    MessageList list;
    for (int i = 0; i < 30; ++i)
        list.push_back(message(std::to_string(i), i, {{"corvaneKeyWords", ns::Array{std::string(1, 'a' + i % 26)}}}));
    MessageList rows = list;
    mail::sortMessagesStably(rows, CVTagComparatorForSort(comparison, context));
    // A fixed seed makes the run repeatable: std::mt19937 yields the same numbers on each
    // platform, so a failing round can be reached again by its number.
    std::mt19937 random(5);
    for (int round = 0; round < 200; ++round) {
        // The round number at the end makes each keyword new, so the chosen record really changes
        // in each round. The two thousand equal letters in the middle force a full text comparison
        // whenever two changed rows share a first letter.
        const std::string keyword =
            std::string(1, 'a' + random() % 26) + std::string(2000, 'x') + std::to_string(round);
        records()[list[random() % list.size()].get()]->setKeywords(std::vector<std::string>{keyword});
        const MessageList before = rows;
        const int64_t reads = CVTagSortValueReads();
        mail::repairMessageOrder(rows, CVTagComparatorForSort(comparison, context));
        // ASSERT and not EXPECT, since each round starts from the rows the last one left. After a
        // first wrong round the later ones would fail for no reason of their own.
        ASSERT_EQ(CVTagSortValueReads() - reads, 1) << round;
        const auto comparator = CVTagComparatorForSort(comparison, context);
        MessageList expected = before;
        std::stable_sort(expected.begin(), expected.end(),
                         [&](const MessageRef& a, const MessageRef& b) { return comparator(a, b) < 0; });
        ASSERT_EQ(subjects(rows), subjects(expected)) << round;
    }
}

TEST_F(SortingTest, FirstSortOfALargeListReadsEachRowOnceAndOrdersAsTheComparisons) {
    Release release(13);
    // Large enough that a first sort reads its rows on several threads; folded texts beyond ASCII,
    // rows without a record, deleted messages and a message shown twice.
    const std::vector<std::string> words{"alpha",  "Alpha",   "beta", "Äpfel", "äpfel",
                                         "straße", "STRASSE", "zeta", "Ωmega", "a-very-long-keyword-b"};
    // The draws below are meant to collide. Ten words, six priorities, fifty due hours and five
    // hundred seconds of receipt over 6000 rows leave about twelve messages in each second, so
    // many rows are decided by the date or, failing that, by their place in the list.
    std::mt19937 random(3);
    MessageList list;
    for (int i = 0; i < 6000; ++i) {
        ns::Dictionary tags;
        ns::Array keywords;
        for (unsigned k = random() % 4; k > 0; --k) keywords.emplace_back(words[random() % words.size()]);
        if (!keywords.empty()) tags["corvaneKeyWords"] = ns::Value(keywords);
        if (random() % 3 == 0) tags["corvaneProject"] = ns::Value(words[random() % words.size()]);
        // A drawn 0 sets no tag at all instead of a priority of 0, so about one row in seven has
        // no priority, while the rest get 1 to 6.
        if (const int64_t p = static_cast<int64_t>(random() % 7)) tags["corvanePriority"] = ns::Value(p);
        if (random() % 4 == 0) tags["corvaneTickleDate"] = ns::Value(ns::Date::fromUnix(1e9 + random() % 50 * 3600.0));
        list.push_back(message(std::to_string(i), static_cast<double>(random() % 500), tags));
    }
    // The two strides, 97 and 89, spread rows without a record and deleted messages through the
    // whole list, so that work divided among threads meets them in different portions.
    for (size_t i = 0; i < list.size(); i += 97) records().erase(list[i].get());
    for (size_t i = 5; i < list.size(); i += 89) list[i]->setMessageFlags(mail::kMessageFlagDeleted);
    // Row 10 is neither of those special rows. Its message now stands at two places, which makes
    // 6001 rows. Keys found by message must serve both rows, and the two must stay next to each
    // other as equals.
    list.push_back(list[10]);
    // Each route on a thread of its own, so each starts with empty caches.
    auto onNewThread = [](const std::function<void()>& work) { std::thread(work).join(); };
    for (const int64_t option : {0, 1}) {
        CVDefaults::sharedDefaults().setVolatileDefault(ns::Value(option), "keywordSortOption");
        for (const char* order : {"CorvaneKeywords", "CorvaneProject", "CorvaneImportance", "CorvaneTickleDate"}) {
            for (const bool ascending : {true, false}) {
                auto context = mail::MFMessageSortingInformation::make();
                CVSetInitialSortDirection(context.get(), ascending);
                // The comparator is made on the test's thread but used on others. It must
                // therefore find its caches when it is called and not bind to those of the thread
                // that made it.
                const auto comparator =
                    CVTagComparatorForSort(CVTagComparisonForSortOrder(std::string(order)), context);
                MessageList byPairs = list, byKeys = list, sortedAgain, givenAgain, givenThirdTime;
                int64_t reads = 0, readsAgain = 0;
                onNewThread([&] {
                    std::stable_sort(byPairs.begin(), byPairs.end(),
                                     [&](const MessageRef& a, const MessageRef& b) { return comparator(a, b) < 0; });
                });
                onNewThread([&] {
                    mail::sortMessagesStably(byKeys, comparator);
                    // This count is taken without a baseline, so the bound below relies on it
                    // starting at zero on a new thread. It must also be stored here, because
                    // asking for it after the join would give the test thread's own count.
                    reads = CVTagSortValueReads();
                    // The kept keys were arranged with the rows: the sorted list sorts again from
                    // them alone. The list as first given sorts from keys taken over from them, and
                    // once more into the buffers of keys it replaced.
                    sortedAgain = byKeys;
                    mail::sortMessagesStably(sortedAgain, comparator);
                    // Taken before the list as first given is sorted again, so the demand for no
                    // further reads covers just the sort of the already sorted list.
                    readsAgain = CVTagSortValueReads();
                    givenAgain = list;
                    mail::sortMessagesStably(givenAgain, comparator);
                    givenThirdTime = list;
                    mail::sortMessagesStably(givenThirdTime, comparator);
                });
                EXPECT_EQ(subjects(byKeys), subjects(byPairs)) << order << " " << ascending << " " << option;
                EXPECT_EQ(subjects(sortedAgain), subjects(byPairs)) << order << " " << ascending << " " << option;
                EXPECT_EQ(subjects(givenAgain), subjects(byPairs)) << order << " " << ascending << " " << option;
                EXPECT_EQ(subjects(givenThirdTime), subjects(byPairs)) << order << " " << ascending << " " << option;
                // Read once per row, not once per comparison.
                EXPECT_LE(reads, static_cast<int64_t>(list.size())) << order;
                // Equal counts mean that the second sort took its values wholly from what was
                // kept, although its rows stood in a different order from the list that was first
                // read.
                EXPECT_EQ(readsAgain, reads) << order;
            }
        }
    }
}

// ---- Host sort orders, comparators and the list objects ------------------------------------------

class ListSortingTest : public SortingTest {
protected:
    void SetUp() override {
        SortingTest::SetUp();
        // The hooks go in after the base set-up and come out before the base tear-down, so they
        // are not active while the records and settings they may consult are being cleared.
        CVInstallMessageListHooks();
    }
    void TearDown() override {
        CVUninstallMessageListHooks();
        SortingTest::TearDown();
    }
};

TEST_F(ListSortingTest, SortOrderHookTakesTheThreadEntries) {
    Release release(13);
    // SetUp installed the hooks before the line above chose a release. They are taken out and put
    // in again so that the installation sees that release. Tests here that depend on the release
    // repeat this pair right after declaring it.
    CVUninstallMessageListHooks();
    CVInstallMessageListHooks();
    auto plain = mail::MessageSortOrder::make(std::string("subject"), true);
    EXPECT_EQ(plain->sortOrderString(), "subject");
    EXPECT_TRUE(plain->ascending());
    // These two entries in the thread's dictionary are a side channel into the host's constructor:
    // while they are present, a sort order made on this thread takes its name and direction from
    // them and not from its arguments. "plain" was made before they were set and stays as asked.
    ns::Dictionary& d = ns::Thread::current().threadDictionary();
    d["quenbry.CorvaneSortOrderIdentifier"] = ns::Value("CorvaneKeywords");
    d["quenbry.CorvaneSortOrderDirection"] = ns::Value(false);
    auto tag = mail::MessageSortOrder::make(std::string("subject"), true);
    auto none = mail::MessageSortOrder::make(std::nullopt, true);
    // The entries are removed as soon as both orders are made. Left in place, they would turn sort
    // orders made later on this thread into descending keyword sorts as well.
    d.erase("quenbry.CorvaneSortOrderIdentifier");
    d.erase("quenbry.CorvaneSortOrderDirection");
    EXPECT_EQ(tag->sortOrderString(), "CorvaneKeywords");
    EXPECT_FALSE(tag->ascending());
    EXPECT_EQ(none->sortOrderString(), "CorvaneKeywords");

    // The comparator factory answers the tag comparison for a tag order, the host's otherwise.
    const MessageList list{message("b", 1, {{"corvaneKeyWords", ns::Array{"x"}}}), message("a", 2)};
    // The two comparators must disagree on this list for the check to tell them apart. Descending
    // by keyword puts the tagged "b" first, while ascending by subject puts "a" first.
    MessageList byTag = list, bySubject = list;
    mail::sortMessagesStably(byTag, mail::MessageSortInfo::newComparatorWithSortOrders({tag}));
    mail::sortMessagesStably(bySubject, mail::MessageSortInfo::newComparatorWithSortOrders({plain}));
    EXPECT_EQ(subjects(byTag), (std::vector<std::string>{"b", "a"}));
    EXPECT_EQ(subjects(bySubject), (std::vector<std::string>{"a", "b"}));
}

// A tag change does not sort the list by itself. Whoever notices it raises
// corvaneColumnsNeedResort, and the next set-sort then repairs the rows once and lowers the flag.
// The provider's counters tell a repair from a full sort.
TEST_F(ListSortingTest, TagChangeResortsInPlaceOnceAtTheNextSetSort) {
    Release release(13);
    CVUninstallMessageListHooks();
    CVInstallMessageListHooks();
    auto controller = mail::MessageListContentController::make();
    MessageList list;
    for (int i = 0; i < 8; ++i)
        list.push_back(message(std::string(1, static_cast<char>('a' + i)), i,
                               {{"corvaneKeyWords", ns::Array{std::string(1, static_cast<char>('a' + i))}}}));
    controller->messages = list;
    // The identifier is set before the host's set-sort message, as the hook on that message can
    // then see that a tag sort is in force. The same pair in the same order ends the tag sort
    // further down, with no identifier.
    objc::send(controller, "setCorvaneSortIdentifier:", std::optional<std::string>("CorvaneKeywords"));
    objc::send(controller, "setSortOrder:ascending:viewingState:", std::optional<std::string>("CorvaneKeywords"), true,
               ns::Value());
    EXPECT_EQ(subjects(controller->messages), (std::vector<std::string>{"a", "b", "c", "d", "e", "f", "g", "h"}));
    EXPECT_EQ(objc::send<uint64_t>(controller, "corvaneSortDirection"), 1u);
    // From 10.12 the provider's sort orders: the tag order, then date received, one direction.
    objc::send(controller, "setCorvaneSortIdentifier:", std::optional<std::string>("CorvaneProject"));
    // The project order is set just for this question, without a set-sort, so the rows do not
    // move. The keyword identifier is put back afterwards because the rest of the test relies on
    // it.
    auto orders = objc::send<mail::SortOrderList>(controller->provider, "arrayOfSortOrders");
    ASSERT_EQ(orders.size(), 2u);
    EXPECT_EQ(orders[0]->sortOrderString(), "CorvaneProject");
    EXPECT_EQ(orders[1]->sortOrderString(), "received-date");
    EXPECT_TRUE(orders[1]->ascending());
    objc::send(controller, "setCorvaneSortIdentifier:", std::optional<std::string>("CorvaneKeywords"));

    records()[list[1].get()]->setKeywords(std::vector<std::string>{"zz"});
    const int64_t reads = CVTagSortValueReads();
    auto setSort = [&] {
        objc::send(controller, "setSortOrder:ascending:viewingState:", std::optional<std::string>("CorvaneKeywords"),
                   true, ns::Value());
    };
    setSort();  // no change noticed yet: the rows stay
    EXPECT_EQ(controller->messages[1]->subject(), "b");
    objc::send(controller, "setCorvaneColumnsNeedResort:", true);
    setSort();
    EXPECT_EQ(subjects(controller->messages), (std::vector<std::string>{"a", "c", "d", "e", "f", "g", "h", "b"}));
    // One repair, one row moved, and still the single full sort from the beginning. The read count
    // below agrees: just the changed record was read again.
    EXPECT_EQ(controller->provider->counts.resorts, 1);
    EXPECT_EQ(controller->provider->counts.lastRowsMoved, 1);
    EXPECT_EQ(controller->provider->counts.fullSorts, 1);
    EXPECT_EQ(CVTagSortValueReads(), reads + 1);
    EXPECT_FALSE(objc::send<bool>(controller, "corvaneColumnsNeedResort"));
    setSort();
    // The repair lowered the flag, so the same set-sort sent again must leave the count at 1.
    // Otherwise each later set-sort would go through the list for nothing.
    EXPECT_EQ(controller->provider->counts.resorts, 1);
    // A sort by a host column (the tag sort ended) while the flag is up only clears it.
    objc::send(controller, "setCorvaneColumnsNeedResort:", true);
    objc::send(controller, "setCorvaneSortIdentifier:", std::optional<std::string>());
    objc::send(controller, "setSortOrder:ascending:viewingState:", std::optional<std::string>("received-date"), true,
               ns::Value());
    // The flag belonged to the tag sort. The host sorts its own column in full, which brings "b"
    // back to second place by its date, so a repair on top would be wasted; the flag is still
    // lowered, or it would linger until the next tag sort.
    EXPECT_EQ(controller->provider->counts.resorts, 1);
    EXPECT_FALSE(objc::send<bool>(controller, "corvaneColumnsNeedResort"));
    EXPECT_EQ(subjects(controller->messages), (std::vector<std::string>{"a", "b", "c", "d", "e", "f", "g", "h"}));
    // Rows by index: the message-list item from 10.13.
    auto item = objc::send<std::shared_ptr<objc::Object>>(controller, "_CV_filteredMessageAtIndex:", int64_t{2});
    ASSERT_TRUE(std::dynamic_pointer_cast<mail::MessageListItem>(item));
    EXPECT_EQ(std::dynamic_pointer_cast<mail::MessageListItem>(item)->message->subject(), "c");
    EXPECT_EQ(subjects(objc::send<MessageList>(controller, "cvMessageListItemsAtIndexes:", std::vector<int64_t>{0, 7})),
              (std::vector<std::string>{"a", "h"}));
}

TEST_F(ListSortingTest, SortingValuesHoldTheTagValues) {
    Release release(13);
    CVUninstallMessageListHooks();
    CVInstallMessageListHooks();
    const MessageList list{message("five", 1, {{"corvanePriority", 5}, {"corvaneKeyWords", ns::Array{"a", "b"}}}),
                           message("none", 2)};
    objc::Class cls = mail::MFMessageSortingValue::cls();
    // The caller makes the container and the class method fills it. It is keyed by the message's
    // address, so the list must stay alive as long as the values are looked up.
    auto data = std::make_shared<mail::MessageSortData::element_type>();
    objc::send(cls, "addSortData:forMessages:sortOrder:withDelegate:", data, list, std::string("23"),
               std::shared_ptr<objc::Object>());
    ASSERT_EQ(data->size(), 2u);
    auto five = data->at(list[0].get());
    EXPECT_EQ(objc::class_getName(objc::object_getClass(five.get())), "_MFMessageSortingValueImportance");
    EXPECT_EQ(objc::send<ns::Value>(five, "importance").integerValue(), 5);
    const std::string description = objc::send<std::string>(five, "description");
    // The middle of the description is an address that differs from run to run, so just its start
    // and its end are compared.
    EXPECT_EQ(description.rfind("<_MFMessageSortingValueImportance: 0x", 0), 0u) << description;
    EXPECT_EQ(description.substr(description.size() - 3), "> 5") << description;
    // A message without a priority still gets a value object, whose importance is null. Both
    // messages are thus present in the data, and a lookup does not have to cope with a missing
    // entry.
    EXPECT_TRUE(objc::send<ns::Value>(data->at(list[1].get()), "importance").isNull());

    // Orders that are nothing become "subject"; the keywords' value describes itself joined.
    auto sets = objc::send<mail::MessageSortDataSet>(
        cls, "copySortDataForMessages:sortOrders:includeDataForAutomaticSecondarySort:withDelegate:", list,
        std::vector<std::optional<std::string>>{std::nullopt, std::string("CorvaneKeywords")}, true,
        std::shared_ptr<objc::Object>());
    // Two orders were asked for, one of them nothing, and three sets come back: the nothing became
    // "subject", and the request for the automatic secondary sort added "received-date".
    EXPECT_EQ(sets.size(), 3u);
    EXPECT_TRUE(sets.count("subject") && sets.count("CorvaneKeywords") && sets.count("received-date"));
    auto keywords = sets.at("CorvaneKeywords")->at(list[0].get());
    const std::string described = objc::send<std::string>(keywords, "description");
    EXPECT_EQ(described.substr(described.size() - 4), " a,b") << described;
    // The host's own values answer the tag accessors with nothing.
    EXPECT_TRUE(objc::send<ns::Value>(sets.at("subject")->at(list[0].get()), "project").isNull());
    EXPECT_EQ(objc::send<std::string>(cls, "_automaticSecondarySortForPrimarySort:", std::optional<std::string>()),
              "received-date");
}

// The expansion adds to what the host shows for the inbox and reads the setting at the time of the
// call. The same message with the same inbox gives one mailbox before the setting is made and
// three after it.
TEST_F(ListSortingTest, UnifiedInboxAlsoShowsTheFollowUpMailboxesOfTheSetting) {
    Release release(13);
    CVUninstallMessageListHooks();
    CVInstallMessageListHooks();
    using List = std::vector<std::shared_ptr<objc::Object>>;
    objc::Class mall = mail::MessageMall::cls();
    auto inbox = objc::send<std::shared_ptr<objc::Object>>(mail::MFSpecialMailbox::cls(), "inboxMailbox");
    ASSERT_TRUE(inbox);
    const List other{mail::MFMailbox::make()};
    EXPECT_EQ(objc::send<List>(mall, "expandedMailboxes:", List{inbox}), List{inbox});
    // Labels without a follow-up mailbox are skipped; other mailboxes are left as they are.
    CVDefaults::sharedDefaults().setVolatileDefault(ns::Value(ns::Array{"today", "past", "someday"}),
                                                    "unifiedInboxTickles");
    const List expanded = objc::send<List>(mall, "expandedMailboxes:", List{inbox});
    // Three labels yield two more mailboxes, since one without a mailbox is passed over instead of
    // leaving a null in the list. The inbox itself stays first.
    ASSERT_EQ(expanded.size(), 3u);
    EXPECT_EQ(expanded[0], inbox);
    EXPECT_TRUE(std::dynamic_pointer_cast<mail::MFMailbox>(expanded[1]));
    EXPECT_TRUE(std::dynamic_pointer_cast<mail::MFMailbox>(expanded[2]));
    EXPECT_EQ(objc::send<List>(mall, "expandedMailboxes:", other), other);
}

TEST_F(ListSortingTest, RowsOfEveryRelease) {
    const MessageList rows{message("first", 1), message("second", 2)};
    for (int minor : {10, 11, 12, 13}) {
        Release release(minor);
        CVUninstallMessageListHooks();
        CVInstallMessageListHooks();
        auto manager = mail::TableViewManager::make(mail::MessageListColumnManager::make("/nonexistent/columns"));
        // The rows are given to both the content controller and the mall, because which of the two
        // holds the list depends on the release. The test can then ask the same question under
        // each one.
        manager->contentController->messages = rows;
        manager->mall->messages = rows;
        EXPECT_EQ(CVMessageForRow(manager.get(), 1), rows[1]) << minor;
        // Two rows have the indexes 0 and 1, so 2 is the first index past the end. It must answer
        // null and not read beyond the list.
        EXPECT_EQ(CVMessageForRow(manager.get(), 2), nullptr) << minor;
    }
}

TEST_F(ListSortingTest, MallSortsByTagsInBothDirectionsOnTenTenAndTenEleven) {
    for (int minor : {10, 11}) {
        Release release(minor);
        CVUninstallMessageListHooks();
        CVInstallMessageListHooks();
        auto manager = mail::TableViewManager::make(mail::MessageListColumnManager::make("/nonexistent/columns"));
        MessageList list;
        // The letter serves as subject, keyword and, through its character code, date received.
        // The input "fbdace" is in neither direction's order, so both passes have to sort.
        for (char c : std::string("fbdace"))
            list.push_back(message(std::string(1, c), c, {{"corvaneKeyWords", ns::Array{std::string(1, c)}}}));
        manager->mall->messages = list;
        for (bool ascending : {true, false}) {
            objc::send(manager, "setSortColumn:ascending:", int64_t{21}, ascending);
            EXPECT_EQ(subjects(manager->mall->messages), ascending
                                                             ? (std::vector<std::string>{"a", "b", "c", "d", "e", "f"})
                                                             : (std::vector<std::string>{"f", "e", "d", "c", "b", "a"}))
                << minor;
            EXPECT_EQ(objc::send<bool>(manager->mall, "isSortedAscending"), ascending) << minor;
        }
        // A tag change: the next set-sort repairs the order in place, once.
        records()[list[4].get()]->setKeywords(std::vector<std::string>{"zz"});  // "c"
        objc::send(manager->mall, "setCorvaneColumnsNeedResort:", true);
        // Sent twice on purpose: the first message repairs and lowers the flag, the second finds
        // it lowered. The count of one below would be two if the flag survived.
        for (int i = 0; i < 2; ++i)
            objc::send(manager->mall,
                       "setSortOrder:ascending:viewingState:", std::optional<std::string>("CorvaneKeywords"), false,
                       ns::Value());
        EXPECT_EQ(subjects(manager->mall->messages), (std::vector<std::string>{"c", "f", "e", "d", "b", "a"})) << minor;
        EXPECT_EQ(manager->mall->filter->resorts, 1) << minor;
        EXPECT_EQ(manager->mall->filter->lastRowsMoved, 1) << minor;
    }
}

// The host looks for the message to remove by the sort order. When its tags changed after the last
// sort, the comparator looks in the place where the message would belong now, not where it stands.
// The removal has to succeed all the same and report the old place.
TEST_F(ListSortingTest, RemovingAMessageWhoseTagsChangedOnTenTen) {
    Release release(10);
    CVUninstallMessageListHooks();
    CVInstallMessageListHooks();
    auto mall = mail::MessageMall::make();
    auto array = std::make_shared<MessageList>();
    for (char c : std::string("abcde"))
        array->push_back(message(std::string(1, c), c, {{"corvaneKeyWords", ns::Array{std::string(1, c)}}}));
    const MessageRef changed = (*array)[1];
    // The sort values hold one entry, for the message that is about to go. It is there so the end
    // of the test can check that the removal clears the values along with the row.
    auto values = std::make_shared<mail::MessageSortDataSet>();
    (*values)["CorvaneKeywords"] = std::make_shared<mail::MessageSortData::element_type>();
    (*(*values)["CorvaneKeywords"])[changed.get()] = mail::MFMessageSortingInformation::make();
    auto function = objc::send<mail::MessageSortFunction>(
        mall->filter, "_sortFunctionForSortOrder:", std::optional<std::string>("21"));
    ASSERT_NE(function, nullptr);
    objc::send(mall, "setCorvaneSortIdentifier:", std::optional<std::string>("CorvaneKeywords"));
    objc::send(mall, "setCorvaneSortDirection:", uint64_t{1});
    auto filter = mall->filter;
    // The sort function takes its context as a raw pointer. The lambda holds a shared copy of the
    // filter, so that the pointer stays valid for as long as the comparator exists.
    const mail::MessageComparator comparator = [function, filter](const MessageRef& a, const MessageRef& b) {
        return function(a, b, filter.get());
    };
    // "b" becomes "zz": the search by the comparator looks for it at the end.
    records()[changed.get()]->setKeywords(std::vector<std::string>{"zz"});
    bool removed = false;
    // The range 0, 5 covers the whole array. By the comparator "zz" belongs after "e", yet the row
    // stands at 1, so the answer must be 1 and the other four rows must keep their order.
    const int64_t index = objc::send<int64_t>(
        mall->filter, "_removeMessage:fromMallArray:sortValues:inSortedRange:usingComparator:didRemove:", changed,
        array, values, std::pair<int64_t, int64_t>{0, 5}, comparator, &removed);
    EXPECT_TRUE(removed);
    EXPECT_EQ(index, 1);
    EXPECT_EQ(subjects(*array), (std::vector<std::string>{"a", "c", "d", "e"}));
    EXPECT_TRUE((*values)["CorvaneKeywords"]->empty());
}

TEST_F(ListSortingTest, SortBarOffersTheTagColumnsOnce) {
    Release release(9);
    CVUninstallMessageListHooks();
    CVInstallMessageListHooks();
    auto button = objc::createInstance<mail::SortBarButton>(mail::SortBarButton::cls());
    auto menu = appkit::Menu::make();
    for (const char* title : {"Date", "Subject"})
        menu->addItem(appkit::MenuItem::make(title, "sortByTagOfSender:", ""));
    menu->addItem(appkit::MenuItem::separatorItem());
    menu->addItem(appkit::MenuItem::make("Ascending", "", ""));
    // Each menu item is reduced to its tag and separators to a dash, which makes the whole layout
    // comparable in one step. The host's items were given no tag and show as 0.
    auto titles = [&] {
        std::vector<std::string> out;
        for (size_t i = 0; i < menu->numberOfItems(); ++i)
            out.push_back(menu->itemAtIndex(i)->isSeparatorItem() ? "-" : std::to_string(menu->itemAtIndex(i)->tag()));
        return out;
    };
    // The host may hand the same menu over more than once. The second pass must find the tag
    // columns already there; without that check they would appear twice.
    for (int i = 0; i < 2; ++i) objc::send(button, "setPopUpMenu:", menu);
    // The new items come after the host's column items and get a separator of their own, so
    // "Ascending" remains in a group by itself. The new items also carry the host's action, as the
    // line on item 21 checks.
    EXPECT_EQ(titles(), (std::vector<std::string>{"0", "0", "-", "21", "25", "22", "23", "-", "0"}));
    EXPECT_EQ(button->menu, menu);
    EXPECT_EQ(menu->itemWithTag(21)->action(), "sortByTagOfSender:");
    // A menu whose first item is its separator stays as the host built it.
    auto bare = appkit::Menu::make();
    bare->addItem(appkit::MenuItem::separatorItem());
    objc::send(button, "setPopUpMenu:", bare);
    EXPECT_EQ(bare->numberOfItems(), 1u);
}

// The tag-mailbox tests of the mailbox extension, answered from the mailbox's name here.
void addTagMailboxSelectors() {
    // Methods added to a class stay for the life of the process, so a static runs this once
    // however often it is called. The lambda copies the prefix because the method is called long
    // after the loop has ended.
    static bool added = [] {
        for (const char* selector : {"isKeywordMailbox", "isProjectMailbox", "isTickleMailbox"}) {
            const std::string prefix = std::string(selector).substr(2, 3);  // "Key", "Pro", "Tic"
            objc::class_addMethod(
                mail::MFMailbox::cls(), objc::sel_registerName(selector),
                objc::imp([prefix](mail::MFMailbox* self) { return self->mailboxName().rfind(prefix, 0) == 0; }),
                "c@:");
        }
        return true;
    }();
    (void)added;
}

// With the option key down, a selection of several tag mailboxes is shown as one search that joins
// their criteria. This takes two or more mailboxes, tag mailboxes throughout; in other cases the
// host shows the selection itself.
TEST_F(ListSortingTest, OptionSelectedTagMailboxesShowOneSearchUpToTenNine) {
    addTagMailboxSelectors();
    // The name decides the kind, through its first three letters in the selectors added above:
    // "Keyword Urgent" counts as a keyword mailbox, "INBOX" as none of the three.
    auto box = [](const std::string& name, const std::vector<std::string>& criteria) {
        auto mailbox = mail::MFMailbox::make();
        mailbox->setMailboxName(name);
        mail::CriterionList list;
        for (const auto& expression : criteria) {
            auto c = mail::MFMessageCriterion::make();
            c->setExpression(expression);
            list.push_back(c);
        }
        mailbox->setCriteria(list);
        return mailbox;
    };
    const auto keyword = box("Keyword Urgent", {"junk", "Urgent"});
    const auto project = box("Project Alpha", {"Alpha"});
    const auto tickle = box("Tickle today", {"today"});
    const auto inbox = box("INBOX", {});
    for (int minor : {8, 9}) {
        Release release(minor);
        CVUninstallMessageListHooks();
        CVInstallMessageListHooks();
        // The host's selector for handing over the selection has a different name in each of the
        // two releases, so the hook must be in place under the right one.
        const char* setter = minor == 8 ? "setMailboxUids:" : "setMailboxes:";
        struct Case {
            std::vector<mail::MailboxRef> selection;
            bool option;
            std::vector<std::string> searched;  // empty: the host shows the selection itself
        };
        // The searched expressions follow the order of the selection, and within a mailbox the
        // order of its criteria. The last two cases have the option down too but stay with the
        // host: one mixes in the inbox, the other selects a single mailbox.
        for (const Case& c : std::vector<Case>{
                 {{keyword, project}, true, {"junk", "Urgent", "Alpha"}},
                 {{project, tickle, keyword}, true, {"Alpha", "today", "junk", "Urgent"}},
                 {{keyword, project}, false, {}},
                 {{keyword, inbox}, true, {}},
                 {{keyword}, true, {}},
             }) {
            // Sent to the mega mall itself, and as the host hands a new selection to its list: the
            // table manager's setMailboxes:isSettingUpUI:.
            for (bool throughTheTableManager : {false, true}) {
                SCOPED_TRACE(throughTheTableManager ? "through the table manager" : "to the mega mall");
                std::shared_ptr<mail::TableViewManager> manager;
                auto mega = mail::MessageMegaMall::make();
                if (throughTheTableManager) {
                    manager =
                        mail::TableViewManager::make(mail::MessageListColumnManager::make("/nonexistent/columns"));
                    mega = manager->megaMall;
                }
                const MessageRef found = message("found", 1);
                mail::CriterionRef searched;
                // The evaluator takes the place of the host's search. It keeps the criterion it
                // was given for the checks below, and searched stays null when no search was made.
                mega->searchEvaluator = [&](const mail::CriterionRef& criterion) {
                    searched = criterion;
                    return MessageList{found};
                };
                CVThread::setCorvaneThreadFlag("MailboxSelectionOptionKeyIsDown", c.option);
                if (manager)
                    objc::send(manager, "setMailboxes:isSettingUpUI:", c.selection, false);
                else
                    objc::send(mega, setter, c.selection);
                // The flag belongs to the thread and not to the mall, so it is lowered right after
                // the selection is handed over. Otherwise the next case would begin with the
                // option key still down.
                CVThread::setCorvaneThreadFlag("MailboxSelectionOptionKeyIsDown", false);
                if (c.searched.empty()) {
                    EXPECT_EQ(mega->shownMailboxes, c.selection) << minor;
                    EXPECT_FALSE(searched) << minor;
                    continue;
                }
                ASSERT_TRUE(searched) << minor;
                EXPECT_TRUE(mega->shownMailboxes.empty()) << minor;
                if (manager) {
                    EXPECT_EQ(manager->rows(), MessageList{found}) << minor << ": the list shows what it found";
                }
                EXPECT_EQ(searched->criterionType(), mail::kCriterionTypeCompound);
                // The result is one flat compound: the criteria of the mailboxes stand side by
                // side in it, without a nested group per mailbox, and a message has to meet them
                // all. That is why the expressions can be compared as a plain list.
                EXPECT_TRUE(searched->allCriteriaMustBeSatisfied());
                EXPECT_EQ(searched->name(), "user criteria");
                std::vector<std::string> expressions;
                for (const auto& member : searched->criteria()) expressions.push_back(member->expression());
                EXPECT_EQ(expressions, c.searched) << minor;
            }
        }
    }
}

TEST_F(ListSortingTest, MegaMallKeepsItsSortStateOnItsMiniMall) {
    Release release(9);
    CVUninstallMessageListHooks();
    CVInstallMessageListHooks();
    auto mega = mail::MessageMegaMall::make();
    mega->miniMall->messages = {message("first", 1), message("second", 2)};
    objc::send(mega, "setCorvaneSortIdentifier:", std::optional<std::string>("CorvaneKeywords"));
    objc::send(mega, "setCorvaneSortDirection:", uint64_t{1});
    objc::send(mega, "setCorvaneColumnsNeedResort:", true);
    // The state was set on the mega mall and is read from its mini mall, while the resort flag is
    // read back through the mega mall. Both ends must reach the same state, or a sort set on one
    // would be unknown to the other.
    EXPECT_EQ(objc::send<std::optional<std::string>>(mega->miniMall, "corvaneSortIdentifier"), "CorvaneKeywords");
    EXPECT_EQ(objc::send<uint64_t>(mega->miniMall, "corvaneSortDirection"), 1u);
    EXPECT_TRUE(objc::send<bool>(mega, "corvaneColumnsNeedResort"));
    // At this release a row is the message itself, whereas under release 13 the same selector
    // answers with a list item that wraps the message.
    EXPECT_EQ(objc::send<std::shared_ptr<objc::Object>>(mega, "_CV_filteredMessageAtIndex:", int64_t{1}),
              mega->miniMall->messages[1]);
    // The host's search criterion comes back as the host made it.
    auto criterion = objc::send<mail::CriterionRef>(mega, "criterionForString:type:scope:", std::string("boss"),
                                                    int64_t{0}, int64_t{0});
    ASSERT_TRUE(criterion);
    EXPECT_EQ(criterion->expression(), "boss");
}

TEST_F(SortingTest, HostSortReadsEachMessageOnceAndOrdersAsItsComparisons) {
    int64_t reads = 0;
    // This replaces the fixture's source with one that counts. It refers to the local counter, so
    // no sort may run between the end of this test's body and TearDown, which takes the source
    // out.
    mail::setMessageSortValuesSource([&](uint64_t id) {
        ++reads;
        return mail::MessageSortValues{received_[id], ""};
    });
    // Few distinct dates and subjects, so that ties are everywhere.
    MessageList list;
    std::mt19937 random(3);
    for (int i = 0; i < 300; ++i) {
        // Twenty dates from -10 to 9, seven subjects and two read states over 300 messages make
        // ties frequent. The negative dates check that times before the reference date still sort
        // below zero.
        auto m = message("s" + std::to_string(random() % 7), static_cast<double>(random() % 20) - 10.0);
        m->setMessageFlags(random() % 2);
        list.push_back(m);
    }
    using Orders = std::vector<std::pair<const char*, bool>>;
    for (const Orders& orders : {Orders{{"received-date", true}}, Orders{{"received-date", false}},
                                 Orders{{"subject", true}, {"received-date", true}},
                                 Orders{{"readstatus", false}, {"received-date", false}}}) {
        mail::SortOrderList sortOrders;
        for (const auto& [name, ascending] : orders)
            sortOrders.push_back(mail::MessageSortOrder::make(name, ascending));
        const mail::MessageComparator comparator = mail::MessageSortInfo::newComparatorWithSortOrders(sortOrders);
        MessageList expected = list;
        std::stable_sort(expected.begin(), expected.end(),
                         [&](const MessageRef& a, const MessageRef& b) { return comparator(a, b) < 0; });
        MessageList sorted = list;
        // The sort by pairs above also reads values, so the counter is reset just before the sort
        // that is measured. That sort must then read exactly 300, one per message, however many
        // comparisons it makes.
        reads = 0;
        mail::sortMessagesStably(sorted, comparator);
        EXPECT_TRUE(sorted == expected) << orders.front().first << " " << orders.front().second;
        EXPECT_EQ(reads, static_cast<int64_t>(list.size())) << orders.front().first;
        // A list in order stays as it is when repaired.
        EXPECT_EQ(mail::repairMessageOrder(sorted, comparator), 0) << orders.front().first;
    }
}

TEST(MessageOrderRepair, MovesOnlyTheRowsOutOfOrder) {
    struct Case {
        std::vector<int> rows;
        int64_t moved;
    };
    // The count is of rows that have to move, not of rows whose index changes. In 5, 1, 2, 3, 4
    // each row ends at a new index, but moving the 5 alone is enough, so the answer is 1.
    for (const Case& c : std::vector<Case>{{{1, 2, 3, 4, 5}, 0},
                                           {{1, 2, 9, 3, 4, 5}, 1},
                                           {{1, 2, 3, 0, 4, 5}, 1},
                                           {{5, 1, 2, 3, 4}, 1},
                                           {{1, 2, 3, 4, 0}, 1},
                                           {{2, 2, 1, 1}, 2},
                                           {{}, 0}}) {
        MessageList rows;
        for (int v : c.rows) {
            auto m = mail::MCMessage::make();
            // The values must stay between 0 and 9. Each becomes a single digit, and for single
            // digits the order of the texts is the order of the numbers.
            m->setSubject(std::string(1, static_cast<char>('0' + v)));
            rows.push_back(m);
        }
        const mail::MessageComparator bySubject = [](const MessageRef& a, const MessageRef& b) -> int64_t {
            return a->subject() < b->subject() ? -1 : a->subject() > b->subject() ? 1 : 0;
        };
        MessageList expected = rows;
        mail::sortMessagesStably(expected, bySubject);
        EXPECT_EQ(mail::repairMessageOrder(rows, bySubject), c.moved) << ::testing::PrintToString(c.rows);
        // The lists hold shared pointers, so this compares which message stands where and not just
        // the subjects. In 2, 2, 1, 1 the two equal rows of each kind must therefore keep their
        // order.
        EXPECT_EQ(rows, expected) << ::testing::PrintToString(c.rows);
    }
}

TEST(MessageOrderRepair, ChangedRowsGoWhereAStableSortPutsThemFoundByBinarySearch) {
    // Prepared values that name the rows changed since they stood in order, and count comparisons.
    struct Prepared : mail::PreparedMessageOrder {
        // The values and the counter belong to the test and are reached by pointer, because the
        // prepared object is made inside the repair and is gone when the test checks them.
        std::vector<int>* values;
        std::vector<uint32_t> changed;
        int64_t* compares;
        int64_t compareRows(uint32_t a, uint32_t b) const override {
            ++*compares;
            return (*values)[a] < (*values)[b] ? -1 : (*values)[a] > (*values)[b] ? 1 : 0;
        }
        std::vector<uint32_t> stableOrder() const override { return {}; }
        std::optional<std::vector<uint32_t>> changedRows() const override { return changed; }
        // The same moves that the repair makes on the messages are applied to the values. Without
        // this, row numbers would mean different messages on the two sides after the first move.
        void rowsMoved(const std::vector<std::pair<uint32_t, uint32_t>>& moves) override {
            mail::moveRows(*values, moves);
        }
    };
    struct Case {
        const char* what;
        std::vector<std::pair<uint32_t, int>> changes;  // row, new value
    };
    // Rows start with value row / 2. In "into a run of equals", rows 600 and 601 already hold 300,
    // so the order there becomes 100, 600, 601, 700: the changed rows fit in by the place they
    // had. "Same place" names row 500 as changed with the 250 it already had.
    for (const Case& c : std::vector<Case>{
             {"none", {}},
             {"up to the front", {{900, -1}}},
             {"down to the end", {{10, 5000}}},
             {"into a run of equals: by row", {{100, 300}, {700, 300}}},
             {"passing each other", {{200, 800}, {800, 200}}},
             {"neighbours", {{400, 50}, {401, 40}, {402, 950}}},
             {"same place", {{500, 250}}},
         }) {
        // Values 0, 0, 1, 1, …: every value twice, so ties are everywhere.
        const size_t n = 1000;
        std::vector<int> values(n);
        MessageList rows;
        for (size_t i = 0; i < n; ++i) {
            values[i] = static_cast<int>(i / 2);
            rows.push_back(mail::MCMessage::make());
        }
        std::vector<uint32_t> changed;
        for (const auto& [row, value] : c.changes) {
            values[row] = value;
            changed.push_back(row);
        }
        // The changed rows are handed over in ascending order, whatever order a case lists them
        // in.
        std::sort(changed.begin(), changed.end());
        // What a stable sort of the rows as they stand gives.
        std::vector<size_t> byValue(n);
        for (size_t i = 0; i < n; ++i) byValue[i] = i;
        // Sorting the row numbers gives a reference that shares no code with the repair. It is
        // taken before the repair, since that rearranges both rows and values.
        std::stable_sort(byValue.begin(), byValue.end(), [&](size_t a, size_t b) { return values[a] < values[b]; });
        MessageList expected;
        std::vector<int> expectedValues;
        for (size_t i : byValue) {
            expected.push_back(rows[i]);
            expectedValues.push_back(values[i]);
        }
        int64_t compares = 0;
        // This comparator has both ways of comparing, and the one on messages reports a failure if
        // it is ever called. The repair must work through the prepared values; the return is still
        // needed because ADD_FAILURE does not end the function.
        mail::PreparingMessageComparator comparator{[](const MessageRef&, const MessageRef&) -> int64_t {
                                                        ADD_FAILURE() << "compared messages, not prepared values";
                                                        return 0;
                                                    },
                                                    [&](const MessageList&) {
                                                        auto prepared = std::make_unique<Prepared>();
                                                        prepared->values = &values;
                                                        prepared->changed = changed;
                                                        prepared->compares = &compares;
                                                        return prepared;
                                                    }};
        mail::repairMessageOrder(rows, comparator);
        EXPECT_EQ(rows, expected) << c.what;
        // The prepared values followed the rows.
        EXPECT_EQ(values, expectedValues) << c.what;
        // A binary search per changed row, not a walk of the list.
        EXPECT_LE(compares, static_cast<int64_t>(c.changes.size() * (12 + c.changes.size()))) << c.what;
    }
}

// ---- The table manager's sort column and the sort kept per mailbox ---------------------------------

class SortColumnTest : public ListSortingTest {
protected:
    void SetUp() override {
        ListSortingTest::SetUp();
        // The manager is made after the base set-up, so the hooks are already in place when it is
        // created. Its columns and viewing options are files in the test's own home.
        manager = mail::TableViewManager::make(mail::MessageListColumnManager::make(home.file("columns.plist")));
        manager->viewingOptionsFile = home.file("options.plist");
        manager->contentController->messages = {message("b", 1, {{"corvanePriority", 2}}), message("a", 2),
                                                message("c", 3, {{"corvanePriority", 5}})};
    }
    void TearDown() override {
        // The manager is released first, while the hooks are still installed, so that it does not
        // outlive the set-up it was made under.
        manager.reset();
        ListSortingTest::TearDown();
    }
    void reinstall() {
        CVUninstallMessageListHooks();
        CVInstallMessageListHooks();
    }
    // No value means that no tag sort is in force and that the host's column counts. Tests compare
    // with std::nullopt to see that a tag sort really ended.
    std::optional<std::string> identifier() {
        return objc::send<std::optional<std::string>>(manager, "corvaneSortIdentifier");
    }
    static mail::MailboxRef mailbox(const std::string& name) {
        auto box = mail::MFMailbox::make();
        box->setMailboxName(name);
        box->setURLString("local://" + name);
        return box;
    }
    cvtest::TestHome home;
    std::shared_ptr<mail::TableViewManager> manager;
};

// The tag sort is kept beside the host's own sort column. The test checks that the two do not get
// in each other's way: a tag column takes over, survives a search, gives way to a host column, and
// is hidden while the host stores its settings.
TEST_F(SortColumnTest, TagColumnThenHostColumn) {
    Release release(13);
    reinstall();
    objc::send(manager, "setSortColumn:ascending:", int64_t{23}, false);
    EXPECT_EQ(identifier(), "CorvaneImportance");
    EXPECT_EQ(objc::send<uint64_t>(manager, "corvaneSortDirection"), 0u);
    EXPECT_EQ(objc::send<int64_t>(manager, "sortColumn"), 23);
    EXPECT_EQ(manager->contentController->sortOrder, "CorvaneImportance");
    // Descending by priority gives c with 5, b with 2, and then a, which has none. The stored
    // direction is 0 for descending; an ascending sort is stored as 1.
    EXPECT_EQ(subjects(manager->contentController->messages), (std::vector<std::string>{"c", "b", "a"}));
    EXPECT_EQ(objc::send<std::string>(manager, "sortByStringForColumn:", int64_t{23}), "Sort by Priority");
    EXPECT_EQ(objc::send<std::string>(manager, "sortByStringForColumn:", int64_t{3}), "Sort by Date Received");

    // A nested column-order change is ignored rather than recursing.
    CVThread::setCorvaneThreadFlag("quenbry.Corvane.setSortColumnRecursionCheck", true);
    objc::send(manager, "setMailboxSortColumnOrder:", int64_t{5});
    CVThread::setCorvaneThreadFlag("quenbry.Corvane.setSortColumnRecursionCheck", false);
    EXPECT_EQ(objc::send<int64_t>(manager, "sortColumn"), 23);

    // A search moves the host's sort column; the tag sort comes back.
    manager->search("b");
    EXPECT_EQ(identifier(), "CorvaneImportance");
    EXPECT_EQ(subjects(manager->contentController->messages), (std::vector<std::string>{"b"}));
    manager->search("");
    EXPECT_EQ(identifier(), "CorvaneImportance");

    objc::send(manager, "setSortColumn:ascending:", int64_t{3}, true);
    // Choosing a host column must clear the tag identifier and not merely change the column. If it
    // stayed, the next search would bring the tag sort back.
    EXPECT_EQ(identifier(), std::nullopt);
    EXPECT_EQ(objc::send<int64_t>(manager, "sortColumn"), 3);
    EXPECT_EQ(manager->contentController->sortOrder, "received-date");
    EXPECT_EQ(subjects(manager->contentController->messages), (std::vector<std::string>{"b", "a", "c"}));

    // While the host writes a mailbox's settings it hears of no tag column.
    objc::send(manager, "setSortColumn:ascending:", int64_t{21}, true);
    CVThread::setCorvaneThreadFlag("quenbry.CorvaneWritingSortInfoToDictionary", true);
    // While the flag is up, the keyword column answers 0 and the column order stays below 21, the
    // first tag column. The host thus writes a number of its own into the mailbox's settings.
    EXPECT_EQ(objc::send<int64_t>(manager, "sortColumn"), 0);
    EXPECT_LT(objc::send<int64_t>(manager, "mailboxSortColumnOrder"), 21);
    CVThread::setCorvaneThreadFlag("quenbry.CorvaneWritingSortInfoToDictionary", false);
}

TEST_F(SortColumnTest, SearchesKeepTheTagSortAndTagTokensForgetEarlierFindings) {
    int id = 0;
    // The ids follow the order of the rows: b gets <1>, a gets <2> and c gets <3>. The findings
    // below are compared by these ids.
    for (const auto& m : manager->contentController->messages) m->setMessageIDHeader("<" + std::to_string(++id) + ">");
    const MessageList rows = manager->contentController->messages;
    for (int minor : {9, 10, 11, 12, 13}) {
        Release release(minor);
        reinstall();
        manager->contentController->messages = rows;
        manager->mall->messages = rows;
        // The same manager goes through five releases, so each pass begins with empty findings.
        // Otherwise what a search found under one release would still be there in the next.
        manager->contentController->originalByMessageID = std::make_shared<mail::MessageSearchCache>();
        manager->mall->originalByMessageID = std::make_shared<mail::MessageSearchCache>();
        if (minor >= 10) objc::send(manager, "setSortColumn:ascending:", int64_t{23}, false);
        manager->search("b");
        // The list object that keeps the findings: the search mall up to 10.9.
        auto found = [&] {
            // The findings are read from the place that holds them in the release at hand. Looking
            // in a fixed place would compare with a cache that the search never touched.
            mail::MessageSearchCacheRef cache = minor >= 12   ? manager->contentController->originalByMessageID
                                                : minor >= 10 ? manager->mall->originalByMessageID
                                                              : manager->megaMall->searchMiniMall->originalByMessageID;
            std::vector<std::string> ids;
            for (const auto& [messageID, message] : cache->messages) ids.push_back(messageID);
            return ids;
        };
        EXPECT_EQ(found(), (std::vector<std::string>{"<1>"})) << minor;
        if (minor >= 10) {
            EXPECT_EQ(identifier(), "CorvaneImportance") << minor;
        }
        const std::string selector =
            minor >= 12 ? "searchForSuggestions:in:withOptions:fromSuggestionsSearchField:filterPredicate:"
                        : "searchForSuggestions:in:withOptions:fromSuggestionsSearchField:";
        auto searchFor = [&](const ns::Dictionary& token) {
            // The search is cleared before each token, so what is still found afterwards comes
            // from the kept findings and not from a search in progress.
            objc::send(manager, "clearSearch");
            if (minor >= 12)
                objc::send(manager, selector, ns::Array{ns::Value(token)}, int64_t{0}, int64_t{0},
                           std::shared_ptr<objc::Object>(), std::string());
            else
                objc::send(manager, selector, ns::Array{ns::Value(token)}, int64_t{0}, int64_t{0},
                           std::shared_ptr<objc::Object>());
        };
        // A plain text token adds to what the list found before; a token standing for a value
        // starts afresh.
        searchFor({{"text", ns::Value("c")}});
        EXPECT_EQ(found(), (std::vector<std::string>{"<1>", "<3>"})) << minor;
        // This token differs from the one before just by its represented object, and that alone
        // makes the earlier <1> disappear. The search text is the same, so the result must now be
        // <3> by itself.
        searchFor({{"text", ns::Value("c")}, {"representedObject", ns::Value("Urgent")}});
        EXPECT_EQ(found(), (std::vector<std::string>{"<3>"})) << minor;
        if (minor >= 10) {
            EXPECT_EQ(identifier(), "CorvaneImportance") << minor;
        }
        manager->search("");
    }
    // Up to 10.10 a search by text takes the target of the search slice the thread carries.
    Release release(10);
    reinstall();
    // The entry outranks the target given as an argument: the message says 1 and the search uses
    // 4. Once it is erased, the same message uses 1 again, which shows that nothing of it is
    // remembered.
    ns::Thread::current().threadDictionary()["currentSearchSliceTarget"] = ns::Value(int64_t{4});
    objc::send(manager, "searchForString:in:withOptions:", std::string("a"), int64_t{1}, int64_t{0});
    ns::Thread::current().threadDictionary().erase("currentSearchSliceTarget");
    EXPECT_EQ(manager->lastSearchTarget, 4);
    objc::send(manager, "searchForString:in:withOptions:", std::string("a"), int64_t{1}, int64_t{0});
    EXPECT_EQ(manager->lastSearchTarget, 1);
}

// The sort is written to two places under release 13, the viewing options and the mailbox's own
// settings, and each is read back by a second manager. That one shares no state with the first, so
// what it knows can come just from what was stored.
TEST_F(SortColumnTest, SortKeptInSettingsViewingOptionsAndSmartMailboxFile) {
    Release release(13);
    reinstall();
    auto inbox = mailbox("INBOX");
    manager->showMailbox(inbox, manager->contentController->messages);
    objc::send(manager, "setSortColumn:ascending:", int64_t{21}, false);
    // The viewing options carry the save name, descending, though the host wrote its own column.
    auto options = mail::MailboxViewingOptions::make(inbox);
    objc::send(manager, "writeAttributesToViewingOptions:", options);
    ASSERT_TRUE(options->primarySortOrder);
    EXPECT_EQ(options->primarySortOrder->sortOrderString(), "CorvaneKeywords");
    EXPECT_FALSE(options->primarySortOrder->ascending());
    // While writing, the entries that steer new sort orders may be set on this thread. They must
    // be gone afterwards, or the order named "nonsense" made further down would come out as a
    // keyword sort.
    EXPECT_FALSE(ns::Thread::current().threadDictionary().count("quenbry.CorvaneSortOrderIdentifier"));
    // The mailbox's settings carry it too.
    objc::send(manager, "writeStoreSpecificAttributesToMailbox:", inbox);
    EXPECT_EQ(inbox->userInfoObjectForKey("CorvaneSortOrder"), ns::Value("CorvaneKeywords"));
    EXPECT_EQ(inbox->userInfoObjectForKey("CorvaneSortDirection").integerValue(), 0);

    // Another manager reads the options back without the host's reader.
    auto other = mail::TableViewManager::make(mail::MessageListColumnManager::make(home.file("c2.plist")));
    objc::send(other, "readAttributesFromViewingOptions:", options);
    EXPECT_EQ(objc::send<std::optional<std::string>>(other, "corvaneSortIdentifier"), "CorvaneKeywords");
    EXPECT_EQ(objc::send<uint64_t>(other, "corvaneSortDirection"), 0u);
    EXPECT_EQ(other->sortColumnOrder, 20);
    // A stored name that is no column reads as date received.
    auto unknown = mail::MailboxViewingOptions::make(inbox);
    // The name is no column, and reading it must end in a defined state: no tag sort, and column
    // 3, the date received, instead of the keyword sort that was read just before.
    unknown->primarySortOrder = mail::MessageSortOrder::make(std::string("nonsense"), true);
    objc::send(other, "readAttributesFromViewingOptions:", unknown);
    EXPECT_EQ(objc::send<std::optional<std::string>>(other, "corvaneSortIdentifier"), std::nullopt);
    EXPECT_EQ(objc::send<int64_t>(other, "sortColumn"), 3);
    // An empty stored sort in the settings clears the tag sort.
    auto plain = mailbox("Plain");
    plain->setUserInfoObject(ns::Value(""), "CorvaneSortOrder");
    objc::send(other, "readStoreSpecificAttributesFromMailbox:", plain);
    EXPECT_EQ(objc::send<std::optional<std::string>>(other, "corvaneSortIdentifier"), std::nullopt);
    // The inbox's settings were written by the first manager above. Reading them straight after a
    // mailbox without a tag sort shows that the keyword sort comes from the settings and is not a
    // leftover.
    objc::send(other, "readStoreSpecificAttributesFromMailbox:", inbox);
    EXPECT_EQ(objc::send<std::optional<std::string>>(other, "corvaneSortIdentifier"), "CorvaneKeywords");
}

TEST_F(SortColumnTest, UpToTenElevenTheSortIsKeptInTheAttributesDictionary) {
    for (int minor : {10, 11}) {
        Release release(minor);
        reinstall();
        auto work = mailbox("Work");
        manager->shownMailbox = nullptr;
        manager->showMailbox(work, manager->contentController->messages);
        objc::send(manager, "setSortColumn:ascending:", int64_t{21}, false);
        ns::Dictionary attributes;
        // The dictionary is passed by pointer and filled in place. The direction ends up in it
        // twice with opposite meaning: CorvaneSortDirection is 0 for descending, while the host's
        // SortedDescending is 1.
        objc::send(manager, "writeAttributesToDictionary:", &attributes);
        EXPECT_EQ(attributes["CorvaneSortOrder"], ns::Value("CorvaneKeywords")) << minor;
        EXPECT_EQ(attributes["CorvaneSortDirection"].integerValue(), 0) << minor;
        EXPECT_EQ(attributes["SortedDescending"].integerValue(), 1) << minor;
        // The host wrote its own column: never a tag column.
        EXPECT_TRUE(mail::hostColumnOfSortOrder(attributes["SortOrder"].stringValue())) << minor;

        // Read back into another manager: the descending keyword sort; an empty one is the host's.
        auto other = mail::TableViewManager::make(mail::MessageListColumnManager::make(home.file("c3.plist")));
        objc::send(other, "readStoreSpecificAttributesFromDictionary:", attributes);
        // The checks come after both calls: the attributes are read first, and then the mailbox
        // they belong to is selected. The second reading further down keeps to the same order.
        objc::send(other, "setMailboxes:isSettingUpUI:", std::vector<mail::MailboxRef>{work}, false);
        EXPECT_EQ(objc::send<std::optional<std::string>>(other, "corvaneSortIdentifier"), "CorvaneKeywords") << minor;
        EXPECT_EQ(objc::send<int64_t>(other, "sortColumn"), 21) << minor;
        EXPECT_FALSE(objc::send<bool>(other, "isSortedAscending")) << minor;
        attributes["CorvaneSortOrder"] = ns::Value("");
        // With the plug-in's own entry emptied, the host's SortOrder decides, and "subject" is
        // column 2. This also shows that the keyword sort of the first reading does not stick to
        // the manager.
        attributes["SortOrder"] = ns::Value("subject");
        objc::send(other, "readStoreSpecificAttributesFromDictionary:", attributes);
        objc::send(other, "setMailboxes:isSettingUpUI:", std::vector<mail::MailboxRef>{work}, false);
        EXPECT_EQ(objc::send<std::optional<std::string>>(other, "corvaneSortIdentifier"), std::nullopt) << minor;
        EXPECT_EQ(objc::send<int64_t>(other, "sortColumn"), 2) << minor;
    }
}

// Before 10.10 the plug-in writes the list's attributes itself: the open conversations and the
// selected messages go with them when there are any, and stale ones are removed when there are none.
TEST_F(SortColumnTest, BeforeTenTenTheAttributesKeepOpenConversationsAndSelection) {
    Release release(9);
    reinstall();
    auto work = mailbox("Work");
    manager->shownMailbox = nullptr;
    manager->showMailbox(work, manager->contentController->messages);
    const MessageList rows = manager->contentController->messages;
    ASSERT_EQ(rows.size(), 3u);
    // Both entries hold an old id while no conversation is open and no row is selected. Writing
    // must remove the keys altogether; leaving them would reopen and select messages from an
    // earlier state.
    ns::Dictionary attributes{{"//OpenThreadIDs//", ns::Value(ns::Array{ns::Value("9")})},
                              {"SelectedMessageIDs", ns::Value(ns::Array{ns::Value("9")})}};
    objc::send(manager, "writeAttributesToDictionary:", &attributes);
    EXPECT_EQ(attributes.count("//OpenThreadIDs//"), 0u);
    EXPECT_EQ(attributes.count("SelectedMessageIDs"), 0u);

    // The first two rows are one conversation, opened; the third row is selected.
    manager->groups->conversations[0] = mail::MFMessageThread::make({rows[0], rows[1]});
    manager->groups->memberRows = {1};
    manager->table->selectRowIndexes({2}, false);
    objc::send(manager, "writeAttributesToDictionary:", &attributes);
    EXPECT_EQ(attributes["//OpenThreadIDs//"], ns::Value(ns::Array{ns::Value(rows[0]->messageID())}));
    EXPECT_EQ(attributes["SelectedMessageIDs"], ns::Value(ns::Array{ns::Value(rows[2]->messageID())}));
    manager->table->deselectAll();
    manager->groups->conversations.clear();
    manager->groups->memberRows.clear();
}

TEST_F(SortColumnTest, SmartMailboxFileIsNamedOnlyByAUUID) {
    const std::string uuid = "0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9";
    // Remembered paths are dropped first, so that the file's place is worked out anew for this
    // test and not taken over from an earlier one.
    CVResetRememberedPathsForTesting();
    // The last argument is the ascending direction, so false is stored as SortedDescending true.
    // The order's name is written under the host's key and under the plug-in's own.
    ASSERT_TRUE(CVWriteSmartMailboxViewingAttributes(uuid, std::string("CorvaneProject"), false));
    auto file = CVReadSmartMailboxViewingAttributes(uuid);
    ASSERT_TRUE(file);
    EXPECT_EQ((*file)["SortOrder"], ns::Value("CorvaneProject"));
    EXPECT_EQ((*file)["CorvaneSortOrder"], ns::Value("CorvaneProject"));
    EXPECT_EQ((*file)["SortedDescending"], ns::Value(true));
    // The identifier becomes part of a file name, so anything but a UUID is refused, both for
    // writing and for reading. Names with slashes or dots could otherwise lead to a file outside
    // the intended folder.
    for (const char* bad : {"../escape", "a/b", "", "not-a-uuid", "0A1B/../../x"}) {
        EXPECT_FALSE(CVWriteSmartMailboxViewingAttributes(bad, std::string("CorvaneProject"), true)) << bad;
        EXPECT_FALSE(CVReadSmartMailboxViewingAttributes(bad)) << bad;
    }
    // A malformed file is no sort.
    auto path = CVSmartMailboxViewingAttributesFile(uuid);
    ASSERT_TRUE(path);
    // The file exists and can be read, but it does not parse. Reading must answer with nothing,
    // just as for a missing sort, and not hand out a partly filled dictionary.
    ASSERT_TRUE(ns::replaceFile(*path, "not a property list"));
    EXPECT_FALSE(CVReadSmartMailboxViewingAttributes(uuid));
}

}  // namespace
