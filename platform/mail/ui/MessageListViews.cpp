#include "platform/mail/ui/MessageListViews.h"

#include <algorithm>
#include <cmath>

#include "platform/appkit/Button.h"
#include "platform/appkit/FittedAttachmentCell.h"
#include "platform/appkit/GraphicsContext.h"
#include "platform/appkit/LayoutConstraint.h"
#include "platform/appkit/Text.h"
#include "platform/foundation/ProcessInfo.h"
#include "platform/appkit/BezierPath.h"
#include "platform/mail/MFMessageThread.h"
#include "platform/mail/ui/MailTableView.h"
#include "platform/runtime/Send.h"

namespace mail {

namespace {

using ObjectRef = std::shared_ptr<objc::Object>;
using appkit::LayoutAttribute;

constexpr double kTop = 4, kSenderHeight = 17, kSubjectHeight = 16, kSnippetLine = 15, kBottom = 4;

appkit::TextAttributes textAttributes(double size, bool bold = false) {
    appkit::TextAttributes a;
    a.font = bold ? appkit::Font::boldSystemFontOfSize(size) : appkit::Font::systemFontOfSize(size);
    a.foregroundColor = appkit::Color::blackColor();
    appkit::ParagraphStyle truncating;
    truncating.lineBreakMode = appkit::LineBreakMode::TruncatingTail;
    a.paragraphStyle = truncating;
    return a;
}

ns::Value hostDefault(const std::string& key) {
    const ns::Dictionary host = ns::UserDefaults::standardDictionaryRepresentation();
    auto found = host.find(key);
    return found != host.end() ? found->second : ns::Value();
}

std::shared_ptr<appkit::LayoutConstraint> constraint(const std::shared_ptr<appkit::View>& a, LayoutAttribute aa,
                                                     const std::shared_ptr<appkit::View>& b, LayoutAttribute ba,
                                                     double constant) {
    return appkit::LayoutConstraint::make(a, aa, appkit::LayoutRelation::Equal, b, ba, 1, constant);
}

std::shared_ptr<appkit::LayoutConstraint> size(const std::shared_ptr<appkit::View>& a, LayoutAttribute aa,
                                               double constant) {
    return appkit::LayoutConstraint::make(a, aa, appkit::LayoutRelation::Equal, nullptr,
                                          LayoutAttribute::NotAnAttribute, 1, constant);
}

// The members of the row's conversation, or the message itself.
MessageRef firstMessageOf(const ObjectRef& object) {
    if (auto message = std::dynamic_pointer_cast<MCMessage>(object)) return message;
    if (std::dynamic_pointer_cast<MFMessageThread>(object)) {
        auto members = conversationMembers(object);
        return members.empty() ? nullptr : members.front();
    }
    return nullptr;
}

template <class Cell>
void addCellMethods(objc::ClassBuilder& builder) {
    builder.instancesAre<Cell>()
        .method("awakeFromNib", [](Cell*) {})
        .method("dealloc", [](Cell*) {})
        .method("setObjectValue:", [](Cell* self, ObjectRef value) { self->objectValue = std::move(value); })
        .method("objectValue", [](Cell* self) { return self->objectValue; })
        .method("drawRect:", [](Cell*, appkit::Rect) {})
        .method("viewDidMoveToWindow", [](Cell*) {})
        .method("setFrameSize:",
                [](Cell* self, appkit::Size size) {
                    if (self->frame().size == size) return;
                    self->setFrameSize(size);
                    self->needsLayout = true;
                })
        .method("snippetView", [](Cell* self) { return self->snippetView; })
        .method("senderView", [](Cell* self) { return self->senderView; })
        .method("subjectView", [](Cell* self) { return self->subjectView; })
        .method("_dateView", [](Cell* self) { return self->dateView; })
        .method("unreadView", [](Cell* self) { return self->unreadView; })
        .method("threadDisclosureControl",
                [](Cell* self) { return std::static_pointer_cast<appkit::View>(self->disclosure); })
        .method("isChildOfThread", [](Cell* self) { return self->childOfThread; })
        .method("setNeedsLayout:", [](Cell* self, bool on) { self->needsLayout = on; })
        .method("setNeedsUpdateConstraints:", [](Cell* self, bool on) { self->needsLayout = self->needsLayout || on; })
        .method("updateConstraintsForSubtreeIfNeeded", [](Cell*) {})
        .method("layoutSubtreeIfNeeded", [](Cell* self) { self->layoutIfNeeded(); })
        .classMethod("heightWithNumberOfSnippetLines:", [](objc::Class, int64_t lines) {
            return RichMessageCellView::heightWithNumberOfSnippetLines(lines);
        });
}

}  // namespace

bool richMessageListIsOn() { return hostDefault("RichMessageList").boolValue(); }

double richRowHeight() {
    const ns::Value lines = hostDefault("NumberOfSnippetLines");
    return RichMessageCellView::heightWithNumberOfSnippetLines(lines.isNumber() ? lines.integerValue() : 2);
}

// ---- Text fields and classic cells -------------------------------------------------------------

objc::Class MessageListTextField::cls() {
    static objc::Class cls =
        objc::ClassBuilder("MessageListTextField", appkit::View::cls())
            .instancesAre<MessageListTextField>()
            .method("attributedStringValue", [](MessageListTextField* self) { return self->value; })
            .method("setAttributedStringValue:",
                    [](MessageListTextField* self, appkit::AttributedString value) {
                        self->value = std::move(value);
                        self->setNeedsDisplay();
                    })
            .method("stringValue", [](MessageListTextField* self) { return self->value.string(); })
            .method("setStringValue:",
                    [](MessageListTextField* self, std::string text) {
                        // The new text keeps the attributes of the old one's start.
                        const appkit::TextRun* first = self->value.runAtIndex(0);
                        self->value =
                            appkit::AttributedString(std::move(text), first ? first->attributes : textAttributes(12));
                        self->setNeedsDisplay();
                    })
            .method("textColor", [](MessageListTextField* self) { return self->textColor; })
            .method("setTextColor:",
                    [](MessageListTextField* self, std::optional<ns::Color> colour) {
                        self->textColor = std::move(colour);
                        self->setNeedsDisplay();
                    })
            .registerClass();
    return cls;
}

std::shared_ptr<MessageListTextField> MessageListTextField::make(appkit::Rect frame) {
    auto field = objc::createInstance<MessageListTextField>(cls());
    field->setFrame(frame);
    return field;
}

appkit::Size MessageListTextField::intrinsicContentSize() const {
    return {appkit::ViewNoIntrinsicMetric, appkit::ViewNoIntrinsicMetric};
}

void MessageListTextField::drawRect(const appkit::Rect&) {
    auto* context = appkit::GraphicsContext::current();
    if (!context || value.runs().empty()) return;
    appkit::Rect box = bounds();
    if (centredVertically) {
        const double height = appkit::TextLayout(value, box.width()).size().height;
        box = appkit::makeRect(box.minX(), box.minY() + (box.height() - height) / 2, box.width(), height);
    }
    if (!textColor) {
        context->drawString(value, box);
        return;
    }
    appkit::AttributedString coloured = value;
    coloured.addForegroundColor(*textColor);
    context->drawString(coloured, box);
}

objc::Class MessageListCellView::cls() {
    static objc::Class cls =
        objc::ClassBuilder("MessageListCellView", appkit::View::cls())
            .instancesAre<MessageListCellView>()
            .method("textField", [](MessageListCellView* self) { return self->textField; })
            .method("textColor", [](MessageListCellView* self) { return self->textField->textColor; })
            .method("setTextColor:",
                    [](MessageListCellView* self, std::optional<ns::Color> colour) {
                        self->textField->textColor = std::move(colour);
                        self->textField->setNeedsDisplay();
                    })
            .registerClass();
    return cls;
}

std::shared_ptr<MessageListCellView> MessageListCellView::make() {
    auto view = objc::createInstance<MessageListCellView>(cls());
    view->textField = MessageListTextField::make();
    view->textField->centredVertically = true;
    view->textField->setAutoresizingMask(appkit::ViewWidthSizable | appkit::ViewHeightSizable);
    view->addSubview(view->textField);
    return view;
}

void MessageListCellView::drawRect(const appkit::Rect&) {
    auto* context = appkit::GraphicsContext::current();
    if (!context || !image) return;
    const appkit::Size s = image->size();
    const double w = imageMaxWidth > 0 ? std::min(s.width, imageMaxWidth) : s.width;
    const double h = imageMaxHeight > 0 ? std::min(s.height, imageMaxHeight) : s.height;
    context->drawImage(*image, appkit::makeRect(0, (bounds().size.height - h) / 2, w, h));
}

// ---- The rich layout's rows --------------------------------------------------------------------

objc::Class MessageListObjectProxy::cls() {
    static objc::Class cls = objc::ClassBuilder("MessageListObjectProxy", "NSObject")
                                 .instancesAre<MessageListObjectProxy>()
                                 .method("_message", [](MessageListObjectProxy* self) { return self->message; })
                                 .method("subject", [](MessageListObjectProxy* self) { return self->subject; })
                                 .method("_updateSubject",
                                         [](MessageListObjectProxy* self) {
                                             auto first = firstMessageOf(self->message);
                                             self->subject =
                                                 first ? objc::send<std::string>(first, "subject") : std::string();
                                         })
                                 .registerClass();
    return cls;
}

std::shared_ptr<MessageListObjectProxy> MessageListObjectProxy::make(std::shared_ptr<objc::Object> message) {
    auto proxy = objc::createInstance<MessageListObjectProxy>(cls());
    proxy->message = std::move(message);
    return proxy;
}

objc::Class MessageListThreadDisclosure::cls() {
    static objc::Class cls = objc::ClassBuilder("MessageListThreadDisclosure", appkit::View::cls())
                                 .instancesAre<MessageListThreadDisclosure>()
                                 .registerClass();
    return cls;
}

std::shared_ptr<MessageListThreadDisclosure> MessageListThreadDisclosure::make() {
    auto view = objc::createInstance<MessageListThreadDisclosure>(cls());
    view->setFrame(appkit::makeRect(0, 0, 14, 14));
    view->setHidden(true);
    return view;
}

namespace {
appkit::TextAttributes threadCountAttributes() {
    appkit::TextAttributes a = textAttributes(10, true);
    a.foregroundColor = appkit::Color::whiteColor();
    return a;
}
}  // namespace

void MessageListThreadDisclosure::setCount(size_t count) {
    count_ = count;
    setHidden(count == 0);
    const double text = std::ceil(appkit::sizeOfString(std::to_string(count), *threadCountAttributes().font).width);
    const double width = std::max(14.0, text + 8);
    // Grown leftwards: the capsule keeps its right edge.
    setFrame(appkit::makeRect(frame().maxX() - width, frame().minY(), width, 14));
    setNeedsDisplay();
}

void MessageListThreadDisclosure::drawRect(const appkit::Rect&) {
    auto* context = appkit::GraphicsContext::current();
    if (!context || count_ == 0) return;
    const appkit::Rect b = bounds();
    context->fill(appkit::BezierPath::roundedRect(b, b.height() / 2, b.height() / 2),
                  appkit::Color::calibratedWhite(0.55));
    appkit::TextAttributes a = threadCountAttributes();
    appkit::ParagraphStyle centred;
    centred.alignment = appkit::TextAlignment::Center;
    a.paragraphStyle = centred;
    context->drawString(appkit::AttributedString(std::to_string(count_), a),
                        appkit::lineRectCentredIn(b, *a.font, isFlipped()));
}

double RichMessageCellView::heightWithNumberOfSnippetLines(int64_t lines) {
    return kTop + kSenderHeight + kSubjectHeight + kSnippetLine * static_cast<double>(std::max<int64_t>(lines, 0)) +
           kBottom;
}

objc::Class RichMessageCellView::cls() {
    static objc::Class cls = [] {
        objc::ClassBuilder builder("RichMessageCellView", appkit::View::cls());
        addCellMethods<RichMessageCellView>(builder);
        builder.method("isHighlighted", [](RichMessageCellView* self) { return self->highlighted; })
            .method("_message", [](RichMessageCellView* self) -> ObjectRef {
                auto proxy = std::dynamic_pointer_cast<MessageListObjectProxy>(self->objectValue);
                return proxy ? proxy->message : self->objectValue;
            });
        return builder.registerClass();
    }();
    return cls;
}

std::shared_ptr<RichMessageCellView> RichMessageCellView::make(appkit::Rect frame) {
    auto cell = objc::createInstance<RichMessageCellView>(cls());
    cell->setFrame(frame);
    cell->build();
    return cell;
}

void RichMessageCellView::build() {
    senderView = MessageListTextField::make();
    dateView = MessageListTextField::make();
    subjectView = MessageListTextField::make();
    snippetView = MessageListTextField::make();
    unreadView = appkit::ImageView::make(appkit::makeRect(3, 0, 10, 10));
    disclosure = MessageListThreadDisclosure::make();
    disclosure->setFrameOrigin({0, 4});
    // It keeps its place below the date as the row grows or shrinks.
    disclosure->setAutoresizingMask(appkit::ViewMinXMargin | appkit::ViewMinYMargin);
    senderView->setIdentifier("sender");
    dateView->setIdentifier("date");
    subjectView->setIdentifier("subject");
    snippetView->setIdentifier("snippet");
    unreadView->setIdentifier("unread");
    disclosure->setIdentifier("disclosure");
    disclosure->setHidden(true);
    auto self = std::static_pointer_cast<appkit::View>(shared_from_this());
    for (const auto& field : {senderView, dateView, subjectView, snippetView}) {
        field->setTranslatesAutoresizingMaskIntoConstraints(false);
        addSubview(field);
    }
    addSubview(unreadView);
    addSubview(disclosure);
    using A = LayoutAttribute;
    addConstraints(
        {constraint(senderView, A::Left, self, A::Left, 17), constraint(senderView, A::Top, self, A::Top, kTop),
         size(senderView, A::Height, kSenderHeight), constraint(senderView, A::Right, dateView, A::Left, -6),
         constraint(dateView, A::Right, self, A::Right, -8), constraint(dateView, A::Top, self, A::Top, kTop),
         size(dateView, A::Width, 110), size(dateView, A::Height, kSenderHeight),
         constraint(subjectView, A::Left, self, A::Left, 17), constraint(subjectView, A::Right, self, A::Right, -8),
         constraint(subjectView, A::Top, senderView, A::Bottom, 0), size(subjectView, A::Height, kSubjectHeight),
         constraint(snippetView, A::Left, self, A::Left, 17), constraint(snippetView, A::Right, self, A::Right, -8),
         constraint(snippetView, A::Top, subjectView, A::Bottom, 0),
         // The snippet reaches down to the cell's bottom edge, less what the constant keeps clear.
         constraint(snippetView, A::Bottom, self, A::Bottom, 0)});
    // Laid out at once, as a nib's views come with their frames: whoever adjusts the row before it
    // is drawn finds the date where it shows.
    needsLayout = true;
    layoutIfNeeded();
}

void RichMessageCellView::layoutIfNeeded() {
    if (!needsLayout) return;
    needsLayout = false;
    appkit::LayoutEngine::layout(*this);
    // The unread mark stands beside the sender line (the cell's y grows upwards).
    if (unreadView) unreadView->setFrameOrigin({unreadView->frame().origin.x, frame().size.height - kTop - 13});
    if (disclosure && frame().size.width > 30)
        disclosure->setFrameOrigin(
            {frame().size.width - 8 - disclosure->frame().width(), disclosure->frame().origin.y});
}

void RichMessageCellView::viewWillDraw() {
    layoutIfNeeded();
    // A plug-in may give the cell its own last look before drawing.
    if (objc::respondsToSelector(this, "viewWillDraw")) objc::send(this, "viewWillDraw");
    layoutIfNeeded();
}

void RichMessageCellView::drawRect(const appkit::Rect& dirty) { objc::send(this, "drawRect:", dirty); }

void RichMessageCellView::viewDidMoveToWindow() { objc::send(this, "viewDidMoveToWindow"); }

objc::Class RichMessageChildCellView::cls() {
    static objc::Class cls = [] {
        objc::ClassBuilder builder("RichMessageChildCellView", appkit::View::cls());
        addCellMethods<RichMessageChildCellView>(builder);
        builder.method("isSelected", [](RichMessageChildCellView* self) { return self->highlighted; })
            .method("message", [](RichMessageChildCellView* self) { return self->message; });
        return builder.registerClass();
    }();
    return cls;
}

std::shared_ptr<RichMessageChildCellView> RichMessageChildCellView::make(appkit::Rect frame) {
    auto cell = objc::createInstance<RichMessageChildCellView>(cls());
    cell->setFrame(frame);
    cell->build();
    return cell;
}

// ---- The table manager's views -----------------------------------------------------------------

namespace {

std::shared_ptr<appkit::View> classicCell(TableViewManager* self, const MailTableViewRef& table,
                                          const MessageListColumnRef& column, int64_t row) {
    auto view = MessageListCellView::make();
    auto value = objc::send<CellValue>(self, "tableView:objectValueForTableColumn:row:", table, column, row);
    auto cell = MessageListCell::make();
    cell->editable = column->editable;
    objc::send(self, "tableView:willDisplayCell:forTableColumn:row:", table, cell, column, row);
    if (cell->image) {
        view->image = cell->image;
        view->imageMaxWidth = cell->maxWidth;
        view->imageMaxHeight = cell->maxHeight;
    } else if (value) {
        view->textField->value = *value;
    }
    return view;
}

// Shows a row's message in a rich cell: its texts, then its object value.
void fillRichCell(TableViewManager* self, const std::shared_ptr<RichMessageCellView>& cell, int64_t row) {
    ObjectRef item;
    if (auto c = self->groups ? self->groups->conversations.find(row) : decltype(self->groups->conversations.end()){};
        self->groups && c != self->groups->conversations.end())
        item = c->second;
    MessageRef message;
    if (row >= 0 && row < static_cast<int64_t>(self->rows().size())) message = self->rows()[static_cast<size_t>(row)];
    if (!item) item = message;
    // A conversation's row says how many messages it holds (a message's row has none).
    if (cell->disclosure) cell->disclosure->setCount(conversationMembers(item).size());
    objc::send(self, "_prepareCell:withMessage:", std::static_pointer_cast<appkit::View>(cell), message);
    auto proxy = MessageListObjectProxy::make(item);
    objc::send(proxy, "_updateSubject");
    objc::send(cell, "setObjectValue:", std::static_pointer_cast<objc::Object>(proxy));
}

std::shared_ptr<appkit::View> richCell(TableViewManager* self, const MailTableViewRef& table, int64_t row) {
    const double width = table && !table->tableColumns().empty() ? table->tableColumns().front().width : 400;
    if (self->groups && self->groups->memberRows.count(row)) {
        // A member of an opened conversation: its own smaller row, showing the message itself.
        auto child = RichMessageChildCellView::make(
            appkit::makeRect(0, 0, width, RichMessageCellView::heightWithNumberOfSnippetLines(1)));
        objc::send(child, "awakeFromNib");
        if (row < static_cast<int64_t>(self->rows().size())) child->message = self->rows()[static_cast<size_t>(row)];
        objc::send(self, "_prepareCell:withMessage:", std::static_pointer_cast<appkit::View>(child), child->message);
        objc::send(child, "setObjectValue:", std::static_pointer_cast<objc::Object>(child->message));
        return child;
    }
    auto cell = RichMessageCellView::make(appkit::makeRect(0, 0, width, richRowHeight()));
    // As the host's nib loading does.
    objc::send(cell, "awakeFromNib");
    fillRichCell(self, cell, row);
    return cell;
}

}  // namespace

bool refillRowView(TableViewManager* self, const std::shared_ptr<appkit::View>& view, int64_t row) {
    auto cell = std::dynamic_pointer_cast<RichMessageCellView>(view);
    if (!cell || std::dynamic_pointer_cast<RichMessageChildCellView>(view) || !richMessageListIsOn()) return false;
    fillRichCell(self, cell, row);
    return true;
}

objc::ClassBuilder& addManagerViewMethods(objc::ClassBuilder& builder) {
    return builder
        .method("tableView:viewForTableColumn:row:",
                [](TableViewManager* self, MailTableViewRef table, MessageListColumnRef column,
                   int64_t row) -> std::shared_ptr<appkit::View> {
                    if (richMessageListIsOn()) return richCell(self, table, row);
                    if (!column) return nullptr;
                    return classicCell(self, table, column, row);
                })
        .method("_prepareCell:withMessage:",
                [](TableViewManager* self, std::shared_ptr<appkit::View> view, MessageRef message) {
                    auto cell = std::dynamic_pointer_cast<RichMessageCellView>(view);
                    if (!cell || !message || !self->hostColumnText) return;
                    auto text = [&](const char* identifier) { return self->hostColumnText(message, identifier); };
                    cell->senderView->value = appkit::AttributedString(text("5"), textAttributes(13, true));
                    appkit::TextAttributes date = textAttributes(11);
                    appkit::ParagraphStyle right;
                    right.alignment = appkit::TextAlignment::Right;
                    date.paragraphStyle = right;
                    cell->dateView->value = appkit::AttributedString(text("3"), date);
                    cell->subjectView->value = appkit::AttributedString(text("2"), textAttributes(12));
                    appkit::TextAttributes snippet = textAttributes(11);
                    snippet.foregroundColor = appkit::Color::calibratedWhite(0.45, 1);
                    cell->snippetView->value = appkit::AttributedString(text("snippet"), snippet);
                    if (text("0").empty()) return;
                    static const auto dot = [] {
                        auto image = appkit::Image::make({10, 10});
                        appkit::GraphicsContext context(*image);
                        context.fill(appkit::BezierPath::ovalInRect(appkit::makeRect(1, 1, 8, 8)),
                                     appkit::Color::calibratedRGB(0.1, 0.45, 0.95));
                        return image;
                    }();
                    cell->unreadView->setImage(dot);
                })
        .method("_tableViewScrolled:", [](TableViewManager*, ns::Notification) {});
}

}  // namespace mail
