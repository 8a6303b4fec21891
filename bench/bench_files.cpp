// Intel HEX loading and saving of a 16 MiB image, side by side with srecord's
// srec_cat converting the same data. The ratio counters are srec_cat's time
// over ours (target: at least 10) and the MB/s counters count HEX text
// (target: above 400). The content check that asks about a binary name holding
// records must decide on a 16 MiB binary that starts with ":" without reading
// it (target: under 1 ms).
#include "files/ImageFile.h"
#include "files/RUtilites.h"
#include "shell/MainForm.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QRandomGenerator>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <benchmark/benchmark.h>
#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <memory>
#include <unistd.h>

namespace {

constexpr int ImageSize = 16 * 1024 * 1024;

struct Fixture {
    QTemporaryDir dir;
    std::unique_ptr<TfrmMain> window;
    QString hex, bin, srec;
    qint64 textSize = 0;
    double ourLoad = 0, ourSave = 0, ourSaveNoSync = 0; // seconds per run

    Fixture() {
        window = std::make_unique<TfrmMain>(dir.filePath("kelvora.INI"));
        THexGrid* g = window->HexGrid_Code;
        g->SetDataCount(ImageSize);
        QRandomGenerator rng(1);
        rng.fillRange(reinterpret_cast<quint32*>(g->Data()), ImageSize / 4);
        hex = dir.filePath("image.hex");
        bin = dir.filePath("image.bin");
        window->SaveHexFile(hex, g);
        window->SaveBinFile(bin, g);
        textSize = QFile(hex).size();
        srec = QStandardPaths::findExecutable("srec_cat");
    }
    static std::unique_ptr<Fixture>& Instance() {
        static std::unique_ptr<Fixture> f;
        return f;
    }
    static Fixture& Get() {
        if (!Instance()) Instance() = std::make_unique<Fixture>();
        return *Instance();
    }
};

double Seconds(const std::chrono::steady_clock::duration& d) {
    return std::chrono::duration<double>(d).count();
}

void Report(benchmark::State& state, qint64 text, double seconds) {
    state.SetBytesProcessed(int64_t(state.iterations()) * text);
    state.counters["HEX_MB_per_s"] = double(text) / 1e6 / seconds;
}

void BM_LoadHex(benchmark::State& state) {
    Fixture& f = Fixture::Get();
    THexGrid* g = f.window->HexGrid_EE;
    double total = 0;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        f.window->LoadHexFile(f.hex, g);
        total += Seconds(std::chrono::steady_clock::now() - t0);
    }
    if (g->DataCount() != ImageSize) state.SkipWithError("wrong image size");
    f.ourLoad = total / double(state.iterations());
    Report(state, f.textSize, f.ourLoad);
}

void BM_SaveHex(benchmark::State& state) {
    Fixture& f = Fixture::Get();
    const QString out = f.dir.filePath("saved.hex");
    double total = 0;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        f.window->SaveHexFile(out, f.window->HexGrid_Code);
        total += Seconds(std::chrono::steady_clock::now() - t0);
    }
    f.ourSave = total / double(state.iterations());
    Report(state, f.textSize, f.ourSave);
}

// The save without its final wait for the disk (srec_cat does not sync): the
// same writer into a plain file.
void BM_SaveHexNoSync(benchmark::State& state) {
    Fixture& f = Fixture::Get();
    THexGrid* g = f.window->HexGrid_Code;
    const QByteArray out = QFile::encodeName(f.dir.filePath("nosync.hex"));
    double total = 0;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        const int fd = ::open(out.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
        WriteHexText(g->Data(), g->DataCount(), 0, [&](const char* p, size_t n) {
            if (::write(fd, p, n) != ssize_t(n)) state.SkipWithError("write failed");
        });
        ::close(fd);
        total += Seconds(std::chrono::steady_clock::now() - t0);
    }
    f.ourSaveNoSync = total / double(state.iterations());
    Report(state, f.textSize, f.ourSaveNoSync);
}

// The text alone, without the file system's share (the save above syncs).
void BM_ImageToHexText(benchmark::State& state) {
    Fixture& f = Fixture::Get();
    THexGrid* g = f.window->HexGrid_Code;
    for (auto _ : state)
        benchmark::DoNotOptimize(ImageToHexText(g->Data(), g->DataCount(), 0));
    state.SetBytesProcessed(int64_t(state.iterations()) * f.textSize);
}

void BM_ScanAndStoreHexText(benchmark::State& state) {
    Fixture& f = Fixture::Get();
    QFile file(f.hex);
    file.open(QIODevice::ReadOnly);
    const QByteArray text = file.readAll();
    std::vector<uint8_t> image(ImageSize);
    for (auto _ : state) {
        const THexSpan span = ScanHexText(text.constData(), size_t(text.size()));
        StoreHexText(text.constData(), size_t(text.size()), span, image.data());
        benchmark::DoNotOptimize(image.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * text.size());
}

// srec_cat run as a user would, timed around the whole process.
void RunSrec(benchmark::State& state, const QString& args, double ours, double oursNoSync = 0) {
    Fixture& f = Fixture::Get();
    if (f.srec.isEmpty()) {
        state.SkipWithError("srec_cat is not installed");
        return;
    }
    const QByteArray command = (f.srec + " " + args).toLocal8Bit();
    double total = 0;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        if (std::system(command.constData()) != 0) state.SkipWithError("srec_cat failed");
        total += Seconds(std::chrono::steady_clock::now() - t0);
    }
    const double theirs = total / double(state.iterations());
    Report(state, f.textSize, theirs);
    if (ours > 0) state.counters["srec_over_ours"] = theirs / ours;
    if (oursNoSync > 0) state.counters["srec_over_ours_nosync"] = theirs / oursNoSync;
}

void BM_SrecCatLoadHex(benchmark::State& state) {
    Fixture& f = Fixture::Get();
    RunSrec(state, f.hex + " -intel -o " + f.dir.filePath("srec.bin") + " -binary", f.ourLoad);
}

void BM_SrecCatSaveHex(benchmark::State& state) {
    Fixture& f = Fixture::Get();
    RunSrec(state, f.bin + " -binary -o " + f.dir.filePath("srec.hex") + " -intel", f.ourSave,
            f.ourSaveNoSync);
}

// Whether a file of a binary name holds only records: on a binary that starts
// like a record, decided at its first line, whatever its size.
void BM_HexContentCheckOfBinary(benchmark::State& state) {
    QTemporaryDir dir;
    const QString name = dir.filePath("image.bin");
    {
        QByteArray b(ImageSize, '\0');
        QRandomGenerator(2).fillRange(reinterpret_cast<quint32*>(b.data()), ImageSize / 4);
        b[0] = ':';
        QFile f(name);
        f.open(QIODevice::WriteOnly);
        f.write(b);
    }
    for (auto _ : state)
        if (HoldsHexRecords(name)) state.SkipWithError("taken for records");
}

// Ours first: the srec_cat rows report the ratio to them.
BENCHMARK(BM_HexContentCheckOfBinary)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LoadHex)->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(BM_SaveHex)->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(BM_SaveHexNoSync)->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(BM_ImageToHexText)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ScanAndStoreHexText)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SrecCatLoadHex)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_SrecCatSaveHex)->Unit(benchmark::kMillisecond)->Iterations(2);

} // namespace

int main(int argc, char** argv) {
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    Fixture::Instance().reset(); // the window goes before the application
    return 0;
}
