// The Philips 89C51Rx+ panel end to end: the real main window and panel, the
// real serial layer and the simulated loader on a pseudo-terminal.
#include "common/ui/Dialogs.h"
#include "common/Exceptions.h"
#include "common/SysUtils.h"
#include "device/Comm.h"
#include "device/SendThread.h"
#include "device/philips/ui/DevicePhilips89.h"
#include "device/philips/Philips89Loader.h"
#include "image/ui/ComboDigEdit.h"
#include "image/ui/HexGrid.h"
#include "shell/MainForm.h"
#include "common/ui/MessageForm.h"
#include "sim/Philips89Sim.h"
#include "tests/support/Responder.h"
#include "tests/support/Wait.h"

#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QProcess>
#include <QProgressBar>
#include <QRadioButton>
#include <QStandardPaths>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QTest>
#include <QToolButton>
#include <gtest/gtest.h>
#include <limits>
#include <functional>
#include <memory>
#include <optional>
#include <random>

namespace {

// Builds the full record text from its body through the loader's own RecordText, so expected and
// sent records share one routine. The checksum test below pins that routine to literal values,
// e.g. body "0100000304" becomes ":0100000304F8".
QByteArray Rec(const char* body) {
    return TPhilips89Loader::RecordText(QString::fromLatin1(body));
}

// Every "U" the port wrote, and the pulses, in order: 'P' for a pulse.
QByteArray HandshakeTrace(const TSimulator& sim) {
    // Walks the transcript once. A pulse is counted only where RTS goes from off to on, so its
    // release and a change of DTR alone add nothing. A record holds a colon and hex digits, so a
    // 'U' from the port can only belong to the handshake.
    QByteArray t;
    bool rts = false;
    for (const TTranscriptEntry& e : sim.Transcript()) {
        if (e.lines) {
            if (e.rts && !rts) t += 'P';
            rts = e.rts;
        } else if (e.fromPort) {
            // One transcript entry may hold several characters, so each 'U' in it is counted
            // rather than each entry.
            for (char c : e.bytes)
                if (c == 'U') t += c;
        }
    }
    return t;
}

// Fixture that joins a fresh simulator to a real main window over the pseudo-terminal for each
// test. The usual order in a test is SelectChip, SetRange, set-up of the simulator, Run, then
// checks of the boxes, the records and the flash or image. A test that must act in the middle of
// an operation clicks the button itself and waits with WaitFor.
class PhilipsPanel : public ::testing::Test {
protected:
    void SetUp() override { Begin("89C51RD+"); }
    // Kept apart from SetUp so that a test can call TearDown and start again with another chip
    // type. The simulator must be started before the window gets SlavePath as its device name. An
    // ASSERT here leaves only Begin, not the calling test.
    void Begin(const char* type) {
        sim = std::make_unique<TPhilips89Sim>(type);
        sim->Start();
        w = std::make_unique<TfrmMain>(dir.filePath("kelvora.INI"));
        w->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(w.get()));
        w->CommPort.SetDeviceName(sim->SlavePath());
        // Generous limits (a character time of 3 ms) for loaded machines;
        // the pseudo-terminal itself runs at any speed.
        w->CommPort.SetBaudRate(br2400);
        // The observer holds a plain pointer to the simulator, because a pseudo-terminal has no
        // modem lines and the pulses must be handed over directly. The simulator therefore has to
        // outlive the window's port.
        TSimulator* s = sim.get();
        w->CommPort.SetModemLineObserver([s](bool dtr, bool rts) { s->SetModemLines(dtr, rts); });
        w->OpenPhilips->trigger();
        p = qobject_cast<TfrmDevicePhilips89*>(w->DevicePanel);
        ASSERT_NE(p, nullptr);
        // Boxes that came up while the window and panel were opened are dropped, so a test sees
        // only those of its own operations.
        boxes.Clear();
    }
    // The window goes first, because its port still calls the simulator through the modem line
    // observer. Only then is the count of running send threads checked and the simulator removed.
    // The test for w makes the call harmless if Begin failed before it created a window.
    void TearDown() override {
        if (w) {
            w->close();
            w.reset();
        }
        EXPECT_EQ(TSendThread::Running(), 0);
        sim.reset();
    }
    // Sets the index and then calls the change handler directly. The handler resets the chip range
    // to the whole chip (index 0 gives 0 to 1FFF), so SetRange has to come after SelectChip or its
    // values are lost.
    void SelectChip(int index) {
        p->cbDevice->setCurrentIndex(index);
        p->cbDeviceChange();
    }
    // All three texts are hexadecimal and the chip range includes both ends. The buffer field is
    // the image address of the first chip byte: with "100", "10", "1F" chip byte 0x12 belongs to
    // image byte 0x102.
    void SetRange(const char* bufFrom, const char* from, const char* to) {
        p->edBufFrom->SetText(bufFrom);
        p->edChipFrom->SetText(from);
        p->edChipTo->SetText(to);
    }
    // Clicks and waits for the end; the panel is then idle whatever happened.
    void Run(QToolButton* b, int ms = 20000) {
        // The wait relies on the click having set Worker before it returns; a refused start leaves
        // it null and the wait ends at once. If the time runs out, the ASSERT leaves Run and skips
        // ExpectIdle, but the calling test goes on, with the last 2000 characters of the
        // transcript in its log.
        b->click();
        ASSERT_TRUE(WaitFor([this] { return p->Worker == nullptr; }, ms))
            << sim->TranscriptText().right(2000).toStdString();
        ExpectIdle();
    }
    // The state that has to come back after success, failure, Stop and hang-up alike: no worker,
    // the bar at zero, the buttons enabled again and no erase notice left among the panel's
    // children.
    void ExpectIdle() {
        EXPECT_EQ(p->Worker, nullptr);
        EXPECT_EQ(p->ProgressBar->value(), 0);
        for (QToolButton* b : {p->sbRead, p->sbProgr, p->sbVerify, p->sbBlankCheck, p->sbReset,
                               p->sbMiscRead, p->sbProgrStatus, p->sbSetSecurityLevel, p->sbStop})
            EXPECT_TRUE(b->isEnabled()) << b->objectName().toStdString();
        EXPECT_TRUE(p->findChildren<TfrmMessage*>().isEmpty()); // the notice is gone
    }
    // The records after the handshake, without the display records' CR.
    std::vector<QByteArray> Records() const { return sim->Records(); }
    // The prefix is matched right after the colon, so it starts with the length field, not with
    // the record type. "0200000301" thus picks the block erases, while "0" picks each record
    // shorter than 0x10 data bytes, commands as well as data.
    std::vector<QByteArray> RecordsOfType(const char* prefix) const {
        std::vector<QByteArray> r;
        for (const QByteArray& t : sim->Records())
            if (t.startsWith(QByteArray(":") + prefix)) r.push_back(t);
        return r;
    }
    // The records that came in after the first before of them.
    std::vector<QByteArray> RecordsSince(size_t before) const {
        // The start is held to the size of the list, so a count taken before the list was emptied
        // gives an empty result instead of an iterator past the end.
        const std::vector<QByteArray> all = sim->Records();
        return std::vector<QByteArray>(all.begin() + long(std::min(before, all.size())), all.end());
    }
    // Returns a deep copy of the grid's bytes, so a later memset or read does not change it. The
    // caller keeps from + n within the 65536 bytes; nothing is checked here.
    QByteArray Image(int from, int n) const {
        return QByteArray(reinterpret_cast<const char*>(w->HexGrid_Code->Data()) + from, n);
    }
    // The sequence of mt19937 is fixed by the C++ standard, so a seed gives the same bytes on each
    // run and platform. Tests use different seeds so that data left over from another image cannot
    // pass for the expected one.
    static QByteArray Random(int n, unsigned seed) {
        std::mt19937 rng(seed);
        QByteArray b(n, '\0');
        for (char& c : b)
            c = char(rng() & 0xFF);
        return b;
    }

    // Members are destroyed in reverse order, so even without TearDown the window goes before the
    // simulator its observer points to, and the directory with the INI file goes last.
    QTemporaryDir dir;
    ScriptedResponder boxes;
    std::unique_ptr<TPhilips89Sim> sim;
    std::unique_ptr<TfrmMain> w;
    TfrmDevicePhilips89* p = nullptr;
};

} // namespace

// Needs no window: these are static functions of the loader. The other tests build their expected
// records with Rec, so the literal values here are what anchors them.
TEST(PhilipsRecords, ChecksumsBlocksAndDisplayLines) {
    struct {
        const char* body;
        const char* sum;
    } sums[] = {{"020000050000", "F9"}, {"0200000301C0", "3A"}, {"030000030601FC", "F7"},
                {"0100000304", "F8"},   {"01000002B", "FD"},    {"", "00"}};
    // The checksum is the two's complement of the sum of the byte pairs: 02+00+00+05+00+00 is 07,
    // which gives F9. In "01000002B" the single last digit is left out of the sum: 01+00+00+02 is
    // 03, which gives FD.
    for (const auto& c : sums) {
        SCOPED_TRACE(c.body);
        EXPECT_EQ(TPhilips89Loader::RecordChecksum(QString::fromLatin1(c.body)), c.sum);
    }
    EXPECT_EQ(Rec("0100000304"), ":0100000304F8");
    EXPECT_EQ(Rec("01000002B"), ":01000002BFD"); // the odd text goes out as typed
    EXPECT_THROW(TPhilips89Loader::RecordChecksum("01G0"), EConvertError);

    // Both ends of block 0 and the start or end of the others are asked for, because the blocks
    // differ in size: two of 8 KB, then three of 16 KB. The code is the high byte of the block's
    // first address, e.g. 0x20 for 0x2000, and later appears in the erase record.
    struct {
        int32_t addr;
        int block;
        int32_t first, last;
        uint8_t code;
    } blocks[] = {{0x0000, 0, 0x0000, 0x1FFF, 0x00}, {0x1FFF, 0, 0x0000, 0x1FFF, 0x00},
                  {0x2000, 1, 0x2000, 0x3FFF, 0x20}, {0x7FFF, 2, 0x4000, 0x7FFF, 0x40},
                  {0x8000, 3, 0x8000, 0xBFFF, 0x80}, {0xC000, 4, 0xC000, 0xFFFF, 0xC0},
                  {0xFFFF, 4, 0xC000, 0xFFFF, 0xC0}};
    for (const auto& c : blocks) {
        SCOPED_TRACE(c.addr);
        const TPhilipsBlock b = TPhilips89Loader::BlockOf(c.addr);
        EXPECT_EQ(b.Number, c.block);
        EXPECT_EQ(b.First, c.first);
        EXPECT_EQ(b.Last, c.last);
        EXPECT_EQ(b.Code, c.code);
    }

    // Three outcomes are told apart. A line with address and data is parsed, in either letter
    // case; an echoed record or a blank line gives no value and can be skipped; a line of the
    // right form with a non-hex digit throws. An address without data is still a line, with empty
    // data.
    auto l = TPhilips89Loader::ParseDisplayLine("001A=01fF\r\n");
    ASSERT_TRUE(l);
    EXPECT_EQ(l->Address, 0x1A);
    EXPECT_EQ(l->Data, QByteArray("\x01\xFF", 2));
    EXPECT_FALSE(TPhilips89Loader::ParseDisplayLine(":05000004000000FF00F8\r\n"));
    EXPECT_FALSE(TPhilips89Loader::ParseDisplayLine("\r\n"));
    EXPECT_TRUE(TPhilips89Loader::ParseDisplayLine("0010=\r\n")->Data.isEmpty());
    EXPECT_THROW(TPhilips89Loader::ParseDisplayLine("00G0=01\r\n"), Exception);
    EXPECT_THROW(TPhilips89Loader::ParseDisplayLine("0010=0G\r\n"), Exception);
}

TEST_F(PhilipsPanel, CreationShowsTheControls) {
    EXPECT_EQ(p->Label16->text(), "Philips 89C51RA+\\89C51RD+");
    EXPECT_EQ(p->sbReset->text(), "Reset loader");
    EXPECT_EQ(p->sbMiscRead->text(), "Miscellaneous read");
    EXPECT_EQ(p->PageControl1->currentWidget(), p->Misc);
    EXPECT_EQ(p->PageControl1->tabText(p->PageControl1->indexOf(p->Misc)), "Misc");
    EXPECT_EQ(p->PageControl1->tabText(p->PageControl1->indexOf(p->TabSheet1)), "Security");
    ASSERT_EQ(p->cbDevice->count(), 4);
    EXPECT_EQ(p->cbDevice->itemText(0), "89C51RA+");
    EXPECT_EQ(p->cbDevice->itemText(3), "89C51RD+");
    // The panel opens with no chip chosen, which is why the operations that need one ask for it
    // first; see CheckInputsRefusesToStart.
    EXPECT_EQ(p->cbDevice->currentIndex(), -1);
    struct {
        QLineEdit* e;
        const char* text;
        bool readOnly;
    } edits[] = {{p->edOscFreq, "0B", false},   {p->edStatusByte, "FF", false},
                 {p->edBootVector, "FC", true}, {p->edManufId, "00", true},
                 {p->edDevId1, "00", true},     {p->edDevId2, "00", true}};
    for (const auto& e : edits) {
        SCOPED_TRACE(e.e->objectName().toStdString());
        EXPECT_EQ(e.e->text(), e.text);
        EXPECT_EQ(e.e->maxLength(), 2);
        EXPECT_EQ(e.e->isReadOnly(), e.readOnly);
    }
    // The bit boxes only show the state: they follow the level buttons below and the bits read
    // from the chip, and the user cannot tick them.
    for (QCheckBox* c : {p->cbBit1, p->cbBit2, p->cbBit3})
        EXPECT_FALSE(c->isEnabled());
    EXPECT_TRUE(p->rgSecurityLevel->toolTip().contains(
        "fetching\r\n            code bytes from internal memory.\r\nLevel 2."));
    for (QToolButton* b :
         {p->sbReset, p->sbMiscRead, p->sbProgrStatus, p->sbSetSecurityLevel, p->sbRead})
        EXPECT_EQ(b->property("Tag").toInt(), 1) << b->objectName().toStdString();
    EXPECT_EQ(p->edChipTo->MaxValue(), 65535);
    EXPECT_EQ(w->CommPort.FlowControl(), fcNone);
    EXPECT_EQ(w->HexGrid_Code->DataCount(), 65536);
    EXPECT_EQ(p->ElementKind, 1);
    EXPECT_EQ(w->StatusPanel0->text(), "Size: 65536 bytes");

    // The chip fixes the range; the level the bits.
    SelectChip(0);
    EXPECT_EQ(p->edChipFrom->Text(), "0");
    EXPECT_EQ(p->edChipTo->Text(), "1FFF");
    EXPECT_EQ(p->edChipTo->MaxValue(), 0x1FFF);
    // The levels are cumulative: row i has the first i bits set. A pattern with a gap, such as
    // Bit2 alone, therefore matches no level.
    const bool bits[4][3] = {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {1, 1, 1}};
    // The order jumps up and down on purpose of coverage: going from 3 to 0 must clear all three
    // bits, from 0 to 2 must set two, and from 2 to 1 must clear just one.
    for (int i : {3, 0, 2, 1}) {
        p->rgSecurityLevelItems[i]->click();
        EXPECT_EQ(p->cbBit1->isChecked(), bits[i][0]) << i;
        EXPECT_EQ(p->cbBit2->isChecked(), bits[i][1]) << i;
        EXPECT_EQ(p->cbBit3->isChecked(), bits[i][2]) << i;
    }
}

TEST_F(PhilipsPanel, CheckInputsRefusesToStart) {
    // Each bad field gives its own box, in the order device, oscillator, status, boot vector, and
    // the check goes on after the first, so the last case yields four. The values " 1" and "-1"
    // are there because a lenient number parser would accept them; here only hex digits count.
    struct {
        int chip;
        const char *osc, *status, *boot;
        std::vector<QString> texts;
    } cases[] = {
        {-1, "0B", "FF", "FC", {"Device not selected!"}},
        {3, "", "FF", "FC", {"Failure oscillator frequency setting!"}},
        {3, "0G", "FF", "FC", {"Failure oscillator frequency setting!"}},
        {3, "0B", "1G", "FC", {"Failure status byte setting!"}},
        {3, "0B", "FF", "", {"Failure boot vector setting!"}},
        {-1,
         "x",
         " 1",
         "-1",
         {"Device not selected!", "Failure oscillator frequency setting!",
          "Failure status byte setting!", "Failure boot vector setting!"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.texts.back().toStdString() + " " + c.osc);
        // The index is set without the change handler, as only the check of the inputs matters
        // here. The boot vector field is read-only for the user, but setText still writes to it.
        p->cbDevice->setCurrentIndex(c.chip);
        p->edOscFreq->setText(c.osc);
        p->edStatusByte->setText(c.status);
        p->edBootVector->setText(c.boot);
        // The reset and miscellaneous read buttons are not in this list: they work with no chip
        // selected, as other tests show.
        for (QToolButton* b : {p->sbRead, p->sbProgr, p->sbVerify, p->sbBlankCheck,
                               p->sbProgrStatus, p->sbSetSecurityLevel}) {
            boxes.Clear();
            b->click();
            // No wait is needed: the inputs are checked inside the click, so a refused start must
            // leave Worker null as soon as click returns.
            EXPECT_EQ(p->Worker, nullptr);
            EXPECT_EQ(boxes.Texts(), c.texts) << b->objectName().toStdString();
            for (const auto& box : boxes.boxes)
                EXPECT_EQ(box.Kind, mtError);
        }
    }
    // One-digit texts are numbers too.
    p->cbDevice->setCurrentIndex(3);
    p->edOscFreq->setText("b");
    p->edStatusByte->setText("0");
    p->edBootVector->setText("FC");
    boxes.Clear();
    EXPECT_TRUE(p->CheckInputs());
    EXPECT_TRUE(boxes.boxes.empty());
    // Holds for the whole test: neither the refused clicks nor the direct call of CheckInputs sent
    // a single character, not even a handshake.
    EXPECT_TRUE(sim->Received().isEmpty());
}

TEST_F(PhilipsPanel, ResetLoaderFindsOrMissesTheLoader) {
    Run(p->sbReset);
    EXPECT_EQ(boxes.Texts(), std::vector<QString>{"Device enabled!"});
    EXPECT_EQ(boxes.boxes[0].Kind, mtInformation);
    EXPECT_TRUE(p->Connected);
    // A loader that is awake takes one pulse and one "U"; no further "U" may follow its right
    // answer.
    EXPECT_EQ(HandshakeTrace(*sim), "PU");

    // A loader that wakes only with the third pulse.
    boxes.Clear();
    sim->ClearTranscript();
    // The threshold is a pulse number counted since the simulator started, so the current count is
    // added. The first two pulses then get their ten "U" each without an answer, and the first "U"
    // after the third one is answered.
    sim->SetAnswerFromPulse(sim->Pulses() + 3);
    Run(p->sbReset);
    EXPECT_EQ(boxes.Texts(), std::vector<QString>{"Device enabled!"});
    EXPECT_EQ(HandshakeTrace(*sim), "P" + QByteArray(10, 'U') + "P" + QByteArray(10, 'U') + "PU");

    // A first answer that is not "U": the next "U" follows 10 ms later.
    boxes.Clear();
    sim->ClearTranscript();
    sim->SetAnswerFromPulse(0);
    // Just one answer is wrong, so the handshake must take exactly two "U" within the same pulse,
    // and their time stamps, in microseconds, give the gap between them.
    sim->SetWrongHandshakeAnswers(1, 0x00);
    Run(p->sbReset);
    EXPECT_EQ(boxes.Texts(), std::vector<QString>{"Device enabled!"});
    std::vector<int64_t> uAt;
    for (const TTranscriptEntry& e : sim->Transcript())
        if (e.fromPort && e.bytes == "U") uAt.push_back(e.usec);
    ASSERT_EQ(uAt.size(), 2u);
    EXPECT_GE(uAt[1] - uAt[0], 10000);

    // A silent loader: 5 pulses, 50 "U", then the verdict.
    boxes.Clear();
    sim->ClearTranscript();
    // A pulse number that no test reaches, so the loader stays silent. The setting is kept for the
    // rest of this test, which both the Stop case and the read below depend on.
    sim->SetAnswerFromPulse(1 << 30);
    Run(p->sbReset);
    EXPECT_EQ(boxes.Texts(), std::vector<QString>{"Device disabled!"});
    EXPECT_FALSE(p->Connected);
    QByteArray five;
    for (int i = 0; i < 5; ++i)
        five += "P" + QByteArray(10, 'U');
    EXPECT_EQ(HandshakeTrace(*sim), five);

    // Stop ends a handshake at once, silently.
    boxes.Clear();
    sim->ClearTranscript();
    p->sbReset->click();
    // Waits until some handshake characters have come in, so that Stop meets a handshake already
    // under way.
    ASSERT_TRUE(WaitFor([this] { return sim->Received().size() >= 3; }, 5000));
    QElapsedTimer t;
    t.start();
    p->sbStop->click();
    ASSERT_TRUE(WaitFor([this] { return p->Worker == nullptr; }, 2000));
    // A silent handshake left to itself takes several seconds at this speed, so ending within half
    // a second, with fewer than 50 "U" sent, shows that Stop cut it short.
    EXPECT_LT(t.elapsed(), 500);
    ExpectIdle();
    EXPECT_TRUE(boxes.boxes.empty());
    EXPECT_LT(HandshakeTrace(*sim).count('U'), 50);

    // An operation gives up the same way, before touching the chip.
    boxes.Clear();
    sim->ClearTranscript();
    SelectChip(3);
    Run(p->sbRead);
    EXPECT_EQ(boxes.Texts(), std::vector<QString>{"No Answer!"});
    EXPECT_EQ(boxes.boxes[0].Kind, mtInformation);
    EXPECT_EQ(HandshakeTrace(*sim), five);
    // The simulator has received handshakes only during this whole test, so the list must be empty
    // and not merely unchanged.
    EXPECT_TRUE(sim->Records().empty());
}

TEST_F(PhilipsPanel, ReadStoresTheRangeWhereTheFieldsSay) {
    const QByteArray flash = Random(65536, 1);
    sim->SetFlash(0, flash);
    SelectChip(3);
    Run(p->sbRead);
    // The text after << is evaluated only when the expectation fails, so boxes[0] is read only if
    // there is a box. The same form is used throughout.
    EXPECT_TRUE(boxes.boxes.empty()) << boxes.boxes[0].Text.toStdString();
    EXPECT_EQ(Image(0, 65536), flash);
    // The display command carries five data bytes: the first address, the last address and a 00.
    // It goes out with a CR after it, which Records leaves off, so the raw received bytes are
    // searched instead.
    EXPECT_TRUE(sim->Received().contains(Rec("050000040000FFFF00") + "\r"));
    EXPECT_EQ(p->ProgressBar->maximum(), 0xFFFF);

    // imageAt, chipAt and n repeat the hex fields as numbers. Both ends belong to the range, so 10
    // to 1F is 0x1F - 0x10 + 1 = 16 bytes, and FFFF to FFFF is one byte at the very top of the
    // address space.
    struct {
        const char *bufFrom, *from, *to;
        int imageAt, chipAt, n;
    } cases[] = {{"100", "10", "1F", 0x100, 0x10, 16}, // the mapping
                 {"0", "0", "5", 0, 0, 6},             // one line of six bytes
                 {"0", "FFFF", "FFFF", 0, 0xFFFF, 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.from);
        std::memset(w->HexGrid_Code->Data(), 0xFF, 65536);
        SetRange(c.bufFrom, c.from, c.to);
        Run(p->sbRead);
        EXPECT_TRUE(boxes.boxes.empty());
        EXPECT_EQ(Image(c.imageAt, c.n), flash.mid(c.chipAt, c.n));
        // With the stored bytes cut out, the remaining image must still hold the FF fill; this
        // catches a byte written before or after its place.
        QByteArray rest = Image(0, 65536);
        rest.remove(c.imageAt, c.n);
        EXPECT_EQ(rest, QByteArray(65536 - c.n, char(0xFF)));
    }
}

TEST_F(PhilipsPanel, ProgramErasesTheTouchedBlocksAndSendsShortRecords) {
    // The erase follows the blocks touched, not the size of the range: the two bytes 1FFF and 2000
    // need two erases, while 8000 alone needs one for its whole block. The last data byte of the
    // erase record is the block code.
    struct {
        const char *from, *to;
        std::vector<QByteArray> erases;
    } cases[] = {
        {"0", "1FFF", {Rec("020000030100")}},
        {"1FFF", "2000", {Rec("020000030100"), Rec("020000030120")}},
        {"8000", "8000", {Rec("020000030180")}},
        {"0",
         "FFFF",
         {Rec("020000030100"), Rec("020000030120"), Rec("020000030140"), Rec("020000030180"),
          Rec("0200000301C0")}},
    };
    const QByteArray image = Random(65536, 2);
    std::memcpy(w->HexGrid_Code->Data(), image.constData(), 65536);
    SelectChip(3);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.to);
        sim->SetFlash(0, QByteArray(65536, '\0')); // erase must set the bits first
        sim->ClearTranscript();
        // Taken after ClearTranscript, so the index fits the list whether or not clearing empties
        // it.
        const size_t before = Records().size();
        SetRange(c.from, c.from, c.to);
        Run(p->sbProgr, 60000);
        EXPECT_TRUE(boxes.boxes.empty()) << boxes.boxes[0].Text.toStdString();
        const std::vector<QByteArray> recs = RecordsSince(before);
        // Must stop the test when it fails: the iterators below reach 1 + erases.size() records
        // into the list.
        ASSERT_GE(recs.size(), 1 + c.erases.size());
        // The oscillator value from the panel, 0B, goes out before anything is erased or written.
        EXPECT_EQ(recs[0], Rec("010000020B"));
        EXPECT_EQ(
            std::vector<QByteArray>(recs.begin() + 1, recs.begin() + 1 + long(c.erases.size())),
            c.erases);
        const int from = p->edChipFrom->Value(), to = p->edChipTo->Value();
        int next = from;
        // Reads the length and the address out of each data record and requires them to join
        // without gap or overlap. Records hold eight bytes except the last: for 1FFF to 2000, n
        // must be min(8, 2) = 2, so one record crosses the block border, and next ends at 2001.
        for (size_t i = 1 + c.erases.size(); i < recs.size(); ++i) {
            const int n = recs[i].mid(1, 2).toInt(nullptr, 16);
            ASSERT_EQ(recs[i].mid(3, 4).toInt(nullptr, 16), next);
            ASSERT_EQ(n, std::min(8, to - next + 1));
            next += n;
        }
        EXPECT_EQ(next, to + 1);
        EXPECT_EQ(sim->Flash().mid(from, to - from + 1), image.mid(from, to - from + 1));
    }

    // The exact records of a short range, and of one byte.
    std::memcpy(w->HexGrid_Code->Data() + 0x100,
                "\x00\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0A\x0B"
                "\x0C\x0D\x0E\x0F\x10\x11\x12\x13",
                20);
    w->HexGrid_Code->Data()[0x200] = 0xA5;
    struct {
        const char *from, *to;
        std::vector<QByteArray> records;
    } exact[] = {{"100",
                  "113",
                  {Rec("08010000"
                       "0001020304050607"),
                   Rec("08010800"
                       "08090A0B0C0D0E0F"),
                   Rec("04011000"
                       "10111213")}},
                 {"200", "200", {Rec("01020000A5")}}};
    for (const auto& c : exact) {
        SCOPED_TRACE(c.from);
        // Data records are at most eight bytes long, so they start with "0", but so do the
        // commands. The count marks where this run begins; the loop below then keeps only the
        // records whose type field, characters 7 and 8, is 00.
        const size_t before = RecordsOfType("0").size();
        SetRange(c.from, c.from, c.to);
        Run(p->sbProgr);
        const auto data = RecordsOfType("0");
        std::vector<QByteArray> recs;
        for (size_t i = before; i < data.size(); ++i)
            if (data[i].mid(7, 2) == "00") recs.push_back(data[i]);
        EXPECT_EQ(recs, c.records);
    }
}

TEST_F(PhilipsPanel, TheEraseNoticeNamesEachBlockAndStopEndsTheWait) {
    SelectChip(3);
    SetRange("1FFF", "1FFF", "2000");
    // The simulator keeps back the answer to an erase until ReleaseErase, which holds the panel in
    // its wait long enough to look at the notice.
    sim->SetHoldErase(true);
    p->sbProgr->click();
    const char* texts[] = {"\nErasing block 0\nLower addr = 0000\nUpper addr = 1FFF",
                           "\nErasing block 1\nLower addr = 2000\nUpper addr = 3FFF"};
    for (int i = 0; i < 2; ++i) {
        ASSERT_TRUE(WaitFor(
            [&] {
                // Both conditions are needed. Right after a release the first erase may still
                // count as held, so the number of erase records makes sure that round two really
                // looks at the second block.
                return sim->ErasesHeld() == 1 &&
                       RecordsOfType("0200000301").size() == size_t(i + 1);
            },
            5000));
        const auto notices = p->findChildren<TfrmMessage*>();
        ASSERT_EQ(notices.size(), 1);
        EXPECT_TRUE(notices[0]->isVisible());
        EXPECT_EQ(notices[0]->lbMessage->text(), texts[i]);
        // While the worker runs the buttons are locked, so a second operation cannot start on the
        // same port.
        EXPECT_FALSE(p->sbRead->isEnabled());
        sim->ReleaseErase();
    }
    ASSERT_TRUE(WaitFor([this] { return p->Worker == nullptr; }, 5000));
    ExpectIdle();
    EXPECT_TRUE(boxes.boxes.empty());

    // The erase waits long (a chip takes its time); Stop ends it at once, silently.
    SetRange("8000", "8000", "FFFF");
    p->sbProgr->click();
    // Erases are still being held, so without Stop this one would go on waiting. The range 8000 to
    // FFFF covers blocks 3 and 4, and Stop falls into the erase of block 3.
    ASSERT_TRUE(WaitFor([&] { return sim->ErasesHeld() == 1; }, 5000));
    QElapsedTimer t;
    t.start();
    p->sbStop->click();
    ASSERT_TRUE(WaitFor([this] { return p->Worker == nullptr; }, 2000));
    EXPECT_LT(t.elapsed(), 1000);
    ExpectIdle();
    EXPECT_TRUE(boxes.boxes.empty());
    // The count covers the whole test: blocks 0 and 1 from the first run and block 3 from the
    // second.
    EXPECT_EQ(RecordsOfType("0200000301").size(), 3u); // block 4 never asked
}

TEST_F(PhilipsPanel, HangUpMidEraseOrMidProgramEndsTheOperation) {
    SelectChip(3);
    SetRange("0", "0", "3FFF");
    sim->SetHoldErase(true);
    p->sbProgr->click();
    ASSERT_TRUE(WaitFor([&] { return sim->ErasesHeld() == 1; }, 5000));
    // The line goes away while the erase is unanswered. The wait must notice this, end the worker
    // and show exactly one box naming the device, not a further one for the unfinished
    // programming.
    sim->HangUp();
    ASSERT_TRUE(WaitFor([this] { return p->Worker == nullptr; }, 5000));
    ExpectIdle();
    ASSERT_EQ(boxes.boxes.size(), 1u);
    EXPECT_TRUE(boxes.boxes[0].Text.startsWith("The serial device was disconnected: " + sim->SlavePath()))
        << boxes.boxes[0].Text.toStdString();
}

TEST_F(PhilipsPanel, HangUpWhileProgrammingRecords) {
    SelectChip(3);
    SetRange("0", "0", "FFF");
    // A full data record is 27 characters (colon, 8 for the header, 16 of data, 2 of checksum),
    // and the range needs 512 of them. After the "U", the frequency and one erase, 2000 characters
    // end roughly 70 records in.
    sim->HangUpAfterReceived(2000); // well into the data records
    Run(p->sbProgr);
    ASSERT_EQ(boxes.boxes.size(), 1u);
    EXPECT_TRUE(boxes.boxes[0].Text.startsWith("The serial device was disconnected: " + sim->SlavePath()))
        << boxes.boxes[0].Text.toStdString();
}

TEST_F(PhilipsPanel, VerifyAndBlankCheckReportTheFirstFinding) {
    const QByteArray flash = Random(0x100, 3);
    sim->SetFlash(0, flash);
    // Image 0x100 gets a copy of chip bytes 0x10 to 0x1F, matching the fields set below; the rest
    // of the image is of no interest to a verify of this range.
    std::memcpy(w->HexGrid_Code->Data() + 0x100, flash.constData() + 0x10, 16);
    SelectChip(3);
    SetRange("100", "10", "1F");
    Run(p->sbVerify);
    EXPECT_TRUE(boxes.boxes.empty()) << boxes.boxes[0].Text.toStdString();

    // Flips one bit at image 0x102, which the offset maps to chip 0x12, so the box must name two
    // different addresses. The same XOR further down restores the byte.
    w->HexGrid_Code->Data()[0x102] ^= 0x01;
    Run(p->sbVerify);
    const QString want = "Verify error: \r\n AddrBuf:0102 ->  " +
                         IntToHex(uint8_t(flash[0x12] ^ 1), 2) + "\r\nAddrChip:0012 ->  " +
                         IntToHex(uint8_t(flash[0x12]), 2);
    EXPECT_EQ(boxes.Texts(), std::vector<QString>{want});
    EXPECT_EQ(boxes.boxes[0].Kind, mtError);
    w->HexGrid_Code->Data()[0x102] ^= 0x01;

    struct {
        const char* display;
        const char* box;
    } shortCases[] = {{"0010=0102030405060708\r\n", "Verify not complete: 0017"},
                      {"", "Verify not complete: 0000"}};
    for (const auto& c : shortCases) {
        SCOPED_TRACE(c.box);
        boxes.Clear();
        // The table's display text only tells the two cases apart. The line really sent is built
        // from the flash, since data that differed would end in a verify error before the short
        // display is noticed. Eight bytes from 0010 end at 0017; with no data line at all the box
        // says 0000.
        QByteArray d = c.display;
        if (!d.isEmpty()) d = "0010=" + flash.mid(0x10, 8).toHex().toUpper() + "\r\n";
        sim->SetDisplayAnswer(d.isEmpty() ? QByteArray("\r\n") : d);
        Run(p->sbVerify);
        EXPECT_EQ(boxes.Texts(), std::vector<QString>{c.box});
    }
    // Back to answers taken from the flash, which the blank check below depends on.
    sim->SetDisplayAnswer({});

    // Blank check.
    boxes.Clear();
    sim->SetFlash(0, QByteArray(0x100, char(0xFF)));
    Run(p->sbBlankCheck);
    EXPECT_TRUE(boxes.boxes.empty());
    // The range is still 10 to 1F, so this byte lies inside it; the box gives its chip address and
    // value.
    sim->SetFlash(0x13, "\x5A");
    sim->SetFlash(0x18, "\x00");
    Run(p->sbBlankCheck);
    EXPECT_EQ(boxes.Texts(), std::vector<QString>{"Chip not blank: \r\nAddres:0013 ->  5A"});

    // A pause before the lines, far longer than one read's limit, is not
    // the end of the display.
    boxes.Clear();
    sim->SetDisplayPauseMs(400);
    // Clears the image first, so the comparison below can only succeed with bytes that this read
    // has stored.
    std::memset(w->HexGrid_Code->Data(), 0, 0x200);
    Run(p->sbRead);
    EXPECT_TRUE(boxes.boxes.empty()) << boxes.boxes[0].Text.toStdString();
    EXPECT_EQ(Image(0x100, 16), sim->Flash().mid(0x10, 16));
}

TEST_F(PhilipsPanel, BadDisplayAnswersEndTheReadInsideTheImage) {
    SelectChip(3);
    SetRange("0", "10", "2F");
    std::memset(w->HexGrid_Code->Data(), 0x77, 65536);
    // A complete line: 32 digits are 16 bytes of AA, covering chip 0010 to 001F, which is the
    // first half of the range 10 to 2F.
    const QByteArray full = "0010=" + QByteArray(32, 'A') + "\r\n";
    struct {
        const char* name;
        QByteArray display;
        QString box;
        int stored; // bytes from chip address 0010 that reached the image
    } cases[] = {
        {"over-long", "0010=" + QByteArray(34, 'A') + "\r\n", "Invalid display line: ", 0},
        {"no line end", QByteArray(200, 'A'), "Invalid display line: ", 0},
        {"non-hex data", "0010=01G2\r\n", "Invalid display line: ", 0},
        {"non-hex address", "00X0=0102\r\n", "Invalid display line: ", 0},
        {"outside the range", "FFF8=" + QByteArray(32, 'B') + "\r\n0000=0102\r\n",
         "Read not complete: 0001", 0},
        {"truncated", full, "Read not complete: 001F", 16},
        {"endless", full.repeated(200), "Invalid answer: the display does not end", 16},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        boxes.Clear();
        sim->SetDisplayAnswer(c.display);
        Run(p->sbRead);
        ASSERT_EQ(boxes.boxes.size(), 1u);
        EXPECT_TRUE(boxes.boxes[0].Text.startsWith(c.box)) << boxes.boxes[0].Text.toStdString();
        // A display that ends early is reported as information; an answer that breaks the form or
        // does not end is an error.
        EXPECT_EQ(boxes.boxes[0].Kind, c.box.startsWith("Read not") ? mtInformation : mtError);
        EXPECT_EQ(w->HexGrid_Code->DataCount(), 65536);
        QByteArray want(65536, char(0x77));
        // Comparing the whole image, not just the stored part, shows that a malformed or misplaced
        // line has touched no byte elsewhere. The fill 77 differs from both AA and BB, so a stray
        // write would show.
        for (int i = 0; i < c.stored; ++i)
            want[i] = char(0xAA); // chip 0010 is image byte 0
        EXPECT_EQ(Image(0, 65536), want);
        std::memset(w->HexGrid_Code->Data(), 0x77, 65536);
    }
}

TEST_F(PhilipsPanel, MiscReadShowsTheChip) {
    // SetUp has already started another chip type, so that set is taken down and a new one begun.
    // The framework's own TearDown later handles the second set.
    TearDown();
    Begin("89C51RC+");
    // The chip's bits sit one place higher than the panel's: 0x06 becomes SecurityBits 3, that is
    // Bit1 and Bit2, which is index 2 of the levels.
    sim->SetSecurityBits(0x06);
    sim->SetStatusByte(0x00);
    sim->SetBootVector(0xFC);
    Run(p->sbMiscRead);
    EXPECT_TRUE(boxes.boxes.empty()) << boxes.boxes[0].Text.toStdString();
    EXPECT_EQ(p->edManufId->text(), "15");
    EXPECT_EQ(p->edDevId1->text(), "C2");
    EXPECT_EQ(p->edDevId2->text(), "89");
    EXPECT_EQ(p->edStatusByte->text(), "00");
    EXPECT_EQ(p->edBootVector->text(), "FC");
    EXPECT_EQ(p->SecurityBits, 3);
    EXPECT_TRUE(p->cbBit1->isChecked());
    EXPECT_TRUE(p->cbBit2->isChecked());
    EXPECT_FALSE(p->cbBit3->isChecked());
    EXPECT_EQ(p->SecurityLevel(), 2);
    EXPECT_EQ(p->cbDevice->currentText(), "89C51RC+");
    EXPECT_EQ(p->edChipFrom->Text(), "0");
    EXPECT_EQ(p->edChipTo->Text(), "7FFF");
    EXPECT_EQ(p->edChipTo->MaxValue(), 0x7FFF);
    const std::vector<QByteArray> want{Rec("020000050000"), Rec("020000050001"),
                                       Rec("020000050002"), Rec("020000050700"),
                                       Rec("020000050701"), Rec("020000050702")};
    EXPECT_EQ(Records(), want);

    // Security 04: only Bit2, no level. Device id 12: the selection stays,
    // and the range fields show its whole range again.
    sim->SetSecurityBits(0x04);
    // Replaces the answer to one query only, the one that fills the second device id. The other
    // answers still come from the simulated chip.
    sim->SetQueryAnswer("020000050002", "12.\r\n");
    SetRange("0", "100", "200");
    Run(p->sbMiscRead);
    EXPECT_FALSE(p->cbBit1->isChecked());
    EXPECT_TRUE(p->cbBit2->isChecked());
    EXPECT_EQ(p->SecurityLevel(), -1);
    EXPECT_EQ(p->cbDevice->currentText(), "89C51RC+");
    EXPECT_EQ(p->edChipFrom->Text(), "0");
    EXPECT_EQ(p->edChipTo->Text(), "7FFF");
    // With none selected the range stays.
    p->cbDevice->setCurrentIndex(-1);
    SetRange("0", "100", "200");
    Run(p->sbMiscRead);
    EXPECT_EQ(p->cbDevice->currentIndex(), -1);
    EXPECT_EQ(p->edChipFrom->Text(), "100");
    EXPECT_EQ(p->edChipTo->Text(), "200");
    EXPECT_TRUE(boxes.boxes.empty());

    // A garbage answer ends the read with its box; the fields keep their texts.
    sim->SetQueryAnswer("020000050001", "G2.\r\n");
    p->edDevId1->setText("00");
    Run(p->sbMiscRead);
    ASSERT_EQ(boxes.boxes.size(), 1u);
    EXPECT_TRUE(boxes.boxes[0].Text.startsWith("Invalid answer to :020000050001F8: G2.<CR><LF>"))
        << boxes.boxes[0].Text.toStdString();
    EXPECT_EQ(p->edDevId1->text(), "00");
}

TEST_F(PhilipsPanel, WritesSendExactlyTheirRecords) {
    SelectChip(3);
    // Each write starts with the frequency. The boot vector goes out before the status byte, and a
    // level sends one record for each of its bits: L1 needs none, and L4 sends all three although
    // the L3 case has already set two of them.
    struct {
        const char* name;
        int level; // -1: status and vector
        std::vector<QByteArray> records;
    } cases[] = {
        {"status and vector",
         -1,
         {Rec("010000020B"), Rec("0100000304"), Rec("030000030601FC"), Rec("030000030600FF")}},
        {"L3", 2, {Rec("010000020B"), Rec("020000030500"), Rec("020000030501")}},
        {"L1", 0, {Rec("010000020B")}},
        {"L4",
         3,
         {Rec("010000020B"), Rec("020000030500"), Rec("020000030501"), Rec("020000030502")}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sim->ClearTranscript();
        const size_t before = Records().size();
        if (c.level >= 0) p->rgSecurityLevelItems[c.level]->click();
        Run(c.level < 0 ? p->sbProgrStatus : p->sbSetSecurityLevel);
        EXPECT_TRUE(boxes.boxes.empty()) << boxes.boxes[0].Text.toStdString();
        EXPECT_EQ(RecordsSince(before), c.records);
    }
    // The state left by all cases together: the three security bits at positions 1 to 3 give 0E,
    // and the other values are those the panel shows when it opens.
    EXPECT_EQ(sim->SecurityBits(), 0x0E);
    EXPECT_EQ(sim->BootVector(), 0xFC);
    EXPECT_EQ(sim->StatusByte(), 0xFF);
    EXPECT_EQ(sim->Oscillator(), 0x0B);
}

TEST_F(PhilipsPanel, RefusedBootVectorAsksWhetherToRepeat) {
    SelectChip(3);
    const QByteArray boot = Rec("030000030601FC");
    const QByteArray status = Rec("030000030600FF");
    struct {
        const char* name;
        // Each refusal uses two answers: one for the failure box, one for the question. In the
        // first case the second mrOk sends the record again, which is refused too, and mrIgnore
        // then goes on to the status byte: two sends, four boxes.
        std::deque<int> answers; // Command failure box, question, ...
        int bootSent;
        bool statusSent;
    } cases[] = {
        {"OK repeats, then Ignore", {mrOk, mrOk, mrOk, mrIgnore}, 2, true},
        {"Ignore goes on", {mrOk, mrIgnore}, 1, true},
        {"Cancel ends", {mrOk, mrCancel}, 1, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        boxes.Clear();
        boxes.answers = c.answers;
        // Refuses by prefix, so the boot vector is turned down while the status byte, 0300000306
        // 00, is still accepted. That lets statusSent show whether the operation went on.
        sim->RefuseRecords("030000030601");
        const size_t before = Records().size();
        Run(p->sbProgrStatus);
        const std::vector<QByteArray> recs = RecordsSince(before);
        EXPECT_EQ(std::count(recs.begin(), recs.end(), boot), c.bootSent);
        EXPECT_EQ(std::count(recs.begin(), recs.end(), status), c.statusSent ? 1 : 0);
        ASSERT_EQ(boxes.boxes.size(), size_t(2 * c.bootSent));
        // The boxes come in pairs, the failure at 2i and the question at 2i + 1, so the texts can
        // be checked for each send in turn.
        for (int i = 0; i < c.bootSent; ++i) {
            EXPECT_EQ(boxes.boxes[2 * i].Text, "Command failure: " + QString::fromLatin1(boot));
            EXPECT_EQ(boxes.boxes[2 * i].Kind, mtError);
            EXPECT_EQ(boxes.boxes[2 * i + 1].Text, "Boot vector not program. Repeat? ");
            EXPECT_EQ(boxes.boxes[2 * i + 1].Kind, mtError);
            EXPECT_EQ(boxes.boxes[2 * i + 1].Buttons, TMsgDlgButtons(mbOK | mbCancel | mbIgnore));
        }
    }
    sim->RefuseRecords({});
}

TEST_F(PhilipsPanel, EchoAndAnswerFaults) {
    SelectChip(3);
    // An echo with one character missing: the "Request:" box, and the end.
    sim->DropSentByte(1 + 5); // after the handshake's "U", inside the first query's echo
    Run(p->sbMiscRead);
    ASSERT_EQ(boxes.boxes.size(), 1u);
    EXPECT_TRUE(boxes.boxes[0].Text.startsWith(
        "Request:" + QString::fromLatin1(Rec("020000050000")) + "\r\nAnswer: :0200"))
        << boxes.boxes[0].Text.toStdString();
    // The first query was sent and the other five were not: a damaged echo ends the whole
    // operation.
    EXPECT_EQ(Records().size(), 1u);

    // A wrong answer to the frequency: "Command failure: ", nothing erased.
    boxes.Clear();
    // The frequency record is the first command of programming. Its refusal has to stop the
    // operation before an erase, so the old contents of the chip survive.
    sim->RefuseRecords("01000002");
    SetRange("0", "0", "F");
    Run(p->sbProgr);
    EXPECT_EQ(boxes.Texts(),
              std::vector<QString>{"Command failure: " + QString::fromLatin1(Rec("010000020B"))});
    EXPECT_TRUE(RecordsOfType("0200000301").empty());
    sim->RefuseRecords({});

    // Answers later than the whole handshake are no answer.
    boxes.Clear();
    sim->SetAnswerDelayMs(8000); // the silent handshake takes about 5.7 s here
    Run(p->sbProgrStatus);
    EXPECT_EQ(boxes.Texts(), std::vector<QString>{"No Answer!"});
}

// A real firmware file: built with sdcc, loaded with "Open file", programmed,
// verified and blank-checked.
TEST_F(PhilipsPanel, ProgramsARealFirmwareFile) {
    const QString sdcc = QStandardPaths::findExecutable("sdcc");
    const QString srec = QStandardPaths::findExecutable("srec_cat");
    if (sdcc.isEmpty() || srec.isEmpty()) {
        // On a build server that sets CI a missing tool fails the test, so it cannot drop out
        // unnoticed; elsewhere it is only skipped.
        if (qgetenv("CI") == "true") FAIL() << "sdcc and srec_cat are needed";
        GTEST_SKIP() << "sdcc or srec_cat missing";
    }
    QTemporaryDir tmp;
    QProcess cc;
    cc.setWorkingDirectory(tmp.path());
    cc.start(sdcc, {"-mmcs51", KV_PHILIPS_FIRMWARE, "-o", tmp.path() + "/"});
    ASSERT_TRUE(cc.waitForFinished(60000));
    ASSERT_EQ(cc.exitCode(), 0) << cc.readAllStandardError().toStdString();
    const QString ihx = tmp.filePath("firmware.ihx"), hex = tmp.filePath("firmware.hex"),
                  bin = tmp.filePath("firmware.bin");
    ASSERT_TRUE(QFile::copy(ihx, hex));
    // The file's bytes as srec_cat converts them; holes filled both ways
    // tell which bytes the file leaves open.
    auto convert = [&](const char* fill, const QString& out) {
        // The file is placed over a filled copy of itself, so its own bytes win and only the holes
        // take the fill. Run twice, with FF and 00, a byte equal in both results is defined by the
        // file, and one that differs lies in a hole.
        QProcess conv;
        conv.start(srec,
                   {hex, "-intel", "-fill", fill, "-over", hex, "-intel", "-o", out, "-binary"});
        EXPECT_TRUE(conv.waitForFinished(60000));
        EXPECT_EQ(conv.exitCode(), 0) << conv.readAllStandardError().toStdString();
        QFile f(out);
        EXPECT_TRUE(f.open(QIODevice::ReadOnly));
        return f.readAll();
    };
    const QByteArray code = convert("0xFF", bin), other = convert("0x00", bin + "0");
    ASSERT_EQ(code.size(), other.size());
    ASSERT_GT(code.size(), 0x2010); // the table lies in block 1

    // Answers the file dialog with the built file. The handler refers to local variables, so the
    // previous one is put back right after the trigger, before an ASSERT can leave the test.
    const FileDialogHandler prev = SetFileDialogHandler(
        [&](const TFileDialogRequest&) { return std::optional<QString>(hex); });
    w->OpenFile->trigger();
    SetFileDialogHandler(prev);
    ASSERT_TRUE(boxes.boxes.empty()) << boxes.boxes[0].Text.toStdString();
    const QByteArray loaded = Image(0, int(code.size()));
    int defined = 0;
    for (int i = 0; i < code.size(); ++i)
        if (code[i] == other[i]) {
            ++defined;
            // Only defined bytes are compared, as the converter says nothing about what the image
            // holds in the gaps.
            ASSERT_EQ(uint8_t(loaded[i]), uint8_t(code[i])) << i;
        }
    // Guards the loop above: with hardly any defined bytes it would pass without having compared
    // much.
    ASSERT_GT(defined, 100);

    SelectChip(3);
    // The last address is included, hence size - 1. The temporary byte array lives until the call
    // has returned, so its pointer stays valid long enough.
    SetRange("0", "0", QByteArray::number(qlonglong(code.size() - 1), 16).constData());
    sim->SetFlash(0, Random(65536, 4)); // an old program
    Run(p->sbProgr, 60000);
    EXPECT_TRUE(boxes.boxes.empty()) << boxes.boxes[0].Text.toStdString();
    EXPECT_EQ(RecordsOfType("0200000301"),
              (std::vector<QByteArray>{Rec("020000030100"), Rec("020000030120")}));
    for (const QByteArray& r : RecordsOfType("0"))
        EXPECT_LE(r.mid(1, 2).toInt(nullptr, 16), 8);
    const QByteArray flash = sim->Flash();
    for (int i = 0; i < code.size(); ++i)
        if (code[i] == other[i]) {
            ASSERT_EQ(uint8_t(flash[i]), uint8_t(code[i])) << i;
        }
    EXPECT_EQ(flash.left(int(code.size())), loaded); // the holes as the image has them
    // From the end of the program to 0x3FFF, the end of block 1, the flash must read FF: the old
    // random program was erased there and nothing was written over it.
    EXPECT_EQ(flash.mid(int(code.size()), 0x4000 - int(code.size())),
              QByteArray(0x4000 - int(code.size()), char(0xFF)));

    Run(p->sbVerify);
    EXPECT_TRUE(boxes.boxes.empty()) << boxes.boxes[0].Text.toStdString();

    // Over the whole chip the first byte that is not blank is the one at address 0, where the
    // program begins.
    SetRange("0", "0", "FFFF");
    Run(p->sbBlankCheck);
    EXPECT_EQ(boxes.Texts(), std::vector<QString>{"Chip not blank: \r\nAddres:0000 ->  " +
                                                  IntToHex(uint8_t(code[0]), 2)});
}

// On a line that takes its time (115200 baud emulated), programming waits
// for the answers before reading them; nothing is lost on the way.
// At 9600 baud on a line that is in fact far faster, a few records echoed
// slowly look like the port's speed: the records that follow are still
// sent as soon as their answers come, not each after a wait for its wire
// time.
TEST_F(PhilipsPanel, AFewSlowRecordsDoNotPaceTheRestOfTheRecords) {
    w->CommPort.SetBaudRate(br9600);
    const QByteArray image = Random(0x800, 7);
    std::memcpy(w->HexGrid_Code->Data(), image.constData(), size_t(image.size()));
    SelectChip(3);
    SetRange("0", "0", "7FF");
    // 18 characters 2 ms apart: more than a record's wire time (about 30
    // characters, 31 ms), well inside its limits.
    sim->SetSlowDataEchoes(3, 2);
    Run(p->sbProgr);
    EXPECT_TRUE(boxes.boxes.empty()) << boxes.boxes[0].Text.toStdString();
    EXPECT_EQ(sim->Flash().left(0x800), image);
    const std::vector<int64_t> t = sim->DataRecordTimes();
    // 0x800 bytes at eight per record make 0x100 records. It stops the test on failure, as a
    // shorter list would leave too few gaps to judge.
    ASSERT_EQ(t.size(), 0x100u);
    // A wait for the wire time puts at least 31 ms between records.
    int64_t least = std::numeric_limits<int64_t>::max();
    // Records 0 to 2 have slow echoes, so the gap before record 3 is still stretched; the one
    // between 3 and 4 is the first to be judged.
    for (size_t i = 4; i < t.size(); ++i)
        least = std::min(least, t[i] - t[i - 1]);
    // The smallest gap is enough: a loaded machine may delay some records, but if each waited for
    // its wire time none could come within 20 ms of the one before.
    EXPECT_LT(least, 20000) << "every record waited for its wire time";
}

TEST_F(PhilipsPanel, ProgramAndReadOnAPacedLine) {
    // Only the simulated line is slowed here; the port keeps the 2400 baud set in Begin, so its
    // own limits stay generous.
    sim->SetLine(115200);
    const QByteArray image = Random(0x400, 5);
    std::memcpy(w->HexGrid_Code->Data(), image.constData(), size_t(image.size()));
    SelectChip(3);
    SetRange("0", "0", "3FF");
    Run(p->sbProgr);
    EXPECT_TRUE(boxes.boxes.empty()) << boxes.boxes[0].Text.toStdString();
    EXPECT_EQ(sim->Flash().left(0x400), image);
    // Clears the image, so the read must bring the programmed bytes back from the chip.
    std::memset(w->HexGrid_Code->Data(), 0, 0x400);
    Run(p->sbRead);
    EXPECT_TRUE(boxes.boxes.empty()) << boxes.boxes[0].Text.toStdString();
    EXPECT_EQ(Image(0, 0x400), image);

    // At 2400 baud the limits in whole-millisecond data-bit times are
    // shorter than the characters take: a record's echo (the port sends it
    // after the write has returned) and the answers still get their time,
    // and a display read of 100 characters, cut at 101 such times, does not
    // end the display.
    sim->SetLine(2400);
    w->CommPort.SetBaudRate(br2400);
    Run(p->sbMiscRead);
    EXPECT_TRUE(boxes.boxes.empty()) << boxes.boxes[0].Text.toStdString();
    EXPECT_EQ(p->edDevId2->text(), "80");
    const QByteArray other = Random(0x10, 6);
    std::memcpy(w->HexGrid_Code->Data(), other.constData(), 0x10);
    // Comes after the miscellaneous read, because that read puts the whole range of the recognised
    // chip back into the fields.
    SetRange("0", "0", "F");
    Run(p->sbProgr);
    EXPECT_TRUE(boxes.boxes.empty()) << boxes.boxes[0].Text.toStdString();
    std::memset(w->HexGrid_Code->Data(), 0, 0x400);
    SetRange("0", "0", "3F");
    Run(p->sbRead);
    EXPECT_TRUE(boxes.boxes.empty()) << boxes.boxes[0].Text.toStdString();
    // Programming 16 bytes erased all of block 0, including the 0x400 bytes written earlier, so
    // the rest of the 64 bytes reads FF.
    EXPECT_EQ(Image(0, 0x40), other.left(0x10) + QByteArray(0x30, char(0xFF))); // block 0 erased
}

// Loaders that answer late, on the plain line: the handshake's "U"s, the
// erase and the display's line ends. Each operation must end as on time.
struct TLateCase {
    const char* name;
    // Called once the panel is ready and before the operation starts, so it sets only the delay
    // under test.
    std::function<void(TPhilips89Sim&)> set;
    // Anything other than "misc" and "program" is run as a read.
    const char* op; // "misc", "program", "read"
};

// Adds the parameter to the same fixture, so each late case gets its own simulator, window and
// port.
class PhilipsLateLoader : public PhilipsPanel, public ::testing::WithParamInterface<TLateCase> {};

TEST_P(PhilipsLateLoader, OperationsEndAsOnTime) {
    const TLateCase& c = GetParam();
    SelectChip(3);
    const QByteArray image = Random(0x40, 11);
    std::memcpy(w->HexGrid_Code->Data(), image.constData(), size_t(image.size()));
    // The flash already holds the image, so a read has known bytes to fetch. The program branch
    // overwrites it with zeros first, or a run that wrote nothing would pass.
    sim->SetFlash(0, image);
    SetRange("0", "0", "3F");
    c.set(*sim);
    const std::string op = c.op;
    if (op == "misc") {
        Run(p->sbMiscRead);
        EXPECT_EQ(p->edDevId2->text(), "80");
        // Six queries and no more: a late "U" mixed into an echo must not lead to a missing,
        // repeated or damaged record.
        EXPECT_EQ(Records().size(), 6u);
    } else if (op == "program") {
        sim->SetFlash(0, QByteArray(0x40, '\0'));
        Run(p->sbProgr, 30000);
        EXPECT_EQ(sim->Flash().left(0x40), image);
    } else {
        std::memset(w->HexGrid_Code->Data(), 0, 0x40);
        Run(p->sbRead);
        EXPECT_EQ(Image(0, 0x40), image);
    }
    EXPECT_TRUE(boxes.boxes.empty()) << boxes.boxes[0].Text.toStdString();
}

// Each operation meets a late handshake once, with a different delay, and the read also meets two
// kinds of late line end. The name goes into the test's name, so it must be unique and hold only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Philips, PhilipsLateLoader,
    ::testing::Values(
        // The "U"s that went out before the answered one are answered too,
        // after it: they must not meet the first command's echo.
        TLateCase{"U150_Misc", [](TPhilips89Sim& s) { s.SetHandshakeDelayMs(150); }, "misc"},
        TLateCase{"U400_Program", [](TPhilips89Sim& s) { s.SetHandshakeDelayMs(400); }, "program"},
        TLateCase{"U250_Read", [](TPhilips89Sim& s) { s.SetHandshakeDelayMs(250); }, "read"},
        TLateCase{"ListingEnd400_Read", [](TPhilips89Sim& s) { s.SetDisplayEndDelayMs(400); },
                  "read"},
        TLateCase{"LfAfterEcho400_Read", [](TPhilips89Sim& s) { s.SetDisplayLfDelayMs(400); },
                  "read"}),
    [](const ::testing::TestParamInfo<TLateCase>& i) { return std::string(i.param.name); });

// An erase that the loader answers after 6.5 s: the panel waits for it, the
// notice up, and the programming goes on.
TEST_F(PhilipsPanel, AnEraseAnsweredLateIsWaitedFor) {
    SelectChip(3);
    const QByteArray image = Random(0x20, 12);
    std::memcpy(w->HexGrid_Code->Data(), image.constData(), size_t(image.size()));
    sim->SetFlash(0, QByteArray(0x20, '\0'));
    SetRange("0", "0", "1F");
    sim->SetEraseDelayMs(6500);
    p->sbProgr->click();
    // Time is counted from the arrival of the erase record, so the handshake and the frequency
    // before it do not use up the delay.
    ASSERT_TRUE(WaitFor([this] { return RecordsOfType("0200000301").size() == 1; }, 10000));
    // Keeps the event loop running, so the panel could react if it gave up. Six seconds end about
    // half a second before the answer is due, so worker and notice must both still be there.
    QTest::qWait(6000);
    EXPECT_NE(p->Worker, nullptr);
    const auto notices = p->findChildren<TfrmMessage*>();
    ASSERT_EQ(notices.size(), 1);
    EXPECT_TRUE(notices[0]->isVisible());
    ASSERT_TRUE(WaitFor([this] { return p->Worker == nullptr; }, 10000));
    ExpectIdle();
    EXPECT_TRUE(boxes.boxes.empty()) << boxes.boxes[0].Text.toStdString();
    EXPECT_EQ(sim->Flash().left(0x20), image);
}
