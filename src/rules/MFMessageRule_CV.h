#pragma once
// MFMessageRule_CV — the tag actions of a host mail rule. They live in the rule's other-info
// dictionary (keys the host keeps without knowing them), so they travel with the rule through the
// rules files. A flag is the string "YES" when on and absent when off; a value set to nothing is
// removed.
//
// When the host performs a rule on a batch, the tag actions run first, per message, in slot order
// (clear-all and the inherit actions, clear keywords, clear due date, project, note, priority, set
// due date, move due date, remove keywords, add keywords). They never touch a message's record
// directly: they change its staging record (RuleActionDetails), whose tags are copied into the
// message after each rule and saved once the router has finished the batch.
//
// The functions below work on an other-info dictionary and a staged record, so the actions can be
// run and tested without a host; performCorvaneActionsOnMessages reaches host messages through
// their rule-action methods (ruleActionDetailsCreateIfNeeded:, copyTagDataFromRuleActionDetails:,
// ancestorMessageTagDictionaryForContext:).
#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/Color.h"
#include "platform/foundation/Value.h"
#include "platform/foundation/Error.h"
#include "platform/mail/MCMessage.h"
#include "platform/mail/MFLibraryDatabase.h"
#include "src/rules/RuleActionDetails.h"

namespace CVRuleActions {

// ---- Generic access (the conventions above) ----
ns::Value valueForAction(const ns::Dictionary& otherInfo, const std::string& key);
bool booleanForAction(const ns::Dictionary& otherInfo, const std::string& key);  // exactly "YES"
void setValueForAction(ns::Dictionary& otherInfo, const ns::Value& value, const std::string& key);
void setBooleanForAction(ns::Dictionary& otherInfo, bool on, const std::string& key);

// Bits 1 ("MarkUnread") and 16 ("MarkUnflagged").
int64_t flagsToRemove(const ns::Dictionary& otherInfo);
void setFlagsToRemove(ns::Dictionary& otherInfo, int64_t bits);
// Bits 1 ("CorvaneMarkPriorRead"), 2 ("CorvaneDeletePrior"), 16 ("CorvaneMarkPriorFlagged").
int64_t priorFlagsToApply(const ns::Dictionary& otherInfo);
void setPriorFlagsToApply(ns::Dictionary& otherInfo, int64_t bits);
// Bits 1 ("CorvaneMarkPriorUnread"), 16 ("CorvaneMarkPriorUnflagged").
int64_t priorFlagsToRemove(const ns::Dictionary& otherInfo);
void setPriorFlagsToRemove(ns::Dictionary& otherInfo, int64_t bits);

// ---- Other-info maintenance ----
bool hasCorvaneActions(const ns::Dictionary& otherInfo);  // some key begins with "Corvane"
// Removes the keys the rules editor's rows write (the tag actions, "MarkUnread"/"MarkUnflagged"),
// so that the editor's save replaces exactly those; the keys without a row
// ("CorvaneShouldClearDueDate", accept/reject, the prior-message keys, "CorvaneMessageColor"), the
// lower-case before-delivery keys and the host's own entries stay.
void removeCorvaneActionsFromPersistentDictionary(ns::Dictionary& otherInfo);

// ---- Checking a rule a script adds ----
// A key of this family (it begins with "Corvane", or is one of the keys in another letter case)
// that no action reads or the rule keeps, named with the keys a rule takes; nullopt when none.
std::optional<std::string> unknownActionKeyError(const ns::Dictionary& otherInfo);
// Why one of the rule's tag action values cannot be carried out (a blank keyword or project, a
// priority outside 1 to 5, an offset that is no whole number of days, a weekday or colour number
// out of range, a value of the wrong kind), naming the key and what it takes; nullopt when all can.
std::optional<std::string> actionValueError(const ns::Dictionary& otherInfo);
// "CorvaneSetDueDate" written as a date text ("2031-05-06", as a script writes it, JSON having no
// dates) becomes that date, the form the rules editor stores and the action reads.
void takeDateTexts(ns::Dictionary& otherInfo);
// Whether one of the rule's tag actions (or its unread and unflag marks) would do something: a
// switch that is on, or a value under an action key.
bool hasActionToRun(const ns::Dictionary& otherInfo);

// ---- Order ----
int actionSlot(const std::string& key);                                // 0 for a key in no slot
int compareAction(const std::string& left, const std::string& right);  // -1, 0, 1 (CVcompareAction)
bool hasActionMethod(const std::string& key);                          // one of the fifteen action keys
std::vector<std::string> sortedActionKeys(const ns::Dictionary& otherInfo);

// ---- Colour ----
// The preferred message colour the rule stores an index of; nullopt when none or out of range.
std::optional<ns::Color> ruleColor(const ns::Dictionary& otherInfo);
// Stores the index of the first preferred colour equal to the colour (removes the key otherwise).
void setRuleColor(ns::Dictionary& otherInfo, const std::optional<ns::Color>& color);

// ---- Note ----
// The comment with every "$date" placeholder replaced by today's date, cached per thread by rule
// id, comment text and day (an edited comment or a new day gives new text); nullopt without comment.
std::optional<std::string> formattedNote(const ns::Dictionary& otherInfo, const std::string& ruleId);

// ---- Running ----
// What one message brings to its actions besides its staging record.
struct MessageContext {
    RuleActionDetails* details = nullptr;                 // the staging record (required)
    std::optional<ns::Dictionary> ancestorTags;           // the prior message's tag dictionary
    std::optional<std::vector<std::string>> ownKeywords;  // the message's own record's keywords
    std::string messageDescription;                       // for log lines
};

// Runs one action key on the message; false when the key has no action.
bool performAction(const std::string& key, const ns::Dictionary& otherInfo, const std::string& ruleId,
                   const std::string& ruleName, MessageContext& message);
// Every action of the other-info dictionary, in slot order.
void performActions(const ns::Dictionary& otherInfo, const std::string& ruleId, const std::string& ruleName,
                    MessageContext& message);
// The same with the keys already in slot order (sortedActionKeys), for a rule run on many messages.
void performSortedActions(const std::vector<std::string>& sortedKeys, const ns::Dictionary& otherInfo,
                          const std::string& ruleId, const std::string& ruleName, MessageContext& message);

// The rule's tag actions on host messages, grouped by mailbox: the read/flagged marks go to each
// mailbox's store (cleared ones before set ones), then each message is staged (also without any tag action),
// its actions run, its destination noted, and its staged tags copied into its record.
struct RuleFacts {
    ns::Dictionary otherInfo;
    std::string ruleId;
    std::string name;
    int32_t priorMessageContext = 1;
    mail::MailboxRef destinationMailbox;  // when the rule moves or copies
    int64_t flagsToApply = 0;             // the host rule's own: bit 1 read, bit 16 flagged
    int64_t flagsToRemove = 0;            // "MarkUnread" (bit 1), "MarkUnflagged" (bit 16)
};
void performCorvaneActionsOnMessages(const RuleFacts& rule, const std::vector<mail::MessageRef>& messages);

// Day counts of rules: checked, clamped to ±100 years.
int64_t clampedDays(const ns::Value& value);

// ---- Before-delivery values of outbox rules ----
ns::Dictionary deliveryDictionaryForOutboxRule(const ns::Dictionary& otherInfo);
// Adds `add` into `into` (keywords appended, other values replaced; the note's location is this
// rule's own) and returns it.
ns::Dictionary& appendDeliveryDictionary(const ns::Dictionary& otherInfo, const ns::Dictionary& add,
                                         ns::Dictionary& into);

// The thread-dictionary key under which the rules editor puts itself around its own save.
inline constexpr const char* kCVRulesEditorThreadKey = "CV_MailSorterPreferences";

// The validity test of a host rule (-CVisValid:options:): while the rules editor saves on this
// thread, the rule's tag keys are removed and the editor writes them anew
// (-putCorvaneActionsIntoRule:error: with the same slot), then the rule's -handleDidChange; an
// error in the slot answers NO. Otherwise, and after that, the host's verdict, NO when the slot
// holds an error; without a slot the host's verdict stands.
bool isValid(mail::MFMessageRule* rule, std::optional<ns::Error>* error, int64_t options);

}  // namespace CVRuleActions

// Installs the rule replacements on the host's "MFMessageRule" (once; CVInstallMessageRouter calls
// it): performing a rule's actions (the 10.8, the 10.9 and the later form) runs its tag actions
// first, then the host's own actions.
// CVUninstallMessageRuleActions puts the host's methods back (tests).
void CVInstallMessageRuleActions();
void CVUninstallMessageRuleActions();

// Adds the before-delivery accessors and the two delivery-dictionary entry points to the host's
// "MFMessageRule" (MessageRule_CV_Brisko3: every method added, none replaced); the uninstall takes
// them out again.
//   keywordsToIncludeBeforeDelivery / setKeywordsToIncludeBeforeDelivery:   "corvaneKeyWords"
//   projectToSetBeforeDelivery / setProjectToSetBeforeDelivery:             "corvaneProject"
//   priorityToSetBeforeDelivery / setPriorityToSetBeforeDelivery:           "corvanePriority"
//   tickleDateToSetBeforeDelivery / setTickleDateToSetBeforeDelivery:       "corvaneDueDate"
//   noteToSetBeforeDelivery (the text) / noteLocationToSetBeforeDelivery /
//       setNoteToSetBeforeDelivery: (the whole dictionary)                  "corvaneNote"
//   corvaneDeliveryDictionaryForOutboxRule → ns::Dictionary
//   corvaneAppendDictionary:toDeliveryDictionaryForOutboxRule: (ns::Dictionary, ns::Dictionary*)
//       → the second dictionary, changed
// Values are ns::Value; a null value removes the key.
void CVInstallBeforeDeliveryRuleValues();
void CVUninstallBeforeDeliveryRuleValues();
