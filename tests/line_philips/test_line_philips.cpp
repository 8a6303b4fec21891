// The Philips panel on a user's line: the simulated loader behind a USB-serial
// adapter model (packets, latency timer, queue) at the line's own speed, every
// operation at each latency and speed. No flow control, as the panel sets.
#include "common/ui/Dialogs.h"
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
#include <QComboBox>
#include <QLineEdit>
#include <QProgressBar>
#include <QRadioButton>
#include <QTemporaryDir>
#include <QTest>
#include <QToolButton>
#include <cstring>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <random>
#include <tuple>

namespace {

// The order must match OpNames, which is indexed by these values when the case names are built.
enum TOp { opRead, opProgram, opVerify, opBlankCheck, opMiscRead, opStatus, opSecurity, opReset };
const char* const OpNames[] = {"Read",     "Program", "Verify",   "BlankCheck",
                               "MiscRead", "Status",  "Security", "ResetLoader"};

// The same speed in two forms: Rate sets the program's port, Baud sets the simulator's wire. If
// they disagreed, the two ends would run at different speeds.
struct TSpeed {
    TBaudrate Rate;
    int Baud;
};
const TSpeed Speeds[] = {{br9600, 9600}, {br57600, 57600}, {br115200, 115200}};

// 256 bytes over the boundary of blocks 0 and 1: two erases.
constexpr int From = 0x1F80, To = 0x207F, Count = To - From + 1;

// The output of std::mt19937 is fixed by the C++ standard, so a seed gives the same bytes on every
// platform.
QByteArray Random(int n, unsigned seed) {
    std::mt19937 rng(seed);
    QByteArray b(n, '\0');
    for (char& c : b)
        c = char(rng() & 0xFF);
    return b;
}

// Drives the real main window against a simulated chip. SetUp starts the simulator, opens the
// panel on its port and fills in the range; a test then prepares flash and buffer, calls Run and
// compares the message texts and the data on both sides. The second parameter is an index into
// Speeds, not a baud rate.
class PhilipsLine : public ::testing::TestWithParam<std::tuple<int, int, TOp>> {
protected:
    void SetUp() override {
        const auto [latency, speed, op] = GetParam();
        sim = std::make_unique<TPhilips89Sim>("89C51RD+");
        sim->SetWire(Speeds[speed].Baud);
        TAdapterModel a;
        a.LatencyMs = latency;
        sim->SetAdapter(a);
        sim->Start();
        w = std::make_unique<TfrmMain>(dir.filePath("kelvora.INI"));
        w->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(w.get()));
        w->CommPort.SetDeviceName(sim->SlavePath());
        w->CommPort.SetBaudRate(Speeds[speed].Rate);
        // The observer keeps a plain pointer to the simulator and passes DTR and RTS on to it, as
        // a pseudo-terminal has no modem lines. The window must therefore go before the simulator,
        // as TearDown does.
        TSimulator* s = sim.get();
        w->CommPort.SetModemLineObserver([s](bool dtr, bool rts) { s->SetModemLines(dtr, rts); });
        w->OpenPhilips->trigger();
        p = qobject_cast<TfrmDevicePhilips89*>(w->DevicePanel);
        ASSERT_NE(p, nullptr);
        // The handler is called directly after the index is set, and the range fields are filled
        // last, so the values below are the ones that stand when an operation starts.
        p->cbDevice->setCurrentIndex(3);
        p->cbDeviceChange();
        // Buffer and chip use the same start address, so a byte has the same offset in the image
        // and in the flash.
        p->edBufFrom->SetValue(From);
        p->edChipFrom->SetValue(From);
        p->edChipTo->SetValue(To);
        boxes.Clear();
    }
    // Googletest calls this even when an assertion in SetUp failed. The window closes first, then
    // no send thread may be left running, and only then does the simulator at the other end of the
    // port go.
    void TearDown() override {
        if (w) {
            w->close();
            w.reset();
        }
        EXPECT_EQ(TSendThread::Running(), 0);
        sim.reset();
    }
    // Clicks the button and waits until the panel has dropped its Worker, then checks that the
    // panel is idle again. A timeout returns from this helper only, so the calling test still goes
    // on to its own checks.
    void Run(QToolButton* b) {
        b->click();
        ASSERT_TRUE(WaitFor([this] { return p->Worker == nullptr; }, 60000))
            << sim->TranscriptText().right(2000).toStdString();
        EXPECT_EQ(p->ProgressBar->value(), 0);
        EXPECT_TRUE(p->sbRead->isEnabled());
        EXPECT_TRUE(p->findChildren<TfrmMessage*>().isEmpty());
    }
    // Points into the grid's own data, so a write through it changes what the next operation
    // programs or verifies.
    uint8_t* Image() { return w->HexGrid_Code->Data(); }
    QByteArray ImageRange() const {
        return QByteArray(reinterpret_cast<const char*>(w->HexGrid_Code->Data()) + From, Count);
    }
    std::vector<QString> Texts() const { return boxes.Texts(); }

    QTemporaryDir dir;
    ScriptedResponder boxes;
    // Declared before the window, so that the window is also destroyed first if TearDown did not
    // release it.
    std::unique_ptr<TPhilips89Sim> sim;
    std::unique_ptr<TfrmMain> w;
    TfrmDevicePhilips89* p = nullptr;
};

} // namespace

TEST_P(PhilipsLine, EveryOperationAsOnAPlainLine) {
    const TOp op = std::get<2>(GetParam());
    // The seed depends on the operation, not on latency or speed, so one operation moves the same
    // bytes in each of its cases.
    const QByteArray data = Random(Count, unsigned(From + op));
    switch (op) {
    case opRead: {
        QByteArray flash = Random(65536, 1);
        flash.replace(From, Count, data);
        sim->SetFlash(0, flash);
        // A deep copy, taken before the read changes the grid.
        const QByteArray before(reinterpret_cast<const char*>(Image()), 65536);
        Run(p->sbRead);
        EXPECT_EQ(Texts(), std::vector<QString>{});
        EXPECT_EQ(ImageRange(), data);
        QByteArray rest(reinterpret_cast<const char*>(Image()), 65536);
        // The range was compared above; putting the old bytes back there lets one comparison cover
        // the rest of the 64 KB.
        rest.replace(From, Count, before.mid(From, Count));
        EXPECT_EQ(rest, before); // nothing outside the range
        break;
    }
    case opProgram: {
        // Random old contents make both effects visible: erased blocks turn to FF and the others
        // keep their bytes.
        const QByteArray old = Random(65536, 2);
        sim->SetFlash(0, old);
        std::memcpy(Image() + From, data.constData(), size_t(Count));
        Run(p->sbProgr);
        EXPECT_EQ(Texts(), std::vector<QString>{});
        const QByteArray flash = sim->Flash();
        EXPECT_EQ(flash.mid(From, Count), data);
        // Blocks 0 and 1 erased around the range, the others kept.
        EXPECT_EQ(flash.left(From), QByteArray(From, char(0xFF)));
        // From 0x2080 to 0x3FFF, the rest of block 1: 0x4000 - 0x207F - 1 = 0x1F80 bytes.
        EXPECT_EQ(flash.mid(To + 1, 0x4000 - To - 1), QByteArray(0x4000 - To - 1, char(0xFF)));
        EXPECT_EQ(flash.mid(0x4000), old.mid(0x4000));
        break;
    }
    case opVerify: {
        sim->SetFlash(From, data);
        std::memcpy(Image() + From, data.constData(), size_t(Count));
        Run(p->sbVerify);
        EXPECT_EQ(Texts(), std::vector<QString>{});
        // The last byte differs: the whole listing must have come.
        Image()[To] ^= 0x40;
        Run(p->sbVerify);
        // Only the buffer was changed, so the message must show the flipped byte for the buffer
        // and the original one for the chip, both at 207F.
        EXPECT_EQ(Texts(), std::vector<QString>{
                               "Verify error: \r\n AddrBuf:207F ->  " + IntToHex(Image()[To], 2) +
                               "\r\nAddrChip:207F ->  " + IntToHex(uint8_t(data[Count - 1]), 2)});
        break;
    }
    case opBlankCheck:
        Run(p->sbBlankCheck);
        EXPECT_EQ(Texts(), std::vector<QString>{});
        // One byte at the last address of the range, so a check that stops early would miss it.
        sim->SetFlash(To, "\x7E");
        Run(p->sbBlankCheck);
        EXPECT_EQ(Texts(), std::vector<QString>{"Chip not blank: \r\nAddres:207F ->  7E"});
        break;
    case opMiscRead:
        // Two bits are set in 0x06 and the panel must show level 2; in the opSecurity case the
        // button at index 3 must leave three bits, 0x0E.
        sim->SetSecurityBits(0x06);
        sim->SetStatusByte(0x5A);
        Run(p->sbMiscRead);
        EXPECT_EQ(Texts(), std::vector<QString>{});
        EXPECT_EQ(p->edManufId->text(), "15");
        EXPECT_EQ(p->edDevId1->text(), "C2");
        EXPECT_EQ(p->edDevId2->text(), "80");
        EXPECT_EQ(p->edStatusByte->text(), "5A");
        EXPECT_EQ(p->edBootVector->text(), "FC");
        EXPECT_EQ(p->SecurityLevel(), 2);
        break;
    case opStatus:
        // Both are cleared first, so the values found afterwards must have been written by this
        // operation. The test types in the status byte only; the boot vector and oscillator values
        // come from the panel.
        sim->SetStatusByte(0x00);
        sim->SetBootVector(0x00);
        p->edStatusByte->setText("A5");
        Run(p->sbProgrStatus);
        EXPECT_EQ(Texts(), std::vector<QString>{});
        EXPECT_EQ(sim->StatusByte(), 0xA5);
        EXPECT_EQ(sim->BootVector(), 0xFC);
        EXPECT_EQ(sim->Oscillator(), 0x0B);
        break;
    case opSecurity:
        p->rgSecurityLevelItems[3]->click();
        Run(p->sbSetSecurityLevel);
        EXPECT_EQ(Texts(), std::vector<QString>{});
        EXPECT_EQ(sim->SecurityBits(), 0x0E);
        break;
    case opReset:
        Run(p->sbReset);
        EXPECT_EQ(Texts(), std::vector<QString>{"Device enabled!"});
        EXPECT_TRUE(p->Connected);
        break;
    }
}

// 3 latencies x 3 speeds x 8 operations = 72 cases. Latency 16, speed index 1 and opRead give the
// name "L16ms_57600_Read".
INSTANTIATE_TEST_SUITE_P(
    Adapter, PhilipsLine,
    ::testing::Combine(::testing::Values(1, 16, 32), ::testing::Values(0, 1, 2),
                       ::testing::Values(opRead, opProgram, opVerify, opBlankCheck, opMiscRead,
                                         opStatus, opSecurity, opReset)),
    [](const ::testing::TestParamInfo<std::tuple<int, int, TOp>>& i) {
        std::string name = "L";
        name += std::to_string(std::get<0>(i.param));
        name += "ms_";
        name += std::to_string(Speeds[std::get<1>(i.param)].Baud);
        name += "_";
        name += OpNames[std::get<2>(i.param)];
        return name;
    });

// Loaders that answer late, behind the adapter: the "U"s later than the gap
// floor with the latency added, a listing whose last LF comes in a later
// packet, the LF after the display record's echoed CR sent late.
struct TLateLine {
    const char* name;
    int latencyMs;
    TBaudrate rate;
    int baud;
    // Sets the one delay that the case is about; called before the simulator starts.
    std::function<void(TPhilips89Sim&)> set;
    TOp op;
};

class PhilipsLateLine : public ::testing::TestWithParam<TLateLine> {};

// The same steps as the fixture above, with a delayed loader: the operation must end with no
// message and the right result, as if the answers had come on time.
TEST_P(PhilipsLateLine, OperationsEndAsOnTime) {
    const TLateLine& c = GetParam();
    TPhilips89Sim sim("89C51RD+");
    sim.SetWire(c.baud);
    TAdapterModel a;
    a.LatencyMs = c.latencyMs;
    sim.SetAdapter(a);
    c.set(sim);
    sim.Start();
    QTemporaryDir dir;
    ScriptedResponder boxes;
    // Created after the simulator that its observer refers to, so an early return from a failed
    // assertion also destroys the window first.
    auto w = std::make_unique<TfrmMain>(dir.filePath("kelvora.INI"));
    w->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(w.get()));
    w->CommPort.SetDeviceName(sim.SlavePath());
    w->CommPort.SetBaudRate(c.rate);
    w->CommPort.SetModemLineObserver([&sim](bool dtr, bool rts) { sim.SetModemLines(dtr, rts); });
    w->OpenPhilips->trigger();
    auto* p = qobject_cast<TfrmDevicePhilips89*>(w->DevicePanel);
    ASSERT_NE(p, nullptr);
    p->cbDevice->setCurrentIndex(3);
    p->cbDeviceChange();
    p->edBufFrom->SetValue(From);
    p->edChipFrom->SetValue(From);
    p->edChipTo->SetValue(To);
    const QByteArray data = Random(Count, 21);
    std::memcpy(w->HexGrid_Code->Data() + From, data.constData(), size_t(Count));
    // Any operation not named here falls through to Read.
    QToolButton* b = c.op == opProgram    ? p->sbProgr
                     : c.op == opMiscRead ? p->sbMiscRead
                     : c.op == opVerify   ? p->sbVerify
                                          : p->sbRead;
    // For Program the flash is left as it is, so the data found there later can only have come
    // from the operation.
    if (c.op != opProgram) sim.SetFlash(From, data);
    // The buffer already holds the expected data from the copy above; without clearing it, a read
    // that did nothing would pass.
    if (c.op == opRead) std::memset(w->HexGrid_Code->Data() + From, 0, size_t(Count));
    b->click();
    ASSERT_TRUE(WaitFor([p] { return p->Worker == nullptr; }, 60000));
    // For Verify this is the whole check: buffer and chip hold the same bytes, so any text means a
    // false mismatch or a timeout.
    EXPECT_EQ(boxes.Texts(), std::vector<QString>{});
    if (c.op == opMiscRead) {
        EXPECT_EQ(p->edDevId2->text(), "80");
    } else if (c.op == opProgram) {
        EXPECT_EQ(sim.Flash().mid(From, Count), data);
    } else if (c.op == opRead) {
        EXPECT_EQ(QByteArray(reinterpret_cast<const char*>(w->HexGrid_Code->Data()) + From, Count),
                  data);
    }
    w->close();
    w.reset();
}

// Each case pairs one kind of delay with one operation. The delays, 90 to 300 ms, are well above
// the adapter latency of the same case, 16 or 32 ms, so the wait can't be put down to the adapter
// alone.
INSTANTIATE_TEST_SUITE_P(
    Adapter, PhilipsLateLine,
    ::testing::Values(
        TLateLine{"U90_L32_9600_MiscRead", 32, br9600, 9600,
                  [](TPhilips89Sim& s) { s.SetHandshakeDelayMs(90); }, opMiscRead},
        TLateLine{"U150_L16_57600_Program", 16, br57600, 57600,
                  [](TPhilips89Sim& s) { s.SetHandshakeDelayMs(150); }, opProgram},
        TLateLine{"End300_L16_57600_Read", 16, br57600, 57600,
                  [](TPhilips89Sim& s) { s.SetDisplayEndDelayMs(300); }, opRead},
        TLateLine{"Lf300_L32_115200_Verify", 32, br115200, 115200,
                  [](TPhilips89Sim& s) { s.SetDisplayLfDelayMs(300); }, opVerify}),
    [](const ::testing::TestParamInfo<TLateLine>& i) { return std::string(i.param.name); });
