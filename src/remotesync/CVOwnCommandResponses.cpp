/*
 * Rewrites one untagged response according to the plug-in command it arrived under, takes removed
 * messages out of the sync state, and answers whether the host still records it.
 */
#include "src/remotesync/CVOwnCommandResponses.h"

#include <algorithm>

bool CVAdjustOwnCommandResponse(CVOwnCommand command, CVUntaggedResponse& response,
                                const std::set<uint32_t>& commandUIDs, const CVSyncStateAccess& syncState) {
    using Kind = CVUntaggedResponse::Kind;
    if (command == CVOwnCommand::Append) {
        // The test for zero keeps the unsigned count from wrapping.
        if (response.kind == Kind::Exists && response.number > 0) --response.number;
        return true;
    }
    if (command != CVOwnCommand::Expunge) return true;
    if (response.kind == Kind::Expunge) {
        if (response.number != 0 && syncState.removeMessageNumber) syncState.removeMessageNumber(response.number);
        return false;
    }
    if (response.kind != Kind::Vanished) return true;
    // Positions are all taken from this one list before anything is removed. With known UIDs 5, 7,
    // 9 and command UIDs 5 and 9, the numbers are 1 and 3, removed as 3, then 1.
    const std::vector<uint32_t> known = syncState.uids ? syncState.uids() : std::vector<uint32_t>{};
    // Highest numbers first, so removing one does not move the next.
    std::vector<uint64_t> numbers;
    for (uint32_t uid : commandUIDs) {
        if (uid == 0) continue;
        auto at = std::find(known.begin(), known.end(), uid);
        if (at != known.end()) numbers.push_back(static_cast<uint64_t>(at - known.begin()) + 1);
    }
    std::sort(numbers.rbegin(), numbers.rend());
    for (uint64_t number : numbers)
        if (syncState.removeMessageNumber) syncState.removeMessageNumber(number);
    std::erase_if(response.uids, [&](uint32_t uid) { return commandUIDs.count(uid) != 0; });
    return !response.uids.empty();
}
