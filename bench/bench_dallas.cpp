// The Dallas panel over the real serial layer and the loader model with its
// line emulated at 19200 baud (10 bits a character), on a plain
// pseudo-terminal (argument 0) and behind the adapter model with a latency
// timer of 16 ms (argument 16): Program and Read of the whole 32 KiB, as
// time over the floor, and the program's CPU share while it runs: the
// process's time less the model's thread.
//
// The floor is the characters that must cross the line one after another in
// its busier direction plus one latency per round trip the exchange needs.
// During Program that is the loader's: it echoes every line, a CR as CR LF,
// and sends XOFF and XON around each record it stores (while it stores one,
// its echo goes on). The round trips:
//   Read: the D command, then its echo, the records and the prompt come
//         back; the last packet of the answer is one latency late: 1.
//   Program: "L", the records, the end record and 03h go out while the echo
//         comes back; then three answers each wait for the loader: the echo
//         of the last record before the end record goes, the prompt after
//         the end record, and the banner and prompt after the 03h (whose
//         characters count too): 3.
#include "common/ui/Dialogs.h"
#include "device/Comm.h"
#include "device/dallas/ui/DeviceDallas.h"
#include "image/ui/ComboDigEdit.h"
#include "image/ui/HexGrid.h"
#include "shell/MainForm.h"
#include "sim/DallasSim.h"

#include <QAction>
#include <QApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTimer>
#include <QToolButton>
#include <benchmark/benchmark.h>
#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <sys/resource.h>
#include <unistd.h>

namespace {

constexpr int Baud = 19200;
// The character time of the emulated line, as the model keeps it (whole
// microseconds).
constexpr double CharUs = double(int64_t(10) * 1000000 / Baud);

double CpuSeconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

std::set<QString> Threads() {
    const QStringList l =
        QDir(QStringLiteral("/proc/self/task")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    return std::set<QString>(l.begin(), l.end());
}

// User and system time of one thread of this process, in seconds.
double ThreadCpuSeconds(const QString& tid) {
    QFile f(QStringLiteral("/proc/self/task/%1/stat").arg(tid));
    if (!f.open(QIODevice::ReadOnly)) return 0;
    const QByteArray stat = f.readAll();
    // The fields after the command name, which is in parentheses.
    const QList<QByteArray> fields = stat.mid(stat.lastIndexOf(')') + 2).split(' ');
    if (fields.size() < 13) return 0;
    return double(fields[11].toLongLong() + fields[12].toLongLong()) / double(sysconf(_SC_CLK_TCK));
}

double Now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

struct Rig {
    QTemporaryDir dir;
    TDallasSim sim;
    std::unique_ptr<TfrmMain> w;
    TfrmDeviceDallas* p = nullptr;
    QString simThread; // the model's thread, whose time is not the program's
    int latencyMs = 0;

    explicit Rig(int latency) : latencyMs(latency) {
        SetMessageHandler([](const TMessageBox&) { return int(mrOk); });
        sim.SetWire(Baud);
        if (latency > 0) {
            TAdapterModel a;
            a.LatencyMs = latency;
            sim.SetAdapter(a);
        }
        const std::set<QString> before = Threads();
        sim.Start();
        for (const QString& t : Threads())
            if (!before.count(t)) simThread = t;
        w = std::make_unique<TfrmMain>(dir.filePath("kelvora.INI"));
        w->CommPort.SetDeviceName(sim.SlavePath());
        w->CommPort.SetBaudRate(br19200);
        w->OpenDallas->trigger();
        p = static_cast<TfrmDeviceDallas*>(w->DevicePanel);
        Run(p->sbReset); // connected from here on
    }
    void Run(QToolButton* b) {
        b->click();
        while (p->Worker) {
            QTimer guard;
            guard.setSingleShot(true);
            guard.start(20);
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
        }
    }
};

// Made on first use, gone before the application; one per latency.
std::map<int, std::unique_ptr<Rig>> rigs;

Rig& TheRig(int latency) {
    auto& r = rigs[latency];
    if (!r) r = std::make_unique<Rig>(latency);
    return *r;
}

void SetWholeRange(TfrmDeviceDallas* p) {
    p->edBufFrom->SetValue(0);
    p->edChipFrom->SetValue(0);
    p->edChipTo->SetValue(0x7FFF);
}

void BM_DallasProgram32K(benchmark::State& state) {
    Rig& r = TheRig(int(state.range(0)));
    THexGrid* g = r.w->HexGrid_Code;
    for (int i = 0; i < 0x8000; ++i)
        g->Data()[i] = uint8_t(i * 13 + 7);
    SetWholeRange(r.p);
    double ratio = 0, cpu = 0, cpuAll = 0, held = 0, loaderChars = 0;
    for (auto _ : state) {
        r.sim.WaitIdle(5000);
        const int64_t in0 = r.sim.Received().size();
        const int64_t out0 = r.sim.Sent().size();
        const int64_t held0 = r.sim.PortHeldUs();
        // "L\r", 2048 records of 44 characters, the end record, 03h; the
        // banner and prompt that answer the 03h.
        const int64_t chars = 2 + 2048 * 44 + 12 + 1 + 53;
        const double m0 = ThreadCpuSeconds(r.simThread);
        const double c0 = CpuSeconds(), t0 = Now();
        r.Run(r.p->sbProgr);
        const double t1 = Now(), c1 = CpuSeconds();
        // Done means the loader has it all, whatever the queues held.
        if (!r.sim.WaitReceived(in0 + chars - 53, 0)) {
            state.SkipWithError("the program ended before the loader had every byte");
            return;
        }
        const double m1 = ThreadCpuSeconds(r.simThread);
        held = double(r.sim.PortHeldUs() - held0);
        const int64_t answered = r.sim.Sent().size() - out0; // echo, flow bytes, prompts, banner
        loaderChars = double(answered);
        ratio = (t1 - t0) * 1e6 /
                (double(std::max<int64_t>(chars, answered)) * CharUs + 3e3 * r.latencyMs);
        cpuAll = (c1 - c0) / (t1 - t0);
        cpu = r.simThread.isEmpty() ? -1 : (c1 - c0 - (m1 - m0)) / (t1 - t0);
        state.SetIterationTime(t1 - t0);
        if (r.sim.Overruns() != 0 ||
            r.sim.Memory() != QByteArray(reinterpret_cast<char*>(g->Data()), 0x8000)) {
            state.SkipWithError("the loader's memory differs");
            return;
        }
    }
    state.counters["wire_ratio"] = ratio;
    state.counters["cpu_share"] = cpu; // -1: the model's thread was not found
    state.counters["cpu_share_with_model"] = cpuAll;
    state.counters["xoff_pause_s"] = held / 1e6;
    state.counters["loader_chars"] = loaderChars;
}
BENCHMARK(BM_DallasProgram32K)
    ->Arg(0)
    ->Arg(16)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

void BM_DallasRead32K(benchmark::State& state) {
    Rig& r = TheRig(int(state.range(0)));
    THexGrid* g = r.w->HexGrid_Code;
    SetWholeRange(r.p);
    double ratio = 0, cpu = 0, cpuAll = 0, floorChars = 0;
    for (auto _ : state) {
        std::memset(g->Data(), 0, 0x8000);
        r.sim.WaitIdle(5000);
        const int64_t out0 = r.sim.Sent().size();
        const double m0 = ThreadCpuSeconds(r.simThread);
        const double c0 = CpuSeconds(), t0 = Now();
        r.Run(r.p->sbRead);
        const double t1 = Now(), c1 = CpuSeconds();
        const double m1 = ThreadCpuSeconds(r.simThread);
        // The command one way, then the loader's answer after its echo the
        // other. Bytes still owed from before (the echo of Program, held
        // back while the port did not read) are not this Read's.
        const QByteArray answer = r.sim.Sent().mid(out0);
        const qsizetype echo = answer.indexOf("D 0000 7FFF");
        if (echo < 0) {
            const std::string why = "the loader did not echo the command: " +
                                    answer.left(300).toPercentEncoding().toStdString();
            state.SkipWithError(why.c_str());
            return;
        }
        const int64_t chars = 12 + (answer.size() - echo - 11);
        floorChars = double(chars);
        ratio = (t1 - t0) * 1e6 / (double(chars) * CharUs + 1e3 * r.latencyMs);
        cpuAll = (c1 - c0) / (t1 - t0);
        cpu = r.simThread.isEmpty() ? -1 : (c1 - c0 - (m1 - m0)) / (t1 - t0);
        state.SetIterationTime(t1 - t0);
        const QByteArray mem = r.sim.Memory();
        for (int i = 0; i < 0x8000; ++i) {
            if (mem[i] != char(g->Data()[i])) {
                const std::string why = "the image differs from the loader's memory at " +
                                        std::to_string(i) + " after " + std::to_string(chars) +
                                        " characters";
                state.SkipWithError(why.c_str());
                return;
            }
        }
    }
    state.counters["wire_ratio"] = ratio;
    state.counters["cpu_share"] = cpu;
    state.counters["cpu_share_with_model"] = cpuAll;
    state.counters["chars"] = floorChars;
}
BENCHMARK(BM_DallasRead32K)
    ->Arg(0)
    ->Arg(16)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

} // namespace

int main(int argc, char** argv) {
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    rigs.clear();
    return 0;
}
