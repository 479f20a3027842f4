#pragma once
// Our software-update framework's standard version comparator. A version is read as its parts: runs
// of digits (compared as numbers, of any length), runs of letters (compared as text) and single
// separators ("." and the like, all equal). Parts are compared in order; where the kinds differ, a
// run of letters is the older ("6.0b100" is older than "6.0.1b1"), and a number is newer than a
// separator. When one version runs out, the longer is newer unless its next part is a run of
// letters ("6.0.1" is newer than "6.0"; "6.0" is newer than "6.0b100").
//
// The plug-in's bundle version is the version, the letter "b" and the build number ("6.0b1234"),
// so its build number counts: "6.0b101" is newer than "6.0b100".
#include <string_view>

namespace softwareupdate {

// Below zero when a is older than b, zero when they are the same version, above zero when newer.
int compareVersions(std::string_view a, std::string_view b);

// Whether text can be a version: 1 to 64 letters, digits, ".", "-" or "_", with at least one digit.
bool isVersionText(std::string_view text);

}  // namespace softwareupdate
