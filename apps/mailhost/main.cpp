// mailhost: the host mail program stand-in that loads the plug-in bundle (platform/mailhost).
#include <cstdlib>

#include "platform/foundation/Date.h"
#include "platform/mailhost/MailHost.h"

int main(int argc, char** argv) {
    // CORVANE_CLOCK_START (seconds since 1970): the host's clock, and so the plug-in's, starts at that
    // time and runs on from there, so that a test's "today" does not depend on when it runs.
    if (const char* start = std::getenv("CORVANE_CLOCK_START"); start && *start)
        ns::Clock::advanceForTesting(ns::Date::fromUnix(std::strtod(start, nullptr)).seconds -
                                     ns::Clock::now().seconds);
    return mailhost::runMailHost(argc, argv);
}
