/*
 * Builds key and mouse events and translates between key codes and characters on the US layout.
 * Both directions of the translation read one table of printable keys, with Return, Tab and the
 * function keys handled beside it. keyEvent uses the translation to fill in text its caller left
 * out. Each event draws its number from a shared counter when it is constructed, so the factories
 * do not set it.
 */
#include "platform/appkit/Event.h"

#include <atomic>
#include <cctype>

#include "platform/foundation/Date.h"

namespace appkit {

namespace {
struct KeyName {
    uint16_t code;
    char plain;
    char shifted;
};
// The US layout's printable keys.
constexpr KeyName kPrintable[] = {
    {0, 'a', 'A'},  {1, 's', 'S'},  {2, 'd', 'D'},   {3, 'f', 'F'},  {4, 'h', 'H'},  {5, 'g', 'G'},   {6, 'z', 'Z'},
    {7, 'x', 'X'},  {8, 'c', 'C'},  {9, 'v', 'V'},   {11, 'b', 'B'}, {12, 'q', 'Q'}, {13, 'w', 'W'},  {14, 'e', 'E'},
    {15, 'r', 'R'}, {16, 'y', 'Y'}, {17, 't', 'T'},  {18, '1', '!'}, {19, '2', '@'}, {20, '3', '#'},  {21, '4', '$'},
    {22, '6', '^'}, {23, '5', '%'}, {24, '=', '+'},  {25, '9', '('}, {26, '7', '&'}, {27, '-', '_'},  {28, '8', '*'},
    {29, '0', ')'}, {30, ']', '}'}, {31, 'o', 'O'},  {32, 'u', 'U'}, {33, '[', '{'}, {34, 'i', 'I'},  {35, 'p', 'P'},
    {37, 'l', 'L'}, {38, 'j', 'J'}, {39, '\'', '"'}, {40, 'k', 'K'}, {41, ';', ':'}, {42, '\\', '|'}, {43, ',', '<'},
    {44, '/', '?'}, {45, 'n', 'N'}, {46, 'm', 'M'},  {47, '.', '>'}, {49, ' ', ' '}, {50, '`', '~'},
};
}  // namespace

std::string charactersForKeyCode(uint16_t keyCode, bool shift) {
    for (const auto& k : kPrintable)
        if (k.code == keyCode) return std::string(1, shift ? k.shifted : k.plain);
    switch (keyCode) {
        case KeyCode::Return:
            return KeyCharacter::Return;
        case KeyCode::KeypadEnter:
            return KeyCharacter::Enter;
        case KeyCode::Tab:
            // Of the keys in this switch only Tab depends on Shift; the rest report the same
            // character either way.
            return shift ? KeyCharacter::BackTab : KeyCharacter::Tab;
        case KeyCode::Delete:
            return KeyCharacter::Delete;
        case KeyCode::Escape:
            return KeyCharacter::Escape;
        case KeyCode::UpArrow:
            return KeyCharacter::UpArrow;
        case KeyCode::DownArrow:
            return KeyCharacter::DownArrow;
        case KeyCode::LeftArrow:
            return KeyCharacter::LeftArrow;
        case KeyCode::RightArrow:
            return KeyCharacter::RightArrow;
        case KeyCode::ForwardDelete:
            return KeyCharacter::ForwardDelete;
        case KeyCode::Home:
            return KeyCharacter::Home;
        case KeyCode::End:
            return KeyCharacter::End;
        case KeyCode::PageUp:
            return KeyCharacter::PageUp;
        case KeyCode::PageDown:
            return KeyCharacter::PageDown;
        default:
            return {};
    }
}

uint16_t keyCodeForCharacter(char c, bool* needsShift) {
    // Cleared first, so the caller's flag is defined on each way out, also for Return, Tab and
    // characters without a key.
    if (needsShift) *needsShift = false;
    if (c == '\r' || c == '\n') return KeyCode::Return;
    if (c == '\t') return KeyCode::Tab;
    for (const auto& k : kPrintable) {
        // The plain column is tested first, so a space, which stands in both, needs no Shift. For
        // '!' the shifted column matches, giving code 18 with Shift.
        if (k.plain == c) return k.code;
        if (k.shifted == c) {
            if (needsShift) *needsShift = true;
            return k.code;
        }
    }
    // Zero could not mean "none", as it is the code of the A key.
    return 0xFFFF;
}

int64_t Event::nextEventNumber() {
    // Atomic, so events made on different threads still get different numbers; the first is 1.
    static std::atomic<int64_t> next{1};
    return next++;
}

std::shared_ptr<Event> Event::keyEvent(EventType type, uint16_t keyCode, std::string characters, uint64_t modifiers,
                                       const std::shared_ptr<Window>& window) {
    auto event = std::make_shared<Event>();
    event->type_ = type;
    event->keyCode_ = keyCode;
    event->modifiers_ = modifiers;
    bool shift = modifiers & EventModifierFlagShift;
    if (characters.empty()) characters = charactersForKeyCode(keyCode, shift);
    event->characters_ = characters;
    // Both strings hold the same text, so a capital made by Shift shows in this one too.
    event->charactersIgnoringModifiers_ = characters;
    // Arrow and function keys carry the function-key flag (arrows also the numeric pad's), as there.
    if (keyCode >= KeyCode::Home && keyCode <= KeyCode::UpArrow) event->modifiers_ |= EventModifierFlagFunction;
    // The four arrows have adjacent codes, 123 to 126, so a range test covers them. LeftArrow gets
    // both flags, Home (115) only the function one.
    if (keyCode >= KeyCode::LeftArrow && keyCode <= KeyCode::UpArrow) event->modifiers_ |= EventModifierFlagNumericPad;
    // Held weakly: an event waiting in the queue does not keep its window alive, and window() then
    // answers null.
    event->window_ = window;
    event->timestamp_ = ns::Clock::now().seconds;
    return event;
}

std::shared_ptr<Event> Event::keyDown(uint16_t keyCode, uint64_t modifiers, const std::shared_ptr<Window>& window) {
    return keyEvent(EventType::KeyDown, keyCode, {}, modifiers, window);
}

std::shared_ptr<Event> Event::mouseEvent(EventType type, Point locationInWindow, uint64_t modifiers,
                                         const std::shared_ptr<Window>& window, long clickCount) {
    // The key code keeps its default 0, which is also the A key's code, so handlers should look at
    // type() before keyCode().
    auto event = std::make_shared<Event>();
    event->type_ = type;
    event->location_ = locationInWindow;
    event->modifiers_ = modifiers;
    event->window_ = window;
    event->clickCount_ = clickCount;
    event->timestamp_ = ns::Clock::now().seconds;
    return event;
}

}  // namespace appkit
