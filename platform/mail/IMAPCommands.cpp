/*
 * Builds the IMAP command classes at run time over two C++ objects, one holding a command's fields
 * and one its text. A command asks itself for its type and command string by message, wraps the
 * result in client data and, when executed, passes itself to the connection, so a subclass's
 * override takes part in each step. Each object's mutex is released before the code here sends a
 * message. registerIMAPCommandClasses() must run before a UID command builds data for its UIDs,
 * since the set formatter is looked up by name.
 */
#include "platform/mail/IMAPCommands.h"

#include "platform/runtime/ClassBuilder.h"

namespace mail {

// Both object classes name this struct as a friend, which lets the lambdas below reach their
// private fields.
struct IMAPAccess {
    using D = IMAPClientData;
    using C = IMAPCommand;

    static objc::Class clientData() {
        return objc::ClassBuilder("IMAPClientData", "NSObject")
            .instancesAre<D>()
            .method("initWithStringWaitingForArguments:",
                    [](D* self, std::string text) {
                        std::lock_guard guard(self->lock_);
                        self->text_ = std::move(text);
                        // Initialising again starts over: the old text is replaced and arguments
                        // are accepted again.
                        self->frozen_ = false;
                        return true;
                    })
            .method("addStringArgument:",
                    [](D* self, std::string argument) {
                        std::lock_guard guard(self->lock_);
                        if (self->frozen_) return;
                        self->text_ += ' ';
                        self->text_ += argument;
                    })
            .method("freeze",
                    [](D* self) {
                        std::lock_guard guard(self->lock_);
                        self->frozen_ = true;
                    })
            .method("isFrozen",
                    [](D* self) {
                        std::lock_guard guard(self->lock_);
                        return self->frozen_;
                    })
            .method("bytes",
                    [](D* self) {
                        std::lock_guard guard(self->lock_);
                        return self->text_;
                    })
            .registerClass();
    }

    // Answers what the connection answers, or false for a null connection. The command goes out as
    // a shared pointer, so it must already be owned by one for shared_from_this() to work.
    static bool execute(C* self, std::shared_ptr<objc::Object> connection) {
        if (!connection || !objc::respondsToSelector(connection, "_sendCommand:")) return false;
        return objc::send<bool>(connection, "_sendCommand:", self->shared_from_this());
    }

    static std::string tag(C* self) {
        std::lock_guard guard(self->lock_);
        return self->tag_;
    }

    static objc::Class command() {
        return objc::ClassBuilder("IMAPCommand", "NSObject")
            .instancesAre<C>()
            .method("tag", [](C* self) { return tag(self); })
            .method("setTag:",
                    [](C* self, std::string tag) {
                        std::lock_guard guard(self->lock_);
                        self->tag_ = std::move(tag);
                    })
            .method("commandTypeString", [](C*) { return std::string(); })
            .method("newCommandString",
                    [](C* self) {
                        // The type comes by message, so overriding commandTypeString changes the
                        // whole string: tag "A7" and "UNSELECT" give "A7 UNSELECT". lock_ is not
                        // held across the send, since an override may take it and std::mutex is
                        // not recursive.
                        const std::string type = objc::send<std::string>(self, "commandTypeString");
                        const std::string t = tag(self);
                        return t.empty() ? type : t + " " + type;
                    })
            .method(
                "newCommandDataForLiteralPlus:",
                [](C* self, bool) { return IMAPClientData::make(objc::send<std::string>(self, "newCommandString")); })
            .method("executeOnConnection:", execute)
            .method("untaggedResponses",
                    [](C* self) {
                        std::lock_guard guard(self->lock_);
                        return self->untagged_;
                    })
            .method("setUntaggedResponses:",
                    [](C* self, UntaggedResponses responses) {
                        std::lock_guard guard(self->lock_);
                        self->untagged_ = std::move(responses);
                    })
            .registerClass();
    }

    // The mailbox name and UIDs lie in the C++ class shared by the commands, so this subclass
    // needs no instance type of its own.
    static objc::Class uidCommand(objc::Class base) {
        return objc::ClassBuilder("IMAPUIDCommand", base)
            .instancesAre<C>()
            .method("initWithMailboxName:UIDs:",
                    [](C* self, std::string mailbox, UIDSet uids) {
                        std::lock_guard guard(self->lock_);
                        self->mailboxName_ = std::move(mailbox);
                        self->uids_ = std::move(uids);
                        return true;
                    })
            .method("mailboxName",
                    [](C* self) {
                        std::lock_guard guard(self->lock_);
                        return self->mailboxName_;
                    })
            .method("uids",
                    [](C* self) {
                        std::lock_guard guard(self->lock_);
                        return self->uids_;
                    })
            .method("newCommandDataForLiteralPlus:",
                    [](C* self, bool) {
                        auto data = IMAPClientData::make(objc::send<std::string>(self, "newCommandString"));
                        // Asked by message rather than read from uids_, so an overridden uids
                        // decides the set.
                        const UIDSet uids = objc::send<UIDSet>(self, "uids");
                        // Skipped for an empty set, because addStringArgument: would append its
                        // space even before an empty text.
                        if (!uids.empty())
                            objc::send(data, "addStringArgument:",
                                       objc::send<std::string>(objc::objc_getClass("IMAPMessageSetFormatter"),
                                                               "newMessageSetForIndexSet:", uids));
                        return data;
                    })
            .registerClass();
    }

    static objc::Class copyCommand(objc::Class base) {
        return objc::ClassBuilder("IMAPUIDCopyCommand", base)
            .instancesAre<C>()
            .method("initWithMailboxName:UIDs:destinationMailboxName:",
                    [](C* self, std::string mailbox, UIDSet uids, std::string destination) {
                        // Sets the inherited fields here under one lock; calling the shorter
                        // initialiser while holding it would lock the same mutex twice.
                        std::lock_guard guard(self->lock_);
                        self->mailboxName_ = std::move(mailbox);
                        self->uids_ = std::move(uids);
                        self->destination_ = std::move(destination);
                        return true;
                    })
            .method("destinationMailboxName",
                    [](C* self) {
                        std::lock_guard guard(self->lock_);
                        return self->destination_;
                    })
            .method("commandTypeString", [](C*) { return std::string("UID COPY"); })
            .method("executeOnConnection:", execute)
            .registerClass();
    }
};

objc::Class IMAPClientData::cls() {
    // A local static is initialised once even when several threads arrive together, so the class
    // is registered a single time.
    static objc::Class c = IMAPAccess::clientData();
    return c;
}

// Initialises by message, so a replaced initialiser takes part; its bool answer does not affect
// what is returned.
std::shared_ptr<IMAPClientData> IMAPClientData::make(const std::string& command) {
    auto data = objc::createInstance<IMAPClientData>(cls());
    objc::send<bool>(data, "initWithStringWaitingForArguments:", command);
    return data;
}

objc::Class IMAPCommand::cls() {
    static objc::Class c = IMAPAccess::command();
    return c;
}

// Relies on the set being sorted and free of duplicates: each outer pass takes one run of
// consecutive UIDs. For {1,2,3,7} the first pass ends with first 1 and last 3, giving "1:3", and
// the second adds ",7".
std::string messageSetText(const UIDSet& uids) {
    std::string out;
    for (auto it = uids.begin(); it != uids.end();) {
        const uint32_t first = *it;
        uint32_t last = first;
        // At the highest 32-bit UID last + 1 wraps to 0, but no element can follow that one, so
        // the end test stops the loop first.
        for (++it; it != uids.end() && *it == last + 1; ++it) last = *it;
        if (!out.empty()) out += ',';
        out += std::to_string(first);
        if (last != first) out += ":" + std::to_string(last);
    }
    return out;
}

// The static's initialiser runs the registrations once, however often this is called. Their order
// matters: a subclass is built from its base's handle, so IMAPCommand comes before the UID
// commands and IMAPUnselectCommand before IMAPCloseCommand.
void registerIMAPCommandClasses() {
    static const bool done = [] {
        IMAPClientData::cls();
        objc::Class command = IMAPCommand::cls();
        objc::ClassBuilder("IMAPMessageSetFormatter", "NSObject")
            .classMethod("newMessageSetForIndexSet:", [](objc::Class, UIDSet uids) { return messageSetText(uids); })
            .registerClass();
        objc::Class uid = IMAPAccess::uidCommand(command);
        IMAPAccess::copyCommand(uid);
        // IMAPCloseCommand derives from this class and overrides only the type, so it takes its
        // executeOnConnection: from here.
        objc::Class unselect = objc::ClassBuilder("IMAPUnselectCommand", command)
                                   .instancesAre<IMAPCommand>()
                                   .method("commandTypeString", [](IMAPCommand*) { return std::string("UNSELECT"); })
                                   .method("executeOnConnection:", IMAPAccess::execute)
                                   .registerClass();
        objc::ClassBuilder("IMAPCloseCommand", unselect)
            .instancesAre<IMAPCommand>()
            .method("commandTypeString", [](IMAPCommand*) { return std::string("CLOSE"); })
            .registerClass();
        objc::ClassBuilder("IMAPCopyActionSyncOperation", "NSObject")
            .method("initWithDataSource:messageAction:",
                    [](objc::Object*, std::shared_ptr<objc::Object>, std::shared_ptr<objc::Object>) { return true; })
            .registerClass();
        return true;
    }();
    (void)done;
}

}  // namespace mail
