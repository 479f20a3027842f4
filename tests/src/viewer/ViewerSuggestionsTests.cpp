// The keyword, project and note values of the viewer's search-field genius.
#include <gtest/gtest.h>

#include "platform/foundation/FileManager.h"
#include "platform/foundation/RunLoop.h"
#include "platform/suggestions/Suggestions.h"
#include "src/database/CVDBController+Core.h"
#include "src/database/CVDBController.h"
#include "src/database/CVDataLibrary.h"
#include "src/foundation/settings/CVDefaults.h"
#include "src/tagdata/CVTagKeys.h"
#include "src/tagdata/CorvaneData.h"
#include "src/viewer/CVViewerSuggestions.h"
#include "tests/src/viewer/ViewerRoadTestSupport.h"

namespace {

using ObjectRef = std::shared_ptr<objc::Object>;

// Checks that tag values saved to a database reach the search field's genius as keyword, project
// and note entries. A test saves records with save(), sends the viewer a refresh selector and
// reads the result through values(), which first waits for pending refreshes. The fixture joins
// the two ends: the database is installed as the data library, and the search field is placed in
// the viewer's _searchField ivar.
class ViewerSuggestionsTest : public viewertest::ViewerTest {
protected:
    // The base SetUp has to run first, since it makes the viewer whose ivar is filled below. The
    // base class keeps its own private folder_; this one is a separate directory that this fixture
    // removes itself.
    void SetUp() override {
        ViewerTest::SetUp();
        folder_ = ns::makeTemporaryDirectory("cv-suggestions-");
        database_ = CVDBController::initWithDatabasePath(folder_ + "/Corvane5Data.db");
        CVDataLibrary::install(database_);
        field_ = sgt::SuggestionsSearchField::make();
        field_->genius = sgt::SGTMailQueryGenius::make();
        objc::object_ivar<ObjectRef>(viewer.get(), "_searchField") = field_;
    }
    // Refreshes are waited for before the database closes, so that none is still reading from it.
    // The directory goes only after the file in it is closed, and the base class releases the
    // viewer last.
    void TearDown() override {
        CVWaitForSuggestionRefreshes();
        database_->closeMainDatabase();
        CVDataLibrary::uninstall();
        ns::removeItem(folder_);
        ViewerTest::TearDown();
    }
    void save(uint64_t id, const ns::Dictionary& tags) {
        auto record = std::make_shared<CorvaneData>(id, 0, std::nullopt, tags, std::nullopt);
        record->setMessageIDHeader("<s" + std::to_string(id) + "@example.org>");
        record->addInternalFlag(kCVInternalFlag_saveToDatabase);
        CVDBCore::saveTags(*database_, {record}, true, nullptr);
        CVDBCore::waitUntilAllOperationsAreFinished(*database_);
    }
    // The genius's values once every refresh has handed over (null: never set).
    ns::Value values(const char* getter) {
        CVWaitForSuggestionRefreshes();
        return objc::send<ns::Value>(field_->genius, getter);
    }
    // A value that is not an array, such as the null of a list never set, gives an empty vector,
    // so a comparison fails cleanly instead of reading entries that are not there.
    static std::vector<std::string> shown(const ns::Value& list, const char* key = "displayName") {
        std::vector<std::string> out;
        if (list.isArray())
            for (const auto& entry : list.asArray()) out.push_back(entry[key].stringValue());
        return out;
    }
    void set(const char* key, bool on) { CVDefaults::sharedDefaults().setVolatileDefault(ns::Value(on), key); }

    std::string folder_;
    std::shared_ptr<CVDBController> database_;
    std::shared_ptr<sgt::SuggestionsSearchField> field_;
};

// The expected order ignores case: a plain byte order would put "Urgent" before "beta".
TEST_F(ViewerSuggestionsTest, SetUpFillsTheGeniusAndASaveRefreshesIt) {
    save(1, {{kCVKeywordDataKey, strings({"beta", "Alpha"})}, {kCVProjectDataKey, ns::Value("Garden")}});
    objc::send(viewer, "setupSuggestionsSearchField");
    EXPECT_EQ(shown(values("corvaneKeywords")), (std::vector<std::string>{"Alpha", "beta"}));
    EXPECT_EQ(shown(values("corvaneProjects")), (std::vector<std::string>{"Garden"}));
    save(2, {{kCVKeywordDataKey, strings({"Urgent"})}});  // posts "CorvaneSuggestionTagsDidChange"
    // No refresh is sent to the viewer this time. Running the loop lets the change notice of the
    // save be delivered, and that notice alone has to bring in "Urgent".
    ns::RunLoop::main().runUntilIdle();
    EXPECT_EQ(shown(values("corvaneKeywords")), (std::vector<std::string>{"Alpha", "beta", "Urgent"}));
}

TEST_F(ViewerSuggestionsTest, ANoteOfTwoLinesIsOfferedOnOneLine) {
    save(1, {{kCVNoteDataKey, ns::Value("Call back\nTuesday")}});
    objc::send(viewer, "_updateSuggestionsKeywordsAndProjects");
    const ns::Value notes = values("corvaneNotes");
    EXPECT_EQ(shown(notes), (std::vector<std::string>{"Call back Tuesday"}));
    // The line break becomes a space only in the display name; the represented object keeps the
    // stored text.
    EXPECT_EQ(shown(notes, "representedObject"), (std::vector<std::string>{"Call back\nTuesday"}));
}

TEST_F(ViewerSuggestionsTest, SwitchedOffListsLeaveTheGeniusAsItWas) {
    save(1, {{kCVKeywordDataKey, strings({"alpha"})}, {kCVNoteDataKey, ns::Value("first")}});
    objc::send(viewer, "_updateSuggestionsKeywordsAndProjects");
    EXPECT_EQ(shown(values("corvaneNotes")), (std::vector<std::string>{"first"}));
    save(2, {{kCVKeywordDataKey, strings({"beta"})}, {kCVNoteDataKey, ns::Value("second")}});
    set("disableNotesSearchSuggestions", true);
    // The notes switch stops the notes alone: the same refresh still adds "beta" to the keywords,
    // while "second" stays out and "first" is not cleared.
    objc::send(viewer, "_updateSuggestionsKeywordsAndProjects");
    EXPECT_EQ(shown(values("corvaneNotes")), (std::vector<std::string>{"first"}));
    EXPECT_EQ(shown(values("corvaneKeywords")), (std::vector<std::string>{"alpha", "beta"}));
    save(3, {{kCVKeywordDataKey, strings({"gamma"})}});
    set("disableKeywordsSearchSuggestions", true);
    set("disableProjectsSearchSuggestions", true);
    // "gamma" is already in the database, so a list without it shows that the switches held the
    // refresh back, not that there was nothing new.
    objc::send(viewer, "_asyncUpdateSuggestionKeywords:", ns::Value());
    EXPECT_EQ(shown(values("corvaneKeywords")), (std::vector<std::string>{"alpha", "beta"}));
}

// The host's "idle" waits for the refreshes inside a command the main loop runs; a hand-over that was
// queued on the main loop behind that command must still reach the genius, or the wait never ends.
TEST_F(ViewerSuggestionsTest, AWaitInsideAMainLoopBlockSeesTheHandOverQueuedBehindIt) {
    save(1, {{kCVKeywordDataKey, strings({"alpha"})}});
    ns::Value seenAfterWait;
    // Queued before the refresh is started, so this block runs ahead of the hand-over. Capturing
    // by reference works because runUntilIdle() below runs the block while the locals still exist.
    ns::RunLoop::main().performOnNextTurn([&] {
        CVWaitForSuggestionRefreshes();
        seenAfterWait = objc::send<ns::Value>(field_->genius, "corvaneKeywords");
    });
    objc::send(viewer, "_updateSuggestionsKeywordsAndProjects");  // hands over on the main loop
    ns::RunLoop::main().runUntilIdle();
    // The value was read inside the block, so it proves that the wait itself brought the hand-over
    // through, not a later turn of the loop.
    EXPECT_EQ(shown(seenAfterWait), (std::vector<std::string>{"alpha"}));
}

}  // namespace
