/*
 * Plays a serial chip programmer that answers typed commands out of arrays standing for the chip's
 * memory. Received bytes enter at OnReceive, which echoes them and hands each finished line to
 * Command or, during a W transfer, to DataLine. Short answers leave through Out; listings go
 * through Stream to a feeder thread, Feed, which also sends what Out had to queue. The mutex m_
 * guards memory, fault settings and output queue: the setters and getters defined here take it,
 * while Line, Command, Stream, Out and the listing builders expect it held.
 */
#include "sim/AT90S2313Sim.h"

#include <QFile>
#include <QList>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <stdexcept>

namespace {

// Uses the steady clock because Feed turns these counts back into steady_clock time points for
// wait_until; a change of the wall clock must not move them.
int64_t NowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

constexpr uint8_t ETX = 0x03;
const QByteArray Prompt = QByteArrayLiteral("\r\n>");
// Asks for the next data line of a W transfer. DataLine sends it after each line it accepts, the
// last included.
const QByteArray Next = QByteArrayLiteral("\r\n-");
const QByteArray ErrorAnswer = QByteArrayLiteral("\r\nError\r\n>");

// Pads with zeros on the left but cuts nothing: Hex(0x1F, 4) gives 001F, and a value too wide for
// digits comes out longer.
QByteArray Hex(unsigned v, int digits) {
    return QByteArray::number(v, 16).toUpper().rightJustified(digits, '0');
}

// Hex numbers separated by blanks; false on anything else.
bool Numbers(const QByteArray& text, QList<int>& out) {
    out.clear();
    for (const QByteArray& part : text.split(' ')) {
        // The blank after a command letter yields an empty first part: " 0 3FF" splits into
        // nothing, 0 and 3FF. Runs of blanks are passed over the same way.
        if (part.isEmpty()) continue;
        bool ok = false;
        const int v = part.toInt(&ok, 16);
        // toInt takes a minus sign, so negatives are refused here and callers need to check upper
        // bounds only. After a failure out may hold the numbers read so far.
        if (!ok || v < 0) return false;
        out << v;
    }
    return true;
}

} // namespace

TAT90S2313Sim::TAT90S2313Sim() {
    code_.fill(0xFFFF);
    ee_.fill(0xFF);
    // Started last, in the body, so that the feeder finds the memory filled and the condition
    // variable and queues, declared after feeder_, already built.
    feeder_ = std::thread([this] { Feed(); });
}

TAT90S2313Sim::~TAT90S2313Sim() {
    {
        std::lock_guard<std::mutex> lock(m_);
        // Set under the lock: otherwise the feeder could test quit_, miss the notify and sleep for
        // good, and join would never return.
        quit_ = true;
    }
    feed_.notify_all();
    feeder_.join();
    // Called here while the members that OnReceive uses still exist. The feeder, which calls the
    // base's sending methods, has ended by then.
    Stop();
}

std::vector<uint16_t> TAT90S2313Sim::Code() const {
    std::lock_guard<std::mutex> lock(m_);
    return {code_.begin(), code_.end()};
}

std::vector<uint8_t> TAT90S2313Sim::EEPROM() const {
    std::lock_guard<std::mutex> lock(m_);
    return {ee_.begin(), ee_.end()};
}

std::vector<uint8_t> TAT90S2313Sim::CodeBytes() const {
    std::lock_guard<std::mutex> lock(m_);
    std::vector<uint8_t> b;
    b.reserve(2 * CodeWords);
    for (uint16_t w : code_) {
        // The reverse of the digit order on the line: word 1234h gives 34h, then 12h.
        b.push_back(uint8_t(w));
        b.push_back(uint8_t(w >> 8));
    }
    return b;
}

void TAT90S2313Sim::SetCodeWord(int addr, uint16_t w) {
    std::lock_guard<std::mutex> lock(m_);
    // Stores the word as given, without the AND that DataLine applies, so bits can go back to 1.
    // at throws std::out_of_range for a bad address; a negative one becomes a huge size_t and
    // throws too.
    code_.at(size_t(addr)) = w;
}

void TAT90S2313Sim::SetEEPROMByte(int addr, uint8_t b) {
    std::lock_guard<std::mutex> lock(m_);
    ee_.at(size_t(addr)) = b;
}

// Leaves the fuse byte as it is, as the E command does.
void TAT90S2313Sim::Erase() {
    std::lock_guard<std::mutex> lock(m_);
    code_.fill(0xFFFF);
    ee_.fill(0xFF);
    lock_ = 0xFF;
}

uint8_t TAT90S2313Sim::FuseByte() const {
    std::lock_guard<std::mutex> lock(m_);
    return fuse_;
}

uint8_t TAT90S2313Sim::LockByte() const {
    std::lock_guard<std::mutex> lock(m_);
    return lock_;
}

void TAT90S2313Sim::SetFuseByte(uint8_t v) {
    std::lock_guard<std::mutex> lock(m_);
    fuse_ = v;
}

void TAT90S2313Sim::SetLockByte(uint8_t v) {
    std::lock_guard<std::mutex> lock(m_);
    lock_ = v;
}

uint8_t TAT90S2313Sim::ConfigByte() const {
    std::lock_guard<std::mutex> lock(m_);
    return ConfigLocked();
}

// Takes no lock, since ConfigByte and the R command call it with m_ held. It moves lock and fuse
// bits to their places in the answer: lock FDh and fuse FFh give 1Eh + 40h + 20h + 01h = 7Fh.
uint8_t TAT90S2313Sim::ConfigLocked() const {
    uint8_t c = 0x1E; // bits 4..1 read as 1
    if (lock_ & 0x02) c |= 0x80;
    if (lock_ & 0x04) c |= 0x40;
    if (fuse_ & 0x20) c |= 0x20;
    if (fuse_ & 0x01) c |= 0x01;
    return c;
}

void TAT90S2313Sim::SetS1Answer(const QByteArray& answer) {
    std::lock_guard<std::mutex> lock(m_);
    s1Answer_ = answer;
}

// DataLine counts this down: 0 refuses the very next data line, 2 lets two through and refuses the
// third, and a negative value switches the fault off.
void TAT90S2313Sim::RefuseDataLine(int n) {
    std::lock_guard<std::mutex> lock(m_);
    refuseLine_ = n;
}

void TAT90S2313Sim::RefuseCommand(const QByteArray& prefix) {
    std::lock_guard<std::mutex> lock(m_);
    refusePrefix_ = prefix;
}

void TAT90S2313Sim::AlterEcho(const QByteArray& prefix) {
    std::lock_guard<std::mutex> lock(m_);
    alterPrefix_ = prefix;
}

// Counts only the lines that DataLine accepts; zero or less never silences. Once silent, the box
// stays so until ClearFaults.
void TAT90S2313Sim::SilentAfterDataLines(int n) {
    std::lock_guard<std::mutex> lock(m_);
    silentAfter_ = n;
}

void TAT90S2313Sim::DropCodeWord(int addr) {
    std::lock_guard<std::mutex> lock(m_);
    dropWord_ = addr;
}

void TAT90S2313Sim::SetGarbageAt(int addr) {
    std::lock_guard<std::mutex> lock(m_);
    garbageWord_ = addr;
}

void TAT90S2313Sim::SetExtraCodeWords(int n) {
    std::lock_guard<std::mutex> lock(m_);
    extraWords_ = n;
}

void TAT90S2313Sim::SetEEPROMExtraBytes(int n) {
    std::lock_guard<std::mutex> lock(m_);
    extraBytes_ = n;
}

void TAT90S2313Sim::SetConfigAnswer(const QByteArray& answer) {
    std::lock_guard<std::mutex> lock(m_);
    configAnswer_ = answer;
}

// n counts the lines of one listing, not addresses; a negative n matches none and so switches the
// fault off.
void TAT90S2313Sim::SetCodeLineText(int n, const QByteArray& text) {
    std::lock_guard<std::mutex> lock(m_);
    lineIndex_ = n;
    lineText_ = text;
}

void TAT90S2313Sim::SetListingPauseMs(int ms) {
    std::lock_guard<std::mutex> lock(m_);
    listingPauseMs_ = std::max(0, ms);
}

void TAT90S2313Sim::SetPromptDelayMs(int ms) {
    std::lock_guard<std::mutex> lock(m_);
    promptDelayMs_ = std::max(0, ms);
}

void TAT90S2313Sim::SetListingTail(int ms, int bytes) {
    std::lock_guard<std::mutex> lock(m_);
    tailMs_ = std::max(0, ms);
    tailBytes_ = std::max(1, bytes);
}

void TAT90S2313Sim::SetBreakBacklog(int bytes) {
    std::lock_guard<std::mutex> lock(m_);
    backlog_ = std::max(0, bytes);
}

// Ends the silence too, but leaves the chip's contents, the command mode, the line being typed and
// the SetUartWire pace alone.
void TAT90S2313Sim::ClearFaults() {
    std::lock_guard<std::mutex> lock(m_);
    listingPauseMs_ = promptDelayMs_ = tailMs_ = backlog_ = 0;
    tailBytes_ = 1;
    s1Answer_ = Prompt;
    refuseLine_ = silentAfter_ = dropWord_ = garbageWord_ = -1;
    mute_ = false;
    extraWords_ = extraBytes_ = 0;
    refusePrefix_.clear();
    alterPrefix_.clear();
    configAnswer_.clear();
    lineIndex_ = -1;
    lineText_.clear();
}

void TAT90S2313Sim::OnReceive(uint8_t byte) {
    std::lock_guard<std::mutex> lock(m_);
    // A silent box drops everything, 03h included, and its counters stand still.
    if (mute_) return;
    if (byte == ETX) {
        ++breaks_;
        // Back to the command line; a listing stops after its current line.
        line_.clear();
        mode_ = Mode::Command;
        if (listing_on_) {
            // No prompt is sent here: Feed finishes the current line, sees the flag and sends the
            // prompt itself, so the host gets one prompt and not two.
            stopListing_ = true;
            feed_.notify_all();
        } else if (backlog_ > 0) {
            // The whole listing is built only to take its end: with a backlog of 6 and a blank
            // chip the host reads FFFF, CR LF and ">" before the prompt.
            const QByteArray listing = CodeListing(0, CodeWords - 1);
            Out(listing.right(std::min<qsizetype>(backlog_, listing.size())) + '>' + Prompt);
            backlog_ = 0; // once drained, it is gone
        } else if (promptDelayMs_ > 0 && charNs_ == 0 && pending_.isEmpty()) {
            // SendLater goes past the queue that Out keeps, which is why this branch asks for an
            // empty pending_ and no UART pace.
            SendLater(Prompt, int64_t(promptDelayMs_) * 1000);
        } else {
            Out(Prompt);
        }
        return;
    }
    if (byte == '\r') {
        // Echoed before Line runs, so that the echo comes ahead of the answer.
        Out(QByteArray(1, '\r'));
        ++lines_;
        const QByteArray l = line_;
        line_.clear();
        alterThisEcho_ = false;
        Line(l);
        return;
    }
    line_.append(char(byte));
    uint8_t echo = byte;
    // True at the moment the last byte of the prefix arrives. Only the echo is changed, line_
    // keeps the right byte: for prefix "W" the host reads back V (57h becomes 56h), yet the
    // command would still run as W.
    if (mode_ == Mode::Command && !alterPrefix_.isEmpty() && line_ == alterPrefix_) {
        echo ^= 0x01;
        alterPrefix_.clear();
    }
    Out(QByteArray(1, char(echo)));
}

// Also ends a W transfer: the lines that follow are read as commands again.
void TAT90S2313Sim::Refuse() {
    mode_ = Mode::Command;
    Out(ErrorAnswer);
}

void TAT90S2313Sim::Line(const QByteArray& line) {
    if (mode_ == Mode::Command)
        Command(line);
    else
        DataLine(line);
}

void TAT90S2313Sim::Command(const QByteArray& line) {
    // An empty prefix would match every line, hence the first test. The fault is spent before it
    // acts, so a repeat of the command goes through.
    if (!refusePrefix_.isEmpty() && line.startsWith(refusePrefix_)) {
        refusePrefix_.clear();
        Refuse();
        return;
    }
    if (line.isEmpty()) {
        Out(Prompt);
        return;
    }
    QList<int> n;
    // Everything after the letter must be hex numbers; "S1" and "S 01" both give the list 1. A
    // case that breaks out of the switch ends in the Refuse at the bottom.
    if (!Numbers(line.mid(1), n)) {
        Refuse();
        return;
    }
    switch (line[0]) {
    case 'S':
        if (n.size() == 1 && n[0] == 1)
            Out(s1Answer_);
        else
            Refuse();
        return;
    case 'E':
        if (n.size() != 1 || n[0] != 1) break;
        // Repeats the body of Erase because m_ is already held: calling Erase would lock the same
        // std::mutex twice on one thread.
        code_.fill(0xFFFF);
        ee_.fill(0xFF);
        lock_ = 0xFF;
        Out(Prompt);
        return;
    case 'R':
        // Numbers has refused negatives, so these tests bound the range fully: R 0 3FF lists all
        // 1024 words, R 0 400 is an error.
        if (n.size() == 2 && n[0] <= n[1] && n[1] < CodeWords) {
            // The pieces Feed sends one by one: the opening CR LF, then each line with the LF that
            // split took off. A listing that ends in LF leaves an empty last part, which is
            // dropped.
            std::vector<QByteArray> lines{QByteArrayLiteral("\r\n")};
            for (const QByteArray& one : CodeListing(n[0], n[1]).split('\n'))
                if (!one.isEmpty()) lines.push_back(one + '\n');
            Stream(std::move(lines), QByteArrayLiteral(">"));
            return;
        }
        if (n.size() == 3 && n[2] == 1 && n[0] <= n[1] && n[1] < EEPROMBytes) {
            std::vector<QByteArray> lines{QByteArrayLiteral("\r\n")};
            for (const QByteArray& one : EEPROMListing(n[0], n[1]).split('\n'))
                if (!one.isEmpty()) lines.push_back(one + '\n');
            Stream(std::move(lines), QByteArrayLiteral(">"));
            return;
        }
        if (n.size() == 3 && n[2] == 2) {
            // A set answer replaces all that follows the first CR LF, the prompt included, so it
            // must bring its own ending.
            QByteArray a = configAnswer_;
            if (a.isEmpty()) {
                a = Hex(ConfigLocked(), 2) + ' ' + Hex(Signature[0], 2) + ' ' +
                    Hex(Signature[1], 2) + ' ' + Hex(Signature[2], 2) + Prompt;
            }
            Out(QByteArrayLiteral("\r\n") + a);
            return;
        }
        break;
    case 'W':
        // The two address forms set the mode and go on to the common code below; the fuse and lock
        // forms act at once and return, with no data lines.
        if (n.size() == 2 && n[0] <= n[1] && n[1] < CodeWords) {
            mode_ = Mode::CodeData;
        } else if (n.size() == 3 && n[2] == 1 && n[0] <= n[1] && n[1] < EEPROMBytes) {
            mode_ = Mode::EEPROMData;
        } else if (n.size() == 3 && n[2] == 2 && n[0] <= 0xFF) {
            fuse_ = uint8_t(n[0]);
            Out(Prompt);
            return;
        } else if (n.size() == 3 && n[2] == 3 && n[0] <= 0xFF) {
            lock_ &= uint8_t(n[0]); // lock bits are only ever programmed
            Out(Prompt);
            return;
        } else {
            break;
        }
        // Both ends belong to the range: W 0 F sets 0 and 15 and takes 16 words.
        next_ = n[0];
        last_ = n[1];
        Out(Next);
        return;
    default:
        break;
    }
    Refuse();
}

void TAT90S2313Sim::DataLine(const QByteArray& line) {
    if (refuseLine_ == 0) {
        refuseLine_ = -1;
        Refuse();
        return;
    }
    if (refuseLine_ > 0) --refuseLine_;
    const bool code = mode_ == Mode::CodeData;
    const int width = code ? 4 : 2;
    const int count = int(line.size()) / width;
    // Checked before anything is stored. With next_ 8 and last_ 15, 32 digits are 8 words and end
    // at 15, which fits; a ninth word would end at 16 and the line is refused whole.
    if (line.isEmpty() || line.size() % width != 0 || next_ + count - 1 > last_) {
        Refuse();
        return;
    }
    for (int i = 0; i < count; ++i) {
        bool ok = false;
        const int v = line.mid(i * width, width).toInt(&ok, 16);
        // A bad digit ends the transfer halfway: the words before it on this line stay programmed.
        if (!ok) {
            Refuse();
            return;
        }
        if (code)
            code_[size_t(next_ + i)] &= uint16_t(v); // NOR flash: bits only clear
        else
            ee_[size_t(next_ + i)] = uint8_t(v);
    }
    next_ += count;
    Out(Next);
    // The last line is answered twice over, with CR LF "-" and then the prompt.
    if (next_ > last_) {
        mode_ = Mode::Command;
        Out(Prompt);
    }
    // Comes after the answer, so the n-th line is still acknowledged and the silence starts with
    // the next byte received.
    if (silentAfter_ > 0 && --silentAfter_ == 0) mute_ = true;
}

QByteArray TAT90S2313Sim::CodeListing(int from, int to) const {
    QByteArray out;
    // a steps by address and n by line, since SetCodeLineText names lines. A range of 0 to 14h
    // gives a line of 16 words and one of 5.
    for (int a = from, n = 0; a <= to; a += 16, ++n) {
        const int end = std::min(to, a + 15);
        if (n == lineIndex_) {
            // Put in as it stands: no address, CR LF or extra words are added to it.
            out += lineText_;
            continue;
        }
        QByteArray l = Hex(unsigned(a), 4) + '=';
        for (int w = a; w <= end; ++w) {
            // The later words move up, so the line is four digits short and its address no longer
            // fits them.
            if (w == dropWord_) continue;
            QByteArray d = Hex(code_[size_t(w)], 4);
            if (w == garbageWord_) d[0] = 'G';
            l += d;
        }
        if (end == to)
            for (int i = 0; i < extraWords_; ++i)
                l += "FFFF";
        out += l + "\r\n";
    }
    return out;
}

QByteArray TAT90S2313Sim::EEPROMListing(int from, int to) const {
    QByteArray out;
    for (int a = from; a <= to; a += 16) {
        const int end = std::min(to, a + 15);
        QByteArray l = Hex(unsigned(a), 4) + '=';
        for (int i = a; i <= end; ++i)
            l += Hex(ee_[size_t(i)], 2);
        if (end == to)
            for (int i = 0; i < extraBytes_; ++i)
                l += "FF";
        out += l + "\r\n";
    }
    return out;
}

void TAT90S2313Sim::Stream(std::vector<QByteArray> lines, const QByteArray& end) {
    // Hands the pieces to the feeder and returns at once. Any pieces left of an earlier listing
    // are replaced.
    listingEnd_ = end;
    // The tail leaves with the end, after its pause.
    if (tailMs_ > 0 && tailBytes_ > 1 && !lines.empty()) {
        QByteArray& last = lines.back();
        // The closing ">" is one byte of the tail already, so one less is taken from the last
        // line: with tailBytes_ 3 its CR LF moves over and the end becomes CR LF ">".
        const qsizetype k = std::min<qsizetype>(tailBytes_ - 1, last.size());
        listingEnd_.prepend(last.right(k));
        last.chop(k);
        if (last.isEmpty()) lines.pop_back();
    }
    listing_.assign(lines.begin(), lines.end());
    listing_on_ = true;
    stopListing_ = false;
    listed_ = 0;
    feed_.notify_all();
}

void TAT90S2313Sim::SetUartWire(int baud, int fifo) {
    std::lock_guard<std::mutex> lock(m_);
    // Ten bits a character, in nanoseconds: 9600 baud gives 1041666. Zero also tells Out and Feed
    // that no UART pace applies.
    charNs_ = baud > 0 ? int64_t(10) * 1000000000 / baud : 0;
    fifo_ = std::max(1, fifo);
}

void TAT90S2313Sim::Out(const QByteArray& bytes) {
    // Sends directly only when nothing can be overtaken. sending_ covers the time when the feeder
    // has taken bytes out of pending_ but has not finished sending them.
    if (charNs_ == 0 && !listing_on_ && !sending_ && pending_.isEmpty()) {
        Send(bytes);
        return;
    }
    // An idle line starts its clock afresh.
    if (charNs_ > 0 && pending_.isEmpty()) due_ = std::max(due_, NowNs());
    pending_ += bytes;
    feed_.notify_all();
}

void TAT90S2313Sim::Feed() {
    std::unique_lock<std::mutex> lock(m_);
    for (;;) {
        feed_.wait(lock, [this] { return quit_ || !pending_.isEmpty() || listing_on_; });
        if (quit_) return;
        bool listingLine = false;
        int64_t tailUs = 0;
        // Queued answers and echoes go first; a listing line is fetched only when none wait.
        if (pending_.isEmpty()) {
            // One listing line at a time, so that 03h stops it after the current one.
            if (!listing_.empty() && !stopListing_) {
                pending_ = listing_.front();
                listing_.pop_front();
                listingLine = true;
            } else {
                pending_ = stopListing_ ? Prompt : listingEnd_;
                if (!stopListing_) tailUs = int64_t(tailMs_) * 1000;
                listing_.clear();
                // Cleared while the closing bytes are still to be sent: a 03h from here on is
                // answered by OnReceive, and Out queues that answer behind them.
                listing_on_ = stopListing_ = false;
            }
            if (charNs_ > 0) due_ = std::max(due_, NowNs());
        }
        int64_t pauseUs = tailUs;
        // listed_ counts pieces, the opening CR LF included, so the pause falls before the second
        // piece.
        if (listingLine && ++listed_ == 2) pauseUs = int64_t(listingPauseMs_) * 1000;
        // On a paced line the pause moves the clock on; otherwise SendLater carries it.
        if (charNs_ > 0) due_ += pauseUs * 1000;
        if (charNs_ == 0) {
            QByteArray b;
            b.swap(pending_);
            sending_ = true;
            // Unlocked so that OnReceive can take bytes, a 03h above all, while this thread sends
            // and waits.
            lock.unlock();
            if (pauseUs > 0)
                SendLater(b, pauseUs);
            else
                Send(b);
            // The base's queue paces the listing: about a line in it at a
            // time, so that 03h stops it soon. The next line follows while
            // the end of this one is still on its way, so the wire does not
            // idle between lines, as a box's UART does not.
            while (listingLine && !WaitWireBelow(64, 20)) {
                // Looked at between waits, so that a 03h or the destructor is not held up by a
                // slow wire.
                lock.lock();
                const bool stop = quit_ || stopListing_;
                lock.unlock();
                if (stop) break;
            }
            lock.lock();
            sending_ = false;
            continue;
        }
        // The bytes cross the wire at its pace, on an absolute clock, and
        // reach the port a FIFO's worth at a time (or what there is).
        const int k = int(std::min<qsizetype>(fifo_, pending_.size()));
        // The moment the last of the k characters has crossed: 16 at 9600 baud take about 16.7 ms.
        // due_ then becomes this time and not the time of waking, so late wakes do not add up.
        const int64_t at = due_ + k * charNs_;
        if (feed_.wait_until(lock,
                             std::chrono::steady_clock::time_point(std::chrono::nanoseconds(at)),
                             [this] { return quit_; }))
            return;
        // k still holds after the wait, because only this thread removes bytes and Out just
        // appends.
        const QByteArray chunk = pending_.left(k);
        pending_.remove(0, k);
        due_ = at;
        sending_ = true;
        lock.unlock();
        Send(chunk);
        lock.lock();
        sending_ = false;
    }
}

std::unique_ptr<TSimulator> NewAT90S2313Sim(const std::vector<std::string>& options) {
    auto sim = std::make_unique<TAT90S2313Sim>();
    for (size_t i = 0; i < options.size(); ++i) {
        const std::string& o = options[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= options.size()) throw std::invalid_argument(o + " needs a value");
            // Moves the loop's own index on, so the value is not read as an option next.
            return options[++i];
        };
        auto number = [&]() {
            const std::string v = value();
            try {
                // Base 0 goes by the prefix: 0x10 is 16, 010 is 8 and 10 is ten.
                return std::stoi(v, nullptr, 0);
            } catch (const std::exception&) {
                throw std::invalid_argument("bad number " + v);
            }
        };
        if (o == "--s1-answer")
            sim->SetS1Answer(QByteArray::fromStdString(value()));
        else if (o == "--refuse-line")
            sim->RefuseDataLine(number());
        else if (o == "--refuse")
            sim->RefuseCommand(QByteArray::fromStdString(value()));
        else if (o == "--drop-word")
            sim->DropCodeWord(number());
        else if (o == "--garbage")
            sim->SetGarbageAt(number());
        else if (o == "--silent-after-lines")
            sim->SilentAfterDataLines(number());
        else if (o == "--code") {
            const std::string path = value();
            QFile f(QString::fromStdString(path));
            if (!f.open(QIODevice::ReadOnly)) throw std::runtime_error("cannot read " + path);
            // Reads no more than the chip holds. A shorter file leaves the other words FFFFh, and
            // an odd last byte is ignored. Bytes 0Ch 94h become word 940Ch.
            const QByteArray b = f.read(2 * TAT90S2313Sim::CodeWords);
            for (int w = 0; 2 * w + 1 < b.size(); ++w)
                sim->SetCodeWord(w, uint16_t(uint8_t(b[2 * w]) | uint8_t(b[2 * w + 1]) << 8));
        } else
            throw std::invalid_argument("unknown option " + o);
    }
    return sim;
}
