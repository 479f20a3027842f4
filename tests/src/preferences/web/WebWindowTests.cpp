/*
 * Drives the web windows against a copy of the plug-in bundle in a temporary home, covering the
 * newer and older window families and the two welcome windows. The fixture prepares the copy and
 * clears shared state; a test then writes pages and string tables into the copy, asks a window to
 * show them and checks the frame, the document, the log or the stored settings. Files must be
 * written before the page is requested. Page loading finishes on the main run loop, so checks on a
 * loaded document or a visible window come after settle().
 */
#include "corvane/BuildPaths.h"
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "platform/appkit/Workspace.h"
#include "platform/foundation/FileManager.h"
#include "platform/foundation/Locale.h"
#include "platform/foundation/ProcessInfo.h"
#include "platform/foundation/RunLoop.h"
#include "platform/foundation/SystemLog.h"
#include "platform/foundation/Thread.h"
#include "src/foundation/settings/CVDefaults.h"
#include "src/foundation/settings/PXCommonDefaults_CV.h"
#include "src/preferences/web/CVWelcomeWindows.h"
#include "tests/support/CapturedLog.h"
#include "tests/support/TestHome.h"

namespace fs = std::filesystem;

namespace {

// A page controller of the newer family for the tests, with one declared script method.
class TestPageController : public CVWebPageController {
public:
    // The size is a plain member, so a test can change what the page asks for between two
    // showings.
    appkit::Size pageSize() const override { return size; }
    void pageDidLoad() override { ++didLoad; }
    appkit::Size size{800, 600};
    int didLoad = 0;
    std::vector<std::string> notes;

protected:
    // An empty optional means that the method is not offered, and a wrong argument count is
    // treated like an unknown name. Returning an empty value instead marks a handled call that has
    // no result.
    std::optional<ns::Value> scriptMethod(const std::string& name, const std::vector<ns::Value>& args) override {
        if (name != "note" || args.size() != 1) return std::nullopt;
        notes.push_back(args[0].stringValue());
        return ns::Value();
    }
};

// Overrides nothing, so the tests see the behaviour of the base class itself.
class TestWindowController : public CVWebWindowController {
    friend class CVWebWindowController;
};

// Borrows the welcome window's nib. The constructor is protected, so instances come from the
// base's sharedInstance template, which the friend declaration lets in.
class TestScriptWindowController : public CVWebScriptWindowController {
public:
    std::string nibName() const override { return "WelcomeWindow"; }

protected:
    friend class CVWebScriptWindowController;
    TestScriptWindowController() = default;
};

class WebWindowTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The upgrade welcome refuses to register off the main thread, so the thread running the
        // test has to be marked as main first.
        ns::Thread::markMainThread();
        bundle_ = home_.file("Corvane.mailbundle");
        fs::copy(CORVANE_SOURCE_DIR "/resources/Corvane.mailbundle", bundle_, fs::copy_options::recursive);
        // Points the plug-in at the copy, so the pages that the tests write or overwrite leave the
        // source resources alone.
        setenv("CORVANE_PLUGIN_BUNDLE", bundle_.c_str(), 1);
        resources_ = bundle_ + "/Contents/Resources";
        ns::ProcessInfo::setArguments({"mailhost"});
        ns::Locale::setPreferredLanguagesForTesting(std::vector<std::string>{"en"});
        // Clears what an earlier test left behind before this one sets up its own state.
        forget();
        CVRegisterWelcomePageControllers();
        // Scripts choose a page controller by its name as text, so the test class has to be
        // registered under that name and in the newer family.
        CVRegisterPageControllerClass("TestPageController", CVPageControllerFamily::Web,
                                      [] { return std::make_shared<TestPageController>(); });
    }
    // Pending run loop work is finished first, while the bundle copy and the environment variable
    // still exist; otherwise it could run in the middle of a later test.
    void TearDown() override {
        ns::RunLoop::main().runUntilIdle();
        forget();
        ns::Locale::setPreferredLanguagesForTesting(std::nullopt);
        ns::ProcessInfo::setArguments({});
        unsetenv("CORVANE_PLUGIN_BUNDLE");
    }
    // Also called in the middle of a test to get a new shared window and have the string tables
    // read again. It leaves the files, the language list and the process arguments as they are.
    void forget() {
        CVWebResetLocalizedStrings();
        CVWebScriptWindowController::resetSharedInstanceForTesting();
        CVMojaveWelcomeController::unpublishForTesting();
        CVDefaults::resetSharedDefaultsForTesting();
        PXCommonDefaults_CV::resetForTesting();
        appkit::Workspace::resetOpenedURLsForTesting();
        ns::SystemLog::clearCaptured();
    }

    // The path is relative to the bundle's resources, and missing language folders are created. An
    // existing file is replaced. The temporary stream closes at the end of the statement, so the
    // text is on disk before the next step.
    void write(const std::string& relative, const std::string& text) {
        fs::create_directories(fs::path(resources_ + "/" + relative).parent_path());
        std::ofstream(resources_ + "/" + relative) << text;
    }
    // Runs the queued page loads to their end. Until then a requested page has not called
    // pageDidLoad and its window may still be hidden.
    static void settle() { ns::RunLoop::main().runUntilIdle(); }

    std::shared_ptr<TestWindowController> newer() { return CVWebWindowController::create<TestWindowController>(); }
    // The older family hands out one shared window, so its page and frame carry over within a test
    // until forget() resets it. The cast gives null if the shared instance is of another type.
    std::shared_ptr<TestScriptWindowController> older() {
        return std::dynamic_pointer_cast<TestScriptWindowController>(
            CVWebScriptWindowController::sharedInstance<TestScriptWindowController>());
    }
    // Runs script text in the shown page's context.
    static bool run(CVWebWindowControllerCore& controller, const std::string& text) {
        // The result is false when the script fails, for example on a call that the bridge does
        // not offer; the allow-list test relies on this.
        return controller.webView()->mainFrame()->windowScriptObject().evaluate(text);
    }

    cvtest::TestHome home_{"cv-web-"};
    std::string bundle_;
    std::string resources_;
};

TEST_F(WebWindowTest, PagesAreLookedUpByLanguage) {
    write("fr.lproj/Other.html", "<p>fr</p>");
    write("en.lproj/Guide.html", "<p>en</p>");
    write("Top.html", "<p>top</p>");
    write("de.lproj/Second.html", "<p>de</p>");
    write("fr.lproj/Top.txt", "fr");
    // French comes first, then German, then English, so each page below is found in the first of
    // these folders that holds it.
    ns::Locale::setPreferredLanguagesForTesting(std::vector<std::string>{"fr", "de", "en"});
    auto controller = newer();
    struct Case {
        std::string page;
        std::string found;  // "" = nothing
    };
    // A name without an extension is taken as .html. Top.html lies in no language folder and is
    // found at the top of the resources, while Top.txt comes from the French folder. A missing
    // page empties the path, although the same window showed another page just before.
    for (const auto& [page, found] : std::vector<Case>{{"Guide", "en.lproj/Guide.html"},
                                                       {"Guide.html", "en.lproj/Guide.html"},
                                                       {"Top.html", "Top.html"},
                                                       {"Second.html", "de.lproj/Second.html"},
                                                       {"Top.txt", "fr.lproj/Top.txt"},
                                                       {"Missing.html", ""}}) {
        controller->showEmbeddedPage(page);
        EXPECT_EQ(controller->filePath(), found.empty() ? "" : resources_ + "/" + found) << page;
    }
    controller->setPreferredLocalization("fr");
    controller->showEmbeddedPage("Other.html");
    EXPECT_EQ(controller->filePath(), resources_ + "/fr.lproj/Other.html");

    // The older window: the second preferred folder that holds the page; never the top of the resources.
    auto script = older();
    // The older window takes the name and the extension as separate arguments.
    script->loadFile("Second", "html");
    EXPECT_EQ(script->filePath(), resources_ + "/de.lproj/Second.html");
    // Top.html exists only outside the language folders, so the older window does not find it. Its
    // path still names a file in the English folder that was never written.
    script->loadFile("Top", "html");
    settle();
    EXPECT_EQ(script->filePath(), resources_ + "/en.lproj/Top.html");
    EXPECT_FALSE(script->window()->isVisible()) << "a page found nowhere shows nothing";
}

TEST_F(WebWindowTest, TheNewerWindowTakesThePageSizeAroundItsCentre) {
    write("en.lproj/Sized.html", "<p>sized</p>");
    // An "@WindowSize" entry in the page's own table takes precedence over the size given by the
    // page controller.
    write("en.lproj/Sized.html.strings", "\"@WindowSize\" = \"{500, 700}\";");
    write("en.lproj/Plain.html", "<p>plain</p>");
    auto controller = newer();
    // The frame is kept from before the first page, because the resize has to leave the horizontal
    // centre where it was.
    const appkit::Rect before = controller->window()->frame();
    controller->showEmbeddedPage("Plain.html");
    // No page controller was passed, so the default size applies: 600 points of content plus the
    // 22-point bar give 622.
    EXPECT_EQ(controller->window()->frame().size, (appkit::Size{800, 622})) << "800 x 600 under a 22-point bar";
    EXPECT_DOUBLE_EQ(controller->window()->frame().midX(), before.midX());

    auto page = std::make_shared<TestPageController>();
    page->size = {640, 300};
    controller->showEmbeddedPage("Plain.html", page);
    EXPECT_EQ(controller->window()->frame().size, (appkit::Size{640, 322}));
    controller->showEmbeddedPage("Sized.html", page);
    // The entry asks for 700 + 22 = 722 points of height, which is cut to 655; the width of 500 is
    // used as written.
    EXPECT_EQ(controller->window()->frame().size, (appkit::Size{500, 655})) << "the strings entry, capped";
    EXPECT_FALSE(controller->window()->isVisible()) << "shown only once the page has loaded";
    settle();
    EXPECT_TRUE(controller->window()->isVisible());
    // The page controller was passed for two pages, but the second request came before the run
    // loop ran, so only one load was reported.
    EXPECT_EQ(page->didLoad, 1);
}

TEST_F(WebWindowTest, TheOlderWindowTakesItsConfigSizeKeepingItsTopEdge) {
    auto controller = older();
    ASSERT_TRUE(controller->window());
    struct Case {
        const char* name;
        appkit::Rect start;
        std::string head;
        appkit::Rect expected;
    };
    // The first case has its top edge at 300 + 422 = 722. The new height is 300 + 22 = 322, so the
    // bottom goes to 722 - 322 = 400. The width shrinks by 100, and half of that moves the left
    // edge from 100 to 150. For a width of 501 the change of -99 halves to -49.5 and rounds down
    // to -50, which again gives 150.
    const std::vector<Case> cases{
        {"top kept", appkit::makeRect(100, 300, 600, 422), "<!--config--size: {500, 300}-->",
         appkit::makeRect(150, 400, 500, 322)},
        {"odd width change rounds down", appkit::makeRect(100, 300, 600, 422), "<!--config--size: {501, 400}-->",
         appkit::makeRect(150, 300, 501, 422)},
        {"40-point floor", appkit::makeRect(100, 60, 600, 422), "<!--config--size: {600, 500}-->",
         appkit::makeRect(100, 40, 600, 522)},
        {"cap moves the top down", appkit::makeRect(100, 300, 600, 422), "<!--config--size: {600, 700}-->",
         appkit::makeRect(100, 40, 600, 655)},
        {"after the head: ignored", appkit::makeRect(100, 300, 600, 422), "</head>\n<!--config--size: {500, 300}-->",
         appkit::makeRect(100, 300, 600, 422)},
        {"on the head's line: applied", appkit::makeRect(100, 300, 600, 422), "<!--config--size: {500, 300}--></head>",
         appkit::makeRect(150, 400, 500, 322)},
        {"other options ignored", appkit::makeRect(100, 300, 600, 422), "<!--config--color: {500, 300}-->",
         appkit::makeRect(100, 300, 600, 422)},
    };
    // In the floor case the top is 482 and the height 522, so the bottom would be -40 and is
    // raised to 40. In the cap case the uncapped height of 722 puts the bottom at 0, also raised
    // to 40, and only then is the height cut to 655. The top thus drops from 722 to 695.
    for (const auto& c : cases) {
        // The option stands on its own line before the closing head tag unless a case moves it. A
        // line that contains the closing tag is still read; the lines after it are not.
        write("en.lproj/Config.html", "<html><head>\n" + c.head + "\n</head><body>x</body></html>");
        // The window is shared by all the cases, so each starts from its own frame instead of the
        // one the previous case left.
        controller->window()->setFrame(c.start);
        controller->loadFile("Config", "html");
        EXPECT_EQ(controller->window()->frame(), c.expected) << c.name;
    }
}

TEST_F(WebWindowTest, PagesAreLocalisedFromTheirTableLastElementFirst) {
    // The inner paragraph sits inside the box, and both carry a key, so the result shows which
    // replacement remains.
    write("en.lproj/Local.html",
          "<div id=\"box\" localizationKey=\"box\"><p id=\"inner\" localizationKey=\"inner\">inner</p></div>"
          "<p id=\"both\" localizationKey=\"both\">x</p><p id=\"same\" localizationKey=\"same\">kept</p>"
          "<p id=\"s1\" style=\"color: red\" localizationKey=\"plus\">a</p>"
          "<p id=\"s2\" style=\"color: red;\" localizationKey=\"plus\">b</p>"
          "<p id=\"s3\" localizationKey=\"plus\">c</p><p id=\"s4\" style=\"color: red\" localizationKey=\"swap\">d</p>"
          "<a id=\"link\" localizationKey=\"link\" href=\"x\">l</a><img id=\"pic\" localizationKey=\"pic\" "
          "src=\"a.png\">");
    // An entry's name is the element's key plus the part it sets: its html, its text, its style or
    // another attribute. A style value that begins with a plus sign is added to the present style;
    // without the sign it replaces it.
    write("en.lproj/Local.html.strings",
          "\"box.html\" = \"<b>replaced</b>\";\n\"inner.text\" = \"localised inner\";\n"
          "\"both.html\" = \"<i>html</i>\";\n\"both.text\" = \"text\";\n\"same.text\" = \"same.text\";\n"
          "\"plus.style\" = \"+font-weight: bold\";\n\"swap.style\" = \"font-weight: bold\";\n"
          "\"link.href\" = \"https://example.org\";\n\"pic.src\" = \"b.png\";\n");
    auto controller = newer();
    auto page = std::make_shared<TestPageController>();
    controller->showEmbeddedPage("Local.html", page);
    // The table is applied as the page loads, so the document is worth reading only after this.
    settle();
    EXPECT_EQ(page->htmlOfElementId("box"), "<b>replaced</b>") << "the container, visited last, wins";
    EXPECT_EQ(page->htmlOfElementId("both"), "<i>html</i>") << ".html before .text";
    EXPECT_EQ(page->contentOfElementId("same"), "kept") << "an entry equal to its key counts as missing";
    auto style = [&](const std::string& id) {
        return controller->webView()->mainFrame()->document()->getElementById(id)->attribute("style").value_or("");
    };
    // The separator "; " is put in only if the present style does not already end in a semicolon.
    // With no style at all, the added text stands alone, without its plus sign.
    EXPECT_EQ(style("s1"), "color: red; font-weight: bold");
    EXPECT_EQ(style("s2"), "color: red;font-weight: bold");
    EXPECT_EQ(style("s3"), "font-weight: bold");
    EXPECT_EQ(style("s4"), "font-weight: bold");
    auto attribute = [&](const std::string& id, const std::string& name) {
        return controller->webView()->mainFrame()->document()->getElementById(id)->attribute(name).value_or("");
    };
    EXPECT_EQ(attribute("link", "href"), "https://example.org");
    EXPECT_EQ(attribute("pic", "src"), "b.png");
}

TEST_F(WebWindowTest, TheBridgeAnswersOnlyItsAllowList) {
    write("en.lproj/Bridge.html",
          "<p id=\"p\">text</p><input id=\"field\" value=\"v\"><button id=\"b\">B</button>"
          "<p id=\"it's\">apostrophe</p>");
    write("en.lproj/Next.html", "<p>next</p>");
    auto controller = newer();
    auto page = std::make_shared<TestPageController>();
    controller->showEmbeddedPage("Bridge.html", page);
    settle();
    auto& context = controller->webView()->mainFrame()->windowScriptObject();
    // These three names are all that a page of the bundle gets in its script context.
    EXPECT_EQ(context.names(), (std::vector<std::string>{"console", "pageController", "windowController"}));

    // The last call reaches the method that the test controller declares itself, so a page
    // controller can add to the calls that the bridge allows.
    for (const char* call : {"windowController.log('hello')", "console.log(3)",
                             "pageController.setContentOfElementIdtoString('p', 'changed')",
                             "pageController.setDisabledonElementId(true, 'b')", "pageController.note('declared')"})
        EXPECT_TRUE(run(*controller, call)) << call;
    EXPECT_TRUE(cvtest::logged("Javascript Log: hello"));
    EXPECT_EQ(page->contentOfElementId("p"), "changed");
    EXPECT_TRUE(page->disabledOnElementId("b"));
    EXPECT_EQ(page->notes, std::vector<std::string>{"declared"});
    // Several of these exist as C++ methods of the controllers, such as loadFile and pageDidLoad,
    // yet a script cannot call them. Being public in C++ does not open a method to the page.
    for (const char* call :
         {"windowController.init()", "windowController.loadFile('Next', 'html')",
          "windowController.valueForKey('window')", "pageController.localizeElements()", "pageController.pageDidLoad()",
          "pageController.dealloc()", "pageController.setContentOfElementId('p', 'x')"})
        EXPECT_FALSE(run(*controller, call)) << call;

    // Class names come from the registry of page controllers.
    run(*controller, "windowController.setPageControllerClassName('NSObject')");
    EXPECT_TRUE(cvtest::logged("ERROR Class NSObject does not inherit from CVWebPageController!"));
    EXPECT_EQ(controller->pageController(), page) << "a failed name keeps the page controller";
    run(*controller, "windowController.setPageControllerClassName('TestPageController')");
    // The page is already loaded when the new controller takes over, so there is no later load to
    // wait for and pageDidLoad has been called by now.
    auto named = std::dynamic_pointer_cast<TestPageController>(controller->pageController());
    ASSERT_TRUE(named);
    EXPECT_EQ(named->didLoad, 1) << "told that its page has loaded, without localising again";

    // Values are literals; ids are data.
    EXPECT_TRUE(named->setAttributeValue("'typed'", "value", "field"));
    EXPECT_EQ(named->contentOfElementId("field"), "typed");
    EXPECT_TRUE(named->setAttributeValue("true", "hidden", "p"));
    EXPECT_TRUE(named->hiddenOnElementId("p"));
    EXPECT_FALSE(named->setAttributeValue("document", "value", "field"));
    EXPECT_TRUE(cvtest::logged("refused value for value of element \"field\" (not a literal): document"));
    EXPECT_EQ(named->contentOfElementId("field"), "typed");
    // The apostrophe would end a quoted string if the id were pasted into script text, so this
    // lookup shows that it is handled as plain data.
    EXPECT_EQ(named->contentOfElementId("it's"), "apostrophe");
    // An unknown id gives an empty optional, which differs from an element with empty text.
    EXPECT_FALSE(named->contentOfElementId("nobody"));

    // A node list is logged as the array of its nodes.
    auto list = std::make_shared<webkit::DOMNodeList>();
    // The button carries the disabled attribute in the expected log because the script call above
    // set it.
    list->items = controller->webView()->mainFrame()->document()->getElementsByTagName("button");
    controller->log(ns::Value::object(list));
    EXPECT_TRUE(cvtest::logged("Javascript Log: (\n    <button id=\"b\" disabled=\"\">B</button>\n)"));
}

TEST_F(WebWindowTest, ANamedClassThatIsNoPageControllerOfTheWindowIsLoggedAsSuch) {
    write("en.lproj/Named.html", "<p id=\"p\">x</p>");
    auto newerWindow = newer();
    auto page = std::make_shared<TestPageController>();
    newerWindow->showEmbeddedPage("Named.html", page);
    settle();
    auto olderWindow = older();
    ASSERT_TRUE(olderWindow->window());
    olderWindow->loadFile("Named", "html");
    settle();
    // Taken after the load, so the comparison at the end shows whether a failed name changed the
    // controller.
    const auto olderPage = olderWindow->pageController();
    struct Case {
        CVWebWindowControllerCore* window;
        const char* name;
        std::string logged;
    };
    const std::string newerBase = " does not inherit from CVWebPageController!";
    const std::string olderBase = " does not inherit from CVWebScriptPageController!";
    // An unregistered name and a registered name of the wrong kind give different messages. The
    // two families do not mix: the newer window refuses CVWelcomePageController, and the older one
    // refuses TestPageController.
    const Case cases[] = {
        {newerWindow.get(), "NoSuchController", "ERROR cannot find Class NoSuchController!"},
        {newerWindow.get(), "NSObject", "ERROR Class NSObject" + newerBase},
        {newerWindow.get(), "CVWelcomePageController", "ERROR Class CVWelcomePageController" + newerBase},
        {olderWindow.get(), "NoSuchController", "ERROR cannot find Class NoSuchController!"},
        {olderWindow.get(), "NSObject", "ERROR Class NSObject" + olderBase},
        {olderWindow.get(), "TestPageController", "ERROR Class TestPageController" + olderBase},
    };
    for (const auto& c : cases) {
        // Both windows log the same text for NoSuchController, so without clearing the log the
        // second check could pass on the first window's line.
        ns::SystemLog::clearCaptured();
        c.window->setPageControllerClassName(c.name);
        EXPECT_TRUE(cvtest::logged(c.logged)) << c.name;
    }
    EXPECT_EQ(newerWindow->pageController(), page) << "a failed name keeps the page controller";
    EXPECT_EQ(olderWindow->pageController(), olderPage);
}

TEST_F(WebWindowTest, LinksAndAddressesLeaveTheWindowOnlyForTheWorkspaceSchemes) {
    write("en.lproj/Links.html", "<p><a id=\"l\" href=\"https://example.org\">l</a></p>");
    write("en.lproj/Next.html", "<p>next</p>");
    auto controller = newer();
    controller->showEmbeddedPage("Links.html");
    settle();
    const std::string shown = controller->filePath();
    struct Case {
        std::string url;
        bool toWorkspace;
    };
    // The web and mail schemes go to the workspace, and openURL answers true. The other schemes
    // and the path that climbs out of the folder give false, open nothing and leave the page in
    // place.
    for (const auto& [url, toWorkspace] : std::vector<Case>{{"https://example.org/a", true},
                                                            {"http://example.org/b", true},
                                                            {"mailto:someone@example.org", true},
                                                            {"ftp://example.org/c", false},
                                                            {"javascript:alert(1)", false},
                                                            {"file:///etc/passwd", false},
                                                            {"../../Info.plist", false}}) {
        // Cleared for each address, so the list has to hold exactly the one just opened, or
        // nothing.
        appkit::Workspace::resetOpenedURLsForTesting();
        EXPECT_EQ(controller->openURL(url), toWorkspace) << url;
        EXPECT_EQ(appkit::Workspace::openedURLs(),
                  toWorkspace ? std::vector<std::string>{url} : std::vector<std::string>{})
            << url;
        // A clicked link is never loaded inside the window, whatever its scheme.
        EXPECT_FALSE(controller->decidePolicyForNavigation(*controller->webView(), webkit::NavigationType::LinkClicked,
                                                           url, *controller->webView()->mainFrame()));
        settle();
        EXPECT_EQ(controller->filePath(), shown) << url;
    }
    EXPECT_TRUE(cvtest::logged("refused link ftp://example.org/c"));
    // A plain file name is not a link to the outside: it is looked up in the language folders like
    // any embedded page and replaces the one shown.
    EXPECT_TRUE(controller->openURL("Next.html")) << "a bare page name of the bundle";
    EXPECT_EQ(controller->filePath(), resources_ + "/en.lproj/Next.html");
    settle();

    // A document from outside the bundle's resources gets no bridge, so its scripts run nothing.
    std::ofstream(home_.file("outside.html")) << "<script>windowController.closeWindow()</script>";
    // The file lies in the temporary home but outside the bundle copy, so the same window that
    // offered the bridge before must now withhold it.
    controller->showWindowAndLoadURL(webkit::fileURLForPath(home_.file("outside.html")));
    settle();
    // Even the console object is absent. The page still loads and shows, and its script fails on
    // the missing name, so the window stays open.
    EXPECT_TRUE(controller->webView()->mainFrame()->windowScriptObject().names().empty());
    EXPECT_TRUE(controller->window()->isVisible());
    EXPECT_TRUE(cvtest::logged("no object \"windowController\""));
}

TEST_F(WebWindowTest, TheFirstRunWelcomeStoresTheUpdateChoice) {
    struct Case {
        const char* name;
        bool untick;
        bool closeControl;
        std::optional<bool> checkForUpdates;
    };
    // The start button stores the state of the tick box along with the first-launch flag. Closing
    // by the window's own control stores neither, so the choice remains unset, which is not the
    // same as false.
    for (const auto& c : std::vector<Case>{{"ticked", false, false, true},
                                           {"clear", true, false, false},
                                           {"closed by its close control", false, true, std::nullopt}}) {
        // Each round needs a new shared window and page, because the previous one may have its box
        // cleared and its window closed.
        forget();
        // Empties the setting, so that a value left by the round before cannot pass for one stored
        // by this round.
        CVDefaults::sharedDefaults().setDefault(ns::Value(), "checkForUpdates");
        CVShowFirstRunWelcome();
        settle();
        auto controller = CVWelcomeWindowController::sharedInstance();
        ASSERT_TRUE(controller->window()->isVisible()) << c.name;
        EXPECT_EQ(controller->window()->title(), "Welcome to Corvane");
        auto page = controller->pageController();
        ASSERT_TRUE(page) << c.name;
        auto view = controller->webView();
        EXPECT_EQ(view->mainFrame()->document()->getElementById("startButton")->innerText(), "Start");
        // A failed ASSERT inside the lambda leaves only the lambda, not the test, so the checks
        // after a missed click still run.
        auto click = [&](const std::string& id) {
            auto element = view->mainFrame()->document()->getElementById(id);
            ASSERT_TRUE(element) << id;
            view->clickElement(element);
        };
        // The box starts ticked, so one click clears it; the first case stores true without
        // touching it.
        if (c.untick) click("updater");
        if (c.closeControl)
            controller->window()->performClose();
        else
            click("startButton");
        EXPECT_FALSE(controller->window()->isVisible()) << c.name;
        auto stored = CVDefaults::sharedDefaults().defaultForKey("checkForUpdates");
        // An unset value is turned into an empty optional, which keeps "nothing stored" apart from
        // a stored false.
        EXPECT_EQ(stored.isNull() ? std::nullopt : std::optional<bool>(stored.boolValue()), c.checkForUpdates)
            << c.name;
        EXPECT_EQ(CVDefaults::sharedDefaults().boolForKey("UPHasLaunchedBefore"), !c.closeControl) << c.name;
        CVDefaults::sharedDefaults().setDefault(ns::Value(), "UPHasLaunchedBefore");
    }

    // A table without the button's entry shows its id.
    forget();
    // The reset has to come first, since the earlier rounds have already read their strings and
    // left a shared window. The new table has a title but no entry for the start button.
    write("en.lproj/WelcomeStrings.strings", "\"welcomeTitle\" = \"Hi\";");
    CVShowFirstRunWelcome();
    settle();
    EXPECT_EQ(CVWelcomeWindowController::sharedInstance()->pageController()->htmlOfElementId("startButton"),
              "startButton");
}

TEST_F(WebWindowTest, TheOSUpgradeWelcomeShowsOncePerUser) {
    struct Decision {
        bool testMode;
        int64_t build;
        int64_t stored;
        bool shows;
    };
    // Build 3444 is too old and 3445 is enough. A stored 3446 keeps the window away at build 3445,
    // while a stored 3445 does not at build 5000. Test mode overrides both checks: it shows even
    // at 3444 with 3446 stored.
    for (const auto& d : std::vector<Decision>{{false, 3444, 0, false},
                                               {false, 3445, 0, true},
                                               {false, 3445, 3446, false},
                                               {false, 5000, 3445, true},
                                               {true, 3444, 3446, true}})
        EXPECT_EQ(CVMojaveWelcomeController::shouldShow(d.testMode, d.build, d.stored), d.shows)
            << d.testMode << " " << d.build << " " << d.stored;

    // Off the main thread nothing is registered.
    bool registered = true;
    // Joining before the result is read makes sure that the other thread has finished writing it.
    std::thread([&] { registered = CVMojaveWelcomeController::registerMojaveWelcomeController(); }).join();
    EXPECT_FALSE(registered);
    EXPECT_TRUE(cvtest::logged("Must be called on the main thread"));
    EXPECT_FALSE(CVMojaveWelcomeController::publishedController());

    // The emulated host is build 3445: shown once, the shared setting written before it shows.
    EXPECT_TRUE(CVMojaveWelcomeController::registerMojaveWelcomeController());
    auto first = CVMojaveWelcomeController::publishedController();
    EXPECT_FALSE(CVMojaveWelcomeController::registerMojaveWelcomeController()) << "the first registration stays";
    EXPECT_EQ(CVMojaveWelcomeController::publishedController(), first);
    auto controller = std::dynamic_pointer_cast<CVMojaveWelcomeController>(first);
    ASSERT_TRUE(controller);
    controller->showWelcomeWindow();
    // Read before the run loop turns, so the version is stored while the page is still loading and
    // does not depend on the user finishing with the window.
    EXPECT_EQ(PXCommonDefaults_CV::classDefaultForKey("MojaveWelcomeVersion").integerValue(), 3446);
    settle();
    EXPECT_TRUE(controller->window()->isVisible());
    EXPECT_EQ(controller->window()->frame().size, (appkit::Size{600, 362})) << "its \"@WindowSize\"";
    // The request comes from the page's own script, and the controller's type is then checked to
    // be unchanged.
    controller->webView()->mainFrame()->windowScriptObject().evaluate(
        "windowController.setPageControllerClassName('TestPageController')");
    EXPECT_TRUE(std::dynamic_pointer_cast<CVMojaveWelcomePageController>(controller->pageController()))
        << "the page cannot replace its controller";
    // The page ends the welcome through this method of its controller, which takes the window off
    // the screen.
    EXPECT_TRUE(run(*controller, "pageController.continue()"));
    EXPECT_FALSE(controller->window()->isVisible());
    controller->showWelcomeWindow();
    settle();
    EXPECT_FALSE(controller->window()->isVisible()) << "once per process";

    // Option bit 0 shows at every call and writes nothing; so does the launch argument.
    PXCommonDefaults_CV::classSetDefault(ns::Value(), "MojaveWelcomeVersion");
    for (int call = 0; call < 2; ++call) {
        controller->showWelcomeWindowWithOptions(1);
        settle();
        EXPECT_TRUE(controller->window()->isVisible()) << call;
        // Closed after each round, so the window seen in the second one was brought up by the
        // second call.
        controller->window()->close();
    }
    EXPECT_TRUE(PXCommonDefaults_CV::classDefaultForKey("MojaveWelcomeVersion").isNull());

    // The first registration would otherwise stay in place, and the call below would not get a
    // controller of its own.
    CVMojaveWelcomeController::unpublishForTesting();
    // With 3446 stored at build 3445 the welcome would normally stay hidden, so its appearance is
    // due to the launch argument.
    PXCommonDefaults_CV::classSetDefault(ns::Value(int64_t{3446}), "MojaveWelcomeVersion");
    ns::ProcessInfo::setArguments({"mailhost", "-PXTestMojaveWelcome", "YES"});
    CVShowOSUpgradeWelcome();
    settle();
    auto tested =
        std::dynamic_pointer_cast<CVMojaveWelcomeController>(CVMojaveWelcomeController::publishedController());
    ASSERT_TRUE(tested);
    EXPECT_NE(tested, controller);
    EXPECT_TRUE(tested->window()->isVisible());
    EXPECT_EQ(PXCommonDefaults_CV::classDefaultForKey("MojaveWelcomeVersion").integerValue(), 3446);
}

}  // namespace
