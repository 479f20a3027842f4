#pragma once
// The plug-in's URL schemes as a click on a link reads them. The scheme is compared without regard
// to letter case; the prefix is cut by its length, whatever the characters, as the host's links
// have always been read.
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

enum class CVURLKind { Keyword, Project, Message, Log, Other };

struct CVClickedURL {
    CVURLKind kind = CVURLKind::Other;
    // Keyword or project text, or the Message-ID header in angle brackets; none when empty or
    // undecodable.
    std::optional<std::string> value;
    // "corvanelog": each "key=value" piece, with the boolean reading of its value.
    std::vector<std::pair<std::string, bool>> logSwitches;
};

CVClickedURL CVReadClickedURL(const std::string& url);

// Percent escapes decoded as UTF-8; none when an escape is malformed or the result is not UTF-8.
std::optional<std::string> CVPercentDecoded(const std::string& text);

// The log keys the plug-in's initial-settings resource lists.
std::vector<std::string> CVKnownLogKeys();

// Switches each key of a "corvanelog" link on or off for this run: the run-time log-key set keeps
// "log" followed by the key in lower case, so the link names a key without its "log" ("SQLUpdates").
// The set lives in memory only (no setting is written). A key whose log setting is not among
// knownKeys is switched too, and the log line says so. Answers the keys switched.
std::vector<std::string> CVSwitchLogKeys(const std::vector<std::pair<std::string, bool>>& switches,
                                         const std::vector<std::string>& knownKeys);

// A click on a link: the plug-in's schemes act here and answer whether the click counts as
// handled; any other scheme is answered by mailsOwn.
bool CVHandleClickOnURL(const std::string& url, const std::function<bool()>& mailsOwn);
