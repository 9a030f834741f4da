// The library beside Debian's libcddb, in one run, against the same canned
// loopback servers, which run in processes of their own so that the
// process's CPU (getrusage) is the clients' alone: the CPU while a server
// sends one header line per second for ten seconds, and back-to-back query
// and read pairs, through each library's own interface (and, as the floor, a
// bare blocking socket per request). The last lines set them side by side.
//
//   build/default/bench/bench_vs_libcddb
//
// Counters: cpu_ms_per_request (user + system time of the process per
// request), requests_per_second, cpu_us_per_request, sleeps_per_request
// (voluntary context switches of the process).
// libcddb's header guards itself with the same macro as ours: it comes
// first, and the guard goes before ours is read.
#include <cddb/cddb.h>
#undef CDDB_H

#include "cddb.h"
#include "host.h"

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <map>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <string>
#include <vector>

namespace {

using cddb::test::Received;
using cddb::test::TestHost;

const std::string kOk = "HTTP/1.0 200 OK\r\n\r\n";
const std::string kQueryReply = "200 rock 06019002 Artist / Title\r\n";
const std::string kReadReply = "210 rock 06019002\r\n# xmcd\r\n#\r\n# Track frame offsets:\r\n#\t150\r\n#\t15150\r\n#\r\n"
                               "# Disc length: 402 seconds\r\n#\r\n# Revision: 1\r\nDISCID=06019002\r\n"
                               "DTITLE=Artist / Title\r\nDYEAR=1999\r\nDGENRE=Rock\r\nTTITLE0=One\r\nTTITLE1=Two\r\n"
                               "EXTD=\r\nEXTT0=\r\nEXTT1=\r\nPLAYORDER=\r\n.\r\n";

// Voluntary context switches of the whole process: the sleeps and wakes.
double ProcessSleeps() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_nvcsw);
}

double ProcessCpuSeconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    auto seconds = [](const timeval &t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) * 1e-6; };
    return seconds(u.ru_utime) + seconds(u.ru_stime);
}

// One header line a second for ten seconds, then the reply.
std::vector<std::string> SlowPieces(const std::string &cddbReply) {
    std::vector<std::string> pieces;
    for (int i = 0; i < 10; ++i) pieces.push_back("X-Slow: " + std::to_string(i) + "\r\n");
    pieces.back() += "\r\n" + cddbReply;
    return pieces;
}

// A canned server as cheap as can be, so that the clients' costs show:
// accept, read up to the end of the request's header block, send the reply,
// close. Blocking calls, in a process of its own, forked before the run
// starts any thread.
class CannedServer {
public:
    // Each piece of the reply is sent pauseMs after the one before.
    CannedServer(std::string reply, std::vector<std::string> more = {}, int pauseMs = 0) {
        const int fd = socket(AF_INET, SOCK_STREAM, 0);
        int one = 1;
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof a;
        if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(fd, 64) != 0 ||
            getsockname(fd, reinterpret_cast<sockaddr *>(&a), &length) != 0) {
            close(fd);
            return;
        }
        port_ = ntohs(a.sin_port);
        pid_ = fork();
        if (pid_ == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            Serve(fd, reply, more, pauseMs);
            _exit(0);
        }
        close(fd);
    }
    ~CannedServer() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    uint16_t Port() const { return port_; }

private:
    static void Serve(int fd, const std::string &reply, const std::vector<std::string> &more, int pauseMs) {
        for (;;) {
            const int c = accept(fd, nullptr, nullptr);
            if (c < 0) continue;
            std::string in;
            char buffer[4096];
            while (in.find("\r\n\r\n") == std::string::npos) {
                const ssize_t n = recv(c, buffer, sizeof buffer, 0);
                if (n <= 0) break;
                in.append(buffer, static_cast<std::size_t>(n));
            }
            Send(c, reply);
            for (const std::string &piece : more) {
                std::this_thread::sleep_for(std::chrono::milliseconds(pauseMs));
                Send(c, piece);
            }
            close(c);
        }
    }
    static void Send(int c, const std::string &text) {
        for (std::size_t sent = 0; sent < text.size();) {
            const ssize_t n = send(c, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) return;
            sent += static_cast<std::size_t>(n);
        }
    }
    uint16_t port_ = 0;
    pid_t pid_ = -1;
};

// The servers, started before anything else runs.
struct Servers {
    CannedServer query{kOk + kQueryReply};
    CannedServer read{kOk + kReadReply};
    CannedServer slow{"HTTP/1.0 200 OK\r\n", SlowPieces(kQueryReply), 1000};
};
Servers *g_servers = nullptr;

// Figures of each run, for the comparison at the end.
std::map<std::string, double> g_figures;

// ---- this library, through its exported interface -------------------------

struct Ours {
    static constexpr const char *kName = "ours";
    TestHost host;
    int32_t toc[102] = {2, 0, 15000};
    Ours() { toc[101] = 30150; }

    bool Query(uint16_t port) {
        CDDBSettings("127.0.0.1", port, 0, nullptr, 0, "bench", "localhost");
        Received r{};
        if (!CDDBQuery(host.Window(), 0x900, toc) || !host.WaitMessage(r, 30000)) return false;
        CDDBFreeQuery(reinterpret_cast<CddbQueryResult *>(r.wParam));
        return true;
    }
    bool QueryThenRead(uint16_t queryPort, uint16_t readPort) {
        CDDBSettings("127.0.0.1", queryPort, 0, nullptr, 0, "bench", "localhost");
        Received r{};
        if (!CDDBQuery(host.Window(), 0x900, toc) || !host.WaitMessage(r, 5000)) return false;
        auto *q = reinterpret_cast<CddbQueryResult *>(r.wParam);
        CddbReadArgs args{q->categories[0], q->discids[0]};
        CDDBSettings("127.0.0.1", readPort, 0, nullptr, 0, "bench", "localhost");
        const int32_t queued = CDDBRead(host.Window(), 0x901, &args);
        CDDBFreeQuery(q);
        if (!queued || !host.WaitMessage(r, 5000)) return false;
        CDDBFreeRead(reinterpret_cast<CddbReadResult *>(r.wParam));
        return true;
    }
};

// ---- libcddb ------------------------------------------------------------------

struct ConnDeleter {
    void operator()(cddb_conn_t *c) const { cddb_destroy(c); }
};
struct DiscDeleter {
    void operator()(cddb_disc_t *d) const { cddb_disc_destroy(d); }
};

struct Theirs {
    static constexpr const char *kName = "libcddb";
    std::unique_ptr<cddb_conn_t, ConnDeleter> conn{cddb_new()};
    Theirs() {
        cddb_log_set_level(CDDB_LOG_CRITICAL);
        cddb_cache_disable(conn.get());
        cddb_http_proxy_disable(conn.get());
        cddb_http_enable(conn.get());
        cddb_set_server_name(conn.get(), "127.0.0.1");
        cddb_set_http_path_query(conn.get(), "/~cddb/cddb.cgi");
        cddb_set_email_address(conn.get(), "bench@example.org");
        cddb_set_timeout(conn.get(), 30);
    }
    static std::unique_ptr<cddb_disc_t, DiscDeleter> Disc() {
        std::unique_ptr<cddb_disc_t, DiscDeleter> d(cddb_disc_new());
        for (int offset : {150, 15150}) {
            cddb_track_t *t = cddb_track_new();
            cddb_track_set_frame_offset(t, offset);
            cddb_disc_add_track(d.get(), t);
        }
        cddb_disc_set_length(d.get(), 402);
        return d;
    }
    bool Query(uint16_t port) {
        cddb_set_server_port(conn.get(), port);
        auto disc = Disc();
        return cddb_query(conn.get(), disc.get()) == 1;
    }
    bool QueryThenRead(uint16_t queryPort, uint16_t readPort) {
        auto disc = Disc();
        cddb_set_server_port(conn.get(), queryPort);
        if (cddb_query(conn.get(), disc.get()) != 1) return false;
        cddb_set_server_port(conn.get(), readPort);
        return cddb_read(conn.get(), disc.get()) == 1;
    }
};

// ---- the floor: one blocking socket per request, nothing else ------------------
// What the canned server and the loopback connections cost by themselves.

struct Floor {
    static constexpr const char *kName = "floor";
    static bool Get(uint16_t port) {
        const int fd = socket(AF_INET, SOCK_STREAM, 0);
        if (fd < 0) return false;
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        static const char kRequest[] = "GET /~cddb/cddb.cgi?cmd=x HTTP/1.0\r\nHost:127.0.0.1\r\n\r\n";
        bool ok = connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 &&
                  send(fd, kRequest, sizeof kRequest - 1, 0) == static_cast<ssize_t>(sizeof kRequest - 1);
        char buffer[4096];
        ssize_t n = 0, total = 0;
        while (ok && (n = recv(fd, buffer, sizeof buffer, 0)) > 0) total += n;
        close(fd);
        return ok && n == 0 && total > 0;
    }
    bool Query(uint16_t port) { return Get(port); }
    bool QueryThenRead(uint16_t queryPort, uint16_t readPort) { return Get(queryPort) && Get(readPort); }
};

template <class Client> void BM_WaitOnSlowServer(benchmark::State &state) {
    const CannedServer &server = g_servers->slow;
    Client client;
    double cpu = 0, first = -1;
    for (auto _ : state) {
        const double cpu0 = ProcessCpuSeconds();
        if (!client.Query(server.Port())) state.SkipWithError("no query result");
        const double used = ProcessCpuSeconds() - cpu0;
        if (first < 0) first = used;
        cpu += used;
    }
    state.counters["cpu_ms_per_request"] = 1e3 * cpu / static_cast<double>(state.iterations());
    // The first request of a run pays for starting what the library starts.
    state.counters["first_cpu_ms"] = 1e3 * first;
    g_figures[std::string("wait ") + Client::kName] = 1e3 * cpu / static_cast<double>(state.iterations());
}

template <class Client> void BM_QueryThenReadPairs(benchmark::State &state) {
    const CannedServer &query = g_servers->query, &read = g_servers->read;
    Client client;
    const auto wall0 = std::chrono::steady_clock::now();
    int64_t requests = 0;
    double cpu = 0, sleeps = 0;
    for (auto _ : state) {
        const double cpu0 = ProcessCpuSeconds();
        const double sleeps0 = ProcessSleeps();
        if (!client.QueryThenRead(query.Port(), read.Port())) {
            state.SkipWithError("pair failed");
            break;
        }
        cpu += ProcessCpuSeconds() - cpu0;
        sleeps += ProcessSleeps() - sleeps0;
        requests += 2;
    }
    state.counters["sleeps_per_request"] = requests ? sleeps / static_cast<double>(requests) : 0;
    state.counters["requests_per_second"] = benchmark::Counter(static_cast<double>(requests), benchmark::Counter::kIsRate);
    state.counters["cpu_us_per_request"] = requests ? 1e6 * cpu / static_cast<double>(requests) : 0;
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();
    if (requests) {
        g_figures[std::string("rate ") + Client::kName] = static_cast<double>(requests) / wall;
        g_figures[std::string("cpu ") + Client::kName] = 1e6 * cpu / static_cast<double>(requests);
    }
}

BENCHMARK_TEMPLATE(BM_WaitOnSlowServer, Ours)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(BM_WaitOnSlowServer, Theirs)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(BM_QueryThenReadPairs, Ours)->MinTime(2)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK_TEMPLATE(BM_QueryThenReadPairs, Theirs)->MinTime(2)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK_TEMPLATE(BM_QueryThenReadPairs, Floor)->MinTime(2)->UseRealTime()->Unit(benchmark::kMicrosecond);

} // namespace

int main(int argc, char **argv) {
    Servers servers; // forked before any thread starts
    g_servers = &servers;
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    auto figure = [](const char *name) {
        auto it = g_figures.find(name);
        return it == g_figures.end() ? 0.0 : it->second;
    };
    auto ratio = [](double a, double b) { return b > 0 ? a / b : 0.0; };
    std::printf("\nside by side (target in brackets):\n");
    std::printf("  query+read rate, ours / libcddb:          %6.2f  (>= 4)\n",
                ratio(figure("rate ours"), figure("rate libcddb")));
    std::printf("  CPU per request, ours / bare socket:      %6.2f  (<= 2)\n",
                ratio(figure("cpu ours"), figure("cpu floor")));
    std::printf("  CPU per request, libcddb / bare socket:   %6.2f\n", ratio(figure("cpu libcddb"), figure("cpu floor")));
    std::printf("  CPU waiting on a slow server, ours / libcddb: %6.2f  (<= 1)\n",
                ratio(figure("wait ours"), figure("wait libcddb")));
    g_servers = nullptr;
    return 0;
}
