// Keyword, project and follow-up smart mailboxes: the maps, look-ups by address, each kind's
// criteria, the Awaiting forms and the OS-release variants of the mailbox shape.
#include <gtest/gtest.h>

#include "platform/mail/MFMailbox.h"
#include "platform/mail/MFMessageCriterion.h"
#include "src/foundation/CVThreadFlags.h"
#include "src/tagdata/KeywordManager.h"
#include "src/tagdata/ProjectManager.h"
#include "src/tagdata/mailboxes/CVMailboxExtensions.h"
#include "tests/src/tagdata/KeywordTestSupport.h"
#include "tests/src/tagdata/mailboxes/MailboxTestSupport.h"

namespace {

using keywordtest::kw;
using mailboxtest::MailboxTest;

// What the single tag criterion of a mailbox is expected to hold. In these tests qualifier 3 goes
// with one named tag and qualifier 6 with the "Preferred" expression.
struct Leaf {
    std::string identifier;
    int64_t qualifier;
    std::string expression;
};

// The standard list: omit junk, omit trash, and the user-criteria compound with one tag leaf.
void expectStandardCriteria(const mail::MailboxRef& box, const Leaf& leaf) {
    // A failed ASSERT leaves only this helper, not the test that called it, so a caller that uses
    // the mailbox itself has to check it first.
    ASSERT_TRUE(box);
    auto criteria = box->criteria();
    // The size is asserted before the entries are indexed; with a shorter list the lines below
    // would read past its end.
    ASSERT_EQ(criteria.size(), 3u);
    EXPECT_EQ(criteria[0]->criterionIdentifier(), "NotInJunkMailbox");
    EXPECT_EQ(criteria[0]->name(), "omit junk");
    EXPECT_EQ(criteria[1]->criterionIdentifier(), "NotInTrashMailbox");
    EXPECT_EQ(criteria[1]->name(), "omit trash");
    EXPECT_EQ(criteria[2]->criterionType(), 26);
    EXPECT_TRUE(criteria[2]->allCriteriaMustBeSatisfied());
    EXPECT_EQ(criteria[2]->name(), "user criteria");
    auto inner = criteria[2]->criteria();
    ASSERT_EQ(inner.size(), 1u);
    EXPECT_EQ(inner[0]->criterionIdentifier(), leaf.identifier);
    EXPECT_EQ(inner[0]->qualifier(), leaf.qualifier);
    EXPECT_EQ(inner[0]->expression(), leaf.expression);
}

// Works on the shared keyword manager and mailbox map, which outlive each test. The base SetUp
// forgets the map, so the first keywordMailboxes() call in a test builds it from the keywords set
// there.
class KeywordMailboxTest : public MailboxTest {
protected:
    void SetUp() override {
        MailboxTest::SetUp();
        // A fatal failure in SetUp keeps the test body from running, so no test works with a
        // vocabulary that is not ready.
        ASSERT_TRUE(km.waitForInitialization());
        set("showKeywordMailboxes", true);
        set("includeFinderTags", false);
    }
    void TearDown() override {
        // The keywords are cleared and settled before the base class runs, because that removes
        // the home folder and resets the services.
        km.setKeywords({});
        keywordtest::settleVocabulary();
        MailboxTest::TearDown();
    }
    KeywordManager& km = KeywordManager::sharedInstance();
    KeywordMailboxes& boxes = KeywordMailboxes::shared();
};

// An update compares the map with the current keywords: it keeps the mailbox object of each
// keyword that stays, adds and drops the others, and answers true only if something changed.
TEST_F(KeywordMailboxTest, MapKeepsItsMailboxesAddsAndDropsAndAnswersFalseWhenUnchanged) {
    km.setKeywords({kw("A", 17), kw("B", 17), kw("Label", 20), kw("Muted", 24), kw("Finder", 2)});
    auto first = boxes.keywordMailboxes();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->size(), 3u);  // A, B and the Gmail label; muted labels and Finder tags get none
    EXPECT_TRUE(first->count("Label"));
    // The map was built a moment ago from the same keywords, so there is nothing to update.
    EXPECT_FALSE(boxes.updateKeywordSmartMailboxes());

    km.setKeywords({kw("A", 17), kw("B", 17), kw("Label", 20), kw("C", 17)});
    EXPECT_TRUE(boxes.updateKeywordSmartMailboxes());
    auto second = *boxes.keywordMailboxes();
    // Compares the mailboxes themselves and not their names: code that holds the mailbox of a
    // keyword must still hold the right one after an update.
    EXPECT_EQ(second.at("A"), first->at("A"));
    EXPECT_EQ(second.at("B"), first->at("B"));
    ASSERT_TRUE(second.at("C"));
    EXPECT_EQ(second.at("C")->URLString(), "CVKeyword://C");
    EXPECT_FALSE(boxes.updateKeywordSmartMailboxes());

    km.setKeywords({kw("A", 17), kw("C", 17)});
    EXPECT_TRUE(boxes.updateKeywordSmartMailboxes());
    EXPECT_FALSE(boxes.keywordMailboxes()->count("B"));
    // B and Label are both gone from the list, which leaves A and C.
    EXPECT_EQ(boxes.keywordMailboxUids().size(), 2u);

    set("includeFinderTags", true);
    // The keyword of type 2 got no mailbox in the first map; with the Finder setting on it gets
    // one.
    km.setKeywords({kw("A", 17), kw("C", 17), kw("Finder", 2)});
    EXPECT_TRUE(boxes.updateKeywordSmartMailboxes());
    EXPECT_TRUE(boxes.keywordMailboxes()->count("Finder"));

    // Adds a mailbox directly, for a name that is not among the manager's keywords. Adding it
    // again must keep the mailbox that is there.
    boxes.addKeywordSmartMailboxForKeyword("Extra");
    auto withExtra = *boxes.keywordMailboxes();
    EXPECT_TRUE(withExtra.count("Extra"));
    boxes.addKeywordSmartMailboxForKeyword("Extra");
    EXPECT_EQ(boxes.keywordMailboxes()->at("Extra"), withExtra.at("Extra"));
}

// With the setting off the map itself is null, which differs from an empty map; callers have to
// test it before they dereference it. The list and the look-ups answer with nothing.
TEST_F(KeywordMailboxTest, SettingOffGivesNoMapAndNoUpdate) {
    km.setKeywords({kw("A", 17)});
    set("showKeywordMailboxes", false);
    EXPECT_FALSE(boxes.keywordMailboxes());
    EXPECT_FALSE(boxes.updateKeywordSmartMailboxes());
    EXPECT_TRUE(boxes.keywordMailboxUids().empty());
    EXPECT_FALSE(boxes.keywordMailboxForKeyword("A"));
}

TEST_F(KeywordMailboxTest, LookupsByAddressAndTitle) {
    km.setKeywords({kw("A", 17), kw("B", 17)});
    // The mailbox for all preferred keywords has an address but is not an entry of the keyword
    // map. Asking again gives the same object, by address or by its own method.
    auto preferred = boxes.keywordMailboxWithIdentifier("CVKeyword://Preferred Keywords");
    ASSERT_TRUE(preferred);
    EXPECT_EQ(boxes.keywordMailboxWithIdentifier("CVKeyword://Preferred Keywords"), preferred);
    EXPECT_EQ(boxes.smartMailboxForPreferredKeywords(), preferred);
    EXPECT_EQ(preferred->displayName(), "Preferred Keywords");
    expectStandardCriteria(preferred, {"Corvane KeyWord", 6, "Preferred"});
    EXPECT_EQ(boxes.keywordMailboxWithIdentifier("CVKeyword://A"), boxes.keywordMailboxes()->at("A"));
    EXPECT_EQ(boxes.keywordMailboxForKeyword("B"), boxes.keywordMailboxes()->at("B"));
    EXPECT_FALSE(boxes.keywordMailboxWithIdentifier("CVKeyword://Nope"));
    // A keyword "A" exists, but the address has the project prefix, so the keyword look-up must
    // not answer for it.
    EXPECT_FALSE(boxes.keywordMailboxWithIdentifier("CVProject://A"));
}

// The count manager asks for every mailbox by address: the map is handed out without a copy, a
// change makes a new one (the snapshot held stays as it was), and the address index follows it.
TEST_F(KeywordMailboxTest, TheMapIsASharedSnapshotAndItsIndexFollowsEachChange) {
    km.setKeywords({kw("A", 17), kw("B", 17)});
    // Holds on to the first map so that the checks after the change can tell a new map from one
    // altered in place.
    const auto held = boxes.keywordMailboxes();
    ASSERT_TRUE(held);
    EXPECT_EQ(boxes.keywordMailboxes().get(), held.get());

    km.setKeywords({kw("A", 17), kw("C", 17)});
    EXPECT_TRUE(boxes.updateKeywordSmartMailboxes());
    // The old snapshot still has A and B after the update to A and C, so a reader that goes
    // through it is not disturbed.
    EXPECT_EQ(held->size(), 2u);
    EXPECT_TRUE(held->count("B"));
    EXPECT_NE(boxes.keywordMailboxes().get(), held.get());
    // A's mailbox was carried over, so the look-up in the new map finds the very object the old
    // map holds.
    EXPECT_EQ(boxes.keywordMailboxWithIdentifier("CVKeyword://A"), held->at("A"));
    EXPECT_FALSE(boxes.keywordMailboxWithIdentifier("CVKeyword://B"));
    EXPECT_EQ(boxes.keywordMailboxWithIdentifier("CVKeyword://C"), boxes.keywordMailboxes()->at("C"));

    boxes.addKeywordSmartMailboxForKeyword("D");
    EXPECT_EQ(boxes.keywordMailboxWithIdentifier("CVKeyword://D"), boxes.keywordMailboxes()->at("D"));
    // Replacing the whole map must replace the address index too: A is no longer found, though its
    // mailbox was there a moment ago, and E is.
    boxes.setKeywordMailboxes(CVMailboxMap{{"E", boxes.smartMailboxForKeyword("E")}});
    EXPECT_FALSE(boxes.keywordMailboxWithIdentifier("CVKeyword://A"));
    EXPECT_EQ(boxes.keywordMailboxWithIdentifier("CVKeyword://E"), boxes.keywordMailboxes()->at("E"));
    EXPECT_EQ(boxes.keywordMailboxForKeyword("E"), boxes.keywordMailboxes()->at("E"));
    // Drops the hand-made map, so that the next request builds one from the keywords again.
    boxes.setKeywordMailboxes(std::nullopt);
}

// Stored information is filed by address. The first build keeps what belongs to a current keyword
// and removes the rest under the keyword prefix, without touching other kinds.
TEST_F(KeywordMailboxTest, FirstBuildDropsStoredInformationOfOtherKeywordMailboxesOnly) {
    km.setKeywords({kw("A", 17)});
    for (const char* address : {"CVKeyword://A", "CVKeyword://Old", "CVProject://Old"}) {
        auto box = mail::MFMailbox::make();
        // All three get the same type, even the one with a project address, so the result depends
        // on the address alone.
        CVMailboxCalls::setCorvaneMailboxType(box, 1);
        CVMailboxCalls::setCorvaneMailboxUrlString(box, address);
        objc::send(box, "setCorvaneUserInfo:", ns::Dictionary{{"count", 1}});
    }
    // Called for its effect only: reading the map for the first time builds it, and the build does
    // the clean-up.
    boxes.keywordMailboxes();
    auto info = MFMailbox_CV::mailboxInfo();
    EXPECT_TRUE(info.count("CVKeyword://A"));
    EXPECT_FALSE(info.count("CVKeyword://Old"));
    EXPECT_TRUE(info.count("CVProject://Old"));
    // The prefix "CV" matches both the keyword and the project addresses, so the entries made
    // above do not stay for later tests.
    CVMailboxCalls::removeMailboxUserInfoForMailboxesWithURLPrefix("CV", {});
}

// The project counterpart of the keyword fixture. It replaces the shared manager's project list,
// so each test sets the titles it needs.
class ProjectMailboxTest : public MailboxTest {
protected:
    void SetUp() override {
        MailboxTest::SetUp();
        ASSERT_TRUE(pm.waitForInitialization());
        pm.setSuspendFileWrites(true);
        set("showProjectMailboxes", true);
    }
    // Replaces the whole list, so a title that is left out counts as removed. Each project is a
    // dictionary with only a title.
    void setProjects(std::initializer_list<const char*> titles) {
        ns::Array list;
        for (const char* t : titles) list.push_back(ns::Dictionary{{"title", t}});
        pm.setAllProjects(list);
    }
    ProjectManager& pm = ProjectManager::sharedInstance();
    ProjectMailboxes& boxes = ProjectMailboxes::shared();
};

// Beta becomes Gamma in the list, which the map sees as one title dropped and one added; the other
// two keep their mailbox objects. A title listed twice still gives one mailbox, so the last update
// reports no change.
TEST_F(ProjectMailboxTest, RenamingKeepsTheOtherMailboxesAndDuplicatesChangeNothing) {
    setProjects({"Alpha", "Beta", "Q3/Budget plan"});
    // Copies the map, so the comparisons further down still have the mailboxes from before the
    // change.
    auto first = *boxes.projectMailboxes();
    // The slash and the space go into the address as they are, and the look-up has to take
    // everything after the prefix as the title.
    EXPECT_EQ(first.at("Q3/Budget plan")->URLString(), "CVProject://Q3/Budget plan");
    EXPECT_EQ(boxes.projectMailboxWithIdentifier("CVProject://Q3/Budget plan"), first.at("Q3/Budget plan"));
    setProjects({"Alpha", "Gamma", "Q3/Budget plan"});
    EXPECT_TRUE(boxes.updateProjectSmartMailboxes());
    auto second = *boxes.projectMailboxes();
    EXPECT_EQ(second.at("Alpha"), first.at("Alpha"));
    EXPECT_EQ(second.at("Q3/Budget plan"), first.at("Q3/Budget plan"));
    EXPECT_FALSE(second.count("Beta"));
    EXPECT_NE(second.at("Gamma"), nullptr);
    setProjects({"Alpha", "Gamma", "Q3/Budget plan", "Alpha"});
    EXPECT_FALSE(boxes.updateProjectSmartMailboxes());
}

// The setting removes the mailboxes of single projects, but the one for all preferred projects is
// still answered by its address.
TEST_F(ProjectMailboxTest, SettingOffLeavesOnlyTheAllProjectsMailbox) {
    setProjects({"Alpha"});
    set("showProjectMailboxes", false);
    EXPECT_FALSE(boxes.projectMailboxes());
    EXPECT_TRUE(boxes.projectMailboxUids().empty());
    EXPECT_FALSE(boxes.updateProjectSmartMailboxes());
    EXPECT_FALSE(boxes.projectMailboxWithIdentifier("CVProject://Alpha"));
    auto all = boxes.projectMailboxWithIdentifier("CVProject://Preferred Projects");
    ASSERT_TRUE(all);
    EXPECT_EQ(all, boxes.smartMailboxForPreferredProjects());
    EXPECT_EQ(all->displayName(), "Preferred Projects");
}

TEST_F(ProjectMailboxTest, EachKindHasItsShapeAndCriteria) {
    struct Case {
        const char* kind;
        mail::MailboxRef box;
        std::string name, address;
        uint64_t attributes;
        int64_t tagType;
        Leaf leaf;
    };
    auto& tickles = TickleDateManager::sharedInstance();
    auto& keywords = KeywordMailboxes::shared();
    // Title, address and leaf are separate values. "Past" gives the title "Past Due", the address
    // ending in "past" and the expression "PastDue"; "TODAY" keeps its spelling as the title while
    // its address and expression match those of "Today". Keyword and project mailboxes have
    // attributes 1, follow-up ones 0.
    const Case cases[] = {
        {"keyword",
         keywords.smartMailboxForKeyword("Work"),
         "Work",
         "CVKeyword://Work",
         1,
         1,
         {"Corvane KeyWord", 3, "Work"}},
        {"project",
         boxes.smartMailBoxForProject("Alpha"),
         "Alpha",
         "CVProject://Alpha",
         1,
         3,
         {"Corvane Project", 3, "Alpha"}},
        {"all projects",
         boxes.smartMailboxForPreferredProjects(),
         "Preferred Projects",
         "CVProject://Preferred Projects",
         1,
         3,
         {"Corvane Project", 6, "Preferred"}},
        {"today",
         tickles.smartMailBoxForTickleDate("Today"),
         "Today",
         "CVTickle://today",
         0,
         5,
         {"Corvane Due Date", 3, "Today"}},
        {"past",
         tickles.smartMailBoxForTickleDate("Past"),
         "Past Due",
         "CVTickle://past",
         0,
         5,
         {"Corvane Due Date", 3, "PastDue"}},
        {"upcoming",
         tickles.smartMailBoxForTickleDate("Upcoming"),
         "Upcoming",
         "CVTickle://upcoming",
         0,
         5,
         {"Corvane Due Date", 3, "Upcoming"}},
        {"future",
         tickles.smartMailBoxForTickleDate("Future"),
         "Future",
         "CVTickle://future",
         0,
         5,
         {"Corvane Due Date", 3, "Future"}},
        {"upper case",
         tickles.smartMailBoxForTickleDate("TODAY"),
         "TODAY",
         "CVTickle://today",
         0,
         5,
         {"Corvane Due Date", 3, "Today"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.kind);
        ASSERT_TRUE(c.box);
        EXPECT_EQ(c.box->displayName(), c.name);
        EXPECT_EQ(c.box->URLString(), c.address);
        EXPECT_EQ(c.box->attributes(), c.attributes);
        EXPECT_EQ(CVMailboxCalls::corvaneMailboxType(c.box), c.tagType);
        EXPECT_TRUE(c.box->allCriteriaMustBeSatisfied());
        // Holds for the 10.13.6 release that the base fixture emulates; on older releases the same
        // number is stored as the type, as the release test below shows.
        EXPECT_EQ(c.box->mailboxType(), 16);
        EXPECT_EQ(c.box->uuid().size(), 36u);
        expectStandardCriteria(c.box, c.leaf);
    }
    // A label that is not known, the empty one included, gives no mailbox, so callers have to
    // expect null.
    EXPECT_FALSE(tickles.smartMailBoxForTickleDate("Someday"));
    EXPECT_FALSE(tickles.smartMailBoxForTickleDate(""));
}

TEST_F(MailboxTest, TagAddressGivesWayToTheHostsWhileTheLibraryStoreStarts) {
    auto box = KeywordMailboxes::shared().smartMailboxForKeyword("Work");
    // While this flag is set on the thread, the mailbox answers with the address made from its
    // uuid; the tag address is only hidden and returns when the flag is cleared. Left set, the
    // flag would change the addresses seen by later tests on this thread.
    CVThread::setCorvaneThreadFlag("CVInitLibraryStore", true);
    EXPECT_EQ(box->URLString(), "smartmailbox://" + box->uuid());
    CVThread::setCorvaneThreadFlag("CVInitLibraryStore", false);
    EXPECT_EQ(box->URLString(), "CVKeyword://Work");
    // Without a stored address, a tag mailbox's address comes from its type and name.
    auto plain = mail::MFMailbox::make();
    plain->setMailboxName("Home");
    // Type 3 is the project type in the table above, so the address made from the name "Home"
    // starts with the project prefix.
    CVMailboxCalls::setCorvaneMailboxType(plain, 3);
    EXPECT_EQ(plain->URLString(), "CVProject://Home");
    plain->setMailboxName("Renamed");
    EXPECT_EQ(plain->URLString(), "CVProject://Home");  // stored on first use
}

// The mailbox for awaited replies has two forms: a standard one that searches for a keyword, and
// one that refers to a smart mailbox of the user's. The second is used only if the setting names a
// mailbox that exists.
TEST_F(MailboxTest, AwaitingMailboxForms) {
    auto& tickles = TickleDateManager::sharedInstance();
    auto expectStandard = [](const mail::MailboxRef& box, const std::string& keyword) {
        ASSERT_TRUE(box);
        EXPECT_EQ(box->displayName(), "Awaiting Reply");
        EXPECT_EQ(box->URLString(), "CVTickle://awaitingreplies");
        EXPECT_EQ(box->attributes(), 0u);
        auto c = box->criteria();
        // This list is flat: four criteria side by side, with the keyword leaf last, unlike the
        // other kinds that wrap their leaf in a compound.
        ASSERT_EQ(c.size(), 4u);
        EXPECT_EQ(c[0]->criterionIdentifier(), "NotInJunkMailbox");
        EXPECT_EQ(c[1]->criterionIdentifier(), "NotInTrashMailbox");
        EXPECT_EQ(c[2]->criterionType(), 32);
        EXPECT_EQ(c[2]->specialMailboxTypeCode(), 3);
        EXPECT_EQ(c[3]->criterionIdentifier(), "Corvane KeyWord");
        EXPECT_EQ(c[3]->qualifier(), 3);
        EXPECT_EQ(c[3]->expression(), keyword);
    };
    set("awaitingKeyword", "");  // unset
    expectStandard(tickles.smartMailBoxForTickleDate("awaiting"), "@Waiting");
    set("awaitingKeyword", "Reply Due");
    expectStandard(tickles.smartMailBoxForAwaitingReplies(), "Reply Due");
    // Each call makes a new mailbox, so changed settings take effect at once; code that needs a
    // lasting object has to take it from the follow-up map.
    EXPECT_NE(tickles.smartMailBoxForAwaitingReplies(), tickles.smartMailBoxForAwaitingReplies());

    auto mine = mail::MFMailbox::make();
    mine->setMailboxName("Waiting For");
    mine->setMailboxType(16);
    mine->setUuid("UUID-1");
    // The unnamed mailbox comes first, so the search by name has to pass over an entry that does
    // not match before it finds the right one.
    mail::MailboxesController::shared()->setSmartMailboxes({mail::MFMailbox::make(), mine});
    set("useCustomAwaitingMailbox", "No Such Mailbox");
    expectStandard(tickles.smartMailBoxForAwaitingReplies(), "Reply Due");
    set("useCustomAwaitingMailbox", "Waiting For");
    auto custom = tickles.smartMailBoxForAwaitingReplies();
    auto c = custom->criteria();
    ASSERT_EQ(c.size(), 1u);
    EXPECT_EQ(c[0]->criterionIdentifier(), mail::MFMessageCriterion::stringForCriterionType(24));
    EXPECT_EQ(c[0]->qualifier(), 0);
    EXPECT_EQ(c[0]->expression(), "smartmailbox://UUID-1");
    // The controller is shared by all tests, so its list is emptied again.
    mail::MailboxesController::shared()->setSmartMailboxes({});
}

// The map has four fixed labels and a fifth, "Awaiting", that comes and goes with its setting. The
// change shows after updateTickleMailboxes(), which answers true only if the set of labels
// changed.
TEST_F(MailboxTest, TickleMapFollowsTheAwaitingSetting) {
    auto& tickles = TickleDateManager::sharedInstance();
    set("showAwaitingMailbox", false);
    auto four = tickles.tickleMailboxes();
    EXPECT_EQ(four.size(), 4u);
    EXPECT_EQ(tickles.tickleMailboxWithIdentifier("CVTickle://past"), four.at("Past"));
    EXPECT_FALSE(tickles.tickleMailboxWithIdentifier("CVTickle://awaitingreplies"));
    EXPECT_FALSE(tickles.updateTickleMailboxes());
    set("showAwaitingMailbox", true);
    EXPECT_EQ(tickles.tickleLabels().back(), "Awaiting");
    EXPECT_TRUE(tickles.updateTickleMailboxes());
    auto five = tickles.tickleMailboxes();
    ASSERT_EQ(five.size(), 5u);
    // The four mailboxes must be the same objects as before; only the awaiting one is new.
    for (const char* label : {"Today", "Past", "Upcoming", "Future"}) EXPECT_EQ(five.at(label), four.at(label));
    EXPECT_EQ(tickles.tickleMailboxWithIdentifier("CVTickle://awaitingreplies"), five.at("Awaiting"));
    set("showAwaitingMailbox", false);
    EXPECT_TRUE(tickles.updateTickleMailboxes());
    EXPECT_EQ(tickles.tickleMailboxUids().size(), 4u);
    // Setting the map to its own content must leave the mailboxes as they are and not build new
    // ones.
    tickles.setTickleMailboxes(tickles.tickleMailboxes());
    EXPECT_EQ(tickles.tickleMailboxes().at("Today"), four.at("Today"));
}

// Which properties a mailbox gets depends on the release: the number 16 moves from type to
// mailboxType with 10.12.6, the uuid is absent on 10.8.5, and the isSmartMailbox value is no
// longer there on 10.13.6.
TEST_F(MailboxTest, ShapeFollowsTheOSRelease) {
    struct Case {
        const char* os;
        int64_t type, mailboxType;
        bool hasUuid;
        ns::Value isSmart, specialMailboxValue;
    };
    const Case cases[] = {
        {"10.8.5", 16, 0, false, true, 3},
        {"10.11.6", 16, 0, true, true, ns::Value()},
        {"10.12.6", 0, 16, true, true, ns::Value()},
        {"10.13.6", 0, 16, true, ns::Value(), ns::Value()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.os);
        // Comes before the mailbox is made: it writes the new release and forgets the cached
        // version, and the shape is settled when the mailbox is created.
        emulateOS(c.os);
        auto box = TickleDateManager::sharedInstance().smartMailBoxForTickleDate("Today");
        ASSERT_TRUE(box);
        EXPECT_EQ(box->type(), c.type);
        EXPECT_EQ(box->mailboxType(), c.mailboxType);
        EXPECT_EQ(!box->uuid().empty(), c.hasUuid);
        EXPECT_EQ(box->valueForKey("isSmartMailbox"), c.isSmart);
        auto sent = TickleDateManager::sharedInstance().smartMailBoxForAwaitingReplies()->criteria().at(2);
        // The code reads as 3 on every release of the table, while the value under the key below
        // is set on 10.8.5 only; the two checks keep both ways of storing it apart.
        EXPECT_EQ(sent->specialMailboxTypeCode(), 3);
        EXPECT_EQ(sent->valueForKey("_specialMailboxType"), c.specialMailboxValue);
    }
}

// The initializer registers the environment before main runs, so the process home is in place
// ahead of the first test. GoogleTest takes ownership of the object, which must not be deleted
// here.
const auto* const processHome = ::testing::AddGlobalTestEnvironment(new mailboxtest::ProcessHome);

}  // namespace
