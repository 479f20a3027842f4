#pragma once
// The host's mailboxes controller, extended: the plug-in keeps the whole list of smart mailboxes
// (those that test tags included) in its own file "CorvaneSmartMailboxes.plist", written each time
// the host writes its list (with a backup, a copy in the settings-sync folder and a push), and
// rebuilds the host's list from it when the host reads its own file.
//
// Replacements on "MailboxesController" (each reaches the host's method through its CV name):
//   _writeSmartMailboxesToDisk   → cv_writeSmartMailboxesToDiskAndSync: YES
//   _smartMailboxesFromDictionaryRepresentations:andMergeOldUserInfoFromMailboxes:
//                                → the read and merge (readAndMerge below)
//   smartMailboxes               → forces one read of the host's file before the first answer
//   _addLocalProperties:toSmartMailboxes:   → the host's, nothing else
// Added: cv_writeSmartMailboxesToDiskAndSync:, _CVstripLocalInfoFromSmartMailboxRepresentations:,
// smartMailboxesByRemovingCorvaneMailboxesFromMailboxes:,
// smartmailboxesByMergingCorvaneMailboxes:withNativeMailboxes:,
// cleanupViewingAttributesNotInSmartMailboxes:, +cvSettingsFileWasUpdated.
// The menus, icons and the follow-up options sheet of the same host class live in ui/.
#include <optional>
#include <string>

#include "platform/foundation/Value.h"
#include "platform/mail/MFMailbox.h"

inline constexpr const char* kCVSmartMailboxesFileName = "CorvaneSmartMailboxes.plist";
inline constexpr const char* kCVHostSmartMailboxesCopyName = "MailSmartMailboxes.plist";
inline constexpr const char* kCVSmartMailboxesWereSaved = "CorvaneSmartMailboxesWereSaved";
inline constexpr const char* kCVSmartMailboxesWereLoaded = "CorvaneSmartMailboxesWereLoaded";

// On the host's "MailboxesController", or on the given class (tests).
void CVInstallMailboxesControllerExtension(objc::Class host = nullptr);
void CVUninstallMailboxesControllerExtension();

namespace MailboxesController_CV {

// Whether a criterion dictionary's "Header" holds "Corvane" (case-sensitive), or its "Criteria"
// do, at any depth. NO for an empty or missing list.
bool criteriaRepresentationContainsCorvane(const ns::Value& criteria);
// Copies without "MailboxUserInfo" and "MailboxUnreadCount", children stripped the same way.
ns::Array stripLocalInfo(const ns::Array& representations);
// The list without the mailboxes whose criteria test tags: top level and their children only.
ns::Array removingCorvaneMailboxes(const ns::Array& representations);
// The plug-in's list merged into the host's: the host's order, the host's dictionary for a mailbox
// in both, the plug-in's own mailboxes at their place; one entry per "MailboxID".
ns::Array merging(const ns::Array& corvane, const ns::Array& native);
// The plug-in's list in one of its read forms (an array; or a dictionary's "mailboxes" followed by
// its "versionedMailboxes"); nullopt for a file that is missing, not a property list, or neither form.
std::optional<ns::Array> readListFile(const std::string& path);
// The plug-in's list as the read takes it: the settings-sync folder's file, else (missing, or not
// readable: logged) the support folder's; nullopt when neither place holds a readable file.
std::optional<ns::Array> readPluginList();

// The write, as the hook runs it (also used by tests with a controller of their own).
void writeSmartMailboxes(objc::Object* controller, bool sync);
// Deletes the viewing-attribute files of mailboxes no longer in the list (see the .cpp).
void cleanupViewingAttributes(const mail::MailboxList& mailboxes);

// Whether the plug-in rebuilt the host's list (the forced read is done).
bool didLoadSmartMailboxes();
void resetForTesting();

}  // namespace MailboxesController_CV
