// The device panel template on the real main window: selection, the range
// check, the operation template end to end over a pseudo-terminal, stop,
// closing while an operation waits, and unplugging the line.
#include "common/Exceptions.h"
#include "device/ui/Device_template.h"
#include "device/dallas/ui/DeviceDallas.h"
#include "device/SendThread.h"
#include "image/ui/ComboDigEdit.h"
#include "shell/MainForm.h"
#include "sim/Simulator.h"
#include "tests/support/Responder.h"
#include "tests/support/Wait.h"

#include <QAction>
#include <QElapsedTimer>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QProgressBar>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QTest>
#include <QToolButton>
#include <algorithm>
#include <atomic>
#include <cstring>
#include <gtest/gtest.h>
#include <memory>
#include <optional>

namespace {

uint8_t Pattern(int32_t addr) {
    return uint8_t((addr * 7) ^ 0x5A);
}

// A made-up chip for the template: '?' is answered by '!'; "R" + 4 address
// bytes + a count is answered by count bytes of Pattern; 'W' is never
// answered (a silent wait).
struct ChipState {
    std::atomic<int> handshakes{0}, reads{0}, writes{0};
    QByteArray pending; // peer's thread only
};

void ChipHandler(ChipState& s, TScriptedPeer& p, uint8_t b) {
    if (s.pending.isEmpty()) {
        if (b == '?') {
            ++s.handshakes;
            p.Send("!");
        } else if (b == 'W') {
            ++s.writes;
        } else if (b == 'R') {
            s.pending.append(char(b));
        }
        return;
    }
    s.pending.append(char(b));
    if (s.pending.size() < 6) return;
    const auto* c = reinterpret_cast<const uint8_t*>(s.pending.constData());
    const int32_t addr =
        int32_t(uint32_t(c[1]) << 24 | uint32_t(c[2]) << 16 | uint32_t(c[3]) << 8 | c[4]);
    QByteArray answer;
    for (int i = 0; i < c[5]; ++i)
        answer.append(char(Pattern(addr + i)));
    s.pending.clear();
    ++s.reads;
    p.Send(answer);
}

// A chip panel as the chip families build theirs, on the template.
class TTestPanel : public TfrmDevice {
public:
    explicit TTestPanel(TDeviceWindow* m) : TfrmDevice(m) {
        Label16->setText(QStringLiteral("Device: test chip"));
    }

    bool buttonsEnabledDuringWork = true;

    void ReadDevice() override {
        StartWorker(
            [this] { RangeWork([this] { return Handshake(); }, [this] { ReadExchange(); }); });
    }
    // Waits on a line that never answers, without a total limit.
    void ProgramDevice() override {
        StartWorker([this] {
            RangeWork([this] { return Handshake(); },
                      [this] {
                          Worker->WriteBytes(1, "W");
                          Worker->SetTimeouts(0, 0, 0, 0, 0);
                          uint8_t b;
                          uint32_t got = 0;
                          Worker->ReadBytes(1, &b, got);
                      });
        });
    }
    // Fails in the middle of the exchange.
    void VerifyDevice() override {
        StartWorker([this] {
            RangeWork([this] { return Handshake(); },
                      [this] {
                          AddProgress(4);
                          throw Exception(QStringLiteral("Verify failed at 0010"));
                      });
        });
    }
    void BlankCheckDevice() override {}

private:
    bool Handshake() {
        Worker->SetTimeouts(0, 0, 300, 0, 1000);
        Worker->WriteBytes(1, "?");
        uint8_t b = 0;
        uint32_t got = 0;
        Worker->ReadBytes(1, &b, got);
        Connected = got == 1 && b == '!';
        return Connected;
    }
    void ReadExchange() {
        Sync([this] { buttonsEnabledDuringWork = sbRead->isEnabled(); });
        Worker->SetTimeouts(200, 0, 3000, 0, 3000); // generous: sanitizer runs are slow
        for (int32_t a = ChipFrom; a <= ChipTo;) {
            const int32_t k = std::min<int32_t>(16, ChipTo - a + 1);
            const uint8_t cmd[6] = {'R',        uint8_t(a >> 24), uint8_t(a >> 16), uint8_t(a >> 8),
                                    uint8_t(a), uint8_t(k)};
            Worker->WriteBytes(6, cmd);
            uint8_t buf[16];
            uint32_t got = 0;
            Worker->ReadBytes(k, buf, got);
            if (int32_t(got) != k) throw Exception(QStringLiteral("Short answer"));
            std::memcpy(Grid->Data() + BufOffset + (a - ChipFrom), buf, size_t(k));
            a += k;
            AddProgress(k);
        }
    }
};

class DevicePanel : public ::testing::Test {
protected:
    void SetUp() override {
        prevPhilips =
            SetDevicePanelFactory(dfPhilips, [](TDeviceWindow* m) { return new TTestPanel(m); });
        prevDallas =
            SetDevicePanelFactory(dfDallas, [](TDeviceWindow* m) { return new TTestPanel(m); });
        // The EEPROM family shows the second page and uses its image.
        prevAT = SetDevicePanelFactory(dfAT90S2313, [](TDeviceWindow* m) {
            auto* p = new TTestPanel(m);
            p->EEGrid = m->EEPROMGrid();
            m->ShowEEPROMPage(QStringLiteral("EEPROM memory"));
            return p;
        });
        peer = std::make_unique<TScriptedPeer>();
        peer->SetHandler([this](TScriptedPeer& p, uint8_t b) { ChipHandler(chip, p, b); });
        peer->Start();
        w = std::make_unique<TfrmMain>(dir.filePath("kelvora.INI"));
        w->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(w.get()));
        w->CommPort.SetDeviceName(peer->SlavePath());
    }
    void TearDown() override {
        if (w) {
            w->close();
            w.reset();
        }
        EXPECT_EQ(TSendThread::Running(), 0);
        peer.reset();
        SetDevicePanelFactory(dfPhilips, prevPhilips);
        SetDevicePanelFactory(dfDallas, prevDallas);
        SetDevicePanelFactory(dfAT90S2313, prevAT);
    }

    TTestPanel* Open() {
        w->OpenPhilips->trigger();
        return static_cast<TTestPanel*>(w->DevicePanel);
    }
    bool WaitIdle(TfrmDevice* p, int ms = 5000) {
        return WaitFor([p] { return p->Worker == nullptr; }, ms);
    }
    // The state the completion procedure leaves, whatever way the work ended.
    void ExpectIdle(TfrmDevice* p) {
        EXPECT_EQ(p->Worker, nullptr);
        EXPECT_EQ(p->ProgressBar->value(), 0);
        for (QToolButton* b : {p->sbRead, p->sbProgr, p->sbVerify, p->sbBlankCheck, p->sbStop})
            EXPECT_TRUE(b->isEnabled()) << b->objectName().toStdString();
    }

    QTemporaryDir dir;
    ScriptedResponder boxes;
    ChipState chip;
    std::unique_ptr<TScriptedPeer> peer;
    std::unique_ptr<TfrmMain> w;
    TDevicePanelFactory prevPhilips, prevDallas, prevAT;
};

} // namespace

TEST_F(DevicePanel, OpeningBindsThePanelToTheMainWindow) {
    TTestPanel* p = Open();
    ASSERT_NE(p, nullptr);
    EXPECT_TRUE(boxes.boxes.empty());
    EXPECT_EQ(w->PageControl1->tabText(0), "Code memory");
    EXPECT_EQ(w->PageControl->currentWidget(), w->tsDevice);
    EXPECT_EQ(p->pnDevice->parentWidget(), w->pnDevice);
    EXPECT_TRUE(p->pnDevice->isVisible());
    EXPECT_FALSE(p->isVisible()); // the form itself is never shown
    EXPECT_TRUE(w->StatusPanel1->text().endsWith(". Port open"))
        << w->StatusPanel1->text().toStdString();
    EXPECT_EQ(p->Comm, &w->CommPort);
    EXPECT_EQ(p->Grid, w->HexGrid_Code);
    EXPECT_FALSE(p->Connected);
    EXPECT_EQ(p->ElementKind, 1);
    // The fresh image of 256 bytes at its own addresses (this panel leaves
    // the image's size alone).
    EXPECT_EQ(p->edBufFrom->Text(), "0");
    EXPECT_EQ(p->edChipFrom->Text(), "0");
    EXPECT_EQ(p->edChipTo->Text(), "FF");
    EXPECT_EQ(p->edBufFrom->MaxValue(), 65535);
    EXPECT_EQ(p->edChipFrom->MaxValue(), 65535);
    EXPECT_EQ(p->edChipTo->MaxValue(), 2147483647);
    EXPECT_EQ(p->ProgressBar->minimum(), 0);
    EXPECT_EQ(p->ProgressBar->maximum(), 100);
    struct B {
        QToolButton* b;
        const char* hint;
        int tag;
    } table[] = {{p->sbRead, "Read", 1},
                 {p->sbProgr, "Program", 1},
                 {p->sbVerify, "Verify", 1},
                 {p->sbBlankCheck, "Blank check ", 1},
                 {p->sbStop, "Stop process", 0}};
    for (const B& b : table) {
        SCOPED_TRACE(b.hint);
        EXPECT_EQ(b.b->toolTip(), b.hint);
        EXPECT_EQ(b.b->property("Tag").toInt(), b.tag);
        EXPECT_EQ(b.b->size(), QSize(47, 37));
        EXPECT_FALSE(b.b->icon().isNull());
    }
    EXPECT_EQ(p->Label16->text(), "Device: test chip");
}

TEST_F(DevicePanel, SelectionKeepsOnePanelAndCloseRestoresThePages) {
    QPointer<TfrmDevice> first = Open();
    ASSERT_TRUE(first);
    // The same family again: a fresh panel, the port still open.
    w->OpenPhilips->trigger();
    EXPECT_FALSE(first);
    QPointer<TfrmDevice> second = w->DevicePanel;
    ASSERT_TRUE(second);
    EXPECT_EQ(w->pnDevice->findChildren<QToolButton*>(QStringLiteral("sbRead")).size(), 1);
    EXPECT_TRUE(w->CommPort.Enabled());

    // The EEPROM family shows its page; the user goes there.
    w->OpenAT90S2313->trigger();
    EXPECT_FALSE(second);
    EXPECT_TRUE(w->PageControl1->isTabVisible(1));
    w->PageControl1->setCurrentIndex(1);
    EXPECT_EQ(w->CurrentGrid, w->HexGrid_EE);

    // Another family: the EEPROM page goes and the code grid is current again.
    w->OpenDallas->trigger();
    EXPECT_FALSE(w->PageControl1->isTabVisible(1));
    EXPECT_EQ(w->PageControl1->currentIndex(), 0);
    EXPECT_EQ(w->CurrentGrid, w->HexGrid_Code);
    EXPECT_EQ(w->PageControl1->tabText(0), "Code memory");
    EXPECT_EQ(w->StatusPanel0->text(), "Size: 256 bytes");

    QPointer<TfrmDevice> last = w->DevicePanel;
    w->DeviceClose->trigger();
    EXPECT_FALSE(last);
    EXPECT_EQ(w->DevicePanel, nullptr);
    EXPECT_FALSE(w->CommPort.Enabled());
    EXPECT_TRUE(w->StatusPanel1->text().endsWith(". Port close"));
    EXPECT_EQ(w->PageControl1->tabText(0), "Data");
    EXPECT_EQ(w->PageControl->currentWidget(), w->tsDevice); // stays, empty
    EXPECT_TRUE(w->pnDevice->findChildren<QWidget*>().isEmpty());
    EXPECT_TRUE(boxes.boxes.empty());

    // F10 again with no panel: nothing to say.
    w->DeviceClose->trigger();
    EXPECT_EQ(w->PageControl1->tabText(0), "Data");
    EXPECT_TRUE(boxes.boxes.empty());
}

TEST_F(DevicePanel, SelectionFailures) {
    // A port that cannot be opened: its message, no panel, pages unchanged.
    w->CommPort.SetDeviceName(dir.filePath("no-such-tty"));
    w->OpenPhilips->trigger();
    ASSERT_EQ(boxes.boxes.size(), 1u);
    // The path and the system's reason, then the devices there are.
    EXPECT_EQ(boxes.boxes[0].Text.section('\n', 0, 0),
              "Error accessing specified device " + dir.filePath("no-such-tty") +
                  ": No such file or directory (Error: 2) ");
    EXPECT_TRUE(boxes.boxes[0].Text.section('\n', 1).contains("serial device", Qt::CaseInsensitive))
        << boxes.boxes[0].Text.toStdString();
    EXPECT_EQ(boxes.boxes[0].Kind, mtError);
    EXPECT_EQ(w->DevicePanel, nullptr);
    EXPECT_EQ(w->PageControl1->tabText(0), "Data");
    EXPECT_TRUE(w->pnDevice->findChildren<QWidget*>().isEmpty());
    EXPECT_TRUE(w->StatusPanel1->text().endsWith(". Port close"));

    // A panel open, then a selection whose panel fails after the port opened:
    // the old panel is gone, no new one, "Data" again and the page empty.
    boxes.Clear();
    w->CommPort.SetDeviceName(peer->SlavePath());
    QPointer<TfrmDevice> old = Open();
    ASSERT_TRUE(old);
    SetDevicePanelFactory(dfDallas, [](TDeviceWindow* m) -> TfrmDevice* {
        auto p = std::make_unique<TTestPanel>(m);
        throw ECommError(QStringLiteral("Error updating DataControlBlock"), 22);
    });
    w->OpenDallas->trigger();
    EXPECT_FALSE(old);
    EXPECT_EQ(w->DevicePanel, nullptr);
    EXPECT_EQ(w->PageControl1->tabText(0), "Data");
    EXPECT_TRUE(w->pnDevice->findChildren<QWidget*>().isEmpty());
    EXPECT_EQ(boxes.Texts(), std::vector<QString>{"Error updating DataControlBlock (Error: 22) "});

    // With no factory registered the family's own panel opens.
    boxes.Clear();
    SetDevicePanelFactory(dfDallas, {});
    QPointer<TfrmDevice> previous = Open();
    w->OpenDallas->trigger();
    EXPECT_FALSE(previous);
    EXPECT_NE(qobject_cast<TfrmDeviceDallas*>(w->DevicePanel), nullptr);
    EXPECT_TRUE(boxes.boxes.empty());
}

TEST_F(DevicePanel, PrepareRangeChecksAndSizesTheImage) {
    TTestPanel* p = Open();
    ASSERT_NE(p, nullptr);
    struct Case {
        const char* name;
        uint32_t begAddr;
        int count;
        uint8_t kind;
        const char *bufFrom, *chipFrom, *chipTo;
        const char* box; // nullptr: accepted
        int wantCount;
        int32_t wantOffset, wantMax;
    } cases[] = {
        {"one address", 0, 256, 1, "0", "5", "5", nullptr, 256, 0, 0},
        {"from above to", 0, 256, 1, "0", "6", "5", "Lower Addr > Higher Addr", 256, 0, 0},
        {"grows to 64 KiB", 0, 256, 1, "0", "0", "FFFF", nullptr, 65536, 0, 0xFFFF},
        {"never shrinks", 0, 131072, 1, "0", "0", "FFFF", nullptr, 131072, 0, 0xFFFF},
        {"words take twice", 0, 256, 2, "0", "0", "FFFF", nullptr, 131072, 0, 0xFFFF},
        {"buffer below base", 0x100, 256, 1, "80", "0", "F", "Buffer From < Grid Lower Addr", 256,
         0, 0},
        {"offset from base", 0x100, 16, 1, "110", "0", "F", nullptr, 32, 0x10, 0xF},
        {"largest buffer", 0, 256, 1, "0", "0", "FFFFFE", nullptr, 16777215, 0, 0xFFFFFE},
        {"too large", 0, 256, 1, "0", "0", "FFFFFF", "Required data buffer too large!", 256, 0, 0},
        {"too large in words", 0, 256, 2, "0", "0", "7FFFFF", "Required data buffer too large!",
         256, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        boxes.Clear();
        w->HexGrid_Code->SetDataCount(c.count);
        w->HexGrid_Code->SetBegAddr(c.begAddr);
        p->ElementKind = c.kind;
        p->BufOffset = p->ChipFrom = p->ChipTo = 0;
        p->edBufFrom->SetText(c.bufFrom);
        p->edChipFrom->SetText(c.chipFrom);
        p->edChipTo->SetText(c.chipTo);
        bool aborted = false;
        try {
            p->PrepareRange();
        } catch (const EAbort&) {
            aborted = true;
        }
        EXPECT_EQ(w->HexGrid_Code->DataCount(), c.wantCount);
        if (c.box) {
            EXPECT_TRUE(aborted);
            ASSERT_EQ(boxes.boxes.size(), 1u);
            EXPECT_EQ(boxes.boxes[0].Text, c.box);
            EXPECT_EQ(boxes.boxes[0].Kind, mtError);
            EXPECT_EQ(boxes.boxes[0].Buttons, TMsgDlgButtons(mbOK));
        } else {
            EXPECT_FALSE(aborted);
            EXPECT_TRUE(boxes.boxes.empty());
            EXPECT_EQ(p->BufOffset, c.wantOffset);
            EXPECT_EQ(p->ProgressMax, c.wantMax);
            EXPECT_EQ(p->ProgressPos, 0);
            EXPECT_EQ(w->StatusPanel0->text(), QStringLiteral("Size: %1 bytes").arg(c.wantCount));
        }
    }
    // A range whose size does not fit 32 bits is an overflow, not a wrap.
    p->ElementKind = 1;
    w->HexGrid_Code->SetBegAddr(0);
    p->edBufFrom->SetText("0");
    p->edChipFrom->SetText("0");
    p->edChipTo->SetText("7FFFFFFF");
    EXPECT_THROW(p->PrepareRange(), EIntOverflow);
}

TEST_F(DevicePanel, PrepareRangeFocusesTheOffendingField) {
    TTestPanel* p = Open();
    ASSERT_NE(p, nullptr);
    w->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(w.get()));
    struct Case {
        const char *bufFrom, *chipFrom, *chipTo;
        TComboDigEdit* focus;
    } cases[] = {{"0", "6", "5", p->edChipFrom}, {"0", "0", "FFFFFF", p->edChipTo}};
    for (const Case& c : cases) {
        p->sbRead->setFocus();
        p->edBufFrom->SetText(c.bufFrom);
        p->edChipFrom->SetText(c.chipFrom);
        p->edChipTo->SetText(c.chipTo);
        EXPECT_THROW(p->PrepareRange(), EAbort);
        EXPECT_TRUE(c.focus->hasFocus()) << c.focus->objectName().toStdString();
    }
    w->HexGrid_Code->SetBegAddr(0x10);
    p->edBufFrom->SetText("0");
    p->edChipFrom->SetText("0");
    p->edChipTo->SetText("F");
    EXPECT_THROW(p->PrepareRange(), EAbort);
    EXPECT_TRUE(p->edBufFrom->hasFocus());
}

TEST_F(DevicePanel, ReadFillsTheImageAndRestoresThePanel) {
    TTestPanel* p = Open();
    ASSERT_NE(p, nullptr);
    p->edBufFrom->SetText("10");
    p->edChipFrom->SetText("100");
    p->edChipTo->SetText("13F"); // 64 addresses
    // Two quick clicks: one operation.
    p->sbRead->click();
    p->sbRead->click();
    ASSERT_TRUE(WaitIdle(p));
    EXPECT_TRUE(boxes.boxes.empty()) << boxes.boxes[0].Text.toStdString();
    EXPECT_EQ(chip.handshakes.load(), 1);
    EXPECT_EQ(chip.reads.load(), 4);
    EXPECT_TRUE(p->Connected);
    EXPECT_FALSE(p->buttonsEnabledDuringWork);
    EXPECT_EQ(p->BufOffset, 0x10);
    ASSERT_EQ(w->HexGrid_Code->DataCount(), 256);
    for (int i = 0; i < 256; ++i) {
        const uint8_t want = i >= 0x10 && i < 0x50 ? Pattern(0x100 + i - 0x10) : 0xFF;
        ASSERT_EQ(w->HexGrid_Code->GetByte(i), want) << i;
    }
    ExpectIdle(p);
    EXPECT_EQ(p->ProgressBar->maximum(), 0x3F);
}

TEST_F(DevicePanel, EveryEndRestoresThePanel) {
    TTestPanel* p = Open();
    ASSERT_NE(p, nullptr);

    // A failed range check ends the work silently after its message; the
    // line is never touched.
    p->edChipFrom->SetText("10");
    p->edChipTo->SetText("F");
    p->sbRead->click();
    ASSERT_TRUE(WaitIdle(p));
    EXPECT_EQ(boxes.Texts(), std::vector<QString>{"Lower Addr > Higher Addr"});
    EXPECT_TRUE(peer->Received().isEmpty());
    ExpectIdle(p);

    // An error in the exchange: shown once, with the full stop, in an error box.
    boxes.Clear();
    p->edChipFrom->SetText("0");
    p->sbVerify->click();
    ASSERT_TRUE(WaitIdle(p));
    ASSERT_EQ(boxes.boxes.size(), 1u);
    EXPECT_EQ(boxes.boxes[0].Text, "Verify failed at 0010.");
    EXPECT_EQ(boxes.boxes[0].Kind, mtError);
    ExpectIdle(p);

    // A chip that does not answer.
    boxes.Clear();
    peer->SetSilent(true);
    p->sbRead->click();
    ASSERT_TRUE(WaitIdle(p));
    EXPECT_EQ(boxes.Texts(), std::vector<QString>{"No Answer!"});
    EXPECT_EQ(boxes.boxes[0].Kind, mtInformation);
    EXPECT_FALSE(p->Connected);
    ExpectIdle(p);
    peer->SetSilent(false);

    // Stop with nothing running does nothing; Stop during a wait without a
    // total limit ends the operation silently, at once.
    boxes.Clear();
    p->sbStop->click();
    EXPECT_EQ(p->Worker, nullptr);
    p->sbProgr->click();
    ASSERT_TRUE(WaitFor([&] { return chip.writes.load() == 1; }, 5000));
    EXPECT_FALSE(p->sbRead->isEnabled());
    EXPECT_TRUE(p->sbStop->isEnabled());
    QElapsedTimer t;
    t.start();
    p->sbStop->click();
    ASSERT_TRUE(WaitIdle(p, 1000));
    EXPECT_LT(t.elapsed(), 1000);
    EXPECT_TRUE(boxes.boxes.empty());
    ExpectIdle(p);
}

TEST_F(DevicePanel, ImageInUseWhileAnOperationRuns) {
    TTestPanel* p = Open();
    ASSERT_NE(p, nullptr);
    w->CheckImageFree(w->HexGrid_Code); // idle: free
    EXPECT_TRUE(boxes.boxes.empty());
    p->sbProgr->click();
    ASSERT_TRUE(WaitFor([&] { return chip.writes.load() == 1; }, 5000));
    EXPECT_THROW(w->CheckImageFree(w->HexGrid_Code), EAbort);
    ASSERT_EQ(boxes.boxes.size(), 1u);
    EXPECT_EQ(boxes.boxes[0].Kind, mtInformation);
    EXPECT_NO_THROW(w->CheckImageFree(w->HexGrid_EE)); // this panel does not use it
    EXPECT_EQ(boxes.boxes.size(), 1u);

    // An in-place edit is refused too, and the editor shows the stored byte again.
    THexGrid* g = w->HexGrid_Code;
    w->EditExecute();
    QLineEdit* ed = g->InplaceEditor();
    ASSERT_TRUE(g->EditorMode());
    const int at = g->CellIndex(g->Col(), g->Row());
    const uint8_t stored = g->GetByte(at);
    const QString shown = ed->text();
    ed->selectAll();
    QTest::keyClick(ed, stored == 0x01 ? '2' : '1');
    EXPECT_EQ(g->GetByte(at), stored);
    EXPECT_EQ(ed->text(), shown);
    ASSERT_EQ(boxes.boxes.size(), 2u);
    EXPECT_EQ(boxes.boxes[1].Text, boxes.boxes[0].Text);

    // Saving would write a half-transferred image: refused before the dialog.
    bool dialogShown = false;
    const FileDialogHandler prev = SetFileDialogHandler([&](const TFileDialogRequest&) {
        dialogShown = true;
        return std::optional<QString>();
    });
    EXPECT_THROW(w->SaveFileExecute(), EAbort);
    SetFileDialogHandler(prev);
    EXPECT_FALSE(dialogShown);
    EXPECT_EQ(boxes.boxes.size(), 3u);
    p->StopProcess();
    ASSERT_TRUE(WaitIdle(p));
    EXPECT_NO_THROW(w->CheckImageFree(w->HexGrid_Code));
}

TEST_F(DevicePanel, RangeResetFillsThePanelFields) {
    TTestPanel* p = Open();
    ASSERT_NE(p, nullptr);
    w->HexGrid_Code->SetBegAddr(0x200);
    w->HexGrid_Code->SetDataCount(0x1000);
    w->ResetRangeFields();
    // The image at its own addresses.
    EXPECT_EQ(p->edBufFrom->Text(), "200");
    EXPECT_EQ(p->edChipFrom->Text(), "200");
    EXPECT_EQ(p->edChipTo->Text(), "11FF");
    // A chip addressed in words: whole words of the image.
    w->HexGrid_Code->SetDataSize(dsWord);
    p->ElementKind = 2;
    w->ResetRangeFields();
    EXPECT_EQ(p->edChipTo->Text(), "9FF");
    // The EEPROM grid never changes them.
    w->HexGrid_EE->SetDataCount(16);
    w->PageControl1->setTabVisible(1, true);
    w->PageControl1->setCurrentIndex(1);
    ASSERT_EQ(w->CurrentGrid, w->HexGrid_EE);
    w->ResetRangeFields();
    EXPECT_EQ(p->edChipTo->Text(), "9FF");
}

// "Device close" and closing the main window while an operation waits on a
// silent line: the panel leaves at once, the worker ends within 1 s and
// nothing of it reaches the released panel.
TEST_F(DevicePanel, DeviceCloseWhileAnOperationWaits) {
    QPointer<TfrmDevice> p = Open();
    ASSERT_TRUE(p);
    p->sbProgr->click();
    ASSERT_TRUE(WaitFor([&] { return chip.writes.load() == 1; }, 5000));
    QElapsedTimer t;
    t.start();
    w->DeviceClose->trigger();
    EXPECT_EQ(w->DevicePanel, nullptr);
    EXPECT_TRUE(w->pnDevice->findChildren<QWidget*>().isEmpty());
    EXPECT_TRUE(w->StatusPanel1->text().endsWith(". Port close"));
    EXPECT_EQ(w->PageControl1->tabText(0), "Data");
    ASSERT_TRUE(WaitFor([&] { return TSendThread::Running() == 0 && !p; }, 1000));
    EXPECT_LT(t.elapsed(), 1000);
    EXPECT_TRUE(boxes.boxes.empty()) << boxes.boxes[0].Text.toStdString();

    // A new panel opens the port again and works.
    TTestPanel* again = Open();
    ASSERT_NE(again, nullptr);
    again->edChipTo->SetText("F");
    again->sbRead->click();
    ASSERT_TRUE(WaitIdle(again));
    EXPECT_TRUE(boxes.boxes.empty());
    EXPECT_EQ(w->HexGrid_Code->GetByte(3), Pattern(3));
}

TEST_F(DevicePanel, ClosingTheMainWindowWhileAnOperationWaits) {
    QPointer<TfrmDevice> p = Open();
    ASSERT_TRUE(p);
    p->sbProgr->click();
    ASSERT_TRUE(WaitFor([&] { return chip.writes.load() == 1; }, 5000));
    QElapsedTimer t;
    t.start();
    w->close(); // asks first, naming the operation; the responder says stop
    w.reset();
    EXPECT_LT(t.elapsed(), 1000);
    EXPECT_EQ(TSendThread::Running(), 0);
    EXPECT_FALSE(p);
    EXPECT_EQ(boxes.Texts(), std::vector<QString>{QStringLiteral(
                                 "The device operation \"Program\" is still running. Stop it and exit?")});
    // The port was released: another port opens the same device.
    TComm other;
    other.SetDeviceName(peer->SlavePath());
    EXPECT_NO_THROW(other.Open());
}

// Unplugging the adapter in the middle of a transfer.
TEST_F(DevicePanel, HangUpMidTransferEndsWithAnError) {
    TTestPanel* p = Open();
    ASSERT_NE(p, nullptr);
    // The line goes after the handshake's answer, 20 whole answers and half
    // of the 21st: the port is then in the middle of a read.
    peer->HangUpAfterSent(1 + 16 * 20 + 8);
    p->edChipTo->SetText("FFF");
    p->sbRead->click();
    ASSERT_TRUE(WaitIdle(p));
    ASSERT_EQ(boxes.boxes.size(), 1u);
    EXPECT_EQ(boxes.boxes[0].Kind, mtError);
    EXPECT_TRUE(boxes.boxes[0].Text.startsWith("The serial device was disconnected: " + peer->SlavePath()))
        << boxes.boxes[0].Text.toStdString();
    EXPECT_EQ(chip.reads.load(), 21) << peer->TranscriptText().toStdString();
    EXPECT_EQ(w->HexGrid_Code->GetByte(16 * 20 - 1), Pattern(16 * 20 - 1));
    EXPECT_NE(w->HexGrid_Code->GetByte(16 * 20),
              Pattern(16 * 20)); // the broken answer is not stored
    ExpectIdle(p);

    // Plugged in again (a fresh line): a new panel opens the port and works.
    boxes.Clear();
    w->DeviceClose->trigger();
    ChipState chip2;
    TScriptedPeer peer2;
    peer2.SetHandler([&chip2](TScriptedPeer& pp, uint8_t b) { ChipHandler(chip2, pp, b); });
    peer2.Start();
    w->CommPort.SetDeviceName(peer2.SlavePath());
    TTestPanel* again = Open();
    ASSERT_NE(again, nullptr);
    again->edChipTo->SetText("1F");
    again->sbRead->click();
    ASSERT_TRUE(WaitIdle(again));
    EXPECT_TRUE(boxes.boxes.empty());
    EXPECT_EQ(chip2.reads.load(), 2);
    EXPECT_EQ(w->HexGrid_Code->GetByte(0x1F), Pattern(0x1F));
    w->DeviceClose->trigger();
}
