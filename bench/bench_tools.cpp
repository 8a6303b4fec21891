// CRC over 16 MiB in each of the seven models, side by side with zlib's
// crc32 on the same buffer; the eight "All" operations over a 16 MiB image
// in byte and word mode, through the main window's buttons.
#include "image/ui/ComboDigEdit.h"
#include "shell/MainForm.h"
#include "tools/CRC.h"

#include <QApplication>
#include <QPushButton>
#include <QTemporaryDir>
#include <benchmark/benchmark.h>
#include <chrono>
#include <cstring>
#include <memory>
#include <random>
#include <vector>
#include <zlib.h>

namespace {

constexpr int kImage = 16 * 1024 * 1024;

const std::vector<uint8_t>& Buffer() {
    static const std::vector<uint8_t> b = [] {
        std::vector<uint8_t> v(kImage);
        std::mt19937 rng(1);
        for (auto& x : v)
            x = uint8_t(rng());
        return v;
    }();
    return b;
}

// zlib's time for one pass, the best of a few, for the ratio counters.
double ZlibSeconds() {
    static const double s = [] {
        double best = 1e9;
        for (int i = 0; i < 7; ++i) {
            const auto t0 = std::chrono::steady_clock::now();
            benchmark::DoNotOptimize(crc32(0, Buffer().data(), uInt(Buffer().size())));
            best = std::min(
                best, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
        }
        return best;
    }();
    return s;
}

void BM_CRC(benchmark::State& state) {
    const TCRCModel& m = CRCModels()[size_t(state.range(0))];
    state.SetLabel(m.Name.toStdString());
    TCRC crc;
    crc.SetCRC(m);
    // made before the clock runs: the first model must not pay for the buffer
    const std::vector<uint8_t>& buf = Buffer();
    double best = 1e9;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        crc.Start();
        crc.AddBlock(buf.data(), int(buf.size()));
        benchmark::DoNotOptimize(crc.Finish());
        best = std::min(
            best, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * kImage);
    state.counters["best_GBps"] = kImage / best / 1e9;
    state.counters["time_vs_zlib"] = best / ZlibSeconds();
}
BENCHMARK(BM_CRC)->DenseRange(0, 6)->Unit(benchmark::kMillisecond);

void BM_ZlibCRC32(benchmark::State& state) {
    uLong c = 0;
    for (auto _ : state)
        benchmark::DoNotOptimize(c = crc32(0, Buffer().data(), uInt(Buffer().size())));
    // the same value as our "CRC-32"
    TCRC crc;
    crc.SetCRC(CRCModels()[5]);
    crc.Start();
    crc.AddBlock(Buffer().data(), int(Buffer().size()));
    if (crc.Finish() != c) state.SkipWithError("CRC-32 differs from zlib");
    state.SetBytesProcessed(int64_t(state.iterations()) * kImage);
}
BENCHMARK(BM_ZlibCRC32)->Unit(benchmark::kMillisecond);

std::unique_ptr<QTemporaryDir> settingsDir;
std::unique_ptr<TfrmMain> window;

TfrmMain& Window() {
    if (!window) {
        settingsDir = std::make_unique<QTemporaryDir>();
        window = std::make_unique<TfrmMain>(settingsDir->filePath(QStringLiteral("kelvora.INI")));
        THexGrid* g = window->HexGrid_Code;
        g->SetDataCount(kImage);
        std::memcpy(g->Data(), Buffer().data(), kImage);
        window->SetRgRangeItemIndex(0); // "All"
    }
    return *window;
}

// One button click over the whole 16 MiB image; constants that never
// overflow the word product, so every pass does all elements.
void BM_All(benchmark::State& state) {
    static const char* names[] = {"Fill", "And", "Or", "Xor", "Sub", "Add", "Mul", "Div"};
    const int op = int(state.range(0));
    const bool word = state.range(1) != 0;
    state.SetLabel(std::string(names[op]) + (word ? " word" : " byte"));
    TfrmMain& w = Window();
    w.HexGrid_Code->SetDataSize(word ? dsWord : dsByte);
    w.edConstant->SetValue(3);
    double best = 1e9;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        w.SpeedButtons[op]->click();
        best = std::min(
            best, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    }
    state.counters["best_ms"] = best * 1e3;
    state.counters["limit_ms"] = 50;
}
BENCHMARK(BM_All)
    ->ArgsProduct({benchmark::CreateDenseRange(0, 7, 1), {0, 1}})
    ->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv) {
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    window.reset();
    settingsDir.reset();
    return 0;
}
