// The simulators' line as kelvora-sim --baud sets it up (SetRealWire), with
// and without the adapter model: how long bytes take each way and in
// echoed records, as a ratio of the wire floor (10 bits a character), plus
// one latency per round trip through the adapter. A ratio near 1 means the
// line runs at the asked speed.
//
// Arguments: baud, adapter latency in ms (0: plain pseudo-terminal).
#include "sim/Simulator.h"

#include <benchmark/benchmark.h>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <unistd.h>

namespace {
using Clock = std::chrono::steady_clock;

struct Line {
    TEchoPeer peer;
    int fd = -1;
    double charUs = 0;
    int latencyMs = 0;

    Line(int baud, int latency) : charUs(10.0 * 1e6 / baud), latencyMs(latency) {
        TAdapterModel a;
        a.LatencyMs = latency;
        peer.SetAdapter(a);
        peer.SetRealWire(baud);
        peer.Start();
        fd = open(peer.SlavePath().toLocal8Bit().constData(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        if (fd < 0) std::abort();
    }
    ~Line() {
        close(fd);
        peer.Stop();
    }
    void Write(const QByteArray& b) {
        qsizetype done = 0;
        while (done < b.size()) {
            ssize_t w = write(fd, b.constData() + done, size_t(b.size() - done));
            if (w > 0) {
                done += w;
            } else {
                pollfd p{fd, POLLOUT, 0};
                poll(&p, 1, 100);
            }
        }
    }
    // Reads n bytes; false after 30 s without them.
    bool Read(qsizetype n) {
        char buf[4096];
        const auto until = Clock::now() + std::chrono::seconds(30);
        while (n > 0) {
            if (Clock::now() > until) return false;
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 100) <= 0) continue;
            ssize_t r = read(fd, buf, std::min<size_t>(sizeof buf, size_t(n)));
            if (r > 0) n -= r;
        }
        return true;
    }
};

double Seconds(Clock::time_point t0) {
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

void Report(benchmark::State& state, double seconds, double floorSeconds) {
    state.counters["ratio"] = seconds / floorSeconds;
    state.counters["floor_s"] = floorSeconds;
}

// The peer sends a second's worth of bytes, the port reads them.
void BM_PeerToPort(benchmark::State& state) {
    Line line(int(state.range(0)), int(state.range(1)));
    line.peer.SetEcho(false);
    const QByteArray data(int(state.range(0)) / 10, 'r'); // a second of wire
    double s = 0;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        line.peer.Send(data);
        if (!line.Read(data.size())) state.SkipWithError("bytes missing");
        s = Seconds(t0);
        state.SetIterationTime(s);
    }
    Report(state, s, data.size() * line.charUs / 1e6 + line.latencyMs / 1e3);
}

// The port writes a second's worth of bytes, the peer takes them in.
void BM_PortToPeer(benchmark::State& state) {
    Line line(int(state.range(0)), int(state.range(1)));
    line.peer.SetEcho(false);
    const QByteArray data(int(state.range(0)) / 10, 'w');
    double s = 0;
    for (auto _ : state) {
        line.peer.ClearTranscript();
        const auto t0 = Clock::now();
        line.Write(data);
        if (!line.peer.WaitReceived(data.size(), 30000)) state.SkipWithError("bytes missing");
        s = Seconds(t0);
        state.SetIterationTime(s);
    }
    Report(state, s, data.size() * line.charUs / 1e6);
}

// Records as the ISP loader takes them: 29 characters, each echoed, then
// ".\r\n"; the port sends the next record once the answer is in. Floor per
// record: 29 characters in, the last echo and the 3 of the answer out, and
// one latency through the adapter.
void BM_EchoedRecords(benchmark::State& state) {
    Line line(int(state.range(0)), int(state.range(1)));
    constexpr int Records = 64, RecordBytes = 29;
    line.peer.SetReply(RecordBytes, ".\r\n");
    const QByteArray record(RecordBytes, 'h');
    double s = 0;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        for (int i = 0; i < Records; ++i) {
            line.Write(record);
            if (!line.Read(RecordBytes + 3)) {
                state.SkipWithError("answer missing");
                break;
            }
        }
        s = Seconds(t0);
        state.SetIterationTime(s);
    }
    Report(state, s, Records * ((RecordBytes + 4) * line.charUs / 1e6 + line.latencyMs / 1e3));
}

void Args(benchmark::internal::Benchmark* b) {
    b->UseManualTime()->Iterations(2)->Unit(benchmark::kMillisecond);
    for (int baud : {9600, 57600, 115200})
        for (int latency : {0, 16})
            b->Args({baud, latency});
}

BENCHMARK(BM_PeerToPort)->Apply(Args);
BENCHMARK(BM_PortToPeer)->Apply(Args);
BENCHMARK(BM_EchoedRecords)->Apply(Args);
} // namespace

BENCHMARK_MAIN();
