#pragma once
// Command lines of "-name value" pairs, as the platform's own programs take them: what is wrong
// with one argument, for the refusal that names it.
#include <string>

namespace ns {

// Null when `arg` is a one-dash option with a value after it; otherwise "unknown option" (two
// dashes), "no value after" (an option last on the line) or "unexpected" (a bare word).
inline const char* optionPairProblem(const std::string& arg, bool lastArgument) {
    const bool dashed = arg.size() >= 2 && arg[0] == '-';
    if (dashed && arg[1] == '-') return "unknown option";
    if (!dashed) return "unexpected";
    return lastArgument ? "no value after" : nullptr;
}

}  // namespace ns
