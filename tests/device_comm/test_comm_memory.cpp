// The serial layer over a line of the test's own (TCommPort): the same
// transfers and limits as on a device, with an in-memory peer.
#include "common/Exceptions.h"
#include "device/Comm.h"
#include "tests/support/MemoryLine.h"

#include <gtest/gtest.h>

namespace {

class MemoryComm : public ::testing::Test {
protected:
    void SetUp() override {
        line.Attach(comm);
        comm.SetDeviceName(QStringLiteral("/nowhere/memory"));
        comm.Open();
    }
    QByteArray ReadSome(uint32_t count) {
        QByteArray buf(int(count), '\0');
        buf.truncate(int(comm.Read(buf.data(), count)));
        return buf;
    }
    TMemoryLine line;
    TComm comm;
};

TEST_F(MemoryComm, OpensWhateverTheNameAndPassesTheSettings) {
    EXPECT_TRUE(comm.Enabled());
    EXPECT_EQ(comm.Handle(), -1);
    comm.SetBaudRate(br57600);
    comm.SetFlowControl(fcDTR);
    EXPECT_EQ(line.Settings().BaudRate, br57600);
    EXPECT_EQ(line.Settings().FlowControl, fcDTR);
    EXPECT_TRUE(line.Dtr()); // the mode raises DTR
    comm.SetRTS(true);
    EXPECT_TRUE(line.Rts());
    comm.SetFlowControl(fcNone);
    EXPECT_FALSE(line.Dtr());
    EXPECT_FALSE(line.Rts());
    EXPECT_THROW(comm.SetPortFactory({}), ECommError); // only while closed
}

// Each row: the limits, what the peer sends while the read waits, what the
// read returns. A limit elapses at once; only a read without one on a
// silent line fails, as an unplugged adapter does.
struct MemoryReadCase {
    const char* name;
    TCommTimeouts limits;
    std::vector<QByteArray> chunks; // one each time the read waits
    uint32_t count;
    QByteArray expected;
    bool fails;
};

class MemoryReads : public MemoryComm, public ::testing::WithParamInterface<MemoryReadCase> {};

TEST_P(MemoryReads, EndAtTheirLimitsAtOnce) {
    const MemoryReadCase& c = GetParam();
    size_t next = 0;
    int asked = 0;
    line.OnIdle = [&] {
        ++asked;
        if (next >= c.chunks.size()) return false;
        line.Queue(c.chunks[next++]);
        return true;
    };
    comm.SetTimeouts(c.limits);
    if (c.fails) {
        EXPECT_THROW(ReadSome(c.count), ESendThreadError);
        return;
    }
    EXPECT_EQ(ReadSome(c.count), c.expected);
    EXPECT_LE(asked, int(c.chunks.size()) + 1); // never asks on after the count came
}

const uint32_t Max = TComm::MaxDword;
INSTANTIATE_TEST_SUITE_P(
    Memory, MemoryReads,
    ::testing::Values(
        MemoryReadCase{"count in pieces", {10, 1, 10, 0, 0}, {"ab", "cd", "ef"}, 5, "abcde", false},
        MemoryReadCase{"short at the limit", {10, 1, 10, 0, 0}, {"ab"}, 5, "ab", false},
        MemoryReadCase{"any byte", {Max, Max, 50, 0, 0}, {"xyz", "more"}, 10, "xyz", false},
        MemoryReadCase{"at once takes nothing", {Max, 0, 0, 0, 0}, {"late"}, 4, "", false},
        MemoryReadCase{"no limit, silent", {0, 0, 0, 0, 0}, {"ab"}, 5, "", true}),
    [](const auto& info) {
        std::string n = info.param.name;
        for (char& ch : n)
            if (!isalnum(uchar(ch))) ch = '_';
        return n;
    });

TEST_F(MemoryComm, WritesReachThePeerAndPurgeDropsItsAnswers) {
    QByteArray seen;
    line.OnWrite = [&](const QByteArray& w) {
        seen += w;
        line.Queue("answer to " + w);
    };
    comm.Write("ping", 4);
    EXPECT_EQ(seen, "ping");
    EXPECT_EQ(comm.InQueCount(), 14);
    comm.PurgeComm();
    EXPECT_EQ(comm.InQueCount(), 0);
    comm.Write("x", 1);
    comm.SetTimeouts({10, 1, 10, 0, 0});
    EXPECT_EQ(ReadSome(20), "answer to x");
    EXPECT_EQ(line.Written(), "pingx");
}

TEST_F(MemoryComm, SoftwareFlowControlKeepsXonXoffFromReads) {
    comm.SetFlowControl(fcSoftware);
    line.Queue(QByteArray("a\x13"
                          "b\x11"
                          "c"));
    comm.SetTimeouts({Max, 0, 0, 0, 0});
    EXPECT_EQ(ReadSome(10), "abc");
}

TEST_F(MemoryComm, AHangUpFailsTheTransfersAndCloseStillWorks) {
    line.Queue("left");
    line.HangUp();
    comm.SetTimeouts({10, 1, 10, 0, 0});
    EXPECT_EQ(ReadSome(4), "left"); // what came before the hang-up is read
    EXPECT_THROW(ReadSome(4), ESendThreadError);
    EXPECT_THROW(comm.Write("x", 1), ESendThreadError);
    comm.Close();
    EXPECT_FALSE(comm.Enabled());
    EXPECT_THROW(ReadSome(1), ESendThreadError);
}

} // namespace
