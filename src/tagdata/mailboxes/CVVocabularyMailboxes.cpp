#include "src/tagdata/mailboxes/CVVocabularyMailboxes.h"

#include "src/foundation/settings/CVDefaults.h"
#include "src/foundation/settings/CVPluginBundle.h"
#include "src/tagdata/KeywordManager.h"
#include "src/tagdata/ProjectManager.h"
#include "src/tagdata/mailboxes/CVMailboxExtensions.h"

namespace {

constexpr const char* kPreferredKeywordsAddress = "CVKeyword://Preferred Keywords";
constexpr const char* kPreferredProjectsAddress = "CVProject://Preferred Projects";

bool setting(const char* key) { return CVDefaults::sharedDefaults().boolForKey(key); }

template <class Make>
CVMailboxMap buildMap(const std::vector<std::string>& labels, const CVMailboxMap* current, Make make) {
    CVMailboxMap map;
    for (const auto& label : labels) {
        if (current) {
            if (auto it = current->find(label); it != current->end()) {
                map[label] = it->second;
                continue;
            }
        }
        if (auto mailbox = make(label)) map[label] = mailbox;
    }
    return map;
}

}  // namespace

// ---- Keywords ------------------------------------------------------------------------------------

KeywordMailboxes& KeywordMailboxes::shared() {
    static auto* instance = new KeywordMailboxes();
    return *instance;
}

std::optional<CVMailboxMap> KeywordMailboxes::keywordMailboxes() {
    if (!setting("showKeywordMailboxes")) return std::nullopt;
    std::lock_guard guard(lock_);
    if (map_) return map_;
    if (!KeywordManager::sharedInstance().initializationComplete()) return std::nullopt;
    CVMailboxMap map = buildMap(keywordMailboxLabels(), nullptr,
                                [this](const std::string& title) { return smartMailboxForKeyword(title); });
    CVMailboxCalls::removeMailboxUserInfoForMailboxesWithURLPrefix("CVKeyword://", CVMailboxesOfMap(map));
    map_ = std::move(map);
    return map_;
}

void KeywordMailboxes::setKeywordMailboxes(std::optional<CVMailboxMap> map) {
    {
        std::lock_guard guard(lock_);
        map_ = std::move(map);
    }
    CVMailboxCalls::tagMailboxesWereRebuilt();
}

mail::MailboxList KeywordMailboxes::keywordMailboxUids() {
    auto map = keywordMailboxes();
    return map ? CVMailboxesOfMap(*map) : mail::MailboxList{};
}

std::vector<std::string> KeywordMailboxes::keywordMailboxLabels() {
    return KeywordManager::sharedInstance().titlesOfPreferredKeywords();
}

mail::MailboxRef KeywordMailboxes::keywordMailboxForKeyword(const std::string& title) {
    auto map = keywordMailboxes();
    if (!map) return nullptr;
    for (const auto& [key, mailbox] : *map)
        if (mailbox && mailbox->displayName() == title) return mailbox;
    return nullptr;
}

mail::MailboxRef KeywordMailboxes::keywordMailboxWithIdentifier(const std::string& address) {
    if (address == kPreferredKeywordsAddress) return smartMailboxForPreferredKeywords();
    auto map = keywordMailboxes();
    return map ? CVMailboxWithAddress(*map, address) : nullptr;
}

mail::MailboxRef KeywordMailboxes::smartMailboxForPreferredKeywords() {
    static const mail::MailboxRef mailbox = CVMakeTagSmartMailbox(
        CVPluginLocalizedString("PREFERRED_KEYWORDS_MAILBOX_LABEL"),
        CVStandardTagCriteria(CVTagLeafCriterion(kCVCriterionKeyword, kCVQualifierPreferred, "Preferred")), 1,
        kCVMailboxTypeKeyword, kPreferredKeywordsAddress);
    return mailbox;
}

mail::MailboxRef KeywordMailboxes::smartMailboxForKeyword(const std::string& title) {
    return CVMakeTagSmartMailbox(title,
                                 CVStandardTagCriteria(CVTagLeafCriterion(kCVCriterionKeyword, kCVQualifierIs, title)),
                                 1, kCVMailboxTypeKeyword, "CVKeyword://" + title);
}

void KeywordMailboxes::addKeywordSmartMailboxForKeyword(const std::string& title) {
    std::lock_guard guard(lock_);
    CVMailboxMap map = map_.value_or(CVMailboxMap{});
    if (map.count(title)) return;
    if (auto mailbox = smartMailboxForKeyword(title)) {
        map[title] = mailbox;
        map_ = std::move(map);
    }
}

bool KeywordMailboxes::updateKeywordSmartMailboxes() {
    if (!setting("showKeywordMailboxes")) return false;
    std::lock_guard guard(lock_);
    const auto labels = keywordMailboxLabels();
    const auto current = keywordMailboxes().value_or(CVMailboxMap{});
    if (CVLabelsMatchKeys(labels, current)) return false;
    CVMailboxMap map =
        buildMap(labels, &current, [this](const std::string& title) { return smartMailboxForKeyword(title); });
    if (map_ && CVMailboxMapsEqual(map, *map_)) return false;
    map_ = std::move(map);
    return true;
}

// ---- Projects ------------------------------------------------------------------------------------

ProjectMailboxes& ProjectMailboxes::shared() {
    static auto* instance = new ProjectMailboxes();
    return *instance;
}

std::vector<std::string> ProjectMailboxes::projectMailboxLabels() {
    return ProjectManager::sharedInstance().preferredProjects();
}

mail::MailboxRef ProjectMailboxes::smartMailBoxForProject(const std::string& title) {
    return CVMakeTagSmartMailbox(title,
                                 CVStandardTagCriteria(CVTagLeafCriterion(kCVCriterionProject, kCVQualifierIs, title)),
                                 1, kCVMailboxTypeProject, "CVProject://" + title);
}

mail::MailboxRef ProjectMailboxes::smartMailboxForPreferredProjects() {
    static const mail::MailboxRef mailbox = CVMakeTagSmartMailbox(
        CVPluginLocalizedString("PREFERRED_PROJECTS_MAILBOX_LABEL"),
        CVStandardTagCriteria(CVTagLeafCriterion(kCVCriterionProject, kCVQualifierPreferred, "Preferred")), 1,
        kCVMailboxTypeProject, kPreferredProjectsAddress);
    return mailbox;
}

std::optional<CVMailboxMap> ProjectMailboxes::projectMailboxes() {
    if (!setting("showProjectMailboxes")) return std::nullopt;
    std::lock_guard guard(lock_);
    if (map_) return map_;
    CVMailboxMap map = buildMap(projectMailboxLabels(), nullptr,
                                [this](const std::string& title) { return smartMailBoxForProject(title); });
    CVMailboxCalls::removeMailboxUserInfoForMailboxesWithURLPrefix("CVProject://", CVMailboxesOfMap(map));
    map_ = std::move(map);
    return map_;
}

void ProjectMailboxes::setProjectMailboxes(std::optional<CVMailboxMap> map) {
    {
        std::lock_guard guard(lock_);
        map_ = std::move(map);
    }
    CVMailboxCalls::tagMailboxesWereRebuilt();
}

mail::MailboxList ProjectMailboxes::projectMailboxUids() {
    auto map = projectMailboxes();
    return map ? CVMailboxesOfMap(*map) : mail::MailboxList{};
}

mail::MailboxRef ProjectMailboxes::projectMailboxWithIdentifier(const std::string& address) {
    if (address == kPreferredProjectsAddress) return smartMailboxForPreferredProjects();
    auto map = projectMailboxes();
    return map ? CVMailboxWithAddress(*map, address) : nullptr;
}

bool ProjectMailboxes::updateProjectSmartMailboxes() {
    if (!setting("showProjectMailboxes")) return false;
    std::lock_guard guard(lock_);
    const auto labels = projectMailboxLabels();
    const auto current = projectMailboxes().value_or(CVMailboxMap{});
    if (CVLabelsMatchKeys(labels, current)) return false;
    CVMailboxMap map =
        buildMap(labels, &current, [this](const std::string& title) { return smartMailBoxForProject(title); });
    if (map_ && CVMailboxMapsEqual(map, *map_)) return false;
    map_ = std::move(map);
    return true;
}
