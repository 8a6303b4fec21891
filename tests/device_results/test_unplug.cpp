// An adapter pulled out mid-operation: one box that says so, the port
// counted as closed, and the next operation opening it again once a device
// is back at the same path, without closing the panel. The real window and
// panels, the real serial layer, chip models on pseudo-terminals reached
// through a symbolic link that is pointed at the next model.
#include "device/Comm.h"
#include "device/SendThread.h"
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
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QToolButton>

namespace {

struct TUnplugCase {
    const char* name;
    TFam fam;
    bool afterReceived; // HangUpAfterReceived, else HangUpAfterSent
    int n;
};

void PrintTo(const TUnplugCase& c, std::ostream* os) {
    *os << c.name;
}

std::unique_ptr<TSimulator> NewSim(TFam fam) {
    switch (fam) {
    case fPhilips:
        return std::make_unique<TPhilips89Sim>("89C51RD+");
    case fDallas: {
        auto d = std::make_unique<TDallasSim>();
        d->SetRecordBusyUs(0);
        return d;
    }
    case fAT90S2313:
        break;
    }
    return std::make_unique<TAT90S2313Sim>();
}

class Unplug : public MainWindowTest, public ::testing::WithParamInterface<TUnplugCase> {
protected:
    void SetUp() override {
        const TUnplugCase& c = GetParam();
        link = dir.filePath("adapter");
        sim = NewSim(c.fam);
        sim->Start();
        PointAt(*sim);
        MainWindowTest::SetUp();
        w->CommPort.SetDeviceName(link);
        if (c.fam == fPhilips) {
            w->CommPort.SetBaudRate(br2400);
            w->CommPort.SetModemLineObserver([this](bool dtr, bool rts) {
                if (TSimulator* s = current.load()) s->SetModemLines(dtr, rts);
            });
        }
        p = OpenFamilyPanel(*w, c.fam);
        ASSERT_NE(p, nullptr);
        boxes.Clear();
    }
    void TearDown() override {
        MainWindowTest::TearDown();
        EXPECT_EQ(TSendThread::Running(), 0);
        current = nullptr;
        sim.reset();
        old.reset();
    }
    void PointAt(TSimulator& s) {
        QFile::remove(link);
        ASSERT_TRUE(QFile::link(s.SlavePath(), link));
        current = &s;
    }
    void ExpectDisconnected();
    void Replug();
    void Run(QToolButton* b) {
        b->click();
        ASSERT_TRUE(WaitFor([this] { return p->Worker == nullptr; }, 20000)) << "operation hangs";
    }

    QString link;
    std::unique_ptr<TSimulator> sim, old;
    std::atomic<TSimulator*> current{nullptr};
    TfrmDevice* p = nullptr;
};

TEST_P(Unplug, SaysSoAndTheNextOperationOpensThePortAgain) {
    const TUnplugCase& c = GetParam();
    ASSERT_TRUE(w->CommPort.Enabled());
    ASSERT_TRUE(w->StatusPanel1->text().endsWith(". Port open"));
    if (c.n < 0) {
        // Pulled out between operations: the next one finds the device back.
        sim->HangUp();
        ASSERT_TRUE(WaitFor([this] { return w->CommPort.DeviceGone(); }, 2000));
    } else {
        if (c.afterReceived)
            sim->HangUpAfterReceived(c.n);
        else
            sim->HangUpAfterSent(c.n);
        ExpectDisconnected();
    }
    Replug();
}

void Unplug::ExpectDisconnected() {
    Run(p->sbRead);
    ASSERT_TRUE(sim->HungUp()) << (boxes.boxes.empty() ? std::string()
                                                       : boxes.Texts().front().toStdString());
    // One box, which names the device; not an error code.
    ASSERT_EQ(boxes.boxes.size(), 1u) << boxes.Texts().back().toStdString();
    EXPECT_EQ(boxes.boxes[0].Kind, mtError);
    EXPECT_TRUE(boxes.boxes[0].Text.startsWith("The serial device was disconnected: " + link))
        << boxes.boxes[0].Text.toStdString();
    EXPECT_FALSE(w->CommPort.Enabled());
    EXPECT_TRUE(w->StatusPanel1->text().endsWith(". Port close"))
        << w->StatusPanel1->text().toStdString();
    EXPECT_EQ(w->StatusResult->text(), QString());
}

// Plugged in again: the same path leads to a device, the panel stays.
void Unplug::Replug() {
    const TUnplugCase& c = GetParam();
    old = std::move(sim);
    sim = NewSim(c.fam);
    sim->Start();
    PointAt(*sim);
    boxes.Clear();
    Run(p->sbRead);
    EXPECT_TRUE(boxes.boxes.empty()) << boxes.Texts().front().toStdString();
    EXPECT_TRUE(w->CommPort.Enabled());
    EXPECT_EQ(w->CommPort.OpenPath(), link);
    EXPECT_TRUE(w->StatusPanel1->text().endsWith(". Port open"));
    EXPECT_TRUE(w->StatusResult->text().startsWith("Read 256 bytes"))
        << w->StatusResult->text().toStdString();
    EXPECT_FALSE(sim->Received().isEmpty());
}

const TUnplugCase kUnplug[] = {
    {"PhilipsInTheHandshake", fPhilips, true, 2},
    {"PhilipsInTheListing", fPhilips, false, 40},
    {"DallasInTheHandshake", fDallas, true, 1},
    {"DallasInTheListing", fDallas, false, 60},
    {"AT90S2313InTheHandshake", fAT90S2313, true, 1},
    {"AT90S2313InTheCommand", fAT90S2313, true, 8},
    {"PhilipsBetweenOperations", fPhilips, false, -1},
    {"DallasBetweenOperations", fDallas, false, -1},
    {"AT90S2313BetweenOperations", fAT90S2313, false, -1},
};

INSTANTIATE_TEST_SUITE_P(Table, Unplug, ::testing::ValuesIn(kUnplug),
                         [](const ::testing::TestParamInfo<TUnplugCase>& i) {
                             return std::string(i.param.name);
                         });

} // namespace
