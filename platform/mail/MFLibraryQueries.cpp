/*
 * Turns message search criteria into SQL conditions on the messages table of the envelope index,
 * runs that SQL through SQLite on a read-only connection and turns the row ids into message
 * objects. A criterion is asked for its condition by a runtime send, so compound, smart-mailbox
 * and special-mailbox criteria recurse through the same selector, carrying depth and the smart
 * mailboxes already being expanded. What the built-in translation can't express becomes "0", a
 * condition no row meets. Text searches are answered by Spotlight while the SQL is still being
 * built, and enter it as a list of row ids. The class methods must be registered on the library
 * class before anything is sent to them; the public query and send functions see to that
 * themselves.
 */
#include "platform/mail/MFLibraryQueries.h"

#include <sqlite3.h>

#include <algorithm>
#include <charconv>
#include <mutex>

#include "platform/foundation/Dispatch.h"
#include "platform/foundation/SystemLog.h"
#include "platform/foundation/Date.h"
#include "platform/mail/EnvelopeIndex.h"
#include "platform/mail/KeptConnection.h"
#include "platform/mail/MFCriterion.h"
#include "platform/mail/MFMailAccount.h"
#include "platform/mail/MFMailbox.h"
#include "platform/mail/MFLibrary.h"
#include "platform/mail/MFLibraryMessages.h"
#include "platform/mail/MFLibrarySearch.h"
#include "platform/runtime/Implementation.h"
#include "platform/spotlight/MDQuery.h"

namespace mail {

namespace {

// Guards gPath. Readers get a copy made under the lock, so the lock is not held while a query runs
// and a change of path does not disturb a search that has already read it.
std::mutex gMFLibraryQueriesLock;
std::string gPath;

using ConsumerRef = std::shared_ptr<objc::Object>;

using objc::addMethod;

// Quotes text for SQL by doubling each single quote: O'Brien becomes 'O''Brien'. SQLite gives a
// backslash no meaning inside a literal, so it passes through unchanged, which likeLiteral depends
// on.
std::string sqlLiteral(const std::string& text) {
    std::string out = "'";
    for (char ch : text) {
        if (ch == '\'') out += '\'';
        out += ch;
    }
    return out + "'";
}

// The whole unsigned numbers of a comma list; blanks around entries are allowed, anything else
// drops the entry.
std::string rowIDList(const std::string& expression) {
    // Numbers are parsed and printed again, so no other text of the expression reaches the SQL:
    // "12, x, 007" gives "12,7". A minus sign or a value beyond 64 bits fails the parse and drops
    // that entry.
    std::string out;
    size_t start = 0;
    // The comparison includes the size itself so that the entry after the last comma is looked at
    // too; the step past the end then makes start greater than the size and ends the loop.
    while (start <= expression.size()) {
        size_t end = expression.find(',', start);
        if (end == std::string::npos) end = expression.size();
        std::string_view entry(expression.data() + start, end - start);
        while (!entry.empty() && (entry.front() == ' ' || entry.front() == '\t')) entry.remove_prefix(1);
        while (!entry.empty() && (entry.back() == ' ' || entry.back() == '\t')) entry.remove_suffix(1);
        uint64_t value = 0;
        auto [ptr, ec] = std::from_chars(entry.data(), entry.data() + entry.size(), value);
        // The parse has to use up the entry, otherwise "12abc" would count as 12.
        if (!entry.empty() && ec == std::errc() && ptr == entry.data() + entry.size()) {
            if (!out.empty()) out += ",";
            out += std::to_string(value);
        }
        start = end + 1;
    }
    return out;
}

// The send in conditionFor and the registration in addLibraryCriterionMethods share this string;
// if they differed, no criterion would answer the send.
constexpr const char* kSQLExpressionSelector = "SQLExpressionWithContext:depth:enclosingSmartMailboxes:";

// The condition of a criterion, asked of the criterion itself so that a replacement of a leaf's
// expression reaches every search.
std::string conditionFor(const CriterionRef& c, ns::Dictionary* context = nullptr, int64_t depth = 0,
                         const MailboxList& enclosing = {}) {
    if (!c) return "1";  // no criterion: every message
    return objc::send<std::string>(c, kSQLExpressionSelector, context, depth, enclosing);
}

// A LIKE pattern whose wildcards and escape character in `text` stand for themselves.
std::string likeLiteral(const std::string& prefix, const std::string& text, const std::string& suffix) {
    // Only the text is escaped, so a % in the prefix or suffix stays a wildcard. "50%" between two
    // wildcards gives '%50\%%' ESCAPE '\', which finds the characters 50% anywhere. Quotes are
    // doubled afterwards, over the finished pattern.
    std::string escaped;
    for (char ch : text) {
        if (ch == '%' || ch == '_' || ch == '\\') escaped += '\\';
        escaped += ch;
    }
    return sqlLiteral(prefix + escaped + suffix) + " ESCAPE '\\'";
}

// The parentheses make NOT cover the whole condition; without them, NOT a AND b would negate a
// alone. A condition that is NULL for a row stays NULL when negated, so such a row matches neither
// form.
std::string negated(const std::string& condition) { return "NOT (" + condition + ")"; }

// Header leaves: the library keeps the subject and the sender.
std::string headerCondition(const std::string& identifier, int64_t qualifier, const std::string& value) {
    // Headers other than these three names match nothing. The names are compared exactly, case
    // included.
    std::string column;
    if (identifier == "Subject")
        column = "messages.subject";
    else if (identifier == "From" || identifier == "Sender")
        column = "messages.sender";
    else
        return "0";
    // Qualifiers 0, 1 and 2 place the value anywhere, at the start and at the end; 3 wants the
    // whole text and 4 is the opposite of 0. IFNULL turns a missing column into empty text,
    // without which NOT LIKE would give NULL and leave out a message that has no subject.
    switch (qualifier) {
        case 0:
            return "IFNULL(" + column + ",'') LIKE " + likeLiteral("%", value, "%");
        case 1:
            return "IFNULL(" + column + ",'') LIKE " + likeLiteral("", value, "%");
        case 2:
            return "IFNULL(" + column + ",'') LIKE " + likeLiteral("%", value, "");
        case 3:
            // LIKE ignores the case of ASCII letters by default in SQLite while = does not, so
            // NOCASE keeps equality in step with the other qualifiers.
            return "IFNULL(" + column + ",'') = " + sqlLiteral(value) + " COLLATE NOCASE";
        case 4:
            return "IFNULL(" + column + ",'') NOT LIKE " + likeLiteral("%", value, "%");
        default:
            return "0";
    }
}

std::string flagCondition(int64_t qualifier, const std::string& flag) {
    uint64_t bit = 0;
    if (flag == "MessageIsRead")
        bit = kEnvelopeFlagRead;
    else if (flag == "MessageWasRepliedTo")
        bit = kEnvelopeFlagReplied;
    else if (flag == "MessageIsFlagged")
        bit = kEnvelopeFlagFlagged;
    else if (flag == "MessageIsJunkMail")
        bit = kEnvelopeFlagJunk;
    // Qualifier 3 asks for the flag to be set and 7 for it to be clear. An unknown flag name
    // leaves bit at 0 and has to stop here: a mask of 0 would make the "= 0" form true for all
    // messages with a flags value.
    if (bit == 0 || (qualifier != 3 && qualifier != 7)) return "0";
    return "(messages.flags & " + std::to_string(bit) + ") " + (qualifier == 3 ? "!= 0" : "= 0");
}

// Accepts text only if all of it is one decimal number: "-5" is read, while "", "+5", "12 " and
// values beyond 64 bits give nullopt.
std::optional<int64_t> wholeNumber(const std::string& text) {
    int64_t value = 0;
    auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
    return value;
}

// Date received. Absolute: the expression is seconds since 1970. Relative: the expression counts
// whole units (dateUnits: 2 weeks, 3 months of 30 days, 4 years of 365 days, else days) elapsed
// since the message arrived, so "less than N" and "greater than N - 1" are complements.
std::string dateCondition(MFMessageCriterion* c) {
    const auto value = wholeNumber(c->expression());
    if (!value) return "0";
    const int64_t qualifier = c->qualifier();
    if (!c->dateIsRelative()) {
        int64_t dayEnd = 0;
        switch (qualifier) {
            // Before and after are both strict, so a message received at exactly this second is in
            // neither result.
            case 5:
                return "messages.date_received < " + std::to_string(*value);
            case 6:
                return "messages.date_received > " + std::to_string(*value);
            case 3:
                // Equality means the 86400 seconds that begin at the value, end excluded:
                // 1700000000 covers up to but not including 1700086400. The value should therefore
                // be the start of the wanted day. The checked addition keeps a huge value from
                // overflowing.
                if (__builtin_add_overflow(*value, int64_t{86400}, &dayEnd)) return "0";
                return "(messages.date_received >= " + std::to_string(*value) + " AND messages.date_received < " +
                       std::to_string(dayEnd) + ")";
            default:
                return "0";
        }
    }
    int64_t unit = 86400;
    switch (objc::send<int64_t>(c, "dateUnits")) {
        case 2:
            unit = 7 * 86400;
            break;
        case 3:
            unit = 30 * 86400;
            break;
        case 4:
            unit = 365 * 86400;
            break;
        default:
            break;
    }
    // Read once, so that the two moments worked out below lie exactly one unit apart.
    const auto now = static_cast<int64_t>(ns::Clock::now().toUnix());
    // The moment `units` whole units ago; nullopt when it does not fit.
    auto ago = [&](int64_t units) -> std::optional<int64_t> {
        int64_t span = 0, moment = 0;
        // Both steps are checked because the count comes from the criterion's text and may be
        // large enough to overflow either one.
        if (__builtin_mul_overflow(units, unit, &span) || __builtin_sub_overflow(now, span, &moment))
            return std::nullopt;
        return moment;
    };
    int64_t next = 0;
    if (__builtin_add_overflow(*value, int64_t{1}, &next)) return "0";
    // With days, now at 1000000 and N = 2, atValue is 1000000 - 172800 = 827200 and atNext is
    // 1000000 - 259200 = 740800. Fewer than 2 means received after 827200, more than 2 means at or
    // before 740800, and equal means the stretch between, so a received date falls under exactly
    // one of the three.
    const auto atValue = ago(*value), atNext = ago(next);
    if (!atValue || !atNext) return "0";
    switch (qualifier) {
        case 5:  // fewer than N units ago
            return "messages.date_received > " + std::to_string(*atValue);
        case 6:  // more than N whole units ago
            return "messages.date_received <= " + std::to_string(*atNext);
        case 3:
            return "(messages.date_received > " + std::to_string(*atNext) +
                   " AND messages.date_received <= " + std::to_string(*atValue) + ")";
        default:
            return "0";
    }
}

// The ids are asked of the library class, so a replaced lookup is used here as well. Mailboxes
// without a row are left out and the result can be empty text, which callers must test for, as
// accountCondition does.
std::string mailboxIDList(const MailboxList& mailboxes) {
    std::string ids;
    for (const auto& box : mailboxes) {
        const int64_t id = objc::send<int64_t>(MFLibrary::cls(), "mailboxIDForMailbox:loadIfNotPresent:", box, false);
        if (id <= 0) continue;
        if (!ids.empty()) ids += ",";
        ids += std::to_string(id);
    }
    return ids;
}

// An unknown account, or one whose mailboxes have no rows, matches nothing instead of dropping the
// restriction.
std::string accountCondition(const std::string& url) {
    auto account = objc::send<std::shared_ptr<objc::Object>>(MFMailAccount::cls(), "accountWithURLString:", url);
    if (!account) return "0";
    const std::string ids = mailboxIDList(objc::send<MailboxList>(account, "mailboxes"));
    return ids.empty() ? "0" : "messages.mailbox IN (" + ids + ")";
}

std::string mailboxCondition(MFMessageCriterion* c, ns::Dictionary* context, int64_t depth,
                             const MailboxList& enclosing) {
    // The expression serves twice: as the identifier that finds the mailbox object, and, when that
    // is no smart mailbox or isn't found, as the url looked up in the mailboxes table. A url
    // without a row there matches nothing.
    auto box = objc::send<MailboxRef>(MFMailbox::cls(), "mailboxWithPersistentIdentifier:", c->expression());
    std::string condition;
    if (box && objc::send<bool>(box, "isSmartMailbox")) {
        // A smart mailbox is its criterion; one already being expanded matches nothing.
        if (std::find(enclosing.begin(), enclosing.end(), box) != enclosing.end()) {
            condition = "0";
        } else {
            // The list is copied, so it holds only the mailboxes on the path down to this one. If
            // A uses B and B uses A, the inner A becomes "0" and the recursion ends; two branches
            // that both use D can still each expand it.
            MailboxList inner = enclosing;
            inner.push_back(box);
            condition = conditionFor(box->criterion(), context, depth + 1, inner);
        }
    } else {
        condition = "messages.mailbox IN (SELECT ROWID FROM mailboxes WHERE url = " + sqlLiteral(c->expression()) + ")";
    }
    // Applied to whichever condition was built above, so "is not in" works for smart and ordinary
    // mailboxes alike.
    return c->qualifier() == 7 ? negated(condition) : condition;
}

// The built-in answer to the SQL expression selector. Its results can be joined with AND or OR, or
// wrapped in NOT, without further parentheses; a new case has to keep that up, since the compound
// case and the count query join them as they are.
std::string hostSQLExpression(MFMessageCriterion* c, ns::Dictionary* context, int64_t depth,
                              const MailboxList& enclosing) {
    switch (c->criterionType()) {
        case kCriterionTypeMessageNumber:
            // The host lists the ids with qualifier 3 (searches) or 10 (its collectors).
            if (c->qualifier() != kCriterionQualifierIsInList && c->qualifier() != 10) return "0";
            // If no entry of the list is usable this becomes IN (), which SQLite accepts and which
            // matches no row.
            return "messages.ROWID IN (" + rowIDList(c->expression()) + ")";
        case kCriterionTypeIsInMailbox:
            return mailboxCondition(c, context, depth, enclosing);
        case kCriterionTypeNotInJunk:
            // Judged by the message's own flags, whereas the trash case below goes by the mailbox
            // the message is in.
            return "(messages.flags & 16777216) = 0";
        // The trash is the accounts' (MFMailAccount +trashMailboxes), for this search as for every
        // other use.
        case kCriterionTypeNotInTrash:
        case kCriterionTypeSpecialMailbox:
        case kCriterionTypeInSpecialMailbox: {
            // The expansion is a compound criterion, so asking it for its condition leads to the
            // compound case and not back here. It is obtained by a send, so a replaced expansion
            // takes effect too.
            auto expansion = objc::send<CriterionRef>(c, "criterionByExpandingSpecialMailboxCriterion");
            return conditionFor(expansion, context, depth + 1, enclosing);
        }
        case kCriterionTypeHeader:
            return headerCondition(c->criterionIdentifier(), c->qualifier(), c->expression());
        case kCriterionTypeFlag:
            return flagCondition(c->qualifier(), c->expression());
        case kCriterionTypeDateReceived:
            return dateCondition(c);
        case kCriterionTypeAccount:
            return accountCondition(c->expression());
        case 1:
        // The cast goes through shared_from_this, so the criterion must already be owned by a
        // shared pointer.
        case kCriterionTypeSpotlightQuery: {
            // Body and search-field text is answered by the Spotlight index, as row ids.
            auto query =
                MFCriterion::spotlightQueryString(std::static_pointer_cast<MFMessageCriterion>(c->shared_from_this()));
            if (!query || query->empty()) return "0";
            std::string ids;
            // The search runs now, during translation, and its hits are fixed in the SQL: hits 4
            // and 9 give messages.ROWID IN (4,9). No hits give "0".
            for (uint64_t id : SpotlightSearch::run(*query)) ids += (ids.empty() ? "" : ",") + std::to_string(id);
            return ids.empty() ? "0" : "messages.ROWID IN (" + ids + ")";
        }
        case kCriterionTypeCompound: {
            // Members A and B give "(A AND B)" or "(A OR B)"; the parentheses keep an OR whole
            // when an outer compound adds an AND. Null members are skipped. With no members left,
            // "all" is true of every message and "any" of none.
            const bool all = c->allCriteriaMustBeSatisfied();
            std::string out;
            for (const auto& m : c->criteria()) {
                if (!m) continue;
                out += out.empty() ? "(" : (all ? " AND " : " OR ");
                out += conditionFor(m, context, depth + 1, enclosing);
            }
            out = out.empty() ? (all ? "1" : "0") : out + ")";
            // Qualifier 7 turns the whole compound round; expandSpecialMailbox relies on this for
            // its "not in" forms.
            return c->qualifier() == 7 ? negated(out) : out;
        }
        default:
            return "0";
    }
}

// The host's expansion of a special-mailbox criterion: any of the special mailboxes (by their
// addresses); "not in" forms are that compound negated.
CriterionRef expandSpecialMailbox(MFMessageCriterion* c) {
    const int64_t type = c->criterionType();
    // The type code wins; only when it is 0 is the expression read as a number. If neither names a
    // known mailbox kind, no selector is chosen and the compound stays without members.
    int64_t code = c->specialMailboxTypeCode();
    if (code == 0) code = wholeNumber(c->expression()).value_or(0);
    const char* selector = nullptr;
    if (type == kCriterionTypeNotInJunk)
        selector = "junkMailboxes";
    else if (type == kCriterionTypeNotInTrash)
        selector = "trashMailboxes";
    else if (code == kSpecialMailboxInbox)
        selector = "inboxMailboxes";
    else if (code == kSpecialMailboxSent)
        selector = "sentMessagesMailboxes";
    else if (code == kSpecialMailboxTrash)
        selector = "trashMailboxes";
    else if (code == kSpecialMailboxJunk)
        selector = "junkMailboxes";
    else if (code == kSpecialMailboxDrafts)
        selector = "draftMailboxes";
    // Made from the criterion's own runtime class, as are the members below, so that they answer
    // the same selectors as the criterion being expanded.
    auto expansion = objc::createInstance<MFMessageCriterion>(objc::object_getClass(c));
    expansion->setCriterionType(kCriterionTypeCompound);
    // Any, not all: a message row names one mailbox, so requiring two different ones at once would
    // match nothing.
    expansion->setAllCriteriaMustBeSatisfied(false);
    CriterionList members;
    if (selector)
        for (const auto& box : objc::send<MailboxList>(MFMailAccount::cls(), selector)) {
            if (!box) continue;
            auto member = objc::createInstance<MFMessageCriterion>(objc::object_getClass(c));
            member->setCriterionType(kCriterionTypeIsInMailbox);
            // mailboxCondition negates only for qualifier 7, so 3 gives the plain "is in" form.
            member->setQualifier(3);
            member->setExpression(box->URLString());
            members.push_back(member);
        }
    expansion->setCriteria(members);
    // The negation sits on the compound, not on its members. With two trash mailboxes this gives
    // NOT ((in first OR in second)); with none it gives NOT (0), so every message counts as
    // outside the trash.
    if (type == kCriterionTypeInSpecialMailbox || type == kCriterionTypeNotInJunk || type == kCriterionTypeNotInTrash)
        expansion->setQualifier(7);
    return expansion;
}

// Takes the id the mailbox object already carries and asks the index by url only when there is
// none. The answer is 0 for a null mailbox, a url without a row and a failed query alike.
int64_t mailboxRowID(const MailboxRef& box) {
    if (!box) return 0;
    if (const int64_t id = box->mailboxID(); id > 0) return id;
    auto rows =
        LibraryQueries::rowIDsForQuery("SELECT ROWID FROM mailboxes WHERE url = " + sqlLiteral(box->URLString()));
    return rows && !rows->empty() ? static_cast<int64_t>(rows->front()) : 0;
}

// A consumer may implement either method, both or neither. An empty result is delivered as well,
// and the finishing call comes last, after the one batch that holds all messages.
void deliver(const ConsumerRef& consumer, const MessageList& messages) {
    if (objc::respondsToSelector(consumer, "newMessagesAvailable:secondaryMessages:options:"))
        objc::send(consumer, "newMessagesAvailable:secondaryMessages:options:", messages, MessageList{}, int64_t{0});
    if (objc::respondsToSelector(consumer, "finishedSendingMessages")) objc::send(consumer, "finishedSendingMessages");
}

}  // namespace

// The static initialiser runs the registration once even when several threads arrive together.
// Later calls cost next to nothing, so entry points can call this freely.
void LibraryQueries::registerClasses() {
    static const bool registered = [] {
        LibraryMessages::registerClasses();
        // Methods added to the class of a class become class methods, which is why the sends in
        // this code go to MFLibrary::cls() itself.
        objc::Class meta = objc::object_getClass(MFLibrary::cls());
        addMethod(meta, "_queryForCountCriterion:", [](objc::Class, CriterionRef criterion) {
            // Selects the matching ids, not a COUNT, so the caller counts rows. The active-mailbox
            // clause is appended with a bare AND, so a replaced criterion expression must not have
            // an OR outside parentheses, or only its last part would be restricted.
            std::string sql = "SELECT messages.ROWID FROM messages WHERE " + conditionFor(criterion);
            const std::string active = objc::send<std::string>(MFLibrary::cls(), "_copyActiveMailboxesClause");
            if (!active.empty()) sql += " AND " + active;
            return sql;
        });
        addMethod(meta, "_copyActiveMailboxesClause", [](objc::Class) {
            // Inactive mailboxes 3 and 8 give messages.mailbox NOT IN (3,8). With none the clause
            // is empty text, and the count query then adds no AND.
            std::string inactive;
            for (int64_t id : LibrarySearch::inactiveMailboxIDs())
                inactive += (inactive.empty() ? "" : ",") + std::to_string(id);
            return inactive.empty() ? std::string() : "messages.mailbox NOT IN (" + inactive + ")";
        });
        addMethod(meta, "mailboxIDForMailbox:loadIfNotPresent:", [](objc::Class, MailboxRef box, bool) {
            return mailboxRowID(box);
        });
        addMethod(meta, "_mailboxIDsStringForMailboxes:", [](objc::Class, MailboxList boxes) {
            std::string ids;
            for (const auto& box : boxes)
                if (const int64_t id = mailboxRowID(box); id > 0) ids += (ids.empty() ? "" : ",") + std::to_string(id);
            return ids;
        });
        addMethod(meta, "queryForCriterion:options:baseTable:isSubquery:fixUpCriterion:",
                  [](objc::Class, CriterionRef criterion, uint32_t, int64_t, bool isSubquery, bool) {
                      // Newest first, with the row id settling equal dates so that the order is
                      // the same on each run. A subquery only supplies a set of ids, so it goes
                      // without the sort.
                      std::string sql = "SELECT messages.ROWID FROM messages WHERE " + conditionFor(criterion);
                      if (!isSubquery) sql += " ORDER BY messages.date_received DESC, messages.ROWID";
                      return sql;
                  });
        addMethod(meta, "sendMessagesMatchingCriterion:to:options:searchType:queryLabel:async:",
                  [](objc::Class, CriterionRef criterion, ConsumerRef consumer, uint32_t options, int64_t searchType,
                     std::string, bool async) {
                      // Captured by value because with async the work outlives this call; the
                      // copied references keep the criterion and the consumer alive until
                      // delivery.
                      auto run = [criterion, consumer, options, searchType] {
                          // A criterion that is itself a Spotlight query skips SQL: its expression
                          // is run as the query text and the messages keep the order of the hits.
                          // Everything else, a null criterion included, goes to LibrarySearch.
                          MessageList found;
                          if (criterion && criterion->criterionType() == kCriterionTypeSpotlightQuery)
                              found = messagesForRowIDs(SpotlightSearch::run(criterion->expression()));
                          else
                              found = LibrarySearch::messagesMatchingCriterion(criterion, options, searchType);
                          // Runs on the thread that searched: a queue thread with async, otherwise
                          // the caller's, before the send returns.
                          deliver(consumer, found);
                      };
                      if (async)
                          ns::DispatchQueue::global()->async(run);
                      else
                          run();
                  });
        return true;
    }();
    (void)registered;
}

// Gives a leaf criterion class the methods that conditionFor and the special-mailbox case send to
// it; a class without them could not be translated.
void addLibraryCriterionMethods(objc::Class leaf) {
    addMethod(leaf, kSQLExpressionSelector,
              [](MFMessageCriterion* self, ns::Dictionary* context, int64_t depth, MailboxList enclosing) {
                  return hostSQLExpression(self, context, depth, enclosing);
              });
    addMethod(leaf, "criterionByExpandingSpecialMailboxCriterion",
              [](MFMessageCriterion* self) { return expandSpecialMailbox(self); });
    objc::addClassMethod(leaf, "compoundCriterionWithCriteria:", [](objc::Class self, CriterionList members) {
        // Made as an instance of the receiving class and set to require all members; a caller who
        // wants "any" has to change that afterwards.
        auto compound = objc::createInstance<MFMessageCriterion>(self);
        compound->setCriterionType(kCriterionTypeCompound);
        compound->setAllCriteriaMustBeSatisfied(true);
        compound->setCriteria(members);
        return compound;
    });
}

void LibraryQueries::setEnvelopeIndexPath(const std::string& path) {
    std::lock_guard guard(gMFLibraryQueriesLock);
    gPath = path;
}

std::string LibraryQueries::envelopeIndexPath() {
    std::lock_guard guard(gMFLibraryQueriesLock);
    return gPath;
}

// nullopt means the query could not be run to its end, an empty vector that it ran and found
// nothing. On failure the rows read so far are dropped, the reason is logged and the error, if
// asked for, is filled in; on success the error is left untouched.
std::optional<std::vector<uint64_t>> LibraryQueries::rowIDsForQuery(const std::string& sql, ns::Error* error) {
    const std::string path = envelopeIndexPath();
    auto fail = [&](const std::string& message) -> std::optional<std::vector<uint64_t>> {
        if (error) *error = ns::Error{"MFLibrary", 1, message};
        ns::SystemLog::log("mail", "library", "search failed: " + message);
        return std::nullopt;
    };
    if (path.empty()) return fail("no library database");
    auto open = [](const std::string& p) -> sqlite3* {
        sqlite3* db = nullptr;
        // SQLite may hand back a handle even when opening fails, and it must be closed; closing a
        // null handle does nothing.
        if (sqlite3_open_v2(p.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
            sqlite3_close(db);
            return nullptr;
        }
        // Waits up to 5 seconds for another connection's lock instead of failing at once.
        sqlite3_busy_timeout(db, 5000);
        return db;
    };
    // The thread's kept connection; a search inside a search opens its own.
    thread_local KeptConnection tKept(open);
    // Holds the connection until the function returns, so the statement has to be finalized before
    // then, on the error path too.
    const KeptConnection::Use use(tKept, path);
    sqlite3* db = use.db();
    if (!db) return fail(path + ": cannot open");
    // Starts as null so that the finalize below is harmless when the prepare fails.
    sqlite3_stmt* statement = nullptr;
    std::vector<uint64_t> rows;
    int rc = sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr);
    while (rc == SQLITE_OK && (rc = sqlite3_step(statement)) == SQLITE_ROW) {
        if (sqlite3_column_type(statement, 0) != SQLITE_INTEGER) continue;
        const sqlite3_int64 id = sqlite3_column_int64(statement, 0);
        // Without this test a negative id would turn into a huge unsigned one; 0 stands for "no
        // row" in mailboxRowID.
        if (id > 0) rows.push_back(static_cast<uint64_t>(id));
        rc = SQLITE_OK;
    }
    // Copied before the finalize, since the text belongs to the connection and a later SQLite call
    // may overwrite it.
    std::string message = rc == SQLITE_DONE ? "" : sqlite3_errmsg(db);
    sqlite3_finalize(statement);
    if (rc != SQLITE_DONE) return fail(message);
    return rows;
}

// Keeps the order of the ids, and with it the sorting of the query. Ids that have no message are
// left out, so the result can be shorter than the list.
MessageList LibraryQueries::messagesForRowIDs(const std::vector<uint64_t>& rowIDs) {
    MessageList out;
    for (uint64_t id : rowIDs)
        if (auto message = LibraryMessages::messageWithLibraryID(id)) out.push_back(message);
    return out;
}

MessageList LibraryQueries::messagesForCriterion(const CriterionRef& criterion, int64_t options) {
    // Checked before the query is built, because building it may already run a Spotlight search,
    // and a missing path would otherwise be logged as a failed search.
    if (envelopeIndexPath().empty()) return {};
    // Asked for as a full query, not a subquery, so the messages come newest first. A failed query
    // gives an empty list, just like one without matches.
    auto rows = rowIDsForQuery(queryForCriterion(criterion, static_cast<uint32_t>(options), 0, false, true));
    return rows ? messagesForRowIDs(*rows) : MessageList{};
}

std::string LibraryQueries::queryForCriterion(const CriterionRef& criterion, uint32_t options, int64_t baseTable,
                                              bool isSubquery, bool fixUpCriterion) {
    // Must come before the send, which needs the class method to exist. Going through the class
    // lets a replaced method decide the SQL for callers of this function too.
    registerClasses();
    return objc::send<std::string>(MFLibrary::cls(),
                                   "queryForCriterion:options:baseTable:isSubquery:fixUpCriterion:", criterion, options,
                                   baseTable, isSubquery, fixUpCriterion);
}

void LibraryQueries::sendMessagesMatchingCriterion(const CriterionRef& criterion, const ConsumerRef& consumer,
                                                   uint32_t options, int64_t searchType, const std::string& queryLabel,
                                                   bool async) {
    registerClasses();
    objc::send(MFLibrary::cls(), "sendMessagesMatchingCriterion:to:options:searchType:queryLabel:async:", criterion,
               consumer, options, searchType, queryLabel, async);
}

// Gets row ids from the names of the files Spotlight finds, so it depends on message files being
// named by their library id. A query that can't be read is logged and gives no ids, which callers
// can't tell from a search without hits.
std::vector<uint64_t> SpotlightSearch::run(const std::string& query) {
    std::string error;
    auto q = spotlight::MDQuery::create(query, {"kMDItemFSName"}, &error);
    if (!q) {
        ns::SystemLog::log("mail", "spotlight", "query does not read (" + error + "): " + query);
        return {};
    }
    // Blocks the calling thread until the results are in, so the loop below sees a settled count.
    q->executeSynchronously();
    std::vector<uint64_t> ids;
    for (size_t i = 0; i < q->resultCount(); ++i) {
        const std::string name = q->resultAttribute(i, "kMDItemFSName").stringValue();
        uint64_t id = 0;
        // Only the leading digits count and the rest of the name is ignored: "4711.partial.emlx"
        // gives 4711. Names that don't begin with a digit, numbers beyond 64 bits and 0 are
        // dropped.
        auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), id);
        if (ec == std::errc() && end != name.data() && id != 0) ids.push_back(id);
    }
    return ids;
}

}  // namespace mail
