// The simulator harness: echo and scripted peers, the wire's character time,
// the fault options and the transcript, seen from a plain slave descriptor.
#include "sim/DallasSim.h"
#include "sim/Philips89Sim.h"
#include "sim/Simulator.h"
#include "tests/sim/Slave.h"

#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <poll.h>
#include <termios.h>
#include <thread>
#include <unistd.h>

namespace {
using namespace simtest;

TEST(Simulator, EchoPeerAnswersAfterEveryNthByteAndKeepsATranscript) {
    TEchoPeer peer;
    peer.SetReply(3, "OK\n");
    peer.Start();
    Slave port(peer.SlavePath());
    port.Write("abcdef");
    EXPECT_EQ(port.Read(12, 3000), "abcOK\ndefOK\n");
    EXPECT_EQ(peer.Received(), "abcdef");
    EXPECT_EQ(peer.Sent(), "abcOK\ndefOK\n");
    const auto t = peer.Transcript();
    ASSERT_FALSE(t.empty());
    EXPECT_TRUE(t.front().fromPort);
    QByteArray in, out;
    for (const TTranscriptEntry& e : t)
        (e.fromPort ? in : out) += e.bytes;
    EXPECT_EQ(in, "abcdef");
    EXPECT_EQ(out, "abcOK\ndefOK\n");
    const QString text = peer.TranscriptText();
    EXPECT_TRUE(text.contains("port->peer")) << text.toStdString();
    EXPECT_TRUE(text.contains("61 62 63")) << text.toStdString();
    EXPECT_TRUE(text.contains("|abc")) << text.toStdString();
    peer.ClearTranscript();
    EXPECT_TRUE(peer.Transcript().empty());
    EXPECT_TRUE(peer.Received().isEmpty());
}

TEST(Simulator, FaultsChangeWhatReachesThePort) {
    struct Case {
        const char* name;
        std::function<void(TSimulator&)> fault;
        QByteArray arrives;
    };
    const Case cases[] = {
        {"none", [](TSimulator&) {}, "abcde"},
        {"drop", [](TSimulator& s) { s.DropSentByte(2); }, "abde"},
        {"alter", [](TSimulator& s) { s.AlterSentByte(1, 'X'); }, "aXcde"},
        {"drop and alter",
         [](TSimulator& s) {
             s.DropSentByte(0);
             s.AlterSentByte(4, '!');
         },
         "bcd!"},
        {"silent", [](TSimulator& s) { s.SetSilent(true); }, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TEchoPeer peer;
        c.fault(peer);
        peer.Start();
        Slave port(peer.SlavePath());
        port.Write("abcde");
        ASSERT_TRUE(peer.WaitReceived(5, 3000));
        EXPECT_TRUE(peer.WaitIdle(3000));
        EXPECT_EQ(port.Read(5, c.arrives.size() == 5 ? 3000 : 100), c.arrives);
        EXPECT_EQ(peer.Received(), "abcde");
        EXPECT_EQ(peer.Sent(), c.arrives);
    }
}

TEST(Simulator, CharacterTimeAndLateAnswersDelayTheBytes) {
    struct Case {
        const char* name;
        std::function<void(TSimulator&)> set;
        int bytes;
        double minMs;
    };
    const Case cases[] = {
        {"5 ms per character", [](TSimulator& s) { s.SetCharTimeUs(5000); }, 20, 95},
        {"wire at 1200 baud", [](TSimulator& s) { s.SetWire(1200); }, 10, 70},
        {"answer 150 ms late", [](TSimulator& s) { s.SetAnswerDelayMs(150); }, 1, 145},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TEchoPeer peer;
        c.set(peer);
        peer.Start();
        Slave port(peer.SlavePath());
        const QByteArray data(c.bytes, 'u');
        const auto t0 = Clock::now();
        port.Write(data);
        EXPECT_EQ(port.Read(c.bytes, 5000), data);
        const double ms = MsSince(t0);
        std::printf("    [time] %-30s %8.2f ms\n", c.name, ms);
        EXPECT_GE(ms, c.minMs);
    }
}

// A peer stopped and started again keeps pacing its wire from the last byte.
TEST(Simulator, ARestartedPeerSendsAtOnce) {
    TEchoPeer peer;
    peer.SetCharTimeUs(1000);
    peer.Start();
    Slave port(peer.SlavePath());
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    port.Write("a");
    EXPECT_EQ(port.Read(1, 3000), "a");
    peer.Stop();
    peer.Start();
    const auto t0 = Clock::now();
    port.Write("b");
    EXPECT_EQ(port.Read(1, 3000), "b");
    EXPECT_LT(MsSince(t0), 150);
}

TEST(Simulator, HangingUpClosesTheMasterInTheMiddle) {
    {
        TEchoPeer peer;
        peer.SetEcho(false);
        peer.HangUpAfterReceived(3);
        peer.Start();
        Slave port(peer.SlavePath());
        port.Write("abcdef");
        EXPECT_EQ(port.Read(1, 3000), "");
        EXPECT_TRUE(port.hungUp);
        EXPECT_TRUE(peer.HungUp());
        EXPECT_EQ(peer.Received(), "abc");
        EXPECT_TRUE(peer.TranscriptText().contains("hung up"));
    }
    {
        TEchoPeer peer;
        peer.HangUpAfterSent(4);
        peer.Start();
        Slave port(peer.SlavePath());
        peer.Send("hello world");
        EXPECT_EQ(port.Read(11, 3000), "hell");
        EXPECT_TRUE(port.hungUp);
        EXPECT_EQ(peer.Sent(), "hell");
    }
    {
        TEchoPeer peer;
        peer.Start();
        Slave port(peer.SlavePath());
        peer.HangUp();
        EXPECT_TRUE(peer.HungUp());
        port.Read(1, 3000);
        EXPECT_TRUE(port.hungUp);
        peer.Send("late"); // ignored, no crash
        peer.Stop();
        peer.Stop();
    }
}

TEST(Simulator, ScriptedPeerAnswersByRuleOrHandler) {
    TScriptedPeer peer;
    peer.AddReply("ping", "pong");
    peer.AddReply("\r", ">");
    peer.Start();
    Slave port(peer.SlavePath());
    port.Write("xxping");
    EXPECT_EQ(port.Read(4, 3000), "pong");
    port.Write("pin\r");
    EXPECT_EQ(port.Read(1, 3000), ">");
    peer.SetHandler([](TScriptedPeer& p, uint8_t b) { p.Send(QByteArray(1, char(b + 1))); });
    port.Write("HAL");
    EXPECT_EQ(port.Read(3, 3000), "IBM");
}

// The adapter model: packets and latency toward the port, the queue from it,
// the bytes a UART still sends after XOFF.
struct AdapterCase {
    const char* name;
    TAdapterModel adapter;
    int64_t charUs;
    std::function<void(TScriptedPeer& peer, Slave& port)> run;
};

void PrintTo(const AdapterCase& c, std::ostream* os) {
    *os << c.name;
}

class Adapter : public ::testing::TestWithParam<AdapterCase> {};

TEST_P(Adapter, ShapesTheLine) {
    const AdapterCase& c = GetParam();
    TScriptedPeer peer;
    peer.SetAdapter(c.adapter);
    peer.SetCharTimeUs(c.charUs);
    peer.SetHandler([](TScriptedPeer&, uint8_t) {});
    peer.Start();
    Slave port(peer.SlavePath());
    c.run(peer, port);
}

TAdapterModel Model(int latencyMs, int packet = 62, int fifo = 8) {
    TAdapterModel a;
    a.LatencyMs = latencyMs;
    a.PacketBytes = packet;
    a.FifoAfterXoff = fifo;
    return a;
}

// The peer sends XOFF after the 10th byte it got. While the XOFF crosses the
// wire, the 11th byte crosses the other way.
void XoffAfterTen(TScriptedPeer& peer) {
    auto count = std::make_shared<int>(0);
    peer.SetHandler([count](TScriptedPeer& p, uint8_t) {
        if (++*count == 10) p.SendFirst(QByteArray(1, char(0x13)));
    });
}

void PortHeldAfter(TScriptedPeer& peer, Slave& port, int taken, bool ixon) {
    XoffAfterTen(peer);
    if (ixon) port.SetInputFlags(IXON);
    port.Write(QByteArray(100, 'w'));
    if (ixon) {
        // Held with the FIFO spent: the count is final until XON, which the
        // test sends only once it has checked.
        ASSERT_TRUE(peer.WaitPortHeld(5000)) << peer.Received().size();
        EXPECT_EQ(peer.Received().size(), taken);
        EXPECT_FALSE(peer.WaitReceived(taken + 1, 100)) << "a held queue let a byte through";
        EXPECT_TRUE(peer.PortHeld());
        peer.Send(QByteArray(1, char(0x11)));
    }
    // Without IXON nothing holds the queue, and no XON comes to release it.
    EXPECT_TRUE(peer.WaitReceived(100, 5000)) << peer.Received().size();
    EXPECT_EQ(peer.Received().size(), 100);
    EXPECT_FALSE(peer.PortHeld());
}

const AdapterCase adapterCases[] = {
    {"FullPacketsGoAtOnce", Model(400), 0,
     [](TScriptedPeer& peer, Slave& port) {
         const auto t0 = Clock::now();
         peer.Send(QByteArray(130, 'p'));
         EXPECT_EQ(port.Read(130, 200).size(), 124);
         EXPECT_EQ(port.Read(6, 3000).size(), 6);
         EXPECT_GE(MsSince(t0), 380);
     }},
    {"APartPacketWaitsForTheLatency", Model(150), 0,
     [](TScriptedPeer& peer, Slave& port) {
         const auto t0 = Clock::now();
         peer.Send("0123456789");
         EXPECT_EQ(port.Read(10, 100), "");
         EXPECT_EQ(port.Read(10, 3000), "0123456789");
         EXPECT_GE(MsSince(t0), 140);
     }},
    {"PacketsFollowTheWire", Model(200), 2000,
     [](TScriptedPeer& peer, Slave& port) {
         // 62 bytes take 124 ms on the wire and go as one packet; the rest
         // leaves 200 ms after its first byte, long after the wire is idle.
         // The margins are wide, so a test thread that wakes late still
         // cannot see a packet before its time.
         const auto t0 = Clock::now();
         peer.Send(QByteArray(100, 'q'));
         EXPECT_EQ(port.Read(100, 55), "");
         EXPECT_EQ(port.Read(100, 150).size(), 62);
         EXPECT_EQ(port.Read(38, 3000).size(), 38);
         EXPECT_GE(MsSince(t0), 320);
         EXPECT_EQ(peer.Sent(), QByteArray(100, 'q'));
     }},
    {"TheQueueTakesABigWriteAtOnce", Model(16), 200,
     [](TScriptedPeer& peer, Slave& port) {
         // The write and even tcdrain return while the bytes are on their way.
         const auto t0 = Clock::now();
         port.Write(QByteArray(3000, 'b'));
         port.Drain();
         EXPECT_LT(MsSince(t0), 300);
         // The adapter has taken them all while the model got few.
         int queued = 0;
         for (int i = 0; i < 100 && queued < 1500; ++i) {
             std::this_thread::sleep_for(std::chrono::milliseconds(2));
             queued = peer.AdapterQueued();
         }
         EXPECT_GE(queued, 1500);
         EXPECT_LT(peer.Received().size(), 1500);
         ASSERT_TRUE(peer.WaitReceived(3000, 10000));
         EXPECT_GE(MsSince(t0), 3000 * 0.2 * 0.9);
         EXPECT_EQ(peer.AdapterQueued(), 0);
     }},
    {"AQueueHoldsFifoBytesAfterXoff", Model(16, 62, 8), 1000,
     [](TScriptedPeer& peer, Slave& port) { PortHeldAfter(peer, port, 11 + 8, true); }},
    {"AQueueWithoutFifoHoldsAtOnce", Model(16, 62, 0), 1000,
     [](TScriptedPeer& peer, Slave& port) { PortHeldAfter(peer, port, 11, true); }},
    {"XoffHoldsNothingWithoutIxon", Model(16, 62, 8), 1000,
     [](TScriptedPeer& peer, Slave& port) { PortHeldAfter(peer, port, 100, false); }},
    {"ThePeerSendsFifoBytesAfterThePortsXoff", Model(16, 62, 8), 0,
     [](TScriptedPeer& peer, Slave& port) {
         port.SetInputFlags(IXOFF);
         port.Write(QByteArray(1, char(0x13)));
         ASSERT_TRUE(peer.WaitReceived(1, 3000));
         peer.Send(QByteArray(100, 'x'));
         EXPECT_EQ(port.Read(100, 300).size(), 8);
         EXPECT_TRUE(peer.PeerHeld());
         port.Write(QByteArray(1, char(0x11)));
         EXPECT_EQ(port.Read(92, 3000).size(), 92);
         EXPECT_FALSE(peer.PeerHeld());
     }},
};

INSTANTIATE_TEST_SUITE_P(Simulator, Adapter, ::testing::ValuesIn(adapterCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The line kelvora-sim --baud sets up keeps the wire's schedule both ways, by
// the transcript's clock: the port's bytes reach the model one character
// time apart, and the echo keeps up with them instead of drifting behind.
class RealWire : public ::testing::TestWithParam<int> {};

TEST_P(RealWire, KeepsTheScheduleBothWays) {
    constexpr int Baud = 57600, Bytes = 500;
    constexpr double CharUs = 10.0 * 1e6 / Baud;
    TEchoPeer peer;
    if (GetParam() > 0) peer.SetAdapter(Model(GetParam()));
    peer.SetRealWire(Baud);
    peer.Start();
    Slave port(peer.SlavePath());
    port.Write(QByteArray(Bytes, 'e'));
    ASSERT_EQ(port.Read(Bytes, 10000).size(), Bytes);
    int64_t firstIn = -1, lastIn = -1, lastOut = -1;
    for (const TTranscriptEntry& e : peer.Transcript()) {
        if (e.lines) continue;
        if (e.fromPort) {
            if (firstIn < 0) firstIn = e.usec;
            lastIn = e.usec;
        } else {
            lastOut = e.usec;
        }
    }
    const double wireUs = (Bytes - 1) * CharUs;
    std::printf("    [schedule] in %.1f ms, echo done %.1f ms, wire %.1f ms\n",
                (lastIn - firstIn) / 1e3, (lastOut - firstIn) / 1e3, wireUs / 1e3);
    EXPECT_GE(lastIn - firstIn, 0.9 * wireUs);
    EXPECT_LE(lastIn - firstIn, 1.1 * wireUs);
    EXPECT_GE(lastOut - firstIn, 0.95 * wireUs);
    EXPECT_LE(lastOut - firstIn, 1.25 * wireUs);
}

INSTANTIATE_TEST_SUITE_P(Simulator, RealWire, ::testing::Values(0, 16), [](const auto& info) {
    return info.param ? "Adapter" + std::to_string(info.param) + "ms" : std::string("Plain");
});

// A simulator serving for hours keeps only the newest of its transcript and
// of its model's records, however much went through it.
struct KeptCase {
    const char* name;
    std::function<std::unique_ptr<TSimulator>()> make;
    QByteArray chunk; // what the port sends, over and over
    std::function<void(TSimulator&)> check;
};

void PrintTo(const KeptCase& c, std::ostream* os) {
    *os << c.name;
}

class Kept : public ::testing::TestWithParam<KeptCase> {};

TEST_P(Kept, StaysBoundedOverManyOperations) {
    const KeptCase& c = GetParam();
    constexpr int64_t Limit = 64 * 1024, Through = 256 * 1024;
    std::unique_ptr<TSimulator> sim = c.make();
    sim->SetTranscriptLimit(Limit);
    sim->Start();
    Slave port(sim->SlavePath());
    int64_t most = 0;
    for (int64_t sent = 0; sent < Through; sent += c.chunk.size()) {
        port.Write(c.chunk);
        ASSERT_TRUE(sim->WaitReceived(sent + c.chunk.size(), 10000));
        port.Read(1 << 20, 0); // take the answers, so that the line never fills
        most = std::max(most, sim->TranscriptKeptBytes());
    }
    EXPECT_LE(most, Limit);
    EXPECT_TRUE(sim->Received().endsWith(c.chunk));
    EXPECT_FALSE(sim->Transcript().empty());
    EXPECT_TRUE(sim->TranscriptText().contains("earlier runs not kept"));
    if (c.check) c.check(*sim);
}

const QByteArray philipsRecord = ":01000000AA55";

const KeptCase keptCases[] = {
    {"Echo", [] { return std::make_unique<TEchoPeer>(); }, QByteArray(1000, 'k'), nullptr},
    {"PhilipsRecords", [] { return std::make_unique<TPhilips89Sim>(); }, philipsRecord.repeated(16),
     [](TSimulator& s) {
         const std::vector<QByteArray> r = static_cast<TPhilips89Sim&>(s).Records();
         ASSERT_FALSE(r.empty());
         EXPECT_EQ(r.back(), philipsRecord);
         EXPECT_LE(int64_t(r.size()) * philipsRecord.size(), s.TranscriptLimit() / 4);
     }},
    {"DallasPrompts", [] { return std::make_unique<TDallasSim>(); }, QByteArray(64, '\r'), nullptr},
};

INSTANTIATE_TEST_SUITE_P(Simulator, Kept, ::testing::ValuesIn(keptCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The log a model keeps of its records drops the oldest first.
TEST(Simulator, RecordLogKeepsTheNewest) {
    TRecordLog log;
    for (int i = 0; i < 1000; ++i)
        log.Add(QByteArray::number(i).rightJustified(36, '0'), 1000);
    EXPECT_LE(log.KeptBytes(), 1000);
    EXPECT_EQ(log.size() + size_t(log.Dropped()), 1000u);
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.All().back(), QByteArray("999").rightJustified(36, '0'));
    EXPECT_EQ(log.All().front(),
              QByteArray::number(1000 - int(log.size())).rightJustified(36, '0'));
}
} // namespace
