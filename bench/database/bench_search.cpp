// The search side of cddb-server at one size (1 M synthetic records by
// default, the database benchmark's folders), side by side in one run: the
// first index build (start to the first search answered), the index's size
// on disk, p50/p99 of a two-word query and of a one-letter prefix through
// the running server (a new connection per request), resident memory after
// a warm-up of searches (beside a server with search off, after the same
// CDDB requests), and the p99 of CDDB queries alone and while other clients
// keep searching (clients at the lowest priority, as if elsewhere), in
// alternating blocks so that the machine's other load falls on both alike.
//
//   bench_search --server build/default/tools/server/cddb-server
//       [--dir /tmp/cddb-bench] [--records 1000000] [--requests 2000]
//       [--warmup 10000] [--searchers 4]
#include "bench_support.h"

#include <cstdio>
#include <sys/resource.h>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace cddb::server::bench;

namespace {

double Micros(Clock::time_point since) { return std::chrono::duration<double, std::micro>(Clock::now() - since).count(); }

// "artist 4711" or "album 123456": a word every record has, then one that
// names a few (the last word of a query is a prefix).
std::string TwoWords(std::mt19937_64 &rng, uint64_t records) {
    if (rng() % 2) return "/api/v1/search?q=artist+" + std::to_string(rng() % 50000);
    return "/api/v1/search?q=album+" + std::to_string(rng() % records);
}

// One letter, the first key typed into a search box: a, s, n and r start
// words of every record, the worst case.
std::string OneLetter(std::mt19937_64 &rng) {
    static constexpr const char *kLetters[] = {"a", "s", "n", "r"};
    return std::string("/api/v1/search?q=") + kLetters[rng() % 4];
}

std::string CddbQuery(std::mt19937_64 &rng, uint64_t records) {
    const Synthetic s = MakeSynthetic(rng() % records);
    std::string cmd = "cddb+query+" + cddb::server::DiscIdText(s.discid) + "+" + Toc(s);
    for (char &c : cmd)
        if (c == ' ') c = '+';
    return "/~cddb/cddb.cgi?cmd=" + cmd + "&hello=bench+localhost+bench+1.0&proto=6";
}

bool Ok(const std::string &body) { return body.starts_with("{\"total\""); }

} // namespace

int main(int argc, char **argv) {
    std::string program, dir = "/tmp/cddb-bench";
    uint64_t records = 1000000;
    int requests = 2000, warmup = 10000, searchers = 4;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string k = argv[i], v = argv[i + 1];
        if (k == "--server") program = v;
        else if (k == "--dir") dir = v;
        else if (k == "--records") records = std::max<uint64_t>(1000, std::stoull(v));
        else if (k == "--requests") requests = std::max(100, std::atoi(v.c_str()));
        else if (k == "--warmup") warmup = std::max(0, std::atoi(v.c_str()));
        else if (k == "--searchers") searchers = std::max(1, std::atoi(v.c_str()));
    }
    if (program.empty()) {
        std::fprintf(stderr, "usage: bench_search --server PATH [--dir DIR] [--records N] [--requests N] "
                             "[--warmup N] [--searchers N]\n");
        return 2;
    }
    const fs::path db = fs::path(dir) / ("db-" + std::to_string(records));
    Generate(db, records);
    for (const char *name : {".cddb-search", ".cddb-search-wal", ".cddb-search-shm"}) fs::remove(db / name);

    // The build: from the start to the first search answered.
    const auto start = Clock::now();
    Server on = Start(program, db, {"--search", "on"});
    if (on.httpPort < 0) {
        std::fprintf(stderr, "the server did not start\n");
        return 1;
    }
    while (!Ok(HttpGet(on.httpPort, "/api/v1/search?q=artist+1")) && Clock::now() - start < std::chrono::minutes(20))
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const double buildSeconds = std::chrono::duration<double>(Clock::now() - start).count();
    uint64_t bytes = 0;
    for (const char *name : {".cddb-search", ".cddb-search-wal"})
        if (fs::exists(db / name)) bytes += fs::file_size(db / name);

    // Warm-up: the searches a server that has run a while has seen, and as
    // many CDDB queries, which the server with search off gets alone.
    std::mt19937_64 rng(11);
    for (int i = 0; i < warmup; ++i) {
        (void)HttpGet(on.httpPort, i % 2 ? TwoWords(rng, records) : OneLetter(rng));
        (void)HttpGet(on.httpPort, CddbQuery(rng, records));
    }
    const long rssOn = RssKb(on.pid);
    Server off = Start(program, db, {"--search", "off"});
    for (int i = 0; i < warmup; ++i) (void)HttpGet(off.httpPort, CddbQuery(rng, records));
    const long rssOff = RssKb(off.pid);
    Stop(off);

    std::vector<double> two, one, short2, short3;
    std::size_t unexpected = 0;
    std::string firstUnexpected;
    const auto expect = [&](const std::string &body, bool good) {
        if (good) return;
        if (!unexpected++) firstUnexpected = body.substr(0, 200);
    };
    for (int i = 0; i < requests; ++i) {
        auto t0 = Clock::now();
        { const std::string b = HttpGet(on.httpPort, TwoWords(rng, records)); expect(b, Ok(b)); }
        two.push_back(Micros(t0));
        t0 = Clock::now();
        { const std::string b = HttpGet(on.httpPort, OneLetter(rng)); expect(b, Ok(b)); }
        one.push_back(Micros(t0));
        if (i % 4) continue; // fewer of these: they are not targets
        static constexpr const char *kShort[] = {"ar", "al", "so", "nu", "art", "alb", "son", "num"};
        t0 = Clock::now();
        { const std::string b = HttpGet(on.httpPort, std::string("/api/v1/search?q=") + kShort[rng() % 4]); expect(b, Ok(b)); }
        short2.push_back(Micros(t0));
        t0 = Clock::now();
        { const std::string b = HttpGet(on.httpPort, std::string("/api/v1/search?q=") + kShort[4 + rng() % 4]); expect(b, Ok(b)); }
        short3.push_back(Micros(t0));
    }

    // CDDB queries alone and beside searchers, block by block.
    std::vector<double> alone, loaded;
    std::atomic<bool> searching{false}, done{false};
    std::atomic<uint64_t> searches{0};
    std::vector<std::thread> load;
    for (int t = 0; t < searchers; ++t)
        load.emplace_back([&, t] {
            // Clients are elsewhere: their own CPU here is not the server's
            // doing, so they take what the machine leaves.
            ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), 19);
            std::mt19937_64 mine(100 + t);
            while (!done.load()) {
                if (!searching.load()) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                    continue;
                }
                (void)HttpGet(on.httpPort, mine() % 2 ? TwoWords(mine, records) : OneLetter(mine));
                ++searches;
            }
        });
    constexpr int kBlock = 100;
    for (int block = 0; block < 2 * requests / kBlock; ++block) {
        const bool withLoad = block % 2 == 1;
        searching = withLoad;
        std::this_thread::sleep_for(std::chrono::milliseconds(50)); // the searchers start or stop
        for (int i = 0; i < kBlock; ++i) {
            const auto t0 = Clock::now();
            const std::string body = HttpGet(on.httpPort, CddbQuery(rng, records));
            (withLoad ? loaded : alone).push_back(Micros(t0));
            // 202: a record whose file a later one with the same id took.
            expect(body, body.starts_with("200") || body.starts_with("210") || body.starts_with("211") ||
                             body.starts_with("202"));
        }
    }
    done = true;
    for (std::thread &t : load) t.join();
    Stop(on);

    const Percentiles p2 = Of(two), p1 = Of(one), pa = Of(alone), pl = Of(loaded);
    // Records that share a category and disc id share a file: count files.
    std::size_t files = 0;
    for (std::string_view c : cddb::server::kCategories)
        for (const auto &e : fs::directory_iterator(db / c)) files += e.path().filename().string()[0] != '.';
    const double perRecord = static_cast<double>(files);
    std::printf("records %llu generated, %zu files, %d requests each, %d searchers, warm-up %d\n\n",
                static_cast<unsigned long long>(records), files, requests, searchers, warmup);
    std::printf("%-44s %12s %10s\n", "", "measured", "target");
    std::printf("%-44s %10.1f s %8s s\n", "search index build (start to first answer)", buildSeconds, "<= 60");
    std::printf("%-44s %10.1f B %8s B\n", "index on disk per record", static_cast<double>(bytes) / perRecord, "<= 300");
    std::printf("%-44s %5.2f / %5.2f ms %5s ms\n", "two-word query p50 / p99", p2.p50 / 1000, p2.p99 / 1000, "<= 10");
    std::printf("%-44s %5.2f / %5.2f ms %5s ms\n", "one-letter prefix p50 / p99", p1.p50 / 1000, p1.p99 / 1000, "<= 50");
    std::printf("%-44s %5.2f / %5.2f ms\n", "two-letter prefix p50 / p99", Of(short2).p50 / 1000, Of(short2).p99 / 1000);
    std::printf("%-44s %5.2f / %5.2f ms\n", "three-letter prefix p50 / p99", Of(short3).p50 / 1000, Of(short3).p99 / 1000);
    std::printf("%-44s %5.2f / %5.2f ms\n", "CDDB query p50 / p99 alone", pa.p50 / 1000, pa.p99 / 1000);
    std::printf("%-44s %5.2f / %5.2f ms\n", "CDDB query p50 / p99 beside searches", pl.p50 / 1000, pl.p99 / 1000);
    std::printf("%-44s %10.1f %% %7s %%\n", "  p99 raised by", 100.0 * (pl.p99 / pa.p99 - 1), "<= 20");
    std::printf("%-44s %12llu\n", "  searches meanwhile", static_cast<unsigned long long>(searches.load()));
    std::printf("%-44s %10.1f B %8s B\n", "resident per record, search on, warmed", rssOn * 1024.0 / perRecord, "<= 300");
    std::printf("%-44s %10.1f B\n", "resident per record, search off, warmed", rssOff * 1024.0 / perRecord);
    if (unexpected)
        std::printf("\n%zu replies were not what the request expected; the first: %s\n", unexpected,
                    firstUnexpected.c_str());
    return 0;
}
