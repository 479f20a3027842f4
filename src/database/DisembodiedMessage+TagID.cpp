// The tag id: SHA-256 of the joined header values, its path-safe Base64 text and the checksum.
#include <cstdio>
#include <cstring>

#include "platform/foundation/Digest.h"
#include "src/database/DisembodiedMessage.h"
#include "src/foundation/headers/CVHeaderDates.h"

int64_t persistentIdHash(std::string_view text) {
    // Unsigned arithmetic gives the wrap-around of signed 64-bit sums without undefined behaviour.
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = text.size();
    auto b = [&](std::size_t i) { return static_cast<uint64_t>(static_cast<int64_t>(static_cast<int8_t>(bytes[i]))); };
    uint64_t sum = 0;
    for (std::size_t g = 0; g < n / 4; ++g)
        sum += b(4 * g) + b(4 * g + 1) * 256u + b(4 * g + 2) * 65536u + b(4 * g + 3) * 16777216u;
    // The multiplier is shifted out of 64 bits after the eighth byte; later bytes add nothing.
    uint64_t multiplier = 1;
    for (std::size_t i = 0; i < n && multiplier != 0; ++i) {
        sum += b(i) * multiplier;
        multiplier <<= 8;
    }
    return static_cast<int64_t>(sum) % 10000;
}

std::string DisembodiedMessage::persistentIDSourceText(
    const std::optional<std::string>& subject, const std::optional<std::string>& sentDate,
    const std::optional<std::string>& messageIdHeader, const std::optional<std::string>& persistenceHistory,
    const std::optional<std::string>& from, const std::optional<std::string>& recipients,
    const std::optional<std::string>& ccRecipients, const std::optional<std::string>& bccRecipients) {
    std::string text;
    text.reserve(256);
    // Every place is followed by "|" but the last, whatever it holds: an empty value (a To that
    // decodes to blanks) is a value, and must not swallow its separator.
    bool first = true;
    auto add = [&](const std::optional<std::string>& value, const char* placeholder) {
        if (!first) text.push_back('|');
        first = false;
        text.append(value ? *value : std::string(placeholder));
    };
    add(recipients, kCVNoRecipients);
    add(ccRecipients, kCVNoCcRecipients);
    add(bccRecipients, kCVNoBccRecipients);
    add(from, kCVNoFrom);
    add(subject, kCVNoSubject);
    add(messageIdHeader, kCVNoMessageID);
    add(sentDate, kCVNoDate);
    if (persistenceHistory) add(persistenceHistory, "");
    return text;
}

std::string DisembodiedMessage::persistentIDFromSubject(
    const std::optional<std::string>& subject, const std::optional<std::string>& sentDate,
    const std::optional<std::string>& messageIdHeader, const std::optional<std::string>& persistenceHistory,
    const std::optional<std::string>& from, const std::optional<std::string>& recipients,
    const std::optional<std::string>& ccRecipients, const std::optional<std::string>& bccRecipients) {
    return persistentIDOfSourceText(persistentIDSourceText(subject, sentDate, messageIdHeader, persistenceHistory, from,
                                                           recipients, ccRecipients, bccRecipients));
}

std::string DisembodiedMessage::persistentIDOfSourceText(std::string text) {
    // The digest covers the bytes up to the first NUL, as a C string would.
    if (auto nul = text.find('\0'); nul != std::string::npos) text.resize(nul);
    const std::string base64 = pathSafeBase64EncodedString(ns::bytesOf(ns::sha256(text)));
    char checksum[24];
    std::snprintf(checksum, sizeof checksum, "%04lld", static_cast<long long>(persistentIdHash(base64)));
    return std::string(checksum) + base64.substr(0, 14);
}

std::string DisembodiedMessage::shaIDFromHeaderDictionary(const std::optional<ns::Dictionary>& headers) {
    static const ns::Dictionary kEmpty;
    const ns::Dictionary& h = headers ? *headers : kEmpty;
    return persistentIDFromSubject(
        firstHeaderInDictionaryForKey(h, "SUBJECT"), firstHeaderInDictionaryForKey(h, "DATE"),
        firstHeaderInDictionaryForKey(h, "MESSAGE-ID"), firstHeaderInDictionaryForKey(h, kCVHistoryHeader),
        firstHeaderInDictionaryForKey(h, "FROM"), firstHeaderInDictionaryForKey(h, "TO"),
        firstHeaderInDictionaryForKey(h, "CC"), firstHeaderInDictionaryForKey(h, "BCC"));
}
