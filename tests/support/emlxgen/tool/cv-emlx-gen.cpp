// cv-emlx-gen: writes a deterministic mail store of .emlx files for tests, benchmarks and demos.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "tests/support/emlxgen/EmlxGenerator.h"

namespace {

// The stream is a parameter because asked-for help goes to stdout and a wrong command line to
// stderr. The defaults in the text are typed by hand and have to follow those in Options.
void usage(FILE* out) {
    std::fprintf(out,
                 "usage: cv-emlx-gen --out DIR [options]\n"
                 "  --out DIR            the mail folder to fill (e.g. a V5 folder); made when missing\n"
                 "  --account NAME       account folder (default Local)\n"
                 "  --mailboxes A,B,...  mailbox names (default INBOX)\n"
                 "  --count N            messages per mailbox (default 10)\n"
                 "  --seed N             seed; the same options and seed give the same files (default 1)\n"
                 "  --first-id N         first library id (default 1)\n"
                 "  --header-tags F      share 0..1 of messages with tags in the X-Corvane header (default 0.3)\n"
                 "  --plist-tags F       share 0..1 with tags in the property list (default 0.5)\n"
                 "  --gmail F            share 0..1 with a Gmail message id (default 0)\n"
                 "  --partial F          share 0..1 named <id>.partial.emlx (default 0)\n"
                 "  --no-deleted         no message flagged deleted (each one is a row of the list)\n"
                 "  --uuid TEXT          library identifier: the folder inside each mailbox and the\n"
                 "                       Envelope Index's UUID\n"
                 "  --envelope-index     also write MailData/Envelope Index\n"
                 "  --list               print one line per message: id, tags (none|header|plist|both),\n"
                 "                       Gmail id, path\n");
}

// Takes the text only when strtod consumes all of it, so "12x" and "" fail while "1e3" gives 1000.
// Both limits are allowed values, and *out is left alone on failure.
bool number(const char* text, double low, double high, double* out) {
    char* end = nullptr;
    double value = std::strtod(text, &end);
    if (!text[0] || *end || value < low || value > high) return false;
    *out = value;
    return true;
}

}  // namespace

// Reads the options, checks them together, generates the store and prints the result. Exit status
// 2 means a wrong command line, 1 that generating failed.
int main(int argc, char** argv) {
    emlxgen::Options options;
    bool list = false;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        // Moves i on by one, so the loop does not see the value as an option. Call it once per
        // option: a second call would take the next argument. Whatever follows is taken as the
        // value, even a text starting with dashes.
        auto value = [&]() -> const char* {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "Error: %s needs a value\n", arg.c_str());
                std::exit(2);
            }
            return argv[++i];
        };
        double n = 0;
        // Whole-number options pass through here as well and are cast by the caller, which drops a
        // fraction: --count 2.7 gives 2.
        auto numeric = [&](double low, double high) {
            const char* text = value();
            if (!number(text, low, high, &n)) {
                std::fprintf(stderr, "Error: bad value for %s: %s\n", arg.c_str(), text);
                std::exit(2);
            }
            return n;
        };
        if (arg == "--out") {
            options.outputFolder = value();
        } else if (arg == "--account") {
            options.account = value();
        } else if (arg == "--mailboxes") {
            // The given names replace the default INBOX, and a later --mailboxes replaces an
            // earlier one.
            options.mailboxes.clear();
            std::string names = value();
            // Empty names are skipped. For "A,,B" start goes 0, 2, 3 and then 5, which is past the
            // size of 4 and ends the loop; A and B remain. A lone "," leaves no mailbox and is
            // caught by the check after the option loop.
            for (std::size_t start = 0; start <= names.size();) {
                std::size_t comma = names.find(',', start);
                if (comma == std::string::npos) comma = names.size();
                if (comma > start) {
                    // A name given twice would be one mailbox counted as two.
                    const std::string name = names.substr(start, comma - start);
                    if (std::find(options.mailboxes.begin(), options.mailboxes.end(), name) !=
                        options.mailboxes.end()) {
                        std::fprintf(stderr, "Error: --mailboxes names \"%s\" twice; give each mailbox once\n",
                                     name.c_str());
                        return 2;
                    }
                    options.mailboxes.push_back(name);
                }
                start = comma + 1;
            }
        } else if (arg == "--count") {
            options.messagesPerMailbox = static_cast<std::size_t>(numeric(0, 1e9));
        } else if (arg == "--seed") {
            // The upper limit lies below 2^64, so the cast cannot overflow.
            options.seed = static_cast<uint64_t>(numeric(0, 1.8e19));
        } else if (arg == "--first-id") {
            // 9e15 is below 2^53, so every whole id up to it survives the way through a double
            // exactly. Zero is refused.
            options.firstLibraryID = static_cast<uint64_t>(numeric(1, 9e15));
        } else if (arg == "--header-tags") {
            options.headerTagShare = numeric(0, 1);
        } else if (arg == "--plist-tags") {
            options.plistTagShare = numeric(0, 1);
        } else if (arg == "--gmail") {
            options.gmailShare = numeric(0, 1);
        } else if (arg == "--partial") {
            options.partialShare = numeric(0, 1);
        } else if (arg == "--uuid") {
            options.libraryUUID = value();
        } else if (arg == "--envelope-index") {
            options.envelopeIndex = true;
        } else if (arg == "--no-deleted") {
            options.noDeleted = true;
        } else if (arg == "--list") {
            list = true;
        } else if (arg == "--help" || arg == "-h") {
            usage(stdout);
            return 0;
        } else {
            std::fprintf(stderr, "Error: unknown option %s\n", arg.c_str());
            usage(stderr);
            return 2;
        }
    }
    // The library identifier becomes a single folder name in each mailbox, so a slash in it would
    // split it into nested folders.
    if (options.outputFolder.empty() || options.mailboxes.empty() || options.libraryUUID.empty() ||
        options.libraryUUID.find('/') != std::string::npos) {
        usage(stderr);
        return 2;
    }
    ns::Error error;
    auto messages = emlxgen::generate(options, &error);
    // With --count 0 an empty result is the expected one, so it counts as a failure only when
    // messages were asked for.
    if (messages.empty() && options.messagesPerMailbox > 0) {
        std::fprintf(stderr, "Error: %s\n", error.message.c_str());
        return 1;
    }
    if (list) {
        for (const auto& m : messages) {
            // Asks whether the tags were written at all, not what they hold.
            const char* tags = m.headerTags ? (m.plistTags ? "both" : "header") : (m.plistTags ? "plist" : "none");
            // Tabs part the fields, so a path with blanks stays one field; a Gmail id of 0 means
            // none. The casts make the 64-bit ids fit %llu on platforms where uint64_t is another
            // type.
            std::printf("%llu\t%s\t%llu\t%s\n", static_cast<unsigned long long>(m.libraryID), tags,
                        static_cast<unsigned long long>(m.gmailID), m.path.c_str());
        }
    }
    // This line goes to stdout after the list too, so a script reading --list has to leave out the
    // last line.
    std::printf("wrote %zu messages in %zu mailboxes to %s\n", messages.size(), options.mailboxes.size(),
                options.outputFolder.c_str());
    return 0;
}
