#include "platform/spotlight/MDQuery.h"

#include "platform/spotlight/MessageIndex.h"

namespace spotlight {

namespace {

std::mutex gRecordLock;
std::vector<std::string>& record() {
    static auto* texts = new std::vector<std::string>();
    return *texts;
}

}  // namespace

std::shared_ptr<MDQuery> MDQuery::create(const std::string& text, std::vector<std::string> valueListAttributes,
                                         std::string* error) {
    auto parsed = parseQueryText(text, error);
    if (!parsed) return nullptr;
    return std::make_shared<MDQuery>(text, std::move(parsed), std::move(valueListAttributes));
}

void MDQuery::executeSynchronously() {
    {
        std::lock_guard guard(gRecordLock);
        record().push_back(text_);
    }
    std::vector<ns::Dictionary> results;
    for (auto& item : MessageIndex::current()->search(parsed_)) {
        ns::Dictionary fetched{{"kMDItemPath", ns::Value(item.path)}};
        for (const auto& name : valueListAttributes_)
            if (auto it = item.attributes.find(name); it != item.attributes.end()) fetched[name] = it->second;
        results.push_back(std::move(fetched));
    }
    std::lock_guard guard(lock_);
    results_ = std::move(results);
}

size_t MDQuery::resultCount() const {
    std::lock_guard guard(lock_);
    return results_.size();
}

ns::Value MDQuery::resultAttribute(size_t index, const std::string& attribute) const {
    std::lock_guard guard(lock_);
    if (index >= results_.size()) return {};
    auto it = results_[index].find(attribute);
    return it == results_[index].end() ? ns::Value() : it->second;
}

std::vector<std::string> MDQuery::executedQueries() {
    std::lock_guard guard(gRecordLock);
    return record();
}

void MDQuery::clearExecutedQueries() {
    std::lock_guard guard(gRecordLock);
    record().clear();
}

}  // namespace spotlight
