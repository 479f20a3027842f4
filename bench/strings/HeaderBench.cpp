// Address scanning and encoded-word decoding over a few thousand generated header lines.
#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <vector>

#include "platform/foundation/Base64.h"
#include "src/foundation/headers/CVMimeWords.h"
#include "src/foundation/headers/MKEmailAddress.h"

namespace {

// Measures how many header lines a second the address scanner and the encoded-word decoder get
// through. The lines are built before the timed loops from random generators with fixed seeds, so
// each run draws the same ones and timings can be compared. One iteration is a full pass over the
// lines, and the mailboxes or bytes found are summed so that the results are used.
constexpr int kLines = 4000;

const char* const kNames[] = {"Alice Example", "Bob", "Carol van der Berg", "Dr. Dave O'Neil", "Eve"};
// Three of these, the Japanese, the Russian and the Polish word, have letters outside ISO Latin-1;
// the other five fit in it, accents included.
const char* const kWords[] = {"Grüße", "Zoë", "日本語", "Привет", "Ärger", "café", "Łódź", "naïve"};

std::vector<std::string> addressLines() {
    std::mt19937 random(7);
    std::vector<std::string> lines;
    for (int i = 0; i < kLines; ++i) {
        std::string line;
        const int count = 1 + static_cast<int>(random() % 4);
        for (int k = 0; k < count; ++k) {
            // Folds the header after the comma, so a line with three mailboxes spans three
            // physical lines and the scanner has to read across the breaks.
            if (k) line += ",\r\n ";
            const std::string user = "user" + std::to_string(random() % 1000);
            switch (random() % 5) {
                case 0:
                    line += user + "@example.com";
                    break;
                case 1:
                    line += std::string(kNames[random() % 5]) + " <" + user + "@mail.example.org>";
                    break;
                // The comma inside the quotes belongs to the name: splitting at each comma would
                // make two entries of this one mailbox.
                case 2:
                    line += "\"Last, First\" <" + user + "@example.net>";
                    break;
                case 3:
                    line += *mimeWordWithString(kWords[random() % 8], ns::kUTF8StringEncoding) + " <" + user + "@x.de>";
                    break;
                default:
                    line += user + "@example.com (" + kNames[random() % 5] + ")";
                    break;
            }
        }
        lines.push_back(std::move(line));
    }
    return lines;
}

std::vector<std::string> encodedLines() {
    std::mt19937 random(11);
    std::vector<std::string> lines;
    for (int i = 0; i < kLines; ++i) {
        std::string line = (random() % 2) ? "Re: " : "";
        const int count = 1 + static_cast<int>(random() % 3);
        for (int k = 0; k < count; ++k) {
            // Only folding white space stands between neighbouring encoded words, which a decoder
            // has to drop when it joins them.
            if (k) line += "\r\n ";
            const std::string word = kWords[random() % 8];
            line += (random() % 2) ? *mimeWordWithString(word, ns::kISOLatin1StringEncoding)
                                   : "=?UTF-8?B?" + ns::base64Encode(word) + "?=";
        }
        line += " status";
        lines.push_back(std::move(line));
    }
    return lines;
}

void BM_AddressScanning(benchmark::State& state) {
    const auto lines = addressLines();
    std::size_t mailboxes = 0;
    for (auto _ : state) {
        for (const auto& line : lines) {
            const auto list = MKEmailAddress::emailAddressesFromHeaderValue(line);
            // A line that gives no list counts as zero mailboxes.
            mailboxes += list ? list->size() : 0;
        }
    }
    benchmark::DoNotOptimize(mailboxes);
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kLines);
    state.SetLabel("items = header lines");
}
BENCHMARK(BM_AddressScanning)->Unit(benchmark::kMillisecond);

void BM_EncodedWordDecoding(benchmark::State& state) {
    const auto lines = encodedLines();
    std::size_t bytes = 0;
    for (auto _ : state) {
        for (const auto& line : lines) bytes += decodedMimeEncodedString(line).size();
    }
    benchmark::DoNotOptimize(bytes);
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kLines);
    state.SetLabel("items = header lines");
}
BENCHMARK(BM_EncodedWordDecoding)->Unit(benchmark::kMillisecond);

}  // namespace
