// Renders the main window under the offscreen platform into a PNG for the
// README: kelvora-screenshot OUT.png [about]
#include "common/ui/Dialogs.h"
#include "shell/About.h"
#include "shell/MainForm.h"
#include "shell/Startup.h"

#include <QLabel>
#include <QPushButton>

#include <QApplication>
#include <QDir>
#include <QTemporaryDir>
#include <QTest>
#include <cstdio>

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: kelvora-screenshot OUT.png\n");
        return 2;
    }
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    SetUpApplication(); // as the program starts
    // No box may wait for a user who is not there (closing the window asks
    // about the image it changed): told on stderr, answered with the button
    // that changes nothing.
    SetMessageHandler([](const TMessageBox& b) {
        std::fprintf(stderr, "kelvora-screenshot: box \"%s\"\n", b.Text.toLocal8Bit().constData());
        for (auto [flag, result] :
             {std::pair{mbDiscard, mrDiscard}, {mbNo, mrNo}, {mbCancel, mrCancel}})
            if (b.Buttons & flag) return int(result);
        return int(mrOk);
    });
    if (argc > 2 && QByteArray(argv[2]) == "about") {
        TfrmAbout about;
        about.show();
        if (!QTest::qWaitForWindowExposed(&about)) return 1;
        return about.grab().save(QString::fromLocal8Bit(argv[1])) ? 0 : 1;
    }
    QTemporaryDir tmp; // fresh settings: the first-start window
    TfrmMain w(QDir(tmp.path()).filePath("kelvora.INI"));
    w.resize(900, 560);
    w.show();
    if (!QTest::qWaitForWindowExposed(&w)) return 1;
    THexGrid* g = w.HexGrid_Code;
    // a recognisable image: an 8051 reset vector and a string
    const char text[] = "KelVora memory-image editor";
    g->SetDataCount(512);
    for (int i = 0; i < 512; ++i) g->SetByte(i, uint8_t((i * 37) ^ (i >> 3)));
    const uint8_t vec[] = {0x02, 0x01, 0x00, 0x32, 0xFF, 0xFF};
    for (int i = 0; i < 6; ++i) g->SetByte(i, vec[i]);
    for (int i = 0; text[i]; ++i) g->SetByte(0x20 + i, uint8_t(text[i]));
    g->SetSelection(TGridRect{1, 3, 12, 4});
    w.ResetRangeFields();
    w.UpdateStatusLine();
    QApplication::processEvents();
    const bool ok = w.grab().save(QString::fromLocal8Bit(argv[1]));
    w.close();
    return ok ? 0 : 1;
}
