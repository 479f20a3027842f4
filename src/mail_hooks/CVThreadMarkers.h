#pragma once
// Markers that a hook puts on the current thread around a host call and takes off on every way out,
// an exception included. A nested call of the same hook leaves the marker set for the outer call:
// each marker puts back exactly what it found.
#include <optional>
#include <string>

#include "platform/foundation/Thread.h"
#include "platform/foundation/Value.h"
#include "src/foundation/CVThreadFlags.h"

class CVScopedThreadFlag {
public:
    explicit CVScopedThreadFlag(std::string name) : name_(std::move(name)), was_(CVThread::corvaneThreadFlag(name_)) {
        CVThread::setCorvaneThreadFlag(name_, true);
    }
    ~CVScopedThreadFlag() {
        if (!was_) CVThread::setCorvaneThreadFlag(name_, false);
    }
    CVScopedThreadFlag(const CVScopedThreadFlag&) = delete;
    CVScopedThreadFlag& operator=(const CVScopedThreadFlag&) = delete;

private:
    std::string name_;
    bool was_;
};

class CVScopedThreadEntry {
public:
    CVScopedThreadEntry(std::string key, ns::Value value) : key_(std::move(key)) {
        ns::Dictionary& entries = ns::Thread::current().threadDictionary();
        if (auto it = entries.find(key_); it != entries.end()) before_ = it->second;
        entries[key_] = std::move(value);
    }
    ~CVScopedThreadEntry() {
        ns::Dictionary& entries = ns::Thread::current().threadDictionary();
        if (before_)
            entries[key_] = *before_;
        else
            entries.erase(key_);
    }
    CVScopedThreadEntry(const CVScopedThreadEntry&) = delete;
    CVScopedThreadEntry& operator=(const CVScopedThreadEntry&) = delete;

private:
    std::string key_;
    std::optional<ns::Value> before_;
};

// While a conversation loads its members, tag searches go to the host untouched.
inline constexpr const char* kCVLoadingConversationKey = "pellmar.CVloadingConversation";
class CVLoadingConversationScope : public CVScopedThreadEntry {
public:
    CVLoadingConversationScope() : CVScopedThreadEntry(kCVLoadingConversationKey, ns::Value(true)) {}
};
