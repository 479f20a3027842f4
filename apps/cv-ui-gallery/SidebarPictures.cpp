// The sidebar with the tag sections, and the follow-up mailbox options sheet.
#include "apps/cv-ui-gallery/SidebarPictures.h"

#include <string>
#include <vector>

#include "apps/cv-ui-gallery/Gallery.h"
#include "platform/appkit/TextField.h"
#include "platform/appkit/Window.h"
#include "platform/foundation/Locale.h"
#include "src/foundation/settings/CVPluginBundle.h"
#include "src/mailboxes/ui/TickleMailboxEditor.h"

namespace {

using appkit::makeRect;

// One line under a heading. A count of 0 shows the title with no number, as for Sent.
struct Row {
    std::string title;
    long count;
};
struct Section {
    std::string title;
    std::vector<Row> rows;
};

// Makes a label ready to be added to a view; the caller places it. Only the counts ask for an
// alignment other than left.
std::shared_ptr<appkit::TextField> text(const std::string& value, appkit::Rect frame, const appkit::Font& font,
                                        const appkit::Color& colour,
                                        appkit::TextAlignment alignment = appkit::TextAlignment::Left) {
    auto field = appkit::TextField::labelWithString(value);
    field->setFrame(frame);
    field->setFont(font);
    field->setTextColor(colour);
    field->setAlignment(alignment);
    return field;
}

// Three sections as the sidebar shows them: the host's Mailboxes, then Keywords, Project and
// Follow-up Dates with their counts.
bool sidebar(const std::string& dir) {
    // Fixed sample counts that add up: Preferred Keywords 9 is 5 + 3 + 1, and Preferred Projects 6
    // is 4 + 2. Keep the sums when changing a row.
    const std::vector<Section> sections{
        {"Mailboxes", {{"Inbox", 12}, {"Sent", 0}}},
        {CVPluginLocalizedString("KEYWORDS_FULL_LABEL"),
         {{"Preferred Keywords", 9}, {"Work", 5}, {"Family", 3}, {"Receipts", 1}}},
        {CVPluginLocalizedString("PROJECT_FULL_LABEL"), {{"Preferred Projects", 6}, {"Garden", 4}, {"Kitchen", 2}}},
        {CVPluginLocalizedString("TICKLEDATES_PLURAL_FULL_LABEL"),
         // Named as the follow-up date mailboxes are: each label's localized text.
         {{CVPluginLocalizedString("Today"), 2},
          {CVPluginLocalizedString("Past"), 1},
          {CVPluginLocalizedString("Upcoming"), 4},
          {CVPluginLocalizedString("Future"), 7}}},
    };
    // Each section takes one line for its heading and one per row: 3 + 5 + 4 + 5 = 17 lines, so
    // the height is 16 + 17 * 22 = 390.
    size_t lines = 0;
    for (const auto& s : sections) lines += 1 + s.rows.size();
    const double width = 240, rowHeight = 22;
    const double height = 16 + rowHeight * static_cast<double>(lines);
    auto window = appkit::Window::make(makeRect(100, 100, width, height), "Sidebar");
    window->setBackgroundColor(appkit::Color::calibratedRGB(0.91, 0.93, 0.95));
    auto content = window->contentView();
    // The view isn't flipped, so y starts near the top and falls by one row height per line: from
    // 390 - 8 - 22 = 360 down to 8 for the last line, which leaves the same margin of 8 below.
    double y = height - 8 - rowHeight;
    const auto grey = appkit::Color::calibratedWhite(0.45);
    const auto ink = appkit::Color::calibratedWhite(0.1);
    const auto tag = appkit::Color::calibratedRGB(0.35, 0.55, 0.85);
    for (const auto& s : sections) {
        content->addSubview(
            text(s.title, makeRect(10, y, width - 20, 18), appkit::Font::boldSystemFontOfSize(11), grey));
        y -= rowHeight;
        for (const auto& row : s.rows) {
            content->addSubview(text("\u25CF", makeRect(20, y, 20, 18), appkit::Font::systemFontOfSize(11), tag));
            // The title spans 40 to 180 and the count 186 to 226, so the two never overlap at this
            // width.
            content->addSubview(
                text(row.title, makeRect(40, y, width - 100, 18), appkit::Font::systemFontOfSize(12), ink));
            if (row.count > 0)
                content->addSubview(text(std::to_string(row.count), makeRect(width - 54, y, 40, 18),
                                         appkit::Font::boldSystemFontOfSize(11), grey, appkit::TextAlignment::Right));
            y -= rowHeight;
        }
    }
    window->orderFront();
    const bool ok = galleryWriteWindow(window, dir + "/sidebar.png",
                                       "The sidebar: the host's mailboxes, then the Keywords, Project and Follow-up "
                                       "Dates sections with their counts");
    window->orderOut();
    return ok;
}

// The editor is made with English as the preferred language, so that its texts match the caption's
// "Thursday". The override is lifted straight after, ahead of the early return, so it can't leak
// into later pictures.
bool tickleOptions(const std::string& dir) {
    ns::Locale::setPreferredLanguagesForTesting(std::vector<std::string>{"en"});
    auto editor = TickleMailboxEditor::make(2, 5);
    ns::Locale::setPreferredLanguagesForTesting(std::nullopt);
    // An editor without a window has nothing to draw and counts as a failure.
    if (!editor->window) return false;
    editor->window->orderFront();
    const bool ok = galleryWriteWindow(editor->window, dir + "/tickle-options.png",
                                       "Follow-up mailbox options in weekday mode: upcoming ends before Thursday");
    editor->window->orderOut();
    return ok;
}

}  // namespace

// The sidebar's result is kept first and tickleOptions stands left of &&, so both pictures are
// attempted even when one fails.
bool sidebarPictures(const std::string& dir) {
    const bool bar = sidebar(dir);
    return tickleOptions(dir) && bar;
}
