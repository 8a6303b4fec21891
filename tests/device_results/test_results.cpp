// What each chip panel says in the status line when an operation ended
// well, and that a failed or stopped one says nothing: the real window and
// panels, the real serial layer and the chip models on pseudo-terminals.
#include "device/Comm.h"
#include "device/SendThread.h"
#include "device/at90s2313/ui/DeviceAT90S2313.h"
#include "device/dallas/ui/DeviceDallas.h"
#include "device/philips/ui/DevicePhilips89.h"
#include "image/ui/ComboDigEdit.h"
#include "image/ui/HexGrid.h"
#include "sim/AT90S2313Sim.h"
#include "sim/DallasSim.h"
#include "sim/Philips89Sim.h"
#include "tests/device_results/FamilyPanel.h"
#include "tests/support/MainWindowTest.h"
#include "tests/support/Wait.h"

#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QRegularExpression>
#include <QToolButton>

namespace {

// Each table row becomes one test on the real window. SetUp starts the chip model of the row's
// family, points the window's serial port at it and opens the family's panel. The test then
// prepares the row's fault, clicks the button for its operation, waits for the panel's worker to
// go, and matches the status line against the row's pattern. The model has to outlive the window,
// so TearDown takes the window down first.
enum TOp { opRead, opProgram, opVerify, opBlank, opErase, opLock, opUnlock };
enum TFault { faNone, faSilent, faDifference, faNotBlank, faStop };

// kCases fills these by position, so the field order matters. The operation must be one the
// family's panel has, because Button() casts the panel by operation alone.
struct TResultCase {
    const char* name;
    TFam fam;
    TOp op;
    TFault fault;
    const char* text; // a pattern; "" = the status line stays empty
};

// googletest finds this by argument-dependent lookup and prints the row's name in a failure, not a
// dump of its bytes.
void PrintTo(const TResultCase& c, std::ostream* os) {
    *os << c.name;
}

class OperationResult : public MainWindowTest, public ::testing::WithParamInterface<TResultCase> {
protected:
    void SetUp() override {
        const TResultCase& c = GetParam();
        switch (c.fam) {
        case fPhilips:
            sim = std::make_unique<TPhilips89Sim>("89C51RD+");
            break;
        case fDallas: {
            // Held by its concrete type until the timings are set, since sim only knows the base
            // class.
            auto d = std::make_unique<TDallasSim>();
            d->SetRecordBusyUs(0);
            d->SetEraseMs(50);
            sim = std::move(d);
            break;
        }
        case fAT90S2313:
            sim = std::make_unique<TAT90S2313Sim>();
            break;
        }
        sim->Start();
        MainWindowTest::SetUp();
        w->CommPort.SetDeviceName(sim->SlavePath());
        // The observer below keeps this raw pointer, so it is valid only while sim lives.
        TSimulator* s = sim.get();
        if (c.fam == fPhilips) {
            w->CommPort.SetBaudRate(br2400);
            w->CommPort.SetModemLineObserver(
                [s](bool dtr, bool rts) { s->SetModemLines(dtr, rts); });
        }
        p = OpenFamilyPanel(*w, c.fam);
        // A fatal failure in SetUp makes googletest skip the test body, so the tests can use p
        // without a null check.
        ASSERT_NE(p, nullptr);
        boxes.Clear();
    }
    void TearDown() override {
        MainWindowTest::TearDown();
        // Counted once the window is down and before the model goes: no send thread may be left by
        // then.
        EXPECT_EQ(TSendThread::Running(), 0);
        sim.reset();
    }
    // The casts are unchecked: opErase belongs only in AT90S2313 rows, opLock and opUnlock only in
    // Dallas rows.
    QToolButton* Button(TOp op) const {
        switch (op) {
        case opRead:
            return p->sbRead;
        case opProgram:
            return p->sbProgr;
        case opVerify:
            return p->sbVerify;
        case opBlank:
            return p->sbBlankCheck;
        case opErase:
            return static_cast<TfrmAT90S2313*>(p)->sbErase;
        case opLock:
            return static_cast<TfrmDeviceDallas*>(p)->sbLock;
        case opUnlock:
            return static_cast<TfrmDeviceDallas*>(p)->sbUnLock;
        }
        return nullptr;
    }
    // A stop is requested straight after the click, before any waiting. The ASSERT leaves only
    // this function, so after a timeout the caller still carries on.
    void Run(QToolButton* b, bool stop = false) {
        b->click();
        if (stop) p->StopProcess();
        ASSERT_TRUE(WaitFor([this] { return p->Worker == nullptr; }, 20000)) << "operation hangs";
    }
    // Chip bytes 10h.. that differ from the image (all FFh) and are not blank.
    void Dirty() {
        const QByteArray bytes(4, char(0x12));
        switch (GetParam().fam) {
        case fPhilips:
            static_cast<TPhilips89Sim*>(sim.get())->SetFlash(0x10, bytes);
            break;
        case fDallas:
            static_cast<TDallasSim*>(sim.get())->SetMemory(0x10, bytes);
            break;
        case fAT90S2313:
            // The address counts words here: word 10h is bytes 20h and 21h, inside the panel's
            // range of words 0 to 7Fh.
            static_cast<TAT90S2313Sim*>(sim.get())->SetCodeWord(0x10, 0x1212);
            break;
        }
    }

    std::unique_ptr<TSimulator> sim;
    // Not owned here; it is the window's DevicePanel as SetUp left it.
    TfrmDevice* p = nullptr;
};

TEST_P(OperationResult, IsSaidOnlyWhenItEndedWell) {
    const TResultCase& c = GetParam();
    QLabel* result = w->StatusResult;
    ASSERT_NE(result, nullptr);
    EXPECT_EQ(result->text(), QString());
    // The text of an operation before stays until the next one starts.
    if (c.fault != faNone) {
        // A good read first puts text in the line. Without it, the empty line expected at the end
        // would prove nothing, as the line starts empty. It has to run before the fault is set, or
        // the read itself could fail.
        Run(p->sbRead);
        ASSERT_TRUE(result->text().startsWith("Read 256 bytes 0000"))
            << result->text().toStdString();
        // Leaves only the boxes of the operation under test for the check further down.
        boxes.Clear();
    }
    switch (c.fault) {
    case faNone:
        break;
    case faSilent:
        sim->SetSilent(true);
        break;
    case faDifference:
    case faNotBlank:
        Dirty();
        break;
    case faStop:
        break;
    }
    Run(Button(c.op), c.fault == faStop);
    const QString shown = result->text();
    // An empty pattern ends the test here. A stopped operation is not required to show a box,
    // unlike the other faults.
    if (*c.text == 0) {
        EXPECT_EQ(shown, QString());
        if (c.fault != faStop) {
            EXPECT_FALSE(boxes.boxes.empty()); // it did fail, and said so
        }
        return;
    }
    // Anchored at both ends, so extra text around the message fails too. The patterns hold a
    // non-ASCII dash, hence fromUtf8.
    const QRegularExpression want(QStringLiteral("^") + QString::fromUtf8(c.text) +
                                  QStringLiteral("$"));
    EXPECT_TRUE(want.match(shown).hasMatch())
        << "shown: " << shown.toStdString() << "\nwanted: " << c.text;
}

// Joined to the literal before it, so "Read 256 bytes 0000–00FF" T also accepts a time such as "
// in 3.4 s".
#define T " in \\d+\\.\\d s"
// All rows cover 256 bytes, but the AT90S2313 ones end at 007F because 256 bytes are 128 words.
const TResultCase kCases[] = {
    {"PhilipsRead", fPhilips, opRead, faNone, "Read 256 bytes 0000–00FF" T},
    {"PhilipsProgram", fPhilips, opProgram, faNone, "Programmed 256 bytes 0000–00FF" T},
    {"PhilipsVerify", fPhilips, opVerify, faNone, "Verified 256 bytes: no difference"},
    {"PhilipsBlank", fPhilips, opBlank, faNone, "Blank check: 256 bytes blank"},
    {"PhilipsVerifyDiffers", fPhilips, opVerify, faDifference, ""},
    {"PhilipsBlankNotBlank", fPhilips, opBlank, faNotBlank, ""},
    {"PhilipsSilent", fPhilips, opRead, faSilent, ""},
    {"PhilipsStopped", fPhilips, opProgram, faStop, ""},
    {"DallasRead", fDallas, opRead, faNone, "Read 256 bytes 0000–00FF" T},
    {"DallasProgram", fDallas, opProgram, faNone, "Programmed 256 bytes 0000–00FF" T},
    {"DallasVerify", fDallas, opVerify, faNone, "Verified 256 bytes: no difference"},
    {"DallasLock", fDallas, opLock, faNone, "Security lock set"},
    {"DallasUnlock", fDallas, opUnlock, faNone, "Security lock cleared, chip erased"},
    {"DallasVerifyDiffers", fDallas, opVerify, faDifference, ""},
    {"DallasSilent", fDallas, opRead, faSilent, ""},
    {"DallasLockSilent", fDallas, opLock, faSilent, ""},
    {"DallasStopped", fDallas, opProgram, faStop, ""},
    {"AT90S2313Read", fAT90S2313, opRead, faNone, "Read 256 bytes 0000–007F" T},
    {"AT90S2313Program", fAT90S2313, opProgram, faNone,
     "Programmed 256 bytes 0000–007F" T "; EEPROM programmed; Fuses written; Lock bits written"},
    {"AT90S2313Verify", fAT90S2313, opVerify, faNone, "Verified 256 bytes: no difference"},
    {"AT90S2313Blank", fAT90S2313, opBlank, faNone, "Blank check: 256 bytes blank"},
    {"AT90S2313Erase", fAT90S2313, opErase, faNone, "Chip erased"},
    {"AT90S2313VerifyDiffers", fAT90S2313, opVerify, faDifference, ""},
    {"AT90S2313BlankNotBlank", fAT90S2313, opBlank, faNotBlank, ""},
    {"AT90S2313Silent", fAT90S2313, opErase, faSilent, ""},
    {"AT90S2313Stopped", fAT90S2313, opRead, faStop, ""},
};
#undef T

INSTANTIATE_TEST_SUITE_P(Table, OperationResult, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<TResultCase>& i) {
                             // Becomes the last part of the test's name, so row names must be
                             // unique and hold only letters, digits or underscores.
                             return std::string(i.param.name);
                         });

} // namespace
