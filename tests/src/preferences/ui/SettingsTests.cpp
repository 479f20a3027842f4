// The pane's settings: what is stored at once and what waits for the save, the save's own rules,
// and the forms of colours, times, quick buttons and the version text.
#include "corvane/BuildPaths.h"
#include <gtest/gtest.h>

#include "platform/foundation/FileManager.h"
#include "platform/foundation/PropertyList.h"
#include "src/foundation/settings/CVPaths.h"
#include "tests/src/preferences/ui/PreferencesSupport.h"

using prefstest::PreferencesTest;

namespace {

// Checks how the preferences pane reads, stores and formats its settings, against a settings file
// in the fixture's own home. A typical test seeds the shared defaults, fills the pane with
// initializeFromDefaults, changes something through the controller and reads the file back with
// stored(), which goes past the store. The order counts: a save before any fill writes nothing,
// and some keys reach the file at setValue while others wait for saveChanges. The time and version
// tests call only static conversions and need no fill.
TEST_F(PreferencesTest, ImmediateSettingsAreStoredAtOnceAndTheRestAtTheSave) {
    // Only color3 is seeded, so the checks below can tell an absent colour, which is written as
    // white, from a stored one, which must survive the change to color2.
    CVDefaults::sharedDefaults().setDefault(ns::Value(ns::Dictionary{{"color3", ns::Value("0 0 0")}}), "messageColors");
    controller->initializeFromDefaults();
    const std::vector<std::pair<std::string, ns::Value>> immediate{{"launchCorvaneHelperAtLogin", ns::Value(false)},
                                                                   {"UPCheckForBetaBuilds", ns::Value(true)},
                                                                   {"recentKeywordsLimit", ns::Value(int64_t{7})},
                                                                   {"colorMessageUsingTagData", ns::Value(false)},
                                                                   {"includeSharedKeywords", ns::Value(false)},
                                                                   {"sharedKeywordsURL", ns::Value("")},
                                                                   {"includeFinderTags", ns::Value(true)}};
    // The file is read straight after each setValue, so a key that waited for saveChanges would
    // fail here.
    for (const auto& [key, value] : immediate) {
        controller->setValue(key, value);
        EXPECT_EQ(stored(key), value) << key;
    }
    // The contrast to the loop above: this key changes only in the pane, so the file lacks it
    // until saveChanges runs.
    controller->setValue("showTickleDateColumn", ns::Value(true));
    EXPECT_TRUE(stored("showTickleDateColumn").isNull());
    // Components are multiplied by 255 and cut off, not rounded: 0.5 gives 127.5 and is stored as
    // 127, 0.999 gives 254.745 and is stored as 254. Rounding would give 128 and 255.
    controller->setMessageColorValue("color2", ns::Color::calibratedRGB(1.0, 0.5, 0.999));
    EXPECT_EQ(stored("messageColors")["color2"], ns::Value("255 127 254"));
    EXPECT_EQ(stored("messageColors")["color1"], ns::Value("255 255 255")) << "a missing colour reads as white";
    EXPECT_EQ(stored("messageColors")["color3"], ns::Value("0 0 0"));

    controller->saveChanges();
    EXPECT_EQ(stored("showTickleDateColumn"), ns::Value(true));
}

TEST_F(PreferencesTest, ColourPrioritiesAreStoredWhenReorderedOrSwitched) {
    CVDefaults::sharedDefaults().setDefault(
        ns::Value(ns::Array{ns::Value(ns::Dictionary{{"Key", ns::Value("PROJECT")}, {"Enabled", ns::Value(true)}}),
                            ns::Value(ns::Dictionary{{"Key", ns::Value("IMPORTANCE")}, {"Enabled", ns::Value(true)}})}),
        "colorPriorities");
    controller->initializeFromDefaults();
    // Row 1 is IMPORTANCE here. Its switch has to reach the file without a saveChanges.
    controller->setColorPriorityActive(1, false);
    EXPECT_EQ(stored("colorPriorities").asArray()[1]["Enabled"].boolValue(), false);
    // The move goes through the array controller and not through a method of the pane, yet the
    // file must still follow it without a save.
    controller->colorPriorityArrayController->moveObjectsInArrangedObjectsFromIndexes({1}, 0);
    EXPECT_EQ(stored("colorPriorities").asArray()[0]["Key"], ns::Value("IMPORTANCE"));
}

TEST_F(PreferencesTest, NothingIsSavedBeforeTheFirstFill) {
    // The flag is reset through a static call because it does not belong to one controller: a fill
    // made earlier in the same process would let the save below through.
    CVPreferencesController::resetHasConfiguredDefaultsForTesting();
    controller->setValue("showTickleDateColumn", ns::Value(true));
    controller->saveChanges();
    EXPECT_TRUE(stored("showTickleDateColumn").isNull());
    // The refused save must stop before the backup too, or a backup of an unfilled pane would be
    // left on disk.
    EXPECT_FALSE(ns::fileExists(*CVquenbryPathCreateIfNeeded() + "/CorvanePreferencesBackup.plist"));
}

TEST_F(PreferencesTest, ASaveKeepsWhatOthersStoredAndBacksUpTheWholeDictionary) {
    // Stored before the fill, so the pane's own dictionary holds "old" and is out of date once the
    // file is changed below. A save that wrote that whole dictionary would undo the other
    // process's value.
    CVDefaults::sharedDefaults().setDefault(ns::Value("old"), "UPLastCheckVersion");
    controller->initializeFromDefaults();
    // The update helper writes the file itself; no notice reaches the pane.
    writeBehindTheStore("UPLastCheckVersion", ns::Value("new"));
    // The fields are type, days and day of week. Type 0 stores the days text, so the entry's Value
    // becomes the string "5" and the day of week is not used.
    controller->quickButton1 = {0, "5", 5};
    controller->saveChanges();

    EXPECT_EQ(stored("UPLastCheckVersion"), ns::Value("new"));
    EXPECT_EQ(stored("defaultTickleDateButtons").asArray()[0]["Value"], ns::Value("5"));
    auto backup = ns::readPropertyListFile(*CVquenbryPathCreateIfNeeded() + "/CorvanePreferencesBackup.plist");
    ASSERT_TRUE(backup);
    EXPECT_EQ((*backup)["UPLastCheckVersion"], ns::Value("old")) << "the backup is the pane's whole dictionary";
    // The test never sets this key, so finding it shows that the backup holds more than the
    // changed settings.
    EXPECT_TRUE((*backup)["windowItemOrder"].isArray());
}

TEST_F(PreferencesTest, SettingsWrittenElsewhereReachThePaneUntilItSaves) {
    controller->initializeFromDefaults();
    // No second fill follows: before a save, a change made through the store has to show up in the
    // pane's values by itself.
    CVDefaults::sharedDefaults().setDefault(ns::Value(int64_t{3}), "recentKeywordsLimit");
    EXPECT_EQ(controller->values().at("recentKeywordsLimit"), ns::Value(int64_t{3}));
    // The save ends that following. The store goes on to 4 below while the pane keeps 3.
    controller->saveChanges();
    CVDefaults::sharedDefaults().setDefault(ns::Value(int64_t{4}), "recentKeywordsLimit");
    EXPECT_EQ(controller->values().at("recentKeywordsLimit"), ns::Value(int64_t{3}));
}

TEST_F(PreferencesTest, TimesOfDayFallBackToSevenForMalformedTexts) {
    // An hour with one digit is accepted and padded when shown. A missing colon, hour 24, minute
    // 60 and an empty text all give 07:00 instead of an error.
    const std::vector<std::pair<std::string, std::string>> cases{
        {"8:30", "08:30"}, {"23:59", "23:59"}, {"24:00", "07:00"}, {"7", "07:00"}, {"12:60", "07:00"}, {"", "07:00"}};
    // Only hours and minutes are compared, so the calendar day of the returned date is left open.
    for (const auto& [text, shown] : cases)
        EXPECT_EQ(ns::formatDate(CVPreferencesController::dateFromTimeString(text), "HH:mm"), shown) << text;
}

TEST_F(PreferencesTest, QuickButtonsReadAndWriteTheirStoredForms) {
    // A single entry whose Value is an integer: the fill must turn 3 into the text "3" and cope
    // with the absent second entry.
    CVDefaults::sharedDefaults().setDefault(ns::Value(ns::Array{ns::Value(ns::Dictionary{
                                                {"Type", ns::Value("Offset")}, {"Value", ns::Value(int64_t{3})}})}),
                                            "defaultTickleDateButtons");
    // Set before the fill, so that a fill that blanked button 2 for want of an entry would be
    // noticed.
    controller->quickButton2 = {1, "3", 6};
    controller->initializeFromDefaults();
    EXPECT_EQ(controller->quickButton1.type, 0);
    EXPECT_EQ(controller->quickButton1.days, "3");
    EXPECT_EQ(controller->quickButton2.dayOfWeek, 6) << "button 2 keeps its fields without a second entry";
    // Read as an integer, the offset is written back as text, so the stored Value changes its type
    // from 3 to "4".
    controller->quickButton1.days = "4";
    controller->saveChanges();
    const ns::Value buttons = stored("defaultTickleDateButtons");
    EXPECT_EQ(buttons.asArray()[0],
              ns::Value(ns::Dictionary{{"Type", ns::Value("Offset")}, {"Value", ns::Value("4")}}));
    // Type 1 stores the day of week as an integer. The 6 set before the fill is written, and the
    // days text "3" is dropped.
    EXPECT_EQ(buttons.asArray()[1],
              ns::Value(ns::Dictionary{{"Type", ns::Value("DayOfWeek")}, {"Value", ns::Value(int64_t{6})}}));
}

// With nothing stored the buttons show the settings' own two, as the tagging window does: each its
// own, not one blank pair.
TEST_F(PreferencesTest, QuickButtonsWithNothingStoredShowTheSettingsOwn) {
    controller->initializeFromDefaults();
    EXPECT_EQ(controller->quickButton1.type, 0);
    EXPECT_EQ(controller->quickButton1.days, "3");
    EXPECT_EQ(controller->quickButton2.type, 1);
    EXPECT_EQ(controller->quickButton2.dayOfWeek, 2);
    // Asked of the store and not of the file, so that the settings' built-in value counts. Every
    // entry needs its Type, which decides whether Value is an offset or a day of the week.
    const ns::Value initial = CVDefaults::sharedDefaults().defaultForKey("defaultTickleDateButtons");
    ASSERT_TRUE(initial.isArray());
    for (const auto& entry : initial.asArray()) EXPECT_TRUE(entry["Type"].isString());
}

TEST_F(PreferencesTest, WindowItemsDropTheirLabelWhenSaved) {
    CVDefaults::sharedDefaults().setDefault(
        ns::Value(
            ns::Array{ns::Value(ns::Dictionary{{"identifier", ns::Value("Project")}, {"visible", ns::Value(true)}}),
                      ns::Value(ns::Dictionary{{"identifier", ns::Value("Note")}, {"visible", ns::Value(true)}})}),
        "windowItemOrder");
    controller->initializeFromDefaults();
    // The seeded items have no label; the fill adds one for display.
    EXPECT_TRUE(controller->windowItems()[0]["label"].isString());
    // Note is at index 1 only until the move below, so it has to be hidden first. Afterwards the
    // same index would mean Project.
    controller->setWindowItemVisible(1, false);
    controller->windowItemsArrayController->moveObjectsInArrangedObjectsFromIndexes({1}, 0);
    controller->saveChanges();
    // Whole values are compared, so a label left in either item would fail, as would a wrong order
    // or a lost visible flag.
    EXPECT_EQ(stored("windowItemOrder"),
              ns::Value(ns::Array{
                  ns::Value(ns::Dictionary{{"identifier", ns::Value("Note")}, {"visible", ns::Value(false)}}),
                  ns::Value(ns::Dictionary{{"identifier", ns::Value("Project")}, {"visible", ns::Value(true)}})}));
}

TEST_F(PreferencesTest, ColourWellsWriteTheirKeyIntoTheDueAndPriorityColours) {
    controller->initializeFromDefaults();
    // The key may be absent after the fill, and at() would throw then, so an empty dictionary
    // stands for it.
    ns::Dictionary before = controller->values().count("corvaneColors")
                                ? controller->values().at("corvaneColors").asDictionary()
                                : ns::Dictionary{};
    ns::Dictionary noticed;
    // The handler writes to a local by reference, so it is removed before the test ends. As it
    // goes right after the pick, the notification must be posted during pickColor itself.
    auto token = ns::NotificationCenter::defaultCenter().addObserver(
        kCVPriorityColorsWereModified, [&](const ns::Notification& n) { noticed = n.userInfo; });
    controller->pastDueColorWell->pickColor(ns::Color::calibratedRGB(1.0, 0.0, 0.999));
    ns::NotificationCenter::defaultCenter().removeObserver(token);
    ns::Dictionary after = controller->values().at("corvaneColors").asDictionary();
    EXPECT_EQ(after["PastDue"], ns::Value("255 0 254"));
    // PastDue is taken out of both copies, so that the comparison covers just the colours the well
    // must not touch.
    after.erase("PastDue");
    before.erase("PastDue");
    EXPECT_EQ(after, before) << "the other six stay";
    EXPECT_EQ(noticed["PastDue"], ns::Value("255 0 254"));
}

TEST_F(PreferencesTest, TheVersionTextNeedsOneBuildLetter) {
    auto text = CVPreferencesController::versionInfoForBundleVersion("6.0b1234");
    ASSERT_TRUE(text);
    // Cut after the last newline: the version is split at the "b" into 6.0 and 1234, and whatever
    // text follows those two lines is not checked.
    EXPECT_EQ(text->string().substr(0, text->string().rfind('\n') + 1), "Corvane 6.0\nBuild 1234\n");
    // Without a "b" there is no build to show, and with two the split is ambiguous; both give no
    // text.
    EXPECT_FALSE(CVPreferencesController::versionInfoForBundleVersion("6.0"));
    EXPECT_FALSE(CVPreferencesController::versionInfoForBundleVersion("6b1b2"));
    // The shipped bundle's version has that form: its short version, then its build.
    const auto shipped =
        ns::readPropertyListFile(CORVANE_SOURCE_DIR "/resources/Corvane.mailbundle/Contents/Info.plist");
    ASSERT_TRUE(shipped);
    const std::string version = (*shipped)["CFBundleVersion"].stringValue();
    auto shippedText = CVPreferencesController::versionInfoForBundleVersion(version);
    ASSERT_TRUE(shippedText) << version;
    // rfind with position 0 tests for a prefix, so text after the build line may differ.
    EXPECT_EQ(shippedText->string().rfind("Corvane " + (*shipped)["CFBundleShortVersionString"].stringValue() +
                                              "\nBuild " + version.substr(version.find('b') + 1) + "\n",
                                          0),
              0u)
        << shippedText->string();
    // A bug number other than 0 wins over the branch name and brings in the third argument. With
    // 0, the release branch gives an empty label, PublicBeta a spaced name, and another branch is
    // shown as it is.
    const std::vector<std::tuple<std::optional<std::string>, int64_t, std::string>> labels{
        {"origin/Release", 0, ""},
        {"PublicBeta", 0, "Public Beta"},
        {"bugs/#1202_sort", 1202, "[Bug #1202: abc123]"},
        {"feature/x", 0, "feature/x"}};
    for (const auto& [branch, bug, label] : labels)
        EXPECT_EQ(CVPreferencesController::buildLabel(branch, bug, "abc123"), label) << branch.value_or("");
}

}  // namespace
