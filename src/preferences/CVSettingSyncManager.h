#pragma once
// The one place that copies the four shared settings files between the plug-in's local
// settings-sync folder and the folder the user chose: every copy is a run of the launcher script
// (PULL, PUSH or CHECK with file identifiers), which answers with one JSON object.
//
// Owners of the files ask for a PUSH after writing their copy, start-up asks for a PULL of all
// four, the helper application's notices ask for a PULL of one. After a PULL the owners of the
// replaced files read them again, on the main thread, in a fixed order: projects, keywords,
// inbox rules, smart mailboxes. Handlers are called on the main run loop, after those reloads.
//
// A burst of requests for the same PULL (the helper's notices of a folder being rewritten) starts
// one launcher, then at most one more: a request made while its PULL runs waits for the next run.
//
// A run whose answer lacks its verb's lists ("changedFiles" for PULL and PUSH; "needsPull",
// "needsPush" and "conflicts" for CHECK) counts as failed: the handler gets an error and no owner
// is told. Callers that show the result rely on that.
#include <optional>
#include <string>
#include <vector>

#include "src/foundation/CVServices.h"
#include "src/tagdata/CVSettingSyncPush.h"

// Seams of the manager (tests install their own).
struct CVSettingSyncServices {
    // Tells the owner of a replaced file (by its file name) to read it again; empty: the owners
    // themselves (ProjectManager, the keyword list file, the host's "MFMessageRouter" and
    // "MailboxesController" classes through +cvSettingsFileWasUpdated).
    std::function<void(const std::string& fileName)> tellOwner{};
};

CVServiceSlot<CVSettingSyncServices>& CVSettingSyncServicesSlot();

class CVSettingSyncManager {
public:
    // The shared manager, made on first use; it then observes the helper's four notices.
    static CVSettingSyncManager& manager();

    // When "settingsSyncMethod" is 2: the verb with "syncFolderPath" as the sync path. Otherwise
    // nothing happens and the handler is not called.
    static void pullFiles(const std::vector<std::string>& identifiers, CVSettingSyncCompletion handler);
    static void pushFiles(const std::vector<std::string>& identifiers, CVSettingSyncCompletion handler);
    static void performSync(const std::string& verb, const std::vector<std::string>& identifiers,
                            CVSettingSyncCompletion handler);
    // A PULL of all four files, as start-up does it.
    static void performInitialSynchronization();

    // One launcher run, whatever the method setting says; returns at once. The handler (when
    // given) is called as the header says; when there is no Application Scripts folder or the
    // launcher cannot be started, at once with an error that says so and an empty answer. A PULL
    // asked for while a PULL with the same folder and files runs joins the one run started when it
    // ends, which answers every handler that joined.
    void performSync(const std::string& verb, const std::optional<std::string>& syncPath,
                     const std::vector<std::string>& identifiers, CVSettingSyncCompletion handler);

    // The helper's notices: a PULL of that one file while folder synchronisation is on.
    void keywordsWereExternallySynced();
    void projectsWereExternallySynced();
    void rulesWereExternallySynced();
    void smartMailboxesWereExternallySynced();

    // The identifiers and their file names, in the order owners are told after a PULL.
    static const std::vector<std::pair<std::string, std::string>>& files();

private:
    CVSettingSyncManager();
};

// The launcher's output read for its verb: the answer (nullopt when the output is no JSON object),
// the list it lacks ("" when it holds all of its verb's lists) and, for a complete answer, the
// names in "changedFiles" (texts only).
struct CVSettingSyncAnswer {
    std::optional<ns::Dictionary> answer;
    std::string missingList;
    std::vector<std::string> changedFiles;
};
CVSettingSyncAnswer CVReadSettingSyncAnswer(const std::string& verb, const std::string& output);

// What the host's "settings sync <check|pull|push> <ids…>" command runs: the verb through the
// class methods (so only while folder synchronisation is on), waited for on the main run loop.
// The launcher's answer, with "error" added when the run failed or could not be made.
ns::Value CVSettingSyncControlRun(const std::string& verb, const std::vector<std::string>& identifiers);

// Puts the manager into the tables that use it: the list files' push and start-up's initial pull;
// registers the class the host's "settings sync" command asks. Taken back by the uninstall.
void CVInstallSettingSync();
void CVUninstallSettingSync();
