#pragma once
// The host library's synchronous search as tests answer it until tag criteria run inside the
// library: of the given messages, those that carry every keyword and project named by the
// criterion's "is" leaves (case-insensitive, as tag searches compare). Counts its searches.
#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/foundation/StringCompare.h"
#include "platform/mail/MFLibrarySearch.h"
#include "src/tagdata/mailboxes/CVTagSmartMailbox.h"

namespace hookstest {

class TagCriteriaMatcher {
public:
    // Answers the library's searches from now on; the destructor takes the matcher out again.
    TagCriteriaMatcher() {
        mail::LibrarySearch::setMatcher([state = state_](const mail::CriterionRef& criterion, int64_t) {
            ++state->searches;
            std::vector<std::pair<std::string, std::string>> leaves;
            collect(criterion, leaves);
            mail::MessageList found;
            if (leaves.empty()) return found;
            for (const auto& m : state->messages)
                if (std::all_of(leaves.begin(), leaves.end(), [&](const auto& leaf) { return carries(m, leaf); }))
                    found.push_back(m);
            return found;
        });
    }
    ~TagCriteriaMatcher() { mail::LibrarySearch::setMatcher(nullptr); }
    TagCriteriaMatcher(const TagCriteriaMatcher&) = delete;
    TagCriteriaMatcher& operator=(const TagCriteriaMatcher&) = delete;

    // Messages the library holds (add them before searching from other threads).
    void add(const mail::MessageRef& message) { state_->messages.push_back(message); }
    int searches() const { return state_->searches; }

private:
    struct State {
        mail::MessageList messages;
        std::atomic<int> searches{0};
    };

    static void collect(const mail::CriterionRef& criterion, std::vector<std::pair<std::string, std::string>>& out) {
        if (!criterion) return;
        const std::string id = criterion->criterionIdentifier();
        if (id == kCVCriterionKeyword || id == kCVCriterionProject) out.emplace_back(id, criterion->expression());
        for (const auto& sub : criterion->criteria()) collect(sub, out);
    }
    static bool same(const std::string& a, const std::string& b) { return ns::toLower(a) == ns::toLower(b); }
    static bool carries(const mail::MessageRef& m, const std::pair<std::string, std::string>& leaf) {
        if (leaf.first == kCVCriterionProject) {
            auto project = objc::send<std::optional<std::string>>(m, "corvaneProject");
            return project && same(*project, leaf.second);
        }
        auto keywords = objc::send<std::vector<std::string>>(m, "corvaneKeywords");
        return std::any_of(keywords.begin(), keywords.end(), [&](const auto& k) { return same(k, leaf.second); });
    }

    std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace hookstest
