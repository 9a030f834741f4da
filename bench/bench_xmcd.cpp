// Parsing and composing a large disc record: 100 tracks whose titles and
// extended data run over many continued lines.
#include "cddb/discid.h"
#include "base/results.h"
#include "xmcd/xmcd.h"

#include <benchmark/benchmark.h>

#include <array>
#include <string>
#include <vector>

namespace {

// Builds one oversized disc record in memory and measures composing it to xmcd text, parsing that
// text in one go, and fetching its values key by key. The submit record holds raw pointers into
// the strings and table of contents beside it, so it is valid only while its owner lives
// unchanged, and a copy would still point into the source object. The parse and lookup runs share
// the same composed text, which makes their times comparable.
struct LargeRecord {
    std::array<int32_t, cddb::kTocSize> toc{};
    std::vector<std::string> titles, extts;
    std::string artist = "An Artist Whose Name Runs On", title = std::string(400, 't'), extd;
    CddbSubmitRecord record{};

    LargeRecord() {
        toc[0] = 100;
        // Tracks start 3000 frames (40 s) apart, the last at 297000; the lead-out at 301500 leaves
        // that one 60 s.
        for (int i = 0; i < 100; ++i) toc[1 + i] = i * 3000;
        toc[101] = 100 * 3000 + 1500;
        for (int i = 0; i < 100; ++i) {
            // The line break and the backslash are characters xmcd writes as escapes, so they put
            // that work into the timing.
            titles.push_back(std::string(300, static_cast<char>('a' + i % 26)) + "\r\nsecond line \\ here");
            extts.push_back(std::string(1200, 'e'));
        }
        extd = std::string(4000, 'd');
        record.toc = toc.data();
        record.category = "misc";
        record.artist = artist.c_str();
        record.title = title.c_str();
        record.extd = extd.c_str();
        record.year = "2001";
        record.genre = "Experimental";
        // Pointers are taken only once both vectors are full, since growing a vector may move its
        // strings.
        for (int i = 0; i < 100; ++i) {
            record.ttitle[i] = titles[i].c_str();
            record.extt[i] = extts[i].c_str();
        }
    }

    // Wraps the composed record as a server reply, with a status line before it and the closing
    // dot after. The status line's id is a fixed row of zeros; the computed id goes to the
    // composer.
    std::string Text() const {
        std::string out = "210 misc 00000000 x\r\n";
        cddb::ComposeXmcd(out, record, cddb::ComputeDiscId(toc.data()), 0);
        return out + ".\r\n";
    }
};

void BM_ParseLargeRecord(benchmark::State &state) {
    const std::string text = LargeRecord().Text();
    for (auto _ : state) {
        CddbReadResult *r = cddb::ParseXmcd(text);
        benchmark::DoNotOptimize(r);
        // Freed inside the loop, so the time covers releasing the result as well as parsing.
        cddb::FreeReadResult(r);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
    state.counters["bytes"] = static_cast<double>(text.size());
}
BENCHMARK(BM_ParseLargeRecord)->Unit(benchmark::kMicrosecond);

// The same record read by 205 lookups over all lines, for comparison.
void BM_LookupEveryKey(benchmark::State &state) {
    const std::string text = LargeRecord().Text();
    for (auto _ : state) {
        // Splitting is repeated in each iteration, so its cost counts along with the lookups.
        const auto lines = cddb::SplitXmcdLines(text);
        std::size_t total = 0;
        for (const char *key : {"DISCID", "DTITLE", "EXTD", "DYEAR", "DGENRE"})
            total += cddb::LookupXmcdValue(lines, key).value_or("").size();
        for (int i = 0; i < 100; ++i) {
            total += cddb::LookupXmcdValue(lines, "TTITLE" + std::to_string(i)).value_or("").size();
            total += cddb::LookupXmcdValue(lines, "EXTT" + std::to_string(i)).value_or("").size();
        }
        benchmark::DoNotOptimize(total);
    }
}
BENCHMARK(BM_LookupEveryKey)->Unit(benchmark::kMicrosecond);

void BM_ComposeLargeRecord(benchmark::State &state) {
    const LargeRecord large;
    const uint32_t discid = cddb::ComputeDiscId(large.toc.data());
    for (auto _ : state) {
        // A fresh string each time makes the growth of the output buffer part of the measured
        // cost.
        std::string out;
        cddb::ComposeXmcd(out, large.record, discid, 0);
        benchmark::DoNotOptimize(out.data());
    }
}
BENCHMARK(BM_ComposeLargeRecord)->Unit(benchmark::kMicrosecond);

} // namespace
