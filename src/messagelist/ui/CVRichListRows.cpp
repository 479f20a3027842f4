/*
 * Adds a tag row to the host's message list cells and keeps each cell's layout in step with it.
 * Two provider classes are installed over the main and the child cell; waking from the nib gives a
 * cell a hidden tag view and a tag-change observer, both kept as associated objects. Setting an
 * object value, or a change notice that lists the cell's message, refills the tag view, sizes it
 * from the message's tags and stores a height record. viewWillDraw compares that record with the
 * cell's current height to show or hide the row while the table animates, and drops it once they
 * agree.
 */
#include "src/messagelist/ui/CVRichListRows.h"

#include <algorithm>
#include <mutex>
#include <vector>

#include "platform/appkit/BezierPath.h"
#include "platform/appkit/FittedAttachmentCell.h"
#include "platform/appkit/TextAttachment.h"
#include "platform/appkit/GraphicsContext.h"
#include "platform/appkit/Image.h"
#include "platform/appkit/LayoutConstraint.h"
#include "platform/appkit/Text.h"
#include "platform/appkit/Window.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/foundation/RunLoop.h"
#include "platform/foundation/Thread.h"
#include "platform/mail/MFMessageThread.h"
#include "platform/mail/ui/MailTableView.h"
#include "platform/mail/ui/MessageListViews.h"
#include "platform/runtime/ClassBuilder.h"
#include "platform/runtime/Send.h"
#include "src/foundation/bridging/CVClassLookup.h"
#include "src/foundation/bridging/CVProviderInstallation.h"
#include "src/foundation/bridging/CVSwizzle.h"
#include "src/foundation/bridging/CVVersions.h"
#include "src/foundation/settings/CVColorUtilities.h"
#include "src/foundation/settings/CVDefaults.h"
#include "src/foundation/settings/CVLogger.h"
#include "src/foundation/settings/CVPluginBundle.h"
#include "src/messagelist/ui/CVListRows.h"
#include "src/messagelist/ui/CorvaneData+DisplayStrings.h"
#include "src/tagdata/CorvaneData+Calendar.h"
#include "src/tagdata/CorvaneData.h"
#include "src/database/CVDataLibrary.h"

using ObjectRef = std::shared_ptr<objc::Object>;
using mail::MessageList;
using mail::MessageRef;

namespace {

// A registered selector is unique for its name, so the same pointer comes back at each call and
// can serve as the key of an associated object.
const void* key(const char* name) { return objc::sel_registerName(name); }
const void* tagViewKey() { return key("pellmar.tagView"); }
const void* startKey() { return key("startHeight"); }
const void* nativeKey() { return key("nativeHeight"); }
const void* futureKey() { return key("futureHeight"); }
const void* snippetConstraintKey() { return key("snippetToSelfConstraint"); }
const void* observerKey() { return key("pellmar.tagChangeObserver"); }

bool isThread(const ObjectRef& object) { return std::dynamic_pointer_cast<mail::MFMessageThread>(object) != nullptr; }

CorvaneDataRef recordOf(const ObjectRef& message) {
    return message && objc::respondsToSelector(message, "corvaneData")
               ? objc::send<CorvaneDataRef>(message, "corvaneData")
               : nullptr;
}

bool hasListViewTagData(const ObjectRef& object) {
    return object && objc::respondsToSelector(object, "hasListViewTagData") &&
           objc::send<bool>(object, "hasListViewTagData");
}

bool hasCorvaneData(const ObjectRef& object) {
    return object && objc::respondsToSelector(object, "hasCorvaneData") && objc::send<bool>(object, "hasCorvaneData");
}

// The shown kinds' lines of one record, added to the two columns (left: keywords and project;
// right: due date and priority, counted only while the left is not full).
struct Columns {
    // Heights grow by one kCVTagLineHeight for each kind counted.
    double left = 0, right = 0;
    // These flags keep a kind from counting again when the members of a thread are added one after
    // another into the same Columns.
    bool keywords = false, project = false, due = false, priority = false;
    // Either column at two lines settles the height: neither side has more than two kinds, and
    // heightOfData takes the larger side.
    bool full() const { return left >= 2 * kCVTagLineHeight || right >= 2 * kCVTagLineHeight; }
};

// Adds the kinds of this record that are switched on and not counted yet. A record with keywords
// and a due date puts one line on each side, so the row is one line high; a project on the next
// member makes the left side two lines and ends the walk.
void addLines(Columns& c, const CorvaneData& record, const CVTagRowSettings& s) {
    auto keywords = record.keywords();
    if (s.keywords && !c.keywords && keywords && !keywords->empty()) c.keywords = true, c.left += kCVTagLineHeight;
    if (s.project && !c.project && record.project()) c.project = true, c.left += kCVTagLineHeight;
    // The right side can at most equal a left side of two lines, so the due date and the priority
    // need not be looked up.
    if (c.left >= 2 * kCVTagLineHeight) return;
    if (s.tickleDate && !c.due && CVearliestDueDate(record)) c.due = true, c.right += kCVTagLineHeight;
    if (c.left >= 2 * kCVTagLineHeight) return;
    if (s.priority && !c.priority && !record.importance().isNull()) c.priority = true, c.right += kCVTagLineHeight;
}

}  // namespace

// ---- The tag view ------------------------------------------------------------------------------

namespace {

// The lozenges' texts of one string, ", " between them.
std::string textOf(const appkit::AttributedString& text) {
    std::string out;
    for (const auto& run : text.runs()) {
        // A lozenge is a run whose attachment cell holds the words. A run without an attachment,
        // or with a cell of another class, falls back to its own text.
        auto* fitted = run.attachment
                           ? dynamic_cast<appkit::FittedAttachmentCell*>(run.attachment->attachmentCell().get())
                           : nullptr;
        const std::string part = fitted ? fitted->accessibilityText() : run.text;
        // Skipped before the separator is added, so an empty run leaves no stray comma.
        if (part.empty()) continue;
        if (!out.empty()) out += ", ";
        out += part;
    }
    return out;
}

}  // namespace

objc::Class CVRichListTagView::cls() {
    // The static is initialised once, even with several threads calling, so the class is
    // registered a single time.
    static objc::Class cls =
        objc::ClassBuilder("CVRichListTagView", appkit::View::cls())
            .instancesAre<CVRichListTagView>()
            // What the row reads out: each shown kind's lozenges, project first.
            .method("accessibilityValue",
                    [](CVRichListTagView* self) {
                        std::string out;
                        // There are no strings until an object with tag data has been set, and the
                        // row then reads out as empty text.
                        if (!self->drawStrings) return out;
                        const ns::Value listed = CVDefaults::sharedDefaults().defaultForKey("messageListAttributes");
                        for (const char* kind : {"Project", "Keywords", "TickleDate", "Priority"}) {
                            auto it = self->drawStrings->find(kind);
                            // The strings hold every kind the message has, also those switched
                            // off. Filtering at this point lets a changed setting take effect
                            // without rebuilding them. A setting that is not an array reads out
                            // nothing.
                            if (it == self->drawStrings->end() || !listed.isArray()) continue;
                            const auto& a = listed.asArray();
                            if (std::find(a.begin(), a.end(), ns::Value(kind)) == a.end()) continue;
                            const std::string text = textOf(it->second);
                            if (text.empty()) continue;
                            if (!out.empty()) out += "; ";
                            out += text;
                        }
                        return out;
                    })
            .registerClass();
    return cls;
}

std::shared_ptr<CVRichListTagView> CVRichListTagView::make(appkit::Rect frame) {
    auto view = objc::createInstance<CVRichListTagView>(cls());
    view->setFrame(frame);
    return view;
}

// Builds the plain and the highlighted strings together, so drawRect can switch between them when
// the selection changes. They are a snapshot: after a tag change the same object has to be set
// again, as the adjust functions do. The frame is left alone, so the caller sizes the view with
// heightOfData afterwards.
void CVRichListTagView::setRepresentedObject(const ObjectRef& object) {
    represented_ = object;
    if (hasListViewTagData(object)) {
        drawStrings = attributedStringsForMessage(object, false, 11.0);
        highlightedDrawStrings = attributedStringsForMessage(object, true, 11.0);
    } else {
        drawStrings.reset();
        highlightedDrawStrings.reset();
    }
    setNeedsDisplay();
}

// A kind the message lacks gets no entry in the map, and callers test for that with find. The
// settings are not consulted; drawRect and the accessibility value do so.
CVRichListTagView::Strings CVRichListTagView::attributedStringsForMessage(const ObjectRef& object, bool highlighted,
                                                                          double fontSize) {
    Strings out;
    // Without the message hooks an object answers none of the tag getters.
    if (!object || !objc::respondsToSelector(object, "corvaneKeywords")) return out;
    if (auto projects = objc::send<std::optional<std::vector<std::string>>>(object, "corvaneProjectArray"))
        out["Project"] = CorvaneDataDisplay::attributedStringForProjects(*projects, highlighted, fontSize);
    // The keyword string takes no highlighted flag, so both sets hold the same text for it.
    if (auto keywords = objc::send<std::vector<std::string>>(object, "corvaneKeywords"); !keywords.empty()) {
        // An object that does not answer the selector counts as not Gmail.
        const bool gmail =
            objc::respondsToSelector(object, "isGMailIMAPmessage") && objc::send<bool>(object, "isGMailIMAPmessage");
        out["Keywords"] = CorvaneDataDisplay::attributedStringForKeywords(keywords, gmail, fontSize);
    }
    if (const ns::Value importance = objc::send<ns::Value>(object, "corvaneImportance"); !importance.isNull())
        out["Priority"] =
            CorvaneDataDisplay::attributedStringForPriorities(ns::Array{importance}, highlighted, fontSize);
    if (auto due = objc::send<std::optional<ns::Date>>(object, "earliestDueDate"))
        out["TickleDate"] =
            CorvaneDataDisplay::attributedStringForTickleDates(ns::Array{ns::Value(*due)}, highlighted, fontSize);
    return out;
}

// The result is 0, one or two times kCVTagLineHeight. It is 0 when the rich list or all kinds are
// off, when no object is set, or when a single message has no record. It works from the records,
// not from the built strings, so it depends on the represented object being set first.
double CVRichListTagView::heightOfData() const {
    const CVTagRowSettings s = CVCurrentTagRowSettings();
    if (!s.rich || !s.any()) return 0;
    ObjectRef object = representedObject();
    // From this version on the represented object can be a proxy; the tag record is found through
    // the message it wraps.
    if (CV_OSVersion() >= 10)
        if (auto proxy = std::dynamic_pointer_cast<mail::MessageListObjectProxy>(object)) object = proxy->message;
    if (!object) return 0;
    Columns c;
    if (isThread(object)) {
        // Each kind counts once across the members; a full column ends the walk.
        for (const auto& member : objc::send<MessageList>(object, "cvOrderedMessages")) {
            // A member without a record adds nothing, and the walk goes on to the next one.
            if (auto record = recordOf(member)) addLines(c, *record, s);
            if (c.full()) break;
        }
    } else {
        auto record = recordOf(object);
        if (!record) return 0;
        addLines(c, *record, s);
    }
    // The columns lie side by side, so the taller one decides: keywords, a project and a priority
    // make two lines, not three.
    return std::max(c.left, c.right);
}

void CVRichListTagView::drawRect(const appkit::Rect&) {
    auto* context = appkit::GraphicsContext::current();
    if (!context) return;
    const ns::Value listed = CVDefaults::sharedDefaults().defaultForKey("messageListAttributes");
    auto shown = [&](const char* kind) {
        if (!listed.isArray()) return false;
        const auto& a = listed.asArray();
        return std::find(a.begin(), a.end(), ns::Value(kind)) != a.end();
    };
    // Painted before the strings are looked up, so the background appears even when there is no
    // tag to draw.
    if (backgroundColor) context->fillRect(bounds(), *backgroundColor);
    bool selected = false;
    if (auto cell = superview()) {
        const objc::Class c = objc::object_getClass(cell.get());
        // The second test keeps a child cell out of this branch even if its class derives from the
        // main cell's; a child cell is asked for isSelected instead.
        if (objc::class_isSubclassOf(c, mail::RichMessageCellView::cls()) &&
            !objc::class_isSubclassOf(c, mail::RichMessageChildCellView::cls()))
            selected = objc::send<bool>(cell, "isHighlighted");
        else if (objc::respondsToSelector(cell, "isSelected"))
            selected = objc::send<bool>(cell, "isSelected");
    }
    const auto& strings = selected ? highlightedDrawStrings : drawStrings;
    // Reached with no strings when the object has no tag data; nothing but the background is drawn
    // then.
    if (!strings) return;
    // Every string ends inside the bounds: the priority and due date end at the right edge (their
    // lozenges keep a blank end of their own), and the keywords, which start a point further in than
    // the project, stop a point sooner.
    const appkit::Rect b = bounds();
    // With bounds 300 wide the keywords get 297 points from x = 3 and the project 298 from x = 2,
    // so both end at 300.
    double keywordsWidth = b.size.width - 3, projectWidth = b.size.width - 2;
    // Gives null both for a kind the message lacks and for one that is switched off. The pointer
    // leads into the map held by the view, so that map must not change during the drawing.
    auto string = [&](const char* kind) -> const appkit::AttributedString* {
        auto it = strings->find(kind);
        return it != strings->end() && shown(kind) ? &it->second : nullptr;
    };
    if (auto priority = string("Priority")) {
        // The text is measured first because it is aligned to the right: a width of 40 in bounds
        // ending at 300 starts at x = 260.
        const double w = appkit::TextLayout(*priority).size().width;
        context->drawString(*priority, appkit::makeRect(b.maxX() - w, b.maxY() - 19, w, 19));
        projectWidth -= w + 10;
    }
    if (auto due = string("TickleDate")) {
        const double w = appkit::TextLayout(*due).size().width;
        context->drawString(*due, appkit::makeRect(b.maxX() - w, 2, w, 19));
        keywordsWidth -= w + 10;
    }
    if (auto keywords = string("Keywords"))
        context->drawString(*keywords, appkit::makeRect(3, b.maxY() - 18, keywordsWidth, 20));
    if (auto project = string("Project")) context->drawString(*project, appkit::makeRect(2, 2, projectWidth, 19));
}

// ---- The label button --------------------------------------------------------------------------

objc::Class CVRichListTagLabelButton::cls() {
    static objc::Class cls = objc::ClassBuilder("CVRichListTagLabelButton", appkit::View::cls())
                                 .instancesAre<CVRichListTagLabelButton>()
                                 .registerClass();
    return cls;
}

std::shared_ptr<CVRichListTagLabelButton> CVRichListTagLabelButton::make(const std::string& identifier) {
    auto button = objc::createInstance<CVRichListTagLabelButton>(cls());
    // The size is the same for each button made through this function, which the shared path in
    // drawRect relies on.
    button->setFrame(appkit::makeRect(1, 1.5, 20, 14));
    button->setIdentifier(identifier);
    return button;
}

void CVRichListTagLabelButton::setIdentifier(const std::string& identifier) {
    identifier_ = identifier;
    std::string upper = identifier;
    // The parameter is unsigned char because toupper is undefined for negative values other than
    // EOF, which a plain char above 127 can become. "Priority" turns into the key
    // "PRIORITY_LISTVIEW_LABEL".
    std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });
    // Looked up when the identifier is set, so drawing works from a ready label.
    label_ = CVPluginLocalizedString(upper + "_LISTVIEW_LABEL", "CorvaneStrings");
}

void CVRichListTagLabelButton::drawRect(const appkit::Rect&) {
    auto* context = appkit::GraphicsContext::current();
    if (!context) return;
    // One path, from the first button drawn, serves every button.
    static const appkit::BezierPath path = appkit::BezierPath::roundedRect(bounds(), 4, 4);
    context->fill(path, ns::Color::deviceRGB(0.72, 0.76, 0.81, 1));
    appkit::TextAttributes a;
    a.font = appkit::Font::boldSystemFontOfSize(11);
    a.foregroundColor = ns::Color::deviceWhite(1.0, 1.0);
    const appkit::AttributedString text(label_, a);
    const appkit::Size size = appkit::TextLayout(text).size();
    // Half the measured size is taken from the middle to centre the label: a text 12 wide in a
    // button 20 wide starts at x = 4.
    context->drawString(text, appkit::Point{bounds().midX() - size.width / 2, bounds().midY() - size.height / 2 - 0.5});
}

// ---- Height record -----------------------------------------------------------------------------

std::optional<CVHeightRecord> CVHeightRecordOf(const objc::Object* cell) {
    // The future height decides whether there is a record. drawMainCell stores a native height by
    // itself, and that alone must not look like a pending change of height.
    auto future = objc::associatedValue<double>(cell, futureKey());
    if (!future) return std::nullopt;
    return CVHeightRecord{.start = objc::associatedValue<double>(cell, startKey()).value_or(0),
                          .native = objc::associatedValue<double>(cell, nativeKey()).value_or(0),
                          .future = *future};
}

void CVSetHeightRecord(objc::Object* cell, const CVHeightRecord& record) {
    objc::objc_setAssociatedObject(cell, nativeKey(), record.native);
    objc::objc_setAssociatedObject(cell, startKey(), record.start);
    objc::objc_setAssociatedObject(cell, futureKey(), record.future);
}

namespace {

void clearHeightRecord(objc::Object* cell) {
    // An empty value takes the association away, so CVHeightRecordOf finds no future height and
    // reports no record.
    for (const void* k : {startKey(), nativeKey(), futureKey()}) objc::objc_setAssociatedObject(cell, k, std::any());
}

// ---- Both cells --------------------------------------------------------------------------------

std::shared_ptr<CVRichListTagView> tagViewOf(objc::Object* cell) {
    // Null before awake has stored the view and after dealloc has cleared it, so callers must
    // check.
    return objc::associatedValue<std::shared_ptr<CVRichListTagView>>(cell, tagViewKey()).value_or(nullptr);
}

bool isChildCell(objc::Object* cell) {
    return objc::class_isSubclassOf(objc::object_getClass(cell), mail::RichMessageChildCellView::cls());
}

// The message a main cell shows ("_message" of its object value); a child cell's message.
ObjectRef messageObjectOf(objc::Object* cell) {
    if (isChildCell(cell)) return objc::send<MessageRef>(cell, "message");
    auto value = objc::send<ObjectRef>(cell, "objectValue");
    // A value that does not answer "_message" is taken to be the message itself, and a null value
    // comes back as null.
    return value && objc::respondsToSelector(value, "_message") ? objc::send<ObjectRef>(value, "_message") : value;
}

// The table manager of the window the cell is in (through the window's controller, the viewer).
ObjectRef tableManagerOf(appkit::View& cell) {
    auto window = cell.window();
    objc::Object* viewer = window ? window->windowController() : nullptr;
    // Null for a cell outside a window or in a window whose controller has no table manager.
    // writeHeightRecord then leaves the earlier record as it is.
    if (!viewer || !objc::respondsToSelector(viewer, "tableManager")) return nullptr;
    return objc::send<ObjectRef>(viewer, "tableManager");
}

void writeHeightRecord(objc::Object* self) {
    auto* cell = dynamic_cast<appkit::View*>(self);
    if (!cell) return;
    auto manager = tableManagerOf(*cell);
    if (!manager) return;
    // The tag view must already hold the new message here, since heightOfData reads the
    // represented object; the adjust functions set it before they call this.
    auto tagView = tagViewOf(self);
    const double tag = tagView ? tagView->heightOfData() : 0;
    double native = 0;
    if (isChildCell(self)) {
        // A child row is measured by its class with one snippet line, without asking the table.
        native = objc::send<double>(objc::object_getClass(self), "heightWithNumberOfSnippetLines:", int64_t{1});
    } else {
        // The row the table shows the cell in: the same row a search of the list for the cell's
        // message finds, without walking a long list.
        auto table = objc::send<mail::MailTableViewRef>(manager, "tableView");
        const int64_t row = table ? table->rowForView(cell) : -1;
        // This height must be the one without tags, because the tag height is added to it below. A
        // cell that is in no row keeps a native height of 0.
        if (row >= 0) native = objc::send<double>(manager, "CVtableView:heightOfRow:", table, row);
    }
    // The margin is added only together with a tag row: native 60 without tags gives future 60,
    // while a tag height of 20 gives 80 plus kCVTagRowMargin. A future equal to native therefore
    // means that the row is to have no tags, which viewWillDraw uses.
    CVSetHeightRecord(self, {.start = cell->frame().size.height,
                             .native = native,
                             .future = tag > 0 ? native + tag + kCVTagRowMargin : native});
}

// The snippet keeps clear of the tag row by the constant of its constraint to the cell.
void adjustSnippetToSelfConstraint(objc::Object* self, double constant) {
    auto* cell = dynamic_cast<appkit::View*>(self);
    if (!cell) return;
    auto constraint = objc::associatedValue<std::shared_ptr<appkit::LayoutConstraint>>(self, snippetConstraintKey())
                          .value_or(nullptr);
    // The search runs until a constraint is found; it is then kept on the cell, so later calls go
    // straight to it.
    if (!constraint) {
        auto snippet = objc::send<std::shared_ptr<mail::MessageListTextField>>(self, "snippetView");
        for (const auto& c : cell->constraints())
            if (snippet && c->firstItem() == snippet && c->secondItem().get() == cell) constraint = c;
        // Without a constraint between the snippet and the cell there is nothing to move, and
        // nothing is stored, so the next call searches again.
        if (!constraint) return;
        objc::objc_setAssociatedObject(self, snippetConstraintKey(), constraint);
    }
    // viewWillDraw calls this while drawing. Leaving when the constant is already right spares a
    // layout pass and keeps a draw from asking for another one.
    if (constraint->constant() == constant) return;
    objc::send(self, "setNeedsUpdateConstraints:", true);
    objc::send(self, "setNeedsLayout:", true);
    constraint->setConstant(constant);
    // The new constant is applied at once, so frames read after this call already reflect it.
    objc::send(self, "updateConstraintsForSubtreeIfNeeded");
    objc::send(self, "layoutSubtreeIfNeeded");
}

// The child cell's bottom follows the snippet, and the tag row below it.
void adjustConstraints(objc::Object* self, double) {
    auto* cell = dynamic_cast<appkit::View*>(self);
    auto tagView = tagViewOf(self);
    if (!cell) return;
    // The number passed in is not used. The height comes from the tag view's frame, so that frame
    // has to be set before this is called, as adjustChildCell does.
    const double tag = tagView ? tagView->frame().size.height : 0;
    auto snippet = objc::send<std::shared_ptr<mail::MessageListTextField>>(self, "snippetView");
    auto sender = objc::send<std::shared_ptr<mail::MessageListTextField>>(self, "senderView");
    using A = appkit::LayoutAttribute;
    // In this layout the cell's bottom hangs on the bottom of the sender, so the constant has to
    // cover the snippet's offset as well as the tags.
    if (CV_OSVersion() >= 12) {
        std::shared_ptr<appkit::LayoutConstraint> snippetTop, bottom;
        for (const auto& c : cell->constraints()) {
            if (c->firstItem() == snippet && c->firstAttribute() == A::Top && c->secondItem().get() == cell &&
                c->secondAttribute() == A::Top)
                snippetTop = c;
            if (c->firstItem().get() == cell && c->firstAttribute() == A::Bottom && c->secondItem() == sender &&
                c->secondAttribute() == A::Bottom)
                bottom = c;
        }
        // Both constraints are needed for the sum; if either is absent the layout stays as it was.
        if (!snippetTop || !bottom) return;
        // A snippet top of 18 and a tag row of 20 give 18 + 1 + 20 = 39; without tags it is 19.
        bottom->setConstant(snippetTop->constant() + 1 + (tag > 0 ? tag : 0));
    } else {
        // Here the constraints tied to the sender's bottom carry the gap themselves: 4 points, or
        // 24 with a tag row of 20.
        for (const auto& c : cell->constraints())
            if (c->secondItem() == sender && c->secondAttribute() == A::Bottom) c->setConstant(tag > 0 ? tag + 4 : 4);
    }
    objc::send(self, "setNeedsLayout:", true);
}

// "📔 " and the note, slanted: the italic face of the font, or an obliqueness of 0.16 without one.
appkit::AttributedString slantedNote(const std::string& note, const appkit::AttributedString& was) {
    // The first run lends its font and colour, so the note looks like the subject it replaces. An
    // empty subject has no run and gets default attributes with the system font at 12 points.
    const appkit::TextRun* first = was.runAtIndex(0);
    appkit::TextAttributes a = first ? first->attributes : appkit::TextAttributes{};
    const appkit::Font font = a.font.value_or(appkit::Font::systemFontOfSize(12));
    const appkit::Font italic = appkit::Font::convertToItalic(font);
    if (italic == font)
        a.obliqueness = 0.16;
    else
        a.font = italic;
    // The note is an argument only: whatever it holds shows as typed.
    return appkit::AttributedString("\xF0\x9F\x93\x94 " + note, a);
}

// Gives the width the contact photo takes from the row: 0 with photos off, 33 for no snippet
// lines, 45 for one, and 56 for more lines or when the setting is not a number.
double photoWidth() {
    CVDefaults& d = CVDefaults::sharedDefaults();
    if (!d.mailDefaultForKey("EnableContactPhotos").boolValue()) return 0;
    const ns::Value lines = d.mailDefaultForKey("NumberOfSnippetLines");
    if (lines.isNumber() && lines.integerValue() == 0) return 33;
    if (lines.isNumber() && lines.integerValue() == 1) return 45;
    return 56;
}

// Fits a main cell to the message it shows now. It has to run after the host has set the object
// value, since it reads the message from there and overrides the subject the host put in. The
// height record comes last because it measures the tag view prepared here.
void adjustMainCell(objc::Object* self) {
    auto* cell = dynamic_cast<mail::RichMessageCellView*>(self);
    if (!cell || !CVCurrentTagRowSettings().rich) return;
    ObjectRef message = messageObjectOf(self);
    if (!message) return;
    CVForgetTagRowSettings();  // the any-shown flag is read afresh
    const CVTagRowSettings s = CVCurrentTagRowSettings();
    // 17 is also the width of the colour strip that drawMainCell paints, so the tags start to the
    // right of it. With one snippet line and photos on, the inset is 17 + 45 = 62; a cell 300 wide
    // then has 300 - 62 - 10 = 228 points left.
    double inset = 17 + photoWidth();
    const double available = cell->bounds().size.width - inset - 10;
    auto subject = cell->subjectView;
    auto snippet = cell->snippetView;
    // Null when the object is not a single message; the steps for the id, the type and the notes
    // are then skipped.
    auto message1 = std::dynamic_pointer_cast<mail::MCMessage>(message);
    if (CVDefaults::sharedDefaults().boolForKey("showMessageIDsInSubject") && message1 && subject) {
        // The id and the subject are arguments only.
        objc::send(subject, "setStringValue:",
                   "[" + objc::send<std::string>(message1, "messageID") + "] " + message1->subject());
    }
    // The version is tested first, so isChildOfThread is sent only on the older versions.
    if (CV_OSVersion() < 10 && objc::send<bool>(self, "isChildOfThread")) {
        inset = 27;
        if (snippet) snippet->setHidden(true);
        if (subject) subject->setHidden(true);
    } else {
        // Shown again explicitly because a table reuses its cells, and an earlier message may have
        // left this one hidden.
        if (snippet) snippet->setHidden(false);
        if (message1 && objc::respondsToSelector(message1, "type") && objc::send<int64_t>(message1, "type") == 2) {
            if (subject) subject->setHidden(true);
            // The snippet moves into the room of the hidden subject: with the subject at y = 40
            // and a snippet 30 high, it goes to 40 - 30 + 15 = 25.
            if (snippet && subject)
                snippet->setFrameOrigin(
                    {snippet->frame().origin.x, subject->frame().origin.y - snippet->frame().size.height + 15});
        } else if (subject) {
            subject->setHidden(false);
        }
    }
    auto tagView = tagViewOf(self);
    auto disclosure = cell->disclosure;
    if (tagView) {
        // Comes before the sizing on the next step, as heightOfData works on the represented
        // object.
        tagView->setRepresentedObject(message);
        tagView->setFrameSize({tagView->frame().size.width, tagView->heightOfData()});
        // Moves the disclosure only when it would come too near the tags: with the tag view ending
        // at 22, a y of 10 becomes 25, while a y of 40 stays.
        if (disclosure)
            disclosure->setFrameOrigin(
                {disclosure->frame().origin.x, std::max(disclosure->frame().origin.y, tagView->frame().maxY() + 3)});
    }
    // A conversation's tag row lines up under the row's text as a single message's does; left where
    // the cell put it, it would start at the cell's left edge, under the colour strip.
    if (s.any() && tagView && (message1 || isThread(message))) {
        // With the inset of 62 and 228 points available, the view runs from x = 65 to 293. The
        // lower limit of 0 keeps a very narrow cell from giving a negative width.
        tagView->setFrame(appkit::makeRect(inset + 3, 2, std::max(available, 0.0), tagView->frame().size.height));
        if (disclosure) {
            // The disclosure is first kept 10 points clear of the tags.
            double y = std::max(disclosure->frame().origin.y, tagView->frame().maxY() + 10);
            // The limit set by the date comes second and so wins when there is not room for both:
            // a date at y = 50 and a disclosure 12 high give at most 36.
            if (cell->dateView) y = std::min(y, cell->dateView->frame().origin.y - disclosure->frame().size.height - 2);
            disclosure->setFrameOrigin({disclosure->frame().origin.x, y});
        }
        tagView->setFrameSize({tagView->frame().size.width, tagView->heightOfData()});
    }
    if (message1) {
        auto notes = objc::respondsToSelector(message1, "corvaneNotes")
                         ? objc::send<std::optional<std::string>>(message1, "corvaneNotes")
                         : std::nullopt;
        // The note takes the subject's place only if it is not empty and the message asks for it.
        // The old value is read for its attributes before it is replaced, and the redraw is
        // requested by hand since the field is assigned directly.
        if (notes && !notes->empty() && objc::send<bool>(message1, "corvaneNotesAsSubject") && subject)
            subject->value = slantedNote(*notes, subject->value), subject->setNeedsDisplay();
    }
    // This step only shows the view. Hiding it is left to the object value setter, which does so
    // beforehand, and to viewWillDraw.
    if (tagView && hasListViewTagData(message)) tagView->setHidden(false);
    writeHeightRecord(self);
}

void adjustChildCell(objc::Object* self) {
    auto* cell = dynamic_cast<appkit::View*>(self);
    if (!cell || !CVCurrentTagRowSettings().rich) return;
    MessageRef message = objc::send<MessageRef>(self, "message");
    if (!message) return;
    if (auto tagView = tagViewOf(self)) {
        tagView->setRepresentedObject(message);
        // In a cell 300 wide the view takes 300 - 38 - 10 = 252 points and ends at x = 290. The
        // height is measured after the message is set, since it depends on it.
        tagView->setFrame(appkit::makeRect(38, 2, cell->bounds().size.width - 38 - 10, tagView->heightOfData()));
        if (hasListViewTagData(message)) tagView->setHidden(false);
    }
    writeHeightRecord(self);
    // Follows the framing of the tag view, because the constraints are computed from that frame's
    // height.
    adjustConstraints(self, 0);
}

void adjustForCorvaneItems(objc::Object* self) {
    if (isChildCell(self))
        adjustChildCell(self);
    else
        adjustMainCell(self);
}

// The cell follows its row's height as the table animates it.
void viewWillDraw(objc::Object* self) {
    auto* cell = dynamic_cast<appkit::View*>(self);
    auto tagView = tagViewOf(self);
    if (!cell || !tagView) return;
    const bool child = isChildCell(self);
    // Heights are compared as floats, so the tiny rounding differences that doubles can carry do
    // not keep a finished animation from matching its target.
    const float current = static_cast<float>(cell->bounds().size.height);
    auto record = CVHeightRecordOf(self);
    auto shownMessage = [&]() -> ObjectRef {
        if (!child) return messageObjectOf(self);
        auto value = objc::send<ObjectRef>(self, "objectValue");
        // The value of a child cell can be a proxy, and the tags belong to the message inside it.
        // With no value set, the cell's own message is used.
        if (auto proxy = std::dynamic_pointer_cast<mail::MessageListObjectProxy>(value)) return proxy->message;
        return value ? value : ObjectRef(objc::send<MessageRef>(self, "message"));
    };
    // The constant matters to a main cell only; a child cell takes its spacing from the tag view's
    // frame.
    auto snippetTo = [&](double constant) {
        if (child)
            adjustConstraints(self, 0);
        else
            adjustSnippetToSelfConstraint(self, constant);
    };
    // With no change of height pending, visibility simply follows the message's tag data and the
    // constraints stay as they are.
    if (!record) {
        tagView->setHidden(
            !hasListViewTagData(child ? ObjectRef(objc::send<MessageRef>(self, "message")) : messageObjectOf(self)));
        return;
    }
    const float future = static_cast<float>(record->future), native = static_cast<float>(record->native),
                start = static_cast<float>(record->start);
    if (future > current) {
        // Growing: a row that had no tag row shows none until it has arrived.
        if (start == native) tagView->setHidden(true);
    } else if (current > future) {
        // Shrinking back: the tag row goes at once.
        if (future == native) {
            tagView->setHidden(true);
            snippetTo(0);
        }
    } else {
        if (hasListViewTagData(shownMessage())) {
            tagView->setHidden(false);
            // The constant is negative to hold the snippet off by the height of the tags: a tag
            // height of 20 gives -20.
            snippetTo(-tagView->heightOfData());
        } else {
            tagView->setHidden(true);
            snippetTo(0);
        }
        // The target height is reached, so the record goes and later draws take the short path
        // above.
        clearHeightRecord(self);
    }
}

void richListRowsTagsDidChange(objc::Object* self, ns::Notification note) {
    if (!ns::Thread::isMainThread()) {
        // Handed to the main thread without waiting: no thread waits on another.
        if (!CVCurrentTagRowSettings().rich) return;
        ns::performOnMainThread(
            [cell = self->shared_from_this(), note] { richListRowsTagsDidChange(cell.get(), note); }, false);
        return;
    }
    auto listed = note.userInfo.find(kCVMessagesUserInfoKey);
    // A notice without an array of messages is ignored.
    if (listed == note.userInfo.end() || !listed->second.isArray()) return;
    ObjectRef shown = messageObjectOf(self);
    if (!shown) return;
    std::vector<const objc::Object*> changed;
    for (const auto& value : listed->second.asArray())
        if (auto m = mail::messageFromRef(value.asObject<void>())) changed.push_back(m.get());
    // Messages are matched by identity: an equal message held in another object does not count as
    // changed.
    auto has = [&](const objc::Object* m) { return std::find(changed.begin(), changed.end(), m) != changed.end(); };
    bool mine = false;
    if (isThread(shown)) {
        // One changed member is enough to refresh a conversation's row, since its tag row is built
        // from all of them.
        for (const auto& member : objc::send<MessageList>(shown, "cvOrderedMessages"))
            if (has(member.get())) {
                mine = true;
                break;
            }
    } else {
        mine = has(shown.get());
    }
    if (!mine) return;
    CVLog("logTagsDidChangeNotification", "ObjectMessage message changed");
    adjustForCorvaneItems(self);
    objc::send(self, "setNeedsLayout:", true);
}

void awake(objc::Object* self, const char* hostSelector) {
    // The host's own awakening runs first, and the tag view is then added to the finished cell. It
    // starts hidden because no message is set yet.
    objc::send(self, hostSelector);
    auto* cell = dynamic_cast<appkit::View*>(self);
    if (!cell) return;
    auto tagView = CVRichListTagView::make(cell->bounds());
    tagView->setHidden(true);
    cell->addSubview(tagView);
    objc::objc_setAssociatedObject(self, tagViewKey(), tagView);
    // The observer token is stored on the cell itself, so a strong reference in the block would
    // keep the cell alive through its own observer and dealloc would not be reached.
    std::weak_ptr<objc::Object> weak = self->weak_from_this();
    auto token = ns::NotificationCenter::defaultCenter().addObserver(
        kCVTagsDidChangeForMessagesNotification, [weak](const ns::Notification& note) {
            if (auto cell = weak.lock()) objc::send(cell, "tagsDidChangeForMessages:", note);
        });
    objc::objc_setAssociatedObject(self, observerKey(), token);
}

void dealloc(objc::Object* self, const char* hostSelector) {
    if (auto tagView = tagViewOf(self)) tagView->removeFromSuperview();
    objc::objc_setAssociatedObject(self, tagViewKey(), std::any());
    if (auto token = objc::associatedValue<ns::ObserverToken>(self, observerKey()))
        ns::NotificationCenter::defaultCenter().removeObserver(*token);
    objc::objc_setAssociatedObject(self, observerKey(), std::any());
    // Has to be last: the view and the token are read from the cell, which is gone once the host's
    // dealloc has run.
    objc::send(self, hostSelector);
}

void didMoveToWindow(objc::Object* self, const char* hostSelector) {
    objc::send(self, hostSelector);
    // A cell filled before it was in a window could not find the table manager, so its height
    // record can first be written here. When the cell leaves its window this does nothing.
    writeHeightRecord(self);
    objc::send(self, "setNeedsLayout:", true);
}

// A row's cell is as high as its row, whatever size it is asked to take.
void setFrameSize(objc::Object* self, appkit::Size size, const char* hostSelector) {
    // The width passes through as asked. Without a superview the height does too.
    if (auto* cell = dynamic_cast<appkit::View*>(self))
        if (auto super = cell->superview()) size.height = super->frame().size.height;
    objc::send(self, hostSelector, size);
}

ObjectRef messageOfValue(const ObjectRef& value) {
    return value && objc::respondsToSelector(value, "_message") ? objc::send<ObjectRef>(value, "_message") : value;
}

void setMainObjectValue(objc::Object* self, ObjectRef value) {
    // Read before the host's setter runs, because that replaces the old value.
    const ObjectRef before = messageOfValue(objc::send<ObjectRef>(self, "objectValue"));
    const ObjectRef after = messageOfValue(value);
    auto tagView = tagViewOf(self);
    // Hidden at once, so the tags of the old message do not show beside the new one.
    if (tagView) tagView->setHidden(true);
    // The short way needs both messages to be without tags. If only the old one had tags, the room
    // kept for them still has to be given back and the height record renewed.
    if (!hasCorvaneData(before) && !hasCorvaneData(after)) {
        if (tagView) tagView->setRepresentedObject(after);
        objc::send(self, "CVsetObjectValue:", value);
        return;
    }
    // The snippet goes back to its place without tags before the host lays out the new value;
    // viewWillDraw makes room again once the row has its height.
    adjustSnippetToSelfConstraint(self, 0);
    objc::send(self, "CVsetObjectValue:", value);
    adjustMainCell(self);
}

// The tag colour: a strip along the left edge and, unless the row is selected, a pale shade over
// the rest of it.
void drawMainCell(objc::Object* self, appkit::Rect dirty) {
    auto* cell = dynamic_cast<mail::RichMessageCellView*>(self);
    const bool colouring = CVDefaults::sharedDefaults().boolForKey("colorMessageUsingTagData");
    // Done before the host draws. Only a mark at exactly x = 1 is moved, so one that already sits
    // at 0 or elsewhere is left alone.
    if (cell && colouring && cell->unreadView && cell->unreadView->frame().origin.x == 1.0)
        cell->unreadView->setFrameOrigin({0, cell->unreadView->frame().origin.y});
    // The host draws first and the colour goes over it; the other way round, the host's background
    // could cover the colour. It also runs when the cell is of another class.
    objc::send(self, "CVdrawRect:", dirty);
    if (!cell) return;
    auto* context = appkit::GraphicsContext::current();
    const ObjectRef message = messageObjectOf(self);
    if (colouring && context && message && objc::respondsToSelector(message, "colorBasedOnTagData")) {
        if (auto colour = objc::send<std::optional<ns::Color>>(message, "colorBasedOnTagData")) {
            // The host's read VIP mark would vanish on the tag colour: show its unread form.
            if (const auto mark = cell->unreadView ? cell->unreadView->image() : nullptr;
                mark && (mark->name() == "VIP-read" || mark->name() == "VIP-read-selected"))
                if (auto unread = appkit::Image::imageNamed("VIP-unread-selected")) cell->unreadView->setImage(unread);
            context->saveGState();
            const appkit::Rect b = cell->bounds();
            // In a cell of 300 by 60 the strip covers x from 0 to 17 and the pale shade the rest
            // to 300. Both start at y = 1 and are 59 high, which leaves a line of one point
            // uncoloured.
            context->fillRect(appkit::makeRect(b.minX(), b.minY() + 1, 17, b.size.height - 1), *colour);
            if (!cell->highlighted)
                context->fillRect(appkit::makeRect(b.minX() + 17, b.minY() + 1, b.size.width - 17, b.size.height - 1),
                                  paleShade(*colour));
            context->restoreGState();
        }
    }
    // Replaces only the native height by the one just drawn, leaving start and future alone.
    // Without a future height this still counts as no record.
    objc::objc_setAssociatedObject(self, nativeKey(), cell->bounds().size.height);
}

auto viewAccessor(const char* hostSelector) {
    // The lambda keeps the pointer and not the characters, so the name must live as long as the
    // registered method; the callers pass string literals.
    return [hostSelector](objc::Object* self) {
        return objc::send<std::shared_ptr<mail::MessageListTextField>>(self, hostSelector);
    };
}

objc::Class mainCellProvider() {
    // Each method whose name starts with a capital CV is also listed in one of the protocols
    // below, with -CVsetFrameSize: in one of its own. The other methods have no entry there, so a
    // new replacement needs both parts to match its neighbours.
    static objc::Class cls =
        objc::ClassBuilder("RichMessageCellView_CV", CVSwizzle::cls())
            .method("CVawakeFromNib", [](objc::Object* self) { awake(self, "CVawakeFromNib"); })
            .method("CVdealloc", [](objc::Object* self) { dealloc(self, "CVdealloc"); })
            .method("CVsetObjectValue:", &setMainObjectValue)
            .method("CVdrawRect:", &drawMainCell)
            .method("CVviewDidMoveToWindow", [](objc::Object* self) { didMoveToWindow(self, "CVviewDidMoveToWindow"); })
            .method("CVsetFrameSize:",
                    [](objc::Object* self, appkit::Size size) { setFrameSize(self, size, "CVsetFrameSize:"); })
            .method("corvaneView", [](objc::Object* self) { return tagViewOf(self); })
            .method("setCorvaneView:",
                    [](objc::Object* self, std::shared_ptr<CVRichListTagView> view) {
                        // Only the association changes; putting the view into the cell is up to
                        // the caller, as awake does for its own.
                        objc::objc_setAssociatedObject(self, tagViewKey(), view);
                    })
            .method("adjustForCorvaneItems", [](objc::Object* self) { adjustMainCell(self); })
            .method("adjustSnippetToSelfConstraint:", &adjustSnippetToSelfConstraint)
            .method("tagsDidChangeForMessages:", &richListRowsTagsDidChange)
            .method("viewWillDraw", &viewWillDraw)
            .method("cvSnippetView", viewAccessor("snippetView"))
            .method("cvSenderView", viewAccessor("senderView"))
            .method("cvSubjectView", viewAccessor("subjectView"))
            .method("cvDateView", viewAccessor("_dateView"))
            .method("cvMessageObject", [](objc::Object* self) { return messageObjectOf(self); })
            .protocol("RichMessageCellView_CV",
                      {"-CVawakeFromNib", "-CVdealloc", "-CVsetObjectValue:", "-CVdrawRect:", "-CVviewDidMoveToWindow"})
            .protocol("RichMessageCellView_CV_10_12_MIN", {"-CVsetFrameSize:"})
            .registerClass();
    return cls;
}

objc::Class childCellProvider() {
    static objc::Class cls =
        objc::ClassBuilder("RichMessageChildCellView_CV", CVSwizzle::cls())
            .method("CVawakeFromNib", [](objc::Object* self) { awake(self, "CVawakeFromNib"); })
            .method("CVdealloc", [](objc::Object* self) { dealloc(self, "CVdealloc"); })
            .method("CVsetObjectValue:",
                    [](objc::Object* self, ObjectRef value) {
                        // The order matters: the old tags are hidden, the host takes the new
                        // value, and only then can adjustChildCell read the new message from the
                        // cell.
                        if (auto tagView = tagViewOf(self)) tagView->setHidden(true);
                        objc::send(self, "CVsetObjectValue:", value);
                        adjustChildCell(self);
                    })
            .method("CVviewDidMoveToWindow", [](objc::Object* self) { didMoveToWindow(self, "CVviewDidMoveToWindow"); })
            .method("CVsetFrameSize:",
                    [](objc::Object* self, appkit::Size size) { setFrameSize(self, size, "CVsetFrameSize:"); })
            .method("corvaneView", [](objc::Object* self) { return tagViewOf(self); })
            .method("setCorvaneView:",
                    [](objc::Object* self, std::shared_ptr<CVRichListTagView> view) {
                        objc::objc_setAssociatedObject(self, tagViewKey(), view);
                    })
            .method("adjustForCorvaneItems", [](objc::Object* self) { adjustChildCell(self); })
            .method("adjustConstraints:", &adjustConstraints)
            .method("tagsDidChangeForMessages:", &richListRowsTagsDidChange)
            .method("viewWillDraw", &viewWillDraw)
            .protocol("RichMessageChildCellView_CV_10_10_MIN",
                      {"-CVawakeFromNib", "-CVdealloc", "-CVsetObjectValue:", "-CVviewDidMoveToWindow"})
            .protocol("RichMessageChildCellView_CV_10_12_MIN", {"-CVsetFrameSize:"})
            .registerClass();
    return cls;
}

// Guards the list below, so that installing and uninstalling from different threads cannot
// overlap.
std::mutex gRichListRowsLock;
std::vector<CVProviderInstallation> gRichListRowsInstalled;

}  // namespace

void CVInstallRichListHooks() {
    std::lock_guard guard(gRichListRowsLock);
    // A second call does nothing while at least one class is hooked, so no cell class gets its
    // methods exchanged twice.
    if (!gRichListRowsInstalled.empty()) return;
    // The results are dropped: the two calls are there so that the host classes exist before they
    // are looked up by name below.
    mail::RichMessageCellView::cls();
    mail::RichMessageChildCellView::cls();
    for (auto [provider, name] : {std::pair{mainCellProvider(), "RichMessageCellView"},
                                  std::pair{childCellProvider(), "RichMessageChildCellView"}}) {
        CVProviderInstallation installation;
        // Only an installation that succeeded is kept, so uninstalling touches nothing else. If
        // both fail the list stays empty and a later call tries again.
        if (installation.install(provider, CVclassFromName(name)))
            gRichListRowsInstalled.push_back(std::move(installation));
    }
}

void CVUninstallRichListHooks() {
    std::lock_guard guard(gRichListRowsLock);
    // Taken out in the reverse order of installing. The list is emptied afterwards, which is what
    // lets the hooks be installed again.
    for (auto it = gRichListRowsInstalled.rbegin(); it != gRichListRowsInstalled.rend(); ++it) it->uninstall();
    gRichListRowsInstalled.clear();
}
