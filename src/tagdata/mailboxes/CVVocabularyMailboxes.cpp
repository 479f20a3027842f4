/*
 * Builds the keyword and project smart mailboxes, keeps them per manager, and answers look-ups by
 * title and by address. Readers take lock_ and go through currentMap(), which checks the setting,
 * returns the kept map or builds it from the vocabulary's labels with buildMap(). Updates compare
 * the labels with the kept map in updateKeptMap(), carry over the mailboxes that still apply and
 * put a new map in place of the old one. The mailbox for all preferred titles lives outside the
 * map and is answered first, by its fixed address. Both managers follow the same path, but the
 * keyword one also waits for its list to load before it builds.
 */
#include "src/tagdata/mailboxes/CVVocabularyMailboxes.h"

#include <algorithm>

#include "platform/foundation/Dispatch.h"
#include "src/foundation/settings/CVDefaults.h"
#include "src/foundation/settings/CVPluginBundle.h"
#include "src/tagdata/KeywordManager.h"
#include "src/tagdata/ProjectManager.h"
#include "src/tagdata/mailboxes/CVMailboxExtensions.h"

namespace {

// Both addresses begin with the prefix of the per-title addresses, so the look-ups by identifier
// compare with them before they turn to the map.
constexpr const char* kPreferredKeywordsAddress = "CVKeyword://Preferred Keywords";
constexpr const char* kPreferredProjectsAddress = "CVProject://Preferred Projects";

bool setting(const char* key) { return CVDefaults::sharedDefaults().boolForKey(key); }

// Below this many new mailboxes a map is made on the calling thread alone.
constexpr size_t kMailboxesMadeAlone = 2048;
// With 2500 mailboxes to make there are three blocks, of 1024, 1024 and 452.
constexpr size_t kMailboxesPerBlock = 1024;

// A label that current holds keeps the very same mailbox object; the others are made anew. A label
// for which make gives null gets no entry. Make may run on several threads at once while the
// calling thread holds the manager's lock and waits, so it must not take that lock: being
// recursive helps only the thread that owns it.
template <class Make>
CVMailboxMap buildMap(const std::vector<std::string>& labels, const CVMailboxMap* current, Make make) {
    CVMailboxMap map;
    // These point into labels, which must stay unchanged until the map is filled at the end.
    std::vector<const std::string*> wanted;
    for (const auto& label : labels) {
        if (current) {
            if (auto it = current->find(label); it != current->end()) {
                map[label] = it->second;
                continue;
            }
        }
        wanted.push_back(&label);
    }
    // Each mailbox and its criteria are objects of their own, made apart from all others: a list of
    // tens of thousands is made on the cores side by side (the calling thread takes blocks too, so
    // it ends even when no other thread is free).
    std::vector<mail::MailboxRef> made(wanted.size());
    // Blocks write to separate ranges of made, which already has its full size, so they need no
    // lock between them.
    auto makeBlock = [&](size_t block) {
        const size_t end = std::min(wanted.size(), (block + 1) * kMailboxesPerBlock);
        for (size_t i = block * kMailboxesPerBlock; i < end; ++i) made[i] = make(*wanted[i]);
    };
    // Rounds up so that a partial last block is counted: 2500 gives 3523 / 1024 = 3, and none
    // wanted gives 1023 / 1024 = 0.
    const size_t blocks = (wanted.size() + kMailboxesPerBlock - 1) / kMailboxesPerBlock;
    if (wanted.size() < kMailboxesMadeAlone)
        for (size_t block = 0; block < blocks; ++block) makeBlock(block);
    else
        ns::dispatchApply(blocks, ns::DispatchQueue::global(), makeBlock);
    // The map is filled on the calling thread after the blocks are done, because inserting from
    // several threads would corrupt it.
    for (size_t i = 0; i < wanted.size(); ++i)
        if (made[i]) map[*wanted[i]] = std::move(made[i]);
    return map;
}

// Brings the kept map up to the labels, keeping the mailboxes of labels it has (the caller holds
// the manager's lock): false when it matched them already.
template <class Make>
bool updateKeptMap(std::optional<CVIndexedMailboxMap>& kept, const CVIndexedMailboxMap* built,
                   const std::vector<std::string>& labels, Make make) {
    // A copy of the shared pointer, not a reference: built usually points into kept, and the
    // emplace below destroys what it points to. With nothing built, the labels are compared with
    // an empty map.
    const CVMailboxMapRef current = built ? built->map() : std::make_shared<const CVMailboxMap>();
    if (CVLabelsMatchKeys(labels, *current)) return false;
    CVMailboxMap map = buildMap(labels, current.get(), make);
    // A label whose mailbox could not be made never becomes a key, so labels and keys can differ
    // while the new map equals the kept one. Without this test such a label would cause a
    // replacement at each update.
    if (kept && CVMailboxMapsEqual(map, *kept->map())) return false;
    kept.emplace(std::move(map));
    // A mailbox taken away may come back as a new one under the same address: the look-ups other
    // threads keep by address must not answer the old one.
    CVMailboxCalls::tagMailboxesWereRebuilt();
    return true;
}

}  // namespace

// The argument has been moved from by the time the body runs, so the index is filled from map_.
// Addresses are read once, here.
CVIndexedMailboxMap::CVIndexedMailboxMap(CVMailboxMap map)
    : map_(std::make_shared<const CVMailboxMap>(std::move(map))) {
    byAddress_.reserve(map_->size());
    // The first of a map's mailboxes with an address is the one a scan in key order would find.
    for (const auto& [title, mailbox] : *map_)
        if (mailbox) byAddress_.emplace(mailbox->URLString(), mailbox);
}

mail::MailboxRef CVIndexedMailboxMap::withAddress(const std::string& address) const {
    const auto it = byAddress_.find(address);
    return it == byAddress_.end() ? nullptr : it->second;
}

// Tries the key first and scans the display names only when that fails. If the mailbox under
// "Work" was renamed "Office", asking for "Office" finds it by the scan, while "Work" gives null
// unless another mailbox now shows that name.
mail::MailboxRef CVIndexedMailboxMap::withTitle(const std::string& title) const {
    if (!map_) return nullptr;
    if (const auto it = map_->find(title); it != map_->end() && it->second && it->second->displayName() == title)
        return it->second;
    // A mailbox renamed by hand in the sidebar keeps its title key: look for its display name.
    for (const auto& [key, mailbox] : *map_)
        if (mailbox && mailbox->displayName() == title) return mailbox;
    return nullptr;
}

// ---- Keywords ------------------------------------------------------------------------------------

KeywordMailboxes& KeywordMailboxes::shared() {
    // Allocated and never deleted, so it stays usable while other static objects are destroyed at
    // exit.
    static auto* instance = new KeywordMailboxes();
    return *instance;
}

// The pointer leads into map_ and holds only until the map is replaced or reset, so callers use it
// under the lock. The setting comes first: switching it off hides a kept map without discarding
// it.
const CVIndexedMailboxMap* KeywordMailboxes::currentMap() {
    if (!setting("showKeywordMailboxes")) return nullptr;
    if (map_) return &*map_;
    // Keeping nothing here lets a later call build from the full list. A map made too early would
    // also make the clean-up below drop the stored information of keywords not yet loaded.
    if (!KeywordManager::sharedInstance().initializationComplete()) return nullptr;
    CVMailboxMap map = buildMap(keywordMailboxLabels(), nullptr,
                                [this](const std::string& title) { return smartMailboxForKeyword(title); });
    CVMailboxCalls::removeMailboxUserInfoForMailboxesWithURLPrefix("CVKeyword://", CVMailboxesOfMap(map));
    map_.emplace(std::move(map));
    return &*map_;
}

CVMailboxMapRef KeywordMailboxes::keywordMailboxes() {
    std::lock_guard guard(lock_);
    const auto* current = currentMap();
    return current ? current->map() : nullptr;
}

void KeywordMailboxes::setKeywordMailboxes(std::optional<CVMailboxMap> map) {
    {
        std::lock_guard guard(lock_);
        if (map)
            map_.emplace(std::move(*map));
        else
            map_.reset();
    }
    // Called once the lock's scope has ended, so its work does not run under the map's lock.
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
    std::lock_guard guard(lock_);
    const auto* current = currentMap();
    return current ? current->withTitle(title) : nullptr;
}

mail::MailboxRef KeywordMailboxes::keywordMailboxWithIdentifier(const std::string& address) {
    // Answered before the setting is read, so this mailbox is found even while keyword mailboxes
    // are off.
    if (address == kPreferredKeywordsAddress) return smartMailboxForPreferredKeywords();
    std::lock_guard guard(lock_);
    const auto* current = currentMap();
    return current ? current->withAddress(address) : nullptr;
}

mail::MailboxRef KeywordMailboxes::smartMailboxForPreferredKeywords() {
    static const mail::MailboxRef mailbox = CVMakeTagSmartMailbox(
        CVPluginLocalizedString("PREFERRED_KEYWORDS_MAILBOX_LABEL"),
        CVStandardTagCriteria(CVTagLeafCriterion(kCVCriterionKeyword, kCVQualifierPreferred, "Preferred")), 1,
        kCVMailboxTypeKeyword, kPreferredKeywordsAddress);
    return mailbox;
}

mail::MailboxRef KeywordMailboxes::smartMailboxForKeyword(const std::string& title) {
    return CVMakeTagSmartMailbox(
        title, CVSharedStandardTagCriteria(CVTagLeafCriterion(kCVCriterionKeyword, kCVQualifierIs, title)), 1,
        kCVMailboxTypeKeyword, "CVKeyword://" + title);
}

void KeywordMailboxes::addKeywordSmartMailboxForKeyword(const std::string& title) {
    std::lock_guard guard(lock_);
    if (map_ && map_->map()->count(title)) return;
    // The kept map is a const snapshot that others may be reading, so the title is added to a
    // copy. It starts from map_, not currentMap(), so neither the setting nor the loading state
    // matters here.
    CVMailboxMap map = map_ ? *map_->map() : CVMailboxMap{};
    if (auto mailbox = smartMailboxForKeyword(title)) {
        map[title] = mailbox;
        map_.emplace(std::move(map));
    }
}

bool KeywordMailboxes::updateKeywordSmartMailboxes() {
    if (!setting("showKeywordMailboxes")) return false;
    std::lock_guard guard(lock_);
    const auto labels = keywordMailboxLabels();
    // currentMap() may build the map during this call; it then already matches the labels and the
    // answer is false.
    return updateKeptMap(map_, currentMap(), labels,
                         [this](const std::string& title) { return smartMailboxForKeyword(title); });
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
    return CVMakeTagSmartMailbox(
        title, CVSharedStandardTagCriteria(CVTagLeafCriterion(kCVCriterionProject, kCVQualifierIs, title)), 1,
        kCVMailboxTypeProject, "CVProject://" + title);
}

mail::MailboxRef ProjectMailboxes::smartMailboxForPreferredProjects() {
    static const mail::MailboxRef mailbox = CVMakeTagSmartMailbox(
        CVPluginLocalizedString("PREFERRED_PROJECTS_MAILBOX_LABEL"),
        CVStandardTagCriteria(CVTagLeafCriterion(kCVCriterionProject, kCVQualifierPreferred, "Preferred")), 1,
        kCVMailboxTypeProject, kPreferredProjectsAddress);
    return mailbox;
}

const CVIndexedMailboxMap* ProjectMailboxes::currentMap() {
    if (!setting("showProjectMailboxes")) return nullptr;
    if (map_) return &*map_;
    // Unlike the keyword side, this builds at the first request without asking whether the manager
    // has finished loading.
    CVMailboxMap map = buildMap(projectMailboxLabels(), nullptr,
                                [this](const std::string& title) { return smartMailBoxForProject(title); });
    CVMailboxCalls::removeMailboxUserInfoForMailboxesWithURLPrefix("CVProject://", CVMailboxesOfMap(map));
    map_.emplace(std::move(map));
    return &*map_;
}

CVMailboxMapRef ProjectMailboxes::projectMailboxes() {
    std::lock_guard guard(lock_);
    const auto* current = currentMap();
    return current ? current->map() : nullptr;
}

void ProjectMailboxes::setProjectMailboxes(std::optional<CVMailboxMap> map) {
    {
        std::lock_guard guard(lock_);
        if (map)
            map_.emplace(std::move(*map));
        else
            map_.reset();
    }
    CVMailboxCalls::tagMailboxesWereRebuilt();
}

mail::MailboxList ProjectMailboxes::projectMailboxUids() {
    auto map = projectMailboxes();
    return map ? CVMailboxesOfMap(*map) : mail::MailboxList{};
}

mail::MailboxRef ProjectMailboxes::projectMailboxWithIdentifier(const std::string& address) {
    if (address == kPreferredProjectsAddress) return smartMailboxForPreferredProjects();
    std::lock_guard guard(lock_);
    const auto* current = currentMap();
    return current ? current->withAddress(address) : nullptr;
}

bool ProjectMailboxes::updateProjectSmartMailboxes() {
    if (!setting("showProjectMailboxes")) return false;
    // Held across the comparison and the replacement, so no other thread can change the map
    // between them; currentMap() relies on it too.
    std::lock_guard guard(lock_);
    const auto labels = projectMailboxLabels();
    return updateKeptMap(map_, currentMap(), labels,
                         [this](const std::string& title) { return smartMailBoxForProject(title); });
}
