// Serial line settings and their display names, shared by the port layer,
// the status line and the settings window.
#pragma once

#include <QString>
#include <QStringList>

enum TBaudrate {
    br110,
    br300,
    br600,
    br1200,
    br2400,
    br4800,
    br9600,
    br14400,
    br19200,
    br38400,
    br56000,
    br57600,
    br115200,
    br128000,
    br256000
};
enum TDatabits { da4, da5, da6, da7, da8 };
enum TParity { paNone, paOdd, paEven, paMark, paSpace };
enum TStopbits { sb10, sb15, sb20 };
enum TFlowControl { fcNone, fcCTS, fcDTR, fcSoftware, fcDefault, fcKelVora };

// Display names, in ordinal order.
const QStringList& BaudRateNames();
const QStringList& DataBitsNames();
const QStringList& ParityNames();
const QStringList& StopBitsNames();
const QStringList& FlowControlNames();

// Identifier names as the settings file stores them ("br9600", "fcDefault").
const QStringList& BaudRateIdents();
const QStringList& DataBitsIdents();
const QStringList& ParityIdents();
const QStringList& StopBitsIdents();
const QStringList& FlowControlIdents();

int BaudRateValue(TBaudrate b);

// ---------------------------------------------------------------------------
// The worker of one chip operation.

#include <QThread>
#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <thread>

class TComm;

// Number of milliseconds of one character at the port's data bits and speed
// (start, stop and parity bits not counted); at least 1.
int CharTime(TDatabits databits, TBaudrate baudrate);

class TSendThread {
public:
    // Bound to comm, not owned. Panels always create it suspended.
    TSendThread(bool createSuspended, TComm* comm);
    TSendThread(const TSendThread&) = delete;
    TSendThread& operator=(const TSendThread&) = delete;

    TComm* Comm;
    std::function<void()> WorkProc; // runs on the worker; may be empty
    std::function<void()> DoneProc; // runs on the window's thread after WorkProc, however it ended

    void Resume();
    void Terminate(); // atomic; also wakes a transfer that has no total limit
    bool Terminated() const { return terminated_.load(); }

    // Worker's thread only.
    void ReadBytes(int32_t count, void* buffer, uint32_t& received);
    void WriteBytes(int32_t count, const void* buffer);
    void SetTimeouts(uint32_t readInterval, uint32_t readMultiplier, uint32_t readConstant,
                     uint32_t writeMultiplier, uint32_t writeConstant);
    void SetCharTimeouts(uint32_t readInterval, uint32_t readMultiplier, uint32_t readConstant,
                         uint32_t writeMultiplier, uint32_t writeConstant);
    // Runs fn on the window's thread and waits; an exception raised there is
    // raised again here. Called on the window's thread, it runs fn directly.
    void SyncCall(const std::function<void()>& fn);

    // True while some worker's thread exists (the program waits for it at exit).
    static int Running();
    // Waits up to ms for every worker to end, running the window's events.
    static bool WaitAll(int ms);

private:
    ~TSendThread(); // releases itself when its thread ends
    void Execute();
    void StopCheck();

    std::atomic<bool> terminated_{false};
    bool started_ = false;
    std::thread thread_;
};
