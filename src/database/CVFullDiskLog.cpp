#include "src/database/CVFullDiskLog.h"

#include <sqlite3.h>

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>

#include "src/foundation/settings/CVLogger.h"

namespace CVFullDiskLog {

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kLineInterval = std::chrono::minutes(1);

struct Spell {
    std::optional<Clock::time_point> lastLine;  // none: no line yet in this spell
    bool active = false;
    uint64_t statements = 0;  // refused since the last line
    uint64_t saves = 0;
    std::size_t waiting = 0;  // tag changes waiting, as the last refused save counted them
    std::string cause;
    std::string lastStatement;
};

std::mutex gLock;
Spell gSpell;

// Under gLock: the line, when one is due (the spell's first, or a minute after the last).
void sayIfDue() {
    const auto now = Clock::now();
    if (gSpell.lastLine && now - *gSpell.lastLine < kLineInterval) return;
    const bool first = !gSpell.lastLine;
    gSpell.lastLine = now;
    std::string what = std::to_string(gSpell.waiting) + " tag change" + (gSpell.waiting == 1 ? "" : "s") +
                       " wait to be saved (" + std::to_string(gSpell.saves) + " save" + (gSpell.saves == 1 ? "" : "s") +
                       " and " + std::to_string(gSpell.statements) + " statement" +
                       (gSpell.statements == 1 ? "" : "s") + " refused" + (first ? "" : " in the last minute");
    if (!gSpell.lastStatement.empty()) what += ", the last: " + gSpell.lastStatement;
    what += ")";
    CVLogAlways("Corvane database: the disk is full (%s): %s; said again once a minute while it lasts",
                gSpell.cause.c_str(), what.c_str());
    gSpell.statements = 0;
    gSpell.saves = 0;
}

// The statement as one line, short: the log names it, never its values.
std::string oneLine(const std::string& sql) {
    std::string line;
    for (char c : sql) {
        if (line.size() >= 80) {
            line += "…";
            break;
        }
        line += (c == '\n' || c == '\r' || c == '\t') ? ' ' : c;
    }
    return line;
}

}  // namespace

bool isFull(int code) { return (code & 0xff) == SQLITE_FULL; }

void statementRefused(const std::string& cause, const std::string& sql) {
    std::lock_guard guard(gLock);
    gSpell.active = true;
    ++gSpell.statements;
    gSpell.cause = cause;
    gSpell.lastStatement = oneLine(sql);
}

void saveRefused(const std::string& cause, std::size_t waitingChanges) {
    std::lock_guard guard(gLock);
    gSpell.active = true;
    ++gSpell.saves;
    gSpell.waiting = waitingChanges;
    gSpell.cause = cause;
    sayIfDue();
}

void committed() {
    std::lock_guard guard(gLock);
    if (!gSpell.active) return;
    CVLogAlways("Corvane database: the disk has room again; the tag changes that waited are saved");
    gSpell = Spell{};
}

void resetForTesting() {
    std::lock_guard guard(gLock);
    gSpell = Spell{};
}

}  // namespace CVFullDiskLog
