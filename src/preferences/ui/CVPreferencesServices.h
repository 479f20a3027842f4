#pragma once
// Seams of the preference pane: what it asks of the host mail program and of the plug-in's other
// subsystems. Start-up fills the table; an empty member means the pane's action does nothing (and
// says so where it answers a person).
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "src/foundation/CVServices.h"

struct CVDockBadge {
    int64_t scope = 0;
    std::optional<std::string> mailboxURL;
};

struct CVPreferencesServices {
    // The host's Dock badge controller: its scope and mailbox.
    std::function<std::optional<CVDockBadge>()> dockBadge{};
    // Removes every keyword equal to the title in any letter case from the messages whose keywords
    // or Gmail labels hold it, and hands the changed records on for writing at once.
    std::function<void(const std::string& title)> removeKeywordFromMessages{};
    // The tag database's lists.
    std::function<std::vector<std::string>()> databaseKeywords{};
    std::function<std::vector<std::string>()> databaseGmailLabels{};
    std::function<std::vector<std::string>()> databaseProjects{};
    // Upper-cased mailbox names of the accounts that have Gmail labels.
    std::function<std::vector<std::string>()> gmailAccountMailboxNames{};
    // The front viewer (made when there is none) searches for a keyword or a project.
    std::function<void(const std::string& title)> searchForKeyword{};
    std::function<void(const std::string& title)> searchForProject{};
    // Puts a smart mailbox for the project into the "Projects" folder of the smart mailboxes.
    std::function<void(const std::string& title)> createProjectSmartMailbox{};
    // Writes every tag to the JSON file.
    std::function<bool(const std::string& path)> exportTags{};
    // The rebuild options sheet; a user-initiated update check.
    std::function<void()> showRebuildOptions{};
    std::function<void()> checkForUpdates{};
    // Opens a web address in the default browser; shows a file in the file manager.
    std::function<void(const std::string& url)> openURL{};
    std::function<void(const std::string& path)> revealInFileManager{};
    // Hides the follow-up section of the mailbox list (the oldest systems).
    std::function<void()> hideTickleBox{};
};

CVServiceSlot<CVPreferencesServices>& CVPreferencesServicesSlot();
