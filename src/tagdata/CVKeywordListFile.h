#pragma once
// The keyword list file "CorvaneKeywords.plist": an XML property list whose root is an array of
// keyword dictionaries ({"title", "source", "uuid", "colorNum"}) in list order.
//
// Copies: the local file in the support folder, its ".backup" beside it, the settings-sync copy and
// the sync-backup copy. A load takes the first of local file, backup, the older setting
// "corvaneKeyWords", the bundle's "InitialKeywords" that reads as an array; with folder sync on
// (setting "settingsSyncMethod" 2) a settings-sync copy that differs from it (Finder-tag entries
// aside) wins. A write refreshes the backup, writes the local file, the settings-sync copy when it
// differs (then asks for a push) and the sync-backup copy, each atomically.
//
// CVInstallKeywordListFile() connects these to KeywordManager (the tag data services table's
// keywordListStorage); call it before the vocabulary is first made so that its start-up load reads
// the file. CVUninstallKeywordListFile() puts back the table as it was before.
#include <optional>
#include <string>

#include "platform/foundation/Value.h"

inline constexpr const char* kCVKeywordListFileName = "CorvaneKeywords.plist";

class CVKeywordListFile {
public:
    // Loads the list and replaces the vocabulary's list and recent list.
    static void readKeywordsFromDisk();
    // The older setting's dictionaries, each with "preferred" true; nullopt when the setting is missing.
    static std::optional<ns::Array> readKeywordsFromPreferences();
    static void synchronouslyWriteKeywordsToDiskAndSync(bool push);
    static void synchronouslyWriteKeywordsToDisk() { synchronouslyWriteKeywordsToDiskAndSync(true); }
    // The dictionaries whose "source" lacks bit 2, in order.
    static ns::Array dictionaryRepresentationsByStrippingFinderKeywordsFromDictionaryRepresentations(
        const std::optional<ns::Array>& dictionaries);
    // Called by settings synchronisation after a pull replaced the settings-sync copy.
    static void cvSettingsFileWasUpdated() { readKeywordsFromDisk(); }

    // Paths of the copies (the folders are made when missing); nullopt without a home folder.
    static std::optional<std::string> localFilePath();
    static std::optional<std::string> syncFilePath();
    static std::optional<std::string> syncBackupFilePath();
};

void CVInstallKeywordListFile();
void CVUninstallKeywordListFile();
