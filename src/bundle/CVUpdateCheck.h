#pragma once
// Update checks through the launcher script: "updater" with "-background" for a silent check,
// "updater" alone for a check on the user's demand. The script is run with an argument vector.
#include <string>
#include <vector>

std::vector<std::string> CVUpdaterArguments(bool background);
// Runs one check and returns at once; a missing script is logged and nothing else happens.
void CVCheckForUpdatesInBackground(bool background);
// A silent check now and again every 86,400 seconds on the main run loop, for the life of the process.
void CVCheckForUpdatesDaily();
