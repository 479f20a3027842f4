// search-suggestions.png: the toolbar search field with "Wo" typed and the suggestions the mail
// genius offers for it, grouped by category as the field's menu shows them, from the real
// suggesters with a few known keywords, projects and notes.
#include "apps/cv-ui-gallery/SearchSuggestionsPicture.h"

#include <any>
#include <vector>

#include "apps/cv-ui-gallery/Gallery.h"
#include "platform/appkit/GraphicsContext.h"
#include "platform/appkit/Image.h"
#include "platform/appkit/TableView.h"
#include "platform/appkit/Text.h"
#include "platform/appkit/Window.h"
#include "platform/runtime/Send.h"
#include "platform/suggestions/Suggestions.h"
#include "src/rules/suggestions/CVSearchSuggestions.h"

namespace {

using namespace appkit;
using ObjectRef = std::shared_ptr<objc::Object>;

ns::Array values(std::initializer_list<std::pair<const char*, const char*>> list) {
    ns::Array out;
    for (const auto& [shown, value] : list)
        out.push_back(
            ns::Value(ns::Dictionary{{"displayName", ns::Value(shown)}, {"representedObject", ns::Value(value)}}));
    return out;
}

struct Row {
    std::string text;
    bool heading = false;
};

// The menu's rows as a person sees them: a heading per category, then its suggestions (a raw one by
// its menu text). The query a suggestion stands for is the search's own business: not shown.
std::vector<Row> menuRows(const std::vector<ObjectRef>& found) {
    std::vector<Row> rows;
    std::string category;
    for (const auto& token : found) {
        ObjectRef c = objc::send<ObjectRef>(token, "category");
        const std::string name = c ? objc::send<std::string>(c, "displayName") : "";
        if (name != category) rows.push_back({name, true}), category = name;
        auto* s = dynamic_cast<sgt::SGTSuggestion*>(token.get());
        const auto* raw = s ? std::any_cast<ObjectRef>(&s->representedObject) : nullptr;
        if (raw && *raw && objc::send<bool>(*raw, "rawSuggestionShouldCreateToken"))
            rows.push_back({objc::send<std::string>(*raw, "displayNameForRawSuggestionInMenu:", ObjectRef())});
        else
            rows.push_back({objc::send<std::string>(token, "displayName")});
    }
    return rows;
}

}  // namespace

bool searchSuggestionsPicture(const std::string& dir) {
    CVInstallSearchSuggestions();
    auto genius = sgt::SGTMailQueryGenius::make();
    objc::send(genius, "setCorvaneKeywords:",
               values({{"Work", "Work"}, {"Home", "Home"}, {"Wöchentlich", "Wöchentlich"}, {"Network", "Network"}}));
    objc::send(genius,
               "setCorvaneProjects:", values({{"Website Relaunch", "Website Relaunch"}, {"Wood shed", "Wood shed"}}));
    objc::send(genius, "setCorvaneNotes:",
               values({{"Ask Wolfgang about the figures", "Ask Wolfgang\nabout the figures"}, {"Lunch", "Lunch"}}));
    const std::string typed = "Wo";
    const auto rows =
        menuRows(objc::send<std::vector<ObjectRef>>(genius, "suggestionsForString:", typed, std::vector<int64_t>{}));

    const double width = 300, rowHeight = 20, fieldHeight = 26, margin = 10;
    const double menuTop = margin + fieldHeight + 6, height = menuTop + rows.size() * rowHeight + 8 + margin;
    auto picture = Image::make(Size{width, height});
    {
        GraphicsContext context(*picture);
        context.flipWithin(height);
        context.fillRect(makeRect(0, 0, width, height), Color::calibratedWhite(0.93));
        // The field with what was typed.
        context.fillRect(makeRect(margin, margin, width - 2 * margin, fieldHeight), Color::calibratedWhite(1));
        context.frameRect(makeRect(margin, margin, width - 2 * margin, fieldHeight), Color::calibratedWhite(0.6));
        TextAttributes plain;
        plain.font = Font::systemFontOfSize(13);
        plain.foregroundColor = Color::calibratedWhite(0.1);
        context.drawString(AttributedString(typed, plain), Point{margin + 8, margin + 5});
        // The menu under it.
        const Rect menu = makeRect(margin, menuTop, width - 2 * margin, rows.size() * rowHeight + 8);
        context.fillRect(menu, Color::calibratedWhite(1));
        context.frameRect(menu, Color::calibratedWhite(0.7));
        TextAttributes heading = plain, entry = plain, chosen = plain;
        heading.font = Font::boldSystemFontOfSize(11);
        heading.foregroundColor = Color::calibratedWhite(0.45);
        // A menu row is one line: a longer text ends in an ellipsis within the menu.
        ParagraphStyle oneLine;
        oneLine.lineBreakMode = LineBreakMode::TruncatingTail;
        entry.paragraphStyle = oneLine;
        chosen.foregroundColor = Color::calibratedWhite(1);
        chosen.paragraphStyle = oneLine;
        // Each text centred on its row.
        auto inRow = [&](const std::string& text, const TextAttributes& look, double x, double right, double top) {
            const Rect cell = makeRect(x, top, right - x, rowHeight);
            context.drawString(AttributedString(text, look), lineRectCentredIn(cell, *look.font, true));
        };
        const double right = width - margin - 6;
        double y = menuTop + 4;
        bool highlighted = false;
        for (const Row& row : rows) {
            // The first listed keyword is the one under the pointer.
            const bool choose = !highlighted && !row.heading && row.text == "Work";
            if (choose) {
                highlighted = true;
                context.fillRect(makeRect(margin + 1, y, width - 2 * margin - 2, rowHeight),
                                 Color::deviceRGB(0.2, 0.45, 0.85, 1));
            }
            if (row.heading)
                inRow(row.text, heading, margin + 8, right, y);
            else
                inRow(row.text, choose ? chosen : entry, margin + 20, right, y);
            y += rowHeight;
        }
    }
    auto window = Window::make(makeRect(100, 100, width, height), "Search");
    auto view = ImageView::make(makeRect(0, 0, width, height));
    view->setImage(picture);
    window->contentView()->addSubview(view);
    window->orderFront();
    const bool ok = galleryWriteWindow(window, dir + "/search-suggestions.png",
                                       "Search field, \"Wo\" typed: per category the typed text first (contains), "
                                       "then matching keywords, projects and notes (is equal to)");
    window->orderOut();
    return ok;
}
