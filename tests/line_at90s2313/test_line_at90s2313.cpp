// The AT90S2313 through a USB-serial adapter: every operation at adapter
// latencies of 1, 16 and 32 ms and at 9600, 57600 and 115200 baud, on the
// real panel and through kelvora-cli, against the simulated box behind the
// simulators' adapter model on a paced line. Each run is checked in the
// images or files, in the simulated chip, and in the bytes the box received:
// a retry or a stray byte shows there.
#include "device/Comm.h"
#include "device/SendThread.h"
#include "device/at90s2313/ui/DeviceAT90S2313.h"
#include "image/ui/ComboDigEdit.h"
#include "image/ui/HexGrid.h"
#include "shell/MainForm.h"
#include "sim/AT90S2313Sim.h"
#include "tests/support/Responder.h"
#include "tests/support/Wait.h"
#include "tests/support/CliRun.h"

#include <QCheckBox>
#include <QFile>
#include <QLineEdit>
#include <QProgressBar>
#include <QTemporaryDir>
#include <QToolButton>
#include <cstring>
#include <gtest/gtest.h>
#include <memory>

namespace {

const QByteArray ETX("\x03", 1);
const QByteArray Ready = ETX + "S1\r"; // what a ready box sees before the first command

constexpr int Words = 0x80; // the code range of the table: 256 bytes
constexpr int EEBytes = TAT90S2313Sim::EEPROMBytes;

// The order must match OpNames, because CaseName and PrintTo use the enum value as an index into
// it.
enum TOpKind { opRead, opProgram, opVerify, opBlank, opErase, opConfig };
const char* const OpNames[] = {"Read", "Program", "Verify", "BlankCheck", "Erase", "Config"};

struct TLineCase {
    int LatencyMs;
    TBaudrate Baud;
    TOpKind Op;
};

// Builds names such as "Read_9600_16ms". gtest accepts letters, digits and underscores here and
// needs each name to be unique within the suite, hence all three fields take part.
std::string CaseName(const ::testing::TestParamInfo<TLineCase>& i) {
    return std::string(OpNames[i.param.Op]) + "_" + std::to_string(BaudRateValue(i.param.Baud)) +
           "_" + std::to_string(i.param.LatencyMs) + "ms";
}

// gtest finds this overload by argument lookup and uses it to describe the parameter of a failing
// case.
void PrintTo(const TLineCase& c, std::ostream* os) {
    *os << OpNames[c.Op] << " at " << BaudRateValue(c.Baud) << " baud, latency " << c.LatencyMs
        << " ms";
}

// Gives nine cases per operation, three speeds times three latencies, so the six operations used
// below make 54 cases for each suite.
std::vector<TLineCase> Table(std::initializer_list<TOpKind> ops) {
    std::vector<TLineCase> t;
    for (TOpKind op : ops)
        for (TBaudrate b : {br9600, br57600, br115200})
            for (int latency : {1, 16, 32})
                t.push_back({latency, b, op});
    return t;
}

// Pads with zeros but never cuts: Hex(0x7F, 4) is "007F", and Hex(0x7F, 1) is still "7F".
QByteArray Hex(unsigned v, int digits) {
    return QByteArray::number(v, 16).toUpper().rightJustified(digits, '0');
}

// The multiplier is odd, so no two addresses below 65536 give the same word, and data stored at a
// wrong address is noticed. Address 0 gives 5AA5 and address 1 gives 59A4.
uint16_t Pattern(int a) {
    return uint16_t((a * 0x0301) ^ 0x5AA5);
}

// The box on a line of the case's speed, behind an adapter of its latency.
std::unique_ptr<TAT90S2313Sim> MakeBox(const TLineCase& c) {
    auto sim = std::make_unique<TAT90S2313Sim>();
    // Line speed and adapter are set up here, before the caller starts the box. The speed is the
    // same one the panel or the command line is told to use.
    sim->SetWire(BaudRateValue(c.Baud));
    TAdapterModel a;
    a.LatencyMs = c.LatencyMs;
    sim->SetAdapter(a);
    return sim;
}

// Fills the whole chip, also past the tested range, so a read that runs too far brings in bytes
// that can be told apart. The fuse and lock bytes are left to the caller.
void FillChip(TAT90S2313Sim& sim) {
    for (int a = 0; a < TAT90S2313Sim::CodeWords; ++a)
        sim.SetCodeWord(a, Pattern(a));
    for (int a = 0; a < EEBytes; ++a)
        sim.SetEEPROMByte(a, uint8_t(a * 7 + 1));
}

// The data lines Program sends for bytes, n digit pairs a line; code words
// go high byte first.
QByteArray DataLines(const uint8_t* bytes, int count, bool code) {
    QByteArray all, line;
    // Counted in bytes: 32 bytes are 16 code words, while an EEPROM line holds 16 single bytes.
    // Either way a full line has 16 values.
    const int perLine = code ? 32 : 16;
    for (int i = 0; i < count; i += code ? 2 : 1) {
        // Images hold the low byte first, so the pair is turned round: the bytes 03 08 go out as
        // "0803". Code needs an even count, since i + 1 is read as well.
        line += code ? Hex(bytes[i + 1], 2) + Hex(bytes[i], 2) : Hex(bytes[i], 2);
        // A line ends when the next index is a multiple of perLine or the data is used up. For
        // code, i = 30 gives 32 % 32 == 0 and closes the first line; a short last line is closed
        // by the second condition.
        if ((i + (code ? 2 : 1)) % perLine == 0 || i + (code ? 2 : 1) >= count) {
            all += line + '\r';
            line.clear();
        }
    }
    return all;
}

// ---------------------------------------------------------------------------
// The panel

class PanelRig : public ::testing::Test {
protected:
    // Brings up box, window and panel in the order they depend on each other. An ASSERT that fails
    // in here ends the set-up, and gtest then skips the test body but still runs TearDown.
    void Open(const TLineCase& c) {
        sim = MakeBox(c);
        sim->Start();
        w = std::make_unique<TfrmMain>(dir.filePath("kelvora.INI"));
        w->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(w.get()));
        // The port has to name the simulated box before the panel is opened on it, and the box
        // must be running by then to have a path.
        w->CommPort.SetDeviceName(sim->SlavePath());
        w->OpenAT90S2313->trigger();
        // The cast yields null if the command opened some other panel or none, which the next line
        // turns into a clean failure.
        p = qobject_cast<TfrmAT90S2313*>(w->DevicePanel);
        ASSERT_NE(p, nullptr);
        ASSERT_EQ(w->CommPort.FlowControl(), fcCTS);
        // The box's speed, through the port settings as a user would set it.
        w->CommPort.SetBaudRate(c.Baud);
        code = w->HexGrid_Code;
        ee = w->HexGrid_EE;
        // The range fields are hexadecimal, so 127 is entered as "7f". Both the buffer and the
        // chip start at 0, so image and chip addresses agree in the tests.
        p->edBufFrom->SetText("0");
        p->edChipFrom->SetText("0");
        p->edChipTo->SetText(QString::number(Words - 1, 16));
    }
    void TearDown() override {
        // The window may be absent if Open stopped early. It goes first because its worker and
        // port talk to the box; then no send thread may be left, and last the box itself is
        // released.
        if (w) {
            w->close();
            w.reset();
        }
        EXPECT_EQ(TSendThread::Running(), 0);
        sim.reset();
    }
    void Run(QToolButton* b) {
        // Dropping the old transcript makes Received() hold just the bytes of this run, starting
        // with the opening exchange in Ready. Answers that a test queued beforehand still serve
        // after boxes.Clear().
        sim->ClearTranscript();
        boxes.Clear();
        b->click();
        // The click returns while a worker is still busy; Worker going back to null marks the end.
        // On a timeout the transcript is printed to show where the exchange stopped.
        ASSERT_TRUE(WaitFor([this] { return p->Worker == nullptr; }, 30000)) << Line();
        EXPECT_EQ(p->ProgressBar->value(), 0);
    }
    std::string Line() const { return sim->TranscriptText().toStdString(); }
    // Puts each message in brackets, for use in failure output when a box appeared that should not
    // have.
    std::string Boxes() const {
        std::string s;
        for (const QString& t : boxes.Texts())
            s.append(1, '[').append(t.toStdString()).append("] ");
        return s;
    }
    std::vector<uint8_t> Bytes(THexGrid* g, int from, int n) const {
        return std::vector<uint8_t>(g->Data() + from, g->Data() + from + n);
    }
    // Makes the image equal to the chip for the tested range of code and the whole EEPROM, so that
    // Verify has nothing to report until a test changes a byte. Two bytes per word are copied;
    // code past the range is not touched.
    void ImageFromChip() {
        const std::vector<uint8_t> b = sim->CodeBytes();
        std::memcpy(code->Data(), b.data(), size_t(2 * Words));
        const std::vector<uint8_t> e = sim->EEPROM();
        std::memcpy(ee->Data(), e.data(), e.size());
    }
    void Choose(bool c, bool e, bool f, bool l) {
        p->cbCode->setChecked(c);
        p->cbEEPROM->setChecked(e);
        p->cbFuse->setChecked(f);
        p->cbLock->setChecked(l);
    }

    QTemporaryDir dir;
    ScriptedResponder boxes;
    std::unique_ptr<TAT90S2313Sim> sim;
    std::unique_ptr<TfrmMain> w;
    TfrmAT90S2313* p = nullptr;
    THexGrid *code = nullptr, *ee = nullptr;
};

class PanelLine : public PanelRig, public ::testing::WithParamInterface<TLineCase> {
protected:
    void SetUp() override { Open(GetParam()); }
};

TEST_P(PanelLine, Operation) {
    // Gives "0000 007F" and a carriage return. The addresses are in words, so the range covers 256
    // bytes.
    const QByteArray range = "0000 " + Hex(Words - 1, 4) + "\r";
    switch (GetParam().Op) {
    case opRead: {
        FillChip(*sim);
        // A cleared bit means a checked box. 0xDE has bits 5 and 0 clear, for cbSPIEN and cbFSTRT;
        // 0xFB has bit 2 clear, for cbBit2, so cbBit1 must come out unchecked.
        sim->SetFuseByte(0xDE);
        sim->SetLockByte(0xFB);
        // Both images are zeroed first: what the read delivers must come from the chip, and zeros
        // past the range prove nothing was written there.
        std::memset(code->Data(), 0, size_t(code->DataCount()));
        std::memset(ee->Data(), 0, size_t(ee->DataCount()));
        Run(p->sbRead);
        EXPECT_TRUE(boxes.boxes.empty()) << Boxes() << Line();
        // Three requests are expected: the code range, the EEPROM, and one more for the signature
        // with the fuse and lock bits. Comparing the whole stream makes any repeated command fail
        // the test.
        EXPECT_EQ(sim->Received(), Ready + "R" + range + "R 0 7F 1\rR 0 0 2\r") << Line();
        const std::vector<uint8_t> chip = sim->CodeBytes();
        EXPECT_EQ(Bytes(code, 0, 2 * Words),
                  std::vector<uint8_t>(chip.begin(), chip.begin() + 2 * Words));
        EXPECT_EQ(Bytes(code, 2 * Words, 0x800 - 2 * Words),
                  std::vector<uint8_t>(size_t(0x800 - 2 * Words), 0)); // nothing past the range
        EXPECT_EQ(Bytes(ee, 0, EEBytes), sim->EEPROM());
        EXPECT_EQ(p->edManufId->text(), "1E");
        EXPECT_EQ(p->edDevId1->text(), "91");
        EXPECT_EQ(p->edDevId2->text(), "01");
        EXPECT_FALSE(p->cbBit1->isChecked());
        EXPECT_TRUE(p->cbBit2->isChecked());
        EXPECT_TRUE(p->cbSPIEN->isChecked());
        EXPECT_TRUE(p->cbFSTRT->isChecked());
        break;
    }
    case opProgram: {
        // Neighbouring bytes differ by 5, so a word sent with its halves swapped, or a line out of
        // place, changes the contents of the chip.
        for (int i = 0; i < 2 * Words; ++i)
            code->Data()[i] = uint8_t(i * 5 + 3);
        for (int i = 0; i < EEBytes; ++i)
            ee->Data()[i] = uint8_t(0xC0 ^ i);
        Choose(true, true, true, true);
        // With just these two boxes checked, the fuse byte is FF without bit 5, which is DF, and
        // the lock byte is FF without bit 1, which is FD.
        p->cbSPIEN->setChecked(true);
        p->cbBit1->setChecked(true);
        Run(p->sbProgr);
        EXPECT_TRUE(boxes.boxes.empty()) << Boxes() << Line();
        // Code, EEPROM, fuse and lock go out in this order, the lock bits last. The closing digit
        // picks the target: 1 for EEPROM, 2 for fuses, 3 for lock bits.
        EXPECT_EQ(sim->Received(), Ready + "W " + range + DataLines(code->Data(), 2 * Words, true) +
                                       "W 00 7F 1\r" + DataLines(ee->Data(), EEBytes, false) +
                                       "W DF 0 2\rW FD 0 3\r")
            << Line();
        std::vector<uint8_t> want = Bytes(code, 0, 2 * Words);
        // A new simulated chip is blank, so every byte past the written range must still be FF.
        want.resize(0x800, 0xFF);
        EXPECT_EQ(sim->CodeBytes(), want);
        EXPECT_EQ(sim->EEPROM(), Bytes(ee, 0, EEBytes));
        EXPECT_EQ(sim->FuseByte(), 0xDF);
        EXPECT_EQ(sim->LockByte(), 0xFD);
        break;
    }
    case opVerify: {
        // Abort at a code difference still checks the EEPROM; Ignore at an
        // EEPROM difference goes on to its end.
        FillChip(*sim);
        ImageFromChip();
        // The differences are made after the copy, which would wipe them out. Byte 2 * 0x40 is the
        // low half of word 0x40, and the message names the word address 0040.
        code->Data()[2 * 0x40] ^= 0x01;
        ee->Data()[0x10] ^= 0x80;
        ee->Data()[0x7F] ^= 0x02;
        boxes.answers = {mrAbort, mrIgnore, mrIgnore};
        Run(p->sbVerify);
        ASSERT_EQ(boxes.boxes.size(), 3u) << Boxes() << Line();
        EXPECT_TRUE(boxes.boxes[0].Text.startsWith("Code memory verify failed\r\nAddres:0040\r\n"));
        EXPECT_TRUE(boxes.boxes[1].Text.startsWith("EEPROM verify failed\r\nAddres:0010\r\n"));
        EXPECT_TRUE(boxes.boxes[2].Text.startsWith("EEPROM verify failed\r\nAddres:007F\r\n"));
        // The ETX between the two requests comes from the Abort: it stops the code listing before
        // the EEPROM is asked for. The run without differences further down sends none.
        EXPECT_EQ(sim->Received(), Ready + "R" + range + ETX + "R 0 7F 1\r") << Line();
        // Everything alike: nothing to say.
        ImageFromChip();
        Run(p->sbVerify);
        EXPECT_TRUE(boxes.boxes.empty()) << Boxes() << Line();
        EXPECT_EQ(sim->Received(), Ready + "R" + range + "R 0 7F 1\r") << Line();
        break;
    }
    case opBlank: {
        // The last word and the last byte of the ranges are the ones not blank, so they are
        // reported only if each listing is read to its very end.
        sim->SetCodeWord(Words - 1, 0x0000);
        sim->SetEEPROMByte(0x7F, 0x00);
        boxes.answers = {mrIgnore, mrIgnore};
        Run(p->sbBlankCheck);
        EXPECT_EQ(boxes.Texts(),
                  (std::vector<QString>{"Code memory not blank\r\nAddres:007F\r\nChip:   0000",
                                        "EEPROM not blank\r\nAddres:007F\r\nChip:   00"}))
            << Line();
        EXPECT_EQ(sim->Received(), Ready + "R" + range + "R 0 7F 1\r") << Line();
        // Erases the simulated chip directly, without the panel, so the second check runs on a
        // blank chip and must stay silent.
        sim->Erase();
        Run(p->sbBlankCheck);
        EXPECT_TRUE(boxes.boxes.empty()) << Boxes() << Line();
        break;
    }
    case opErase: {
        FillChip(*sim);
        // Both lock bits start out set (cleared bits 1 and 2), so the FF expected afterwards shows
        // that the erase reset them too.
        sim->SetLockByte(0xF9);
        Run(p->sbErase);
        // No answer is queued, so the responder's own reply to the question lets the erase go
        // ahead. The question must come first and the completion message second.
        EXPECT_EQ(boxes.Texts(),
                  (std::vector<QString>{TfrmAT90S2313::EraseQuestion(), "Erase complete!"}))
            << Line();
        EXPECT_EQ(sim->Received(), Ready + "E 01\r") << Line();
        EXPECT_EQ(sim->CodeBytes(), std::vector<uint8_t>(0x800, 0xFF));
        EXPECT_EQ(sim->EEPROM(), std::vector<uint8_t>(EEBytes, 0xFF));
        EXPECT_EQ(sim->LockByte(), 0xFF);
        break;
    }
    case opConfig: {
        // Fuse and lock bits written, then read back with the signature.
        Choose(false, false, true, true);
        for (QCheckBox* b : {p->cbBit1, p->cbBit2, p->cbSPIEN, p->cbFSTRT})
            b->setChecked(true);
        Run(p->sbProgr);
        EXPECT_TRUE(boxes.boxes.empty()) << Boxes() << Line();
        EXPECT_EQ(sim->Received(), Ready + "W DE 0 2\rW F9 0 3\r") << Line();
        EXPECT_EQ(sim->FuseByte(), 0xDE);
        EXPECT_EQ(sim->LockByte(), 0xF9);
        // The boxes are cleared before reading back; otherwise they would still be checked from
        // the write and would prove nothing about the read.
        for (QCheckBox* b : {p->cbBit1, p->cbBit2, p->cbSPIEN, p->cbFSTRT})
            b->setChecked(false);
        Run(p->sbRead);
        EXPECT_TRUE(boxes.boxes.empty()) << Boxes() << Line();
        for (QCheckBox* b : {p->cbBit1, p->cbBit2, p->cbSPIEN, p->cbFSTRT})
            EXPECT_TRUE(b->isChecked()) << b->objectName().toStdString();
        EXPECT_EQ(p->ConfigByte, 0x1E);
        EXPECT_EQ(p->edManufId->text(), "1E");
        break;
    }
    }
}

INSTANTIATE_TEST_SUITE_P(Adapter, PanelLine,
                         ::testing::ValuesIn(Table({opRead, opProgram, opVerify, opBlank, opErase,
                                                    opConfig})),
                         CaseName);

// ---------------------------------------------------------------------------
// The end of a listing comes late: in a later packet, or far later from a
// busy box. Neither its last line nor its closing ">" is lost, and the ">"
// never lands in the next command's echo.

struct TTailCase {
    const char* Name;
    int Ms, Bytes; // the listing's last Bytes bytes leave Ms after the rest
    TOpKind Op;    // Read or Verify
};

void PrintTo(const TTailCase& c, std::ostream* os) {
    *os << c.Name;
}

class ListingTail : public PanelRig, public ::testing::WithParamInterface<TTailCase> {
protected:
    // Latency and speed are fixed at the middle values of the table, so the delay of the listing's
    // end is what varies between the cases.
    void SetUp() override { Open({16, br57600, GetParam().Op}); }
};

TEST_P(ListingTail, IsAwaited) {
    const TTailCase& t = GetParam();
    const QByteArray range = "0000 " + Hex(Words - 1, 4) + "\r";
    FillChip(*sim);
    // Has to be set before the run. The delay applies to the box's output, while the bytes it
    // receives must stay exactly those of a normal run.
    sim->SetListingTail(t.Ms, t.Bytes);
    if (t.Op == opVerify) {
        ImageFromChip();
        Run(p->sbVerify);
        // An empty box list covers the end of the listing too: a lost or damaged last word would
        // be reported as a difference.
        EXPECT_TRUE(boxes.boxes.empty()) << Boxes() << Line();
        EXPECT_EQ(sim->Received(), Ready + "R" + range + "R 0 7F 1\r") << Line();
        return;
    }
    Run(p->sbRead);
    EXPECT_TRUE(boxes.boxes.empty()) << Boxes() << Line();
    // A ">" taken for part of a later reply, or a command sent again after waiting too long, would
    // break this comparison or the data checks below.
    EXPECT_EQ(sim->Received(), Ready + "R" + range + "R 0 7F 1\rR 0 0 2\r") << Line();
    const std::vector<uint8_t> chip = sim->CodeBytes();
    EXPECT_EQ(Bytes(code, 0, 2 * Words),
              std::vector<uint8_t>(chip.begin(), chip.begin() + 2 * Words));
    EXPECT_EQ(Bytes(ee, 0, EEBytes), sim->EEPROM());
    EXPECT_EQ(p->edManufId->text(), "1E");
}

// One byte holds back just the closing ">"; three and twelve bytes hold back more of the last line
// before it. At 250 ms the gap is far longer than the 16 ms latency, so it cannot pass for
// ordinary adapter delay.
const TTailCase tailCases[] = {
    {"PromptInTheNextPacket", 40, 1, opRead}, {"PromptLate", 250, 1, opRead},
    {"LastLineEndLate", 250, 3, opRead},      {"LastWordsLate", 250, 12, opVerify},
    {"PromptLateVerify", 250, 1, opVerify},
};

INSTANTIATE_TEST_SUITE_P(Adapter, ListingTail, ::testing::ValuesIn(tailCases),
                         [](const ::testing::TestParamInfo<TTailCase>& i) {
                             // The name becomes part of the test's name, so entries in the table
                             // need distinct names made of letters, digits or underscores.
                             return std::string(i.param.Name);
                         });

// ---------------------------------------------------------------------------
// kelvora-cli

using TResult = TCliResult;

// A file that cannot be opened gives an empty array, so a missing output file shows up as a failed
// comparison.
QByteArray ReadAll(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Returns nothing because ASSERT macros can be used only in functions returning void.
void WriteAll(const QString& path, const QByteArray& bytes) {
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    ASSERT_EQ(f.write(bytes), bytes.size());
}

QByteArray FromVector(const std::vector<uint8_t>& v, int n) {
    // The length is passed explicitly, so zero bytes inside the data do not end it early. The
    // vector must hold at least n bytes.
    return QByteArray(reinterpret_cast<const char*>(v.data()), n);
}

// Runs the same table as the panel tests, but through the command-line program, with files in a
// temporary directory in place of the grids.
class CliLine : public ::testing::TestWithParam<TLineCase> {
protected:
    void SetUp() override {
        sim = MakeBox(GetParam());
        sim->Start();
        // The arguments shared by all runs, put in front of each command. They are built after
        // Start(), since they contain the path of the running box.
        chip = {"--chip",         "at90s2313", "--port",
                sim->SlavePath(), "--baud",    QString::number(BaudRateValue(GetParam().Baud))};
    }
    QString Path(const char* name) const { return dir.filePath(QString::fromLatin1(name)); }
    TResult Run(const QStringList& args) {
        // As in the panel tests, each run is judged by its own bytes. The chip's contents are not
        // reset, so a second run in one test sees what the first one wrote.
        sim->ClearTranscript();
        return RunCli(chip + args);
    }
    std::string Line() const { return sim->TranscriptText().toStdString(); }

    QTemporaryDir dir;
    std::unique_ptr<TAT90S2313Sim> sim;
    QStringList chip;
};

TEST_P(CliLine, Operation) {
    const QByteArray range = "0000 " + Hex(Words - 1, 4) + "\r";
    // Becomes "7F": the program takes its range in hexadecimal words, as the requests expected
    // below confirm.
    const QString last = QString::fromLatin1(Hex(Words - 1, 1));
    switch (GetParam().Op) {
    case opRead: {
        FillChip(*sim);
        const TResult r =
            Run({"--eeprom", Path("ee.bin"), "read", Path("code.bin"), "--range", "0-" + last});
        ASSERT_EQ(r.Code, 0) << r.Err.toStdString() << Line();
        // The same bytes as for the panel's Read. Giving --eeprom a file adds the second request
        // and fills that file.
        EXPECT_EQ(sim->Received(), Ready + "R" + range + "R 0 7F 1\rR 0 0 2\r") << Line();
        EXPECT_EQ(ReadAll(Path("code.bin")), FromVector(sim->CodeBytes(), 2 * Words));
        EXPECT_EQ(ReadAll(Path("ee.bin")), FromVector(sim->EEPROM(), EEBytes));
        break;
    }
    case opProgram: {
        // The same byte patterns as in the panel test, so both routes must send the same lines to
        // the box.
        QByteArray c(2 * Words, '\0'), e(EEBytes, '\0');
        for (int i = 0; i < c.size(); ++i)
            c[i] = char(i * 5 + 3);
        for (int i = 0; i < e.size(); ++i)
            e[i] = char(0xC0 ^ i);
        WriteAll(Path("code.bin"), c);
        WriteAll(Path("ee.bin"), e);
        // The named options match the panel's boxes: "spien" clears bit 5 and gives DF, lock bit 1
        // clears bit 1 and gives FD.
        const TResult r = Run({"--eeprom", Path("ee.bin"), "--fuse", "spien", "--lock", "1",
                               "program", Path("code.bin")});
        ASSERT_EQ(r.Code, 0) << r.Err.toStdString() << Line();
        EXPECT_EQ(sim->Received(),
                  Ready + "W " + range +
                      DataLines(reinterpret_cast<const uint8_t*>(c.constData()), 2 * Words, true) +
                      "W 00 7F 1\r" +
                      DataLines(reinterpret_cast<const uint8_t*>(e.constData()), EEBytes, false) +
                      "W DF 0 2\rW FD 0 3\r")
            << Line();
        QByteArray want = c;
        // Pads the expected code to the chip's 2048 bytes with FF, since words past the 128
        // written ones must stay blank.
        want.append(QByteArray(0x800 - c.size(), char(0xFF)));
        EXPECT_EQ(FromVector(sim->CodeBytes(), 0x800), want);
        EXPECT_EQ(FromVector(sim->EEPROM(), EEBytes), e);
        EXPECT_EQ(sim->FuseByte(), 0xDF);
        EXPECT_EQ(sim->LockByte(), 0xFD);
        break;
    }
    case opVerify: {
        FillChip(*sim);
        WriteAll(Path("code.bin"), FromVector(sim->CodeBytes(), 2 * Words));
        WriteAll(Path("ee.bin"), FromVector(sim->EEPROM(), EEBytes));
        const QStringList args{"--eeprom", Path("ee.bin"), "verify", Path("code.bin")};
        TResult r = Run(args);
        // The exit code carries the result: 0 when chip and files agree, 1 when a difference is
        // found, as the second run shows.
        EXPECT_EQ(r.Code, 0) << r.Err.toStdString() << Line();
        EXPECT_EQ(sim->Received(), Ready + "R" + range + "R 0 7F 1\r") << Line();
        // One byte of the EEPROM's last line differs on the chip.
        sim->SetEEPROMByte(0x7E, uint8_t(0x7E * 7 + 1) ^ 0x40);
        r = Run(args);
        EXPECT_EQ(r.Code, 1) << Line();
        EXPECT_TRUE(r.Err.contains("EEPROM verify failed\r\nAddres:007E\r\n"))
            << r.Err.toStdString();
        break;
    }
    case opBlank: {
        // A new simulated chip is blank, so the first run passes without any erase. The EEPROM is
        // checked as well, although --range is given for the code.
        TResult r = Run({"blank", "--range", "0-" + last});
        EXPECT_EQ(r.Code, 0) << r.Err.toStdString() << Line();
        EXPECT_EQ(sim->Received(), Ready + "R" + range + "R 0 7F 1\r") << Line();
        // Only the high byte is programmed here; the low byte is still FF. One half that is not
        // blank must be enough, and the message shows the whole word.
        sim->SetCodeWord(Words - 1, 0x00FF);
        r = Run({"blank", "--range", "0-" + last});
        EXPECT_EQ(r.Code, 1) << Line();
        EXPECT_TRUE(r.Err.contains("Code memory not blank\r\nAddres:007F\r\nChip:   00FF"))
            << r.Err.toStdString();
        break;
    }
    case opErase: {
        FillChip(*sim);
        sim->SetLockByte(0xF9);
        // Nothing answers a question here: the command goes straight to the erase and ends with
        // code 0.
        const TResult r = Run({"erase"});
        EXPECT_EQ(r.Code, 0) << r.Err.toStdString() << Line();
        EXPECT_EQ(sim->Received(), Ready + "E 01\r") << Line();
        EXPECT_EQ(sim->CodeBytes(), std::vector<uint8_t>(0x800, 0xFF));
        EXPECT_EQ(sim->EEPROM(), std::vector<uint8_t>(EEBytes, 0xFF));
        EXPECT_EQ(sim->LockByte(), 0xFF);
        break;
    }
    case opConfig: {
        // Without a file name, program writes just the fuse and lock bytes. "fstrt" clears bit 0
        // and gives FE; lock bit 2 clears bit 2 and gives FB.
        TResult r = Run({"--fuse", "fstrt", "--lock", "2", "program"});
        ASSERT_EQ(r.Code, 0) << r.Err.toStdString() << Line();
        EXPECT_EQ(sim->Received(), Ready + "W FE 0 2\rW FB 0 3\r") << Line();
        r = Run({"info", "--range", "0-F"});
        EXPECT_EQ(r.Code, 0) << r.Err.toStdString() << Line();
        // The bits shown are those written by the run before, read back from the chip: Bit2 and
        // the short start-up are marked, the other two are not.
        EXPECT_EQ(r.Out, "Manufacturer id: 1E\nDevice id 1: 91\nDevice id 2: 01\n"
                         "Lock bits: Bit1 [ ]  Bit2 [x]\n"
                         "Fuse bits: SPI enabled [ ]  Short start-up [x]\n");
        break;
    }
    }
}

// Uses the same table and naming as the panel suite, so a failing speed and latency can be
// compared directly between the two routes.
INSTANTIATE_TEST_SUITE_P(Adapter, CliLine,
                         ::testing::ValuesIn(Table({opRead, opProgram, opVerify, opBlank, opErase,
                                                    opConfig})),
                         CaseName);

} // namespace
