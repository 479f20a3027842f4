// The control channel's panel and table commands against a window the test makes: a drag that the
// table accepts, refusals that move nothing, panel answers and colour picks.
#include <gtest/gtest.h>

#include "platform/appkit/ColorWell.h"
#include "platform/appkit/OpenPanel.h"
#include "platform/appkit/Pasteboard.h"
#include "platform/appkit/SavePanel.h"
#include "platform/appkit/TableView.h"
#include "platform/appkit/Window.h"
#include "platform/foundation/RunLoop.h"
#include "platform/mailhost/PanelCommands.h"

namespace {

using namespace appkit;

// The table holds no rows of its own: its callbacks read and change rows_, so a test sees what a
// drag did by comparing that vector.
class PanelCommandsTest : public ::testing::Test {
protected:
    void SetUp() override {
        resetApplicationStateForTesting();
        mailhost::addPanelCommands(commands_);
        window_ = Window::make(makeRect(100, 100, 300, 200), "Lists");
        table_ = TableView::make(makeRect(0, 0, 300, 200));
        table_->setIdentifier("letters");
        table_->numberOfRows = [this] { return static_cast<long>(rows_.size()); };
        // A drag source that moves one row and refuses drops from other tables.
        table_->writeRows = [](const std::vector<long>& rows, Pasteboard& board) {
            board.declareTypes({"rows"}, nullptr);
            // Only the first dragged row's index travels on the board, as a one-element array
            // under the same "rows" type that acceptDrop reads back.
            return board.setPropertyList(ns::Value(ns::Array{ns::Value(static_cast<int64_t>(rows.front()))}), "rows");
        };
        table_->acceptDrop = [this](const TableDraggingInfo& info, long row) {
            if (info.source != table_.get()) return false;
            // The target row is a gap counted before the move. Erasing first shifts later gaps
            // down by one, hence row - 1 when moving down: 2 to 0 turns a, b, c into c, a, b,
            // while 0 to 2 would insert at 1 and give b, a, c.
            long from = info.pasteboard->propertyListForType("rows")->asArray()[0].integerValue();
            std::string moved = rows_[static_cast<size_t>(from)];
            rows_.erase(rows_.begin() + from);
            rows_.insert(rows_.begin() + (row > from ? row - 1 : row), moved);
            return true;
        };
        window_->contentView()->addSubview(table_);
        window_->makeKeyAndOrderFront();
    }
    // The colour panel is shared by the whole process, so a colour picked here would otherwise
    // carry into the next test.
    void TearDown() override {
        window_.reset();
        resetApplicationStateForTesting();
        ColorPanel::sharedColorPanel().resetForTesting();
        ns::RunLoop::main().runUntilIdle();
    }
    mailhost::CommandResult run(const std::string& line) { return commands_.run(line); }

    mailhost::CommandRegistry commands_;
    std::shared_ptr<Window> window_;
    std::shared_ptr<TableView> table_;
    std::vector<std::string> rows_{"a", "b", "c"};
};

TEST_F(PanelCommandsTest, RowDragsMoveOnlyWhatTheTableAccepts) {
    EXPECT_TRUE(run("drag rows \"Lists\" \"letters\" 2 to 0").ok);
    EXPECT_EQ(rows_, (std::vector<std::string>{"c", "a", "b"}));
    // With three rows, 3 names no row and 4 lies past the last gap, which is 3. The other lines
    // name an unknown table or window, or leave out the row or the word "to".
    for (const std::string line : {"drag rows \"Lists\" \"letters\" 3 to 0", "drag rows \"Lists\" \"letters\" 0 to 4",
                                   "drag rows \"Lists\" \"numbers\" 0 to 1", "drag rows \"Nowhere\" \"letters\" 0 to 1",
                                   "drag rows \"Lists\" \"letters\" to 1", "drag rows \"Lists\" \"letters\" 0 1"}) {
        EXPECT_FALSE(run(line).ok) << line;
        EXPECT_EQ(rows_, (std::vector<std::string>{"c", "a", "b"})) << line;
    }
    // A table without writeRows has nothing to put on the board, so the command refuses before any
    // drop is tried.
    table_->writeRows = nullptr;
    EXPECT_EQ(run("drag rows \"Lists\" \"letters\" 0 to 1").error, "the table \"letters\" has no row drags");
}

TEST_F(PanelCommandsTest, PanelsTakeTheAnswerOnceAndColoursMustFit) {
    EXPECT_TRUE(run("answer panel \"/tmp/picked\"").ok);
    auto open = OpenPanel::openPanel();
    EXPECT_EQ(open->runModal(), ModalResponseOK);
    EXPECT_EQ(open->URL(), std::optional<std::string>("/tmp/picked"));
    // Open and save panels draw on the same stored answer. The open panel used it up, so this one
    // gets cancel.
    EXPECT_EQ(SavePanel::savePanel()->runModal(), ModalResponseCancel) << "the answer is taken once";
    EXPECT_TRUE(run("answer panel cancel").ok);
    EXPECT_EQ(SavePanel::savePanel()->runModal(), ModalResponseCancel);
    EXPECT_FALSE(run("answer panel \"relative\"").ok);

    EXPECT_TRUE(run("color panel 255 0 128").ok);
    EXPECT_NEAR(ColorPanel::sharedColorPanel().color().redComponent(), 1.0, 1e-9);
    // One component is out of range here and one is missing below; blue is read after both to show
    // that the earlier pick, 128 / 255, still stands.
    EXPECT_FALSE(run("color panel 256 0 0").ok);
    EXPECT_FALSE(run("color panel 1 2").ok);
    EXPECT_NEAR(ColorPanel::sharedColorPanel().color().blueComponent(), 128.0 / 255.0, 1e-9);
}

TEST_F(PanelCommandsTest, CloseClosesANamedWindowOnly) {
    EXPECT_FALSE(run("close \"Nowhere\"").ok);
    EXPECT_TRUE(window_->isVisible());
    // The fixture still owns the window after the close, so its visibility can be asked.
    EXPECT_TRUE(run("close \"Lists\"").ok);
    EXPECT_FALSE(window_->isVisible());
}

}  // namespace
