/*
 * Holds named boards, each an ordered list of declared types with a separate map of the values put
 * under them. Declaring comes first: the setters refuse a type that is not in the list, and a new
 * declaration drops the earlier values. The readers convert between strings, data and property
 * lists, so a value need not be read in the form it was stored in.
 */
#include "platform/appkit/Pasteboard.h"

#include <algorithm>

#include "platform/foundation/PropertyList.h"

namespace appkit {

Pasteboard& Pasteboard::general() { return withName("Apple CFPasteboard general"); }

Pasteboard& Pasteboard::withName(const std::string& name) {
    // The map is never destroyed and its nodes do not move, so a returned reference stays valid
    // while further boards are added.
    static auto* boards = new std::map<std::string, Pasteboard>();
    return (*boards)[name];
}

long Pasteboard::declareTypes(const std::vector<std::string>& types, objc::Object*) {
    types_.clear();
    values_.clear();
    for (const auto& t : types)
        if (!declared(t)) types_.push_back(t);
    return ++changeCount_;
}

long Pasteboard::clearContents() { return declareTypes({}, nullptr); }

long Pasteboard::addTypes(const std::vector<std::string>& types, objc::Object*) {
    // Values already stored stay, and the change count does not move, since these are still the
    // same contents.
    for (const auto& t : types)
        if (!declared(t)) types_.push_back(t);
    return changeCount_;
}

bool Pasteboard::declared(const std::string& type) const {
    return std::find(types_.begin(), types_.end(), type) != types_.end();
}

std::optional<std::string> Pasteboard::availableTypeFromArray(const std::vector<std::string>& types) const {
    // The caller's order decides, not the board's: with A and B declared, asking for B, A answers
    // B.
    for (const auto& t : types)
        if (declared(t)) return t;
    return std::nullopt;
}

bool Pasteboard::setString(const std::string& text, const std::string& type) {
    if (!declared(type)) return false;
    values_[type] = ns::Value(text);
    return true;
}

bool Pasteboard::setData(const ns::Data& data, const std::string& type) {
    if (!declared(type)) return false;
    values_[type] = ns::Value(data);
    return true;
}

bool Pasteboard::setPropertyList(const ns::Value& plist, const std::string& type) {
    if (!declared(type) || !ns::isPropertyList(plist)) return false;
    values_[type] = plist;
    return true;
}

std::optional<std::string> Pasteboard::stringForType(const std::string& type) const {
    auto it = values_.find(type);
    // A type that is declared but has no value yet also ends here.
    if (it == values_.end()) return std::nullopt;
    if (it->second.isString()) return it->second.stringValue();
    if (it->second.isData()) {
        const auto& d = it->second.asData();
        return std::string(d.begin(), d.end());
    }
    return std::nullopt;
}

std::optional<ns::Data> Pasteboard::dataForType(const std::string& type) const {
    auto it = values_.find(type);
    if (it == values_.end()) return std::nullopt;
    if (it->second.isData()) return it->second.asData();
    if (it->second.isString()) {
        std::string s = it->second.stringValue();
        return ns::Data(s.begin(), s.end());
    }
    // Anything that is neither data nor a string is serialized as a property list.
    return ns::dataFromPropertyList(it->second);
}

std::optional<ns::Value> Pasteboard::propertyListForType(const std::string& type) const {
    auto it = values_.find(type);
    if (it == values_.end()) return std::nullopt;
    if (it->second.isData()) return ns::propertyListFromData(it->second.asData());
    return it->second;
}

void Pasteboard::resetForTesting() {
    types_.clear();
    values_.clear();
    changeCount_ = 0;
}

}  // namespace appkit
