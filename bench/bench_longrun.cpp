// Long runs: per chip family, consecutive Program and Verify cycles of the
// whole chip (Philips: an 89C51RA+) on the real panel (offscreen), the real worker and serial
// layer, against the family's simulator with line pacing off. Resident memory (VmRSS) and open file
// descriptors are taken after cycles 1, 10, 100 and the last; either growing after the first cycles
// is a leak.
//
//   bench_longrun [--cycles=N] [--benchmark_filter=Philips|Dallas|AT90S2313]
//   KELVORA_LONGRUN_CYCLES=N bench_longrun       (default 500)
//
// Each simulator runs in a child process, so that its transcript and its
// threads are not counted with the program's memory and descriptors. Not
// part of CI: the full run takes minutes.
#include "common/ui/Dialogs.h"
#include "device/ui/Device_template.h"
#include "device/at90s2313/ui/DeviceAT90S2313.h"
#include "device/dallas/ui/DeviceDallas.h"
#include "device/philips/ui/DevicePhilips89.h"
#include "image/ui/ComboDigEdit.h"
#include "image/ui/HexGrid.h"
#include "shell/MainForm.h"
#include "sim/AT90S2313Sim.h"
#include "sim/DallasSim.h"
#include "sim/Philips89Sim.h"

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QTemporaryDir>
#include <QTimer>
#include <QToolButton>
#include <benchmark/benchmark.h>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <poll.h>
#include <random>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

int g_cycles = 500;

// ---- the simulators, each in a child process ------------------------------

struct Peer {
    pid_t pid = -1;
    int control = -1; // closing it ends the child
    QString path;
};

// Forks a child that runs make()'s simulator until the control pipe closes,
// clearing its transcript now and then so that it stays small.
Peer StartPeer(const std::function<std::unique_ptr<TSimulator>()>& make) {
    int toParent[2], fromParent[2];
    if (pipe(toParent) != 0 || pipe(fromParent) != 0) std::abort();
    const pid_t pid = fork();
    if (pid == 0) {
        close(toParent[0]);
        close(fromParent[1]);
        {
            std::unique_ptr<TSimulator> sim = make();
            sim->Start();
            const std::string path = sim->SlavePath().toStdString() + "\n";
            if (write(toParent[1], path.data(), path.size()) < 0) _exit(1);
            close(toParent[1]);
            for (;;) {
                pollfd p{fromParent[0], POLLIN, 0};
                const int n = poll(&p, 1, 200);
                if (n > 0) {
                    char c;
                    if (read(fromParent[0], &c, 1) <= 0) break;
                }
                sim->ClearTranscript();
            }
            sim->Stop();
        }
        _exit(0);
    }
    close(toParent[1]);
    close(fromParent[0]);
    Peer peer;
    peer.pid = pid;
    peer.control = fromParent[1];
    std::string path;
    char c;
    while (read(toParent[0], &c, 1) == 1 && c != '\n')
        path += c;
    close(toParent[0]);
    peer.path = QString::fromStdString(path);
    return peer;
}

void StopPeer(Peer& p) {
    if (p.pid < 0) return;
    close(p.control);
    int status = 0;
    waitpid(p.pid, &status, 0);
    p.pid = -1;
}

std::map<std::string, Peer> g_peers;

// ---- what the process holds ------------------------------------------------

// A field of /proc/self/status ("VmRSS", "Threads"), its first number.
long StatusField(const char* name) {
    QFile f(QStringLiteral("/proc/self/status"));
    if (!f.open(QIODevice::ReadOnly)) return -1;
    const QByteArray key = QByteArray(name) + ':';
    for (const QByteArray& line : f.readAll().split('\n'))
        if (line.startsWith(key))
            return line.mid(key.size()).trimmed().split(' ').value(0).toLong();
    return -1;
}

long RssKiB() {
    return StatusField("VmRSS");
}

// Threads count too: each thread of Qt's pool (image work for painting)
// holds an eventfd while it lives, and expires after 30 s idle.
long Threads() {
    return StatusField("Threads");
}

// What each open descriptor refers to, by number.
std::map<int, QString> FdTargets() {
    std::map<int, QString> out;
    const QDir fd(QStringLiteral("/proc/self/fd"));
    for (const QString& n : fd.entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::System))
        out[n.toInt()] = QFile::symLinkTarget(fd.filePath(n));
    return out;
}

int OpenFds() {
    return int(FdTargets().size()) - 1; // the listing's own descriptor
}

// ---- one family ------------------------------------------------------------

struct Family {
    const char* name;
    std::function<void(TfrmMain&)> open;      // creates the panel
    std::function<void(TfrmDevice&)> prepare; // the whole chip, the image filled
};

std::vector<QString> g_boxes;

// Clicks b and runs the window's events until the operation has ended.
bool RunOperation(TfrmDevice* p, QToolButton* b, int ms) {
    b->click();
    QElapsedTimer t;
    t.start();
    while (p->Worker) {
        if (t.elapsed() > ms) return false;
        QTimer guard;
        guard.setSingleShot(true);
        guard.start(5);
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    }
    return true;
}

void FillImage(THexGrid* g, unsigned seed) {
    std::mt19937 rng(seed);
    for (int i = 0; i < g->DataCount(); ++i)
        g->Data()[i] = uint8_t(rng());
}

struct Sample {
    int cycle;
    long rss;
    int fds;
    long threads;
};

void RunFamily(benchmark::State& state, const Family& f) {
    const Peer& peer = g_peers.at(f.name);
    QTemporaryDir dir;
    auto w = std::make_unique<TfrmMain>(dir.filePath("kelvora.INI"));
    w->show();
    w->CommPort.SetDeviceName(peer.path);
    f.open(*w);
    auto* p = qobject_cast<TfrmDevice*>(w->DevicePanel);
    if (!p) {
        state.SkipWithError("no panel");
        return;
    }
    f.prepare(*p);
    g_boxes.clear();

    std::vector<int> marks;
    for (int m : {1, 10, 100})
        if (m < g_cycles) marks.push_back(m);
    marks.push_back(g_cycles);
    std::vector<Sample> samples;
    std::map<int, QString> firstFds;
    int cycle = 0, failures = 0;
    // KELVORA_LONGRUN_TRACE=1: every cycle after which the count changed
    const bool trace = qEnvironmentVariableIntValue("KELVORA_LONGRUN_TRACE") != 0;
    int lastFds = OpenFds();
    for (auto _ : state) {
        ++cycle;
        const size_t before = g_boxes.size();
        const bool ended =
            RunOperation(p, p->sbProgr, 120000) && RunOperation(p, p->sbVerify, 120000);
        if (!ended || g_boxes.size() != before) {
            ++failures;
            std::fprintf(stderr, "%s cycle %d: %s%s\n", f.name, cycle, ended ? "" : "hangs ",
                         g_boxes.size() > before ? qPrintable(g_boxes.back()) : "");
            if (!ended) {
                state.SkipWithError("an operation did not end");
                break;
            }
        }
        if (trace && OpenFds() != lastFds) {
            lastFds = OpenFds();
            std::printf("  %s cycle %d%s: %d fds, %ld threads\n", f.name, cycle,
                        g_boxes.size() != before ? " (failed)" : "", lastFds, Threads());
        }
        if (samples.size() < marks.size() && cycle == marks[samples.size()]) {
            samples.push_back({cycle, RssKiB(), OpenFds(), Threads()});
            if (samples.size() == 1) firstFds = FdTargets();
        }
    }
    // Threads beyond the first cycle's, by name: whose descriptors those are.
    if (!samples.empty() && Threads() > samples.front().threads) {
        const QDir tasks(QStringLiteral("/proc/self/task"));
        QStringList names;
        for (const QString& t : tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
            QFile comm(tasks.filePath(t + QStringLiteral("/comm")));
            if (comm.open(QIODevice::ReadOnly))
                names << QString::fromUtf8(comm.readAll().trimmed());
        }
        std::printf("  %s: threads now: %s\n", f.name,
                    qPrintable(names.join(QStringLiteral(", "))));
    }
    // Descriptors opened since the first cycle and still open: a leak's name.
    for (const auto& [n, target] : FdTargets())
        if (!firstFds.count(n) || firstFds[n] != target)
            std::printf("  %s: fd %d open since cycle 1: %s\n", f.name, n, qPrintable(target));
    w->close();
    w.reset();

    for (const Sample& s : samples) {
        state.counters["rss_kib_" + std::to_string(s.cycle)] = double(s.rss);
        state.counters["threads_" + std::to_string(s.cycle)] = double(s.threads);
        state.counters["fds_" + std::to_string(s.cycle)] = s.fds;
    }
    state.counters["failed_cycles"] = failures;
    // Growth after the first cycles: from cycle 10 (or the first mark) to the last.
    if (samples.size() >= 2) {
        const Sample& from = samples[samples.size() >= 3 ? 1 : 0];
        const Sample& to = samples.back();
        state.counters["rss_growth_kib"] = double(to.rss - from.rss);
        state.counters["fds_growth"] = to.fds - from.fds;
    }
    std::printf("\n%s, %d Program+Verify cycles, %d failed\n", f.name, cycle, failures);
    std::printf("  %8s %12s %6s %8s\n", "cycle", "VmRSS KiB", "fds", "threads");
    for (const Sample& s : samples)
        std::printf("  %8d %12ld %6d %8ld\n", s.cycle, s.rss, s.fds, s.threads);
    if (samples.size() >= 2) {
        const Sample& from = samples[samples.size() >= 3 ? 1 : 0];
        const Sample& to = samples.back();
        std::printf("  from cycle %d to %d: VmRSS %+ld KiB, fds %+d\n", from.cycle, to.cycle,
                    to.rss - from.rss, to.fds - from.fds);
    }
    std::fflush(stdout);
}

const Family Families[] = {
    {"Philips",
     [](TfrmMain& w) {
         w.CommPort.SetBaudRate(br115200);
         w.OpenPhilips->trigger();
     },
     [](TfrmDevice& d) {
         auto& p = static_cast<TfrmDevicePhilips89&>(d);
         // 89C51RA+, 8 KiB: the whole chip of the larger types takes
         // seconds a cycle, one exchange per 8-byte record
         p.cbDevice->setCurrentIndex(0);
         p.cbDeviceChange();
         p.edBufFrom->SetText("0");
         p.edChipFrom->SetText("0");
         p.edChipTo->SetText("1FFF");
         FillImage(p.Grid, 1);
     }},
    {"Dallas", [](TfrmMain& w) { w.OpenDallas->trigger(); },
     [](TfrmDevice& d) {
         auto& p = static_cast<TfrmDeviceDallas&>(d);
         p.edBufFrom->SetValue(0);
         p.edChipFrom->SetValue(0);
         p.edChipTo->SetValue(0x7FFF);
         FillImage(p.Grid, 2);
     }},
    {"AT90S2313", [](TfrmMain& w) { w.OpenAT90S2313->trigger(); },
     [](TfrmDevice& d) {
         auto& p = static_cast<TfrmAT90S2313&>(d);
         p.cbCode->setChecked(true);
         p.cbEEPROM->setChecked(true);
         p.cbFuse->setChecked(false);
         p.cbLock->setChecked(false);
         p.edBufFrom->SetText("0");
         p.edChipFrom->SetText("0");
         p.edChipTo->SetText("3FF");
         FillImage(p.Grid, 3);
         FillImage(p.EEGrid, 4);
     }},
};

} // namespace

int main(int argc, char** argv) {
    if (const char* e = std::getenv("KELVORA_LONGRUN_CYCLES")) g_cycles = std::atoi(e);
    // --cycles=N is ours; the rest goes to the benchmark library.
    std::vector<char*> rest;
    for (int i = 0; i < argc; ++i) {
        if (std::strncmp(argv[i], "--cycles=", 9) == 0)
            g_cycles = std::atoi(argv[i] + 9);
        else
            rest.push_back(argv[i]);
    }
    if (g_cycles < 1) g_cycles = 1;
    int restc = int(rest.size());

    // Before any thread exists: the simulators' processes.
    g_peers["Philips"] = StartPeer([] { return std::make_unique<TPhilips89Sim>("89C51RA+"); });
    g_peers["Dallas"] = StartPeer([] {
        auto s = std::make_unique<TDallasSim>();
        s->SetRecordBusyUs(0);
        s->SetEraseMs(20);
        return s;
    });
    g_peers["AT90S2313"] = StartPeer([] { return std::make_unique<TAT90S2313Sim>(); });

    if (!std::getenv("QT_QPA_PLATFORM")) setenv("QT_QPA_PLATFORM", "offscreen", 1);
    int qargc = 1;
    QApplication app(qargc, argv);
    QApplication::setApplicationName(QStringLiteral("kelvora"));
    SetMessageHandler([](const TMessageBox& b) {
        g_boxes.push_back(b.Text);
        if (b.Buttons & mbOK) return int(mrOk);
        if (b.Buttons & mbYes) return int(mrYes);
        return int(mrCancel);
    });
    for (const Family& f : Families)
        benchmark::RegisterBenchmark(f.name, [&f](benchmark::State& s) { RunFamily(s, f); })
            ->Iterations(g_cycles)
            ->Unit(benchmark::kSecond);
    benchmark::Initialize(&restc, rest.data());
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    for (auto& [name, peer] : g_peers)
        StopPeer(peer);
    return 0;
}
