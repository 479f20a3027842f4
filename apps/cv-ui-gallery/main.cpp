// cv-ui-gallery [--drawn-text FILE] DIR: draws the interface's windows as a person would see them
// and writes them as PNG files into DIR (console.png, debug-window.png, bubble-*.png,
// colour-buttons.png, tokens.png, token-completion.png, date-popup.png, welcome.png,
// welcome-os-upgrade.png, tagging-window.png, keyword-tokens.png, tagging-window-keywords.png,
// tagging-window-wrapped.png, tagging-window-full.png, keyword-editor.png, lozenges.png, message-list-classic.png,
// message-list-sorted.png, message-list-rich.png, message-list-colours.png, update-alert.png,
// update-status.png, viewer-context-menu.png, header-strip.png, header-strip-colour-only.png,
// composer-strip.png, composer-strip-empty.png, header-button-10.10.png, header-segment-10.9.png,
// composer-10.10.png, composer.png and more). With --drawn-text, FILE lists the texts each picture
// shows.
// Runs in a throw-away home folder.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/appkit/Driver.h"
#include "platform/appkit/Window.h"
#include "platform/foundation/FileManager.h"
#include "platform/mail/MCWorkerThread.h"
#include "platform/foundation/RunLoop.h"
#include "platform/foundation/Thread.h"
#include "platform/mail/MCMessage.h"
#include "platform/runtime/ClassBuilder.h"
#include "platform/appkit/GraphicsContext.h"
#include "platform/appkit/Image.h"
#include "platform/appkit/Text.h"
#include "platform/appkit/TextField.h"
#include "src/controls/ColorButton.h"
#include "src/controls/TagBubble.h"
#include "src/controls/CVDateField.h"
#include "src/controls/CVTokenField.h"
#include "src/controls/DateCompletions.h"
#include "src/controls/_CVDateCompletionWindowController.h"
#include "src/controls/_CVTokenCompletionWindowController.h"
#include "src/controls/_CVTokenTextAttachment.h"
#include "src/controls/_CVTokenTextView.h"
#include "src/diagnostics/CVDebugWindowController.h"
#include "src/foundation/settings/CVDefaults.h"
#include "src/foundation/settings/CVLogger.h"
#include "src/foundation/settings/CVPluginBundle.h"
#include "src/foundation/ui/CVConsoleWindow.h"
#include "src/preferences/web/CVWelcomeWindows.h"
#include "platform/appkit/ScrollView.h"
#include "platform/appkit/TextView.h"
#include "platform/appkit/TableHeaderView.h"
#include "platform/mail/ui/MailTableView.h"
#include "platform/mail/ui/MessageListViews.h"
#include "platform/runtime/Implementation.h"
#include "src/messagelist/ui/CVTagTextAttachmentCell.h"
#include "src/messagelist/ui/TableViewManager_CV.h"
#include "src/messagelist/ui/CVListRows.h"
#include "platform/mail/MFMessageThread.h"
#include "platform/foundation/ProcessInfo.h"
#include "src/tagdata/CorvaneData.h"
#include "src/calendar/CVCalendarEvent.h"
#include "src/calendar/CVCalendarTask.h"
#include "src/calendar_editors/ui/CVCalEventInterfaceController.h"
#include "src/calendar_editors/ui/CVCalTaskInterfaceController.h"
#include "src/calendar_editors/ui/CVICalController.h"
#include "src/tagwindow/CVTaggingWindowClasses.h"
#include "src/tagwindow/CorvaneController.h"
#include "src/database/CVDBController.h"
#include "src/tagdata/KeywordManager.h"
#include "src/tagwindow/CVKeywordTokenAreaView.h"
#include "src/updater/ui/CVUpdateWindows.h"
#include "src/viewer/CVViewerMenus.h"
#include "apps/cv-ui-gallery/SidebarPictures.h"
#include "apps/cv-ui-gallery/ViewerPeriphery.h"
#include "apps/cv-ui-gallery/SearchSuggestionsPicture.h"
#include "platform/appkit/Menu.h"
#include "src/tagwindow/CVKeywordTokenEditingWindowController.h"
#include "src/tagwindow/CVTokenButton.h"
#include "platform/appkit/TableView.h"
#include "apps/cv-ui-gallery/Gallery.h"

namespace {

// The --drawn-text file and the texts drawn since the last picture; the caption's text is marked.
std::FILE* gDrawnTextFile = nullptr;
// Guards the list of drawn texts and the caption flag. The observer set in main takes it for each
// text it is told of, so nothing may draw while holding it: the mutex is not recursive.
std::mutex gDrawnLock;
// A drawn text with the flag's value at the moment it was drawn. The flag has changed again by the
// time the list is written out, so it is stored with each text.
struct Drawn {
    appkit::DrawnText text;
    bool caption;
};
// Filled by the observer while windows and captions are drawn, emptied by pictureWritten. What it
// holds at any moment belongs to the picture in progress.
std::vector<Drawn> gDrawn;
// True only while writeCaptioned draws its caption line. Read and set under the lock.
bool gDrawingCaption = false;

// Natural alignment has no case of its own and takes the default, as would a value added to the
// enumeration later.
const char* alignmentName(appkit::TextAlignment alignment) {
    switch (alignment) {
        case appkit::TextAlignment::Left:
            return "left";
        case appkit::TextAlignment::Center:
            return "centre";
        case appkit::TextAlignment::Right:
            return "right";
        case appkit::TextAlignment::Justified:
            return "justified";
        default:
            return "natural";
    }
}

// Two decimals in a fixed order, so that lines can be compared as text: a box at 10, 20 of 100 by
// 17 becomes "10.00,20.00,100.00,17.00". Numbers too long for the buffer are cut, not written past
// its end.
std::string box(const appkit::Rect& r) {
    char text[96];
    std::snprintf(text, sizeof text, "%.2f,%.2f,%.2f,%.2f", r.origin.x, r.origin.y, r.size.width, r.size.height);
    return text;
}

// The texts drawn since the last picture, into the --drawn-text file under the picture's name: a
// line "<file name><tab><caption|picture|scrolled><tab><class of the drawing view><tab><lines><tab>
// <ink><tab><frame><tab><the drawing view's whole box><tab><characters drawn as a missing glyph><tab>
// <left|centre|right|natural|justified><tab><text>", each box "x,y,width,height" in the pixels of the
// image the text was drawn into (origin at the top left; the view's box empty where the text went
// into an image of its own), the alignment the paragraph asked for, the text's line breaks and tabs
// as "\n" and "\t". Empty texts show nothing and are left out.
void pictureWritten(const std::string& path) {
    // Held for the whole writing, so a text drawn meanwhile on another thread waits and falls to
    // the next picture instead of changing the list under the loop.
    std::lock_guard guard(gDrawnLock);
    if (gDrawnTextFile) {
        // For "out/console.png" this gives "console.png". Without a slash the search answers npos,
        // and npos + 1 wraps to 0, so the whole path is the name.
        const std::string name = path.substr(path.find_last_of('/') + 1);
        for (const Drawn& drawn : gDrawn) {
            if (drawn.text.text.empty()) continue;
            std::string text;
            // A real tab or line break would split the record into further columns or lines, so
            // each becomes two visible characters.
            for (char c : drawn.text.text) text += c == '\n' ? "\\n" : c == '\t' ? "\\t" : std::string(1, c);
            // The caption flag is asked first, so a caption's text is named "caption" whatever its
            // scrolled flag says.
            const char* role = drawn.caption ? "caption" : drawn.text.scrolled ? "scrolled" : "picture";
            // A text drawn outside any view has no class name. The "-" keeps its column filled, so
            // the columns after it do not shift for a reader that skips empty fields.
            std::fprintf(gDrawnTextFile, "%s\t%s\t%s\t%s\t%s\t%s\t%s\t%d\t%s\t%s\n", name.c_str(), role,
                         drawn.text.control.empty() ? "-" : drawn.text.control.c_str(), box(drawn.text.lines).c_str(),
                         box(drawn.text.ink).c_str(), box(drawn.text.frame).c_str(), box(drawn.text.view).c_str(),
                         drawn.text.missingGlyphs, alignmentName(drawn.text.alignment), text.c_str());
        }
    }
    // Done with or without an output file, so texts of one picture are not listed again under the
    // next.
    gDrawn.clear();
}

// The picture with a caption strip below it, so a file opened on its own says what it shows. The
// caption wraps to the picture's width: a long caption never widens the picture into an empty band.
bool writeCaptioned(const std::shared_ptr<appkit::Image>& picture, const std::string& path,
                    const std::string& caption) {
    using namespace appkit;
    // Callers may pass a snapshot that came back null; that counts as a failed picture and no file
    // is written.
    if (!picture) return false;
    const Font font = Font::systemFontOfSize(Font::smallSystemFontSize());
    const double margin = 6;
    const Size size = picture->size();
    TextAttributes attributes;
    attributes.font = font;
    attributes.foregroundColor = Color::calibratedWhite(0.15);
    const AttributedString line(caption, attributes);
    // A picture narrower than its two margins would give a negative width: 8 wide is 8 - 12 = -4,
    // and the layout gets 1 instead.
    const double textWidth = std::max(size.width - 2 * margin, 1.0);
    // Measured at the very width it is drawn with below, so the lines break in the same places.
    // Rounded up, so the last line is not cut and the canvas grows by whole units.
    const double textHeight = std::ceil(TextLayout(line, textWidth).size().height);
    const double strip = textHeight + 2 * margin;
    // The canvas keeps the picture's width and grows only in height: a caption 28 high adds 28 +
    // 12 = 40.
    auto canvas = Image::make(Size{size.width, size.height + strip});
    {
        GraphicsContext context(*canvas);
        context.fillRect(makeRect(0, 0, canvas->size().width, canvas->size().height), Color::calibratedWhite(0.93));
        // The y axis runs upwards, so placing the picture at the strip's height leaves the band
        // from 0 to there free for the caption below it.
        context.drawImage(*picture, makeRect(0, strip, size.width, size.height));
        {
            // The lock is held just for setting the flag and is free again before drawString. The
            // observer locks the same mutex for the caption's text, and holding it here would hang
            // the program.
            std::lock_guard guard(gDrawnLock);
            gDrawingCaption = true;
        }
        context.drawString(line, makeRect(margin, margin, textWidth, textHeight));
        // Taken again after the caption is drawn, and released at the brace along with the
        // context.
        std::lock_guard guard(gDrawnLock);
        gDrawingCaption = false;
    }
    // A file that cannot be written is reported but does not stop here: the texts are still listed
    // and cleared below, so they do not turn up under the next picture.
    const bool ok = canvas->writePNG(path);
    std::printf("%s %s: %s\n", ok ? "wrote" : "could not write", path.c_str(), caption.c_str());
    pictureWritten(path);
    return ok;
}

// A missing window is a failed picture; the snapshot is not attempted then.
bool writeWindow(const std::shared_ptr<appkit::Window>& window, const std::string& path, const std::string& caption) {
    return window && writeCaptioned(window->snapshot(), path, caption);
}

}  // namespace

// The writers live in an unnamed namespace. This and the next function are the way in for the
// gallery's other sources, so all their pictures get the same caption strip and text listing.
bool galleryWriteCaptioned(const std::shared_ptr<appkit::Image>& picture, const std::string& path,
                           const std::string& caption) {
    return writeCaptioned(picture, path, caption);
}

bool galleryWriteWindow(const std::shared_ptr<appkit::Window>& window, const std::string& path,
                        const std::string& caption) {
    return writeWindow(window, path, caption);
}

// Makes a window only as high as the text it shows, so a picture has no empty page below the last
// line. It can shrink a window but does not enlarge one. The text must already be in place, since
// its height is measured here.
void galleryFitWindowToText(const std::shared_ptr<appkit::Window>& window, const appkit::ScrollView& scroll,
                            appkit::TextView& text) {
    if (!window) return;
    // What the visible page has left over after the text and 6 above and below it. A page 300 high
    // with text 100.4 high leaves 300 - 101 - 12 = 187, and the window loses that much. Zero or
    // less means the text already fills the page.
    const double spare = scroll.contentSize().height - std::ceil(text.textSize().height) - 2 * 6;
    const appkit::Size size = window->frame().size;
    if (spare > 0) window->setContentSize({size.width, size.height - spare});
    // The scroll view must have its new size before the next lines read it, or the text view would
    // be given the old page's height as its minimum.
    window->layoutIfNeeded();
    // The text view keeps to the page it now shows, and to its text: shrunk with the window, it
    // would cut its last lines.
    text.setMinSize({text.minSize().width, scroll.contentSize().height});
    // Resized after the minimum is set, so a short text still fills the page. The run loop is then
    // drained, so work queued by the resizing is done before a snapshot.
    text.sizeToFit();
    ns::RunLoop::main().runUntilIdle();
}

namespace {

// The console window and the logger are installed before the first line is logged, so the lines
// written below reach both.
bool console(const std::string& dir) {
    CVInstallConsoleWindow();
    CVLogger::registerAsPluginLogger();
    // Lines the plug-in writes on a first day: its routine cleaning finding messages to read in.
    CVLogAlways("Found %ld message references not in tags database", 1200L);
    CVLogAlways("Found %ld message references not existing in Mail's database)", 3L);
    CVLogAlways("Tag Cleanup of %ld records took %0.4f seconds", 3L, 0.0021);
    // The plug-in's logger is handed out by a more general type. Without a CVLogger behind it
    // there is no console to draw, and the picture fails.
    auto logger = std::dynamic_pointer_cast<CVLogger>(CVpluginLogger());
    if (!logger) return false;
    // Two waits in this order: first until the logger has written its lines, then until the main
    // run loop has nothing left to do. Reading the text view earlier could miss the last lines.
    logger->waitUntilWritten();
    ns::RunLoop::main().runUntilIdle();
    logger->showConsoleWindow();
    auto view = CVConsoleWindow::forLogger(*logger)->consoleTextView();
    std::string text = view->string();
    const std::string selected = "Found 1200 message references";
    size_t at = text.find(selected);
    // The search answers a byte offset, while the text view counts UTF-16 units, so any accented
    // letter in the header above would shift the selection. The length needs no conversion: the
    // searched text is plain ASCII, 29 bytes and 29 units.
    if (at != std::string::npos) view->setSelectedRange({appkit::utf16IndexOfUtf8Offset(text, at), selected.size()});
    auto window = CVConsoleWindow::forLogger(*logger)->consoleWindow();
    // The text view sits in a clip view, and that in the scroll view, hence two steps up. If
    // either is absent the cast gives null and the window keeps its size.
    if (auto scroll =
            std::dynamic_pointer_cast<appkit::ScrollView>(view->superview() ? view->superview()->superview() : nullptr))
        galleryFitWindowToText(window, *scroll, *view);
    return writeWindow(window, dir + "/console.png",
                       "The log console: its header (host, system, installed bundles), then cleaning lines");
}

// Gives the host's message class a getter for tag records, makes three messages that show the
// different kinds of row, and lets the shared debug window list them.
bool debugWindow(const std::string& dir) {
    // The host's messages carry their tag records; this stand-in keeps them in a table.
    static std::map<const objc::Object*, std::shared_ptr<CorvaneData>> records;
    // The method stays on the class after this function returns, which is why its table is static.
    // Messages not in the table answer null, as untagged ones. messageListRichAndColours later
    // replaces the method with one reading its own table.
    objc::class_addMethod(mail::MCMessage::cls(), objc::sel_registerName("corvaneData"),
                          objc::imp([](mail::MCMessage* self) -> std::shared_ptr<CorvaneData> {
                              auto it = records.find(self);
                              return it == records.end() ? nullptr : it->second;
                          }),
                          "@@:");
    mail::MessageList messages;
    // A zero, an empty text or an empty list stands for a tag the message does not have; the loop
    // below then leaves the setter uncalled.
    struct Sample {
        uint64_t libraryID;
        const char* subject;
        const char* remoteID;
        uint64_t gmail;
        std::vector<std::string> keywords;
        const char* project;
        int64_t priority;
        const char* note;
    };
    // One message with a Gmail id and a subject with characters that HTML must escape, one with
    // two keywords and a note but no Gmail id, and one with no tags at all.
    const Sample samples[] = {
        {31842, "Quarterly <invoice> & receipts", "4411", 1650112233445566778ULL, {"Invoice"}, "Budget 2027", 2, ""},
        {2765, "Family dinner on Sunday", "902", 0, {"Family", "Urgent"}, "", 0, "Bring the dessert"},
        {10533, "No tags here", "1205", 0, {}, "", 0, ""}};
    for (const auto& s : samples) {
        auto m = objc::createInstance<mail::MFLibraryMessage>(mail::MFLibraryMessage::cls());
        m->setStoredLibraryID(s.libraryID);
        m->setSubject(s.subject);
        m->setRemoteID(s.remoteID);
        // The Gmail id or a keyword decides whether a record is made. A sample with only a
        // project, priority or note would get none, so give a new sample one of the two.
        if (s.gmail || !s.keywords.empty()) {
            auto record = std::make_shared<CorvaneData>();
            record->setGmailMsgID(s.gmail);
            if (!s.keywords.empty()) record->setKeywords(s.keywords);
            if (*s.project) record->setProject(ns::Value(s.project));
            if (s.priority) record->setImportance(ns::Value(s.priority));
            if (*s.note) record->setNotes(ns::Value(s.note));
            // Keyed by the message object itself, as that is what the getter receives; the library
            // id plays no part in the lookup.
            records[m.get()] = record;
        }
        messages.push_back(m);
    }
    // The window is shown before the messages are listed, because the page it draws them in
    // belongs to that window.
    auto controller = CVDebugWindowController::sharedInstance();
    controller->showWindow(nullptr);
    controller->listMessages(messages);
    // The window drawn as a person sizes it to the table: wide enough for the longest tags, as high
    // as the three rows over the Copy button.
    if (auto web = controller->webView(); web && controller->window()) {
        // The width is set first and the run loop drained, since the table's height depends on how
        // its cells wrap at that width. The height is changed only afterwards.
        controller->window()->setContentSize({880, controller->window()->frame().height()});
        ns::RunLoop::main().runUntilIdle();
        // The room under the web view, where the Copy button is. With 40 there and a table 120
        // high, the content becomes 40 + 120 + 8 = 168 high.
        const double below = web->frame().minY();
        controller->window()->setContentSize({880, below + web->documentHeight() + 8});
    }
    return writeWindow(controller->window(), dir + "/debug-window.png",
                       "The debug window: messages with their ids, a subject's first 10 characters and the tags");
}

// Bubbles placed against a marked base rectangle (red outline) on a small screen, one per side.
bool bubbles(const std::string& dir) {
    // A screen so small that the 120 by 60 bubble has little choice. The "left" base covers x 40
    // to 70 and nearly the full height, so only the 290 to its right can hold the bubble. The
    // "top" base ends at 190, which leaves 50 above, too little for 60, so the bubble goes below.
    const appkit::Rect screen = appkit::makeRect(0, 0, 360, 240);
    appkit::Screen::setScreensForTesting({{screen, screen}});
    struct Page {
        const char* name;
        appkit::Rect base;
        bool dropArrow;
        const char* caption;
        const char* says;
    } pages[] = {{"none", appkit::makeRect(150, 150, 60, 20), true, "A tag bubble without an arrow", "No arrow"},
                 {"left", appkit::makeRect(40, 10, 30, 220), false, "A tag bubble right of its base (red)", "Right"},
                 {"top", appkit::makeRect(150, 170, 60, 20), false, "A tag bubble below its base (red)", "Below"},
                 {"right", appkit::makeRect(290, 10, 30, 220), false, "A tag bubble left of its base (red)", "Left"},
                 {"bottom", appkit::makeRect(150, 30, 60, 20), false, "A tag bubble above its base (red)", "Above"}};
    bool ok = true;
    for (const auto& page : pages) {
        // A new bubble for each page, so no arrow side or label is carried over from the one
        // before.
        auto bubble = TagBubble::make(appkit::makeRect(0, 0, 120, 60));
        // The bubble says where it stands.
        if (auto content = bubble->contentView()) {
            auto label = appkit::TextField::labelWithString(page.says);
            // Centred in the content's height: for content 60 high the label's origin is (60 - 17)
            // / 2 = 21.5.
            label->setFrame(appkit::makeRect(10, (content->bounds().height() - 17) / 2, 100, 17));
            content->addSubview(label);
        }
        // The arrow is dropped after the positioning, so that the positioning cannot give it a
        // side again.
        bubble->positionRelativeToBaseRect(page.base);
        if (page.dropArrow) bubble->setArrowSide(TagBubbleArrowNone);
        auto canvas = appkit::Image::make(screen.size);
        {
            // The red outline is made of two fills: the whole base in red, then the same box 2
            // smaller on each side in the background's grey. The braces finish this drawing before
            // the bubble goes on top.
            appkit::Image::Drawing d(*canvas);
            d.fillRect(screen, appkit::Color::calibratedWhite(0.55));
            d.fillRect(page.base, appkit::Color::deviceRGB(0.85, 0.2, 0.2));
            d.fillRect(page.base.insetBy(2, 2), appkit::Color::calibratedWhite(0.55));
        }
        auto picture = bubble->snapshot();
        {
            appkit::GraphicsContext context(*canvas);
            // The bubble's frame is in screen coordinates, and they can be used on the canvas
            // unchanged because the test screen starts at 0, 0 and has the canvas's size.
            context.drawImage(*picture, bubble->frame());
        }
        ok = writeCaptioned(canvas, dir + "/bubble-" + page.name + ".png", page.caption) && ok;
    }
    // The test screen is process-wide. It is taken away again so that the windows of later
    // pictures are not placed on 360 by 240.
    appkit::Screen::setScreensForTesting({});
    return ok;
}

// Every swatch state, each named beside its button: colour off and on, pressed, focused, rainbow and
// pressed rainbow, no value, disabled.
bool colourButtons(const std::string& dir) {
    // Two columns of 140 and four rows of 30 with 10 around them: 290 by 130. A ninth state needs
    // a larger window and a change to the placing below.
    auto window = appkit::Window::make(appkit::makeRect(0, 0, 2 * 140 + 10, 4 * 30 + 10));
    auto orange = appkit::Color::deviceRGB(0.95, 0.55, 0.1);
    const char* names[] = {"Off", "On", "Pressed", "Focused", "Mixed", "Mixed, pressed", "No colour", "Disabled"};
    std::vector<std::shared_ptr<ColorButton>> buttons;
    for (int i = 0; i < 8; ++i) {
        // Filled column by column from the top. Whole-number division gives the column and the
        // remainder the row: i = 5 gives x = 10 + 140 = 150 and y = 10 + 30 * (3 - 1) = 70.
        const double x = 10 + 140 * (i / 4), y = 10 + 30 * (3 - i % 4);
        // The two mixed buttons get the marker for several values in place of a colour; the other
        // six start orange.
        auto b = i == 4 || i == 5 ? ColorButton::make(appkit::makeRect(x, y, 20, 20), CorvaneData::multiple())
                                  : ColorButton::make(appkit::makeRect(x, y, 20, 20), orange);
        window->contentView()->addSubview(b);
        auto label = appkit::TextField::labelWithString(names[i]);
        label->setFrame(appkit::makeRect(x + 26, y + 1.5, 108, 17));
        window->contentView()->addSubview(label);
        buttons.push_back(b);
    }
    // The indexes follow the names array, so a state moved there must be moved here too. Button 4
    // needs no line: its mixed look comes from the value it was made with.
    buttons[1]->setState(appkit::ControlState::On);
    buttons[2]->setHighlighted(true);
    buttons[5]->setHighlighted(true);
    buttons[6]->setColor(std::nullopt);
    buttons[7]->setEnabled(false);
    // Focus is set after the other states, on button 3, which is enabled; the window draws its
    // focus look only for the first responder.
    window->makeFirstResponder(buttons[3]);
    return writeWindow(window, dir + "/colour-buttons.png",
                       "Colour buttons: off, on, pressed, focused, mixed, mixed pressed, none, disabled");
}

// Token looks: each style, a coloured token, a selected one and a long title; then an editor with
// an inline completion and its pop-up of three rows.
bool tokens(const std::string& dir) {
    using namespace appkit;
    // An absent colour leaves the token with its standard look; the style number is handed to the
    // token as it is.
    struct Look {
        const char* title;
        uint64_t style;
        std::optional<Color> color;
        bool selected;
    };
    const Color orange = Color::calibratedRGB(1.0, 0.62, 0.25);
    const Look looks[] = {{"Standard", 0, std::nullopt, false},
                          {"Rectangular", 1, orange, false},
                          {"Rounded colour", 2, orange, false},
                          {"Left side colour", 3, orange, false},
                          {"Coloured", 0, orange, false},
                          {"Selected", 0, std::nullopt, true},
                          {"A rather long keyword title that keeps going", 0, std::nullopt, false}};
    // The height follows from the number of looks: 30 + 24 * 7 = 198. The first row then stands at
    // 168 and the last at 168 - 6 * 24 = 24, so a look added to the array makes its own room.
    auto window = Window::make(makeRect(200, 400, 320, 30 + 24 * std::size(looks)), "Tokens");
    window->setBackgroundColor(Color::whiteColor());
    double y = window->frame().size.height - 30;
    // Holds the tokens until the picture is written, since the image views are given only the
    // images drawn by their cells.
    std::vector<std::shared_ptr<_CVTokenTextAttachment>> keep;
    for (const Look& look : looks) {
        // Style, colour and selection are set before the cell is asked for its image, because the
        // image shows them.
        auto token = _CVTokenTextAttachment::initWithTitle(look.title);
        token->setStyle(look.style);
        token->setColor(look.color);
        token->tokenCell()->setSelected(look.selected);
        auto view = ImageView::make(makeRect(12, y, 300, 20));
        auto image = token->tokenCell()->image();
        view->setImage(image);
        // The view was made 300 wide to begin with. It now takes the image's own size, so a short
        // token is not stretched or centred in the row.
        view->setFrame(makeRect(12, y, image->size().width, image->size().height));
        window->contentView()->addSubview(view);
        keep.push_back(token);
        y -= 24;
    }
    // The window is ordered out before the result is returned, so it is gone for the next picture
    // even when writing failed.
    window->orderFront();
    bool ok =
        writeWindow(window, dir + "/tokens.png", "Keyword tokens: each style, coloured, selected and a long title");
    window->orderOut();
    return ok;
}

bool tokenCompletion(const std::string& dir) {
    using namespace appkit;
    // Answers the same three completions whatever was typed, so the pop-up's rows do not depend on
    // a keyword list. All three begin with the "in" typed below.
    struct Keywords : CVTokenFieldDelegate {
        std::optional<std::vector<std::string>> tokenField_completionsForSubstring(CVTokenField&,
                                                                                   const std::string&) override {
            return std::vector<std::string>{"Invoice", "Invited", "Inventory"};
        }
        std::optional<Color> tokenField_colorForToken(CVTokenField&, const std::string& t) override {
            // "Family" gets a colour and style 2, every other token no colour and style 0, so the
            // field shows both looks side by side.
            if (t == "Family") return Color::calibratedRGB(0.55, 0.85, 0.55);
            return std::nullopt;
        }
        std::optional<uint64_t> tokenField_styleForToken(CVTokenField&, const std::string& t) override {
            return t == "Family" ? 2 : 0;
        }
    };
    auto delegate = std::make_shared<Keywords>();
    auto window = Window::make(makeRect(200, 400, 360, 60), "Keywords");
    auto field = CVTokenField::make(makeRect(10, 20, 340, 22));
    // The comma ends a token. The typed "in" contains none, so it stays text being edited, and
    // completions are offered for it.
    field->setTokenizingCharacterSet(ns::CharacterSet::characters(std::string_view(",")));
    field->setDelegate(delegate);
    field->setTokenArray(CVMakeTokenArray({"Urgent", "Family"}));
    window->contentView()->addSubview(field);
    // The window must be key and the field its first responder before the driver types, as the
    // keystrokes go to whatever has the focus.
    window->makeKeyAndOrderFront();
    window->makeFirstResponder(field);
    Driver::type("in");
    // Without the pop-up the picture would show only the field, so that counts as a failure and
    // nothing is written.
    bool ok = _CVTokenCompletionWindowController::sharedController()->isDisplayingCompletions() &&
              writeWindow(window, dir + "/token-completion.png",
                          "A keyword field with \"in\" typed: completed inline, completions below");
    // The completion controller is shared by all token fields. It is closed here so that its
    // pop-up does not stay on screen; after that the focus is given up and the window goes.
    _CVTokenCompletionWindowController::sharedController()->tearDownWindow();
    window->makeFirstResponder(nullptr);
    window->orderOut();
    return ok;
}

// A date field with "f" typed: the first suggestion completed inline, undated and dated rows below.
// Four suggestions: the pop-up shows four and a half rows at most, so all four show whole.
bool datePopup(const std::string& dir) {
    using namespace appkit;
    // Passes the typed text on to the real suggestion code, so the picture shows what that code
    // offers on the day of the run. The other answers do nothing, and text is reported as not
    // parsed.
    struct Engine : CVAutocompletingDateFieldDelegate {
        std::vector<DateSuggestion> autocompletingDateField_completionsForSubstring(CVDateField&,
                                                                                    const std::string& s) override {
            return DateCompletions::dateSuggestionsForString(s);
        }
        void autocompletingDateField_didCompleteDate(CVDateField&, ns::Date) override {}
        bool autocompletingDateField_didParseText(CVDateField&, const std::string&) override { return false; }
        void completionEditor_didCompleteWithObject(TextView&, ns::Date) override {}
    };
    auto delegate = std::make_shared<Engine>();
    auto window = Window::make(makeRect(200, 400, 300, 60), "Follow-up");
    auto field = CVDateField::make(makeRect(10, 20, 280, 22));
    // The delegate is in place before anything is typed, since it supplies the suggestions.
    field->setDelegate(delegate);
    window->contentView()->addSubview(field);
    window->makeKeyAndOrderFront();
    window->makeFirstResponder(field);
    // One letter is enough to open the pop-up. The test that follows depends on the typing being
    // handled before type returns.
    Driver::type("f");
    auto popup = _CVDateCompletionWindowController::sharedController();
    bool ok = popup->isDisplayingCompletions() &&
              writeWindow(window, dir + "/date-popup.png",
                          "A follow-up date field with \"f\" typed: suggestions without and with dates");
    // The same clearing up as for the token field: shared pop-up first, then focus, then the
    // window.
    popup->tearDownWindow();
    window->makeFirstResponder(nullptr);
    window->orderOut();
    return ok;
}

// The welcome is opened through the plug-in's own entry point, and the run loop is drained before
// the controller is asked for its window.
bool welcome(const std::string& dir) {
    CVShowFirstRunWelcome();
    ns::RunLoop::main().runUntilIdle();
    auto controller = CVWelcomeWindowController::sharedInstance();
    // A missing controller fails the picture without being used; the closing below has its own
    // test for the same reason.
    const bool ok = controller && writeWindow(controller->window(), dir + "/welcome.png",
                                              "The first-run welcome: automatic update checks and the Start button");
    if (controller) controller->closeWindow();
    return ok;
}

bool updateAlert(const std::string& dir) {
    // The versions and notes are fixed texts, so no update has to be looked for and the picture is
    // the same on each run.
    CVUpdateAlertContent content;
    content.newVersion = "5.2 (101)";
    content.installedVersion = "5.1 (100)";
    // The comment at the start of the notes carries the wished size of the page and is not shown
    // as text. Changing it changes the window's size.
    content.releaseNotes =
        "<!--{640,420}--><h2>Corvane 5.2</h2><p>Settings shared through a folder stay in step on every "
        "computer.</p><p>The helper starts and ends with Mail.</p><p>Updates are signed and checked before "
        "anything is replaced.</p>";
    auto window = CVMakeUpdateAlertWindow(content);
    // Gives the page with the release notes its turn on the run loop before the snapshot.
    ns::RunLoop::main().runUntilIdle();
    return writeWindow(window, dir + "/update-alert.png",
                       "The update helper's offer with the release notes, sized by their {640,420} comment");
}

// The null test in writeWindow covers a window that could not be made.
bool updateStatus(const std::string& dir) {
    return writeWindow(CVMakeUpdateStatusWindow("Corvane"), dir + "/update-status.png",
                       "The update helper while it puts the new version in place");
}

bool osUpgradeWelcome(const std::string& dir) {
    // The class is registered first, because the published controller is looked up right after. A
    // null or another type ends the picture as failed.
    CVMojaveWelcomeController::registerMojaveWelcomeController();
    auto controller =
        std::dynamic_pointer_cast<CVMojaveWelcomeController>(CVMojaveWelcomeController::publishedController());
    if (!controller) return false;
    controller->showWelcomeWindowWithOptions(1);  // forced: shown whatever the settings, nothing written
    ns::RunLoop::main().runUntilIdle();
    // The result is kept so that the window is closed on either outcome.
    const bool ok = writeWindow(controller->window(), dir + "/welcome-os-upgrade.png",
                                "The OS-upgrade welcome, shown once after the host moves to build 3445 or later");
    controller->closeWindow();
    return ok;
}

// The tagging window with the given items for a message carrying `tags`, anchored in a viewer-sized
// window and shown; `draw` writes its pictures, then it closes.
bool withTaggingBubble(const std::vector<std::string>& identifiers, ns::Dictionary tags,
                       const std::function<bool(const std::shared_ptr<appkit::Window>&)>& draw) {
    // The controller asks for a delegate to tell of changed tags. The pictures have no use for the
    // news, so this one takes it and does nothing.
    struct Host : CorvaneControllerDelegate {
        void corvaneControllerDidChangeTagDictionary(CorvaneController&, const ns::Dictionary&) override {}
    };
    CVRegisterTaggingWindowClasses();
    auto host = std::make_shared<Host>();
    auto controller = CorvaneController::make(host);
    // The tagging window opens beside a view of another window, so a plain one stands in for the
    // viewer and stays on screen until the bubble is closed.
    auto anchor = appkit::Window::make(appkit::makeRect(100, 300, 400, 300), "Inbox");
    anchor->orderFront();
    // The tags go in before the window is built, so its rows start with the message's values and
    // need no later update.
    controller->setInitialTags(std::move(tags));
    auto bubble =
        controller->popupWindowForIdentifiers(identifiers, anchor->contentView(), appkit::makeRect(300, 500, 40, 20));
    // The window comes up over turns of the run loop, so they are run until it is visible or the
    // limit of 5 is reached. A null bubble cannot satisfy the test and uses up the whole limit.
    ns::RunLoop::main().runUntil([&] { return bubble && bubble->isVisible(); }, 5);
    // The drawing function is not called without a bubble. The result is kept, and the bubble and
    // its anchor are closed whether or not the pictures were written.
    const bool ok = bubble && draw(bubble);
    controller->closeBubble(nullptr);
    anchor->orderOut();
    return ok;
}

// The tagging window written as `png`; with `focusAway`, once nothing in it has the focus (as after a
// person moved on to the host's other windows).
bool taggingBubble(const std::string& png, const std::vector<std::string>& identifiers, ns::Dictionary tags,
                   const std::string& caption, bool focusAway = false) {
    // The lambda captures by reference, which is fine because withTaggingBubble calls it before
    // returning. The focus is taken away ahead of the snapshot, so the fields are drawn as left.
    return withTaggingBubble(identifiers, std::move(tags), [&](const std::shared_ptr<appkit::Window>& bubble) {
        if (focusAway) bubble->makeFirstResponder(nullptr);
        return writeWindow(bubble, png, caption);
    });
}

// A menu drawn as the list shows it when it pops up: one panel per open menu, the submenu's panel
// beside its item. Items are drawn from the menu objects themselves.
class MenuPicture : public appkit::View {
public:
    // The runtime class is registered at the first call and kept in a static; later calls answer
    // the same one, as a class name can be registered only once.
    static objc::Class cls() {
        static objc::Class c =
            objc::ClassBuilder("CVGalleryMenuPicture", appkit::View::cls()).instancesAre<MenuPicture>().registerClass();
        return c;
    }
    explicit MenuPicture(objc::Class c) : appkit::View(c) {}
    // With y running downwards the rows can be placed from the top by adding up their heights, in
    // menu order.
    bool isFlipped() const override { return true; }
    std::shared_ptr<appkit::Menu> menu;
    // Must be set to a tag of its own: items without a tag answer 0, so the default would match
    // the first untagged item that has a submenu.
    int64_t openTag = 0;  // the item whose submenu is open

    static constexpr double kRow = 20, kSeparator = 9, kWidth = 210;
    // Adds 4 of padding above and below to the rows. Three items and a separator come to 8 + 3 *
    // 20 + 9 = 77. drawPanel steps by the same row heights, so the two must change together.
    static double heightOf(const appkit::Menu& m) {
        double h = 8;
        for (const auto& item : m.itemArray()) h += item->isSeparatorItem() ? kSeparator : kRow;
        return h;
    }
    // Draws the panel at (x, y); answers the top of the open item's row, or -1.
    double drawPanel(appkit::GraphicsContext& context, const appkit::Menu& m, double x, double y) {
        using namespace appkit;
        const double h = heightOf(m);
        // The border is a darker box 1 larger on each side, which the lighter panel then covers
        // except for its edge.
        context.fillRect(makeRect(x - 1, y - 1, kWidth + 2, h + 2), Color::calibratedWhite(0.7));
        context.fillRect(makeRect(x, y, kWidth, h), Color::calibratedWhite(0.97));
        TextAttributes plain;
        plain.font = Font::menuFontOfSize(13);
        plain.foregroundColor = Color::calibratedWhite(0.1);
        TextAttributes dimmed = plain;
        dimmed.foregroundColor = Color::calibratedWhite(0.6);
        TextAttributes chosen = plain;
        chosen.foregroundColor = Color::calibratedWhite(1);
        // Starts under the upper padding. The -1 stays when no item is open, and no real row can
        // have it, as the panel's own y is not negative.
        double row = y + 4, open = -1;
        for (const auto& item : m.itemArray()) {
            if (item->isSeparatorItem()) {
                // The line is 1 high at 4 into a row of 9, so the same space is left above and
                // below it. Separators are done with here and do not reach the tag test.
                context.fillRect(makeRect(x + 8, row + 4, kWidth - 16, 1), Color::calibratedWhite(0.82));
                row += kSeparator;
                continue;
            }
            // Having a submenu is required as well as the tag, so a plain item with the same tag
            // is not drawn as open.
            const bool isOpen = item->submenu() && item->tag() == openTag;
            if (isOpen) {
                context.fillRect(makeRect(x + 4, row, kWidth - 8, kRow), Color::calibratedRGB(0.2, 0.45, 0.9));
                open = row;
            }
            // The open item is white on blue even if it is disabled; for the others the enabled
            // flag decides between dark and grey text.
            const TextAttributes& look = isOpen ? chosen : item->isEnabled() ? plain : dimmed;
            context.drawString(AttributedString(item->title(), look), Point{x + 18, row + 2});
            if (item->submenu())
                context.drawString(AttributedString("\xE2\x96\xB8", look), Point{x + kWidth - 20, row + 2});
            row += kRow;
        }
        return open;
    }
    void drawRect(const appkit::Rect&) override {
        // Without a current context or a menu there is nothing to draw with or from, so the view
        // stays blank.
        auto* context = appkit::GraphicsContext::current();
        if (!context || !menu) return;
        context->fillRect(bounds(), appkit::Color::calibratedWhite(0.9));
        const double open = drawPanel(*context, *menu, 10, 10);
        // The submenu's panel starts at x = 10 + 210 - 4 = 216, over the edge of the first one.
        // Its top lies 4 above the open row, because its own first row starts 4 lower; the two
        // rows therefore stand level.
        if (auto item = menu->itemWithTag(openTag); item && item->submenu() && open >= 0)
            drawPanel(*context, *item->submenu(), 10 + kWidth - 4, open - 4);
    }
};

// The calendar item with an open event editor (its alarm set), an event row and a to-do row; then
// the start date's bubble beside its calendar button, and a to-do in its pop-up editing window.
bool calendarItem(const std::string& dir) {
    // The same silent delegate as in withTaggingBubble. That helper is not used here, since this
    // picture needs the tagging controller itself to reach the calendar item.
    struct Host : CorvaneControllerDelegate {
        void corvaneControllerDidChangeTagDictionary(CorvaneController&, const ns::Dictionary&) override {}
    };
    // Both sets of classes are needed: the tagging window makes the calendar item, and the item
    // makes the editors of its events and to-dos.
    CVRegisterTaggingWindowClasses();
    CVRegisterCalendarEditorClasses();
    auto host = std::make_shared<Host>();
    auto controller = CorvaneController::make(host);
    auto anchor = appkit::Window::make(appkit::makeRect(100, 300, 400, 300), "Inbox");
    anchor->orderFront();
    // Fixed days in December 2026, so the rows and the month calendar look the same whenever the
    // gallery runs.
    auto day = [](int d, int h, int m) { return ns::Value(ns::dateFromComponents({2026, 12, d, h, m, 0, 0})); };
    auto review = CVCalendarEvent::eventWithCorvaneDictionaryRepresentation(
        {{"uid", ns::Value("gallery-e1")},
         {"title", ns::Value("Budget review")},
         {"startDate", day(14, 10, 0)},
         {"endDate", day(14, 11, 0)},
         {"alarms", ns::Value(ns::Array{ns::Value(
                        ns::Dictionary{{"type", ns::Value("displayAlarm")}, {"triggerInterval", ns::Value(-15)}})})}});
    auto lunch = CVCalendarEvent::eventWithCorvaneDictionaryRepresentation({{"uid", ns::Value("gallery-e2")},
                                                                            {"title", ns::Value("Lunch with Ana")},
                                                                            {"startDate", day(15, 12, 30)},
                                                                            {"endDate", day(15, 13, 30)}});
    auto callBack = CVCalendarTask::taskWithCorvaneDictionaryRepresentation(
        {{"uid", ns::Value("gallery-t1")}, {"title", ns::Value("Call back")}, {"dueDate", day(16, 9, 0)}});
    // Events and to-dos go in under keys of their own. The item lists the events first, which
    // gives the to-do index 2 below.
    controller->setInitialTags(ns::Dictionary{
        {"corvaneICalItems",
         ns::Value(ns::Dictionary{
             {"__corvaneICalEvents", ns::Value(ns::Array{CVCalendarItemValue(review), CVCalendarItemValue(lunch)})},
             {"__corvaneICalToDos", ns::Value(ns::Array{CVCalendarItemValue(callBack)})}})}});
    auto bubble =
        controller->popupWindowForIdentifiers({"Calendar"}, anchor->contentView(), appkit::makeRect(300, 700, 40, 20));
    ns::RunLoop::main().runUntil([&] { return bubble && bubble->isVisible(); }, 5);
    auto item = std::dynamic_pointer_cast<CVICalController>(
        controller->taggingWindowController()->itemControllerForIdentifier("Calendar"));
    // The indexes used from here on hold only for these three rows: two events and one to-do. Any
    // other number fails the picture before an index is used.
    if (!item || item->itemControllers().size() != 3) return false;
    auto open = item->itemControllers()[0];
    // The row is put into editing, and then the item is told of it by a direct call, so that it
    // makes room for the open editor before the snapshot.
    open->beginEditing();
    item->icalItemControllerDidBeginEditing(*open);
    bool ok = writeWindow(bubble, dir + "/calendar-item.png",
                          "Calendar item: an open event with its alert, an event row and a to-do row");
    auto event = std::dynamic_pointer_cast<CVCalEventInterfaceController>(open);
    // The view with tag 3 is only the fallback. The loop below prefers the subview named
    // "showStartCalendar", the button the bubble should point to. Without an event editor the loop
    // runs over an empty list.
    auto start = event ? event->editingView->viewWithTag(3) : nullptr;
    for (const auto& sub : event ? event->editingView->subviews() : std::vector<std::shared_ptr<appkit::View>>{})
        if (sub->identifier() == "showStartCalendar") start = sub;
    // When the editor or the button is not found, the date bubble's picture is skipped and the
    // result stays as it was.
    if (event && start) {
        event->showStartCalendar(start.get());
        ok = writeWindow(bubble, dir + "/calendar-date-bubble.png",
                         "Start date bubble: a month calendar and a time beside the calendar button") &&
             ok;
        // Closed before the to-do is edited, or the date bubble would still stand in the next
        // picture.
        event->closeDatePickerBubble();
    }
    // The to-do's row, after the two events. Its pop-up window is closed again before the tagging
    // bubble it belongs to.
    auto task = std::dynamic_pointer_cast<CVCalTaskInterfaceController>(item->itemControllers()[2]);
    if (task) {
        task->editTaskInPopupWindow(nullptr);
        ok = writeWindow(bubble, dir + "/calendar-popup-editor.png",
                         "A to-do edited in its pop-up window under its row") &&
             ok;
        task->closePopupEditingWindow();
    }
    controller->closeBubble(nullptr);
    anchor->orderOut();
    return ok;
}

// The list's context menu with the plug-in's tag items, the add-keyword submenu open (its keywords
// sorted as the viewer sorts them).
bool viewerContextMenu(const std::string& dir) {
    auto menu = appkit::Menu::make("Message List");
    // The tag command named as for one message under the pointer, from the strings table.
    const std::string tagCommand = CVPluginLocalizedString("TAG_MESSAGES_SINGULAR");
    // A title "-" stands for a separator; all others become ordinary items. The host's own
    // commands come first, then the plug-in's copying and tagging ones.
    for (const char* title :
         {"Reply", "Forward", "-", "Copy Corvane", "Paste Corvane", "Copy Message Url", "-", tagCommand.c_str(), "-"})
        if (std::string(title) == "-")
            menu->addItem(appkit::MenuItem::separatorItem());
        else
            menu->addItemWithTitle(title, "act:");
    // A tag other than 0 means the entry has a submenu, and the viewer's menu code finds it by
    // that tag. Entries with 0 are plain commands.
    struct Entry {
        const char* title;
        int64_t tag;
    } entries[] = {{"Add Keyword", 5001},       {"Remove Keyword", 5002},    {"Set Project", 5004},
                   {"Linked Item", 5003},       {"Priority", 5005},          {"Edit Due Date\xE2\x80\xA6", 0},
                   {"Set Note\xE2\x80\xA6", 0}, {"Show Note as Subject", 0}, {"Clear All Tags", 0}};
    for (const auto& e : entries) {
        auto item = menu->addItemWithTitle(e.title, "act:");
        item->setTag(e.tag);
        // The submenus are empty apart from the add-keyword one filled below, which is the only
        // one drawn open; the others just get the mark at the right.
        if (e.tag) item->setSubmenu(appkit::Menu::make(e.title));
    }
    // The keywords are given unsorted and in mixed case, so the picture shows the order the
    // viewer's own code puts them in. The item with tag 5001 was added above, so the lookup finds
    // it.
    CVConfigureAddKeywordsSubMenu(menu->itemWithTag(5001)->submenu(),
                                  {"Work", "important", "Waiting", "Follow Up", "personal", "Travel"});
    // Six items and three separators, then nine entries: 8 + 15 * 20 + 3 * 9 = 335, and 355 with
    // the 10 that drawRect leaves above and below the panel.
    const double height = MenuPicture::heightOf(*menu) + 20;
    auto window = appkit::Window::make(appkit::makeRect(100, 100, 440, height), "Context Menu");
    auto picture = objc::createInstance<MenuPicture>(MenuPicture::cls());
    picture->setFrame(appkit::makeRect(0, 0, 440, height));
    // The menu and the open tag are set before the view is added and the window shown, as drawRect
    // reads both.
    picture->menu = menu;
    picture->openTag = 5001;
    window->contentView()->addSubview(picture);
    window->orderFront();
    const bool ok = writeWindow(window, dir + "/viewer-context-menu.png",
                                "The list's context menu with the tag items; the add-keyword submenu open");
    window->orderOut();
    return ok;
}

// The gallery's home has no keyword list file: the preferred list the keyword rows show.
void setPreferredKeywords() {
    auto& manager = KeywordManager::sharedInstance();
    // The manager loads its own list first. Waiting for that makes sure the list set at the end is
    // the later one and is not replaced by the loaded one.
    manager.waitForInitialization();
    CorvaneKeywordList preferred;
    for (const char* title : {"Work", "Important", "Waiting", "Follow Up", "Personal", "Invoices", "Travel"}) {
        auto keyword = CorvaneKeyword::keywordWithTitle(title);
        // Marked as preferred and local, so these are keywords of this computer's own list.
        // keywordEditor uses the same marks for a keyword that can be changed.
        keyword->setSource(kCVKeywordSourcePreferred | kCVKeywordSourceLocal);
        preferred.push_back(keyword);
    }
    // Replaces the whole list of the shared manager. It stays in place for the pictures after this
    // one.
    manager.setKeywords(preferred);
}

// The tagging window for two messages, as the README's walk-through leaves it: both of keyword
// "Travel" (in the keyword field, which no longer has the focus) and priority "High", of different
// colours.
bool taggingWindow(const std::string& dir) {
    // The keyword row offers the preferred list, so that list is set before the window is built.
    setPreferredKeywords();
    // The colour is given as the marker for differing values, which is how the window learns that
    // the two messages do not agree. The last argument takes the focus away, so "Travel" is drawn
    // as a finished token.
    return taggingBubble(dir + "/tagging-window.png", {"Keywords", "Priority", "Color"},
                         ns::Dictionary{{"corvaneKeyWords", ns::Value(ns::Array{ns::Value("Travel")})},
                                        {"corvanePriority", ns::Value(int64_t{4})},
                                        {"corvaneMessageColor", CorvaneData::multiple()}},
                         "Tagging window for two messages: keyword Travel in the field out of focus, priority "
                         "High, colours mixed",
                         true);
}

// The keyword row for a message carrying three keywords: the token field, the scope bar and the
// area with the carried keywords selected.
bool taggingWindowKeywords(const std::string& dir) {
    // Sets the list again, although taggingWindow has done so, so this picture does not depend on
    // the order of the calls in main. The three carried keywords are all in that list.
    setPreferredKeywords();
    return taggingBubble(
        dir + "/tagging-window-keywords.png", {"Keywords"},
        ns::Dictionary{
            {"corvaneKeyWords", ns::Value(ns::Array{ns::Value("Work"), ns::Value("Important"), ns::Value("Waiting")})}},
        "Keyword row: three keywords, the scope bar, the area with them selected");
}

// The keyword and follow-up rows for a message with four keywords of mixed length and a date:
// the field shows one whole row of tokens and counts the others; once in focus with "Draft" typed
// after the last token (the row of the caret shown), then out of focus.
bool taggingWindowWrapped(const std::string& dir) {
    setPreferredKeywords();
    // "Home" and the long keyword are not in the preferred list, so the field has to show them
    // from the message alone. Together the four are too wide for one row.
    const ns::Dictionary tags{
        {"corvaneKeyWords", ns::Value(ns::Array{ns::Value("Work"), ns::Value("Home"),
                                                ns::Value("A rather long keyword for a token"), ns::Value("Travel")})},
        {"corvaneDueDate", ns::Value(ns::dateFromComponents({2031, 5, 14, 9, 0, 0, 0}))}};
    return withTaggingBubble({"Keywords", "TickleDate"}, tags, [&](const std::shared_ptr<appkit::Window>& bubble) {
        // The window opens with the keyword field's text view in focus, and "Draft" goes in at its
        // caret. If something else has the focus, nothing is typed and the picture shows just the
        // tokens.
        if (auto editor = std::dynamic_pointer_cast<_CVTokenTextView>(bubble->firstResponder()))
            editor->insertText("Draft");
        // Both pictures come from one window, the focused one first, because giving up the focus
        // ends the typing. Its result is joined in at the end, so the second picture is written
        // even if this one failed.
        const bool inFocus = writeWindow(bubble, dir + "/tagging-window-wrapped.png",
                                         "Four keywords and a date: the row with the caret and the typed text, the "
                                         "others counted at the right");
        bubble->makeFirstResponder(nullptr);
        return writeWindow(bubble, dir + "/tagging-window-wrapped-out-of-focus.png",
                           "The same out of focus: the first row whole, the others counted; the date whole") &&
               inFocus;
    });
}

// Every row of the window for two messages whose keyword lists differ and whose notes and
// follow-up dates are mixed.
bool taggingWindowFull(const std::string& dir) {
    // The multi-message keyword row takes the place of the plain one. The note, its subject switch
    // and the date carry the marker for differing values, while project and priority are shared
    // and shown as they are. The keyword list is the one that earlier pictures left in the shared
    // manager.
    return taggingBubble(
        dir + "/tagging-window-full.png",
        {"MultiMessageKeywords", "Project", "Priority", "Color", "TickleDate", "Notes", "ComposerOptions", "ClearTags"},
        ns::Dictionary{{"corvaneKeyWords", ns::Value(ns::Array{ns::Value("Work"), ns::Value("Travel")})},
                       {"corvaneProject", ns::Value("Apollo")},
                       {"corvanePriority", ns::Value(int64_t{4})},
                       {"corvaneAnnotation", CorvaneData::multiple()},
                       {"corvaneShowNoteAsSubject", CorvaneData::multiple()},
                       {"corvaneDueDate", CorvaneData::multiple()}},
        "Every row for two messages: different keywords, mixed note and follow-up date");
}

// The keyword editor on a keyword that can be changed and on a shared one (grey banner).
bool keywordEditor(const std::string& dir) {
    CVRegisterTaggingWindowClasses();
    // The editor opens from a token button, and the button needs a window on screen to stand in.
    auto holder = appkit::Window::make(appkit::makeRect(100, 600, 300, 60), "Keywords");
    holder->orderFront();
    std::vector<std::shared_ptr<appkit::Image>> shots;
    // Two rounds with the same steps: the source decides both the title and whether the editor
    // lets the keyword be changed.
    for (int32_t source : {kCVKeywordSourcePreferred | kCVKeywordSourceLocal, kCVKeywordSourceShared}) {
        auto keyword = CorvaneKeyword::keywordWithTitle(source == kCVKeywordSourceShared ? "Team Plans" : "Invoices");
        keyword->setSource(source);
        auto token = CVTokenButton::tokenButtonWithKeyword(keyword);
        token->adjustButtonWidthForTitle();
        token->setFrameOrigin({20, 20});
        holder->contentView()->addSubview(token);
        // No delegate, and a callback that drops its answer: the picture needs the open editor,
        // not the result of the editing.
        token->editWithDelegate(nullptr, [](int, const CorvaneKeywordPtr&) {});
        auto editor = CVKeywordTokenEditingWindowController::sharedController();
        // The editor is a shared controller that opens over turns of the run loop; the snapshot
        // has to wait until it is open.
        ns::RunLoop::main().runUntil([&] { return editor->isOpen(); }, 5);
        shots.push_back(editor->window->snapshot());
        // The key press goes to the editor after its snapshot, and the token is removed after
        // that, so the second round starts with a holder without tokens.
        appkit::sendEvent(appkit::Event::keyDown(53, 0, editor->window));
        token->removeFromSuperview();
    }
    holder->orderOut();
    // Both pictures are needed, since the next lines use their sizes.
    if (shots.size() != 2 || !shots[0] || !shots[1]) return false;
    const appkit::Size a = shots[0]->size(), b = shots[1]->size();
    // Side by side with 20 between them, as high as the higher one: 240 by 180 and 260 by 200 give
    // 520 by 200, with the second starting at x = 260.
    auto picture = appkit::Image::make({a.width + b.width + 20, std::max(a.height, b.height)});
    {
        appkit::Image::Drawing drawing(*picture);
        drawing.fillRect(appkit::makeRect(0, 0, picture->size().width, picture->size().height),
                         appkit::Color::calibratedWhite(0.93));
        drawing.drawImage(*shots[0], {0, 0});
        drawing.drawImage(*shots[1], {a.width + 20, 0});
    }
    return writeCaptioned(picture, dir + "/keyword-editor.png",
                          "The keyword editor: a keyword that can be changed, and a shared one (grey banner)");
}

// Keyword tokens: a row per palette (made in code, loaded from an interface file) with the four
// states, then the Gmail, muted, Finder-tag and shared looks, a coloured token, and the drag
// picture of three selected tokens with its badge.
bool keywordTokens(const std::string& dir) {
    // Hands the area a ready list and leaves its number argument unused, so the area shows all the
    // keywords put in here.
    class Source : public CorvaneKeywordAreaDataSource {
    public:
        CorvaneKeywordList list;
        CorvaneKeywordList keywordsForAreaView(CVKeywordTokenAreaView&, uint32_t) override { return list; }
    };
    CVRegisterTaggingWindowClasses();
    auto window = appkit::Window::make(appkit::makeRect(0, 0, 460, 190), "Tokens");
    // Makes a token, places it and answers it, so the caller can read its width for the next
    // place. The width is fitted after awakeFromNib and before the frame is used. All tokens get
    // colour identifier 4.
    auto token = [&](const std::string& title, int32_t source, int32_t state, bool nib, double x, double y) {
        auto keyword = CorvaneKeyword::keywordWithTitle(title);
        keyword->setSource(source);
        keyword->setColorIdentifier(4);
        auto b = CVTokenButton::tokenButtonWithKeyword(keyword);
        // Called by hand for the second row, as loading from an interface file would do it; this
        // is what separates the two palettes.
        if (nib) b->awakeFromNib();
        b->adjustButtonWidthForTitle();
        b->setFrameOrigin({x, y});
        b->setTokenState(state);
        window->contentView()->addSubview(b);
        return b;
    };
    const char* states[] = {"Normal", "Highlighted", "Selected", "Pressed"};
    // The rows stand at y = 160 and 130, the first for tokens made in code. Within a row each
    // token starts 6 after the end of the one before: from x = 10, a token 70 wide puts the next
    // at 86.
    for (int nib = 0; nib < 2; ++nib) {
        double x = 10;
        for (int state = 0; state < 4; ++state)
            x += token(states[state], 32, state, nib, x, 160 - 30 * nib)->frame().width() + 6;
    }
    double x = 10;
    // The source value alone makes these two look different; their state is the normal one, 0.
    x += token("Gmail", 4, 0, false, x, 100)->frame().width() + 6;
    x += token("Muted", 8, 0, false, x, 100)->frame().width() + 6;
    // The area is a document view that places itself at its superview's origin.
    auto holderView = appkit::View::make(appkit::makeRect(x, 96, 200, 26));
    // The holder gives the area a superview placed right after the muted token. Put straight into
    // the window's content view, the area would move to the lower left corner.
    window->contentView()->addSubview(holderView);
    auto area = CVKeywordTokenAreaView::make(appkit::makeRect(0, 0, 200, 26));
    area->setCanRearrange(true);
    holderView->addSubview(area);
    // The source is filled before it is handed over, so the first tiling already finds both
    // keywords.
    auto source = std::make_shared<Source>();
    for (auto [title, bits] : {std::pair{"Finder", 2}, std::pair{"Shared", 64}}) {
        auto keyword = CorvaneKeyword::keywordWithTitle(title);
        keyword->setSource(bits);
        keyword->setColorIdentifier(2);
        source->list.push_back(keyword);
    }
    // Finder tags are shown only with this setting on, so it is switched on before the area tiles.
    // It is volatile, so no settings file is written, and it is cleared at the end.
    CVDefaults::sharedDefaults().setVolatileDefault(ns::Value(true), "includeFinderTags");
    area->setDataSource(source);
    // Tiles at once and does not wait for a later layout pass, so the buttons exist when the
    // window is drawn.
    area->forceTilingNow();
    auto coloured = token("Coloured", 32, 0, false, 10, 70);
    // A colour of the token's own, set after it is made, in place of the one its identifier gives.
    coloured->setTokenColor(appkit::Color::calibratedRGB(0.95, 0.75, 0.3));
    // The drag picture of three selected tokens.
    auto dragArea = CVKeywordTokenAreaView::make(appkit::makeRect(0, 0, 300, 30));
    auto dragSource = std::make_shared<Source>();
    for (const char* title : {"One", "Two", "Three"})
        dragSource->list.push_back(CorvaneKeyword::keywordWithTitle(title));
    dragArea->setDataSource(dragSource);
    // This window is not shown. It is there so that the second area has a window and a superview
    // to tile in.
    auto holder = appkit::Window::make(appkit::makeRect(0, 0, 300, 30), "");
    holder->contentView()->addSubview(dragArea);
    dragArea->forceTilingNow();
    // The drag picture stands for all selected tokens, so the three are selected before the first
    // one is asked for it; the badge then reads 3. The tiling above must have made the buttons, as
    // front() needs at least one.
    for (const auto& b : dragArea->buttons()) b->setIsSelected(true);
    auto picture = dragArea->buttons().front()->dragImageView();
    picture->setFrameOrigin({10, 20});
    window->contentView()->addSubview(picture);
    const bool ok = writeWindow(window, dir + "/keyword-tokens.png",
                                "Keyword tokens: states in code and from a file, Gmail, muted, Finder, shared, "
                                "coloured, drag picture \"3\"");
    // Takes the setting back with an empty value, after the picture is written, so later pictures
    // do not inherit it.
    CVDefaults::sharedDefaults().setVolatileDefault(ns::Value(), "includeFinderTags");
    return ok;
}

// Every lozenge look at 11 and 13 points, plain and highlighted, each on a line of its own; the
// overflow line is narrow, so its third keyword shows "+2".
bool lozenges(const std::string& dir) {
    using namespace appkit;
    // One line of the picture. The function makes the cell at a given place in the line and is
    // called once for each item, so it can vary by index; a line narrower than its cells makes the
    // text code deal with the overflow.
    struct Look {
        const char* caption;
        std::function<std::shared_ptr<CVTagTextAttachmentCell>(double size, int64_t index)> make;
        int64_t items;
        double lineWidth;
    };
    // Makes a maker: the inner function outlives this call, so it captures label and count by
    // value. The label is a pointer, which works because literals are passed.
    auto keyword = [](const char* label, int64_t count) {
        return [=](double size, int64_t index) -> std::shared_ptr<CVTagTextAttachmentCell> {
            auto cell = std::make_shared<CVKeywordTextAttachmentCell>();
            cell->setLabel(label), cell->setCount(count), cell->setIndex(index), cell->setFontSize(size);
            return cell;
        };
    };
    const std::vector<Look> looks{
        {"keyword, count 1", keyword("Work", 1), 1, 400},
        {"keyword, count 3", keyword("Travel", 3), 1, 400},
        {"keyword, count 12", keyword("Family", 12), 1, 400},
        {"five keywords, overflow", keyword("Errand", 1), 5, 150},
        {"Gmail label",
         [](double size, int64_t index) -> std::shared_ptr<CVTagTextAttachmentCell> {
             auto cell = std::make_shared<CVGmailLabelTextAttachmentCell>();
             cell->setLabel("Receipts"), cell->setCount(2), cell->setIndex(index), cell->setFontSize(size);
             return cell;
         },
         1, 400},
        {"Finder tag",
         [](double size, int64_t index) -> std::shared_ptr<CVTagTextAttachmentCell> {
             auto cell = std::make_shared<CVFinderTagTextAttachmentCell>();
             cell->setLabel("Orange"), cell->setColor(Color::calibratedRGB(0.97, 0.6, 0.2)), cell->setIndex(index);
             cell->setFontSize(size);
             return cell;
         },
         1, 400},
        {"project without a colour, count 1 and 4",
         [](double size, int64_t index) -> std::shared_ptr<CVTagTextAttachmentCell> {
             // The index chooses between two projects on one line: "Garden" without a number and
             // "Roof" with 4. Neither gets a colour, so the default look is drawn.
             auto cell = std::make_shared<CVProjectTextAttachmentCell>();
             cell->setLabel(index == 0 ? "Garden" : "Roof"), cell->setCount(index == 0 ? 1 : 4), cell->setIndex(index);
             cell->setFontSize(size);
             return cell;
         },
         2, 400},
        {"priority 4 and a due date",
         [](double size, int64_t index) -> std::shared_ptr<CVTagTextAttachmentCell> {
             std::shared_ptr<CVTagTextAttachmentCell> cell;
             // Two kinds of cell on one line, so the variable has their common base type. They
             // take a value instead of a label and give their label text themselves.
             if (index == 0) {
                 cell = std::make_shared<CVPriorityTextAttachmentCell>();
                 cell->setValue(ns::Value(int64_t{4}));
             } else {
                 cell = std::make_shared<CVTickleTextAttachmentCell>();
                 cell->setValue(ns::Value(ns::Clock::now()));
             }
             cell->setFontSize(size);
             return cell;
         },
         2, 400},
    };
    const double rowHeight = 24;
    // Eight looks, drawn plain and highlighted, make 16 lines: 24 * 16 + 10 = 394 high. Two
    // columns of 420 and 20 more make 860 wide.
    auto picture = Image::make({2 * 420 + 20, rowHeight * 2 * looks.size() + 10});
    {
        GraphicsContext context(*picture);
        context.fillRect(makeRect(0, 0, picture->size().width, picture->size().height), Color::whiteColor());
        // The first line stands at 394 - 24 - 5 = 365 and the last at 365 - 15 * 24 = 5, so 5 is
        // left above and below.
        double y = picture->size().height - rowHeight - 5;
        for (bool highlighted : {false, true}) {
            for (const auto& look : looks) {
                // The selection's blue goes down before the text. It spans the full width, behind
                // both columns.
                if (highlighted)
                    context.fillRect(makeRect(0, y, picture->size().width, rowHeight),
                                     Color::calibratedRGB(0.02, 0.39, 0.86));
                for (int column = 0; column < 2; ++column) {
                    const double size = column == 0 ? 11 : 13;
                    AttributedString text;
                    for (int64_t i = 0; i < look.items; ++i) {
                        auto cell = look.make(size, i);
                        // The count is that of the whole line, not of this cell: a cell needs it
                        // to work out how many others are hidden when it is the last that fits.
                        cell->setCountItemsInString(look.items), cell->setHighlighted(highlighted);
                        TextAttributes measure;
                        measure.font = Font::systemFontOfSize(size);
                        const Size label = sizeOfString(cell->label(), *measure.font);
                        // The list normally sizes the cells, so it is done here by hand. A label
                        // 30.6 wide gives floor(30.6 + 22) + 3 = 55; with a count above 1 there is
                        // room for the number: floor(30.6 + 15 + 22) + 3 = 70.
                        cell->setCellSize(
                            {std::floor(label.width + (cell->count() > 1 ? 15 : 0) + 22) + 3, label.height + 4});
                        // Each lozenge is one attachment character. The text layout then places
                        // them one after another and hands each its cell to draw.
                        text.append(AttributedString::attachment(std::make_shared<TextAttachment>(cell)));
                    }
                    context.drawString(text, makeRect(10 + column * 420, y + 2, look.lineWidth, rowHeight - 2));
                }
                y -= rowHeight;
            }
        }
    }
    return writeCaptioned(picture, dir + "/lozenges.png",
                          "Lozenges at 11 pt (left) and 13 pt (right), plain and highlighted: counts, overflow, Gmail "
                          "label, Finder tag, projects, priority and due date");
}

// The classic message list: twenty tagged rows with all five tag columns, the tag icon column and
// a note shown as the subject. The messages answer the tag getters the columns read from a table
// of their own, as the plug-in's message hooks answer them from the tag records.
struct GalleryRow {
    // The rich list's rows are written as plain value lists, so the order of the fields matters: a
    // field put in between shifts all the values after it.
    std::string subject, sender, received;
    std::vector<std::string> keywords;
    std::optional<std::string> project;
    // Zero means no priority. The getters turn it into an empty value.
    int64_t priority = 0;
    std::optional<ns::Date> due;
    std::optional<std::string> note;
};

// One table for both message list pictures, made at first use and kept, since the getters that
// read it stay on the message class. Keys are the message objects.
std::map<const objc::Object*, GalleryRow>& galleryRows() {
    static std::map<const objc::Object*, GalleryRow> rows;
    return rows;
}

// Null for a message the gallery did not make, which the getters answer as untagged. The pointer
// stays good while more rows are added, as a map does not move its entries.
const GalleryRow* galleryRow(const objc::Object* message) {
    auto it = galleryRows().find(message);
    return it == galleryRows().end() ? nullptr : &it->second;
}

bool messageListClassic(const std::string& dir) {
    using namespace appkit;
    // The getters are added to the class, not to single messages, and stay there after this
    // function. messageListRichAndColours relies on several of them, such as "corvaneKeywords" and
    // "corvanePriority", so this picture has to come first.
    objc::Class message = mail::MCMessage::cls();
    objc::addMethod(message, "corvaneKeywords", [](mail::MCMessage* self) {
        const GalleryRow* row = galleryRow(self);
        return row ? row->keywords : std::vector<std::string>();
    });
    objc::addMethod(message, "corvaneProjectArray", [](mail::MCMessage* self) {
        const GalleryRow* row = galleryRow(self);
        // A project is answered as a list of one, no project as no list at all, which differs from
        // an empty list. The type must be the one that callers ask for.
        return row && row->project ? std::optional(std::vector<std::string>{*row->project}) : std::nullopt;
    });
    objc::addMethod(message, "corvanePriority", [](mail::MCMessage* self) {
        const GalleryRow* row = galleryRow(self);
        // Priority 0 becomes an empty value, so the column shows nothing instead of a zero.
        return row && row->priority > 0 ? ns::Value(row->priority) : ns::Value();
    });
    objc::addMethod(message, "earliestDueDate", [](mail::MCMessage* self) {
        const GalleryRow* row = galleryRow(self);
        return row ? row->due : std::nullopt;
    });
    // Decides about the tag icon, and a note alone is enough for it. The rich list's
    // "hasListViewTagData" leaves the note out.
    objc::addMethod(message, "hasCorvaneData", [](mail::MCMessage* self) {
        const GalleryRow* row = galleryRow(self);
        return row && (!row->keywords.empty() || row->project || row->priority > 0 || row->due || row->note);
    });
    // With a note the list shows it in place of the subject; without one the empty answer leaves
    // the subject alone.
    objc::addMethod(message, "corvaneAlternateSubject", [](mail::MCMessage* self) {
        const GalleryRow* row = galleryRow(self);
        return row ? row->note : std::nullopt;
    });
    // The hooks go in after the getters they call and before the table is made. They are taken out
    // again once both pictures are drawn.
    CVInstallMessageListHooks();

    // The eight keyword sets and five projects are dealt out by the row number. 8 and 5 have no
    // common divisor, so a pairing returns only after 40 rows and the twenty here all differ. Two
    // of the sets are empty.
    const std::vector<std::vector<std::string>> keywordSets{
        {"Work"}, {"Invoice", "Urgent"}, {}, {"Family"}, {"Work", "Travel", "Receipts"}, {"Garden"}, {"Urgent"}, {}};
    const std::vector<std::optional<std::string>> projects{"Roof", std::nullopt, "Garden", std::nullopt, "Taxes"};
    const std::vector<std::string> senders{"Ann Lee", "Bob Marsh", "Carla Diaz", "Dev Patel", "Eve Novak"};
    mail::MessageList messages;
    const ns::Date now = ns::Clock::now();
    for (int i = 0; i < 20; ++i) {
        auto m = mail::MCMessage::make();
        GalleryRow row;
        row.subject = "Message " + std::to_string(i + 1) + (i % 3 == 0 ? " about the quarterly report" : "");
        row.sender = senders[static_cast<size_t>(i) % senders.size()];
        char received[32];
        // The days run from 30 down to 11 for i = 0 to 19, newest first; more than 30 rows would
        // give day 0. The minutes wrap at 60: i = 9 gives 63 % 60 = 03.
        std::snprintf(received, sizeof received, "2026-11-%02d 09:%02d", 30 - i, (i * 7) % 60);
        row.received = received;
        row.keywords = keywordSets[static_cast<size_t>(i) % keywordSets.size()];
        row.project = projects[static_cast<size_t>(i) % projects.size()];
        // Rows i = 1, 5, 9, 13 and 17 get priorities 2, 1, 5, 4 and 3, so each of the five appears
        // once; the others have none.
        row.priority = i % 4 == 1 ? 1 + i % 5 : 0;
        // Rows i = 2, 7, 12 and 17 fall due at -6, -1, 4 and 9 days from now, so the column shows
        // two past and two coming dates.
        if (i % 5 == 2) row.due = ns::Date{now.seconds + 86400.0 * (i - 8)};
        if (i == 4) row.note = "Call back before Friday";
        m->setSubject(row.subject);
        // The row is entered before the message is given to the table, so the getters find it from
        // the first drawing on. The list keeps the message alive, and with it the address used as
        // the key.
        galleryRows()[m.get()] = row;
        messages.push_back(m);
    }
    // The column layout is kept in a file, and a folder of its own keeps it from touching other
    // settings. It is removed after the second picture.
    const std::string folder = ns::makeTemporaryDirectory("cv-gallery-list-");
    auto columns = mail::MessageListColumnManager::make(folder + "/MessageListColumns.plist");
    int64_t position = 5;
    // The five tag columns are made visible in this order at positions 5 to 9, each 90 wide.
    for (const char* id : {"25", "21", "22", "23", "24"}) columns->setColumnVisible(0, id, true, position++, 90);
    auto manager = mail::TableViewManager::make(columns);
    // Gives the text for the host's own columns: subject, sender and date. Any other identifier
    // gets an empty text, since the tag columns are filled by the hooks.
    manager->hostColumnText = [](const mail::MessageRef& m, const std::string& identifier) -> std::string {
        const GalleryRow* row = galleryRow(m.get());
        if (!row) return "";
        if (identifier == "2") return row->subject;
        if (identifier == "5") return row->sender;
        if (identifier == "3") return row->received;
        return "";
    };
    manager->table->setFrame(makeRect(0, 0, 1060, 600));
    auto scroll = ScrollView::make(makeRect(0, 0, 1060, 600));
    scroll->setDocumentView(manager->table);
    // The table must know its messages before a row can be selected or measured. Row numbers start
    // at 0, so 2 selects the third row.
    manager->showMessages(messages);
    manager->table->selectRowIndexes({2}, false);
    // The column titles over the twenty rows: every row whole, none cut by the picture's edge.
    const double rows = manager->table->rectOfRow(static_cast<long>(messages.size()) - 1).maxY();
    // The frame was only a first guess at 600. It now ends at the lower edge of the last row plus
    // the header's height, measured from the table itself, so other row heights need no change
    // here.
    scroll->setFrameSize({1060, rows + TableHeaderView::kHeight});
    manager->table->setHeaderView(TableHeaderView::make());
    auto picture = scroll->imageOfView();
    // Written before the sorted rows are drawn: each picture lists the texts it shows.
    bool ok = writeCaptioned(picture, dir + "/message-list-classic.png",
                             "Classic message list under its column titles: twenty tagged rows in the project, "
                             "keyword, due-date, priority and tag icon columns; row 5 shows its note as the subject; "
                             "row 3 selected");
    // The same rows sorted by the keyword column, descending, under the header and its triangle.
    auto joined = [](const mail::MessageRef& m) {
        // Joins a message's keywords in their own order, so "Invoice" and "Urgent" sort as
        // "Invoice,Urgent". The row is used without a null test: each message sorted here was
        // entered in the table above.
        std::string text;
        for (const auto& k : galleryRow(m.get())->keywords) text += (text.empty() ? "" : ",") + k;
        return text;
    };
    // Rows with the same keywords keep their earlier order, so the picture does not change between
    // runs. Descending puts "Work,Travel,Receipts" before "Work", and the rows without keywords
    // last.
    std::stable_sort(messages.begin(), messages.end(),
                     [&](const mail::MessageRef& a, const mail::MessageRef& b) { return joined(a) > joined(b); });
    // The table is given the sorted list anew. The triangle only marks the column and does not
    // sort.
    manager->showMessages(messages);
    manager->table->setIndicatorImage(DescendingSortIndicator, "21");
    auto sorted = scroll->imageOfView();
    // Both images exist by now, so the hooks can go and the column file with them; writing the
    // second picture needs neither.
    CVUninstallMessageListHooks();
    ns::removeItem(folder);
    return ok && writeCaptioned(sorted, dir + "/message-list-sorted.png",
                                "Classic message list sorted by the keyword column, descending: the header's triangle "
                                "points down in the Keyword column");
}

// The rich layout (rows with one- and two-line tag rows, a colour strip, a selected row and a
// conversation) and the classic rows coloured by their tags (a dark row's text turned white), over
// tag records of the gallery's own messages.
bool messageListRichAndColours(const std::string& dir) {
    using namespace appkit;
    // Static because the methods added below stay on the classes. They are this picture's own
    // tables, filled further down, and the methods look into them at each call.
    static std::map<const objc::Object*, std::shared_ptr<CorvaneData>> records;
    static std::map<const objc::Object*, ns::Color> colours;
    objc::Class message = mail::MCMessage::cls();
    auto recordOf = [](const objc::Object* m) -> std::shared_ptr<CorvaneData> {
        auto it = records.find(m);
        return it == records.end() ? nullptr : it->second;
    };
    // The debug window's picture answered "corvaneData" from its own table: this one takes over.
    objc::class_replaceMethod(message, objc::sel_registerName("corvaneData"),
                              objc::imp([recordOf](mail::MCMessage* self) { return recordOf(self); }), "@@:");
    // True for the tags a row can show. The note is not asked about, so a message with just a note
    // gets no tag row.
    objc::addMethod(message, "hasListViewTagData", [](mail::MCMessage* self) {
        const GalleryRow* row = galleryRow(self);
        return row && (!row->keywords.empty() || row->project || row->priority > 0 || row->due);
    });
    // Passes the question on to the getter that messageListClassic added, so both names give the
    // same priority.
    objc::addMethod(message, "corvaneImportance",
                    [](mail::MCMessage* self) { return objc::send<ns::Value>(self, "corvanePriority"); });
    // One function for both colour getters. As it looks the colour up at each call, changing the
    // table between the two pictures is enough to recolour the rows.
    auto colourOf = [](mail::MCMessage* self) -> std::optional<ns::Color> {
        auto it = colours.find(self);
        if (it == colours.end()) return std::nullopt;
        return it->second;
    };
    objc::addMethod(message, "colorBasedOnTagData", colourOf);
    objc::addMethod(message, "backgroundColorBasedOnTagData", colourOf);
    // A conversation shows what its members have.
    objc::Class thread = mail::MFMessageThread::cls();
    // Every conversation getter below goes through this, so they all agree on the members. It
    // needs an object owned by a shared pointer, as it asks the object for one.
    auto members = [](objc::Object* self) { return mail::conversationMembers(self->shared_from_this()); };
    objc::addMethod(thread, "cvOrderedMessages", [members](mail::MFMessageThread* self) { return members(self); });
    // True as soon as one member has such tags, and false for a conversation without members.
    objc::addMethod(thread, "hasListViewTagData", [members](mail::MFMessageThread* self) {
        for (const auto& m : members(self))
            if (objc::send<bool>(m, "hasListViewTagData")) return true;
        return false;
    });
    objc::addMethod(thread, "hasCorvaneData", [members](mail::MFMessageThread* self) {
        for (const auto& m : members(self))
            if (objc::send<bool>(m, "hasCorvaneData")) return true;
        return false;
    });
    // Joins the members' keywords in conversation order and keeps repeats. The conversation in
    // this picture gets "Travel" from the first message and "Family" from the second.
    objc::addMethod(thread, "corvaneKeywords", [members](mail::MFMessageThread* self) {
        std::vector<std::string> all;
        for (const auto& m : members(self))
            for (const auto& k : objc::send<std::vector<std::string>>(m, "corvaneKeywords")) all.push_back(k);
        return all;
    });
    // Members without a project add nothing. If none has one the answer is no list, as for a
    // single message; here "Trip" comes from the second message alone.
    objc::addMethod(thread, "corvaneProjectArray", [members](mail::MFMessageThread* self) {
        std::vector<std::string> all;
        for (const auto& m : members(self))
            if (auto p = objc::send<std::optional<std::vector<std::string>>>(m, "corvaneProjectArray"))
                all.insert(all.end(), p->begin(), p->end());
        return all.empty() ? std::nullopt : std::optional(all);
    });
    // A conversation shows neither a priority nor a due date, whatever its members carry.
    objc::addMethod(thread, "corvaneImportance", [](mail::MFMessageThread*) { return ns::Value(); });
    objc::addMethod(thread, "earliestDueDate", [](mail::MFMessageThread*) { return std::optional<ns::Date>(); });

    // The host's own setting chooses the rich layout, given as the program's argument.
    const auto arguments = ns::ProcessInfo::arguments();
    ns::ProcessInfo::setArguments({"cv-ui-gallery", "-RichMessageList", "YES"});
    // The order of this list is the order of the attributes to show. These settings are volatile,
    // so they are not written to the settings file.
    CVDefaults::sharedDefaults().setVolatileDefault(ns::Array{"Keywords", "Project", "TickleDate", "Priority"},
                                                    "messageListAttributes");
    CVDefaults::sharedDefaults().setVolatileDefault(ns::Value(true), "colorMessageUsingTagData");
    CVDefaults::sharedDefaults().setVolatileDefault(ns::Value(true), "inverseListColorWhenDark");
    // Settings already read are cached in two places, here and in the tag rows. Both are emptied
    // after the new values are set and before the hooks draw anything, or the old layout would be
    // used.
    CVDefaults::sharedDefaults().resetCache();
    CVForgetTagRowSettings();
    CVInstallMessageListHooks();

    const ns::Date now = ns::Clock::now();
    // The second row has every tag, to fill two lines of tag rows; the third has none and shows a
    // row without one. The others have one or two tags.
    std::vector<GalleryRow> rows{
        {"Quarterly report draft", "Ann Lee", "2026-11-30 09:12", {"Work"}, std::nullopt, 0, std::nullopt, {}},
        {"Roof repair quote",
         "Bob Marsh",
         "2026-11-29 17:40",
         {"Invoice", "Urgent"},
         "Roof",
         4,
         ns::Date{now.seconds + 86400.0 * 2},
         {}},
        {"Lunch on Friday?", "Carla Diaz", "2026-11-29 12:03", {}, std::nullopt, 0, std::nullopt, {}},
        {"Seed order confirmed", "Dev Patel", "2026-11-28 08:55", {"Garden"}, "Garden", 0, std::nullopt, {}},
        {"Re: travel plans", "Eve Novak", "2026-11-27 19:21", {"Travel"}, std::nullopt, 0, std::nullopt, {}},
        {"Tax documents", "Ann Lee", "2026-11-26 10:10", {}, "Taxes", 2, std::nullopt, {}},
    };
    mail::MessageList messages;
    // The same messages again in a plain vector, so that colours and the conversation can name
    // them by index.
    std::vector<mail::MessageRef> made;
    for (const auto& row : rows) {
        auto m = mail::MCMessage::make();
        m->setSubject(row.subject);
        // Each message is described twice: as a row for the single getters and as a tag record for
        // code that asks for "corvaneData". Both come from the same row, so they cannot differ.
        galleryRows()[m.get()] = row;
        // Only tags the row has are entered. A missing key means the tag is absent, so no empty
        // lists or zeros are stored.
        ns::Dictionary tags;
        if (!row.keywords.empty()) {
            ns::Array k;
            for (const auto& w : row.keywords) k.emplace_back(w);
            tags["corvaneKeyWords"] = ns::Value(k);
        }
        if (row.project) tags["corvaneProject"] = ns::Value(*row.project);
        if (row.priority > 0) tags["corvanePriority"] = ns::Value(row.priority);
        if (row.due) tags["corvaneDueDate"] = ns::Value(*row.due);
        records[m.get()] = std::make_shared<CorvaneData>(0, tags, std::nullopt);
        made.push_back(m);
        messages.push_back(m);
    }
    // Colours are tied to the message, not to the row number. Index 3 is also the row selected
    // below, so its strip is seen beside the selection.
    colours[made[1].get()] = ns::Color::calibratedRGB(0.85, 0.25, 0.2);
    colours[made[3].get()] = ns::Color::calibratedRGB(0.3, 0.7, 0.35);
    // Row 4 is a conversation of two messages (the second one's own row is not listed).
    auto reply = mail::MCMessage::make();
    reply->setSubject("Re: Re: travel plans");
    // The reply gets a row and a record like the others but is not added to the list. It comes
    // into the picture only as a member of the conversation.
    galleryRows()[reply.get()] =
        GalleryRow{"Re: Re: travel plans", "Ann Lee", "", {"Family"}, "Trip", 0, std::nullopt, {}};
    records[reply.get()] = std::make_shared<CorvaneData>(
        0, ns::Dictionary{{"corvaneKeyWords", ns::Array{"Family"}}, {"corvaneProject", "Trip"}}, std::nullopt);

    const std::string folder = ns::makeTemporaryDirectory("cv-gallery-rich-");
    auto manager = mail::TableViewManager::make(mail::MessageListColumnManager::make(folder + "/Columns.plist"));
    // As in the classic list, with the snippet in addition, which the rich rows show under the
    // subject.
    manager->hostColumnText = [](const mail::MessageRef& m, const std::string& identifier) -> std::string {
        const GalleryRow* row = galleryRow(m.get());
        if (!row) return "";
        if (identifier == "2") return row->subject;
        if (identifier == "5") return row->sender;
        if (identifier == "3") return row->received;
        if (identifier == "snippet") return "A few words from the start of the message, as the list shows them.";
        return "";
    };
    // The conversation stands at row index 4, in place of the single message there. It is entered
    // before the messages are shown, so the rows are laid out with it.
    manager->groups->conversations[4] = mail::MFMessageThread::make({made[4], reply});
    manager->table->setFrame(makeRect(0, 0, 520, 600));
    auto scroll = ScrollView::make(makeRect(0, 0, 520, 600));
    scroll->setDocumentView(manager->table);
    manager->showMessages(messages);
    manager->table->selectRowIndexes({3}, false);
    // There is no header in this layout, so the height is just the lower edge of the last row.
    // That is read after the messages are shown, because the tag rows make some rows higher than
    // others.
    scroll->setFrameSize({520, manager->table->rectOfRow(static_cast<long>(messages.size()) - 1).maxY()});
    auto rich = scroll->imageOfView();
    bool ok = writeCaptioned(rich, dir + "/message-list-rich.png",
                             "Rich message list: tag rows of one and two lines under the snippets, a red and a "
                             "green colour strip, row 4 selected, row 5 a conversation of two messages");

    // The classic rows coloured by tags; the dark red row's text turns white.
    ns::ProcessInfo::setArguments({"cv-ui-gallery", "-RichMessageList", "NO"});
    CVDefaults::sharedDefaults().resetCache();
    CVForgetTagRowSettings();
    // With the two colours set earlier, five of the six rows are coloured now. Index 4 stays
    // without one and is the row selected below.
    colours[made[0].get()] = ns::Color::calibratedRGB(0.45, 0.05, 0.1);
    colours[made[2].get()] = ns::Color::calibratedRGB(0.95, 0.85, 0.3);
    colours[made[5].get()] = ns::Color::calibratedRGB(0.55, 0.75, 0.95);
    // The conversation was meant for the rich list. The classic table made next shows row 5 as a
    // single message.
    manager->groups->conversations.clear();
    auto classic = mail::TableViewManager::make(mail::MessageListColumnManager::make(folder + "/Classic.plist"));
    // The new manager uses the same function for the host's columns, so both layouts show the same
    // texts.
    classic->hostColumnText = manager->hostColumnText;
    classic->table->setFrame(makeRect(0, 0, 560, 200));
    // Six rows of 19 and 4 more make 118. The number of messages is written in here, so a seventh
    // row would need a change.
    auto classicScroll = ScrollView::make(makeRect(0, 0, 560, 6 * 19 + 4));
    classicScroll->setDocumentView(classic->table);
    classic->showMessages(messages);
    // The host would send these when its list has finished loading. They are sent by hand, with no
    // sender, and the reload after them redraws the rows with whatever the hooks set up in answer.
    for (const char* loaded : {"messageListContentControllerDidFinishLoading:", "mallFinishedLoading:"})
        objc::send(classic, loaded, std::shared_ptr<objc::Object>());
    objc::send(classic->table, "reloadData");
    classic->table->selectRowIndexes({4}, false);
    // Written only if the rich picture was. The clearing up below runs in either case.
    ok = ok && writeCaptioned(classicScroll->imageOfView(), dir + "/message-list-colours.png",
                              "Classic rows coloured by their tags: white text on the dark red first row, dark "
                              "text on the lighter rows, row 5 selected");
    // Hooks, arguments and caches are put back in this order, so the cached settings are read
    // again under the program's real arguments. The methods added to the classes stay.
    CVUninstallMessageListHooks();
    ns::ProcessInfo::setArguments(arguments);
    CVDefaults::sharedDefaults().resetCache();
    CVForgetTagRowSettings();
    ns::removeItem(folder);
    return ok;
}

// The console's header lists the home's installed bundles: the bundle built beside this program
// (build/Corvane.mailbundle for build/bin/cv-ui-gallery) goes into the home, as a user installs it.
void installBuiltBundle(const std::string& home) {
    // The error-code forms of the file calls are used throughout, so a failure here does not throw
    // and end the gallery.
    std::error_code error;
    // The link names the running program itself, wherever it was started from. If it cannot be
    // read there is no place to look, and the home stays without a bundle.
    const auto program = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) return;
    // For /work/build/bin/cv-ui-gallery the first parent is /work/build/bin and the second
    // /work/build, so the bundle is looked for at /work/build/Corvane.mailbundle.
    const auto bundle = program.parent_path().parent_path() / "Corvane.mailbundle";
    const auto bundles = std::filesystem::path(home) / "Library/Mail/Bundles";
    std::filesystem::create_directories(bundles, error);
    std::filesystem::copy(bundle, bundles / "Corvane.mailbundle", std::filesystem::copy_options::recursive, error);
    // Only a notice: the pictures are drawn all the same, and the console's header then lists no
    // bundle.
    if (error) std::fprintf(stderr, "cv-ui-gallery: no bundle installed from %s\n", bundle.c_str());
}

}  // namespace

// OlderHostPictures.cpp
bool olderHostPictures(const std::string& dir);
// StripPictures.cpp
bool stripPictures(
    const std::string& dir,
    const std::function<bool(const std::shared_ptr<appkit::Image>&, const std::string&, const std::string&)>& write);

// Reads the arguments, sets up a home of its own, draws the pictures and then clears up. It
// answers 0 when all was written, 1 when something failed while running, and 2 when the arguments
// were wrong.
int main(int argc, char** argv) {
    constexpr const char* kUsage =
        "usage: cv-ui-gallery [--drawn-text FILE] DIR\n"
        "  Draws the interface's pictures into DIR (made when missing), each with its caption;\n"
        "  --drawn-text writes every text drawn to FILE, one a line.\n";
    // Looked for in all places and before anything else, so asking for help works even beside
    // wrong arguments and does not create a folder or file.
    for (int i = 1; i < argc; ++i)
        if (std::string(argv[i]) == "--help" || std::string(argv[i]) == "-h") {
            std::fputs(kUsage, stdout);
            return 0;
        }
    std::string drawnText;
    // The option is accepted only in this exact form. Moving argv on by 2 and taking 2 from argc
    // leaves DIR at argv[1] with argc 2, just as when the option is not given.
    if (argc == 4 && std::string(argv[1]) == "--drawn-text") {
        drawnText = argv[2];
        argv += 2;
        argc -= 2;
    }
    // A folder named like an option is taken for a mistyped option, not made.
    for (int i = 1; i < argc; ++i)
        if (argv[i][0] == '-') {
            // "--drawn-text FILE" without a DIR has three arguments, so it was not taken above and
            // ends here with its own message. Any other word that starts with a dash is called
            // unknown.
            std::fprintf(stderr, "cv-ui-gallery: %s %s\n%s",
                         std::string(argv[i]) == "--drawn-text" ? "--drawn-text needs a FILE and then DIR after"
                                                                : "unknown option",
                         argv[i], kUsage);
            return 2;
        }
    // By now argc counts the program and the folder, with or without the option, so 2 is the one
    // good value.
    if (argc != 2) {
        std::fprintf(stderr, "cv-ui-gallery: %s\n%s", argc < 2 ? "no folder DIR to draw into" : "more than one DIR",
                     kUsage);
        return 2;
    }
    const std::string dir = argv[1];
    if (!drawnText.empty()) {
        // Opened before any folder is made, so a path that cannot be written ends the run early.
        // An existing file is emptied.
        gDrawnTextFile = std::fopen(drawnText.c_str(), "w");
        if (!gDrawnTextFile) {
            std::fprintf(stderr, "cv-ui-gallery: cannot write %s\n", drawnText.c_str());
            return 1;
        }
        // Copies each text with the caption flag of that moment. The lock is needed because
        // drawing may happen on another thread. Without the option there is no observer and the
        // list stays empty.
        appkit::setDrawnTextObserver([](const appkit::DrawnText& text) {
            std::lock_guard guard(gDrawnLock);
            gDrawn.push_back({text, gDrawingCaption});
        });
    }
    if (!ns::createDirectory(dir, true)) {
        std::fprintf(stderr, "cv-ui-gallery: cannot make %s\n", dir.c_str());
        return 1;
    }
    // Marked before any window, logger or worker is used, so code that asks which thread it is on
    // gets the right answer.
    ns::Thread::markMainThread();
    // The logger's file and the windows' remembered frames go to a home of their own.
    const std::string home = ns::makeTemporaryDirectory("cv-ui-gallery-");
    // The home must be changed before the first picture, since the logger, the settings and the
    // database look up their places from it. The relative DIR is not affected.
    setenv("HOME", home.c_str(), 1);
    installBuiltBundle(home);
    // The chain stops at the first failure, and its order matters: the classic message list adds
    // getters that the rich one uses, and the rich one replaces the record getter that the debug
    // window installed.
    bool ok = console(dir) && debugWindow(dir) && bubbles(dir) && colourButtons(dir) && tokens(dir) &&
              tokenCompletion(dir) && datePopup(dir) && welcome(dir) && osUpgradeWelcome(dir) && taggingWindow(dir) &&
              keywordTokens(dir) && taggingWindowKeywords(dir) && taggingWindowWrapped(dir) && taggingWindowFull(dir) &&
              keywordEditor(dir) && lozenges(dir) && messageListClassic(dir) && messageListRichAndColours(dir) &&
              updateAlert(dir) && updateStatus(dir) && viewerContextMenu(dir) && stripPictures(dir, writeCaptioned) &&
              calendarItem(dir) && viewerPeripheryPictures(dir);
    // From here each call stands before "&& ok", so these pictures are drawn even when the chain
    // above broke off, and the failure is still kept.
    ok = preferencesPictures(dir) && ok;
    ok = rulesEditorPictures(dir) && ok;
    ok = legacyViewerPictures(dir) && ok;
    ok = sidebarPictures(dir) && ok;
    ok = searchSuggestionsPicture(dir) && ok;
    ok = olderHostPictures(dir) && ok;
    // The lists pictures added to are written on the worker thread (the keyword list after a timer)
    // and the tag database is open: all of it settles in this home before the home goes, or a late
    // write lands in a folder being removed and the removal stops half way.
    KeywordManager::sharedInstance().writePendingListFile();
    // A wait that does not end in time is reported and fails the run, but the clearing up goes on.
    if (!mail::MCWorkerThread::waitUntilIdle()) {
        std::fprintf(stderr, "cv-ui-gallery: the worker thread's file writes did not end\n");
        ok = false;
    }
    // Closed only after the worker is idle, as its last jobs may still use the database.
    if (auto database = CVDBController::sharedInstance()) database->closeMainDatabase();
    // The logger gives up its file in the home, and the run loop is drained once more so that
    // nothing queued on the main thread writes there later.
    CVLogger::resetForTesting();
    ns::RunLoop::main().runUntilIdle();
    ns::Error removeError;
    // A home left behind counts as a failure, even when all the pictures were written.
    if (!ns::removeItem(home, &removeError)) {
        std::fprintf(stderr, "cv-ui-gallery: cannot remove its own home %s: %s\n", home.c_str(),
                     removeError.message.c_str());
        ok = false;
    }
    if (gDrawnTextFile) {
        // The observer goes first, so no further texts are collected for a file that is about to
        // be closed.
        appkit::setDrawnTextObserver({});
        // Closing writes out what is still buffered, so a full disk may show up only here. It
        // stands left of "&& ok", so the file is closed even after an earlier failure.
        ok = std::fclose(gDrawnTextFile) == 0 && ok;
    }
    return ok ? 0 : 1;
}
