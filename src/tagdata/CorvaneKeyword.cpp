/*
 * Creates, reads, writes and compares single keyword records. The factories switch observation off
 * while they fill a new record and on again before handing it out, so its set-up posts no notice;
 * later a setter that really alters the title, source or colour number ends in announceChange.
 * Strings are guarded by lock_ and numbers are atomics, so one getter is consistent by itself, but
 * several in a row are not one snapshot. The dictionary form written here is the one
 * readDictionary takes back, and copy depends on that round trip.
 */
#include "src/tagdata/CorvaneKeyword.h"

#include <cstdio>

#include "platform/foundation/NotificationCenter.h"
#include "platform/foundation/StringCompare.h"
#include "platform/foundation/UUID.h"

CorvaneKeyword::CorvaneKeyword() : uuid_(newUUIDString()) { observeChanges_.store(true); }

CorvaneKeyword::~CorvaneKeyword() { observeChanges_.store(false); }

// The shared generator: libuuid costs some ten system calls a UUID, and every record read from a
// list of many thousand keywords is made with one before its stored identifier replaces it.
std::string CorvaneKeyword::newUUIDString() { return ns::newUUIDString(); }

std::shared_ptr<CorvaneKeyword> CorvaneKeyword::make() { return std::make_shared<CorvaneKeyword>(); }

std::shared_ptr<CorvaneKeyword> CorvaneKeyword::keywordWithTitle(const std::string& title) {
    auto keyword = make();
    keyword->setObserveChanges(false);
    keyword->setSource(kCVKeywordSourceInUse);
    keyword->setTitle(title);
    keyword->setUuid(newUUIDString());
    keyword->setObserveChanges(true);
    return keyword;
}

std::shared_ptr<CorvaneKeyword> CorvaneKeyword::keywordWithDictionaryRepresentation(const ns::Value& dictionary) {
    auto keyword = make();
    keyword->setObserveChanges(false);
    keyword->readDictionary(dictionary);
    keyword->setObserveChanges(true);
    return keyword;
}

// Each rule overwrites the source the one before set: newer keys win over the older ones.
void CorvaneKeyword::readDictionary(const ns::Value& d) {
    const ns::Value& title = d["title"];
    setTitle(title.isString() ? title.asString() : std::string());

    int32_t source = source_.load();
    // The numbers are sums of source bits: 17 is preferred plus local, 20 is Gmail label plus
    // local, 24 is muted plus local. A dictionary with both "preferred" and "muted" set therefore
    // ends at 24, because the later test wins.
    if (d["preferred"].boolValue()) source = 17;
    if (d["gmailLabel"].boolValue()) source = 20;
    if (d["muted"].boolValue()) source = 24;
    if (!d["type"].isNull()) {
        switch (d["type"].integerValue()) {
            case 1:
                source = 17;
                break;
            case 2:
                source = 20;
                break;
            case 3:
                source = 24;
                break;
            default:
                break;
        }
    }
    // Going through uint32_t keeps the low 32 bits, so a source with the top bit set, written as a
    // positive number by dictionaryRepresentation, comes back with the same bits.
    if (!d["source"].isNull()) source = static_cast<int32_t>(static_cast<uint32_t>(d["source"].integerValue()));
    if (d["shared"].boolValue()) source |= kCVKeywordSourceShared;
    if (source == 0) source = 17;
    // A record that names none of these three origins counts as local: 1 becomes 17 and 32 becomes
    // 48, while 2 and 64 stay as they are.
    if ((source & (kCVKeywordSourceLocal | kCVKeywordSourceFinderTag | kCVKeywordSourceShared)) == 0)
        source |= kCVKeywordSourceLocal;
    setSource(source);

    const ns::Value& uuid = d["uuid"];
    // Without a string here the record gets a fresh identifier, so reading such a dictionary twice
    // gives two records that are not equal.
    setUuid(uuid.isString() ? uuid.asString() : newUUIDString());
    if (!d["colorNum"].isNull()) setColorIdentifier(static_cast<uint64_t>(d["colorNum"].integerValue()));
}

ns::Dictionary CorvaneKeyword::dictionaryRepresentation() const {
    ns::Dictionary d;
    d["title"] = title();
    d["source"] = static_cast<int64_t>(static_cast<uint32_t>(source()));
    d["uuid"] = uuid();
    d["colorNum"] = static_cast<int64_t>(colorIdentifier());
    return d;
}

bool CorvaneKeyword::isDictionaryRepresentation(const ns::Value& dictionary) const {
    if (!dictionary.isDictionary()) return false;
    const ns::Dictionary& d = dictionary.asDictionary();
    // With exactly four entries, finding the four known keys below also proves that there is no
    // extra key.
    if (d.size() != 4) return false;
    auto integer = [&d](const char* key, int64_t value) {
        auto it = d.find(key);
        return it != d.end() && it->second.isInteger() && it->second.integerValue() == value;
    };
    auto text = [&d](const char* key, const std::string& value) {
        auto it = d.find(key);
        return it != d.end() && it->second.isString() && it->second.asString() == value;
    };
    // The source must be widened here just as dictionaryRepresentation does it, or a negative
    // source would never match its own stored form.
    return integer("source", static_cast<int64_t>(static_cast<uint32_t>(source()))) &&
           integer("colorNum", static_cast<int64_t>(colorIdentifier())) && text("title", title()) &&
           text("uuid", uuid());
}

std::shared_ptr<CorvaneKeyword> CorvaneKeyword::copy() const {
    // The new record keeps the identifier, so it stands for the same keyword, yet isEqual can
    // answer false when reading added the local bit to the source.
    return keywordWithDictionaryRepresentation(ns::Value(dictionaryRepresentation()));
}

bool CorvaneKeyword::isEqual(const CorvaneKeyword& other) const {
    if (this == &other) return true;
    return uuid() == other.uuid() && title() == other.title() && source() == other.source() &&
           colorIdentifier() == other.colorIdentifier();
}

int CorvaneKeyword::caseInsensitiveCompare(const CorvaneKeyword& other) const {
    return ns::compareCaseInsensitive(title(), other.title());
}

ns::Value CorvaneKeyword::objectForKey(const std::string& key) const {
    if (key == "title") return title();
    if (key == "source") return static_cast<int64_t>(source());
    if (key == "uuid") return uuid();
    // The colour is asked for under another key than the "colorNum" of the dictionary form, and an
    // unknown key gives an empty value.
    if (key == "colorIdentifier") return static_cast<int64_t>(colorIdentifier());
    return {};
}

ns::Color CorvaneKeyword::colorForIdentifier(uint64_t number) {
    switch (number) {
        case 0:
            return ns::Color::whiteColor();
        case 1:
            return ns::Color::calibratedRGB(0.784, 0.784, 0.784);
        case 2:
            return ns::Color::calibratedRGB(0.729, 0.945, 0.266);
        case 3:
            return ns::Color::calibratedRGB(0.929, 0.698, 0.992);
        case 4:
            return ns::Color::calibratedRGB(0.588, 0.823, 0.992);
        case 5:
            return ns::Color::calibratedRGB(0.992, 0.945, 0.274);
        case 6:
            return ns::Color::calibratedRGB(1.0, 0.533, 0.545);
        case 7:
            return ns::Color::calibratedRGB(0.996, 0.784, 0.298);
        default:
            return ns::Color::calibratedWhite(0.0, 0.0);  // clear
    }
}

ns::Color CorvaneKeyword::color() const { return colorForIdentifier(colorIdentifier()); }

bool CorvaneKeyword::isMutable() const {
    return (source() & (kCVKeywordSourceFinderTag | kCVKeywordSourceShared)) == 0;
}

std::string CorvaneKeyword::description() const {
    char address[32];
    std::snprintf(address, sizeof address, "%p", static_cast<const void*>(this));
    return "CorvaneKeyword <" + std::string(address) + "> " + title() + " Source:" + std::to_string(source()) +
           " color:" + std::to_string(colorIdentifier());
}

std::string CorvaneKeyword::title() const {
    std::lock_guard<std::mutex> guard(lock_);
    return title_;
}

void CorvaneKeyword::setTitle(const std::string& title) {
    {
        // The lock ends with this block, before the notice goes out: an observer may call title()
        // on this record, and a std::mutex cannot be locked twice by one thread.
        std::lock_guard<std::mutex> guard(lock_);
        if (title_ == title) return;
        title_ = title;
    }
    announceChange();
}

std::string CorvaneKeyword::uuid() const {
    std::lock_guard<std::mutex> guard(lock_);
    return uuid_;
}

void CorvaneKeyword::setUuid(const std::string& uuid) {
    std::lock_guard<std::mutex> guard(lock_);
    uuid_ = uuid;
}

void CorvaneKeyword::setSource(int32_t source) {
    // exchange stores and returns the old value in one step, so of two threads setting the same
    // new source only the one that really changed it posts a notice.
    if (source_.exchange(source) != source) announceChange();
}

void CorvaneKeyword::setColorIdentifier(uint64_t colorIdentifier) {
    if (colorIdentifier_.exchange(colorIdentifier) != colorIdentifier) announceChange();
}

void CorvaneKeyword::announceChange() {
    // The flag counts at the moment of the change; what was altered while it was off is not
    // announced when it is switched on again.
    if (!observeChanges_.load()) return;
    // Holding this pointer keeps the record alive until the post returns.
    auto self = weak_from_this().lock();
    ns::NotificationCenter::defaultCenter().post(kCVKeywordDidChangeNotification,
                                                 self ? ns::Value::object(self) : ns::Value(), {});
}
