/*
 * Turns a font into a binary property list of four keys and back, so both functions must use the
 * same key names.
 */
#include "platform/appkit/FontArchive.h"

#include "platform/foundation/PropertyList.h"

namespace appkit {

std::vector<uint8_t> archivedDataWithFont(const Font& font) {
    ns::Dictionary d;
    d["NSName"] = ns::Value(font.family);
    d["NSSize"] = ns::Value(font.pointSize);
    d["NSBold"] = ns::Value(font.bold);
    d["NSItalic"] = ns::Value(font.italic);
    return ns::dataFromPropertyList(ns::Value(d), ns::PlistFormat::Binary);
}

std::optional<Font> unarchivedFont(const std::vector<uint8_t>& data) {
    auto plist = ns::propertyListFromData(data);
    if (!plist || !plist->isDictionary()) return std::nullopt;
    const ns::Value& name = (*plist)["NSName"];
    const ns::Value& size = (*plist)["NSSize"];
    if (!name.isString() || !size.isNumber()) return std::nullopt;
    // The initialiser is positional and takes italic before bold, the reverse of the order used
    // when archiving.
    return Font{name.stringValue(), size.doubleValue(), (*plist)["NSItalic"].boolValue(),
                (*plist)["NSBold"].boolValue()};
}

}  // namespace appkit
