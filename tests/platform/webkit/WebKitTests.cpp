/*
 * Tests the small web view from its script reader up to mouse clicks. The first tests call the
 * reader and the DOM directly on strings. The others write HTML files into a temporary folder,
 * load them into a view in a window, and turn the main run loop so that the load takes place. A
 * recorder serves as frame-load delegate, policy delegate and the script object "native", so
 * delegate callbacks and script calls land in one ordered list of events. The tests then compare
 * that list, the captured system log and the state of the document.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "platform/appkit/Event.h"
#include "platform/appkit/Window.h"
#include "platform/foundation/FileManager.h"
#include "platform/foundation/RunLoop.h"
#include "platform/foundation/SystemLog.h"
#include "platform/foundation/Thread.h"
#include "platform/webkit/WebView.h"
#include "tests/support/CapturedLog.h"

using namespace webkit;

namespace {

// The reader returns a list of calls or an empty optional, never a partial list: "a.b('x');
// eval('y')" yields nothing, although its first statement would be acceptable alone.
TEST(ScriptCallReaderTest, ReadsCallsOfLiteralsOnly) {
    std::string why;
    // The sample mixes what the reader has to skip or decode: a line comment, a block comment,
    // both kinds of quotes, an escaped apostrophe, a negative number, and calls separated by a
    // semicolon or a line break.
    auto calls = readScriptCalls(
        "// set up\nwindowController.setPageControllerClassName('CVPage');\n"
        "pageController.setAttributeValueforNameonElementId(\"it's\", 'value', 'a\\'b'); console.log(-2.5)\n"
        "/* done */ pageController.startUsing();;",
        &why);
    ASSERT_TRUE(calls) << why;
    // The doubled semicolon at the end makes an empty statement, which adds no fifth call. The
    // assertion guards the indexing below.
    ASSERT_EQ(calls->size(), 4u);
    EXPECT_EQ((*calls)[0].object, "windowController");
    EXPECT_EQ((*calls)[0].method, "setPageControllerClassName");
    EXPECT_EQ((*calls)[0].arguments, std::vector<ns::Value>{ns::Value("CVPage")});
    EXPECT_EQ((*calls)[1].arguments, (std::vector<ns::Value>{ns::Value("it's"), ns::Value("value"), ns::Value("a'b")}));
    EXPECT_EQ((*calls)[2].arguments, std::vector<ns::Value>{ns::Value(-2.5)});
    EXPECT_TRUE((*calls)[3].arguments.empty());

    // Anything that is not a call of literals on a name is refused whole.
    for (const char* text :
         {"x = 1", "alert(1)", "a.b.c()", "a.b(c)", "a.b(1 + 2)", "a.b(f())", "a.b('open)", "a.b(1) a.c(2)", "a.b(1",
          "/* never closed", "a.b(document.cookie)", "a.b('x'); eval('y')", "new a.b()"})
        EXPECT_FALSE(readScriptCalls(text)) << text;

    // "null" reads as an empty Value inside a filled optional, which differs from the empty
    // optional of a refusal. "42" becomes an integer, where -2.5 above became a floating-point
    // value.
    for (auto [text, value] : std::vector<std::pair<const char*, ns::Value>>{{"true", ns::Value(true)},
                                                                             {"false", ns::Value(false)},
                                                                             {"null", ns::Value()},
                                                                             {"42", ns::Value(int64_t{42})},
                                                                             {"'two words'", ns::Value("two words")}})
        EXPECT_EQ(readScriptLiteral(text), std::optional<ns::Value>(value)) << text;
    // A bare name is not taken as a string, an expression is not evaluated, and a number with an
    // unfinished exponent is refused rather than cut to 1.
    for (const char* text : {"word", "'a' + 'b'", "1e", "window"}) EXPECT_FALSE(readScriptLiteral(text)) << text;
}

// The steps build on each other: the paragraph is read first, then changed twice, and the element
// count at the end depends on the last change.
TEST(DOMTest, ElementsAndPropertiesAsTheBrowserHasThem) {
    auto document = DOMDocument::parse(
        "<html><head><title>T</title></head><body><p id=\"it's\">Hello <b>you</b></p>"
        "<input id=\"box\" type=\"checkbox\"><input id=\"field\" value=\"typed\"><img id=\"pic\" src=\"a.png\">"
        "</body></html>");
    EXPECT_EQ(document->title(), "T");
    auto p = document->getElementById("it's");
    ASSERT_TRUE(p) << "an id holding an apostrophe is data, not script";
    EXPECT_EQ(p->innerText(), "Hello you");
    EXPECT_EQ(p->innerHTML(), "Hello <b>you</b>");
    EXPECT_EQ(p->outerHTML(), "<p id=\"it's\">Hello <b>you</b></p>");
    EXPECT_FALSE(p->property("value")) << "a paragraph has no value";
    EXPECT_EQ(document->getElementById("field")->property("value"), std::optional<ns::Value>(ns::Value("typed")));
    EXPECT_EQ(document->getElementById("pic")->property("src"), std::optional<ns::Value>(ns::Value("a.png")));

    // The checkbox has no checked attribute in the markup, yet the property answers false rather
    // than being absent. Setting it to true creates the attribute, so property and attribute are
    // one state.
    auto box = document->getElementById("box");
    EXPECT_EQ(box->property("checked"), std::optional<ns::Value>(ns::Value(false)));
    EXPECT_TRUE(box->setProperty("checked", ns::Value(true)));
    EXPECT_TRUE(box->attribute("checked"));
    EXPECT_TRUE(p->setProperty("hidden", ns::Value(true)));
    EXPECT_FALSE(p->setProperty("onclick", ns::Value("x.y()"))) << "no property sets a handler";

    // setInnerHTML parses its text into elements, while setInnerText stores the same kind of text
    // literally and it comes back escaped.
    p->setInnerHTML("<i>new</i> text");
    EXPECT_EQ(p->innerText(), "new text");
    p->setInnerText("<b>plain</b>");
    EXPECT_EQ(p->innerHTML(), "&lt;b&gt;plain&lt;/b&gt;");
    // The eight are html, head, title, body, p, two inputs and img. The b and i elements are gone,
    // since the paragraph now holds only text.
    EXPECT_EQ(document->getElementsByTagName("*").size(), 8u);
}

// Records what the web view tells its delegates and answers calls by name.
struct Recorder : WebFrameLoadDelegate, WebPolicyDelegate, WebScriptObject {
    // Kept in order of arrival, so a test can compare the whole sequence or count one entry.
    std::vector<std::string> events;
    bool allowLinks = false;
    bool publish = true;
    void didReceiveTitle(WebView&, const std::string& title, WebFrame& frame) override {
        events.push_back("title " + title);
    }
    // This comes before the frame's own scripts run, so publishing "native" here is what lets
    // their calls find it. With publish off, the event is still recorded but the scripts have no
    // object to call.
    void didClearWindowObject(WebView&, ScriptContext& window, WebFrame& frame) override {
        events.push_back(std::string("cleared ") + (frame.isMainFrame() ? "main" : "sub"));
        if (publish) window.setValue("native", self.lock());
    }
    void didFinishLoadForFrame(WebView&, WebFrame& frame) override {
        events.push_back(std::string("finished ") + (frame.isMainFrame() ? "main" : "sub"));
    }
    // The question is recorded before the answer is given, so a refused link leaves its entry too.
    bool decidePolicyForNavigation(WebView&, NavigationType type, const std::string& url, WebFrame&) override {
        events.push_back("policy " + url);
        return allowLinks;
    }
    // An empty optional says that there is no such method, which the view logs as a refused call.
    // An empty Value says that the call ran and returned nothing.
    std::optional<ns::Value> callWebScriptMethod(const std::string& name, const std::vector<ns::Value>& args) override {
        if (name != "note") return std::nullopt;
        events.push_back("note " + (args.empty() ? std::string() : args[0].stringValue()));
        return ns::Value();
    }
    // Weak because the recorder points to itself here: a shared pointer would keep its own count
    // above zero and it would never be freed.
    std::weak_ptr<Recorder> self;
};

class WebViewTest : public ::testing::Test {
protected:
    void SetUp() override {
        ns::Thread::markMainThread();
        // Messages captured during an earlier test would otherwise satisfy the log checks of this
        // one.
        ns::SystemLog::clearCaptured();
        folder_ = ns::makeTemporaryDirectory("cv-webkit-");
        recorder_ = std::make_shared<Recorder>();
        // Has to be set before a page loads, or self.lock() gives a null pointer to publish.
        recorder_->self = recorder_;
        window_ = appkit::Window::make(appkit::makeRect(0, 0, 400, 300));
        view_ = WebView::make(appkit::makeRect(0, 0, 400, 300));
        window_->setContentView(view_);
        view_->setFrameLoadDelegate(recorder_);
        view_->setPolicyDelegate(recorder_);
    }
    void TearDown() override { std::filesystem::remove_all(folder_); }

    // Returns the full path, ready for load(). Writing the same name again replaces the file.
    std::string write(const std::string& name, const std::string& html) {
        std::ofstream(folder_ + "/" + name) << html;
        return folder_ + "/" + name;
    }
    // loadRequest only schedules the load, so the run loop has to be turned before the document or
    // the events can be examined.
    void load(const std::string& path) {
        view_->mainFrame()->loadRequest(fileURLForPath(path));
        ns::RunLoop::main().runUntilIdle();
    }
    // The point is in the view's coordinates, but window events carry window coordinates, hence
    // the conversion. A click takes both the press and the release.
    void clickAt(appkit::Point p) {
        appkit::Point inWindow = view_->convertPointToView(p, nullptr);
        window_->sendEvent(*appkit::Event::mouseEvent(appkit::EventType::LeftMouseDown, inWindow, 0, window_));
        window_->sendEvent(*appkit::Event::mouseEvent(appkit::EventType::LeftMouseUp, inWindow, 0, window_));
    }
    // A failed assertion leaves only this helper, not the calling test. It also keeps an empty
    // location from being dereferenced.
    void click(const std::string& id) {
        auto p = view_->locationOfElement(id);
        ASSERT_TRUE(p) << id;
        clickAt(*p);
    }

    std::string folder_;
    std::shared_ptr<Recorder> recorder_;
    std::shared_ptr<appkit::Window> window_;
    std::shared_ptr<WebView> view_;
};

TEST_F(WebViewTest, AFileLoadsAtTheNextTurnWithItsFrameEventsAndScripts) {
    write("inner.html", "<p>inner</p><script>native.note('inner')</script>");
    const std::string page = write("page.html",
                                   "<html><head><title>Page</title></head><body><iframe src=\"inner.html\"></iframe>"
                                   "<script>native.note('main')</script></body></html>");
    view_->mainFrame()->loadRequest(fileURLForPath(page));
    EXPECT_TRUE(recorder_->events.empty()) << "nothing loads before the next turn";
    ns::RunLoop::main().runUntilIdle();
    // The iframe stands before the script in the markup, yet "note main" precedes "cleared sub":
    // the main frame's scripts run before the child loads. The main frame finishes last, after its
    // child.
    EXPECT_EQ(recorder_->events, (std::vector<std::string>{"cleared main", "title Page", "note main", "cleared sub",
                                                           "note inner", "finished sub", "finished main"}));
    EXPECT_EQ(view_->mainFrame()->filePath(), page);
    ASSERT_EQ(view_->mainFrame()->childFrames().size(), 1u);
    EXPECT_EQ(view_->mainFrame()->childFrames()[0]->filePath(), folder_ + "/inner.html");
}

TEST_F(WebViewTest, ScriptsThatAreNotCallsRunNothingAndAreLogged) {
    recorder_->publish = true;
    // The three script elements are turned away at different points. The first block is refused as
    // a whole, the second is readable but calls a method the recorder does not have, and the third
    // names an external file.
    load(write("page.html",
               "<script>native.note('a'); document.write('x'); native.note('b')</script>"
               "<script>native.remove('all')</script><script src=\"x.js\"></script>"));
    EXPECT_EQ(std::count(recorder_->events.begin(), recorder_->events.end(), "note a"), 0)
        << "a refused block runs nothing of itself";
    EXPECT_TRUE(cvtest::logged("refused script"));
    EXPECT_TRUE(cvtest::logged("refused call of native.remove: no such method"));
    EXPECT_TRUE(cvtest::logged("refused script file x.js"));

    // Takes effect with the next load, since the object is published anew each time a window
    // object is cleared.
    recorder_->publish = false;
    load(write("other.html", "<script>native.note('c')</script>"));
    EXPECT_TRUE(cvtest::logged("no object \"native\"")) << "without the object its calls reach nothing";
}

TEST_F(WebViewTest, ClicksToggleBoxesRunHandlersAndAskBeforeFollowingLinks) {
    load(write(
        "page.html",
        "<body><input type=\"checkbox\" id=\"box\"><br><button id=\"go\" onclick=\"native.note('go')\">Go</button>"
        "<button id=\"off\" disabled onclick=\"native.note('off')\">Off</button>"
        "<p><a id=\"link\" href=\"https://example.org/x\">out</a> <a id=\"local\" href=\"next.html\">next</a></p>"
        "</body>"));
    write("next.html", "<title>Next</title>");
    // Fetched once and used for both clicks, so the toggles are seen on the same element of the
    // loaded document.
    auto box = view_->mainFrame()->document()->getElementById("box");
    click("box");
    EXPECT_TRUE(box->attribute("checked"));
    click("box");
    EXPECT_FALSE(box->attribute("checked"));
    click("go");
    click("off");
    EXPECT_EQ(std::count(recorder_->events.begin(), recorder_->events.end(), "note go"), 1);
    EXPECT_EQ(std::count(recorder_->events.begin(), recorder_->events.end(), "note off"), 0) << "disabled";

    // allowLinks is still false, so this click only asks. The last event shows that the delegate
    // was given the full address.
    click("link");
    ns::RunLoop::main().runUntilIdle();
    EXPECT_EQ(recorder_->events.back(), "policy https://example.org/x");
    recorder_->allowLinks = true;
    // The href is relative and is resolved against the page's folder, which is why next.html was
    // written there.
    click("local");
    ns::RunLoop::main().runUntilIdle();
    EXPECT_EQ(view_->mainFrame()->filePath(), folder_ + "/next.html") << "an allowed link to a file loads";
}

// A hidden element and an unknown id give the same answer, an empty location, so click() cannot
// reach either.
TEST_F(WebViewTest, HiddenElementsAreNotClickable) {
    load(write("page.html", "<button id=\"b\" hidden>B</button><p id=\"p\">text</p>"));
    EXPECT_FALSE(view_->locationOfElement("b"));
    EXPECT_TRUE(view_->locationOfElement("p"));
    EXPECT_FALSE(view_->locationOfElement("missing"));
}

}  // namespace
