#pragma once
// The pasteboard (clipboard): types declared in order, each holding a string, data or a property
// list. Declaring types (or clearing) starts new contents and bumps the change count; a value can
// only be put under a declared type.
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/Value.h"
#include "platform/runtime/Runtime.h"

namespace appkit {

inline constexpr const char* PasteboardTypeString = "public.utf8-plain-text";
inline constexpr const char* PasteboardTypeTabularText = "public.utf8-tab-separated-values-text";
inline constexpr const char* PasteboardTypeHTML = "public.html";
inline constexpr const char* PasteboardTypeFileURL = "public.file-url";

class Pasteboard {
public:
    // The general pasteboard (what copy and paste use); main thread.
    static Pasteboard& general();
    // A named pasteboard (drag, find ...), made on first use.
    static Pasteboard& withName(const std::string& name);

    // New contents of these types (in this order); answers the new change count.
    long declareTypes(const std::vector<std::string>& types, objc::Object* owner);
    long clearContents();
    // Adds types to the current contents.
    long addTypes(const std::vector<std::string>& types, objc::Object* owner);
    const std::vector<std::string>& types() const { return types_; }
    long changeCount() const { return changeCount_; }
    // The first of the types that the pasteboard holds, or nothing.
    std::optional<std::string> availableTypeFromArray(const std::vector<std::string>& types) const;

    // False when the type was not declared.
    bool setString(const std::string& text, const std::string& type);
    bool setData(const ns::Data& data, const std::string& type);
    bool setPropertyList(const ns::Value& plist, const std::string& type);
    std::optional<std::string> stringForType(const std::string& type) const;
    std::optional<ns::Data> dataForType(const std::string& type) const;
    std::optional<ns::Value> propertyListForType(const std::string& type) const;

    // Tests: empty contents, change count 0.
    void resetForTesting();

private:
    bool declared(const std::string& type) const;
    std::vector<std::string> types_;
    std::map<std::string, ns::Value> values_;
    long changeCount_ = 0;
};

}  // namespace appkit
