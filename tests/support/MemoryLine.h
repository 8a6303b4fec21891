// An in-memory line under TComm, for tests and fuzz targets: what the
// program writes goes to a scripted peer, which answers by queueing bytes.
// Nothing blocks and no time passes: a read that finds the queue empty asks
// the peer (OnIdle) and, when it stays silent, ends at its time limit at
// once; a wait without a limit on a silent line ends as a hang-up, as an
// unplugged adapter would end it.
#pragma once

#include "device/Comm.h"

#include <QByteArray>
#include <functional>
#include <memory>
#include <mutex>

class TMemoryLine {
public:
    // What the program wrote, in order, one call per write.
    std::function<void(const QByteArray& written)> OnWrite;
    // The program waits for bytes and none are queued: queue some, or
    // return false for silence.
    std::function<bool()> OnIdle;

    // Bytes that arrive for the program. With software flow control on, the
    // line keeps XON and XOFF from it, as the driver does.
    void Queue(const QByteArray& bytes);
    void HangUp(); // reads fail from now on
    void Clear();  // forgets what was queued and written, and a hang-up

    QByteArray Written() const; // everything written so far
    TCommLineSettings Settings() const;
    bool Dtr() const;
    bool Rts() const;
    int Purges() const;

    // Lets comm open this line whatever its DeviceName; comm must not
    // outlive it.
    void Attach(TComm& comm);

private:
    class Port;
    bool AskPeer(); // no lock held
    mutable std::mutex mu_;
    QByteArray in_, written_;
    TCommLineSettings settings_;
    int modem_ = 0;
    int purges_ = 0;
    bool hungUp_ = false;
};
