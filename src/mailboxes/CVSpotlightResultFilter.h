#pragma once
// The read step of the Spotlight collectors: of the library row ids a Spotlight callback reported,
// those whose rows are not deleted (flag bit 2 clear), lie in an active mailbox and whose
// "message_id" is NULL or equals what Spotlight holds for the row. One statement for all ids (their
// stretch of rows, or a bound array built from unsigned integers only), run in the library's block
// executor.
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "src/foundation/CVIndexSet.h"

namespace CVSpotlightResultFilter {

// ids: in the order the callback reports them; resultTable: row id → Spotlight's message id.
CVIndexSet keptIds(const std::vector<uint64_t>& ids, const std::map<uint64_t, std::string>& resultTable,
                   const std::set<int64_t>& activeMailboxes);

}  // namespace CVSpotlightResultFilter
