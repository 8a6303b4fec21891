// AT90S2313 Program (code and EEPROM) and Read of the whole chip, on the real
// main window and panel, against the simulated programmer box on a 57600-baud
// line behind a USB-serial adapter (the simulators' adapter model) whose
// latency timer is KELVORA_BENCH_LATENCY_MS (default 16); 0 puts the box on
// the line without an adapter, as a UART with a receive FIFO delivers it.
//
// wire_ratio: wall time over the wire floor. The floor of a line is its
// characters, one more for the echo (which runs alongside), and the answer;
// summed over the operation that is every character the box sent, plus one
// per echoed line, plus each 03h.
// ratio: wall time over the wire floor plus one latency per round trip. Each
// line the box receives (a command or a data line) and each 03h is one: the
// program waits for its echo, answer or listing before it sends the next,
// and the answer's last packet waits for the adapter's latency timer. A
// listing streams in full packets; only its last one waits.
// cpu_pct: user + system time of this process over wall time. The box runs in
// a child process, so the figure is the program's own; main_pct is the
// window's thread alone. wakeups: voluntary context switches of the process
// per operation (main_wakeups: the window's thread), the count that the CPU
// share follows. KELVORA_BENCH_HIDDEN=1 leaves the window unshown,
// which takes the painting out of the figures.
#include "common/ui/Dialogs.h"
#include "device/SendThread.h"
#include "device/at90s2313/ui/DeviceAT90S2313.h"
#include "image/ui/HexGrid.h"
#include "shell/MainForm.h"
#include "sim/AT90S2313Sim.h"

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QProgressBar>
#include <QTemporaryDir>
#include <QTimer>
#include <QToolButton>
#include <QWindow>
#include <algorithm>
#include <benchmark/benchmark.h>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

constexpr int Baud = 57600;
constexpr double CharSeconds = 10.0 / Baud;
int latencyMs = 16;

int toBox = -1, fromBox = -1; // pipes to the child running the box
std::string slavePath;

// The child: the box on a pseudo-terminal. 'c' answers the counts since the
// last 'c' ("sent lines breaks\n"); end of input ends it.
[[noreturn]] void BoxProcess(int in, int out) {
    {
        TAT90S2313Sim box;
        if (latencyMs > 0) {
            box.SetWire(Baud);
            TAdapterModel a;
            a.LatencyMs = latencyMs;
            box.SetAdapter(a);
        } else {
            box.SetUartWire(Baud);
        }
        for (int a = 0; a < TAT90S2313Sim::CodeWords; ++a)
            box.SetCodeWord(a, uint16_t(a * 0x0301 ^ 0x5AA5));
        box.Start();
        const std::string path = box.SlavePath().toStdString() + "\n";
        if (write(out, path.data(), path.size()) < 0) _exit(1);
        int64_t lines0 = 0, breaks0 = 0;
        char c;
        while (read(in, &c, 1) == 1) {
            const int64_t lines = box.LinesReceived(), breaks = box.BreaksReceived();
            const std::string s = std::to_string(box.Sent().size()) + " " +
                                  std::to_string(lines - lines0) + " " +
                                  std::to_string(breaks - breaks0) + "\n";
            lines0 = lines;
            breaks0 = breaks;
            box.ClearTranscript();
            if (write(out, s.data(), s.size()) < 0) break;
        }
    }
    _exit(0);
}

// Characters of the wire floor and round trips since the last call.
struct TFloor {
    long long Chars = -1, RoundTrips = 0;
};
TFloor Floor() {
    TFloor f;
    if (write(toBox, "c", 1) != 1) return f;
    std::string s;
    char c;
    while (read(fromBox, &c, 1) == 1 && c != '\n')
        s += c;
    long long sent = 0, lines = 0, breaks = 0;
    if (std::sscanf(s.c_str(), "%lld %lld %lld", &sent, &lines, &breaks) != 3) return f;
    f.Chars = sent + lines + breaks;
    f.RoundTrips = lines + breaks;
    return f;
}

double MainCpuSeconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

// Voluntary context switches: every wait of a thread that ended in a wake-up.
long Wakeups(int who) {
    rusage u{};
    getrusage(who, &u);
    return u.ru_nvcsw;
}

double CpuSeconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

void Operation(benchmark::State& state, bool program) {
    QTemporaryDir dir;
    int boxes = 0;
    const MessageHandler prev = SetMessageHandler([&boxes](const TMessageBox& b) {
        std::fprintf(stderr, "box: %s\n", b.Text.toLocal8Bit().constData());
        ++boxes;
        return int(mrOk);
    });
    auto w = std::make_unique<TfrmMain>(dir.filePath("kelvora.INI"));
    if (!qEnvironmentVariableIsSet("KELVORA_BENCH_HIDDEN")) {
        w->show();
        // The window's first paint is not the operation's.
        QElapsedTimer shown;
        shown.start();
        while (shown.elapsed() < 2000 && !(w->windowHandle() && w->windowHandle()->isExposed()))
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QCoreApplication::processEvents();
    }
    w->CommPort.SetDeviceName(QString::fromStdString(slavePath));
    w->OpenAT90S2313->trigger();
    auto* p = qobject_cast<TfrmAT90S2313*>(w->DevicePanel);
    if (!p) {
        state.SkipWithError("no panel");
        SetMessageHandler(prev);
        return;
    }
    p->cbFuse->setChecked(false);
    p->cbLock->setChecked(false);
    for (int i = 0; i < 128; ++i)
        w->HexGrid_EE->Data()[i] = uint8_t(i);
    QToolButton* button = program ? p->sbProgr : p->sbRead;
    double ratioSum = 0, wireSum = 0, cpuSum = 0, mainSum = 0, wakeSum = 0, mainWakeSum = 0;
    int n = 0;
    Floor(); // start counting here
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        const double c0 = CpuSeconds(), m0 = MainCpuSeconds();
        const long w0 = Wakeups(RUSAGE_SELF), mw0 = Wakeups(RUSAGE_THREAD);
        button->click();
        // The completion procedure resets the bar and then forgets the
        // worker: look right after that, with a slow poll as a backstop, so
        // that the wait itself costs next to nothing.
        QEventLoop loop;
        auto check = [&] {
            if (!p->Worker) loop.quit();
        };
        QTimer poll;
        QObject::connect(&poll, &QTimer::timeout, check);
        const QMetaObject::Connection atZero =
            QObject::connect(p->ProgressBar, &QProgressBar::valueChanged, [&](int v) {
                if (v == 0) QTimer::singleShot(0, &loop, check);
            });
        poll.start(100);
        loop.exec();
        QObject::disconnect(atZero);
        const double wall =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        const double cpu = CpuSeconds() - c0, mainCpu = MainCpuSeconds() - m0;
        mainSum += 100.0 * mainCpu / wall;
        wakeSum += double(Wakeups(RUSAGE_SELF) - w0);
        mainWakeSum += double(Wakeups(RUSAGE_THREAD) - mw0);
        state.SetIterationTime(wall);
        const TFloor f = Floor();
        if (boxes || f.Chars <= 0) {
            state.SkipWithError("the operation failed");
            break;
        }
        const double wire = double(f.Chars) * CharSeconds;
        wireSum += wall / wire;
        ratioSum += wall / (wire + double(f.RoundTrips) * std::max(latencyMs, 0) / 1000.0);
        cpuSum += 100.0 * cpu / wall;
        ++n;
    }
    if (n) {
        state.counters["ratio"] = ratioSum / n;
        state.counters["wire_ratio"] = wireSum / n;
        state.counters["latency_ms"] = latencyMs;
        state.counters["cpu_pct"] = cpuSum / n;
        state.counters["main_pct"] = mainSum / n;
        state.counters["wakeups"] = wakeSum / n;
        state.counters["main_wakeups"] = mainWakeSum / n;
    }
    w->close();
    w.reset();
    SetMessageHandler(prev);
}

void BM_AT90S2313_Program(benchmark::State& state) {
    Operation(state, true);
}
void BM_AT90S2313_Read(benchmark::State& state) {
    Operation(state, false);
}

} // namespace

BENCHMARK(BM_AT90S2313_Program)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AT90S2313_Read)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
    if (const char* l = std::getenv("KELVORA_BENCH_LATENCY_MS")) latencyMs = std::atoi(l);
    // Fork before any thread exists.
    int down[2], up[2];
    if (pipe(down) != 0 || pipe(up) != 0) return 1;
    const pid_t child = fork();
    if (child < 0) return 1;
    if (child == 0) {
        close(down[1]);
        close(up[0]);
        BoxProcess(down[0], up[1]);
    }
    close(down[0]);
    close(up[1]);
    toBox = down[1];
    fromBox = up[0];
    char c;
    while (read(fromBox, &c, 1) == 1 && c != '\n')
        slavePath += c;
    if (slavePath.empty()) return 1;

    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    int rc = 0;
    {
        QApplication app(argc, argv);
        benchmark::Initialize(&argc, argv);
        if (benchmark::ReportUnrecognizedArguments(argc, argv))
            rc = 1;
        else
            benchmark::RunSpecifiedBenchmarks();
        benchmark::Shutdown();
    }
    close(toBox);
    waitpid(child, nullptr, 0);
    return rc;
}
