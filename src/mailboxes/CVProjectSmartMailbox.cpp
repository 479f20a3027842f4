/*
 * Builds a project's smart mailbox and hangs it into the projects folder among the host's smart
 * mailboxes. CVAddProjectSmartMailbox looks the folder up by its localized title, makes it at the
 * head of the list when absent, then adds a child unless one already bears the project's title.
 * Listeners are told of the change before the host is asked to write its list. Some setters depend
 * on CV_OSVersion(), and both makers set the type through setHostType.
 */
#include "src/mailboxes/CVProjectSmartMailbox.h"

#include "platform/foundation/NotificationCenter.h"
#include "platform/foundation/SystemLog.h"
#include "platform/mail/MFCriterion.h"
#include "src/foundation/bridging/CVClassLookup.h"
#include "src/foundation/bridging/CVVersions.h"
#include "src/foundation/headers/CVStringUtilities.h"
#include "src/foundation/settings/CVPluginBundle.h"
#include "src/tagdata/mailboxes/CVMailboxExtensions.h"
#include "src/tagdata/mailboxes/CVTagSmartMailbox.h"

namespace {

constexpr const char* kListingDidChange = "AccountMailboxListingDidChange";
constexpr int64_t kFolderType = 7;
constexpr uint64_t kFolderAttributes = 16;

// The selector is tested before it is sent, so a null box, or one whose class lacks it, counts as
// no folder.
bool isContainer(const mail::MailboxRef& box) {
    return box && objc::respondsToSelector(box, "isSmartMailboxFolder") &&
           objc::send<bool>(box, "isSmartMailboxFolder");
}

void setHostType(const mail::MailboxRef& box, int64_t type) {
    if (CV_OSVersion() >= 12)
        box->setMailboxType(type);
    else
        box->setType(type);
}

mail::MailboxRef newMailbox() { return objc::createInstance<mail::MFMailbox>(CVclassFromName("MFMailbox")); }

mail::MailboxRef makeFolder(const std::string& title) {
    auto folder = newMailbox();
    if (!folder) return nullptr;
    folder->setMailboxName(title);
    folder->setAttributes(2);
    CVMailboxCalls::cvSetIsSpotlightMailbox(folder, true);
    setHostType(folder, kFolderType);
    folder->setAttributes(kFolderAttributes);
    if (CV_OSVersion() >= 9) folder->setUuid(NSString_uuid::UUID());
    return folder;
}

// "omit sent", remade from its dictionary form as the host keeps it.
mail::CriterionRef omitSentCriterion() {
    auto made = mail::MFCriterion::criterionWithDictionary(ns::Value(ns::Dictionary{
        {"Header", ns::Value("NotInASpecialMailbox")},
        {"Name", ns::Value("omit sent")},
        {"SpecialMailboxType", ns::Value("3")},
    }));
    // From version 9 on the code is also set as a number; the dictionary carries it as the text
    // "3".
    if (made && CV_OSVersion() >= 9) made->setSpecialMailboxTypeCode(3);
    return made;
}

}  // namespace

mail::MailboxRef CVCreateSmartMailBoxForProject(const std::string& title) {
    CVInstallMailboxExtensions();
    auto mailbox = newMailbox();
    if (!mailbox) return nullptr;
    mailbox->setMailboxName(title);
    CVMailboxCalls::cvSetIsSpotlightMailbox(mailbox, true);
    // The criteria are joined by AND: a message must pass the junk, trash and sent exclusions as
    // well as the project test.
    mailbox->setAllCriteriaMustBeSatisfied(true);
    setHostType(mailbox, CV_OSVersion() >= 12 ? mail::kMailboxTypeSmart : 0);
    mailbox->setAttributes(1);
    if (CV_OSVersion() >= 9) mailbox->setUuid(NSString_uuid::UUID());
    mail::CriterionList criteria{CVOmitJunkCriterion(), CVOmitTrashCriterion()};
    if (auto sent = omitSentCriterion()) criteria.push_back(sent);
    // Takes just the last criterion of the standard list, the exclusions having been put in above;
    // back() needs that list not to be empty.
    auto user = CVStandardTagCriteria(CVTagLeafCriterion(kCVCriterionProject, kCVQualifierIs, title)).back();
    criteria.push_back(user);
    mailbox->setCriteria(criteria);
    return mailbox;
}

bool CVAddProjectSmartMailbox(const std::string& title) {
    auto controller = mail::MailboxesController::shared();
    if (!controller || !CVclassFromName("MFMailbox")) return false;
    const std::string folderTitle = CVPluginLocalizedString("Projects", "CorvaneStrings");
    auto list = controller->smartMailboxes();
    mail::MailboxRef folder;
    for (const auto& box : list)
        if (isContainer(box) && box->mailboxName() == folderTitle) {
            folder = box;
            break;
        }
    bool added = false;
    auto& center = ns::NotificationCenter::defaultCenter();
    if (!folder) {
        folder = makeFolder(folderTitle);
        if (!folder) return false;
        // `list` is a copy, so the new folder reaches the host through setSmartMailboxes.
        list.insert(list.begin(), folder);
        controller->setSmartMailboxes(list);
        center.post(kListingDidChange);
        added = true;
    }
    auto children = objc::send<mail::MailboxList>(folder, "children");
    bool present = false;
    for (const auto& child : children) present = present || (child && child->mailboxName() == title);
    if (!present) {
        auto mailbox = CVCreateSmartMailBoxForProject(title);
        if (mailbox) {
            children.push_back(mailbox);
            objc::send(folder, "setChildren:", children);
            added = true;
        }
    }
    // Posted even when the title was already there. The first project in a list without the folder
    // posts twice and writes once; the same title again posts once and writes nothing.
    center.post(kListingDidChange, ns::Value::object(folder));
    if (added) objc::send(controller, "_writeSmartMailboxesToDisk");
    return true;
}
