// kelvora-cli on a user's line: the simulated Philips loader behind a
// USB-serial adapter model, Program, Read and Verify at each latency and
// speed, and the erase a loader answers late.
#include "sim/Philips89Sim.h"
#include "tests/support/CliRun.h"

#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <random>
#include <tuple>

namespace {

using TResult = TCliResult;

// A whole chip at the slowest speed takes longer than the usual limit.
TResult RunSlowCli(const QStringList& args) {
    return RunCli(args, 120000);
}

// The standard fixes the output of std::mt19937 for a given seed, so a seed yields the same bytes
// on each run and a failing case can be repeated.
QByteArray Random(int n, unsigned seed) {
    std::mt19937 rng(seed);
    QByteArray b(n, '\0');
    for (char& c : b)
        c = char(rng() & 0xFF);
    return b;
}

// A failed ASSERT leaves just this helper and the calling test goes on. QFile closes and flushes
// when f is destroyed, so kelvora-cli finds the complete file once this returns.
void WriteAll(const QString& path, const QByteArray& bytes) {
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    ASSERT_EQ(f.write(bytes), bytes.size());
}

// A file that cannot be opened gives an empty array, which then fails the comparison with the
// expected 256 bytes.
QByteArray ReadAll(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// The values index OpNames and also give the data seed (op + 1), so the order here and in OpNames
// must match.
enum TOp { opProgram, opRead, opVerify };
const char* const OpNames[] = {"Program", "Read", "Verify"};
// The test parameter is an index into this array, not the speed itself.
const int Bauds[] = {9600, 57600, 115200};

// 256 bytes over the boundary of blocks 0 and 1.
constexpr int From = 0x1F80, Count = 256;
// Both ends are inclusive: 0x1F80 + 256 - 1 = 0x207F. Change it together with From and Count; 128
// bytes lie on either side of 0x2000.
const QString Range = QStringLiteral("1F80-207F");

class PhilipsLineCli : public ::testing::TestWithParam<std::tuple<int, int, TOp>> {
protected:
    // The wire speed and the adapter are set before the simulator starts, and its port path is
    // read after that. The same speed goes to the wire and to --baud.
    void SetUp() override {
        const auto [latency, speed, op] = GetParam();
        sim.SetWire(Bauds[speed]);
        TAdapterModel a;
        a.LatencyMs = latency;
        sim.SetAdapter(a);
        sim.Start();
        chip = {"--chip",        "philips", "--type", "RD", "--port", sim.SlavePath(), "--baud",
                QString::number(Bauds[speed]), "--no-progress"};
    }
    QTemporaryDir dir;
    TPhilips89Sim sim{"89C51RD+"};
    QStringList chip;
};

} // namespace

TEST_P(PhilipsLineCli, AsOnAPlainLine) {
    const TOp op = std::get<2>(GetParam());
    const QByteArray data = Random(Count, unsigned(op + 1));
    const QString file = dir.filePath("image.bin");
    switch (op) {
    case opProgram: {
        WriteAll(file, data);
        // Random old contents make erased bytes (FF) and untouched bytes easy to tell apart
        // afterwards.
        const QByteArray old = Random(65536, 9);
        sim.SetFlash(0, old);
        const TResult r =
            RunSlowCli(chip + QStringList{"program", file, "--range", Range, "--buffer-from", "0"});
        EXPECT_EQ(r.Code, 0) << r.Err.toStdString();
        const QByteArray flash = sim.Flash();
        EXPECT_EQ(flash.mid(From, Count), data);
        // The part of block 0 below the range ends up erased, not kept: programming clears whole
        // blocks.
        EXPECT_EQ(flash.left(From), QByteArray(From, char(0xFF)));
        // From 0x4000 up the old bytes must survive, so the erase may not reach past the blocks
        // the range touches.
        EXPECT_EQ(flash.mid(0x4000), old.mid(0x4000));
        break;
    }
    case opRead: {
        QByteArray flash = Random(65536, 10);
        // Count bytes give way to as many new ones, so the image stays 65536 bytes long.
        flash.replace(From, Count, data);
        sim.SetFlash(0, flash);
        const TResult r = RunSlowCli(chip + QStringList{"read", file, "--range", Range});
        EXPECT_EQ(r.Code, 0) << r.Err.toStdString();
        EXPECT_EQ(ReadAll(file), data);
        break;
    }
    case opVerify: {
        sim.SetFlash(From, data);
        QByteArray bad = data;
        // Index 255 is chip address 0x1F80 + 255 = 0x207F, the address the error must name below.
        bad[Count - 1] = char(bad[Count - 1] ^ 0x01);
        WriteAll(file, data);
        // The matching file has to pass first; the later exit code 1 is then due to the one
        // changed bit.
        TResult r = RunSlowCli(chip + QStringList{"verify", file, "--range", Range, "--buffer-from", "0"});
        EXPECT_EQ(r.Code, 0) << r.Err.toStdString();
        // The last byte differs: only the whole listing can tell.
        WriteAll(file, bad);
        r = RunSlowCli(chip + QStringList{"verify", file, "--range", Range, "--buffer-from", "0"});
        EXPECT_EQ(r.Code, 1) << r.Err.toStdString();
        EXPECT_TRUE(r.Err.contains("AddrChip:207F")) << r.Err.toStdString();
        break;
    }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Adapter, PhilipsLineCli,
    ::testing::Combine(::testing::Values(1, 16, 32), ::testing::Values(0, 1, 2),
                       ::testing::Values(opProgram, opRead, opVerify)),
    [](const ::testing::TestParamInfo<std::tuple<int, int, TOp>>& i) {
        // Builds names such as L16ms_57600_Read. GoogleTest accepts letters, digits and
        // underscores here, and the names must be unique.
        std::string name = "L";
        name += std::to_string(std::get<0>(i.param));
        name += "ms_";
        name += std::to_string(Bauds[std::get<1>(i.param)]);
        name += "_";
        name += OpNames[std::get<2>(i.param)];
        return name;
    });

// A loader that answers each erase after 6.5 s, behind the adapter: the
// command line waits for it (its limit is far longer) and programs the chip.
TEST(PhilipsLineCliErase, AnEraseAnsweredLateIsWaitedFor) {
    TPhilips89Sim sim("89C51RD+");
    sim.SetWire(57600);
    sim.SetAdapter(TAdapterModel{});
    sim.SetEraseDelayMs(6500);
    sim.Start();
    QTemporaryDir dir;
    const QString file = dir.filePath("small.bin");
    const QByteArray data = Random(64, 3);
    WriteAll(file, data);
    sim.SetFlash(0, QByteArray(64, '\0'));
    // With no --range given, the 64 bytes of the file are expected at the start of the flash.
    const TResult r = RunSlowCli({"--chip", "philips", "--type", "RD", "--port", sim.SlavePath(),
                              "--baud", "57600", "--no-progress", "program", file});
    EXPECT_EQ(r.Code, 0) << r.Err.toStdString();
    EXPECT_EQ(sim.Flash().left(64), data);
}
