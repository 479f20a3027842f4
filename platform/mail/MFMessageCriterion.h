#pragma once
// The host's message criterion as a runtime class ("MFMessageCriterion"): a leaf (identifier,
// qualifier, expression) or a compound of sub-criteria, as rules, searches and smart mailboxes use
// it. Every accessor is dispatched through the runtime, so a plug-in replacement reaches every
// caller. Values live in the C++ object under its own lock.
//
//   criterionIdentifier / name / qualifier / expression / criterionType / allCriteriaMustBeSatisfied
//   criteria (sub-criteria) / specialMailboxTypeCode (setSpecialMailboxTypeCode:, OS X 10.9 on)
//   setValue:forKey: / valueForKey: key-value coding; "_specialMailboxType" also sets the special
//                     mailbox code, as coding into that instance variable did before 10.9
//   uniqueId (a uuid made on first request), dateIsRelative / dateUnits, _qualifierString
//   criterionType: the stored type, else the host's type of the identifier (0 for text it does
//                     not know, such as a plain header name)
//   +criterionTypeForString: / +stringForCriterionType: (on "MFCriterion", so both classes answer)
//                     the host's identifier table ("Compound" 26, "Flag" 27, ...; unknown text 0,
//                     unknown types "")
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/SpinLock.h"
#include "platform/foundation/Value.h"
#include "platform/runtime/Runtime.h"
#include "platform/runtime/Send.h"

namespace mail {

class MFMessageCriterion;
using CriterionRef = std::shared_ptr<MFMessageCriterion>;
using CriterionList = std::vector<CriterionRef>;

// Criterion types the plug-in meets.
inline constexpr int64_t kCriterionTypeHeader = 0;
inline constexpr int64_t kCriterionTypeBody = 1;
inline constexpr int64_t kCriterionTypeAccount = 7;
inline constexpr int64_t kCriterionTypeDateReceived = 13;
inline constexpr int64_t kCriterionTypeFlag = 27;
inline constexpr int64_t kCriterionTypeIsInMailbox = 24;
inline constexpr int64_t kCriterionTypeCompound = 26;
inline constexpr int64_t kCriterionTypeSpecialMailbox = 32;
// Special mailbox codes.
inline constexpr int64_t kSpecialMailboxInbox = 1;
inline constexpr int64_t kSpecialMailboxDrafts = 2;
inline constexpr int64_t kSpecialMailboxSent = 3;
inline constexpr int64_t kSpecialMailboxTrash = 4;
inline constexpr int64_t kSpecialMailboxJunk = 5;

class MFMessageCriterion : public objc::Object {
public:
    static objc::Class cls();
    // A new, empty criterion (alloc/init).
    static CriterionRef make();
    explicit MFMessageCriterion(objc::Class cls) : Object(cls) {}

    static int64_t criterionTypeForString(const std::string& identifier) {
        return objc::send<int64_t>(cls(), "criterionTypeForString:", identifier);
    }
    static std::string stringForCriterionType(int64_t type) {
        return objc::send<std::string>(cls(), "stringForCriterionType:", type);
    }

    // The readers every rule test asks of each criterion send registered selectors.
    std::string criterionIdentifier() { return objc::send<std::string>(this, objc::selector<"criterionIdentifier">()); }
    void setCriterionIdentifier(const std::string& v) { objc::send(this, "setCriterionIdentifier:", v); }
    std::string name() { return objc::send<std::string>(this, "name"); }
    void setName(const std::string& v) { objc::send(this, "setName:", v); }
    int64_t qualifier() { return objc::send<int64_t>(this, objc::selector<"qualifier">()); }
    void setQualifier(int64_t v) { objc::send(this, "setQualifier:", v); }
    std::string expression() { return objc::send<std::string>(this, objc::selector<"expression">()); }
    void setExpression(const std::string& v) { objc::send(this, "setExpression:", v); }
    int64_t criterionType() { return objc::send<int64_t>(this, objc::selector<"criterionType">()); }
    void setCriterionType(int64_t v) { objc::send(this, "setCriterionType:", v); }
    bool allCriteriaMustBeSatisfied() { return objc::send<bool>(this, objc::selector<"allCriteriaMustBeSatisfied">()); }
    void setAllCriteriaMustBeSatisfied(bool v) { objc::send(this, "setAllCriteriaMustBeSatisfied:", v); }
    CriterionList criteria() { return objc::send<CriterionList>(this, objc::selector<"criteria">()); }
    void setCriteria(const CriterionList& v) { objc::send(this, "setCriteria:", v); }
    int64_t specialMailboxTypeCode() { return objc::send<int64_t>(this, "specialMailboxTypeCode"); }
    void setSpecialMailboxTypeCode(int64_t v) { objc::send(this, "setSpecialMailboxTypeCode:", v); }
    void setValueForKey(const ns::Value& value, const std::string& key) {
        objc::send(this, "setValue:forKey:", value, key);
    }
    ns::Value valueForKey(const std::string& key) { return objc::send<ns::Value>(this, "valueForKey:", key); }
    std::string uniqueId() { return objc::send<std::string>(this, "uniqueId"); }
    bool dateIsRelative() { return objc::send<bool>(this, "dateIsRelative"); }
    void setDateIsRelative(bool v) { objc::send(this, "setDateIsRelative:", v); }

private:
    friend struct CriterionAccess;
    mutable ns::SpinLock lock_;  // the atomic accessors: a field copied under it
    std::string identifier_, name_, expression_;
    std::string uniqueId_;
    int64_t qualifier_ = 0, type_ = 0, specialMailboxTypeCode_ = 0, dateUnits_ = 0;
    bool all_ = false, dateIsRelative_ = false;
    CriterionList criteria_;
    ns::Dictionary values_;
};

// The host's identifier table, as the class methods answer it before any plug-in replaces them.
int64_t hostCriterionTypeForString(const std::string& identifier);
std::string hostStringForCriterionType(int64_t type);

// The identifiers a plug-in's criteria add to the host's, answered from its own table when asked;
// one source at a time, an empty one removes it.
using CriterionIdentifierSource = std::function<std::vector<std::string>()>;
void setPluginCriterionIdentifiers(CriterionIdentifierSource source);
// Every identifier a criterion can name here: the host's, then the plug-in's.
std::vector<std::string> knownCriterionIdentifiers();
// Why a criterion a script hands in could never match as meant, naming what a criterion takes: a
// qualifier outside 0 to 7, an identifier that differs from a known one only in letter case, or an
// unknown one that no message header can carry (a blank, a colon, a control character; or none at
// all without a type). nullopt when every node is fine. Stored criteria are read without it.
std::optional<std::string> scriptedCriterionError(const CriterionRef& criterion);

}  // namespace mail
