#pragma once
// The calendar store that a plug-in start makes is the process's: it watches the calendars folder
// of the home it was made in for the rest of the program, on a thread of its own. When that home
// goes, the store reports the removed calendars a moment later and refreshes after it, reading the
// settings, so a settings file is made wherever HOME points by then: in the program's home when the
// fixture has already given HOME back. A fixture that starts the plug-in calls this before its home
// goes: the calendars are removed while HOME is still the test's, and the store's report of it and
// its refresh are waited for (as the calendar editors' test does for the store it makes).
#include <filesystem>
#include <string>

#include "platform/foundation/Dispatch.h"
#include "src/calendar/CVEventKitCalendarStore.h"

namespace cvtest {

inline void settleCalendarWatcherOf(const std::string& home) {
    namespace fs = std::filesystem;
    const auto store = CVEventKitCalendarStore::defaultStore();
    const fs::path calendars = fs::path(home) / "Library" / "Calendars";
    if (!store->storeManager() || fs::path(store->storeManager()->folder()) != calendars) return;
    std::error_code ignored;
    fs::remove_all(calendars, ignored);
    store->storeManager()->flushFileEvents();
    store->calendarFetchQueue()->waitUntilIdle();
    ns::DispatchQueue::global()->waitUntilIdle();
}

}  // namespace cvtest
