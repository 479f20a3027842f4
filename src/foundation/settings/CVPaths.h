#pragma once
// The folders the plug-in keeps its files in, all under the user's Library folder
// ($HOME/Library), and the paths of the host's data folders and of the launcher script.
//
// Functions marked "made" create the folder (with intermediates) when nothing exists at the
// path; a failure is not reported and the path is returned all the same. "Remembered" paths are
// computed once per process (CVResetRememberedPathsForTesting forgets them).
//
// In a debug configuration (launch argument "UseDebugConfigs" on and a build with a bug number)
// the support folder and the folders derived from it move to Library/Mail/DebugConfigs/CV_<bug>,
// made from Library/Mail/DebugConfigs/Template; the database folder and the folders the helper
// application shares never move.
//
// The launcher script lives in the host's Application Scripts folder:
//   ~/Library/Application Scripts/com.apple.mail/QuenbryScripts/CorvaneHelperLauncher
#include <optional>
#include <string>

// $HOME/Library; nullopt when there is no home folder.
std::optional<std::string> CVuserLibraryPath();
// The host's Application Scripts folder: Library/Application Scripts/com.apple.mail.
std::optional<std::string> CVapplicationScriptsPath();

// Library/Mail/V5 (10.13), V4 (10.12), V3 (10.11), else V2 — by the system version file.
// Remembered, not made.
std::string CVmailV2Path();
// The same folder + "MailData". Remembered, not made.
std::string CVmailV2MailDataPath();
// Library/Mail/Quenbry — the tag database folder. Made, remembered.
std::string CVdatabasePathCreateIfNeeded();
// The support folder (Library/Mail/Quenbry or the debug folder). Made, remembered.
std::optional<std::string> CVquenbryPathCreateIfNeeded();
// Support folder + "SmartMailboxViewingAttributes". Made on every call.
std::optional<std::string> CVsmartMailboxViewingAttributesPath();
// Base folder + "CVSettingsBackup". Made, remembered.
std::optional<std::string> CVsyncBackupPathCreateIfNeeded();
// Library/Mail/Quenbry/SettingsSync, or the debug folder itself. Made, remembered.
std::optional<std::string> CVquenbrySyncSettingsPathCreateIfNeeded();
// Library/Mail/Quenbry/ExternalProjects. Made, remembered.
std::string CVexternalProjectPathCreateIfNeeded();
// Library/Mail/Quenbry/OpenMetaUpdates. Made, remembered.
std::string CVopenMetaPathCreateIfNeeded();
// The launcher script, symbolic links resolved; nullopt when nothing exists there.
std::optional<std::string> CVHelperLauncherPath();

// Forgets every remembered path (tests change HOME between cases).
void CVResetRememberedPathsForTesting();
