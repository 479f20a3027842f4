#pragma once
// What the host stand-in's control channel does to the interface on a person's behalf: list the
// windows, take a window's picture, click a button by its title, type text and press keys. Every
// input goes through appkit::sendEvent, so monitors, key equivalents and the responder chain see
// exactly what they would see from a person. Main thread.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/appkit/Window.h"
#include "platform/foundation/Date.h"

namespace appkit::Driver {

struct WindowInfo {
    std::string title;
    Rect frame;
    long level = 0;
    bool visible = false;
    bool key = false;
    bool main = false;
};

// The visible windows, front to back.
std::vector<WindowInfo> windows();
// The front-most visible window with the title; "" = the key window.
std::shared_ptr<Window> findWindow(const std::string& title);
// Writes the window (with its child windows) as a PNG; false when there is no such window or the
// file cannot be written (`why` then says why).
bool snapshot(const std::string& windowTitle, const std::string& pngPath, std::string* why = nullptr);
// Clicks (mouse down and up at its centre) the first visible button with the title in the window,
// else the first visible view with that identifier, else, when `control` is a whole non-zero
// number, the first visible button with that tag (0 is every button's default tag, so it names
// none). When none is found, the first segment of a visible segmented control with that label or
// whole non-zero tag is clicked at its centre, else the first visible view showing a document with
// an element of that id (a page element) at the element's centre; false when there is none.
bool click(const std::string& windowTitle, const std::string& control);
// The same with modifier keys held (EventModifierFlag…) on the press and the release.
bool click(const std::string& windowTitle, const std::string& control, uint64_t modifiers);
// What click() can find in the window, for a refusal that says what is there: the visible buttons'
// titles, the visible views' identifiers and the segments' labels, in the order of the views, each
// once; empty when there is no such window.
std::vector<std::string> controlNames(const std::string& windowTitle);
// The document a window's first document view shows (its address and markup); nullopt without one.
std::optional<View::ShownDocument> shownDocument(const std::string& windowTitle);
// Picks an entry of a pop-up button as a person does: a click on the pop-up (found by identifier,
// else by a whole non-zero tag) with the entry as the choice. A control that is no pop-up (a button
// by title, else a view by identifier) is right-clicked and the entry taken from the menu it pops
// up. The answer says what failed.
enum class ChooseResult { Chosen, NoWindow, NoPopUp, NoEntry };
ChooseResult choose(const std::string& windowTitle, const std::string& popUp, const std::string& entry);
// The entries choose() takes from the pop-up button (found as choose() finds it): the titles of its
// shown, enabled items other than separators; empty when there is no such pop-up button.
std::vector<std::string> popUpEntries(const std::string& windowTitle, const std::string& popUp);
// A person's pick of a date in the key window's date picker: the first responder when it is a date
// picker, else the first visible one; the picker stores the date and sends its action. False (nothing
// changes) when the key window has no date picker that takes a pick.
bool pickDate(ns::Date date);
// A person's click on a slider's track (found by identifier, else by a whole non-zero tag) at the
// place of the value; the slider takes the value there (its nearest tick's when it takes tick
// values only). The answer says what failed: OutOfRange for a value outside the slider's range (NaN
// among them), or not whole where the slider takes whole tick values only; `range` (when given and
// the slider was found) then says what it takes.
enum class SlideResult { Moved, NoWindow, NoSlider, OutOfRange };
struct SliderRange {
    double low = 0;
    double high = 0;
    bool wholeNumbers = false;  // only whole numbers: its tick marks' values, all whole
};
SlideResult slide(const std::string& windowTitle, const std::string& slider, double value,
                  SliderRange* range = nullptr);
// Types the text into the key window: one key-down and key-up per character (characters without
// a key on the US layout go as text of a key event with code 0xFFFF).
bool type(const std::string& text);
// Presses a key: a code with modifiers, or a name such as "return", "tab", "escape", "left",
// "cmd+c", "shift+tab".
bool key(uint16_t keyCode, uint64_t modifiers = 0);
bool key(const std::string& name);

// The key a name stands for; nullopt for a name key() does not know, so callers can refuse a bad
// name before anything is pressed.
struct KeyStroke {
    uint16_t keyCode = 0;
    uint64_t modifiers = 0;
};
std::optional<KeyStroke> keyNamed(const std::string& name);

}  // namespace appkit::Driver
