// Round trip on a pseudo-terminal: write 27 bytes, read their echo, read a
// 3-byte answer. Shows that a read returns the moment its bytes are there.
#include "device/Comm.h"
#include "sim/Simulator.h"

#include <algorithm>
#include <benchmark/benchmark.h>
#include <chrono>
#include <atomic>
#include <thread>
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

// The cost of the line's trace. Each iteration runs one round trip with
// nobody listening (kelvora-cli without -v), one with the hidden pane's
// queue keeping the newest events, and one with the shown pane's queue, a
// reader thread taking and formatting the lines as the window's thread does;
// alternating them keeps a busy machine's drift out of the comparison.
// The slowdowns compare the medians with the first; the target is at most 2 %.
static void BM_CommTraceCost(benchmark::State& state) {
    const int n = int(state.range(0));
    TEchoPeer peer;
    peer.SetReply(n, "OK\n");
    peer.Start();
    TComm comm;
    comm.SetDeviceName(peer.SlavePath());
    comm.Open();
    comm.SetTimeouts({10, 1, 1, 0, 10});

    // The pane's side: every 50 ms, take what came and make its lines.
    std::atomic<bool> done{false};
    size_t lines = 0;
    auto queue = std::make_shared<TCommTraceQueue>();
    auto kept = std::make_shared<TCommTraceQueue>();
    kept->KeepNewestOnly(true);
    std::thread reader([&] {
        while (!done) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            for (const TCommTraceEvent& e : queue->Take())
                lines += size_t(FormatTraceEvent(e).size());
        }
    });

    const QByteArray record(n, 'U');
    std::vector<char> echo(size_t(n) + 3);
    std::vector<double> off, hidden, on;
    auto roundTrip = [&] {
        const auto t0 = std::chrono::steady_clock::now();
        comm.Write(record.constData(), uint32_t(n));
        const uint32_t e = comm.Read(echo.data(), uint32_t(n));
        const uint32_t a = comm.Read(echo.data(), 3);
        if (e != uint32_t(n) || a != 3) return -1.0;
        return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0)
            .count();
    };
    for (auto _ : state) {
        const double a = roundTrip();
        comm.SetTraceSink(kept);
        const double h = roundTrip();
        comm.SetTraceSink(queue);
        const double b = roundTrip();
        comm.SetTraceSink(nullptr);
        if (a < 0 || h < 0 || b < 0) {
            state.SkipWithError("short answer");
            break;
        }
        off.push_back(a);
        hidden.push_back(h);
        on.push_back(b);
    }
    done = true;
    reader.join();
    if (!off.empty()) {
        for (auto* v : {&off, &hidden, &on})
            std::sort(v->begin(), v->end());
        const double mOff = off[off.size() / 2], mHidden = hidden[hidden.size() / 2],
                     mOn = on[on.size() / 2];
        state.counters["untraced_median_us"] = mOff;
        state.counters["hidden_median_us"] = mHidden;
        state.counters["shown_median_us"] = mOn;
        state.counters["hidden_slowdown_pct"] = (mHidden - mOff) / mOff * 100.0;
        state.counters["shown_slowdown_pct"] = (mOn - mOff) / mOff * 100.0;
        state.counters["lines"] = double(lines);
    }
}
BENCHMARK(BM_CommTraceCost)->Arg(27)->Arg(1024)->Unit(benchmark::kMicrosecond)->MinTime(3.0);

// The window's side alone: formatting one 27-byte transfer's lines.
static void BM_TraceFormat27(benchmark::State& state) {
    TCommTraceEvent e;
    e.TimeNs = 1700000000000000000;
    e.Kind = TCommTraceKind::Sent;
    e.Bytes = QByteArray(":1000000002000102030405060708\r\n", 27);
    for (auto _ : state)
        benchmark::DoNotOptimize(FormatTraceEvent(e));
}
BENCHMARK(BM_TraceFormat27);

BENCHMARK_MAIN();
