// Colour priorities, the ordering of titles for display, priority labels, the text for several
// values, and the menu model the project menus are built on.
#include <gtest/gtest.h>

#include "platform/foundation/FileManager.h"
#include "platform/runtime/ClassBuilder.h"
#include "src/tagdata/CVColorPriority.h"
#include "src/tagdata/CVTagDisplay.h"
#include "src/tagdata/ui/CVTagDisplay+Menus.h"
#include "tests/src/tagdata/ListFileTestSupport.h"

namespace {

using namespace listfiletest;

// Each test gets a private bundle copy with a strings table of three entries, so that both a found
// label and the fallback for a missing one can be checked.
class DisplayTest : public ::testing::Test {
protected:
    void SetUp() override {
        home = std::make_unique<TemporaryHome>();
        ns::createDirectory(home->resource("en.lproj"), true);
        ASSERT_TRUE(ns::writeFileAtomically(home->resource("en.lproj/CorvaneStrings.strings"),
                                            "\"COLOR_PRIORITY_PROJECT\" = \"Project colour\";\n"
                                            "\"PriorityNormal\" = \"Normal\";\n"
                                            "\"MULTIPLE_MENU_ITEM\" = \"Multiple\";\n"));
    }
    std::unique_ptr<TemporaryHome> home;
};

// A null value leaves the Enabled key out altogether, which is how the tests build an entry that
// has none.
ns::Value entry(const char* key, const ns::Value& enabled) {
    ns::Dictionary d{{"Key", key}};
    if (!enabled.isNull()) d["Enabled"] = enabled;
    return ns::Value(d);
}

// Covers the four ways an entry can be read: switched off, off but forced on, on through the text
// "YES", and without an Enabled key.
TEST_F(DisplayTest, ColorPrioritiesFromTheSetting) {
    set("colorPriorities", ns::Array{entry("IMPORTANCE", false), entry("MESSAGE_COLOR", false), entry("PROJECT", "YES"),
                                     entry("TICKLE_DATE", ns::Value())});
    const auto entries = CVColorPriority::colorPrioritiesFromDefaults();
    ASSERT_EQ(entries.size(), 4u);
    struct Expect {
        const char* key;
        // Active says whether the priority applies; enabled says whether it can be switched.
        // MESSAGE_COLOR is the reverse of the others here: its stored false is overruled, and it
        // cannot be switched.
        bool active, enabled;
    };
    const std::vector<Expect> expected{{"IMPORTANCE", false, true},
                                       {"MESSAGE_COLOR", true, false},
                                       {"PROJECT", true, true},
                                       {"TICKLE_DATE", false, true}};
    for (size_t i = 0; i < entries.size(); ++i) {
        EXPECT_EQ(entries[i]->key(), std::optional<std::string>(expected[i].key));
        EXPECT_EQ(entries[i]->active(), expected[i].active) << expected[i].key;
        EXPECT_EQ(entries[i]->enabled(), expected[i].enabled) << expected[i].key;
    }
    // What is written back under Enabled is the active state, not the enabled one. TICKLE_DATE had
    // no such key and gets false; MESSAGE_COLOR was read with false and gets true.
    EXPECT_EQ(entries[3]->dictionaryRepresentation(), (ns::Dictionary{{"Key", "TICKLE_DATE"}, {"Enabled", false}}));
    EXPECT_EQ(entries[1]->dictionaryRepresentation(), (ns::Dictionary{{"Key", "MESSAGE_COLOR"}, {"Enabled", true}}));

    EXPECT_EQ(CVColorPriority::colorPrioritiesFromDefaults(), entries) << "an unchanged setting gives the same entries";
    set("colorPriorities", ns::Array{entry("IMPORTANCE", true)});
    // A changed setting must be noticed on the next call, even though the entries of the old one
    // were kept.
    const auto changed = CVColorPriority::colorPrioritiesFromDefaults();
    ASSERT_EQ(changed.size(), 1u);
    EXPECT_TRUE(changed[0]->active());

    // A dictionary without a key still gives an entry, but one with no key that stays inactive.
    const auto keyless = CVColorPriority::colorPriorityWithDictionaryRepresentation(ns::Value(ns::Dictionary{}));
    EXPECT_EQ(keyless->key(), std::nullopt);
    EXPECT_FALSE(keyless->active());
}

// The label is looked up under COLOR_PRIORITY_ followed by the key. PROJECT is in the fixture's
// table; IMPORTANCE is not, so its look-up key comes back as the label.
TEST_F(DisplayTest, ColorPriorityLabelsComeFromTheStringsTable) {
    auto project = CVColorPriority::colorPriorityWithDictionaryRepresentation(entry("PROJECT", true));
    EXPECT_EQ(project->localizedLabel(), "Project colour");
    EXPECT_EQ(project->privateLocalizedLabel(), std::optional<std::string>("Project colour"));
    auto importance = CVColorPriority::colorPriorityWithDictionaryRepresentation(entry("IMPORTANCE", true));
    EXPECT_EQ(importance->localizedLabel(), "COLOR_PRIORITY_IMPORTANCE");
}

TEST_F(DisplayTest, DescendingCountedSort) {
    struct Case {
        const char* name;
        // In order: the count of each title, the number of the sort rule, the keyword list's order
        // and the projects' order. The last two may be absent, which is not the same as an empty
        // list.
        CVCountedSortContext context;
        std::vector<std::string> titles, expected;
    };
    // Equal counts take the first criterion out of play, so the list order decides. With Travel
    // and Bills listed, those two come first in that order, then apple before Zoo by their
    // letters.
    const std::map<std::string, int64_t> equal{{"Travel", 2}, {"Bills", 2}, {"Zoo", 2}, {"apple", 2}};
    const std::vector<Case> cases{
        {"rule 1: counts, then case-insensitive",
         {{{"Work", 3}, {"Home", 3}, {"Bills", 5}}, 1, std::nullopt, std::nullopt},
         {"Work", "Home", "Bills"},
         {"Bills", "Home", "Work"}},
        {"rule 2: list order, unlisted after, unlisted among themselves case-insensitive",
         {equal, 2, std::vector<std::string>{"Travel", "Bills"}, std::nullopt},
         {"Zoo", "Bills", "apple", "Travel"},
         {"Travel", "Bills", "apple", "Zoo"}},
        {"rule 2: counts still come first",
         {{{"Travel", 1}, {"Zoo", 4}}, 2, std::vector<std::string>{"Travel"}, std::nullopt},
         {"Travel", "Zoo"},
         {"Zoo", "Travel"}},
        {"rule 2: the projects' order without a keyword list",
         {equal, 2, std::nullopt, std::vector<std::string>{"Zoo", "apple"}},
         {"apple", "Bills", "Zoo"},
         {"Zoo", "apple", "Bills"}},
        {"rule 4: counts are not used, projects are not consulted",
         {{{"Listed", 1}, {"Unlisted", 10}},
          4,
          std::vector<std::string>{"Listed"},
          std::vector<std::string>{"Unlisted"}},
         {"Unlisted", "Listed"},
         {"Listed", "Unlisted"}},
        {"any other rule: case-insensitive",
         {{{"b", 9}}, 0, std::nullopt, std::nullopt},
         {"b", "C", "a"},
         {"a", "b", "C"}},
    };
    // Each case is copied because its titles are sorted in place.
    for (auto c : cases) {
        // The comparison returns a negative number, zero or a positive one, while the sort wants a
        // plain "comes before". Testing for less than zero gives false for equal titles, as
        // std::stable_sort requires.
        std::stable_sort(c.titles.begin(), c.titles.end(), [&](const std::string& a, const std::string& b) {
            return descendingCountedSort(a, b, c.context) < 0;
        });
        EXPECT_EQ(c.titles, c.expected) << c.name;
    }
    // The keyword list is present but empty, so both titles are unlisted and only the
    // case-insensitive comparison is left to decide.
    const CVCountedSortContext rule2{{}, 2, std::vector<std::string>{}, std::nullopt};
    EXPECT_EQ(descendingCountedSort("Same", "Same", rule2), 0);
    EXPECT_EQ(descendingCountedSort("same", "Same", rule2), 0) << "case-insensitively equal and both unlisted";
    EXPECT_EQ(descendingCountedSort("b", "a", rule2), 1);
}

TEST_F(DisplayTest, PriorityLabelsAndTheTextForSeveralValues) {
    // 0 and 6 lie just outside the range that has labels. The text "3" gives nothing either,
    // although the number 3 has a label: strings are not converted.
    for (const auto& p : {ns::Value(0), ns::Value(6), ns::Value(-1), ns::Value(), ns::Value("3")})
        EXPECT_EQ(labelForPriority(p), "") << p.description();
    EXPECT_EQ(labelForPriority(3), "Normal");
    EXPECT_EQ(labelForPriority(5), "PriorityUrgent") << "the key itself without a table entry";

    const auto& multiple = multipleAttributedString();
    // Compares addresses, not contents: each call must hand out the same shared object.
    EXPECT_EQ(&multiple, &multipleAttributedString());
    ASSERT_EQ(multiple.runs().size(), 1u);
    EXPECT_EQ(multiple.runs()[0].attributes.font,
              appkit::Font::convertToItalic(appkit::Font::menuFontOfSize(appkit::Font::smallSystemFontSize())));

    // The transformer passes a title through unchanged in both directions.
    KeywordTitleTransformer transformer;
    EXPECT_EQ(transformer.transformedValue("Work"), ns::Value("Work"));
    EXPECT_EQ(transformer.reverseTransformedValue("Work"), ns::Value("Work"));
}

// ---- The menu model ----

class Receiver : public objc::Object {
public:
    using objc::Object::Object;
    // The static local registers the class on the first call and returns the same one afterwards,
    // so both receivers in the test below share one registration.
    static objc::Class cls() {
        static objc::Class c =
            objc::ClassBuilder("CVMenuTestReceiver", "NSObject")
                .instancesAre<Receiver>()
                .method("choose:", [](Receiver* self, objc::Object* sender) { self->senders.push_back(sender); })
                .registerClass();
        return c;
    }
    // The senders are not owned. They are compared by address, so the menu items must outlive the
    // checks.
    std::vector<objc::Object*> senders;
};

TEST(MenuModel, ItemsBelongToOneMenuAndActionsReachTheirReceiver) {
    auto menu = appkit::Menu::make("Projects");
    auto other = appkit::Menu::make();
    auto item = appkit::MenuItem::make("Work", "choose:");
    ASSERT_TRUE(menu->addItem(item));
    // A refused add must leave the item where it was, which the next check confirms.
    EXPECT_FALSE(other->addItem(item)) << "an item is in one menu at a time";
    EXPECT_EQ(item->menu(), menu);
    auto untargeted = menu->addItemWithTitle("Any", "choose:");
    menu->addItem(appkit::MenuItem::separatorItem());
    EXPECT_EQ(menu->indexOfItemWithTitle("Any"), 1);
    EXPECT_EQ(menu->indexOfItemWithTitle("missing"), -1);

    auto target = objc::createInstance<Receiver>(Receiver::cls());
    auto responder = objc::createInstance<Receiver>(Receiver::cls());
    item->setTarget(target.get());
    // The closure holds the responder, so it stays alive for as long as the chain is set.
    appkit::Menu::setResponderChain([responder] { return std::vector<std::shared_ptr<objc::Object>>{responder}; });

    EXPECT_TRUE(menu->performActionForItemAtIndex(0));
    EXPECT_TRUE(menu->performActionForItemAtIndex(1)) << "without a target the responder chain answers";
    EXPECT_FALSE(menu->performActionForItemAtIndex(2)) << "a separator does nothing";
    // Disabling the item stops its action even though the chain could still answer, so the
    // responder keeps the single sender recorded before.
    untargeted->setEnabled(false);
    EXPECT_FALSE(menu->performActionForItemAtIndex(1));
    // The receiver gets the menu item itself as sender, not the menu.
    EXPECT_EQ(target->senders, std::vector<objc::Object*>{item.get()});
    EXPECT_EQ(responder->senders, std::vector<objc::Object*>{untargeted.get()});

    auto submenu = appkit::Menu::make("Sub");
    EXPECT_TRUE(item->setSubmenu(submenu));
    // The submenu finds its parent through the item that holds it.
    EXPECT_EQ(submenu->supermenu(), menu);
    EXPECT_FALSE(other->addItemWithTitle("x", "")->setSubmenu(submenu)) << "a menu is the submenu of one item";
    // Removal clears the item's link to its menu, and that is what lets the other menu take it
    // below. The untargeted item and the separator remain.
    menu->removeItem(item);
    EXPECT_EQ(item->menu(), nullptr);
    EXPECT_EQ(menu->numberOfItems(), 2u);
    EXPECT_TRUE(other->addItem(item));
    // The chain is static and outlives this test; left set, it would let later menu tests reach
    // this responder.
    appkit::Menu::setResponderChain(nullptr);
}

}  // namespace
