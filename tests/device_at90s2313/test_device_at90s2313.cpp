// The AT90S2313 panel end to end: the real main window and panel on the
// offscreen display, the real serial layer, the simulated programmer box on a
// pseudo-terminal. Every operation is started by its button and checked in
// the images, the simulated chip and the bytes on the line.
#include "common/ui/Dialogs.h"
#include "device/Comm.h"
#include "device/SendThread.h"
#include "device/at90s2313/ui/DeviceAT90S2313.h"
#include "image/ui/ComboDigEdit.h"
#include "image/ui/HexGrid.h"
#include "shell/MainForm.h"
#include "sim/AT90S2313Sim.h"
#include "tests/support/Responder.h"
#include "tests/support/Wait.h"

#include <QAction>
#include <QCheckBox>
#include <QElapsedTimer>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QProcess>
#include <QProgressBar>
#include <QStandardPaths>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QTest>
#include <QToolButton>
#include <algorithm>
#include <cstring>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <mutex>

namespace {

const QByteArray ETX("\x03", 1);
const QByteArray Ready = ETX + "S1\r"; // what a ready box sees before the first command

QByteArray Hex(unsigned v, int digits) {
    return QByteArray::number(v, 16).toUpper().rightJustified(digits, '0');
}

uint16_t Pattern(int a) {
    return uint16_t((a * 0x0301) ^ 0x5AA5);
}

class AT90S2313 : public ::testing::Test {
protected:
    void SetUp() override {
        sim = std::make_unique<TAT90S2313Sim>();
        sim->Start();
        w = std::make_unique<TfrmMain>(dir.filePath("kelvora.INI"));
        w->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(w.get()));
        w->CommPort.SetDeviceName(sim->SlavePath());
        w->OpenAT90S2313->trigger();
        p = qobject_cast<TfrmAT90S2313*>(w->DevicePanel);
        ASSERT_NE(p, nullptr);
        code = w->HexGrid_Code;
        ee = w->HexGrid_EE;
        boxes.Clear();
    }
    void TearDown() override {
        if (w) {
            w->close();
            w.reset();
        }
        EXPECT_EQ(TSendThread::Running(), 0);
        sim.reset();
    }

    // Clicks b and waits for the operation to end; then the panel must be
    // idle: no worker, progress 0, every operation button enabled.
    void Run(QToolButton* b, int ms = 20000) {
        sim->ClearTranscript();
        boxes.Clear();
        b->click();
        ASSERT_TRUE(WaitFor([this] { return p->Worker == nullptr; }, ms)) << Line();
        EXPECT_EQ(p->ProgressBar->value(), 0);
        for (QToolButton* t :
             {p->sbRead, p->sbProgr, p->sbVerify, p->sbBlankCheck, p->sbErase, p->sbStop})
            EXPECT_TRUE(t->isEnabled()) << t->objectName().toStdString();
    }
    std::string Line() const { return sim->TranscriptText().toStdString(); }

    void FillChip() {
        for (int a = 0; a < TAT90S2313Sim::CodeWords; ++a)
            sim->SetCodeWord(a, Pattern(a));
        for (int a = 0; a < TAT90S2313Sim::EEPROMBytes; ++a)
            sim->SetEEPROMByte(a, uint8_t(a * 7 + 1));
    }
    // The code image holds the chip's words from byte offset at, low byte first.
    void ImageFromChip(int at = 0) {
        const std::vector<uint8_t> b = sim->CodeBytes();
        if (code->DataCount() < at + int(b.size())) code->SetDataCount(at + int(b.size()));
        std::memcpy(code->Data() + at, b.data(), b.size());
        const std::vector<uint8_t> e = sim->EEPROM();
        std::memcpy(ee->Data(), e.data(), e.size());
    }
    std::vector<uint8_t> Bytes(THexGrid* g, int from, int n) const {
        return std::vector<uint8_t>(g->Data() + from, g->Data() + from + n);
    }
    void Choose(bool c, bool e, bool f, bool l) {
        p->cbCode->setChecked(c);
        p->cbEEPROM->setChecked(e);
        p->cbFuse->setChecked(f);
        p->cbLock->setChecked(l);
    }
    void SetRange(const char* buf, const char* from, const char* to) {
        p->edBufFrom->SetText(buf);
        p->edChipFrom->SetText(from);
        p->edChipTo->SetText(to);
    }
    // The data line Program sends for image words from..to.
    QByteArray CodeLine(int from, int to) const {
        QByteArray l;
        for (int a = from; a <= to; ++a)
            l += Hex(code->Data()[2 * a + 1], 2) + Hex(code->Data()[2 * a], 2);
        return l;
    }

    QTemporaryDir dir;
    ScriptedResponder boxes;
    std::unique_ptr<TAT90S2313Sim> sim;
    std::unique_ptr<TfrmMain> w;
    TfrmAT90S2313* p = nullptr;
    THexGrid *code = nullptr, *ee = nullptr;
};

} // namespace

TEST_F(AT90S2313, CreationSetsUpPortImagesAndControls) {
    EXPECT_EQ(p->Label16->text(), "Atmel AT90S2313");
    EXPECT_TRUE(w->PageControl1->isTabVisible(1));
    EXPECT_EQ(w->PageControl1->tabText(1), "EEPROM memory");
    EXPECT_EQ(p->EEGrid, ee);
    EXPECT_EQ(w->CommPort.FlowControl(), fcCTS);
    EXPECT_EQ(w->CommPort.BaudRate(), br57600);
    EXPECT_EQ(code->DataCount(), 0x800);
    EXPECT_EQ(code->DataSize(), dsWord);
    EXPECT_EQ(ee->DataCount(), 0x80);
    EXPECT_EQ(p->ElementKind, 2);
    EXPECT_EQ(p->edChipTo->Text(), "3FF");
    EXPECT_EQ(p->edChipTo->MaxValue(), 0x3FF);
    EXPECT_EQ(p->edChipFrom->MaxValue(), 0x3FF);
    struct Box {
        QCheckBox* cb;
        const char* caption;
        bool checked;
    } checks[] = {{p->cbBit1, "Bit1", false},         {p->cbBit2, "Bit2", false},
                  {p->cbSPIEN, "SPI enabled", false}, {p->cbFSTRT, "Short start-up", false},
                  {p->cbCode, "Code", true},          {p->cbEEPROM, "EEPROM", true},
                  {p->cbFuse, "Fuse bits", true},     {p->cbLock, "Lock bits", true}};
    for (const Box& b : checks) {
        SCOPED_TRACE(b.caption);
        EXPECT_EQ(b.cb->text(), b.caption);
        EXPECT_EQ(b.cb->isChecked(), b.checked);
        EXPECT_TRUE(b.cb->isVisible());
    }
    const std::pair<QLabel*, const char*> labels[] = {
        {p->Label4, "Lock bits:"},    {p->Label3, "Fuse bits:"},   {p->Label5, "Manufacturer id:"},
        {p->Label6, "Device id 1:"},  {p->Label8, "Device id 2:"}, {p->Label9, "Erase device"},
        {p->Label2, "Programm what?"}};
    for (const auto& [l, text] : labels)
        EXPECT_EQ(l->text(), text);
    for (QLineEdit* e : {p->edManufId, p->edDevId1, p->edDevId2}) {
        EXPECT_EQ(e->text(), "00");
        EXPECT_TRUE(e->isReadOnly());
    }
    EXPECT_EQ(p->sbErase->property("Tag").toInt(), 1);
    EXPECT_TRUE(p->sbErase->isVisible());
    EXPECT_TRUE(boxes.boxes.empty());
    EXPECT_TRUE(sim->Received().isEmpty()); // opening the panel sends nothing

    // Closing hides the EEPROM page; port settings and word view stay.
    w->DeviceClose->trigger();
    EXPECT_FALSE(w->PageControl1->isTabVisible(1));
    EXPECT_EQ(w->CommPort.FlowControl(), fcCTS);
    EXPECT_EQ(w->CommPort.BaudRate(), br57600);
    EXPECT_EQ(code->DataSize(), dsWord);
}

TEST_F(AT90S2313, ReadWholeChip) {
    FillChip();
    sim->SetCodeWord(0, 0x1234);
    sim->SetCodeWord(1, 0xABCD);
    sim->SetFuseByte(0xDE); // SPIEN and FSTRT programmed: ConfigByte DEh
    ASSERT_EQ(sim->ConfigByte(), 0xDE);
    p->cbBit1->setChecked(true);
    ee->SetDataCount(16); // shrunk by the user: grown back for the EEPROM
    Run(p->sbRead);
    EXPECT_TRUE(boxes.boxes.empty()) << boxes.Texts().front().toStdString();
    EXPECT_EQ(sim->Received(), Ready + "R0000 03FF\rR 0 7F 1\rR 0 0 2\r");
    EXPECT_EQ(Bytes(code, 0, 4), (std::vector<uint8_t>{0x34, 0x12, 0xCD, 0xAB}));
    EXPECT_EQ(Bytes(code, 0, 0x800), sim->CodeBytes());
    ASSERT_EQ(ee->DataCount(), 128);
    EXPECT_EQ(Bytes(ee, 0, 128), sim->EEPROM());
    EXPECT_FALSE(p->cbBit1->isChecked());
    EXPECT_FALSE(p->cbBit2->isChecked());
    EXPECT_TRUE(p->cbSPIEN->isChecked());
    EXPECT_TRUE(p->cbFSTRT->isChecked());
    EXPECT_EQ(p->ConfigByte, 0xDE);
    EXPECT_EQ(p->edManufId->text(), "1E");
    EXPECT_EQ(p->edDevId1->text(), "91");
    EXPECT_EQ(p->edDevId2->text(), "01");
    EXPECT_TRUE(p->Connected);
}

TEST_F(AT90S2313, ReadRefusesBadListings) {
    FillChip();
    struct Case {
        const char* name;
        std::function<void()> fault;
        const char* to; // Chip to
        std::vector<QString> boxes;
        bool eepromAsked, configShown;
    } cases[] = {
        {"one word missing",
         [this] { sim->DropCodeWord(0x155); },
         "3FF",
         {"Read Code memory not complete!"},
         false,
         false},
        {"more words than asked",
         [this] { sim->SetExtraCodeWords(2); },
         "F",
         {"Read Code memory not complete!"},
         false,
         false},
        {"a digit that is not hex",
         [this] { sim->SetGarbageAt(0x22); },
         "3FF",
         {"'$G" + QString::fromLatin1(Hex(Pattern(0x22), 4).mid(1, 1)) +
          "' is not a valid integer value."},
         false,
         false},
        {"EEPROM line too long",
         [this] { sim->SetEEPROMExtraBytes(3); },
         "3FF",
         {"Read EEPROM memory not complete!"},
         true,
         false},
        {"configuration too short",
         [this] { sim->SetConfigAnswer("DE 1E\r\n>"); },
         "3FF",
         {"Read Fuse and Lock Bits not complete!"},
         true,
         false},
        {"configuration not hex",
         [this] { sim->SetConfigAnswer("DE 1E 9X 01\r\n>"); },
         "3FF",
         {"'$9X' is not a valid integer value."},
         true,
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sim->ClearFaults();
        c.fault();
        SetRange("0", "0", c.to);
        // Marks where nothing may be stored: past the range and the EEPROM.
        std::memset(code->Data(), 0xEE, size_t(code->DataCount()));
        std::memset(ee->Data(), 0xEE, size_t(ee->DataCount()));
        p->edManufId->setText("00");
        Run(p->sbRead);
        EXPECT_EQ(boxes.Texts(), c.boxes) << Line();
        for (const TMessageBox& b : boxes.boxes)
            EXPECT_EQ(b.Kind, mtError);
        EXPECT_EQ(sim->Received().contains("R 0 7F 1\r"), c.eepromAsked);
        EXPECT_EQ(p->edManufId->text(), "00");
        const int words = p->edChipTo->Value() + 1;
        EXPECT_EQ(code->DataCount(), 0x800);
        EXPECT_EQ(Bytes(code, 2 * words, 0x800 - 2 * words),
                  std::vector<uint8_t>(size_t(0x800 - 2 * words), 0xEE));
        EXPECT_EQ(ee->DataCount(), 128);
    }
}

// A listing the last operation left still on its way, longer than the
// handshake's buffer and with its own closing ">", comes before the answer
// to 03h: the handshake reads past it and the read goes on as usual.
TEST_F(AT90S2313, HandshakeReadsPastAListingStillOnItsWay) {
    FillChip();
    sim->SetBreakBacklog(3000);
    Run(p->sbRead);
    EXPECT_TRUE(boxes.boxes.empty()) << boxes.Texts().front().toStdString();
    EXPECT_EQ(sim->Received(), Ready + "R0000 03FF\rR 0 7F 1\rR 0 0 2\r");
    EXPECT_EQ(Bytes(code, 0, 0x800), sim->CodeBytes());
    EXPECT_EQ(Bytes(ee, 0, 128), sim->EEPROM());
    EXPECT_EQ(p->edManufId->text(), "1E");
}

// The code listing of 44 words is exactly two blocks of 100 bytes: the read
// after them returns nothing and the operation goes on.
TEST_F(AT90S2313, ReadWithLastBlockOfExactly100Bytes) {
    FillChip();
    SetRange("0", "0", "2B");
    Run(p->sbRead);
    EXPECT_TRUE(boxes.boxes.empty());
    const QByteArray sent = sim->Sent();
    const qsizetype a = sent.indexOf("R0000 002B\r") + 11, b = sent.indexOf("R 0 7F 1\r");
    EXPECT_EQ(b - a, 200) << Line();
    const std::vector<uint8_t> chip = sim->CodeBytes();
    EXPECT_EQ(Bytes(code, 0, 2 * 44), std::vector<uint8_t>(chip.begin(), chip.begin() + 2 * 44));
    EXPECT_EQ(Bytes(ee, 0, 128), sim->EEPROM());
    EXPECT_EQ(p->edManufId->text(), "1E");

    // A box that pauses in its listings, far longer than a read's limits,
    // is waited for.
    sim->SetListingPauseMs(400);
    std::memset(code->Data(), 0, size_t(code->DataCount()));
    std::memset(ee->Data(), 0, size_t(ee->DataCount()));
    Run(p->sbRead);
    EXPECT_TRUE(boxes.boxes.empty()) << boxes.Texts().front().toStdString();
    EXPECT_EQ(Bytes(code, 0, 2 * 44), std::vector<uint8_t>(chip.begin(), chip.begin() + 2 * 44));
    EXPECT_EQ(Bytes(ee, 0, 128), sim->EEPROM());
}

TEST_F(AT90S2313, HandshakeFailuresEndBeforeAnyCommand) {
    struct Case {
        const char* name;
        std::function<void()> fault;
        std::vector<QString> boxes;
        QByteArray line;
    } cases[] = {
        {"silent box", [this] { sim->SetSilent(true); }, {"No Answer!"}, ETX},
        {"one byte more after the prompt",
         [this] { sim->SetS1Answer("\r\n>>"); },
         {"Device disabled!", "No Answer!"},
         Ready},
        {"no prompt",
         [this] { sim->SetS1Answer("\r\n"); },
         {"Device disabled!", "No Answer!"},
         Ready},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sim->ClearFaults();
        sim->SetSilent(false);
        c.fault();
        Run(p->sbRead);
        EXPECT_EQ(boxes.Texts(), c.boxes);
        for (const TMessageBox& b : boxes.boxes)
            EXPECT_EQ(b.Kind, mtInformation);
        EXPECT_EQ(sim->Received(), c.line);
        EXPECT_FALSE(p->Connected);
    }
    sim->SetSilent(false);
}

TEST_F(AT90S2313, ProgramSendsTheExactLines) {
    // 20 words: one line of 64 digits, one of 16; the progress rises by 16 only.
    for (int i = 0; i < 0x800; ++i)
        code->Data()[i] = uint8_t(i * 5 + 3);
    std::memcpy(code->Data(), "\x34\x12\xCD\xAB", 4);
    std::vector<int> progress;
    QObject::connect(p->ProgressBar, &QProgressBar::valueChanged,
                     [&progress](int v) { progress.push_back(v); });
    Choose(true, false, false, false);
    SetRange("0", "0", "13");
    Run(p->sbProgr);
    EXPECT_TRUE(boxes.boxes.empty());
    EXPECT_TRUE(CodeLine(0, 15).startsWith("1234ABCD"));
    EXPECT_EQ(sim->Received(),
              Ready + "W 0000 0013\r" + CodeLine(0, 15) + "\r" + CodeLine(16, 19) + "\r");
    EXPECT_EQ(progress, (std::vector<int>{16, 0}));
    std::vector<uint8_t> want(Bytes(code, 0, 40));
    want.resize(0x800, 0xFF);
    EXPECT_EQ(sim->CodeBytes(), want);

    // EEPROM only: its command, eight lines of 32 digits, the prompt check.
    for (int i = 0; i < 128; ++i)
        ee->Data()[i] = uint8_t(0xC0 ^ i);
    Choose(false, true, false, false);
    Run(p->sbProgr);
    EXPECT_TRUE(boxes.boxes.empty());
    QByteArray lines = Ready + "W 00 7F 1\r";
    for (int l = 0; l < 8; ++l) {
        QByteArray d;
        for (int i = 0; i < 16; ++i)
            d += Hex(ee->Data()[16 * l + i], 2);
        lines += d + "\r";
    }
    EXPECT_EQ(sim->Received(), lines);
    EXPECT_EQ(sim->EEPROM(), Bytes(ee, 0, 128));

    // The fuse and lock lines from the boxes.
    struct Case {
        bool bit1, bit2, spien, fstrt;
        QByteArray lines;
        uint8_t fuse;
    } cases[] = {{false, false, true, false, "W DF 0 2\rW FF 0 3\r", 0xDF},
                 {true, true, true, false, "W DF 0 2\rW F9 0 3\r", 0xDF},
                 {true, true, true, true, "W DE 0 2\rW F9 0 3\r", 0xDE}};
    Choose(false, false, true, true);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.lines.toStdString());
        p->cbBit1->setChecked(c.bit1);
        p->cbBit2->setChecked(c.bit2);
        p->cbSPIEN->setChecked(c.spien);
        p->cbFSTRT->setChecked(c.fstrt);
        Run(p->sbProgr);
        EXPECT_TRUE(boxes.boxes.empty());
        EXPECT_EQ(sim->Received(), Ready + c.lines);
        EXPECT_EQ(sim->FuseByte(), c.fuse);
    }
    EXPECT_EQ(sim->LockByte(), 0xF9);
    EXPECT_EQ(sim->ConfigByte(), 0x1E);
}

TEST_F(AT90S2313, ProgramFailuresShowTheirBoxes) {
    SetRange("0", "0", "1F"); // two code lines
    const QByteArray ffLine = QByteArray(64, 'F') + "\r";
    const QByteArray eeLine = QByteArray(32, 'F') + "\r";
    struct Case {
        const char* name;
        std::function<void()> fault;
        std::vector<QString> boxes;
    } cases[] = {
        {"code line refused",
         [this] { sim->RefuseDataLine(1); },
         {"Command failure: " + ffLine, "Programm Code memory not complete!"}},
        {"EEPROM line refused",
         [this] { sim->RefuseDataLine(2 + 2); },
         {"Command failure: " + eeLine, "Programm EEPROM memory not complete!"}},
        {"EEPROM command refused",
         [this] { sim->RefuseCommand("W 00 7F 1"); },
         {"Command failure: W 00 7F 1\r"}},
        {"fuse refused",
         [this] { sim->RefuseCommand("W FF 0 2"); },
         {"Command failure: W FF 0 2\r", "Programm Fuse Bits not complete!"}},
        {"lock refused",
         [this] { sim->RefuseCommand("W FF 0 3"); },
         {"Command failure: W FF 0 3\r", "Programm Lock Bits not complete!"}},
        {"wrong echo",
         [this] { sim->AlterEcho("W 0000"); },
         {"Request:W 0000 001F<CR>\r\nAnswer: W 0001 001F<CR>"}},
        {"box silent in the middle of W",
         [this] { sim->SilentAfterDataLines(1); },
         {"Request:" + ffLine.chopped(1) + "<CR>\r\nAnswer: ", "Command failure: " + ffLine,
          "Programm Code memory not complete!"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sim->ClearFaults();
        c.fault();
        Run(p->sbProgr);
        EXPECT_EQ(boxes.Texts(), c.boxes);
        for (const TMessageBox& b : boxes.boxes) {
            EXPECT_EQ(b.Kind, mtError);
            EXPECT_EQ(b.Buttons, TMsgDlgButtons(mbOK));
        }
    }
    // A wrong echo ends the transfer before any data line.
    sim->ClearFaults();
    sim->AlterEcho("W 0000");
    Run(p->sbProgr);
    EXPECT_EQ(sim->Received(), Ready + "W 0000 001F\r");
}

// Each "Programm what?" box, and the lock and fuse boxes, count as they stand
// when their step begins: here they change while the code goes out.
TEST_F(AT90S2313, ProgramReadsEachChoiceAsItsStepBegins) {
    SetRange("0", "0", "1F");
    Choose(true, true, true, true);
    QObject::connect(p->ProgressBar, &QProgressBar::valueChanged, [this](int v) {
        if (v != 16) return;
        p->cbEEPROM->setChecked(false);
        p->cbLock->setChecked(false);
        p->cbSPIEN->setChecked(true);
    });
    Run(p->sbProgr);
    EXPECT_TRUE(boxes.boxes.empty());
    EXPECT_EQ(sim->Received(),
              Ready + "W 0000 001F\r" + CodeLine(0, 15) + "\r" + CodeLine(16, 31) + "\rW DF 0 2\r");
}

TEST_F(AT90S2313, EraseAndTheHandshakeOfEveryOperation) {
    const QString ask = TfrmAT90S2313::EraseQuestion();
    FillChip();
    sim->SetLockByte(0xF9);
    // One click erases the chip: the question comes first, and Cancel sends
    // nothing at all, not even the handshake.
    sim->ClearTranscript();
    boxes.answers = {mrCancel};
    p->sbErase->click();
    EXPECT_EQ(boxes.Texts(), std::vector<QString>{ask});
    EXPECT_EQ(boxes.boxes[0].Kind, mtConfirmation);
    EXPECT_EQ(boxes.boxes[0].Buttons, TMsgDlgButtons(mbOK | mbCancel));
    EXPECT_EQ(p->Worker, nullptr);
    sim->WaitIdle(300);
    EXPECT_EQ(sim->Received(), QByteArray());
    EXPECT_EQ(sim->LockByte(), 0xF9);
    boxes.Clear();

    Run(p->sbErase);
    EXPECT_EQ(boxes.Texts(), (std::vector<QString>{ask, "Erase complete!"}));
    EXPECT_EQ(boxes.boxes[1].Kind, mtInformation);
    EXPECT_EQ(sim->Received(), Ready + "E 01\r");
    EXPECT_EQ(sim->CodeBytes(), std::vector<uint8_t>(0x800, 0xFF));
    EXPECT_EQ(sim->EEPROM(), std::vector<uint8_t>(128, 0xFF));
    EXPECT_EQ(sim->LockByte(), 0xFF);
    // Straight after a successful one, the next operation shakes hands again.
    Run(p->sbErase);
    EXPECT_EQ(sim->Received(), Ready + "E 01\r");

    sim->RefuseCommand("E");
    Run(p->sbErase);
    EXPECT_EQ(boxes.Texts(),
              (std::vector<QString>{ask, "Command failure: E 01\r", "Erase not complete!"}));
    EXPECT_EQ(boxes.boxes[2].Kind, mtError);

    // A prompt later than the first read's limit (an adapter, a busy box)
    // still finds the programmer.
    sim->ClearFaults();
    sim->SetPromptDelayMs(150);
    Run(p->sbErase);
    EXPECT_EQ(boxes.Texts(), (std::vector<QString>{ask, "Erase complete!"}));
    EXPECT_EQ(sim->Received(), Ready + "E 01\r");
}

TEST_F(AT90S2313, VerifyIgnoreVisitsEveryDifference) {
    FillChip();
    // Buffer from = image base + 10h words: chip word 0 is image bytes 20h, 21h.
    ImageFromChip(0x20);
    code->Data()[0x20] ^= 0xFF;
    code->Data()[0x20 + 2 * 0x3FF + 1] ^= 0x0F;
    ee->Data()[0x7F] ^= 0x01;
    SetRange("10", "0", "3FF");
    boxes.answers = {mrIgnore, mrIgnore, mrIgnore};
    Run(p->sbVerify);
    const uint16_t w0 = Pattern(0), wl = Pattern(0x3FF);
    const QString chip0 = QString::fromLatin1(Hex(w0, 4)), chipl = QString::fromLatin1(Hex(wl, 4));
    const QString buf0 = QString::fromLatin1(Hex(w0 ^ 0x00FF, 4));
    const QString bufl = QString::fromLatin1(Hex(wl ^ 0x0F00, 4));
    const QString eeChip = QString::fromLatin1(Hex(sim->EEPROM()[0x7F], 2));
    const QString eeBuf = QString::fromLatin1(Hex(sim->EEPROM()[0x7F] ^ 1, 2));
    EXPECT_EQ(
        boxes.Texts(),
        (std::vector<QString>{
            "Code memory verify failed\r\nAddres:0010\r\nChip:   " + chip0 + "\r\nBuffer: " + buf0,
            "Code memory verify failed\r\nAddres:040F\r\nChip:   " + chipl + "\r\nBuffer: " + bufl,
            "EEPROM verify failed\r\nAddres:007F\r\nChip:   " + eeChip + "\r\nBuffer: " + eeBuf}));
    for (const TMessageBox& b : boxes.boxes) {
        EXPECT_EQ(b.Kind, mtError);
        EXPECT_EQ(b.Buttons, TMsgDlgButtons(mbAbort | mbIgnore));
    }
    EXPECT_EQ(sim->Received(), Ready + "R0000 03FF\rR 0 7F 1\r");

    // Everything alike: nothing to say.
    ImageFromChip(0x20);
    Run(p->sbVerify);
    EXPECT_TRUE(boxes.boxes.empty());

    // A listing that ends a word short does not pass for a match.
    sim->DropCodeWord(0x3FF);
    Run(p->sbVerify);
    EXPECT_EQ(boxes.Texts(), std::vector<QString>{"Verify Code memory not complete!"});
}

// Abort needs the box to stop listing: the line is emulated at 57600 baud.
TEST_F(AT90S2313, AbortAtACodeDifferenceStillChecksTheEEPROM) {
    sim->SetWire(57600);
    FillChip();
    ImageFromChip();
    code->Data()[2 * 0x10] ^= 0x01;
    code->Data()[2 * 0x200] ^= 0x01;
    ee->Data()[5] ^= 0x10;
    ee->Data()[6] ^= 0x10;
    boxes.answers = {mrAbort, mrAbort};
    Run(p->sbVerify);
    ASSERT_EQ(boxes.boxes.size(), 2u) << Line();
    EXPECT_TRUE(boxes.boxes[0].Text.startsWith("Code memory verify failed\r\nAddres:0010\r\n"));
    EXPECT_TRUE(boxes.boxes[1].Text.startsWith("EEPROM verify failed\r\nAddres:0005\r\n"));
    EXPECT_EQ(sim->Received(), Ready + "R0000 03FF\r" + ETX + "R 0 7F 1\r" + ETX);

    // Blank check: the same flow, and the images are not read.
    sim->Erase();
    sim->SetCodeWord(3, 0x1234);
    sim->SetCodeWord(0x300, 0x0000);
    sim->SetEEPROMByte(7, 0x5A);
    sim->SetEEPROMByte(8, 0x00);
    boxes.answers = {mrAbort, mrAbort};
    Run(p->sbBlankCheck);
    EXPECT_EQ(boxes.Texts(),
              (std::vector<QString>{"Code memory not blank\r\nAddres:0003\r\nChip:   1234",
                                    "EEPROM not blank\r\nAddres:0007\r\nChip:   5A"}))
        << Line();
    EXPECT_EQ(sim->Received(), Ready + "R0000 03FF\r" + ETX + "R 0 7F 1\r" + ETX);

    sim->Erase();
    Run(p->sbBlankCheck);
    EXPECT_TRUE(boxes.boxes.empty()) << boxes.Texts().front().toStdString() << "\n" << Line();
}

TEST_F(AT90S2313, HangUpInTheMiddleEndsTheOperation) {
    sim->HangUpAfterReceived(Ready.size() + 12 + 65 * 10 + 20);
    Run(p->sbProgr, 10000);
    ASSERT_FALSE(boxes.boxes.empty());
    EXPECT_TRUE(boxes.boxes.back().Text.startsWith("The serial device was disconnected: " + sim->SlavePath()))
        << boxes.boxes.back().Text.toStdString();
    EXPECT_TRUE(sim->HungUp());
}

// A real program: built with avr-gcc for the AT90S2313, its code and EEPROM
// HEX files made by avr-objcopy, loaded through the file commands, programmed
// and verified. The chip then holds exactly the files' bytes.
TEST_F(AT90S2313, FirmwareFromTheCompilerIsProgrammedAndVerified) {
    const QString gcc = QStandardPaths::findExecutable(QStringLiteral("avr-gcc"));
    const QString objcopy = QStandardPaths::findExecutable(QStringLiteral("avr-objcopy"));
    if (gcc.isEmpty() || objcopy.isEmpty()) {
        if (qgetenv("CI") == "true") FAIL() << "avr-gcc or avr-objcopy missing";
        GTEST_SKIP() << "avr-gcc or avr-objcopy missing";
    }
    QTemporaryDir out;
    auto run = [&out](const QString& program, const QStringList& args) {
        QProcess pr;
        pr.setWorkingDirectory(out.path());
        pr.start(program, args);
        const bool ok = pr.waitForFinished(60000) && pr.exitStatus() == QProcess::NormalExit &&
                        pr.exitCode() == 0;
        return ok ? std::string()
                  : (program + " " + args.join(' ')).toStdString() + ": " +
                        pr.readAllStandardError().toStdString();
    };
    const QStringList codeSections{"-j", ".text", "-j", ".data"};
    const QStringList eeSections{"-j", ".eeprom", "--change-section-lma", ".eeprom=0"};
    ASSERT_EQ(run(gcc, {"-mmcu=at90s2313", "-Os", "-o", "fw.elf", AT90_FIRMWARE_SOURCE}), "");
    ASSERT_EQ(run(objcopy, codeSections + QStringList{"-O", "ihex", "fw.elf", "code.hex"}), "");
    ASSERT_EQ(run(objcopy, eeSections + QStringList{"-O", "ihex", "fw.elf", "ee.hex"}), "");
    ASSERT_EQ(run(objcopy, codeSections + QStringList{"-O", "binary", "fw.elf", "code.bin"}), "");
    ASSERT_EQ(run(objcopy, eeSections + QStringList{"-O", "binary", "fw.elf", "ee.bin"}), "");
    auto bytes = [&out](const char* name) {
        QFile f(out.filePath(name));
        EXPECT_TRUE(f.open(QIODevice::ReadOnly));
        const QByteArray b = f.readAll();
        return std::vector<uint8_t>(b.begin(), b.end());
    };
    const std::vector<uint8_t> codeFile = bytes("code.bin"), eeFile = bytes("ee.bin");
    ASSERT_GT(codeFile.size(), 16u);
    ASSERT_GT(eeFile.size(), 2u);

    QString next;
    const FileDialogHandler prev =
        SetFileDialogHandler([&next](const TFileDialogRequest&) { return std::optional(next); });
    next = out.filePath("code.hex");
    w->OpenFile->trigger();
    w->PageControl1->setCurrentIndex(1); // the EEPROM image is the current grid there
    ASSERT_EQ(w->CurrentGrid, ee);
    next = out.filePath("ee.hex");
    w->OpenFile->trigger();
    SetFileDialogHandler(prev);
    ASSERT_TRUE(boxes.boxes.empty()) << boxes.Texts().front().toStdString();
    ASSERT_EQ(code->DataCount(), int(codeFile.size()));
    EXPECT_EQ(p->edChipTo->Value(), int(codeFile.size() / 2 - 1));

    Run(p->sbProgr);
    EXPECT_TRUE(boxes.boxes.empty()) << boxes.Texts().front().toStdString();
    // The code range is the file's; the rest of the chip stays erased.
    std::vector<uint8_t> chip = codeFile;
    chip.resize(0x800, 0xFF);
    EXPECT_EQ(sim->CodeBytes(), chip);
    // The EEPROM image was grown to the chip's 128 bytes with its fill pattern.
    ASSERT_EQ(ee->DataCount(), 128);
    const std::vector<uint8_t> chipEE = sim->EEPROM();
    EXPECT_EQ(std::vector<uint8_t>(chipEE.begin(), chipEE.begin() + qsizetype(eeFile.size())),
              eeFile);
    EXPECT_EQ(chipEE, Bytes(ee, 0, 128));

    Run(p->sbVerify);
    EXPECT_TRUE(boxes.boxes.empty()) << boxes.Texts().front().toStdString();
}

namespace {

// A front end without widgets, as a command-line programmer would be: its
// images are plain buffers with guard bytes behind them, it answers every
// box with OK and records it, and it grows nothing it is not asked to.
class TPlainHost : public TDeviceHost {
public:
    static constexpr int Guard = 64;
    TPlainHost(int codeBytes, int eeBytes) : code_(codeBytes), ee_(eeBytes) {
        for (std::vector<uint8_t>* v : {&code_, &ee_})
            v->insert(v->end(), Guard, 0xA5);
    }
    TSendThread* worker = nullptr;
    std::vector<QString> texts;
    std::mutex m;

    TSendThread& Line() override { return *worker; }
    int Message(const QString& text, TMsgDlgType, TMsgDlgButtons) override {
        std::lock_guard<std::mutex> lock(m);
        texts.push_back(text);
        return mrOk;
    }
    void SetProgress(int32_t, int32_t) override {}
    void AddProgress(int32_t) override {}
    void Notice(const QString&) override {}
    uint8_t* ImageData(TImageKind k) override { return Image(k).data(); }
    int32_t ImageSize(TImageKind k) override { return int32_t(Image(k).size()) - Guard; }
    void SetImageSize(TImageKind k, int32_t count) override {
        Image(k).assign(size_t(count) + Guard, 0xFF);
        std::fill(Image(k).end() - Guard, Image(k).end(), 0xA5);
    }
    void Sync(const std::function<void()>& fn) override { fn(); }
    bool GuardsIntact() {
        for (TImageKind k : {ikCode, ikEEPROM})
            if (!std::all_of(Image(k).end() - Guard, Image(k).end(),
                             [](uint8_t b) { return b == 0xA5; }))
                return false;
        return true;
    }

private:
    std::vector<uint8_t>& Image(TImageKind k) { return k == ikCode ? code_ : ee_; }
    std::vector<uint8_t> code_, ee_;
};

} // namespace

// Data lines that do not fit the range never reach past either image, also
// when the images are exactly as large as the range.
TEST(AT90S2313Protocol, BadLinesStayInsideTheImages) {
    TAT90S2313Sim sim;
    sim.Start();
    TComm comm;
    comm.SetDeviceName(sim.SlavePath());
    comm.SetBaudRate(br57600);
    comm.Open();
    const QByteArray words16 = QByteArray(64, 'A');
    struct Case {
        const char* name;
        std::function<void()> fault;
        int32_t chipTo;
        int eeBytes;
        QString box;
    } cases[] = {
        {"code lines too long", [&] { sim.SetExtraCodeWords(20); }, 0x0F, 128,
         "Read Code memory not complete!"},
        // 67 digits: 33 bytes, so the next line's words start at an odd byte
        // and its last high byte would fall just past the image.
        {"odd number of digits", [&] { sim.SetCodeLineText(0, "0000=" + words16 + "123\r\n"); },
         0x1F, 128, "Read Code memory not complete!"},
        {"lines too short to hold a word",
         [&] { sim.SetCodeLineText(1, "0010=\r\n00=12\r\n\n0010=ABC\r\n"); }, 0x1F, 128,
         "Read Code memory not complete!"},
        {"EEPROM line too long", [&] { sim.SetEEPROMExtraBytes(40); }, 0x3FF, 128,
         "Read EEPROM memory not complete!"},
        {"EEPROM image empty: grown first", [&] { sim.SetEEPROMExtraBytes(40); }, 0x3FF, 0,
         "Read EEPROM memory not complete!"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sim.ClearFaults();
        c.fault();
        TPlainHost host(2 * (c.chipTo + 1), c.eeBytes);
        bool ready = false, done = false;
        host.worker = new TSendThread(true, &comm);
        host.worker->WorkProc = [&] {
            TAT90S2313Programmer prog(host);
            ready = prog.EnsureProgrammer();
            prog.ReadWork({0, 0, c.chipTo});
        };
        host.worker->DoneProc = [&] { done = true; };
        host.worker->Resume();
        ASSERT_TRUE(WaitFor([&] { return done; }, 10000));
        EXPECT_TRUE(ready);
        EXPECT_EQ(host.texts, std::vector<QString>{c.box});
        EXPECT_TRUE(host.GuardsIntact());
        EXPECT_EQ(host.ImageSize(ikEEPROM), 128); // grown through the host
        // The worker releases itself after its DoneProc: gone before the next.
        EXPECT_TRUE(TSendThread::WaitAll(5000));
    }
}
