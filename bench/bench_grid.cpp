// Painting one full 1280x1024 viewport of the hex grid, for a small and a
// 16 MiB image at the top, middle and end; and what two 16 MiB images cost.
#include "image/ui/HexGrid.h"

#include <QApplication>
#include <QFile>
#include <QImage>
#include <QPainter>
#include <algorithm>
#include <benchmark/benchmark.h>
#include <cstring>
#include <map>
#include <memory>
#include <vector>

namespace {

constexpr int kSmall = 256;
constexpr int kFilled = 4096; // small, but enough rows to fill the viewport
constexpr int kLarge = 16 * 1024 * 1024;

enum Where { Top, Middle, End };

// Widgets must go before the application object does.
std::map<int, std::unique_ptr<THexGrid>> grids;

THexGrid& GridOf(int count) {
    auto& g = grids[count];
    if (!g) {
        g = std::make_unique<THexGrid>();
        ApplyFormDefaults(*g);
        g->SetDataCount(count);
        g->resize(1280, 1024);
        g->show();
        QApplication::processEvents();
    }
    return *g;
}

// Resident set size in KiB, from /proc/self/status.
long RssKiB() {
    QFile f(QStringLiteral("/proc/self/status"));
    if (!f.open(QIODevice::ReadOnly)) return -1;
    for (const QByteArray& line : f.readAll().split('\n'))
        if (line.startsWith("VmRSS:")) return line.mid(6).trimmed().split(' ').first().toLong();
    return -1;
}

void BM_PaintViewport(benchmark::State& state) {
    const int count = int(state.range(0));
    const auto where = Where(state.range(1));
    THexGrid& g = GridOf(count);
    switch (where) {
    case Top:
        g.SetTopRow(1);
        break;
    case Middle:
        g.SetTopRow(g.RowCount() / 2);
        break;
    case End:
        g.SetTopRow(g.RowCount());
        break;
    }
    g.FocusCell(3, g.TopRow() + 2);
    g.SetSelection({3, g.TopRow() + 2, 8, g.TopRow() + 6});
    QImage img(g.viewport()->size(), QImage::Format_ARGB32_Premultiplied);
    for (auto _ : state) {
        QPainter p(&img);
        g.PaintCells(p, img.rect());
        p.end();
        benchmark::DoNotOptimize(img.constBits());
    }
    int cells = 0; // one untimed pass to count what a paint draws
    g.OnDrawCell = [&](QObject*, int, int, const QRect&, TGridDrawState) { ++cells; };
    {
        QPainter p(&img);
        g.PaintCells(p, img.rect());
    }
    g.OnDrawCell = nullptr;
    state.counters["cells"] = cells;
    state.counters["top_row"] = g.TopRow();
    state.counters["viewport_h"] = img.height();
}

void PaintArgs(benchmark::internal::Benchmark* b) {
    for (int count : {kSmall, kFilled, kLarge})
        for (int where : {Top, Middle, End})
            b->Args({count, where});
    b->ArgNames({"bytes", "where"});
    // repetitions come from the command line (main gives 15 unless told)
    // the least time shows the cost with the least noise of a busy machine
    b->ComputeStatistics(
        "min", [](const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); });
    b->ReportAggregatesOnly(true)->Unit(benchmark::kMicrosecond);
}

BENCHMARK(BM_PaintViewport)->Apply(PaintArgs);

// Two grids grown from 256 bytes to 16 MiB, every byte written.
void BM_GrowTwoImagesRss(benchmark::State& state) {
    double growthMiB = 0;
    for (auto _ : state) {
        const long before = RssKiB();
        auto a = std::make_unique<THexGrid>();
        auto b = std::make_unique<THexGrid>();
        for (THexGrid* g : {a.get(), b.get()}) {
            ApplyFormDefaults(*g);
            g->SetDataCount(kLarge);
            std::memset(g->Data(), 0x5A, size_t(g->DataCount()));
        }
        const long after = RssKiB();
        growthMiB = double(after - before) / 1024.0;
        benchmark::DoNotOptimize(a->Data());
        benchmark::DoNotOptimize(b->Data());
    }
    state.counters["rss_growth_MiB"] = growthMiB;
    state.counters["limit_MiB"] = 2 * 16 + 4;
}

BENCHMARK(BM_GrowTwoImagesRss)->Iterations(1)->Repetitions(1)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv) {
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    // Medians of 15 runs unless the command line says otherwise: one machine's
    // noise is large next to a paint of a millisecond.
    std::vector<char*> args(argv, argv + argc);
    char reps[] = "--benchmark_repetitions=15";
    if (std::none_of(args.begin(), args.end(), [](const char* a) {
            return std::strncmp(a, "--benchmark_repetitions", 23) == 0;
        }))
        args.push_back(reps);
    argc = int(args.size());
    args.push_back(nullptr);
    argv = args.data();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    grids.clear();
    return 0;
}
