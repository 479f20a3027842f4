// Tag actions of rules on a staged record, their order, the other-info bookkeeping, the rule colour
// index and the before-delivery values of outbox rules (also as the host's rule class answers them
// by selector). The clock is fixed at Wednesday
// 2024-01-03 12:00 UTC and the zone is UTC.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include "platform/foundation/Date.h"
#include "platform/mail/MFLibraryDatabase.h"
#include "platform/runtime/Send.h"
#include "src/foundation/settings/CVColorUtilities.h"
#include "src/foundation/settings/CVDefaults.h"
#include "src/foundation/settings/CVPaths.h"
#include "src/rules/MFMessageRule_CV.h"
#include "src/tagdata/CVTagKeys.h"
#include "tests/support/TestHome.h"
#include "tests/support/TestMain.h"  // IWYU pragma: keep

namespace {

namespace R = CVRuleActions;
using ns::Value;
using Keywords = std::vector<std::string>;

// Days are added as plain seconds. That keeps the hour of day only because the zone is UTC, which
// has no clock changes.
constexpr double kDay = 86400.0;
// Expected dates add to `seconds` and go back through `Date{...}`. Only literal Unix numbers go
// through `fromUnix`, so no expectation depends on the epoch `seconds` counts from.
const ns::Date kNow = ns::Date::fromUnix(1704283200.0);  // Wednesday

class RuleActionsTest : public ::testing::Test {
protected:
    // `home_` is a member, so it is built before this runs, and the paths forgotten here are
    // looked up again inside that home. Setting `TZ` alone is not enough: `tzset` makes the C
    // library take up the new zone.
    void SetUp() override {
        CVResetRememberedPathsForTesting();  // the settings load from, and are saved into, the test's home
        setenv("TZ", "UTC", 1);
        tzset();
        ns::Clock::setNowForTesting(kNow);
        // This format is why the note tests expect 01/03/2024 for the fixed day.
        CVDefaults::sharedDefaults().setObject(Value("%m/%d/%Y"), "corvaneDateFormatForNote");
    }
    // The clock override and the shared defaults outlive the fixture object, so both are put back
    // here for the next test. `home_` is destroyed only after this method returns.
    void TearDown() override {
        ns::Clock::setNowForTesting(std::nullopt);
        CVDefaults::sharedDefaults().setObject(Value(), "showNoteAsSubjectByDefault");
    }
    cvtest::TestHome home_{"cv-rules-"};

    // Runs the rule's actions on a staged record holding `tags`; answers the staging record.
    static RuleActionDetailsRef run(const ns::Dictionary& info, const ns::Dictionary& tags = {},
                                    std::optional<ns::Dictionary> ancestor = std::nullopt) {
        // The record belongs to no message. What the actions see comes from the tags set on the
        // next line and from the context.
        auto details = RuleActionDetails::initWithMessage(nullptr);
        details->tagData()->setTagsDataFromDictionary(tags);
        // The context holds a plain pointer to the record, and the local `details` keeps the
        // record alive until the actions are done. An `ancestor` of nullopt means no prior
        // message, which is not the same as a prior message with empty tags.
        R::MessageContext context{.details = details.get(),
                                  .ancestorTags = std::move(ancestor),
                                  .ownKeywords = {},
                                  .messageDescription = "test message"};
        // Each call gets a fresh rule id ("rule-1", "rule-2" and so on, counted across tests), so
        // nothing remembered under one id can reach a later run. The tests of `formattedNote` do
        // the opposite and reuse one id on purpose.
        static int rule = 0;
        R::performActions(info, "rule-" + std::to_string(++rule), "test rule", context);
        return details;
    }
};

TEST_F(RuleActionsTest, ActionsChangeTheStagedRecordInSlotOrder) {
    // This is 2024-01-13 12:00 UTC. The date text "2024-01-13" in the table falls on the same day
    // but at midnight, so the two results stay distinct.
    const ns::Date due = ns::Date{kNow.seconds + 10 * kDay};
    // `info` is what the rule asks for and `tags` is what the record holds beforehand. The three
    // optionals are the state expected afterwards, with nullopt meaning the tag is absent.
    struct Case {
        const char* what;
        ns::Dictionary info;
        ns::Dictionary tags;
        std::optional<Keywords> keywords;
        std::optional<std::string> project;
        std::optional<ns::Date> dueDate;
    };
    // Weekdays count from Sunday as 0, and today is 3. Friday, 5, is 5 - 3 = 2 days on; Sunday, 0,
    // is 0 - 3 + 7 = 4 days on; and 3 itself gives 7 rather than 0, so a weekday never means
    // today. The hour stays 12:00. An offset of 2 from the existing date lands 10 + 2 = 12 days
    // after now, but without the from-existing key an offset of 1 ignores that date and lands one
    // day after now. The clamp is 100 * 365.25 = 36525 days.
    const Case cases[] = {
        {"clear-all runs before add",
         {{"CorvaneShouldClearAll", Value("YES")}, {"CorvaneAddKeywords", Value(ns::Array{Value("A")})}},
         {{kCVKeywordDataKey, Value(ns::Array{Value("B")})}, {kCVProjectDataKey, Value("P")}},
         Keywords{"A"},
         std::nullopt,
         std::nullopt},
        {"remove before add of the same keyword",
         {{"CorvaneRemoveKeywords", Value(ns::Array{Value("A")})},
          {"CorvaneAddKeywords", Value(ns::Array{Value("A")})}},
         {},
         Keywords{"A"},
         std::nullopt,
         std::nullopt},
        {"a flag set to NO does nothing",
         {{"CorvaneShouldClearKeywords", Value("NO")}},
         {{kCVKeywordDataKey, Value(ns::Array{Value("B")})}},
         Keywords{"B"},
         std::nullopt,
         std::nullopt},
        {"project None removes the project",
         {{"CorvaneProject", Value("None")}},
         {{kCVProjectDataKey, Value("P")}},
         std::nullopt,
         std::nullopt,
         std::nullopt},
        {"project set", {{"CorvaneProject", Value("Q")}}, {}, std::nullopt, "Q", std::nullopt},
        {"today's weekday is a week ahead",
         {{"CorvaneSetDueDate", Value(3)}},
         {},
         std::nullopt,
         std::nullopt,
         ns::Date{kNow.seconds + 7 * kDay}},
        {"Friday is two days ahead",
         {{"CorvaneSetDueDate", Value(5)}},
         {},
         std::nullopt,
         std::nullopt,
         ns::Date{kNow.seconds + 2 * kDay}},
        {"Sunday is four days ahead",
         {{"CorvaneSetDueDate", Value(0)}},
         {},
         std::nullopt,
         std::nullopt,
         ns::Date{kNow.seconds + 4 * kDay}},
        {"On is now", {{"CorvaneSetDueDate", Value("On")}}, {}, std::nullopt, std::nullopt, kNow},
        {"Off removes",
         {{"CorvaneSetDueDate", Value("Off")}},
         {{kCVTickleDateDataKey, Value(due)}},
         std::nullopt,
         std::nullopt,
         std::nullopt},
        {"a date is taken", {{"CorvaneSetDueDate", Value(due)}}, {}, std::nullopt, std::nullopt, due},
        {"a date text (a file edited by hand) is that date, not now",
         {{"CorvaneSetDueDate", Value("2024-01-13")}},
         {},
         std::nullopt,
         std::nullopt,
         ns::Date::fromUnix(1705104000.0)},
        {"offset from existing without a due date counts from now",
         {{"CorvaneDueDateOffset", Value(-3)}, {"CorvaneDueDateFromExisting", Value("YES")}},
         {},
         std::nullopt,
         std::nullopt,
         ns::Date{kNow.seconds - 3 * kDay}},
        {"offset from the existing due date",
         {{"CorvaneDueDateOffset", Value(2)}, {"CorvaneDueDateFromExisting", Value("YES")}},
         {{kCVTickleDateDataKey, Value(due)}},
         std::nullopt,
         std::nullopt,
         ns::Date{due.seconds + 2 * kDay}},
        {"offset without from-existing counts from now",
         {{"CorvaneDueDateOffset", Value(1)}},
         {{kCVTickleDateDataKey, Value(due)}},
         std::nullopt,
         std::nullopt,
         ns::Date{kNow.seconds + kDay}},
        {"a huge offset is clamped to 100 years",
         {{"CorvaneDueDateOffset", Value(1e300)}},
         {},
         std::nullopt,
         std::nullopt,
         ns::Date{kNow.seconds + 36525 * kDay}},
        {"set after clear due date",
         {{"CorvaneShouldClearDueDate", Value("YES")}, {"CorvaneSetDueDate", Value("On")}},
         {{kCVTickleDateDataKey, Value(due)}},
         std::nullopt,
         std::nullopt,
         kNow},
    };
    for (const auto& c : cases) {
        // The row's label goes into the failure message, since the expectations below are shared
        // by every row.
        SCOPED_TRACE(c.what);
        auto details = run(c.info, c.tags);
        auto t = details->tagData();
        auto keywords = t->keywords();
        // A record without keywords may answer nullopt or an empty list. Both count as none here,
        // so the rows do not depend on which form a clear or a missing tag leaves behind.
        if (keywords && keywords->empty()) keywords.reset();
        EXPECT_EQ(keywords, c.keywords);
        EXPECT_EQ(t->project(), c.project);
        EXPECT_EQ(t->tickleDate(), c.dueDate);
    }
}

TEST_F(RuleActionsTest, NotePlacementAndTheDatePlaceholder) {
    // `location` and `existing` are pointers so that a missing key can be told from an empty text:
    // for nullptr the loop leaves the key out altogether.
    struct Case {
        const char* what;
        const char* comment;
        const char* location;  // nullptr: none
        const char* existing;  // nullptr: no note
        std::optional<std::string> note;
        bool asSubject;
    };
    // Append joins the old note, one space and the comment, even when one side is missing: nothing
    // plus "new" gives " new", and "old" plus "" gives "old ". Prepend puts the comment first,
    // giving "new old". Only a replace with an empty comment removes the note, and the
    // note-as-subject flag goes with it. Every `$date` in the comment is filled in, not just the
    // first.
    const Case cases[] = {
        {"append to none gives a leading space", "new", "append", nullptr, " new", true},
        {"empty comment appended adds one space", "", "append", "old", "old ", true},
        {"prepend", "new", "prepend", "old", "new old", true},
        {"no location replaces", "new", nullptr, "old", "new", true},
        {"empty replace removes the note and note-as-subject", "", "replace", "old", std::nullopt, false},
        {"the date placeholder", "seen $date ($date)", "replace", nullptr, "seen 01/03/2024 (01/03/2024)", true},
    };
    // With this switch on, a rule that writes a note also sets the note-as-subject flag. That is
    // why `asSubject` is true in every row that ends with a note; `TearDown` removes the setting
    // again.
    CVDefaults::sharedDefaults().setBool(true, "showNoteAsSubjectByDefault");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ns::Dictionary info{{"CorvaneComment", Value(c.comment)}};
        if (c.location) info["CorvaneCommentLocation"] = Value(c.location);
        ns::Dictionary tags;
        if (c.existing) tags[kCVNoteDataKey] = Value(c.existing);
        auto details = run(info, tags);
        EXPECT_EQ(details->tagData()->notes(), c.note);
        EXPECT_EQ(details->tagData()->notesAsSubjectFlag(), c.asSubject);
        // Both marks are expected for every row, including the one that removes the note: a
        // removal is a change the server must hear of too.
        EXPECT_TRUE(details->tagsWereModified());
        EXPECT_TRUE(details->needsServerUpdate());
    }
}

// The actions keep the switches they read per thread; one turned on or off through the settings
// store between two messages must still reach the second.
TEST_F(RuleActionsTest, ASwitchChangedBetweenMessagesReachesTheNext) {
    const ns::Dictionary info{{"CorvaneComment", Value("note")}};
    CVDefaults& defaults = CVDefaults::sharedDefaults();
    // The steps go through unset, on, off, on and unset, so the switch is seen changing in both
    // directions and also by being removed. A null setting reads as off.
    const struct {
        Value setting;
        bool asSubject;
    } steps[] = {{Value(), false}, {Value(true), true}, {Value(false), false}, {Value(true), true}, {Value(), false}};
    for (const auto& step : steps) {
        defaults.setObject(step.setting, "showNoteAsSubjectByDefault");
        // The first message of a step has to notice the change; the second must get the same
        // answer when nothing has changed since.
        for (int message = 0; message < 2; ++message)
            EXPECT_EQ(run(info)->tagData()->notesAsSubjectFlag(), step.asSubject) << step.setting.stringValue();
    }
}

// All calls share one rule id, so a text kept under that id may be reused only while both the
// comment and the day are the same.
TEST_F(RuleActionsTest, FormattedNoteFollowsAnEditedCommentAndANewDay) {
    ns::Dictionary info{{"CorvaneComment", Value("on $date")}};
    EXPECT_EQ(R::formattedNote(info, "same-rule"), "on 01/03/2024");
    info["CorvaneComment"] = Value("edited $date");
    EXPECT_EQ(R::formattedNote(info, "same-rule"), "edited 01/03/2024");
    // Only the clock moves here, by one day. The comment is unchanged, so an answer still showing
    // 01/03/2024 would be a stale one.
    ns::Clock::setNowForTesting(ns::Date{kNow.seconds + kDay});
    EXPECT_EQ(R::formattedNote(info, "same-rule"), "edited 01/04/2024");
    // Without a comment key there is no note, even though a note was formatted for this id just
    // before.
    EXPECT_EQ(R::formattedNote({}, "same-rule"), std::nullopt);
}

// The day is kept between calls; a change of zone must still move the note to the zone's date.
TEST_F(RuleActionsTest, FormattedNoteFollowsAChangeOfZone) {
    ns::Clock::setNowForTesting(ns::Date{kNow.seconds + 11.5 * 3600});  // 23:30 UTC, 08:30 next day in Tokyo
    ns::Dictionary info{{"CorvaneComment", Value("on $date")}};
    EXPECT_EQ(R::formattedNote(info, "zoned-rule"), "on 01/03/2024");
    // The instant stays the same for all three calls and only the zone changes, so comparing the
    // clock alone would miss it. Tokyo is nine hours ahead of UTC, which carries 23:30 over to
    // 08:30 on January 4.
    setenv("TZ", "Asia/Tokyo", 1);
    tzset();
    EXPECT_EQ(R::formattedNote(info, "zoned-rule"), "on 01/04/2024");
    // Going back checks the change in the other direction, and also leaves the process in UTC for
    // the tests that follow.
    setenv("TZ", "UTC", 1);
    tzset();
    EXPECT_EQ(R::formattedNote(info, "zoned-rule"), "on 01/03/2024");
}

TEST_F(RuleActionsTest, InheritingFromThePriorMessage) {
    const ns::Date due = ns::Date{kNow.seconds + 5 * kDay};
    // The due date is left out on purpose. A prior message that has tags but no due date clears
    // the message's own date, while having no prior message at all leaves it alone, as the second
    // run below shows.
    const ns::Dictionary ancestor{{kCVKeywordDataKey, Value(ns::Array{Value("Parent")})},
                                  {kCVProjectDataKey, Value("Inherited")},
                                  {kCVPriorityDataKey, Value(4)},
                                  {kCVNoteDataKey, Value("prior note")}};
    auto details =
        run({{"CorvaneInheritKeywords", Value("YES")},
             {"CorvaneInheritProject", Value("YES")},
             {"CorvaneInheritImportance", Value("YES")},
             {"CorvaneInheritNote", Value("YES")},
             {"CorvaneInheritTickle", Value("YES")}},
            {{kCVKeywordDataKey, Value(ns::Array{Value("Own")})}, {kCVTickleDateDataKey, Value(due)}}, ancestor);
    auto t = details->tagData();
    // Keywords are merged, with the message's own first and the inherited ones after them.
    // Project, importance and note have no value of their own here and simply take the prior
    // message's.
    EXPECT_EQ(t->keywords(), (Keywords{"Own", "Parent"}));
    EXPECT_EQ(t->project(), "Inherited");
    EXPECT_EQ(t->importance().integerValue(), 4);
    EXPECT_EQ(t->notes(), "prior note");
    // The prior message has tags but no due date: the message's due date goes.
    EXPECT_EQ(t->tickleDate(), std::nullopt);
    EXPECT_TRUE(details->tagsWereModified());

    // No prior message: nothing changes and nothing is staged as modified.
    auto alone = run({{"CorvaneInheritTickle", Value("YES")}, {"CorvaneInheritProject", Value("YES")}},
                     {{kCVTickleDateDataKey, Value(due)}});
    EXPECT_EQ(alone->tagData()->tickleDate(), due);
    // The flag matters as much as the tags: inherit actions that find nothing to inherit must not
    // make the record look changed.
    EXPECT_FALSE(alone->tagsWereModified());
}

TEST_F(RuleActionsTest, AValueOfTheWrongKindSkipsOnlyItsAction) {
    // Three values are of no use to their actions: a text where a list is needed, a list where a
    // text is needed, and 9, which is past the last weekday, 6. In slot order the priority runs
    // after the project and before the due date and the keywords, so its success shows that the
    // bad project did not stop the run.
    auto details = run({{"CorvaneAddKeywords", Value("Urgent")},
                        {"CorvaneProject", Value(ns::Array{Value("x")})},
                        {"CorvaneSetDueDate", Value(9)},
                        {"CorvanePriority", Value(5)}},
                       {{kCVKeywordDataKey, Value(ns::Array{Value("Kept")})}});
    auto t = details->tagData();
    // The text "Urgent" is not turned into a list of one keyword, and the failed add leaves the
    // existing list as it was.
    EXPECT_EQ(t->keywords(), (Keywords{"Kept"}));
    EXPECT_EQ(t->project(), std::nullopt);
    EXPECT_EQ(t->tickleDate(), std::nullopt);
    EXPECT_EQ(t->importance().integerValue(), 5);
}

// The settings the bookkeeping reads load from a home of the test's own.
class RuleActionBookkeeping : public ::testing::Test {
protected:
    // This fixture fixes neither the clock nor the zone, so its tests must not expect results that
    // depend on the current moment.
    void SetUp() override { CVResetRememberedPathsForTesting(); }
    cvtest::TestHome home_{"cv-rules-"};
};

TEST_F(RuleActionBookkeeping, OrderFlagsAndMaintenance) {
    const ns::Dictionary info{{"CorvaneAddKeywords", Value(ns::Array{})},
                              {"CorvaneRemoveKeywords", Value(ns::Array{})},
                              {"CorvaneProject", Value("P")},
                              {"CorvaneShouldClearKeywords", Value("YES")},
                              {"CorvaneDueDateOffset", Value(1)},
                              {"CorvaneSetDueDate", Value("On")},
                              {"CorvanePriority", Value(1)},
                              {"CorvaneComment", Value("c")},
                              {"CorvaneShouldClearDueDate", Value("YES")}};
    const auto keys = R::sortedActionKeys(info);
    // Clears come first, so a rule can clear and then set in one go: clearing the due date and
    // setting "On" ends with a date. Removing keywords comes before adding them, so a keyword
    // named in both lists ends up present.
    const std::vector<std::string> expected{"CorvaneShouldClearKeywords",
                                            "CorvaneShouldClearDueDate",
                                            "CorvaneProject",
                                            "CorvaneComment",
                                            "CorvanePriority",
                                            "CorvaneSetDueDate",
                                            "CorvaneDueDateOffset",
                                            "CorvaneRemoveKeywords",
                                            "CorvaneAddKeywords"};
    EXPECT_EQ(keys, expected);
    // Zero means the comparison puts neither of these two keys ahead of the other.
    EXPECT_EQ(R::compareAction("CorvaneInheritNote", "CorvaneShouldClearAll"), 0);
    // The location is a parameter that goes with `CorvaneComment`, not an action to run by itself.
    EXPECT_FALSE(R::hasActionMethod("CorvaneCommentLocation"));

    ns::Dictionary flags;
    // 17 is 16 + 1: bit 1 stands for `MarkUnread` and bit 16 for `MarkUnflagged`.
    R::setFlagsToRemove(flags, 17);
    EXPECT_EQ(flags, (ns::Dictionary{{"MarkUnread", Value("YES")}, {"MarkUnflagged", Value("YES")}}));
    EXPECT_EQ(R::flagsToRemove(flags), 17);
    // The setter replaces the whole set instead of adding to it: going from 17 to 16 must erase
    // `MarkUnread`, not merely leave `MarkUnflagged` in place.
    R::setFlagsToRemove(flags, 16);
    EXPECT_EQ(flags, (ns::Dictionary{{"MarkUnflagged", Value("YES")}}));
    R::setPriorFlagsToApply(flags, 2);
    EXPECT_EQ(R::priorFlagsToApply(flags), 2);

    // The editor's rows' keys go; the keys without a row stay, so opening and saving a rule keeps them.
    const ns::Dictionary rowless{
        {"CorvaneShouldClearDueDate", Value("YES")},  {"CorvaneAcceptTagsInHeaders", Value("YES")},
        {"CorvaneMarkPriorRead", Value("YES")},       {"CorvaneMessageColor", Value(2)},
        {"corvaneProject", Value("before delivery")}, {"HostKey", Value(1)}};
    ns::Dictionary mixed = rowless;
    for (const char* key : {"CorvaneProject", "MarkUnread", "CorvaneInheritNote", "CorvaneDueDateFromExisting",
                            "CorvaneCommentLocation", "CorvaneAddKeywords"})
        mixed[key] = Value("YES");
    // This has to be asked before the removal, which changes `mixed` in place.
    EXPECT_TRUE(R::hasCorvaneActions(mixed));
    R::removeCorvaneActionsFromPersistentDictionary(mixed);
    EXPECT_EQ(mixed, rowless);
}

// A rule a script adds is refused when a tag action could not be carried out on any message.
TEST_F(RuleActionBookkeeping, ActionValuesARuleCannotCarryOutAreNamed) {
    const size_t colours = preferredCorvaneMessageColors().size();
    // With at least two colours, `colours - 1` is a valid index other than 0, and the unsigned
    // subtraction cannot wrap around.
    ASSERT_GE(colours, 2u);
    // Several values sit right at a limit: -36525 days, weekday 6 and the last colour index. Null
    // for a keyword list, an empty comment and the whole number 5.0 are accepted too. `HostKey`
    // holds an empty text that would be refused in a keyword list, but the check passes over keys
    // that are not tag actions.
    const ns::Dictionary fine{{"CorvaneAddKeywords", Value(ns::Array{Value("Urgent"), Value("Two words")})},
                              {"CorvaneRemoveKeywords", Value()},
                              {"CorvaneProject", Value("None")},
                              {"CorvaneComment", Value("")},
                              {"CorvanePriority", Value(5.0)},
                              {"CorvaneDueDateOffset", Value(-36525)},
                              {"CorvaneSetDueDate", Value(6)},
                              {"CorvaneMessageColor", Value(static_cast<int64_t>(colours - 1))},
                              {"HostKey", Value(ns::Array{Value("")})}};
    EXPECT_EQ(R::actionValueError(fine), std::nullopt);
    EXPECT_EQ(R::actionValueError({{"CorvaneSetDueDate", Value("On")}}), std::nullopt);
    // A date written as text is taken as that date (JSON has no dates); any other text is refused.
    ns::Dictionary written{{"CorvaneSetDueDate", Value("2031-05-06")}};
    // The text is turned into a date inside the dictionary itself, so the check further down sees
    // a real date.
    R::takeDateTexts(written);
    ASSERT_TRUE(written.at("CorvaneSetDueDate").isDate());
    EXPECT_EQ(ns::formatDate(written.at("CorvaneSetDueDate").asDate(), "yyyy-MM-dd HH:mm"), "2031-05-06 00:00");
    EXPECT_EQ(R::actionValueError(written), std::nullopt);

    // The messages are compared in full, so these shared parts fix the exact wording. `keywords`
    // ends without a semicolon, which the rows add themselves, while `note` and `dueDate` already
    // end with "; ".
    const std::string keywords =
        "a list of keywords, none empty or blank, nor with blanks around it, a line break or a control character";
    const std::string note =
        "\"CorvaneComment\" takes a text (the note) without control characters but line breaks and tabs; ";
    const ns::Date tooEarly = ns::Date::fromUnix(-2300000000.0);  // February 1897
    const std::string dueDate =
        "\"CorvaneSetDueDate\" takes a date in the years 1900 to 9999 (a text such as \"2031-05-06\" is taken as that "
        "date), a weekday from 0 (Sunday) to 6 (Saturday), \"On\" for the moment the rule runs, or \"Off\" or "
        "\"None\" to clear it; ";
    const struct {
        const char* key;
        Value value;
        std::string error;
    } refused[] = {
        {"CorvaneAddKeywords", Value(ns::Array{Value("Work"), Value("")}),
         "\"CorvaneAddKeywords\" takes " + keywords + "; \"\" is an empty keyword."},
        {"CorvaneRemoveKeywords", Value(ns::Array{Value(" \t")}),
         "\"CorvaneRemoveKeywords\" takes " + keywords + "; \" \\t\" is a blank keyword."},
        {"CorvaneAddKeywords", Value("Urgent"),
         "\"CorvaneAddKeywords\" takes " + keywords + "; \"Urgent\" is not one."},
        {"CorvaneProject", Value("  "),
         "\"CorvaneProject\" takes a project, not empty or blank, without blanks around it, line breaks or control "
         "characters (\"None\" clears it); \"  \" is a blank project."},
        {"CorvaneComment", Value(3), note + "3 is not one."},
        {"CorvaneComment", Value(std::string("call") + '\x01' + "back"), note + "\"call\\u0001back\" is not one."},
        {"CorvanePriority", Value(9),
         "\"CorvanePriority\" takes an integer from 1 (very low) to 5 (urgent); 9 is not one."},
        {"CorvanePriority", Value(2.5),
         "\"CorvanePriority\" takes an integer from 1 (very low) to 5 (urgent); 2.5 is not one."},
        {"CorvaneDueDateOffset", Value("abc"),
         "\"CorvaneDueDateOffset\" takes a whole number of days, at most 36525 either way; \"abc\" is not one."},
        {"CorvaneDueDateOffset", Value(40000),
         "\"CorvaneDueDateOffset\" takes a whole number of days, at most 36525 either way; 40000 is not one."},
        {"CorvaneSetDueDate", Value(7), dueDate + "7 is not one."},
        {"CorvaneSetDueDate", Value("soon"), dueDate + "\"soon\" is not one."},
        {"CorvaneSetDueDate", Value(tooEarly),
         dueDate + "\"" + ns::formatDate(tooEarly, "yyyy-MM-dd HH:mm:ss Z") + "\" is not one."},
        {"CorvaneAddKeywords", Value(ns::Array{Value(" Two words ")}),
         "\"CorvaneAddKeywords\" takes " + keywords +
             "; \" Two words \" is a keyword with blanks or invisible characters around it."},
        {"CorvaneRemoveKeywords", Value(ns::Array{Value("a\nb")}),
         "\"CorvaneRemoveKeywords\" takes " + keywords + "; \"a\\nb\" is a keyword holding a line break."},
        {"CorvaneMessageColor", Value(static_cast<int64_t>(colours)),
         "\"CorvaneMessageColor\" takes the number of a message colour, 0 to " + std::to_string(colours - 1) + "; " +
             std::to_string(colours) + " is not one."},
    };
    for (const auto& c : refused) {
        // Each row spoils one key in a fresh copy of the accepted rule, so the error can only come
        // from that key. A value that gets through by mistake shows up as "accepted" in the
        // failure.
        ns::Dictionary info = fine;
        info[c.key] = c.value;
        EXPECT_EQ(R::actionValueError(info).value_or("accepted"), c.error) << c.key;
    }
}

TEST_F(RuleActionBookkeeping, TheRuleColourIsAnIndexIntoThePreferredColours) {
    CVDefaults::sharedDefaults().setDefault(
        Value(ns::Dictionary{{"color1", Value("1 0 0 1")}, {"color2", Value("0 0.5 0 1")}}), "messageColors");
    const auto colors = preferredCorvaneMessageColors();
    // Index 2 is read directly below, so the test has to stop here if the list is shorter.
    ASSERT_GE(colors.size(), 3u);
    ns::Dictionary info;
    // The rule stores the position in the list, not the colour itself, so what it means depends on
    // the order of the preferred colours.
    R::setRuleColor(info, colors[2]);
    EXPECT_EQ(info.at("CorvaneMessageColor").integerValue(), 2);
    ASSERT_TRUE(R::ruleColor(info));
    EXPECT_TRUE(CVSameMessageColor(*R::ruleColor(info), colors[2]));
    // A colour that is not in the list has no index. The key is erased, since leaving it would
    // keep the earlier 2 and so the wrong colour.
    R::setRuleColor(info, ns::Color::calibratedRGB(0.123, 0.456, 0.789));
    EXPECT_EQ(info.count("CorvaneMessageColor"), 0u);
    // The size is one past the last index. A stored number can outlive a longer list, so reading
    // it must answer no colour instead of reaching beyond the end.
    info["CorvaneMessageColor"] = Value(static_cast<int64_t>(colors.size()));
    EXPECT_EQ(R::ruleColor(info), std::nullopt);
    CVDefaults::sharedDefaults().setObject(Value(), "messageColors");
}

TEST_F(RuleActionsTest, BeforeDeliveryDictionary) {
    const ns::Dictionary rule{{kCVKeywordDataKey, Value(ns::Array{Value("A")})},
                              {kCVProjectDataKey, Value("P")},
                              {kCVTickleDateDataKey, Value(3)},
                              {"corvaneNote", Value(ns::Dictionary{{kCVNoteDataKey, Value("n")}})}};
    // The rule's stored form becomes the form a message carries: weekday 3 turns into the date a
    // week on with its is-set mark, and the note nested under `corvaneNote` moves up to the top
    // level. No place was given for the note, so no location key appears.
    const auto out = R::deliveryDictionaryForOutboxRule(rule);
    EXPECT_EQ(out.at(kCVKeywordDataKey), Value(ns::Array{Value("A")}));
    EXPECT_EQ(out.at(kCVTickleDateIsSetDataKey), Value("1"));
    EXPECT_EQ(out.at(kCVTickleDateDataKey), Value(ns::Date{kNow.seconds + 7 * kDay}));
    EXPECT_EQ(out.at(kCVNoteDataKey), Value("n"));
    EXPECT_EQ(out.count("corvaneAnnotationLocation"), 0u);

    // A text is neither a weekday nor a date, so the result has the is-set mark but no date.
    const auto stringDue = R::deliveryDictionaryForOutboxRule({{kCVTickleDateDataKey, Value("soon")}});
    EXPECT_EQ(stringDue, (ns::Dictionary{{kCVTickleDateIsSetDataKey, Value("1")}}));

    ns::Dictionary into{{kCVKeywordDataKey, Value(ns::Array{Value("A")})}};
    // The second argument has no keywords, and that must leave the ones already in `into` alone.
    R::appendDeliveryDictionary({}, {{kCVProjectDataKey, Value("Q")}}, into);
    EXPECT_EQ(into.at(kCVKeywordDataKey), Value(ns::Array{Value("A")}));
    const ns::Dictionary withLocation{
        {"corvaneNote",
         Value(ns::Dictionary{{kCVNoteDataKey, Value("x")}, {"corvaneAnnotationLocation", Value("append")}})}};
    // Lists are joined without dropping duplicates, so "A" and "A" both stay, while a single value
    // is overwritten, P taking the place of Q. The first argument supplies only the note's place:
    // the note's text is "n" from `out`, not the "x" stored beside the location.
    R::appendDeliveryDictionary(withLocation, out, into);
    EXPECT_EQ(into.at(kCVKeywordDataKey), Value(ns::Array{Value("A"), Value("A")}));
    EXPECT_EQ(into.at(kCVProjectDataKey), Value("P"));
    EXPECT_EQ(into.at(kCVNoteDataKey), Value("n"));
    EXPECT_EQ(into.at("corvaneAnnotationLocation"), Value("append"));
}

// The rule class's before-delivery accessors and entry points, reached by selector as the sibling
// rule-actions plug-in and the rules editor reach them.
TEST_F(RuleActionsTest, TheRuleClassAnswersItsBeforeDeliveryValuesBySelector) {
    mail::MFMessageRule::cls();  // the host's class exists before the plug-in adds to it
    CVInstallBeforeDeliveryRuleValues();
    auto rule = objc::send<std::shared_ptr<mail::MFMessageRule>>(
        mail::MFMessageRule::cls(),
        "ruleWithDictionaryRepresentation:", ns::Dictionary{{"RuleId", Value("R1")}, {"RuleName", Value("Outbox")}});
    ASSERT_TRUE(rule);
    // The setter takes the text and its place together in one dictionary; the two note getters
    // below answer them separately.
    const ns::Dictionary note{{kCVNoteDataKey, Value("n")}, {"corvaneAnnotationLocation", Value("append")}};
    objc::send(rule, "setKeywordsToIncludeBeforeDelivery:", Value(ns::Array{Value("A")}));
    objc::send(rule, "setProjectToSetBeforeDelivery:", Value("P"));
    objc::send(rule, "setPriorityToSetBeforeDelivery:", Value(4));
    objc::send(rule, "setTickleDateToSetBeforeDelivery:", Value(3));  // today's weekday: a week on
    objc::send(rule, "setNoteToSetBeforeDelivery:", Value(note));
    // The values are kept just as they were given: the due date is still the weekday 3 and not a
    // date, so the rule can work out a new date each time it is used.
    EXPECT_EQ(objc::send<ns::Dictionary>(rule, "_otherInfo"),
              (ns::Dictionary{{kCVKeywordDataKey, Value(ns::Array{Value("A")})},
                              {kCVProjectDataKey, Value("P")},
                              {kCVPriorityDataKey, Value(4)},
                              {kCVTickleDateDataKey, Value(3)},
                              {"corvaneNote", Value(note)}}));
    const std::pair<const char*, Value> getters[] = {
        {"keywordsToIncludeBeforeDelivery", Value(ns::Array{Value("A")})},
        {"projectToSetBeforeDelivery", Value("P")},
        {"priorityToSetBeforeDelivery", Value(4)},
        {"tickleDateToSetBeforeDelivery", Value(3)},
        {"noteToSetBeforeDelivery", Value("n")},
        {"noteLocationToSetBeforeDelivery", Value("append")},
    };
    for (const auto& [getter, value] : getters) EXPECT_EQ(objc::send<Value>(rule, getter), value) << getter;

    // Only here does weekday 3 become a date, 2024-01-10 12:00 counted from the fixed clock, and
    // the note is split into its text and its place.
    EXPECT_EQ(objc::send<ns::Dictionary>(rule, "corvaneDeliveryDictionaryForOutboxRule"),
              (ns::Dictionary{{kCVKeywordDataKey, Value(ns::Array{Value("A")})},
                              {kCVProjectDataKey, Value("P")},
                              {kCVPriorityDataKey, Value(4)},
                              {kCVTickleDateIsSetDataKey, Value("1")},
                              {kCVTickleDateDataKey, Value(ns::Date{kNow.seconds + 7 * kDay})},
                              {kCVNoteDataKey, Value("n")},
                              {"corvaneAnnotationLocation", Value("append")}}));
    // Appending changes the dictionary given and answers it; the note's place is the rule's own.
    ns::Dictionary into{{kCVKeywordDataKey, Value(ns::Array{Value("B")})}};
    // `into` is passed by address because the method changes the caller's dictionary as well as
    // answering it.
    const auto answered = objc::send<ns::Dictionary>(
        rule, "corvaneAppendDictionary:toDeliveryDictionaryForOutboxRule:",
        ns::Dictionary{{kCVKeywordDataKey, Value(ns::Array{Value("C")})}, {kCVNoteDataKey, Value("m")}}, &into);
    // The keywords and the note text come from the dictionary passed in. The rule's own "A", "P"
    // and "n" are not mixed in; from the rule only the location "append" is taken.
    EXPECT_EQ(into, (ns::Dictionary{{kCVKeywordDataKey, Value(ns::Array{Value("B"), Value("C")})},
                                    {kCVNoteDataKey, Value("m")},
                                    {"corvaneAnnotationLocation", Value("append")}}));
    EXPECT_EQ(answered, into);

    // Nothing removes the key.
    objc::send(rule, "setProjectToSetBeforeDelivery:", Value());
    EXPECT_EQ(objc::send<ns::Dictionary>(rule, "_otherInfo").count(kCVProjectDataKey), 0u);
    // The accessors live on the class, which the whole process shares, so taking them away also
    // affects the rule object made earlier.
    CVUninstallBeforeDeliveryRuleValues();
    EXPECT_FALSE(objc::respondsToSelector(rule, "projectToSetBeforeDelivery"));
}

}  // namespace
