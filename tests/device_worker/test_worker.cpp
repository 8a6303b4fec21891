// The worker: its thread body, SyncCall, the stop check and self-release,
// against the real serial layer on a pseudo-terminal.
#include "../support/Responder.h"
#include "common/Exceptions.h"
#include "device/Comm.h"
#include "device/SendThread.h"
#include "sim/Simulator.h"

#include <QCoreApplication>
#include <QThread>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <gtest/gtest.h>
#include <stdexcept>
#include <vector>

namespace {
using Clock = std::chrono::steady_clock;

double MsSince(Clock::time_point t0) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

bool OnWindowThread() {
    return QThread::currentThread() == QCoreApplication::instance()->thread();
}

class WorkerTest : public ::testing::Test {
protected:
    void SetUp() override {
        peer.Start();
        comm.SetDeviceName(peer.SlavePath());
        comm.Open();
    }
    void TearDown() override {
        EXPECT_TRUE(TSendThread::WaitAll(5000)) << "a worker did not end";
        EXPECT_EQ(TSendThread::Running(), 0);
        EXPECT_TRUE(responder.boxes.empty()) << "the worker showed something";
    }
    // Starts a worker the way a panel does and waits (bounded) until it has
    // released itself; waitMs 0 returns at once.
    void Run(std::function<void(TSendThread&)> work, std::function<void()> done,
             int waitMs = 5000) {
        auto* w = new TSendThread(true, &comm);
        w->WorkProc = [w, work] { work(*w); };
        w->DoneProc = [this, done] {
            doneOnWindowThread = OnWindowThread();
            ++doneRuns;
            if (done) done();
        };
        w->Resume();
        if (waitMs > 0) {
            EXPECT_TRUE(TSendThread::WaitAll(waitMs));
        }
    }

    ScriptedResponder responder;
    TEchoPeer peer;
    TComm comm;
    int doneRuns = 0;
    bool doneOnWindowThread = false;
};

TEST_F(WorkerTest, AnExceptionInWorkProcShowsNothingAndDoneProcStillRuns) {
    const std::function<void()> throwers[] = {
        [] { throw std::runtime_error("plain"); },
        [] { throw ESendThreadError(EIO); },
        [] { Abort(); },
        [] { throw 42; },
    };
    int i = 0;
    for (const auto& thrower : throwers) {
        SCOPED_TRACE(i++);
        doneRuns = 0;
        bool after = false;
        Run(
            [&](TSendThread&) {
                thrower();
                after = true;
            },
            nullptr);
        EXPECT_FALSE(after);
        EXPECT_EQ(doneRuns, 1);
        EXPECT_TRUE(doneOnWindowThread);
    }
    // An exception from DoneProc itself is dropped too, and the worker still goes.
    Run([](TSendThread&) {}, [] { throw std::runtime_error("in done"); });
    EXPECT_EQ(doneRuns, 2);
}

TEST_F(WorkerTest, SyncCallRunsOnTheWindowThreadAndPassesAnExceptionBack) {
    bool ranOnWindow = false;
    bool returnedAfterTheCall = false;
    QString caught;
    bool afterAbort = false;
    Run(
        [&](TSendThread& w) {
            bool finished = false;
            w.SyncCall([&] {
                QThread::msleep(20);
                ranOnWindow = OnWindowThread();
                finished = true;
            });
            returnedAfterTheCall = finished;
            try {
                w.SyncCall([] { throw ERangeError(); });
            } catch (const ERangeError& e) {
                caught = e.Message();
            }
            // A silent abort raised on the window's thread ends the work.
            w.SyncCall([] { Abort(); });
            afterAbort = true;
        },
        nullptr);
    EXPECT_TRUE(ranOnWindow);
    EXPECT_TRUE(returnedAfterTheCall);
    EXPECT_EQ(caught, "Range check error");
    EXPECT_FALSE(afterAbort);
    EXPECT_EQ(doneRuns, 1);

    // On the window's thread itself SyncCall runs the routine directly.
    auto* w = new TSendThread(true, &comm);
    bool direct = false;
    w->SyncCall([&] { direct = OnWindowThread(); });
    EXPECT_TRUE(direct);
    EXPECT_THROW(w->SyncCall([] { throw EIntOverflow(); }), EIntOverflow);
    w->Resume();
}

TEST_F(WorkerTest, ATransferOfZeroBytesStillMakesTheStopCheck) {
    for (bool read : {true, false}) {
        SCOPED_TRACE(read ? "ReadBytes" : "WriteBytes");
        bool after = false;
        uint32_t received = 7;
        auto* w = new TSendThread(true, &comm);
        w->WorkProc = [&, w] {
            char b[1] = {0};
            if (read)
                w->ReadBytes(0, b, received);
            else
                w->WriteBytes(0, b);
            after = true;
        };
        w->Terminate(); // before it starts: the first check ends it
        w->Resume();
        ASSERT_TRUE(TSendThread::WaitAll(5000));
        EXPECT_FALSE(after);
        if (read) {
            EXPECT_EQ(received, 0u);
        }
    }
    EXPECT_EQ(peer.Received().size(), 0);
}

TEST_F(WorkerTest, StopEndsAnOperationAfterTheCurrentTransfer) {
    peer.SetSilent(true);
    struct Case {
        const char* name;
        TCommTimeouts limits;
        double minMs, maxMs; // from Terminate to the end of the read
    };
    const Case cases[] = {
        // The read has a total limit: it runs out, then the stop check ends the work.
        {"read with a total limit runs out", {0, 0, 400, 0, 0}, 300, 4000},
        // No total limit (the erase waits): the stop request wakes it.
        {"read without a total limit is woken", {0, 0, 0, 0, 0}, 0, 1000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::atomic<bool> inRead{false};
        std::atomic<int> reads{0};
        bool after = false;
        Clock::time_point readEnded;
        auto* w = new TSendThread(true, &comm);
        w->WorkProc = [&, w] {
            w->SetTimeouts(c.limits.ReadInterval, c.limits.ReadMultiplier, c.limits.ReadConstant, 0,
                           0);
            char b[4];
            uint32_t got = 0;
            for (int i = 0; i < 3; ++i) {
                inRead = true;
                try {
                    w->ReadBytes(4, b, got);
                } catch (...) {
                    readEnded = Clock::now();
                    throw;
                }
                ++reads;
            }
            after = true;
        };
        w->DoneProc = [&] { ++doneRuns; };
        w->Resume();
        while (!inRead)
            QThread::msleep(1);
        QThread::msleep(20);
        const auto t0 = Clock::now();
        w->Terminate();
        ASSERT_TRUE(TSendThread::WaitAll(5000));
        const double ms = std::chrono::duration<double, std::milli>(readEnded - t0).count();
        std::printf("    [time] %-48s %8.2f ms\n", c.name, ms);
        EXPECT_EQ(reads.load(), 0) << "the work went on after the stop";
        EXPECT_FALSE(after);
        EXPECT_GE(ms, c.minMs);
        EXPECT_LT(ms, c.maxMs);
    }
    EXPECT_EQ(doneRuns, 2);
}

TEST_F(WorkerTest, WaitAllIsBoundedWhileAWorkerWaits) {
    peer.SetSilent(true);
    bool ended = false;
    auto* w = new TSendThread(true, &comm);
    w->WorkProc = [w] {
        w->SetTimeouts(0, 0, 300, 0, 0);
        char b[4];
        uint32_t got;
        w->ReadBytes(4, b, got);
    };
    w->DoneProc = [&] { ended = true; };
    w->Resume();
    const auto t0 = Clock::now();
    EXPECT_FALSE(TSendThread::WaitAll(50));
    EXPECT_LT(MsSince(t0), 250);
    EXPECT_EQ(TSendThread::Running(), 1);
    EXPECT_TRUE(TSendThread::WaitAll(5000));
    EXPECT_TRUE(ended);
}

// Closing the port from the window's thread fails the worker's waiting read.
TEST_F(WorkerTest, ClosingThePortFailsAWaitingTransfer) {
    peer.SetSilent(true);
    std::atomic<bool> waiting{false};
    int code = 0;
    Run(
        [&](TSendThread& w) {
            w.SetTimeouts(0, 0, 0, 0, 0);
            char b[4];
            uint32_t got;
            try {
                waiting = true;
                w.ReadBytes(4, b, got);
            } catch (const ESendThreadError& e) {
                code = e.Code();
            }
        },
        nullptr, 0);
    while (!waiting)
        QThread::msleep(1);
    QThread::msleep(20);
    const auto t0 = Clock::now();
    comm.Close();
    ASSERT_TRUE(TSendThread::WaitAll(5000));
    std::printf("    [time] %-48s %8.2f ms\n", "close ends the worker", MsSince(t0));
    EXPECT_EQ(code, ECANCELED);
    EXPECT_EQ(doneRuns, 1);
}

// Unplug: the peer hangs up in the middle of an exchange.
TEST_F(WorkerTest, HangUpInTheMiddleOfATransferEndsTheOperationWithAnError) {
    peer.SetEcho(true);
    peer.HangUpAfterReceived(5); // the echo of the sixth byte never comes
    QString error;
    int echoed = -1;
    const auto t0 = Clock::now();
    Run(
        [&](TSendThread& w) {
            w.SetTimeouts(0, 0, 0, 0, 1000);
            try {
                w.WriteBytes(10, "0123456789");
                char b[10];
                uint32_t got = 0;
                w.ReadBytes(10, b, got);
                echoed = int(got);
            } catch (const ESendThreadError& e) {
                error = e.Message();
            }
        },
        nullptr);
    std::printf("    [time] %-48s %8.2f ms\n", "hang-up ends the operation", MsSince(t0));
    SCOPED_TRACE(peer.TranscriptText().toStdString());
    EXPECT_EQ(error, "The serial device was disconnected: " + peer.SlavePath());
    EXPECT_EQ(echoed, -1);
    EXPECT_TRUE(peer.HungUp());
    EXPECT_EQ(peer.Received(), "01234");
}

// Many hand-offs while the window's thread is busy in and out of its event
// loop: each call runs once, in order, on the window's thread, and the
// worker's writes before a call are seen there. Under the thread sanitizer
// (scripts/tsan) this also shows the posted calls' captures and their
// release handed over cleanly.
TEST_F(WorkerTest, ManySyncCallsRunOnceEachInOrder) {
    constexpr int Calls = 2000;
    std::vector<int> order;
    int written = -1; // the worker's, read in each call
    bool allOnWindow = true;
    Run(
        [&](TSendThread& w) {
            for (int i = 0; i < Calls; ++i) {
                written = i;
                w.SyncCall([&, i] {
                    allOnWindow = allOnWindow && OnWindowThread();
                    order.push_back(written == i ? i : -1);
                });
            }
        },
        nullptr, 0);
    // Spin between event batches, so a call is sometimes served at once and
    // sometimes after the worker has gone on.
    const auto t0 = Clock::now();
    while (TSendThread::Running() > 0 && MsSince(t0) < 20000) {
        QCoreApplication::processEvents();
        std::atomic<int> spin{0}; // the window thread's own: no hand-off
        while (spin.fetch_add(1, std::memory_order_relaxed) < 2000) {
        }
    }
    ASSERT_EQ(order.size(), size_t(Calls));
    for (int i = 0; i < Calls; ++i)
        ASSERT_EQ(order[size_t(i)], i);
    EXPECT_TRUE(allOnWindow);
    EXPECT_EQ(doneRuns, 1);
}
} // namespace
