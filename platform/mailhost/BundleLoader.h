#pragma once
// Loading the plug-in bundles in "~/Library/Mail/Bundles", as the host loads mail bundles:
// for each "*.mailbundle" (in name order) its Contents/Info.plist is read, its executable
// "Contents/MacOS/<CFBundleExecutable>.so" opened with dlopen, the +load methods of the classes it
// registered run, and its principal class ("NSPrincipalClass", else the first class it registered)
// is sent +initialize, as the runtime does before the class is first used.
//
// A bundle is skipped, with a system-log line giving the reason, when it has no Info.plist or one
// that does not parse, no executable, a dlopen that fails, or when it (or any folder or file on the
// way to its executable, links resolved) is writable by other users or belongs to another user.
// The executable loaded is the resolved file that was checked. Loading stops early
// when the application is asked to terminate (a plug-in's host-version gate).
// Main thread only.
#include <string>
#include <vector>

namespace mailhost {

struct LoadedBundle {
    std::string path;
    std::string identifier;
    std::string version;               // CFBundleVersion as loaded
    std::string principalClass;        // "" when none was found
    std::vector<std::string> classes;  // the classes its image registered, in order
};

struct SkippedBundle {
    std::string path;
    std::string reason;
};

class BundleLoader {
public:
    // "<~/Library/Mail>/Bundles".
    static std::string bundlesFolder(const std::string& libraryMailFolder);

    void loadBundles(const std::string& bundlesFolder);

    const std::vector<LoadedBundle>& loaded() const { return loaded_; }
    const std::vector<SkippedBundle>& skipped() const { return skipped_; }

    // The bundles in the "Bundles (Disabled[ n])" folders beside the Bundles folder, as paths.
    static std::vector<std::string> disabledBundles(const std::string& libraryMailFolder);

    // Why path may not be loaded from: "" when what it names (links followed) and every folder above
    // that belong to this user (or root) and are writable by no one else (a sticky folder aside).
    // Judged on the opened file; *resolved gets the path that was judged.
    static std::string unsafeReason(const std::string& path, std::string* resolved = nullptr);

private:
    void loadBundle(const std::string& path);
    void skip(const std::string& path, const std::string& reason);

    std::vector<LoadedBundle> loaded_;
    std::vector<SkippedBundle> skipped_;
};

}  // namespace mailhost
