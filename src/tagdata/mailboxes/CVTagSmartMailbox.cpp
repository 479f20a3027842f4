/*
 * Builds the smart mailboxes that stand for tags, and the criteria they filter by. A caller makes
 * a tag leaf, wraps it with one of the standard criteria functions and hands the list to
 * CVMakeTagSmartMailbox, which sets up a new host mailbox. The functions at the end compare and
 * search label-to-mailbox maps. The only state kept between calls here is the pair of shared junk
 * and trash leaves, guarded by a mutex.
 */
#include "src/tagdata/mailboxes/CVTagSmartMailbox.h"

#include <mutex>
#include <set>

#include "platform/foundation/SystemLog.h"
#include "src/foundation/bridging/CVClassLookup.h"
#include "src/foundation/bridging/CVVersions.h"
#include "src/foundation/headers/CVStringUtilities.h"
#include "src/tagdata/mailboxes/CVMailboxExtensions.h"

namespace {

mail::CriterionRef newCriterion() {
    return objc::createInstance<mail::MFMessageCriterion>(CVclassFromName("MFMessageCriterion"));
}

mail::CriterionRef namedLeaf(const char* identifier, const char* name) {
    auto criterion = newCriterion();
    if (!criterion) return criterion;
    criterion->setCriterionIdentifier(identifier);
    criterion->setName(name);
    return criterion;
}

}  // namespace

mail::CriterionRef CVTagLeafCriterion(const std::string& identifier, int64_t qualifier, const std::string& expression) {
    CVInstallMailboxExtensions();
    return MFMessageCriterion_CV::_CV_messageCriterionWithIdentifer(identifier, qualifier, expression);
}

mail::CriterionRef CVOmitJunkCriterion() { return namedLeaf("NotInJunkMailbox", "omit junk"); }
mail::CriterionRef CVOmitTrashCriterion() { return namedLeaf("NotInTrashMailbox", "omit trash"); }

namespace {

// The tag criterion is not checked: a null one still becomes the compound's single entry.
mail::CriterionRef userCriteria(const mail::CriterionRef& tagCriterion) {
    auto user = newCriterion();
    if (user) {
        user->setCriterionType(mail::kCriterionTypeCompound);
        user->setAllCriteriaMustBeSatisfied(true);
        user->setName("user criteria");
        user->setCriteria({tagCriterion});
    }
    return user;
}

}  // namespace

// The list has three entries in this order even when the criterion class is missing; the entries
// are then null.
mail::CriterionList CVStandardTagCriteria(const mail::CriterionRef& tagCriterion) {
    return {CVOmitJunkCriterion(), CVOmitTrashCriterion(), userCriteria(tagCriterion)};
}

// Only the compound is new on each call, so 1,000 keywords take 1,000 compounds and 2 leaves
// instead of 3,000 criteria. Changing a shared leaf would change every mailbox that holds it.
mail::CriterionList CVSharedStandardTagCriteria(const mail::CriterionRef& tagCriterion) {
    static std::mutex lock;
    static mail::CriterionRef junk, trash;
    mail::CriterionRef sharedJunk, sharedTrash;
    {
        std::lock_guard guard(lock);
        // Made again when the criterion class is another (the plug-in was installed again).
        objc::Class cls = CVclassFromName("MFMessageCriterion");
        if (!junk || junk->isa() != cls) junk = CVOmitJunkCriterion();
        if (!trash || trash->isa() != cls) trash = CVOmitTrashCriterion();
        // Copied under the lock, because another thread may replace the statics once it is
        // released.
        sharedJunk = junk;
        sharedTrash = trash;
    }
    return {sharedJunk, sharedTrash, userCriteria(tagCriterion)};
}

mail::MailboxRef CVMakeTagSmartMailbox(const std::string& name, const mail::CriterionList& criteria,
                                       uint64_t attributes, int64_t tagType, const std::string& address) {
    CVInstallMailboxExtensions();
    auto mailbox = objc::createInstance<mail::MFMailbox>(CVclassFromName("MFMailbox"));
    // Callers must handle null.
    if (!mailbox) {
        ns::SystemLog::log("pellmar.pluginlog", "Pellmar", "could not create new Mailbox???");
        return nullptr;
    }
    const int64_t os = CV_OSVersion();
    mailbox->setMailboxName(name);
    CVMailboxCalls::cvSetIsSpotlightMailbox(mailbox, true);
    mailbox->setAllCriteriaMustBeSatisfied(true);
    mailbox->setCriteria(criteria);
    if (os < 12)
        mailbox->setType(mail::kMailboxTypeSmart);
    else
        mailbox->setMailboxType(mail::kMailboxTypeSmart);
    mailbox->setAttributes(attributes);
    // Each call draws a fresh uuid, so a mailbox rebuilt for the same label does not keep its old
    // one.
    if (os >= 9) mailbox->setUuid(NSString_uuid::UUID());
    CVMailboxCalls::setCorvaneMailboxType(mailbox, tagType);
    CVMailboxCalls::setCorvaneMailboxUrlString(mailbox, address);
    return mailbox;
}

// Mailboxes compare by identity, so maps built twice from the same labels differ;
// CVLabelsMatchKeys is the test that looks at labels alone.
bool CVMailboxMapsEqual(const CVMailboxMap& a, const CVMailboxMap& b) { return a == b; }

bool CVLabelsMatchKeys(const std::vector<std::string>& labels, const CVMailboxMap& map) {
    std::set<std::string> set(labels.begin(), labels.end());
    // Duplicates collapse first: "a", "b", "a" matches a map with keys "a" and "b". With equal
    // sizes, finding every key in the set proves that both sides are the same.
    if (set.size() != map.size()) return false;
    for (const auto& [key, mailbox] : map)
        if (!set.count(key)) return false;
    return true;
}

mail::MailboxList CVMailboxesOfMap(const CVMailboxMap& map) {
    mail::MailboxList out;
    for (const auto& [key, mailbox] : map) out.push_back(mailbox);
    return out;
}

mail::MailboxRef CVMailboxWithAddress(const CVMailboxMap& map, const std::string& address) {
    // Goes in key order, so the lowest label wins when two mailboxes share an address; null
    // entries are skipped.
    for (const auto& [key, mailbox] : map)
        if (mailbox && mailbox->URLString() == address) return mailbox;
    return nullptr;
}
