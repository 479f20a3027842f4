/*
 * Plugs the tag mailbox and criterion code into two service tables, so that callers reach it
 * through interfaces. The adapter classes keep no state and forward to the functions that do the
 * work. Installing keeps what each table's update answers, and uninstalling hands that back to
 * restore. A lock and a flag pair the two, so repeated calls of either change the tables once.
 */
#include "src/mailboxes/CVTagMailboxesStartup.h"

#include <mutex>
#include <optional>
#include <utility>

#include "src/mail_hooks/CVCriterionServices.h"
#include "src/mail_hooks/CVSmartMailboxServices.h"
#include "src/mailboxes/MFMailbox_CV.h"
#include "src/rules/MFCriterion_CV+Evaluation.h"
#include "src/rules/MFCriterion_CV+Rewriting.h"
#include "src/rules/MFCriterion_CV.h"
#include "src/rules/MFMessageCriterion_CV+MessageEvaluation.h"

namespace {

// The criterion accessors go to the mailbox object as messages; a null mailbox is dealt with here,
// the setter doing nothing and the getter answering null.
class TagMailboxes : public CVTagMailboxesInterface {
public:
    bool isCorvaneMailbox(const mail::MailboxRef& mailbox) override { return MFMailbox_CV::isCorvaneMailbox(mailbox); }
    void setCriterionForCorvaneSearchCollation(const mail::MailboxRef& mailbox,
                                               const mail::CriterionRef& criterion) override {
        if (mailbox) objc::send(mailbox, "setCriterionForCorvaneSearchCollation:", criterion);
    }
    mail::CriterionRef criterionForCorvaneSearchCollation(const mail::MailboxRef& mailbox) override {
        return mailbox ? objc::send<mail::CriterionRef>(mailbox, "criterionForCorvaneSearchCollation") : nullptr;
    }
};

// Passes criteria on as they come, null included, so handling null is left to the functions
// called. The first test comes from MFCriterion_CV, the rest from CVCriterionRewriting.
class Reducers : public CVCriterionReducersInterface {
public:
    bool containsCorvaneCriteria(const mail::CriterionRef& c) override {
        return MFCriterion_CV::containsCorvaneCriteria(c);
    }
    bool containsCorvaneSearchSuggestionCriteria(const mail::CriterionRef& c) override {
        return CVCriterionRewriting::containsCorvaneSearchSuggestionCriteria(c);
    }
    mail::CriterionRef criterionByRemovingBodyCriterion(const mail::CriterionRef& c) override {
        return CVCriterionRewriting::criterionByRemovingBodyCriterion(c);
    }
    mail::CriterionRef criterionByRemovingNonCorvaneCriterionStopAtCompoundedAny(const mail::CriterionRef& c,
                                                                                 bool stop) override {
        return CVCriterionRewriting::criterionByRemovingNonCorvaneCriterionStopAtCompoundedAny(c, stop);
    }
    mail::CriterionRef criterionByRemovingAnyCompoundedCriterion(const mail::CriterionRef& c) override {
        return CVCriterionRewriting::criterionByRemovingAnyCompoundedCriterion(c);
    }
    mail::CriterionRef criterionByRemovingCorvaneCriterion(const mail::CriterionRef& c) override {
        return CVCriterionRewriting::criterionByRemovingCorvaneCriterion(c);
    }
    mail::CriterionRef criterionByConvertingOrBodyCriteriaToNumberCriteria(const mail::CriterionRef& c) override {
        return CVCriterionRewriting::criterionByConvertingOrBodyCriteriaToNumberCriteria(c);
    }
    mail::CriterionRef criterionByRemovingEmptyCompoundCriteria(const mail::CriterionRef& c) override {
        return CVCriterionRewriting::criterionByRemovingEmptyCompoundCriteria(c);
    }
};

// The context is the caller's: its pointer is handed through for the call and not kept here.
class SetEvaluator : public CVCriterionSetEvaluatorInterface {
public:
    std::optional<CVIndexSet> messageIndexesForCriterionWithContext(const mail::CriterionRef& criterion,
                                                                    ns::Dictionary* context) override {
        return CVCriterionSetEvaluation::messageIndexesForCriterion(criterion, context);
    }
};

class MailboxTest : public CVCriterionMailboxTestInterface {
public:
    bool evaluateMessageForCorvaneMailbox(const mail::CriterionRef& criterion, const mail::MessageRef& message,
                                          bool evaluateBody) override {
        // A null criterion answers false before the evaluation is reached. The evaluation gets a
        // bare pointer, and the caller's reference keeps the criterion alive meanwhile.
        return criterion && CVMessageEvaluation::mailboxTest(criterion.get(), message, evaluateBody);
    }
};

// Guards the flag and both saved tables below, and is held while the slots are updated or
// restored, so an install and an uninstall cannot interleave there.
std::mutex gTagMailboxesStartupLock;
// True from an install until the next uninstall; the saved tables below have meaning just for that
// time.
bool gTablesUpdated = false;
std::optional<CVSmartMailboxServices> gMailboxTableBefore;
std::optional<CVCriterionServices> gCriterionTableBefore;

}  // namespace

void CVInstallTagCriteriaAndMailboxes() {
    CVInstallMailboxExtension();
    std::lock_guard guard(gTagMailboxesStartupLock);
    // A second install stops here. Going on would overwrite the saved values with ones taken when
    // the adapters were already in place, and uninstalling could no longer bring back the earlier
    // tables.
    if (std::exchange(gTablesUpdated, true)) return;
    gMailboxTableBefore = CVSmartMailboxServicesSlot().update(
        [](CVSmartMailboxServices& services) { services.tagMailboxes = std::make_shared<TagMailboxes>(); });
    // Replaces these three members and leaves the others of the table as they are.
    gCriterionTableBefore = CVCriterionServicesSlot().update([](CVCriterionServices& services) {
        services.reducers = std::make_shared<Reducers>();
        services.setEvaluator = std::make_shared<SetEvaluator>();
        services.mailboxTest = std::make_shared<MailboxTest>();
    });
}

// Undoes the tables in the reverse order of the install, then removes the extensions with the lock
// released. The extension calls run even when no install came before.
void CVUninstallTagCriteriaAndMailboxes() {
    {
        std::lock_guard guard(gTagMailboxesStartupLock);
        if (std::exchange(gTablesUpdated, false)) {
            // exchange() empties the saved value as it is handed over, so nothing stale remains
            // and a later install starts afresh.
            CVCriterionServicesSlot().restore(std::exchange(gCriterionTableBefore, std::nullopt));
            CVSmartMailboxServicesSlot().restore(std::exchange(gMailboxTableBefore, std::nullopt));
        }
    }
    CVUninstallMailboxExtension();
    CVUninstallCriterionExtensions();
}
