// A test-only program that runs one of the main window's commands in a
// process of its own, so that a test can give it limits (a file size limit
// for a full disk) that must not touch the test process. Every box is
// answered with its first button and printed to stdout as "BOX <text>".
//
//   kv_fault_child save <target> <bytes> <settings>   the Save command with
//                                                      an image of <bytes>
//   kv_fault_child exit <settings>                     start, then File > Exit
//   kv_fault_child port <settings> <device>            the port open, as a
//                                                      panel leaves it, until a signal
#include "common/ui/Dialogs.h"
#include "image/ui/HexGrid.h"
#include "shell/MainForm.h"
#include "shell/Startup.h"
#include "tests/faults/FaultPattern.h"

#include <QAction>
#include <QApplication>
#include <QTimer>
#include <cstdio>
#include <cstring>

namespace {

void Print(const char* tag, const QString& text) {
    QString t = text;
    t.replace(QLatin1String("\r"), QLatin1String("\\r"))
        .replace(QLatin1String("\n"), QLatin1String("\\n"));
    std::printf("%s %s\n", tag, t.toUtf8().constData());
    std::fflush(stdout);
}

} // namespace

int main(int argc, char** argv) {
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("kelvora"));
    SetApplicationTitle(QStringLiteral("Kel-Vora"));
    SetMessageHandler([](const TMessageBox& b) {
        Print("BOX", b.Text);
        if (b.Buttons & mbOK) return int(mrOk);
        if (b.Buttons & mbYes) return int(mrYes);
        return int(mrCancel);
    });
    const QStringList args = app.arguments();
    if (args.size() == 5 && args[1] == "save") {
        const QString target = args[2];
        const int count = args[3].toInt();
        SetFileDialogHandler([target](const TFileDialogRequest&) { return std::optional(target); });
        // Never shown: the settings file is neither read nor written.
        TfrmMain w(args[4]);
        THexGrid* g = w.HexGrid_Code;
        g->SetDataCount(count);
        for (int i = 0; i < count; ++i)
            g->Data()[i] = FaultPattern(i);
        w.SaveFile->trigger();
        Print("TITLE", w.windowTitle());
        return 0;
    }
    if (args.size() == 3 && args[1] == "exit") {
        // As the program runs: the window on the stack, the event loop ending
        // when it closes.
        TfrmMain frmMain(args[2]);
        frmMain.show();
        QTimer::singleShot(0, &frmMain, [&] { frmMain.Exit->trigger(); });
        const int code = app.exec();
        Print("EXEC", QString::number(code));
        return code;
    }
    if (args.size() == 4 && args[1] == "port") {
        // As the program starts, with the port a chip panel opened.
        DropExclusiveModeOnSignals();
        TfrmMain frmMain(args[2]);
        frmMain.CommPort.SetDeviceName(args[3]);
        frmMain.CommPort.Open();
        Print("OPEN", args[3]);
        return app.exec();
    }
    std::fprintf(stderr, "usage: kv_fault_child save <target> <bytes> <settings> | exit <settings>"
                         " | port <settings> <device>\n");
    return 2;
}
