// Round trip on a pseudo-terminal: write 27 bytes, read their echo, read a
// 3-byte answer. Shows that a read returns the moment its bytes are there.
#include "device/Comm.h"
#include "sim/Simulator.h"

#include <algorithm>
#include <benchmark/benchmark.h>
#include <chrono>
#include <vector>

static void BM_CommRoundTrip27(benchmark::State& state) {
    TEchoPeer peer;
    peer.SetReply(27, "OK\n");
    peer.Start();
    TComm comm;
    comm.SetDeviceName(peer.SlavePath());
    comm.Open();
    // The panels' default limits at 9600 baud: (10, 1, 1, 0, 10) character times.
    comm.SetTimeouts({10, 1, 1, 0, 10});
    const QByteArray record(27, 'U');
    char echo[27], answer[3];
    std::vector<double> us;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        comm.Write(record.constData(), 27);
        const uint32_t e = comm.Read(echo, 27);
        const uint32_t a = comm.Read(answer, 3);
        us.push_back(
            std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0)
                .count());
        if (e != 27 || a != 3) {
            state.SkipWithError("short answer");
            break;
        }
    }
    if (!us.empty()) {
        std::sort(us.begin(), us.end());
        state.counters["median_us"] = us[us.size() / 2];
        state.counters["p99_us"] = us[us.size() * 99 / 100];
    }
}
BENCHMARK(BM_CommRoundTrip27)->Unit(benchmark::kMicrosecond)->MinTime(1.0);

BENCHMARK_MAIN();
