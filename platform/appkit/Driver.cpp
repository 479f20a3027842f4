/*
 * Plays a person's input into the windows: a window is looked up by title, a control by a
 * depth-first walk of its visible views, and the point to press is turned into mouse events for
 * sendEvent. Hidden views end the walk of their branch, so nothing inside them can be found. Keys
 * and text go through sendEvent as well and need a key window, while pickDate hands its date
 * straight to the picker. An entry to be taken from a menu is set as the pending choice before the
 * click and cleared right after it, so that order has to stay.
 */
#include "platform/appkit/Driver.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <map>
#include <optional>

#include "platform/appkit/Button.h"
#include "platform/appkit/DatePicker.h"
#include "platform/appkit/EventQueue.h"
#include "platform/appkit/Image.h"
#include "platform/appkit/PopUpButton.h"
#include "platform/appkit/SegmentedControl.h"
#include "platform/appkit/Slider.h"

namespace appkit::Driver {

std::vector<WindowInfo> windows() {
    std::vector<WindowInfo> out;
    // The braces fill WindowInfo by position, so this order must match the struct's fields;
    // swapping two of the three flags at the end would still compile.
    for (const auto& w : orderedWindows())
        out.push_back({w->title(), w->frame(), w->level(), w->isVisible(), w->isKeyWindow(), w->isMainWindow()});
    return out;
}

std::shared_ptr<Window> findWindow(const std::string& title) {
    // The key window may be null too, so callers test the result for an empty title just as for an
    // unknown one.
    if (title.empty()) return keyWindow();
    // Titles need not be unique: the first match in orderedWindows() order wins.
    for (const auto& w : orderedWindows())
        if (w->title() == title) return w;
    return nullptr;
}

bool snapshot(const std::string& windowTitle, const std::string& pngPath, std::string* why) {
    auto w = findWindow(windowTitle);
    // Without a window the test stops before writePNG, so `why` keeps whatever the caller had in
    // it.
    return w && w->snapshot()->writePNG(pngPath, why);
}

namespace {
std::shared_ptr<Button> visibleButton(const std::shared_ptr<View>& view,
                                      const std::function<bool(const Button&)>& matches) {
    // Hidden is checked on the way down, so a button that is not hidden itself is still passed
    // over when a container above it is.
    if (!view || view->isHidden()) return nullptr;
    // A view is tested before its children, so an outer match wins over a nested one. A button
    // that does not match still has its own subviews searched.
    if (auto b = std::dynamic_pointer_cast<Button>(view); b && matches(*b)) return b;
    for (const auto& sub : view->subviews())
        if (auto found = visibleButton(sub, matches)) return found;
    return nullptr;
}

std::shared_ptr<View> visibleView(const std::shared_ptr<View>& view, const std::function<bool(const View&)>& matches) {
    if (!view || view->isHidden()) return nullptr;
    if (matches(*view)) return view;
    for (const auto& sub : view->subviews())
        if (auto found = visibleView(sub, matches)) return found;
    return nullptr;
}

// The release is queued before the press is sent, so a view that tracks the mouse in a loop of
// its own takes it there; one nobody took is sent after the press.
// Mouse down and up at the point; the up is queued first so a tracking loop the down starts ends on it.
void clickAtPoint(Point centre, const std::shared_ptr<Window>& w, uint64_t modifiers = 0) {
    auto up = Event::mouseEvent(EventType::LeftMouseUp, centre, modifiers, w);
    postEvent(up);
    sendEvent(Event::mouseEvent(EventType::LeftMouseDown, centre, modifiers, w));
    // The comparison is by pointer, so this is true only while this very release still waits. If a
    // tracking loop has taken it, sending it again would deliver a second mouse up.
    if (removeQueuedEvent(up.get())) sendEvent(up);
}

void clickAt(const std::shared_ptr<View>& view, const std::shared_ptr<Window>& w, uint64_t modifiers = 0) {
    // Converting to a null view gives window coordinates, which mouse events carry; the view's own
    // bounds would put the click elsewhere for a nested view.
    Rect r = view->convertRectToView(view->bounds(), nullptr);
    clickAtPoint({r.midX(), r.midY()}, w, modifiers);
}

std::optional<long> wholeNumber(const std::string& text) {
    // At most 18 characters, sign included, stay within a 64-bit long, so std::stol cannot throw
    // for overflow.
    if (text.empty() || text.size() > 18) return std::nullopt;
    size_t start = text[0] == '-' ? 1 : 0;
    // A lone "-" has no digits, and std::stol would throw on it.
    if (start == text.size()) return std::nullopt;
    // Digits only after the optional minus: "-12" gives -12, while "+5", "1.5" and " 7" give
    // nothing and so are never taken for tags.
    for (size_t i = start; i < text.size(); ++i)
        if (text[i] < '0' || text[i] > '9') return std::nullopt;
    return std::stol(text);
}
}  // namespace

// Visits the visible views depth first until the visitor answers false.
bool visitVisibleViews(const std::shared_ptr<View>& view, const std::function<bool(View&)>& visit) {
    // A null or hidden view answers true, meaning "go on", so its siblings are still visited.
    // False is kept for a visitor that wants the whole walk ended, and it passes up through each
    // level.
    if (!view || view->isHidden()) return true;
    if (!visit(*view)) return false;
    for (const auto& sub : view->subviews())
        if (!visitVisibleViews(sub, visit)) return false;
    return true;
}

bool pickDate(ns::Date date) {
    auto w = keyWindow();
    if (!w) return false;
    auto picker = std::dynamic_pointer_cast<DatePicker>(w->firstResponder());
    // The first responder is preferred only while it can be seen; otherwise the walk from the
    // content view looks for the first visible picker.
    if (!picker || picker->isHiddenOrHasHiddenAncestor())
        picker = std::dynamic_pointer_cast<DatePicker>(visibleView(
            w->contentView(), [](const View& v) { return dynamic_cast<const DatePicker*>(&v) != nullptr; }));
    return picker && picker->pickDate(date);
}

std::optional<View::ShownDocument> shownDocument(const std::string& windowTitle) {
    auto w = findWindow(windowTitle);
    if (!w) return std::nullopt;
    std::optional<View::ShownDocument> shown;
    visitVisibleViews(w->contentView(), [&](View& v) {
        // Each visited view overwrites `shown`, and the walk ends at the first that has a
        // document, so a later view cannot replace it with nullopt.
        shown = v.shownDocument();
        return !shown;
    });
    return shown;
}

SlideResult slide(const std::string& windowTitle, const std::string& control, double value, SliderRange* range) {
    auto w = findWindow(windowTitle);
    if (!w) return SlideResult::NoWindow;
    auto isSlider = [](const View& v) { return dynamic_cast<const Slider*>(&v) != nullptr; };
    auto target = std::dynamic_pointer_cast<Slider>(
        visibleView(w->contentView(), [&](const View& v) { return isSlider(v) && v.identifier() == control; }));
    // The tag is tried only when no identifier matched: for "12", a slider with the identifier
    // "12" wins over one with the tag 12. Zero is left out, so "0" can only be an identifier.
    if (auto tag = wholeNumber(control); !target && tag && *tag != 0)
        target = std::dynamic_pointer_cast<Slider>(
            visibleView(w->contentView(), [&](const View& v) { return isSlider(v) && v.tag() == *tag; }));
    // A disabled slider is answered like a missing one, and `range` is left untouched in both
    // cases.
    if (!target || !target->isEnabled()) return SlideResult::NoSlider;
    SliderRange takes;
    // The ends are sorted because the two limits may come in either order: a minimum of 10 and a
    // maximum of 0 give low 0 and high 10.
    takes.low = std::min(target->minValue(), target->maxValue());
    takes.high = std::max(target->minValue(), target->maxValue());
    auto whole = [](double v) { return std::isfinite(v) && v == std::trunc(v); };
    if (target->allowsTickMarkValuesOnly() && target->numberOfTickMarks() > 1) {
        // Starts true and one fractional tick clears it for good: ticks at 0, 5 and 10 leave it
        // true, ticks at 0, 2.5 and 5 make it false. With fewer than two ticks it stays false.
        takes.wholeNumbers = true;
        for (int64_t i = 0; i < target->numberOfTickMarks(); ++i)
            takes.wholeNumbers = takes.wholeNumbers && whole(target->tickMarkValueAtIndex(i));
    }
    // Filled in before the value is checked, so a caller that gets OutOfRange can say what the
    // slider would take.
    if (range) *range = takes;
    // The range test is a negated "inside" because NaN fails both comparisons and is thereby
    // refused. With 0 to 10 and whole ticks, 3 passes while 3.5 and 11 do not.
    if (!(value >= takes.low && value <= takes.high) || (takes.wholeNumbers && !whole(value)))
        return SlideResult::OutOfRange;
    const Rect r = target->convertRectToView(target->bounds(), nullptr);
    // xForValue answers in the slider's own coordinates, so its point is converted too. Only the x
    // is used from it; the height comes from the middle of the converted bounds.
    const Point at = target->convertPointToView({target->xForValue(value), target->bounds().origin.y}, nullptr);
    clickAtPoint({at.x, r.midY()}, w);
    return SlideResult::Moved;
}

bool click(const std::string& windowTitle, const std::string& control) { return click(windowTitle, control, 0); }

bool click(const std::string& windowTitle, const std::string& control, uint64_t modifiers) {
    auto w = findWindow(windowTitle);
    if (!w) return false;
    std::shared_ptr<View> target =
        visibleButton(w->contentView(), [&](const Button& b) { return b.title() == control; });
    // An empty name would equal the identifier of any view whose identifier is empty, so it is
    // kept out here.
    if (!target && !control.empty())
        target = visibleView(w->contentView(), [&](const View& v) { return v.identifier() == control; });
    // Tags are matched on buttons only at this step; the tags of segments come into play further
    // down.
    if (auto tag = wholeNumber(control); !target && tag && *tag != 0)
        target = visibleButton(w->contentView(), [&](const Button& b) { return b.tag() == *tag; });
    if (target) {
        clickAt(target, w, modifiers);
        return true;
    }
    // A segment of a segmented control, by its label or its whole non-zero tag.
    const auto tag = wholeNumber(control);
    std::optional<Point> segment;
    visitVisibleViews(w->contentView(), [&](View& v) {
        auto* segmented = dynamic_cast<SegmentedControl*>(&v);
        // The condition also holds the guards: for a view that is no segmented control, or for an
        // empty name, the loop does not run at all.
        for (int64_t i = 0; segmented && !control.empty() && i < segmented->segmentCount(); ++i) {
            const auto& s = segmented->segments()[static_cast<size_t>(i)];
            // Label and tag are tested together, segment by segment, so order decides: for "2", a
            // first segment with tag 2 is taken before a second one labelled "2".
            if (s.label != control && !(tag && *tag != 0 && s.tag == *tag)) continue;
            const Rect r = segmented->rectForSegment(i);
            segment = segmented->convertPointToView({r.midX(), r.midY()}, nullptr);
            break;
        }
        // The break above leaves only the loop over segments; this answer is what ends the walk
        // over the views.
        return !segment;
    });
    if (segment) {
        clickAtPoint(*segment, w, modifiers);
        return true;
    }
    std::optional<Point> element;
    visitVisibleViews(w->contentView(), [&](View& v) {
        // The element's point is in the coordinates of the view that knows it, so that same view
        // converts it to the window's before the walk moves on.
        if (auto p = v.locationOfElement(control)) element = v.convertPointToView(*p, nullptr);
        return !element;
    });
    if (!element) return false;
    clickAtPoint(*element, w, modifiers);
    return true;
}

namespace {
// A right click on a view (a button by title, else a view by identifier) whose menu pops up with
// the entry as the person's choice.
ChooseResult chooseFromContextMenu(const std::shared_ptr<Window>& w, const std::string& control,
                                   const std::string& entry) {
    std::shared_ptr<View> target =
        visibleButton(w->contentView(), [&](const Button& b) { return !b.title().empty() && b.title() == control; });
    if (!target && !control.empty())
        target = visibleView(w->contentView(), [&](const View& v) { return v.identifier() == control; });
    if (!target) return ChooseResult::NoPopUp;
    // Whether a menu popped up is told by this count growing during the right click, so it has to
    // be read before the event is sent.
    const size_t shownBefore = Menu::shownContextMenus().size();
    const Rect r = target->convertRectToView(target->bounds(), nullptr);
    // The choice must be in place before the press, as the menu pops up while sendEvent runs.
    // Clearing it afterwards keeps an entry that no menu took from answering a later one.
    Menu::setPendingChoice(entry);
    sendEvent(Event::mouseEvent(EventType::RightMouseDown, {r.midX(), r.midY()}, 0, w));
    Menu::setPendingChoice(std::nullopt);
    const auto& shown = Menu::shownContextMenus();
    if (shown.size() == shownBefore) return ChooseResult::NoPopUp;
    // The last menu shown is the one this click opened. An empty entry gives NoEntry even though a
    // menu came up.
    return !entry.empty() && shown.back().menu->indexOfItemWithTitle(entry) >= 0 ? ChooseResult::Chosen
                                                                                 : ChooseResult::NoEntry;
}
}  // namespace

namespace {
// The pop-up button choose() picks from: by identifier, else by a whole non-zero tag.
std::shared_ptr<PopUpButton> popUpButton(const std::shared_ptr<Window>& w, const std::string& popUp) {
    auto isPopUp = [](const View& v) { return dynamic_cast<const PopUpButton*>(&v) != nullptr; };
    auto view = popUp.empty() ? nullptr : visibleView(w->contentView(), [&](const View& v) {
        return isPopUp(v) && v.identifier() == popUp;
    });
    if (auto tag = wholeNumber(popUp); !view && tag && *tag != 0)
        view = visibleView(w->contentView(), [&](const View& v) { return isPopUp(v) && v.tag() == *tag; });
    // Both searches accept pop-up buttons only, so the cast fails on nothing they found; a null
    // result stays null.
    return std::dynamic_pointer_cast<PopUpButton>(view);
}
}  // namespace

std::vector<std::string> popUpEntries(const std::string& windowTitle, const std::string& popUp) {
    auto w = findWindow(windowTitle);
    auto button = w ? popUpButton(w, popUp) : nullptr;
    std::vector<std::string> entries;
    for (size_t i = 0; button && i < button->numberOfItems(); ++i) {
        auto item = button->itemAtIndex(i);
        // These are the tests choose() makes before it clicks. Change both together, or this list
        // would offer entries that choose() refuses.
        if (!item->isSeparatorItem() && !item->isHidden() && item->isEnabled()) entries.push_back(item->title());
    }
    return entries;
}

std::vector<std::string> controlNames(const std::string& windowTitle) {
    auto w = findWindow(windowTitle);
    std::vector<std::string> names;
    auto add = [&names](const std::string& name) {
        // The linear search drops repeats while keeping the order of the views, which a set would
        // lose.
        if (!name.empty() && std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
    };
    if (w)
        visitVisibleViews(w->contentView(), [&](View& v) {
            if (auto* button = dynamic_cast<Button*>(&v)) add(button->title());
            add(v.identifier());
            if (auto* segmented = dynamic_cast<SegmentedControl*>(&v))
                for (const auto& segment : segmented->segments()) add(segment.label);
            return true;
        });
    return names;
}

ChooseResult choose(const std::string& windowTitle, const std::string& popUp, const std::string& entry) {
    auto w = findWindow(windowTitle);
    if (!w) return ChooseResult::NoWindow;
    auto button = popUpButton(w, popUp);
    if (!button) return chooseFromContextMenu(w, popUp, entry);
    const int64_t index = button->popUpMenu()->indexOfItemWithTitle(entry);
    if (index < 0) return ChooseResult::NoEntry;
    auto item = button->itemAtIndex(static_cast<size_t>(index));
    // Refused before any click, so an entry that cannot be taken leaves the interface as it was.
    if (item->isSeparatorItem() || item->isHidden() || !item->isEnabled()) return ChooseResult::NoEntry;
    // Set before the click and cleared after it, as for the context menu, so the choice serves
    // this click alone.
    PopUpButton::setPendingChoice(entry);
    clickAt(button, w);
    PopUpButton::setPendingChoice(std::nullopt);
    return ChooseResult::Chosen;
}

bool key(uint16_t keyCode, uint64_t modifiers) {
    if (!keyWindow()) return false;
    // The empty text makes keyEvent derive the characters from the code and the Shift flag.
    sendEvent(Event::keyEvent(EventType::KeyDown, keyCode, {}, modifiers));
    sendEvent(Event::keyEvent(EventType::KeyUp, keyCode, {}, modifiers));
    return true;
}

bool type(const std::string& text) {
    if (!keyWindow()) return false;
    size_t i = 0;
    while (i < text.size()) {
        unsigned char c = text[i];
        // The first byte of a UTF-8 character tells its length: "é" starts with 0xC3, which is
        // below 0xE0, so two bytes go out as one key press. The unsigned type above matters, since
        // a negative char would count as one byte.
        size_t n = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
        std::string ch = text.substr(i, n);
        i += n;
        bool shift = false;
        uint16_t code = n == 1 ? keyCodeForCharacter(ch[0], &shift) : 0xFFFF;
        // keyEvent keeps text it is given, so a newline is turned into the carriage return that
        // the Return key reports.
        if (ch == "\n") ch = "\r";
        uint64_t mods = shift ? EventModifierFlagShift : 0;
        sendEvent(Event::keyEvent(EventType::KeyDown, code, ch, mods));
        sendEvent(Event::keyEvent(EventType::KeyUp, code, ch, mods));
    }
    return true;
}

std::optional<KeyStroke> keyNamed(const std::string& name) {
    static const std::map<std::string, uint16_t> named = {{"return", KeyCode::Return},
                                                          {"enter", KeyCode::KeypadEnter},
                                                          {"tab", KeyCode::Tab},
                                                          {"space", KeyCode::Space},
                                                          {"delete", KeyCode::Delete},
                                                          {"escape", KeyCode::Escape},
                                                          {"left", KeyCode::LeftArrow},
                                                          {"right", KeyCode::RightArrow},
                                                          {"up", KeyCode::UpArrow},
                                                          {"down", KeyCode::DownArrow},
                                                          {"forwarddelete", KeyCode::ForwardDelete},
                                                          {"home", KeyCode::Home},
                                                          {"end", KeyCode::End},
                                                          {"pageup", KeyCode::PageUp},
                                                          {"pagedown", KeyCode::PageDown}};
    static const std::map<std::string, uint64_t> modifiers = {{"cmd", EventModifierFlagCommand},
                                                              {"shift", EventModifierFlagShift},
                                                              {"alt", EventModifierFlagOption},
                                                              {"opt", EventModifierFlagOption},
                                                              {"ctrl", EventModifierFlagControl}};
    uint64_t mods = 0;
    std::string rest = name;
    // Peels off one modifier per round and leaves a plus at the very end alone, so it can be the
    // key: "cmd++" becomes Command and the rest "+". "cmd+" is not split and ends up as an unknown
    // name.
    for (size_t plus; (plus = rest.find('+')) != std::string::npos && plus + 1 < rest.size();) {
        auto m = modifiers.find(rest.substr(0, plus));
        if (m == modifiers.end()) return std::nullopt;
        mods |= m->second;
        rest = rest.substr(plus + 1);
    }
    if (auto it = named.find(rest); it != named.end()) return KeyStroke{it->second, mods};
    if (rest.size() == 1) {
        bool shift = false;
        uint16_t code = keyCodeForCharacter(rest[0], &shift);
        if (code == 0xFFFF) return std::nullopt;
        // The Shift a character needs is added to the named modifiers: "cmd+C" gives the C key
        // with Command and Shift, "cmd+c" with Command alone.
        return KeyStroke{code, mods | (shift ? EventModifierFlagShift : 0)};
    }
    return std::nullopt;
}

bool key(const std::string& name) {
    auto stroke = keyNamed(name);
    return stroke && key(stroke->keyCode, stroke->modifiers);
}

}  // namespace appkit::Driver
