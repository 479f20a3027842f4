#pragma once
// CVColorPriority: one entry of the ordered colour-priority list (setting "colorPriorities", an
// array of {"Key", "Enabled"}) that decides which of a message's tags gives it its colour: the
// first active entry, in list order, whose attribute yields a colour wins.
//
// Attributes: "PROJECT", "TICKLE_DATE", "IMPORTANCE", "MESSAGE_COLOR". The message's own colour
// ("MESSAGE_COLOR") always takes part: it reads as active whatever its "Enabled" says and the user
// may not switch it off (enabled() is false).
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/Color.h"
#include "platform/foundation/Date.h"
#include "platform/foundation/Value.h"

inline constexpr const char* kCVColorPriorityProject = "PROJECT";
inline constexpr const char* kCVColorPriorityTickleDate = "TICKLE_DATE";
inline constexpr const char* kCVColorPriorityImportance = "IMPORTANCE";
inline constexpr const char* kCVColorPriorityMessageColor = "MESSAGE_COLOR";

class CVColorPriority {
public:
    using Ptr = std::shared_ptr<CVColorPriority>;

    // The entries of the setting, in its order. While the stored array is unchanged the same entry
    // objects are answered; a changed array gives new ones.
    static std::vector<Ptr> colorPrioritiesFromDefaults();
    // key := "Key" (none when missing), active := the boolean reading of "Enabled" (false when
    // missing), forced true for "MESSAGE_COLOR".
    static Ptr colorPriorityWithDictionaryRepresentation(const ns::Value& dictionary);

    ns::Dictionary dictionaryRepresentation() const;
    bool enabled() const;
    // "COLOR_PRIORITY_" + key from the table "CorvaneStrings", looked up once.
    std::string localizedLabel();

    bool active() const { return active_; }
    void setActive(bool active) { active_ = active; }
    std::optional<std::string> key() const;
    void setKey(std::optional<std::string> key);
    std::optional<std::string> privateLocalizedLabel() const;
    void setPrivateLocalizedLabel(std::optional<std::string> label);

private:
    bool active_ = false;
    mutable std::mutex lock_;  // key and label are atomic properties
    std::optional<std::string> key_;
    std::optional<std::string> privateLocalizedLabel_;
};

// The colour the active colour priorities give tag values: the entries are visited from the last
// to the first, so the earliest active entry that applies has the last word; `start` stands when
// none applies. A white own colour counts as none.
std::optional<ns::Color> CVColorFromPriorities(const std::optional<std::string>& project,
                                               const std::optional<ns::Date>& dueDate, const ns::Value& importance,
                                               const std::optional<ns::Color>& ownColor,
                                               std::optional<ns::Color> start);
