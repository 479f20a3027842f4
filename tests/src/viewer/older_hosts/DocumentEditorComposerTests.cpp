// The composer tag strip in the compose windows of hosts before 10.11: where the strip goes in
// the compose area (frames on 10.9, constraints on 10.10), the area's constraints, and the draft's
// starting tags from the editor's settings, the tags given to the editor, the menu item validated
// again when the window becomes main, and the editors not made for a debugging run.
#include <gtest/gtest.h>

#include "corvane/BuildPaths.h"
#include "platform/appkit/Menu.h"
#include "platform/appkit/VisualFormat.h"
#include "platform/foundation/FileManager.h"
#include "platform/foundation/PropertyList.h"
#include "platform/foundation/RunLoop.h"
#include "platform/mail/HostOS.h"
#include "platform/mail/ui/DocumentEditor.h"
#include "src/foundation/settings/CVBuildInfo.h"
#include "src/foundation/settings/CVDefaults.h"
#include "src/tagwindow/CorvaneController.h"
#include "src/viewer/DocumentEditorComposer_CV.h"
#include "src/viewer/strip/ui/CVComposerTagViewController.h"
#include "tests/src/viewer/ViewerRoadTestSupport.h"
#include "tests/support/CapturedLog.h"

using appkit::makeRect;

namespace {

// The test parameter is the host release. Tests open an editor with open() and then read the strip
// and the saved tags back by sending the editor selectors, so they see what the installed hooks
// answer rather than the hooks' own data.
class DocumentEditorComposer : public viewertest::ViewerTest, public ::testing::WithParamInterface<const char*> {
protected:
    std::string release() const override { return GetParam(); }
    void SetUp() override {
        // The version is reset before the base SetUp and again after its TearDown, so the release
        // of one parameter is not carried into the next test or into another suite.
        mail::resetHostOSVersionForTesting();
        mail::MailDocumentEditor::cls();  // the host's classes exist before the hooks install
        ViewerTest::SetUp();
    }
    void TearDown() override {
        // The editor is released before the base fixture is torn down, so it goes while the world
        // it was opened in still stands.
        editor.reset();
        ViewerTest::TearDown();
        mail::resetHostOSVersionForTesting();
    }
    void open(const mail::DocumentEditorOptions& options = {}) {
        editor = mail::openDocumentEditor(nullptr, {{"subject", ns::Value("Plans")}}, options);
    }
    std::shared_ptr<CVComposerTagViewController> strip() const {
        return objc::send<std::shared_ptr<CVComposerTagViewController>>(editor, "composerTagViewController");
    }
    // An editor that has no saved dictionary reads as an empty one. Tests can then look up a key
    // and check for null without first asking whether anything was saved.
    ns::Dictionary backEndTags() const {
        return objc::send<std::optional<ns::Dictionary>>(editor, "_savedTagDictionary").value_or(ns::Dictionary{});
    }
    std::shared_ptr<mail::MailDocumentEditor> editor;
};

class ComposerTenNine : public DocumentEditorComposer {};
class ComposerTenTen : public DocumentEditorComposer {};

// Coordinates run from the bottom left, so the top of the 600 × 400 area is y = 400. The strip
// starts 36 high: it takes y 364 to 400 and the find bar shrinks from 400 to 364.
TEST_P(ComposerTenNine, TheStripTakesTheTopOfTheFindBarThenTheAreaIsStacked) {
    open();
    auto findBar = editor->findBarContainer;
    ASSERT_EQ(findBar->frame(), makeRect(0, 0, 600, 400));
    auto view = strip()->view();
    objc::send(editor, "addCorvaneArea");
    EXPECT_EQ(view->superview(), editor->composeArea);
    EXPECT_EQ(view->frame(), makeRect(0, 364, 600, 36));
    EXPECT_EQ(findBar->frame(), makeRect(0, 0, 600, 364));
    // The flexible margin is the one below the strip, so when the area grows or shrinks the strip
    // stays at the top and only its width follows.
    EXPECT_EQ(view->autoresizingMask(), appkit::ViewWidthSizable | appkit::ViewMinYMargin);
    // Sized to its tiling: the find bar takes what the strip, status and sibling views leave.
    editor->statusView->setFrameSize({600, 10});
    objc::send(editor, "resizeForCorvane");
    // The height comes from tiling, so it is read back instead of written as a number. From the
    // top come the status view (10), the strip (h) and the find bar. If h were 36, the strip would
    // start at y = 354 and the find bar would be 354 high.
    const double h = view->frame().height();
    EXPECT_EQ(h, strip()->lastTiledHeight());
    EXPECT_EQ(findBar->frame(), makeRect(0, 0, 600, 400 - h - 10));
    EXPECT_EQ(view->frame().minY(), 400 - h - 10);
    EXPECT_EQ(editor->statusView->frame().minY(), 400 - 10);
    // A second placement changes nothing.
    const appkit::Rect before = view->frame(), bar = findBar->frame();
    objc::send(editor, "addCorvaneArea");
    EXPECT_EQ(view->frame(), before);
    EXPECT_EQ(findBar->frame(), bar);
    // The area's size changes retile the strip.
    strip()->setNeedRetiling(false);
    editor->composeArea->setFrameSize({500, 400});
    EXPECT_EQ(strip()->lastTiledWidth(), 500);
}

TEST_P(ComposerTenNine, ARepliedMessageFromTheSettingsGivesTheStartingTags) {
    // The setting has to be on before the editor opens, because the starting tags are worked out
    // while the draft is being made.
    CVDefaults::sharedDefaults().setVolatileDefault(ns::Value(true), "corvaneCopyKeywordsInReply");
    auto source = message(1, {{"corvaneKeyWords", strings({"Work"})}});
    open({.messages = {source}, .siblingView = false});
    EXPECT_EQ(backEndTags()["corvaneKeyWords"], strings({"Work"}));
    // A view has a window only while it sits in that window's view tree, so this tells a shown
    // strip from one that exists but was not placed. The new message below has a strip too, yet
    // its view has no window.
    EXPECT_TRUE(strip()->view()->window()) << "the strip shows for a reply that starts with tags";
    // With an empty "Messages" array the draft starts as a new message.
    open();
    EXPECT_TRUE(backEndTags()["corvaneKeyWords"].isNull());
    EXPECT_FALSE(strip()->view()->window());
}

// Tags set in the editor's tag window must be in the saved dictionary after the saves, and the
// host's own save must still run: each counter reaches exactly 1, so a save is neither swallowed
// nor passed on twice.
TEST_P(ComposerTenNine, SavesCarryTheOpenWindowsTagsAndTheTagItemsAreEnabled) {
    open();
    // The selector returns a plain object, so it is cast to the controller type. A wrong type
    // gives null, and the assertion then ends the test before the pointer is used.
    auto controller = std::dynamic_pointer_cast<CorvaneController>(
        objc::send<std::shared_ptr<objc::Object>>(editor, "tagWindowController"));
    ASSERT_TRUE(controller);
    controller->setCurrentTagDictionary({{"corvaneKeyWords", strings({"Draft"})}});
    for (const char* save : {"saveChangedDocument:", "saveDocument:"})
        objc::send<void, objc::Object*>(editor, save, nullptr);
    EXPECT_EQ(backEndTags()["corvaneKeyWords"], strings({"Draft"}));
    EXPECT_EQ(editor->changedDocumentSaves, 1);
    EXPECT_EQ(editor->documentSaves, 1);
    auto item = appkit::MenuItem::make("Tag", "corvaneTogglePanel:");
    EXPECT_TRUE(objc::send<bool>(editor, "validateMenuItem:", static_cast<objc::Object*>(item.get())));
    auto clear = appkit::MenuItem::make("Clear", "corvaneClearAll:");
    // The same draft enables the toggle item but not the clear item, so validation depends on the
    // item's action and is not a blanket yes for tag items.
    EXPECT_FALSE(objc::send<bool>(editor, "validateMenuItem:", static_cast<objc::Object*>(clear.get())));
}

// The first placement runs under the ordinary build and must log nothing. Only then is the build
// information switched to the copied bundle, so the lines found later can be put down to the
// branch name alone.
TEST_P(ComposerTenNine, TheBuildOfTheAreaBugLogsTheAreaAroundItsLayoutAndItsSizeChanges) {
    // A plug-in bundle built from that bug's branch.
    const std::string folder = ns::makeTemporaryDirectory("cv-composer-bug-");
    const std::string bundle = folder + "/Corvane.mailbundle";
    ASSERT_TRUE(ns::copyItem(CORVANE_SOURCE_DIR "/resources/Corvane.mailbundle", bundle));
    // The property list is read, given one changed key and written back whole, so the other
    // entries of the copied bundle stay as they were. The bundle in the source tree is not
    // touched.
    auto info = ns::readPropertyListFile(bundle + "/Contents/Info.plist")->asDictionary();
    info["QUENBRYBuildBranch"] = ns::Value("bugs/#1237_composer-area");
    ASSERT_TRUE(ns::writePropertyListFile(bundle + "/Contents/Info.plist", ns::Value(info)));
    open();
    objc::send(editor, "addCorvaneArea");
    EXPECT_FALSE(cvtest::logged("Before container: ")) << "only that bug's build logs the area";
    setenv("CORVANE_PLUGIN_BUNDLE", bundle.c_str(), 1);
    // The reset has to come after the variable is set, because it makes the next query read the
    // build information again, now from the copied bundle. Without it the answer from the first
    // placement could still be in use.
    CVResetBuildInfoForTesting();
    objc::send(editor, "resizeForCorvane");
    // Only fixed fragments are matched, since what follows them depends on the views at hand. The
    // third fragment spans a line break and so also checks that the subviews are listed one level
    // in.
    for (const char* line :
         {"Before container: <", "After container: <", "\nSubviews:(\n    <FindBarContainer: ", "Constraints ("})
        EXPECT_TRUE(cvtest::logged(line)) << line;
    editor->composeArea->setFrameSize({500, 400});
    EXPECT_TRUE(cvtest::logged("ContainerViewFrameDidChange <"));
    // The variable is removed before the second reset, so later tests read the ordinary build
    // again. The folder goes last, when nothing points to it any more.
    unsetenv("CORVANE_PLUGIN_BUNDLE");
    CVResetBuildInfoForTesting();
    ns::removeItem(folder);
}

TEST_P(ComposerTenNine, GivenTagsReachTheStripAndTheBackEndButNotTheTaggingWindow) {
    open();
    auto controller = std::dynamic_pointer_cast<CorvaneController>(
        objc::send<std::shared_ptr<objc::Object>>(editor, "tagWindowController"));
    ASSERT_TRUE(controller);
    // The window's tags are copied before the call, so the last check compares with what was
    // really there and does not assume that a new draft has none.
    const ns::Dictionary windowTags = controller->currentTagDictionary();
    objc::send(editor, "setCorvaneDictionary:",
               std::optional<ns::Dictionary>(ns::Dictionary{{"corvaneKeyWords", strings({"Given"})}}));
    // The expected dictionary has one key more than the one given: corvaneComposerOptions is added
    // as false on the way in. The strip and the back end must both hold this completed form.
    const ns::Dictionary expected{{"corvaneKeyWords", strings({"Given"})},
                                  {"corvaneComposerOptions", ns::Value(false)}};
    EXPECT_EQ(strip()->tagDictionary(), expected);
    EXPECT_EQ(backEndTags(), expected);
    EXPECT_EQ(controller->currentTagDictionary(), windowTags);
}

// An editor is withheld only when all conditions meet: the hook exists, the run is a debugging
// one, and the settings have the service key without a "Messages" key. Each later case changes one
// of these and expects an editor.
TEST_P(DocumentEditorComposer, OnlyADebuggingRunsServiceParsingEditorIsNotMade) {
    // CV_OSVersion() gives the middle number of the release. For 10.8.5 it is 8, so the first case
    // expects an editor there; for 10.9.5 and 10.10.5 it expects null.
    const bool created = CV_OSVersion() >= 9;  // the hook exists on 10.9 and 10.10
    const ns::Dictionary parsing{{"ParsedMessageFromService", ns::Value(true)}};
    struct Case {
        bool debugging;
        ns::Dictionary settings;
        bool made;
    };
    for (const Case& c : std::vector<Case>{
             {.debugging = true, .settings = parsing, .made = !created},
             {.debugging = true,
             .settings = {{"ParsedMessageFromService", ns::Value(true)}, {"Messages", ns::Value(ns::Array{})}},
             .made = true},
             {.debugging = false, .settings = parsing, .made = true},
         }) {
        // Debugging is signalled by this variable being in the environment. The other branch must
        // unset it, because the cases share one process and the case before has set it.
        if (c.debugging)
            setenv("__XCODE_BUILT_PRODUCTS_DIR_PATHS", "/tmp/products", 1);
        else
            unsetenv("__XCODE_BUILT_PRODUCTS_DIR_PATHS");
        // The message goes to the class, since the hook replaces a class method and there is no
        // editor to ask yet.
        auto made = objc::send<std::shared_ptr<objc::Object>>(objc::objc_getClass("MailDocumentEditor"),
                                                              "createEditorWithType:settings:", int64_t{1}, c.settings);
        // The number of settings in the failure text tells the two debugging cases apart: one key
        // in the first, two in the second.
        EXPECT_EQ(made != nullptr, c.made) << c.debugging << " " << c.settings.size();
    }
    unsetenv("__XCODE_BUILT_PRODUCTS_DIR_PATHS");
}

// A small main menu stands in for the host's, with the item to be validated one level down in a
// submenu. On 10.10.5 its tag 80 is recorded once; on 10.8.5 and 10.9.5 the list stays empty.
TEST_P(DocumentEditorComposer, BecomingMainValidatesTheHostsItemAgainOnlyOnTenTen) {
    auto menu = appkit::Menu::make("Main");
    auto outer = appkit::MenuItem::make("Format");
    outer->setTag(91);
    auto sub = appkit::Menu::make("Format");
    auto inner = appkit::MenuItem::make("Show Fonts", "orderFrontFontPanel:");
    inner->setTag(80);
    sub->addItem(inner);
    outer->setSubmenu(sub);
    menu->addItem(outer);
    // The main menu is shared by the whole process, so the old one is kept and put back at the
    // end.
    auto before = appkit::mainMenu();
    appkit::setMainMenu(menu);
    open();
    // Opening the editor may already have validated items, so the list is emptied to leave only
    // what becoming main adds.
    editor->validatedMenuTags.clear();
    objc::send(editor, "windowDidBecomeMain:", ns::Notification{});
    // The host's own handler must still run, once, on each of the releases, whether or not the
    // item is validated again.
    EXPECT_EQ(editor->becameMain, 1);
    EXPECT_EQ(editor->validatedMenuTags, CV_OSVersion() == 10 ? std::vector<int64_t>{80} : std::vector<int64_t>{});
    // Without the item nothing is validated.
    sub->removeItem(inner);
    editor->validatedMenuTags.clear();
    objc::send(editor, "windowDidBecomeMain:", ns::Notification{});
    EXPECT_TRUE(editor->validatedMenuTags.empty());
    appkit::setMainMenu(before);
}

// Instantiation goes by suite name, so this runs only the tests written on DocumentEditorComposer
// itself. The two derived fixtures are instantiated separately, each with its own release.
INSTANTIATE_TEST_SUITE_P(OlderHosts, DocumentEditorComposer, ::testing::Values("10.8.5", "10.9.5", "10.10.5"));

INSTANTIATE_TEST_SUITE_P(DocumentEditor, ComposerTenNine, ::testing::Values("10.9.5"));

// Constraints are held by pointer, so two sets made separately would never compare equal. Their
// equations as text let a freshly made set be compared with the installed one, order included.
std::vector<std::string> equations(const std::vector<std::shared_ptr<appkit::LayoutConstraint>>& constraints) {
    std::vector<std::string> out;
    for (const auto& c : constraints) out.push_back(c->equationDescription());
    return out;
}

TEST_P(ComposerTenTen, TheAreaKeepsOnlyTheConstraintsOfItsFormatsAndItsSize) {
    for (bool sibling : {true, false}) {
        open({.messages = {}, .siblingView = sibling});
        auto area = editor->composeArea;
        // The size is taken before placement because constraints inside the area could otherwise
        // pull it to another size. It must be the same afterwards.
        const appkit::Size size = area->frame().size;
        objc::send(editor, "addCorvaneArea");
        auto view = strip()->view();
        const double stripHeight = view->frame().height();
        ASSERT_GT(stripHeight, 0);
        EXPECT_FALSE(view->translatesAutoresizingMaskIntoConstraints());
        EXPECT_EQ(area->frame().size, size);
        // Exactly the constraints of the formats, in their order.
        const CVComposerAreaLayout layout = CVComposerAreaLayoutFor(sibling, 24, stripHeight, true);
        appkit::VisualFormatViews views{{"corvaneView", view}, {"find_bar_container", editor->findBarContainer}};
        // The formats name briskoView only when the sibling is present, so the view is added under
        // the same condition as in the layout.
        if (sibling) views["briskoView"] = editor->siblingView;
        std::vector<std::shared_ptr<appkit::LayoutConstraint>> expected;
        for (const auto& format : layout.formats) {
            auto made = appkit::constraintsWithVisualFormat(format, layout.metrics, views);
            expected.insert(expected.end(), made.begin(), made.end());
        }
        EXPECT_EQ(equations(area->constraints()), equations(expected)) << "sibling " << sibling;
        // Laid out from the top: the sibling's view, the strip, then the find bar taking the rest.
        const double top = sibling ? 400 - 24 : 400;
        EXPECT_EQ(view->frame(), makeRect(0, top - stripHeight, 600, stripHeight)) << "sibling " << sibling;
        EXPECT_EQ(editor->findBarContainer->frame(), makeRect(0, 0, 600, top - stripHeight)) << "sibling " << sibling;
        // A second placement changes nothing.
        const auto constraints = area->constraints();
        objc::send(editor, "addCorvaneArea");
        EXPECT_EQ(area->constraints(), constraints);
    }
}

INSTANTIATE_TEST_SUITE_P(DocumentEditor, ComposerTenTen, ::testing::Values("10.10.5"));

// The layout is worked out without any view or editor, so this needs no fixture. A metric is
// listed only if a format uses it: 24 is passed in each case but appears only with the sibling.
// Without a find bar the strip is tied to both the top and the bottom of the area.
TEST(ComposerAreaLayoutTest, FormatsAndMetricsFollowTheViewsPresent) {
    struct Case {
        bool sibling, findBar;
        std::vector<std::string> formats;
        std::map<std::string, double> metrics;
    };
    for (const Case& c : std::vector<Case>{
             {true,
              true,
              {"|-0-[briskoView]-0-|", "|-0-[corvaneView]-0-|", "|-0-[find_bar_container]-0-|",
               "V:|-0-[briskoView(==briskoHeight)]-0-[corvaneView(==corvaneHeight)]-0-[find_bar_container(>=100)]-0-|"},
              {{"briskoHeight", 24}, {"corvaneHeight", 36}}},
             {false,
              true,
              {"|-0-[corvaneView]-0-|", "|-0-[find_bar_container]-0-|",
               "V:|-0-[corvaneView(==corvaneHeight)]-0-[find_bar_container(>=100)]-0-|"},
              {{"corvaneHeight", 36}}},
             {false,
              false,
              {"|-0-[corvaneView]-0-|", "V:|-0-[corvaneView(==corvaneHeight)]-0-|"},
              {{"corvaneHeight", 36}}},
         }) {
        const CVComposerAreaLayout layout = CVComposerAreaLayoutFor(c.sibling, 24, 36, c.findBar);
        EXPECT_EQ(layout.formats, c.formats);
        EXPECT_EQ(layout.metrics, c.metrics);
    }
}

}  // namespace
