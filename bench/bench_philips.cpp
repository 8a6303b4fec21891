// The Philips panel against the simulated loader on a wire emulating 115200
// baud (10 bits a character): Program and Read of 16 KiB, as a ratio of the
// wire floor, and the process's CPU share during Program. The same behind a
// USB-serial adapter model with a latency timer of 16 ms (Program of 4 KiB,
// Read of 16 KiB), as a ratio of the wire floor plus one latency for each
// round trip the protocol needs.
//
// The loader runs in a child process, so that its pacing of every character
// does not count as this process's CPU time. The panel, the worker and the
// serial layer are the program's own, on the offscreen display.
#include "device/philips/ui/DevicePhilips89.h"
#include "image/ui/ComboDigEdit.h"
#include "image/ui/HexGrid.h"
#include "shell/MainForm.h"
#include "sim/Philips89Sim.h"

#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QEventLoop>
#include <QTemporaryDir>
#include <QToolButton>
#include <benchmark/benchmark.h>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

constexpr int Baud = 115200;
constexpr double CharUs = 10.0 * 1e6 / Baud;
constexpr int Bytes = 16384;

constexpr int LatencyMs = 16;
constexpr int AdapterBytes = 4096; // Program through the adapter: a round trip a record

std::string g_slave, g_adapterSlave;

// Starts the loader in a child; it serves until this process closes the pipe.
// latencyMs > 0: behind an adapter with that latency timer.
pid_t StartLoader(int latencyMs, std::string& slave) {
    int toParent[2], fromParent[2];
    if (pipe(toParent) != 0 || pipe(fromParent) != 0) std::abort();
    const pid_t pid = fork();
    if (pid == 0) {
        close(toParent[0]);
        close(fromParent[1]);
        // The default 50 us of timer slack would stretch every character.
        prctl(PR_SET_TIMERSLACK, 1UL, 0, 0, 0);
        {
            TPhilips89Sim sim;
            sim.SetLine(Baud);
            if (latencyMs > 0) {
                TAdapterModel a;
                a.LatencyMs = latencyMs;
                sim.SetAdapter(a);
            }
            sim.Start();
            const std::string path = sim.SlavePath().toStdString() + "\n";
            if (write(toParent[1], path.data(), path.size()) < 0) _exit(1);
            char c;
            while (read(fromParent[0], &c, 1) > 0) {
            }
            sim.Stop();
        }
        _exit(0);
    }
    close(toParent[1]);
    close(fromParent[0]);
    std::string path;
    char c;
    while (read(toParent[0], &c, 1) == 1 && c != '\n')
        path += c;
    close(toParent[0]);
    slave = path;
    return pid;
}

double CpuSeconds(int who = RUSAGE_SELF) {
    rusage u{};
    getrusage(who, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Calls done when the watched widget becomes enabled.
class EnabledWatch : public QObject {
public:
    explicit EnabledWatch(std::function<void()> done) : done_(std::move(done)) {}
    bool eventFilter(QObject* o, QEvent* e) override {
        if (e->type() == QEvent::EnabledChange && static_cast<QWidget*>(o)->isEnabled()) done_();
        return false;
    }

private:
    std::function<void()> done_;
};

struct Session {
    QTemporaryDir dir;
    std::unique_ptr<TfrmMain> w;
    TfrmDevicePhilips89* p = nullptr;

    explicit Session(const std::string& slave = g_slave, int bytes = Bytes) {
        w = std::make_unique<TfrmMain>(dir.filePath("kelvora.INI"));
        w->show();
        w->CommPort.SetDeviceName(QString::fromStdString(slave));
        w->CommPort.SetBaudRate(br115200);
        w->OpenPhilips->trigger();
        p = qobject_cast<TfrmDevicePhilips89*>(w->DevicePanel);
        if (!p) std::abort();
        p->cbDevice->setCurrentIndex(3);
        p->cbDeviceChange();
        p->edBufFrom->SetText("0");
        p->edChipFrom->SetText("0");
        p->edChipTo->SetText(QString::number(bytes - 1, 16));
    }
    // Clicks and waits in the event loop, as the program does: the end is
    // the completion procedure enabling the buttons again.
    double Run(QToolButton* b) {
        QEventLoop loop;
        std::chrono::steady_clock::time_point end;
        EnabledWatch watch([&] {
            end = std::chrono::steady_clock::now();
            QMetaObject::invokeMethod(&loop, &QEventLoop::quit, Qt::QueuedConnection);
        });
        p->sbRead->installEventFilter(&watch);
        const auto t0 = std::chrono::steady_clock::now();
        b->click();
        loop.exec();
        p->sbRead->removeEventFilter(&watch);
        while (p->Worker)
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
        return std::chrono::duration<double>(end - t0).count();
    }
};

void BM_PhilipsProgram16K(benchmark::State& state) {
    Session s;
    std::mt19937 rng(7);
    for (int i = 0; i < Bytes; ++i)
        s.w->HexGrid_Code->Data()[i] = uint8_t(rng());
    // Per record: its characters, one more (the echo of the last), the answer.
    const double floor = (Bytes / 8) * (27 + 1 + 3) * CharUs / 1e6;
    double wall = 0, cpu = 0, window = 0;
    for (auto _ : state) {
        const double c0 = CpuSeconds(), w0 = CpuSeconds(RUSAGE_THREAD);
        const double t = s.Run(s.p->sbProgr);
        cpu += CpuSeconds() - c0;
        window += CpuSeconds(RUSAGE_THREAD) - w0;
        wall += t;
        state.SetIterationTime(t);
    }
    state.counters["floor_s"] = floor;
    state.counters["ratio"] = wall / double(state.iterations()) / floor;
    state.counters["cpu_pct"] = 100.0 * cpu / wall;
    state.counters["window_cpu_pct"] = 100.0 * window / wall; // of it, the window's thread
}

void BM_PhilipsRead16K(benchmark::State& state) {
    Session s;
    const double floor = (Bytes / 16) * 39 * CharUs / 1e6; // the display lines
    double wall = 0, cpu = 0;
    for (auto _ : state) {
        const double c0 = CpuSeconds();
        const double t = s.Run(s.p->sbRead);
        cpu += CpuSeconds() - c0;
        wall += t;
        state.SetIterationTime(t);
    }
    state.counters["floor_s"] = floor;
    state.counters["ratio"] = wall / double(state.iterations()) / floor;
    state.counters["cpu_pct"] = 100.0 * cpu / wall;
}

// What every operation needs before its first record: the pulse and its
// 50 ms wait, then a "U" and its answer.
constexpr double HandshakeS = (1 + 50 + LatencyMs) / 1e3 + 2 * CharUs / 1e6;

// Round trips: the handshake, the frequency, one erase (block 0), then one
// a data record; each record's characters, one more (the echo of the last)
// and the answer.
void BM_PhilipsProgram4KAdapter16ms(benchmark::State& state) {
    Session s(g_adapterSlave, AdapterBytes);
    std::mt19937 rng(8);
    for (int i = 0; i < AdapterBytes; ++i)
        s.w->HexGrid_Code->Data()[i] = uint8_t(rng());
    const int records = AdapterBytes / 8;
    const double floor = HandshakeS + 2 * LatencyMs / 1e3 + (13 + 1 + 3 + 15 + 1 + 3) * CharUs / 1e6 +
                         records * (LatencyMs / 1e3 + (27 + 1 + 3) * CharUs / 1e6);
    double wall = 0;
    for (auto _ : state) {
        const double t = s.Run(s.p->sbProgr);
        wall += t;
        state.SetIterationTime(t);
    }
    state.counters["floor_s"] = floor;
    state.counters["ratio"] = wall / double(state.iterations()) / floor;
}

// Round trips: the handshake, then the display record and its lines.
void BM_PhilipsRead16KAdapter16ms(benchmark::State& state) {
    Session s(g_adapterSlave, Bytes);
    const double floor = HandshakeS + LatencyMs / 1e3 + (24 + (Bytes / 16) * 39) * CharUs / 1e6;
    double wall = 0;
    for (auto _ : state) {
        const double t = s.Run(s.p->sbRead);
        wall += t;
        state.SetIterationTime(t);
    }
    state.counters["floor_s"] = floor;
    state.counters["ratio"] = wall / double(state.iterations()) / floor;
}

BENCHMARK(BM_PhilipsProgram16K)->Iterations(2)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PhilipsRead16K)->Iterations(2)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PhilipsProgram4KAdapter16ms)
    ->Iterations(2)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PhilipsRead16KAdapter16ms)
    ->Iterations(2)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv) {
    // Before any thread exists: the loader's process.
    const pid_t loader = StartLoader(0, g_slave);
    const pid_t adapted = StartLoader(LatencyMs, g_adapterSlave);
    if (!std::getenv("QT_QPA_PLATFORM")) setenv("QT_QPA_PLATFORM", "offscreen", 1);
    int qargc = 1;
    QApplication app(qargc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    for (pid_t pid : {loader, adapted}) {
        kill(pid, SIGTERM);
        waitpid(pid, nullptr, 0);
    }
    return 0;
}
