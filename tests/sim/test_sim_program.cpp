// kelvora-sim as a program: the path it prints, its options, its exit codes.
// Apart from the other simulator tests, which run threads of their own: a
// child process started from uninstrumented Qt leaves ThreadSanitizer
// (scripts/tsan) seeing races in every test after it.
#include "tests/sim/Slave.h"

#include <QProcess>
#include <QStringList>
#include <gtest/gtest.h>

namespace {
using namespace simtest;

TEST(Simulator, ProgramPrintsTheSlavePathAndServesUntilKilled) {
    QProcess sim;
    sim.start(QStringLiteral(KELVORA_SIM_PATH), {QStringLiteral("echo")});
    ASSERT_TRUE(sim.waitForStarted(5000));
    ASSERT_TRUE(sim.waitForReadyRead(5000));
    const QString path = QString::fromLocal8Bit(sim.readLine()).trimmed();
    EXPECT_TRUE(path.startsWith("/dev/pts/")) << path.toStdString();
    {
        Slave port(path);
        port.Write("hi");
        EXPECT_EQ(port.Read(2, 3000), "hi");
    }
    sim.terminate();
    EXPECT_TRUE(sim.waitForFinished(5000));
    EXPECT_EQ(sim.exitCode(), 0);

    QProcess bad;
    bad.start(QStringLiteral(KELVORA_SIM_PATH), {QStringLiteral("no-such-family")});
    ASSERT_TRUE(bad.waitForFinished(5000));
    EXPECT_EQ(bad.exitCode(), 2);
}
// kelvora-sim --latency puts the adapter between the line and the port.
TEST(Simulator, ProgramTakesTheAdapterOptions) {
    QProcess sim;
    sim.start(QStringLiteral(KELVORA_SIM_PATH),
              {"echo", "--latency", "200", "--packet", "4", "--queue", "64", "--fifo", "2"});
    ASSERT_TRUE(sim.waitForStarted(5000));
    ASSERT_TRUE(sim.waitForReadyRead(5000));
    const QString path = QString::fromLocal8Bit(sim.readLine()).trimmed();
    {
        Slave port(path);
        port.Write("abcdef");
        // Packets of 4: "abcd" at once, "ef" only at the latency.
        EXPECT_EQ(port.Read(6, 150), "abcd");
        EXPECT_EQ(port.Read(2, 3000), "ef");
    }
    sim.terminate();
    EXPECT_TRUE(sim.waitForFinished(5000));
    EXPECT_TRUE(sim.readAllStandardError().contains("latency 200 ms"));

    for (const QStringList& bad :
         {QStringList{"echo", "--latency", "x"}, QStringList{"echo", "--packet", "0"},
          QStringList{"echo", "--queue"}}) {
        QProcess p;
        p.start(QStringLiteral(KELVORA_SIM_PATH), bad);
        ASSERT_TRUE(p.waitForFinished(5000));
        EXPECT_EQ(p.exitCode(), 2) << bad.join(' ').toStdString();
    }
}
} // namespace
