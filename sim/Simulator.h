// Simulated peers on pseudo-terminals: the port opens the slave side, a peer
// drives the master side on a thread of its own. Used by the tests, the
// benchmarks and the kelvora-sim program.
#pragma once

#include <QByteArray>
#include <QString>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <termios.h>
#include <thread>
#include <vector>

// A pseudo-terminal pair. The pair keeps a slave descriptor of its own open,
// so the master never reads EIO while the port is closed, and sets the line
// raw at once, so nothing is echoed before the port configures it.
class TPtyPair {
public:
    TPtyPair(); // throws std::runtime_error when no pseudo-terminal can be had
    ~TPtyPair();
    TPtyPair(const TPtyPair&) = delete;
    TPtyPair& operator=(const TPtyPair&) = delete;

    int MasterFd() const { return master_; } // -1 once hung up
    QString SlavePath() const { return slavePath_; }
    // Closes the master: the port then sees a hang-up, like an unplugged
    // adapter. Do not call while another thread uses MasterFd().
    void HangUp();
    bool HungUp() const { return master_ < 0; }
    // Bytes the peer sent that the port has not read yet; -1 on failure.
    int PendingToPort() const;

private:
    int master_ = -1;
    int slave_ = -1;
    QString slavePath_;
};

// One entry of the transcript: a run of bytes in one direction.
struct TTranscriptEntry {
    bool fromPort; // true: the port wrote it; false: the peer put it on the line
    int64_t usec;  // since the peer was made
    QByteArray bytes;
    // A change of the port's modem lines (see SetModemLines); bytes is empty.
    bool lines = false;
    bool dtr = false, rts = false;
};

// Seeded line faults (TSimulator::SetChaos). Rates are per byte; moments are
// byte counts of the peer's own output (its model's bytes, faults not
// counted), -1 for never. Whether a byte is hit depends only on the seed and
// the byte's count, so a seed gives the same faults on every run that makes
// the same exchange.
struct TChaosMix {
    double Drop = 0;   // the byte never arrives
    double Alter = 0;  // the byte arrives with other bits
    double Insert = 0; // a random byte arrives before it
    double Delay = 0;  // it and everything after it leave later
    int MaxDelayMs = 100;
    int MaxDelays = 8;     // at most this many delays in a run
    double DropIn = 0;     // a byte from the port is lost before the model sees it
    double AlterIn = 0;    // a byte from the port reaches the model altered
    int64_t SilentAt = -1; // from this byte on the peer answers nothing
    int64_t FloodAt = -1;  // a burst of random bytes arrives before this byte
    int FloodBytes = 0;
    int64_t HangUpAt = -1; // the line is cut once this byte went out and was read

    // The fault kinds a seed picks from, in the order seed % KindCount.
    enum TKind { kDrop, kAlter, kInsert, kDelay, kSilence, kFlood, kHangUp, KindCount };
    static const char* KindName(int kind);
    // One main fault kind (seed % KindCount) at a moment or rate spread over
    // horizon bytes of the peer's output, and for some seeds a second kind
    // mixed in. horizon: about how many bytes the exchange makes the peer send.
    static TChaosMix FromSeed(uint64_t seed, int64_t horizon);
    QString Describe() const;
};

// A USB-serial adapter between the port and the peer's line. Toward the port
// it hands the received bytes on in packets; from the port it queues what the
// driver gives it and sends it at the wire's pace; its UART and the peer's
// still send a few bytes after XOFF.
struct TAdapterModel {
    // A part-filled packet goes to the port this long after its first byte;
    // <= 0: no adapter (plain pseudo-terminal).
    int LatencyMs = 16;
    int PacketBytes = 62; // a full packet goes at once
    // The adapter takes this much of the port's output at once and passes it
    // on at the wire rate.
    int QueueBytes = 4096;
    int FifoAfterXoff = 8; // bytes a UART still sends after it was told XOFF
};

// What the faults did so far.
struct TChaosCounts {
    int64_t Dropped = 0, Altered = 0, Inserted = 0, Delayed = 0, DelayMs = 0;
    int64_t DroppedIn = 0, AlteredIn = 0, Flooded = 0;
    bool Silenced = false, HungUp = false;
};

// A model's list of what came in (records, errors) that keeps only the
// newest, about limit bytes of them with their upkeep: a simulator that
// serves for hours must not keep every record it saw.
class TRecordLog {
public:
    void Add(const QByteArray& item, int64_t limit);
    std::vector<QByteArray> All() const { return {items_.begin(), items_.end()}; }
    size_t size() const { return items_.size(); }
    bool empty() const { return items_.empty(); }
    void clear();
    int64_t KeptBytes() const { return bytes_; }
    int64_t Dropped() const { return dropped_; } // items no longer kept

private:
    static constexpr int64_t ItemCost = 64;
    std::deque<QByteArray> items_;
    int64_t bytes_ = 0, dropped_ = 0;
};

// Base of every simulated peer. Reads the master side on its own thread and
// hands each received byte to OnReceive(); answers go out through Send(),
// paced by the character time and passed through the fault options.
// Derived classes must call Stop() in their destructor.
class TSimulator {
public:
    TSimulator();
    virtual ~TSimulator();
    TSimulator(const TSimulator&) = delete;
    TSimulator& operator=(const TSimulator&) = delete;

    QString SlavePath() const { return pty_.SlavePath(); }

    void Start(); // starts the peer's thread; does nothing when running
    void Stop();  // ends it; idempotent, also after a hang-up

    // Wire emulation: every byte the peer sends reaches the port once it has
    // crossed the wire, one character time after it was sent or after the
    // byte before it. The schedule is exact: a late wake-up hands over
    // several bytes at once, it never stretches the line. 0 (the default)
    // sends at once.
    void SetCharTimeUs(int64_t us);
    // The character time of a line: bitsPerChar (start, data, stop) at baud.
    void SetWire(int baud, int bitsPerChar = 10);
    // A real line of baud both ways, as kelvora-sim --baud sets it: the wire
    // (SetWire) and the paced line for the port's bytes (SetPacedLine).
    void SetRealWire(int baud);

    // The adapter between port and peer (see TAdapterModel); off by default.
    // Set before Start() or between exchanges. With the adapter on:
    //  - the peer's bytes keep the character-time schedule exactly and reach
    //    the port in packets;
    //  - the port's bytes reach the model one character time apart (at once
    //    without a character time) from a queue of QueueBytes, so the port's
    //    writes and tcdrain return while the bytes are still on their way;
    //  - an XOFF from the peer, with IXON set on the port, holds the queue
    //    after FifoAfterXoff more bytes; an XOFF from the port, with IXOFF
    //    set, holds the peer's bytes after FifoAfterXoff more (flow bytes the
    //    peer puts first still go). XON releases either.
    void SetAdapter(const TAdapterModel& a);
    TAdapterModel Adapter() const;
    bool AdapterOn() const;
    int AdapterQueued() const; // the port's bytes in the adapter, not yet at the model
    bool PeerHeld() const;     // the port's XOFF holds the peer's bytes

    // Fault options. Counting of sent bytes starts at the call, 0-based.
    void SetSilent(bool on);                      // records what comes in, answers nothing
    void SetAnswerDelayMs(int ms);                // each Send() starts this much later
    void DropSentByte(int64_t n);                 // the n-th byte sent from now never arrives
    void AlterSentByte(int64_t n, uint8_t value); // the n-th byte sent from now arrives as value
    void HangUpAfterReceived(int64_t n);          // closes the master once n more bytes came in
    void HangUpAfterSent(int64_t n); // after n more bytes went out and the port read them
    void HangUp();                   // now; returns when the master is closed
    bool HungUp() const;

    // Seeded faults on the line from now on (see TChaosMix); a mix with no
    // fault switches them off. Counting starts at the call.
    void SetChaos(uint64_t seed, const TChaosMix& mix);
    TChaosCounts ChaosCounts() const;

    // DTR and RTS as the port set them; a pseudo-terminal carries neither, so
    // wire the port's modem-line observer here. Callable from any thread; the
    // model sees the change on the peer's thread, and the transcript records
    // it. A change reaches the model before bytes the port writes after a
    // pause (as a handshake's pulse does); bytes written within microseconds
    // of it may come first.
    void SetModemLines(bool dtr, bool rts);

    // Queues bytes for the port; callable from any thread (models call it
    // from OnReceive). Ignored while silent or hung up.
    void Send(const QByteArray& bytes);
    void Send(const char* text) { Send(QByteArray(text)); }
    // The same, leaving no earlier than delayUs from now. Bytes queued after
    // them wait behind them, as a busy peer sends nothing meanwhile.
    void SendLater(const QByteArray& bytes, int64_t delayUs);
    // The same, ahead of everything queued: a flow-control byte that a UART
    // sends as soon as its current character is out.
    void SendFirst(const QByteArray& bytes);

    // A slow peer's line, for models that pace their input (off by default):
    //  - the port's bytes are taken one character time apart, so its writes
    //    back up as on a real line (without a character time: in small
    //    pieces, so that an XOFF takes effect between them);
    //  - nothing is taken while the last flow byte the peer put on the line
    //    was XOFF (13h) and the port has IXON set: the port's driver holds
    //    its output then, and XON (11h) releases it;
    //  - an answer to a byte starts from when that byte had crossed.
    void SetPacedLine(bool on);
    bool PortHeld() const;
    int64_t PortHeldUs() const; // total time the port's output was held

    // Transcript of both directions, since the start or ClearTranscript(). It
    // keeps only the newest bytes, about TranscriptLimit() in all (a quarter
    // each for Received() and Sent(), half for the runs): whole for an
    // exchange of a test's size, bounded for a simulator that serves for
    // hours.
    QByteArray Received() const; // the bytes the port wrote
    QByteArray Sent() const;     // the bytes that reached the line (after faults)
    std::vector<TTranscriptEntry> Transcript() const;
    QString TranscriptText() const; // one line per run: direction, time, hex, text
    void ClearTranscript();         // also clears Received() and Sent()
    static constexpr int64_t DefaultTranscriptLimit = int64_t(8) << 20;
    void SetTranscriptLimit(int64_t bytes); // at least 4 KiB
    int64_t TranscriptLimit() const;
    // What the transcript holds now, runs counted with their upkeep.
    int64_t TranscriptKeptBytes() const;
    // Bounded waits for tests: true when the count was reached in time.
    // Counted in all bytes, also those no longer kept.
    bool WaitReceived(int64_t count, int ms) const; // bytes the port wrote >= count
    bool WaitSent(int64_t count, int ms) const;     // bytes that reached the line >= count
    bool WaitIdle(int ms) const;                    // nothing queued to send
    // The port's output is held and no more of it reaches the model (with
    // the adapter: the FIFO bytes after XOFF are out), so the count is final.
    bool WaitPortHeld(int ms) const;
    // Fewer than bytes of the peer's bytes wait for the wire (an adapter may
    // still hold some that left it). A peer that streams queues its next
    // piece then, so the line does not idle between pieces, as a UART's
    // does not.
    bool WaitWireBelow(int64_t bytes, int ms) const;

protected:
    // What a model may keep of its own records (TRecordLog): a quarter of
    // the transcript's limit.
    int64_t RecordLimit() const { return TranscriptLimit() / 4; }
    // In OnReceive: when the byte crossed the wire, in usec on the
    // transcript's clock (now, where the line keeps no schedule). A model's
    // timers run on it, as a real peer's do from the byte's arrival, not
    // from when the peer's thread got to the byte.
    int64_t ArrivedUs() const;
    // On the peer's thread, for every byte the port wrote (not while silent).
    virtual void OnReceive(uint8_t byte) = 0;
    // On the peer's thread, for every SetModemLines (not while silent).
    virtual void OnModemLines(bool /*dtr*/, bool /*rts*/) {}

private:
    struct Out {
        uint8_t byte;
        int64_t notBefore;  // ns since start
        bool first = false; // SendFirst: no batching wait on the paced line
    };
    // The chaos faults for the peer's next byte; mu_ held. Appends inserted
    // and flood bytes to wire; false when the byte is lost.
    bool ChaosOutLocked(uint8_t& b, QByteArray& wire);
    bool ChaosInLocked(uint8_t& b); // the same for a byte from the port
    uint64_t ChaosDraw(uint64_t index, uint64_t stream) const;
    struct Fault {
        int64_t index; // absolute count of sent bytes
        bool drop;
        uint8_t value;
    };
    void Run();
    void DeliverQueued(); // the adapter's queue to the model, at the wire's pace
    void Wake();
    int64_t Now() const;    // usec since start, the transcript's clock
    int64_t WireNs() const; // the wire's clock
    int64_t AnswerBaseLocked() const;
    void Record(bool fromPort, const char* data, int64_t n);
    void AddEntryLocked(TTranscriptEntry e);
    static constexpr int64_t EntryCost = 96; // a run's upkeep besides its bytes
    void NoteFlowBytesLocked(const char* data, int64_t n);
    bool AdapterOnLocked() const { return adapter_.LatencyMs > 0; }
    // The peer's bytes on the wire, into the adapter's packet; mu_ held.
    void AdapterTakeLocked(const char* data, int64_t n);
    void AdapterFlushLocked(); // the packet so far goes to the port
    bool PortFlagLocked(tcflag_t flag) const;
    void CloseMasterLocked();

    TPtyPair pty_;
    int wakeFd_ = -1;
    std::thread thread_;
    bool running_ = false;
    bool stopping_ = false;
    int64_t startNs_ = 0;

    mutable std::mutex mu_;
    mutable std::condition_variable changed_;
    std::deque<Out> out_;
    std::deque<std::pair<bool, bool>> lineChanges_; // for OnModemLines
    std::vector<Fault> faults_;
    int64_t charTimeNs_ = 0;
    int64_t answerDelayUs_ = 0;
    // The wire's schedule, in ns since start.
    int64_t lastSentAt_ = -1;
    int64_t sentCount_ = 0;     // bytes through the send stage, dropped ones too
    int64_t receivedCount_ = 0; // bytes read from the master
    int64_t hangUpAtReceived_ = -1;
    int64_t hangUpAtSent_ = -1;
    int64_t drainUntil_ = -1; // hang up once the port has read what was sent
    int64_t drainEmptySince_ = -1;
    bool drainSeen_ = false;
    bool silent_ = false;
    // The paced line (SetPacedLine).
    bool pacedLine_ = false;
    bool portHeld_ = false;
    int64_t heldSince_ = 0;
    int64_t heldTotalUs_ = 0;
    int64_t rxNext_ = 0;         // when the port's next byte may be taken
    int64_t deliveredAtNs_ = -1; // the byte in OnReceive crossed then
    bool rxIdle_ = true;         // the port's side of the line was found empty
    bool hangUpNow_ = false;
    // The adapter (SetAdapter).
    TAdapterModel adapter_{0};
    QByteArray packet_;         // gathering toward the port
    int64_t packetFirstAt_ = 0; // when its first byte came off the wire
    QByteArray usbOut_;         // packets the port's side has not taken yet
    std::deque<uint8_t> queue_; // the port's bytes, not yet at the model
    int64_t queueNext_ = 0;     // when the next queued byte has crossed the wire
    int fifoLeft_ = 0;          // bytes the adapter still sends while held
    bool peerHeld_ = false;     // the port's XOFF holds the peer's bytes
    int peerFifoLeft_ = 0;
    // Chaos (SetChaos).
    bool chaosOn_ = false;
    uint64_t chaosSeed_ = 0;
    TChaosMix chaos_;
    int64_t chaosOut_ = 0, chaosIn_ = 0; // bytes seen since SetChaos
    int64_t chaosHoldUntil_ = 0;         // the delayed byte leaves no earlier
    int64_t chaosHeldIndex_ = -1;        // the byte whose delay was applied
    TChaosCounts chaosCounts_;
    bool hungUp_ = false;
    QByteArray received_, sent_;
    std::deque<TTranscriptEntry> transcript_;
    int64_t transcriptLimit_ = DefaultTranscriptLimit;
    int64_t receivedTotal_ = 0, sentTotal_ = 0;
    int64_t transcriptBytes_ = 0; // of transcript_, with EntryCost per run
    int64_t droppedBytes_ = 0, droppedRuns_ = 0;
};

// Echoes every byte; optionally answers a fixed reply after every n-th byte.
class TEchoPeer : public TSimulator {
public:
    TEchoPeer() = default;
    ~TEchoPeer() override { Stop(); }
    void SetEcho(bool on);
    // After every n-th received byte (counted from the call), also sends
    // reply. n <= 0 switches the reply off.
    void SetReply(int64_t n, const QByteArray& reply);

protected:
    void OnReceive(uint8_t byte) override;

private:
    std::mutex m_;
    bool echo_ = true;
    int64_t every_ = 0;
    int64_t count_ = 0;
    QByteArray reply_;
};

// A peer driven by rules or a handler, for tests of callers.
class TScriptedPeer : public TSimulator {
public:
    using THandler = std::function<void(TScriptedPeer& peer, uint8_t byte)>;
    TScriptedPeer() = default;
    ~TScriptedPeer() override { Stop(); }
    // Called on the peer's thread for every received byte; may call Send().
    // Replaces the rules while set.
    void SetHandler(THandler handler);
    // When the bytes received since the last match end with trigger, send
    // reply. Rules are tried in the order added.
    void AddReply(const QByteArray& trigger, const QByteArray& reply);
    void ClearRules();

protected:
    void OnReceive(uint8_t byte) override;

private:
    struct Rule {
        QByteArray trigger, reply;
    };
    std::mutex m_;
    THandler handler_;
    std::vector<Rule> rules_;
    QByteArray pending_;
};
