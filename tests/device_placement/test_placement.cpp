// A loaded HEX file reaches the chip at its own addresses, through the real
// panel against the simulated chip, and kelvora-cli's Verify agrees with the
// window's.
#include "common/ui/Dialogs.h"
#include "device/SendThread.h"
#include "device/at90s2313/ui/DeviceAT90S2313.h"
#include "device/dallas/ui/DeviceDallas.h"
#include "device/philips/ui/DevicePhilips89.h"
#include "image/ui/ComboDigEdit.h"
#include "image/ui/HexGrid.h"
#include "shell/MainForm.h"
#include "sim/AT90S2313Sim.h"
#include "sim/DallasSim.h"
#include "sim/Philips89Sim.h"
#include "tests/support/CliRun.h"
#include "tests/support/MainWindowTest.h"
#include "tests/support/Wait.h"

#include <QAction>
#include <QComboBox>
#include <QFile>
#include <QLabel>
#include <QToolButton>
#include <functional>
#include <gtest/gtest.h>
#include <memory>

namespace {

// One Intel HEX record with its checksum, CR LF.
QByteArray Record(int type, int address, const QByteArray& data) {
    QByteArray body;
    body.append(char(data.size())).append(char(address >> 8)).append(char(address));
    body.append(char(type)).append(data);
    uint8_t sum = 0;
    for (char c : body)
        sum = uint8_t(sum + uint8_t(c));
    body.append(char(uint8_t(-sum)));
    return ':' + body.toHex().toUpper() + "\r\n";
}

QByteArray Block(int n, int seed) {
    QByteArray b(n, '\0');
    for (int i = 0; i < n; ++i)
        b[i] = char(seed + i * 3);
    return b;
}

enum TFamily { fPhilips, fDallas, fAT90S2313 };

// Chip addresses count bytes, or words on the AT90S2313.
int Unit(TFamily f) {
    return f == fAT90S2313 ? 2 : 1;
}

struct TPlacementCase {
    const char* name;
    TFamily family;
    bool panelFirst;   // the panel is open before the file is loaded
    bool inWords;      // the file is loaded into an image of 16-bit elements
    uint32_t upper;    // the file's extended address, 0: none
    int first, second; // the file's two records of 16 bytes
    const char* chipTo;
    const char* refusal; // the panel's, when the image is past the chip
};

void PrintTo(const TPlacementCase& c, std::ostream* os) {
    *os << c.name;
}

class HexPlacement : public MainWindowTest, public ::testing::WithParamInterface<TPlacementCase> {
protected:
    void SetUp() override {
        MainWindowTest::SetUp();
        if (GetParam().family == fPhilips) {
            auto s = std::make_unique<TPhilips89Sim>("89C51RD+");
            TPhilips89Sim* ps = s.get();
            chip = [ps] { return ps->Flash(); };
            setChip = [ps](int at, const QByteArray& b) { ps->SetFlash(at, b); };
            cli = {"--chip", "philips", "--type", "89C51RD+"};
            sim = std::move(s);
            setChip(0, QByteArray(0x10000, '\x5A'));
        } else if (GetParam().family == fAT90S2313) {
            auto s = std::make_unique<TAT90S2313Sim>();
            TAT90S2313Sim* as = s.get();
            chip = [as] {
                const std::vector<uint8_t> b = as->CodeBytes();
                return QByteArray(reinterpret_cast<const char*>(b.data()), qsizetype(b.size()));
            };
            // Bytes at byte addresses, low byte first in each word.
            setChip = [as](int at, const QByteArray& b) {
                std::vector<uint8_t> code = as->CodeBytes();
                for (int i = 0; i < b.size(); ++i)
                    code[size_t(at + i)] = uint8_t(b[i]);
                for (int w = at / 2; w <= (at + int(b.size()) - 1) / 2; ++w)
                    as->SetCodeWord(w, uint16_t(code[size_t(2 * w)] | code[size_t(2 * w + 1)] << 8));
            };
            cli = {"--chip", "at90s2313"};
            sim = std::move(s);
            // Erased: its flash takes a program only over FF, as a real one does.
            setChip(0, QByteArray(2 * TAT90S2313Sim::CodeWords, '\xFF'));
        } else {
            auto s = std::make_unique<TDallasSim>();
            s->SetRecordBusyUs(0);
            s->SetEraseMs(50);
            TDallasSim* ds = s.get();
            chip = [ds] { return ds->Memory(); };
            setChip = [ds](int at, const QByteArray& b) { ds->SetMemory(at, b); };
            cli = {"--chip", "dallas"};
            sim = std::move(s);
            setChip(0, QByteArray(TDallasSim::MemorySize, '\xFF'));
        }
        sim->Start();
        w->CommPort.SetDeviceName(sim->SlavePath());
        TSimulator* s = sim.get();
        w->CommPort.SetModemLineObserver([s](bool dtr, bool rts) { s->SetModemLines(dtr, rts); });
        cli << "--port" << sim->SlavePath() << "--settings" << dir.filePath("cli.INI");
    }
    void TearDown() override {
        MainWindowTest::TearDown();
        EXPECT_EQ(TSendThread::Running(), 0);
        sim.reset();
    }
    TfrmDevice* OpenPanel() {
        if (GetParam().family == fPhilips) {
            w->OpenPhilips->trigger();
            auto* p = qobject_cast<TfrmDevicePhilips89*>(w->DevicePanel);
            if (p) { // the chip type, as the user chooses it
                p->cbDevice->setCurrentIndex(3);
                p->cbDeviceChange();
            }
            return p;
        }
        if (GetParam().family == fAT90S2313) w->OpenAT90S2313->trigger();
        else w->OpenDallas->trigger();
        return w->DevicePanel;
    }
    void Run(TfrmDevice* p, QToolButton* b) {
        b->click();
        ASSERT_TRUE(WaitFor([p] { return p->Worker == nullptr; }, 120000)) << "operation hangs";
    }

    std::unique_ptr<TSimulator> sim;
    std::function<QByteArray()> chip;
    std::function<void(int, const QByteArray&)> setChip;
    QStringList cli;
};

TEST_P(HexPlacement, TheChipGetsTheFilesOwnAddresses) {
    const TPlacementCase& c = GetParam();
    const QByteArray one = Block(16, 0x11), two = Block(16, 0x80);
    QByteArray text;
    if (c.upper) text += Record(4, 0, QByteArray(1, char(c.upper >> 8)) + char(c.upper));
    text += Record(0, c.first, one) + Record(0, c.second, two) + ":00000001FF";
    const QString file = dir.filePath("placed.hex");
    {
        QFile f(file);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(text);
    }
    TfrmDevice* p = nullptr;
    if (c.panelFirst) p = OpenPanel();
    if (c.inWords) g->SetDataSize(dsWord);
    w->OpenImage(file);
    if (!c.panelFirst) p = OpenPanel();
    ASSERT_NE(p, nullptr);
    const QString beg =
        QString::number((c.upper * 0x10000u + uint32_t(c.first)) / Unit(c.family), 16).toUpper();
    EXPECT_EQ(p->edChipFrom->Text(), c.refusal ? p->edChipFrom->Text() : beg);
    EXPECT_EQ(p->edChipTo->Text(), c.chipTo);
    const QByteArray before = chip();
    boxes.Clear();

    if (c.refusal) {
        EXPECT_TRUE(p->lbPlacement->isVisibleTo(p->pnDevice));
        EXPECT_EQ(p->lbPlacement->text(), c.refusal);
        Run(p, p->sbProgr);
        EXPECT_EQ(boxes.Texts(), std::vector<QString>{c.refusal});
        EXPECT_EQ(chip(), before) << "programmed somewhere else";
        w->DeviceClose->trigger();
        const TCliResult r = RunCli(cli + QStringList{"verify", file}, 120000);
        EXPECT_NE(r.Code, 0) << r.Err.toStdString();
        return;
    }
    EXPECT_FALSE(p->lbPlacement->isVisibleTo(p->pnDevice));
    EXPECT_EQ(p->edBufFrom->Text(), beg);
    Run(p, p->sbProgr);
    EXPECT_EQ(boxes.Texts(), std::vector<QString>{});
    const QByteArray flash = chip();
    EXPECT_EQ(flash.mid(c.first, 16), one);
    EXPECT_EQ(flash.mid(c.second, 16), two);
    EXPECT_EQ(flash.mid(c.first + 16, c.second - c.first - 16),
              QByteArray(c.second - c.first - 16, '\xFF'));
    EXPECT_NE(flash.left(16), one) << "the file's first byte reached chip address 0";

    // Both verifies pass on the window's result, and both fail on a change.
    Run(p, p->sbVerify);
    EXPECT_EQ(boxes.Texts(), std::vector<QString>{});
    w->DeviceClose->trigger();
    TCliResult r = RunCli(cli + QStringList{"verify", file}, 120000);
    EXPECT_EQ(r.Code, 0) << r.Err.toStdString();

    setChip(c.second + 5, QByteArray(1, char(~two[5])));
    ASSERT_NE(p = OpenPanel(), nullptr);
    boxes.Clear();
    Run(p, p->sbVerify);
    EXPECT_EQ(boxes.boxes.size(), 1u);
    w->DeviceClose->trigger();
    r = RunCli(cli + QStringList{"verify", file}, 120000);
    EXPECT_NE(r.Code, 0) << r.Err.toStdString();
}

const char* const PastTheDallas =
    "The image begins at 8000, past the chip's last address 7FFF. Set Buffer from and Chip from.";

const char* const PastTheAT90S2313 =
    "The image begins at 400, past the chip's last address 3FF. Set Buffer from and Chip from.";

INSTANTIATE_TEST_SUITE_P(
    Families, HexPlacement,
    ::testing::Values(
        TPlacementCase{"PhilipsFileFirst", fPhilips, false, false, 0, 0x100, 0x200, "FFFF", nullptr},
        TPlacementCase{"PhilipsPanelFirst", fPhilips, true, false, 0, 0x100, 0x200, "20F", nullptr},
        // A file read into 16-bit elements keeps its byte addresses on a byte chip.
        TPlacementCase{"PhilipsFileInWords", fPhilips, false, true, 0, 0x100, 0x200, "FFFF", nullptr},
        TPlacementCase{"DallasFileFirst", fDallas, false, false, 0, 0x100, 0x200, "7FFF", nullptr},
        TPlacementCase{"DallasPanelFirst", fDallas, true, false, 0, 0x100, 0x200, "20F", nullptr},
        TPlacementCase{"DallasPastTheChip", fDallas, false, false, 0, 0x8000, 0x8100, "7FFF",
                       PastTheDallas},
        // The file's byte addresses meet the chip's word addresses.
        TPlacementCase{"AT90S2313FileFirst", fAT90S2313, false, false, 0, 0x100, 0x200, "3FF", nullptr},
        TPlacementCase{"AT90S2313PanelFirst", fAT90S2313, true, false, 0, 0x100, 0x200, "107", nullptr},
        TPlacementCase{"AT90S2313PastTheChip", fAT90S2313, false, false, 0, 0x800, 0x900, "3FF",
                       PastTheAT90S2313}),
    [](const auto& info) { return std::string(info.param.name); });

// An image in bytes at an odd address gets an FF before it on the AT90S2313
// panel: a full 2 KiB one would lose its last byte, so the panel asks first.
TEST_F(MainWindowTest, AT90S2313PanelAsksBeforeAnOddImageLosesItsLastByte) {
    TAT90S2313Sim sim;
    sim.Start();
    w->CommPort.SetDeviceName(sim.SlavePath());
    std::vector<uint8_t> bytes(0x800);
    for (size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = uint8_t(i * 7 + 3);
    Load(bytes, dsByte, 0x101);
    boxes.answers = {mrCancel};
    w->OpenAT90S2313->trigger();
    EXPECT_EQ(boxes.Texts(), std::vector<QString>{"Save changes to New?"});
    EXPECT_EQ(w->DevicePanel, nullptr);
    EXPECT_EQ(g->BegAddr(), 0x101u);
    EXPECT_EQ(QByteArray(reinterpret_cast<const char*>(g->Data()), g->DataCount()),
              QByteArray(reinterpret_cast<const char*>(bytes.data()), int(bytes.size())));

    boxes.Clear();
    boxes.answers = {mrDiscard};
    w->OpenAT90S2313->trigger();
    ASSERT_NE(w->DevicePanel, nullptr);
    EXPECT_EQ(boxes.Texts(), std::vector<QString>{"Save changes to New?"});
    EXPECT_EQ(g->DataSize(), dsWord);
    EXPECT_EQ(g->BegAddr(), 0x80u); // byte 101h is the high byte of word 80h
    ASSERT_EQ(g->DataCount(), 0x800);
    EXPECT_EQ(g->GetByte(0), 0xFF);
    for (int i = 1; i < 0x800; ++i)
        ASSERT_EQ(g->GetByte(i), bytes[size_t(i - 1)]) << i;
    // One step: undo gives the image in bytes back as it was.
    w->DeviceClose->trigger();
    g->Document().Undo();
    EXPECT_EQ(g->BegAddr(), 0x101u);
    EXPECT_EQ(QByteArray(reinterpret_cast<const char*>(g->Data()), g->DataCount()),
              QByteArray(reinterpret_cast<const char*>(bytes.data()), int(bytes.size())));
}

} // namespace
