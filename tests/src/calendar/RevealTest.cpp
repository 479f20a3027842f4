// Showing a linked item in Reminders or Calendar, and the calendar helpers that linked items show.
#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "CalendarTestSupport.h"
#include "platform/application/Workspace.h"
#include "src/calendar/CVCalendarModel.h"
#include "src/calendar/CVEventKitCalendarStore.h"
#include "src/calendar/ui/CVCalendarSwatches.h"

namespace {

// Checks what happens when a linked item is shown externally: a to-do opens a reminder URL, an
// event runs a shell script. The reveal tests push an item into a store built on ek_, reveal it,
// and look for the outcome in the opened URLs, the log, or the arguments the script left in a file
// under the test's home. The URL list and the log outlive a single reveal, so loops clear what
// they compare between rounds. Reveals must have finished before the script's file is read. The
// last test asks for calendar swatches and titles instead.
class RevealTest : public caltest::CalendarTest {
protected:
    void SetUp() override {
        CalendarTest::SetUp();
        CVInstallCalendarModel();
        CVDefaults::sharedDefaults().setVolatileDefault(true, "logCalendarActivity");
        ns::Workspace::resetOpenedURLsForTesting();
        ek_ = ek::EventStore::create();
        store_ = CVEventKitCalendarStore::make(ek_);
        CVRemoteCalendarStore::registerIdentifier("EVENTKIT", store_);
    }
    void TearDown() override {
        // A script that is still running writes under HOME, so it has to end before the store and
        // the base fixture go.
        CVEventKitCalendarStore::waitUntilRevealsFinish();
        ns::Workspace::resetOpenedURLsForTesting();
        store_.reset();
        ek_.reset();
        CVUninstallCalendarModel();
        CalendarTest::TearDown();
    }
    // A reveal script that writes each of its arguments on a line of its own.
    void installScript(mode_t mode = 0755) {
        const std::string folder = home_.path() + "/Library/Application Scripts/com.apple.mail/QuenbryScripts";
        ns::createDirectory(folder, true);
        const std::string script = folder + "/CorvaneRevealCalendarItem";
        // The temporary stream closes at the end of this statement, so the script is complete
        // before its mode changes or it runs. Quoting $@ keeps an argument with spaces on one
        // line.
        std::ofstream(script) << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"$HOME/reveal-args\"\n";
        // A file newly made by ofstream has no execute permission: 0755 grants it, while 0644
        // leaves a script that exists but cannot be run.
        chmod(script.c_str(), mode);
    }
    // The arguments the script was run with; empty when it did not run.
    std::vector<std::string> scriptArguments() {
        // Reading the file before the reveal has ended could find it missing or half written.
        CVEventKitCalendarStore::waitUntilRevealsFinish();
        std::vector<std::string> lines;
        std::ifstream in(home_.file("reveal-args"));
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }
    // Builds an item in the store's default calendar for its kind and pushes it, so that callers
    // can read its identifier afterwards. The push runs on its own thread, but the join means it
    // has ended before the item is returned.
    std::shared_ptr<CVCalendarItem> pushed(bool isTask) {
        ns::Dictionary d{{"storeType", "EVENTKIT"}, {"title", "Call"}};
        if (isTask) {
            d["calendarIdentifier"] = *store_->defaultTaskCalendarIdentifier();
            auto task = CVCalendarTask::taskWithCorvaneDictionaryRepresentation(d);
            std::thread([&] { store_->pushTaskUpdates({task}); }).join();
            return task;
        }
        d["calendarIdentifier"] = *store_->defaultEventCalendarIdentifier();
        d["startDate"] = ns::Clock::now();
        // The offset is in seconds, so the event lasts about one hour.
        d["endDate"] = ns::Date{ns::Clock::now().seconds + 3600};
        auto event = CVCalendarEvent::eventWithCorvaneDictionaryRepresentation(d);
        std::thread([&] { store_->pushEventsUpdates({event}); }).join();
        return event;
    }
    void reveal(const std::shared_ptr<CVCalendarItem>& item) {
        std::thread([&] { store_->viewItemExternally(item); }).join();
    }
    static bool logged(const std::string& text) {
        for (const auto& line : ns::SystemLog::capturedLines())
            if (line.find(text) != std::string::npos) return true;
        return false;
    }

    std::shared_ptr<ek::EventStore> ek_;
    std::shared_ptr<CVEventKitCalendarStore> store_;
};

TEST_F(RevealTest, ToDosOpenTheirReminderURLAndEventsRunTheScript) {
    enum Kind { ToDo, ToDoWithoutIdentifier, Event };
    for (const Kind kind : {ToDo, ToDoWithoutIdentifier, Event}) {
        SCOPED_TRACE(kind);
        installScript();
        // scriptArguments reads whatever file is there and cannot tell an old run from a new one,
        // so earlier output is removed.
        std::remove(home_.file("reveal-args").c_str());
        ns::Workspace::resetOpenedURLsForTesting();
        ns::SystemLog::clearCaptured();
        auto item = pushed(kind != Event);
        // Copied before the next line may clear it, because the expected URL and arguments are
        // built from it.
        const std::string identifier = *item->identifier();
        if (kind == ToDoWithoutIdentifier) item->setIdentifier(std::nullopt);
        reveal(item);

        std::vector<std::string> opened, arguments;
        if (kind == ToDo) opened = {"x-apple-reminder://" + identifier};
        if (kind == Event) arguments = {"event", identifier, *store_->defaultEventCalendarIdentifier()};
        EXPECT_EQ(ns::Workspace::openedURLs(), opened);
        EXPECT_EQ(scriptArguments(), arguments);
        EXPECT_EQ(logged("has no identifier"), kind == ToDoWithoutIdentifier);
    }
}

TEST_F(RevealTest, AnEventIsNotRevealedWithoutARunnableScript) {
    auto event = pushed(false);
    // The missing case must come first, because installScript leaves its file in place for the
    // rest of the test.
    for (const bool present : {false, true}) {
        SCOPED_TRACE(present ? "not executable" : "missing");
        ns::SystemLog::clearCaptured();
        if (present) installScript(0644);
        // The path has a value even in the round where no file exists there, so it can be
        // dereferenced and looked for in the log.
        const std::string script = *CVEventKitCalendarStore::revealScriptPath();
        reveal(event);
        EXPECT_TRUE(scriptArguments().empty());
        EXPECT_TRUE(ns::Workspace::openedURLs().empty());
        EXPECT_TRUE(logged("Could not find CorvaneRevealCalendarItem " + script));
        EXPECT_FALSE(logged("opening event"));
    }
}

TEST_F(RevealTest, AnEventTheStoreNoLongerHasIsNotRevealed) {
    // With a runnable script in place, the empty result below cannot be put down to a missing
    // script.
    installScript();
    auto event = pushed(false);
    // The cast is valid because pushed(false) returns a CVCalendarEvent through its base pointer.
    std::thread([&] { store_->deleteEvents({std::static_pointer_cast<CVCalendarEvent>(event)}); }).join();
    reveal(event);
    EXPECT_TRUE(scriptArguments().empty());
}

TEST_F(RevealTest, CalendarHelpersAnswerNothingForAnUnknownIdentifier) {
    const auto known = *store_->defaultTaskCalendarIdentifier();
    auto calendar = ek_->calendarWithIdentifier(known);
    ASSERT_TRUE(calendar && calendar->source());
    const std::string sourceID = calendar->source()->sourceIdentifier();

    auto swatch = CVCalendarUI::swatchForCalendarWithIdentifier(*store_, known);
    ASSERT_TRUE(swatch);
    EXPECT_EQ(swatch->size(), (appkit::Size{20, 9}));
    auto title = CVCalendarUI::swatchedTitleForCalendarWithIdentifier(*store_, known);
    ASSERT_TRUE(title);
    // Searches rather than compares, since the swatched title may hold more than the calendar's
    // own title.
    EXPECT_NE(title->string().find(calendar->title()), std::string::npos);
    EXPECT_EQ(store_->titleForCalendarSourceWithIdentifier(sourceID), calendar->source()->title());

    // An identifier that matches nothing and an absent one must both give an empty answer, so
    // callers may pass an optional identifier without testing it first.
    for (const std::optional<std::string>& unknown :
         {std::optional<std::string>("nope"), std::optional<std::string>()}) {
        EXPECT_FALSE(CVCalendarUI::swatchForCalendarWithIdentifier(*store_, unknown));
        EXPECT_FALSE(CVCalendarUI::swatchedTitleForCalendarWithIdentifier(*store_, unknown));
        EXPECT_FALSE(CVCalendarUI::swatchedTitleForCalendarWithIdentifier(*store_, unknown, appkit::TextAttributes{}));
        EXPECT_FALSE(store_->titleForCalendarSourceWithIdentifier(unknown));
    }
}

}  // namespace
