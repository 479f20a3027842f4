// mailhost: the host mail program stand-in that loads the plug-in bundle (platform/mailhost).
#include <cstdio>
#include <cstdlib>
#ifdef CORVANE_JEMALLOC
#include <jemalloc/jemalloc.h>
#endif

#include "platform/foundation/Date.h"
#include "platform/mailhost/MailHost.h"

#ifdef CORVANE_JEMALLOC
// Pages freed and left unused go back to the system about a second after the work that freed them
// (dirty ones within 1 s, none kept in the lazily freed state), so a host that has finished a large
// piece of work shrinks back without being asked. One thread of the allocator's does that for every
// arena: one per core would take threads from the host's own under a limit on threads, and a host
// with nothing to hand back leaves it asleep. MALLOC_CONF in the environment overrides this.
extern "C" {
const char* malloc_conf = "dirty_decay_ms:1000,muzzy_decay_ms:0,max_background_threads:1";
}
#endif

int main(int argc, char** argv) {
#ifdef CORVANE_JEMALLOC
    // The decay runs on jemalloc's own threads: without them a host left idle, which allocates
    // nothing, would never hand back what it freed. Started here, before the host's threads.
    bool on = true;
    if (::mallctl("background_thread", nullptr, nullptr, &on, sizeof on) != 0)
        std::fprintf(stderr,
                     "mailhost: the allocator's background threads did not start; freed memory goes "
                     "back to the system only as the host allocates\n");
#endif
    // CORVANE_CLOCK_START (seconds since 1970): the host's clock, and so the plug-in's, starts at that
    // time and runs on from there, so that a test's "today" does not depend on when it runs.
    if (const char* start = std::getenv("CORVANE_CLOCK_START"); start && *start)
        ns::Clock::advanceForTesting(ns::Date::fromUnix(std::strtod(start, nullptr)).seconds -
                                     ns::Clock::now().seconds);
    return mailhost::runMailHost(argc, argv);
}
