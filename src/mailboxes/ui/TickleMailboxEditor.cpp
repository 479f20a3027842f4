/*
 * Shows a sheet that sets where upcoming follow-ups end and future ones begin, by days from
 * tomorrow or by weekday. The pop-up and slider are bound to two observable keys of the editor; a
 * change of either key moves the "Upcoming" and "Future" captions to the chosen tick.
 * CVEditTickleMailboxOptions opens the sheet and keeps the editor on the controller, and the
 * sheet's end is sent to the controller, which passes it to CVTickleSheetDidEnd. That saves the
 * choice after OK, reloads both follow-up mailboxes and lets the editor go.
 */
#include "src/mailboxes/ui/TickleMailboxEditor.h"

#include <any>
#include <cmath>

#include "platform/appkit/Button.h"
#include "platform/appkit/Menu.h"
#include "platform/appkit/Nib.h"
#include "platform/appkit/PopUpButton.h"
#include "platform/foundation/Contracts.h"
#include "platform/foundation/Locale.h"
#include "platform/runtime/ClassBuilder.h"
#include "platform/runtime/Send.h"
#include "src/foundation/bridging/CVClassLookup.h"
#include "src/foundation/bridging/CVVersions.h"
#include "src/foundation/settings/CVDefaults.h"
#include "src/foundation/settings/CVLogger.h"
#include "src/foundation/settings/CVPluginBundle.h"
#include "src/tagdata/mailboxes/TickleDateManager.h"

using namespace appkit;

namespace {

// These two names tie the parts together: the controls bind to them, the observers watch them, and
// valueForKey and setValueForKey compare against them.
constexpr const char* kTypeKey = "tickleDateDivideType";
constexpr const char* kValueKey = "tickleDateDivideValue";
// Space on each side of the dividing point, so the two captions stand 6 points apart.
constexpr double kLabelGap = 3.0;
char kEditorKey = 0;  // "TickleMailboxEditor" on the controller

// Makes a button that sends its action to the editor. The title is looked up as a localisation
// key, so callers pass the unlocalised text.
std::shared_ptr<Button> pushButton(TickleMailboxEditor* owner, const std::string& title, const std::string& action,
                                   Rect frame, const std::string& key = "") {
    auto button = Button::make(ButtonType::MomentaryPushIn, CVPluginLocalizedString(title), 0, owner, action);
    button->setFrame(frame);
    button->setKeyEquivalent(key);
    return button;
}

std::shared_ptr<TextField> label(const std::string& text, Rect frame, TextAlignment alignment) {
    auto field = TextField::labelWithString(text);
    field->setFrame(frame);
    field->setAlignment(alignment);
    return field;
}

// Builds the window in code when the registered nib is instantiated, and returns it as the
// top-level object. An owner of another class gets an empty list and no window.
std::vector<std::shared_ptr<objc::Object>> buildEditor(objc::Object& object) {
    auto* owner = dynamic_cast<TickleMailboxEditor*>(&object);
    if (!owner) return {};
    // The bindings take a shared pointer, so the editor must already be owned by one here;
    // shared_from_this would throw otherwise.
    auto self = std::static_pointer_cast<TickleMailboxEditor>(owner->shared_from_this());
    auto window = Window::make(makeRect(0, 0, 440, 190), kCVTickleEditorTitle);
    auto content = window->contentView();

    content->addSubview(label(CVPluginLocalizedString("Divide upcoming from future at:"), makeRect(20, 152, 200, 18),
                              TextAlignment::Left));
    auto type = PopUpButton::make(makeRect(220, 148, 200, 24));
    // The item tags 1 and 2 are the stored type values, because the binding carries the selected
    // tag. writeTickLabels depends on 1 meaning days.
    type->addItem(CVPluginLocalizedString("Days from tomorrow"), 1);
    type->addItem(CVPluginLocalizedString("Weekday"), 2);
    type->setIdentifier("divideType");
    type->bindSelectedTag(self, kTypeKey);
    content->addSubview(type);

    auto upcoming = label(CVPluginLocalizedString("Upcoming"), makeRect(20, 116, 90, 18), TextAlignment::Right);
    auto future = label(CVPluginLocalizedString("Future"), makeRect(120, 116, 90, 18), TextAlignment::Left);
    content->addSubview(upcoming);
    content->addSubview(future);

    auto slider = Slider::make(makeRect(30, 80, 380, 28));
    // Seven marks from 1 to 7 lie one apart, and stopping on marks alone keeps the value a whole
    // number that matches a tick label's tag.
    slider->setMinValue(1);
    slider->setMaxValue(7);
    slider->setNumberOfTickMarks(7);
    slider->setAllowsTickMarkValuesOnly(true);
    slider->setIdentifier("divideSlider");
    slider->bindValue(self, kValueKey);
    content->addSubview(slider);
    for (long n = 1; n <= 7; ++n) {
        // xForValue is relative to the slider, so the slider's own left edge is added. Subtracting
        // 18, half the label's width of 36, centres the label: a centre at 100 gives a frame from
        // 82 to 118.
        const double centre = slider->frame().minX() + slider->xForValue(static_cast<double>(n));
        auto tick = label("", makeRect(centre - 18, 58, 36, 16), TextAlignment::Center);
        // The tag is how writeTickLabels and labelTargets find this label again; its text stays
        // empty until writeTickLabels fills it.
        tick->setTag(n);
        content->addSubview(tick);
    }
    content->addSubview(pushButton(owner, "OK", "btnOKClicked:", makeRect(340, 15, 80, 24), "\r"));
    content->addSubview(pushButton(owner, "Cancel", "btnCancelClicked:", makeRect(250, 15, 80, 24)));

    // Sets the editor's references by hand. awakeFromNib, writeTickLabels and labelTargets all
    // work through them, and a missing window leaves the ticks blank.
    owner->window = window;
    owner->divideSlider = slider;
    owner->upcomingLabel = upcoming;
    owner->futureLabel = future;
    return {window};
}

// A missing view counts as an empty rectangle at the origin, so the layout sums need no null
// checks.
Rect frameOf(const std::shared_ptr<View>& view) { return view ? view->frame() : Rect{}; }

// Ends the sheet of the sender's window with the code.
void endSheetOfSender(objc::Object* sender, long code) {
    // The sheet is found from the button that was clicked, not from the editor. The code, 1 for OK
    // and 0 for Cancel, reaches the handler given to beginSheet.
    auto* view = dynamic_cast<View*>(sender);
    auto sheet = view ? view->window() : nullptr;
    if (!sheet) return;
    if (auto parent = sheet->sheetParent()) parent->endSheet(sheet, code);
}

// Asks for the window step by step and gives null as soon as one link is missing, which the caller
// reports as having no viewer window.
std::shared_ptr<Window> selectionOwnerWindow(objc::Object* controller) {
    if (!controller || !objc::respondsToSelector(controller, "mailboxSelectionOwner")) return nullptr;
    auto owner = objc::send<std::shared_ptr<objc::Object>>(controller, "mailboxSelectionOwner");
    if (!owner || !objc::respondsToSelector(owner, "window")) return nullptr;
    return objc::send<std::shared_ptr<Window>>(owner, "window");
}

// The host shows a follow-up mailbox's messages again: the search, then the two notices.
void reloadTickleMailbox(const std::string& address) {
    auto mailbox = TickleDateManager::sharedInstance().tickleMailboxWithIdentifier(address);
    if (!mailbox) return;
    objc::Class library = CVclassFromName("MFLibrary");
    // Stays empty when the library class is not found; the two notices are still posted, the first
    // with an empty list.
    mail::MessageList found;
    // The selector with a search type is used from version 9 on, the shorter one before that.
    if (library && CV_OSVersion() >= 9)
        found = objc::send<mail::MessageList>(
            library, "messagesMatchingCriterion:options:searchType:", mailbox->criterion(), int64_t{0}, int64_t{2});
    else if (library)
        found = objc::send<mail::MessageList>(library, "messagesMatchingCriterion:options:", mailbox->criterion(),
                                              int64_t{0});
    ns::Array messages;
    for (const auto& message : found)
        if (message) messages.push_back(ns::Value::object(message));
    auto& center = ns::NotificationCenter::defaultCenter();
    const ns::Value object = ns::Value::object(mailbox);
    center.post("LibraryNonContentSmartMailboxLoadedNotification", object, {{"messages", ns::Value(messages)}});
    center.post("MessageStoreStructureChanged", object);
}

}  // namespace

const std::vector<std::string>& CVTickleWeekdayNames() {
    static const std::vector<std::string> names = [] {
        auto list = ns::shortWeekdayNames(ns::Locale::preferredLanguages().front());
        // writeTickLabels indexes this list with 0 to 6, so a list of another length is replaced
        // by the English names. The result is kept for the life of the process.
        if (list.size() != 7) list = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
        return list;
    }();
    return names;
}

objc::Class TickleMailboxEditor::cls() {
    static objc::Class cls = [] {
        // Registered together with the class. make() calls cls() before it asks for the nib by
        // name, so the builder is in place by then.
        Nib::registerNib(kCVTickleEditorNibName, buildEditor);
        using E = TickleMailboxEditor;
        return objc::ClassBuilder("TickleMailboxEditor", "NSObject")
            .instancesAre<E>()
            .method("awakeFromNib", [](E* self) { self->awakeFromNib(); })
            .method("btnOKClicked:", [](E*, objc::Object* sender) { endSheetOfSender(sender, 1); })
            .method("btnCancelClicked:", [](E*, objc::Object* sender) { endSheetOfSender(sender, 0); })
            .method("tickleDateDivideType", [](E* self) { return self->tickleDateDivideType(); })
            .method("tickleDateDivideValue", [](E* self) { return self->tickleDateDivideValue(); })
            .registerClass();
    }();
    return cls;
}

std::shared_ptr<TickleMailboxEditor> TickleMailboxEditor::make() {
    auto editor = objc::createInstance<TickleMailboxEditor>(cls());
    auto nib = Nib::nibNamed(kCVTickleEditorNibName);
    std::vector<std::shared_ptr<objc::Object>> top;
    if (nib) nib->instantiateWithOwner(*editor, &top);
    // Observation starts after the controls exist and before the other make() sets type and value,
    // so those two assignments already refresh the ticks and captions.
    editor->observeOwnKeys();
    return editor;
}

std::shared_ptr<TickleMailboxEditor> TickleMailboxEditor::make(int64_t type, int64_t value) {
    auto editor = make();
    editor->setTickleDateDivideType(type);
    editor->setTickleDateDivideValue(value);
    return editor;
}

// Takes back both kinds of observer; the frame observers are registered with the shared
// notification centre, which outlives the editor.
TickleMailboxEditor::~TickleMailboxEditor() {
    for (uint64_t token : keyTokens_) removeObserver(token);
    for (const auto& token : frameTokens_) ns::NotificationCenter::defaultCenter().removeObserver(token);
}

void TickleMailboxEditor::observeOwnKeys() {
    // The callbacks hold the editor weakly; a strong reference stored among its own observers
    // would keep it alive for good.
    std::weak_ptr<TickleMailboxEditor> weak = std::static_pointer_cast<TickleMailboxEditor>(shared_from_this());
    for (const char* key : {kTypeKey, kValueKey})
        keyTokens_.push_back(addObserver(key, 0, [weak](const std::string& path, const ns::KeyValueChange&) {
            if (auto self = weak.lock()) self->observeValueForKeyPath(path);
        }));
}

void TickleMailboxEditor::setTickleDateDivideType(int64_t type) {
    // The old value is taken before the assignment because the change notice carries it. The
    // notice is sent even when the new value equals the old one.
    const ns::Value old(type_);
    type_ = type;
    didChangeValueForKey(kTypeKey, old);
}

void TickleMailboxEditor::setTickleDateDivideValue(int64_t value) {
    const ns::Value old(value_);
    value_ = value;
    didChangeValueForKey(kValueKey, old);
}

ns::Value TickleMailboxEditor::valueForKey(const std::string& key) const {
    if (key == kTypeKey) return ns::Value(type_);
    if (key == kValueKey) return ns::Value(value_);
    return ns::KeyValueObservable::valueForKey(key);
}

bool TickleMailboxEditor::setValueForKey(const ns::Value& value, const std::string& key) {
    if (key != kTypeKey && key != kValueKey) return ns::KeyValueObservable::setValueForKey(value, key);
    const int64_t number = value.isInteger() ? value.asInteger()
                           : value.isReal()  ? static_cast<int64_t>(std::llround(value.asReal()))
                                             : 0;
    if (key == kTypeKey)
        setTickleDateDivideType(number);
    else
        setTickleDateDivideValue(number);
    return true;
}

void TickleMailboxEditor::awakeFromNib() {
    writeTickLabels();
    placeLabels();
    if (!window) return;
    // Keeps a resize of the content view from shifting the captions and ticks, which are
    // positioned by hand.
    window->contentView()->setAutoresizesSubviews(false);
    std::weak_ptr<TickleMailboxEditor> weak = std::static_pointer_cast<TickleMailboxEditor>(shared_from_this());
    for (const auto& field : {upcomingLabel, futureLabel}) {
        if (!field) continue;
        frameTokens_.push_back(ns::NotificationCenter::defaultCenter().addObserver(
            ViewFrameDidChangeNotification,
            [weak](const ns::Notification& note) {
                if (auto self = weak.lock()) self->frameDidChange(note);
            },
            field.get()));
    }
}

// The tick texts depend on the type alone, so a new value just moves the captions.
void TickleMailboxEditor::observeValueForKeyPath(const std::string& keyPath) {
    if (keyPath == kTypeKey) writeTickLabels();
    placeLabels();
}

void TickleMailboxEditor::writeTickLabels() {
    if (!window) return;
    for (long n = 1; n <= 7; ++n) {
        auto tick = std::dynamic_pointer_cast<TextField>(window->contentView()->viewWithTag(n));
        if (!tick) continue;
        // Type 1 shows the number itself; other types show weekday names. The third tick reads "3"
        // or the name at index 2, which is "Tue" in the fallback list.
        tick->setStringValue(type_ == 1 ? std::to_string(n) : CVTickleWeekdayNames()[static_cast<size_t>(n - 1)]);
    }
}

// Works out the left edge for each caption around the middle of the chosen tick. With the tick's
// middle at 200 and "Upcoming" 90 wide, the results are 107 and 203, so that caption ends at 197,
// 3 short of the middle, and "Future" starts 3 past it. Without a matching tick the middle counts
// as 0.
std::pair<double, double> TickleMailboxEditor::labelTargets() const {
    const Rect tick = window ? frameOf(window->contentView()->viewWithTag(static_cast<long>(value_))) : Rect{};
    const double divide = tick.midX();
    return {divide - kLabelGap - frameOf(upcomingLabel).width(), divide + kLabelGap};
}

// Changes the horizontal position and keeps each caption's own height in the window.
void TickleMailboxEditor::placeLabels() {
    const auto [upcomingX, futureX] = labelTargets();
    if (futureLabel) futureLabel->setFrameOrigin({futureX, futureLabel->frame().minY()});
    if (upcomingLabel) upcomingLabel->setFrameOrigin({upcomingX, upcomingLabel->frame().minY()});
}

// Corrects a caption after its frame changed. If "Upcoming" grows from 90 to 110 with the tick's
// middle at 200, its target moves from 107 to 87 and its right edge stays at 197.
void TickleMailboxEditor::frameDidChange(const ns::Notification&) {
    // A move notifies again; moving only what is off its target settles at once.
    const auto [upcomingX, futureX] = labelTargets();
    if (futureLabel && futureLabel->frame().minX() != futureX)
        futureLabel->setFrameOrigin({futureX, futureLabel->frame().minY()});
    if (upcomingLabel && upcomingLabel->frame().minX() != upcomingX)
        upcomingLabel->setFrameOrigin({upcomingX, upcomingLabel->frame().minY()});
}

// Gives the editor kept on the controller, which is there from just before the sheet opens until
// CVTickleSheetDidEnd clears it; null otherwise.
std::shared_ptr<TickleMailboxEditor> CVOpenTickleEditor(objc::Object* controller) {
    if (!controller) return nullptr;
    auto kept = objc::associatedValue<std::shared_ptr<TickleMailboxEditor>>(controller, &kEditorKey);
    return kept ? *kept : nullptr;
}

void CVEditTickleMailboxOptions(objc::Object* controller) {
    NS_ASSERT_MAIN_THREAD("the follow-up mailbox options");
    if (!controller) return;
    // One sheet per controller: a second editor would replace the first under the same key while
    // the first sheet was still up.
    if (CVOpenTickleEditor(controller)) {
        appkit::reportActionNotTaken("the follow-up mailbox options are open already");
        return;
    }
    auto& defaults = CVDefaults::sharedDefaults();
    int64_t type = defaults.integerForKey("tickleMailboxDivideType");
    int64_t value = defaults.integerForKey("tickleMailboxDivideValue");
    // An unset default reads as 0, which is neither a type nor a tick, so the sheet starts at
    // three days from tomorrow.
    if (type == 0) type = 1;
    if (value == 0) value = 3;
    auto parent = selectionOwnerWindow(controller);
    if (!parent) {
        CVLogAlways("no viewer window to show the follow-up mailbox options on; nothing done");
        appkit::reportActionNotTaken("no viewer window to show the follow-up mailbox options on");
        return;
    }
    auto editor = TickleMailboxEditor::make(type, value);
    if (!editor->window) return;
    // Stored before the sheet begins. The handler below holds just weak references, so this
    // association keeps the editor alive, and CVTickleSheetDidEnd reads the chosen values from it.
    objc::objc_setAssociatedObject(controller, &kEditorKey, std::any(editor));
    std::weak_ptr<objc::Object> weak = controller->weak_from_this();
    std::weak_ptr<Window> sheet = editor->window;
    parent->beginSheet(editor->window, [weak, sheet](long code) {
        // If the controller has gone by the time the sheet ends, nothing is saved or reloaded.
        auto target = weak.lock();
        if (!target) return;
        objc::send<void>(target.get(), "tickleSheetDidEnd:returnCode:contextInfo:", sheet.lock(), code,
                         static_cast<objc::Object*>(nullptr));
    });
}

void CVTickleSheetDidEnd(objc::Object* controller, const std::shared_ptr<Window>& sheet, long returnCode) {
    if (sheet) sheet->close();
    auto editor = CVOpenTickleEditor(controller);
    // Code 1 comes from the OK button; with another code the stored settings stay as they were.
    if (returnCode == 1 && editor)
        CVDefaults::sharedDefaults().setDefaultsInDictionary(
            {{"tickleMailboxDivideType", ns::Value(editor->tickleDateDivideType())},
             {"tickleMailboxDivideValue", ns::Value(editor->tickleDateDivideValue())}});
    // Runs after Cancel as well, and follows the save so that the new settings are already stored
    // when the mailboxes are searched.
    for (const char* address : {"CVTickle://future", "CVTickle://upcoming"}) reloadTickleMailbox(address);
    // Clearing the association comes last, once the values have been read, and allows the options
    // to be opened again.
    if (controller) objc::objc_setAssociatedObject(controller, &kEditorKey, std::any());
}
