#pragma once
// CorvaneKeyword: one entry of the keyword vocabulary — a title, where it comes from (source bits),
// a stable identifier and a Finder colour number. Messages carry plain titles; this record exists only
// in the vocabulary (KeywordManager), the keyword list file and the recent-keywords setting.
//
// Every change of title, source or colour number made while `observeChanges` is on posts
// "CVKeywordDidChangeNotification" (object: the record) on the default centre, on the changing thread,
// so the vocabulary can announce a changed list. Records are made through the factories, which hand out
// shared pointers; a record that is not owned by a shared pointer posts its notices with a null object.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/foundation/Color.h"
#include "platform/foundation/Value.h"

// Source bits.
inline constexpr int32_t kCVKeywordSourcePreferred = 1;
inline constexpr int32_t kCVKeywordSourceFinderTag = 2;
inline constexpr int32_t kCVKeywordSourceGmailLabel = 4;
inline constexpr int32_t kCVKeywordSourceMuted = 8;
inline constexpr int32_t kCVKeywordSourceLocal = 16;
inline constexpr int32_t kCVKeywordSourceInUse = 32;
inline constexpr int32_t kCVKeywordSourceShared = 64;

inline constexpr const char* kCVKeywordDidChangeNotification = "CVKeywordDidChangeNotification";

class CorvaneKeyword : public std::enable_shared_from_this<CorvaneKeyword> {
public:
    // `init`: a fresh identifier, source 0, colour 0, empty title, observing its own changes.
    CorvaneKeyword();
    ~CorvaneKeyword();
    CorvaneKeyword(const CorvaneKeyword&) = delete;
    CorvaneKeyword& operator=(const CorvaneKeyword&) = delete;

    static std::shared_ptr<CorvaneKeyword> make();
    // A keyword made from a bare title: source 32 (in use), a fresh identifier.
    static std::shared_ptr<CorvaneKeyword> keywordWithTitle(const std::string& title);
    // Reads the dictionary form, older keys included (see the .cpp for the order of the rules).
    static std::shared_ptr<CorvaneKeyword> keywordWithDictionaryRepresentation(const ns::Value& dictionary);

    // {"title", "source", "uuid", "colorNum"}.
    ns::Dictionary dictionaryRepresentation() const;
    // The dictionary is exactly what dictionaryRepresentation() gives (without making one).
    bool isDictionaryRepresentation(const ns::Value& dictionary) const;
    // A new record read back from dictionaryRepresentation(), so the source is normalised (32 → 48).
    std::shared_ptr<CorvaneKeyword> copy() const;

    // Same object, or equal identifier, title (exact), source and colour number.
    bool isEqual(const CorvaneKeyword& other) const;
    int caseInsensitiveCompare(const CorvaneKeyword& other) const;
    // "title", "source", "uuid", "colorIdentifier" — lets a record stand where a dictionary is read.
    ns::Value objectForKey(const std::string& key) const;

    // The Finder colour of colorIdentifier; clear for numbers outside 0…7.
    ns::Color color() const;
    static ns::Color colorForIdentifier(uint64_t colorIdentifier);
    // Finder tags and shared keywords cannot be retitled, recoloured or deleted by the user.
    bool isMutable() const;
    std::string description() const;

    std::string title() const;
    void setTitle(const std::string& title);
    std::string uuid() const;
    void setUuid(const std::string& uuid);
    int32_t source() const { return source_.load(); }
    void setSource(int32_t source);
    uint64_t colorIdentifier() const { return colorIdentifier_.load(); }
    void setColorIdentifier(uint64_t colorIdentifier);
    bool observeChanges() const { return observeChanges_.load(); }
    void setObserveChanges(bool observe) { observeChanges_.store(observe); }

    static std::string newUUIDString();

private:
    void readDictionary(const ns::Value& dictionary);
    void announceChange();

    mutable std::mutex lock_;  // title and uuid are atomic properties
    std::string title_;
    std::atomic<int32_t> source_{0};
    std::atomic<bool> observeChanges_{false};
    std::string uuid_;
    std::atomic<uint64_t> colorIdentifier_{0};
};

using CorvaneKeywordPtr = std::shared_ptr<CorvaneKeyword>;
using CorvaneKeywordList = std::vector<CorvaneKeywordPtr>;
