#pragma once
// Finding message files under the host's mail folder.
#include <string>
#include <vector>

// Every entry under folder whose extension is exactly "emlx" (so "123.partial.emlx" counts and
// "x.emlx.bak" or "X.EMLX" do not), as full paths, in listing order; other folders are listed the
// same way, depth first. Symbolic links to folders are not descended into and no folder is listed
// twice, so the walk always ends. A folder that cannot be listed contributes nothing.
std::vector<std::string> emlxFilesInDirectory(const std::string& folder);

// True when the path's text ends in ".emlx" (case-sensitive): the test the file-event callback
// applies to reported paths.
bool CVIsEmlxPath(const std::string& path);
