/*
 * Turns a message's tag record into HTML table rows and appends them to the header the host
 * prints. Control enters through the replaced header method, which takes the host's HTML first,
 * then follows its conversation member to the original message. The message overload of
 * CVPrintedTagRowsHTML reads the record and due date from that message; the record overload builds
 * escaped fragments and puts them into a fixed row template. Installing and uninstalling share one
 * installation object under a lock, which building the rows never touches.
 */
#include "src/viewer/PrintingHTMLGenerator_CV.h"

#include <map>
#include <mutex>

#include "platform/appkit/Animation.h"
#include "platform/appkit/Event.h"
#include "platform/foundation/MarkupEscape.h"
#include "platform/runtime/ClassBuilder.h"
#include "platform/runtime/Send.h"
#include "src/calendar/CVCalendarEvent.h"
#include "src/calendar/CVCalendarTask.h"
#include "src/foundation/bridging/CVClassLookup.h"
#include "src/foundation/bridging/CVProviderInstallation.h"
#include "src/foundation/bridging/CVSwizzle.h"
#include "src/foundation/settings/CVColorUtilities.h"
#include "src/foundation/settings/CVDateCategories.h"
#include "src/tagdata/CVTagDisplay.h"
#include "src/tagdata/CorvaneData.h"

namespace {

// Guards gInstallation, so the installed check and the install that follows it act as one step.
std::mutex gLock;
CVProviderInstallation gInstallation;

// Spans two columns because the template's row below it has two cells, label and content.
constexpr const char* kSeparatorRow =
    "<tr><td colspan=\"2\"><p id=\"horizontalLine\" style=\"margin-top:5px; margin-bottom:5px;\"></p></td></tr>";
constexpr const char* kNoProjectColor = "rgba(128,128,128,100)";
// Each name between percent signs must match a key of the map in CVPrintedTagRowsHTML, otherwise
// it prints as text. EVENTS, TASKS and NOTES receive whole table rows or nothing, so a missing
// part leaves no gap; the four corner cells stay even when empty.
constexpr const char* kTemplate =
    "<tr><td class=\"label\" style=\"text-align:right; margin-right:0px; padding-top:0px; margin-top:0px;\">%IMG%</td>"
    "<td class=\"content\" style=\"padding-top:1px;\"><table width=\"100%\" style=\"border-spacing:5px\"><tr><td>"
    "%TOPLEFT%</td><td style=\"text-align:right;\">%TOPRIGHT%</td></tr><tr><td>%BOTTOMLEFT%</td>"
    "<td style=\"text-align:right;\">%BOTTOMRIGHT%</td></tr>%EVENTS%%TASKS%%NOTES%</table></td></tr>";
// The image is embedded as a data URI, so printing needs no separate resource to load.
constexpr const char* kIcon =
    "<img width=\"27\" height=\"19\" alt=\"\" style=\"margin-right:-5px;\" "
    "src=\"data:image/"
    "png;base64,iVBORw0KGgoAAAANSUhEUgAAADYAAAAmCAYAAACPk2hGAAAAiElEQVR42u3YwQ2AIBBEUeq0CM8W4dlybA1LYF04zA7/"
    "J1xNXoi60BoREdGGHefd1dYS2PW8XWktgamhlsAUUdMwVdQUTBmVhqmjUrAKqN+w0cOU4GHYCKS2syFYZKfKwTIoBdy+O2b9jll/Fa3/Y9aTh/"
    "WsaD3dW5/HrE/Q1nce1rdURERUqQ/dNOMeSE8SvgAAAABJRU5ErkJggg==\">";

// Quotes are escaped too, so the result can stand in an attribute as well as in element text.
// Titles, keywords, dates and notes must pass through here before they are joined to markup.
std::string escaped(const std::string& text) { return ns::escapeMarkup(text, ns::MarkupQuotes::DoubleAndSingle); }

// The colour goes into the style unescaped, so callers must pass a CSS colour and not user text.
// The non-breaking space gives the otherwise empty swatch a line's height.
std::string projectPiece(const std::string& color, const std::string& title) {
    return "<span style=\"display:inline-block; width:7px; background-color: " + color +
           "; margin-right:3px; -webkit-border-radius:1px;\">&nbsp;</span>" + escaped(title);
}

std::string keywordPiece(const std::string& title) {
    return "<span style=\"padding:2px; padding-top:0px; padding-bottom:1px; background-color:rgb(225,233,243); "
           "-webkit-border-radius: 2px; border: 1px solid rgb(112,131,141); font-size:9px; color:rgb(56,66,72); "
           "margin-right:3px;\">" +
           escaped(title) + "</span>";
}

// A date or priority with its swatch; a text without a colour gets a swatch without a background.
std::string swatchPiece(const std::string& text, const std::optional<ns::Color>& color) {
    const std::string css = color ? CV_CSSstringRepresentation(*color) : "transparent";
    return escaped(text) + "<span style=\"display:inline-block; width:7px; background-color: " + css +
           "; margin-left:3px; -webkit-border-radius:1px;\">&nbsp;</span>";
}

// Returns one full-width row with a heading and a nested table. Callers leave out empty lists,
// since the heading is written whatever the list holds.
std::string itemsBlock(const char* heading, const CVCalendarItemList& items) {
    std::string block = std::string(
                            "<tr><td colspan=\"2\"><span style=\"display:inline-block; color:#777; "
                            "width:75px; border-bottom:1px solid #777; padding-bottom:1px\">") +
                        heading + "</span><table width=\"100%\" style=\"border-spacing:5px\">";
    for (const auto& item : items) {
        // Null entries get no row; an item that is neither a task nor an event still gets one,
        // with both cells blank.
        if (!item) continue;
        std::string title, date;
        if (auto task = std::dynamic_pointer_cast<CVCalendarTask>(item)) {
            title = task->title().value_or("");
            date = task->dateString();
        } else if (auto event = std::dynamic_pointer_cast<CVCalendarEvent>(item)) {
            title = event->title().value_or("");
            date = event->dateString();
        }
        block += "<tr><td>" + escaped(title) + "</td><td style=\"text-align:right;\">" + escaped(date) + "</td></tr>";
    }
    return block + "</table></td></tr>";
}

// Fills every placeholder of the template in one walk: text put in is never searched again.
std::string fillTemplate(const std::string& text, const std::map<std::string, std::string>& parts) {
    std::string out;
    size_t at = 0;
    while (at < text.size()) {
        const size_t open = text.find('%', at);
        if (open == std::string::npos) break;
        const size_t close = text.find('%', open + 1);
        if (close == std::string::npos) break;
        // A percent sign may be plain CSS: in width="100%" it pairs with the opening sign of
        // %TOPLEFT%, and the text between them is no known name.
        auto part = parts.find(text.substr(open + 1, close - open - 1));
        if (part == parts.end()) {
            out += text.substr(at, close - at);
            // Resumes on the closing sign, not after it, because that sign may open a real
            // placeholder. After "100%" the next turn thus starts at %TOPLEFT% and finds it.
            at = close;
            continue;
        }
        out += text.substr(at, open - at) + part->second;
        at = close + 1;
    }
    // Copies what follows the last placeholder, including a lone percent sign; when the walk ended
    // exactly at the end, this adds an empty string.
    return out + text.substr(at);
}

}  // namespace

std::string CVPrintedTagRowsHTML(const mail::MessageRef& message) {
    // The selector is checked before sending because a message object need not implement it. A
    // null message also ends here, so the header method can pass on whatever originalMessage
    // returns.
    if (!message || !objc::respondsToSelector(message.get(), "corvaneData")) return "";
    auto record = objc::send<CorvaneDataRef>(message, "corvaneData");
    if (!record || !record->hasTagData()) return "";
    const auto due = objc::respondsToSelector(message.get(), "earliestDueDate")
                         ? objc::send<std::optional<ns::Date>>(message, "earliestDueDate")
                         : std::nullopt;
    return CVPrintedTagRowsHTML(*record, due);
}

std::string CVPrintedTagRowsHTML(const CorvaneData& record, const std::optional<ns::Date>& due) {
    // Checked again because this overload can be called directly with a record. Past this point
    // the separator and grid are always returned, even if only a note fills them.
    if (!record.hasTagData()) return "";
    std::string topLeft, topRight, bottomLeft, bottomRight;
    const std::string project = record.project().value_or("");
    if (!project.empty()) {
        const auto color = colorForProject(project);
        topLeft = projectPiece(color ? CV_CSSstringRepresentation(*color) : kNoProjectColor, project);
    }
    std::string keywords;
    for (const auto& keyword : record.keywords().value_or(std::vector<std::string>{}))
        keywords += keywordPiece(keyword);
    // Must run after the project is placed, as an empty topLeft is what tells that there is none.
    // With a project the keywords go to bottomLeft; without one they move up.
    if (!keywords.empty()) (topLeft.empty() ? topLeft : bottomLeft) = keywords;
    if (due) topRight = swatchPiece(CVrelativeDateString(*due), colorForDueDate(ns::Value(*due)));
    const ns::Value priority = record.importance();
    if (!priority.isNull())
        (due ? bottomRight : topRight) = swatchPiece(labelForPriority(priority), colorForPriority(priority));
    std::string events, tasks, notes;
    if (auto list = record.events(); list && !list->empty()) events = itemsBlock("Events", *list);
    if (auto list = record.tasks(); list && !list->empty()) tasks = itemsBlock("Tasks", *list);
    if (const std::string note = record.notes().value_or(""); !note.empty())
        notes = "<tr><td colspan=\"2\" style=\"background-color: rgba(255,249,221,100); padding:6px 3px 6px 3px;\">" +
                escaped(note) + "</td></tr>";
    return std::string(kSeparatorRow) + fillTemplate(kTemplate, {{"IMG", kIcon},
                                                                 {"TOPLEFT", topLeft},
                                                                 {"TOPRIGHT", topRight},
                                                                 {"BOTTOMLEFT", bottomLeft},
                                                                 {"BOTTOMRIGHT", bottomRight},
                                                                 {"EVENTS", events},
                                                                 {"TASKS", tasks},
                                                                 {"NOTES", notes}});
}

namespace {

objc::Class providerClass() {
    // Built and registered once, on first use; later installs get the same class.
    static objc::Class cls =
        objc::ClassBuilder("PrintingHTMLGenerator_CV", CVSwizzle::cls())
            .method("CVheaderTableHTML",
                    [](objc::Object* self) {
                        // Not a recursion once installed: the implementations are exchanged, so
                        // this selector then reaches the host's own method.
                        std::string html = objc::send<std::string>(self, "CVheaderTableHTML");
                        // Option held while printing: the host's header only.
                        if (appkit::currentModifierFlags() & appkit::EventModifierFlagOption) return html;
                        auto member = objc::send<std::shared_ptr<objc::Object>>(self, "conversationMember");
                        if (!member) return html;
                        return html + CVPrintedTagRowsHTML(objc::send<mail::MessageRef>(member, "originalMessage"));
                    })
            .protocol("PrintingHTMLGenerator_CV_10_9_MIN", {"-CVheaderTableHTML"})
            .registerClass();
    return cls;
}

}  // namespace

void CVInstallPrintingHooks() {
    std::lock_guard guard(gLock);
    // A repeated install does nothing. If the host class is not found, nothing is recorded either,
    // so a later call can try again.
    if (gInstallation.installed()) return;
    objc::Class host = CVclassFromName("PrintingHTMLGenerator");
    if (!host) return;
    gInstallation.install(providerClass(), host);
}

void CVUninstallPrintingHooks() {
    std::lock_guard guard(gLock);
    gInstallation.uninstall();
}
