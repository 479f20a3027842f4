/*
 * Writes a mail store to disk from one seeded random stream and reports what it wrote. generate()
 * goes through mailboxes and messages, composes headers, body and property list for each, and
 * writes the file. Beside each file it keeps two records: a Message with the values a test expects
 * to read back, and a row for the index, which is written last and only when asked for. All draws
 * advance the same state, so adding, removing or moving one changes the content of the messages
 * after it.
 */
#include "tests/support/emlxgen/EmlxGenerator.h"

#include <cstdio>

#include "platform/foundation/FileManager.h"
#include "platform/foundation/PropertyList.h"
#include "platform/mail/EnvelopeIndex.h"
#include "src/tagdata/CVTagJSON.h"
#include "src/tagdata/CVTagKeys.h"

namespace emlxgen {
namespace {

// SplitMix64: the same numbers on every platform and standard library.
class Random {
public:
    explicit Random(uint64_t seed) : state_(seed) {}
    // The state only steps by an odd constant and wraps, so it visits all 2^64 values before
    // repeating. The shifts and multiplications scramble a copy and never feed back into it.
    uint64_t next() {
        uint64_t z = (state_ += 0x9E3779B97F4A7C15ULL);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
        return z ^ (z >> 31);
    }
    // Gives 0 to n-1. With n = 0 it answers 0 without a draw, which also avoids a division by
    // zero.
    std::size_t below(std::size_t n) { return n ? static_cast<std::size_t>(next() % n) : 0; }
    // The top 53 bits divided by 2^53 give a value from 0 up to but not including 1, so a share of
    // 0 never hits and a share of 1 always does. One draw is used whatever the share.
    bool chance(double share) { return static_cast<double>(next() >> 11) / 9007199254740992.0 < share; }
    template <class T, std::size_t N>
    const T& pick(const T (&list)[N]) {
        return list[below(N)];
    }

private:
    uint64_t state_;
};

const char* const kKeywords[] = {"Follow up", "Invoice",    "Travel",   "Family",
                                 "Urgent",    "Read later", "Receipts", "Ideas"};
const char* const kProjects[] = {"Website relaunch", "Budget 2027", "Hiring", "Office move", "Conference"};
const char* const kNotes[] = {"Call back on Monday", "Check the figures", "Ask Ann", "Waiting for the contract"};
const char* const kPeople[] = {"Ann Example <ann@example.org>", "Bob Sample <bob@example.net>",
                               "Chloé Dupont <chloe@example.fr>", "Dev Team <dev@lists.example.com>",
                               "Erik Berg <erik@example.se>"};
const char* const kSubjects[] = {"Quarterly plan",         "Lunch on Friday?", "Re: Invoice 4711", "Your trip",
                                 "Minutes of the meeting", "Photos",           "Draft for review"};
const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
const char* const kDays[] = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};

// Seconds since 2001 of 2026-01-01 00:00 UTC: dates are fixed so runs are reproducible.
constexpr double kBaseDate = 788918400.0;

// Keywords are always present; project, priority, note and tickle date each come from a draw of
// their own and are left out when it misses.
ns::Dictionary tagsFor(Random& random) {
    ns::Dictionary tags;
    ns::Array keywords;
    const std::size_t count = 1 + random.below(3);
    // A keyword drawn again is dropped, not redrawn, so the list ends with one to three different
    // entries and is never empty.
    for (std::size_t i = 0; i < count; ++i) {
        ns::Value keyword(random.pick(kKeywords));
        bool seen = false;
        for (const auto& k : keywords) seen = seen || k == keyword;
        if (!seen) keywords.push_back(keyword);
    }
    tags[kCVKeywordDataKey] = ns::Value(keywords);
    if (random.chance(0.6)) tags[kCVProjectDataKey] = ns::Value(random.pick(kProjects));
    // Priorities run from 1 to 5, as below(5) gives 0 to 4.
    if (random.chance(0.5)) tags[kCVPriorityDataKey] = ns::Value(static_cast<int64_t>(1 + random.below(5)));
    if (random.chance(0.3)) tags[kCVNoteDataKey] = ns::Value(random.pick(kNotes));
    if (random.chance(0.3))
        tags[kCVTickleDateDataKey] = ns::Value(ns::Date{kBaseDate + 86400.0 * static_cast<double>(random.below(120))});
    return tags;
}

std::string dateHeader(Random& random) {
    // Stopping at 28 keeps the day valid in every month, February included. The weekday is a draw
    // of its own and need not fit the date.
    const int day = 1 + static_cast<int>(random.below(28));
    char text[64];
    std::snprintf(text, sizeof text, "%s, %d %s 2025 %02d:%02d:%02d +0000", random.pick(kDays), day,
                  random.pick(kMonths), static_cast<int>(random.below(24)), static_cast<int>(random.below(60)),
                  static_cast<int>(random.below(60)));
    return text;
}

}  // namespace

// The length counts the message bytes alone, neither its own line nor the property list: "A:
// b\n\nhi\n" gets the line "9". A reader finds the property list by skipping that many bytes after
// the first line, so the message must go in unchanged after it is measured.
std::string emlxFileContents(const std::string& message, const ns::Dictionary& plist) {
    ns::Data data = ns::dataFromPropertyList(ns::Value(plist), ns::PlistFormat::XML);
    std::string out = std::to_string(message.size()) + "\n" + message;
    out.append(data.begin(), data.end());
    return out;
}

std::string messagesFolder(const Options& options, const std::string& mailbox) {
    std::string folder = ns::appendPathComponent(options.outputFolder, options.account);
    folder = ns::appendPathComponent(folder, mailbox + ".mbox");
    folder = ns::appendPathComponent(folder, options.libraryUUID);
    return ns::appendPathComponent(folder, "Data/Messages");
}

// The result of fclose counts too: buffered bytes may be written only then, and a full disk can
// show up there first. The file is closed even after a short write, and error may be null.
bool writeFixtureFile(const std::string& path, const std::string& bytes, ns::Error* error) {
    std::FILE* file = std::fopen(path.c_str(), "wb");
    bool ok = file && std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
    if (file && std::fclose(file) != 0) ok = false;
    if (!ok && error) error->message = "Cannot write " + path;
    return ok;
}

// A failure returns an empty vector and leaves the files written so far on disk. With no messages
// per mailbox the folders, and the index if wanted, are still made.
std::vector<Message> generate(const Options& options, ns::Error* error) {
    Random random(options.seed);
    std::vector<Message> messages;
    std::vector<mail::EnvelopeMessage> rows;
    uint64_t libraryID = options.firstLibraryID;
    for (std::size_t m = 0; m < options.mailboxes.size(); ++m) {
        const std::string& mailbox = options.mailboxes[m];
        const std::string folder = messagesFolder(options, mailbox);
        if (!ns::createDirectory(folder, true, error)) return {};
        // The library id is not reset per mailbox, so it is unique in the store: with first id 1
        // and ten messages each, the second mailbox starts at 11.
        for (std::size_t i = 0; i < options.messagesPerMailbox; ++i, ++libraryID) {
            Message message;
            message.libraryID = libraryID;
            message.mailbox = mailbox;
            message.messageID =
                "<gen." + std::to_string(options.seed) + "." + std::to_string(libraryID) + "@example.org>";
            message.subject = random.pick(kSubjects);

            std::string headers;
            headers += "Return-Path: <bounce@example.org>\n";
            headers += "Received: from mx.example.org by mail.example.org;\n\t" + dateHeader(random) + "\n";
            const std::string sender = random.pick(kPeople);
            headers += "From: " + sender + "\n";
            headers += "To: " + std::string(random.pick(kPeople)) + "\n";
            if (random.chance(0.3))
                headers += "Cc: " + std::string(random.pick(kPeople)) + ",\n " + random.pick(kPeople) + "\n";
            // About a quarter of the subjects are encoded, a quarter folded and half plain.
            // message.subject must follow what each case writes to the header, since tests compare
            // against it.
            switch (random.below(4)) {
                case 0:  // an encoded word
                    message.subject = "Grüße aus " + std::to_string(libraryID);
                    headers += "Subject: =?utf-8?Q?Gr=C3=BC=C3=9Fe_aus_" + std::to_string(libraryID) + "?=\n";
                    break;
                case 1:  // folded onto a second line
                    headers += "Subject: " + message.subject + ",\n part " + std::to_string(i) + "\n";
                    // The expected subject keeps the line break and the blank of the fold; only
                    // the index row gets it unfolded.
                    message.subject += ",\n part " + std::to_string(i);
                    break;
                default:
                    headers += "Subject: " + message.subject + "\n";
            }
            headers += "Date: " + dateHeader(random) + "\n";
            headers += "Message-ID: " + message.messageID + "\n";
            headers += "MIME-Version: 1.0\nContent-Type: text/plain; charset=utf-8\n";
            if (random.chance(options.headerTagShare)) {
                // The tags are kept as values before they become JSON, so a test compares with the
                // source and not with its text form.
                message.headerTags = tagsFor(random);
                headers += std::string("X-Corvane: ") + corvaneJSON(*message.headerTags) + "\n";
                headers += "X-Corvane-Version: 5.0\n";
            }
            std::string body;
            const std::size_t lines = 2 + random.below(12);
            for (std::size_t l = 0; l < lines; ++l)
                body += "Line " + std::to_string(l) + " of message " + std::to_string(libraryID) +
                        ": lorem ipsum dolor sit amet.\n";

            // The received time is drawn apart from the Date header. Property list and index row
            // share this one value, and likewise the flags below.
            const auto dateReceived = static_cast<int64_t>(1735689600 + random.below(31536000));
            auto flags = static_cast<int64_t>(random.below(1 << 20));
            // The bit is cleared before the flags go to the property list and the row, so both
            // agree. The draw has already happened, so this option does not shift later ones.
            if (options.noDeleted) flags &= ~static_cast<int64_t>(mail::kEnvelopeFlagDeleted);
            ns::Dictionary plist{{"date-received", ns::Value(dateReceived)}, {"flags", ns::Value(flags)}};
            if (random.chance(options.plistTagShare)) {
                message.plistTags = tagsFor(random);
                plist["corvane"] = ns::Value(*message.plistTags);
            }
            if (random.chance(options.gmailShare)) {
                // Adding the library id makes the number unique per message and keeps it away from
                // 0, which means none. It must also fit the signed cast on the next line.
                message.gmailID = 1500000000000000000ULL + libraryID;
                plist["gmailMessageID"] = ns::Value(static_cast<int64_t>(message.gmailID));
            }
            // Only the file name changes; a partial message has the same kind of content as a full
            // one.
            const bool partial = random.chance(options.partialShare);
            message.path =
                ns::appendPathComponent(folder, std::to_string(libraryID) + (partial ? ".partial.emlx" : ".emlx"));
            if (!writeFixtureFile(message.path, emlxFileContents(headers + "\n" + body, plist), error)) return {};
            // The mailbox number is its position plus one and has to match the list built for the
            // index below. The loop erases the line break but not the blank after it: "Photos,\n
            // part 3" becomes "Photos, part 3".
            mail::EnvelopeMessage row{static_cast<int64_t>(libraryID), static_cast<int64_t>(m + 1), message.subject};
            // The row holds the subject unfolded, as the host shows it.
            for (size_t at; (at = row.subject.find("\n ")) != std::string::npos;) row.subject.erase(at, 1);
            row.messageID = message.messageID;
            row.flags = static_cast<uint64_t>(flags);
            row.sender = sender;
            row.dateReceived = dateReceived;
            // Every seventh message has a colour, so the column holds both values and NULL.
            if (libraryID % 7 == 0) row.color = int64_t{0xFF0000} >> (8 * (libraryID % 3));
            // Id 7 now carries the colour 0x00FF00, 14 carries 0x0000FF and 21 carries 0xFF0000.
            // The row holds its own copies, so the message can be moved as well.
            rows.push_back(std::move(row));
            messages.push_back(std::move(message));
        }
    }
    // Written after the loop because it needs the rows of all mailboxes. If it fails, the result
    // is empty although every message file exists.
    if (options.envelopeIndex) {
        const std::string path = mail::envelopeIndexPath(ns::appendPathComponent(options.outputFolder, "MailData"));
        std::vector<mail::EnvelopeMailbox> mailboxes;
        for (std::size_t m = 0; m < options.mailboxes.size(); ++m)
            mailboxes.push_back(
                {static_cast<int64_t>(m + 1), mail::localMailboxURL(options.account, options.mailboxes[m])});
        if (!mail::createEnvelopeIndex(path, options.libraryUUID, mailboxes, rows, error)) return {};
    }
    return messages;
}

}  // namespace emlxgen
