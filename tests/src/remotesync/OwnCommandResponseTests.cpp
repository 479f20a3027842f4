// The untagged responses that answer the plug-in's own APPEND and UID EXPUNGE commands.
#include <gtest/gtest.h>

#include "src/remotesync/CVOwnCommandResponses.h"

namespace {

using Kind = CVUntaggedResponse::Kind;

TEST(OwnCommandResponseTest, OwnCommandsLeaveTheCountAndNumberingAsTheyWere) {
    struct Case {
        CVOwnCommand command;
        CVUntaggedResponse response;
        bool recorded;
        CVUntaggedResponse after;
        // Compared in order: a higher number has to go before a lower one, since taking a message
        // out moves those after it down by one.
        std::vector<uint64_t> removed;  // message numbers taken out of the sync state, in order
    };
    const std::set<uint32_t> expunged{12, 15};
    // UIDs 12 and 15 sit at places 2 and 4 of the uids list below, so the Vanished rows expect 4,
    // then 2. After an own Append, Exists 10 turns into 9 and is still recorded. UID 40 is not
    // among the expunged ones, so it stays in the response and keeps it recorded; an Expunge
    // number of 0 removes nothing.
    const Case cases[] = {
        {CVOwnCommand::Append, {Kind::Exists, 10, {}}, true, {Kind::Exists, 9, {}}, {}},
        {CVOwnCommand::None, {Kind::Exists, 10, {}}, true, {Kind::Exists, 10, {}}, {}},
        {CVOwnCommand::Expunge, {Kind::Expunge, 3, {}}, false, {Kind::Expunge, 3, {}}, {3}},
        {CVOwnCommand::Expunge, {Kind::Expunge, 0, {}}, false, {Kind::Expunge, 0, {}}, {}},
        {CVOwnCommand::Expunge, {Kind::Vanished, 0, {12, 15}}, false, {Kind::Vanished, 0, {}}, {4, 2}},
        {CVOwnCommand::Expunge, {Kind::Vanished, 0, {12, 40}}, true, {Kind::Vanished, 0, {40}}, {4, 2}},
        {CVOwnCommand::Expunge, {Kind::Exists, 7, {}}, true, {Kind::Exists, 7, {}}, {}},
        {CVOwnCommand::None, {Kind::Expunge, 3, {}}, true, {Kind::Expunge, 3, {}}, {}},
    };
    for (const Case& c : cases) {
        std::vector<uint64_t> removed;
        CVSyncStateAccess state{.removeMessageNumber = [&](uint64_t n) { removed.push_back(n); },
                                .uids =
                                    [] {
                                        return std::vector<uint32_t>{10, 12, 13, 15, 20};
                                    }};
        // The call edits the response in place, so it gets a copy of the const table entry.
        CVUntaggedResponse response = c.response;
        EXPECT_EQ(CVAdjustOwnCommandResponse(c.command, response, expunged, state), c.recorded);
        EXPECT_EQ(response.number, c.after.number);
        EXPECT_EQ(response.uids, c.after.uids);
        EXPECT_EQ(removed, c.removed);
    }
}

}  // namespace
