// cv-authenticated-copy SOURCE DESTINATION: puts the bundle folder at SOURCE in place of the mail
// bundle at DESTINATION. The update helper runs it through pkexec, as the administrator, when the
// user cannot write the destination's folder, so it trusts nothing it is given: both paths are
// checked before anything is written (softwareupdate::replaceBundleProblem), every entry of the
// source must belong to the user who asked (pkexec's PKEXEC_UID) and is copied with its own mode
// (no set-id bits), the destination and its folders must be that user's or root's, and nothing is
// ever followed through a link.
// Exit status: 0 done, 1 the copy failed (the old version stays), 2 refused.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/softwareupdate/AuthenticatedCopy.h"

namespace {

// The user who asked: pkexec names them when it runs us as root; otherwise whoever runs us.
uid_t caller() {
    const char* asked = std::getenv("PKEXEC_UID");
    if (::getuid() != 0 || !asked || !*asked) return ::getuid();
    char* end = nullptr;
    const unsigned long uid = std::strtoul(asked, &end, 10);
    return *end == '\0' && uid <= 0x7fffffffUL ? static_cast<uid_t>(uid) : static_cast<uid_t>(-1);
}

}  // namespace

int main(int argc, char** argv) {
    constexpr const char* kUsage = "usage: cv-authenticated-copy SOURCE DESTINATION\n";
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            std::fputs(kUsage, stdout);
            return 0;
        }
    // It takes no options: a path starting with "-" is taken for a mistyped one.
    for (int i = 1; i < argc; ++i)
        if (argv[i][0] == '-') {
            std::fprintf(stderr, "cv-authenticated-copy: unknown option %s (it takes none)\n%s", argv[i], kUsage);
            return 2;
        }
    if (argc != 3) {
        std::fprintf(stderr, "cv-authenticated-copy: %s\n%s",
                     argc < 3 ? "a source and a destination are needed" : "more than a source and a destination",
                     kUsage);
        return 2;
    }
    ::umask(022);
    const std::string source = argv[1], destination = argv[2];
    const uid_t asking = caller();
    if (auto problem = softwareupdate::replaceBundleProblem(source, destination, asking)) {
        std::fprintf(stderr, "cv-authenticated-copy: refused: %s\n", problem->c_str());
        return 2;
    }
    std::string why;
    bool refused = false;
    if (!softwareupdate::replaceBundle(source, destination, asking, &why, &refused)) {
        std::fprintf(stderr, "cv-authenticated-copy: %s%s\n", refused ? "refused: " : "", why.c_str());
        return refused ? 2 : 1;
    }
    return 0;
}
