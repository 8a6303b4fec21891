#include "sim/Simulator.h"

#include <QStringList>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <stdexcept>
#include <stdlib.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

// ---------------------------------------------------------------------------
// TPtyPair

TPtyPair::TPtyPair() {
    if (openpty(&master_, &slave_, nullptr, nullptr, nullptr) != 0)
        throw std::runtime_error(std::string("openpty: ") + strerror(errno));
    char name[128];
    if (ptsname_r(master_, name, sizeof name) != 0) {
        int e = errno;
        close(master_);
        close(slave_);
        throw std::runtime_error(std::string("ptsname_r: ") + strerror(e));
    }
    slavePath_ = QString::fromLocal8Bit(name);
    fcntl(master_, F_SETFD, FD_CLOEXEC);
    fcntl(slave_, F_SETFD, FD_CLOEXEC);
    fcntl(master_, F_SETFL, fcntl(master_, F_GETFL) | O_NONBLOCK);
    termios t;
    if (tcgetattr(slave_, &t) == 0) {
        cfmakeraw(&t);
        tcsetattr(slave_, TCSANOW, &t);
    }
}

TPtyPair::~TPtyPair() {
    HangUp();
    if (slave_ >= 0) close(slave_);
}

int TPtyPair::PendingToPort() const {
    int n = 0;
    if (slave_ < 0 || ioctl(slave_, FIONREAD, &n) != 0) return -1;
    return n;
}

void TPtyPair::HangUp() {
    if (master_ >= 0) {
        close(master_);
        master_ = -1;
    }
}

// ---------------------------------------------------------------------------
// TRecordLog

void TRecordLog::Add(const QByteArray& item, int64_t limit) {
    items_.push_back(item);
    bytes_ += ItemCost + item.size();
    while (bytes_ > limit && items_.size() > 1) {
        bytes_ -= ItemCost + items_.front().size();
        items_.pop_front();
        ++dropped_;
    }
}

void TRecordLog::clear() {
    items_.clear();
    bytes_ = dropped_ = 0;
}

// ---------------------------------------------------------------------------
// TSimulator

namespace {
// The paced line: the shortest wait between wake-ups, and the piece taken at
// once from a port without a character time.
constexpr int64_t PacedWaitNs = 2000000;
constexpr size_t PacedPieceBytes = 64;

// The peer whose thread this is: its own Send needs no wake-up, the loop
// looks at the queue again when OnReceive returns.
thread_local const TSimulator* peerOfThread = nullptr;

int64_t MonotonicNs() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}
} // namespace

TSimulator::TSimulator() {
    wakeFd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (wakeFd_ < 0) throw std::runtime_error(std::string("eventfd: ") + strerror(errno));
    startNs_ = MonotonicNs();
}

TSimulator::~TSimulator() {
    Stop();
    close(wakeFd_);
}

int64_t TSimulator::Now() const {
    return WireNs() / 1000;
}

int64_t TSimulator::WireNs() const {
    return MonotonicNs() - startNs_;
}

void TSimulator::Wake() {
    uint64_t one = 1;
    ssize_t r = write(wakeFd_, &one, sizeof one);
    (void)r; // a full counter is still a wake-up
}

void TSimulator::Start() {
    std::lock_guard<std::mutex> lock(mu_);
    if (running_) return;
    running_ = true;
    stopping_ = false;
    // The clock keeps running from the peer's creation: a restart must not
    // move the times of queued bytes and of the last byte sent into the
    // future, which would stall the wire.
    thread_ = std::thread([this] { Run(); });
}

void TSimulator::Stop() {
    {
        std::lock_guard<std::mutex> lock(mu_);
        if (!running_) return;
        stopping_ = true;
    }
    Wake();
    thread_.join();
    std::lock_guard<std::mutex> lock(mu_);
    running_ = false;
}

void TSimulator::SetCharTimeUs(int64_t us) {
    std::lock_guard<std::mutex> lock(mu_);
    charTimeNs_ = std::max<int64_t>(0, us) * 1000;
}

void TSimulator::SetWire(int baud, int bitsPerChar) {
    std::lock_guard<std::mutex> lock(mu_);
    // In nanoseconds: whole microseconds would run 115200 baud 1 % fast.
    charTimeNs_ = baud > 0 ? std::max<int64_t>(0, int64_t(bitsPerChar) * 1000000000 / baud) : 0;
}

void TSimulator::SetRealWire(int baud) {
    SetWire(baud);
    if (baud > 0) SetPacedLine(true);
}

void TSimulator::SetSilent(bool on) {
    std::lock_guard<std::mutex> lock(mu_);
    silent_ = on;
    if (on) out_.clear();
}

void TSimulator::SetAnswerDelayMs(int ms) {
    std::lock_guard<std::mutex> lock(mu_);
    answerDelayUs_ = std::max(0, ms) * int64_t(1000);
}

void TSimulator::DropSentByte(int64_t n) {
    std::lock_guard<std::mutex> lock(mu_);
    faults_.push_back({sentCount_ + n, true, 0});
}

void TSimulator::AlterSentByte(int64_t n, uint8_t value) {
    std::lock_guard<std::mutex> lock(mu_);
    faults_.push_back({sentCount_ + n, false, value});
}

void TSimulator::HangUpAfterReceived(int64_t n) {
    std::lock_guard<std::mutex> lock(mu_);
    hangUpAtReceived_ = receivedCount_ + std::max<int64_t>(0, n);
    Wake();
}

void TSimulator::HangUpAfterSent(int64_t n) {
    std::lock_guard<std::mutex> lock(mu_);
    hangUpAtSent_ = sentTotal_ + std::max<int64_t>(0, n);
    Wake();
}

namespace {
uint64_t SplitMix(uint64_t x) {
    x += 0x9E3779B97F4A7C15ull;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    return x ^ (x >> 31);
}
// A draw in [0, 1).
double Unit(uint64_t r) {
    return double(r >> 11) * (1.0 / 9007199254740992.0);
}
// Draw streams: each decision has its own, so adding one kind of fault
// does not move the others.
enum : uint64_t {
    sDrop = 1,
    sAlter,
    sAlterBits,
    sInsert,
    sInsertByte,
    sDelay,
    sDelayMs,
    sFlood,
    sDropIn,
    sAlterIn,
    sAlterInBits
};

// Main kinds a seed gives its faults; the moments and rates follow from it.
void AddKind(TChaosMix& m, int kind, uint64_t& r, int64_t horizon, double strength, bool inward) {
    auto next = [&r] { return r = SplitMix(r); };
    const double h = double(std::max<int64_t>(horizon, 1));
    const double rate = (1.0 + 3.0 * Unit(next())) * strength / h;
    // Moments a little short of the horizon: it is a guess of the exchange.
    const int64_t at = int64_t(Unit(next()) * h * 0.95);
    switch (kind) {
    case TChaosMix::kDrop:
        (inward ? m.DropIn : m.Drop) += rate;
        break;
    case TChaosMix::kAlter:
        (inward ? m.AlterIn : m.Alter) += rate;
        break;
    case TChaosMix::kInsert:
        m.Insert += rate;
        break;
    case TChaosMix::kDelay:
        m.Delay += 2 * rate;
        m.MaxDelayMs = 20 + int(next() % 381); // 20..400 ms
        break;
    case TChaosMix::kSilence:
        if (m.SilentAt < 0) m.SilentAt = at;
        break;
    case TChaosMix::kFlood:
        if (m.FloodAt < 0) {
            m.FloodAt = at;
            m.FloodBytes = 1 << (next() % 13); // 1..4096
            m.FloodBytes += int(next() % uint64_t(m.FloodBytes));
        }
        break;
    case TChaosMix::kHangUp:
        if (m.HangUpAt < 0) m.HangUpAt = at;
        break;
    }
}
} // namespace

const char* TChaosMix::KindName(int kind) {
    static const char* const names[] = {"drop",    "alter", "insert", "delay",
                                        "silence", "flood", "hang-up"};
    return kind >= 0 && kind < KindCount ? names[kind] : "?";
}

TChaosMix TChaosMix::FromSeed(uint64_t seed, int64_t horizon) {
    TChaosMix m;
    uint64_t r = SplitMix(seed ^ 0x6B656C766F7261ull);
    const int kind = int(seed % KindCount);
    const uint64_t round = seed / KindCount;
    // Odd rounds lose and alter what the port sends instead.
    AddKind(m, kind, r, horizon, 1.0, round % 2 == 1);
    // Every third round mixes in a light second kind.
    if (round % 3 == 2) AddKind(m, int(SplitMix(r) % KindCount), r, horizon, 0.5, false);
    return m;
}

QString TChaosMix::Describe() const {
    QStringList p;
    auto rate = [&p](const char* n, double v) {
        if (v > 0) p << QStringLiteral("%1 %2").arg(QLatin1String(n)).arg(v, 0, 'g', 3);
    };
    rate("drop", Drop);
    rate("alter", Alter);
    rate("insert", Insert);
    if (Delay > 0)
        p << QStringLiteral("delay %1 (up to %2 ms)").arg(Delay, 0, 'g', 3).arg(MaxDelayMs);
    rate("drop-in", DropIn);
    rate("alter-in", AlterIn);
    if (SilentAt >= 0) p << QStringLiteral("silent at %1").arg(SilentAt);
    if (FloodAt >= 0) p << QStringLiteral("flood of %1 at %2").arg(FloodBytes).arg(FloodAt);
    if (HangUpAt >= 0) p << QStringLiteral("hang-up at %1").arg(HangUpAt);
    return p.isEmpty() ? QStringLiteral("no faults") : p.join(QStringLiteral(", "));
}

void TSimulator::SetChaos(uint64_t seed, const TChaosMix& mix) {
    std::lock_guard<std::mutex> lock(mu_);
    chaosSeed_ = seed;
    chaos_ = mix;
    chaosOn_ = mix.Drop > 0 || mix.Alter > 0 || mix.Insert > 0 || mix.Delay > 0 || mix.DropIn > 0 ||
               mix.AlterIn > 0 || mix.SilentAt >= 0 || mix.FloodAt >= 0 || mix.HangUpAt >= 0;
    chaosOut_ = chaosIn_ = 0;
    chaosHoldUntil_ = 0;
    chaosHeldIndex_ = -1;
    chaosCounts_ = TChaosCounts();
}

TChaosCounts TSimulator::ChaosCounts() const {
    std::lock_guard<std::mutex> lock(mu_);
    return chaosCounts_;
}

uint64_t TSimulator::ChaosDraw(uint64_t index, uint64_t stream) const {
    return SplitMix(SplitMix(chaosSeed_ ^ (stream * 0xD1B54A32D192ED03ull)) ^ index);
}

bool TSimulator::ChaosOutLocked(uint8_t& b, QByteArray& wire) {
    const auto i = uint64_t(chaosOut_++);
    const TChaosMix& m = chaos_;
    if (m.SilentAt >= 0 && int64_t(i) >= m.SilentAt) {
        silent_ = true;
        out_.clear();
        chaosCounts_.Silenced = true;
        return false;
    }
    if (m.FloodAt >= 0 && int64_t(i) == m.FloodAt) {
        for (int k = 0; k < m.FloodBytes; ++k)
            wire.append(char(ChaosDraw(uint64_t(k), sFlood ^ (i << 8))));
        chaosCounts_.Flooded += m.FloodBytes;
    }
    if (m.Insert > 0 && Unit(ChaosDraw(i, sInsert)) < m.Insert) {
        wire.append(char(ChaosDraw(i, sInsertByte)));
        ++chaosCounts_.Inserted;
    }
    if (m.Drop > 0 && Unit(ChaosDraw(i, sDrop)) < m.Drop) {
        ++chaosCounts_.Dropped;
        return false;
    }
    if (m.Alter > 0 && Unit(ChaosDraw(i, sAlter)) < m.Alter) {
        b ^= uint8_t(1 + ChaosDraw(i, sAlterBits) % 255);
        ++chaosCounts_.Altered;
    }
    if (m.HangUpAt >= 0 && int64_t(i) == m.HangUpAt) {
        // Once this byte and what came before it have been read.
        hangUpAtSent_ = sentTotal_ + wire.size() + 1;
        chaosCounts_.HungUp = true;
    }
    return true;
}

bool TSimulator::ChaosInLocked(uint8_t& b) {
    const auto i = uint64_t(chaosIn_++);
    if (chaos_.DropIn > 0 && Unit(ChaosDraw(i, sDropIn)) < chaos_.DropIn) {
        ++chaosCounts_.DroppedIn;
        return false;
    }
    if (chaos_.AlterIn > 0 && Unit(ChaosDraw(i, sAlterIn)) < chaos_.AlterIn) {
        b ^= uint8_t(1 + ChaosDraw(i, sAlterInBits) % 255);
        ++chaosCounts_.AlteredIn;
    }
    return true;
}

void TSimulator::CloseMasterLocked() {
    if (hungUp_) return;
    pty_.HangUp();
    hungUp_ = true;
    out_.clear();
    packet_.clear();
    usbOut_.clear();
    queue_.clear();
    drainUntil_ = -1;
    changed_.notify_all();
}

void TSimulator::HangUp() {
    std::unique_lock<std::mutex> lock(mu_);
    if (hungUp_) return;
    if (!running_) {
        CloseMasterLocked();
        return;
    }
    hangUpNow_ = true;
    Wake();
    // The peer's thread closes the master, so no poll of it is left behind.
    changed_.wait_for(lock, std::chrono::seconds(2), [this] { return hungUp_; });
}

bool TSimulator::HungUp() const {
    std::lock_guard<std::mutex> lock(mu_);
    return hungUp_;
}

int64_t TSimulator::AnswerBaseLocked() const {
    // An answer to a byte starts from when the byte crossed the wire, not
    // from when a batch of them was handed over: else the answer would lag
    // by the batch and the echo of a record could never catch up.
    return peerOfThread == this && deliveredAtNs_ >= 0 ? deliveredAtNs_ : WireNs();
}

int64_t TSimulator::ArrivedUs() const {
    std::lock_guard<std::mutex> lock(mu_);
    return (peerOfThread == this && deliveredAtNs_ >= 0 ? deliveredAtNs_ : WireNs()) / 1000;
}

void TSimulator::Send(const QByteArray& bytes) {
    SendLater(bytes, 0);
}

void TSimulator::SendLater(const QByteArray& bytes, int64_t delayUs) {
    {
        std::lock_guard<std::mutex> lock(mu_);
        if (silent_ || hungUp_) return;
        int64_t at = AnswerBaseLocked() + (answerDelayUs_ + std::max<int64_t>(0, delayUs)) * 1000;
        for (char c : bytes)
            out_.push_back({uint8_t(c), at});
    }
    if (peerOfThread != this) Wake();
}

void TSimulator::SendFirst(const QByteArray& bytes) {
    {
        std::lock_guard<std::mutex> lock(mu_);
        if (silent_ || hungUp_) return;
        const int64_t at = AnswerBaseLocked();
        for (qsizetype i = bytes.size(); i-- > 0;)
            out_.push_front({uint8_t(bytes[i]), at, true});
    }
    if (peerOfThread != this) Wake();
}

void TSimulator::SetPacedLine(bool on) {
    std::lock_guard<std::mutex> lock(mu_);
    pacedLine_ = on;
    if (!on && portHeld_) {
        heldTotalUs_ += Now() - heldSince_;
        portHeld_ = false;
    }
    rxIdle_ = true;
    Wake();
}

bool TSimulator::PortHeld() const {
    std::lock_guard<std::mutex> lock(mu_);
    return portHeld_;
}

int64_t TSimulator::PortHeldUs() const {
    std::lock_guard<std::mutex> lock(mu_);
    return heldTotalUs_ + (portHeld_ ? Now() - heldSince_ : 0);
}

void TSimulator::NoteFlowBytesLocked(const char* data, int64_t n) {
    for (int64_t i = 0; i < n; ++i) {
        if (data[i] == 0x13 && !portHeld_) {
            // Only a port whose driver obeys XOFF holds its output.
            termios t;
            if (tcgetattr(pty_.MasterFd(), &t) == 0 && (t.c_iflag & IXON)) {
                portHeld_ = true;
                heldSince_ = Now();
            }
        } else if (data[i] == 0x11 && portHeld_) {
            const int64_t now = Now();
            heldTotalUs_ += now - heldSince_;
            portHeld_ = false;
            // The port goes on where it stopped.
            rxNext_ += (now - heldSince_) * 1000;
        }
    }
}

void TSimulator::SetModemLines(bool dtr, bool rts) {
    {
        std::lock_guard<std::mutex> lock(mu_);
        TTranscriptEntry e{true, Now(), QByteArray()};
        e.lines = true;
        e.dtr = dtr;
        e.rts = rts;
        AddEntryLocked(std::move(e));
        lineChanges_.push_back({dtr, rts});
        changed_.notify_all();
    }
    Wake();
}

void TSimulator::Record(bool fromPort, const char* data, int64_t n) {
    if (n <= 0) return;
    QByteArray& kept = fromPort ? received_ : sent_;
    kept.append(data, n);
    (fromPort ? receivedTotal_ : sentTotal_) += n;
    // Only the newest bytes stay: a simulator may serve for hours. A quarter
    // of the limit each way, and half of it for the runs.
    if (kept.size() > transcriptLimit_ / 4) {
        const qsizetype drop = kept.size() - transcriptLimit_ / 8;
        kept.remove(0, drop);
        droppedBytes_ += drop;
    }
    // A new run also when the last one is 10 ms old, so that a long run
    // keeps its timing.
    const int64_t now = Now();
    if (transcript_.empty() || transcript_.back().fromPort != fromPort ||
        transcript_.back().lines || now - transcript_.back().usec >= 10000)
        AddEntryLocked({fromPort, now, QByteArray()});
    transcript_.back().bytes.append(data, n);
    transcriptBytes_ += n;
    while (transcriptBytes_ > transcriptLimit_ / 2 && transcript_.size() > 1) {
        transcriptBytes_ -= EntryCost + transcript_.front().bytes.size();
        transcript_.pop_front();
        ++droppedRuns_;
    }
    changed_.notify_all();
}

QByteArray TSimulator::Received() const {
    std::lock_guard<std::mutex> lock(mu_);
    return received_;
}

QByteArray TSimulator::Sent() const {
    std::lock_guard<std::mutex> lock(mu_);
    return sent_;
}

std::vector<TTranscriptEntry> TSimulator::Transcript() const {
    std::lock_guard<std::mutex> lock(mu_);
    return std::vector<TTranscriptEntry>(transcript_.begin(), transcript_.end());
}

void TSimulator::AddEntryLocked(TTranscriptEntry e) {
    transcriptBytes_ += EntryCost + e.bytes.size();
    transcript_.push_back(std::move(e));
}

void TSimulator::SetTranscriptLimit(int64_t bytes) {
    std::lock_guard<std::mutex> lock(mu_);
    transcriptLimit_ = std::max<int64_t>(bytes, 4096);
}

int64_t TSimulator::TranscriptLimit() const {
    std::lock_guard<std::mutex> lock(mu_);
    return transcriptLimit_;
}

int64_t TSimulator::TranscriptKeptBytes() const {
    std::lock_guard<std::mutex> lock(mu_);
    return received_.size() + sent_.size() + transcriptBytes_;
}

QString TSimulator::TranscriptText() const {
    std::lock_guard<std::mutex> lock(mu_);
    QString s;
    if (droppedRuns_ > 0) s += QStringLiteral("(%1 earlier runs not kept)\n").arg(droppedRuns_);
    for (const TTranscriptEntry& e : transcript_) {
        if (e.lines) {
            s += QStringLiteral("port lines %1 ms  DTR %2 RTS %3\n")
                     .arg(e.usec / 1000.0, 9, 'f', 3)
                     .arg(int(e.dtr))
                     .arg(int(e.rts));
            continue;
        }
        QString text;
        for (char c : e.bytes)
            text += (c >= 0x20 && c < 0x7f) ? QChar(c) : QChar('.');
        s += QStringLiteral("%1 %2 ms  %3  |%4|\n")
                 .arg(e.fromPort ? QStringLiteral("port->peer") : QStringLiteral("peer->port"))
                 .arg(e.usec / 1000.0, 9, 'f', 3)
                 .arg(QString::fromLatin1(e.bytes.toHex(' ').toUpper()), text);
    }
    if (hungUp_) s += QStringLiteral("(hung up)\n");
    return s;
}

void TSimulator::ClearTranscript() {
    std::lock_guard<std::mutex> lock(mu_);
    received_.clear();
    sent_.clear();
    transcript_.clear();
    receivedTotal_ = sentTotal_ = 0;
    transcriptBytes_ = droppedBytes_ = droppedRuns_ = 0;
    hangUpAtSent_ = -1;
}

bool TSimulator::WaitReceived(int64_t count, int ms) const {
    std::unique_lock<std::mutex> lock(mu_);
    return changed_.wait_for(lock, std::chrono::milliseconds(ms),
                             [&] { return receivedTotal_ >= count; });
}

bool TSimulator::WaitSent(int64_t count, int ms) const {
    std::unique_lock<std::mutex> lock(mu_);
    return changed_.wait_for(lock, std::chrono::milliseconds(ms),
                             [&] { return sentTotal_ >= count; });
}

bool TSimulator::WaitWireBelow(int64_t bytes, int ms) const {
    std::unique_lock<std::mutex> lock(mu_);
    return changed_.wait_for(lock, std::chrono::milliseconds(ms),
                             [&] { return int64_t(out_.size()) < bytes || hungUp_; });
}

bool TSimulator::WaitPortHeld(int ms) const {
    std::unique_lock<std::mutex> lock(mu_);
    return changed_.wait_for(lock, std::chrono::milliseconds(ms), [&] {
        return portHeld_ && (!AdapterOnLocked() || fifoLeft_ <= 0);
    });
}

bool TSimulator::WaitIdle(int ms) const {
    std::unique_lock<std::mutex> lock(mu_);
    return changed_.wait_for(lock, std::chrono::milliseconds(ms), [&] {
        return (out_.empty() && packet_.isEmpty() && usbOut_.isEmpty()) || hungUp_;
    });
}

void TSimulator::SetAdapter(const TAdapterModel& a) {
    std::lock_guard<std::mutex> lock(mu_);
    const bool was = AdapterOnLocked();
    adapter_ = a;
    adapter_.PacketBytes = std::max(1, a.PacketBytes);
    adapter_.QueueBytes = std::max(1, a.QueueBytes);
    adapter_.FifoAfterXoff = std::max(0, a.FifoAfterXoff);
    if (was != AdapterOnLocked()) {
        // A hold of the other line's kind does not carry over.
        AdapterFlushLocked();
        if (portHeld_) {
            heldTotalUs_ += Now() - heldSince_;
            portHeld_ = false;
        }
        peerHeld_ = false;
        rxIdle_ = true;
    }
    Wake();
}

TAdapterModel TSimulator::Adapter() const {
    std::lock_guard<std::mutex> lock(mu_);
    return adapter_;
}

bool TSimulator::AdapterOn() const {
    std::lock_guard<std::mutex> lock(mu_);
    return AdapterOnLocked();
}

int TSimulator::AdapterQueued() const {
    std::lock_guard<std::mutex> lock(mu_);
    return int(queue_.size());
}

bool TSimulator::PeerHeld() const {
    std::lock_guard<std::mutex> lock(mu_);
    return peerHeld_;
}

bool TSimulator::PortFlagLocked(tcflag_t flag) const {
    termios t;
    return pty_.MasterFd() >= 0 && tcgetattr(pty_.MasterFd(), &t) == 0 && (t.c_iflag & flag);
}

void TSimulator::AdapterFlushLocked() {
    usbOut_ += packet_;
    packet_.clear();
}

void TSimulator::AdapterTakeLocked(const char* data, int64_t n) {
    const int64_t now = Now(), nowNs = WireNs();
    for (int64_t i = 0; i < n; ++i) {
        // The adapter's UART obeys the peer's flow bytes itself, the moment
        // they come off the wire, when the port's driver asked for it.
        if (data[i] == 0x13 && !portHeld_ && PortFlagLocked(IXON)) {
            portHeld_ = true;
            heldSince_ = now;
            fifoLeft_ = adapter_.FifoAfterXoff;
        } else if (data[i] == 0x11 && portHeld_) {
            heldTotalUs_ += now - heldSince_;
            portHeld_ = false;
            queueNext_ = std::max(queueNext_, nowNs + charTimeNs_);
        }
        if (packet_.isEmpty()) packetFirstAt_ = nowNs;
        packet_.append(data[i]);
        if (packet_.size() >= adapter_.PacketBytes) AdapterFlushLocked();
    }
}

void TSimulator::DeliverQueued() {
    for (;;) {
        uint8_t b;
        bool deliver;
        bool hangUp = false;
        {
            std::lock_guard<std::mutex> lock(mu_);
            if (hungUp_ || queue_.empty() || (portHeld_ && fifoLeft_ <= 0)) break;
            deliveredAtNs_ = -1;
            if (charTimeNs_ > 0) {
                const int64_t now = WireNs();
                // A flow byte the model sent that reaches the adapter before
                // this byte is across goes first; one arriving with it comes
                // too late for it. Judged before a late wake-up moves the
                // byte's time, which would carry it past the flow byte.
                if (!out_.empty() && out_.front().first &&
                    std::max(out_.front().notBefore, lastSentAt_) + charTimeNs_ < queueNext_)
                    break;
                // A late wake-up delivers what crossed meanwhile, no more.
                queueNext_ = std::max(queueNext_, now - std::max(2 * PacedWaitNs, 4 * charTimeNs_));
                if (queueNext_ > now) break;
                deliveredAtNs_ = queueNext_;
                queueNext_ += charTimeNs_;
            }
            b = queue_.front();
            queue_.pop_front();
            if (portHeld_) --fifoLeft_;
            Record(true, reinterpret_cast<const char*>(&b), 1);
            ++receivedCount_;
            deliver = !silent_;
            if (chaosOn_ && !ChaosInLocked(b)) deliver = false;
            // The peer's UART obeys the port's flow bytes (IXOFF).
            if (deliver && AdapterOnLocked() && (b == 0x13 || b == 0x11) && PortFlagLocked(IXOFF)) {
                if (b == 0x11)
                    peerHeld_ = false;
                else if (!peerHeld_) {
                    peerHeld_ = true;
                    peerFifoLeft_ = adapter_.FifoAfterXoff;
                }
            }
            hangUp = hangUpAtReceived_ >= 0 && receivedCount_ >= hangUpAtReceived_;
        }
        if (deliver) OnReceive(b);
        std::lock_guard<std::mutex> lock(mu_);
        deliveredAtNs_ = -1;
        if (hangUp) {
            hangUpAtReceived_ = -1;
            CloseMasterLocked();
            break;
        }
        // A flow byte the model wants out goes before the next byte comes in:
        // on a timed wire only if it is across first (the check above), so a
        // late wake-up does not let it overtake bytes that crossed before it.
        if (charTimeNs_ == 0 && !out_.empty() && out_.front().first) break;
    }
}

void TSimulator::Run() {
    QByteArray wire; // bytes past the faults, not yet taken by the master
    char buf[4096];
    size_t rxMax = sizeof buf;
    bool takeRx = true, rxFirst = false, useQueue = false, pollOut = false;
    peerOfThread = this;
    // The default 50 us of timer slack would be half a character at 115200.
    prctl(PR_SET_TIMERSLACK, 1UL, 0, 0, 0);
    for (;;) {
        int64_t timeoutNs = -1;
        bool timed = false; // the next byte's time is known
        bool wrote = false; // bytes reached the line in this round
        auto waitAtMost = [&timeoutNs](int64_t ns) {
            ns = std::max<int64_t>(0, ns);
            timeoutNs = timeoutNs < 0 ? ns : std::min(timeoutNs, ns);
        };
        int master = -1;
        {
            std::lock_guard<std::mutex> lock(mu_);
            if (stopping_) break;
            if (hangUpNow_) {
                hangUpNow_ = false;
                CloseMasterLocked();
            }
            const bool adapter = AdapterOnLocked();
            // Move what is due onto the wire: one byte per character time,
            // all due bytes at once when the wire is not emulated.
            // An exact schedule: a byte's time follows from the one before it,
            // never from when the thread woke, so wake-ups do not stretch the line.
            const bool exact = charTimeNs_ > 0;
            // The port's XOFF holds the peer's bytes, not the flow bytes it puts first.
            auto peerHeld = [this] {
                return peerHeld_ && peerFifoLeft_ <= 0 && !out_.front().first;
            };
            while (!hungUp_ && !out_.empty() && wire.isEmpty() && usbOut_.isEmpty() &&
                   !peerHeld()) {
                int64_t now = WireNs();
                // A byte reaches the port once it has crossed the wire.
                int64_t due = out_.front().notBefore + charTimeNs_;
                if (charTimeNs_ > 0 && lastSentAt_ >= 0)
                    due = std::max(due, lastSentAt_ + charTimeNs_);
                if (chaosOn_ && chaos_.Delay > 0 && chaosHeldIndex_ != chaosOut_ &&
                    chaosCounts_.Delayed < chaos_.MaxDelays &&
                    Unit(ChaosDraw(uint64_t(chaosOut_), sDelay)) < chaos_.Delay) {
                    // This byte and all behind it leave later.
                    chaosHeldIndex_ = chaosOut_;
                    const int64_t ms = 1 + int64_t(ChaosDraw(uint64_t(chaosOut_), sDelayMs) %
                                                   uint64_t(std::max(chaos_.MaxDelayMs, 1)));
                    chaosHoldUntil_ = now + ms * 1000000;
                    ++chaosCounts_.Delayed;
                    chaosCounts_.DelayMs += ms;
                }
                due = std::max(due, chaosHoldUntil_);
                if (adapter && exact && out_.front().first && due <= now && !queue_.empty() &&
                    !(portHeld_ && fifoLeft_ <= 0) &&
                    queueNext_ <= std::max(out_.front().notBefore, lastSentAt_) + charTimeNs_) {
                    // The port's byte that crossed before the flow byte came
                    // off the wire reaches the model first (DeliverQueued
                    // judges it by the same time), however late this thread woke.
                    waitAtMost(0);
                    break;
                }
                if (due > now) {
                    timed = true;
                    timeoutNs = due - now;
                    // Exact schedule: waking a little late only sends more at once.
                    // The last queued byte still leaves on time.
                    if (exact && !out_.front().first)
                        timeoutNs =
                            std::max(timeoutNs,
                                     std::min(PacedWaitNs,
                                              due + int64_t(out_.size() - 1) * charTimeNs_ - now));
                    break;
                }
                bool more = false;
                do {
                    const bool first = out_.front().first;
                    uint8_t b = out_.front().byte;
                    out_.pop_front();
                    if (exact) lastSentAt_ = due;
                    if (exact && !out_.empty())
                        due = std::max(out_.front().notBefore, lastSentAt_) + charTimeNs_;
                    more = !out_.empty() &&
                           (charTimeNs_ == 0 ? out_.front().notBefore <= now : exact && due <= now);
                    if (peerHeld_ && !first && --peerFifoLeft_ <= 0) more = false;
                    if (chaosOn_) {
                        // A delay due at the next byte ends the batch.
                        if (more && chaos_.Delay > 0 && chaosCounts_.Delayed < chaos_.MaxDelays &&
                            Unit(ChaosDraw(uint64_t(chaosOut_ + 1), sDelay)) < chaos_.Delay)
                            more = false;
                        if (!ChaosOutLocked(b, wire)) {
                            if (out_.empty()) more = false;
                            continue;
                        }
                    }
                    int64_t index = sentCount_++;
                    bool drop = false;
                    for (auto it = faults_.begin(); it != faults_.end();) {
                        if (it->index == index) {
                            drop = drop || it->drop;
                            if (!it->drop) b = it->value;
                            it = faults_.erase(it);
                        } else {
                            ++it;
                        }
                    }
                    if (drop) continue;
                    wire.append(char(b));
                    if (hangUpAtSent_ >= 0 && sentTotal_ + wire.size() >= hangUpAtSent_) break;
                } while (more);
                if (!wire.isEmpty() && !exact) lastSentAt_ = now;
                // Through the adapter the wire's bytes are in its packet at once.
                if (adapter && !wire.isEmpty() && !hungUp_) {
                    Record(false, wire.constData(), wire.size());
                    AdapterTakeLocked(wire.constData(), wire.size());
                    wire.clear();
                    wrote = true;
                    if (hangUpAtSent_ >= 0 && sentTotal_ >= hangUpAtSent_) break;
                }
            }
            if (!hungUp_ && !wire.isEmpty()) {
                ssize_t w = write(pty_.MasterFd(), wire.constData(), wire.size());
                if (w > 0) {
                    Record(false, wire.constData(), w);
                    if (pacedLine_) NoteFlowBytesLocked(wire.constData(), w);
                    wire.remove(0, w);
                }
                wrote = true;
            }
            if (wrote && !hungUp_ && hangUpAtSent_ >= 0 && sentTotal_ >= hangUpAtSent_) {
                // Let the port read what was sent first: a hang-up
                // flushes the slave's input.
                hangUpAtSent_ = -1;
                wire.clear();
                out_.clear();
                drainUntil_ = Now() + 1000000;
                drainSeen_ = false;
                drainEmptySince_ = -1;
            }
            if (!hungUp_ && !packet_.isEmpty()) {
                // The latency timer.
                const int64_t due = packetFirstAt_ + int64_t(adapter_.LatencyMs) * 1000000;
                if (!adapter || WireNs() >= due)
                    AdapterFlushLocked();
                else
                    waitAtMost(due - WireNs());
            }
            if (!hungUp_ && !usbOut_.isEmpty()) {
                ssize_t w = write(pty_.MasterFd(), usbOut_.constData(), usbOut_.size());
                if (w > 0) usbOut_.remove(0, w);
            }
            if (drainUntil_ >= 0 && !hungUp_) {
                // The bytes reach the slave's queue a moment after the write:
                // done once they were seen there and are gone, or once it
                // stayed empty for 50 ms. Bytes in the adapter are on their way.
                int pending = pty_.PendingToPort();
                if (!packet_.isEmpty() || !usbOut_.isEmpty())
                    pending = std::max(pending, 0) + int(packet_.size() + usbOut_.size());
                const int64_t now = Now();
                if (pending > 0) {
                    drainSeen_ = true;
                    drainEmptySince_ = -1;
                } else if (drainEmptySince_ < 0) {
                    drainEmptySince_ = now;
                }
                if ((pending <= 0 && (drainSeen_ || now - drainEmptySince_ >= 50000)) ||
                    now >= drainUntil_) {
                    drainUntil_ = -1;
                    CloseMasterLocked();
                } else {
                    waitAtMost(1000000);
                }
            }
            if (hungUp_) wire.clear();
            // More to send: the loop works out when (a packet's latency timer
            // does not hold the wire meanwhile).
            if (!hungUp_ && !out_.empty() && wire.isEmpty() && usbOut_.isEmpty() && !peerHeld() &&
                !timed)
                waitAtMost(0);
            // Waiters for the wire (WaitWireBelow) and for the port (WaitIdle).
            if (wrote || (out_.empty() && wire.isEmpty())) changed_.notify_all();
            master = hungUp_ ? -1 : pty_.MasterFd();
            // Read here: SetAdapter may flush a packet into usbOut_ meanwhile.
            pollOut = master >= 0 && (!wire.isEmpty() || !usbOut_.isEmpty());
            // What may be taken from the port now.
            rxMax = sizeof buf;
            takeRx = true;
            rxFirst = false;
            useQueue = adapter || !queue_.empty();
            if (useQueue) {
                // The adapter takes what fits in its queue, whatever it passes on.
                const int64_t room = adapter ? adapter_.QueueBytes - int64_t(queue_.size()) : 0;
                takeRx = room > 0;
                rxMax = size_t(std::clamp<int64_t>(room, 1, int64_t(sizeof buf)));
                if (!queue_.empty() && !(portHeld_ && fifoLeft_ <= 0)) {
                    const int64_t now = WireNs();
                    int64_t wait = charTimeNs_ > 0 ? queueNext_ - now : 0;
                    // Several at a wake-up, but the last one on time.
                    if (wait > 0)
                        wait = std::max(
                            wait,
                            std::min(PacedWaitNs,
                                     queueNext_ + int64_t(queue_.size() - 1) * charTimeNs_ - now));
                    waitAtMost(wait);
                }
            } else if (pacedLine_) {
                if (portHeld_) {
                    takeRx = false;
                } else if (charTimeNs_ == 0) {
                    rxMax = PacedPieceBytes;
                } else if (rxIdle_) {
                    rxFirst = true; // wait for a byte, then let it cross the wire
                } else {
                    const int64_t now = WireNs();
                    // A late wake-up may take what came meanwhile, no more.
                    rxNext_ = std::max(rxNext_, now - std::max(2 * PacedWaitNs, 4 * charTimeNs_));
                    if (rxNext_ > now) {
                        takeRx = false;
                        // Several at a wake-up, but the last one waiting on time.
                        int waiting = 0;
                        if (ioctl(pty_.MasterFd(), FIONREAD, &waiting) != 0) waiting = 1;
                        waitAtMost(std::max(
                            rxNext_ - now,
                            std::min(PacedWaitNs,
                                     rxNext_ + std::max(waiting - 1, 0) * charTimeNs_ - now)));
                    } else {
                        rxMax = size_t(std::min<int64_t>(int64_t(sizeof buf),
                                                         1 + (now - rxNext_) / charTimeNs_));
                    }
                }
            }
        }

        pollfd fds[2] = {{wakeFd_, POLLIN, 0}, {master, short(takeRx ? POLLIN : 0), 0}};
        if (pollOut) fds[1].events |= POLLOUT;
        timespec ts{timeoutNs / 1000000000, timeoutNs % 1000000000};
        int n = ppoll(fds, master >= 0 ? 2 : 1, timeoutNs < 0 ? nullptr : &ts, nullptr);
        if (n < 0 && errno != EINTR) break;
        // Line changes first: the port made them before writing what follows.
        for (;;) {
            std::pair<bool, bool> change;
            bool deliver;
            {
                std::lock_guard<std::mutex> lock(mu_);
                if (lineChanges_.empty()) break;
                change = lineChanges_.front();
                lineChanges_.pop_front();
                deliver = !silent_ && !hungUp_;
            }
            if (deliver) OnModemLines(change.first, change.second);
        }
        if (n > 0 && (fds[0].revents & POLLIN)) {
            uint64_t v;
            ssize_t r = read(wakeFd_, &v, sizeof v);
            (void)r;
        }
        const bool readable =
            n > 0 && master >= 0 && takeRx && (fds[1].revents & (POLLIN | POLLHUP | POLLERR));
        if (useQueue) {
            if (readable) {
                ssize_t r = read(master, buf, rxMax);
                if (r > 0) {
                    std::lock_guard<std::mutex> lock(mu_);
                    // The first byte on an idle line has crossed it one character time later.
                    if (queue_.empty()) queueNext_ = std::max(queueNext_, WireNs() + charTimeNs_);
                    queue_.insert(queue_.end(), buf, buf + r);
                } else if (r == 0 || errno != EAGAIN) {
                    std::unique_lock<std::mutex> lock(mu_);
                    changed_.wait_for(lock, std::chrono::milliseconds(5));
                }
            }
            DeliverQueued();
            continue;
        }
        if (!readable) continue;
        if (rxFirst) {
            std::lock_guard<std::mutex> lock(mu_);
            rxIdle_ = false;
            rxNext_ = std::max(rxNext_, WireNs() + charTimeNs_);
            continue;
        }
        ssize_t r = read(master, buf, rxMax);
        int64_t batchAt = -1; // when the first of them crossed the wire
        // SetPacedLine may change the flag meanwhile: looked at under mu_.
        if (std::lock_guard<std::mutex> lock(mu_); pacedLine_) {
            if (r > 0 && charTimeNs_ > 0) batchAt = rxNext_;
            if (r > 0) rxNext_ += r * charTimeNs_;
            // Idle once nothing waits: the next byte then starts its own crossing.
            int waiting = 0;
            if (r < ssize_t(rxMax) || (ioctl(master, FIONREAD, &waiting) == 0 && waiting == 0))
                rxIdle_ = true;
        }
        if (r <= 0) {
            // Only when every slave is gone, which the pair prevents; do not spin.
            if (r < 0 && errno == EAGAIN) continue;
            std::unique_lock<std::mutex> lock(mu_);
            changed_.wait_for(lock, std::chrono::milliseconds(5));
            continue;
        }
        for (ssize_t i = 0; i < r; ++i) {
            bool deliver;
            bool hangUp = false;
            {
                std::lock_guard<std::mutex> lock(mu_);
                if (hungUp_) break;
                deliveredAtNs_ = batchAt >= 0 ? batchAt + i * charTimeNs_ : -1;
                Record(true, buf + i, 1);
                ++receivedCount_;
                deliver = !silent_;
                if (chaosOn_ && !ChaosInLocked(reinterpret_cast<uint8_t&>(buf[i]))) deliver = false;
                hangUp = hangUpAtReceived_ >= 0 && receivedCount_ >= hangUpAtReceived_;
            }
            if (deliver) OnReceive(uint8_t(buf[i]));
            if (batchAt >= 0 && i + 1 == r) {
                std::lock_guard<std::mutex> lock(mu_);
                deliveredAtNs_ = -1;
            }
            if (hangUp) {
                std::lock_guard<std::mutex> lock(mu_);
                deliveredAtNs_ = -1;
                hangUpAtReceived_ = -1;
                CloseMasterLocked();
                break;
            }
        }
    }
}

// ---------------------------------------------------------------------------
// TEchoPeer

void TEchoPeer::SetEcho(bool on) {
    std::lock_guard<std::mutex> lock(m_);
    echo_ = on;
}

void TEchoPeer::SetReply(int64_t n, const QByteArray& reply) {
    std::lock_guard<std::mutex> lock(m_);
    every_ = std::max<int64_t>(0, n);
    count_ = 0;
    reply_ = reply;
}

void TEchoPeer::OnReceive(uint8_t byte) {
    QByteArray out;
    {
        std::lock_guard<std::mutex> lock(m_);
        if (echo_) out.append(char(byte));
        if (every_ > 0 && ++count_ % every_ == 0) out.append(reply_);
    }
    if (!out.isEmpty()) Send(out);
}

// ---------------------------------------------------------------------------
// TScriptedPeer

void TScriptedPeer::SetHandler(THandler handler) {
    std::lock_guard<std::mutex> lock(m_);
    handler_ = std::move(handler);
}

void TScriptedPeer::AddReply(const QByteArray& trigger, const QByteArray& reply) {
    std::lock_guard<std::mutex> lock(m_);
    rules_.push_back({trigger, reply});
}

void TScriptedPeer::ClearRules() {
    std::lock_guard<std::mutex> lock(m_);
    rules_.clear();
    pending_.clear();
}

void TScriptedPeer::OnReceive(uint8_t byte) {
    THandler handler;
    QByteArray reply;
    {
        std::lock_guard<std::mutex> lock(m_);
        handler = handler_;
        if (!handler) {
            pending_.append(char(byte));
            for (const Rule& r : rules_) {
                if (!r.trigger.isEmpty() && pending_.endsWith(r.trigger)) {
                    reply = r.reply;
                    pending_.clear();
                    break;
                }
            }
        }
    }
    if (handler)
        handler(*this, byte);
    else if (!reply.isEmpty())
        Send(reply);
}
