/*
 * Builds the conversation row class and the class that loads conversation members, with lambdas as
 * their runtime methods. A thread gets its members, flags and colour together in make and reads
 * them back under its own lock; its subject stays empty until updateSubjectEtc is sent. Member
 * loading works on process-wide state instead, a map by conversation id and an optional loader,
 * which ConversationsObserver objects share. Both cls methods go through
 * registerConversationClasses, which registers the two classes together, and then look theirs up
 * by name.
 */
#include "platform/mail/MFMessageThread.h"

#include <map>

#include "platform/mail/HostOS.h"
#include "platform/runtime/ClassBuilder.h"

namespace mail {

namespace {

std::mutex gConversationsLock;
std::map<int64_t, MessageList> gConversations;
ConversationsObserver::Loader gLoader;

// Joins the stored members in the order of the ids. An unknown id adds nothing and a repeated one
// adds its members again: with 7 holding a, b and 9 holding c, the ids 9, 7, 9 give c, a, b, c.
MessageList loadMembers(const std::vector<int64_t>& ids) {
    ConversationsObserver::Loader loader;
    MessageList members;
    {
        std::lock_guard guard(gConversationsLock);
        // Copied out so that it can run after the lock is released; a loader that itself calls
        // setConversationMembers would otherwise block on this mutex.
        loader = gLoader;
        for (int64_t id : ids)
            if (auto it = gConversations.find(id); it != gConversations.end())
                members.insert(members.end(), it->second.begin(), it->second.end());
    }
    // A loader's answer wins even when it is empty; the members gathered above are then dropped.
    return loader ? loader(ids) : members;
}

}  // namespace

struct ThreadAccess {
    using T = MFMessageThread;
    // Hands back a copy, so the caller can send messages to the members without holding the
    // thread's lock.
    static MessageList members(T* self) {
        std::lock_guard guard(self->lock_);
        return self->members_;
    }
    static objc::Class makeClass() {
        return objc::ClassBuilder("MFMessageThread", "NSObject")
            .instancesAre<T>()
            .method("orderedMessages",
                    [](T* self) {
                        // This range and the one of filteredMessages meet without overlap: 10.11
                        // answers filteredMessages, 10.12 orderedMessages, and the other one
                        // throws.
                        requireHostOS("orderedMessages", 12);
                        return members(self);
                    })
            .method("filteredMessages",
                    [](T* self) {
                        requireHostOS("filteredMessages", 0, 11);
                        return members(self);
                    })
            .method("messageFlags",
                    [](T* self) {
                        std::lock_guard guard(self->lock_);
                        return self->flags_;
                    })
            .method("color",
                    [](T* self) {
                        std::lock_guard guard(self->lock_);
                        return self->color_;
                    })
            .method("subject",
                    [](T* self) {
                        std::lock_guard guard(self->lock_);
                        return self->subject_;
                    })
            .method("updateSubjectEtc",
                    [](T* self) {
                        // members takes and releases lock_ by itself, and the mutex is not
                        // recursive, so the lock is taken here only after the subject has been
                        // fetched. A thread without members gets an empty subject.
                        auto list = members(self);
                        std::string subject = list.empty() ? std::string() : list.front()->subject();
                        std::lock_guard guard(self->lock_);
                        self->subject_ = std::move(subject);
                    })
            .registerClass();
    }
    // Leaves subject_ as it was; updateSubjectEtc has to be sent afterwards for the subject to
    // follow the new members.
    static void set(T* self, MessageList members, uint64_t flags, std::optional<ns::Color> color) {
        std::lock_guard guard(self->lock_);
        self->members_ = std::move(members);
        self->flags_ = flags;
        self->color_ = color;
    }
};

objc::Class MFMessageThread::cls() {
    static objc::Class cls = [] {
        registerConversationClasses();
        return objc::objc_getClass("MFMessageThread");
    }();
    return cls;
}

std::shared_ptr<MFMessageThread> MFMessageThread::make(MessageList members, uint64_t flags,
                                                       std::optional<ns::Color> color) {
    // The fields are filled before the pointer is returned, so no caller sees the thread without
    // its members.
    auto thread = objc::createInstance<MFMessageThread>(cls());
    ThreadAccess::set(thread.get(), std::move(members), flags, color);
    return thread;
}

objc::Class ConversationsObserver::cls() {
    static objc::Class cls = [] {
        registerConversationClasses();
        return objc::objc_getClass("ConversationsObserver");
    }();
    return cls;
}

std::shared_ptr<ConversationsObserver> ConversationsObserver::make() {
    return objc::createInstance<ConversationsObserver>(cls());
}

void ConversationsObserver::setConversationMembers(int64_t conversationID, MessageList members) {
    std::lock_guard guard(gConversationsLock);
    // Replaces the earlier list rather than adding to it. An empty list loads the same as an
    // unknown id.
    gConversations[conversationID] = std::move(members);
}

void ConversationsObserver::resetConversations() {
    std::lock_guard guard(gConversationsLock);
    gConversations.clear();
    // The loader goes too, so later loads read the map again, which is empty until members are
    // set.
    gLoader = nullptr;
}

void ConversationsObserver::setLoader(Loader loader) {
    std::lock_guard guard(gConversationsLock);
    // An empty function switches back to the stored members.
    gLoader = std::move(loader);
}

void registerConversationClasses() {
    static const bool registered = [] {
        ThreadAccess::makeClass();
        // Both methods end in loadMembers; a single id travels as a list of one, so a loader has
        // one form to handle.
        objc::ClassBuilder("ConversationsObserver", "NSObject")
            .instancesAre<ConversationsObserver>()
            .method("_allMessagesForConversationIDNumber:",
                    [](ConversationsObserver*, int64_t id) { return loadMembers({id}); })
            .method("_allMessagesForConversations:",
                    [](ConversationsObserver*, std::vector<int64_t> ids) { return loadMembers(ids); })
            .registerClass();
        registerMessageColorMethods();
        return true;
    }();
    (void)registered;
}

}  // namespace mail
