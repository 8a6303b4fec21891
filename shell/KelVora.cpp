// Program start.
#include "shell/MainForm.h"
#include "shell/Startup.h"

#include <QApplication>
#include <QTimer>
#include <cstdio>

namespace {
int Info(const TStartArgs& a) {
    const QString text = a.Kind == TStartArgs::Help ? StartHelpText() : StartVersionText();
    std::fputs(text.toLocal8Bit().constData(), stdout);
    return std::fflush(stdout) == 0 ? 0 : 1;
}
} // namespace

int main(int argc, char** argv) {
    // Before the application object: --help, --version and a wrong option
    // need no display.
    if (const TStartArgs a = ParseStartArgs(argc, argv); a.Kind != TStartArgs::Run) {
        if (a.Kind != TStartArgs::Usage) return Info(a);
        std::fprintf(stderr, "kelvora: %s\nTry 'kelvora --help'.\n",
                     a.Error.toLocal8Bit().constData());
        return 2;
    }
    QApplication app(argc, argv);
    // The files, once Qt has taken its own options and their values.
    const TStartArgs args = ParseStartArgs(argc, argv);
    SetUpApplication();
    DropExclusiveModeOnSignals();
    TfrmMain frmMain;
    frmMain.show();
    // From the running loop: the window is up, behind any box the open shows.
    if (!args.Files.isEmpty())
        QTimer::singleShot(0, &frmMain,
                           [&frmMain, files = args.Files] { frmMain.OpenFiles(files); });
    return app.exec();
}
