// A full-image search over 16 MiB through the main window's "Find" command,
// in byte and word mode, with the value absent and present only at the end.
#include "common/ui/Dialogs.h"
#include "image/ui/ComboDigEdit.h"
#include "shell/MainForm.h"
#include "tools/ui/SearchForm.h"

#include <QAction>
#include <QApplication>
#include <QTemporaryDir>
#include <benchmark/benchmark.h>
#include <cstring>
#include <memory>

namespace {

constexpr int kLarge = 16 * 1024 * 1024;

enum Where { Absent, AtEnd };

// Widgets must go before the application object does.
std::unique_ptr<QTemporaryDir> dir;
std::unique_ptr<TfrmMain> window;
int notFound = 0;

TfrmMain& Window() {
    if (!window) {
        dir = std::make_unique<QTemporaryDir>();
        SetMessageHandler([](const TMessageBox&) {
            ++notFound;
            return int(mrOk);
        });
        window = std::make_unique<TfrmMain>(dir->filePath(QStringLiteral("kelvora.INI")));
        window->resize(900, 700);
        window->show();
        QApplication::processEvents();
        window->CurrentGrid->SetDataCount(kLarge);
        window->Search->trigger();
    }
    return *window;
}

// The image is 00 11 00 11 ...: every byte and every word but the searched one.
void BM_FullImageSearch(benchmark::State& state) {
    const auto size = TDataSize(state.range(0));
    const auto where = Where(state.range(1));
    TfrmMain& w = Window();
    THexGrid* g = w.CurrentGrid;
    g->SetDataSize(size);
    uint8_t* d = g->Data();
    for (int i = 0; i < kLarge; ++i)
        d[i] = (i & 1) ? 0x11 : 0x00;
    // byte AB; word ABCD, with CD AB pairs at odd indexes the search must pass over
    if (size == dsWord)
        for (int i = 1; i + 2 < kLarge; i += 4096)
            d[i] = 0xAB, d[i + 1] = 0xCD;
    if (where == AtEnd) {
        if (size == dsByte)
            d[kLarge - 1] = 0xAB;
        else
            d[kLarge - 2] = 0xAB, d[kLarge - 1] = 0xCD;
    }
    w.SearchWindow->edValue->SetText(size == dsByte ? QStringLiteral("AB")
                                                    : QStringLiteral("ABCD"));
    notFound = 0;
    for (auto _ : state) {
        g->SetCol(1);
        g->SetRow(1);
        w.DoSearchExecute();
    }
    const bool found = notFound == 0;
    if (found != (where == AtEnd)) state.SkipWithError("wrong search result");
    state.SetBytesProcessed(int64_t(state.iterations()) * kLarge);
    state.SetLabel(where == AtEnd ? "present at the end" : "absent");
}

BENCHMARK(BM_FullImageSearch)
    ->ArgNames({"word", "atEnd"})
    ->Args({dsByte, Absent})
    ->Args({dsByte, AtEnd})
    ->Args({dsWord, Absent})
    ->Args({dsWord, AtEnd})
    ->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv) {
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    window.reset();
    dir.reset();
    return 0;
}
