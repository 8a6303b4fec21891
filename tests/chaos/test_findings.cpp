// What the chaos runs found, each with the smallest input that shows it: a
// peer that goes quiet while the port waits without a time limit.
#include "tests/chaos/ChaosRig.h"

#include <QElapsedTimer>
#include <gtest/gtest.h>

using namespace chaos;

namespace {

void ExpectIdle(TRig& rig) {
    EXPECT_EQ(rig.p->Worker, nullptr);
    EXPECT_EQ(rig.p->ProgressBar->value(), 0);
    for (QToolButton* b : rig.Buttons())
        EXPECT_TRUE(b->isEnabled()) << b->objectName().toStdString();
    EXPECT_TRUE(rig.p->findChildren<TfrmMessage*>().isEmpty()); // the erase notice
}

bool AnyStartsWith(const std::vector<QString>& texts, const char* prefix) {
    for (const QString& t : texts)
        if (t.startsWith(QLatin1String(prefix))) return true;
    return false;
}

// A loader that echoes an erase record and never answers it (chaos: silence
// from the erase on): Program waits for the chip with the notice up, as long
// as the user lets it, and the user's Stop ends the wait at once, silently.
TEST(ChaosFindings, PhilipsLoaderSilentDuringTheEraseWaitsUntilStop) {
    TPhilipsRig rig;
    rig.Open(1);
    ASSERT_NE(rig.p, nullptr);
    rig.Sim().SetHoldErase(true);
    rig.p->edBufFrom->SetValue(TPhilipsRig::Buf);
    rig.p->edChipFrom->SetValue(TPhilipsRig::From);
    rig.p->edChipTo->SetValue(TPhilipsRig::To);
    TSeededAnswers answers(1);
    rig.p->sbProgr->click();
    ASSERT_TRUE(WaitFor([&] { return rig.Sim().ErasesHeld() == 1; }, 10000));
    QTest::qWait(1500);
    EXPECT_NE(rig.p->Worker, nullptr);
    const auto notices = rig.p->findChildren<TfrmMessage*>();
    ASSERT_EQ(notices.size(), 1);
    EXPECT_TRUE(notices[0]->isVisible());
    QElapsedTimer t;
    t.start();
    rig.p->StopProcess();
    ASSERT_TRUE(WaitFor([&] { return rig.p->Worker == nullptr; }, 2000));
    EXPECT_LT(t.elapsed(), 1000);
    EXPECT_TRUE(answers.texts.empty()) << answers.texts.front().toStdString();
    ExpectIdle(rig);
}

// A loader that sends XOFF and never XON again (chaos: silence right after
// an XOFF of L) held the port's write for ever.
TEST(ChaosFindings, DallasLoaderHoldingTheLineEndsProgram) {
    TDallasRig rig;
    rig.Open(1);
    ASSERT_NE(rig.p, nullptr);
    rig.Sim().SetRecordBusyUs(600'000'000); // XON after ten minutes
    rig.p->edBufFrom->SetValue(0);
    rig.p->edChipFrom->SetValue(0);
    rig.p->edChipTo->SetValue(0x7FFF); // more than the pseudo-terminal holds
    TSeededAnswers answers(1);
    QElapsedTimer t;
    t.start();
    rig.p->sbProgr->click();
    ASSERT_TRUE(WaitFor([&] { return rig.Sim().PortHeld(); }, 5000));
    ASSERT_TRUE(WaitFor([&] { return rig.p->Worker == nullptr; },
                        int(TDallasLoader::LoadWriteLimitMs(uint32_t(
                            CharTime(rig.w->CommPort.Databits(), rig.w->CommPort.BaudRate())))) +
                            5000));
    EXPECT_TRUE(AnyStartsWith(answers.texts, "Error code: ")) << answers.texts.size();
    EXPECT_LT(rig.Sim().RecordsLoaded(), 2048);
    ExpectIdle(rig);
}

} // namespace
