#pragma once
// Events, headless: what a person's mouse and keyboard would deliver. Types, key codes and modifier
// flags carry the platform's numbers, so code that checks `keyCode() == 53` (Escape) or
// `modifierFlags() & EventModifierFlagCommand` reads as it would there. Tests and the host
// stand-in's driver make events with the factories and hand them to appkit::sendEvent.
#include <cstdint>
#include <memory>
#include <string>

#include "platform/appkit/Geometry.h"

namespace appkit {

class Window;

enum class EventType : int {
    LeftMouseDown = 1,
    LeftMouseUp = 2,
    RightMouseDown = 3,
    RightMouseUp = 4,
    MouseMoved = 5,
    LeftMouseDragged = 6,
    RightMouseDragged = 7,
    MouseEntered = 8,
    MouseExited = 9,
    KeyDown = 10,
    KeyUp = 11,
    FlagsChanged = 12,
    ScrollWheel = 22,
};
// The mask bit of a type, as local monitors select the events they see.
constexpr uint64_t eventMaskFromType(EventType type) { return uint64_t{1} << static_cast<int>(type); }
inline constexpr uint64_t EventMaskAny = ~uint64_t{0};

inline constexpr uint64_t EventModifierFlagCapsLock = 1 << 16;
inline constexpr uint64_t EventModifierFlagShift = 1 << 17;
inline constexpr uint64_t EventModifierFlagControl = 1 << 18;
inline constexpr uint64_t EventModifierFlagOption = 1 << 19;
inline constexpr uint64_t EventModifierFlagCommand = 1 << 20;
inline constexpr uint64_t EventModifierFlagNumericPad = 1 << 21;
inline constexpr uint64_t EventModifierFlagFunction = 1 << 23;
inline constexpr uint64_t EventModifierFlagDeviceIndependentFlagsMask = 0xffff0000ULL;

// Virtual key codes of the platform (US layout).
namespace KeyCode {
inline constexpr uint16_t A = 0, S = 1, D = 2, F = 3, H = 4, G = 5, Z = 6, X = 7, C = 8, V = 9, B = 11, Q = 12, W = 13,
                          E = 14, R = 15, Y = 16, T = 17, O = 31, U = 32, I = 34, P = 35, L = 37, J = 38, K = 40,
                          N = 45, M = 46;
inline constexpr uint16_t Return = 36, Tab = 48, Space = 49, Delete = 51, Escape = 53, Command = 55, Shift = 56,
                          Option = 58, Control = 59, KeypadEnter = 76, Home = 115, PageUp = 116, ForwardDelete = 117,
                          End = 119, PageDown = 121, LeftArrow = 123, RightArrow = 124, DownArrow = 125, UpArrow = 126;
}  // namespace KeyCode

// Characters the platform reports for the function keys (private-use code points) and controls.
namespace KeyCharacter {
inline constexpr const char* Return = "\r";
inline constexpr const char* Enter = "\x03";
inline constexpr const char* Tab = "\t";
inline constexpr const char* BackTab = "\x19";
inline constexpr const char* Delete = "\x7f";
inline constexpr const char* Escape = "\x1b";
inline constexpr const char* UpArrow = "\xEF\x9C\x80";        // U+F700
inline constexpr const char* DownArrow = "\xEF\x9C\x81";      // U+F701
inline constexpr const char* LeftArrow = "\xEF\x9C\x82";      // U+F702
inline constexpr const char* RightArrow = "\xEF\x9C\x83";     // U+F703
inline constexpr const char* ForwardDelete = "\xEF\x9C\xA8";  // U+F728
inline constexpr const char* Home = "\xEF\x9C\xA9";           // U+F729
inline constexpr const char* End = "\xEF\x9C\xAB";            // U+F72B
inline constexpr const char* PageUp = "\xEF\x9C\xAC";         // U+F72C
inline constexpr const char* PageDown = "\xEF\x9C\xAD";       // U+F72D
}  // namespace KeyCharacter

class Event {
public:
    // A key event. With keyCode given and characters empty, the characters come from the code
    // (letters, Return, Tab, arrows ...). Shift makes letters capitals in `characters`.
    static std::shared_ptr<Event> keyEvent(EventType type, uint16_t keyCode, std::string characters = {},
                                           uint64_t modifiers = 0, const std::shared_ptr<Window>& window = nullptr);
    // A key-down event of a character text (what typing that text would give for its first key).
    static std::shared_ptr<Event> keyDown(uint16_t keyCode, uint64_t modifiers = 0,
                                          const std::shared_ptr<Window>& window = nullptr);
    // A mouse event at a point in the window's base coordinates.
    static std::shared_ptr<Event> mouseEvent(EventType type, Point locationInWindow, uint64_t modifiers = 0,
                                             const std::shared_ptr<Window>& window = nullptr, long clickCount = 1);

    EventType type() const { return type_; }
    uint64_t modifierFlags() const { return modifiers_; }
    uint16_t keyCode() const { return keyCode_; }
    const std::string& characters() const { return characters_; }
    const std::string& charactersIgnoringModifiers() const { return charactersIgnoringModifiers_; }
    bool isARepeat() const { return repeat_; }
    Point locationInWindow() const { return location_; }
    long clickCount() const { return clickCount_; }
    double deltaY() const { return deltaY_; }
    void setDeltaY(double d) { deltaY_ = d; }
    std::shared_ptr<Window> window() const { return window_.lock(); }
    void setWindow(const std::shared_ptr<Window>& window) { window_ = window; }
    double timestamp() const { return timestamp_; }
    // A number that tells this event from every other of the process (counting up from 1).
    int64_t eventNumber() const { return eventNumber_; }
    // Entered and exited events: the tag of the tracking rectangle crossed and its user data.
    int64_t trackingNumber() const { return trackingNumber_; }
    void* userData() const { return userData_; }
    void setTracking(int64_t number, void* userData) {
        trackingNumber_ = number;
        userData_ = userData;
    }

private:
    static int64_t nextEventNumber();

    EventType type_ = EventType::KeyDown;
    uint64_t modifiers_ = 0;
    uint16_t keyCode_ = 0;
    std::string characters_;
    std::string charactersIgnoringModifiers_;
    bool repeat_ = false;
    Point location_;
    long clickCount_ = 0;
    double deltaY_ = 0;
    std::weak_ptr<Window> window_;
    double timestamp_ = 0;
    int64_t eventNumber_ = nextEventNumber();
    int64_t trackingNumber_ = 0;
    void* userData_ = nullptr;
};

// The characters a key code gives on the US layout ("" for codes without one).
std::string charactersForKeyCode(uint16_t keyCode, bool shift);
// The key code that types the (ASCII) character; nullopt-like 0xFFFF when none.
uint16_t keyCodeForCharacter(char c, bool* needsShift = nullptr);

}  // namespace appkit
