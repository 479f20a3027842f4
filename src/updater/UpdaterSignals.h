#pragma once
// SIGTERM in the update helper. From the request that quits the host until the relaunch step the
// helper must not be ended: it is between the host and an installed plug-in, and holds its
// download in a temporary folder. Meanwhile a SIGTERM is only logged ("ignoring SIGTERM 15").
// At any other time a SIGTERM ends the helper as it would have, but only after removing the
// temporary folders of the run, so none outlives it.
//
// The handler itself only writes two bytes into a pipe; a thread of its own logs and, when the
// signal is not ignored, removes the folders and ends the process.
#include <functional>
#include <string>

// Installs the handler and its thread (once per process). `beforeExit` runs on that thread just
// before a SIGTERM ends the process (the log is flushed there). False (logged) when the thread or
// its pipe cannot be had: then nothing is installed and the helper must not go on.
bool CVUpdaterHandleTermination(std::function<void()> beforeExit = {});

// Ignores SIGTERM (YES) or lets it end the helper again (NO); logged as "setIgnoreSIGTERM %d".
void setIgnoreSIGTERM(bool ignore);
bool CVUpdaterIsIgnoringSIGTERM();

// A temporary folder of this run, removed when a SIGTERM ends the helper; forgotten again when the
// run removes it itself.
void CVUpdaterRemoveOnTermination(const std::string& folder);
void CVUpdaterForgetOnTermination(const std::string& folder);
