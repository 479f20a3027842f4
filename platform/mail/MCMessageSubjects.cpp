/*
 * Measures the reply and forward prefixes at the start of a subject and adds the subject variants
 * to the message class. The variants ask for the subject anew on each call, and two of them share
 * the one measuring function, so the cut text and the reported length agree.
 */
#include "platform/mail/MCMessageSubjects.h"

#include <cctype>
#include <cstdint>
#include <mutex>

#include "platform/mail/MCMessage.h"
#include "platform/runtime/Implementation.h"

namespace mail {

// Each round takes one prefix and its blanks, and the scan ends with the first round that takes
// none: "Re: Fw: Hi" goes from 0 to 4 to 8, leaving "Hi". A blank before the first prefix gives 0.
size_t subjectPrefixLength(const std::string& subject) {
    static const char* const kPrefixes[] = {"re:", "fwd:", "fw:"};
    size_t at = 0;
    for (bool found = true; found;) {
        found = false;
        for (const char* prefix : kPrefixes) {
            const std::string p(prefix);
            // at never passes the size, so the unsigned difference can't wrap, and the comparison
            // below stays inside the subject.
            if (subject.size() - at < p.size()) continue;
            bool same = true;
            for (size_t i = 0; i < p.size() && same; ++i)
                same = std::tolower(static_cast<unsigned char>(subject[at + i])) == p[i];
            if (!same) continue;
            at += p.size();
            while (at < subject.size() && subject[at] == ' ') ++at;
            found = true;
            break;
        }
    }
    return at;
}

void registerMessageSubjectMethods() {
    static std::once_flag once;
    std::call_once(once, [] {
        objc::Class cls = MCMessage::cls();
        auto add = [cls](const char* name, objc::IMP imp, const std::string& types) {
            objc::class_addMethod(cls, objc::sel_registerName(name), std::move(imp), types);
        };
        auto ifAvailable = [](MCMessage* self) { return self->subject(); };
        add("subjectIfAvailable", objc::imp(ifAvailable), objc::typeEncodingOf(ifAvailable));
        auto withoutPrefix = [](MCMessage* self) {
            std::string subject = self->subject();
            return subject.substr(subjectPrefixLength(subject));
        };
        add("subjectNotIncludingReAndFwdPrefix", objc::imp(withoutPrefix), objc::typeEncodingOf(withoutPrefix));
        auto andPrefix = [](MCMessage* self, uint64_t* prefixLength) {
            std::string subject = self->subject();
            if (prefixLength) *prefixLength = subjectPrefixLength(subject);
            return subject;
        };
        add("subjectAndPrefixLength:", objc::imp(andPrefix), objc::typeEncodingOf(andPrefix));
    });
}

}  // namespace mail
