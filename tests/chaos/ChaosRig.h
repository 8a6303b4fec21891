// The rigs of the chaos runs and of the leaving-in-the-middle tests: the real
// main window and panel of one chip family, the real serial layer and the
// family's model on a pseudo-terminal, each operation with its range, the
// bytes the model sends for it and its time limit.
#pragma once

#include "tests/support/Responder.h"

#include "common/ui/Dialogs.h"
#include "device/Comm.h"
#include "device/ui/Device_template.h"
#include "device/SendThread.h"
#include "device/at90s2313/ui/DeviceAT90S2313.h"
#include "device/dallas/ui/DeviceDallas.h"
#include "device/philips/ui/DevicePhilips89.h"
#include "image/ui/ComboDigEdit.h"
#include "image/ui/HexGrid.h"
#include "shell/MainForm.h"
#include "common/ui/MessageForm.h"
#include "sim/AT90S2313Sim.h"
#include "sim/DallasSim.h"
#include "sim/Philips89Sim.h"
#include "sim/Simulator.h"
#include "tests/support/Wait.h"

#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QProgressBar>
#include <QRadioButton>
#include <QTemporaryDir>
#include <QTest>
#include <QToolButton>
#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace chaos {

enum TFamily { fPhilips, fDallas, fAT90S2313 };

inline const char* FamilyName(TFamily f) {
    static const char* const n[] = {"Philips", "Dallas", "AT90S2313"};
    return n[f];
}

// Answers every box with a choice drawn from the seed. "OK" to a box that
// also offers Cancel repeats a step; that is chosen at most MaxRepeats times
// a run, so the run's length stays bounded as a user's patience is.
class TSeededAnswers {
public:
    static constexpr int MaxRepeats = 2;
    explicit TSeededAnswers(uint64_t seed) : state_(seed * 0x9E3779B97F4A7C15ull + 1) {
        prev_ = SetMessageHandler([this](const TMessageBox& b) { return Answer(b); });
    }
    ~TSeededAnswers() { SetMessageHandler(std::move(prev_)); }
    TSeededAnswers(const TSeededAnswers&) = delete;
    TSeededAnswers& operator=(const TSeededAnswers&) = delete;
    std::vector<QString> texts;

private:
    int Answer(const TMessageBox& b) {
        texts.push_back(b.Text);
        std::vector<int> choices;
        const bool repeatable = (b.Buttons & mbOK) && (b.Buttons & mbCancel);
        for (auto [flag, res] : {std::pair{mbOK, mrOk},
                                 {mbYes, mrYes},
                                 {mbAbort, mrAbort},
                                 {mbRetry, mrRetry},
                                 {mbIgnore, mrIgnore},
                                 {mbNo, mrNo},
                                 {mbCancel, mrCancel}}) {
            if (!(b.Buttons & flag)) continue;
            if (repeatable && res == mrOk && repeats_ >= MaxRepeats) continue;
            choices.push_back(int(res));
        }
        if (choices.empty()) return int(mrOk);
        state_ ^= state_ << 13;
        state_ ^= state_ >> 7;
        state_ ^= state_ << 17;
        const int r = choices[size_t(state_ % choices.size())];
        if (repeatable && r == int(mrOk)) ++repeats_;
        return r;
    }
    uint64_t state_;
    int repeats_ = 0;
    MessageHandler prev_;
};

// One operation of a panel.
struct TOp {
    std::string name;
    std::function<void()> prepare; // fields and check boxes, before the click
    std::function<QToolButton*()> button;
    int64_t peerBytes = 0; // what the model sends in a clean run
    // The operation's time limit in ms under a fault mix (see the rigs).
    std::function<int64_t(const TChaosMix&)> limitMs;
    int writeFrom = -1, writeCount = 0; // code image bytes it may change
    bool writesEEPROM = false;          // the EEPROM image, all of it
};

// What a mix adds to the reads of a transfer of unknown length: a read that
// fills ends at once, so the reads are the bytes over the read's size, one
// that comes back short, and two more around every delay (the delay can cut
// a read short and make the next one wait).
inline int64_t StreamReads(int64_t peerBytes, const TChaosMix& m, int readSize) {
    const int64_t delays = m.Delay > 0 ? m.MaxDelays : 0;
    const int64_t inserted = m.Insert > 0 ? int64_t(4 * m.Insert * double(peerBytes)) + 4 : 0;
    const int64_t flood = m.FloodAt >= 0 ? m.FloodBytes : 0;
    return (peerBytes + inserted + flood) / readSize + 2 + 2 * delays;
}

// The adapter latency of a run through the USB-serial adapter model, drawn
// from the seed apart from its faults: 1 to 32 ms, the range of users'
// adapters, the common 16 among them.
inline int LatencyFromSeed(uint64_t seed) {
    static const int ms[] = {1, 4, 8, 16, 24, 32};
    uint64_t x = seed * 0xD1B54A32D192ED03ull + 0x61646170746572ull;
    x ^= x >> 29;
    x *= 0xBF58476D1CE4E5B9ull;
    x ^= x >> 32;
    return ms[x % (sizeof ms / sizeof *ms)];
}

// The longest all delays of a mix can hold the line.
inline int64_t DelayMs(const TChaosMix& m) {
    return m.Delay > 0 ? int64_t(m.MaxDelays) * m.MaxDelayMs : 0;
}

class TRig {
public:
    virtual ~TRig() { Close(); }

    // A fresh model, window and panel; the code (and EEPROM) image filled
    // with a pattern of seed. latencyMs > 0: the model behind the USB-serial
    // adapter model with that latency.
    void Open(uint64_t seed, int latencyMs = 0) {
        latency_ = latencyMs;
        MakeSim();
        TAdapterModel adapter;
        adapter.LatencyMs = latencyMs;
        sim->SetAdapter(adapter);
        sim->Start();
        w = std::make_unique<TfrmMain>(dir.filePath("kelvora.INI"));
        w->show();
        if (!QTest::qWaitForWindowExposed(w.get())) return;
        w->CommPort.SetDeviceName(sim->SlavePath());
        TSimulator* s = sim.get();
        w->CommPort.SetModemLineObserver([s](bool dtr, bool rts) { s->SetModemLines(dtr, rts); });
        OpenPanel();
        ConfigureLine();
        uint64_t x = seed * 2654435761u + 7;
        for (THexGrid* g : {w->HexGrid_Code, w->HexGrid_EE}) {
            for (int i = 0; i < g->DataCount(); ++i) {
                x = x * 6364136223846793005ull + 1442695040888963407ull;
                g->Data()[i] = uint8_t(x >> 56);
            }
        }
        ChipMatchesImage();
    }
    void Close() {
        if (w) {
            if (p && p->Worker) p->StopProcess();
            // The images the run changed are let go, the operation stopped.
            ScriptedResponder leave;
            w->close();
            w.reset();
        }
        p = nullptr;
        TSendThread::WaitAll(5000);
        sim.reset();
    }

    virtual TFamily Family() const = 0;
    virtual std::vector<TOp> Ops() = 0;
    // The code and EEPROM image sizes the panel keeps.
    virtual int CodeSize() const = 0;
    virtual int EEPROMSize() const { return w->HexGrid_EE->DataCount(); }

    // Buttons that must be enabled when no operation runs.
    QList<QToolButton*> Buttons() const {
        QList<QToolButton*> r;
        for (QToolButton* t : p->findChildren<QToolButton*>())
            if (t->property("Tag").toInt() == 1) r << t;
        if (p->sbStop) r << p->sbStop;
        return r;
    }
    QByteArray Code() const {
        return QByteArray(reinterpret_cast<const char*>(w->HexGrid_Code->Data()),
                          w->HexGrid_Code->DataCount());
    }
    QByteArray EEPROM() const {
        return QByteArray(reinterpret_cast<const char*>(w->HexGrid_EE->Data()),
                          w->HexGrid_EE->DataCount());
    }

    QTemporaryDir dir;
    std::unique_ptr<TSimulator> sim;
    std::unique_ptr<TfrmMain> w;
    TfrmDevice* p = nullptr;

protected:
    int latency_ = 0;
    virtual void MakeSim() = 0;
    virtual void OpenPanel() = 0;
    virtual void ConfigureLine() = 0;
    // The chip holds what the image holds in the operations' range, so that
    // Verify passes on a clean line.
    virtual void ChipMatchesImage() = 0;
    int CharMs() const { return CharTime(w->CommPort.Databits(), w->CommPort.BaudRate()); }
    // What the adapter adds to a read: its first byte, and every packet
    // after it, may come one latency late; a read ends on silence only after
    // the gap floor, which is longer than any latency.
    int64_t LatencyMs() const { return latency_; }
    int Baud() const { return BaudRateValue(w->CommPort.BaudRate()); }
    void SetRange(int bufFrom, int chipFrom, int chipTo) {
        p->edBufFrom->SetValue(bufFrom);
        p->edChipFrom->SetValue(chipFrom);
        p->edChipTo->SetValue(chipTo);
    }
};

// ---------------------------------------------------------------------------
// Philips 89C51RD+ at 2400 baud.
//
// ct = CharTime (3 ms), wc = the write limit 10 ct, fl = the serial layer's
// gap floor, lat = the adapter's latency (0 without). A read of n characters
// under phase (interval, multiplier m, constant c) ends within
// rd(n, m, c) = n m ct + max(c ct, fl) + lat, and
// ReadChars adds the characters' wire time st(n) = n * 12 bits / baud. The
// limits:
//   a "U"      U  = wc + rd(1,1,1) + st(1) + rd(2,1,1) + st(2) + 10 (a wrong answer's rest)
//   handshake  H  = 5 (1 + 50 + 10 U) + 9 U + 2 fl (the late answers dropped)
//   a record   Ex(len, answer, c) = wc + rd(len,1,c) + st(len) + rd(answer,1,c) + st(answer)
//   Read, Verify, Blank check: H + wc + StreamReads(peer bytes, mix, 100) rd(100,1,1) + Q,
//              Q = ListingQuietMs: a display cut short is over after that silence
//   Program (b blocks, n bytes): H + Ex(13,3,1) + b (wc + st(15) + st(3) + fl + lat)
//              + n/8 Ex(27,3,10); the erase waits for its answer without a
//              limit, until the user stops it (the run presses Stop then)
//   Miscellaneous read: H + 6 Ex(15,5,1)
//   Status and boot vector: H + Ex(13,3,1) + (3 + repeats) Ex(17,3,1000)
//   Security bits (k): H + Ex(13,3,1) + (k + repeats) Ex(15,3,1000)
//   Reset loader: H
// and every limit adds the longest the mix's delays can hold the line.
class TPhilipsRig : public TRig {
public:
    static constexpr int From = 0x2100, To = 0x21FF, Buf = 0x8000;
    static constexpr int BlankFrom = 0x3000; // the model's flash is blank there
    TPhilips89Sim& Sim() { return static_cast<TPhilips89Sim&>(*sim); }
    TfrmDevicePhilips89& Panel() { return static_cast<TfrmDevicePhilips89&>(*p); }
    TFamily Family() const override { return fPhilips; }
    int CodeSize() const override { return 0x10000; }

    std::vector<TOp> Ops() override {
        const int64_t ct = CharMs(), wc = 10 * ct, fl = w->CommPort.GapFloorMs();
        const int64_t lat = LatencyMs();
        const int baud = Baud();
        auto rd = [=](int64_t n, int64_t m, int64_t c) {
            return n * m * ct + std::max(c * ct, fl) + lat;
        };
        auto st = [baud](int64_t n) { return (n * 12 * 1000 + baud - 1) / baud; };
        auto ex = [=](int64_t len, int64_t ans, int64_t c) {
            return wc + rd(len, 1, c) + st(len) + rd(ans, 1, c) + st(ans);
        };
        auto exErase = [=](int64_t len, int64_t ans) { return wc + st(len) + st(ans) + fl + lat; };
        const int64_t U = wc + rd(1, 1, 1) + st(1) + rd(2, 1, 1) + st(2) + 10;
        const int64_t H = 5 * (1 + 50 + 10 * U) + 9 * U + 2 * fl;
        const int n = To - From + 1;
        const int64_t display = 24 + (n / 16 + 1) * 39;
        const int repeats = TSeededAnswers::MaxRepeats;
        auto range = [this] { SetRange(Buf, From, To); };
        auto blankRange = [this] { SetRange(Buf, BlankFrom, BlankFrom + To - From); };
        auto memory = [=](const char* name, QToolButton* b, bool writes) {
            TOp op{name,
                   writes || std::string(name) == "Verify" ? std::function<void()>(range)
                                                           : blankRange,
                   [b] { return b; }, 3 + display,
                   [=](const TChaosMix& m) {
                       return H + wc + StreamReads(3 + display, m, 100) * rd(100, 1, 1) +
                              ListingQuietMs + DelayMs(m);
                   }};
            if (writes) {
                op.writeFrom = Buf;
                op.writeCount = n;
            }
            return op;
        };
        TfrmDevicePhilips89& q = Panel();
        std::vector<TOp> ops;
        ops.push_back(memory("Read", q.sbRead, true));
        ops.push_back(memory("Verify", q.sbVerify, false));
        ops.push_back(memory("BlankCheck", q.sbBlankCheck, false));
        ops.push_back({"Program", range, [&q] { return q.sbProgr; }, 3 + 16 + 18 + (n / 8) * 30,
                       [=](const TChaosMix& m) {
                           return H + ex(13, 3, 1) + exErase(15, 3) + (n / 8) * ex(27, 3, 10) +
                                  DelayMs(m);
                       }});
        ops.push_back({"ResetLoader", nullptr, [&q] { return q.sbReset; }, 3,
                       [=](const TChaosMix& m) { return H + DelayMs(m); }});
        ops.push_back({"MiscRead", nullptr, [&q] { return q.sbMiscRead; }, 3 + 6 * 20,
                       [=](const TChaosMix& m) { return H + 6 * ex(15, 5, 1) + DelayMs(m); }});
        ops.push_back({"StatusBootVector", nullptr, [&q] { return q.sbProgrStatus; },
                       3 + 16 + 3 * 20,
                       [=](const TChaosMix& m) {
                           return H + ex(13, 3, 1) + (3 + repeats) * ex(17, 3, 1000) + DelayMs(m);
                       }});
        ops.push_back({"Security", [&q] { q.rgSecurityLevelItems[2]->click(); },
                       [&q] { return q.sbSetSecurityLevel; }, 3 + 16 + 2 * 18,
                       [=](const TChaosMix& m) {
                           return H + ex(13, 3, 1) + (2 + repeats) * ex(15, 3, 1000) + DelayMs(m);
                       }});
        return ops;
    }

protected:
    void MakeSim() override { sim = std::make_unique<TPhilips89Sim>("89C51RD+"); }
    void OpenPanel() override {
        w->OpenPhilips->trigger();
        p = qobject_cast<TfrmDevicePhilips89*>(w->DevicePanel);
        TfrmDevicePhilips89& q = Panel();
        q.cbDevice->setCurrentIndex(3);
        q.cbDeviceChange();
        q.edOscFreq->setText("0B");
        q.edStatusByte->setText("FF");
        q.edBootVector->setText("FC");
    }
    void ConfigureLine() override { w->CommPort.SetBaudRate(br2400); }
    void ChipMatchesImage() override { Sim().SetFlash(From, Code().mid(Buf, To - From + 1)); }
};

// ---------------------------------------------------------------------------
// Dallas DS5000FP at 9600 baud, the loader pacing its input with XOFF/XON.
//
// ct = CharTime (1 ms), wc = the write limit 10 ct, fl = the serial layer's
// gap floor, lat = the adapter's latency (0 on the plain line), and a read
// ends within rd(n, m, c) = n m ct + max(c ct, fl) + lat.
//   handshake  H = wc + 5 (wc + rd(200,1,1)) + wc + rd(200,1,1)
//   Read, Verify: H + wc + StreamReads(peer bytes, mix, 100) rd(100,3,1) + Q,
//              Q = ListingQuietMs: a dump without its prompt is over after that silence
//   Program (r records of 45 characters): H + Wl + (r + 2) (45 2 ct + busy)
//              + StreamReads(peer bytes, mix, 1024) rd(1024,1,1)
//              + the drain (1 s still, or the queue at the line's pace)
//              + the early 03h's limit max(10 ct, 500) ms
//              + the wait for the prompt after the load: 2 ct per character
//              sent + Wr.
//              A write waits for its characters (2 ct each) and the loader's
//              busy time (1 ms a record); Wl = LoadWriteLimitMs (the hold
//              and a full driver queue) ends the load, once; Wr =
//              TDallasLoader::HeldWriteLimitMs.
//   Read MCON, Write MCON, Lock: H + wc + rd(100,1,1)
//   Unlock: H + wc + rd(100,1,1000)
//   Reset loader: H
// and every limit adds the longest the mix's delays can hold the line.
class TDallasRig : public TRig {
public:
    static constexpr int From = 0x2100, To = 0x21FF, Buf = 0x4000;
    TDallasSim& Sim() { return static_cast<TDallasSim&>(*sim); }
    TfrmDeviceDallas& Panel() { return static_cast<TfrmDeviceDallas&>(*p); }
    TFamily Family() const override { return fDallas; }
    int CodeSize() const override { return TDallasSim::MemorySize; }

    std::vector<TOp> Ops() override {
        const int64_t ct = CharMs(), wc = 10 * ct, fl = w->CommPort.GapFloorMs(), lat = LatencyMs();
        auto rd = [=](int64_t n, int64_t m, int64_t c) {
            return n * m * ct + std::max(c * ct, fl) + lat;
        };
        const int64_t H = wc + 5 * (wc + rd(200, 1, 1)) + wc + rd(200, 1, 1);
        const int n = To - From + 1, records = (n + 15) / 16;
        const int64_t hs = 60 + 5 * 3; // banner, prompts
        const int64_t dump = 14 + records * 45 + 3;
        const int64_t wr = TDallasLoader::HeldWriteLimitMs;
        const int64_t wl = TDallasLoader::LoadWriteLimitMs(uint32_t(ct));
        const int64_t drain = std::max<int64_t>(1000, int64_t(records) * 45 * 10 * 1000 / Baud());
        auto range = [this] { SetRange(Buf, From, To); };
        TfrmDeviceDallas& q = Panel();
        auto cmd = [=](const char* name, QToolButton* b, int64_t c) {
            return TOp{name, nullptr, [b] { return b; }, hs + 12,
                       [=](const TChaosMix& m) { return H + wc + rd(100, 1, c) + DelayMs(m); }};
        };
        std::vector<TOp> ops;
        for (auto [name, b, writes] :
             {std::tuple{"Read", q.sbRead, true}, std::tuple{"Verify", q.sbVerify, false}}) {
            TOp op{name, range, [b = b] { return b; }, hs + dump,
                   [=](const TChaosMix& m) {
                       return H + wc + StreamReads(hs + dump, m, 100) * rd(100, 3, 1) +
                              ListingQuietMs + DelayMs(m);
                   }};
            if (writes) {
                op.writeFrom = Buf;
                op.writeCount = n;
            }
            ops.push_back(op);
        }
        const int64_t prog = hs + 3 + records * 47 + 48;
        ops.push_back({"Program", range, [&q] { return q.sbProgr; }, prog,
                       [=](const TChaosMix& m) {
                           return H + wl + (records + 2) * (45 * 2 * ct + 1) +
                                  StreamReads(prog, m, 1024) * rd(1024, 1, 1) + drain +
                                  std::max<int64_t>(10 * ct, 500) + 2 * ct * (records * 45 + 20) +
                                  wr + DelayMs(m);
                       }});
        ops.push_back({"ResetLoader", nullptr, [&q] { return q.sbReset; }, hs,
                       [=](const TChaosMix& m) { return H + DelayMs(m); }});
        ops.push_back(cmd("ReadMCON", q.sbReadMCON, 1));
        TOp write = cmd("WriteMCON", q.sbWriteMCON, 1);
        write.prepare = [&q] {
            q.cbPartition->setCurrentIndex(5);
            q.SetMaxUs(0);
            q.cbCE2->setChecked(false);
        };
        ops.push_back(write);
        ops.push_back(cmd("Lock", q.sbLock, 1));
        ops.push_back(cmd("Unlock", q.sbUnLock, 1000));
        return ops;
    }

protected:
    void MakeSim() override {
        auto s = std::make_unique<TDallasSim>();
        s->SetEraseMs(100);
        sim = std::move(s);
    }
    void OpenPanel() override {
        w->OpenDallas->trigger();
        p = qobject_cast<TfrmDeviceDallas*>(w->DevicePanel);
    }
    void ConfigureLine() override { w->CommPort.SetBaudRate(br9600); }
    void ChipMatchesImage() override { Sim().SetMemory(From, Code().mid(Buf, To - From + 1)); }
};

// ---------------------------------------------------------------------------
// AT90S2313 programmer at 57600 baud (its panel's setting).
//
// ct = CharTime (1 ms), wc = the write limit 10 ct, fl = the serial layer's
// gap floor, lat = the adapter's latency (0 on the plain line), and
// rd(n, m, c) = n m ct + max(c ct, fl) + lat. An echo or answer read of n
// characters waits rdA(n, c) = n ct + max(c ct, fl) + lat; a prompt is read
// in pieces within the limits of one such read of a block. A listing is read
// as it comes, to its closing prompt; each of its reads ends within
// L = rdA(100, 1).
//   a command  Cmd(c) = wc + 2 rdA(100, c)
//   handshake  H = wc + rd(100,1,1) + Cmd(1)
//   Read (w words): H + 2 Cmd(1) + StreamReads(code listing, mix, 100) L
//              + StreamReads(EEPROM listing, mix, 100) L + Cmd(1) + rd(100,1,1) + 2 Q
//   Verify, Blank check: H + Cmd(1) + StreamReads(code listing, mix, 100) L + Cmd(1) + Q
//   with Q = ListingQuietMs: a listing cut short is over after that silence
//   Program code and EEPROM (w words): H + (2 + w/16 + 8) Cmd(100) + 2 rd(100,1,100)
//   Program fuse and lock: H + 2 Cmd(100)
//   Erase: H + Cmd(1000)
// and every limit adds the longest the mix's delays can hold the line.
class TAT90S2313Rig : public TRig {
public:
    static constexpr int From = 0x100, To = 0x17F, Buf = 0x200; // words
    static constexpr int BlankFrom = 0x300;                     // erased on the model
    TAT90S2313Sim& Sim() { return static_cast<TAT90S2313Sim&>(*sim); }
    TfrmAT90S2313& Panel() { return static_cast<TfrmAT90S2313&>(*p); }
    TFamily Family() const override { return fAT90S2313; }
    int CodeSize() const override { return 0x800; }
    int EEPROMSize() const override { return TAT90S2313Sim::EEPROMBytes; }

    std::vector<TOp> Ops() override {
        const int64_t ct = CharMs(), wc = 10 * ct, fl = w->CommPort.GapFloorMs();
        const int64_t lat = LatencyMs();
        auto rd = [=](int64_t n, int64_t m, int64_t c) {
            return n * m * ct + std::max(c * ct, fl) + lat;
        };
        auto rdA = [=](int64_t n, int64_t c) { return n * ct + std::max(c * ct, fl) + lat; };
        auto Cmd = [=](int64_t c) { return wc + 2 * rdA(100, c); };
        const int64_t L = rdA(100, 1);
        const int64_t H = wc + rd(100, 1, 1) + Cmd(1);
        const int words = To - From + 1;
        const int64_t hs = 1 + 6;
        const int64_t codeList = 16 + (words / 16 + 1) * (7 + 16 * 4 + 2);
        const int64_t eeList = 16 + 9 * (7 + 16 * 2 + 2);
        auto range = [this] { SetRange(Buf, From, To); };
        TfrmAT90S2313& q = Panel();
        auto choose = [&q](bool code, bool ee, bool fuse, bool lock) {
            q.cbCode->setChecked(code);
            q.cbEEPROM->setChecked(ee);
            q.cbFuse->setChecked(fuse);
            q.cbLock->setChecked(lock);
        };
        std::vector<TOp> ops;
        TOp read{"Read", range, [&q] { return q.sbRead; }, hs + codeList + eeList + 30,
                 [=](const TChaosMix& m) {
                     return H + 2 * Cmd(1) + StreamReads(codeList, m, 100) * L +
                            StreamReads(eeList, m, 100) * L + Cmd(1) + rd(100, 1, 1) +
                            2 * ListingQuietMs + DelayMs(m);
                 }};
        read.writeFrom = 2 * Buf;
        read.writeCount = 2 * words;
        read.writesEEPROM = true;
        ops.push_back(read);
        auto blankRange = [this] { SetRange(Buf, BlankFrom, BlankFrom + To - From); };
        for (auto [name, b] : {std::pair{"Verify", q.sbVerify}, {"BlankCheck", q.sbBlankCheck}})
            ops.push_back(
                {name, std::string(name) == "Verify" ? std::function<void()>(range) : blankRange,
                 [b = b] { return b; }, hs + codeList,
                 [=](const TChaosMix& m) {
                     return H + 2 * Cmd(1) + StreamReads(codeList, m, 100) * L + ListingQuietMs +
                            DelayMs(m);
                 }});
        const int64_t lines = 2 + words / 16 + 8;
        ops.push_back({"Program",
                       [=] {
                           range();
                           choose(true, true, false, false);
                       },
                       [&q] { return q.sbProgr; }, hs + lines * 40,
                       [=](const TChaosMix& m) {
                           return H + lines * Cmd(100) + 2 * rd(100, 1, 100) + DelayMs(m);
                       }});
        ops.push_back({"FuseLock",
                       [=, &q] {
                           range();
                           choose(false, false, true, true);
                           q.cbSPIEN->setChecked(true);
                           q.cbBit1->setChecked(true);
                       },
                       [&q] { return q.sbProgr; }, hs + 2 * 16,
                       [=](const TChaosMix& m) { return H + 2 * Cmd(100) + DelayMs(m); }});
        ops.push_back({"Erase", nullptr, [&q] { return q.sbErase; }, hs + 12,
                       [=](const TChaosMix& m) { return H + Cmd(1000) + DelayMs(m); }});
        return ops;
    }

protected:
    void MakeSim() override { sim = std::make_unique<TAT90S2313Sim>(); }
    void OpenPanel() override {
        w->OpenAT90S2313->trigger();
        p = qobject_cast<TfrmAT90S2313*>(w->DevicePanel);
    }
    void ConfigureLine() override {}
    void ChipMatchesImage() override {
        const QByteArray c = Code();
        for (int a = From; a <= To; ++a) {
            const int i = 2 * (Buf + a - From);
            Sim().SetCodeWord(a, uint16_t(uint8_t(c[i + 1]) << 8 | uint8_t(c[i])));
        }
        const QByteArray e = EEPROM();
        for (int a = 0; a < TAT90S2313Sim::EEPROMBytes && a < e.size(); ++a)
            Sim().SetEEPROMByte(a, uint8_t(e[a]));
    }
};

inline std::unique_ptr<TRig> MakeRig(TFamily f) {
    switch (f) {
    case fPhilips:
        return std::make_unique<TPhilipsRig>();
    case fDallas:
        return std::make_unique<TDallasRig>();
    case fAT90S2313:
        break;
    }
    return std::make_unique<TAT90S2313Rig>();
}

} // namespace chaos
