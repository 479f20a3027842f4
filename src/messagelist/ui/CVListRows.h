#pragma once
// The rows of the host's message list: row colours by tags, the highlight inset, white text on dark
// rows, the rich layout's taller rows (the tag row), redisplay of exactly the rows whose tags
// changed or were loaded, and the project colour table the preferences keep up to date.
//
// Added to the table manager (receiver first):
//   heightOfTagDataForRow: (int64) → double        the rich layout's tag-row height, 0 without one
//   cvRedisplayTableRows: (vector<int64_t>)        reloads the rows; in the rich layout first writes
//                                                  the height record on their existing row views
//   cvGetRowsForMessages:includeParent:completionBlock: (MessageList, bool, CVRowsBlock)
//   tagsDidChangeForMessages:, tagsWereLoadedForMessages: (ns::Notification)
//   corvanePreferencesDidChange:, priorityColorsWereModified:, projectListModified: (ns::Notification):
//                                                  the whole table reloaded, the selection kept
// Replaced on the table manager: tableViewSelectionDidChange: (a new selection object starts sending
// the pending server writes of tags), tableView:heightOfRow:, mailTableView:highlightStyleForRow:inRect:color:,
// tableView:viewForTableColumn:row:; on the table view: _highlightRect:withColor:usingStyle:.
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/appkit/Window.h"
#include "platform/foundation/Color.h"
#include "platform/foundation/Value.h"
#include "platform/runtime/ClassBuilder.h"
#include "src/foundation/CVServices.h"
#include "src/foundation/settings/CVDefaults.h"

using CVRowsBlock = std::function<void(std::vector<int64_t>)>;

// What the list uses of its neighbours: sending the pending server writes of tags (the remote sync's
// update queue). Empty: nothing is sent.
struct CVMessageListServices {
    std::function<void()> startRemoteUpdate{};
};
CVServiceSlot<CVMessageListServices>& CVMessageListServicesSlot();

inline constexpr double kCVTagLineHeight = 19.0;
inline constexpr double kCVTagRowMargin = 2.0;

// Mail's row height with the tag row added: unchanged without one, else + height + 2.
double CVRowHeightWithTagRow(double hostHeight, double tagRowHeight);
// White text is used on a row of this colour: brightness 0.3 r + 0.5 g + 0.2 b (device RGB) below 0.4.
bool CVRowColourIsDark(const ns::Color& colour);
// The rows to redisplay for the rows that show changed messages: from 10.12 each with the row
// before and after it where those exist; rows outside the table are dropped. Ascending, no repeats.
std::vector<int64_t> CVRowsToRedisplay(const std::vector<int64_t>& rows, int64_t rowCount, int64_t osVersion);

// Where a tagging bubble that follows its row stands: its frame with the y of its anchored frame,
// moved left to end at the right edge of the first screen whose visible frame holds its origin
// when its right edge would leave that screen.
appkit::Rect CVFollowingBubbleFrame(appkit::Rect bubble, double anchoredY, const std::vector<appkit::Screen>& screens);

// The tag kinds the rich layout shows ("messageListAttributes") and whether it is on
// ("RichMessageList"), read again at most every 5 seconds.
struct CVTagRowSettings {
    bool rich = false, keywords = false, project = false, tickleDate = false, priority = false;
    bool any() const { return keywords || project || tickleDate || priority; }
};
CVTagRowSettings CVCurrentTagRowSettings();
// Forgets the last reading, so the next question reads the settings (tests change them).
void CVForgetTagRowSettings();

// The class-wide project colour table, guarded by its own lock.
namespace CVProjectColors {
// Stores the colour under the title when both are given.
void setColorForProject(const std::optional<ns::Color>& colour, const std::optional<std::string>& title);
// The table; on first use filled from the project manager's projects.
std::map<std::string, ns::Color> projectColors();
// Replaces the table with the entries that have a "color" ("R G B", 0..255) and a "title".
void setProjectColors(const ns::Array& projects);
}  // namespace CVProjectColors

// The row methods, added to the table manager's and the table view's provider classes.
objc::ClassBuilder CVAddRowMethods(objc::ClassBuilder builder);
objc::ClassBuilder CVAddTableViewRowMethods(objc::ClassBuilder builder);
// The tag notifications reach the row redisplay of every shown list (installed with the hooks).
void CVInstallListRowObservers();
void CVUninstallListRowObservers();
