// Chaos runs: every operation of every chip panel against its model with
// seeded line faults (TSimulator::SetChaos). Whatever the line does, each run
// must end within the operation's time limit plus 2 s and leave the panel
// idle, the image outside the operation's range untouched and the image
// sizes as the panel keeps them.
//
// The PanelsAdapter runs do the same through the USB-serial adapter model,
// its latency drawn from the seed (LatencyFromSeed).
//
// KELVORA_CHAOS_SEEDS picks the seeds ("0-199", "3,17,40-45"); without it
// each operation runs three seeds that differ in their fault kind, and one
// through the adapter. Every
// test prints one CHAOS line (seeds, worst end time against its limit) and a
// CHAOS-FAIL line per failed seed, which scripts/chaos collects.
#include "tests/chaos/ChaosRig.h"

#include <QElapsedTimer>
#include <cstdio>
#include <cstdlib>
#include <gtest/gtest.h>
#include <sstream>

using namespace chaos;

namespace {

std::vector<uint64_t> SeedsFromText(const std::string& text) {
    std::vector<uint64_t> seeds;
    std::stringstream in(text);
    std::string part;
    while (std::getline(in, part, ',')) {
        if (part.empty()) continue;
        const size_t dash = part.find('-');
        const uint64_t a = std::stoull(part.substr(0, dash));
        const uint64_t b = dash == std::string::npos ? a : std::stoull(part.substr(dash + 1));
        for (uint64_t s = a; s <= b; ++s)
            seeds.push_back(s);
    }
    return seeds;
}

// The default sample for the op-th operation of a family: a main fault
// kind each on the port's output, on its input and mixed with a second
// kind, the kinds turning with the operation so that every family meets
// each of them.
std::vector<uint64_t> Seeds(int op, bool adapter) {
    if (const char* e = std::getenv("KELVORA_CHAOS_SEEDS")) return SeedsFromText(e);
    const uint64_t k = TChaosMix::KindCount;
    if (adapter) return {uint64_t(op % 3) * k + uint64_t(op + 1) % k};
    return {uint64_t(op) % k, k + uint64_t(op + 2) % k, 2 * k + uint64_t(op + 4) % k};
}

struct TCase {
    TFamily family;
    int op;
    const char* name;
    bool adapter = false;
};

const TCase Cases[] = {
    {fPhilips, 0, "Read"},
    {fPhilips, 1, "Verify"},
    {fPhilips, 2, "BlankCheck"},
    {fPhilips, 3, "Program"},
    {fPhilips, 4, "ResetLoader"},
    {fPhilips, 5, "MiscRead"},
    {fPhilips, 6, "StatusBootVector"},
    {fPhilips, 7, "Security"},
    {fDallas, 0, "Read"},
    {fDallas, 1, "Verify"},
    {fDallas, 2, "Program"},
    {fDallas, 3, "ResetLoader"},
    {fDallas, 4, "ReadMCON"},
    {fDallas, 5, "WriteMCON"},
    {fDallas, 6, "Lock"},
    {fDallas, 7, "Unlock"},
    {fAT90S2313, 0, "Read"},
    {fAT90S2313, 1, "Verify"},
    {fAT90S2313, 2, "BlankCheck"},
    {fAT90S2313, 3, "Program"},
    {fAT90S2313, 4, "FuseLock"},
    {fAT90S2313, 5, "Erase"},
};

// The first index in [from, to) where a and b differ, -1 for none.
int FirstDifference(const QByteArray& a, const QByteArray& b, int from, int to) {
    for (int i = std::max(from, 0); i < to && i < a.size() && i < b.size(); ++i)
        if (a[i] != b[i]) return i;
    return -1;
}

QByteArray Alphabet(int n) {
    QByteArray t(n, '\0');
    for (int i = 0; i < n; ++i)
        t[i] = char('A' + i % 26);
    return t;
}

void PrintTo(const TCase& c, std::ostream* os) {
    *os << FamilyName(c.family) << " " << c.name << (c.adapter ? " through the adapter" : "");
}

class Chaos : public ::testing::TestWithParam<TCase> {};

TEST_P(Chaos, SeededFaults) {
    const TCase c = GetParam();
    const std::vector<uint64_t> seeds = Seeds(c.op, c.adapter);
    // The line's name in the CHAOS lines: through the adapter apart.
    const std::string line = std::string(FamilyName(c.family)) + (c.adapter ? "@adapter" : "");
    const bool verbose = std::getenv("KELVORA_CHAOS_VERBOSE") != nullptr;
    int64_t worst = -1, worstLimit = 0;
    uint64_t worstSeed = 0;
    int failed = 0, notes = 0;
    for (const uint64_t seed : seeds) {
        std::unique_ptr<TRig> rig = MakeRig(c.family);
        const int latency = c.adapter ? LatencyFromSeed(seed) : 0;
        rig->Open(seed, latency);
        ASSERT_NE(rig->p, nullptr);
        std::vector<TOp> ops = rig->Ops();
        ASSERT_LT(size_t(c.op), ops.size());
        const TOp& op = ops[size_t(c.op)];
        ASSERT_EQ(op.name, c.name);
        if (op.prepare) op.prepare();
        const QByteArray code0 = rig->Code(), ee0 = rig->EEPROM();
        const TChaosMix mix = TChaosMix::FromSeed(seed, op.peerBytes);
        // The faults, and the adapter's latency where there is one.
        const std::string faults =
            mix.Describe().toStdString() +
            (latency > 0 ? ", latency " + std::to_string(latency) + " ms" : "");
        const int64_t limit = op.limitMs(mix);
        std::vector<std::string> why;
        TChaosCounts counts;
        int64_t took = 0;
        {
            TSeededAnswers answers(seed);
            rig->sim->SetChaos(seed, mix);
            QElapsedTimer t;
            t.start();
            op.button()->click();
            bool ended = WaitFor([&] { return rig->p->Worker == nullptr; }, int(limit + 2000));
            // An erase waits for the chip without a limit, its notice up,
            // until the user stops it: the user's Stop must end it at once.
            bool stopped = false;
            if (!ended && !rig->p->findChildren<TfrmMessage*>().isEmpty()) {
                stopped = true;
                rig->p->StopProcess();
                if (!WaitFor([&] { return rig->p->Worker == nullptr; }, 2000))
                    why.push_back("still waiting 2 s after Stop");
            }
            if (!ended && !stopped)
                ended = WaitFor([&] { return rig->p->Worker == nullptr; }, 3000);
            took = t.elapsed();
            counts = rig->sim->ChaosCounts();
            if (stopped) {
                // ended by the Stop above, or noted there
            } else if (!ended) {
                why.push_back("still running after " + std::to_string(took) + " ms");
                rig->p->StopProcess();
                WaitFor([&] { return rig->p->Worker == nullptr; }, 5000);
            } else if (took > limit + 2000) {
                why.push_back("ended after " + std::to_string(took) + " ms");
            }
            TfrmDevice* p = rig->p;
            if (p->Worker == nullptr) {
                if (p->ProgressBar->value() != 0)
                    why.push_back("progress " + std::to_string(p->ProgressBar->value()));
                for (QToolButton* b : rig->Buttons())
                    if (!b->isEnabled()) why.push_back(b->objectName().toStdString() + " disabled");
                if (!p->findChildren<TfrmMessage*>().isEmpty()) why.push_back("a notice is up");
            }
            const QByteArray code = rig->Code(), ee = rig->EEPROM();
            if (code.size() != rig->CodeSize())
                why.push_back("code image of " + std::to_string(code.size()) + " bytes");
            if (ee.size() != rig->EEPROMSize())
                why.push_back("EEPROM image of " + std::to_string(ee.size()) + " bytes");
            const int wf = op.writeFrom, wt = op.writeFrom + op.writeCount;
            for (int d : {FirstDifference(code, code0, 0, op.writeFrom < 0 ? code.size() : wf),
                          op.writeFrom < 0 ? -1 : FirstDifference(code, code0, wt, code.size())})
                if (d >= 0) why.push_back("code byte " + std::to_string(d) + " changed");
            if (!op.writesEEPROM) {
                const int d = FirstDifference(ee, ee0, 0, ee.size());
                if (d >= 0) why.push_back("EEPROM byte " + std::to_string(d) + " changed");
            }
            // A read that raised no box must have brought the chip's bytes
            // (the image held them before). Protocols without checksums
            // cannot always tell; this is noted, not failed.
            if (op.writeFrom >= 0 && answers.texts.empty() && p->Worker == nullptr) {
                const int d = FirstDifference(code, code0, wf, wt);
                if (d >= 0) {
                    ++notes;
                    std::printf("CHAOS-NOTE %s %s seed %llu (%s): no box, code byte %d wrong\n",
                                line.c_str(), c.name, (unsigned long long)seed, faults.c_str(), d);
                }
            }
            if (verbose) {
                std::string boxes;
                for (const QString& s : answers.texts)
                    boxes += " [" + s.left(40).simplified().toStdString() + "]";
                std::printf("CHAOS-RUN %s %s seed %llu: %lld ms of %lld; %s; dropped %lld "
                            "altered %lld inserted %lld delayed %lld in-dropped %lld "
                            "in-altered %lld flood %lld%s%s;%s\n",
                            line.c_str(), c.name, (unsigned long long)seed, (long long)took,
                            (long long)limit, faults.c_str(), (long long)counts.Dropped,
                            (long long)counts.Altered, (long long)counts.Inserted,
                            (long long)counts.Delayed, (long long)counts.DroppedIn,
                            (long long)counts.AlteredIn, (long long)counts.Flooded,
                            counts.Silenced ? " silenced" : "", counts.HungUp ? " hung up" : "",
                            boxes.c_str());
                std::fflush(stdout);
            }
        }
        rig->Close();
        if (took > worst) {
            worst = took;
            worstLimit = limit;
            worstSeed = seed;
        }
        if (!why.empty()) {
            ++failed;
            std::string all;
            for (const std::string& s : why)
                all += (all.empty() ? "" : "; ") + s;
            std::printf("CHAOS-FAIL %s %s seed %llu (%s): %s\n", line.c_str(), c.name,
                        (unsigned long long)seed, faults.c_str(), all.c_str());
            std::fflush(stdout);
            ADD_FAILURE() << line << " " << c.name << " seed " << seed << " (" << faults
                          << "): " << all << "\nrepeat: KELVORA_CHAOS_SEEDS=" << seed;
        }
    }
    std::printf("CHAOS %s %s seeds %zu failed %d worst %lld ms (seed %llu) limit %lld ms "
                "notes %d\n",
                line.c_str(), c.name, seeds.size(), failed, (long long)worst,
                (unsigned long long)worstSeed, (long long)worstLimit, notes);
    std::fflush(stdout);
}

std::string CaseName(const ::testing::TestParamInfo<TCase>& i) {
    return std::string(FamilyName(i.param.family)) + "_" + i.param.name;
}

std::vector<TCase> ThroughTheAdapter() {
    std::vector<TCase> r(std::begin(Cases), std::end(Cases));
    for (TCase& c : r)
        c.adapter = true;
    return r;
}

INSTANTIATE_TEST_SUITE_P(Panels, Chaos, ::testing::ValuesIn(Cases), CaseName);
INSTANTIATE_TEST_SUITE_P(PanelsAdapter, Chaos, ::testing::ValuesIn(ThroughTheAdapter()), CaseName);

// The same seed gives the same faults: the model's output hit at the same
// bytes in the same way, whatever the timing.
TEST(ChaosMix, SameSeedSameFaults) {
    for (uint64_t seed : {0ull, 8ull, 12ull, 16ull}) {
        SCOPED_TRACE(seed);
        std::vector<QByteArray> runs;
        for (int run = 0; run < 2; ++run) {
            TEchoPeer peer;
            TChaosMix mix = TChaosMix::FromSeed(seed, 400);
            mix.Delay = 0; // timing only; the bytes are compared
            mix.SilentAt = mix.HangUpAt = -1;
            peer.SetChaos(seed, mix);
            peer.Start();
            TComm comm;
            comm.SetDeviceName(peer.SlavePath());
            comm.Open();
            const QByteArray text = Alphabet(400);
            comm.Write(text.constData(), uint32_t(text.size()));
            ASSERT_TRUE(peer.WaitReceived(text.size(), 5000));
            peer.WaitIdle(2000);
            runs.push_back(peer.Sent());
            comm.Close();
        }
        EXPECT_EQ(runs[0], runs[1]);
        EXPECT_NE(runs[0], Alphabet(400)); // something was hit
    }
}

// Each kind does what it says on a line that echoes.
TEST(ChaosMix, EachKindHitsTheLine) {
    const QByteArray text = QByteArray(300, 'a');
    struct {
        const char* what;
        std::function<void(TChaosMix&)> set;
        std::function<void(const QByteArray& sent, const TChaosCounts&)> check;
    } cases[] = {
        {"drop", [](TChaosMix& m) { m.Drop = 0.05; },
         [&](const QByteArray& s, const TChaosCounts& n) {
             EXPECT_GT(n.Dropped, 0);
             EXPECT_EQ(s.size(), text.size() - n.Dropped);
         }},
        {"alter", [](TChaosMix& m) { m.Alter = 0.05; },
         [&](const QByteArray& s, const TChaosCounts& n) {
             EXPECT_GT(n.Altered, 0);
             EXPECT_EQ(s.size(), text.size());
             EXPECT_EQ(s.size() - s.count('a'), n.Altered);
         }},
        {"insert", [](TChaosMix& m) { m.Insert = 0.05; },
         [&](const QByteArray& s, const TChaosCounts& n) {
             EXPECT_GT(n.Inserted, 0);
             EXPECT_EQ(s.size(), text.size() + n.Inserted);
         }},
        {"flood", [](TChaosMix& m) { m.FloodAt = 10, m.FloodBytes = 2000; },
         [&](const QByteArray& s, const TChaosCounts&) {
             EXPECT_EQ(s.size(), text.size() + 2000);
             EXPECT_EQ(s.left(10), text.left(10));
         }},
        {"silence", [](TChaosMix& m) { m.SilentAt = 120; },
         [&](const QByteArray& s, const TChaosCounts& n) {
             EXPECT_TRUE(n.Silenced);
             EXPECT_EQ(s, text.left(120));
         }},
        {"drop-in", [](TChaosMix& m) { m.DropIn = 0.05; },
         [&](const QByteArray& s, const TChaosCounts& n) {
             EXPECT_GT(n.DroppedIn, 0);
             EXPECT_EQ(s.size(), text.size() - n.DroppedIn);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TEchoPeer peer;
        TChaosMix mix;
        c.set(mix);
        peer.SetChaos(42, mix);
        peer.Start();
        TComm comm;
        comm.SetDeviceName(peer.SlavePath());
        comm.Open();
        comm.Write(text.constData(), uint32_t(text.size()));
        ASSERT_TRUE(peer.WaitReceived(text.size(), 5000));
        peer.WaitIdle(2000);
        QTest::qWait(50);
        c.check(peer.Sent(), peer.ChaosCounts());
        comm.Close();
    }

    // A delay holds the line; a hang-up cuts it after the byte.
    TEchoPeer peer;
    TChaosMix mix;
    mix.Delay = 1; // the first byte already
    mix.MaxDelays = 1;
    mix.MaxDelayMs = 300;
    mix.HangUpAt = 5;
    peer.SetChaos(1, mix);
    peer.Start();
    TComm comm;
    comm.SetDeviceName(peer.SlavePath());
    comm.Open();
    QElapsedTimer t;
    t.start();
    comm.Write(text.constData(), 20);
    ASSERT_TRUE(WaitFor([&] { return peer.HungUp(); }, 3000));
    EXPECT_GE(t.elapsed(), peer.ChaosCounts().DelayMs - 5);
    EXPECT_EQ(peer.Sent(), text.left(6));
    comm.Close();
}

} // namespace
