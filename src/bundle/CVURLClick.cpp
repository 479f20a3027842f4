/*
 * Decides what a click on a link does. CVReadClickedURL turns the text into a kind with a decoded
 * value or a list of log switches and has no effect outside its result. CVHandleClickOnURL then
 * acts on the kind: it searches in the front viewer, opens a message or switches log keys, and
 * leaves other schemes to the host's callback. Viewers are reached through the shared services
 * table, where a service may be unset.
 */
#include "src/bundle/CVURLClick.h"

#include <algorithm>
#include <cctype>

#include "platform/foundation/PropertyList.h"
#include "platform/mail/MFLibraryMessages.h"
#include "src/bundle/CVBundleServices.h"
#include "platform/foundation/Value.h"
#include "src/foundation/settings/CVDefaults.h"
#include "src/foundation/settings/CVLogger.h"
#include "src/foundation/settings/CVPluginBundle.h"

namespace {

std::string urlClickLowercased(std::string text) {
    // tolower is undefined for negative values other than EOF, so a char goes through unsigned
    // char first.
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool isUTF8(const std::string& text) {
    size_t i = 0;
    while (i < text.size()) {
        const auto c = static_cast<unsigned char>(text[i]);
        // The lead byte tells how many continuation bytes follow; 4 marks a byte that cannot start
        // a sequence.
        const size_t extra = c < 0x80 ? 0 : (c >> 5) == 6 ? 1 : (c >> 4) == 14 ? 2 : (c >> 3) == 30 ? 3 : 4;
        // A sequence must end inside the text: E2 82 as the last two bytes has extra 2, so i + 2
        // equals the size and the text is refused.
        if (extra == 4 || i + extra >= text.size() + (extra == 0)) return false;
        for (size_t k = 1; k <= extra; ++k)
            if ((static_cast<unsigned char>(text[i + k]) >> 6) != 2) return false;
        i += extra + 1;
    }
    return true;
}

std::string after(const std::string& url, size_t length) { return url.size() > length ? url.substr(length) : ""; }

}  // namespace

// "%41b" gives "Ab", as 4 * 16 + 1 = 65. A "%" without two hex digits after it, such as a final
// "%4", spoils the whole text.
std::optional<std::string> CVPercentDecoded(const std::string& text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out += text[i];
            continue;
        }
        if (i + 2 >= text.size()) return std::nullopt;
        const int high = hexDigit(text[i + 1]);
        const int low = hexDigit(text[i + 2]);
        if (high < 0 || low < 0) return std::nullopt;
        out += static_cast<char>(high * 16 + low);
        i += 2;
    }
    // Tested on the whole result, because one character may be spread over several escapes.
    if (!isUTF8(out)) return std::nullopt;
    return out;
}

CVClickedURL CVReadClickedURL(const std::string& url) {
    CVClickedURL clicked;
    const auto colon = url.find(':');
    const std::string scheme = colon == std::string::npos ? "" : urlClickLowercased(url.substr(0, colon));
    if (scheme == "corvanekeyword" || scheme == "corvaneproject") {
        clicked.kind = scheme == "corvanekeyword" ? CVURLKind::Keyword : CVURLKind::Project;
        // The 3 stands for "://", so 14 + 3 = 17 characters are cut for either scheme.
        clicked.value = CVPercentDecoded(after(url, scheme.size() + 3));
        if (clicked.value && clicked.value->empty()) clicked.value.reset();
    } else if (scheme == "message") {
        clicked.kind = CVURLKind::Message;
        std::string rest = after(url, 8);
        rest.erase(0, rest.find_first_not_of('/') == std::string::npos ? rest.size() : rest.find_first_not_of('/'));
        clicked.value = CVPercentDecoded(rest);
        if (clicked.value) {
            // Adds only the brackets that are missing: "id1" becomes "<id1>", and "<id1>" stays as
            // it is.
            if (clicked.value->empty() || clicked.value->front() != '<') *clicked.value = "<" + *clicked.value;
            if (clicked.value->back() != '>' || clicked.value->size() == 1) clicked.value->push_back('>');
        }
    } else if (scheme == "corvanelog") {
        clicked.kind = CVURLKind::Log;
        const std::string rest = after(url, 13);
        size_t start = 0;
        while (start <= rest.size()) {
            size_t end = rest.find('&', start);
            if (end == std::string::npos) end = rest.size();
            const std::string piece = rest.substr(start, end - start);
            const auto eq = piece.find('=');
            // Only a piece with exactly one "=" counts: "a=1&b&c=1=2" yields a switch for a alone.
            if (eq != std::string::npos && piece.find('=', eq + 1) == std::string::npos)
                clicked.logSwitches.emplace_back(piece.substr(0, eq), ns::Value(piece.substr(eq + 1)).boolValue());
            start = end + 1;
        }
    }
    return clicked;
}

// Keys keep their "log" prefix, which must be in lower case here. An unreadable resource gives an
// empty list, which in CVSwitchLogKeys changes only the wording of the log line.
std::vector<std::string> CVKnownLogKeys() {
    std::vector<std::string> keys;
    const auto resource = ns::readPropertyListFile(CVPluginBundlePath() + "/Contents/Resources/InitialDefaults.plist");
    if (!resource) return keys;
    for (const auto& [key, value] : resource->asDictionary())
        if (key.rfind("log", 0) == 0) keys.push_back(key);
    return keys;
}

std::vector<std::string> CVSwitchLogKeys(const std::vector<std::pair<std::string, bool>>& switches,
                                         const std::vector<std::string>& knownKeys) {
    std::vector<std::string> switched;
    const auto known = [&knownKeys](const std::string& name) {
        return std::any_of(knownKeys.begin(), knownKeys.end(), [&name](const std::string& k) {
            // The sizes are compared first because std::equal reads as many characters of name as
            // k has.
            return k.size() == name.size() &&
                   std::equal(k.begin(), k.end(), name.begin(),
                              [](unsigned char a, unsigned char b) { return std::tolower(a) == std::tolower(b); });
        });
    };
    for (const auto& [key, on] : switches) {
        if (on)
            CVDefaults::sharedDefaults().addLogKey(key);
        else
            CVDefaults::sharedDefaults().removeLogKey(key);
        CVLogAlways("corvanelog: log key %s %s%s", key.c_str(), on ? "on" : "off",
                    known("log" + key) ? "" : " (no log setting of that name)");
        switched.push_back(key);
    }
    return switched;
}

bool CVHandleClickOnURL(const std::string& url, const std::function<bool()>& mailsOwn) {
    const CVClickedURL clicked = CVReadClickedURL(url);
    auto services = CVBundleServicesSlot().get();
    switch (clicked.kind) {
        case CVURLKind::Keyword:
        case CVURLKind::Project: {
            // Answers false without asking mailsOwn, which is consulted for kind Other alone.
            if (!clicked.value) return false;
            const bool project = clicked.kind == CVURLKind::Project;
            CVCallBundleService("searchInFrontViewer", services->searchInFrontViewer ? std::function<void()>([&] {
                                    services->searchInFrontViewer(project, *clicked.value);
                                })
                                                                                     : std::function<void()>());
            return true;
        }
        case CVURLKind::Message: {
            CVLogBug(1354, "messageUrl:  %s", url.c_str());
            // A link that cannot be decoded, or that matches no message, still counts as handled.
            if (!clicked.value) return true;
            CVLogBug(1354, "Looking for message with ID header %s", clicked.value->c_str());
            const auto messages = mail::LibraryMessages::messagesWithMessageIDHeader(*clicked.value);
            if (messages.empty()) return true;
            // Shows the first match not flagged as deleted; when every match is deleted the loop
            // runs out and the click counts as not handled.
            for (const auto& message : messages) {
                if (message->messageFlags() & mail::kMessageFlagDeleted) continue;
                CVCallBundleService("showSingleMessageViewer",
                                    services->showSingleMessageViewer
                                        ? std::function<void()>([&] { services->showSingleMessageViewer(message); })
                                        : std::function<void()>());
                return true;
            }
            return false;
        }
        case CVURLKind::Log:
            CVSwitchLogKeys(clicked.logSwitches, CVKnownLogKeys());
            return true;
        case CVURLKind::Other:
            break;
    }
    return mailsOwn ? mailsOwn() : false;
}
