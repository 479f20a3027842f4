/*
 * Turns time stamps into header text and back, and reads the older keyed-archive form of the tags
 * into a plain dictionary. The archive is a flat array of objects that refer to each other by
 * index, so CVDictionaryFromKeyedArchive checks the outer property list first and then has a
 * Reader follow the references down from the root. A refusal travels up as nullopt, while its
 * reason stays in the Reader until the caller fetches it. A Reader serves one archive: its object
 * count and its first reason are not reset.
 */
#include "src/mail_hooks/CVTagHeaders.h"

#include <cmath>
#include <optional>
#include <set>
#include <string>

#include "platform/foundation/Locale.h"
#include "platform/foundation/PropertyList.h"

namespace {

// Writing and parsing share this pattern; a change to it leaves stamps already written unreadable.
// The "Z" puts the zone's offset in the text, so a reader in another zone still gets the same
// instant. Fractions of a second are lost.
constexpr const char* kTimeStampPattern = "yyyy-MM-dd HH:mm:ss Z";
// Fixed so that the text never depends on the user's calendar or digits.
constexpr const char* kTimeStampLocale = "en_US_POSIX@calendar=gregorian";

// The archive's object references: {"CF$UID": n}.
std::optional<int64_t> uidOf(const ns::Value& value) {
    if (!value.isDictionary()) return std::nullopt;
    const auto& d = value.asDictionary();
    // The entry must stand alone: a dictionary with "CF$UID" and a second key is not taken for a
    // reference.
    if (d.size() != 1) return std::nullopt;
    auto it = d.find("CF$UID");
    if (it == d.end() || !it->second.isInteger()) return std::nullopt;
    return it->second.asInteger();
}

// Rebuilds values by walking the references depth first. It keeps a reference to the object array,
// so the parsed property list must outlive it.
class Reader {
public:
    explicit Reader(const ns::Array& objects) : objects_(objects) {}

    std::optional<ns::Value> read(const ns::Value& reference, int depth) {
        // The root is read at depth 0 and each list adds one, so depth 32 still passes and 33 is
        // refused.
        if (depth > kCVKeyedArchiveMaxDepth) return fail("nesting deeper than 32");
        auto uid = uidOf(reference);
        if (!uid) return fail("a value that is not an object reference");
        if (*uid < 0 || static_cast<size_t>(*uid) >= objects_.size()) return fail("a reference outside the archive");
        // Counts references followed, not distinct objects: one string used by three arrays counts
        // three times. That bounds the work for a small archive whose lists share their members
        // many times over.
        if (++made_ > kCVKeyedArchiveMaxObjects) return fail("more than 10000 objects");
        const ns::Value& object = objects_[static_cast<size_t>(*uid)];
        // The archive's null becomes a null value, which is a success; nullopt is kept for
        // refusals.
        if (object.isString() && object.asString() == "$null") return ns::Value();
        if (object.isString() || object.isNumber() || object.isDate() || object.isData()) return object;
        if (!object.isDictionary()) return fail("an object of an unknown form");
        // Holds the ids on the path from the root to here. Meeting one again means the object
        // contains itself; the erase below lets siblings share an object without being taken for a
        // cycle.
        if (!open_.insert(*uid).second) return fail("a cycle");
        auto value = readObject(object.asDictionary(), depth);
        open_.erase(*uid);
        return value;
    }

    const std::string& why() const { return why_; }

private:
    std::optional<ns::Value> fail(const std::string& why) {
        // The innermost failure is recorded first, and later calls on the way up do not replace
        // it.
        if (why_.empty()) why_ = why;
        return std::nullopt;
    }

    // Gives nullopt without recording a reason; readObject supplies one for all the cases.
    std::optional<std::string> className(const ns::Dictionary& object) {
        auto it = object.find("$class");
        if (it == object.end()) return std::nullopt;
        auto uid = uidOf(it->second);
        if (!uid || *uid < 0 || static_cast<size_t>(*uid) >= objects_.size()) return std::nullopt;
        const ns::Value& cls = objects_[static_cast<size_t>(*uid)];
        if (!cls.isDictionary()) return std::nullopt;
        auto name = cls.asDictionary().find("$classname");
        if (name == cls.asDictionary().end() || !name->second.isString()) return std::nullopt;
        return name->second.asString();
    }

    std::optional<ns::Array> readList(const ns::Dictionary& object, const char* key, int depth) {
        auto it = object.find(key);
        if (it == object.end() || !it->second.isArray()) {
            // Called for its record alone, since its return type does not fit here.
            fail(std::string("no ") + key);
            return std::nullopt;
        }
        ns::Array out;
        for (const ns::Value& reference : it->second.asArray()) {
            auto item = read(reference, depth + 1);
            if (!item) return std::nullopt;
            out.push_back(std::move(*item));
        }
        return out;
    }

    // The class name is only compared with fixed texts and never used to look up a class.
    std::optional<ns::Value> readObject(const ns::Dictionary& object, int depth) {
        auto name = className(object);
        if (!name) return fail("an object without a class");
        if (*name == "NSDictionary" || *name == "NSMutableDictionary") {
            auto keys = readList(object, "NS.keys", depth);
            if (!keys) return std::nullopt;
            auto values = readList(object, "NS.objects", depth);
            if (!values) return std::nullopt;
            if (keys->size() != values->size()) return fail("a dictionary with unpaired keys");
            ns::Dictionary out;
            for (size_t i = 0; i < keys->size(); ++i) {
                // A null key ends here too, since "$null" reads as a null value. When a key occurs
                // twice, the later value wins.
                if (!(*keys)[i].isString()) return fail("a dictionary key that is not a string");
                out[(*keys)[i].asString()] = (*values)[i];
            }
            return ns::Value(std::move(out));
        }
        if (*name == "NSArray" || *name == "NSMutableArray") {
            auto items = readList(object, "NS.objects", depth);
            if (!items) return std::nullopt;
            return ns::Value(std::move(*items));
        }
        if (*name == "NSString" || *name == "NSMutableString") {
            auto it = object.find("NS.string");
            if (it == object.end() || !it->second.isString()) return fail("a string without text");
            return it->second;
        }
        if (*name == "NSDate") {
            auto it = object.find("NS.time");
            if (it == object.end() || !it->second.isNumber()) return fail("a date without a time");
            return ns::Value(ns::Date{it->second.doubleValue()});
        }
        if (*name == "NSData" || *name == "NSMutableData") {
            auto it = object.find("NS.data");
            if (it == object.end() || !it->second.isData()) return fail("data without bytes");
            return it->second;
        }
        return fail("the class " + *name);
    }

    const ns::Array& objects_;
    std::set<int64_t> open_;
    size_t made_ = 0;
    std::string why_;
};

}  // namespace

std::string CVTagHeaderTimeStampString(ns::Date date) {
    // The zone is asked each time, so a change of it shows at once.
    return ns::formatDateToTheSecond(date, kTimeStampPattern, kTimeStampLocale, ns::TimeZone::current());
}

std::optional<ns::Date> CVTagHeaderTimeStampFromString(const std::string& text) {
    return ns::parseDate(text, kTimeStampPattern, kTimeStampLocale, ns::TimeZone::current());
}

std::optional<ns::Dictionary> CVDictionaryFromKeyedArchive(const std::string& bytes, std::string* why) {
    // Writes the reason when the caller asked for one; on success *why is left as it was.
    auto refuse = [why](const std::string& text) -> std::optional<ns::Dictionary> {
        if (why) *why = text;
        return std::nullopt;
    };
    auto plist = ns::propertyListFromData(std::string_view(bytes));
    if (!plist || !plist->isDictionary()) return refuse("not a property list dictionary");
    const auto& top = plist->asDictionary();
    auto archiver = top.find("$archiver");
    auto objects = top.find("$objects");
    auto roots = top.find("$top");
    if (archiver == top.end() || !archiver->second.isString() || archiver->second.asString() != "NSKeyedArchiver" ||
        objects == top.end() || !objects->second.isArray() || roots == top.end() || !roots->second.isDictionary())
        return refuse("not a keyed archive");
    // Limits the array itself, used or not; the Reader counts separately what it follows.
    if (objects->second.asArray().size() > kCVKeyedArchiveMaxObjects) return refuse("more than 10000 objects");
    auto root = roots->second.asDictionary().find("root");
    if (root == roots->second.asDictionary().end()) return refuse("no root object");
    Reader reader(objects->second.asArray());
    auto value = reader.read(root->second, 0);
    if (!value) return refuse(reader.why());
    // A "$null" root reads successfully as a null value and is turned away here.
    if (!value->isDictionary()) return refuse("a root that is not a dictionary");
    return value->asDictionary();
}
