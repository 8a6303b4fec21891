// Text from outside reaches the user as it is. File names, chip answers and
// settings values are never taken for markup by a box, the status line or a
// tooltip; a chip's bytes reach a box and kelvora-cli's stderr only as
// printable text. Driven through the real window, the real panels and the
// real kelvora-cli, against simulated peers on pseudo-terminals.
#include "common/ui/Dialogs.h"
#include "common/SysUtils.h"
#include "device/SendThread.h"
#include "device/at90s2313/ui/DeviceAT90S2313.h"
#include "device/dallas/ui/DeviceDallas.h"
#include "device/philips/ui/DevicePhilips89.h"
#include "device/philips/Philips89Loader.h"
#include "image/ui/ComboDigEdit.h"
#include "shell/MRUManager.h"
#include "shell/MainForm.h"
#include "sim/AT90S2313Sim.h"
#include "sim/DallasSim.h"
#include "sim/Philips89Sim.h"
#include "tests/support/Responder.h"
#include "tests/support/Wait.h"

#include <QAction>
#include <QComboBox>
#include <QFile>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>
#include <QTextDocument>
#include <QToolButton>
#include <gtest/gtest.h>
#include <memory>

// Failures show a text as its printable form.
void PrintTo(const QString& s, std::ostream* os) {
    *os << '"' << PrintableText(s.toUtf8()).toStdString() << '"';
}

namespace {

// What the real box shows for a recorded request: its format and its text,
// on the box and on the label inside it.
void ExpectPlainBox(const TMessageBox& b, const QString& text) {
    const TRealMessageBox real = MakeMessageBox(b, nullptr);
    EXPECT_EQ(real.Box->textFormat(), Qt::PlainText);
    EXPECT_EQ(real.Box->text(), text);
    const auto* label = real.Box->findChild<QLabel*>(QStringLiteral("qt_msgbox_label"));
    ASSERT_NE(label, nullptr);
    EXPECT_EQ(label->textFormat(), Qt::PlainText);
    EXPECT_EQ(label->text(), text);
}

// What a tooltip shows: Qt takes one that might be rich text for rich text.
QString ShownToolTip(const QString& tip) {
    if (!Qt::mightBeRichText(tip)) return tip;
    QTextDocument doc;
    doc.setHtml(tip);
    return doc.toPlainText();
}

// Only printable characters, and the line breaks of the messages themselves.
testing::AssertionResult OnlyPrintable(const QString& text) {
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text[i];
        if (c != QLatin1Char('\r') && c != QLatin1Char('\n') && !c.isPrint())
            return testing::AssertionFailure()
                   << "U+" << QString::number(c.unicode(), 16).toStdString() << " at " << i
                   << " in " << text.toStdString();
    }
    return testing::AssertionSuccess();
}

// Retitles the terminal to "x" and clears it.
const QByteArray Hostile = "\x1b]2;x\x07\x1b[2J";
const QString HostileShown = QStringLiteral("<1B>]2;x<07><1B>[2J");

enum TFamily { fPhilips, fDallas, fAT90S2313 };

// A peer that answers the handshake as the family's loader or programmer
// does and then sends Hostile where the first command's echo belongs.
std::unique_ptr<TSimulator> HostileEcho(TFamily family) {
    auto peer = std::make_unique<TScriptedPeer>();
    if (family == fPhilips) {
        peer->AddReply("U", "U");
        peer->AddReply(":", Hostile);
    } else {
        peer->AddReply("\x03", "\r\n>");
        peer->AddReply("S1\r", "S1\r\r\n>");
        peer->AddReply("\r", Hostile);
    }
    return peer;
}

class OutsideText : public ::testing::Test {
public:
    void SetUp() override { Start(); }
    void TearDown() override {
        Stop();
        EXPECT_EQ(TSendThread::Running(), 0);
        peer.reset();
    }
    void Start() {
        w = std::make_unique<TfrmMain>(dir.filePath("kelvora.INI"));
        w->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(w.get()));
        boxes.Clear();
    }
    void Stop() {
        if (!w) return;
        w->close();
        w.reset();
    }

    // The family's panel on the peer's line, the peer started.
    TfrmDevice* Open(TFamily family, std::unique_ptr<TSimulator> p) {
        peer = std::move(p);
        peer->Start();
        w->CommPort.SetDeviceName(peer->SlavePath());
        // Generous limits (a character time of 3 ms) for loaded machines.
        if (family == fPhilips) w->CommPort.SetBaudRate(br2400);
        TSimulator* s = peer.get();
        w->CommPort.SetModemLineObserver([s](bool dtr, bool rts) { s->SetModemLines(dtr, rts); });
        (family == fPhilips  ? w->OpenPhilips
         : family == fDallas ? w->OpenDallas
                             : w->OpenAT90S2313)
            ->trigger();
        EXPECT_NE(w->DevicePanel, nullptr);
        boxes.Clear();
        return w->DevicePanel;
    }
    template <class Panel> Panel* Open(TFamily family, std::unique_ptr<TSimulator> p) {
        return dynamic_cast<Panel*>(Open(family, std::move(p)));
    }
    // Clicks b and waits for the operation to end.
    void Run(QToolButton* b) {
        TfrmDevice* panel = w->DevicePanel;
        b->click();
        EXPECT_TRUE(WaitFor([panel] { return panel->Worker == nullptr; }, 30000))
            << peer->TranscriptText().right(2000).toStdString();
    }
    // "Open file" (F3) choosing name.
    void OpenFile(const QString& name) {
        const FileDialogHandler prev =
            SetFileDialogHandler([name](const TFileDialogRequest&) { return name; });
        w->OpenFile->trigger();
        SetFileDialogHandler(prev);
    }

    QTemporaryDir dir;
    ScriptedResponder boxes;
    std::unique_ptr<TSimulator> peer;
    std::unique_ptr<TfrmMain> w;
};

// ---------------------------------------------------------------------------
// Markup in a box: every case's text would be taken for rich text in Qt's
// automatic mode, and the real box shows it as plain text.

struct TMarkupCase {
    const char* name;
    // Shows the box; returns the text it must hold.
    QString (*show)(OutsideText& t);
};

class Markup : public OutsideText, public ::testing::WithParamInterface<TMarkupCase> {};

TEST_P(Markup, TheRealBoxShowsItAsPlainText) {
    const QString text = GetParam().show(*this);
    ASSERT_EQ(boxes.boxes.size(), 1u) << QStringList(boxes.Texts().begin(), boxes.Texts().end())
                                             .join(QStringLiteral(" | "))
                                             .toStdString();
    EXPECT_TRUE(Qt::mightBeRichText(text)) << "the case tests nothing";
    EXPECT_EQ(boxes.boxes[0].Text, text);
    ExpectPlainBox(boxes.boxes[0], text);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Markup,
    ::testing::Values(
        TMarkupCase{"LinkInAFileName",
                    [](OutsideText& t) {
                        const QString name = t.dir.filePath(
                            QStringLiteral("<a href=https:pwn.example>click here.hex"));
                        QFile f(name);
                        EXPECT_TRUE(f.open(QIODevice::WriteOnly));
                        f.write(":00000001FF\r\n");
                        f.close();
                        t.OpenFile(name);
                        return "File " + name + " holds no Intel HEX data record.";
                    }},
        TMarkupCase{"HeadingInAMissingFileName",
                    [](OutsideText& t) {
                        const QString name =
                            t.dir.filePath(QStringLiteral("<h1><font color=red>BIG.hex"));
                        t.OpenFile(name);
                        return "Cannot open file " + name + ".";
                    }},
        TMarkupCase{"LinkInADisplayLine",
                    [](OutsideText& t) {
                        auto sim = std::make_unique<TPhilips89Sim>();
                        sim->SetDisplayAnswer("0000=<a href=x.example>y</a>\r\n");
                        auto* p = t.Open<TfrmDevicePhilips89>(fPhilips, std::move(sim));
                        p->cbDevice->setCurrentIndex(3); // 89C51RD+
                        p->cbDeviceChange();
                        p->edChipTo->SetText("F");
                        t.Run(p->sbRead);
                        return QStringLiteral(
                            "Invalid display line: 0000=<a href=x.example>y</a><CR><LF>.");
                    }},
        TMarkupCase{"TagInAQueryAnswer",
                    [](OutsideText& t) {
                        auto sim = std::make_unique<TPhilips89Sim>();
                        sim->SetQueryAnswer("020000050000", "<b>X.");
                        auto* p = t.Open<TfrmDevicePhilips89>(fPhilips, std::move(sim));
                        t.Run(p->sbMiscRead);
                        return "Invalid answer to " +
                               QString::fromLatin1(TPhilips89Loader::RecordText("020000050000")) +
                               ": <b>X.";
                    }},
        TMarkupCase{"TagInALoaderError",
                    [](OutsideText& t) {
                        auto sim = std::make_unique<TDallasSim>();
                        sim->SetRecordBusyUs(0);
                        sim->RefuseRecord(1, "E:<b>BIG</b>");
                        auto* p = t.Open<TfrmDeviceDallas>(fDallas, std::move(sim));
                        p->edChipTo->SetText("F");
                        t.Run(p->sbProgr);
                        return QStringLiteral("Error: E:<b>BIG");
                    }}),
    [](const ::testing::TestParamInfo<TMarkupCase>& i) { return std::string(i.param.name); });

// The port name and the recent files come back from the settings file.
TEST_F(OutsideText, SettingsValuesShowAsPlainText) {
    const QString port = QStringLiteral("<a href=https:pwn.example>Com1</a>");
    const QString recent = dir.filePath(QStringLiteral("<a href=https:pwn.example>click here.hex"));
    w->CommPort.SetDeviceName(port);
    w->MRUManager->Add(recent);
    Stop();
    Start();

    EXPECT_EQ(w->StatusPanel1->textFormat(), Qt::PlainText);
    EXPECT_TRUE(w->StatusPanel1->text().startsWith(port + "/9600/"))
        << w->StatusPanel1->text().toStdString();
    EXPECT_EQ(w->StatusPanel0->textFormat(), Qt::PlainText);

    QAction* item = nullptr;
    for (QAction* a : w->mnFile->actions())
        if (a->data().toString() == recent) item = a;
    ASSERT_NE(item, nullptr);
    EXPECT_EQ(ShownToolTip(item->toolTip()), recent);
    EXPECT_TRUE(boxes.boxes.empty());
}

// ---------------------------------------------------------------------------
// A chip's bytes: escaped in the box and on kelvora-cli's stderr, in the
// forms the boxes have always used for them.

struct TEscapeCase {
    const char* name;
    TFamily family;
    std::unique_ptr<TSimulator> (*peer)();
    QToolButton* (*button)(TfrmDevice* p); // what the panel runs
    const char* command;                   // what kelvora-cli runs
    QString box;                           // the box and the line on stderr
};

QString Chip(TFamily f) {
    return f == fPhilips  ? QStringLiteral("philips")
           : f == fDallas ? QStringLiteral("dallas")
                          : QStringLiteral("at90s2313");
}

class ChipBytes : public OutsideText, public ::testing::WithParamInterface<TEscapeCase> {};

TEST_P(ChipBytes, ShowAsPrintableTextInTheBox) {
    const TEscapeCase& c = GetParam();
    TfrmDevice* p = Open(c.family, c.peer());
    ASSERT_NE(p, nullptr);
    Run(c.button(p));
    ASSERT_FALSE(boxes.boxes.empty());
    EXPECT_EQ(boxes.boxes[0].Text, c.box);
    EXPECT_TRUE(OnlyPrintable(boxes.boxes[0].Text));
}

TEST_P(ChipBytes, ReachTheTerminalAsPrintableText) {
    const TEscapeCase& c = GetParam();
    peer = c.peer();
    peer->Start();
    QProcess cli;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), dir.path()); // no settings of the user's
    cli.setProcessEnvironment(env);
    QStringList args{"--chip", Chip(c.family), "--port", peer->SlavePath(), "--no-progress"};
    if (c.family == fPhilips)
        args << "--type"
             << "89C51RD+"
             << "--baud"
             << "2400";
    args << QString::fromLatin1(c.command).split(QLatin1Char(' '));
    args.replaceInStrings(QStringLiteral("%DIR%"), dir.path());
    QFile in(dir.filePath(QStringLiteral("in.bin"))); // for program
    ASSERT_TRUE(in.open(QIODevice::WriteOnly));
    in.write(QByteArray(16, '\x5A'));
    in.close();
    cli.start(QStringLiteral(KV_CLI_PROGRAM), args);
    cli.closeWriteChannel();
    ASSERT_TRUE(cli.waitForFinished(60000)) << peer->TranscriptText().right(2000).toStdString();
    const QByteArray err = cli.readAllStandardError();
    EXPECT_EQ(cli.exitCode(), 1) << err.toStdString();
    EXPECT_FALSE(err.contains('\x1b')) << err.toStdString();
    EXPECT_FALSE(err.contains('\x07')) << err.toStdString();
    EXPECT_TRUE(OnlyPrintable(QString::fromUtf8(err)));
    EXPECT_TRUE(err.contains((c.box + "\n").toUtf8())) << err.toStdString();
}

// A Dallas loader that lists Hostile in a record.
std::unique_ptr<TSimulator> HostileRecord() {
    auto sim = std::make_unique<TDallasSim>();
    sim->SetDumpText("\r\n:10" + Hostile + "\r\n>");
    return sim;
}

TfrmDevice* Range0F(TfrmDevice* p) {
    p->edChipTo->SetText("F");
    return p;
}

const QString EchoBox = QStringLiteral("\r\nAnswer: ") + HostileShown;

INSTANTIATE_TEST_SUITE_P(
    Cases, ChipBytes,
    ::testing::Values(
        TEscapeCase{"PhilipsEcho", fPhilips, [] { return HostileEcho(fPhilips); },
                    [](TfrmDevice* p) { return static_cast<TfrmDevicePhilips89*>(p)->sbMiscRead; },
                    "info",
                    "Request:" + QString::fromLatin1(TPhilips89Loader::RecordText("020000050000")) +
                        EchoBox},
        TEscapeCase{"AT90S2313Echo", fAT90S2313, [] { return HostileEcho(fAT90S2313); },
                    [](TfrmDevice* p) { return p->sbRead; }, "read %DIR%/out.bin",
                    "Request:R0000 03FF<CR>" + EchoBox},
        TEscapeCase{"AT90S2313Signature", fAT90S2313,
                    [] {
                        auto sim = std::make_unique<TAT90S2313Sim>();
                        sim->SetConfigAnswer("\x1b"
                                             "c\x1b[2J 91 01\r\n>"); // ESC c: a full reset
                        return std::unique_ptr<TSimulator>(std::move(sim));
                    },
                    [](TfrmDevice* p) { return p->sbRead; }, "read %DIR%/out.bin",
                    QStringLiteral("'$<1B>c' is not a valid integer value.")},
        TEscapeCase{"DallasMconAnswer", fDallas,
                    [] {
                        auto sim = std::make_unique<TDallasSim>();
                        sim->SetAnswer('R', "\r\nE:" + Hostile + "\r\n>");
                        return std::unique_ptr<TSimulator>(std::move(sim));
                    },
                    [](TfrmDevice* p) { return static_cast<TfrmDeviceDallas*>(p)->sbReadMCON; },
                    "info", "R<CR><LF>E:" + HostileShown + "<CR><LF>>"},
        TEscapeCase{"DallasLoaderError", fDallas,
                    [] {
                        auto sim = std::make_unique<TDallasSim>();
                        sim->SetRecordBusyUs(0);
                        sim->RefuseRecord(1, "E:" + Hostile);
                        return std::unique_ptr<TSimulator>(std::move(sim));
                    },
                    [](TfrmDevice* p) { return Range0F(p)->sbProgr; },
                    "program --range 0-F %DIR%/in.bin", QStringLiteral("Error: E:<1B>]2;x<07>")},
        TEscapeCase{"DallasRecordToRead", fDallas, HostileRecord,
                    [](TfrmDevice* p) { return Range0F(p)->sbRead; },
                    "read --range 0-F %DIR%/out.bin",
                    QStringLiteral("'$<1B>]2;' is not a valid integer value.")},
        TEscapeCase{"DallasRecordToVerify", fDallas, HostileRecord,
                    [](TfrmDevice* p) { return Range0F(p)->sbVerify; },
                    "verify --range 0-F %DIR%/in.bin",
                    QString::fromUtf8("Невозможна конвертация адресной части HEX строки:\r\n:10") +
                        HostileShown + "<CR><LF>."}),
    [](const ::testing::TestParamInfo<TEscapeCase>& i) { return std::string(i.param.name); });

} // namespace
