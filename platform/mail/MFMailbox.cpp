#include "platform/mail/MFMailbox.h"

#include "platform/application/Application.h"
#include "platform/foundation/SystemRoot.h"
#include "platform/mail/MFLibrarySearch.h"
#include "platform/runtime/ClassBuilder.h"

namespace mail {

std::string abbreviatingWithTilde(const std::string& path) {
    const std::string home = ns::homeDirectory();
    if (home.empty() || home == "/" || path.compare(0, home.size(), home) != 0) return path;
    if (path.size() == home.size()) return "~";
    return path[home.size()] == '/' ? "~" + path.substr(home.size()) : path;
}

struct MailboxAccess {
    template <class T>
    static auto getter(T MFMailbox::*field) {
        return [field](MFMailbox* self) {
            std::lock_guard guard(self->lock_);
            return self->*field;
        };
    }
    template <class T>
    static auto setter(T MFMailbox::*field) {
        return [field](MFMailbox* self, T value) {
            std::lock_guard guard(self->lock_);
            self->*field = std::move(value);
        };
    }
    static objc::Class makeClass() {
        using M = MFMailbox;
        return objc::ClassBuilder("MFMailbox", "NSObject")
            .instancesAre<M>()
            .method("mailboxName", getter(&M::name_))
            .method("setMailboxName:", setter(&M::name_))
            .method("displayName", getter(&M::name_))
            .method("criteria", getter(&M::criteria_))
            .method("setCriteria:", setter(&M::criteria_))
            .method("allCriteriaMustBeSatisfied", getter(&M::all_))
            .method("setAllCriteriaMustBeSatisfied:", setter(&M::all_))
            .method("criterion",
                    [](M* self) {
                        auto compound = MFMessageCriterion::make();
                        compound->setCriterionType(kCriterionTypeCompound);
                        compound->setAllCriteriaMustBeSatisfied(self->allCriteriaMustBeSatisfied());
                        compound->setCriteria(self->criteria());
                        return compound;
                    })
            .method("type", getter(&M::type_))
            .method("setType:", setter(&M::type_))
            .method("mailboxType", getter(&M::mailboxType_))
            .method("setMailboxType:", setter(&M::mailboxType_))
            .method("attributes", getter(&M::attributes_))
            .method("setAttributes:", setter(&M::attributes_))
            .method("uuid", getter(&M::uuid_))
            .method("setUuid:", setter(&M::uuid_))
            .method("mailboxID", getter(&M::mailboxID_))
            .method("setMailboxID:", setter(&M::mailboxID_))
            .method("URLString",
                    [](M* self) -> std::string {
                        std::lock_guard guard(self->lock_);
                        const bool smart = self->type_ == kMailboxTypeSmart || self->mailboxType_ == kMailboxTypeSmart;
                        if (!smart) return self->url_.empty() ? "mailbox://" + self->name_ : self->url_;
                        return "smartmailbox://" + (self->uuid_.empty() ? self->name_ : self->uuid_);
                    })
            .method("setURLString:", setter(&M::url_))
            .method("fullPath", getter(&M::fullPath_))
            .method("setFullPath:", setter(&M::fullPath_))
            .method("tildeAbbreviatedPath",
                    [](M* self) { return abbreviatingWithTilde(objc::send<std::string>(self, "fullPath")); })
            .method("setValue:forKey:",
                    [](M* self, ns::Value value, std::string key) {
                        std::lock_guard guard(self->lock_);
                        self->values_[key] = std::move(value);
                    })
            .method("valueForKey:",
                    [](M* self, std::string key) {
                        std::lock_guard guard(self->lock_);
                        auto it = self->values_.find(key);
                        return it == self->values_.end() ? ns::Value() : it->second;
                    })
            .registerClass();
    }
};

objc::Class MFMailbox::cls() {
    static objc::Class cls = MailboxAccess::makeClass();
    return cls;
}

MailboxRef MFMailbox::make() { return objc::createInstance<MFMailbox>(cls()); }

// ---- Mailboxes controller ------------------------------------------------------------------------

objc::Class MailboxesController::cls() {
    static objc::Class cls = [] {
        objc::Class c = objc::ClassBuilder("MailboxesController", "NSObject")
                            .instancesAre<MailboxesController>()
                            .method("smartMailboxes",
                                    [](MailboxesController* self) {
                                        std::lock_guard guard(self->lock_);
                                        return self->smartMailboxes_;
                                    })
                            .registerClass();
        // The application object hands the controller out, as the host's does.
        auto f = [](objc::Object*) { return shared(); };
        objc::class_addMethod(ns::Application::cls(), objc::sel_registerName("mailboxesController"), objc::imp(f),
                              objc::typeEncodingOf(f));
        return c;
    }();
    return cls;
}

std::shared_ptr<MailboxesController> MailboxesController::shared() {
    static auto* controller =
        new std::shared_ptr<MailboxesController>(objc::createInstance<MailboxesController>(cls()));
    return *controller;
}

void MailboxesController::setSmartMailboxes(MailboxList mailboxes) {
    std::lock_guard guard(lock_);
    smartMailboxes_ = std::move(mailboxes);
}

// ---- Accounts ------------------------------------------------------------------------------------

void registerMailboxClasses() {
    MFMessageCriterion::cls();
    MFMailbox::cls();
    MailboxesController::cls();
    MFMailAccount::cls();
    LibrarySearch::registerClasses();
}

}  // namespace mail
