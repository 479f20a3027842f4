#pragma once
// The day roll-over check: posts "quenbry.Corvane.dayDidChangeNotification" when the local calendar
// day changed since the last check. One chain of checks runs every 60 seconds for the life of the
// process, and one extra check runs one second after each local midnight. Main thread only; a call
// from another thread is handed to the main thread. Time is read from ns::Clock.
inline constexpr const char* kCVDayDidChangeNotification = "quenbry.Corvane.dayDidChangeNotification";

void CVCheckForDayRollover();
// Forgets the last check and stops the timers (tests).
void CVResetDayRolloverForTesting();
