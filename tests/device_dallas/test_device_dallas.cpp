// The Dallas DS5000FP/DS2250 panel end to end: the real main window and
// panel, the real serial layer and the loader model on a pseudo-terminal.
#include "common/Exceptions.h"
#include "device/Comm.h"
#include "device/SendThread.h"
#include "device/dallas/DallasLoader.h"
#include "device/dallas/ui/DeviceDallas.h"
#include "image/ui/ComboDigEdit.h"
#include "image/ui/HexGrid.h"
#include "sim/DallasSim.h"
#include "tests/files/ToolSupport.h"
#include "tests/support/MainWindowTest.h"
#include "tests/support/Wait.h"

#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QElapsedTimer>
#include <QLabel>
#include <QProgressBar>
#include <QRadioButton>
#include <QTimer>
#include <QToolButton>
#include <optional>

namespace {

// The factor 7 is odd, so 256 successive addresses give 256 different bytes, and data shifted by
// less than that does not match. For example, address 0 gives 5A and address 1 gives 07 xor 5A =
// 5D. The pattern repeats every 100h bytes, so address 1000h has the same byte as address 0.
uint8_t Pattern(int a) {
    return uint8_t((a * 7) ^ 0x5A);
}

QByteArray PatternBytes(int from, int count) {
    QByteArray b;
    for (int i = 0; i < count; ++i)
        b.append(char(Pattern(from + i)));
    return b;
}

std::vector<uint8_t> Bytes(const QByteArray& b) {
    return std::vector<uint8_t>(b.begin(), b.end());
}

// An Intel HEX data record as the loader takes and sends it, without line end.
QByteArray Rec(int address, const QByteArray& data, int checksumDelta = 0) {
    QByteArray r = ":" + QByteArray::number(data.size(), 16).rightJustified(2, '0') +
                   QByteArray::number(address, 16).rightJustified(4, '0') + "00";
    // The record type is 00 and adds nothing, so it is left out of the sum.
    unsigned sum = unsigned(data.size()) + unsigned(address >> 8) + unsigned(address & 0xFF);
    for (char c : data) {
        r += QByteArray::number(uint8_t(c), 16).rightJustified(2, '0');
        sum += uint8_t(c);
    }
    // The checksum brings the sum of all bytes to 0 modulo 256. Sixteen bytes of 11h at address 0
    // add up to 10h + 110h = 120h, so the checksum is E0; a checksumDelta of 1 makes it E1 and the
    // record bad.
    r += QByteArray::number((0u - sum + unsigned(checksumDelta)) & 0xFF, 16).rightJustified(2, '0');
    return r.toUpper();
}

const QByteArray Banner = "\r\nDS5000FP/DS2250 ROM LOADER (KelVora model) V1.0\r\n>";

// The model is started first, because its slave path is the device name the window's port gets,
// and opening the panel comes after that. Tests then press the panel's buttons and check three
// things: the bytes the model received, the message boxes, and the image or the model's memory.
class DallasPanel : public MainWindowTest {
protected:
    void SetUp() override {
        sim = std::make_unique<TDallasSim>();
        sim->SetRecordBusyUs(0); // fast; the flow-control test sets its own pace
        sim->SetEraseMs(150);
        sim->Start();
        MainWindowTest::SetUp();
        w->CommPort.SetDeviceName(sim->SlavePath());
        w->OpenDallas->trigger();
        p = dynamic_cast<TfrmDeviceDallas*>(w->DevicePanel);
        ASSERT_NE(p, nullptr);
        boxes.Clear();
    }
    void TearDown() override {
        // The window goes first, as its port uses the model's pseudo-terminal; only then is the
        // model destroyed.
        MainWindowTest::TearDown();
        sim.reset();
    }

    // Clicks b and waits for the operation to end, which leaves the panel idle.
    void Run(QToolButton* b, int ms = 15000) {
        b->click();
        // The worker pointer is null once the operation has ended, also after a failure or a stop.
        // A failed ASSERT here leaves only this helper, so the test itself goes on.
        ASSERT_TRUE(WaitFor([this] { return p->Worker == nullptr; }, ms)) << "operation hangs";
        EXPECT_EQ(p->ProgressBar->value(), 0);
        for (QToolButton* t : p->findChildren<QToolButton*>()) {
            // The buttons tagged 1 must all be usable again when the panel is idle, whatever the
            // outcome was.
            if (t->property("Tag").toInt() == 1) {
                EXPECT_TRUE(t->isEnabled()) << t->objectName().toStdString();
            }
        }
    }
    // A handshake, then a clean transcript and no boxes.
    void Connect() {
        Run(p->sbReset);
        ASSERT_TRUE(p->Connected);
        // The handshake closes with 03h, which may still be on the line when the worker ends.
        // Clearing the transcript without this wait could leave that byte at the start of the next
        // check.
        sim->WaitIdle(1000);
        sim->ClearTranscript();
        boxes.Clear();
    }
    // The model has taken the closing 03h and gone quiet.
    void WaitLoaderDone() {
        // The handshake ends with 03h as well, so this wait tells something only if the transcript
        // was cleared after it, as Connect does.
        ASSERT_TRUE(WaitFor([this] { return sim->Received().endsWith('\x03'); }, 10000));
        sim->WaitIdle(1000);
    }
    void SetRange(int bufFrom, int chipFrom, int chipTo) {
        p->edBufFrom->SetValue(bufFrom);
        p->edChipFrom->SetValue(chipFrom);
        p->edChipTo->SetValue(chipTo);
    }
    QByteArray Image() const {
        // Copies the bytes, so a result kept by a test does not change when the grid is loaded
        // again.
        return QByteArray(reinterpret_cast<const char*>(g->Data()), g->DataCount());
    }

    std::unique_ptr<TDallasSim> sim;
    TfrmDeviceDallas* p = nullptr;
};

// ---------------------------------------------------------------------------

TEST(DallasTexts, CommandsAndMconAnswers) {
    EXPECT_EQ(TDallasLoader::DumpCommand(0, 0x7FFF), QByteArray("D 0000 7FFF\r"));
    EXPECT_EQ(TDallasLoader::DumpCommand(0x1000, 0x10AF), QByteArray("D 1000 10AF\r"));
    EXPECT_EQ(TDallasLoader::WriteMconCommand(0x5C), QByteArray("W 5C\r"));
    EXPECT_EQ(TDallasLoader::WriteMconCommand(0x04), QByteArray("W 04\r"));
    // A value needs two hexadecimal digits after the echoed line; lower case and a missing prompt
    // are accepted. -1 means that the answer is not complete, and -2 that the loader answered with
    // an error. Two characters that are no digits throw instead.
    const struct {
        QByteArray answer;
        int mcon;
    } cases[] = {
        {"R\r\nF8\r\n>", 0xF8}, {"R\r\nf9", 0xF9},          {"R\r\nF", -1}, {"R", -1},
        {"R\r\n", -1},          {"R\r\nE:LOCKED\r\n>", -2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.answer.toStdString());
        EXPECT_EQ(TDallasLoader::MconFromAnswer(c.answer), c.mcon);
    }
    EXPECT_THROW(TDallasLoader::MconFromAnswer("R\r\nZZ\r\n>"), EConvertError);
}

TEST_F(DallasPanel, Creation) {
    EXPECT_EQ(p->Label16->text(), QStringLiteral("Dallas DS5000FP\\DS2250"));
    EXPECT_EQ(p->edChipTo->Value(), 0x7FFF);
    // A value beyond the chip's last address is cut to 7FFF.
    p->edChipTo->SetValue(0xFFFF);
    EXPECT_EQ(p->edChipTo->Value(), 0x7FFF);
    // The panel itself switches the port to XON/XOFF when it opens; the programming tests depend
    // on this.
    EXPECT_EQ(w->CommPort.FlowControl(), fcSoftware);
    EXPECT_EQ(g->DataCount(), 0x8000);
    EXPECT_EQ(g->DataSize(), dsByte);
    EXPECT_TRUE(p->sbBlankCheck->isHidden());
    EXPECT_EQ(p->cbPartition->count(), 16);
    EXPECT_EQ(p->cbPartition->itemText(15), QStringLiteral("8000H"));
    EXPECT_EQ(p->cbPartition->currentIndex(), -1);
    EXPECT_EQ(p->MaxUs(), -1);
    EXPECT_EQ(p->sbWriteMCON->text(), QStringLiteral(" Write MCON"));
    // Blank check starts nothing.
    p->sbBlankCheck->click();
    EXPECT_EQ(p->Worker, nullptr);
    EXPECT_TRUE(sim->Received().isEmpty());
}

TEST_F(DallasPanel, HandshakeSequences) {
    // The handshake sends 03h, then a CR at a time until the prompt comes, and a closing 03h only
    // if it came. It gives up after five CRs, so a prompt on the fourth is still in time.
    const struct {
        const char* name;
        bool silent;
        int wakeCrs;
        QByteArray sent;
        bool connected;
    } cases[] = {
        {"at its prompt", false, 0, "\x03\r\x03", true},
        {"silent line", true, 0, "\x03\r\r\r\r\r", false},
        {"prompt on the fourth CR", false, 4, "\x03\r\r\r\r\x03", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sim->SetSilent(c.silent);
        sim->SetWakeAfterCrs(c.wakeCrs);
        sim->ClearTranscript();
        boxes.Clear();
        Run(p->sbReset);
        EXPECT_EQ(sim->Received(), c.sent);
        EXPECT_EQ(p->Connected, c.connected);
        ASSERT_EQ(boxes.boxes.size(), 1u);
        EXPECT_EQ(boxes.boxes[0].Text,
                  c.connected ? QStringLiteral("Answer: <CR><LF>DS5000FP/DS2250 ROM LOADER "
                                               "(KelVora model) V1.0<CR><LF>>")
                              : QStringLiteral("No Answer!"));
        EXPECT_EQ(boxes.boxes[0].Kind, mtInformation);
    }

    // An operation on a silent line: one "No Answer!" and no command.
    sim->SetSilent(true);
    Run(p->sbReset); // not connected now
    sim->ClearTranscript();
    boxes.Clear();
    Run(p->sbRead);
    EXPECT_EQ(boxes.Texts(), std::vector<QString>{QStringLiteral("No Answer!")});
    EXPECT_EQ(sim->Received(), QByteArray("\x03\r\r\r\r\r"));
    sim->SetSilent(false);

    // Connected: "Reset loader" still does the whole handshake.
    Connect();
    Run(p->sbReset);
    EXPECT_EQ(sim->Received(), QByteArray("\x03\r\x03"));
}

TEST_F(DallasPanel, ReadPlacesTheRangeAndSkipsTheHandshakeOnceConnected) {
    sim->SetMemory(0, PatternBytes(0, TDallasSim::MemorySize));
    Load(std::vector<uint8_t>(0x8000, 0x00));
    // The 100h bytes from chip address 1000h go to image offsets 10h to 10Fh. The bytes on either
    // side, 0Fh and 110h, are checked below to be untouched.
    SetRange(0x10, 0x1000, 0x10FF);
    // Not connected yet, so this read does the handshake itself, and a successful one shows no box
    // here, unlike the reset button.
    Run(p->sbRead);
    EXPECT_TRUE(boxes.boxes.empty());
    const QByteArray img = Image();
    EXPECT_EQ(img.mid(0x10, 0x100), PatternBytes(0x1000, 0x100));
    EXPECT_EQ(img[0x0F], 0);
    EXPECT_EQ(img[0x110], 0);
    EXPECT_EQ(g->DataCount(), 0x8000);

    // A loader slow to answer, far beyond one read's limits, is waited for.
    sim->ClearTranscript();
    sim->SetAnswerDelayMs(400);
    Load(std::vector<uint8_t>(0x8000, 0x00));
    Run(p->sbRead);
    // No 03h and no CR of its own before the command: once connected, a read goes straight to D.
    EXPECT_EQ(sim->Received(), QByteArray("D 1000 10FF\r"));
    EXPECT_TRUE(boxes.boxes.empty()) << boxes.Texts().front().toStdString();
    EXPECT_EQ(Image().mid(0x10, 0x100), PatternBytes(0x1000, 0x100));
}

TEST_F(DallasPanel, ReadAtASlowLineTakesTheWholeAnswer) {
    // At 4800 baud a character takes 2.08 ms on the line, while the port's
    // character time, counted in data bits and truncated, is 1 ms: a block
    // of 100 bytes must be given longer than 100 character times.
    w->CommPort.SetBaudRate(br4800);
    sim->SetWire(4800);
    sim->SetMemory(0, PatternBytes(0, 0x40));
    Load(std::vector<uint8_t>(0x8000, 0x00));
    SetRange(0, 0, 0x3F);
    Run(p->sbRead);
    EXPECT_TRUE(boxes.boxes.empty());
    EXPECT_EQ(Image().left(0x40), PatternBytes(0, 0x40));
}

TEST_F(DallasPanel, ProgramSendsTheRecordsEndRecordAndEtx) {
    Connect();
    QByteArray data = PatternBytes(0x100, 20);
    std::vector<uint8_t> img(0x8000, 0xFF);
    std::copy(data.begin(), data.end(), img.begin() + 0x100);
    Load(img);
    SetRange(0x100, 0x100, 0x113);
    Run(p->sbProgr);
    WaitLoaderDone();
    EXPECT_TRUE(boxes.boxes.empty());
    // Records hold at most 16 bytes, so 20 bytes become one of 16 at 0100 and one of 4 at 0110.
    // The end record and the closing 03h follow.
    EXPECT_EQ(sim->Received(), "L\r" + Rec(0x100, data.left(16)) + "\r" + Rec(0x110, data.mid(16)) +
                                   "\r:00000001FF\r\x03");
    EXPECT_EQ(sim->Memory().mid(0x100, 20), data);
    // The first byte after the range, 114h, still reads as erased.
    EXPECT_EQ(sim->Memory()[0x114], char(0xFF));

    // The whole memory: 2048 records.
    Load(Bytes(PatternBytes(0, 0x8000)));
    SetRange(0, 0, 0x7FFF);
    sim->ClearTranscript();
    Run(p->sbProgr, 30000);
    WaitLoaderDone();
    const QByteArray sent = sim->Received();
    // 8000h bytes in records of 16 are 2048 records, and the end record adds one more colon.
    EXPECT_EQ(sent.count(':'), 2049);
    EXPECT_TRUE(sent.startsWith("L\r" + Rec(0, PatternBytes(0, 16)) + "\r"));
    EXPECT_TRUE(sent.endsWith(Rec(0x7FF0, PatternBytes(0x7FF0, 16)) + "\r:00000001FF\r\x03"));
    EXPECT_EQ(sim->Memory(), PatternBytes(0, 0x8000));
    EXPECT_EQ(sim->Overruns(), 0);
}

TEST_F(DallasPanel, ProgramStopsAtALoaderError) {
    Connect();
    Load(std::vector<uint8_t>(0x8000, 0x12));
    SetRange(0, 0, 0x3FF);
    // Records are counted from 1: with the third refused, two are loaded. The load breaks off
    // without an end record but still with 03h, which takes the loader out of its load mode.
    sim->RefuseRecord(3, "E:CHKSUM ERROR");
    Run(p->sbProgr);
    WaitLoaderDone();
    ASSERT_EQ(boxes.Texts(), std::vector<QString>{QStringLiteral("Error: E:CHKSUM")});
    EXPECT_EQ(boxes.boxes[0].Kind, mtInformation);
    const QByteArray sent = sim->Received();
    EXPECT_TRUE(sent.endsWith('\x03'));
    EXPECT_FALSE(sent.contains(":00000001FF"));
    EXPECT_EQ(sim->RecordsLoaded(), 2);
}

TEST_F(DallasPanel, ProgramWaitsForTheLoaderToAnswerTheEnd) {
    // All is written before the loader has said a word: its error, or its
    // silence, still decides how the load ends, and no end record follows
    // a refused record or a loader that does not echo. The next operation
    // then finds the loader at its prompt.
    const struct {
        const char* name;
        int refuse; // the record the loader refuses; 0: none
        bool silent;
        QString box;
    } cases[] = {
        {"late error", 2, false, QStringLiteral("Error: E:CHKSUM")},
        {"no prompt", 0, true, QStringLiteral("No answer!")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Connect();
        Load(std::vector<uint8_t>(0x8000, 0x34));
        SetRange(0, 0, 0x1F);
        // The delay is set after Connect, so it does not touch the handshake but lets both records
        // of the range go out before any answer.
        sim->SetAnswerDelayMs(500);
        sim->RefuseRecord(c.refuse, "E:CHKSUM ERROR");
        sim->SetSilent(c.silent);
        Run(p->sbProgr);
        EXPECT_EQ(boxes.Texts(), std::vector<QString>{c.box});
        // The closing 03h ends what the program sent; the model takes it off
        // the line only after the write has returned. Once it has come,
        // nothing the program sent can still be on its way.
        EXPECT_TRUE(WaitFor([this] { return sim->Received().endsWith('\x03'); }, 5000));
        EXPECT_FALSE(sim->Received().contains(":00000001FF"));
        // The model is put back to normal before the read that follows, which would otherwise meet
        // the same silence or delay.
        sim->SetSilent(false);
        sim->SetAnswerDelayMs(0);
        sim->RefuseRecord(0);
        WaitLoaderDone();
        boxes.Clear();
        // What the broken load left in memory does not matter: it is overwritten, so the read only
        // has to show that the loader takes a command again.
        sim->SetMemory(0, PatternBytes(0, 0x20));
        Run(p->sbRead);
        EXPECT_TRUE(boxes.boxes.empty());
        EXPECT_EQ(Image().left(0x20), PatternBytes(0, 0x20));
    }
}

TEST_F(DallasPanel, ProgramReadsAFloodAndItsEsWithoutAnError) {
    // EE bytes make every echo full of "E"; the chatter has "E" but no "E:".
    Connect();
    Load(std::vector<uint8_t>(0x8000, 0xEE));
    SetRange(0, 0, 0x3FF);
    sim->FloodDuringL(3000);
    Run(p->sbProgr, 30000);
    WaitLoaderDone();
    EXPECT_TRUE(boxes.boxes.empty());
    EXPECT_TRUE(sim->Received().endsWith(":00000001FF\r\x03"));
    EXPECT_EQ(sim->Memory().left(0x400), QByteArray(0x400, char(0xEE)));
    EXPECT_TRUE(sim->Errors().empty());
}

TEST_F(DallasPanel, VerifyReportsTheFirstDifference) {
    sim->SetMemory(0, PatternBytes(0, TDallasSim::MemorySize));
    std::vector<uint8_t> img(0x8000, 0);
    for (int i = 0; i < 0x100; ++i)
        img[0x10 + i] = Pattern(0x1000 + i);
    Load(img);
    SetRange(0x10, 0x1000, 0x10FF);
    Run(p->sbVerify);
    EXPECT_TRUE(boxes.boxes.empty());

    // Offset 15h lies 5 bytes into the range that starts at 10h, so the box must name chip address
    // 1005. The change at 20h comes later and must not appear.
    g->Data()[0x15] ^= 0xFF;
    g->Data()[0x20] ^= 0xFF; // only the first is reported
    Run(p->sbVerify);
    const QString expected =
        QString::asprintf("Error: Buff addr.: 000015 [%02X]  Chip addr.: 1005 [%02X]",
                          g->Data()[0x15], Pattern(0x1005));
    EXPECT_EQ(boxes.Texts(), std::vector<QString>{expected});
    EXPECT_EQ(Image()[0x15], char(Pattern(0x1005) ^ 0xFF)); // the image is not changed

    // A record that maps beyond the image differs; nothing beyond it is read.
    boxes.Clear();
    SetRange(0x7FF0, 0, 0xF);
    // Chip address 0010 falls 10h beyond the range start 0, which gives 7FF0 + 10 = 8000h in the
    // image, one past its last byte. The box shows FF in place of the byte that is not there.
    sim->SetDumpText("\r\n" + Rec(0x10, QByteArray(16, char(0xAB))) + "\r\n>");
    Run(p->sbVerify);
    EXPECT_EQ(boxes.Texts(), std::vector<QString>{QStringLiteral(
                                 "Error: Buff addr.: 008000 [FF]  Chip addr.: 0010 [AB]")});
}

// What a box says: its kind and its text (for an error, a part of it).
struct Said {
    TMsgDlgType kind;
    QString text;
};

// An ASSERT in a helper returns from the helper only. It still protects the lines below, which
// look at the first box.
void ExpectOneBox(const ScriptedResponder& boxes, const Said& said) {
    QStringList texts;
    for (const QString& t : boxes.Texts())
        texts << t;
    ASSERT_EQ(boxes.boxes.size(), 1u) << texts.join(QStringLiteral(" | ")).toStdString();
    EXPECT_EQ(boxes.boxes[0].Kind, said.kind);
    // The program's own texts exactly; an error box holds the failure's text.
    if (said.kind == mtInformation)
        EXPECT_EQ(boxes.boxes[0].Text, said.text);
    else
        EXPECT_TRUE(boxes.boxes[0].Text.contains(said.text)) << boxes.boxes[0].Text.toStdString();
}

TEST_F(DallasPanel, ReadOfABadAnswerNeverLooksComplete) {
    const QByteArray a = QByteArray(16, char(0x11)), b = QByteArray(16, char(0x22)),
                     c = QByteArray(16, char(0x33));
    const QByteArray ok = "\r\n" + Rec(0, a) + "\r\n";
    const Said notComplete{mtInformation, QStringLiteral("Read not complete!")};
    // The range 0 to 2Fh needs three records, at 00, 10h and 20h. A bad checksum costs only its
    // own record and the later ones are still placed; a record that cannot be parsed, or a line
    // that is too long, ends the read, so good records after it are not taken. In each of these
    // cases a box says so. A record outside the range is passed over without harm to the result.
    const struct {
        const char* name;
        QByteArray dump;
        QByteArray first48; // image bytes 0..47 afterwards
        std::optional<Said> said;
    } cases[] = {
        {"wrong checksum skipped", ok + Rec(0x10, b, 1) + "\r\n" + Rec(0x20, c) + "\r\n>",
         a + QByteArray(16, 0) + c, notComplete},
        {"broken record ends it",
         ok + ":10001000ZZ" + QByteArray(30, '0') + "\r\n" + Rec(0x20, c) + "\r\n>",
         a + QByteArray(32, 0), Said{mtError, QStringLiteral("'$ZZ' is not a valid integer")}},
        {"outside the range ignored",
         ok + Rec(0x7FF0, b) + "\r\n" + Rec(0x10, b) + "\r\n" + Rec(0x20, c) + "\r\n>", a + b + c,
         std::nullopt},
        {"over-long line", QByteArray(5000, 'A') + "\n" + ok + ">", a + QByteArray(32, 0),
         notComplete},
        {"no LF at all", (Rec(0, a) + "\r").repeated(200), QByteArray(48, 0), notComplete},
        {"loader error", "\r\nE:LOCKED\r\n>", QByteArray(48, 0), notComplete},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        // Filled with zeros before each case, so a byte that the read did not place shows up as 0.
        Load(std::vector<uint8_t>(0x8000, 0x00));
        SetRange(0, 0, 0x2F);
        sim->SetDumpText(k.dump);
        boxes.Clear();
        Run(p->sbRead);
        if (k.said)
            ExpectOneBox(boxes, *k.said);
        else
            EXPECT_TRUE(boxes.boxes.empty());
        const QByteArray img = Image();
        EXPECT_EQ(img.size(), 0x8000);
        EXPECT_EQ(img.left(48), k.first48);
        // Nothing may be written after the range, whatever addresses the answer contains.
        EXPECT_EQ(img.mid(48), QByteArray(0x8000 - 48, 0));
    }
}

TEST_F(DallasPanel, VerifyOfAShortOrBrokenAnswerSaysSo) {
    const QByteArray data = PatternBytes(0, 48);
    Load(Bytes(data));
    SetRange(0, 0, 0x2F);
    const QByteArray first = "\r\n" + Rec(0, data.left(16)) + "\r\n";
    // Verify is stricter than Read about a bad checksum: it stops with an error that quotes the
    // record, where Read skips it and reports an incomplete result at the end.
    const struct {
        const char* name;
        QByteArray dump;
        Said said;
    } cases[] = {
        {"fewer records than asked",
         first + ">",
         {mtInformation, QStringLiteral("Verify not complete!")}},
        {"wrong checksum",
         first + Rec(0x10, data.mid(16, 16), 1) + "\r\n>",
         {mtError, QString::fromLatin1(Rec(0x10, data.mid(16, 16), 1))}},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        sim->SetDumpText(k.dump);
        boxes.Clear();
        Run(p->sbVerify);
        ExpectOneBox(boxes, k.said);
    }
}

TEST_F(DallasPanel, HangUpInTheMiddleOfProgramEnds) {
    Connect();
    Load(std::vector<uint8_t>(0x8000, 0x42));
    SetRange(0, 0, 0x7FFF);
    // The whole load is about 90,000 characters, so the line breaks while records are still being
    // written.
    sim->HangUpAfterReceived(2000);
    QElapsedTimer t;
    t.start();
    Run(p->sbProgr);
    // The failure has to end the operation by itself, well before the 15 seconds that Run allows.
    EXPECT_LT(t.elapsed(), 5000);
    ExpectOneBox(boxes, {mtError, "The serial device was disconnected: " + sim->SlavePath()});
}

TEST_F(DallasPanel, StopInTheMiddleOfProgramStillEndsTheLoad) {
    // The pace makes Stop land inside the load. 2048 records of 44 characters, CR included, are
    // about 90,000 characters, or nearly 8 seconds at 115200 baud with 10 bits each. Stop is
    // pressed after the first 1000.
    sim->SetWire(115200);
    Connect();
    Load(Bytes(PatternBytes(0, 0x8000)));
    SetRange(0, 0, 0x7FFF);
    p->sbProgr->click();
    ASSERT_TRUE(WaitFor([this] { return sim->Received().size() >= 1000; }, 5000));
    Run(p->sbStop, 3000);
    WaitLoaderDone();
    EXPECT_TRUE(boxes.boxes.empty());
    // A stopped load gets no end record, only the closing 03h, so the loader returns to its prompt
    // without an error.
    EXPECT_FALSE(sim->Received().contains(":00000001FF"));
    EXPECT_TRUE(sim->Errors().empty());
    EXPECT_TRUE(p->Connected);

    // The loader is back at its prompt: the next Read goes straight to D.
    sim->WaitIdle(1000);
    sim->ClearTranscript();
    SetRange(0x100, 0, 0xF);
    Run(p->sbRead);
    EXPECT_EQ(sim->Received(), QByteArray("D 0000 000F\r"));
    EXPECT_TRUE(boxes.boxes.empty());
    // The first record was stored before the stop, as 1000 characters already cover more than 20
    // records.
    EXPECT_EQ(Image().mid(0x100, 16), PatternBytes(0, 16));
}

TEST_F(DallasPanel, FlowControlHoldsTheProgramWithoutLoss) {
    // A record takes 11 ms on the line; while the loader stores one, 46
    // more bytes would come.
    sim->SetWire(38400);
    sim->SetRecordBusyUs(12000);
    // Less than the 46 bytes that would come during one store, so the input overflows unless the
    // port obeys the XOFF.
    sim->SetInputCapacity(32);
    Connect();
    Load(Bytes(PatternBytes(0, 0x8000)));
    SetRange(0, 0, 0x1FF);
    Run(p->sbProgr);
    WaitLoaderDone();
    EXPECT_TRUE(boxes.boxes.empty());
    // 200h bytes are 32 records, and the loader holds the line once for each. The next check wants
    // at least 9 of the 12 ms of each store to be spent with the port held.
    EXPECT_EQ(sim->XoffsSent(), 32);
    EXPECT_GE(sim->PortHeldUs(), 32 * 9000);
    EXPECT_EQ(sim->Overruns(), 0);
    EXPECT_EQ(sim->Memory().left(0x200), PatternBytes(0, 0x200));
    EXPECT_TRUE(sim->Sent().contains("\x13") && sim->Sent().contains("\x11"));

    // The same loader overruns when the port ignores its XOFF.
    w->CommPort.SetFlowControl(fcNone);
    // The next range, so the overrun is counted on fresh records; the count was 0 after the first
    // load.
    SetRange(0x200, 0x200, 0x3FF);
    Run(p->sbProgr);
    WaitLoaderDone();
    EXPECT_GT(sim->Overruns(), 0);
}

TEST_F(DallasPanel, StopWhileTheLoaderHoldsTheLine) {
    // One record keeps the loader busy for a minute, so the write is still blocked by XOFF when
    // Stop comes.
    sim->SetRecordBusyUs(60000000);
    Connect();
    Load(std::vector<uint8_t>(0x8000, 0x42));
    SetRange(0, 0, 0x7FFF);
    p->sbProgr->click();
    ASSERT_TRUE(WaitFor([this] { return sim->PortHeld(); }, 5000));
    // Gives the worker time to run into the held line; the check after it makes sure that it has
    // not simply finished.
    QTest::qWait(50);
    ASSERT_NE(p->Worker, nullptr);
    QElapsedTimer t;
    t.start();
    Run(p->sbStop, 3000);
    // Stop has to break off a write that cannot proceed, not wait until the loader releases the
    // line.
    EXPECT_LT(t.elapsed(), 2000);
}

TEST_F(DallasPanel, WriteMcon) {
    // The partition goes into the upper four bits, the maximum address choice into bit 3 and CE2
    // into bit 2. Partition 5 with both set gives 50h + 08h + 04h = 5C; partition 15 with neither
    // gives F0.
    const struct {
        int partition, maxUs;
        bool ce2;
        QByteArray sent;
        uint8_t mcon;
    } cases[] = {
        {5, 1, true, "W 5C\r", 0x5C},
        {15, 0, false, "W F0\r", 0xF0},
    };
    Connect();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sent.toStdString());
        p->cbPartition->setCurrentIndex(c.partition);
        p->SetMaxUs(c.maxUs);
        p->cbCE2->setChecked(c.ce2);
        sim->ClearTranscript();
        Run(p->sbWriteMCON);
        EXPECT_EQ(sim->Received(), c.sent);
        EXPECT_EQ(sim->Mcon(), c.mcon);
        EXPECT_TRUE(boxes.boxes.empty());
    }

    // Incomplete controls: the message, and nothing is sent.
    const struct {
        // -1 stands for a control with nothing chosen. Both are checked before anything is sent,
        // so the transcript stays empty.
        int partition, maxUs;
        const char* text;
    } missing[] = {{-1, 1, "No defined partition!"}, {3, -1, "No defined maximum usable address!"}};
    for (const auto& m : missing) {
        SCOPED_TRACE(m.text);
        p->cbPartition->setCurrentIndex(m.partition);
        p->SetMaxUs(m.maxUs);
        sim->ClearTranscript();
        boxes.Clear();
        Run(p->sbWriteMCON);
        EXPECT_EQ(boxes.Texts(), std::vector<QString>{QString::fromLatin1(m.text)});
        EXPECT_EQ(boxes.boxes[0].Kind, mtError);
        EXPECT_TRUE(sim->Received().isEmpty());
        EXPECT_EQ(p->Mcon, -1);
    }

    // A write the loader refuses or leaves unanswered is said.
    p->cbPartition->setCurrentIndex(5);
    p->SetMaxUs(1);
    p->cbCE2->setChecked(true);
    sim->SetAnswer('W', "\r\nE:LOCKED\r\n>");
    boxes.Clear();
    Run(p->sbWriteMCON);
    EXPECT_EQ(boxes.Texts(), std::vector<QString>{QStringLiteral("W 5C<CR><LF>E:LOCKED<CR><LF>>")});
    // The refused 5C did not reach the register: it still holds F0 from the last write that
    // succeeded.
    EXPECT_EQ(sim->Mcon(), 0xF0);
    // The echo comes, the prompt does not.
    sim->SetAnswer('W', "\r\n");
    boxes.Clear();
    Run(p->sbWriteMCON);
    EXPECT_EQ(boxes.Texts(), std::vector<QString>{QStringLiteral("No answer!")});
}

TEST_F(DallasPanel, ReadMcon) {
    Connect();
    // F8 with the lock bit: bits 1 and 0 are ignored.
    sim->SetMcon(0xF8);
    sim->SetLocked(true);
    // Ticked beforehand, so the read has to clear it: bit 2 of F8 is 0. The upper four bits are
    // 15, the entry 8000H, and bit 3 selects the maximum address.
    p->cbCE2->setChecked(true);
    Run(p->sbReadMCON);
    EXPECT_EQ(sim->Received(), QByteArray("R\r"));
    EXPECT_TRUE(boxes.boxes.empty());
    EXPECT_EQ(p->cbPartition->currentText(), QStringLiteral("8000H"));
    EXPECT_EQ(p->MaxUs(), 1);
    EXPECT_FALSE(p->cbCE2->isChecked());

    // One digit or none counts as no answer. A refusal is shown in full, with its control
    // characters spelled out and the echoed command in front.
    const struct {
        QByteArray answer;
        QString box;
    } cases[] = {
        {"\r\nF", QStringLiteral("No answer!")},
        {"\r\n>", QStringLiteral("No answer!")},
        {"\r\nE:LOCKED\r\n>", QStringLiteral("R<CR><LF>E:LOCKED<CR><LF>>")},
        // Not hexadecimal: the failure is said, in an error box.
        {"\r\nZZ\r\n>", QStringLiteral("'$ZZ' is not a valid integer value.")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.answer.toStdString());
        sim->SetAnswer('R', c.answer);
        boxes.Clear();
        Run(p->sbReadMCON);
        EXPECT_EQ(boxes.Texts(), std::vector<QString>{c.box});
    }
}

TEST_F(DallasPanel, LockAndUnlock) {
    // Each button is captioned with what its command does to the lock.
    EXPECT_EQ(p->sbLock->text(), QStringLiteral("Set SecLock"));
    EXPECT_EQ(p->sbUnLock->text(), QStringLiteral("Clear SecLock"));
    Connect();
    Run(p->sbLock);
    EXPECT_EQ(sim->Received(), QByteArray("Z\r"));
    EXPECT_EQ(boxes.Texts(), std::vector<QString>{QStringLiteral("Z<CR><LF>LOCKED<CR><LF>>")});
    EXPECT_TRUE(sim->Locked());

    // U waits out the erase, far longer than the default limits allow.
    sim->SetMemory(0, QByteArray(16, 0x00));
    const QString ask = TfrmDeviceDallas::UnlockQuestion();
    // U erases the chip: it is asked first, and Cancel sends nothing.
    sim->WaitIdle(300);
    sim->ClearTranscript();
    boxes.Clear();
    boxes.answers = {mrCancel};
    // Clicked directly and not through Run: after Cancel no worker is started, so there is nothing
    // to wait for.
    p->sbUnLock->click();
    EXPECT_EQ(boxes.Texts(), std::vector<QString>{ask});
    EXPECT_EQ(boxes.boxes[0].Kind, mtConfirmation);
    EXPECT_EQ(boxes.boxes[0].Buttons, TMsgDlgButtons(mbOK | mbCancel));
    EXPECT_EQ(p->Worker, nullptr);
    sim->WaitIdle(300);
    EXPECT_EQ(sim->Received(), QByteArray());
    EXPECT_TRUE(sim->Locked());
    EXPECT_EQ(sim->Memory().left(16), QByteArray(16, 0x00));

    boxes.Clear();
    Run(p->sbUnLock);
    // The question comes first and the loader's answer second; the command is sent between them.
    EXPECT_EQ(boxes.Texts(), (std::vector<QString>{ask, "U<CR><LF>UNLOCKED<CR><LF>>"}));
    EXPECT_EQ(sim->Received(), QByteArray("U\r"));
    EXPECT_FALSE(sim->Locked());
    EXPECT_EQ(sim->Memory().left(16), QByteArray(16, char(0xFF)));

    const struct {
        char command;
        QToolButton* button;
    } quiet[] = {{'Z', p->sbLock}, {'U', p->sbUnLock}};
    for (const auto& q : quiet) {
        SCOPED_TRACE(q.command);
        // A prompt alone is not enough: an answer that neither confirms the command nor reports an
        // error is treated as no answer.
        sim->SetAnswer(q.command, "\r\nWHAT?\r\n>");
        boxes.Clear();
        Run(q.button);
        // The last box is the one to check, because U shows its question before it.
        EXPECT_EQ(boxes.Texts().back(), QStringLiteral("No answer!"));
    }
}

TEST_F(DallasPanel, FirmwareFromSdccIsProgrammedAndVerified) {
    KV_REQUIRE_TOOL(sdcc, "sdcc");
    KV_REQUIRE_TOOL(srec, "srec_cat");
    const QString dir = this->dir.path();
    ASSERT_TRUE(RunTool(
        sdcc, {"-mmcs51", "--code-size", "0x8000", KV_DALLAS_FIRMWARE, "-o", "counter.ihx"}, dir));
    // srec_cat builds the reference independently of the program's own HEX reader: all 8000h
    // bytes, with FF wherever the firmware has none.
    ASSERT_TRUE(RunTool(srec,
                        {"counter.ihx", "-intel", "-fill", "0xFF", "0x0000", "0x8000", "-o",
                         "counter.bin", "-binary"},
                        dir));
    // The file's kind follows its extension.
    ASSERT_TRUE(QFile::copy(QDir(dir).filePath("counter.ihx"), QDir(dir).filePath("counter.hex")));
    w->OpenImage(QDir(dir).filePath("counter.hex"));
    ASSERT_TRUE(boxes.boxes.empty());
    ASSERT_EQ(g->BegAddr(), 0u);
    // Opening an image sets the end of the chip range to its last byte, so only the firmware's own
    // length is programmed and verified.
    EXPECT_EQ(p->edChipTo->Value(), g->DataCount() - 1);
    Run(p->sbProgr);
    WaitLoaderDone();
    Run(p->sbVerify);
    EXPECT_TRUE(boxes.boxes.empty());
    // Compares the whole memory, so the cells beyond the firmware must read FF like the fill in
    // the reference.
    EXPECT_EQ(sim->Memory(), ReadAll(QDir(dir).filePath("counter.bin")));
}

} // namespace
