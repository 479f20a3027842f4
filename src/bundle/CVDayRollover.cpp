/*
 * Compares the current calendar day with that of the last check and posts a notification when they
 * differ. Each check re-arms its own one-shot timers: the minute chain on ordinary runs, the
 * midnight timer on the first run and after a day change.
 */
#include "src/bundle/CVDayRollover.h"

#include <optional>

#include "platform/foundation/Date.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/foundation/RunLoop.h"
#include "platform/foundation/SystemLog.h"
#include "platform/foundation/Thread.h"

namespace {

std::optional<ns::Date> gLastCheck;
ns::TimerHandle gMinuteTimer;
ns::TimerHandle gMidnightTimer;

// Year, month and day together: a gap of whole months is still a new day.
bool sameDay(ns::Date a, ns::Date b) {
    const ns::DateComponents x = ns::components(a), y = ns::components(b);
    return x.year == y.year && x.month == y.month && x.day == y.day;
}

// The first check has nothing to compare with, so it only arms the midnight timer and posts
// nothing.
void check(bool extraRun) {
    const ns::Date now = ns::Clock::now();
    bool rolledOver = true;
    if (gLastCheck) {
        rolledOver = !sameDay(*gLastCheck, now);
        if (rolledOver) {
            ns::SystemLog::log("com.apple.mail", "NSLog", "Day has Rolled Over");
            ns::NotificationCenter::defaultCenter().post(kCVDayDidChangeNotification);
        }
    }
    if (rolledOver) {
        ns::DateComponents next = ns::components(now);
        // On the 31st this gives day 32, which dateFromComponents has to carry into the next
        // month.
        next.day += 1;
        next.hour = 0;
        next.minute = 0;
        next.second = 1;
        const ns::Date at = ns::dateFromComponents(next);
        gMidnightTimer.invalidate();
        gMidnightTimer = ns::RunLoop::main().addTimer(at.seconds - now.seconds, false, [] { check(true); });
    }
    gLastCheck = now;
    // The midnight run must not re-arm this timer, or a second minute chain would start beside the
    // first.
    if (!extraRun) gMinuteTimer = ns::RunLoop::main().addTimer(60, false, [] { check(false); });
}

}  // namespace

void CVCheckForDayRollover() {
    if (!ns::Thread::isMainThread()) {
        ns::performOnMainThread([] { CVCheckForDayRollover(); }, false);
        return;
    }
    gMinuteTimer.invalidate();  // a direct call takes over the one 60-second chain
    check(false);
}

void CVResetDayRolloverForTesting() {
    gMinuteTimer.invalidate();
    gMidnightTimer.invalidate();
    gLastCheck.reset();
}
