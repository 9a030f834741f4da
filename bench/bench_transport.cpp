// Costs of the GET transport on loopback: the CPU a request spends while its
// server takes its time (it should sleep, not spin), and back-to-back
// requests per second.
#include "http/http_request.h"

#include "scripted_server.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <ctime>

namespace {

using cddb::test::ScriptedServer;

// Fetches one canned reply again and again from a scripted loopback server and times the client
// side. Both benchmarks go through the same fetch helper and take an empty reply as failure. The
// first brackets each fetch with a CPU clock and a wall clock, the second only counts completed
// iterations.
const std::string kReply = "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\n210 OK, status information follows\r\n"
                           "Message of the day\r\n.\r\n";

// Counts the calling thread alone, so work done on other threads does not show in the figure.
double ThreadCpuSeconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// Builds a new request object for each call, so its setup and teardown are part of the measured
// cost.
std::string Fetch(const std::string &url) {
    cddb::CHttpRequest request(cddb::kOwnResolver, 16384, "");
    request.Open(url, 0);
    return cddb::ReceiveReply(request);
}

// Wall time is the server's delay; CPU time is what the transport thread
// burnt meanwhile.
void BM_RequestToSlowServer(benchmark::State &state) {
    ScriptedServer server;
    server.ScriptEvery({{.send = kReply, .delayMs = static_cast<int>(state.range(0))}});
    const std::string url = server.Url("/~cddb/cddb.cgi?cmd=motd&hello=u+h+Quillfen+5.0.2.1&proto=5");
    double cpu = 0, wall = 0;
    for (auto _ : state) {
        // The CPU clock is read first and last, so its span encloses the wall span, and the clock
        // reads themselves count as CPU.
        const double cpu0 = ThreadCpuSeconds();
        const auto wall0 = std::chrono::steady_clock::now();
        std::string reply = Fetch(url);
        wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();
        cpu += ThreadCpuSeconds() - cpu0;
        if (reply.empty()) state.SkipWithError("request failed");
        benchmark::DoNotOptimize(reply);
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["cpu_us_per_request"] = 1e6 * cpu / n;
    state.counters["wall_ms_per_request"] = 1e3 * wall / n;
    // For example, 0.001 s of CPU over 0.5 s of waiting gives 0.2 percent.
    state.counters["cpu_percent_of_wait"] = 100.0 * cpu / wall;
}
// The arguments are the server's delay in milliseconds. Fixing eight iterations bounds the run: at
// 500 ms they take about 4 s.
BENCHMARK(BM_RequestToSlowServer)->Arg(100)->Arg(500)->Iterations(8)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_BackToBackRequests(benchmark::State &state) {
    ScriptedServer server;
    server.ScriptEvery({{.send = kReply}});
    const std::string url = server.Url("/~cddb/cddb.cgi?cmd=ver&hello=u+h+Quillfen+5.0.2.1&proto=5");
    for (auto _ : state) {
        std::string reply = Fetch(url);
        if (reply.empty()) state.SkipWithError("request failed");
        benchmark::DoNotOptimize(reply);
    }
    state.counters["requests_per_second"] = benchmark::Counter(static_cast<double>(state.iterations()),
                                                               benchmark::Counter::kIsRate);
}
BENCHMARK(BM_BackToBackRequests)->UseRealTime()->Unit(benchmark::kMicrosecond);

} // namespace
