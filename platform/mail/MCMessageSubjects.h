#pragma once
// The host message's subject variants beside its plain `subject`, added to "MCMessage" (kept apart
// from the class's own declaration so the class can grow elsewhere):
//   -subjectIfAvailable                   the subject without fetching anything: the stored subject
//   -subjectNotIncludingReAndFwdPrefix    the subject without its leading reply and forward prefixes
//   -subjectAndPrefixLength: (uint64_t*)  the subject; the length in bytes of those prefixes is
//                                         written through the pointer when it is not null
// Each reads `subject` by selector, so a replacement of it is seen here too.
#include <cstddef>
#include <string>

namespace mail {

// Adds the three methods once; later calls (and a class that already has them) change nothing.
void registerMessageSubjectMethods();

// The byte length of the leading "Re:", "Fwd:", "Fw:" prefixes (any case, repeated, each with the
// blanks after it) of a subject.
size_t subjectPrefixLength(const std::string& subject);

}  // namespace mail
