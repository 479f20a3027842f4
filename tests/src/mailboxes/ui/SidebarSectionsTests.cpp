// Where the keyword, project and follow-up sections enter the host's section list, when they show,
// and the older (10.8) sidebar's names, updates and editing.
#include <cctype>

#include "platform/appkit/Window.h"
#include "platform/mail/HostOS.h"
#include "platform/mail/ui/Sidebar.h"
#include "platform/runtime/Send.h"
#include "src/foundation/settings/CVDefaults.h"
#include "src/foundation/settings/CVPluginBundle.h"
#include "src/mailboxes/MFMailbox_CV.h"
#include "src/mailboxes/ui/CVSidebarSections.h"
#include "src/tagdata/mailboxes/TickleDateManager.h"
#include "tests/src/database/DatabaseTestSupport.h"
#include "tests/src/foundation/runtime/EmulatedSystem.h"

namespace {

// Turns plain C strings into the array of string values in which the host passes its section
// items.
ns::Array items(std::initializer_list<const char*> names) {
    ns::Array out;
    for (const char* n : names) out.emplace_back(n);
    return out;
}

// The sidebar's state is shared by the whole process, so it is reset on both sides of a test:
// before the sections are installed and after they are taken out.
class SidebarSectionsTest : public cvdbtest::TempHomeTest {
protected:
    void SetUp() override {
        TempHomeTest::SetUp();
        mail::registerSidebarClasses();
        mail::resetSidebarForTesting();
        CVInstallSidebarSections();
    }
    void TearDown() override {
        CVUninstallSidebarSections();
        // Clears all three settings whichever test ran, so a section switched on or off in one
        // test does not show or hide in the next.
        for (const char* key : {"showKeywordMailboxes", "showProjectMailboxes", "showTickleMailboxes"})
            CVDefaults::sharedDefaults().setVolatileDefault(ns::Value(), key);
        mail::resetSidebarForTesting();
        TempHomeTest::TearDown();
    }
};

TEST_F(SidebarSectionsTest, TheSectionsGoBackToTheirSavedPlaceElseAfterTheFirstItem) {
    struct Case {
        ns::Array host, saved, expected;
    } cases[] = {
        // None saved: after the first item, Keyword, Project, Tickle.
        {items({"A", "B", "C"}), items({"A", "B", "C"}),
         items({"A", "KeywordSection", "ProjectSection", "TickleSection", "B", "C"})},
        // Saved between two host items: back between them; the others after the first.
        {items({"A", "B", "C"}), items({"A", "B", "ProjectSection", "C"}),
         items({"A", "KeywordSection", "TickleSection", "B", "ProjectSection", "C"})},
        // Saved last: appended.
        {items({"A", "B"}), items({"A", "B", "TickleSection"}),
         items({"A", "KeywordSection", "ProjectSection", "B", "TickleSection"})},
    };
    // The lists are compared through their descriptions, so a failure prints both orders in full.
    // In the third case Tickle is saved behind B, the last host item, and lands at the end, while
    // the unsaved Keyword and Project follow A.
    for (const auto& c : cases)
        EXPECT_EQ(ns::Value(CVSidebarSections::insertSections(c.host, c.saved)).description(),
                  ns::Value(c.expected).description());

    // Through the host's storage: its own answer, then the sections.
    auto storage = objc::send<std::shared_ptr<objc::Object>>(objc::objc_getClass("MailboxesOutlineViewStateStorage"),
                                                             "sharedStorage");
    // KeywordSection is already among the five items passed in and keeps its place behind
    // MailboxesSection. The two that are missing go in after FavoritesSection, the first item,
    // which makes seven.
    const auto made = objc::send<ns::Array>(
        storage, "_sectionItemsFromDefaultSectionItems:",
        items({"FavoritesSection", "MailboxesSection", "KeywordSection", "SmartMailboxesSection", "OnMyMacSection"}));
    EXPECT_EQ(ns::Value(made).description(),
              ns::Value(items({"FavoritesSection", "ProjectSection", "TickleSection", "MailboxesSection",
                               "KeywordSection", "SmartMailboxesSection", "OnMyMacSection"}))
                  .description());
}

TEST_F(SidebarSectionsTest, ASectionShowsWhileItsSettingIsOnAndTheTickleSectionWhenAskedFor) {
    auto& defaults = CVDefaults::sharedDefaults();
    auto storage = objc::send<std::shared_ptr<objc::Object>>(objc::objc_getClass("MailboxesOutlineViewStateStorage"),
                                                             "sharedStorage");
    // Reads the storage afresh on each call and keeps only the plug-in's three sections, in the
    // storage's order, so the expectations do not depend on which host sections are visible.
    auto visible = [&] {
        std::vector<std::string> out;
        for (const auto& item : objc::send<ns::Array>(storage, "visibleSectionItems"))
            if (item.asString().find("Section") != std::string::npos &&
                (item.asString() == "KeywordSection" || item.asString() == "ProjectSection" ||
                 item.asString() == "TickleSection"))
                out.push_back(item.asString());
        return out;
    };
    // All three settings are given explicitly, so the result does not hang on their defaults.
    defaults.setVolatileDefault(ns::Value(true), "showKeywordMailboxes");
    defaults.setVolatileDefault(ns::Value(false), "showProjectMailboxes");
    defaults.setVolatileDefault(ns::Value(false), "showTickleMailboxes");
    EXPECT_EQ(visible(), std::vector<std::string>{"KeywordSection"});
    // A due-today notice asks for the follow-up section: it shows until the storage goes.
    objc::send(storage, "setShouldShowTickleBox:", true);
    // The setting for the follow-up section is still false here; the request alone makes it show.
    EXPECT_EQ(visible(), (std::vector<std::string>{"KeywordSection", "TickleSection"}));
    // No reinstall or reset follows the change: visibility is worked out from the settings at the
    // time of asking.
    defaults.setVolatileDefault(ns::Value(true), "showProjectMailboxes");
    EXPECT_EQ(visible(), (std::vector<std::string>{"KeywordSection", "ProjectSection", "TickleSection"}));

    // The names come from the plug-in's strings; the host's own sections keep theirs.
    auto name = [](const char* item) {
        auto controller = objc::send<std::shared_ptr<objc::Object>>(objc::objc_getClass("MailboxOutlineItemController"),
                                                                    "controllerForItem:", ns::Value(item));
        return objc::send<std::string>(controller, "_sectionDisplayName");
    };
    // Comparing with the identifier only shows that a display name was supplied, whatever the
    // language of the strings.
    EXPECT_NE(name("KeywordSection"), "KeywordSection");
    EXPECT_EQ(name("MailboxesSection"), "Mailboxes");
}

}  // namespace

namespace {

TEST_F(SidebarSectionsTest, AFollowUpRowIsTheManagersMailboxAtEveryReload) {
    auto controller = mail::sidebarController();
    auto outline = mail::sidebarOutlineView();
    // Asks the data source the way an outline view does while it loads its rows: the child at an
    // index below the follow-up section.
    auto child = [&](int64_t index) {
        return mail::mailboxOfItem(objc::send<ns::Value>(controller, "outlineView:child:ofItem:", outline.get(), index,
                                                         ns::Value("TickleSection")));
    };
    // The mailbox must be the same object on a second request and when the manager is asked for it
    // by its URL. A fresh one for each request would fail both comparisons, which are made on
    // pointers.
    auto first = child(0);
    ASSERT_TRUE(first);
    EXPECT_EQ(child(0), first);
    EXPECT_EQ(TickleDateManager::sharedInstance().tickleMailboxWithIdentifier(first->URLString()), first);
}

}  // namespace

namespace {

// The sidebar of a 10.8 host: a cell-based outline whose data source names the sections and whose
// delegate the plug-in extends.
class OlderSidebarTest : public cvdbtest::TempHomeTest {
protected:
    // The emulated version and the reset of the remembered one come before everything else,
    // because the registration and the installs that follow have to see a 10.8 host.
    void SetUp() override {
        system_ = std::make_unique<EmulatedSystem>("10.8.5");
        mail::resetHostOSVersionForTesting();
        TempHomeTest::SetUp();
        // Switched on so that the follow-up section has a row in the outline; the editing test
        // looks up that row and the one below it.
        CVDefaults::sharedDefaults().setVolatileDefault(ns::Value(true), "showTickleMailboxes");
        mail::registerSidebarClasses();
        mail::resetSidebarForTesting();
        CVInstallMailboxExtension();
        CVInstallSidebarSections();
        controller = mail::sidebarController();
        outline = mail::sidebarOutlineView();
    }
    void TearDown() override {
        // The shared controller outlives the fixture, so the smart mailbox given to it by the
        // editing test is taken away again.
        mail::MailboxesController::shared()->setSmartMailboxes({});
        CVUninstallSidebarSections();
        CVUninstallMailboxExtension();
        CVDefaults::sharedDefaults().setVolatileDefault(ns::Value(), "showTickleMailboxes");
        mail::resetSidebarForTesting();
        TempHomeTest::TearDown();
        // The emulation ends only after the plug-in and the base fixture are torn down, and the
        // remembered version is reset last, so that the next reader determines it without the
        // emulation.
        system_.reset();
        mail::resetHostOSVersionForTesting();
    }
    // Asks for the cell's value as a cell-based outline would, with an empty value in place of the
    // column.
    std::string title(const char* item) const {
        return objc::send<ns::Value>(controller, "outlineView:objectValueForTableColumn:byItem:", outline.get(),
                                     ns::Value(), ns::Value(item))
            .stringValue();
    }
    static std::string capitals(std::string text) {
        // std::toupper is undefined for negative values, and a plain char can be negative for
        // bytes above 127, hence the cast to unsigned char first.
        for (auto& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        return text;
    }

    // Held by pointer so that TearDown can end the emulation at a chosen moment instead of leaving
    // it to the fixture's destruction.
    std::unique_ptr<EmulatedSystem> system_;
    std::shared_ptr<objc::Object> controller;
    std::shared_ptr<appkit::OutlineView> outline;
};

TEST_F(OlderSidebarTest, TheDataSourceNamesTheSectionsAndTheManagersUpdateAroundReloadsAndDrawing) {
    EXPECT_TRUE(outline->isCellBased());
    // This sidebar shows section titles in capitals, so the localised string is raised the same
    // way before comparing; the test then holds in any language whose letters the helper converts
    // alike.
    EXPECT_EQ(title("TickleSection"), capitals(CVPluginLocalizedString("TICKLEDATES_PLURAL_FULL_LABEL")));
    EXPECT_EQ(title("KeywordSection"), capitals(CVPluginLocalizedString("KEYWORDS_FULL_LABEL")));
    EXPECT_EQ(title("MailboxesSection"), "MAILBOXES") << "the host's own sections keep the host's names";

    // After every reload, and before a section row is drawn, the managers bring their mailboxes
    // up to date.
    auto& tickles = TickleDateManager::sharedInstance();
    const size_t labels = tickles.tickleLabels().size();
    // Emptying the list first makes the update visible: only a manager that rebuilds on reload can
    // bring the count back to one mailbox per label.
    tickles.setTickleMailboxes({});
    outline->reloadData();
    EXPECT_EQ(tickles.tickleMailboxes().size(), labels);
    tickles.setTickleMailboxes({});
    // The second trigger is drawing. The list has been emptied again and no reload is requested
    // here; the snapshot needs the outline inside a window to draw its rows.
    auto window = appkit::Window::make(appkit::makeRect(0, 0, 240, 600), "Sidebar");
    window->contentView()->addSubview(outline);
    ASSERT_TRUE(window->snapshot());
    EXPECT_EQ(tickles.tickleMailboxes().size(), labels);
}

TEST_F(OlderSidebarTest, ATagMailboxsNameDoesNotEditInPlace) {
    auto invoices = mail::MFMailbox::make();
    invoices->setMailboxName("Invoices");
    mail::MailboxesController::shared()->setSmartMailboxes({invoices});
    outline->reloadData();
    // Child rows exist only below an expanded item. Without these two calls the smart mailbox
    // would have no row, and the row after the follow-up section would not be its first child.
    outline->expandItem(ns::Value("SmartMailboxesSection"));
    outline->expandItem(ns::Value("TickleSection"));
    const int64_t own = outline->rowForItem(mail::itemForMailbox(invoices));
    // The first child of an expanded section sits directly beneath it. The assertion below
    // confirms that this row really holds one of the plug-in's mailboxes before its editing is
    // tried.
    const int64_t today = outline->rowForItem(ns::Value("TickleSection")) + 1;
    ASSERT_GE(own, 0);
    ASSERT_TRUE(MFMailbox_CV::isCorvaneMailbox(mail::mailboxOfItem(outline->itemAtRow(today))));
    EXPECT_FALSE(outline->editRow(today));
    EXPECT_FALSE(outline->editRow(outline->rowForItem(ns::Value("TickleSection")))) << "the host's: a section";
    // Has to be checked before the successful edit below: -1 means that neither refused attempt
    // left a row in editing.
    EXPECT_EQ(outline->editedRow(), -1);
    // The control case: the plug-in's refusal must not reach ordinary smart mailboxes, which the
    // host still lets the user rename.
    EXPECT_TRUE(outline->editRow(own)) << "the user's own smart mailbox renames in place";
    EXPECT_EQ(outline->editedRow(), own);
}

}  // namespace
