// The Dallas panel on a user's line: the real main window, panel and serial
// layer, the loader model behind the simulators' USB-serial adapter model
// (its packets, latency timer and queue, obeying XOFF) on a line paced at
// the given baud rate both ways. Latency 0: a plain pseudo-terminal.
#pragma once

#include "device/Comm.h"
#include "device/dallas/ui/DeviceDallas.h"
#include "image/ui/ComboDigEdit.h"
#include "image/ui/HexGrid.h"
#include "sim/DallasSim.h"
#include "tests/support/MainWindowTest.h"
#include "tests/support/Wait.h"

#include <QAction>
#include <QProgressBar>
#include <QToolButton>

namespace dallasline {

inline uint8_t Pattern(int a) {
    return uint8_t((a * 7) ^ 0x5A);
}

inline QByteArray PatternBytes(int from, int count) {
    QByteArray b;
    for (int i = 0; i < count; ++i)
        b.append(char(Pattern(from + i)));
    return b;
}

inline TBaudrate BaudOf(int baud) {
    switch (baud) {
    case 2400:
        return br2400;
    case 9600:
        return br9600;
    case 19200:
        return br19200;
    case 57600:
        return br57600;
    default:
        return br115200;
    }
}

const QByteArray Banner = "\r\nDS5000FP/DS2250 ROM LOADER (KelVora model) V1.0\r\n>";

class LineRig : public MainWindowTest {
protected:
    // The model, the window and the panel on a line of baud through an
    // adapter with this latency.
    void Open(int latencyMs, int baud) {
        sim = std::make_unique<TDallasSim>();
        sim->SetEraseMs(50);
        sim->SetRealWire(baud);
        if (latencyMs > 0) {
            TAdapterModel a;
            a.LatencyMs = latencyMs;
            sim->SetAdapter(a);
        }
        sim->Start();
        MainWindowTest::SetUp();
        w->CommPort.SetDeviceName(sim->SlavePath());
        w->CommPort.SetBaudRate(BaudOf(baud));
        w->OpenDallas->trigger();
        p = dynamic_cast<TfrmDeviceDallas*>(w->DevicePanel);
        ASSERT_NE(p, nullptr);
        boxes.Clear();
    }
    void TearDown() override {
        MainWindowTest::TearDown();
        sim.reset();
    }
    // Clicks b and waits for the operation to end, which leaves the panel idle.
    void Run(QToolButton* b, int ms = 30000) {
        b->click();
        ASSERT_TRUE(WaitFor([this] { return p->Worker == nullptr; }, ms)) << "operation hangs";
        EXPECT_EQ(p->ProgressBar->value(), 0);
    }
    void SetRange(int bufFrom, int chipFrom, int chipTo) {
        p->edBufFrom->SetValue(bufFrom);
        p->edChipFrom->SetValue(chipFrom);
        p->edChipTo->SetValue(chipTo);
    }
    QByteArray Image() const {
        return QByteArray(reinterpret_cast<const char*>(g->Data()), g->DataCount());
    }
    void SetImage(int at, const QByteArray& bytes) {
        std::memcpy(g->Data() + at, bytes.constData(), size_t(bytes.size()));
    }

    std::unique_ptr<TDallasSim> sim;
    TfrmDeviceDallas* p = nullptr;
};

} // namespace dallasline
