/*
 * Adds sorting by tag columns (project, keywords, due date, importance) to the host's message
 * lists by exchanging methods on its classes at run time. A replacement reaches the host's own
 * code by sending the CV-prefixed selector, since the two were exchanged. Tag identifier,
 * direction and a resort mark live as associated values on the list object, not on the table
 * manager. A chosen column goes from the manager's setSortColumn to the list's setSortOrder, and
 * the host then asks the replaced order and comparator methods how to sort. Thread-dictionary
 * entries and flags pass facts into nested host calls on the same thread.
 */
#include "src/messagelist/ui/CVListSorting.h"

#include <algorithm>
#include <any>
#include <cctype>
#include <cstdio>
#include <mutex>
#include <vector>
#include <utility>

#include "platform/foundation/FileReading.h"
#include "platform/foundation/FileManager.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/foundation/PropertyList.h"
#include "platform/foundation/Thread.h"
#include "platform/mail/MessageSorting.h"
#include "platform/mail/ui/MailTableView.h"
#include "platform/runtime/Send.h"
#include "src/database/CVDataLibrary.h"
#include "src/foundation/CVThreadFlags.h"
#include "src/foundation/bridging/CVBundleUtilities.h"
#include "src/foundation/bridging/CVClassLookup.h"
#include "src/foundation/bridging/CVProviderInstallation.h"
#include "src/foundation/bridging/CVSwizzle.h"
#include "src/foundation/bridging/CVVersions.h"
#include "src/foundation/settings/CVDefaults.h"
#include "src/foundation/settings/CVLogger.h"
#include "src/foundation/settings/CVPaths.h"
#include "src/foundation/settings/CVPluginBundle.h"
#include "src/messagelist/CVMessageListColumns.h"
#include "src/messagelist/CVTagSorting.h"
#include "src/tagdata/mailboxes/TickleDateManager.h"

using mail::MailboxRef;
using mail::MailboxViewingOptionsRef;
using mail::MessageList;
using mail::MessageRef;
using mail::SortOrderList;
using ObjectRef = std::shared_ptr<objc::Object>;
using OptionalText = std::optional<std::string>;

namespace {

// While this flag is set, sortColumn answers 0 and mailboxSortColumnOrder answers 0 in place of a
// tag column, so host code that is writing a mailbox's attributes is not handed a tag column
// number.
constexpr const char* kWritingSortInfo = "quenbry.CorvaneWritingSortInfoToDictionary";
// Set by setMailboxSortColumnOrder around its own call of setSortColumn:ascending:, so that a
// nested set of the mailbox column on the same thread returns at once.
constexpr const char* kSetSortColumnRecursion = "quenbry.Corvane.setSortColumnRecursionCheck";
// While this entry and the direction entry exist, each sort order initialised on the thread takes
// their values instead of its arguments. writeViewingOptions puts both in place around the host's
// writer.
constexpr const char* kSortOrderIdentifierEntry = "quenbry.CorvaneSortOrderIdentifier";
constexpr const char* kSortOrderDirectionEntry = "quenbry.CorvaneSortOrderDirection";
// Holds the tag identifier while writeStoreAttributes runs the host's writer, and is absent when
// no tag sort is on.
constexpr const char* kSortColumnEntry = "quenbry.Corvane.SortColumn";

// Associated keys: the interned selectors of the names.
const void* keyNamed(const char* name) { return objc::sel_registerName(name); }
// Associated values are found by the address of the key, so getter and setter must share one
// pointer. The static keeps it after the first lookup.
const void* identifierKey() {
    static const void* k = keyNamed("quenbry.corvaneSortIdentifier");
    return k;
}
// The value under this key is a uint64_t, 1 for ascending and 0 for descending; the getters read
// an absent value as 0.
const void* directionKey() {
    static const void* k = keyNamed("quenbry.corvaneSortDirection");
    return k;
}
// The mark is set on a list by markListsForResort when tags change, and cleared by the list's next
// setSortOrder, whichever column that call names.
const void* needResortKey() {
    static const void* k = keyNamed("quenbry.corvaneNeedResort");
    return k;
}
// Unlike the other keys, this one is used on the table manager. It holds the host sort name read
// from a stored dictionary until the manager's mailboxes have been set.
const void* initialIdentifierKey() {
    static const void* k = keyNamed("quenbry.corvaneInitialSortIdentifier");
    return k;
}

// The dictionary belongs to the calling thread, so what is put here is not seen by work the host
// hands to another thread, and needs no lock.
ns::Dictionary& threadDictionary() { return ns::Thread::current().threadDictionary(); }

// A thread-dictionary entry present for the length of one call.
class ThreadEntry {
public:
    // An earlier entry under the same key is overwritten and the destructor erases without
    // restoring it, so two of these for one key must not be nested on a thread.
    ThreadEntry(const char* key, ns::Value value) : key_(key) { threadDictionary()[key_] = std::move(value); }
    ~ThreadEntry() { threadDictionary().erase(key_); }
    // A copy would erase the entry at its own end, while the first object still counts on it.
    ThreadEntry(const ThreadEntry&) = delete;
    ThreadEntry& operator=(const ThreadEntry&) = delete;

private:
    std::string key_;
};

// A thread flag set for the length of one call.
class ThreadFlag {
public:
    // The destructor clears the flag whatever it was before, so an inner ThreadFlag of the same
    // name would end the outer one's effect early. Being a destructor, it also runs on early
    // returns and exceptions.
    explicit ThreadFlag(const char* flag) : flag_(flag) { CVThread::setCorvaneThreadFlag(flag_, true); }
    ~ThreadFlag() { CVThread::setCorvaneThreadFlag(flag_, false); }
    ThreadFlag(const ThreadFlag&) = delete;
    ThreadFlag& operator=(const ThreadFlag&) = delete;

private:
    std::string flag_;
};

// An empty stored name means that no tag sort is on: writeStoreAttributes stores "" to say so, and
// readers must treat it like a missing value.
OptionalText nonEmpty(const OptionalText& text) { return text && !text->empty() ? text : std::nullopt; }
// Missing keys and values of other types both come out as nullopt, so callers need no type check
// of their own.
OptionalText textOf(const ns::Value& v) { return v.isString() ? OptionalText(v.asString()) : std::nullopt; }

// ---- Sort state on the list objects ------------------------------------------------------------

OptionalText identifierOf(objc::Object* list) {
    // A null list reads as having no identifier, so callers may pass on a lookup that found
    // nothing.
    return list ? objc::associatedValue<std::string>(list, identifierKey()) : std::nullopt;
}

// Lines of the build made for list-sort bug 746.
constexpr int64_t kSortDebugBug = 746;
const char* directionText(bool ascending) { return ascending ? "ASC" : "DESC"; }

// Gives a class under construction the six accessors for identifier, direction and resort mark. It
// answers the same builder so that a caller can go on chaining, and it must run before
// registerClass. Only the content controller asks for the direction to be logged.
template <class Builder>
Builder& addSortStateAccessors(Builder& builder, bool logDirection = false) {
    return builder.method("corvaneSortIdentifier", [](objc::Object* self) { return identifierOf(self); })
        .method("setCorvaneSortIdentifier:",
                [](objc::Object* self, OptionalText identifier) {
                    // The string itself is stored, not the optional, because identifierOf reads it
                    // back as std::string. Without an identifier an empty std::any takes its
                    // place, which ends the tag sort.
                    if (identifier)
                        objc::objc_setAssociatedObject(self, identifierKey(), *identifier);
                    else
                        objc::objc_setAssociatedObject(self, identifierKey(), std::any());
                })
        .method("corvaneSortDirection",
                [](objc::Object* self) { return objc::associatedValue<uint64_t>(self, directionKey()).value_or(0); })
        .method("setCorvaneSortDirection:",
                [logDirection](objc::Object* self, uint64_t direction) {
                    // The identifier logged is the one stored at this moment. A caller that sets
                    // both must set the identifier first for the line to name the new column.
                    if (logDirection)
                        CVLogBug(kSortDebugBug, "Setting direction %s (current identifier: %s)",
                                 directionText(direction == 1), identifierOf(self).value_or("(null)").c_str());
                    objc::objc_setAssociatedObject(self, directionKey(), direction);
                })
        .method("corvaneColumnsNeedResort",
                [](objc::Object* self) { return objc::associatedValue<bool>(self, needResortKey()).value_or(false); })
        .method("setCorvaneColumnsNeedResort:",
                [](objc::Object* self, bool need) { objc::objc_setAssociatedObject(self, needResortKey(), need); });
}

// CV_OSVersion is compared with the second part of 10.x here, so 13 stands for 10.13. From there
// on the provider is asked for by another selector.
ObjectRef providerOf(objc::Object* controller) {
    return objc::send<ObjectRef>(controller, CV_OSVersion() >= 13 ? "mainProvider" : "provider");
}

// ---- Host sort orders and comparators ----------------------------------------------------------

objc::Class sortOrderProvider() {
    // The function-local static builds and registers the class once; later calls answer the same
    // one. Its initialiser replacement lets writeViewingOptions decide what order the host
    // creates. With the entries "CorvaneProject" and true, a call with ("subject", false) reaches
    // the host as ("CorvaneProject", true).
    static objc::Class cls =
        objc::ClassBuilder("MessageSortOrder_CV", CVSwizzle::cls())
            .method("CVinitWithSortOrderString:ascending:",
                    [](objc::Object* self, OptionalText string, bool ascending) {
                        const ns::Dictionary& d = threadDictionary();
                        // An entry that exists but is no string, as when no identifier was found,
                        // turns the order's name into nullopt. Without an entry the argument stays
                        // as it came.
                        if (auto id = d.find(kSortOrderIdentifierEntry); id != d.end()) string = textOf(id->second);
                        if (auto dir = d.find(kSortOrderDirectionEntry); dir != d.end())
                            ascending = dir->second.boolValue();
                        objc::send(self, "CVinitWithSortOrderString:ascending:", string, ascending);
                    })
            .protocol("MessageSortOrder_CV", {"-CVinitWithSortOrderString:ascending:"})
            .registerClass();
    return cls;
}

objc::Class sortInfoProvider() {
    // The comparator made here looks at the first sort order alone. If that names a tag column,
    // the later orders are not passed on; otherwise the host gets the whole list untouched.
    static objc::Class cls =
        objc::ClassBuilder("MessageSortInfo_CV", CVSwizzle::cls())
            .classMethod("CVnewComparatorWithSortOrders:",
                         [](objc::Class self, SortOrderList orders) -> mail::MessageComparator {
                             // An empty list or a null first order goes straight to the host,
                             // which keeps its own handling of those cases.
                             if (!orders.empty() && orders.front()) {
                                 const OptionalText string = orders.front()->sortOrderString();
                                 const bool ascending = orders.front()->ascending();
                                 objc::Class infoClass = CVclassFromName("MFMessageSortingInformation");
                                 // The information object exists to carry the direction: a
                                 // comparison function takes no direction argument, so it has to
                                 // find it in the context that CVTagComparatorForSort binds to it.
                                 ObjectRef info = infoClass ? objc::class_createInstance(infoClass) : nullptr;
                                 CVSetInitialSortDirection(info.get(), ascending);
                                 // Names of host columns and a missing name give no tag
                                 // comparison, so control falls through to the host's comparator
                                 // below.
                                 if (auto comparison = CVTagComparisonForSortOrder(string))
                                     return CVTagComparatorForSort(comparison, info);
                             }
                             return objc::send<mail::MessageComparator>(self, "CVnewComparatorWithSortOrders:", orders);
                         })
            .protocol("MessageSortInfo_CV", {"+CVnewComparatorWithSortOrders:"})
            .registerClass();
    return cls;
}

objc::Class contentProviderProvider() {
    // Puts the tag order in front of the host where it asks for its list of orders. With
    // identifier "CorvaneProject", direction 1 and a host list starting with "subject", the answer
    // is "CorvaneProject" ascending, then "received-date" ascending.
    static objc::Class cls =
        objc::ClassBuilder("MessageListContentProvider_CV", CVSwizzle::cls())
            .method("CVarrayOfSortOrders",
                    [](objc::Object* self) {
                        // The host is asked first because its answer serves each of the early
                        // returns below.
                        SortOrderList orders = objc::send<SortOrderList>(self, "CVarrayOfSortOrders");
                        ObjectRef delegate = objc::send<ObjectRef>(self, "delegate");
                        // The delegate may be an object without the sort state accessors; sending
                        // it the selector unchecked would fail, so the host's orders stand.
                        if (!delegate || !objc::respondsToSelector(delegate, "corvaneSortIdentifier")) return orders;
                        const OptionalText identifier = objc::send<OptionalText>(delegate, "corvaneSortIdentifier");
                        const OptionalText first =
                            orders.empty() || !orders.front() ? std::nullopt : orders.front()->sortOrderString();
                        // With no tag sort, or with the tag already first in the host's list, the
                        // host's own list is kept, including whatever orders follow the first.
                        if (!identifier || identifier == first) return orders;
                        const bool ascending = objc::send<uint64_t>(delegate, "corvaneSortDirection") == 1;
                        CVLogBug(kSortDebugBug, "%s %s", identifier->c_str(), directionText(ascending));
                        return SortOrderList{mail::MessageSortOrder::make(identifier, ascending),
                                             mail::MessageSortOrder::make(std::string("received-date"), ascending)};
                    })
            .method(
                "CV_newMessageList",
                [](objc::Object* self) { return objc::send<std::shared_ptr<MessageList>>(self, "CV_newMessageList"); })
            .protocol("MessageListContentProvider_CV", {"-CVarrayOfSortOrders", "-CV_newMessageList"})
            .protocol("MessageListContentProvider_CV_10_12", {})
            .registerClass();
    return cls;
}

// ---- Content controller (10.12 on) -------------------------------------------------------------

objc::Class contentControllerProvider() {
    // Gives the content controller the sort state, and gives row access under one set of selectors
    // whose results do not depend on the system version for the caller.
    static objc::Class cls = [] {
        objc::ClassBuilder builder("MessageListContentController_CV", CVSwizzle::cls());
        addSortStateAccessors(builder, true)
            .method("CVsetSortOrder:ascending:viewingState:",
                    [](objc::Object* self, OptionalText order, bool ascending, ns::Value state) {
                        CVLogBug(kSortDebugBug, "setSortOrder %s %s", order.value_or("(null)").c_str(),
                                 directionText(ascending));
                        // Tags may have changed while the sort order did not. Setting the same
                        // order again is then not enough, so the provider is told to resort
                        // explicitly.
                        if (objc::send<bool>(self, "corvaneColumnsNeedResort")) {
                            // Cleared as soon as read: a sort by a host column only clears it.
                            objc::send(self, "setCorvaneColumnsNeedResort:", false);
                            // Read before the host's setSortOrder runs, because afterwards it
                            // would equal the new order and the comparison below would prove
                            // nothing.
                            const OptionalText current = objc::send<OptionalText>(self, "sortOrder");
                            // Requested order, stored tag identifier and current order must all
                            // agree. If the current order is "subject" and "CorvaneProject" is
                            // asked for, the call below changes the order, so no extra resort is
                            // sent. The first test stops two missing names from counting as equal.
                            if (order && order == identifierOf(self) && order == current)
                                objc::send(providerOf(self),
                                           "resortWithSortOrder:isOrderedAscending:viewingState:", current, ascending,
                                           state);
                        }
                        objc::send(self, "CVsetSortOrder:ascending:viewingState:", order, ascending, state);
                        objc::send(self, "setCorvaneSortDirection:", uint64_t{ascending ? 1u : 0u});
                        CVLogBug(kSortDebugBug, "setSortOrder done");
                    })
            .method(
                "CVsetMailboxes:sortOrder:isSortedAscending:isInThreadedMode:includeDeleted:initialViewingState:"
                "filterPredicate:",
                [](objc::Object* self, std::vector<std::string> mailboxes, OptionalText order, bool ascending,
                   bool threaded, bool includeDeleted, ns::Value state, std::string predicate) {
                    // The comparison ignores case, so it works on a lowered copy and leaves the
                    // caller's name as it was for the host. A missing order becomes "" and cannot
                    // match.
                    std::string lowered = order.value_or("");
                    // The lambda takes unsigned char because std::tolower is undefined for
                    // negative values, which a plain char can hold for bytes above 127.
                    std::transform(lowered.begin(), lowered.end(), lowered.begin(),
                                   [](unsigned char c) { return std::tolower(c); });
                    // "Rich" or "rich" is replaced by the stored tag identifier, for example
                    // "CorvaneKeywords". When none is stored the host receives no order name at
                    // all.
                    if (order && lowered == "rich") order = identifierOf(self);
                    objc::send(self,
                               "CVsetMailboxes:sortOrder:isSortedAscending:isInThreadedMode:includeDeleted:"
                               "initialViewingState:filterPredicate:",
                               mailboxes, order, ascending, threaded, includeDeleted, state, predicate);
                })
            .method("_CV_filteredMessageAtIndex:",
                    [](objc::Object* self, int64_t row) -> ObjectRef {
                        // From 10.13 on the controller answers list items instead of messages, and
                        // by a set of rows rather than one. A single row is wrapped in a vector to
                        // ask for it.
                        if (CV_OSVersion() >= 13) {
                            auto items = objc::send<std::vector<ObjectRef>>(
                                self, "messageListItemsAtIndexes:", std::vector<int64_t>{row});
                            // A row that yields no item gives null, where front() on an empty
                            // vector would be undefined.
                            return items.empty() ? nullptr : items.front();
                        }
                        return objc::send<MessageRef>(self, "objectInOrderedObjectsAtIndex:", row);
                    })
            .method("filteredMessages",
                    [](objc::Object* self) {
                        // The answer holds list items from 10.13 on and messages before. Callers
                        // get a vector of general object references either way and must ask each
                        // object what it can do.
                        if (CV_OSVersion() >= 13) return objc::send<std::vector<ObjectRef>>(self, "messageListItems");
                        // The typed message list is copied element by element, because it is not
                        // itself a vector of general object references.
                        const MessageList ordered = objc::send<MessageList>(self, "orderedObjects");
                        return std::vector<ObjectRef>(ordered.begin(), ordered.end());
                    })
            .method("cvMessageListItemsAtIndexes:",
                    [](objc::Object* self, std::vector<int64_t> rows) {
                        // In contrast to filteredMessages this answers messages on both sides of
                        // 10.13: older systems give them directly, newer ones give items that are
                        // converted below.
                        if (CV_OSVersion() < 13) return objc::send<MessageList>(self, "orderedObjectsAtIndexes:", rows);
                        auto items = objc::send<std::vector<ObjectRef>>(self, "messageListItemsAtIndexes:", rows);
                        // The conversion is a class method of the host's item class. If that class
                        // is not found, the answer is an empty list rather than a list of
                        // unconverted items.
                        objc::Class itemClass = CVclassFromName("MessageListItem");
                        return itemClass ? objc::send<MessageList>(itemClass, "messagesFromMessageListItems:", items)
                                         : MessageList{};
                    })
            .protocol("MessageListContentController_CV_10_12_MIN",
                      {"-CVsetSortOrder:ascending:viewingState:",
                       "-CVsetMailboxes:sortOrder:isSortedAscending:isInThreadedMode:includeDeleted:"
                       "initialViewingState:filterPredicate:"});
        return builder.registerClass();
    }();
    return cls;
}

// ---- Message mall (10.10 and 10.11): the sort state and row access ------------------------------

// The host's expansion of a selection; with the unified inbox selected, also the follow-up
// mailboxes the setting "unifiedInboxTickles" names.
std::vector<ObjectRef> expandedMailboxes(objc::Class self, std::vector<ObjectRef> selected) {
    // The host's own expansion is computed first; each early return below answers it unchanged, so
    // this function can add mailboxes but does not take one away.
    auto expanded = objc::send<std::vector<ObjectRef>>(self, "CVexpandedMailboxes:", selected);
    // Both the class and its inboxMailbox selector are checked, since either may be lacking;
    // without an inbox to compare with nothing is added.
    objc::Class special = CVclassFromName("MFSpecialMailbox");
    const ObjectRef inbox = special && objc::respondsToSelector(special, "inboxMailbox")
                                ? objc::send<ObjectRef>(special, "inboxMailbox")
                                : nullptr;
    // The selection as passed in is searched, by pointer identity, and not the expansion, in which
    // the host may have replaced the unified inbox by other mailboxes.
    if (!inbox || std::find(selected.begin(), selected.end(), inbox) == selected.end()) return expanded;
    const ns::Value labels = CVDefaults::sharedDefaults().defaultForKey("unifiedInboxTickles");
    // A missing setting or one of another type counts as no labels.
    if (!labels.isArray()) return expanded;
    for (const auto& label : labels.asArray()) {
        if (!label.isString()) continue;
        // Labels that are not strings have been skipped above, and a label for which no mailbox is
        // found is skipped here. The rest are appended in the order of the setting.
        if (auto box = TickleDateManager::sharedInstance().smartMailBoxForTickleDate(label.asString()))
            expanded.push_back(box);
    }
    return expanded;
}

objc::Class mallProvider() {
    // The counterpart of the content controller for 10.10 and 10.11. It keeps the same sort state,
    // but the resorting is done by its filter object.
    static objc::Class cls = [] {
        objc::ClassBuilder builder("MessageMall_CV", CVSwizzle::cls());
        // Only the selector differs before 10.11; the answer is one message either way.
        addSortStateAccessors(builder).method("_CV_filteredMessageAtIndex:", [](objc::Object* self, int64_t row) {
            return objc::send<ObjectRef>(
                self, CV_OSVersion() < 11 ? "filteredMessageAtIndex:" : "objectInFilteredMessagesAtIndex:", row);
        });
        builder.classMethod("CVexpandedMailboxes:", &expandedMailboxes);
        builder.method("CVfilteredMessageAtIndex:", [](objc::Object* self, int64_t row) {
            return objc::send<ObjectRef>(self, "CVfilteredMessageAtIndex:", row);
        });
        builder.protocol("MessageMall_CV_10_10", {"-CVfilteredMessageAtIndex:"});
        builder.method("CVsetSortOrder:ascending:viewingState:", [](objc::Object* self, OptionalText order,
                                                                    bool ascending, ns::Value state) {
            // As in the content controller, a mark left by a tag change leads to an explicit
            // resort when the order stays the same. Here the mark is still set while that resort
            // runs.
            if (objc::send<bool>(self, "corvaneColumnsNeedResort")) {
                const OptionalText current = objc::send<OptionalText>(self, "sortOrder");
                // All three names must match, and a missing order fails at the first test. Any
                // other request changes the order and is left to the host's call below.
                if (order && order == identifierOf(self) && order == current) {
                    auto filter = objc::send<ObjectRef>(self, "filter");
                    // On 10.10 the filter takes a primary and a secondary order and no direction.
                    // From 10.11 on it takes one order and the direction.
                    if (CV_OSVersion() < 11)
                        objc::send(filter, "resortWithPrimarySortOrder:secondarySortOrder:viewingState:", current,
                                   objc::send<OptionalText>(self, "secondarySortOrder"), state);
                    else
                        objc::send(filter, "resortWithSortOrder:isOrderedAscending:viewingState:", current, ascending,
                                   state);
                }
                // Cleared even if no resort was sent, so that one tag change affects one set-sort
                // and not the later ones.
                objc::send(self, "setCorvaneColumnsNeedResort:", false);
            }
            // The direction is set before the host sorts as well, so its sort sees it.
            objc::send(self, "setCorvaneSortDirection:", uint64_t{ascending ? 1u : 0u});
            objc::send(self, "CVsetSortOrder:ascending:viewingState:", order, ascending, state);
            // Written a second time so that the requested direction stands even if code run inside
            // the host's call stored another.
            objc::send(self, "setCorvaneSortDirection:", uint64_t{ascending ? 1u : 0u});
        });
        builder.method(
            "CVsetMailboxes:sortOrder:isSortedAscending:isInThreadedMode:includeDeleted:initialViewingState:",
            [](objc::Object* self, std::vector<std::string> mailboxes, OptionalText order, bool ascending,
               bool threaded, bool includeDeleted, ns::Value state) {
                // A tag sort outlives a change of mailboxes: the stored identifier and direction
                // replace what the host passes. With "CorvaneKeywords" and 1 stored, a request for
                // "received-date" descending becomes "CorvaneKeywords" ascending.
                if (auto identifier = identifierOf(self)) {
                    order = identifier;
                    ascending = objc::send<uint64_t>(self, "corvaneSortDirection") == 1;
                }
                objc::send(self,
                           "CVsetMailboxes:sortOrder:isSortedAscending:isInThreadedMode:includeDeleted:"
                           "initialViewingState:",
                           mailboxes, order, ascending, threaded, includeDeleted, state);
            });
        builder.method("CVisSortedAscending", [](objc::Object* self) {
            // While a tag sort is on, the direction stored with it is the one that counts; the
            // host's own answer is used for host columns.
            if (nonEmpty(identifierOf(self))) return objc::send<uint64_t>(self, "corvaneSortDirection") == 1;
            return objc::send<bool>(self, "CVisSortedAscending");
        });
        builder.protocol("MessageMall_CV_10_10_MIN",
                         {"+CVexpandedMailboxes:", "-CVsetSortOrder:ascending:viewingState:",
                          "-CVsetMailboxes:sortOrder:isSortedAscending:isInThreadedMode:includeDeleted:"
                          "initialViewingState:",
                          "-CVisSortedAscending"});
        builder.protocol("MessageMall_CV_10_11_MIN", {});
        return builder.registerClass();
    }();
    return cls;
}

// ---- Mega mall (10.9 and earlier) ---------------------------------------------------------------

bool answersYes(const ObjectRef& object, const char* selector) {
    // The order of tests matters: null first, then whether the selector exists, then the call. A
    // mailbox class that lacks the question therefore counts as a no.
    return object && objc::respondsToSelector(object, selector) && objc::send<bool>(object, selector);
}

// With the Option key down, several keyword, project or follow-up mailboxes show one search that
// requires all of them; answers whether it ran.
bool searchedTagMailboxesTogether(objc::Object* self, const std::vector<MailboxRef>& selected) {
    // One mailbox alone needs no joining, and without the Option key several selected mailboxes
    // keep the host's usual handling. The caller learns of both through false.
    if (selected.size() < 2 || !CVThread::corvaneThreadFlag("MailboxSelectionOptionKeyIsDown")) return false;
    mail::CriterionList joined;
    for (const auto& mailbox : selected) {
        // A single mailbox of another kind ends the attempt for the whole selection. Nothing has
        // been sent yet, so the criteria gathered so far are simply dropped and the host takes
        // over.
        if (!answersYes(mailbox, "isKeywordMailbox") && !answersYes(mailbox, "isProjectMailbox") &&
            !answersYes(mailbox, "isTickleMailbox"))
            return false;
        // Criteria are laid flat in one list, not grouped by mailbox. This fits only because all
        // of them must hold in the end.
        for (const auto& c : mailbox->criteria()) joined.push_back(c);
    }
    auto combined = mail::MFMessageCriterion::make();
    // Compound together with the next setting turns the list into a logical and. A keyword mailbox
    // with one criterion and a project mailbox with two give three criteria, and a message must
    // satisfy all three.
    combined->setCriterionType(mail::kCriterionTypeCompound);
    combined->setAllCriteriaMustBeSatisfied(true);
    combined->setName("user criteria");
    combined->setCriteria(joined);
    // Starts the search in place of setting the mailboxes; the callers below do not call the
    // host's setter once this has returned true.
    objc::send(self, "_searchForCriterion:", combined);
    return true;
}

// Asked for anew at each use and not kept, so that sort state is read from and written to the mini
// mall that is current at that moment.
ObjectRef miniMallOf(objc::Object* megaMall) { return objc::send<ObjectRef>(megaMall, "currentMiniMall"); }

objc::Class megaMallProvider() {
    static objc::Class cls = [] {
        objc::ClassBuilder builder("MessageMegaMall_CV", CVSwizzle::cls());
        // The mega mall keeps no sort state: its mini mall does.
        builder
            .method(
                "corvaneSortIdentifier",
                [](objc::Object* self) { return objc::send<OptionalText>(miniMallOf(self), "corvaneSortIdentifier"); })
            .method("setCorvaneSortIdentifier:",
                    [](objc::Object* self, OptionalText identifier) {
                        // An identifier set here stays with the mini mall that is current now;
                        // after a switch to another one the accessors answer that one's state.
                        objc::send(miniMallOf(self), "setCorvaneSortIdentifier:", identifier);
                    })
            .method("corvaneSortDirection",
                    [](objc::Object* self) { return objc::send<uint64_t>(miniMallOf(self), "corvaneSortDirection"); })
            .method("setCorvaneSortDirection:",
                    [](objc::Object* self, uint64_t direction) {
                        objc::send(miniMallOf(self), "setCorvaneSortDirection:", direction);
                    })
            .method("corvaneColumnsNeedResort",
                    [](objc::Object* self) { return objc::send<bool>(miniMallOf(self), "corvaneColumnsNeedResort"); })
            .method("setCorvaneColumnsNeedResort:",
                    [](objc::Object* self, bool need) {
                        objc::send(miniMallOf(self), "setCorvaneColumnsNeedResort:", need);
                    })
            .method("_CV_filteredMessageAtIndex:",
                    [](objc::Object* self, int64_t row) {
                        return objc::send<ObjectRef>(miniMallOf(self), "filteredMessageAtIndex:", row);
                    })
            .method("CVsetMailboxes:",
                    [](objc::Object* self, std::vector<MailboxRef> selected) {
                        // The host's setter is called only when the joint search did not run,
                        // because it would replace the search result with the plain union of the
                        // mailboxes.
                        if (!searchedTagMailboxesTogether(self, selected))
                            objc::send(self, "CVsetMailboxes:", selected);
                    })
            .method("CVsetMailboxUids:",
                    [](objc::Object* self, std::vector<MailboxRef> selected) {
                        // The same rule for the selector used up to 10.8, where the host sets
                        // mailboxes through setMailboxUids: instead.
                        if (!searchedTagMailboxesTogether(self, selected))
                            objc::send(self, "CVsetMailboxUids:", selected);
                    })
            .method("CVcriterionForString:type:scope:",
                    [](objc::Object* self, std::string text, int64_t type, int64_t scope) {
                        // The host's criterion is answered unchanged; the method is replaced just
                        // to log what a search string was turned into.
                        auto criterion =
                            objc::send<mail::CriterionRef>(self, "CVcriterionForString:type:scope:", text, type, scope);
                        // The description is a temporary string whose c_str() stays valid until
                        // the end of this full expression, so it may be passed on directly. A null
                        // criterion is logged as "(null)". The casts make the integers match %lld
                        // on each platform.
                        CVLog(kLogSearches, "CriterionForString: %s type: %lld scope: %lld :%s", text.c_str(),
                              static_cast<long long>(type), static_cast<long long>(scope),
                              criterion ? objc::send<std::string>(criterion, "description").c_str() : "(null)");
                        return criterion;
                    })
            .classMethod("CVexpandedMailboxes:", &expandedMailboxes)
            .protocol("MessageMegaMall_CV_10_8_MAX", {"-CVsetMailboxUids:"})
            .protocol("MessageMegaMall_CV_10_9_MIN", {"-CVsetMailboxes:"})
            .protocol("MessageMegaMall_CV_10_9_MAX", {"-CVcriterionForString:type:scope:", "+CVexpandedMailboxes:"});
        return builder.registerClass();
    }();
    return cls;
}

// ---- Message filter (10.10) and singleton list (10.11) ------------------------------------------

objc::Class filterProvider() {
    // Makes the 10.10 filter sort by tags, and repairs its removal of messages, which relies on
    // the array still being sorted by the values the comparator reads.
    static objc::Class cls =
        objc::ClassBuilder("MessageFilter_CV", CVSwizzle::cls())
            .method("CV_sortFunctionForSortOrder:",
                    [](objc::Object* self, OptionalText order) {
                        // The host is asked even when a tag comparison will replace its answer, so
                        // its own handling of the order name runs either way.
                        const mail::MessageSortFunction host =
                            objc::send<mail::MessageSortFunction>(self, "CV_sortFunctionForSortOrder:", order);
                        // The host calls it with the filter as the context, which answers isSortedAscending.
                        if (auto comparison = CVTagComparisonForSortOrder(order)) return comparison;
                        return host;
                    })
            .method("CV_removeMessage:fromMallArray:sortValues:inSortedRange:usingComparator:didRemove:",
                    [](objc::Object* self, MessageRef message, std::shared_ptr<MessageList> array,
                       std::shared_ptr<mail::MessageSortDataSet> sortValues, std::pair<int64_t, int64_t> range,
                       mail::MessageComparator comparator, bool* didRemove) -> int64_t {
                        // A local flag instead of the caller's pointer, since the steps below must
                        // know the outcome even when the caller passes null.
                        bool removed = false;
                        const int64_t found = objc::send<int64_t>(
                            self, "CV_removeMessage:fromMallArray:sortValues:inSortedRange:usingComparator:didRemove:",
                            message, array, sortValues, range, comparator, &removed);
                        // If the host found the message, its index and flag are passed on and the
                        // linear search, which costs time in proportion to the list, is skipped.
                        if (!removed) {
                            // The search by the comparator misses a message whose tags changed since the
                            // array was sorted: it is looked for one by one.
                            if (sortValues)
                                for (auto& [order, values] : *sortValues)
                                    if (values && values->erase(message.get())) removed = true;
                            // Each order's sort values have been cleared of the message before
                            // this, so array and values do not drift apart.
                            if (array) {
                                auto it = std::find(array->begin(), array->end(), message);
                                if (it != array->end()) {
                                    // The index is taken before erase, which invalidates the
                                    // iterator. It is the position the message had: removing the
                                    // third element answers 2.
                                    const int64_t index = it - array->begin();
                                    array->erase(it);
                                    if (didRemove) *didRemove = true;
                                    return index;
                                }
                            }
                        }
                        // The pointer is optional for the caller, so each write through it is
                        // guarded.
                        if (didRemove) *didRemove = removed;
                        return found;
                    })
            .method("CV_getIndexesOfMessages:completionBlock:",
                    [](objc::Object* self, MessageList messages, std::function<void(std::vector<int64_t>)> block) {
                        // Passed through unchanged, with the completion block handed to the host
                        // as it came.
                        objc::send(self, "CV_getIndexesOfMessages:completionBlock:", messages, block);
                    })
            .protocol("MessageFilter_CV_10_10",
                      {"-CV_sortFunctionForSortOrder:",
                       "-CV_removeMessage:fromMallArray:sortValues:inSortedRange:usingComparator:didRemove:",
                       "-CV_getIndexesOfMessages:completionBlock:"})
            .registerClass();
    return cls;
}

objc::Class singletonProvider() {
    // On 10.11 this list makes its own comparator, and it learns the orders from its delegate. The
    // replaced arrayOfSortOrders is thus what brings the tag order here.
    static objc::Class cls =
        objc::ClassBuilder("SingletonMessageList_CV", CVSwizzle::cls())
            .method("CV_newSortComparator",
                    [](objc::Object* self) {
                        ObjectRef delegate = objc::send<ObjectRef>(self, "delegate");
                        // A missing delegate is treated like an empty list of orders and ends at
                        // the host's comparator.
                        const SortOrderList orders =
                            delegate ? objc::send<SortOrderList>(delegate, "arrayOfSortOrders") : SortOrderList{};
                        if (!orders.empty() && orders.front()) {
                            if (auto comparison = CVTagComparisonForSortOrder(orders.front()->sortOrderString())) {
                                // The list's direction reaches the comparison, which would otherwise
                                // always sort descending here.
                                objc::Class infoClass = CVclassFromName("MFMessageSortingInformation");
                                // If the class cannot be found by name, an information object is
                                // made directly, so the comparison still has something to read the
                                // direction from.
                                ObjectRef info = infoClass ? objc::class_createInstance(infoClass)
                                                           : ObjectRef(mail::MFMessageSortingInformation::make());
                                CVSetInitialSortDirection(info.get(), orders.front()->ascending());
                                return CVTagComparatorForSort(comparison, info);
                            }
                        }
                        // Reached for host columns and for an empty list of orders.
                        return objc::send<mail::MessageComparator>(self, "CV_newSortComparator");
                    })
            .method("CV_removeObjectIfPresent:fromArray:inSortedRange:usingComparator:didRemove:",
                    [](objc::Object* self, MessageRef message, std::shared_ptr<MessageList> array,
                       std::pair<int64_t, int64_t> range, mail::MessageComparator comparator, bool* didRemove) {
                        return objc::send<int64_t>(
                            self,
                            "CV_removeObjectIfPresent:fromArray:inSortedRange:usingComparator:didRemove:", message,
                            array, range, comparator, didRemove);
                    })
            .protocol("SingletonMessageList_CV_10_11",
                      {"-CV_newSortComparator",
                       "-CV_removeObjectIfPresent:fromArray:inSortedRange:usingComparator:didRemove:"})
            .registerClass();
    return cls;
}

// ---- Sort bar (10.9 and earlier) ----------------------------------------------------------------

void addTagSortItems(const std::shared_ptr<appkit::Menu>& menu) {
    // A menu that already has the project item is left alone, because the same menu may be set
    // more than once and the items would otherwise pile up.
    if (!menu || menu->itemWithTag(kCVColumnProject)) return;
    // Stays -1 when the menu has no separator, which the test after the loop catches together with
    // a separator in first place.
    int64_t separator = -1;
    for (size_t i = 0; i < menu->numberOfItems(); ++i)
        if (menu->itemAtIndex(i)->isSeparatorItem()) {
            separator = static_cast<int64_t>(i);
            break;
        }
    // The tag items belong after a group of host items. Without a separator, or with one at index
    // 0, there is no such group and the menu stays as it is.
    if (separator <= 0) return;
    const std::pair<int64_t, const char*> items[] = {{kCVColumnImportance, "Priority"},
                                                     {kCVColumnTickleDate, "Due Date"},
                                                     {kCVColumnProject, "Project"},
                                                     {kCVColumnKeywords, "singularKeyword"}};
    // Inserting at one fixed index pushes earlier insertions down, so the items appear in reverse
    // of this table. With the separator at 5, the keyword item ends at 5, project at 6, due date
    // at 7, priority at 8.
    for (const auto& [tag, key] : items) {
        auto item = appkit::MenuItem::make(CVPluginLocalizedString(key, "CorvaneStrings"), "sortByTagOfSender:", "");
        // The tag carries the column number; it is also what the check at the top looks for to see
        // that the items are present.
        item->setTag(tag);
        menu->insertItem(item, static_cast<size_t>(separator));
    }
    // The new separator divides host items from tag items. In the example it takes index 5, the
    // tag items move to 6 through 9 and the old separator is at 10.
    menu->insertItem(appkit::MenuItem::separatorItem(), static_cast<size_t>(separator));
}

objc::Class sortBarProvider() {
    static objc::Class cls = objc::ClassBuilder("_SortBarButton_CV", CVSwizzle::cls())
                                 .method("CVsetPopUpMenu:",
                                         [](objc::Object* self, std::shared_ptr<appkit::Menu> menu) {
                                             // The items are added before the host receives the
                                             // menu, so whatever the host derives from it while
                                             // setting it already includes them.
                                             addTagSortItems(menu);
                                             objc::send(self, "CVsetPopUpMenu:", menu);
                                         })
                                 .protocol("_SortBarButton_CV_10_9_MAX", {"-CVsetPopUpMenu:"})
                                 .registerClass();
    return cls;
}

// ---- Sorting values ----------------------------------------------------------------------------

// The four runtime subclasses of the host's sorting value, each holding one tag value.
struct SortingValueKind {
    // Name under which the subclass is registered with the runtime; sortingValueSubclass looks it
    // up first to see whether it exists already.
    const char* className;
    // Name of the helper class that carries the accessor methods until they are put into the
    // subclass.
    const char* providerName;
    const char* accessor;
    const char* setter;
    // Registered as a selector to get a stable address for the associated value. Each kind needs a
    // name of its own.
    const char* key;
    // Selector sent to a message to get the tag. tagValueOf also picks the return type by this
    // name, so a new getter needs a look there.
    const char* messageGetter;
    // The names of sort orders served by this kind: a number as text and the column's name, such
    // as "25" and "CorvaneProject" for the project.
    std::vector<std::string> orders;
};

const std::vector<SortingValueKind>& sortingValueKinds() {
    // No order name occurs in two kinds, so the sequence of the entries does not matter to the
    // search in addSortData.
    static const std::vector<SortingValueKind> kinds{{"_MFMessageSortingValueProject",
                                                      "_MFMessageSortingValueProject_CV",
                                                      "project",
                                                      "setProject:",
                                                      "quenbry.corvane.projectSortKey",
                                                      "corvaneProject",
                                                      {"25", "CorvaneProject"}},
                                                     {"_MFMessageSortingValueImportance",
                                                      "_MFMessageSortingValueImportance_CV",
                                                      "importance",
                                                      "setImportance:",
                                                      "quenbry.corvane.importanceSortKey",
                                                      "corvaneImportance",
                                                      {"23", "CorvaneImportance"}},
                                                     {"_MFMessageSortingValueKeywords",
                                                      "_MFMessageSortingValueKeywords_CV",
                                                      "keywords",
                                                      "setKeywords:",
                                                      "quenbry.corvane.keywordsSortKey",
                                                      "corvaneKeywords",
                                                      {"21", "CorvaneKeywords"}},
                                                     {"_MFMessageSortingValueTickleDate",
                                                      "_MFMessageSortingValueTickleDate_CV",
                                                      "tickleDate",
                                                      "setTickleDate:",
                                                      "quenbry.corvane.tickleDateSortKey",
                                                      "earliestDueDate",
                                                      {"22", "CorvaneTickleDate"}}};
    return kinds;
}

// Text for logs and descriptions: the array {"work", "home"} becomes "work,home", a null value
// "(null)", and a string stays as it is.
std::string describedValue(const ns::Value& v) {
    if (v.isArray()) {
        std::string joined;
        for (const auto& item : v.asArray()) joined += (joined.empty() ? "" : ",") + item.stringValue();
        return joined;
    }
    if (v.isNull()) return "(null)";
    return v.isString() ? v.asString() : v.description();
}

// A message's tag value for a kind, as its tag getter answers it.
ns::Value tagValueOf(const MessageRef& message, const SortingValueKind& kind) {
    // A null message or one without the getter gives a null value, so such a message still takes
    // part in the sort, as one without a tag.
    if (!message || !objc::respondsToSelector(message, kind.messageGetter)) return {};
    const std::string getter = kind.messageGetter;
    // The getters answer different C++ types, and send must be told the right one. Each branch
    // asks for the type of its getter and wraps the result in a general value.
    if (getter == "corvaneKeywords") {
        // A message without keywords gives an empty array here, not a null value.
        ns::Array out;
        for (const auto& k : objc::send<std::vector<std::string>>(message, getter)) out.emplace_back(k);
        return ns::Value(out);
    }
    if (getter == "corvaneProject") {
        // An optional without content becomes a null value, which is how the due date below
        // reports a missing date too.
        auto p = objc::send<std::optional<std::string>>(message, getter);
        return p ? ns::Value(*p) : ns::Value();
    }
    if (getter == "earliestDueDate") {
        auto d = objc::send<std::optional<ns::Date>>(message, getter);
        return d ? ns::Value(*d) : ns::Value();
    }
    // What remains is the importance, whose getter already answers a general value.
    return objc::send<ns::Value>(message, getter);
}

objc::Class sortingValueSubclass(const SortingValueKind& kind) {
    // A class name can be registered with the runtime only once, so a subclass made by an earlier
    // call is answered instead of being built again.
    if (objc::Class existing = objc::objc_getClass(kind.className)) return existing;
    // The pointer is captured by value in the methods below, and they outlive this call. It stays
    // valid because registered selectors are not freed.
    const void* key = objc::sel_registerName(kind.key);
    // Accessor and setter keep the value as an associated object, so the subclass needs no storage
    // of its own added to the host's class.
    objc::Class provider =
        objc::ClassBuilder(kind.providerName, "NSObject")
            .method(
                kind.accessor,
                [key](objc::Object* self) { return objc::associatedValue<ns::Value>(self, key).value_or(ns::Value()); })
            .method(kind.setter,
                    [key](objc::Object* self, ns::Value v) { objc::objc_setAssociatedObject(self, key, v); })
            .method("description",
                    [key](objc::Object* self) {
                        // Large enough for a 64-bit address: "0x", sixteen hex digits and the
                        // final zero make 19 characters.
                        char address[32];
                        std::snprintf(address, sizeof address, "%p", static_cast<const void*>(self));
                        // The class is taken from the object itself, so the text names the actual
                        // subclass, and the tag value follows the address.
                        return "<" + std::string(objc::class_getName(objc::object_getClass(self))) + ": " + address +
                               "> " + describedValue(objc::associatedValue<ns::Value>(self, key).value_or(ns::Value()));
                    })
            .registerClass();
    return CVBundleUtilities::subclass(CVclassFromName("MFMessageSortingValue"), kind.className, provider);
}

objc::Class sortingValueProvider() {
    // Works where the host collects the values it sorts by. The first two replacements fill in
    // missing order names; the third puts tag values in place of the host's for a tag order.
    static objc::Class cls =
        objc::ClassBuilder("MFMessageSortingValue_CV", CVSwizzle::cls())
            .classMethod("CVcopySortDataForMessages:sortOrders:includeDataForAutomaticSecondarySort:withDelegate:",
                         [](objc::Class self, MessageList messages, std::vector<OptionalText> orders, bool secondary,
                            ObjectRef delegate) {
                             // A missing name would reach code that expects a string, such as the
                             // order argument of addSortData below. The vector is this call's own
                             // copy, so {none, "size"} becomes {"subject", "size"} without
                             // changing the caller's.
                             for (auto& order : orders)
                                 if (!order) order = "subject";
                             return objc::send<mail::MessageSortDataSet>(
                                 self,
                                 "CVcopySortDataForMessages:sortOrders:includeDataForAutomaticSecondarySort:"
                                 "withDelegate:",
                                 messages, orders, secondary, delegate);
                         })
            .classMethod("CV_automaticSecondarySortForPrimarySort:",
                         [](objc::Class self, OptionalText primary) {
                             // The same default as above, so that primary order and automatic
                             // secondary order are worked out from the same name.
                             return objc::send<std::string>(self, "CV_automaticSecondarySortForPrimarySort:",
                                                            primary ? primary : OptionalText("subject"));
                         })
            .classMethod("CVaddSortData:forMessages:sortOrder:withDelegate:",
                         [](objc::Class self, mail::MessageSortData data, MessageList messages, std::string order,
                            ObjectRef delegate) {
                             // The host goes first. The tag values are then written under the same
                             // message keys and replace whatever it stored for them; the other way
                             // round the host could overwrite the tags.
                             objc::send(self, "CVaddSortData:forMessages:sortOrder:withDelegate:", data, messages,
                                        order, delegate);
                             // Without a map there is nothing to fill, and the loop below would
                             // write through null.
                             if (!data) return;
                             for (const auto& kind : sortingValueKinds()) {
                                 // Each kind is tried until one serves the order. An order of the
                                 // host matches none, and the host's data stays as it is.
                                 if (std::find(kind.orders.begin(), kind.orders.end(), order) == kind.orders.end())
                                     continue;
                                 objc::Class subclass = sortingValueSubclass(kind);
                                 // If the subclass cannot be made, the host's values are kept for
                                 // the whole list rather than for a part of it.
                                 if (!subclass) return;
                                 for (const auto& m : messages) {
                                     if (!m) continue;
                                     // Every message gets its own value object, even if its tag is
                                     // null, so the list holds one class of sorting value
                                     // throughout. The map is keyed by the raw message pointer.
                                     auto value = objc::class_createInstance(subclass);
                                     objc::send(value, kind.setter, tagValueOf(m, kind));
                                     (*data)[m.get()] = value;
                                 }
                                 return;
                             }
                         })
            // Every sorting value answers the tag accessors; the host's own with nothing.
            .method("project", [](objc::Object*) { return ns::Value(); })
            .method("tickleDate", [](objc::Object*) { return ns::Value(); })
            .method("importance", [](objc::Object*) { return ns::Value(); })
            .method("keyword", [](objc::Object*) { return ns::Value(); })
            .protocol(
                "MFMessageSortingValue_CV",
                {"+CVcopySortDataForMessages:sortOrders:includeDataForAutomaticSecondarySort:withDelegate:",
                 "+CV_automaticSecondarySortForPrimarySort:", "+CVaddSortData:forMessages:sortOrder:withDelegate:"})
            .registerClass();
    return cls;
}

// Held for the whole of installing and uninstalling; it guards the list of installations and the
// observer tokens. Where both locks are needed, this one is taken before gManagersLock.
std::mutex gListSortingLock;
// In order of installation, so that uninstalling can go backwards. A non-empty list also means
// that the hooks are in place.
std::vector<CVProviderInstallation> gListSortingInstalled;

// ---- Tag changes mark the lists for resorting ---------------------------------------------------

std::mutex gManagersLock;
// Guarded by gManagersLock. The references are weak so that being listed here does not keep a
// closed list's manager alive.
std::vector<std::weak_ptr<objc::Object>> gManagers;
// Guarded by gListSortingLock, not by the managers' lock above.
std::vector<ns::ObserverToken> gListSortingObservers;

void watchForTagChanges(objc::Object* manager) {
    std::lock_guard guard(gManagersLock);
    // Expired entries are dropped at each registration, which keeps the vector from growing as
    // lists are opened and closed.
    std::erase_if(gManagers, [](const std::weak_ptr<objc::Object>& m) { return m.expired(); });
    // This runs each time a manager's mailboxes are set, so a manager already listed must not be
    // added again.
    for (const auto& m : gManagers)
        if (m.lock().get() == manager) return;
    // weak_from_this gives a usable reference only if a shared_ptr owns the manager. Otherwise the
    // entry counts as expired and is skipped by readers.
    gManagers.push_back(manager->weak_from_this());
}

}  // namespace

// Answers strong references, so the managers stay alive while the caller works through them. The
// lock is released on return, and a caller may send messages that lead back to watchForTagChanges
// without blocking on it.
std::vector<std::shared_ptr<objc::Object>> CVWatchedTableManagers() {
    std::vector<std::shared_ptr<objc::Object>> managers;
    std::lock_guard guard(gManagersLock);
    for (const auto& m : gManagers)
        if (auto manager = m.lock()) managers.push_back(manager);
    return managers;
}

namespace {

// Tags changed or were loaded: every shown list sorts by them again at its next set-sort.
void markListsForResort(const ns::Notification&) {
    // Nothing is sorted here. The mark is only read at the list's next setSortOrder, so several
    // tag changes in a row cost one resort.
    for (const auto& manager : CVWatchedTableManagers()) {
        auto list = objc::send<ObjectRef>(manager, "cvMessageListController");
        // Lists differ by system version, and one without the sort state accessors is passed over.
        if (list && objc::respondsToSelector(list, "setCorvaneColumnsNeedResort:"))
            objc::send(list, "setCorvaneColumnsNeedResort:", true);
    }
}

// ---- Table manager -----------------------------------------------------------------------------

ObjectRef listSortingListOf(objc::Object* manager) { return objc::send<ObjectRef>(manager, "cvMessageListController"); }

// The tag identifier that counts for a manager is its list's. No list, a list without the accessor
// and an empty name all mean that no tag sort is on.
OptionalText managerIdentifier(objc::Object* manager) {
    auto list = listSortingListOf(manager);
    return list && objc::respondsToSelector(list, "corvaneSortIdentifier")
               ? nonEmpty(objc::send<OptionalText>(list, "corvaneSortIdentifier"))
               : std::nullopt;
}

// Answers 0, the value for descending, when there is no list to ask; callers compare with 1 to get
// the direction.
uint64_t managerDirection(objc::Object* manager) {
    auto list = listSortingListOf(manager);
    return list && objc::respondsToSelector(list, "corvaneSortDirection")
               ? objc::send<uint64_t>(list, "corvaneSortDirection")
               : 0;
}

// Without a list that takes it the identifier is dropped silently. A manager that has no list yet
// therefore cannot remember a tag sort through this call.
void setManagerIdentifier(objc::Object* manager, OptionalText identifier) {
    if (auto list = listSortingListOf(manager); list && objc::respondsToSelector(list, "setCorvaneSortIdentifier:"))
        objc::send(list, "setCorvaneSortIdentifier:", identifier);
}

void setManagerDirection(objc::Object* manager, uint64_t direction) {
    if (auto list = listSortingListOf(manager); list && objc::respondsToSelector(list, "setCorvaneSortDirection:"))
        objc::send(list, "setCorvaneSortDirection:", direction);
}

// Kept on the manager itself, so it can be set while reading stored attributes whether or not a
// list is there.
OptionalText initialIdentifier(objc::Object* manager) {
    return objc::associatedValue<std::string>(manager, initialIdentifierKey());
}

// As with the list's identifier, the plain string is stored, and an empty std::any stands for no
// name.
void setInitialIdentifier(objc::Object* manager, OptionalText identifier) {
    if (identifier)
        objc::objc_setAssociatedObject(manager, initialIdentifierKey(), *identifier);
    else
        objc::objc_setAssociatedObject(manager, initialIdentifierKey(), std::any());
}

// A stored host sort name the host does not know reads as date received rather than read status.
int64_t hostColumnOfStoredName(const std::string& name) {
    if (auto column = CVnativeColumnNumberFromName(name)) return *column;
    CVLogAlways("Stored sort \"%s\" names no column; the list is sorted by date received", name.c_str());
    // 3 is the host's number for the date received column.
    return 3;
}

int64_t sortColumn(objc::Object* self) {
    // The writing flag overrules everything else, so this test has to come first.
    if (CVThread::corvaneThreadFlag(kWritingSortInfo)) return 0;
    // A stored host name that was just read wins over a tag identifier until afterSetMailboxes
    // removes it.
    if (auto initial = initialIdentifier(self)) return hostColumnOfStoredName(*initial);
    if (auto identifier = managerIdentifier(self)) return CVColumnNumberFromName(identifier);
    // Before 10.10 the host has no separate mailbox column, so its plain sort column is asked.
    // From 10.10 on the CV selector goes past mailboxSortColumnOrder below and gets the host's own
    // number.
    return CV_OSVersion() < 10 ? objc::send<int64_t>(self, "CVsortColumn")
                               : objc::send<int64_t>(self, "CVmailboxSortColumnOrder");
}

void setSortColumn(objc::Object* self, int64_t column, bool ascending) {
    // A name comes back for tag columns and none for host columns; the branches below depend on
    // that distinction.
    const OptionalText name = CVColumnNameFromNumber(column);
    if (CV_OSVersion() < 10) {
        // Host columns stay the host's to sort by; tag columns have no sort machinery here.
        if (!name) objc::send(self, "CVsetSortColumn:ascending:", column, ascending);
        return;
    }
    if (name) {
        // Stored before the list is told to sort: its setSortOrder compares the requested order
        // with this identifier, and the replaced arrayOfSortOrders reads it while the host sorts.
        setManagerIdentifier(self, name);
        objc::send(self, "_resetNextMessageTracking");
        auto delegate = objc::send<ObjectRef>(self, "delegate");
        if (delegate) {
            // Before 10.12 the delegate answers the window itself; from then on the way leads
            // through its view.
            ObjectRef window = CV_OSVersion() < 12
                                   ? objc::send<ObjectRef>(delegate, "window")
                                   : objc::send<ObjectRef>(objc::send<ObjectRef>(delegate, "view"), "window");
            // Tells AppKit that the window's saved state is out of date, so that the new sort is
            // included the next time it is encoded.
            if (window && objc::respondsToSelector(window, "invalidateRestorableState"))
                objc::send(window, "invalidateRestorableState");
        }
        // These settings, like the viewing state gathered below, come before the list's
        // setSortOrder, because the sort may already act on them.
        objc::send(self, "setAwaitingInitialScrollPosition:", true);
        objc::send(self, "setAwaitingInitialSelection:", true);
        objc::send(self, "setScrollFoundSelectionIntoView:", false);
        ns::Value state;
        // From 10.11 on a method computes the viewing state. Earlier systems are asked for it by
        // key, and if even that is not answered the state stays null.
        if (CV_OSVersion() >= 11)
            state = objc::send<ns::Value>(self, "_mailboxViewingStatePreferringSelection:", true);
        else if (objc::respondsToSelector(self, "valueForKey:"))
            state = objc::send<ns::Value>(self, "valueForKey:", std::string("_mailboxViewingState"));
        auto list = listSortingListOf(self);
        // Sent without the CV prefix, so it goes through the replacement, which also handles a
        // pending resort mark.
        if (list && objc::respondsToSelector(list, "setSortOrder:ascending:viewingState:"))
            objc::send(list, "setSortOrder:ascending:viewingState:", name, ascending, state);
        // Set here as well, because a list that does not answer
        // setSortOrder:ascending:viewingState: would otherwise keep the earlier direction.
        setManagerDirection(self, ascending ? 1 : 0);
        return;
    }
    // From here on the column is a host column and a tag sort, if there was one, is being left.
    // The host's own number is the starting point for making it sort again.
    int64_t previous = objc::send<int64_t>(self, "CVmailboxSortColumnOrder");
    // A number above 20, or 10, is not used as the detour column; 3 takes its place, or 0 if 3 is
    // the target itself. Leaving 25 for 3 ascending gives the calls (0, descending), (0,
    // ascending), (3, ascending).
    if (previous > 20 || previous == 10) previous = column == 3 ? 0 : 3;
    // The tag sort ends first: the host's list may sort during the calls below, and would still
    // be handed the tag order.
    setManagerIdentifier(self, std::nullopt);
    // Three calls make the host sort again even when its column does not change.
    objc::send(self, "CVsetSortColumn:ascending:", previous, !ascending);
    objc::send(self, "CVsetSortColumn:ascending:", previous, ascending);
    objc::send(self, "CVsetSortColumn:ascending:", column, ascending);
    // Uses the CV selector to store the number directly, without the detour through
    // setMailboxSortColumnOrder.
    objc::send(self, "CVsetMailboxSortColumnOrder:", column);
}

int64_t mailboxSortColumnOrder(objc::Object* self) {
    // While writeViewingOptions holds its entries, the host gets the plain column number 2 and
    // makes an ordinary sort order from it, into which the replaced initialiser then puts the tag
    // name.
    if (CV_OSVersion() >= 12 && threadDictionary().count(kSortOrderIdentifierEntry)) return 2;
    const int64_t host = objc::send<int64_t>(self, "CVmailboxSortColumnOrder");
    // Only a tag number is hidden while attributes are being written; a host column is answered as
    // it is.
    if (CVThread::corvaneThreadFlag(kWritingSortInfo)) return CVIsTagColumn(host) ? 0 : host;
    // The tag sort covers up the host's number, so callers that compare with kCVFirstTagColumn can
    // tell which kind is on.
    if (auto identifier = managerIdentifier(self)) return CVColumnNumberFromName(identifier);
    return host;
}

void setMailboxSortColumnOrder(objc::Object* self, int64_t column) {
    // The call comes from inside the setSortColumn:ascending: sent below, so the outer call
    // finishes the work and this one has nothing to do.
    if (CVThread::corvaneThreadFlag(kSetSortColumnRecursion)) return;
    auto identifier = managerIdentifier(self);
    // Without a tag sort the host's setter gets the column as asked.
    if (!identifier) return objc::send(self, "CVsetMailboxSortColumnOrder:", column);
    ThreadFlag guard(kSetSortColumnRecursion);
    // While a tag sort is on, the column passed in is ignored. If the host asks for 3 and the
    // identifier is "CorvaneProject", the project column is set again; leaving the tag sort takes
    // setSortColumn with a host column.
    const int64_t tagColumn = CVColumnNumberFromName(identifier);
    objc::send(self, "setSortColumn:ascending:", tagColumn, managerDirection(self) == 1);
    objc::send(self, "CVsetMailboxSortColumnOrder:", tagColumn);
}

void afterSetMailboxes(objc::Object* self) {
    // Setting mailboxes is what makes a manager known to the tag notifications; a manager that has
    // shown none is not marked for resorting.
    watchForTagChanges(self);
    // The stored name has served its purpose once the mailboxes are set. Left in place, it would
    // keep winning over the tag identifier in sortColumn.
    setInitialIdentifier(self, std::nullopt);
    // The host may have sorted by its own column while setting the mailboxes, so the tag sort is
    // applied once more with the direction now in force.
    if (auto identifier = managerIdentifier(self)) {
        objc::send(self, "setSortColumn:ascending:", CVColumnNumberFromName(identifier),
                   objc::send<bool>(self, "isSortedAscending"));
        // Comes after the sort column is set, since the header is drawn from it.
        objc::send(self, "_updateTableHeaderToMatchCurrentSort");
    }
}

void writeStoreAttributes(objc::Object* self, MailboxRef mailbox) {
    // Read once, so the entry for the host's writer and the values stored in the mailbox below
    // agree.
    const OptionalText identifier = managerIdentifier(self);
    {
        // The flag is limited to this block, so the mailbox's own entries are written after the
        // host's writer has finished and column numbers read normally again.
        ThreadFlag writing(kWritingSortInfo);
        // The optional lets the entry depend on a condition and still end with the block. It is
        // destroyed before the flag, in reverse order of declaration.
        std::optional<ThreadEntry> column;
        if (identifier) column.emplace(kSortColumnEntry, ns::Value(*identifier));
        objc::send(self, "CVwriteStoreSpecificAttributesToMailbox:", mailbox);
    }
    // The host's writer runs even for a null mailbox; only the entries below need one.
    if (!mailbox) return;
    if (identifier) {
        mailbox->setUserInfoObject(ns::Value(*identifier), "CorvaneSortOrder");
        mailbox->setUserInfoObject(ns::Value(static_cast<int64_t>(managerDirection(self))), "CorvaneSortDirection");
    } else {
        // An empty name is stored on purpose. It overwrites a tag left by an earlier write, and
        // readStoreAttributes takes it for no tag sort.
        mailbox->setUserInfoObject(ns::Value(""), "CorvaneSortOrder");
    }
}

void readStoreAttributes(objc::Object* self, MailboxRef mailbox) {
    // The host reads first and may set its own column while doing so; a stored tag sort is then
    // laid over it. The other way round the host would undo the tag.
    objc::send(self, "CVreadStoreSpecificAttributesFromMailbox:", mailbox);
    const OptionalText stored =
        mailbox ? nonEmpty(textOf(mailbox->userInfoObjectForKey("CorvaneSortOrder"))) : std::nullopt;
    // The name must belong to a tag column. A host name or an unknown one under this key is
    // treated like a missing entry and ends the tag sort.
    if (stored && CVIsTagColumn(CVColumnNumberFromName(stored))) {
        // Stored as 1 for ascending; a value that reads as any other number gives descending.
        const bool ascending = mailbox->userInfoObjectForKey("CorvaneSortDirection").integerValue() == 1;
        objc::send(self, "setSortColumn:ascending:", CVColumnNumberFromName(stored), ascending);
        // Repeated after setSortColumn because that function leaves without storing the identifier
        // of a tag column on systems before 10.10.
        setManagerIdentifier(self, stored);
    } else {
        setManagerIdentifier(self, std::nullopt);
    }
}

bool isSmartMailbox(const MailboxRef& mailbox) {
    return mailbox && objc::respondsToSelector(mailbox, "cvIsSpotlightMailbox") &&
           objc::send<bool>(mailbox, "cvIsSpotlightMailbox");
}

void readViewingOptions(objc::Object* self, MailboxViewingOptionsRef options) {
    // Null options hold nothing to inspect or change, so the host decides what they mean.
    if (!options) return objc::send(self, "CVreadAttributesFromViewingOptions:", options);
    mail::MessageSortOrderRef primary = objc::send<mail::MessageSortOrderRef>(options, "primarySortOrder");
    OptionalText name = primary ? primary->sortOrderString() : std::nullopt;
    // Options without a primary order count as ascending.
    bool ascending = primary ? primary->ascending() : true;
    MailboxRef mailbox = objc::send<MailboxRef>(options, "mailbox");
    // For smart mailboxes the sort written by writeViewingOptions to a file of its own takes
    // precedence over what the options hold.
    if (isSmartMailbox(mailbox)) {
        auto path = CVSmartMailboxViewingAttributesFile(mailbox->uuid());
        if (auto stored = path ? CVReadStoredSortFile(*path) : std::nullopt) {
            // A file may lack a name, in which case the options' name is kept; the direction is
            // taken from the file in either case.
            if (stored->sortOrder) name = stored->sortOrder;
            ascending = stored->ascending;
            primary = mail::MessageSortOrder::make(name, ascending);
        }
    }
    // Numbers below kCVFirstTagColumn are host columns or names that are not known. Both go to the
    // host's reader, but only after the name has been checked.
    const int64_t number = CVColumnNumberFromName(name);
    if (number < kCVFirstTagColumn) {
        // A tag sort left from the mailbox shown before must end before the host reads, or
        // sortColumn would go on answering it.
        setManagerIdentifier(self, std::nullopt);
        // A name that is neither a tag column nor a host column reads as date received.
        if (name && !CVnativeColumnNumberFromName(*name)) {
            // Called for its log line alone; the number it answers is not needed, since the
            // replacement order is made by name.
            hostColumnOfStoredName(*name);
            primary = mail::MessageSortOrder::make(std::string("received-date"), ascending);
        }
        // Written back so that the host's reader sees the order from the file or the fallback
        // instead of the original one.
        if (primary) objc::send(options, "setPrimarySortOrder:", primary);
        return objc::send(self, "CVreadAttributesFromViewingOptions:", options);
    }
    // For a tag the host's reader is not called, so direction, threading and viewing state are
    // taken from the options one by one below. A property that must survive reopening a mailbox
    // sorted by tag has to be added here too.
    objc::send(options, "setPrimarySortOrder:", mail::MessageSortOrder::make(name, ascending));
    setManagerIdentifier(self, name);
    setManagerDirection(self, ascending ? 1 : 0);
    objc::send(self, "setSortColumnOrder:", int64_t{20});
    objc::send(self, "setSortColumnOrderAscending:", ascending);
    objc::send(self, "setMailboxSortColumnOrderAscending:", ascending);
    objc::send(self, "setIsInThreadedMode:", objc::send<bool>(options, "organizeByConversation"));
    objc::send(self, "setInitialMailboxViewingState:", objc::send<ns::Value>(options, "mailboxViewingState"));
    objc::send(self, "_updateTableHeaderToMatchCurrentSort");
}

// Up to 10.11 the stored sort of a mailbox is its attributes dictionary.
void readAttributesDictionary(objc::Object* self, ns::Dictionary attributes) {
    // Attributes without a "SortOrder" string leave an earlier initial name in place;
    // afterSetMailboxes is what removes it.
    if (auto order = textOf(attributes["SortOrder"])) setInitialIdentifier(self, order);
    const OptionalText stored = nonEmpty(textOf(attributes["CorvaneSortOrder"]));
    // Set before the host reads the dictionary, and cleared by nullopt if none is stored, so the
    // previous mailbox's tag sort is not in force while the host reads.
    setManagerIdentifier(self, stored);
    objc::send(self, "CVreadStoreSpecificAttributesFromDictionary:", attributes);
    // Applied after the host's reader, which sets its own column from the same dictionary.
    if (stored)
        objc::send(self, "setSortColumn:ascending:", CVColumnNumberFromName(stored),
                   attributes["CorvaneSortDirection"].integerValue() == 1);
}

void writeAttributesDictionary(objc::Object* self, ns::Dictionary* attributes) {
    if (!attributes) return;
    const OptionalText identifier = managerIdentifier(self);
    const uint64_t direction = managerDirection(self);
    // The direction is stored twice: as 1 for ascending under the plugin's key, and inverted under
    // the host's key. Direction 1 therefore gives "SortedDescending" 0.
    if (identifier) {
        (*attributes)["CorvaneSortOrder"] = ns::Value(*identifier);
        (*attributes)["CorvaneSortDirection"] = ns::Value(static_cast<int64_t>(direction));
        (*attributes)["SortedDescending"] = ns::Value(int64_t{direction == 1 ? 0 : 1});
    } else {
        // The dictionary may come with a tag from an earlier write, which would bring the tag sort
        // back at the next read.
        attributes->erase("CorvaneSortOrder");
    }
    // From here to the end of the function, host code that asks for the sort column is not given a
    // tag number.
    ThreadFlag writing(kWritingSortInfo);
    if (CV_OSVersion() >= 10) return objc::send(self, "CVwriteAttributesToDictionary:", attributes);
    // Before 10.10 the dictionary is written here, the host's writer not called.
    (*attributes)["ShowDeletedMessages"] = ns::Value(objc::send<bool>(self, "includeDeleted"));
    // The open conversations and the selection, so the mailbox shows again as it was left.
    for (const auto& [key, selector] :
         {std::pair{"//OpenThreadIDs//", "openThreadIDs"}, std::pair{"SelectedMessageIDs", "selectedMessageIDs"}}) {
        // A manager without the selector is treated as having nothing to remember, so the key is
        // erased just as for an empty list.
        const ns::Array ids =
            objc::respondsToSelector(self, selector) ? objc::send<ns::Array>(self, selector) : ns::Array{};
        // Erased rather than left out, because the dictionary may still hold the identifiers of
        // the last time.
        if (ids.empty())
            attributes->erase(key);
        else
            (*attributes)[key] = ns::Value(ids);
    }
    // selectedMailboxes is asked for only from 10.9 on; with older systems the vector is empty and
    // the step below is skipped.
    auto mailboxes = CV_OSVersion() >= 9 ? objc::send<std::vector<MailboxRef>>(self, "selectedMailboxes")
                                         : std::vector<MailboxRef>{};
    // Attributes of the store belong to one mailbox, so they are written only when exactly one is
    // selected.
    if (mailboxes.size() == 1) objc::send(self, "writeStoreSpecificAttributesToMailbox:", mailboxes.front());
    // With a tag sort on, "SortOrder" keeps the host order stored before, and this is what the
    // list can return to. Without one the list's order is stored, or "received-date" if it has
    // none.
    if (!identifier) {
        auto list = listSortingListOf(self);
        const OptionalText order = list && objc::respondsToSelector(list, "sortOrder")
                                       ? objc::send<OptionalText>(list, "sortOrder")
                                       : std::nullopt;
        (*attributes)["SortOrder"] = ns::Value(order.value_or("received-date"));
    }
    (*attributes)["SortedDescending"] = ns::Value(int64_t{objc::send<bool>(self, "isSortedAscending") ? 0 : 1});
    (*attributes)["DisplayInThreadedMode"] =
        ns::Value(objc::send<bool>(self, "isInThreadedModeExcludingSearch") ? "yes" : "no");
}

void writeViewingOptions(objc::Object* self, MailboxViewingOptionsRef options) {
    // Asked before the entries are made, because on 10.12 and later their presence makes the same
    // question answer 2.
    if (objc::send<int64_t>(self, "mailboxSortColumnOrder") >= kCVFirstTagColumn) {
        const OptionalText identifier = managerIdentifier(self);
        // Both entries last until the host's writer returns. A tag sort by "CorvaneKeywords" with
        // direction 1 then puts an order ("CorvaneKeywords", ascending) into the options, although
        // the host works from column 2.
        ThreadEntry id(kSortOrderIdentifierEntry, identifier ? ns::Value(*identifier) : ns::Value());
        ThreadEntry direction(kSortOrderDirectionEntry, ns::Value(managerDirection(self) == 1));
        objc::send(self, "CVwriteAttributesToViewingOptions:", options);
    } else {
        objc::send(self, "CVwriteAttributesToViewingOptions:", options);
    }
    if (!options) return;
    MailboxRef mailbox = objc::send<MailboxRef>(options, "mailbox");
    // Other mailboxes rely on the options alone. Only smart mailboxes get the extra file that
    // readViewingOptions looks for.
    if (!isSmartMailbox(mailbox)) return;
    // Read back after the host's writer has run, so the file holds what the options really ended
    // up with.
    auto primary = objc::send<mail::MessageSortOrderRef>(options, "primarySortOrder");
    if (primary)
        CVWriteSmartMailboxViewingAttributes(mailbox->uuid(), primary->sortOrderString(), primary->ascending());
}

// Keeps a tag sort through a search, which moves the host's sort column.
template <class F>
void keepingSortColumn(objc::Object* self, F&& call) {
    // Column and direction are noted before the call, through the replaced selectors, so a tag
    // column is seen as such.
    const int64_t column = objc::send<int64_t>(self, "sortColumn");
    const bool ascending = objc::send<bool>(self, "isSortedAscending");
    call();
    // Only a changed column brings the sort back; setting it regardless would sort the list a
    // second time after each search.
    if (objc::send<int64_t>(self, "sortColumn") != column)
        objc::send(self, "setSortColumn:ascending:", column, ascending);
}

// A search whose last token stands for a value (a tag, say) must not answer messages the list
// remembers from an earlier search: the list's caches of found messages are emptied.
void emptySearchCaches(objc::Object* self, const ns::Array& suggestions) {
    // Only the last suggestion is looked at. If it stands for nothing but text, the caches are
    // kept and the search can profit from them.
    if (suggestions.empty() || suggestions.back()["representedObject"].isNull()) return;
    auto list = listSortingListOf(self);
    // The caches are reached by key, so a list that does not offer that access is left as it is.
    if (!list || !objc::respondsToSelector(list, "valueForKey:")) return;
    static const std::string kKeys[] = {"_originalMessageByMessageID", "_messageCopiesByMessageID"};
    // Before 10.10 the caches belong to the mini mall used for searching, and they are emptied in
    // place instead of being replaced.
    if (CV_OSVersion() < 10) {
        const std::any held = objc::send<std::any>(list, "valueForKey:", std::string("_searchMiniMall"));
        // The pointer form of any_cast answers null for another type, where the reference form
        // would throw.
        const ObjectRef* searchMall = std::any_cast<ObjectRef>(&held);
        if (!searchMall || !*searchMall) return;
        for (const auto& key : kKeys) {
            const std::any value = objc::send<std::any>(*searchMall, "valueForKey:", key);
            if (auto* cache = std::any_cast<mail::MessageSearchCacheRef>(&value); cache && *cache) {
                // The cache carries its own lock, which is held while the messages are cleared
                // because other threads may be using them.
                std::lock_guard guard((*cache)->lock);
                (*cache)->messages.clear();
            }
        }
        return;
    }
    for (const auto& key : kKeys) {
        // This local keeps the old cache, and with it the mutex, alive beyond the replacement
        // below. The guard is declared later and so is destroyed first, which means that it
        // unlocks a mutex that still exists.
        const std::any value = objc::send<std::any>(list, "valueForKey:", key);
        auto* old = std::any_cast<mail::MessageSearchCacheRef>(&value);
        std::unique_lock<std::mutex> guard;
        // Held while the new cache is put in place, so that a thread working on the old one under
        // its lock finishes first. If no cache of the expected type is there, nothing is locked
        // and a new one is set all the same.
        if (old && *old) guard = std::unique_lock((*old)->lock);
        objc::send(list, "setValue:forKey:", std::any(std::make_shared<mail::MessageSearchCache>()), key);
    }
}

// The host has no texts for the tag columns, so those four come from the plugin's string table and
// the other numbers go to the host.
std::string sortByString(objc::Object* self, int64_t column) {
    switch (column) {
        case kCVColumnProject:
            return CVPluginLocalizedString("SORT_BY_PROJECT", "CorvaneStrings");
        case kCVColumnKeywords:
            return CVPluginLocalizedString("SORT_BY_KEYWORD", "CorvaneStrings");
        case kCVColumnTickleDate:
            return CVPluginLocalizedString("SORT_BY_TICKLEDATE", "CorvaneStrings");
        case kCVColumnImportance:
            return CVPluginLocalizedString("SORT_BY_PRIORITY", "CorvaneStrings");
        default:
            return objc::send<std::string>(self, "CVsortByStringForColumn:", column);
    }
}

bool isUUIDText(const std::string& text) {
    // Accepts 1 to 64 hex digits and hyphens, without checking the grouping of a UUID: "3F2A-01"
    // passes. As neither "." nor "/" is allowed, "../x" is refused, and the name stays a single
    // path component inside the folder.
    return !text.empty() && text.size() <= 64 &&
           std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isxdigit(c) || c == '-'; });
}

}  // namespace

// Adds the table manager's part to a builder that the caller has begun and later registers; the
// builder is passed by value and must be taken back from the result. The protocols group the
// selectors by the range of system versions in their names.
objc::ClassBuilder CVAddSortColumnMethods(objc::ClassBuilder builder) {
    builder.method("CVsortColumn", &sortColumn)
        .method("CVsetSortColumn:ascending:", &setSortColumn)
        .method("CVsortByStringForColumn:", &sortByString)
        .method("CVclearSearch",
                [](objc::Object* self) { keepingSortColumn(self, [&] { objc::send(self, "CVclearSearch"); }); })
        .method("CVmailboxSortColumnOrder", &mailboxSortColumnOrder)
        .method("CVsetMailboxSortColumnOrder:", &setMailboxSortColumnOrder)
        .method("CVsetMailboxSortColumnOrderAscending:",
                [](objc::Object* self, bool ascending) {
                    objc::send(self, "CVsetMailboxSortColumnOrderAscending:", ascending);
                })
        .method("CVwriteStoreSpecificAttributesToMailbox:", &writeStoreAttributes)
        .method("CVreadStoreSpecificAttributesFromMailbox:", &readStoreAttributes)
        .method("CVreadAttributesFromViewingOptions:", &readViewingOptions)
        .method("CVwriteAttributesToViewingOptions:", &writeViewingOptions)
        .method("CVsetMailboxes:messageFilterPredicate:isSettingUpUI:",
                [](objc::Object* self, std::vector<MailboxRef> mailboxes, std::string predicate, bool settingUp) {
                    // The host has to set the mailboxes first, because the follow-up reads the
                    // identifier from the list and sorts what it now shows.
                    objc::send(self, "CVsetMailboxes:messageFilterPredicate:isSettingUpUI:", mailboxes, predicate,
                               settingUp);
                    afterSetMailboxes(self);
                })
        .method("CVsearchForSuggestions:in:withOptions:fromSuggestionsSearchField:filterPredicate:",
                [](objc::Object* self, ns::Array suggestions, int64_t target, int64_t options, ObjectRef field,
                   std::string predicate) {
                    keepingSortColumn(self, [&] {
                        // Emptied inside the wrapped call and before the host searches, so that
                        // the search fills fresh caches.
                        emptySearchCaches(self, suggestions);
                        objc::send(self,
                                   "CVsearchForSuggestions:in:withOptions:fromSuggestionsSearchField:filterPredicate:",
                                   suggestions, target, options, field, predicate);
                    });
                })
        .method("CVsearchForSuggestions:in:withOptions:fromSuggestionsSearchField:",
                [](objc::Object* self, ns::Array suggestions, int64_t target, int64_t options, ObjectRef field) {
                    keepingSortColumn(self, [&] {
                        emptySearchCaches(self, suggestions);
                        objc::send(self,
                                   "CVsearchForSuggestions:in:withOptions:fromSuggestionsSearchField:", suggestions,
                                   target, options, field);
                    });
                })
        .method("CVsearchForString:in:withOptions:",
                [](objc::Object* self, std::string text, int64_t target, int64_t options) {
                    // An entry "currentSearchSliceTarget" on this thread overrules the target
                    // passed in, and the log line below shows the one really used.
                    const ns::Dictionary& d = threadDictionary();
                    if (auto slice = d.find("currentSearchSliceTarget"); slice != d.end())
                        target = slice->second.integerValue();
                    CVLog(kLogSearches, "searchForString: %s in: %lld withOptions: %lld", text.c_str(),
                          static_cast<long long>(target), static_cast<long long>(options));
                    objc::send(self, "CVsearchForString:in:withOptions:", text, target, options);
                })
        .method("corvaneSortIdentifier", [](objc::Object* self) { return managerIdentifier(self); })
        .method("setCorvaneSortIdentifier:",
                [](objc::Object* self, OptionalText identifier) { setManagerIdentifier(self, identifier); })
        .method("corvaneSortDirection", [](objc::Object* self) { return managerDirection(self); })
        .method("setCorvaneSortDirection:",
                [](objc::Object* self, uint64_t direction) { setManagerDirection(self, direction); })
        .method("corvaneInitialSortIdentifier", [](objc::Object* self) { return initialIdentifier(self); })
        .method("setCorvaneInitialSortIdentifier:",
                [](objc::Object* self, OptionalText identifier) { setInitialIdentifier(self, identifier); })
        .method("CVreadStoreSpecificAttributesFromDictionary:", &readAttributesDictionary)
        .method("CVwriteAttributesToDictionary:", &writeAttributesDictionary)
        .method("CVsetMailboxes:isSettingUpUI:",
                [](objc::Object* self, std::vector<MailboxRef> mailboxes, bool settingUp) {
                    objc::send(self, "CVsetMailboxes:isSettingUpUI:", mailboxes, settingUp);
                    afterSetMailboxes(self);
                })
        .protocol(
            "TableViewManager_CV_10_11_MAX",
            {"-CVreadStoreSpecificAttributesFromDictionary:", "-CVwriteAttributesToDictionary:",
             "-CVsetMailboxes:isSettingUpUI:", "-CVsearchForSuggestions:in:withOptions:fromSuggestionsSearchField:"})
        .protocol("TableViewManager_CV_10_9_MIN",
                  {"-CVwriteStoreSpecificAttributesToMailbox:", "-CVreadStoreSpecificAttributesFromMailbox:",
                   "-CVsearchForSuggestions:in:withOptions:fromSuggestionsSearchField:"})
        .protocol("TableViewManager_CV_10_10_MAX", {"-CVsearchForString:in:withOptions:"})
        .protocol(
            "TableViewManager_CV_10_10_MIN",
            {"-CVmailboxSortColumnOrder", "-CVsetMailboxSortColumnOrder:", "-CVsetMailboxSortColumnOrderAscending:"})
        .protocol("TableViewManager_CV_10_12_MIN",
                  {"-CVsearchForSuggestions:in:withOptions:fromSuggestionsSearchField:filterPredicate:",
                   "-CVsetMailboxes:messageFilterPredicate:isSettingUpUI:", "-CVreadAttributesFromViewingOptions:",
                   "-CVwriteAttributesToViewingOptions:"});
    return builder;
}

std::optional<std::string> CVSmartMailboxViewingAttributesFile(const std::string& uuid) {
    // Checked before the text becomes part of a path, since both reading and writing of these
    // files go through this function. A refused name is logged and gives nullopt.
    if (!isUUIDText(uuid)) {
        CVLogAlways("Smart mailbox sort file refused: \"%s\" is not a mailbox UUID", uuid.c_str());
        return std::nullopt;
    }
    // Without a folder there is no path; whether the file itself exists is left to the caller.
    auto folder = CVsmartMailboxViewingAttributesPath();
    if (!folder) return std::nullopt;
    return *folder + "/" + uuid;
}

namespace {

std::optional<ns::Dictionary> readDictionaryFile(const std::string& path) {
    // A missing file is the usual case for a mailbox that has no stored sort, so it is sorted out
    // before any reading is attempted.
    if (!ns::fileExists(path)) return std::nullopt;
    // The size is limited and symbolic links are not followed, so a huge file or a link in place
    // of the expected one is not read.
    auto plist =
        ns::readPropertyListFile(path, ns::ReadOptions{.maxBytes = ns::ReadLimit::kPropertyList, .followLinks = false});
    // An unreadable file and a property list with another root type look the same to the caller as
    // no file.
    if (!plist || !plist->isDictionary()) return std::nullopt;
    return plist->asDictionary();
}

}  // namespace

std::optional<ns::Dictionary> CVReadSmartMailboxViewingAttributes(const std::string& uuid) {
    auto path = CVSmartMailboxViewingAttributesFile(uuid);
    // A refused UUID and an unreadable file both come out as nullopt, so callers have one case to
    // handle.
    return path ? readDictionaryFile(*path) : std::nullopt;
}

std::optional<CVStoredSort> CVReadStoredSortFile(const std::string& path) {
    auto file = readDictionaryFile(path);
    // nullopt means that there is no file to go by. A readable file gives a result even when it
    // holds none of the expected keys.
    if (!file) return std::nullopt;
    CVStoredSort sort;
    // The name stays empty if the key is missing or holds no string; readViewingOptions then keeps
    // the name from the options.
    sort.sortOrder = textOf((*file)["SortOrder"]);
    const ns::Value descending = (*file)["SortedDescending"];
    // Ascending unless a bool or a number says otherwise: a missing key gives true, the number 1
    // gives false, and the string "1" is ignored and gives true.
    sort.ascending = !(descending.isBool() || descending.isNumber()) || !descending.boolValue();
    return sort;
}

bool CVWriteSmartMailboxViewingAttributes(const std::string& uuid, const OptionalText& sortOrder, bool ascending) {
    auto path = CVSmartMailboxViewingAttributesFile(uuid);
    if (!path) return false;
    // The dictionary is built anew, so the file is replaced as a whole and keys from an earlier
    // write do not remain.
    ns::Dictionary d{{"SortedDescending", ns::Value(!ascending)}};
    // Both keys get the same name, also for a host column. Without a name they are left out, and a
    // reader finds the direction alone.
    if (sortOrder) {
        d["SortOrder"] = ns::Value(*sortOrder);
        d["CorvaneSortOrder"] = ns::Value(*sortOrder);
    }
    // The result tells whether the write succeeded; false is also the answer for a UUID that was
    // refused above.
    return ns::writePropertyListFile(*path, ns::Value(d));
}

void CVInstallListSortingHooks() {
    std::lock_guard guard(gListSortingLock);
    // Exchanging the same methods twice would swap them back, so a second call has to stop here.
    if (!gListSortingInstalled.empty()) return;
    // The host's classes exist before their methods are exchanged.
    mail::MessageSortOrder::cls();
    mail::MessageSortInfo::cls();
    mail::MFMessageSortingInformation::cls();
    mail::MessageListContentProvider::cls();
    mail::MessageListContentController::cls();
    mail::MessageMall::cls();
    mail::MFMessageSortingValue::cls();
    mail::MessageFilter::cls();
    mail::SingletonMessageList::cls();
    mail::SortBarButton::cls();
    mail::MessageMegaMall::cls();
    for (auto [provider, name] :
         {std::pair{sortOrderProvider(), "MessageSortOrder"}, std::pair{sortInfoProvider(), "MessageSortInfo"},
          std::pair{contentProviderProvider(), "MessageListContentProvider"},
          std::pair{contentControllerProvider(), "MessageListContentController"},
          std::pair{sortingValueProvider(), "MFMessageSortingValue"}, std::pair{filterProvider(), "MessageFilter"},
          std::pair{singletonProvider(), "SingletonMessageList"}, std::pair{sortBarProvider(), "SortBarButton"},
          std::pair{megaMallProvider(), "MessageMegaMall"}}) {
        CVProviderInstallation installation;
        // An installation that does not succeed is dropped, and the others go on. Only those kept
        // in the list are taken back by uninstalling.
        if (installation.install(provider, CVclassFromName(name)))
            gListSortingInstalled.push_back(std::move(installation));
    }
    auto& center = ns::NotificationCenter::defaultCenter();
    // Both notifications lead to the same mark: tags that arrive late from loading change the
    // order of a list just as edited ones do.
    for (const char* name : {kCVTagsDidChangeForMessagesNotification, kCVTagsWereLoadedForMessagesNotification})
        gListSortingObservers.push_back(center.addObserver(name, &markListsForResort));
    // The mall is found by the plain runtime lookup.
    CVProviderInstallation mall;
    // Installed last, so uninstalling takes it back first.
    if (mall.install(mallProvider(), objc::objc_getClass("MessageMall")))
        gListSortingInstalled.push_back(std::move(mall));
}

void CVUninstallListSortingHooks() {
    std::lock_guard guard(gListSortingLock);
    // Undone in reverse, so that where two installations touch the same class each finds the state
    // it left behind.
    for (auto it = gListSortingInstalled.rbegin(); it != gListSortingInstalled.rend(); ++it) it->uninstall();
    gListSortingInstalled.clear();
    // The tokens are the only handle on the registrations, so they are used up before the vector
    // is cleared; otherwise notifications would go on reaching markListsForResort.
    for (auto token : gListSortingObservers) ns::NotificationCenter::defaultCenter().removeObserver(token);
    gListSortingObservers.clear();
    // Taken while gListSortingLock is still held. Code that needs both must keep this order, or
    // two threads could wait for each other.
    std::lock_guard managers(gManagersLock);
    gManagers.clear();
}
