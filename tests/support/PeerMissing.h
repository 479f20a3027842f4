#pragma once
// What a test does when its peer (the Gmail-like or Dovecot IMAP server, the Exchange stand-in)
// is not there: it is skipped, saying why; with CORVANE_PEERS_REQUIRED=1 in the environment (CI
// sets it) it fails instead, so that a run whose peer tests never ran cannot pass.
//
//   if (!peer.started()) CV_PEER_MISSING(peer.whyNot());
#include <gtest/gtest.h>

#include <cstdlib>
#include <string_view>

namespace cvtest {

inline bool peersRequired() {
    const char* value = std::getenv("CORVANE_PEERS_REQUIRED");
    return value && std::string_view(value) == "1";
}

}  // namespace cvtest

#define CV_PEER_MISSING(why)                                                 \
    do {                                                                     \
        if (cvtest::peersRequired()) {                                       \
            GTEST_FAIL() << (why) << " (CORVANE_PEERS_REQUIRED=1 needs it)"; \
        }                                                                    \
        GTEST_SKIP() << (why);                                               \
    } while (false)
