#include "platform/foundation/FileManager.h"

namespace ns::FileManager {

bool fileExists(const std::string&, bool*) { return false; }
bool createDirectory(const std::string&, bool, Error*) { return false; }
bool removeItem(const std::string&, Error*) { return false; }
bool moveItem(const std::string&, const std::string&, Error*) { return false; }
bool copyItem(const std::string&, const std::string&, Error*) { return false; }
std::vector<std::string> contentsOfDirectory(const std::string&, Error*) { return {}; }
std::string resolveSymlinks(const std::string& p) { return p; }
std::optional<std::string> readFile(const std::string&, Error*) { return std::nullopt; }
bool writeFileAtomically(const std::string&, std::string_view, Error*) { return false; }
std::string temporaryDirectory() { return "/tmp"; }
std::string makeTemporaryDirectory(const std::string&) { return {}; }
std::string appendPathComponent(const std::string& a, const std::string& b) { return a + "/" + b; }
std::string lastPathComponent(const std::string& p) { return p; }
std::string deletingLastPathComponent(const std::string& p) { return p; }
std::string pathExtension(const std::string&) { return {}; }
std::string deletingPathExtension(const std::string& p) { return p; }
std::string expandTilde(const std::string& p) { return p; }
std::optional<std::string> getXattr(const std::string&, const std::string&, Error*) { return std::nullopt; }
bool setXattr(const std::string&, const std::string&, std::string_view, Error*) { return false; }
bool removeXattr(const std::string&, const std::string&, Error*) { return false; }
std::vector<std::string> listXattr(const std::string&, Error*) { return {}; }

}  // namespace ns::FileManager
