#pragma once
// How the connection's record hook treats the untagged responses that answer the plug-in's own
// APPEND and UID EXPUNGE commands of a re-append, so that the host's message count and numbering
// do not move because of them:
//   own APPEND       EXISTS n is recorded as n - 1
//   own UID EXPUNGE  EXPUNGE n is not recorded (n, when not 0, leaves the sync state); VANISHED
//                    loses the command's UIDs (each one's position in the sync state leaves it) and
//                    is recorded only when other UIDs remain
//   anything else    recorded as it came
#include <cstdint>
#include <functional>
#include <set>
#include <vector>

enum class CVOwnCommand { None, Append, Expunge };

struct CVUntaggedResponse {
    enum class Kind { Exists, Expunge, Vanished, Other };
    Kind kind = Kind::Other;
    uint64_t number = 0;           // EXISTS, EXPUNGE
    std::vector<uint32_t> uids{};  // VANISHED
};

// The host's sync state of the selected mailbox, as far as the hook changes it.
struct CVSyncStateAccess {
    std::function<void(uint64_t messageNumber)> removeMessageNumber{};
    std::function<std::vector<uint32_t>()> uids{};  // in message-number order (number = index + 1)
};

// Adjusts the response in place; answers whether the host records it.
bool CVAdjustOwnCommandResponse(CVOwnCommand command, CVUntaggedResponse& response,
                                const std::set<uint32_t>& commandUIDs, const CVSyncStateAccess& syncState);
