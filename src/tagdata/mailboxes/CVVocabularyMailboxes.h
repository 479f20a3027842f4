#pragma once
// The keyword and project smart mailboxes: the smart-mailbox side of the keyword vocabulary
// (KeywordManager) and the project manager (ProjectManager). Each keeps, attached to its manager
// for the life of the process, a map from title to mailbox (none until first asked), and one
// mailbox for all listed titles, made once on first use.
//
// A map is read, built and replaced under its own recursive lock (the managers' list locks are
// not recursive, and building asks the manager for its titles), so it is never seen half built.
// The sidebar calls update…() when the lists change; it answers whether the map was replaced.
//
// A kept map never changes: a change makes a new one, so the map is handed out as a shared
// snapshot, never copied. Beside it is an index by address, made with it, so that the count
// manager and the host's mailbox look-ups find each of thousands of mailboxes in constant time.
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "src/tagdata/mailboxes/CVTagSmartMailbox.h"

// A kept map of title to mailbox with its index by address (URLString).
class CVIndexedMailboxMap {
public:
    CVIndexedMailboxMap() = default;
    explicit CVIndexedMailboxMap(CVMailboxMap map);
    const CVMailboxMapRef& map() const { return map_; }
    // The mailbox whose address is the text; null when none.
    mail::MailboxRef withAddress(const std::string& address) const;
    // The mailbox kept under the title when its display name is the title; null otherwise.
    mail::MailboxRef withTitle(const std::string& title) const;

private:
    CVMailboxMapRef map_;
    std::unordered_map<std::string, mail::MailboxRef> byAddress_;
};

// KeywordManager's mailboxes, shown while "showKeywordMailboxes" is on.
class KeywordMailboxes {
public:
    static KeywordMailboxes& shared();

    // None while the setting is off or before the keyword list has loaded; else the kept map, built
    // on first use (dropping the stored information of other "CVKeyword://" mailboxes).
    CVMailboxMapRef keywordMailboxes();
    void setKeywordMailboxes(std::optional<CVMailboxMap> map);
    mail::MailboxList keywordMailboxUids();
    // titlesOfPreferredKeywords: one mailbox per title.
    std::vector<std::string> keywordMailboxLabels();
    // The map's mailbox whose display name is the title.
    mail::MailboxRef keywordMailboxForKeyword(const std::string& title);
    // "CVKeyword://Preferred Keywords": the all-keywords mailbox; else the map's mailbox of that address.
    mail::MailboxRef keywordMailboxWithIdentifier(const std::string& address);
    mail::MailboxRef smartMailboxForPreferredKeywords();
    mail::MailboxRef smartMailboxForKeyword(const std::string& title);
    // Replaces the map by a copy with a new mailbox for the title, unless it has one.
    void addKeywordSmartMailboxForKeyword(const std::string& title);
    bool updateKeywordSmartMailboxes();

private:
    KeywordMailboxes() = default;
    // The kept map, built when due; null while there is none. Called with lock_ held.
    const CVIndexedMailboxMap* currentMap();
    std::recursive_mutex lock_;
    std::optional<CVIndexedMailboxMap> map_;
};

// ProjectManager's mailboxes, shown while "showProjectMailboxes" is on.
class ProjectMailboxes {
public:
    static ProjectMailboxes& shared();

    // preferredProjects: one mailbox per title.
    std::vector<std::string> projectMailboxLabels();
    mail::MailboxRef smartMailBoxForProject(const std::string& title);
    mail::MailboxRef smartMailboxForPreferredProjects();
    // None while the setting is off (the kept map stays); else the kept map, built on first use
    // (dropping the stored information of other "CVProject://" mailboxes).
    CVMailboxMapRef projectMailboxes();
    void setProjectMailboxes(std::optional<CVMailboxMap> map);
    mail::MailboxList projectMailboxUids();
    // "CVProject://Preferred Projects": the all-projects mailbox whatever the setting; else the
    // map's mailbox of that address.
    mail::MailboxRef projectMailboxWithIdentifier(const std::string& address);
    bool updateProjectSmartMailboxes();

private:
    ProjectMailboxes() = default;
    const CVIndexedMailboxMap* currentMap();
    std::recursive_mutex lock_;
    std::optional<CVIndexedMailboxMap> map_;
};
