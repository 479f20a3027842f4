// The tag record: parsing, setters and their saves, copies, identity and Gmail registration.
#include <atomic>
#include <functional>
#include <thread>

#include "Fakes.h"
#include "platform/foundation/PropertyList.h"
#include "platform/foundation/Thread.h"
#include "src/foundation/settings/CVBuildInfo.h"
#include "src/foundation/settings/CVColorUtilities.h"
#include "src/tagdata/CVTagJSON.h"
#include "src/tagdata/CVTraceSettings.h"

using namespace cvtest;
using Strings = std::vector<std::string>;

namespace {
// The three save bits as one value. Tests compare `internalFlags()` after masking it, because the
// same word also carries other bits, such as the trace and suppress-save flags.
const int64_t kAllDestinations =
    kCVInternalFlag_saveToDatabase | kCVInternalFlag_saveToFile | kCVInternalFlag_saveToServer;
// What changes such as a new library id, Gmail id, to-do or event are expected to ask for:
// database and file, with the server bit left off.
const int64_t kLocalDestinations = kCVInternalFlag_saveToDatabase | kCVInternalFlag_saveToFile;
// Used as the mask in `internalFlags() & kDestinations`, while the two constants above stand for
// expected results.
const int64_t kDestinations = kAllDestinations;
}  // namespace

// Parsing is put off until a getter needs it: a record made from a filled dictionary starts
// unparsed, while one with no tags counts as parsed from the start.
TEST_F(RecordTest, ParsingNormalisesTheStoredDictionary) {
    auto empty = record();
    EXPECT_TRUE(empty->parsed());
    EXPECT_FALSE(empty->keywords().has_value());
    EXPECT_EQ(empty->count(), 0u);

    // Worked through: "A" repeats "a" when case is ignored and "" is dropped, leaving {a, b}; a
    // list of projects yields its first entry; the reply state 2 is not taken from the dictionary
    // and reads as 0.
    auto r = record({{kCVKeywordDataKey, strings({"a", "A", "", "b"})},
                     {kCVProjectDataKey, strings({"First", "Second"})},
                     {kCVReplyStateDataKey, 2}});
    // Has to come before the first getter, since `keywords()` on the next line triggers the parse.
    EXPECT_FALSE(r->parsed());
    EXPECT_EQ(r->keywords(), (Strings{"a", "b"}));
    EXPECT_TRUE(r->parsed());
    EXPECT_FALSE(r->tags().has_value());
    EXPECT_EQ(r->project(), "First");
    EXPECT_EQ(r->replyState(), 0);
    // Tidying the keyword list during a parse stays in memory; without a Gmail id it asks for no
    // save.
    EXPECT_EQ(saves->count(), 0u);
}

TEST_F(RecordTest, ParsedPriorityDueDateAndColour) {
    struct Case {
        ns::Value priority;
        bool present;
    };
    // Of these, 0, 6 and -1 are rejected as out of range, and 3 is accepted both as a number and
    // as text. The accepted value keeps its form: "3" comes back as text, not as the number 3.
    for (const Case& c : {Case{0, false}, Case{6, false}, Case{-1, false}, Case{3, true}, Case{"3", true}}) {
        auto r = record({{kCVPriorityDataKey, c.priority}});
        EXPECT_EQ(!r->importance().isNull(), c.present) << c.priority.description();
        if (c.present) {
            EXPECT_EQ(r->importance(), c.priority);
        }
    }
    // 09:30 at offset -0400 is 13:30 UTC on the same day, which is 1457962200 seconds since 1970.
    auto dated = record({{kCVTickleDateDataKey, "@2016-03-14 09:30:00 -0400@"}});
    ASSERT_TRUE(dated->tickleDate());
    EXPECT_DOUBLE_EQ(dated->tickleDate()->toUnix(), 1457962200.0);
    // Without the surrounding @ signs and a time the text gives no date at all, rather than
    // midnight of that day.
    EXPECT_FALSE(record({{kCVTickleDateDataKey, "2016-03-14"}})->tickleDate());
    // The @ signs alone are not enough: a 12-hour time with AM is refused as well.
    EXPECT_FALSE(record({{kCVTickleDateDataKey, "@2016-03-14 9:30:00 AM -0400@"}})->tickleDate());

    // Goes from text to colour and back. 127 out of 255 has no short decimal form, so this also
    // checks that the conversion does not drift by one.
    auto coloured = record({{kCVColorDataKey, "255 127 0 100"}});
    ASSERT_TRUE(coloured->color());
    EXPECT_EQ(RGBAstringRepresentation(*coloured->color()), "255 127 0 100");
}

TEST_F(RecordTest, GmailSystemLabelsAreDroppedOnlyWithAGmailID) {
    // The doubled backslash is C++ escaping; the label itself starts with a single one.
    ns::Dictionary tags{{kCVKeywordDataKey, strings({"Work", "\\Inbox"})}};
    auto plain = record(tags);
    EXPECT_EQ(plain->keywords(), (Strings{"Work", "\\Inbox"}));
    EXPECT_EQ(saves->count(), 0u);

    // The second and third arguments are the library id and the Gmail id. With a non-zero Gmail id
    // the same dictionary loses its system label.
    auto gmail = record(tags, 12, 99);
    EXPECT_EQ(gmail->keywords(), (Strings{"Work"}));
    // Here a getter causes a save: dropping the label made the list differ from what is stored.
    // Code that reads keywords from a Gmail record must expect this.
    ASSERT_EQ(saves->count(), 1u);
    // The cleaned list goes to the database and file but is not sent to the server.
    EXPECT_EQ(gmail->internalFlags() & kDestinations, kLocalDestinations);
}

// `keywordsWithoutParse()` is a second route to the same answer, so any change to how parsing
// cleans keywords has to be matched there.
TEST_F(RecordTest, KeywordsReadWithoutParsingAreTheParsedKeywords) {
    // Inputs where two implementations could easily part ways: repeats, case folding outside
    // ASCII, a number among the texts, plain text in place of a list, lists that are or become
    // empty, and no keywords at all.
    const std::vector<ns::Dictionary> cases{
        {{kCVKeywordDataKey, strings({"a", "A", "", "b", "a"})}},
        {{kCVKeywordDataKey, strings({"Straße", "STRASSE", "Äpfel", "äpfel"})}},
        {{kCVKeywordDataKey, ns::Value(ns::Array{ns::Value("x"), ns::Value(int64_t{7})})}},
        {{kCVKeywordDataKey, "single text"}},
        {{kCVKeywordDataKey, ns::Value(ns::Array{})}},
        {{kCVKeywordDataKey, strings({"", ""})}},
        {{kCVProjectDataKey, "no keywords"}},
        {}};
    // Two records are built from each dictionary because calling `keywords()` on one parses it,
    // which would spoil the check that the other is left unparsed.
    for (const ns::Dictionary& tags : cases) {
        auto read = record(tags);
        auto parsed = record(tags);
        // Remembered rather than assumed false, since the record made from the empty dictionary is
        // already parsed.
        const bool wasParsed = read->parsed();
        EXPECT_EQ(read->keywordsWithoutParse(), parsed->keywords()) << ns::Value(tags).description();
        // The record is left as it was, to be parsed when something else is read.
        EXPECT_EQ(read->parsed(), wasParsed);
        // An ordinary read after the shortcut must still give the full result, so the shortcut may
        // not leave anything half done in the record.
        EXPECT_EQ(read->keywords(), parsed->keywords());
    }
    // A Gmail record's system labels come out in the parse, which asks for the cleaned list's save.
    ns::Dictionary labelled{{kCVKeywordDataKey, strings({"Work", "\\Inbox"})}};
    // The exception to leaving the record alone: with a Gmail id and a system label present, the
    // call does parse, so `parsed()` turns true and one save is requested.
    auto gmail = record(labelled, 12, 99);
    EXPECT_EQ(gmail->keywordsWithoutParse(), (Strings{"Work"}));
    EXPECT_TRUE(gmail->parsed());
    EXPECT_EQ(saves->count(), 1u);
}

// Each case prepares a fresh record, then performs an act that must leave the save count where it
// was.
TEST_F(RecordTest, SettersThatChangeNothingSaveNothing) {
    auto item = task("t1");
    struct Case {
        const char* name;
        std::function<void(CorvaneData&)> setup, act;
    };
    // Shared starting state for the cases that set a value the record already has.
    auto holding = [](CorvaneData& r) {
        r.setKeywords(Strings{"a", "b"});
        r.setProject("P");
        r.setTickleDate(ns::Date{100});
        r.setNotes("n");
        r.setColor("255 0 0");
    };
    // Less obvious entries: "A" counts as held when "a" is; the colour (1, 0, 0) equals the text
    // "255 0 0" once scaled; an unknown key is ignored; and a reply state of 3 does change the
    // record, yet requests no save by itself.
    std::vector<Case> cases = {
        {"same keywords", holding,
         [](CorvaneData& r) {
             r.setKeywords(Strings{"a", "b"});
         }},
        {"empty keywords on none", [](CorvaneData&) {}, [](CorvaneData& r) { r.setKeywords(Strings{}); }},
        {"keyword repeated in other case", holding, [](CorvaneData& r) { r.addKeywords({"A"}); }},
        {"same project", holding, [](CorvaneData& r) { r.setProject("P"); }},
        {"no project on none", [](CorvaneData&) {}, [](CorvaneData& r) { r.setProject(ns::Value()); }},
        {"no priority on none", [](CorvaneData&) {}, [](CorvaneData& r) { r.setImportance(ns::Value()); }},
        {"same date", holding, [](CorvaneData& r) { r.setTickleDate(ns::Date{100}); }},
        {"same note", holding, [](CorvaneData& r) { r.setNotes("n"); }},
        {"flag off on none", [](CorvaneData&) {}, [](CorvaneData& r) { r.setNotesAsSubjectFlag(false); }},
        {"equal colour", holding, [](CorvaneData& r) { r.setColor(ns::Color::calibratedRGB(1, 0, 0)); }},
        {"no colour on none", [](CorvaneData&) {}, [](CorvaneData& r) { r.setColor(std::optional<ns::Color>()); }},
        {"same item list", [&](CorvaneData& r) { r.setTasks(CVCalendarItemList{item}); },
         [&](CorvaneData& r) { r.setTasks(CVCalendarItemList{item}); }},
        {"item already held", [&](CorvaneData& r) { r.setTasks(CVCalendarItemList{item}); },
         [&](CorvaneData& r) { r.addTasks({item}); }},
        {"unknown key", holding, [](CorvaneData& r) { r.setTagData("x", "corvaneSomethingElse"); }},
        {"reply state", holding, [](CorvaneData& r) { r.setReplyState(3); }},
        {"same Gmail id", [](CorvaneData& r) { r.setGmailMsgID(7); }, [](CorvaneData& r) { r.setGmailMsgID(7); }},
    };
    for (const auto& c : cases) {
        auto r = record();
        c.setup(*r);
        // Taken after the setup, whose own setters do request saves.
        size_t before = saves->count();
        c.act(*r);
        EXPECT_EQ(saves->count(), before) << c.name;
    }
}

// The counterpart of the test above: each act must add exactly one save request and set the right
// destination bits, whichever setter it goes through.
TEST_F(RecordTest, EachSaveReasonSetsItsDestinations) {
    struct Case {
        const char* name;
        std::function<void(CorvaneData&)> act;
        int64_t flags;
    };
    // Not every setter skips an equal value. Setting priority 2 over 2, or Gmail id 0 over 0,
    // still requests a save, unlike equal keywords, projects, dates or notes.
    std::vector<Case> cases = {
        {"keyword order",
         [](CorvaneData& r) {
             // The same two keywords in another order count as a change, so keyword lists are
             // compared as sequences.
             r.setKeywords(Strings{"b", "a"});
         },
         kAllDestinations},
        {"keyword case",
         [](CorvaneData& r) {
             // A change of case alone is saved too, although case is ignored when repeats are
             // dropped.
             r.setKeywords(Strings{"a", "B"});
         },
         kAllDestinations},
        {"remove keyword", [](CorvaneData& r) { r.removeKeywords({"A"}); }, kAllDestinations},
        {"project",
         [](CorvaneData& r) {
             r.setProject(strings({"Q", "R"}));
         },
         kAllDestinations},
        {"same priority again", [](CorvaneData& r) { r.setImportance(2); }, kAllDestinations},
        {"date", [](CorvaneData& r) { r.setTickleDate(ns::Date{5}); }, kAllDestinations},
        {"note", [](CorvaneData& r) { r.setNotes("other"); }, kAllDestinations},
        {"note as subject", [](CorvaneData& r) { r.setNotesAsSubjectFlag(true); }, kAllDestinations},
        {"colour", [](CorvaneData& r) { r.setColor("0 0 255"); }, kAllDestinations},
        {"save locally", [](CorvaneData& r) { r.saveLocally(); }, kAllDestinations},
        {"library id", [](CorvaneData& r) { r.setLibraryID(13); }, kLocalDestinations},
        {"Gmail id 0 on 0", [](CorvaneData& r) { r.setGmailMsgID(0); }, kLocalDestinations},
        {"tag id", [](CorvaneData& r) { r.setCorvaneIDFromHeaderData(ns::Data{'h'}); }, kLocalDestinations},
        {"to-dos", [](CorvaneData& r) { r.setTasks(CVCalendarItemList{task("x")}); }, kLocalDestinations},
        {"events", [](CorvaneData& r) { r.addEvents({event("y")}); }, kLocalDestinations},
        {"calendar item", [](CorvaneData& r) { r.saveLocallyForReason("CalendarItem"); }, kLocalDestinations},
    };
    for (const auto& c : cases) {
        auto r = record({{kCVKeywordDataKey, strings({"a", "b"})}, {kCVPriorityDataKey, 2}, {kCVNoteDataKey, "n"}});
        // Parsed up front so that the baseline count is taken on a settled record and the one
        // extra request belongs to the act.
        r->parseDataIfNecessary();
        size_t before = saves->count();
        c.act(*r);
        EXPECT_EQ(saves->count(), before + 1) << c.name;
        EXPECT_EQ(r->internalFlags() & kDestinations, c.flags) << c.name;
        // Besides the destination bits, a save request queues the record, marks it for
        // notification and stamps its modification time.
        EXPECT_TRUE(r->queuedForSave()) << c.name;
        EXPECT_TRUE(r->needsNotification()) << c.name;
        EXPECT_TRUE(r->lastModifedTimeStamp().has_value()) << c.name;
    }
}

TEST_F(RecordTest, ClearAllTagsMakesExactlyOneSaveRequest) {
    auto r = record();
    r->setKeywords(Strings{"k"});
    r->setProject("p");
    r->setImportance(4);
    r->setTickleDate(ns::Date{1});
    r->setNotes("n");
    r->setColor("1 2 3");
    r->setReplyState(2);
    r->setTasks(CVCalendarItemList{task("t")});
    // The setters above have already set destination bits. Clearing them means that the bits
    // checked below can come only from `clearAllTags()`.
    r->removeInternalFlag(kDestinations);
    size_t before = saves->count();

    r->clearAllTags();
    EXPECT_EQ(saves->count(), before + 1);
    // The mask includes the suppress bit, so the check also fails if clearing were to leave saving
    // switched off afterwards.
    EXPECT_EQ(r->internalFlags() & (kDestinations | kCVInternalFlag_suppressSave), kAllDestinations);
    EXPECT_FALSE(r->hasTagDataIncludingColorData(true));
    EXPECT_EQ(r->replyState(), 0);
    EXPECT_EQ(r->jsonRepresentationForSaveFormat(0), "{}");
}

TEST_F(RecordTest, RecordsThatMustNotSaveAreNeverQueued) {
    // A library id of 0 means there is no message to save under, so setters change the record
    // without queuing it.
    auto unsaved = record({}, 0);
    unsaved->setKeywords(Strings{"x"});
    unsaved->setNotes("n");
    EXPECT_EQ(saves->count(), 0u);
    EXPECT_TRUE(unsaved->lastModifedTimeStamp().has_value());  // stamped all the same

    auto source = record({{kCVKeywordDataKey, strings({"k"})}}, 12, 40);
    source->setEvents(CVCalendarItemList{event("e1", "Meeting")});
    // A temporary copy gives up both ids, does not observe changes and starts with the suppress
    // bit set, so it can be edited freely without touching the stored message.
    auto copy = source->temporaryCopy();
    EXPECT_EQ(copy->libraryID(), 0u);
    EXPECT_EQ(copy->gmailMsgID(), 0u);
    EXPECT_FALSE(copy->observeChanges());
    EXPECT_EQ(copy->internalFlags() & (kDestinations | kCVInternalFlag_suppressSave), kCVInternalFlag_suppressSave);
    ASSERT_TRUE(copy->events());
    ASSERT_EQ(copy->events()->size(), 1u);
    // The event must be a separate object with equal contents; if it were shared, editing the
    // copy's event would alter the source's.
    EXPECT_NE(copy->events()->front(), source->events()->front());
    EXPECT_EQ(copy->events()->front()->corvaneDictionaryRepresentation(),
              source->events()->front()->corvaneDictionaryRepresentation());

    size_t before = saves->count();
    copy->setKeywords(Strings{"changed"});
    copy->clearAllTags();
    copy->setLibraryID(77);  // even with an id the copy stays silent
    copy->setNotes("more");
    EXPECT_EQ(saves->count(), before);
    // Suppression holds for each destination on its own, not just for the queue.
    for (int destination = 0; destination < 3; ++destination) EXPECT_FALSE(copy->shouldSaveToDestination(destination));
}

// Unlike `temporaryCopy()`, `copy()` stands for the same message: it keeps ids, flags, observing
// and the modification time.
TEST_F(RecordTest, FullCopyKeepsIdentityFlagsAndItems) {
    auto source = record({{kCVNoteDataKey, "n"}}, 12, 40);
    source->setResident(true);
    source->setTasks(CVCalendarItemList{task("t1")});
    source->setInCorvaneDatabase(true);
    auto copy = source->copy();
    EXPECT_EQ(copy->libraryID(), 12u);
    EXPECT_EQ(copy->gmailMsgID(), 40u);
    EXPECT_TRUE(copy->isResident());
    EXPECT_TRUE(copy->isInCorvaneDatabase());
    EXPECT_TRUE(copy->observeChanges());
    // Compares pointers: a full copy shares its calendar items with the source instead of
    // duplicating them.
    EXPECT_EQ(copy->tasks()->front(), source->tasks()->front());
    EXPECT_EQ(copy->lastModifedTimeStamp(), source->lastModifedTimeStamp());
    // The Gmail map goes from a Gmail id to a set of library ids. Source and copy both register 12
    // under 40, and the set holds it once.
    EXPECT_EQ(store->gmailMap[40], (std::set<uint64_t>{12}));
}

// A copy is made from the values, not from a dictionary read again; it must read as that would:
// the same forms, the colour through its colour text, values no reader shows left behind.
TEST_F(RecordTest, FullCopyReadsLikeItsSourceInEveryForm) {
    // Chosen so that each value has an awkward form: a repeated keyword, two projects, a priority
    // given as text and a note that is present but empty.
    auto source = record({{kCVKeywordDataKey, strings({"k", "K", "l"})},
                          {kCVProjectDataKey, strings({"First", "Second"})},
                          {kCVPriorityDataKey, "4"},
                          {kCVTickleDateDataKey, "@2016-03-14 09:30:00 -0400@"},
                          {kCVNoteDataKey, ""},
                          {kCVNoteAsSubjectDataKey, true},
                          {kCVColorDataKey, "255 127 0 100"}});
    source->setEvents(CVCalendarItemList{event("e1", "Meeting")});
    source->setReplyState(3);
    auto copy = source->copy();
    EXPECT_TRUE(copy->parsed());
    EXPECT_EQ(copy->dictionaryRepresentation().count(kCVReplyStateDataKey), 0u);  // a plain field, not copied
    EXPECT_EQ(copy->replyState(), 0);
    // The expected dictionary is the source's with the reply state taken out, as the copy starts
    // again from 0.
    auto withoutReply = source->dictionaryRepresentation();
    withoutReply.erase(kCVReplyStateDataKey);
    EXPECT_EQ(copy->dictionaryRepresentation(), withoutReply);
    EXPECT_EQ(copy->keywords(), (Strings{"k", "l"}));
    // An empty note must survive as an empty text and not turn into no note.
    EXPECT_EQ(copy->notes(), "");
    EXPECT_EQ(copy->events()->front(), source->events()->front());

    // Values that no reader shows (an empty keyword list, a priority out of range) stay behind.
    auto odd = record();
    odd->setKeywords(Strings{});
    odd->setImportance(9);
    auto oddCopy = odd->copy();
    EXPECT_FALSE(oddCopy->keywords().has_value());
    EXPECT_TRUE(oddCopy->internalRepresentation().empty());

    // A Gmail record's copy drops system labels as reading them does.
    auto gmail = record({}, 12, 40);
    gmail->setKeywords(Strings{"\\Inbox", "kept"});
    EXPECT_EQ(gmail->copy()->keywords(), (Strings{"kept"}));
}

TEST_F(RecordTest, LibraryIDChanges) {
    host->known = {12, 30};
    auto r = record({{kCVNoteDataKey, "n"}});
    r->parseDataIfNecessary();
    // Switched off on purpose: giving the record a new library id is expected to turn observing
    // back on and to log that it was off.
    r->setObserveChanges(false);

    r->setLibraryID(30);
    EXPECT_TRUE(r->observeChanges());
    EXPECT_EQ(logLinesContaining("cvData was not observingChanges???").size(), 1u);
    ASSERT_EQ(saves->notified.size(), 1u);
    // The notification carries the new id behind an untyped shared pointer, so whoever receives it
    // has to cast back to exactly `uint64_t`.
    EXPECT_EQ(*std::static_pointer_cast<uint64_t>(saves->notified[0]), 30u);
    EXPECT_EQ(r->internalFlags() & kDestinations, kLocalDestinations);

    // Clearing the id lets the message that held the record under its old id drop it.
    size_t before = saves->count();
    r->setLibraryID(0);
    // The id reported is the old one, 30, because that is the key the record was held under.
    EXPECT_EQ(host->uncached, (std::vector<uint64_t>{30}));
    // With the id at 0 the record can no longer be queued, so the change itself adds no save.
    EXPECT_EQ(saves->count(), before);
}

TEST_F(RecordTest, GmailRegistrationFollowsTheCurrentID) {
    {
        // The inner scope matters: the record is destroyed at its end, and that produces the final
        // "remove 8:12".
        auto r = record({}, 12, 5);
        r->setGmailMsgID(6);
        r->setGmailMsgID(0);
        r->setGmailMsgID(8);
    }
    // An id change removes the old pairing before it sets the new one, and going to 0 only
    // removes. From 5 through 6, 0 and 8, no pairing is left behind at any step.
    EXPECT_EQ(store->calls, (Strings{"set 5:12", "remove 5:12", "set 6:12", "remove 6:12", "set 8:12", "remove 8:12"}));
    for (const auto& [gmail, ids] : store->gmailMap) EXPECT_TRUE(ids.empty()) << gmail;
}

TEST_F(RecordTest, SaveChangesWritesAndForgetsAGmailIDOfANonGmailMessage) {
    host->known = {12, 13};
    // Only message 13 counts as a Gmail message here, so the Gmail id 5 on message 12 is wrong and
    // should be dropped by the save.
    host->gmailIds = {13};
    auto plain = record({}, 12, 5);
    auto gmail = record({}, 13, 6);
    // Called with no change pending, to show that `_saveChanges()` depends on the record being
    // queued.
    plain->_saveChanges();
    EXPECT_TRUE(store->saved.empty());  // not queued: nothing happens

    for (auto& r : {plain, gmail}) {
        r->setNotes("n");
        r->_saveChanges();
        EXPECT_FALSE(r->queuedForSave());
    }
    EXPECT_EQ(store->saved, (std::vector<CorvaneData*>{plain.get(), gmail.get()}));
    // The save clears the id and its registration together; message 13 goes through the same steps
    // and keeps 6.
    EXPECT_EQ(plain->gmailMsgID(), 0u);
    EXPECT_TRUE(store->gmailMap[5].empty());
    EXPECT_EQ(gmail->gmailMsgID(), 6u);
}

// Replacing means that keys missing from the new dictionary are cleared, including calendar items
// and the reply state.
TEST_F(RecordTest, ReplacingTagsFromADictionary) {
    auto r = record();
    r->setKeywords(Strings{"k"});
    r->setImportance(3);
    r->setTickleDate(ns::Date{1});
    r->setNotes("n");
    r->setNotesAsSubjectFlag(true);
    r->setColor("1 2 3");
    r->setReplyState(2);
    r->setTasks(CVCalendarItemList{task("t")});
    r->setEvents(CVCalendarItemList{event("e")});

    r->setTagsDataFromDictionary({{kCVProjectDataKey, "Only"}});
    EXPECT_EQ(r->dictionaryRepresentation(), (ns::Dictionary{{kCVProjectDataKey, "Only"}}));
    EXPECT_EQ(r->replyState(), 0);

    // The project "Only" must go, being absent here. Unlike the dictionary a record is made from,
    // this one does set the reply state. The two plain dictionaries under the tasks key become two
    // items.
    r->setTagsDataFromDictionary(
        {{kCVTickleDateDataKey, "@2016-03-14 09:30:00 -0400@"},
         {kCVTasksDataKey, ns::Array{ns::Dictionary{{"uid", "a"}}, ns::Dictionary{{"uid", "b"}}}},
         {kCVColorDataKey, "0 0 255"},
         {kCVReplyStateDataKey, 1}});
    ASSERT_TRUE(r->tickleDate());
    EXPECT_DOUBLE_EQ(r->tickleDate()->toUnix(), 1457962200.0);
    ASSERT_TRUE(r->tasks());
    EXPECT_EQ(r->tasks()->size(), 2u);
    EXPECT_FALSE(r->project());
    EXPECT_EQ(r->replyState(), 1);
}

TEST_F(RecordTest, ReconcilingItemsByIdentifier) {
    auto r = record();
    r->setResident(true);
    auto a = task("a"), b = task("b"), c = task("c");
    r->setTasks(CVCalendarItemList{a, b, c});
    // Setting the list makes the record the owner of its items. An item refers back weakly, so the
    // two do not keep each other alive.
    EXPECT_EQ(a->owner.lock(), r);
    size_t before = saves->count();

    // The arguments are new objects with known identifiers. Matching is by identifier, so the held
    // `a` and `c` stay and other holders of those pointers remain valid, while `b` is told to
    // delete.
    r->updateTasks({task("a"), task("c")});  // b goes, a and c stay the same objects
    EXPECT_EQ(*r->tasks(), (CVCalendarItemList{a, c}));
    EXPECT_EQ(b->deletions, 1);
    EXPECT_EQ(saves->count(), before + 1);

    // Equal contents under equal identifiers are no change, so repeating the update costs no save.
    r->updateTasks({task("a"), task("c")});
    EXPECT_EQ(saves->count(), before + 1);

    // The new title is written into the held `a`, which is pushed once; only one save is added for
    // the whole update.
    r->updateTasks({task("a", "renamed"), task("c")});
    EXPECT_EQ(a->values["title"], ns::Value("renamed"));
    EXPECT_EQ(a->pushes, 1);
    EXPECT_EQ(saves->count(), before + 2);

    r->updateTasks({});
    ASSERT_TRUE(r->tasks());  // an emptied list stays, as an empty list
    EXPECT_TRUE(r->tasks()->empty());
}

TEST_F(RecordTest, MergingAndSettingOneKey) {
    auto r = record();
    r->setProject("Mine");
    // With `false`, the merge fills gaps: the project already set wins over "Theirs", while the
    // missing priority and keywords are taken.
    r->mergeTagsFromDictionary(
        {{kCVProjectDataKey, "Theirs"}, {kCVKeywordDataKey, strings({"x"})}, {kCVPriorityDataKey, 5}}, false);
    EXPECT_EQ(r->project(), "Mine");
    EXPECT_EQ(r->importance(), ns::Value(5));
    EXPECT_EQ(r->keywords(), (Strings{"x"}));

    // With `true`, single values follow the dictionary, so project and priority are cleared
    // because it has neither. Keywords are still joined, giving {x, y} and not just {y}.
    r->mergeTagsFromDictionary({{kCVKeywordDataKey, strings({"y"})}}, true);
    EXPECT_FALSE(r->project());
    EXPECT_TRUE(r->importance().isNull());
    EXPECT_EQ(r->keywords(), (Strings{"x", "y"}));

    // Events are nested: the outer key names the calendar data and the sub-key inside it the event
    // list.
    r->setTagData(ns::Dictionary{{kCVICalEventsSubKey, ns::Array{CVCalendarItemValue(event("e"))}}}, kCVICalDataKey);
    ASSERT_TRUE(r->events());
    EXPECT_EQ(r->events()->size(), 1u);
    r->setTagData(strings({"Work", "Home"}), kCVProjectDataKey);
    EXPECT_EQ(r->project(), "Work");
    r->setTagData(ns::Array{}, kCVProjectDataKey);  // an empty list of projects clears it
    EXPECT_FALSE(r->project());
}

TEST_F(RecordTest, GmailDuplicatesGetThisRecordsTags) {
    // Library ids 1 and 2 share Gmail id 77, which makes the two records duplicates of one
    // message.
    auto mine = record({}, 1, 77);
    auto other = record({{kCVKeywordDataKey, strings({"old"})}, {kCVNoteDataKey, "old note"}}, 2, 77);
    store->cache = {{1, mine}, {2, other}};
    mine->setKeywords(Strings{"new"});
    mine->setProject("P");
    mine->setReplyState(2);

    // The duplicate is overwritten, not merged: its keyword "old" and its note disappear, and the
    // reply state is carried over as well.
    auto found = mine->reconcileTagDataToGmailDuplicates();
    ASSERT_TRUE(found);
    EXPECT_EQ(found->size(), 2u);
    EXPECT_EQ(other->keywords(), (Strings{"new"}));
    EXPECT_EQ(other->project(), "P");
    EXPECT_FALSE(other->notes());
    EXPECT_EQ(other->replyState(), 2);
    // A Gmail id of 0 means none, so there is nothing to match and no result, as opposed to an
    // empty one.
    EXPECT_FALSE(record({}, 3, 0)->reconcileTagDataToGmailDuplicates());

    // Here the direction and the rule differ: the given records are merged into this one, which
    // keeps its own "a" and gains "new" once although both sources have it.
    auto merged = record({{kCVKeywordDataKey, strings({"a"})}});
    merged->reconcileTagDataFromArrayOfTagData({mine, other});
    EXPECT_EQ(merged->keywords(), (Strings{"a", "new"}));
    EXPECT_EQ(merged->replyState(), 2);
}

TEST_F(RecordTest, BookkeepingAndDescription) {
    auto r = record();
    EXPECT_FALSE(r->popUndoDictionary());
    EXPECT_EQ(r->undoCount(), 0u);
    // Undo dictionaries form a stack: looking at the top leaves it in place, popping removes it,
    // and popping an empty stack gives nothing.
    r->pushUndoDictionary({{kCVNoteDataKey, "1"}});
    r->pushUndoDictionary({{kCVNoteDataKey, "2"}});
    EXPECT_EQ(r->topUndoDictionary(), (ns::Dictionary{{kCVNoteDataKey, "2"}}));
    EXPECT_EQ(r->popUndoDictionary(), (ns::Dictionary{{kCVNoteDataKey, "2"}}));
    EXPECT_EQ(r->undoCount(), 1u);

    r->setFlag(kCVMsgFlag_isOutgoingMessage, true);
    EXPECT_TRUE(r->flag(kCVMsgFlag_isOutgoingMessage));
    r->setFlag(kCVMsgFlag_isOutgoingMessage, false);
    EXPECT_FALSE(r->flag(kCVMsgFlag_isOutgoingMessage));

    // The reply state is counted by `count()` but does not make the record tagged as far as
    // `hasTagData()` is concerned.
    r->setReplyState(1);
    EXPECT_EQ(r->count(), 1u);
    EXPECT_FALSE(r->hasTagData());

    std::string note(100, 'x');
    r->setNotes(note);
    std::string text = r->description();
    // A note of 100 characters is cut to 63 in the description. The text on both sides of the run
    // pins the length, so a longer or shorter cut would not match.
    EXPECT_NE(text.find("\n\tNotes: " + std::string(63, 'x') + " (notAsSubject)"), std::string::npos) << text;
    EXPECT_NE(text.find("\n\tReplyState: 1"), std::string::npos);
    EXPECT_EQ(text.find("LibraryID: 12 GmailMsgID: 0"), text.find("LibraryID"));

    r->set_internalFlags_(kAllDestinations);
    EXPECT_TRUE(r->shouldSaveToDestination(kCVSaveDestinationServer));
    // The destination bits are still set at this point; the suppress bit overrules them.
    r->addInternalFlag(kCVInternalFlag_suppressSave);
    EXPECT_FALSE(r->shouldSaveToDestination(kCVSaveDestinationDatabase));
}

TEST_F(RecordTest, TracingByFlagOrSetting) {
    auto r = record({}, 12, 99);
    EXPECT_FALSE(r->shouldTrace());
    CVDefaults::sharedDefaults().setVolatileDefault(ns::Array{5, 99}, "traceGmailIDs");
    EXPECT_TRUE(r->shouldTrace());
    // A null value removes the setting, so the next positive answer can come only from the
    // record's own trace flag.
    CVDefaults::sharedDefaults().setVolatileDefault(ns::Value(), "traceGmailIDs");
    r->addInternalFlag(kCVInternalFlag_trace);
    EXPECT_TRUE(r->shouldTrace());
    r->setNotes("traced");
    EXPECT_EQ(logLinesContaining("[CVTrace] Notes changed for").size(), 1u);
}

TEST_F(RecordTest, RecordFromAMessageFile) {
    store->file =
        CVMessageFileContents{"44", 9, std::string("tagid"), {{kCVNoteDataKey, "from file"}}, std::nullopt, ""};
    auto r = CorvaneData::fromEmlxFileAtPath("/x/44.emlx");
    EXPECT_EQ(r->libraryID(), 44u);
    EXPECT_EQ(r->gmailMsgID(), 9u);
    EXPECT_EQ(r->corvaneID(), "tagid");
    EXPECT_EQ(r->notes(), "from file");
    EXPECT_EQ(r->messageIDHeader(), "");

    // With no file contents to read, the library id comes from the digits that start the file
    // name: "123.partial.emlx" gives 123, and a name without a number gives 0.
    store->file.reset();
    EXPECT_EQ(CorvaneData::fromEmlxFileAtPath("/x/123.partial.emlx")->libraryID(), 123u);
    EXPECT_EQ(CorvaneData::fromEmlxFileAtPath("/x/notanumber.emlx")->libraryID(), 0u);
}

// Saves read the trace lists per record; a list changed through the settings store, by an id
// added to it or by a new value in any of its forms, holds for the very next question.
TEST_F(RecordTest, TraceListsFollowEveryChangeMadeThroughTheSettingsStore) {
    CVDefaults& defaults = CVDefaults::sharedDefaults();
    struct Step {
        const char* what;
        std::function<void()> change;
        bool holds12, holds13;
    };
    // The steps build on each other. Ids 12 and 13 are added one at a time, then the plain number
    // 13 replaces the whole list, then the text "7,12" replaces that.
    const Step steps[] = {
        {"none", [&] { defaults.setVolatileDefault(ns::Value(), "traceLibraryIDs"); }, false, false},
        {"an id added", [] { CVAddToTraceSetting("traceLibraryIDs", 12); }, true, false},
        {"another id added", [] { CVAddToTraceSetting("traceLibraryIDs", 13); }, true, true},
        {"a number", [&] { defaults.setVolatileDefault(ns::Value(13), "traceLibraryIDs"); }, false, true},
        {"a text list", [&] { defaults.setVolatileDefault(ns::Value("7,12"), "traceLibraryIDs"); }, true, false},
        {"removed", [&] { defaults.setVolatileDefault(ns::Value(), "traceLibraryIDs"); }, false, false},
    };
    for (const auto& step : steps) {
        step.change();
        // Asked twice because the first question may keep what it read; the second must give the
        // same answer from the kept values.
        for (int twice = 0; twice < 2; ++twice) {
            EXPECT_EQ(CVTraceSettingHolds("traceLibraryIDs", 12), step.holds12) << step.what;
            // The id 13 goes in as the second argument, the one looked up in the library list; the
            // 0 keeps the other id out of the answer.
            EXPECT_EQ(CVTraceSettingsHoldMessage(0, 13), step.holds13) << step.what;
        }
    }
}

// A thread's exit handlers flush its saves, which ask for the trace lists, while the thread's own
// objects are being destroyed; the answer stays right after the values it kept are gone.
TEST_F(RecordTest, TraceListsAnswerInAThreadsExitHandlers) {
    CVDefaults& defaults = CVDefaults::sharedDefaults();
    defaults.setVolatileDefault(ns::Value(ns::Array{ns::Value(12), ns::Value(13)}), "traceLibraryIDs");
    // Starting at -1 separates a handler that did not run from one that ran and got false, which
    // would be 0.
    std::atomic<int> inBody{-1}, atExit{-1};
    // A thread not started through the platform: its handlers run as its thread-local objects go.
    std::thread([&] {
        // The handler refers to locals of this test. That is sound because `join()` returns after
        // the thread has finished, exit handlers included.
        ns::Thread::current().onExit([&] {
            // A list changed meanwhile, so the kept values would be dropped and read again.
            defaults.setVolatileDefault(ns::Value(ns::Array{ns::Value(14), ns::Value(15)}), "traceLibraryIDs");
            // 14 is in the new list alone, so a result of 1 proves the changed setting was read
            // and not the values kept from before.
            atExit = CVTraceSettingHolds("traceLibraryIDs", 14);
        });
        // Asked after the handler is added, so the values this thread keeps are made after what
        // runs the handlers, and destroyed before the handlers run.
        inBody = CVTraceSettingHolds("traceLibraryIDs", 12);
    }).join();
    EXPECT_EQ(inBody, 1);
    EXPECT_EQ(atExit, 1);
    defaults.setVolatileDefault(ns::Value(), "traceLibraryIDs");
}

// The build's branch name switches tracing on: the labels branch for keyword changes on records
// with a Gmail id, the dates branch for date changes even without one.
TEST_F(RecordTest, BugBuildsTraceKeywordAndDateChanges) {
    struct Case {
        const char* branch;
        uint64_t gmail;
        bool keywordTrace, dateTrace;
    };
    int n = 0;
    for (const Case& c : {Case{"bugs/204_labels", 9, true, false}, Case{"bugs/204_labels", 0, false, false},
                          Case{"bugs/216_dates", 0, false, true}, Case{"release/5.0", 9, false, false}}) {
        // A fresh bundle directory for each case, numbered by `n`, so that no case reads another's
        // property list.
        std::string bundle = home_ + "/build" + std::to_string(n++) + ".mailbundle";
        ASSERT_TRUE(ns::createDirectory(bundle + "/Contents", true, nullptr));
        ASSERT_TRUE(ns::writePropertyListFile(bundle + "/Contents/Info.plist",
                                              ns::Dictionary{{"QUENBRYBuildBranch", c.branch}}));
        // The environment has to point at the new bundle before the build info is reset, so that
        // the next lookup reads this case's branch.
        setenv("CORVANE_PLUGIN_BUNDLE", bundle.c_str(), 1);
        CVResetBuildInfoForTesting();
        // Trace ids and captured log lines would otherwise carry over from the previous case and
        // upset the exact counts below.
        CVDefaults::sharedDefaults().setVolatileDefault(ns::Value(), "traceLibraryIDs");
        CVDefaults::sharedDefaults().setVolatileDefault(ns::Value(), "traceGmailIDs");
        ns::SystemLog::clearCaptured();

        auto r = record({}, 12, c.gmail);
        // Two keyword changes in a row must announce the trace once: the second finds it already
        // on.
        r->setKeywords(Strings{"one"});
        r->setKeywords(Strings{"two"});
        r->setTickleDate(ns::Date{1});
        EXPECT_EQ(logLinesContaining("[CVTrace] adding label trace").size(), c.keywordTrace ? 1u : 0u) << c.branch;
        EXPECT_EQ(logLinesContaining("[CVTrace] adding tickle trace").size(), c.dateTrace ? 1u : 0u) << c.branch;
        EXPECT_EQ((r->internalFlags() & kCVInternalFlag_trace) != 0, c.keywordTrace || c.dateTrace) << c.branch;
        // The Gmail id is recorded for a keyword trace alone; a date trace leaves this list unset.
        // Both kinds add library id 12 to the other list.
        EXPECT_EQ(CVDefaults::sharedDefaults().defaultForKey("traceGmailIDs"),
                  c.keywordTrace ? ns::Value(ns::Array{9}) : ns::Value())
            << c.branch;
        if (c.keywordTrace || c.dateTrace) {
            EXPECT_EQ(CVDefaults::sharedDefaults().defaultForKey("traceLibraryIDs"), ns::Value(ns::Array{12}))
                << c.branch;
        }
    }
    // The variable belongs to the whole process, so it is removed and the build info reset before
    // other tests run.
    unsetenv("CORVANE_PLUGIN_BUNDLE");
    CVResetBuildInfoForTesting();
}
