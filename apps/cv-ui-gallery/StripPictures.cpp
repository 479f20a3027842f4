// The gallery's tag strips: the message header's strip with every kind of row and its colour bar,
// the colour bar alone, and the composer's strip with tags and empty.
#include <functional>
#include <memory>
#include <string>

#include "platform/appkit/GraphicsContext.h"
#include "platform/appkit/Image.h"
#include "platform/appkit/TextView.h"
#include "src/calendar/CVCalendarEvent.h"
#include "src/calendar/CVCalendarTask.h"
#include "src/tagdata/CVTagDataServices.h"
#include "src/tagdata/CVTagKeys.h"
#include "src/viewer/strip/ui/CVComposerTagViewController.h"
#include "src/viewer/strip/ui/HeaderTagViewController.h"

using WriteCaptioned =
    std::function<bool(const std::shared_ptr<appkit::Image>&, const std::string&, const std::string&)>;

namespace {

using appkit::makeRect;

// The text pointers are only read inside the loop, so literals in a braced list will do. The order
// given is kept, and an empty list gives an empty array value, not a null one.
ns::Value strings(std::initializer_list<const char*> items) {
    ns::Array a;
    for (const char* s : items) a.push_back(ns::Value(s));
    return ns::Value(a);
}

// A header: its fields at the top, the strip below them, the colour bar along the left edge.
std::shared_ptr<appkit::Image> header(const ns::Dictionary& tags, const CVStripRowData& rows,
                                      const appkit::Color& colour) {
    // The strip takes its tags, rows and colour before it is tiled, because the tiled height
    // decides the size of the container, the text and the colour bar that follow.
    auto strip = HeaderTagViewController::make();
    strip->setTagData(tags);
    strip->fillRows(rows, false);
    strip->setColorViewColour(colour);
    const appkit::Rect fields = makeRect(0, 0, 640, 44);
    const double h = strip->tileForFrame(fields);
    // With no rows to show the strip counts for nothing: 44 + 0 + 14 = 58. A strip 30 high adds
    // itself and a gap of 5: 44 + 35 + 14 = 93.
    const double height = fields.height() + (h > 0 ? h + 5 : 0) + 14;
    auto container = appkit::View::make(makeRect(0, 0, 640, height));
    // The y axis runs upwards, so positions are taken down from the height: in a header 93 high
    // the text stands from 53 to 89, which leaves 4 above it.
    auto text = appkit::TextView::make(makeRect(30, height - 40, 600, 36));
    text->setString("From: Anna Berg <anna@example.org>\nSubject: Launch plans");
    text->setDrawsBackground(false);
    container->addSubview(text);
    strip->addViewsTo(container);
    // A strip without height stays where it is. For h = 30 in a header 93 high the origin is 93 -
    // 44 - 30 - 5 = 14, which is the bottom margin included in the height.
    if (h > 0) strip->view()->setFrameOrigin({25, height - fields.height() - h - 5});
    // The bar spans the whole height, so its frame can be set only once that height is known. It
    // is drawn even when the strip itself has no rows.
    strip->colorView()->setFrame(makeRect(0, 0, 16, height));
    auto picture = appkit::Image::make(container->frame().size);
    {
        // The inner braces end the drawing context before the picture is handed back. The white
        // fill comes first because the views are drawn over it.
        appkit::GraphicsContext context(*picture);
        context.fillRect(makeRect(0, 0, 640, height), appkit::Color::whiteColor());
        container->displayInContext(context);
    }
    return picture;
}

// Unlike the header, the composer's strip is a picture by itself: tiling at 640 wide answers the
// height, the frame takes it, and the view draws its own image.
std::shared_ptr<appkit::Image> composer(const ns::Dictionary& tags) {
    auto strip = CVComposerTagViewController::make(nullptr);
    strip->setTagDictionary(tags);
    const double h = strip->tileForWidth(640);
    strip->view()->setFrame(makeRect(0, 0, 640, h));
    return strip->view()->imageOfView();
}

}  // namespace

bool stripPictures(const std::string& dir, const WriteCaptioned& write) {
    // Two days (172800 seconds) after the moment of the run, so the dates drawn differ from one
    // day's run to the next.
    const ns::Date due{ns::Clock::now().seconds + 2 * 86400};
    auto event = std::make_shared<CVCalendarEvent>(
        ns::Dictionary{{"title", ns::Value("Launch review")}, {"startDate", ns::Value(ns::Date{due.seconds + 3600})}});
    auto todo = std::make_shared<CVCalendarTask>(
        ns::Dictionary{{"title", ns::Value("Send the slides")}, {"dueDate", ns::Value(due)}});
    // One calendar value serves both the tag dictionary and the strip's calendar row, so the two
    // show the same event and to-do.
    const ns::Value calendar(ns::Dictionary{{kCVICalEventsSubKey, ns::Value(ns::Array{CVCalendarItemValue(event)})},
                                            {kCVICalToDosSubKey, ns::Value(ns::Array{CVCalendarItemValue(todo)})}});
    const ns::Dictionary tags{{kCVProjectDataKey, ns::Value("Apollo")},
                              {kCVKeywordDataKey, strings({"Work", "Urgent"})},
                              {kCVPriorityDataKey, ns::Value(int64_t{4})},
                              {kCVTickleDateDataKey, ns::Value(due)},
                              {kCVNoteDataKey, ns::Value("Call Anna about the contract before Friday.")},
                              {kCVICalDataKey, calendar}};
    // The rows are written out by hand beside the tags, not derived from them. A changed project,
    // keyword, priority or note has to be changed in both places.
    CVStripRowData rows;
    rows.keywords = {{"Project", strings({"Apollo"})}, {"Keywords", strings({"Work", "Urgent"})}};
    rows.priority = {{"Priority", ns::Value(ns::Array{ns::Value(int64_t{4})})},
                     {"TickleDate", ns::Value(ns::Array{ns::Value(due)})}};
    rows.notes = {
        {"Notes", ns::Value(ns::Array{ns::Value(CVStripNoteText("Call Anna about the contract before Friday."))})}};
    rows.calendar = {{"Calendar", ns::Value(ns::Array{calendar})}};
    // Times 255 these parts are 255, 153 and 51, the first three numbers of the colour text in the
    // dictionaries below. Keep the two in step.
    const appkit::Color orange = appkit::Color::calibratedRGB(1.0, 0.6, 0.2);
    bool ok = write(header(tags, rows, orange), dir + "/header-strip.png",
                    "Header tag strip: project and keywords, priority and due date, an event and a to-do, the note; "
                    "colour bar at the left");
    CVStripRowData empty;
    // The write stands left of "&& ok", so a failed picture before it does not keep this one from
    // being drawn, while the failure still reaches the result.
    ok = write(header({{kCVColorDataKey, ns::Value("255 153 51 100")}}, empty, orange),
               dir + "/header-strip-colour-only.png", "A message with only a colour: no strip, the colour bar") &&
         ok;
    // A copy, so the colour and the composer's option are added for the draft alone and the
    // header's tags stay as they were.
    ns::Dictionary draft = tags;
    draft[kCVColorDataKey] = ns::Value("255 153 51 100");
    draft[kCVComposerOptionsDataKey] = ns::Value(true);
    ok = write(composer(draft), dir + "/composer-strip.png",
               "Composer tag strip: the draft's tags, its colour, the send-tags switch") &&
         ok;
    ok = write(composer({{kCVComposerOptionsDataKey, ns::Value(false)}}), dir + "/composer-strip-empty.png",
               "Composer tag strip without tags: click to add tags") &&
         ok;
    return ok;
}
