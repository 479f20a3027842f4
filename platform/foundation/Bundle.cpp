#include "platform/foundation/Bundle.h"

namespace ns {

std::shared_ptr<Bundle> Bundle::bundleWithPath(const std::string& path) { return std::make_shared<Bundle>(path); }
Bundle& Bundle::mainBundle() { static Bundle b(""); return b; }
Bundle::Bundle(std::string path) : path_(std::move(path)), info_(Dictionary{}) {}
std::string Bundle::resourcePath() const { return path_ + "/Contents/Resources"; }
std::string Bundle::executablePath() const { return {}; }
std::string Bundle::bundleIdentifier() const { return {}; }
std::string Bundle::version() const { return {}; }
std::string Bundle::shortVersion() const { return {}; }
std::string Bundle::pathForResource(const std::string&, const std::string&) const { return {}; }
std::string Bundle::localizedString(const std::string& key, const std::string&, const std::string&) const { return key; }
std::optional<std::map<std::string, std::string>> parseStringsTable(std::string_view) { return std::nullopt; }

}  // namespace ns
