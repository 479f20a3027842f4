#include "platform/launchservices/LaunchServices.h"

#include <cctype>
#include <mutex>

#include "platform/foundation/FileManager.h"
#include "platform/foundation/PropertyList.h"
#include "platform/foundation/SystemRoot.h"

namespace launchservices {

namespace {

std::mutex gLock;

std::string lowercased(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

}  // namespace

std::string handlerTablePath() { return ns::homeDirectory() + "/Library/Preferences/com.apple.LaunchServices.plist"; }

int LSSetDefaultHandlerForURLScheme(const std::string& scheme, const std::string& bundleIdentifier) {
    if (scheme.empty() || bundleIdentifier.empty()) return -1;
    std::lock_guard guard(gLock);
    const std::string path = handlerTablePath();
    ns::Dictionary table;
    if (auto read = ns::readPropertyListFile(path); read && read->isDictionary()) table = read->asDictionary();
    ns::Dictionary handlers =
        table["LSHandlers"].isDictionary() ? table["LSHandlers"].asDictionary() : ns::Dictionary{};
    handlers[lowercased(scheme)] = ns::Value(bundleIdentifier);
    table["LSHandlers"] = ns::Value(handlers);
    ns::createDirectory(ns::deletingLastPathComponent(path), true);
    return ns::writePropertyListFile(path, ns::Value(table)) ? 0 : -1;
}

std::optional<std::string> LSCopyDefaultHandlerForURLScheme(const std::string& scheme) {
    std::lock_guard guard(gLock);
    auto read = ns::readPropertyListFile(handlerTablePath());
    if (!read) return std::nullopt;
    const ns::Value& handler = (*read)["LSHandlers"][lowercased(scheme)];
    if (!handler.isString()) return std::nullopt;
    return handler.asString();
}

}  // namespace launchservices
