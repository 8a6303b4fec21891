// kelvora-cli on a user's line: the real program against the Dallas loader
// model behind the adapter model, at each latency and line speed.
#include "sim/DallasSim.h"
#include "tests/support/CliRun.h"

#include <QRandomGenerator>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <tuple>

namespace {

using TResult = TCliResult;

// The generator is seeded, so a given seed yields the same bytes on every run and a failing case
// can be repeated.
QByteArray Random(int n, quint32 seed) {
    QRandomGenerator g(seed);
    QByteArray b(n, '\0');
    for (char& c : b)
        c = char(g.bounded(256));
    return b;
}

// A file that can't be opened gives an empty array, so a missing output shows up as a mismatch
// with the non-empty image.
QByteArray ReadAll(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// OpNames is indexed by these values, so both lists must keep the same order.
enum TOp { opProgram, opVerify, opRead, opInfo };
const char* const OpNames[] = {"Program", "Verify", "Read", "Info"};

using TCase = std::tuple<int, int, TOp>; // latency (ms, 0: plain line), baud, operation

// Each case gets its own simulator, temporary directory and settings file. SetUp prepares the line
// and the shared options; the test then starts kelvora-cli several times against the same
// simulator.
class DallasLineCli : public ::testing::TestWithParam<TCase> {
protected:
    void SetUp() override {
        const int latency = std::get<0>(GetParam()), baud = std::get<1>(GetParam());
        sim.SetRealWire(baud);
        // With latency 0 no adapter is set, which gives the plain line.
        if (latency > 0) {
            TAdapterModel a;
            a.LatencyMs = latency;
            sim.SetAdapter(a);
        }
        // The wire and adapter are set before Start, and the port path is read only after it.
        sim.Start();
        chip = {"--chip", "dallas", "--port", sim.SlavePath(), "--baud", QString::number(baud),
                "--settings", dir.filePath("kelvora.INI"), "--no-progress"};
    }
    QTemporaryDir dir;
    TDallasSim sim;
    QStringList chip;
};

// Runs the operation under test, then an info run on the same line, which fails if the first run
// left the loader in the middle of something.
TEST_P(DallasLineCli, Operation) {
    // 512 bytes, as a firmware file of its own addresses.
    const QByteArray image = Random(0x200, 5);
    const QString file = dir.filePath("image.bin");
    {
        // The inner scope closes the file, so its bytes are written out before the program opens
        // it.
        QFile f(file);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(image);
    }
    switch (std::get<2>(GetParam())) {
    case opProgram: {
        const TResult r = RunCli(chip + QStringList{"program", file});
        // Stops here on a failed run, since comparing the chip's memory would only add noise.
        ASSERT_EQ(r.Code, 0) << r.Err.toStdString();
        // Exit 0 means the chip holds every byte, at once.
        EXPECT_EQ(sim.Memory().left(image.size()), image);
        EXPECT_EQ(sim.Memory().mid(image.size()),
                  QByteArray(TDallasSim::MemorySize - image.size(), char(0xFF)));
        EXPECT_EQ(sim.Overruns(), 0);
        const TResult v = RunCli(chip + QStringList{"verify", file});
        EXPECT_EQ(v.Code, 0) << v.Err.toStdString();
        break;
    }
    case opVerify: {
        sim.SetMemory(0, image);
        TResult r = RunCli(chip + QStringList{"verify", file});
        EXPECT_EQ(r.Code, 0) << r.Err.toStdString();
        // Flipping one bit makes the byte differ whatever the random value was. Offset 0x1F0 is 16
        // bytes before the end of the 0x200 image, so the verify must get nearly to its end to see
        // it.
        sim.SetMemory(0x1F0, QByteArray(1, char(image[0x1F0] ^ 0x01)));
        r = RunCli(chip + QStringList{"verify", file});
        EXPECT_EQ(r.Code, 1);
        EXPECT_TRUE(r.Err.contains("Error: Buff addr.: 0001F0")) << r.Err.toStdString();
        break;
    }
    case opRead: {
        sim.SetMemory(0x1000, image);
        const QString back = dir.filePath("back.bin");
        // The range includes both ends: 0x11FF - 0x1000 + 1 = 0x200 bytes, the size of the image,
        // so the file must hold exactly those bytes and no padding.
        const TResult r = RunCli(chip + QStringList{"read", back, "--range", "1000-11FF"});
        ASSERT_EQ(r.Code, 0) << r.Err.toStdString();
        EXPECT_EQ(ReadAll(back), image);
        break;
    }
    case opInfo: {
        sim.SetMcon(0x8C);
        const TResult r = RunCli(chip + QStringList{"info"});
        EXPECT_EQ(r.Code, 0) << r.Err.toStdString();
        EXPECT_TRUE(r.Out.startsWith("MCON: 8C\n")) << r.Out.toStdString();
        break;
    }
    }
    // The loader is left at its prompt: a next run finds it at once.
    sim.SetMcon(0xF8);
    const TResult r = RunCli(chip + QStringList{"info"});
    EXPECT_EQ(r.Code, 0) << r.Err.toStdString();
    EXPECT_TRUE(r.Out.startsWith("MCON: F8\n")) << r.Out.toStdString();
}

// Test names may hold only letters, digits and underscores, and must be unique. Latency 16, 9600
// baud and opRead give "Latency16_Baud9600_Read".
std::string CaseName(const ::testing::TestParamInfo<TCase>& i) {
    const int latency = std::get<0>(i.param);
    return (latency > 0 ? "Latency" + std::to_string(latency) : std::string("PlainLine")) +
           "_Baud" + std::to_string(std::get<1>(i.param)) + "_" + OpNames[std::get<2>(i.param)];
}

// Every combination runs: 4 latencies x 3 speeds x 4 operations = 48 cases.
INSTANTIATE_TEST_SUITE_P(Table, DallasLineCli,
                         ::testing::Combine(::testing::Values(0, 1, 16, 32),
                                            ::testing::Values(9600, 57600, 115200),
                                            ::testing::Values(opProgram, opVerify, opRead,
                                                              opInfo)),
                         CaseName);

// A firmware of 697 bytes at 9600 baud through an adapter of 16 ms: exit 0
// only once the loader has taken every record, however deep the queues.
TEST(DallasLineCliFaults, ProgramSucceedsOnlyWhenTheChipHasEveryByte) {
    QTemporaryDir dir;
    TDallasSim sim;
    sim.SetRealWire(9600);
    TAdapterModel a;
    a.LatencyMs = 16;
    sim.SetAdapter(a);
    sim.Start();
    const QByteArray image = Random(697, 9);
    const QString file = dir.filePath("firmware.bin");
    {
        QFile f(file);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(image);
    }
    const TResult r = RunCli({"--chip", "dallas", "--port", sim.SlavePath(), "--baud", "9600",
                              "--settings", dir.filePath("kelvora.INI"), "--no-progress",
                              "program", file});
    ASSERT_EQ(r.Code, 0) << r.Err.toStdString();
    // Checked right after the program exits: bytes still queued in the adapter would mean it
    // reported success too early.
    EXPECT_EQ(sim.AdapterQueued(), 0);
    EXPECT_EQ(sim.Memory().left(image.size()), image);
    // Rounds up to records of 16 bytes: 712 / 16 gives 44, which is 43 full records (688 bytes)
    // and one of the last 9.
    EXPECT_EQ(sim.RecordsLoaded(), (697 + 15) / 16);
}

} // namespace
