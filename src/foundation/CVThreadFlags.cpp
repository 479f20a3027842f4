#include "src/foundation/CVThreadFlags.h"

#include <cxxabi.h>
#include <execinfo.h>

#include <cstdlib>
#include <memory>
#include <set>

#include "platform/foundation/Thread.h"

namespace {

using FlagSet = std::set<std::string>;

std::shared_ptr<FlagSet> flagSet(bool create) {
    ns::Dictionary& dictionary = ns::Thread::current().threadDictionary();
    auto it = dictionary.find(CVThread::kThreadFlagsKey);
    if (it != dictionary.end())
        if (auto set = it->second.asObject<FlagSet>()) return set;
    if (!create) return nullptr;
    auto set = std::make_shared<FlagSet>();
    dictionary[CVThread::kThreadFlagsKey] = ns::Value::object(set);
    return set;
}

// One glibc symbol line, "image(symbol+0x1f) [0x4005d4]", as "image symbol+0x1f" with the symbol
// demangled; "image [address]" when the frame has no symbol.
std::string entryFromLine(const std::string& line) {
    size_t open = line.find('(');
    size_t close = open == std::string::npos ? std::string::npos : line.find(')', open);
    size_t bracket = line.find('[');
    std::string image = line.substr(0, std::min(open, bracket));
    while (!image.empty() && image.back() == ' ') image.pop_back();
    if (size_t slash = image.rfind('/'); slash != std::string::npos) image = image.substr(slash + 1);
    std::string address;
    if (bracket != std::string::npos) address = line.substr(bracket + 1, line.find(']', bracket) - bracket - 1);
    std::string symbol;
    if (close != std::string::npos) symbol = line.substr(open + 1, close - open - 1);
    if (symbol.empty() || symbol[0] == '+') return image + " " + (symbol.empty() ? address : address + " " + symbol);
    std::string name = symbol, offset;
    if (size_t plus = symbol.rfind('+'); plus != std::string::npos) {
        name = symbol.substr(0, plus);
        offset = symbol.substr(plus);
    }
    int status = 0;
    char* demangled = abi::__cxa_demangle(name.c_str(), nullptr, nullptr, &status);
    if (status == 0 && demangled) name = demangled;
    std::free(demangled);
    return image + " " + name + offset;
}

// The symbol lines of the current stack, starting with the frame of the operation that asked:
// the frame just inside `caller` (the operation's return address), so that whatever the capture
// itself adds (an inlined helper, an instrumentation layer) never shows.
std::vector<std::string> captureLines(void* caller) {
    void* frames[128];
    int count = backtrace(frames, 128);
    int start = 0;
    for (int i = 1; i < count; ++i)
        if (frames[i] == caller) {
            start = i - 1;
            break;
        }
    std::vector<std::string> lines;
    lines.reserve(count - start);
    std::unique_ptr<char*, decltype(&std::free)> symbols(backtrace_symbols(frames + start, count - start), &std::free);
    if (!symbols) return lines;
    for (int i = 0; i < count - start; ++i) lines.emplace_back(symbols.get()[i]);
    return lines;
}

}  // namespace

void CVThread::setCorvaneThreadFlag(const std::string& flag, bool state) {
    if (state) {
        flagSet(true)->insert(flag);
    } else if (auto set = flagSet(false)) {
        set->erase(flag);
    }
}

bool CVThread::corvaneThreadFlag(const std::string& flag) {
    auto set = flagSet(false);
    return set && set->count(flag);
}

std::vector<std::string> CVCallStackEntries(const std::vector<std::string>& symbolLines, size_t maxCount) {
    std::vector<std::string> entries;
    for (size_t i = 1; i < symbolLines.size() && entries.size() < maxCount; ++i)
        entries.push_back(entryFromLine(symbolLines[i]));
    return entries;
}

// The first line is the operation's own frame, which the entries leave out.
__attribute__((noinline)) std::vector<std::string> CVThread::abbreviatedCallStackSymbols() {
    return CVCallStackEntries(captureLines(__builtin_return_address(0)), SIZE_MAX);
}

__attribute__((noinline)) std::vector<std::string> CVThread::callStackSymbolsForFrameCount(size_t n) {
    return CVCallStackEntries(captureLines(__builtin_return_address(0)), n);
}
