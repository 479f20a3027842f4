#pragma once
// The shape every tag smart mailbox shares: a new host mailbox ("MFMailbox") that is a smart
// mailbox (host type 16, set with setType: before OS X 10.12 and setMailboxType: from 10.12), whose
// criteria must all match, with host attributes, a new uuid from 10.9 on, and the tag mailbox type
// and address kept by the mailbox extension.
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "platform/mail/MFMailbox.h"
#include "platform/mail/MFMessageCriterion.h"

// Tag criterion identifiers.
inline constexpr const char* kCVCriterionKeyword = "Corvane KeyWord";
inline constexpr const char* kCVCriterionProject = "Corvane Project";
inline constexpr const char* kCVCriterionDueDate = "Corvane Due Date";
inline constexpr int64_t kCVQualifierIs = 3;
inline constexpr int64_t kCVQualifierPreferred = 6;

// A map from a label (keyword, project, follow-up label) to its mailbox.
using CVMailboxMap = std::map<std::string, mail::MailboxRef>;
// A kept map handed out whole without a copy; null where there is no map.
using CVMailboxMapRef = std::shared_ptr<const CVMailboxMap>;

// A leaf criterion through the criterion extension's constructor.
mail::CriterionRef CVTagLeafCriterion(const std::string& identifier, int64_t qualifier, const std::string& expression);
// The "omit junk" and "omit trash" leaves.
mail::CriterionRef CVOmitJunkCriterion();
mail::CriterionRef CVOmitTrashCriterion();
// "omit junk", "omit trash" and the "user criteria" compound (type 26, all must match) holding
// the one tag criterion.
mail::CriterionList CVStandardTagCriteria(const mail::CriterionRef& tagCriterion);
// The same with one "omit junk" and one "omit trash" leaf shared by every list mailbox that asks (a
// list of many thousand keywords then holds two criterion objects per keyword fewer). Nothing edits
// a list mailbox's criteria: a changed list makes new mailboxes.
mail::CriterionList CVSharedStandardTagCriteria(const mail::CriterionRef& tagCriterion);

// A new tag smart mailbox; null (logged "could not create new Mailbox???") when the host has no
// mailbox class.
mail::MailboxRef CVMakeTagSmartMailbox(const std::string& name, const mail::CriterionList& criteria,
                                       uint64_t attributes, int64_t tagType, const std::string& address);

// Same keys with the same mailbox objects.
bool CVMailboxMapsEqual(const CVMailboxMap& a, const CVMailboxMap& b);
// Whether the labels, as a set, are the map's keys.
bool CVLabelsMatchKeys(const std::vector<std::string>& labels, const CVMailboxMap& map);
// The map's mailboxes in key order.
mail::MailboxList CVMailboxesOfMap(const CVMailboxMap& map);
// The first mailbox of the map whose address (URLString) equals the text; null when none.
mail::MailboxRef CVMailboxWithAddress(const CVMailboxMap& map, const std::string& address);
