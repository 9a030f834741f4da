// Back-to-back query and read requests through the exported interface, from
// a host window to a loopback server and back, in requests per second.
#include "cddb.h"
#include "host.h"
#include "scripted_server.h"

#include <benchmark/benchmark.h>

namespace {

using cddb::test::Received;
using cddb::test::ScriptedServer;
using cddb::test::TestHost;

// Times pairs of requests in which the second depends on the first: the category and disc id from
// the query's result become the arguments of the read. Results arrive as window messages whose
// wParam carries a pointer to free. Settings are made anew before each request, because query and
// read go to different ports.
const std::string kOk = "HTTP/1.0 200 OK\r\n\r\n";
const std::string kQuery = kOk + "200 rock 06019002 Artist / Title\r\n";
const std::string kRead = kOk +
                          "210 rock 06019002\r\n# xmcd\r\n# Revision: 1\r\nDISCID=06019002\r\n"
                          "DTITLE=Artist / Title\r\nTTITLE0=One\r\nTTITLE1=Two\r\n.\r\n";

void BM_QueryThenRead(benchmark::State &state) {
    ScriptedServer query, read;
    query.ScriptEvery({{.send = kQuery, .close = true}});
    read.ScriptEvery({{.send = kRead, .close = true}});
    TestHost host;
    // With the lead-in the tracks start at 2 s and 202 s, digit sums 2 + 4 = 6, and the lead-out
    // comes 400 s (0x190) after the first: id 06019002, as in the canned replies.
    int32_t toc[102] = {2, 0, 15000};
    toc[101] = 30000;
    int64_t done = 0;
    for (auto _ : state) {
        CDDBSettings("127.0.0.1", query.Port(), 0, nullptr, 0, "bench", "localhost");
        Received r{};
        if (!CDDBQuery(host.Window(), 0x900, toc) || !host.WaitMessage(r, 5000)) {
            state.SkipWithError("no query result");
            break;
        }
        auto *q = reinterpret_cast<CddbQueryResult *>(r.wParam);
        CddbReadArgs args{q->categories[0], q->discids[0]};
        CDDBSettings("127.0.0.1", read.Port(), 0, nullptr, 0, "bench", "localhost");
        const int32_t queued = CDDBRead(host.Window(), 0x901, &args);
        // args was filled from q, so q must last until CDDBRead returns; freeing it before the
        // check covers the failure path too.
        CDDBFreeQuery(q);
        if (!queued || !host.WaitMessage(r, 5000)) {
            state.SkipWithError("no read result");
            break;
        }
        CDDBFreeRead(reinterpret_cast<CddbReadResult *>(r.wParam));
        done += 2;
    }
    state.counters["requests_per_second"] = benchmark::Counter(static_cast<double>(done), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_QueryThenRead)->UseRealTime()->Unit(benchmark::kMicrosecond);

} // namespace
