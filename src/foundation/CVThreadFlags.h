#pragma once
// Named flags of the current thread (the system thread class's Corvane extension): hooks mark what
// their thread is in the middle of ("CVSavingDraft", "TOCIMPORTING", ...) and guard against
// re-entering themselves. A flag set on one thread is invisible on every other.
#include <cstddef>
#include <string>
#include <vector>

struct CVThread {
    // The key of the flag set in the thread's dictionary.
    static constexpr const char* kThreadFlagsKey = "quenbry.corvane.threadFlags";

    // YES adds the name to the current thread's flags (making the set on first use); NO removes
    // it. Not counted: set twice and cleared once is clear.
    static void setCorvaneThreadFlag(const std::string& flag, bool state);
    static bool corvaneThreadFlag(const std::string& flag);

    // The current call stack, one entry per frame from the caller outwards:
    // "<image> <symbol>+<offset>" (or the address when the frame has no symbol).
    static std::vector<std::string> abbreviatedCallStackSymbols();
    // The same for at most n frames.
    static std::vector<std::string> callStackSymbolsForFrameCount(size_t n);
};

// Turns backtrace symbol lines (innermost first) into the entries above, leaving out the first
// line, for at most maxCount frames.
std::vector<std::string> CVCallStackEntries(const std::vector<std::string>& symbolLines, size_t maxCount);
