// The database side of cddb-server at two sizes, side by side: synthetic
// freedb-layout folders are made under a scratch folder (kept for later
// runs), then for each: the first index build (time and cores used), the
// start to the listening line with the index built, resident memory at the
// start and after the requests, and p50/p99 of exact query, inexact query
// and read, through the running servers over loopback HTTP (a new
// connection per request) and as direct calls into the database, the sizes
// taking turns request by request.
//
//   bench_database --server build/default/tools/server/cddb-server
//       [--dir /tmp/cddb-bench] [--sizes 10000,1000000] [--requests 2000]
#include "database.h"
#include "record.h"
#include "bench_support.h"

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <memory>
#include <netinet/in.h>
#include <optional>
#include <poll.h>
#include <random>
#include <spawn.h>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char **environ;

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using cddb::server::DiscIdText;
using cddb::server::kCategories;
using namespace cddb::server::bench;

namespace {

std::string Get(int port, const std::string &cmd) {
    std::string words = cmd;
    std::replace(words.begin(), words.end(), ' ', '+');
    return HttpGet(port, "/~cddb/cddb.cgi?cmd=" + words + "&hello=bench+localhost+bench+1.0&proto=6");
}

struct Row {
    uint64_t records = 0;
    double buildSeconds = 0, buildCores = 0, startSeconds = 0;
    long rssStartKb = 0, rssAfterKb = 0, anonAfterKb = 0;
    Percentiles http[3], direct[3];
    std::size_t unexpected = 0;
    std::size_t lost = 0; // requests for a record whose place another one took
};

double ChildCpuSeconds() {
    rusage u{};
    ::getrusage(RUSAGE_CHILDREN, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Three kinds of request for record i: exact query, inexact query (every
// offset after the first moved a little, an unknown id), read.
std::string Request(int kind, const Synthetic &s) {
    if (kind == 0) return "cddb query " + DiscIdText(s.discid) + " " + Toc(s);
    if (kind == 1) {
        Synthetic near = s;
        for (std::size_t k = 1; k < near.offsets.size(); ++k) near.offsets[k] += 30;
        return "cddb query " + DiscIdText(s.discid ^ 0x00ff0000u) + " " + Toc(near);
    }
    return "cddb read " + s.category + " " + DiscIdText(s.discid);
}

// The first build, then five starts with the index built; the last start
// keeps running for the requests.
Row Prepare(const std::string &program, const fs::path &db, uint64_t count, Server &running) {
    Row row;
    row.records = count;
    fs::remove(db / ".cddb-index");
    ::sync();
    const double cpuBefore = ChildCpuSeconds();
    Server s = Start(program, db);
    row.buildSeconds = s.startSeconds;
    Stop(s);
    row.buildCores = (ChildCpuSeconds() - cpuBefore) / row.buildSeconds;
    std::vector<double> starts;
    for (int k = 0; k < 5; ++k) {
        Server t = Start(program, db);
        starts.push_back(t.startSeconds);
        if (k < 4) Stop(t);
        else running = t;
    }
    std::sort(starts.begin(), starts.end());
    row.startSeconds = starts[2];
    row.rssStartKb = RssKb(running.pid);
    return row;
}

// Requests go to the sizes in turn, so that whatever else the machine does
// falls on both alike; a first untimed round brings the index pages in, as
// a server that has run a while has them.
void Compare(std::vector<Row> &rows, std::vector<Server> &servers, const std::vector<fs::path> &dbs, int requests) {
    std::vector<std::unique_ptr<cddb::server::Database>> direct;
    for (const fs::path &db : dbs) {
        cddb::server::DatabaseOptions o;
        o.checkInterval = std::chrono::milliseconds(0);
        direct.push_back(std::make_unique<cddb::server::Database>(db, nullptr, o));
    }
    // The servers' first folder pass and sweep of temporary files end first.
    std::this_thread::sleep_for(std::chrono::seconds(3));
    std::mt19937_64 rng(7);
    for (int kind = 0; kind < 3; ++kind) {
        std::vector<std::vector<double>> http(rows.size()), calls(rows.size());
        for (int round = 0; round < 2; ++round) {
            const bool timed = round == 1;
            for (int r = 0; r < requests * (timed ? 1 : 3); ++r)
                for (std::size_t i = 0; i < rows.size(); ++i) {
                    const uint64_t index = rng() % rows[i].records;
                    const Synthetic rec = MakeSynthetic(index);
                    const std::string cmd = Request(kind, rec);
                    auto t0 = Clock::now();
                    const std::string body = Get(servers[i].httpPort, cmd);
                    if (timed) http[i].push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
                    const bool good = kind == 0   ? body.starts_with("200") || body.starts_with("210")
                                      : kind == 1 ? body.starts_with("211") || body.starts_with("200")
                                                  : body.starts_with("210");
                    // Random tables of contents share a disc id now and then:
                    // a later record took the place of this one.
                    // (Read from the file: the databases' caches stay as they were.)
                    std::ifstream file(dbs[i] / rec.category / DiscIdText(rec.discid), std::ios::binary);
                    const std::string own((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
                    const bool lost = own.find("/ Album " + std::to_string(index) + "\n") == std::string::npos;
                    if (timed && lost) ++rows[i].lost;
                    if (timed && !lost) rows[i].unexpected += !good;
                    if (timed && !good && rows[i].unexpected <= 3)
                        std::fprintf(stderr, "unexpected: %s -> %s\n", cmd.c_str(), body.substr(0, body.find('\r')).c_str());

                    Synthetic near = rec;
                    for (std::size_t k = 1; k < near.offsets.size(); ++k) near.offsets[k] += 30;
                    cddb::server::Database &d = *direct[i];
                    t0 = Clock::now();
                    if (kind == 0) (void)d.Query(rec.discid, cddb::server::DiscShape{rec.offsets, rec.lengthSeconds});
                    if (kind == 1)
                        (void)d.Query(rec.discid ^ 0x00ff0000u, cddb::server::DiscShape{near.offsets, near.lengthSeconds});
                    if (kind == 2) (void)d.Read(rec.category, rec.discid);
                    if (timed) calls[i].push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
                }
        }
        for (std::size_t i = 0; i < rows.size(); ++i) {
            rows[i].http[kind] = Of(http[i]);
            rows[i].direct[kind] = Of(calls[i]);
        }
    }
    for (std::size_t i = 0; i < rows.size(); ++i) {
        rows[i].rssAfterKb = RssKb(servers[i].pid);
        rows[i].anonAfterKb = RssKb(servers[i].pid, "RssAnon");
    }
}

} // namespace

int main(int argc, char **argv) {
    std::string program, dir = "/tmp/cddb-bench";
    std::vector<uint64_t> sizes = {10000, 1000000};
    int requests = 2000;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string k = argv[i], v = argv[i + 1];
        if (k == "--server") program = v;
        else if (k == "--dir") dir = v;
        else if (k == "--requests") requests = std::max(100, std::atoi(v.c_str()));
        else if (k == "--sizes") {
            sizes.clear();
            for (std::size_t at = 0; at < v.size();) {
                const std::size_t comma = std::min(v.find(',', at), v.size());
                sizes.push_back(std::stoull(v.substr(at, comma - at)));
                at = comma + 1;
            }
        }
    }
    if (program.empty()) {
        std::fprintf(stderr, "usage: bench_database --server PATH [--dir DIR] [--sizes N,M] [--requests N]\n");
        return 2;
    }
    std::vector<Row> rows;
    std::vector<Server> servers;
    std::vector<fs::path> dbs;
    for (uint64_t n : sizes) {
        dbs.push_back(fs::path(dir) / ("db-" + std::to_string(n)));
        Generate(dbs.back(), n);
    }
    for (std::size_t i = 0; i < sizes.size(); ++i) {
        servers.emplace_back();
        rows.push_back(Prepare(program, dbs[i], sizes[i], servers.back()));
    }
    Compare(rows, servers, dbs, requests);
    for (Server &s : servers) Stop(s);
    // B/record: all resident memory after the requests, the index's mapped
    // pages too; anon: the process's own memory alone.
    std::printf("%-10s %9s %6s %9s %10s %10s %6s  %-23s %-23s %-23s\n", "records", "build s", "cores", "start ms",
                "rss start", "B/record", "anon", "exact p50/p99 us", "inexact p50/p99 us", "read p50/p99 us");
    for (const Row &r : rows) {
        for (int direct = 0; direct < 2; ++direct) {
            const Percentiles *p = direct ? r.direct : r.http;
            char cells[3][64];
            for (int k = 0; k < 3; ++k) std::snprintf(cells[k], sizeof cells[k], "%.1f / %.1f", p[k].p50, p[k].p99);
            if (!direct)
                std::printf("%-10llu %9.2f %6.1f %9.1f %7ld kB %10.1f %6.1f  %-23s %-23s %-23s  (server, HTTP)\n",
                            static_cast<unsigned long long>(r.records), r.buildSeconds, r.buildCores,
                            r.startSeconds * 1000, r.rssStartKb,
                            static_cast<double>(r.rssAfterKb) * 1024 / static_cast<double>(r.records),
                            static_cast<double>(r.anonAfterKb) * 1024 / static_cast<double>(r.records), cells[0], cells[1],
                            cells[2]);
            else
                std::printf("%-10s %9s %6s %9s %10s %10s %6s  %-23s %-23s %-23s  (direct calls)\n", "", "", "", "", "", "", "",
                            cells[0], cells[1], cells[2]);
        }
        if (r.unexpected) std::printf("  %zu replies were not what the request expected\n", r.unexpected);
        if (r.lost)
            std::printf("  %zu requests named a record another one with its disc id replaced (not counted)\n", r.lost);
    }
    if (rows.size() >= 2) {
        const Row &a = rows.front(), &b = rows.back();
        std::printf("\nratios %llu : %llu  start %.2f  exact p99 %.2f  inexact p99 %.2f  read p99 %.2f (server)\n",
                    static_cast<unsigned long long>(b.records), static_cast<unsigned long long>(a.records),
                    b.startSeconds / a.startSeconds, b.http[0].p99 / a.http[0].p99, b.http[1].p99 / a.http[1].p99,
                    b.http[2].p99 / a.http[2].p99);
        std::printf("                          exact p99 %.2f  inexact p99 %.2f  read p99 %.2f (direct)\n",
                    b.direct[0].p99 / a.direct[0].p99, b.direct[1].p99 / a.direct[1].p99,
                    b.direct[2].p99 / a.direct[2].p99);
    }
    return 0;
}
