/*
 * Acts as a serial port held in memory: Port, made by the factory that Attach installs, turns
 * TComm's calls into reads and changes of the TMemoryLine it refers to. Written bytes are recorded
 * and then handed to OnWrite, and an answer comes back through Queue, to be taken out by Read.
 * When nothing is queued, InQueCount and Wait ask OnIdle through AskPeer. The line's private state
 * is guarded by mu_. Callbacks run after mu_ is released, since one that calls Queue would
 * otherwise lock the same non-recursive mutex twice.
 */
#include "tests/support/MemoryLine.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <poll.h>
#include <sys/ioctl.h>

class TMemoryLine::Port final : public TCommPort {
public:
    explicit Port(TMemoryLine& line) : line_(line) {}

    int Handle() const override { return -1; }
    void Configure(const TCommLineSettings& s, bool) override {
        std::lock_guard<std::mutex> lock(line_.mu_);
        line_.settings_ = s;
    }
    int ModemLines() override {
        std::lock_guard<std::mutex> lock(line_.mu_);
        return line_.modem_;
    }
    int ChangeModemLines(int bits, bool on) override {
        std::lock_guard<std::mutex> lock(line_.mu_);
        line_.modem_ = on ? line_.modem_ | bits : line_.modem_ & ~bits;
        return 0;
    }
    int InQueCount() override {
        // Counts again after asking, so that bytes queued by OnIdle are in the answer.
        if (Queued() == 0) line_.AskPeer();
        return int(Queued());
    }
    void Purge() override {
        std::lock_guard<std::mutex> lock(line_.mu_);
        line_.in_.clear();
        ++line_.purges_;
    }
    long Read(void* buf, unsigned long count) override {
        std::lock_guard<std::mutex> lock(line_.mu_);
        if (line_.in_.isEmpty()) {
            if (line_.hungUp_) return 0;
            errno = EAGAIN;
            return -1;
        }
        const auto n = qsizetype(std::min<unsigned long>(count, ulong(line_.in_.size())));
        std::memcpy(buf, line_.in_.constData(), size_t(n));
        line_.in_.remove(0, n);
        return long(n);
    }
    long Write(const void* buf, unsigned long count) override {
        const QByteArray bytes(static_cast<const char*>(buf), qsizetype(count));
        std::function<void(const QByteArray&)> peer;
        {
            std::lock_guard<std::mutex> lock(line_.mu_);
            if (line_.hungUp_) {
                errno = EIO;
                return -1;
            }
            line_.written_ += bytes;
            peer = line_.OnWrite;
        }
        if (peer) peer(bytes);
        return long(count);
    }
    short Wait(short events, int64_t until, bool& woken) override {
        // The exchange uses up the wake, so one Wake ends one Wait, even when it came before the
        // Wait began.
        if (wake_.exchange(false)) woken = true;
        short ready = Ready(events);
        if (ready || woken) return ready;
        // Asks once and then looks at the queue itself: if OnIdle returns true but queued nothing,
        // the wait still ends below.
        if ((events & POLLIN) && line_.AskPeer()) ready = Ready(events);
        if (ready) return ready;
        if (until == INT64_MAX) return POLLHUP; // nothing is ever going to come
        return 0;                               // the limit, at once
    }
    void Wake() override { wake_ = true; }

private:
    qsizetype Queued() const {
        std::lock_guard<std::mutex> lock(line_.mu_);
        return line_.in_.size();
    }
    short Ready(short events) const {
        std::lock_guard<std::mutex> lock(line_.mu_);
        // A hang-up hides queued bytes here, while Read still hands them out before it returns 0.
        if (line_.hungUp_) return POLLHUP;
        short r = 0;
        if ((events & POLLIN) && !line_.in_.isEmpty()) r |= POLLIN;
        if (events & POLLOUT) r |= POLLOUT;
        return r;
    }

    TMemoryLine& line_;
    std::atomic<bool> wake_{false};
};

bool TMemoryLine::AskPeer() {
    std::function<bool()> idle;
    {
        std::lock_guard<std::mutex> lock(mu_);
        if (hungUp_) return false;
        idle = OnIdle;
    }
    return idle && idle();
}

void TMemoryLine::Queue(const QByteArray& bytes) {
    std::lock_guard<std::mutex> lock(mu_);
    // The setting in force when bytes are queued decides, not the one at the time of reading.
    if (settings_.FlowControl != fcSoftware) {
        in_ += bytes;
        return;
    }
    for (char c : bytes)
        if (c != 0x11 && c != 0x13) in_ += c;
}

void TMemoryLine::HangUp() {
    std::lock_guard<std::mutex> lock(mu_);
    hungUp_ = true;
}

// Settings, modem lines and both callbacks stay as they were.
void TMemoryLine::Clear() {
    std::lock_guard<std::mutex> lock(mu_);
    in_.clear();
    written_.clear();
    hungUp_ = false;
    purges_ = 0;
}

QByteArray TMemoryLine::Written() const {
    std::lock_guard<std::mutex> lock(mu_);
    return written_;
}

TCommLineSettings TMemoryLine::Settings() const {
    std::lock_guard<std::mutex> lock(mu_);
    return settings_;
}

bool TMemoryLine::Dtr() const {
    std::lock_guard<std::mutex> lock(mu_);
    return modem_ & TIOCM_DTR;
}

bool TMemoryLine::Rts() const {
    std::lock_guard<std::mutex> lock(mu_);
    return modem_ & TIOCM_RTS;
}

int TMemoryLine::Purges() const {
    std::lock_guard<std::mutex> lock(mu_);
    return purges_;
}

void TMemoryLine::Attach(TComm& comm) {
    // Every port made here works on this one line, so its queue and settings outlast a close and
    // reopen.
    comm.SetPortFactory([this](const QString&) { return std::make_unique<Port>(*this); });
}
