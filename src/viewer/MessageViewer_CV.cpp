#include "src/viewer/MessageViewer_CV.h"

#include <algorithm>
#include <any>
#include <mutex>
#include <optional>
#include <set>

#include "platform/appkit/Window.h"
#include "platform/foundation/RunLoop.h"
#include "platform/runtime/ClassBuilder.h"
#include "platform/runtime/Send.h"
#include "src/foundation/bridging/CVClassLookup.h"
#include "src/foundation/bridging/CVSwizzle.h"
#include "src/foundation/ui/CVViewCategories.h"
#include "src/tagdata/CVTagKeys.h"
#include "src/tagdata/CorvaneData.h"
#include "src/tagwindow/CVTaggingWindowClasses.h"
#include "src/tagwindow/CVWindowItems.h"
#include "src/tagwindow/CorvaneController.h"

namespace {

const void* controllerKey() { return objc::sel_registerName("quenbry.corvaneController"); }
const void* hostKey() { return objc::sel_registerName("quenbry.corvaneControllerHost"); }

// The tag keys a close handler writes; any other key of the edited dictionary is left alone.
const std::vector<std::string>& appliedKeys() {
    static const std::vector<std::string> keys = {kCVKeywordDataKey,       kCVProjectDataKey,    kCVPriorityDataKey,
                                                  kCVColorDataKey,         kCVTickleDateDataKey, kCVNoteDataKey,
                                                  kCVNoteAsSubjectDataKey, kCVICalDataKey};
    return keys;
}

// The controller's delegate on the viewer's behalf: it answers through the viewer's own methods and
// applies the edits when the window closes.
class ViewerTagHost : public CorvaneControllerDelegate {
public:
    explicit ViewerTagHost(objc::Object* viewer) : viewer_(viewer->weak_from_this()) {}

    mail::MessageList messages;  // the messages of the opening

    void corvaneControllerDidChangeTagDictionary(CorvaneController&, const ns::Dictionary&) override {}
    std::optional<int64_t> orderOfIdentifier(const std::string& identifier) override {
        auto viewer = viewer_.lock();
        if (!viewer) return std::nullopt;
        return objc::send<int64_t>(viewer, "orderOfIdentifier:", identifier);
    }
    std::optional<std::vector<std::string>> windowItemIdentifiers() override {
        auto viewer = viewer_.lock();
        if (!viewer) return std::nullopt;
        return objc::send<std::vector<std::string>>(viewer, "windowItemIdentifiers");
    }
    void tagsControllerDidCloseTagWindow(CorvaneController& controller, int64_t returnCode) override {
        if (returnCode != 0) apply(controller);
        messages.clear();
    }
    void tagsControllerDidCloseTagWindow(CorvaneController& controller) override {
        apply(controller);
        messages.clear();
    }

private:
    void apply(CorvaneController& controller) { CVApplyTagEdits(CVTagEditsOfController(controller), messages); }
    std::weak_ptr<objc::Object> viewer_;
};

std::shared_ptr<ViewerTagHost> tagHostOf(objc::Object* viewer) {
    auto host = objc::associatedValue<std::shared_ptr<ViewerTagHost>>(viewer, hostKey());
    if (host && *host) return *host;
    auto made = std::make_shared<ViewerTagHost>(viewer);
    objc::objc_setAssociatedObject(viewer, hostKey(), made);
    return made;
}

std::shared_ptr<CorvaneController> controllerOf(objc::Object* viewer) {
    auto kept = objc::associatedValue<std::shared_ptr<CorvaneController>>(viewer, controllerKey());
    if (kept && *kept) return *kept;
    auto made = CorvaneController::make(tagHostOf(viewer));
    objc::objc_setAssociatedObject(viewer, controllerKey(), made);
    return made;
}

std::vector<std::string> windowItemIdentifiers(objc::Object* viewer) {
    auto ids = CVWindowItems::windowItemIdentifiers();
    const bool several = objc::respondsToSelector(viewer, "selectedMessages") &&
                         objc::send<mail::MessageList>(viewer, "selectedMessages").size() > 1;
    if (several) ids.erase(std::remove(ids.begin(), ids.end(), std::string(kCVCalendarIdentifier)), ids.end());
    return ids;
}

int64_t orderOfIdentifier(objc::Object*, const std::string& identifier) {
    const std::string id = identifier == kCVMultiMessageKeywordIdentifier ? kCVKeywordIdentifier : identifier;
    auto ids = CVWindowItems::windowItemIdentifiers();
    auto it = std::find(ids.begin(), ids.end(), id);
    return it == ids.end() ? INT64_MAX : it - ids.begin();
}

ns::Value jsonSafe(const ns::Value& value) {
    if (CorvaneData::isMultiple(value)) return ns::Value("<multiple>");
    if (value.isDictionary()) {
        ns::Dictionary out;
        for (const auto& [k, v] : value.asDictionary()) out[k] = jsonSafe(v);
        return ns::Value(out);
    }
    if (value.isArray()) {
        ns::Array out;
        for (const auto& v : value.asArray()) out.push_back(jsonSafe(v));
        return ns::Value(out);
    }
    return value;
}

void tagMessages(objc::Object* viewer, mail::MessageList messages, std::vector<std::string> identifiers,
                 std::shared_ptr<appkit::View> view) {
    if (messages.empty()) return;
    CVRegisterTaggingWindowClasses();
    auto controller = controllerOf(viewer);
    if (controller->isPopupWindowVisible()) return;
    ns::Array details;
    for (const auto& message : messages) {
        ns::Dictionary detail;
        if (objc::respondsToSelector(message, "libraryID"))
            detail["libraryID"] = ns::Value(static_cast<int64_t>(objc::send<uint64_t>(message, "libraryID")));
        details.push_back(ns::Value(detail));
    }
    if (identifiers.empty()) identifiers = objc::send<std::vector<std::string>>(viewer, "windowItemIdentifiers");
    if (CVKeywordListsDiffer(messages))
        std::replace(identifiers.begin(), identifiers.end(), std::string(kCVKeywordIdentifier),
                     std::string(kCVMultiMessageKeywordIdentifier));
    tagHostOf(viewer)->messages = messages;
    controller->setMessageDetails(details);
    controller->setInitialTags(CVMergedTagDictionary(messages));
    const appkit::Rect anchor = view ? CVconvertRectToScreen(*view, view->bounds()) : appkit::Rect{};
    controller->popupWindowForIdentifiers(identifiers, view, anchor);
}

ns::Value tagWindowState(objc::Object* viewer) {
    auto kept = objc::associatedValue<std::shared_ptr<CorvaneController>>(viewer, controllerKey());
    auto controller = kept ? *kept : nullptr;
    if (!controller) return ns::Value(ns::Dictionary{{"open", ns::Value(false)}});
    return ns::Value(ns::Dictionary{{"open", ns::Value(controller->isPopupWindowVisible())},
                                    {"initial", jsonSafe(ns::Value(controller->initialTagDictionary()))},
                                    {"current", jsonSafe(ns::Value(controller->currentTagDictionary()))}});
}

objc::Class providerClass() {
    static objc::Class cls =
        objc::ClassBuilder("MessageViewer_CV", CVSwizzle::cls())
            .method("corvaneController", [](objc::Object* self) { return controllerOf(self); })
            .method("windowItemIdentifiers", [](objc::Object* self) { return windowItemIdentifiers(self); })
            .method("orderOfIdentifier:",
                    [](objc::Object* self, std::string identifier) { return orderOfIdentifier(self, identifier); })
            .method("tagMessages:identifiers:forView:",
                    [](objc::Object* self, mail::MessageList messages, std::vector<std::string> identifiers,
                       std::shared_ptr<appkit::View> view) { tagMessages(self, messages, identifiers, view); })
            .method("cvTagWindowState", [](objc::Object* self) { return tagWindowState(self); })
            .registerClass();
    return cls;
}

std::mutex gLock;
objc::Class gInstalledOn = nullptr;

}  // namespace

ns::Dictionary CVTagEditsOfController(const CorvaneController& controller) {
    const ns::Dictionary& initial = controller.initialTagDictionary();
    const ns::Dictionary& current = controller.currentTagDictionary();
    ns::Dictionary edits;
    for (const auto& key : appliedKeys()) {
        auto now = current.find(key), before = initial.find(key);
        const bool inCurrent = now != current.end(), inInitial = before != initial.end();
        if (inCurrent && CorvaneData::isMultiple(now->second)) continue;
        if (!inCurrent && !inInitial) continue;
        if (inCurrent && inInitial && now->second == before->second) continue;
        edits[key] = inCurrent ? now->second : ns::Value();
    }
    // Several messages' keywords are edited per message (added, then removed), never replaced.
    bool perMessageKeywords = false;
    for (const char* key : {kCVAddedKeywordsKey, kCVRemovedKeywordsKey})
        if (auto it = current.find(key); it != current.end()) {
            edits[key] = it->second;
            perMessageKeywords = true;
        }
    if (perMessageKeywords) edits.erase(kCVKeywordDataKey);
    if (auto append = current.find(kCVAppendNoteKey); append != current.end() && append->second.boolValue())
        edits[kCVAppendNoteKey] = ns::Value(true);
    return edits;
}

size_t CVApplyTagEdits(const ns::Dictionary& edits, const mail::MessageList& messages) {
    if (edits.empty()) return 0;
    auto titles = [&](const char* key) {
        std::vector<std::string> out;
        if (auto it = edits.find(key); it != edits.end())
            for (const auto& t : it->second.asArray())
                if (t.isString()) out.push_back(t.asString());
        return out;
    };
    const std::vector<std::string> added = titles(kCVAddedKeywordsKey), removed = titles(kCVRemovedKeywordsKey);
    const bool append = edits.count(kCVAppendNoteKey) && edits.at(kCVAppendNoteKey).boolValue();
    size_t changed = 0;
    for (const auto& message : messages) {
        auto record = message ? objc::send<CorvaneDataRef>(message, "corvaneData") : nullptr;
        if (!record) continue;
        auto edit = [&](CorvaneData& target) {
            for (const auto& [key, value] : edits) {
                if (key == kCVAddedKeywordsKey || key == kCVRemovedKeywordsKey || key == kCVAppendNoteKey) continue;
                if (key == kCVNoteDataKey && append && value.isString()) {
                    const ns::Value existing = target.dictionaryRepresentation()[kCVNoteDataKey];
                    target.setTagData(ns::Value(existing.stringValue() + value.asString()), key);
                    continue;
                }
                target.setTagData(value, key);
            }
            if (!added.empty()) target.addKeywords(added);
            if (!removed.empty()) target.removeKeywords(removed);
        };
        auto trial = record->temporaryCopy();
        edit(*trial);
        if (trial->dictionaryRepresentation() == record->dictionaryRepresentation()) continue;
        edit(*record);
        if (objc::respondsToSelector(message, "saveToStore")) objc::send(message, "saveToStore");
        ++changed;
    }
    return changed;
}

bool CVKeywordListsDiffer(const mail::MessageList& messages) {
    std::optional<ns::Value> first;
    for (const auto& message : messages) {
        const ns::Dictionary tags =
            message ? objc::send<ns::Dictionary>(message, "corvaneDictionary") : ns::Dictionary();
        auto it = tags.find(kCVKeywordDataKey);
        const ns::Value list = it == tags.end() ? ns::Value(ns::Array{}) : it->second;
        if (!first)
            first = list;
        else if (*first != list)
            return true;
    }
    return false;
}

ns::Dictionary CVMergedTagDictionary(const mail::MessageList& messages) {
    std::vector<ns::Dictionary> dictionaries;
    for (const auto& message : messages)
        dictionaries.push_back(message ? objc::send<ns::Dictionary>(message, "corvaneDictionary") : ns::Dictionary());
    if (dictionaries.empty()) return {};
    if (dictionaries.size() == 1) return dictionaries.front();
    std::set<std::string> keys;
    for (const auto& d : dictionaries)
        for (const auto& [key, value] : d) keys.insert(key);
    ns::Dictionary merged;
    for (const auto& key : keys) {
        if (key == kCVKeywordDataKey) {
            ns::Array all;
            for (const auto& d : dictionaries) {
                auto it = d.find(key);
                if (it == d.end()) continue;
                for (const auto& title : it->second.asArray())
                    if (std::find(all.begin(), all.end(), title) == all.end()) all.push_back(title);
            }
            merged[key] = ns::Value(all);
            continue;
        }
        auto first = dictionaries.front().find(key);
        bool same = first != dictionaries.front().end();
        for (size_t i = 1; same && i < dictionaries.size(); ++i) {
            auto it = dictionaries[i].find(key);
            same = it != dictionaries[i].end() && it->second == first->second;
        }
        merged[key] = same ? first->second : CorvaneData::multiple();
    }
    return merged;
}

void CVInstallViewerHooks() {
    std::lock_guard guard(gLock);
    if (gInstalledOn) return;
    objc::Class host = CVclassFromName("MessageViewer");
    if (!host) return;
    CVRegisterTaggingWindowClasses();
    CVSwizzle::swizzleMethodsUsingProtocolsToClass(providerClass(), host);
    gInstalledOn = host;
}

void CVUninstallViewerHooks() {
    std::lock_guard guard(gLock);
    if (!gInstalledOn) return;
    for (objc::Method m : objc::class_copyMethodList(providerClass()))
        objc::class_removeMethod(gInstalledOn, objc::method_getName(m));
    gInstalledOn = nullptr;
}
