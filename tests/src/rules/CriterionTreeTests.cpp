// Criterion trees over a small library: the inverses of criteria, negated members answered as
// complements, the host's count query (one for the plain members of a compound), body leaves
// through one Spotlight query, the tree tests and descriptions, and the leaf class's builders and
// host hooks.
#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/foundation/FileManager.h"
#include "platform/foundation/PropertyList.h"
#include "platform/mail/EnvelopeIndex.h"
#include "platform/mail/MFCriterion.h"
#include "platform/mail/MFLibraryDatabase.h"
#include "platform/mail/MFLibraryMessages.h"
#include "platform/mail/MFLibraryQueries.h"
#include "platform/mail/MFLibrarySearch.h"
#include "platform/mail/MFMailAccount.h"
#include "platform/mail/MFMailbox.h"
#include "platform/runtime/ClassBuilder.h"
#include "platform/spotlight/MDQuery.h"
#include "src/foundation/CVThreadFlags.h"
#include "src/rules/CVCriterionCaches.h"
#include "src/rules/MFCriterion_CV+Descriptions.h"
#include "src/rules/MFCriterion_CV+Evaluation.h"
#include "src/rules/MFCriterion_CV+Rewriting.h"
#include "src/rules/MFCriterion_CV.h"
#include "tests/src/database/cache/CacheTestSupport.h"
#include "tests/support/TestMain.h"

// Readable failures (defined beside the tag query tests).
void PrintTo(const CVIndexSet& ids, std::ostream* out);

namespace {

using mail::CriterionList;
using mail::CriterionRef;

// Builds criterion trees and checks what they find, how they are described and how they are
// rewritten, against a library of six messages. Small helpers make leaves and compounds; the
// fixture writes the tag rows, the envelope index and the message files that the searches read,
// and fixes the clock. Most tests pass a tree to the set evaluation and compare message ids,
// others compare the shape of a rewritten tree or the text made from it. Caches, clock, accounts
// and the search matcher outlive a single call, so the fixture resets them, and tests that change
// the trash run on a fresh thread.
CriterionRef leaf(const std::string& identifier, int64_t qualifier, const std::string& expression) {
    auto c = mail::MFMessageCriterion::make();
    c->setCriterionIdentifier(identifier);
    c->setQualifier(qualifier);
    c->setExpression(expression);
    return c;
}

// Makes a leaf by its type number where a test needs the exact code, without setting an
// identifier.
CriterionRef typed(int64_t type, int64_t qualifier, const std::string& expression) {
    auto c = mail::MFMessageCriterion::make();
    c->setCriterionType(type);
    c->setQualifier(qualifier);
    c->setExpression(expression);
    return c;
}

// Identifier and type are both set, so the result is a compound whichever of the two a reader
// looks at. Qualifier 7 negates the whole compound, 0 leaves it plain, and all chooses between the
// all-of and the any-of join.
CriterionRef compound(CriterionList members, bool all = true, int64_t qualifier = 0) {
    auto c = mail::MFMessageCriterion::make();
    c->setCriterionIdentifier("Compound");
    c->setCriterionType(mail::kCriterionTypeCompound);
    c->setAllCriteriaMustBeSatisfied(all);
    c->setQualifier(qualifier);
    c->setCriteria(std::move(members));
    return c;
}

// The expression is a number of days counted back from now. Qualifier 5 with "5" means received
// within five days, qualifier 6 with "4" means more than four days ago.
CriterionRef relativeDate(int64_t qualifier, const std::string& days) {
    auto c = leaf("DateReceived", qualifier, days);
    c->setDateIsRelative(true);
    return c;
}

CVIndexSet ids(std::initializer_list<uint64_t> list) { return CVIndexSet(list); }

const std::string kInbox = mail::localMailboxURL("Local", "INBOX");
const std::string kTrash = mail::localMailboxURL("Local", "Trash");

constexpr int64_t kNow = 1773223200;  // Wednesday 11 March 2026, 10:00 UTC

// Six messages: 1-2 and 4, 6 in the inbox, 3 and 5 in the trash; 1, 3, 6 unread; tags on 1-4.
class CriterionTreeTest : public cachetest::CacheTest {
protected:
    // Order matters here: the base fixture provides the home folder and tag database, the host
    // classes must be there before the extensions go in, and the index file must be written before
    // the library is pointed at it and reset.
    void SetUp() override {
        CacheTest::SetUp();
        // The host's library methods exist before the plug-in replaces some of them.
        mail::LibrarySearch::registerClasses();
        CVInstallCriterionExtensions();
        // With a fixed clock, relative dates give the same ids on whatever day the tests run, and
        // cached answers do not age unless a test moves the time.
        ns::Clock::setNowForTesting(ns::Date::fromUnix(kNow));
        // Results kept from an earlier test would answer for its library instead of this one.
        CVCriterionCaches::clearResults();
        CVCriterionCaches::clearExpanded();
        // The same tags are written twice, as JSON per message and as rows of Keywords and
        // Projects, and the two must agree. Messages 5 and 6 get an empty object and are the ones
        // a search for messages without tags returns.
        cvdbtest::rawExec(databaseFile(),
                          "insert into tagData (LibraryID, GMailMsgID, tags, notes, priority) values "
                          "(1, 0, '{\"corvaneKeyWords\":[\"Work\"]}', NULL, NULL),"
                          "(2, 0, '{\"corvaneKeyWords\":[\"Work\"]}', NULL, NULL),"
                          "(3, 0, '{\"corvaneKeyWords\":[\"Work\"]}', NULL, NULL),"
                          "(4, 0, '{\"corvaneProject\":\"Alpha\"}', NULL, NULL),"
                          "(5, 0, '{}', NULL, NULL),(6, 0, '{}', NULL, NULL);"
                          "insert into Keywords values ('Work',1),('Work',2),('Work',3);"
                          "insert into Projects values ('Alpha',4);");
        mailFolder_ = home_ + "/Library/Mail/V5";
        struct Row {
            int64_t id, mailbox;
            uint64_t flags;
            const char* subject;
            const char* sender;
            int64_t daysAgo;
        };
        // Flags 0 leaves a message unread and 1 makes it read. The 5 of message 4 is read as well,
        // and it is the only message that a search for replied ones adds to the unread.
        const Row rows[] = {
            {1, 1, 0, "Budget 2026", "boss@example.com", 1},   {2, 1, 1, "Lunch", "ann@example.com", 10},
            {3, 2, 0, "Old budget", "boss@example.com", 30},   {4, 1, 5, "Alpha plan", "bob@example.com", 3},
            {5, 2, 1, "100% off_sale", "shop@example.com", 2}, {6, 1, 0, "Hello", "eve@example.com", 0},
        };
        std::vector<mail::EnvelopeMessage> messages;
        for (const auto& r : rows) {
            mail::EnvelopeMessage m;
            m.libraryID = r.id;
            m.mailbox = r.mailbox;
            m.flags = r.flags;
            m.subject = r.subject;
            m.sender = r.sender;
            // The extra 60 seconds keep each date off an exact multiple of a day. Message 6, zero
            // days old, lies one minute in the past instead of exactly at now.
            m.dateReceived = kNow - r.daysAgo * 86400 - 60;
            messages.push_back(m);
            // Each message is registered with the host's message store too, under the same id as
            // its index row.
            mail::LibraryMessages::addMessage({static_cast<uint64_t>(r.id), "", "", 0});
        }
        // The mailbox numbers used in the rows get their addresses here: 1 is the inbox and 2 the
        // trash.
        ASSERT_TRUE(mail::createEnvelopeIndex(envelope(), std::nullopt, {{1, kInbox}, {2, kTrash}}, messages));
        mail::LibraryDatabase::setMailFolder(mailFolder_);
        mail::LibraryQueries::setEnvelopeIndexPath(envelope());
        mail::LibrarySearch::setMatcher(nullptr);
        mail::LibraryDatabase::reset();
        // The message files the Spotlight index reads, in the folder of the one active account.
        ASSERT_TRUE(ns::writePropertyListFile(
            mailFolder_ + "/MailData/Accounts.plist",
            ns::Array{ns::Dictionary{{"kind", "local"}, {"name", "Local"}, {"folder", "Local"}}}));
        ASSERT_TRUE(mail::MFMailAccount::readAccounts(mailFolder_ + "/MailData/Accounts.plist"));
        // The file name gives the library id, not the folder: 3.emlx lies in the inbox folder
        // although the index has message 3 in the trash. Message 5 has no file, so no body search
        // can return it. The mixed case of the texts checks that a search ignores case.
        const std::pair<const char*, const char*> files[] = {
            {"1.emlx", "quarterly report a*b"}, {"2.emlx", "Quarterly plan with A*B"},
            {"3.emlx", "quarterly only"},       {"4.emlx", "plan a*b"},
            {"6.emlx", "a*b QUARTERLY"},        {"notes.emlx", "quarterly a*b plan"},
        };
        const std::string messageFolder = mailFolder_ + "/Local/INBOX.mbox/Messages";
        ASSERT_TRUE(ns::createDirectory(messageFolder, true));
        for (const auto& [name, body] : files) {
            const std::string mime = std::string("Subject: s\r\n\r\n") + body;
            // An emlx file starts with the byte count of the message on a line of its own. For
            // 3.emlx that is 28: 14 bytes of header with its blank line and 14 of body. The stream
            // is a temporary, so the file is closed before the next one begins.
            std::ofstream(messageFolder + "/" + name) << mime.size() << "\n" << mime;
        }
        // A later test counts the executed queries from zero.
        spotlight::MDQuery::clearExecutedQueries();
        // The address is the one of mailbox 2 in the index, which ties the account's trash to
        // messages 3 and 5.
        auto trash = mail::MFMailbox::make();
        trash->setURLString(kTrash);
        trash->setMailboxName("Trash");
        mail::MFMailAccount::setAccountTrashMailboxes({trash});
    }
    // Undoes the settings that belong to the process and not to this object, before the base
    // fixture goes. Reading an accounts file that was never written counts as success and is how
    // the tests do without accounts.
    void TearDown() override {
        mail::MFMailAccount::setAccountTrashMailboxes({});
        mail::LibraryQueries::setEnvelopeIndexPath("");
        mail::LibraryDatabase::setMailFolder("");
        mail::MFMailAccount::readAccounts(mailFolder_ + "/MailData/none.plist");
        CVCriterionCaches::clearResults();
        CVCriterionCaches::clearExpanded();
        ns::Clock::setNowForTesting(std::nullopt);
        CacheTest::TearDown();
    }
    std::string envelope() const { return mailFolder_ + "/MailData/Envelope Index"; }
    // A null context evaluates without a log. A dictionary holding an array under "criterionLog"
    // asks for a logged evaluation and receives its lines.
    static CVIndexSet run(const CriterionRef& c, ns::Dictionary* context = nullptr) {
        return CVCriterionSetEvaluation::messageIndexesForCriterion(c, context);
    }
    // The library statements that selected message rows.
    static size_t countQueries() {
        size_t n = 0;
        // Matching part of the text counts a statement whatever conditions follow it; other
        // statements on the messages table, such as a count, are left out.
        for (const auto& s : mail::LibraryDatabase::statementsRun())
            if (s.find("SELECT messages.ROWID FROM messages") != std::string::npos) ++n;
        return n;
    }
    std::string mailFolder_;
};

TEST_F(CriterionTreeTest, InversesFollowTheirTable) {
    struct Case {
        const char* what;
        CriterionRef criterion;
        // An empty optional means that the criterion has no inverse, and the evaluation then has
        // to take the complement of what the criterion finds.
        std::optional<std::tuple<int64_t, int64_t, std::string>> inverse;  // type, qualifier, expression
    };
    auto has = [](int64_t type, int64_t q, std::string e) { return std::make_tuple(type, q, std::move(e)); };
    auto flag = [](int64_t q, const char* e) { return leaf("Flag", q, e); };
    auto inMailbox = [](int64_t q) { return leaf("IsInMailbox", q, "local:///Local/INBOX"); };
    auto absolute = leaf("DateReceived", 6, "7");
    // Most inverses swap a qualifier for its partner, as 3 for 7 or 0 for 4, and keep the
    // expression. A relative date also moves its number: more than 7 days ago turns into within 8
    // days. For the largest 64-bit number adding one would overflow, so there is no inverse. "Not
    // flagged", "due Today" and absolute dates have none either, and callers must expect null.
    const std::vector<Case> cases{
        {"no tags", leaf("Has No Corvane", 0, ""), has(4020, 0, "")},
        {"keyword None", leaf("Corvane KeyWord", 0, "None"), has(4005, 4, "None")},
        {"keyword not None", leaf("Corvane KeyWord", 4, "None"), std::nullopt},
        {"keyword not Work", leaf("Corvane KeyWord", 4, "Work"), has(4005, 0, "Work")},
        {"project not Alpha", leaf("Corvane Project", 4, "Alpha"), has(4003, 0, "Alpha")},
        {"due None", leaf("Corvane Due Date", 3, "None"), has(4002, 3, "Anything")},
        {"due Today", leaf("Corvane Due Date", 3, "Today"), std::nullopt},
        {"read", flag(3, "MessageIsRead"), has(27, 7, "MessageIsRead")},
        {"not replied", flag(7, "MessageWasRepliedTo"), has(27, 3, "MessageWasRepliedTo")},
        {"not flagged", flag(7, "MessageIsFlagged"), std::nullopt},
        {"flag qualifier 4", flag(4, "MessageIsFlagged"), has(27, 0, "MessageIsFlagged")},
        {"not in mailbox", inMailbox(7), has(24, 3, "local:///Local/INBOX")},
        {"relative 7 days", relativeDate(6, "7"), has(13, 5, "8")},
        {"relative overflow", relativeDate(6, "9223372036854775807"), std::nullopt},
        {"absolute date", absolute, std::nullopt},
        {"compound", compound({}), std::nullopt},
        {"subject is not", leaf("Subject", 7, "x"), has(0, 3, "x")},
        {"subject does not contain", leaf("Subject", 4, "x"), has(0, 0, "x")},
    };
    for (const auto& c : cases) {
        auto inverse = CVCriterionSetEvaluation::invertedCriterion(c.criterion, nullptr);
        if (!c.inverse) {
            EXPECT_FALSE(inverse) << c.what;
            continue;
        }
        ASSERT_TRUE(inverse) << c.what;
        // The inverse has to be a new object, since the caller's tree still holds the original
        // leaf and must keep its meaning.
        EXPECT_NE(inverse.get(), c.criterion.get()) << c.what << ": a copy";
        EXPECT_EQ(std::make_tuple(inverse->criterionType(), inverse->qualifier(), inverse->expression()), *c.inverse)
            << c.what;
    }
    // A compound that is already negated comes back as the same object, not as a copy, while the
    // plain compound in the table has no inverse at all.
    auto negated = compound({}, true, 7);
    EXPECT_EQ(CVCriterionSetEvaluation::invertedCriterion(negated, nullptr), negated);

    // Not in the trash: the trash's message numbers, named; with no trash at all only the id 0.
    auto trashed = CVCriterionSetEvaluation::invertedCriterion(typed(29, 0, ""), nullptr);
    ASSERT_TRUE(trashed);
    EXPECT_EQ(trashed->expression(), "3,5");
    EXPECT_EQ(trashed->name(), "In Trash");
    // No mailbox here is one for sent mail, so the list is "0", which is the id of none of the six
    // messages. The name still tells a reader of the description what was meant.
    auto notInSent = typed(33, 0, "");
    notInSent->setSpecialMailboxTypeCode(3);
    auto sent = CVCriterionSetEvaluation::invertedCriterion(notInSent, nullptr);
    ASSERT_TRUE(sent);
    EXPECT_EQ(std::make_tuple(sent->criterionType(), sent->expression(), sent->name()),
              std::make_tuple(int64_t{25}, std::string("0"), std::string("In Sent Mail")));
    // The trash ids found above are still held, and the fixed clock never lets them expire. A new
    // thread starts without them and has to look again. A failed ASSERT_TRUE inside leaves only
    // the lambda, and the join keeps the test from ending first.
    std::thread([&] {
        mail::MFMailAccount::setAccountTrashMailboxes({});
        // Clearing the account's list is not enough, because the library's own mailbox named Trash
        // would step in. Changing its address takes away that second source as well.
        cvdbtest::rawExec(envelope(), "update mailboxes set url = 'local:///Local/Old' where ROWID = 2");
        auto none = CVCriterionSetEvaluation::invertedCriterion(typed(29, 0, ""), nullptr);
        ASSERT_TRUE(none);
        EXPECT_EQ(none->expression(), "0");
        EXPECT_EQ(none->name(), "In Trash");
    }).join();
}

// The held trash ids and the per-thread result caches age on one clock: moving it past their life
// answers from the library as it is now.
TEST_F(CriterionTreeTest, HeldTrashIdsExpireOnTheClockOfTheResultCaches) {
    std::thread([&] {
        auto inTrash = [] {
            return CVCriterionSetEvaluation::invertedCriterion(typed(29, 0, ""), nullptr)->expression();
        };
        EXPECT_EQ(inTrash(), "3,5");
        // Message 1 moves to the trash directly in the database, so nothing tells the held ids
        // that they are out of date.
        cvdbtest::rawExec(envelope(), "update messages set mailbox = 2 where ROWID = 1");
        EXPECT_EQ(inTrash(), "3,5") << "held for two seconds";
        // Three seconds is just past the two-second life. The clock is moved by hand, so the test
        // does not have to wait.
        ns::Clock::setNowForTesting(ns::Date::fromUnix(kNow + 3));
        EXPECT_EQ(inTrash(), "1,3,5");
    }).join();
}

// One idea of the trash: without an accounts file the library's own "Trash" is the trash of the
// host's search and of a tag search alike.
TEST_F(CriterionTreeTest, WithoutAnAccountsFileTheLibrarysTrashIsTheTrashOfEverySearch) {
    // Both the trash mailboxes and the accounts are taken away, which leaves the mailbox table as
    // the only place where the trash can be found.
    mail::MFMailAccount::setAccountTrashMailboxes({});
    ASSERT_TRUE(mail::MFMailAccount::readAccounts(mailFolder_ + "/MailData/none.plist"));
    std::thread([] {
        auto notTrash = [] { return typed(29, 0, ""); };
        // The plain host search and the mixed tag search below go through different entry points
        // but must leave out the same messages, 3 and 5.
        EXPECT_EQ(CVCriterionSetEvaluation::hostMessageIndexes(compound({notTrash()})), ids({1, 2, 4, 6}))
            << "the host's search";
        EXPECT_EQ(CVCriterionSetEvaluation::messageIndexesForCriterion(
                      compound({leaf("Corvane KeyWord", 3, "Work"), notTrash()}), nullptr),
                  ids({1, 2}))
            << "a tag search";
        const auto trash = mail::MFMailAccount::trashMailboxes();
        ASSERT_EQ(trash.size(), 1u);
        EXPECT_EQ(trash[0]->URLString(), kTrash);
    }).join();
}

TEST_F(CriterionTreeTest, TreesMixTagHostAndNegatedMembers) {
    auto work = [] { return leaf("Corvane KeyWord", 3, "Work"); };
    auto unread = [] { return leaf("Flag", 7, "MessageIsRead"); };
    auto notTrash = [] { return typed(29, 0, ""); };
    auto notInSpecial = [](int64_t kind) {
        // The type alone does not say which special mailbox is meant; the code does, and 4 is the
        // trash in the cases below.
        auto c = typed(mail::kCriterionTypeInSpecialMailbox, 0, "");
        c->setSpecialMailboxTypeCode(kind);
        return c;
    };
    struct Case {
        const char* what;
        CriterionRef tree;
        CVIndexSet expected;
    };
    // Each expected set follows from the fixture. Keyword Work gives 1, 2, 3; leaving out the
    // trash drops 3; asking for unread too drops 2. An any-of of two negations unites 4, 5, 6 with
    // 1, 2, 3, 5, 6 and so returns all six. The subject search for "0%" must find only message 5:
    // were the percent sign a wildcard, "Budget 2026" would match as well. Mailbox-shaped trees
    // are repeated with one change each, so that a shortcut for that shape cannot swallow a
    // negation or a second leaf.
    const std::vector<Case> cases{
        {"keyword, not in trash", compound({work(), notTrash()}), ids({1, 2})},
        {"keyword, unread", compound({work(), unread()}), ids({1, 3})},
        {"keyword, not in trash, unread", compound({work(), notTrash(), unread()}), ids({1})},
        {"no tags", compound({leaf("Has No Corvane", 0, "")}), ids({5, 6})},
        {"without keyword Work", compound({leaf("Corvane KeyWord", 4, "Work")}), ids({4, 5, 6})},
        {"not in the inbox", compound({leaf("IsInMailbox", 7, kInbox)}), ids({3, 5})},
        // Unread has no inverse: the any-of unites it with all ids but those of keyword Work.
        {"any-of with a negation", compound({leaf("Corvane KeyWord", 4, "Work"), unread()}, false),
         ids({1, 3, 4, 5, 6})},
        {"any-of of two negations",
         compound({leaf("Corvane KeyWord", 4, "Work"), leaf("Corvane Project", 4, "Alpha")}, false),
         ids({1, 2, 3, 4, 5, 6})},
        {"any-of: unread or replied", compound({unread(), leaf("Flag", 3, "MessageWasRepliedTo")}, false),
         ids({1, 3, 4, 6})},
        {"negated compound", compound({compound({work()}, true, 7), notTrash()}), ids({4, 6})},
        {"subject contains", compound({leaf("Subject", 0, "budget")}), ids({1, 3})},
        {"wildcards are literal", compound({leaf("Subject", 0, "0%")}), ids({5})},
        {"sender begins", compound({leaf("From", 1, "boss")}), ids({1, 3})},
        {"received within 5 days", compound({relativeDate(5, "5")}), ids({1, 4, 5, 6})},
        {"received more than 4 days ago", compound({relativeDate(6, "4")}), ids({2, 3})},
        {"in the trash (special mailbox)", compound({typed(32, 0, "4")}), ids({3, 5})},
        {"not in trash alone", compound({notTrash()}), ids({1, 2, 4, 6})},
        {"any-of: keyword or not in trash", compound({work(), notTrash()}, false), ids({1, 2, 3, 4, 6})},
        {"not in trash nor junk", compound({typed(28, 0, ""), notTrash(), work()}), ids({1, 2})},
        {"not in the trash (special mailbox)", compound({notInSpecial(4), work()}), ids({1, 2})},
        {"any-of: unread or not in the trash (special mailbox)", compound({unread(), notInSpecial(4)}, false),
         ids({1, 2, 3, 4, 6})},
        // A tag mailbox's own criteria: omit junk, omit trash, and a compound of the one tag leaf.
        {"a keyword mailbox", compound({typed(28, 0, ""), notTrash(), compound({work()})}), ids({1, 2})},
        {"a project mailbox", compound({typed(28, 0, ""), notTrash(), compound({leaf("Corvane Project", 3, "Alpha")})}),
         ids({4})},
        {"a keyword mailbox whose compound is any-of", compound({notTrash(), compound({work()}, false)}), ids({1, 2})},
        {"a keyword mailbox's shape, negated", compound({notTrash(), compound({work()}, true, 7)}), ids({4, 6})},
        {"a keyword mailbox's shape with a second leaf", compound({notTrash(), compound({work(), unread()})}),
         ids({1})},
        {"a keyword mailbox's shape, keyword not Work",
         compound({notTrash(), compound({leaf("Corvane KeyWord", 4, "Work")})}), ids({4, 6})},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(run(c.tree), c.expected) << c.what;
        // A logged evaluation makes every inverse; one without a log reads the omitted mailboxes'
        // ids alone: both answer alike.
        ns::Dictionary logged{{"criterionLog", ns::Array{}}};
        EXPECT_EQ(run(c.tree, &logged), c.expected) << c.what << " (logged)";
    }
}

TEST_F(CriterionTreeTest, PlainMembersShareOneCountQueryAndEmptyAnswersFallBack) {
    // The reset comes right before the evaluation, so that the count below covers this tree alone.
    mail::LibraryDatabase::reset();
    EXPECT_EQ(run(compound({leaf("Corvane KeyWord", 3, "Work"), leaf("Flag", 7, "MessageIsRead"),
                            leaf("Subject", 0, "budget")})),
              ids({1, 3}));
    // The keyword is answered from the tag data. The other two leaves, unread and subject, are
    // plain host criteria and go into a single statement. The result is what 1, 2, 3 and 1, 3, 6
    // and 1, 3 have in common.
    EXPECT_EQ(countQueries(), 1u);

    // No row from the count query: the host's library search is asked (and also finds nothing).
    int searches = 0;
    // The matcher takes the place of the host's search, so the test can count how often the
    // fallback is reached.
    mail::LibrarySearch::setMatcher([&](const CriterionRef&, int64_t) {
        ++searches;
        return mail::MessageList{};
    });
    EXPECT_EQ(run(compound({leaf("Subject", 0, "nothing like this")})), ids({}));
    // One fallback per evaluation: an empty first answer is checked once with the host and not
    // asked for again.
    EXPECT_EQ(searches, 1);
    // The matcher refers to a local counter, so it must be taken out before the test returns.
    mail::LibrarySearch::setMatcher(nullptr);

    // Hostile text reaches the library only as a literal.
    mail::LibraryDatabase::reset();
    EXPECT_EQ(run(compound({leaf("Subject", 0, "x' OR 1=1 --")})), ids({}));
    EXPECT_EQ(run(compound({leaf("Subject", 3, "Hello")})), ids({6}));
    // All six rows are still there, so the quoted text neither widened the search nor changed the
    // table.
    EXPECT_EQ(mail::LibraryQueries::rowIDsForQuery("SELECT count(*) FROM messages")->front(), 6u);
}

TEST_F(CriterionTreeTest, BodyLeavesShareOneSpotlightQueryAndLogMarksNegations) {
    // Files 1, 2 and 6 hold both texts; "notes.emlx" too, but its name is no library id.
    // A search-field text "(** = \"a\*b*\"" stands for the body text a*b.
    const std::string searchField = "(** = \"a\\*b*\"cdw";
    // The first text is in files 1, 2, 4 and 6, the second in 1, 2, 3 and 6. Together they leave
    // 1, 2 and 6, and the keyword, which is on 1 to 3, takes away 6.
    auto tree = compound({leaf("Corvane KeyWord", 3, "Work"), typed(34, 0, searchField), typed(1, 0, "quarterly")});
    EXPECT_EQ(run(tree), ids({1, 2}));
    const auto queries = spotlight::MDQuery::executedQueries();
    // Two body leaves must not cost two index searches; both texts are looked for in this single
    // query.
    ASSERT_EQ(queries.size(), 1u);
    // The star inside the text stays escaped, so it matches a real star and does not act as a
    // wildcard.
    EXPECT_NE(queries[0].find("a\\*b"), std::string::npos) << queries[0];
    EXPECT_NE(queries[0].find("quarterly"), std::string::npos) << queries[0];
    EXPECT_NE(queries[0].find("kMDItemContentType == 'com.apple.mail.emlx'"), std::string::npos) << queries[0];

    // With logging, the inverse of a negated member is marked NOT.
    ns::Dictionary context{{"criterionLog", ns::Array{}}};
    EXPECT_EQ(run(compound({leaf("Corvane KeyWord", 3, "Work"), leaf("Corvane Project", 4, "Alpha")}), &context),
              ids({1, 2, 3}));
    const auto& log = context["criterionLog"].asArray();
    ASSERT_EQ(log.size(), 4u);
    // The second leaf is evaluated as its inverse, project Alpha, and the mark shows that its ids
    // are taken away and not asked for.
    EXPECT_NE(log[2].stringValue().find("NOT Corvane Project \"Alpha\""), std::string::npos) << log[2].stringValue();
    // The numbers are sizes: three messages carry the keyword, and the one message of project
    // Alpha is excluded. It is not among the three, so all of them remain.
    EXPECT_NE(log[3].stringValue().find("(3 NOT 1)"), std::string::npos) << log[3].stringValue();
    // The mark travels in a flag of the thread. Left set, it would put NOT on the next criterion
    // logged there.
    EXPECT_FALSE(CVThread::corvaneThreadFlag("CorvaneCriterionLogNextIsNot"));
}

TEST_F(CriterionTreeTest, TreeTestsAndDescriptions) {
    namespace D = CVCriterionDescriptions;
    auto search = leaf("LibrarySearch", 0, "(** = \"x*\"cdw");
    auto keyword = leaf("Corvane KeyWord", 3, "Work");
    auto deep = leaf("LibrarySearch", 0, "(** = \"y*\"cdw");
    auto tree = compound({search, keyword, compound({deep}, false)});
    // The tree holds two search leaves but neither has a raw term yet, and only leaves with one
    // are counted.
    EXPECT_EQ(D::numberOfSearchTerms(tree), 0u);
    // One call sets the term on the search leaves at each level and leaves the tag leaf alone, as
    // the next checks show.
    D::setRawSearchTerm(tree, "x");
    EXPECT_EQ(D::numberOfSearchTerms(tree), 2u);
    EXPECT_EQ(D::rawSearchTerm(keyword), "");
    EXPECT_EQ(D::rawSearchTerm(deep), "x");
    EXPECT_TRUE(D::containsBodyCriteria(tree));
    EXPECT_FALSE(D::containsBodyCriteria(compound({keyword})));

    auto numbers = typed(25, 3, "1,2");
    auto subject = leaf("Subject", 0, "x");
    auto mailbox = leaf("IsInMailbox", 3, kInbox);
    struct Case {
        const char* what;
        CriterionRef tree;
        bool mixed, anyJoin;
    };
    // Numbers beside a subject under an any-of join count as mixed; beside a mailbox they do not,
    // and under an all-of join they do not either. Both tests look into nested compounds, so an
    // outer all-of still reports what its member holds.
    const std::vector<Case> cases{
        {"any-of numbers and subject", compound({numbers, subject}, false), true, true},
        {"all-of numbers and subject", compound({numbers, subject}), false, false},
        {"any-of numbers and mailbox", compound({numbers, mailbox}, false), false, true},
        {"all-of holding a mixed any-of", compound({compound({numbers, subject}, false)}), true, true},
        {"a leaf", subject, false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(D::containsMixedNumberAndBodyCriteriaWithAnyCondition(c.tree), c.mixed) << c.what;
        EXPECT_EQ(D::hasCompoundedCriteriaWithAnyJoin(c.tree), c.anyJoin) << c.what;
    }

    // The first member gets blanks where later ones get the join word, so that the criteria line
    // up.
    auto two = compound({leaf("Corvane KeyWord", 3, "Work"), leaf("Corvane KeyWord", 3, "Home")});
    EXPECT_EQ(D::formattedDescription(two),
              "\n\tCompound Criterion: (AND)\n\t|\t    Corvane KeyWord \"Work\"\n\t|\tAND Corvane KeyWord \"Home\"\n");
    // The SEARCH TERM mark appears because this same leaf object was given its raw term earlier in
    // the test. Qualifier 7 puts NOT before the compound, and a leaf of type 25 is written out as
    // a list of numbers.
    EXPECT_EQ(D::formattedDescription(compound({numbers, search}, false, 7)),
              "\n\tNOT Compound Criterion: (OR)\n\t|\t   messageNumber in (1,2)\n\t|\tOR LibrarySearch \"(** = "
              "\"x*\"cdw\" (SEARCH TERM)\n");
    EXPECT_EQ(D::shortDescription(compound({subject})), "\tCompound :(AND)\n\t\t\t\tSubject :: Contains :: x\n");
}

TEST_F(CriterionTreeTest, LeafClassBuildersAndHostHooks) {
    objc::Class cls = mail::MFMessageCriterion::cls();
    auto list = objc::send<CriterionRef>(
        cls, "_CV_criterionForMessagesWithLibraryIDs:", std::vector<std::string>{"4", "9", ""});
    // The empty string is dropped, and 9 stays although no such message exists: the builder joins
    // ids without looking them up.
    EXPECT_EQ(list->expression(), "4,9");
    // No ids at all still gives a usable criterion: "0" matches none of the messages, while an
    // empty list would leave the expression blank.
    EXPECT_EQ(objc::send<CriterionRef>(cls, "_CV_criterionForMessagesWithLibraryIDs:", std::vector<std::string>{})
                  ->expression(),
              "0");
    auto range =
        objc::send<CriterionRef>(cls, "_CV_dateReceivedCriteriaForAbsoluteDateBetween:and:", ns::Date::fromUnix(100.4),
                                 ns::Date::fromUnix(200.6));
    // The limits are whole seconds outside the given span: 100.4 becomes 100 and 200.6 becomes
    // 201, so neither end is cut off. Qualifier 6 marks the start and 5 the end. With relative
    // dates the number counts backwards, which is why 6 means older there.
    ASSERT_EQ(range->criteria().size(), 2u);
    EXPECT_EQ(std::make_pair(range->criteria()[0]->qualifier(), range->criteria()[0]->expression()),
              std::make_pair(int64_t{6}, std::string("100")));
    EXPECT_EQ(std::make_pair(range->criteria()[1]->qualifier(), range->criteria()[1]->expression()),
              std::make_pair(int64_t{5}, std::string("201")));
    // The leaf is combined with an unread criterion: of the keyword's messages 1, 2 and 3 only 2
    // has been read, so 1 and 3 remain.
    auto unread = objc::send<CriterionRef>(leaf("Corvane KeyWord", 3, "Work"), "_CVcriterionByAddingUnreadCriterion");
    EXPECT_EQ(run(unread), ids({1, 3}));

    // Relative dates: "Upcoming" and "Future" due dates depend on the day; "Today" adds nothing.
    auto relative = [](const CriterionRef& c) { return objc::send<bool>(c, "containsRelativeDateCriteria"); };
    EXPECT_TRUE(relative(leaf("Corvane Due Date", 3, "Upcoming")));
    EXPECT_TRUE(relative(leaf("Corvane Due Date", 0, "Future")));
    EXPECT_FALSE(relative(leaf("Corvane Due Date", 3, "Today")));
    EXPECT_TRUE(relative(relativeDate(5, "3")));
    // Tag criteria count as Spotlight criteria for the host; host-only trees get the host's answer.
    auto spotlight = [](const CriterionRef& c) { return objc::send<bool>(c, "containsSpotlightCriterion"); };
    // The tag leaf sits two compounds deep, so the hook has to search the whole tree and not just
    // the direct members.
    EXPECT_TRUE(spotlight(compound({compound({leaf("Corvane KeyWord", 3, "Work")})})));
    EXPECT_FALSE(spotlight(compound({leaf("Subject", 0, "x")})));

    // The host's SQL receives a body criterion as the ids the set evaluation finds; a sender
    // criterion as the host's own text.
    const std::string body = mail::LibraryQueries::queryForCriterion(compound({typed(1, 0, "plan")}), 0, 0, true, true);
    // Files 2 and 4 hold the word; notes.emlx holds it too but gives no library id, so it must not
    // show up in the list.
    EXPECT_NE(body.find("messages.ROWID IN (2,4)"), std::string::npos) << body;
    const std::string sender =
        mail::LibraryQueries::queryForCriterion(compound({leaf("From", 1, "boss")}), 0, 0, true, true);
    // The column name shows that the host wrote this condition itself. Had the sender been
    // replaced by found ids, it would not appear.
    EXPECT_NE(sender.find("messages.sender"), std::string::npos) << sender;

    // The special-mailbox expansion: "not in the trash" becomes the trash's mailbox criteria.
    auto expanded = objc::send<CriterionRef>(compound({typed(29, 0, ""), leaf("Subject", 0, "x")}),
                                             "_CVcriterionByRecursivelyExpandingSpecialMailboxCriterion");
    ASSERT_EQ(expanded->criteria().size(), 2u);
    // The negation moves to the compound: qualifier 7 says not, and inside is one positive mailbox
    // criterion for each trash mailbox, here a single one. Several mailboxes could not be negated
    // by one leaf.
    EXPECT_EQ(expanded->criteria()[0]->qualifier(), 7);
    ASSERT_EQ(expanded->criteria()[0]->criteria().size(), 1u);
    EXPECT_EQ(expanded->criteria()[0]->criteria()[0]->expression(), kTrash);
}

// The calendar extra's own criteria count as tag criteria, alone and inside compounds, and so make
// the host treat the tree as one that needs Spotlight.
TEST_F(CriterionTreeTest, CriteriaThatAnExtraTakesAreTagCriteria) {
    // The class is registered once and nothing here takes it away again, so tests that run later
    // in the same process can meet it too.
    static objc::Class extraClass =
        objc::ClassBuilder("CorvaneICalExtra", "NSObject")
            .classMethod("sharedInstance",
                         [](objc::Class cls) {
                             // The object is created at the first call and never deleted, so each
                             // caller gets the same instance for as long as the process lives.
                             static auto* shared = new std::shared_ptr<objc::Object>(objc::class_createInstance(cls));
                             return *shared;
                         })
            .method("isValidCriterionIdentifier:",
                    [](objc::Object*, std::string identifier) { return identifier == "Corvane iCal ToDo Link"; })
            .registerClass();
    (void)extraClass;
    auto has = [](const CriterionRef& c) { return objc::send<bool>(c, "hasCorvaneCriterion"); };
    EXPECT_TRUE(has(leaf("Corvane iCal ToDo Link", 3, "1")));
    EXPECT_TRUE(has(compound({leaf("Subject", 0, "x"), leaf("Corvane iCal ToDo Link", 3, "1")})));
    EXPECT_TRUE(objc::send<bool>(compound({leaf("Corvane iCal ToDo Link", 3, "1")}), "containsSpotlightCriterion"));
    // The identifier decides and not the expression: the extra's name as the searched text does
    // not make a subject leaf a tag criterion.
    EXPECT_FALSE(has(leaf("Subject", 0, "Corvane iCal ToDo Link")));
    EXPECT_FALSE(has(compound({leaf("Subject", 0, "x")})));
}

}  // namespace

TEST_F(CriterionTreeTest, BodyTextBecomesMessageNumbersUnderAnyOfJoins) {
    namespace R = CVCriterionRewriting;
    auto body = typed(1, 0, "quarterly");
    auto sender = leaf("From", 0, "boss");
    // Under an all-of join the body leaf stays for the host's own Spotlight search.
    auto allOf = compound({body, sender});
    auto kept = R::criterionByConvertingOrBodyCriteriaToNumberCriteria(allOf);
    ASSERT_TRUE(kept);
    // The caller gets a new compound even when nothing had to be converted, but its members are
    // the same objects as in the input. Changing a member of the result would therefore change the
    // original too.
    EXPECT_NE(kept, allOf);
    ASSERT_EQ(kept->criteria().size(), 2u);
    EXPECT_EQ(kept->criteria()[0], body);
    EXPECT_EQ(kept->criteria()[1], sender);

    // Under an any-of join it becomes the ids of the files holding the text ("notes.emlx" is no
    // library message); a text no file holds goes, and the input tree is left as it was.
    auto anyOf = compound({body, typed(1, 0, "nowhere-to-be-found"), sender}, false);
    // The any-of is wrapped in an all-of, so the conversion has to descend and judge each compound
    // by its own join.
    auto converted = R::criterionByConvertingOrBodyCriteriaToNumberCriteria(compound({anyOf}));
    ASSERT_TRUE(converted);
    ASSERT_EQ(converted->criteria().size(), 1u);
    const auto members = converted->criteria()[0]->criteria();
    // Three members went in and two come out. The text that no file holds is left out completely,
    // which is harmless in an any-of since it could add no message.
    ASSERT_EQ(members.size(), 2u);
    EXPECT_EQ(members[0]->criterionType(), mail::kCriterionTypeMessageNumber);
    // Four files named after a library id hold the word in either case: 1, 2, 3 and 6.
    EXPECT_EQ(members[0]->expression(), "1,2,3,6");
    EXPECT_EQ(members[0]->qualifier(), 0);
    EXPECT_EQ(members[1], sender);
    // The input keeps its three members, and the body leaf keeps its type, so a caller can go on
    // using the old tree.
    EXPECT_EQ(anyOf->criteria().size(), 3u);
    EXPECT_EQ(body->criterionType(), 1);
    EXPECT_EQ(R::messageNumbers(converted), (std::set<std::string>{"1", "2", "3", "6"}));

    // A lone body leaf that matches nothing leaves nothing.
    EXPECT_FALSE(R::criterionByConvertingBodyCriteriaToNumberCriteria(typed(34, 0, "(** = \"zzqx*\"cdw")));
}

TEST_F(CriterionTreeTest, KeywordsAndProjectsBecomeSpotlightKeywordLeaves) {
    namespace R = CVCriterionRewriting;
    // The keyword holds an apostrophe and a backslash, the two characters that have a meaning
    // inside a quoted query text.
    auto keyword = leaf("Corvane KeyWord", 3, "O'Brien\\x");
    auto nestedKeyword = leaf("Corvane KeyWord", 3, "Work");
    auto tree = compound({keyword, leaf("Corvane Project", 3, "Alpha"), leaf("Corvane Priority", 3, "3"),
                          compound({nestedKeyword, leaf("Subject", 0, "plan")}, false)});
    auto converted = R::criterionByConvertingCorvaneCriteriaToMatadorCriteria(tree);
    ASSERT_TRUE(converted);
    const auto members = converted->criteria();
    // Four members become three: the priority leaf has no keyword form and is dropped. Under an
    // all-of join this makes the search wider, so its result can hold messages with other
    // priorities.
    ASSERT_EQ(members.size(), 3u);
    EXPECT_EQ(members[0]->criterionType(), mail::kCriterionTypeSpotlightQuery);
    // Both characters get a backslash in front. Without that, the apostrophe would end the quoted
    // text early and the rest would be read as query syntax.
    EXPECT_EQ(members[0]->expression(), "kMDItemKeywords =='O\\'Brien\\\\x'cdw");
    EXPECT_EQ(members[1]->expression(), "kMDItemKeywords =='Alpha'cdw");
    const auto nested = members[2]->criteria();
    ASSERT_EQ(nested.size(), 2u);
    EXPECT_EQ(nested[0]->expression(), "kMDItemKeywords =='Work'cdw");
    EXPECT_EQ(nested[1]->expression(), "plan");
    // The copy leaves the input alone; the in-place form changes its receiver; a leaf stays.
    EXPECT_EQ(tree->criteria().size(), 4u);
    // The copying form makes new leaves for the converted ones, so the original is still a tag
    // criterion.
    EXPECT_EQ(keyword->criterionType(), kCVCriterionTypeKeyword);
    R::convertCorvaneCriteriaToMatadorCriteria(tree);
    EXPECT_EQ(tree->criteria().size(), 3u);
    // The in-place form changes the leaf object itself, so whoever else holds this leaf sees a
    // Spotlight criterion from now on.
    EXPECT_EQ(nestedKeyword->criterionType(), mail::kCriterionTypeSpotlightQuery);
    auto lone = leaf("Corvane KeyWord", 3, "Work");
    // A leaf as the receiver is left as it is, without a sign of failure; only the members of a
    // compound are converted.
    R::convertCorvaneCriteriaToMatadorCriteria(lone);
    EXPECT_EQ(lone->criterionType(), kCVCriterionTypeKeyword);
    // The text reads as a query and finds through the index what a search for that keyword does.
    std::string error;
    EXPECT_TRUE(spotlight::MDQuery::create(members[0]->expression(), {}, &error)) << error;
}

TEST_F(CriterionTreeTest, ReadStateNormalFormAndInPlaceRemovals) {
    namespace R = CVCriterionRewriting;
    auto read = typed(27, 3, "MessageIsRead");
    auto unread = typed(27, 7, "MessageIsRead");
    auto number = typed(25, 3, "1,2");
    auto subject = leaf("Subject", 0, "plan");

    auto inverted = R::criterionByInvertingReadCriterion(read);
    // A read criterion gives a changed copy, while one that already asks for unread comes back as
    // itself. The result is thus always the unread form here, not a toggle.
    ASSERT_TRUE(inverted);
    EXPECT_NE(inverted, read);
    EXPECT_EQ(inverted->qualifier(), 7);
    EXPECT_EQ(inverted->expression(), "MessageIsRead");
    EXPECT_EQ(R::criterionByInvertingReadCriterion(unread), unread);
    // A tree that was nothing but the unread criterion leaves null. The read criterion, which
    // differs only in its qualifier, is not removed.
    EXPECT_FALSE(R::criterionByRemovingUnreadCriterion(unread));
    EXPECT_EQ(R::criterionByRemovingUnreadCriterion(read), read);
    auto mixed = R::criterionByRemovingUnreadCriterion(compound({unread, number, subject}));
    ASSERT_TRUE(mixed);
    // More goes than the name says: the list of message numbers is removed along with the unread
    // leaf, and only the subject is left.
    ASSERT_EQ(mixed->criteria().size(), 1u);
    EXPECT_EQ(mixed->criteria()[0], subject);
    // A compound whose members have all been removed gives null, also when it contained no read
    // criterion at all.
    EXPECT_FALSE(R::criterionByInvertingReadCriterion(compound({number})));

    // Members ordered by type, equal types in their order; a leaf is itself.
    auto body = typed(1, 0, "x");
    auto inMailbox = typed(24, 3, "some-id");
    auto keyword = leaf("Corvane KeyWord", 3, "Work");
    auto normal = R::cvNormalizedCriterion(compound({inMailbox, keyword, body, compound({keyword, subject})}, true, 7));
    // The order is by type number: body 1, mailbox 24, then the compound and last the keyword with
    // 4005. Nested compounds are ordered as well, so the subject, type 0, moves before the keyword
    // there. Trees that differ only in the order of members of different types get the same form,
    // and the negation of the outer compound is kept.
    ASSERT_EQ(normal->criteria().size(), 4u);
    EXPECT_EQ(normal->criteria()[0], body);
    EXPECT_EQ(normal->criteria()[1], inMailbox);
    EXPECT_EQ(normal->criteria()[2]->criterionType(), mail::kCriterionTypeCompound);
    EXPECT_EQ(normal->criteria()[2]->criteria()[0], subject);
    EXPECT_EQ(normal->criteria()[3], keyword);
    EXPECT_EQ(normal->qualifier(), 7);
    EXPECT_EQ(R::cvNormalizedCriterion(keyword), keyword);

    // Special mailboxes go from copies; the in-place removals change their receiver.
    auto special = typed(33, 3, "4");
    auto withSpecial = compound({special, subject, compound({special}, false)});
    auto noSpecial = R::criterionByRemovingIntersectedMailboxesCriterion(withSpecial);
    // The nested compound remains a member even though its one leaf is a special mailbox, so two
    // members are left and not one.
    ASSERT_EQ(noSpecial->criteria().size(), 2u);
    EXPECT_EQ(noSpecial->criteria()[0], subject);
    auto tree = compound({number, typed(28, 0, ""), inMailbox, compound({number, subject}, false)});
    R::removeMailboxesCriterion(tree);
    // Both kinds of mailbox leaf go, the omit-junk one of type 28 and the plain mailbox. The
    // number list and the nested compound stay.
    ASSERT_EQ(tree->criteria().size(), 2u);
    EXPECT_EQ(tree->criteria()[0], number);
    R::removeNumberCriterion(tree);
    ASSERT_EQ(tree->criteria().size(), 1u);
    // The removal reaches into the nested compound and takes its number leaf too, which leaves
    // only the subject. The tree given in is the one that changed.
    ASSERT_EQ(tree->criteria()[0]->criteria().size(), 1u);

    // The items of message-number and count-identifier lists.
    EXPECT_EQ(R::messageNumbers(compound({typed(25, 3, "1,2"), typed(25, 3, "2, 3")}, false)),
              (std::set<std::string>{"1", "2", "3"}));
    // Only the leaf with qualifier 10 gives its items; the one with qualifier 3 has the same type
    // but adds no "c". In the number lists above, the blank in "2, 3" is trimmed, so 2 is not
    // counted twice.
    EXPECT_EQ(R::countIdentifiers(compound({typed(55, 10, "a,b"), typed(55, 3, "c")})),
              (std::set<std::string>{"a", "b"}));
}

TEST_F(CriterionTreeTest, SearchFieldTermsBecomeTagSearchesAndTheSpotlightFallbackKeepsMailboxClauses) {
    namespace R = CVCriterionRewriting;
    auto termed = [](const std::string& term) {
        auto c = typed(34, 0, "(** = \"" + term + "*\"cdw");
        // The typed word is kept beside the query text. The rewriting goes by this value, which is
        // why the bare leaf without one stays a Spotlight search.
        c->setValueForKey(ns::Value(term), "CVrawSearchTerm");
        return c;
    };
    auto keyword = leaf("Corvane KeyWord", 3, "Work");
    auto bare = typed(34, 0, "(** = \"x*\"cdw");
    auto tree = compound({keyword, termed("alpha"), bare, termed("beta")});
    // With an any-of join the tag leaf and the new searches form one any-of member, last first.
    auto joined = R::criterionByReplacingMatadorCriterionWithKeywordProjectSearch(tree, true);
    // Four members become two: the bare search keeps its place, and the new any-of takes in the
    // tag leaf and both new searches.
    ASSERT_EQ(joined->criteria().size(), 2u);
    EXPECT_EQ(joined->criteria()[0]->expression(), bare->expression());
    const auto side = joined->criteria()[1];
    EXPECT_FALSE(side->allCriteriaMustBeSatisfied());
    ASSERT_EQ(side->criteria().size(), 3u);
    EXPECT_EQ(side->criteria()[0]->expression(), "beta");
    EXPECT_EQ(side->criteria()[0]->criterionType(), kCVCriterionTypeKeywordProjectNotes);
    // The new leaves carry a mark of where they came from, so later code can tell them from
    // criteria that were set up as tag searches.
    EXPECT_TRUE(side->criteria()[0]->valueForKey("originatedFromSearchSuggestion").boolValue());
    EXPECT_EQ(side->criteria()[1]->expression(), "alpha");
    EXPECT_EQ(side->criteria()[2]->expression(), "Work");
    EXPECT_EQ(tree->criteria().size(), 4u) << "the copy leaves the input alone";
    // Without it the searches go to the end and the tag leaf stays in place.
    R::replaceMatadorCriterionWithKeywordProjectSearch(tree, false);
    // The receiver itself changes this time. Two searches are taken out and two are added, so the
    // count stays at four: keyword, bare search, beta, alpha.
    ASSERT_EQ(tree->criteria().size(), 4u);
    EXPECT_EQ(tree->criteria()[0], keyword);
    EXPECT_EQ(tree->criteria()[2]->expression(), "beta");
    EXPECT_EQ(tree->criteria()[3]->expression(), "alpha");

    // Nothing the host can search is left: a Spotlight leaf of message files, with the trash
    // clause of a member that asks for it.
    const std::string files = "(kMDItemContentType == 'com.apple.mail.emlx' || kMDItemWhereFroms == 'message:*')";
    auto fallback = R::expandedCriterionStrippingCorvane(compound({leaf("Corvane KeyWord", 3, "Work")}));
    ASSERT_TRUE(fallback);
    EXPECT_EQ(fallback->criterionType(), mail::kCriterionTypeSpotlightQuery);
    // With the tag leaf gone nothing restricts the search any more, so the fallback asks for all
    // message files. It is wider than the original tree, and its result still has to be narrowed
    // by the tags.
    EXPECT_EQ(fallback->expression(), "(" + files + ")");
    auto notInTrash = typed(29, 0, "");
    auto anyOf =
        R::expandedCriterionStrippingCorvane(compound({leaf("Corvane KeyWord", 3, "Work"), notInTrash}, false));
    ASSERT_TRUE(anyOf);
    const auto clause =
        objc::send<std::optional<std::string>>(notInTrash, "_spotlightQueryStringForNotInAJunkOrTrashMailboxCriterion");
    ASSERT_TRUE(clause);
    // The trash clause is joined with && although the tree was an any-of. It limits which message
    // files are looked at and is not one more alternative.
    EXPECT_EQ(anyOf->expression(), "(" + files + " && " + *clause + ")");
    // The same two leaves under an all-of join. Here the tag leaf can simply go, because the
    // condition that remains can only be wider than the original.
    auto tagsOnly = compound({leaf("Corvane KeyWord", 3, "Work"), typed(29, 0, "")});
    // A host part stays the host's.
    auto hostPart = R::expandedCriterionStrippingCorvane(tagsOnly);
    ASSERT_TRUE(hostPart);
    EXPECT_EQ(hostPart->criteria().size(), 1u);
    EXPECT_EQ(hostPart->criteria()[0]->criterionType(), 29);

    // The tag leaf as message numbers.
    EXPECT_EQ(R::CVMessageIDCriterion(leaf("Corvane KeyWord", 3, "Work"))->expression(), "1,2,3");
    // A keyword that nobody has becomes the number 0, so the rewritten leaf still finds nothing.
    // An empty list could not be told from a missing condition.
    EXPECT_EQ(R::CVMessageIDCriterion(leaf("Corvane KeyWord", 3, "Nobody"))->expression(), "0");
}

TEST_F(CriterionTreeTest, ANegatedCompoundsSpotlightTextIsNegated) {
    auto a = typed(34, 0, "a"), b = typed(34, 0, "b");
    // The negation is put around the finished text, which has its own parentheses already, hence
    // the double pair. It thus covers the whole join and not only the first term.
    EXPECT_EQ(mail::MFCriterion::spotlightQueryString(compound({a, b}, true, 7)), "!((a && b))");
    EXPECT_EQ(mail::MFCriterion::spotlightQueryString(compound({a, b}, false, 0)), "(a || b)");
    // A negated compound inside another keeps its mark to itself: a is excluded while b is still
    // required.
    EXPECT_EQ(mail::MFCriterion::spotlightQueryString(compound({compound({a}, true, 7), b})), "(!((a)) && b)");
}
