// The tag interface of every host message: its record, the tag tests, the save requests of the
// setters and the note shown as the subject.
#include <thread>

#include "platform/foundation/Color.h"
#include "platform/foundation/Date.h"
#include "src/calendar/CVCalendarTask.h"
#include "src/foundation/CVThreadFlags.h"
#include "src/mail_hooks/MCMessage_CV.h"
#include "src/rules/RuleActionDetails.h"
#include "tests/src/mail_hooks/MailHooksTestSupport.h"

namespace {

using hookstest::HooksTest;
using hookstest::recordingMessage;
using hookstest::recordOf;

// The record is made at the first request and then kept, so the second request must give the same
// pointer. An untagged message answers with empty containers for its keywords and dictionary but
// with nullopt for its projects, and callers have to tell these two kinds of "nothing" apart.
TEST_F(HooksTest, ANewMessageHasAnEmptyRecordOfItsOwn) {
    auto message = recordingMessage();
    auto record = recordOf(message);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->libraryID(), 0u);
    EXPECT_EQ(recordOf(message), record) << "made once, then kept";
    EXPECT_EQ(objc::send<std::vector<std::string>>(message, "corvaneKeywords"), std::vector<std::string>{});
    EXPECT_EQ(objc::send<std::optional<std::vector<std::string>>>(message, "corvaneProjectArray"), std::nullopt);
    EXPECT_EQ(objc::send<ns::Dictionary>(message, "corvaneDictionary"), ns::Dictionary{});
}

// Only the first request for a record can race, so every round starts with a fresh message. Twenty
// rounds give the threads more chances to overlap inside the creation. If two of them each made a
// record, tags written through the losing one would be lost.
TEST_F(HooksTest, EightThreadsAtTheFirstUseShareOneRecord) {
    for (int round = 0; round < 20; ++round) {
        auto message = recordingMessage();
        std::vector<CorvaneDataRef> seen(8);
        std::vector<std::thread> threads;
        // The index is captured by value because the loop goes on changing it while the threads
        // run. Each thread writes its own slot of a vector that was sized beforehand, so the slots
        // need no lock, and they are read only after the joins.
        for (size_t i = 0; i < seen.size(); ++i) threads.emplace_back([&, i] { seen[i] = recordOf(message); });
        for (auto& t : threads) t.join();
        for (const auto& record : seen) EXPECT_EQ(record, seen[0]) << "round " << round;
        // Eight equal pointers would not be enough: the message must also have kept that same
        // record for later requests.
        EXPECT_EQ(recordOf(message), seen[0]);
    }
}

// Three questions are put to the same record, from the broadest to the narrowest. A colour counts
// only when the caller asks for colour data too, and a note counts as data but puts nothing in the
// list view. A to-do with a due date, a keyword or a priority satisfies all three.
TEST_F(HooksTest, WhatCountsAsTagData) {
    const ns::Date due = ns::Date::fromUnix(1700000000);
    // The helper stages a to-do through its dictionary form and hands it over as a one-item list.
    // The date is captured by value, so the function stored in the table does not depend on the
    // local variable.
    auto withTask = [due](CorvaneData& record) {
        auto task = CVCalendarTask::taskWithCorvaneDictionaryRepresentation({{"uid", "T1"}, {"dueDate", due}});
        record.setTasks(CVCalendarItemList{task});
    };
    struct Case {
        const char* name;
        std::function<void(CorvaneData&)> tag;
        bool hasData, hasDataWithColor, listView;
    };
    const std::vector<Case> cases{
        {"nothing", [](CorvaneData&) {}, false, false, false},
        {"colour only", [](CorvaneData& r) { r.setColor(ns::Color::calibratedRGB(1, 0, 0)); }, false, true, false},
        {"note only", [](CorvaneData& r) { r.setNotes(ns::Value("a note")); }, true, true, false},
        {"to-do with a due date", withTask, true, true, true},
        {"keyword", [](CorvaneData& r) { r.setKeywords(std::optional<std::vector<std::string>>({"K"})); }, true, true,
         true},
        {"priority", [](CorvaneData& r) { r.setImportance(ns::Value(2)); }, true, true, true},
    };
    for (const auto& c : cases) {
        // A new message per case keeps the tags of one row from counting in the next.
        auto message = recordingMessage();
        // The tag goes straight into the record, past the message's setters, so the answers below
        // depend on the record's content alone.
        c.tag(*recordOf(message));
        EXPECT_EQ(objc::send<bool>(message, "hasCorvaneData"), c.hasData) << c.name;
        EXPECT_EQ(objc::send<bool>(message, "hasCorvaneDataIncludingColorData:", true), c.hasDataWithColor) << c.name;
        EXPECT_EQ(objc::send<bool>(message, "hasListViewTagData"), c.listView) << c.name;
    }
}

// Every setter runs on one message, and the save requests it causes are compared with its row. The
// three keyword setters ask with YES and the others with NO. The final reads then check what all
// the setters together left in the record.
TEST_F(HooksTest, SettersChangeTheRecordAndAskTheStoreAsTheirValueTravels) {
    using Strings = std::vector<std::string>;
    const ns::Date date = ns::Date::fromUnix(1700000000);
    struct Case {
        const char* name;
        std::function<void(const mail::MessageRef&)> set;
        Strings requests;
    };
    // The order of the rows matters because they build on each other. The keywords go from A, B to
    // A, B, C, and then removing "a" takes out "A", which shows that removal ignores case. The
    // reads after the loop expect B, C.
    const std::vector<Case> cases{
        {"setCorvaneKeywords:",
         [](auto& m) {
             objc::send(m, "setCorvaneKeywords:", Strings{"A", "B"});
         },
         {"save YES"}},
        {"addKeywords:", [](auto& m) { objc::send(m, "addKeywords:", Strings{"C"}); }, {"save YES"}},
        {"removeKeywords:", [](auto& m) { objc::send(m, "removeKeywords:", Strings{"a"}); }, {"save YES"}},
        {"setCorvaneProject:",
         [](auto& m) { objc::send(m, "setCorvaneProject:", std::optional<std::string>("P")); },
         {"save NO"}},
        {"setCorvanePriority:", [](auto& m) { objc::send(m, "setCorvanePriority:", ns::Value(3)); }, {"save NO"}},
        {"setCorvaneAnnotation:",
         [](auto& m) { objc::send(m, "setCorvaneAnnotation:", std::optional<std::string>("N")); },
         {"save NO"}},
        {"setCorvaneNotesAsSubject:", [](auto& m) { objc::send(m, "setCorvaneNotesAsSubject:", true); }, {"save NO"}},
        {"setCorvaneColor:",
         [](auto& m) { objc::send(m, "setCorvaneColor:", std::optional(ns::Color::calibratedRGB(0, 0, 1))); },
         {"save NO"}},
        {"setCorvaneDueDate:",
         [date](auto& m) { objc::send(m, "setCorvaneDueDate:", std::optional(date)); },
         {"save NO", "save NO"}},
    };
    auto message = recordingMessage();
    for (const auto& c : cases) {
        // The log is emptied before each setter, so the comparison sees the requests of this row
        // alone.
        hookstest::clearSent();
        c.set(message);
        EXPECT_EQ(hookstest::sent(), c.requests) << c.name;
    }
    EXPECT_EQ(objc::send<Strings>(message, "corvaneKeywords"), (Strings{"B", "C"}));
    EXPECT_EQ(objc::send<std::optional<std::string>>(message, "corvaneProject"), "P");
    EXPECT_EQ(objc::send<ns::Value>(message, "corvaneImportance"), ns::Value(3));
    EXPECT_EQ(objc::send<std::optional<std::string>>(message, "corvaneNotes"), "N");
    // The alternate subject is the note "N" here because an earlier row turned on the
    // note-as-subject setting.
    EXPECT_EQ(objc::send<std::optional<std::string>>(message, "corvaneAlternateSubject"), "N");
    // No row sets a tickle date by itself. It comes from the due-date setter, the one row that
    // asks for two saves.
    EXPECT_EQ(objc::send<std::optional<ns::Date>>(message, "corvaneTickleDate"), date);
    EXPECT_TRUE(objc::send<bool>(message, "corvaneDueDateState"));
    // The project can also be reached as extra data under its tag key. Both ways lead to the same
    // value, so removing the key further down clears the project property as well.
    EXPECT_EQ(objc::send<ns::Value>(message, "corvaneExtraDataForKey:", std::string(kCVProjectDataKey)),
              ns::Value("P"));
    objc::send(message, "corvaneRemoveExtraDataForKey:", std::string(kCVProjectDataKey));
    EXPECT_EQ(objc::send<std::optional<std::string>>(message, "corvaneProject"), std::nullopt);
}

// The generic setter picks the field by its key, and the value must have that field's form: an
// array for keywords, a string for the project.
TEST_F(HooksTest, OneFieldIsSetAndClearedByItsTagKey) {
    using Strings = std::vector<std::string>;
    auto message = recordingMessage();
    objc::send(message, "setCorvaneData:forKey:", ns::Value(ns::Array{"A", "B"}), std::string(kCVKeywordDataKey));
    objc::send(message, "setCorvaneData:forKey:", ns::Value("P"), std::string(kCVProjectDataKey));
    EXPECT_EQ(objc::send<Strings>(message, "corvaneKeywords"), (Strings{"A", "B"}));
    EXPECT_EQ(objc::send<std::optional<std::string>>(message, "corvaneProject"), "P");
    // An empty value under a key clears that field, so the project reads as nullopt and not as an
    // empty string.
    objc::send(message, "setCorvaneData:forKey:", ns::Value(), std::string(kCVProjectDataKey));
    EXPECT_EQ(objc::send<std::optional<std::string>>(message, "corvaneProject"), std::nullopt);
    EXPECT_EQ(objc::send<Strings>(message, "corvaneKeywords"), (Strings{"A", "B"})) << "the other field stays";
}

// The outgoing marks are working state of the message being composed, so setting them must not ask
// the store to save. The log is not cleared in this test, so a request from any of the three
// setters would show at the end.
TEST_F(HooksTest, OutgoingFlagsLiveInTheRecordWithoutSaveRequests) {
    auto message = recordingMessage();
    objc::send(message, "_cvSetOutgoingMessage:", true);
    objc::send(message, "_cvSetIncludeTagsInDeliveredMessage:", true);
    // Setting the mark and taking it back shows that false really clears it and that the last call
    // wins. The other mark must stay set meanwhile.
    objc::send(message, "_cvSetIncludeTagsInDeliveredMessage:", false);
    EXPECT_TRUE(objc::send<bool>(message, "_cvOutgoingMessage"));
    EXPECT_FALSE(objc::send<bool>(message, "_cvIncludeTagsInDeliveredMessage"));
    // Reading the flag from the record itself shows that the message's accessor keeps no state of
    // its own.
    EXPECT_TRUE(recordOf(message)->flag(kCVMsgFlag_isOutgoingMessage));
    EXPECT_TRUE(hookstest::sent().empty());
}

// The two parts of a copy behave differently: the tag record is duplicated, while the staged rule
// details are handed on as the same object. A change to the source's record therefore stays out of
// the target, but a change to the details would show in both.
TEST_F(HooksTest, CopyingTagsTakesAnIndependentCopyAndTheStagedDetails) {
    auto source = recordingMessage();
    objc::send(source, "setCorvaneKeywords:", std::vector<std::string>{"K"});
    // The details are created on the source first. The target is later asked without permission to
    // create any, so what it returns can only have come from the copy.
    auto details = objc::send<RuleActionDetailsRef>(source, "ruleActionDetailsCreateIfNeeded:", true);

    auto own = recordOf(source);
    objc::send(source, "copyCorvaneDataFromMessage:", source);
    EXPECT_EQ(recordOf(source), own) << "a copy from itself changes nothing";

    auto target = recordingMessage();
    objc::send(target, "copyCorvaneDataFromMessage:", source);
    EXPECT_NE(recordOf(target), own);
    EXPECT_EQ(objc::send<std::vector<std::string>>(target, "corvaneKeywords"), std::vector<std::string>{"K"});
    EXPECT_EQ(objc::send<RuleActionDetailsRef>(target, "ruleActionDetailsCreateIfNeeded:", false), details);
    // The source's record is changed after the copy. If the target shared the record or its
    // keyword list, it would now read "Changed" and not "K".
    own->setKeywords(std::optional<std::vector<std::string>>({"Changed"}));
    EXPECT_EQ(objc::send<std::vector<std::string>>(target, "corvaneKeywords"), std::vector<std::string>{"K"});
}

// The note in place of the subject, over OS releases, list flags and notes.
class SubjectTest : public HooksTest {};

// On 10.13.6 either flag brings the note into the subject, while on 10.9.5 the row-updating flag
// has no effect. An empty note leaves the real subject in place under every flag, so a message
// does not end up with a blank one.
TEST_F(SubjectTest, TheNoteStandsForTheSubjectOnlyWhereAFlagAsksForIt) {
    struct Case {
        const char* release;
        const char* flag;  // none: no flag
        const char* note;
        const char* expected;  // what every subject method of the release answers
    };
    const char* sort = kCVSortWithNotesAsSubjectFlag;
    const char* row = kCVListRowUpdatingSubjectFlag;
    const std::vector<Case> cases{
        {"10.13.6", nullptr, "My note", nullptr},
        {"10.13.6", row, "My note", "My note"},
        {"10.13.6", sort, "My note", "My note"},
        {"10.13.6", nullptr, "", nullptr},
        {"10.13.6", row, "", nullptr},
        {"10.13.6", sort, "", nullptr},
        {"10.9.5", nullptr, "My note", nullptr},
        {"10.9.5", row, "My note", nullptr},
        {"10.9.5", sort, "My note", "My note"},
        {"10.9.5", nullptr, "", nullptr},
        {"10.9.5", row, "", nullptr},
        {"10.9.5", sort, "", nullptr},
    };
    for (const auto& c : cases) {
        // The hooks are installed anew for each release because the subject methods they replace
        // differ between the two.
        reinstallFor(c.release);
        const std::string label =
            std::string(c.release) + " flag " + (c.flag ? c.flag : "none") + " note '" + c.note + "'";
        auto message = recordingMessage("Re: Lunch");
        objc::send(message, "setCorvaneNotes:", std::optional<std::string>(c.note));
        // The setting is on in every row, so the outcome depends only on the release, the flag and
        // the note.
        objc::send(message, "setCorvaneNotesAsSubject:", true);
        if (c.flag) CVThread::setCorvaneThreadFlag(c.flag, true);
        if (std::string(c.release) == "10.9.5") {
            // The start value 99 is neither of the two expected lengths, so a method that forgot
            // to write the length would fail the check.
            uint64_t prefix = 99;
            const auto subject = objc::send<std::string>(message, "subjectAndPrefixLength:", &prefix);
            EXPECT_EQ(subject, c.expected ? c.expected : "Re: Lunch") << label;
            // "Re: " is four characters long, so the host's subject reports a prefix of 4. A note
            // has no reply prefix, and a leftover 4 would make the caller cut off the note's first
            // letters.
            EXPECT_EQ(prefix, c.expected ? 0u : 4u) << label;
            EXPECT_EQ(objc::send<std::string>(message, "subject"), "Re: Lunch")
                << label << ": not replaced before 10.10";
        } else {
            EXPECT_EQ(objc::send<std::string>(message, "subject"), c.expected ? c.expected : "Re: Lunch") << label;
            EXPECT_EQ(objc::send<std::string>(message, "subjectIfAvailable"), c.expected ? c.expected : "Re: Lunch")
                << label;
            // This method strips the reply prefix, so without a note it answers "Lunch". A note is
            // given back whole.
            EXPECT_EQ(objc::send<std::string>(message, "subjectNotIncludingReAndFwdPrefix"),
                      c.expected ? c.expected : "Lunch")
                << label;
        }
        // The flag is not stored in the message, so it must be taken back here or it would change
        // the results of the following rows.
        if (c.flag) CVThread::setCorvaneThreadFlag(c.flag, false);
    }
}

// The flag, the note and the setting all stay on across the uninstall. The real subject can then
// come back only if the host's own method is in place again.
TEST_F(SubjectTest, UninstallingGivesTheHostItsOwnMethodsBack) {
    auto message = recordingMessage("Re: Lunch");
    objc::send(message, "setCorvaneNotes:", std::optional<std::string>("My note"));
    objc::send(message, "setCorvaneNotesAsSubject:", true);
    CVThread::setCorvaneThreadFlag(kCVSortWithNotesAsSubjectFlag, true);
    EXPECT_EQ(objc::send<std::string>(message, "subject"), "My note");
    CVUninstallMailHooks();
    EXPECT_EQ(objc::send<std::string>(message, "subject"), "Re: Lunch");
    // The added methods must disappear as well as the replaced ones being restored, so both an
    // added accessor and the prefixed subject method are asked for.
    EXPECT_FALSE(objc::respondsToSelector(message, "corvaneData"));
    EXPECT_FALSE(objc::respondsToSelector(message, "CVsubject"));
    CVThread::setCorvaneThreadFlag(kCVSortWithNotesAsSubjectFlag, false);
}

}  // namespace
