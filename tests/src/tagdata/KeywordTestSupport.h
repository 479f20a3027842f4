#pragma once
// Keyword helpers shared by the vocabulary and keyword-list tests.
#include <string>
#include <vector>

#include "platform/foundation/Date.h"
#include "platform/foundation/RunLoop.h"
#include "platform/mail/MCWorkerThread.h"
#include "src/tagdata/CorvaneKeyword.h"

namespace keywordtest {

// A keyword made quietly: setting it up posts no change notice.
inline CorvaneKeywordPtr kw(const std::string& title, int32_t source, uint64_t color = 0) {
    auto k = CorvaneKeyword::make();
    k->setObserveChanges(false);
    k->setTitle(title);
    k->setSource(source);
    k->setColorIdentifier(color);
    k->setObserveChanges(true);
    return k;
}

inline std::vector<std::string> titles(const CorvaneKeywordList& list) {
    std::vector<std::string> out;
    for (const auto& k : list) out.push_back(k->title());
    return out;
}

// Runs what the main loop has now, lets the vocabulary's 5-second timers (the list write, the
// in-use list's expiry) come due and waits for the worker thread.
inline void settleVocabulary() {
    ns::RunLoop::main().runUntilIdle();
    ns::Clock::advanceForTesting(6);
    ns::RunLoop::main().runUntilIdle();
    mail::MCWorkerThread::waitUntilIdle();
}

}  // namespace keywordtest
