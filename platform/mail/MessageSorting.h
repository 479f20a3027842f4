#pragma once
// The host's sorting of message lists: sort orders ("MessageSortOrder", a sort order string and a
// direction), the comparator built from a list of sort orders ("MessageSortInfo"), the context
// object a comparator may carry ("MFMessageSortingInformation"), and a list's content provider
// ("MessageListContentProvider"), which sorts its delegate's rows by the delegate's sort order and
// re-sorts them in place after values changed.
//
// Selectors (receiver first; every call goes through the runtime, so a plug-in's replacement
// changes what the list does):
//   MessageSortOrder       initWithSortOrderString:ascending: (optional<string>, bool);
//                          sortOrderString → optional<string>; ascending → bool
//   MessageSortInfo        +newComparatorWithSortOrders: (SortOrderList) → MessageComparator: the
//                          host's sort order strings below, each in its own direction, the first
//                          that tells two messages apart deciding; a string the host does not know
//                          compares every message as equal. It is a PreparingMessageComparator: a
//                          whole list's sort reads each message's values once
//   MessageListContentProvider  delegate → ObjectRef (the list that owns the rows; not owned);
//                          arrayOfSortOrders → SortOrderList: the delegate's sortOrder and
//                          isSortedAscending, then "received-date" in the same direction;
//                          resortWithSortOrder:isOrderedAscending:viewingState:
//                          (optional<string>, bool, ns::Value): repairs the order of the rows in
//                          place: the rows still in order stay, only the others are moved (no
//                          full sort); _sortRows: a full, stable sort; _newMessageList →
//                          shared_ptr<MessageList>: a new list of the rows in their order
// Host sort order strings: "readstatus", "subject", "received-date", "from", "location", and the
// column identifiers "0", "2", "3", "5", "11" for the same.
#include <algorithm>
#include <cstdint>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/foundation/Value.h"
#include "platform/mail/MCMessage.h"
#include "platform/runtime/Runtime.h"

namespace mail {

// −1 when the first message goes before the second, 1 after, 0 when they rank the same.
using MessageComparator = std::function<int64_t(const MessageRef&, const MessageRef&)>;

class MessageSortOrder : public objc::Object {
public:
    static objc::Class cls();
    // A new order through initWithSortOrderString:ascending:.
    static std::shared_ptr<MessageSortOrder> make(std::optional<std::string> sortOrderString, bool ascending);
    explicit MessageSortOrder(objc::Class cls) : Object(cls) {}
    std::optional<std::string> sortOrderString() {
        return objc::send<std::optional<std::string>>(this, "sortOrderString");
    }
    bool ascending() { return objc::send<bool>(this, "ascending"); }

    std::optional<std::string> storedString;
    bool storedAscending = true;
};
using MessageSortOrderRef = std::shared_ptr<MessageSortOrder>;
using SortOrderList = std::vector<MessageSortOrderRef>;

class MFMessageSortingInformation : public objc::Object {
public:
    static objc::Class cls();
    static std::shared_ptr<MFMessageSortingInformation> make();
    explicit MFMessageSortingInformation(objc::Class cls) : Object(cls) {}
};

struct MessageSortInfo {
    static objc::Class cls();
    static MessageComparator newComparatorWithSortOrders(const SortOrderList& orders);
};

// The values a sort prepares per message ("MFMessageSortingValue"): one object per message and sort
// order, kept in a dictionary per sort order.
//   +copySortDataForMessages:sortOrders:includeDataForAutomaticSecondarySort:withDelegate:
//       (MessageList, vector<optional<string>>, bool, ObjectRef) → MessageSortDataSet: the data of
//       each order (an order that is nothing is not one the host can prepare: it throws), and with
//       the flag that of the order's automatic secondary sort
//   +_automaticSecondarySortForPrimarySort: (optional<string>) → string: "received-date", or
//       "subject" after "received-date"; nothing throws
//   +addSortData:forMessages:sortOrder:withDelegate: (MessageSortData, MessageList, string,
//       ObjectRef): a new value per message for a host sort order
//   value → ns::Value (the host's value); description → string
using MessageSortData = std::shared_ptr<std::map<const objc::Object*, std::shared_ptr<objc::Object>>>;
using MessageSortDataSet = std::map<std::string, MessageSortData>;
class MFMessageSortingValue : public objc::Object {
public:
    static objc::Class cls();
    explicit MFMessageSortingValue(objc::Class cls) : Object(cls) {}
    ns::Value hostValue;
};

// The rows a provider sorts and the sort its delegate asks for.
class MessageListRows {
public:
    virtual ~MessageListRows() = default;
    virtual MessageList& rows() = 0;
};

// 10.10: a sort function for one sort order, called with the filter as its context (the context
// answers isSortedAscending).
using MessageSortFunction = int64_t (*)(const MessageRef& first, const MessageRef& second, objc::Object* context);

class SingletonMessageList;

// The filter of a message mall (10.10 and 10.11), which sorts the mall's rows.
//   isSortedAscending → bool (the mall's); _sortRows: a full, stable sort
//   10.10: _sortFunctionForSortOrder: (optional<string>) → MessageSortFunction (null for an order
//     the host does not sort by); resortWithPrimarySortOrder:secondarySortOrder:viewingState:
//     (optional<string>, optional<string>, ns::Value): repairs the order in place;
//     _removeMessage:fromMallArray:sortValues:inSortedRange:usingComparator:didRemove:
//     (MessageRef, shared_ptr<MessageList>, shared_ptr<MessageSortDataSet>, pair<int64_t, int64_t>,
//     MessageComparator, bool*) → int64: finds the message in the sorted range by the comparator
//     and removes it; −1 and no removal when the search does not find it;
//     _getIndexesOfMessages:completionBlock: (MessageList, function<void(vector<int64_t>)>): the
//     rows of the messages shown, handed to the block at once
//   10.11: resortWithSortOrder:isOrderedAscending:viewingState: (optional<string>, bool,
//     ns::Value); the comparator comes from its singleton list
// SingletonMessageList (10.11): delegate → ObjectRef (the mall, answering arrayOfSortOrders);
//   _newSortComparator → MessageComparator;
//   _removeObjectIfPresent:fromArray:inSortedRange:usingComparator:didRemove: (MessageRef,
//   shared_ptr<MessageList>, pair<int64_t, int64_t>, MessageComparator, bool*) → int64: as the
//   filter's removal on 10.10
class MessageFilter : public objc::Object {
public:
    static objc::Class cls();
    static std::shared_ptr<MessageFilter> make(std::weak_ptr<objc::Object> mall, class MessageListRows* rows);
    explicit MessageFilter(objc::Class cls) : Object(cls) {}
    std::weak_ptr<objc::Object> mallObject;
    class MessageListRows* rowSource = nullptr;
    std::shared_ptr<SingletonMessageList> singleton;
    int64_t resorts = 0, lastRowsMoved = 0, fullSorts = 0;
};

class SingletonMessageList : public objc::Object {
public:
    static objc::Class cls();
    explicit SingletonMessageList(objc::Class cls) : Object(cls) {}
    std::weak_ptr<objc::Object> delegateObject;
};

class MessageListContentProvider : public objc::Object {
public:
    static objc::Class cls();
    static std::shared_ptr<MessageListContentProvider> make(std::weak_ptr<objc::Object> delegate,
                                                            MessageListRows* rows);
    explicit MessageListContentProvider(objc::Class cls) : Object(cls) {}

    // What the last sort and re-sort did (for tests and benchmarks that count).
    struct Counts {
        int64_t fullSorts = 0;
        int64_t resorts = 0;
        int64_t lastRowsMoved = 0;
    };
    Counts counts;

    std::weak_ptr<objc::Object> delegateObject;
    MessageListRows* rowSource = nullptr;
};

// What a comparator prepared once for the rows of one list, as the host prepares its sorting
// values before a sort: compareRows answers for two rows (their indexes in that list) what the
// comparator answers for their messages, without reading the messages again.
class PreparedMessageOrder {
public:
    virtual ~PreparedMessageOrder() = default;
    virtual int64_t compareRows(uint32_t first, uint32_t second) const = 0;
    // The row indexes in the order a stable sort by compareRows gives.
    virtual std::vector<uint32_t> stableOrder() const = 0;
    // Told after the host put the rows in this order (row indexes, as before), so that what was
    // prepared can follow the list.
    virtual void rowsArranged(const std::vector<uint32_t>& order) { (void)order; }
    // The rows (indexes, ascending) whose values changed since the rows were last put in this
    // order, when every other row still stands in it; nothing when that is not known. A repair then
    // moves only these rows.
    virtual std::optional<std::vector<uint32_t>> changedRows() const { return std::nullopt; }
    // Told after a repair that moved only the changed rows: each pair is a row's index before and
    // after (ascending by the first); every other row kept its order among the others.
    virtual void rowsMoved(const std::vector<std::pair<uint32_t, uint32_t>>& moves) { (void)moves; }
};

// Applies moves as rowsMoved describes them to a list of rows: touches only the rows from the
// first index concerned to the last.
template <typename Rows>
void moveRows(Rows& rows, const std::vector<std::pair<uint32_t, uint32_t>>& moves) {
    if (moves.empty()) return;
    if (moves.size() == 1) {
        const auto [from, to] = moves.front();
        const auto at = [&](size_t i) { return rows.begin() + static_cast<std::ptrdiff_t>(i); };
        if (from < to) std::rotate(at(from), at(from + 1), at(to + 1));
        if (to < from) std::rotate(at(to), at(from), at(from + 1));
        return;
    }
    std::vector<std::pair<uint32_t, uint32_t>> byTarget;  // (after, before)
    byTarget.reserve(moves.size());
    size_t low = rows.size(), high = 0;
    for (const auto& [from, to] : moves) {
        byTarget.emplace_back(to, from);
        low = std::min<size_t>(low, std::min(from, to));
        high = std::max<size_t>(high, std::max(from, to) + 1);
    }
    std::sort(byTarget.begin(), byTarget.end());
    std::vector<typename Rows::value_type> old(
        std::make_move_iterator(rows.begin() + static_cast<std::ptrdiff_t>(low)),
        std::make_move_iterator(rows.begin() + static_cast<std::ptrdiff_t>(high)));
    // The rows that stay, in their order, fill every place no moved row takes.
    size_t nextMove = 0, nextStay = 0, nextFrom = 0;
    for (size_t i = low; i < high; ++i) {
        if (nextMove < byTarget.size() && byTarget[nextMove].first == i) {
            rows[i] = std::move(old[byTarget[nextMove++].second - low]);
            continue;
        }
        while (nextFrom < moves.size() && moves[nextFrom].first == low + nextStay) ++nextStay, ++nextFrom;
        rows[i] = std::move(old[nextStay++]);
    }
}

// A comparator that can also prepare its values for a whole list. Held in a MessageComparator, it
// is found there by type; the host's sorts and re-sorts then compare prepared values only.
struct PreparingMessageComparator {
    MessageComparator compare;
    std::function<std::unique_ptr<PreparedMessageOrder>(const MessageList& rows)> prepare;
    int64_t operator()(const MessageRef& first, const MessageRef& second) const { return compare(first, second); }
};

// Sorts the rows with the comparator, stably; the comparator's ties keep their order.
void sortMessagesStably(MessageList& rows, const MessageComparator& comparator);
// Puts rows in order again after some of their values changed: keeps the longest run of rows that
// still follow each other in order as found, walking once, and inserts the others at their place.
// When the comparator's prepared values tell which rows changed, only those are taken out and put
// back, each at its place found by binary search; the order is then the one a stable sort gives.
// Answers how many rows it moved.
int64_t repairMessageOrder(MessageList& rows, const MessageComparator& comparator);

// What the host sorts a stored message by, read from its library row: the messages answer
// "dateReceivedAsTimeIntervalSince1970" (double) and "sender" (string) through the source the
// host's library sets (nothing set: 0 and ""). Added to "MCMessage" on first use of the sorting
// classes or of this call.
struct MessageSortValues {
    double dateReceived = 0;
    std::string sender{};
};
void setMessageSortValuesSource(std::function<MessageSortValues(uint64_t libraryID)> source);
void registerMessageSortValueMethods();

// The host's column number of a sort order string (3 for "received-date"); nothing for a string
// the host does not sort by; and back.
std::optional<int64_t> hostColumnOfSortOrder(const std::string& sortOrder);
std::optional<std::string> hostSortOrderOfColumn(int64_t column);

}  // namespace mail
