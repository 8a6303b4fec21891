/*
 * Plays a flash loader that takes hexadecimal records over a serial line, echoing what it reads
 * and answering each record. Received bytes pass through OnReceive, which collects a record and
 * hands it to Execute; that changes the chip's state and answers through Out or OutLater. With a
 * line speed set, output is queued with a due time per byte and the Pace thread sends it;
 * otherwise it goes straight to the base class. mu_ guards the chip and the fault settings,
 * paceMu_ the queue and its clocks. Where both are needed mu_ is taken first, so nothing holding
 * paceMu_ may take mu_.
 */
#include "sim/Philips89Sim.h"

#include <chrono>
#include <stdexcept>
#include <thread>

namespace {

// -1 marks a character that is no hex digit; OnReceive ends the record on it, so Execute only ever
// converts valid digits.
int Hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

QByteArray Hex2(uint8_t v) {
    static const char d[] = "0123456789ABCDEF";
    QByteArray s(2, '0');
    s[0] = d[v >> 4];
    s[1] = d[v & 15];
    return s;
}

// A read answers with its value followed by Ok, for example "80.\r\n".
const QByteArray Ok = QByteArrayLiteral(".\r\n");
const QByteArray BadChecksum = QByteArrayLiteral("X\r\n");
const QByteArray Refused = QByteArrayLiteral("R\r\n");

} // namespace

// The flash starts erased, all FF. The type only selects the second device id, and an unknown one
// throws before any thread exists.
TPhilips89Sim::TPhilips89Sim(const std::string& type) : flash_(65536, char(0xFF)) {
    static const std::map<std::string, uint8_t> ids{
        {"89C51RA+", 0x8F}, {"89C51RB+", 0x8B}, {"89C51RC+", 0x89}, {"89C51RD+", 0x80}};
    auto it = ids.find(type);
    if (it == ids.end()) throw std::invalid_argument("unknown type " + type);
    dev2_ = it->second;
}

// The flag is set under paceMu_ so that Pace cannot miss it between its test and its wait, and the
// lock is dropped before the join because Pace needs it to leave. Bytes still queued are
// discarded. Stop comes after the join, as Pace calls Send until it ends.
TPhilips89Sim::~TPhilips89Sim() {
    {
        std::lock_guard<std::mutex> lock(paceMu_);
        paceStop_ = true;
    }
    paceCv_.notify_all();
    if (pacer_.joinable()) pacer_.join();
    Stop();
}

void TPhilips89Sim::SetLine(int baud, int bitsPerChar) {
    std::lock_guard<std::mutex> lock(paceMu_);
    // At 9600 baud and 10 bits a character takes 1041666 ns. The product is formed in 64 bits
    // because 10 * 1000000000 overflows an int. Zero means unpaced.
    charTime_ = baud > 0 ? std::chrono::nanoseconds(int64_t(bitsPerChar) * 1000000000 / baud)
                         : std::chrono::nanoseconds(0);
    // The thread is started once and stays for later speed changes. Bytes already queued keep
    // their due times, even when pacing is turned off.
    if (charTime_.count() > 0 && !pacer_.joinable()) pacer_ = std::thread([this] { Pace(); });
}

void TPhilips89Sim::Out(const QByteArray& bytes) {
    {
        std::lock_guard<std::mutex> lock(paceMu_);
        if (charTime_.count() > 0) {
            // An answer cannot start before the character that caused it has fully arrived. With 1
            // ms per character, an idle line and a start at 10 ms, three bytes are due at 11, 12
            // and 13 ms. lastDue_ only grows, which keeps the queue sorted for Pace.
            const auto from = std::max(inDue_, std::chrono::steady_clock::now());
            for (char c : bytes) {
                lastDue_ = std::max(lastDue_, from) + charTime_;
                paced_.push_back({lastDue_, c});
            }
            paceCv_.notify_all();
            return;
        }
    }
    Send(bytes);
}

void TPhilips89Sim::OutLater(const QByteArray& bytes, int ms) {
    if (ms <= 0) return Out(bytes);
    {
        std::lock_guard<std::mutex> lock(paceMu_);
        if (charTime_.count() > 0) {
            // The delay counts from the arrival of the input, not from the end of the queue: with
            // 1 ms per character, a 50 ms delay at 10 ms makes the first byte due at 61 ms, or at
            // 101 ms if output is already queued up to 100. Later output follows behind it, since
            // lastDue_ has moved on.
            auto from = std::max(inDue_, std::chrono::steady_clock::now()) +
                        std::chrono::milliseconds(ms);
            for (char c : bytes) {
                lastDue_ = std::max(lastDue_ + charTime_, from + charTime_);
                from = lastDue_;
                paced_.push_back({lastDue_, c});
            }
            paceCv_.notify_all();
            return;
        }
    }
    SendLater(bytes, int64_t(ms) * 1000);
}

void TPhilips89Sim::Arrive() {
    // The pseudo-terminal hands over a whole record at once; on a wire its
    // characters come one character time apart.
    std::lock_guard<std::mutex> lock(paceMu_);
    // 45 bytes handed over together at 1 ms each count as arrived after 45 ms; after a pause the
    // count restarts from now. OnReceive calls this before it echoes, so that the echo sees the
    // new time.
    if (charTime_.count() > 0)
        inDue_ = std::max(inDue_, std::chrono::steady_clock::now()) + charTime_;
}

// Every wake-up goes back through the loop's tests, so a spurious one or a notification for later
// bytes does no harm.
void TPhilips89Sim::Pace() {
    std::unique_lock<std::mutex> lock(paceMu_);
    while (!paceStop_) {
        if (paced_.empty()) {
            paceCv_.wait(lock);
            continue;
        }
        const auto now = std::chrono::steady_clock::now();
        // Looking at the front is enough, because due times never decrease along the queue.
        if (paced_.front().due > now) {
            paceCv_.wait_until(lock, paced_.front().due);
            continue;
        }
        QByteArray batch;
        while (!paced_.empty() && paced_.front().due <= now) {
            batch.append(paced_.front().byte);
            paced_.pop_front();
        }
        // Sending without the lock lets Out and Arrive go on meanwhile. Order is kept because this
        // one thread takes bytes off the queue and sends them.
        lock.unlock();
        Send(batch);
        lock.lock();
    }
}

QByteArray TPhilips89Sim::Flash() const {
    std::lock_guard<std::mutex> lock(mu_);
    return flash_;
}

// Stores the bytes as given, unlike a program record, which can only clear bits. What would pass
// the end is dropped: four bytes at 0xFFFE store two.
void TPhilips89Sim::SetFlash(int addr, const QByteArray& bytes) {
    std::lock_guard<std::mutex> lock(mu_);
    for (int i = 0; i < bytes.size() && addr + i < flash_.size(); ++i)
        flash_[addr + i] = bytes[i];
}

uint8_t TPhilips89Sim::SecurityBits() const {
    std::lock_guard<std::mutex> lock(mu_);
    return security_;
}
// Replaces the whole value, so it can also clear bits; the records handled in Execute only ever
// set them.
void TPhilips89Sim::SetSecurityBits(uint8_t bits) {
    std::lock_guard<std::mutex> lock(mu_);
    security_ = bits;
}
uint8_t TPhilips89Sim::StatusByte() const {
    std::lock_guard<std::mutex> lock(mu_);
    return status_;
}
void TPhilips89Sim::SetStatusByte(uint8_t v) {
    std::lock_guard<std::mutex> lock(mu_);
    status_ = v;
}
uint8_t TPhilips89Sim::BootVector() const {
    std::lock_guard<std::mutex> lock(mu_);
    return boot_;
}
void TPhilips89Sim::SetBootVector(uint8_t v) {
    std::lock_guard<std::mutex> lock(mu_);
    boot_ = v;
}
uint8_t TPhilips89Sim::Oscillator() const {
    std::lock_guard<std::mutex> lock(mu_);
    return osc_;
}
uint8_t TPhilips89Sim::DeviceId2() const {
    std::lock_guard<std::mutex> lock(mu_);
    return dev2_;
}

// n counts data records actually programmed; one that is refused or has a bad checksum does not
// use up a turn. ms applies to each character after the type field, so a 16-byte record with 10 ms
// takes 34 * 10 = 340 ms longer.
void TPhilips89Sim::SetSlowDataEchoes(int n, int ms) {
    std::lock_guard<std::mutex> lock(mu_);
    lateData_ = std::max(0, n);
    lateDataMs_ = std::max(0, ms);
}

std::vector<int64_t> TPhilips89Sim::DataRecordTimes() const {
    std::lock_guard<std::mutex> lock(mu_);
    return dataTimes_;
}

std::vector<QByteArray> TPhilips89Sim::Records() const {
    std::lock_guard<std::mutex> lock(mu_);
    return records_.All();
}

int TPhilips89Sim::Pulses() const {
    std::lock_guard<std::mutex> lock(mu_);
    return pulses_;
}

// Until n pulses have been counted, a "U" gets no reply at all.
void TPhilips89Sim::SetAnswerFromPulse(int n) {
    std::lock_guard<std::mutex> lock(mu_);
    answerFromPulse_ = n;
}

// Only a "U" that would have been answered uses up one of the n; those ignored for want of pulses
// do not.
void TPhilips89Sim::SetWrongHandshakeAnswers(int n, uint8_t answer) {
    std::lock_guard<std::mutex> lock(mu_);
    wrongU_ = n;
    wrongUAnswer_ = answer;
}

// The prefix is compared, case included, with the record's text between the colon and the
// checksum, so "10" matches records of 16 data bytes. A negative times refuses without limit; 0 or
// an empty prefix refuses none.
void TPhilips89Sim::RefuseRecords(const QByteArray& prefix, int times) {
    std::lock_guard<std::mutex> lock(mu_);
    refusePrefix_ = prefix;
    refuseTimes_ = times;
}

void TPhilips89Sim::SetDisplayAnswer(const QByteArray& text) {
    std::lock_guard<std::mutex> lock(mu_);
    displayAnswer_ = text;
}

void TPhilips89Sim::SetDisplayPauseMs(int ms) {
    std::lock_guard<std::mutex> lock(mu_);
    displayPauseMs_ = ms;
}

// The key is the record without colon and checksum: for ":020000050000F9" it is "020000050000".
// The answer is sent as it stands, with no Ok added.
void TPhilips89Sim::SetQueryAnswer(const QByteArray& body, const QByteArray& answer) {
    std::lock_guard<std::mutex> lock(mu_);
    queryAnswers_[body] = answer;
}

void TPhilips89Sim::SetHandshakeDelayMs(int ms) {
    std::lock_guard<std::mutex> lock(mu_);
    handshakeDelayMs_ = ms;
}

void TPhilips89Sim::SetEraseDelayMs(int ms) {
    std::lock_guard<std::mutex> lock(mu_);
    eraseDelayMs_ = ms;
}

void TPhilips89Sim::SetDisplayEndDelayMs(int ms) {
    std::lock_guard<std::mutex> lock(mu_);
    displayEndDelayMs_ = ms;
}

void TPhilips89Sim::SetDisplayLfDelayMs(int ms) {
    std::lock_guard<std::mutex> lock(mu_);
    displayLfDelayMs_ = ms;
}

// Holds back only the answer; the block is already blank by then. Turning it off does not release
// erases held earlier, each of which needs its own ReleaseErase.
void TPhilips89Sim::SetHoldErase(bool on) {
    std::lock_guard<std::mutex> lock(mu_);
    holdErase_ = on;
}

void TPhilips89Sim::ReleaseErase() {
    std::lock_guard<std::mutex> lock(mu_);
    if (held_ == 0) return;
    --held_;
    Out(Ok);
}

int TPhilips89Sim::ErasesHeld() const {
    std::lock_guard<std::mutex> lock(mu_);
    return held_;
}

void TPhilips89Sim::OnModemLines(bool /*dtr*/, bool rts) {
    std::lock_guard<std::mutex> lock(mu_);
    // Counts changes from off to on, so a line reported on twice in a row is one pulse.
    if (rts && !lastRts_) ++pulses_; // the pulse resets the chip into its loader
    lastRts_ = rts;
}

void TPhilips89Sim::Answer(const QByteArray& a) {
    Out(a);
}

void TPhilips89Sim::OnReceive(uint8_t byte) {
    Arrive();
    std::unique_lock<std::mutex> lock(mu_);
    const char c = char(byte);
    // A colon starts afresh even in the middle of a record, and it cancels a display still waiting
    // for its CR.
    if (c == ':') {
        inRecord_ = true;
        record_ = QByteArray(1, c);
        displayFrom_ = -1;
        Out(record_);
        return;
    }
    if (inRecord_) {
        // The type field is characters 7 and 8, known once nine are in. The lock is released
        // during the sleep so that callers of the other methods are not blocked.
        if (lateData_ > 0 && record_.size() >= 9 && record_.mid(7, 2) == "00") {
            const int ms = lateDataMs_;
            lock.unlock();
            std::this_thread::sleep_for(std::chrono::milliseconds(ms));
            lock.lock();
        }
        Out(QByteArray(1, c));
        if (Hex(c) < 0) { // not a record after all
            inRecord_ = false;
            Out(BadChecksum);
            return;
        }
        record_.append(c);
        if (record_.size() < 3) return;
        const int count = Hex(record_[1]) * 16 + Hex(record_[2]);
        // Ten digits surround the data: two of count, four of address, two of type and two of
        // checksum. A count of 0x10 makes 43 characters with the colon. The record runs on its
        // last digit, without waiting for a CR.
        if (record_.size() < 1 + 10 + 2 * count) return;
        inRecord_ = false;
        // Logged before it is run, so Records also shows those refused or with a bad checksum.
        records_.Add(record_, RecordLimit());
        Execute(record_);
        return;
    }
    if (c == 'U') {
        if (pulses_ < answerFromPulse_) return;
        if (wrongU_ > 0) {
            --wrongU_;
            Out(QByteArray(1, char(wrongUAnswer_)));
            return;
        }
        OutLater("U", handshakeDelayMs_);
        return;
    }
    if (c == '\r' && displayFrom_ >= 0) {
        // The echoed CR, the loader's LF, then the lines; what goes out
        // late holds back what follows it.
        Out("\r");
        OutLater("\n", displayLfDelayMs_);
        if (displayPauseMs_ > 0) {
            const int pause = displayPauseMs_;
            lock.unlock();
            std::this_thread::sleep_for(std::chrono::milliseconds(pause));
            lock.lock();
        }
        QByteArray out;
        if (!displayAnswer_.isEmpty()) {
            out = displayAnswer_;
        } else {
            // Lines hold 16 bytes counted from the start address, not aligned: 0005 to 0016 gives
            // a full line at 0005 and two bytes at 0015. The counter is an int so that it can pass
            // 0xFFFF and end the loop.
            for (int a = displayFrom_; a <= displayTo_; a += 16) {
                out += Hex2(uint8_t(a >> 8)) + Hex2(uint8_t(a)) + '=';
                for (int i = a; i <= displayTo_ && i < a + 16; ++i)
                    out += Hex2(uint8_t(flash_[i]));
                out += "\r\n";
            }
        }
        // One display record gives one listing; a further CR is merely echoed.
        displayFrom_ = -1;
        if (displayEndDelayMs_ > 0 && out.size() > 1) {
            Out(out.chopped(1));
            OutLater(out.right(1), displayEndDelayMs_);
        } else {
            Out(out);
        }
        return;
    }
    // Outside a record, only CR and LF are echoed; other characters that reach this point are
    // ignored.
    if (c == '\r' || c == '\n') Out(QByteArray(1, c));
}

// Runs with mu_ held by OnReceive, on a complete record of valid digits. Nothing is changed before
// the checksum has been verified.
void TPhilips89Sim::Execute(const QByteArray& text) {
    QByteArray bytes;
    uint8_t sum = 0;
    for (int i = 1; i + 1 < text.size(); i += 2) {
        const auto b = uint8_t(Hex(text[i]) * 16 + Hex(text[i + 1]));
        bytes.append(char(b));
        sum = uint8_t(sum + b);
    }
    // All bytes, checksum included, must add up to 0 modulo 256: for ":00000001FF" the sum is
    // 0x100, which leaves 0.
    if (sum != 0) return Answer(BadChecksum);
    const QByteArray body = text.mid(1, text.size() - 3);
    if (!refusePrefix_.isEmpty() && body.startsWith(refusePrefix_) && refuseTimes_ != 0) {
        if (refuseTimes_ > 0) --refuseTimes_;
        return Answer(Refused);
    }
    const int count = uint8_t(bytes[0]);
    const int addr = uint8_t(bytes[1]) << 8 | uint8_t(bytes[2]);
    const int type = uint8_t(bytes[3]);
    const QByteArray data = bytes.mid(4, count);
    // Parameters missing from a short record read as 0 instead of running past the data.
    auto d = [&data](int i) { return i < data.size() ? uint8_t(data[i]) : uint8_t(0); };
    switch (type) {
    case 0x00:                                        // program
        if (security_ & 0x02) return Answer(Refused); // security bit 1 inhibits writing
        for (int i = 0; i < count; ++i) {
            // The address wraps, so the byte after 0xFFFF lands at 0x0000.
            const int a = (addr + i) & 0xFFFF;
            // Programming can only turn ones into zeros: 0xF0 over 0x0F leaves 0x00. Only an erase
            // brings a byte back to 0xFF.
            flash_[a] = char(uint8_t(flash_[a]) & d(i));
        }
        // The cap bounds the memory used in long runs; later records are programmed but not timed.
        if (dataTimes_.size() < 100000)
            dataTimes_.push_back(std::chrono::duration_cast<std::chrono::microseconds>(
                                     std::chrono::steady_clock::now().time_since_epoch())
                                     .count());
        if (lateData_ > 0) --lateData_;
        return Answer(Ok);
    case 0x02: // oscillator frequency
        osc_ = d(0);
        return Answer(Ok);
    case 0x03: // miscellaneous writes
        switch (d(0)) {
        case 0x01: { // erase a block
            // Each row is a block code, the high byte of its first address, with the block's
            // inclusive range. A code not listed, such as 0x10, is refused.
            static const int bounds[][3] = {{0x00, 0x0000, 0x1FFF},
                                            {0x20, 0x2000, 0x3FFF},
                                            {0x40, 0x4000, 0x7FFF},
                                            {0x80, 0x8000, 0xBFFF},
                                            {0xC0, 0xC000, 0xFFFF}};
            for (const auto& b : bounds)
                if (b[0] == d(1)) {
                    for (int a = b[1]; a <= b[2]; ++a)
                        flash_[a] = char(0xFF);
                    if (holdErase_) {
                        ++held_;
                        return;
                    }
                    return OutLater(Ok, eraseDelayMs_);
                }
            return Answer(Refused);
        }
        // Needed before either byte can regain a set bit, because the write below only clears
        // bits.
        case 0x04:
            status_ = 0xFF;
            boot_ = 0xFF;
            return Answer(Ok);
        case 0x05:
            if (d(1) > 2) return Answer(Refused);
            // Parameters 0, 1 and 2 set 0x02, 0x04 and 0x08.
            security_ |= uint8_t(2 << d(1));
            return Answer(Ok);
        case 0x06:
            if (d(1) == 0x00)
                status_ &= d(2);
            else if (d(1) == 0x01)
                boot_ &= d(2);
            else
                return Answer(Refused);
            return Answer(Ok);
        }
        return Answer(Refused);
    // No answer is sent here, not even for a nonzero address or a reversed range; those leave no
    // display pending, so the CR that follows is only echoed.
    case 0x04: // display, once the CR has come
        displayFrom_ = addr == 0 ? (d(0) << 8 | d(1)) : -1;
        displayTo_ = d(2) << 8 | d(3);
        if (displayFrom_ > displayTo_) displayFrom_ = -1;
        return;
    case 0x05: { // read
        auto q = queryAnswers_.find(body);
        if (q != queryAnswers_.end()) return Answer(q->second);
        const int what = d(0) << 8 | d(1);
        // Stays -1 for a selector not listed, which tells it apart from a real value of 0.
        int v = -1;
        switch (what) {
        case 0x0000:
            v = manuf_;
            break;
        case 0x0001:
            v = dev1_;
            break;
        case 0x0002:
            v = dev2_;
            break;
        case 0x0700:
            v = security_;
            break;
        case 0x0701:
            v = status_;
            break;
        case 0x0702:
            v = boot_;
            break;
        }
        if (v < 0) return Answer(Refused);
        return Answer(Hex2(uint8_t(v)) + Ok);
    }
    }
    Answer(Refused);
}

// The type is a constructor argument, so delays are collected first and applied once the simulator
// exists. Options may come in any order, and of a repeated one the last wins.
std::unique_ptr<TSimulator> NewPhilips89Sim(const std::vector<std::string>& options) {
    std::string type = "89C51RD+";
    // Late answers, in ms: --u-delay (each "U"), --erase-delay (each erase),
    // --end-delay (a listing's last LF), --lf-delay (the LF after the
    // display record's echoed CR).
    std::vector<std::pair<std::string, int>> delays;
    // Returns false for an option that is not a delay; otherwise it moves i onto the value so that
    // the caller's loop skips it.
    auto delayOption = [&](size_t& i) {
        const std::string& o = options[i];
        if (o != "--u-delay" && o != "--erase-delay" && o != "--end-delay" && o != "--lf-delay")
            return false;
        if (i + 1 >= options.size()) throw std::invalid_argument(o + " needs milliseconds");
        size_t used = 0;
        int ms = -1;
        // Text that is no number, or one too large for an int, leaves ms at -1 and fails the check
        // below. Comparing used with the length rejects trailing text, as in "50ms".
        try {
            ms = std::stoi(options[i + 1], &used);
        } catch (const std::exception&) {
        }
        if (ms < 0 || ms > 600000 || used != options[i + 1].size())
            throw std::invalid_argument(o + ": '" + options[i + 1] + "' is not a number of ms");
        delays.emplace_back(o, ms);
        ++i;
        return true;
    };
    for (size_t i = 0; i < options.size(); ++i) {
        // A "--type" with nothing after it falls through and is reported as an unknown option.
        if (options[i] == "--type" && i + 1 < options.size())
            type = options[++i];
        else if (delayOption(i)) {
        } else
            throw std::invalid_argument("unknown option " + options[i]);
    }
    auto sim = std::make_unique<TPhilips89Sim>(type);
    for (const auto& [name, ms] : delays) {
        if (name == "--u-delay") sim->SetHandshakeDelayMs(ms);
        if (name == "--erase-delay") sim->SetEraseDelayMs(ms);
        if (name == "--end-delay") sim->SetDisplayEndDelayMs(ms);
        if (name == "--lf-delay") sim->SetDisplayLfDelayMs(ms);
    }
    return sim;
}
