#pragma once
// Metadata queries over the message index (MessageIndex.h), as the system's query object: made from
// a query text (MDQueryText.h) and the attributes to fetch with each result, then run.
//
// A synchronous run answers every match at once. Results are in index order; each holds the fetched
// attributes (kMDItemPath is always there). A text that does not read makes no query: create answers
// null with the reason, and the caller has an empty result.
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/foundation/Value.h"
#include "platform/spotlight/MDQueryText.h"

namespace spotlight {

class MDQuery {
public:
    static std::shared_ptr<MDQuery> create(const std::string& text, std::vector<std::string> valueListAttributes,
                                           std::string* error = nullptr);

    const std::string& queryText() const { return text_; }

    // Runs the query to its end on the calling thread.
    void executeSynchronously();
    size_t resultCount() const;
    // The fetched attribute of a result (null when the item has none or it was not asked for).
    ns::Value resultAttribute(size_t index, const std::string& attribute) const;

    // Every query text run in this process, oldest first (what tests count).
    static std::vector<std::string> executedQueries();
    static void clearExecutedQueries();

    MDQuery(std::string text, QueryNodeRef parsed, std::vector<std::string> valueListAttributes)
        : text_(std::move(text)), parsed_(std::move(parsed)), valueListAttributes_(std::move(valueListAttributes)) {}

private:
    std::string text_;
    QueryNodeRef parsed_;
    std::vector<std::string> valueListAttributes_;
    mutable std::mutex lock_;
    std::vector<ns::Dictionary> results_;
};

}  // namespace spotlight
