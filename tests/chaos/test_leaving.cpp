// Leaving in the middle: "Device close", another device selection and
// closing the main window while each family's longest operation runs
// (Program of the whole chip, the model on an emulated line). The program
// must not hang, the worker must stop at once, the port must be closed, and
// nothing may run after the window is gone (the sanitizer build checks that).
#include "tests/chaos/ChaosRig.h"
#include "tests/support/Responder.h"

#include <QElapsedTimer>
#include <gtest/gtest.h>

using namespace chaos;

namespace {

// Closing the port wakes any transfer, so the worker only finishes the wait
// it is in outside the port: a pause or settle sleep of at most 50 ms, or a
// call to the window's thread. One second covers a loaded machine.
constexpr int StopLimitMs = 1000;

enum TLeave { lDeviceClose, lOtherDevice, lCloseWindow };

struct TCase {
    TFamily family;
    TLeave leave;
};

const char* LeaveName(TLeave l) {
    static const char* const n[] = {"DeviceClose", "OtherDevice", "CloseWindow"};
    return n[l];
}

class Leaving : public ::testing::TestWithParam<TCase> {};

TEST_P(Leaving, InTheMiddleOfProgram) {
    const TCase c = GetParam();
    std::unique_ptr<TRig> rig = MakeRig(c.family);
    rig->Open(1);
    ASSERT_NE(rig->p, nullptr);
    TfrmMain* w = rig->w.get();
    TSimulator* sim = rig->sim.get();
    TSeededAnswers answers(1);
    // The whole chip, the model's line at the port's speed.
    switch (c.family) {
    case fPhilips:
        static_cast<TPhilips89Sim*>(sim)->SetLine(2400);
        rig->p->edBufFrom->SetValue(0);
        rig->p->edChipFrom->SetValue(0);
        rig->p->edChipTo->SetValue(0xFFFF);
        break;
    case fDallas:
        sim->SetWire(9600);
        rig->p->edBufFrom->SetValue(0);
        rig->p->edChipFrom->SetValue(0);
        rig->p->edChipTo->SetValue(0x7FFF);
        break;
    case fAT90S2313: {
        static_cast<TAT90S2313Sim*>(sim)->SetUartWire(57600);
        auto* q = static_cast<TfrmAT90S2313*>(rig->p);
        q->cbCode->setChecked(true);
        q->cbEEPROM->setChecked(true);
        rig->p->edBufFrom->SetValue(0);
        rig->p->edChipFrom->SetValue(0);
        rig->p->edChipTo->SetValue(0x3FF);
        break;
    }
    }
    rig->p->sbProgr->click();
    // In the middle: past the handshake (and the erase), records going out.
    const qsizetype middle = c.family == fPhilips ? 300 : 1500; // 2400 baud there
    ASSERT_TRUE(WaitFor([&] { return sim->Received().size() > middle; }, 15000))
        << sim->TranscriptText().right(1500).toStdString();
    ASSERT_NE(rig->p->Worker, nullptr)
        << (answers.texts.empty() ? std::string("no box") : answers.texts.front().toStdString());
    EXPECT_TRUE(answers.texts.empty()) << answers.texts.front().toStdString();

    // Leaving asks: the running operation first when the window closes, then
    // the images with unsaved changes that would be lost or cut (the pattern
    // above went in after the panel grew them). Stop and discard.
    ScriptedResponder leaving;
    std::vector<QString> asked;
    const QString unsaved = QStringLiteral("Save changes to New?");
    if (c.leave == lCloseWindow) {
        asked = {QStringLiteral("The device operation \"Program\" is still running. Stop it and exit?"),
                 unsaved};
        if (c.family == fAT90S2313) asked.push_back(QStringLiteral("Save changes to EEPROM memory?"));
    } else if (c.leave == lOtherDevice && c.family == fPhilips) {
        asked = {unsaved}; // the Dallas panel cuts the image to 32 KiB
    }
    QElapsedTimer t;
    t.start();
    switch (c.leave) {
    case lDeviceClose:
        w->DeviceClose->trigger();
        EXPECT_EQ(w->DevicePanel, nullptr);
        EXPECT_FALSE(w->CommPort.Enabled());
        break;
    case lOtherDevice:
        (c.family == fPhilips ? w->OpenDallas : w->OpenPhilips)->trigger();
        ASSERT_NE(w->DevicePanel, nullptr);
        EXPECT_NE(w->DevicePanel, rig->p);
        EXPECT_TRUE(w->CommPort.Enabled()); // the new panel's
        break;
    case lCloseWindow:
        w->close();
        rig->w.reset(); // the window is gone now
        w = nullptr;
        break;
    }
    rig->p = nullptr; // released once its worker has ended
    const qint64 left = t.elapsed();
    EXPECT_EQ(leaving.Texts(), asked);
    EXPECT_LT(left, 3000 + StopLimitMs) << "leaving took " << left << " ms";
    EXPECT_TRUE(WaitFor([] { return TSendThread::Running() == 0; }, StopLimitMs))
        << "the worker still runs " << t.elapsed() << " ms after leaving";

    // Nothing more goes out once the worker is gone. A pseudo-terminal still
    // delivers what was queued before the close, so that tail may arrive
    // first; for the Dallas model, which takes the port's bytes at the line's
    // pace, that is some 20 KiB, too long to wait for here.
    qsizetype received = -1;
    if (c.family != fDallas) {
        EXPECT_TRUE(WaitFor(
            [&] {
                const qsizetype now = sim->Received().size();
                if (now == received) return true;
                received = now;
                QTest::qWait(100);
                return false;
            },
            5000));
        QTest::qWait(300);
        EXPECT_EQ(sim->Received().size(), received);
    }
    EXPECT_TRUE(answers.texts.empty()) << answers.texts.front().toStdString();

    // The port was closed: a port of its own may open the device again,
    // which the exclusive open refuses while the program holds it.
    if (w) {
        if (w->DevicePanel) w->DeviceClose->trigger();
        ASSERT_FALSE(w->CommPort.Enabled());
    }
    TComm again;
    again.SetDeviceName(sim->SlavePath());
    EXPECT_NO_THROW(again.Open());
    again.Close();
    rig->Close();
}

const TCase Cases[] = {
    {fPhilips, lDeviceClose},   {fPhilips, lOtherDevice},   {fPhilips, lCloseWindow},
    {fDallas, lDeviceClose},    {fDallas, lOtherDevice},    {fDallas, lCloseWindow},
    {fAT90S2313, lDeviceClose}, {fAT90S2313, lOtherDevice}, {fAT90S2313, lCloseWindow},
};

INSTANTIATE_TEST_SUITE_P(Panels, Leaving, ::testing::ValuesIn(Cases),
                         [](const ::testing::TestParamInfo<TCase>& i) {
                             return std::string(FamilyName(i.param.family)) + "_" +
                                    LeaveName(i.param.leave);
                         });

} // namespace
