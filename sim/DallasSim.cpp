/*
 * Plays a chip's serial loader: it takes one-letter commands, dumps its memory as Intel HEX and
 * loads such records into it. OnReceive is the entry for each byte and a small state machine: in
 * Command mode a finished line goes to Execute, in Load mode a finished record goes to LoadRecord,
 * and a failed load ignores input until 03h brings Reset. Deaf mode, when set, comes first and
 * ends after enough CRs. The setters choose contents, timing and faults, and share one mutex with
 * the byte handling, so they can be called while the loader runs.
 */
#include "sim/DallasSim.h"

#include <QByteArrayList>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace {

const QByteArray Prompt = QByteArrayLiteral("\r\n>");
const QByteArray Banner = QByteArrayLiteral("\r\nDS5000FP/DS2250 ROM LOADER (KelVora model) V1.0");
// The longest command line and record line the loader keeps.
constexpr int MaxCommand = 80;
// Room for the longest record there can be: a colon, 8 digits of header, 255 data bytes and the
// checksum make 521 characters.
constexpr int MaxRecord = 600;

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// Two hex digits at i of s; -1 when they are not.
int HexByte(const QByteArray& s, int i) {
    // Past the end counts as a bad digit, so LoadRecord can read the header of a record cut short
    // before it checks the length.
    if (i + 1 >= s.size()) return -1;
    const int h = HexDigit(s[i]), l = HexDigit(s[i + 1]);
    return h < 0 || l < 0 ? -1 : h * 16 + l;
}

QByteArray Hex2(unsigned v) {
    return QByteArray::number(v & 0xFF, 16).toUpper().rightJustified(2, '0');
}

// A hexadecimal number of 1 to 4 digits; -1 when it is not.
int HexNumber(const QByteArray& s) {
    // Four digits keep the result within FFFFh, so the sum below cannot overflow.
    if (s.isEmpty() || s.size() > 4) return -1;
    int v = 0;
    for (char c : s) {
        const int d = HexDigit(c);
        if (d < 0) return -1;
        v = v * 16 + d;
    }
    return v;
}

} // namespace

TDallasSim::TDallasSim() : memory_(MemorySize, char(0xFF)) {
    SetPacedLine(true);
}

TDallasSim::~TDallasSim() {
    // Called here and not left to the base, while the mutex and the members OnReceive uses still
    // exist.
    Stop();
}

QByteArray TDallasSim::Memory() const {
    std::lock_guard<std::mutex> lock(m_);
    return memory_;
}

void TDallasSim::SetMemory(int at, const QByteArray& bytes) {
    std::lock_guard<std::mutex> lock(m_);
    // Bytes that fall outside the memory are dropped on either side: with at -2 the first two are
    // skipped and the third lands at 0. The lock is not asked.
    for (int i = 0; i < bytes.size() && at + i < MemorySize; ++i)
        if (at + i >= 0) memory_[at + i] = bytes[i];
}

uint8_t TDallasSim::Mcon() const {
    std::lock_guard<std::mutex> lock(m_);
    return mcon_;
}

void TDallasSim::SetMcon(uint8_t v) {
    std::lock_guard<std::mutex> lock(m_);
    // Kept whole, unlike the W command, which clears the two low bits; R masks them when it
    // answers.
    mcon_ = v;
}

bool TDallasSim::Locked() const {
    std::lock_guard<std::mutex> lock(m_);
    return locked_;
}

void TDallasSim::SetLocked(bool on) {
    std::lock_guard<std::mutex> lock(m_);
    // Changes the lock alone; the U command also wipes the memory.
    locked_ = on;
}

void TDallasSim::SetRecordBusyUs(int64_t recordUs, int64_t byteUs) {
    std::lock_guard<std::mutex> lock(m_);
    // A stored record keeps the loader busy for recordUs plus byteUs for each data byte. With both
    // 0 it is never busy and sends no XOFF.
    recordBusyUs_ = std::max<int64_t>(0, recordUs);
    byteBusyUs_ = std::max<int64_t>(0, byteUs);
}

void TDallasSim::SetInputCapacity(int bytes) {
    std::lock_guard<std::mutex> lock(m_);
    capacity_ = std::max(0, bytes);
}

int64_t TDallasSim::Overruns() const {
    std::lock_guard<std::mutex> lock(m_);
    return overruns_;
}

int64_t TDallasSim::RecordsLoaded() const {
    std::lock_guard<std::mutex> lock(m_);
    return records_;
}

int64_t TDallasSim::XoffsSent() const {
    std::lock_guard<std::mutex> lock(m_);
    return xoffs_;
}

void TDallasSim::SetEraseMs(int ms) {
    std::lock_guard<std::mutex> lock(m_);
    eraseMs_ = std::max(0, ms);
}

void TDallasSim::SetWakeAfterCrs(int n) {
    std::lock_guard<std::mutex> lock(m_);
    wakeAfterCrs_ = std::max(0, n);
    crsSeen_ = 0;
    // Takes effect at once, whatever the loader was doing; 0 puts it straight into Command mode.
    mode_ = wakeAfterCrs_ > 0 ? Mode::Deaf : Mode::Command;
}

void TDallasSim::RefuseRecord(int n, const QByteArray& text) {
    std::lock_guard<std::mutex> lock(m_);
    // Counts data records from 1 after each L; 0 switches the fault off.
    refuseAt_ = std::max(0, n);
    refuseText_ = text;
}

void TDallasSim::FloodDuringL(int bytes) {
    std::lock_guard<std::mutex> lock(m_);
    flood_ = std::max(0, bytes);
}

void TDallasSim::SetDumpText(const QByteArray& text) {
    std::lock_guard<std::mutex> lock(m_);
    dumpText_ = text;
}

void TDallasSim::SetAnswer(char command, const QByteArray& text) {
    std::lock_guard<std::mutex> lock(m_);
    // An empty text brings the loader's own answer back. A set text is sent as it stands, so it
    // must carry its own prompt. Execute looks here for R, W, Z and U; D has SetDumpText.
    if (text.isEmpty())
        answers_.erase(command);
    else
        answers_[command] = text;
}

void TDallasSim::SetPromptDelayMs(char command, int ms) {
    std::lock_guard<std::mutex> lock(m_);
    promptDelayMs_[command] = std::max(0, ms);
}

std::vector<QByteArray> TDallasSim::Errors() const {
    std::lock_guard<std::mutex> lock(m_);
    return errors_.All();
}

// Everything below runs on the peer's thread with m_ held.

void TDallasSim::OnReceive(uint8_t byte) {
    std::lock_guard<std::mutex> lock(m_);
    // XOFF/XON from the port's driver (its input filling) are not commands.
    if (byte == Xoff || byte == Xon) return;
    // Judged by when the byte came off the wire: a late wake of the peer's
    // thread neither stretches the loader's busy time nor shortens it.
    const int64_t now = ArrivedUs();
    if (now < busyUntilUs_) {
        // Busy storing a record: the byte waits in the loader's input, or
        // is lost when that is full.
        if (++held_ > capacity_) {
            // A lost byte gets no echo and no effect, even a 03h. Those within the capacity are
            // handled at once and merely counted: with capacity 4, the fifth byte during one busy
            // time is the first to go.
            ++overruns_;
            return;
        }
    } else {
        held_ = 0;
    }
    // Seen before the mode is looked at, so it ends a load, failed or not.
    if (byte == 0x03) {
        Reset();
        return;
    }
    switch (mode_) {
    case Mode::Deaf:
        // Nothing is echoed while deaf. With a count of 3, two CRs pass unanswered and the third
        // brings the prompt.
        if (byte == '\r' && ++crsSeen_ >= wakeAfterCrs_) {
            mode_ = Mode::Command;
            Send(Prompt);
        }
        return;
    case Mode::Command:
        if (byte == '\r') {
            // Copied and cleared first, so the next line starts empty whatever Execute does.
            const QByteArray line = line_;
            line_.clear();
            Execute(line);
        } else if (byte >= 0x20 && byte < 0x7F) {
            // Characters past the limit are still echoed but not kept, so the command runs on its
            // first 80.
            if (line_.size() < MaxCommand) line_.append(char(byte));
            Send(QByteArray(1, char(byte)));
        }
        return;
    case Mode::Load:
        // The echo goes out before the record is judged, so an error text follows the whole echoed
        // line.
        Send(byte == '\r' ? QByteArrayLiteral("\r\n") : QByteArray(1, char(byte)));
        if (byte == ':') {
            // A colon starts a record afresh at any point and drops what came before it; text
            // outside a record is ignored because line_ is empty then.
            line_ = ":";
        } else if (byte == '\r') {
            const QByteArray rec = line_;
            line_.clear();
            if (!rec.isEmpty()) LoadRecord(rec);
        } else if (byte != '\n' && !line_.isEmpty()) {
            if (line_.size() >= MaxRecord) {
                line_.clear();
                Fail("E:LINE TOO LONG");
            } else {
                line_.append(char(byte));
            }
        }
        return;
    case Mode::LoadFailed:
        return; // until 03h
    }
}

void TDallasSim::Reset() {
    line_.clear();
    // A deaf loader sends no banner and its count of CRs stands. Otherwise memory, MCON and lock
    // survive the reset, as do the records of a load broken off.
    if (mode_ == Mode::Deaf) return;
    mode_ = Mode::Command;
    Send(Banner + Prompt);
}

void TDallasSim::Answer(char command, const QByteArray& text, int64_t delayUs) {
    // Sends an answer, with its closing prompt later when SetPromptDelayMs names the command. With
    // a delay of 50 for R, CR LF and the two digits go at once and the prompt 50 ms after. The
    // delays add up for U: the text waits for the erase time, the prompt for that plus its own.
    const auto it = promptDelayMs_.find(command);
    const int64_t late = it == promptDelayMs_.end() ? 0 : int64_t(it->second) * 1000;
    // A dump ends in its last record's LF and a lone ">", not in a full prompt, so its tail is
    // these two bytes.
    const qsizetype tail = command == 'D' ? 2 : Prompt.size();
    const bool split = late > 0 && text.size() >= tail &&
                       (command == 'D' ? text.endsWith("\n>") : text.endsWith(Prompt));
    if (!split) {
        SendLater(text, delayUs);
        return;
    }
    SendLater(text.left(text.size() - tail), delayUs);
    SendLater(text.right(tail), delayUs + late);
}

void TDallasSim::Fail(const QByteArray& text) {
    // Used within a load only. No prompt follows the text: the loader stays in LoadFailed until a
    // 03h.
    errors_.Add(text, RecordLimit());
    Send(text + "\r\n");
    mode_ = Mode::LoadFailed;
}

QByteArray TDallasSim::Dump(int from, int to) const {
    // Built in one pass: a loader types its records without a pause.
    static const char digits[] = "0123456789ABCDEF";
    // A full record takes 45 characters: colon, 8 header digits, 32 data digits, 2 of checksum, CR
    // LF. The division rounds up, so 21 bytes count as 2 records; the unused rest is cut off at
    // the end.
    QByteArray out((to - from + 16) / 16 * 45 + 16, Qt::Uninitialized);
    char* o = out.data();
    auto put = [&o](unsigned v) {
        *o++ = digits[(v >> 4) & 0xF];
        *o++ = digits[v & 0xF];
    };
    for (int a = from; a <= to; a += 16) {
        const int n = std::min(16, to - a + 1);
        unsigned sum = unsigned(n) + unsigned(a >> 8) + unsigned(a & 0xFF);
        *o++ = ':';
        put(unsigned(n));
        put(unsigned(a >> 8));
        put(unsigned(a));
        put(0);
        for (int k = 0; k < n; ++k) {
            const uint8_t b = uint8_t(memory_[a + k]);
            put(b);
            sum += b;
        }
        // The checksum makes all bytes of the record add up to 0 modulo 256; put keeps the low
        // byte only. Sixteen FFh bytes at address 0 sum to 10h + FF0h = 1000h, so it is 00.
        put(0u - sum);
        *o++ = '\r';
        *o++ = '\n';
    }
    out.truncate(o - out.data());
    out += ":00000001FF\r\n";
    return out;
}

void TDallasSim::Execute(const QByteArray& typed) {
    const QByteArray line = typed.trimmed().toUpper();
    if (line.isEmpty()) {
        Send(Prompt);
        return;
    }
    const char cmd = line[0];
    const QList<QByteArray> args = line.mid(1).simplified().split(' ');
    // Needed beside args, because splitting an empty text still gives one empty element and its
    // size would not tell.
    const bool noArgs = line.mid(1).trimmed().isEmpty();
    // Sends the text set for a command, if there is one, and says whether it did.
    auto answered = [&](char c) {
        auto it = answers_.find(c);
        if (it == answers_.end()) return false;
        Send(it->second);
        return true;
    };
    switch (cmd) {
    case 'D': {
        // Sent for any D line, before its range or the lock is looked at.
        if (!dumpText_.isEmpty()) {
            Send(dumpText_);
            return;
        }
        int from = 0, to = MemorySize - 1;
        if (!noArgs) {
            // D takes no numbers, for the whole memory, or exactly two; -1 stands for a wrong
            // count or a bad number and ends in the syntax error.
            from = args.size() == 2 ? HexNumber(args[0]) : -1;
            to = args.size() == 2 ? HexNumber(args[1]) : -1;
        }
        if (from < 0 || to < 0) {
            Send("\r\nE:SYNTAX ERROR" + Prompt);
        } else if (from > to || to >= MemorySize) {
            Send("\r\nE:RANGE ERROR" + Prompt);
        } else if (locked_) {
            Send("\r\nE:LOCKED" + Prompt);
        } else {
            Answer('D', "\r\n" + Dump(from, to) + ">");
        }
        return;
    }
    case 'L':
        Send(QByteArrayLiteral("\r\n"));
        mode_ = Mode::Load;
        // RefuseRecord counts from here. L itself is taken even when locked; the first data record
        // fails then.
        recordNo_ = 0;
        return;
    case 'R':
        if (answered('R')) return;
        // Bit 0 shows the security lock.
        Answer('R', "\r\n" + Hex2((mcon_ & 0xFC) | (locked_ ? 1 : 0)) + Prompt);
        return;
    case 'W': {
        // Comes first, so with a set answer MCON is left unchanged.
        if (answered('W')) return;
        const int v = args.size() == 1 ? HexNumber(args[0]) : -1;
        if (v < 0 || v > 0xFF) {
            Send("\r\nE:SYNTAX ERROR" + Prompt);
            return;
        }
        // The two low bits cannot be written: W 7F stores 7Ch.
        mcon_ = uint8_t(v & 0xFC);
        Answer('W', Prompt);
        return;
    }
    case 'Z':
        // Locks even when a set answer replaces the text.
        locked_ = true;
        if (!answered('Z')) Answer('Z', "\r\nLOCKED" + Prompt);
        return;
    case 'U':
        // Clearing the lock destroys the program.
        memory_.fill(char(0xFF));
        // Memory and lock change at once; only the answer waits for the erase time, a set one too.
        locked_ = false;
        if (answers_.count('U'))
            SendLater(answers_['U'], int64_t(eraseMs_) * 1000);
        else
            Answer('U', "\r\nUNLOCKED" + Prompt, int64_t(eraseMs_) * 1000);
        return;
    default:
        Send("\r\nE:UNKNOWN COMMAND" + Prompt);
        return;
    }
}

void TDallasSim::LoadRecord(const QByteArray& rec) {
    // :ccaaaatt data ss
    const int count = HexByte(rec, 1);
    const int hi = HexByte(rec, 3), lo = HexByte(rec, 5), type = HexByte(rec, 7);
    // A negative field is caught before count is used in the length. A record without data, such
    // as :00000001FF, has 11 characters; characters beyond the needed length are ignored.
    if (count < 0 || hi < 0 || lo < 0 || type < 0 || rec.size() < 11 + 2 * count) {
        Fail("E:SYNTAX ERROR");
        return;
    }
    unsigned sum = unsigned(count + hi + lo + type);
    QByteArray data;
    for (int k = 0; k < count; ++k) {
        const int b = HexByte(rec, 9 + 2 * k);
        if (b < 0) {
            Fail("E:SYNTAX ERROR");
            return;
        }
        data.append(char(b));
        sum += unsigned(b);
    }
    const int check = HexByte(rec, 9 + 2 * count);
    // All bytes and the checksum must add up to 0 modulo 256. In :0100000055AA the sum is 01h +
    // 55h = 56h, and with AAh it is 100h, which passes.
    if (check < 0 || ((sum + unsigned(check)) & 0xFF) != 0) {
        Fail("E:CHKSUM ERROR");
        return;
    }
    // The end record is handled before the lock test, so a file without data loads even when
    // locked. The echoed CR LF stands before this ">", and together they read as a prompt.
    if (type == 1) {
        mode_ = Mode::Command;
        Send(QByteArrayLiteral(">"));
        return;
    }
    const int address = hi * 256 + lo;
    if (type != 0) {
        Fail("E:RECORD TYPE");
        return;
    }
    // Counted before the tests below, so a record refused for lock or range has its number too.
    ++recordNo_;
    if (refuseAt_ > 0 && recordNo_ == refuseAt_) {
        Fail(refuseText_);
        return;
    }
    if (locked_) {
        Fail("E:LOCKED");
        return;
    }
    // Tested for the whole record, so none of it is stored when its end does not fit.
    if (address + count > MemorySize) {
        Fail("E:RANGE ERROR");
        return;
    }
    // data holds exactly count bytes, so the size of the memory does not change.
    memory_.replace(address, count, data);
    ++records_;
    // With 1000 us a record and 50 us a byte, 16 bytes take 1800 us.
    const int64_t busy = recordBusyUs_ + byteBusyUs_ * count;
    if (busy > 0) {
        // Hold the sender while the record is stored.
        ++xoffs_;
        SendFirst(QByteArray(1, char(Xoff)));
        SendLater(QByteArray(1, char(Xon)), busy);
        busyUntilUs_ = ArrivedUs() + busy; // from the CR, as the XON is
        // The capacity is counted anew for each busy time.
        held_ = 0;
    }
    if (flood_ > 0) {
        static const QByteArray chatter = QByteArrayLiteral("ECHO E-12 EEPROM OK ");
        QByteArray f;
        f.reserve(flood_);
        // Whole repeats first, then cut to the exact length: a flood of 50 takes three of the 20
        // characters and loses the last 10.
        while (f.size() < flood_)
            f += chatter;
        f.truncate(flood_);
        Send(f);
    }
}

std::unique_ptr<TSimulator> NewDallasSim(const std::vector<std::string>& options) {
    auto sim = std::make_unique<TDallasSim>();
    // Takes the value after option i and moves the caller's index onto it, so the loop goes on
    // behind it.
    auto number = [&](size_t& i, int base) {
        if (i + 1 >= options.size())
            throw std::invalid_argument("option " + options[i] + " needs a value");
        const std::string& v = options[++i];
        char* end = nullptr;
        const long n = std::strtol(v.c_str(), &end, base);
        // strtol leaves *end zero for an empty text too, hence the test for empty. The upper limit
        // lets callers cast to int without loss and catches values strtol cut to its maximum.
        if (v.empty() || *end || n < 0 || n > 100000000)
            throw std::invalid_argument("bad value " + v + " for " + options[i - 1]);
        return n;
    };
    for (size_t i = 0; i < options.size(); ++i) {
        const std::string& o = options[i];
        if (o == "--busy-us")
            sim->SetRecordBusyUs(number(i, 10));
        else if (o == "--wake-crs")
            sim->SetWakeAfterCrs(int(number(i, 10)));
        else if (o == "--locked")
            sim->SetLocked(true);
        else if (o == "--mcon") {
            // Read as hexadecimal, unlike the other numbers: FC, not 252.
            const long v = number(i, 16);
            if (v > 0xFF) throw std::invalid_argument("MCON is one byte");
            sim->SetMcon(uint8_t(v));
        } else if (o == "--refuse") {
            const int n = int(number(i, 10));
            // The loader's own text may follow: --refuse N "E:02 CHECKSUM".
            if (i + 1 < options.size() && options[i + 1].rfind("E:", 0) == 0)
                sim->RefuseRecord(n, QByteArray::fromStdString(options[++i]));
            else
                sim->RefuseRecord(n);
        } else if (o == "--prompt-delay") {
            // C:MS, the end of command C's answer that much later.
            if (i + 1 >= options.size()) throw std::invalid_argument("--prompt-delay needs C:MS");
            const std::string v = options[++i];
            char* end = nullptr;
            // For a text under three characters end stays null; the size test comes first in the
            // condition below, so *end is not reached then. D:200 gives 200.
            const long ms = v.size() > 2 ? std::strtol(v.c_str() + 2, &end, 10) : -1;
            if (v.size() < 3 || v[1] != ':' || !std::strchr("DRWZU", std::toupper(v[0])) || *end ||
                ms < 0 || ms > 600000)
                throw std::invalid_argument("bad value " + v + " for --prompt-delay");
            // Stored in upper case, because Answer looks the command up by its capital letter.
            sim->SetPromptDelayMs(char(std::toupper(v[0])), int(ms));
        } else
            throw std::invalid_argument("unknown option " + o);
    }
    return sim;
}
