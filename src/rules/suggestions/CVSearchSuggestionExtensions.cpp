// The extensions of the host's Suggestions classes: the suggester list, the query genius's value
// lists and the search criteria of the plug-in's tokens.
#include <any>
#include <mutex>

#include "platform/foundation/Value.h"
#include "platform/mail/HostOS.h"
#include "platform/runtime/ClassBuilder.h"
#include "platform/runtime/Send.h"
#include "platform/suggestions/Suggestions.h"
#include "src/foundation/bridging/CVClassLookup.h"
#include "src/foundation/bridging/CVProviderInstallation.h"
#include "src/foundation/bridging/CVSwizzle.h"
#include "src/rules/MFCriterion_CV.h"
#include "src/rules/suggestions/CVSearchSuggestions.h"
#include "src/rules/suggestions/CVSuggestionKinds.h"

namespace {

using ObjectRef = std::shared_ptr<objc::Object>;
using CVSuggestionKinds::Kind;
using mail::CriterionRef;

// The pointer form of any_cast answers null instead of throwing when the value holds another type,
// so a represented object that is empty, of another type or a null reference counts as not raw.
bool isRawCategoryOf(const std::any& represented, const Kind& kind) {
    const auto* object = std::any_cast<ObjectRef>(&represented);
    return object && *object &&
           objc::class_isSubclassOf(objc::object_getClass(object->get()), CVSuggestionKinds::rawCategoryClassOf(kind));
}

CriterionRef newLeaf(const char* identifier, int64_t qualifier, const std::string& expression) {
    objc::Class leafClass = CVclassFromName("MFMessageCriterion");
    auto made =
        leafClass ? objc::createInstance<mail::MFMessageCriterion>(leafClass) : mail::MFMessageCriterion::make();
    made->setCriterionIdentifier(identifier);
    made->setQualifier(qualifier);
    made->setExpression(expression);
    return made;
}

CriterionRef omitJunk() {
    auto made = newLeaf("NotInJunkMailbox", 0, "");
    made->setName("omit junk");
    return made;
}

// The term typed into the field stays with the criterion it became.
void keepTypedTerm(const CriterionRef& criterion, const ObjectRef& token) {
    // The raw query string is preferred, and the originally typed string is used only when there
    // is none. With neither, or on a criterion that lacks setRawSearchTerm:, the criterion stays
    // as it was made.
    if (!criterion || !token) return;
    auto term = objc::send<std::optional<std::string>>(token, "_rawQueryString");
    if (!term) term = objc::send<std::optional<std::string>>(token, "_originalTypedString");
    if (term && objc::respondsToSelector(criterion, "setRawSearchTerm:"))
        objc::send(criterion, "setRawSearchTerm:", *term);
}

// The host's plural form of the running release; the replacements exchanged it under the
// prefixed selector.
CriterionRef hostCriterionForSuggestions(objc::Class helper, const std::vector<ObjectRef>& tokens, int64_t scope,
                                         const ObjectRef& mall, bool* showRecipient) {
    // Minor version 9 takes the form without showRecipient, which is then left untouched; 10 and
    // 11 take the mall form with it; 12 and later pass the same object as the message list content
    // controller.
    const int minor = mail::hostOSMinorVersion();
    if (minor >= 12)
        return objc::send<CriterionRef>(
            helper, "CVcriterionForSuggestions:scope:inMessageListContentController:shouldShowRecipient:", tokens,
            scope, mall, showRecipient);
    if (minor < 10)
        return objc::send<CriterionRef>(helper, "CVcriterionForSuggestions:scope:inMessageMall:", tokens, scope, mall);
    return objc::send<CriterionRef>(helper,
                                    "CVcriterionForSuggestions:scope:inMessageMall:shouldShowRecipient:", tokens, scope,
                                    mall, showRecipient);
}

CriterionRef criterionForSuggestions(objc::Class helper, const std::vector<ObjectRef>& tokens, int64_t scope,
                                     const ObjectRef& mall, bool* showRecipient) {
    // The path of a plural search is: the host's method, the CVcriterionForSuggestions
    // replacement, this function, the lower-case cv method, hostCriterionForSuggestions, and there
    // the CV-prefixed selector, which after the exchange reaches the host's code. The lower-case
    // method is an addition with a name of its own.
    return objc::send<CriterionRef>(helper,
                                    "cvCriterionForSuggestions:scope:inMessageMall:shouldShowRecipient:", tokens, scope,
                                    mall, showRecipient);
}

// ---- Providers ------------------------------------------------------------------------------------

objc::Class gHelperProvider = nullptr, gSuggesterProvider = nullptr, gGeniusProvider = nullptr;

// Builds the three provider classes without touching the host; CVInstallSearchSuggestions puts
// them in place later. A replacement that sends its own CV-prefixed selector relies on that
// exchange: only afterwards does the name lead to the host's implementation instead of back to the
// replacement.
void registerProviders() {
    objc::ClassBuilder helper("MailSearchCriteriaHelper_CV", CVSwizzle::cls());
    helper
        .classMethod("CVcriterionForSuggestion:forSavedSearch:",
                     [](objc::Class self, ObjectRef token, bool savedSearch) {
                         // The plug-in's tokens are tried first. A null answer means the token
                         // belongs to none of its kinds, and the host then makes the criterion;
                         // both results keep the typed term.
                         CriterionRef made = CVCriterionForTagSuggestion(token);
                         if (!made)
                             made = objc::send<CriterionRef>(self, "CVcriterionForSuggestion:forSavedSearch:", token,
                                                             savedSearch);
                         keepTypedTerm(made, token);
                         return made;
                     })
        .classMethod("criterionForKeywordSuggestion:",
                     [](objc::Class, ObjectRef token) { return CVCriterionForTagSuggestion(token); })
        .classMethod("criterionForProjectSuggestion:",
                     [](objc::Class, ObjectRef token) { return CVCriterionForTagSuggestion(token); })
        .classMethod("criterionForNoteSuggestion:",
                     [](objc::Class, ObjectRef token) { return CVCriterionForTagSuggestion(token); })
        .classMethod(
            "cvCriterionForSuggestions:scope:inMessageMall:shouldShowRecipient:",
            [](objc::Class self, std::vector<ObjectRef> tokens, int64_t scope, ObjectRef mall, bool* showRecipient) {
                return CVCriterionOmittingJunk(hostCriterionForSuggestions(self, tokens, scope, mall, showRecipient));
            })
        .classMethod("CVcriterionForSuggestions:scope:inMessageMall:",
                     [](objc::Class self, std::vector<ObjectRef> tokens, int64_t scope, ObjectRef mall) {
                         // The release before recipients were shown: a slot nobody reads.
                         bool showRecipient = false;
                         return criterionForSuggestions(self, tokens, scope, mall, &showRecipient);
                     })
        .classMethod(
            "CVcriterionForSuggestions:scope:inMessageMall:shouldShowRecipient:",
            [](objc::Class self, std::vector<ObjectRef> tokens, int64_t scope, ObjectRef mall, bool* showRecipient) {
                return criterionForSuggestions(self, tokens, scope, mall, showRecipient);
            })
        .classMethod(
            "CVcriterionForSuggestions:scope:inMessageListContentController:shouldShowRecipient:",
            [](objc::Class self, std::vector<ObjectRef> tokens, int64_t scope, ObjectRef controller,
               bool* showRecipient) { return criterionForSuggestions(self, tokens, scope, controller, showRecipient); })
        .protocol("MailSearchCriteriaHelper_CV", {"+CVcriterionForSuggestion:forSavedSearch:"})
        .protocol("MailSearchCriteriaHelper_CV_10_9_MAX", {"+CVcriterionForSuggestions:scope:inMessageMall:"})
        // Also installed from 10.12, where the host no longer calls this form.
        .protocol("MailSearchCriteriaHelper_CV_10_10_MIN",
                  {"+CVcriterionForSuggestions:scope:inMessageMall:shouldShowRecipient:"})
        .protocol("MailSearchCriteriaHelper_CV_10_12_MIN",
                  {"+CVcriterionForSuggestions:scope:inMessageListContentController:shouldShowRecipient:"});
    gHelperProvider = helper.registerClass();

    gSuggesterProvider =
        objc::ClassBuilder("SGTSuggester_CV", CVSwizzle::cls())
            .classMethod("CVsuggestersForMails",
                         [](objc::Class self) {
                             // The host's own suggesters come first and keep their order; a new
                             // suggester for each kind is added behind them on every call.
                             auto list = objc::send<std::vector<ObjectRef>>(self, "CVsuggestersForMails");
                             for (const Kind& kind : CVSuggestionKinds::kAll)
                                 list.push_back(objc::class_createInstance(CVSuggestionKinds::suggesterClassOf(kind)));
                             return list;
                         })
            .protocol("SGTSuggester_CV", {"+CVsuggestersForMails"})
            .registerClass();

    objc::ClassBuilder genius("SGTMailQueryGenius_CV", CVSwizzle::cls());
    for (const Kind& each : CVSuggestionKinds::kAll) {
        // The methods run long after this loop, so they hold a pointer to the entry of kAll
        // itself, which has to stay at its address as long as the class is in use.
        const Kind* k = &each;
        genius
            .method(each.geniusGetter,
                    [k](objc::Object* self) {
                        return objc::associatedValue<ns::Value>(self, k->geniusKey).value_or(ns::Value());
                    })
            .method(each.geniusSetter, [k](objc::Object* self, ns::Array list) {
                // The list is kept under the kind's key for the getter, then handed to the
                // suggesters registered at this moment whose class fits the kind; null entries and
                // suggesters of other classes are passed over.
                objc::objc_setAssociatedObject(self, k->geniusKey, std::any(ns::Value(list)));
                objc::Class suggester = CVSuggestionKinds::suggesterClassOf(*k);
                for (const auto& s : objc::send<std::vector<ObjectRef>>(self, "_registeredSuggesters"))
                    if (s && objc::class_isSubclassOf(objc::object_getClass(s.get()), suggester))
                        objc::send(s, k->listSetter, list);
            });
    }
    gGeniusProvider = genius
                          .method("CVdealloc",
                                  [](objc::Object* self) {
                                      // The lists are dropped before the host's dealloc runs,
                                      // because self may not be used after it.
                                      for (const Kind& kind : CVSuggestionKinds::kAll)
                                          objc::objc_setAssociatedObject(self, kind.geniusKey, std::any());
                                      objc::send(self, "CVdealloc");
                                  })
                          .protocol("SGTMailQueryGenius_CV", {"-CVdealloc"})
                          .registerClass();
}

std::mutex gInstallLock;
CVProviderInstallation gHelper, gSuggester, gGenius;

}  // namespace

CriterionRef CVCriterionForTagSuggestion(const ObjectRef& token) {
    // Casting a null pointer gives null as well, so a null token and an object that is no
    // suggestion both answer nullptr, which makes CVcriterionForSuggestion:forSavedSearch: turn to
    // the host.
    auto* s = dynamic_cast<sgt::SGTSuggestion*>(token.get());
    if (!s) return nullptr;
    objc::Class cls = objc::object_getClass(s);
    for (const Kind& kind : CVSuggestionKinds::kAll) {
        // The first kind whose token class fits decides, subclasses included; later kinds are not
        // looked at.
        if (!objc::class_isSubclassOf(cls, CVSuggestionKinds::tokenClassOf(kind))) continue;
        CriterionRef made;
        if (&kind == &CVSuggestionKinds::kNotes) {
            // A raw notes token has no values: what was typed is the note text looked for.
            made = newLeaf(kind.criterionIdentifier, 3, s->values.empty() ? s->displayName : s->values.front());
        } else {
            // A token showing Travel gives a leaf with expression Travel and qualifier 3, or
            // qualifier 0 when its represented object is of the kind's raw category class.
            made =
                newLeaf(kind.criterionIdentifier, isRawCategoryOf(s->representedObject, kind) ? 0 : 3, s->displayName);
        }
        objc::send(made, "setOriginatedFromSearchSuggestion:", true);
        return made;
    }
    return nullptr;
}

// The answer may be a new criterion, so callers must use the result and not the one they passed.
// Null and types outside the two cases below come back unchanged.
CriterionRef CVCriterionOmittingJunk(const CriterionRef& made) {
    if (!made) return made;
    const int64_t type = made->criterionType();
    // The criterion is put into a new compound in which both it and the junk leaf must be
    // satisfied. Type 4000 is wrapped this way, 3999 is not.
    if (type > 3999) {
        auto compound = newLeaf("", 0, "");
        compound->setCriterionType(mail::kCriterionTypeCompound);
        compound->setAllCriteriaMustBeSatisfied(true);
        compound->setName("user criteria");
        objc::send(compound, "setOriginatedFromSearchSuggestion:", true);
        compound->setCriteria({made, omitJunk()});
        return compound;
    }
    if (type == mail::kCriterionTypeCompound) {
        mail::CriterionList members = made->criteria();
        // One member that is not the plug-in's own is enough to return the compound as the host
        // made it. Two members that both belong to the plug-in become three; an empty list passes
        // the test too and ends with the junk leaf alone.
        for (const auto& m : members)
            if (!MFCriterion_CV::isCorvaneCriterion(m)) return made;
        members.push_back(omitJunk());
        made->setCriteria(members);
    }
    return made;
}

void CVInstallSearchSuggestions() {
    static std::once_flag registered;
    // Registration happens once per process, and call_once makes a second caller wait until it is
    // done, so the provider pointers are set before they are read below. An uninstall leaves the
    // classes registered, and a later install uses them again.
    std::call_once(registered, registerProviders);
    std::lock_guard guard(gInstallLock);
    // The host's classes come with the Suggestions framework; make sure they are there.
    sgt::SGTSuggester::cls();
    sgt::SGTMailQueryGenius::cls();
    sgt::MailSearchCriteriaHelper::cls();
    // Each installation is asked on its own, so calling this again leaves alone what is already in
    // place.
    if (!gHelper.installed()) gHelper.install(gHelperProvider, CVclassFromName("MailSearchCriteriaHelper"));
    if (!gSuggester.installed()) gSuggester.install(gSuggesterProvider, CVclassFromName("SGTSuggester"));
    if (!gGenius.installed()) gGenius.install(gGeniusProvider, CVclassFromName("SGTMailQueryGenius"));
}

void CVUninstallSearchSuggestions() {
    std::lock_guard guard(gInstallLock);
    // Taken out in the reverse of the order they were put in.
    gGenius.uninstall();
    gSuggester.uninstall();
    gHelper.uninstall();
}
