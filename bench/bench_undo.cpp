// The price of undo: a Fill over a 16 MiB image with its undo step recorded
// against the same Fill without one (what the window did before the image
// became a document), and a check that undoing it gives back every byte.
// The Fill is the operation that costs least itself, so the step's share
// is largest there.
#include "image/ImageDocument.h"
#include "tools/ElementOps.h"

#include <QCoreApplication>
#include <benchmark/benchmark.h>
#include <chrono>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

namespace {

constexpr int kImage = 16 * 1024 * 1024;

using Clock = std::chrono::steady_clock;

double Since(Clock::time_point t0) {
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

void Randomise(uint8_t* p, size_t n) {
    std::mt19937 rng(1);
    for (size_t i = 0; i < n; ++i)
        p[i] = uint8_t(rng());
}

// The Fill alone on a warm image, the best of a few passes.
double PlainFillSeconds(int bytes, bool word) {
    std::vector<uint8_t> image(static_cast<size_t>(bytes));
    Randomise(image.data(), image.size());
    double best = 1e9;
    for (int i = 0; i < 15; ++i) {
        const auto t0 = Clock::now();
        ApplyElementOp(image.data(), image.size(), word, eoFill, uint16_t(0x1234 + i));
        best = std::min(best, Since(t0));
        benchmark::DoNotOptimize(image.data());
    }
    return best;
}

void BM_FillWithoutStep(benchmark::State& state) {
    const int bytes = int(state.range(0));
    const bool word = state.range(1) != 0;
    std::vector<uint8_t> image(static_cast<size_t>(bytes));
    Randomise(image.data(), image.size());
    uint16_t c = 0;
    for (auto _ : state) {
        ApplyElementOp(image.data(), image.size(), word, eoFill, ++c);
        benchmark::DoNotOptimize(image.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * bytes);
}
BENCHMARK(BM_FillWithoutStep)->Args({kImage, 0})->Args({2 * kImage, 1})->Unit(benchmark::kMillisecond);

// The same Fill on an image that is not in the cache (four images in turn):
// what writing 16 MiB to memory costs on this machine.
void BM_FillWithoutStepOutOfCache(benchmark::State& state) {
    std::vector<std::vector<uint8_t>> images(4, std::vector<uint8_t>(static_cast<size_t>(kImage)));
    for (auto& i : images)
        Randomise(i.data(), i.size());
    uint16_t c = 0;
    size_t k = 0;
    for (auto _ : state) {
        std::vector<uint8_t>& image = images[k++ % images.size()];
        ApplyElementOp(image.data(), image.size(), false, eoFill, ++c);
        benchmark::DoNotOptimize(image.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * kImage);
}
BENCHMARK(BM_FillWithoutStepOutOfCache)->Unit(benchmark::kMillisecond);

// The window's path: the document records the step, then the Fill runs on
// the bytes it hands out. Repeated Fills reach the budget, where the oldest
// steps go first.
void BM_FillWithStep(benchmark::State& state) {
    const int bytes = int(state.range(0));
    const bool word = state.range(1) != 0;
    TImageDocument doc;
    doc.SetCount(bytes);
    Randomise(doc.Data(), size_t(bytes));
    doc.ClearHistory();
    uint16_t c = 0;
    double best = 1e9;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        uint8_t* p = doc.BeginWrite(0, bytes, false);
        ApplyElementOp(p, size_t(bytes), word, eoFill, ++c);
        best = std::min(best, Since(t0));
        benchmark::DoNotOptimize(doc.Data());
    }
    // Undo gives back every byte of the image before the last Fill.
    std::vector<uint8_t> expected(static_cast<size_t>(bytes));
    // (the image before the last pass: the pass before it filled all of it)
    ApplyElementOp(expected.data(), expected.size(), word, eoFill, uint16_t(c - 1));
    if (state.iterations() < 2) expected.clear();
    doc.Undo();
    if (!expected.empty() && std::memcmp(doc.Data(), expected.data(), expected.size()) != 0)
        state.SkipWithError("undo did not restore every byte");
    state.SetBytesProcessed(int64_t(state.iterations()) * bytes);
    state.counters["best_ms"] = best * 1e3;
    state.counters["vs_plain"] = best / PlainFillSeconds(bytes, word);
    state.counters["history_MiB"] = double(doc.HistoryBytes()) / (1 << 20);
}
BENCHMARK(BM_FillWithStep)->Args({kImage, 0})->Args({2 * kImage, 1})->Unit(benchmark::kMillisecond);

// One click, as a user makes it: the image has not just been filled, so it is
// not in the cache (other memory is walked between the passes, untimed).
// Without and with the step, on the same kind of image.
std::vector<uint8_t>& Evictor() {
    static std::vector<uint8_t> v(size_t(96) << 20, 1);
    return v;
}
void Evict() {
    std::vector<uint8_t>& v = Evictor();
    for (size_t i = 0; i < v.size(); i += 64)
        v[i] = uint8_t(v[i] + 1);
    benchmark::DoNotOptimize(v.data());
}

void BM_ClickFill(benchmark::State& state) {
    const bool step = state.range(0) != 0;
    const bool word = state.range(1) != 0;
    const int bytes = word ? 2 * kImage : kImage;
    state.SetLabel(std::string(step ? "with step" : "without step") + (word ? ", word" : ", byte"));
    TImageDocument doc;
    doc.SetCount(bytes);
    Randomise(doc.Data(), size_t(bytes));
    doc.ClearHistory();
    uint16_t c = 0;
    // A session in full swing: the history at its budget, where each new
    // step lets the oldest go (the first steps of a session pay for fresh
    // memory instead: BM_FirstFillWithStep).
    if (step)
        for (size_t n = 0; n <= doc.UndoBudget() / size_t(bytes) + 1; ++n)
            ApplyElementOp(doc.BeginWrite(0, bytes, false), size_t(bytes), word, eoFill, ++c);
    for (auto _ : state) {
        state.PauseTiming();
        Evict();
        state.ResumeTiming();
        uint8_t* p = step ? doc.BeginWrite(0, bytes, false) : doc.Data();
        ApplyElementOp(p, size_t(bytes), word, eoFill, ++c);
        benchmark::DoNotOptimize(doc.Data());
    }
    if (step) {
        std::vector<uint8_t> expected(static_cast<size_t>(bytes));
        ApplyElementOp(expected.data(), expected.size(), word, eoFill, uint16_t(c - 1));
        doc.Undo();
        if (state.iterations() > 1 && std::memcmp(doc.Data(), expected.data(), expected.size()) != 0)
            state.SkipWithError("undo did not restore every byte");
    }
}
BENCHMARK(BM_ClickFill)
    ->ArgsProduct({{0, 1}, {0, 1}})
    ->Iterations(60)
    ->Unit(benchmark::kMillisecond);

// The first Fill of a session: its new block is fresh memory, which the
// kernel must map and clear.
void BM_FirstFillWithStep(benchmark::State& state) {
    double best = 1e9;
    for (auto _ : state) {
        state.PauseTiming();
        auto doc = std::make_unique<TImageDocument>();
        doc->SetCount(kImage);
        Randomise(doc->Data(), kImage);
        std::vector<uint8_t> before(doc->Data(), doc->Data() + kImage);
        doc->ClearHistory();
        state.ResumeTiming();
        const auto t0 = Clock::now();
        ApplyElementOp(doc->BeginWrite(0, kImage, false), kImage, false, eoFill, 0x34);
        best = std::min(best, Since(t0));
        state.PauseTiming();
        doc->Undo();
        if (std::memcmp(doc->Data(), before.data(), kImage) != 0)
            state.SkipWithError("undo did not restore every byte");
        doc.reset();
        state.ResumeTiming();
    }
    state.counters["best_ms"] = best * 1e3;
    state.counters["vs_plain"] = best / PlainFillSeconds(kImage, false);
}
BENCHMARK(BM_FirstFillWithStep)->Iterations(10)->Unit(benchmark::kMillisecond);

// Undo and redo of the whole-image step: the blocks change places.
void BM_UndoRedoWholeImage(benchmark::State& state) {
    TImageDocument doc;
    doc.SetCount(kImage);
    Randomise(doc.Data(), kImage);
    ApplyElementOp(doc.BeginWrite(0, kImage, false), kImage, false, eoFill, 0x34);
    for (auto _ : state) {
        doc.Undo();
        doc.Redo();
    }
}
BENCHMARK(BM_UndoRedoWholeImage)->Unit(benchmark::kMicrosecond);

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
