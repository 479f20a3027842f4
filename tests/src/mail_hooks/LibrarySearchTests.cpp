// Tag-criterion searches inside the host's library: routing, the tag search into a library store,
// the synchronous search and the SQL text, with fakes for the criterion reducers and evaluator.
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <stdexcept>

#include "platform/foundation/FileManager.h"
#include "platform/mail/EnvelopeIndex.h"
#include "platform/mail/MFCriterion.h"
#include "platform/mail/MFLibrary.h"
#include "platform/mail/MFLibraryQueries.h"
#include "platform/mail/MFLibrarySearch.h"
#include "src/mail_hooks/CVCriterionServices.h"
#include "src/mail_hooks/MFLibrary_CV.h"
#include "tests/src/mail_hooks/MailHooksTestSupport.h"

namespace {

using mail::CriterionList;
using mail::CriterionRef;
using mail::MFCriterion;
using ObjectRef = std::shared_ptr<objc::Object>;

constexpr int64_t kBody = 1;
constexpr int64_t kKeyword = 4001;

CriterionRef leaf(int64_t type, const std::string& expression = "", int64_t qualifier = 0) {
    return MFCriterion::makeLike(nullptr, type, qualifier, expression);
}
// With all set to true every member has to match, with false one is enough. The tests depend on
// this difference, because an any-of tree leaves no host part in the fake's reducers.
CriterionRef compound(bool all, CriterionList members) {
    auto c = leaf(mail::kCriterionTypeCompound);
    c->setAllCriteriaMustBeSatisfied(all);
    c->setCriteria(members);
    return c;
}
bool isTag(const CriterionRef& c) { return c->criterionType() >= 4000 && c->criterionType() <= 4100; }

// Reducers over a small model: tag leaves are 4000–4100, body leaves type 1; the evaluator answers
// a set given by the test and records what it was asked.
class FakeCriteria : public CVCriterionReducersInterface, public CVCriterionSetEvaluatorInterface {
public:
    // No value means that the evaluator cannot tell, which is not the same as an empty set. The
    // tests use both.
    std::optional<CVIndexSet> answer;
    bool searchTerms = false;
    std::vector<std::string> evaluated;

    bool containsCorvaneCriteria(const CriterionRef& c) override {
        if (isTag(c)) return true;
        for (const auto& m : c->criteria())
            if (containsCorvaneCriteria(m)) return true;
        return false;
    }
    bool containsCorvaneSearchSuggestionCriteria(const CriterionRef&) override { return searchTerms; }
    // Works through the tree from the leaves up. A leaf is copied or dropped, and a compound is
    // rebuilt from the members that remain, or dropped when none do. All-of (keyword, body)
    // filtered by isTag becomes all-of (keyword), while a tree without tags becomes null. It works
    // on copies, so that the criterion passed in can still be compared afterwards.
    CriterionRef filter(const CriterionRef& c, const std::function<bool(const CriterionRef&)>& keep) {
        if (c->criterionType() != mail::kCriterionTypeCompound) return keep(c) ? MFCriterion::copyOf(c) : nullptr;
        CriterionList members;
        for (const auto& m : c->criteria())
            if (auto kept = filter(m, keep)) members.push_back(kept);
        if (members.empty()) return nullptr;
        auto copy = MFCriterion::copyOf(c);
        copy->setCriteria(members);
        return copy;
    }
    CriterionRef criterionByRemovingBodyCriterion(const CriterionRef& c) override {
        return filter(c, [](const CriterionRef& m) { return m->criterionType() != kBody; });
    }
    CriterionRef criterionByRemovingNonCorvaneCriterionStopAtCompoundedAny(const CriterionRef& c, bool) override {
        return filter(c, isTag);
    }
    CriterionRef criterionByRemovingAnyCompoundedCriterion(const CriterionRef& c) override {
        // Looks at the topmost compound alone: an any-of tree gives null, and one nested further
        // down is kept. That null is what makes the any-of search below fall back to the default
        // query.
        if (c->criterionType() == mail::kCriterionTypeCompound && !c->allCriteriaMustBeSatisfied()) return nullptr;
        return filter(c, [](const CriterionRef&) { return true; });
    }
    CriterionRef criterionByRemovingCorvaneCriterion(const CriterionRef& c) override {
        return filter(c, [](const CriterionRef& m) { return !isTag(m); });
    }
    CriterionRef criterionByConvertingOrBodyCriteriaToNumberCriteria(const CriterionRef& c) override {
        return MFCriterion::copyOf(c);
    }
    CriterionRef criterionByRemovingEmptyCompoundCriteria(const CriterionRef& c) override { return c; }
    std::optional<CVIndexSet> messageIndexesForCriterionWithContext(const CriterionRef& c, ns::Dictionary*) override {
        // Records the reduced criterion it was given and returns the prepared answer whatever that
        // criterion says. Tests can thus check the question and the reaction to the answer
        // separately.
        evaluated.push_back(MFCriterion::debugDescription(c));
        return answer;
    }
};

// What the host's asynchronous search was asked.
struct HostCall {
    std::string criterion;
    uint32_t options = 0;
    int64_t searchType = 0;
    bool async = false;
};

// Guards the two call lists and gHostOpen, because a search may run on a thread other than the
// test's. The objects below are globals since the test classes are registered once per process,
// and their methods must find the current test's store and mailbox.
std::mutex gLock;
std::condition_variable gChanged;
std::vector<HostCall> gHostCalls;
std::vector<std::string> gStoreCalls;
ObjectRef gStore;
mail::MailboxRef gMailbox;
std::string gPersistentID;
bool gHostOpen = true;  // while false the host's search waits before it records

// Takes the lock itself, so it must not be called with gLock held: std::mutex cannot be locked
// twice by one thread.
void note(std::vector<std::string>& list, std::string text) {
    std::lock_guard guard(gLock);
    list.push_back(std::move(text));
    gChanged.notify_all();
}

objc::Class consumerClass() {
    // A static local, so the class is registered on the first call and reused by later tests. The
    // base class is created only if the runtime does not have it yet.
    static objc::Class cls = [] {
        objc::Class base = objc::objc_getClass("LibraryStoreMessageConsumer");
        if (!base) base = objc::ClassBuilder("LibraryStoreMessageConsumer", "NSObject").registerClass();
        return objc::ClassBuilder("CVTestSearchConsumer", base)
            .method("valueForKey:",
                    [](objc::Object*, std::string key) {
                        // Hands out the store through the one key the search reads it by and an
                        // empty value for other keys. gStore is read at the time of the call, so
                        // each test's new store is seen.
                        return key == "_libraryStore" ? ns::Value::object(gStore) : ns::Value();
                    })
            .registerClass();
    }();
    return cls;
}

objc::Class storeClass() {
    static objc::Class cls =
        objc::ClassBuilder("CVTestSearchStore", "NSObject")
            .method("mailbox", [](objc::Object*) { return gMailbox; })
            .method("setMessageIndexesMatchingCorvaneCriteria:",
                    [](objc::Object*, std::shared_ptr<CVIndexSet> set) {
                        // Writes nil and an empty set as different texts, "indexes nil" and
                        // "indexes {}", because clearing the store's set and storing a search
                        // without matches are separate events.
                        note(gStoreCalls, set ? "indexes {" + set->cvStringList() + "}" : "indexes nil");
                    })
            .method("cvSetLibraryStoreHasFinishedOpening:",
                    [](objc::Object*, bool done) { note(gStoreCalls, done ? "opened YES" : "opened NO"); })
            .registerClass();
    return cls;
}

objc::Class mailboxClass() {
    static objc::Class cls =
        objc::ClassBuilder("CVTestSearchMailbox", mail::MFMailbox::cls())
            .method("cvPersistentIdentifier", [](mail::MFMailbox*) { return gPersistentID; })
            .method("isCorvaneMailbox", [](mail::MFMailbox*) { return false; })
            .method("setCriterionForCorvaneSearchCollation:",
                    [](mail::MFMailbox*, CriterionRef c) {
                        note(gStoreCalls, "collation " + (c ? MFCriterion::debugDescription(c) : std::string("nil")));
                    })
            .registerClass();
    return cls;
}

// Sends searches through the hooked entry point and observes both ends: the test store and mailbox
// log what the tag search tells them, and the replaced host method logs what is finally passed on.
// The fakes for reducing and evaluating criteria lie between the two, so the tests check the
// routing and not the evaluation of tags.
class LibrarySearchTest : public hookstest::HooksTest {
protected:
    void SetUp() override {
        HooksTest::SetUp();
        fake_ = std::make_shared<FakeCriteria>();
        CVCriterionServicesSlot().install({fake_, fake_});
        {
            std::lock_guard guard(gLock);
            gHostCalls.clear();
            gStoreCalls.clear();
            gHostOpen = true;
        }
        gStore = objc::class_createInstance(storeClass());
        gMailbox = objc::createInstance<mail::MFMailbox>(mailboxClass());
        gPersistentID = "smart-1";
        consumer_ = objc::class_createInstance(consumerClass());
        // The host's asynchronous search records what it is asked.
        objc::Class meta = objc::object_getClass(mail::MFLibrary::cls());
        objc::Method host = objc::class_getOwnMethod(
            meta, objc::sel_registerName("CVsendMessagesMatchingCriterion:to:options:searchType:queryLabel:async:"));
        ASSERT_NE(host, nullptr);
        objc::method_setImplementation(
            host, objc::imp([](objc::Class, CriterionRef c, ObjectRef, uint32_t options, int64_t type, std::string,
                               bool async) {
                std::unique_lock guard(gLock);
                // Waiting releases the lock, so the test can still inspect the lists and open the
                // gate while the host's search is held here.
                gChanged.wait(guard, [] { return gHostOpen; });
                gHostCalls.push_back({MFCriterion::debugDescription(c), options, type, async});
                gChanged.notify_all();
            }));
    }
    void TearDown() override {
        gStore.reset();
        gMailbox.reset();
        HooksTest::TearDown();
    }
    // The default options and search type are not zero, so a test can tell an untouched search,
    // which keeps 0x8001 and 5, from one that was rewritten and started with zeros.
    void send(const CriterionRef& c, uint32_t options = 0x8001, int64_t searchType = 5) {
        mail::LibraryQueries::sendMessagesMatchingCriterion(c, consumer_, options, searchType, "label", true);
    }
    std::vector<HostCall> hostCalls() {
        // Returns a copy made under the lock, which stays valid while a search on another thread
        // goes on adding entries.
        std::lock_guard guard(gLock);
        return gHostCalls;
    }
    std::vector<std::string> storeCalls() {
        std::lock_guard guard(gLock);
        return gStoreCalls;
    }
    std::shared_ptr<FakeCriteria> fake_;
    ObjectRef consumer_;
};

TEST_F(LibrarySearchTest, HostOnlySearchesAndConversationLoadsPassThroughUntouched) {
    auto tagged = compound(true, {leaf(kKeyword, "work")});
    send(leaf(mail::kCriterionTypeHostOnly, "x"));
    {
        CVLoadingConversationScope loading;
        // This criterion has a tag and would normally start a tag search. The marker set by the
        // scope must take precedence, so the host gets the criterion as it is.
        send(tagged);
    }
    // The marker goes on every way out, so the next search of this thread is a tag search again.
    try {
        CVLoadingConversationScope loading;
        throw std::runtime_error("host failed");
    } catch (const std::runtime_error&) {}
    // Looks for the key itself, since a marker left behind after the exception would silently turn
    // later tag searches on this thread into plain host searches.
    EXPECT_EQ(ns::Thread::current().threadDictionary().count(kCVLoadingConversationKey), 0u);
    auto calls = hostCalls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].criterion, MFCriterion::debugDescription(leaf(mail::kCriterionTypeHostOnly, "x")));
    EXPECT_EQ(calls[1].criterion, MFCriterion::debugDescription(tagged));
    for (const auto& call : calls) {
        EXPECT_EQ(call.options, 0x8001u);
        EXPECT_EQ(call.searchType, 5);
    }
    EXPECT_TRUE(storeCalls().empty());
    EXPECT_TRUE(fake_->evaluated.empty());
}

TEST_F(LibrarySearchTest, MainCountStoreRunsAUsableSpotlightQuery) {
    gPersistentID = "CVCount://CorvaneMainCountStore/1";
    // A query that is empty, "()" or "false" becomes "true". A leading "(false) && " is cut off
    // and the rest is kept. The last pair has the same text in the middle, where it must stay,
    // along with the unfinished end.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", "true"},
        {"()", "true"},
        {"false", "true"},
        {"(false) && (a == 1)", "(a == 1)"},
        {"(b == 2) && (false) && ", "(b == 2) && (false) && "}};
    for (const auto& [query, expected] : cases) send(leaf(mail::kCriterionTypeSpotlightQuery, query));
    auto calls = hostCalls();
    ASSERT_EQ(calls.size(), cases.size());
    for (size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(calls[i].criterion, MFCriterion::debugDescription(leaf(34, cases[i].second))) << cases[i].first;
        // The search type changes from 5 to 0 while the options are passed on as they were, unlike
        // in a tag search, which resets both.
        EXPECT_EQ(calls[i].searchType, 0);
        EXPECT_EQ(calls[i].options, 0x8001u);
    }
    EXPECT_TRUE(storeCalls().empty());
}

TEST_F(LibrarySearchTest, TagSearchStoresRowIDsAndStartsTheDefaultQueryWithMemberClausesInOrder) {
    fake_->answer = CVIndexSet{3, 7};
    // An any-of tree leaves no host part, so the default query carries the members' clauses.
    auto criterion =
        compound(false, {leaf(mail::kCriterionTypeNotInTrash), leaf(kKeyword, "work"),
                         leaf(mail::kCriterionTypeInSpecialMailbox, "3"), leaf(mail::kCriterionTypeNotInJunk)});
    // Off the main thread the search runs on the calling thread.
    auto worker = ns::Thread::detach("search", [&] { send(criterion); });
    // After the join the whole search is over, so the lists can be checked directly without
    // waiting for a signal.
    worker->join();

    auto calls = hostCalls();
    ASSERT_EQ(calls.size(), 1u);
    // The clauses follow the members' order: not in trash, special mailbox 3, not junk. The
    // keyword between them adds no clause, because the tag part is answered through the row ids.
    const std::string query =
        "((kMDItemContentType == 'com.apple.mail.emlx' || kMDItemWhereFroms == 'message:*')"
        " && (kMDItemIsInTrash != 1) && (kMDItemMailboxSpecialType == \"3\") && (kMDItemIsJunk != 1))";
    EXPECT_EQ(calls[0].criterion, MFCriterion::debugDescription(leaf(34, query)));
    EXPECT_EQ(calls[0].options, 0u);
    EXPECT_EQ(calls[0].searchType, 0);
    EXPECT_TRUE(calls[0].async);
    auto store = storeCalls();
    ASSERT_EQ(store.size(), 5u);
    // The order matters: the old row ids, the finished mark and the old collation are cleared
    // first. Then the new criterion is set, and the matching ids come last, so results of an
    // earlier search are not shown as those of the new one.
    EXPECT_EQ(store[0], "indexes nil");
    EXPECT_EQ(store[1], "opened NO");
    EXPECT_EQ(store[2], "collation nil");
    EXPECT_EQ(store[3], "collation " + MFCriterion::debugDescription(criterion));
    EXPECT_EQ(store[4], "indexes {3,7}");
    // The evaluator is asked once and gets the tag part alone, still inside its any-of compound.
    EXPECT_EQ(fake_->evaluated,
              std::vector<std::string>{MFCriterion::debugDescription(compound(false, {leaf(kKeyword, "work")}))});
}

TEST_F(LibrarySearchTest, TagSearchFromTheMainThreadReturnsAtOnceAndNoMatchGivesAnEmptySet) {
    fake_->answer = std::nullopt;  // the evaluator cannot tell
    {
        std::lock_guard guard(gLock);
        // Holds the host's search back, so getting past the call below shows that it did not wait
        // for the search. If the search ran on the main thread, the test would hang in the fake
        // instead of failing a check.
        gHostOpen = false;
    }
    mail::LibraryQueries::sendMessagesMatchingCriterion(compound(true, {leaf(kKeyword, "work")}), consumer_, 0, 0,
                                                        "label", true);
    std::unique_lock hold(gLock);
    EXPECT_TRUE(gHostCalls.empty());
    gHostOpen = true;
    gChanged.notify_all();
    // Gives up the lock while it waits, which the search needs in order to record its call. The 30
    // seconds are an upper limit; the wait ends as soon as the call arrives.
    ASSERT_TRUE(gChanged.wait_for(hold, std::chrono::seconds(30), [] { return !gHostCalls.empty(); }));
    // The lack of an answer must reach the store as an empty set, not as nil. This check does not
    // wait any further, so the set has to be stored before the host's search is recorded.
    EXPECT_NE(std::find(gStoreCalls.begin(), gStoreCalls.end(), "indexes {}"), gStoreCalls.end());
}

// The synchronous search and the SQL text run on a small library.
class LibrarySqlTest : public LibrarySearchTest {
protected:
    void SetUp() override {
        LibrarySearchTest::SetUp();
        dir_ = ns::makeTemporaryDirectory("cv-search-");
        std::vector<mail::EnvelopeMessage> rows;
        for (int64_t id = 1; id <= 8; ++id) {
            mail::EnvelopeMessage m;
            m.libraryID = id;
            m.mailbox = 1;
            // Dates fall as ids rise, from 99 for message 1 to 92 for message 8. The host's order
            // of newest first therefore lists the ids in ascending order, which the expected
            // results rely on.
            m.dateReceived = 100 - id;
            rows.push_back(m);
            mail::LibraryMessages::addMessage({static_cast<uint64_t>(id), "", "", 0});
        }
        ASSERT_TRUE(mail::createEnvelopeIndex(dir_ + "/Envelope Index", std::nullopt, rows));
        mail::LibraryQueries::setEnvelopeIndexPath(dir_ + "/Envelope Index");
        mail::LibrarySearch::setMatcher(nullptr);
    }
    void TearDown() override {
        // Work on the shared tag database has to end before the folder is removed and the base
        // fixture is taken down.
        hookstest::waitForSharedTagDatabase();
        mail::LibraryQueries::setEnvelopeIndexPath("");
        std::filesystem::remove_all(dir_);
        LibrarySearchTest::TearDown();
    }
    std::string query(const CriterionRef& c) { return mail::LibraryQueries::queryForCriterion(c, 0, 0, false, true); }
    std::vector<uint64_t> run(const std::string& sql) {
        // A query that fails gives 999, an id no row has. Broken SQL is thus not mistaken for a
        // valid query without matches, which gives an empty list.
        return mail::LibraryQueries::rowIDsForQuery(sql).value_or(std::vector<uint64_t>{999});
    }
    std::string dir_;
};

TEST_F(LibrarySqlTest, SynchronousSearchAsksTheHostForTheTagRowIDs) {
    auto tagged = compound(true, {leaf(kKeyword, "work")});
    fake_->answer = CVIndexSet{7, 3};
    std::vector<uint64_t> ids;
    // The evaluator's ids were given as 7 and 3, but the messages must come back as 3 and 7. The
    // second check asks for the same search as a set of ids and not as messages.
    for (const auto& m : mail::LibrarySearch::messagesMatchingCriterion(tagged, 0, 0))
        ids.push_back(objc::send<uint64_t>(m, "libraryID"));
    EXPECT_EQ(ids, (std::vector<uint64_t>{3, 7}));
    EXPECT_EQ(MFLibrary_CV::messageIndexesMatchingCriterion(tagged, 0, 0), (CVIndexSet{3, 7}));

    // No match: the message-number criterion is "0", and the host finds nothing.
    fake_->answer = CVIndexSet{};
    CriterionRef asked;
    // Replaces the matching so that the criterion the host receives can be inspected. The lambda
    // refers to a local variable, so it is removed at the end of the test.
    mail::LibrarySearch::setMatcher([&](const CriterionRef& c, int64_t) {
        asked = c;
        return mail::MessageList{};
    });
    EXPECT_TRUE(mail::LibrarySearch::messagesMatchingCriterion(tagged, 0, 0).empty());
    ASSERT_TRUE(asked);
    EXPECT_EQ(asked->criterionType(), mail::kCriterionTypeMessageNumber);
    EXPECT_EQ(asked->qualifier(), mail::kCriterionQualifierIsInList);
    // Row ids here start at 1, so a list holding just 0 matches nothing. The host is still asked,
    // as the assertion on the captured criterion shows.
    EXPECT_EQ(asked->expression(), "0");
    mail::LibrarySearch::setMatcher(nullptr);
}

TEST_F(LibrarySqlTest, SqlTextGetsTheRowIDClauseBeforeTheLastOrderBy) {
    auto tagged = compound(true, {leaf(kKeyword, "work"), leaf(mail::kCriterionTypeIsInMailbox, "local:///Mailbox1")});
    fake_->answer = CVIndexSet{3, 7};
    // The host's own text (no tag criteria) is left alone, and a tag-free rest keeps its condition.
    EXPECT_EQ(query(leaf(25, "1", 3)),
              "SELECT messages.ROWID FROM messages WHERE messages.ROWID IN (1) ORDER BY "
              "messages.date_received DESC, messages.ROWID");
    // Runs the text on the real index as well, so a clause put in a place that SQLite cannot parse
    // would show up as 999. The next line does the same with the subquery form.
    EXPECT_EQ(run(query(tagged)), (std::vector<uint64_t>{3, 7}));
    EXPECT_EQ(run(mail::LibraryQueries::queryForCriterion(tagged, 0, 0, true, true)), (std::vector<uint64_t>{3, 7}));

    // A host text with two " ORDER BY": the clause goes before the last one only.
    objc::Class meta = objc::object_getClass(mail::MFLibrary::cls());
    objc::Method host = objc::class_getOwnMethod(
        meta, objc::sel_registerName("CVqueryForCriterion:options:baseTable:isSubquery:fixUpCriterion:"));
    ASSERT_NE(host, nullptr);
    // Puts in a fixed host text whose inner query has an ORDER BY of its own. By oldest date the
    // inner LIMIT 6 picks messages 8 down to 3, and the added clause narrows these to 3 and 7.
    objc::method_setImplementation(host, objc::imp([](objc::Class, CriterionRef, uint32_t, int64_t, bool, bool) {
                                       return std::string(
                                           "SELECT ROWID FROM messages WHERE ROWID IN (SELECT ROWID FROM messages "
                                           "ORDER BY date_received LIMIT 6) ORDER BY ROWID");
                                   }));
    const std::string text = query(tagged);
    EXPECT_EQ(text,
              "SELECT ROWID FROM messages WHERE ROWID IN (SELECT ROWID FROM messages ORDER BY date_received LIMIT 6)"
              " AND messages.ROWID in (3,7) ORDER BY ROWID");
    EXPECT_EQ(run(text), (std::vector<uint64_t>{3, 7}));

    fake_->answer = CVIndexSet{};
    const std::string none = query(tagged);
    // An empty answer still adds the clause, as "in ()". SQLite accepts an empty list and matches
    // no row with it. Leaving the clause out would return the host's six messages instead.
    EXPECT_NE(none.find(" AND messages.ROWID in () ORDER BY ROWID"), std::string::npos);
    EXPECT_EQ(run(none), std::vector<uint64_t>{});
}

}  // namespace
