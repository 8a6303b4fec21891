// Program start.
#include "common/Dialogs.h"
#include "shell/MainForm.h"

#include <QApplication>

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("kelvora"));
    // Lets the desktop match the window to the installed menu entry.
    QGuiApplication::setDesktopFileName(QStringLiteral("kelvora"));
    // Titles the program's message boxes.
    SetApplicationTitle(QStringLiteral("Kel-Vora"));
    TfrmMain frmMain;
    frmMain.show();
    return app.exec();
}
