#include "device/philips/Philips89Loader.h"

#include "common/Exceptions.h"
#include "common/SysUtils.h"
#include "device/Comm.h"
#include "device/SendThread.h"

#include <algorithm>
#include <chrono>
#include <thread>
#ifdef __linux__
#include <sys/prctl.h>
#endif

namespace {

const QByteArray Dot = QByteArrayLiteral(".\r\n");

// Bounds of the five erase blocks.
constexpr int32_t EraseBlockTable[] = {0x0000, 0x1FFF, 0x3FFF, 0x7FFF, 0xBFFF, 0xFFFF};

QString Hex2(uint32_t v) {
    return IntToHex(v, 2);
}
QString Hex4(uint32_t v) {
    return IntToHex(v, 4);
}

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// n hexadecimal digits from text[at]; -1 when any is not one.
int32_t HexAt(const QByteArray& text, int at, int n) {
    if (at < 0 || at + n > text.size()) return -1;
    int32_t v = 0;
    for (int i = 0; i < n; ++i) {
        const int d = HexDigit(text[at + i]);
        if (d < 0) return -1;
        v = v * 16 + d;
    }
    return v;
}

// ":" + n + addr + "00" + data + checksum, the same text RecordText gives,
// built without a conversion per digit: it is made 8192 times for a chip.
QByteArray DataRecord(uint16_t addr, const uint8_t* data, int n) {
    static const char digits[] = "0123456789ABCDEF";
    QByteArray t;
    t.reserve(11 + 2 * n);
    uint32_t sum = 0;
    auto put = [&](uint8_t b) {
        t.append(digits[b >> 4]);
        t.append(digits[b & 15]);
        sum += b;
    };
    t.append(':');
    put(uint8_t(n));
    put(uint8_t(addr >> 8));
    put(uint8_t(addr));
    put(0);
    for (int i = 0; i < n; ++i)
        put(data[i]);
    const auto check = uint8_t(256 - sum % 256);
    t.append(digits[check >> 4]);
    t.append(digits[check & 15]);
    return t;
}

// Sleeps of the calling thread end within a microsecond of their time
// rather than the default 50: the waits before reading are that precise.
void SetPreciseSleep() {
#ifdef __linux__
    prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
#endif
}

// The shortest character the line can carry: start bit, data bits, one stop
// bit. Waits built on it end before the characters they wait for. Speed and
// data bits are the settings the worker may read while the window sets them.
double CharacterUs(const TComm& comm) {
    const double bits = 2 + DataBitsNames().value(comm.Databits()).toDouble();
    const int baud = BaudRateValue(comm.BaudRate());
    return baud > 0 ? bits * 1e6 / baud : 0;
}

// Whole milliseconds that count characters take on the line at most (start
// bit, data bits, parity, two stop bits), rounded up.
uint32_t WireMs(const TComm& comm, int32_t count) {
    const int64_t bits = 4 + DataBitsNames().value(comm.Databits()).toInt();
    const int64_t baud = BaudRateValue(comm.BaudRate());
    if (baud <= 0 || count <= 0) return 0;
    return uint32_t((int64_t(count) * bits * 1000 + baud - 1) / baud);
}

// Received bytes as the user can read them in a box.
QString Printable(const QByteArray& bytes) {
    return bytes.isEmpty() ? QStringLiteral("(none)") : PrintableText(bytes);
}

[[noreturn]] void BadDisplayLine(const QByteArray& line) {
    throw Exception(QStringLiteral("Invalid display line: ") + Printable(line));
}

// Takes the notice down however the erase ends.
struct NoticeGuard {
    TDeviceHost& host;
    ~NoticeGuard() {
        try {
            host.Notice(QString());
        } catch (...) {
        }
    }
};

// The chip's addresses are 16 bits; the panel's fields keep to that, other
// front ends are checked here so that no record carries a longer address.
void CheckRange(const TDeviceRange& r) {
    if (r.ChipFrom < 0 || r.ChipTo > 0xFFFF || r.ChipFrom > r.ChipTo || r.BufOffset < 0)
        throw ERangeError();
}

} // namespace

// ---------------------------------------------------------------------------
// Inputs

const std::array<TPhilipsChip, 4>& TPhilips89Loader::Chips() {
    static const std::array<TPhilipsChip, 4> chips{{
        {"89C51RA+", 0x1FFF, 0x8F},
        {"89C51RB+", 0x3FFF, 0x8B},
        {"89C51RC+", 0x7FFF, 0x89},
        {"89C51RD+", 0xFFFF, 0x80},
    }};
    return chips;
}

std::array<bool, 3> TPhilips89Loader::LevelBits(int level) {
    return {level >= 1, level >= 2, level >= 3};
}

int TPhilips89Loader::LevelOfBits(uint8_t bits) {
    switch (bits & 7) {
    case 0:
        return 0;
    case 1:
        return 1;
    case 3:
        return 2;
    case 7:
        return 3;
    default:
        return -1;
    }
}

std::vector<TPhilipsInputError> TPhilips89Loader::CheckInputs(int chip, const TPhilipsInputs& in) {
    // A non-empty run of hexadecimal digits.
    auto isHex = [](const QString& s) {
        if (s.isEmpty()) return false;
        for (QChar c : s)
            if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')))
                return false;
        return true;
    };
    std::vector<TPhilipsInputError> errors;
    if (chip < 0 || chip >= int(Chips().size()))
        errors.push_back({pfDevice, QStringLiteral("Device not selected!")});
    if (!isHex(in.OscFreq))
        errors.push_back({pfOscFreq, QStringLiteral("Failure oscillator frequency setting!")});
    if (!isHex(in.StatusByte))
        errors.push_back({pfStatusByte, QStringLiteral("Failure status byte setting!")});
    if (!isHex(in.BootVector))
        errors.push_back({pfBootVector, QStringLiteral("Failure boot vector setting!")});
    return errors;
}

// ---------------------------------------------------------------------------
// Records

QString TPhilips89Loader::RecordChecksum(const QString& body) {
    uint32_t sum = 0;
    for (int i = 0; i + 1 < body.size(); i += 2)
        sum += uint32_t(StrToInt(QLatin1Char('$') + body.mid(i, 2))) & 0xFF;
    return Hex2((256 - sum % 256) % 256);
}

QByteArray TPhilips89Loader::RecordText(const QString& body) {
    return (QLatin1Char(':') + body + RecordChecksum(body)).toLatin1();
}

TPhilipsBlock TPhilips89Loader::BlockOf(int32_t addr) {
    for (int b = 0; b < 5; ++b) {
        const int32_t first = b == 0 ? 0 : EraseBlockTable[b] + 1;
        const int32_t last = EraseBlockTable[b + 1];
        if (addr <= last || b == 4) return {b, first, last, uint8_t(first >> 8)};
    }
    return {4, 0xC000, 0xFFFF, 0xC0};
}

std::optional<TDisplayLine> TPhilips89Loader::ParseDisplayLine(const QByteArray& line) {
    if (line.size() < 5 || line[4] != '=') return std::nullopt;
    TDisplayLine l;
    l.Address = HexAt(line, 0, 4);
    if (l.Address < 0) BadDisplayLine(line);
    const int d = (int(line.size()) - 7) / 2;
    for (int i = 0; i < d; ++i) {
        const int32_t b = HexAt(line, 5 + 2 * i, 2);
        if (b < 0) BadDisplayLine(line);
        l.Data.append(char(b));
    }
    return l;
}

// ---------------------------------------------------------------------------
// Exchange

TPhilips89Loader::TPhilips89Loader(TDeviceHost& host, bool& connected)
    : host_(host), connected_(connected) {}

void TPhilips89Loader::PurgePort() {
    try {
        if (TComm* c = host_.Line().Comm) c->PurgeComm();
    } catch (const Exception&) {
        // ignored: a closed port fails the next transfer anyway
    }
}

void TPhilips89Loader::SetDefaultTimeouts() {
    host_.Line().SetCharTimeouts(10, 1, 1, 0, 10);
}

void TPhilips89Loader::ReadChars(int32_t count, void* buf, uint32_t& got) {
    // A read's limits count from its start, but what it waits for may have
    // hardly begun: the port takes a record into its buffer at once and
    // sends it at the line's speed (the echo follows it), and the character
    // time of the limits counts data bits only, in whole milliseconds. At
    // 9600 baud and below that limit is shorter than the characters take, so
    // a read with a total limit also gets their time on the wire.
    TSendThread& line = host_.Line();
    TComm* comm = line.Comm;
    const TCommTimeouts phase = comm ? comm->Timeouts() : TCommTimeouts{};
    if (comm && phase.ReadInterval == 0 && phase.ReadMultiplier == 0 && phase.ReadConstant == 0) {
        // No limits (the erase). Without an erase limit the read waits for
        // every byte; a stop request ends it at once.
        if (eraseLimitMs_ == 0) {
            line.ReadBytes(count, buf, got);
            return;
        }
        // Up to the erase limit, in slices that a stop request ends as
        // promptly as it ends a read without limits.
        TCommTimeouts slice = phase;
        slice.ReadConstant = 100;
        comm->SetTimeouts(slice);
        struct Restore {
            TComm* comm;
            TCommTimeouts phase;
            ~Restore() { comm->SetTimeouts(phase); }
        } restore{comm, phase};
        const auto until =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(eraseLimitMs_);
        got = 0;
        while (got < uint32_t(count) && std::chrono::steady_clock::now() < until) {
            uint32_t n = 0;
            line.ReadBytes(count - int32_t(got), static_cast<char*>(buf) + got, n);
            got += n;
        }
        return;
    }
    if (!comm || phase.ReadInterval == TComm::MaxDword ||
        (phase.ReadMultiplier == 0 && phase.ReadConstant == 0)) {
        line.ReadBytes(count, buf, got); // no total limit to stretch
        return;
    }
    TCommTimeouts stretched = phase;
    stretched.ReadConstant += std::min(WireMs(*comm, count), TComm::MaxDword - phase.ReadConstant);
    comm->SetTimeouts(stretched);
    struct Restore {
        TComm* comm;
        TCommTimeouts phase;
        ~Restore() { comm->SetTimeouts(phase); }
    } restore{comm, phase};
    line.ReadBytes(count, buf, got);
}

void TPhilips89Loader::Pause(int ms) {
    // In slices, so that a stop request ends the handshake promptly.
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        if (host_.Line().Terminated()) Abort();
        const auto now = std::chrono::steady_clock::now();
        if (now >= until) return;
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
            until - now, std::chrono::milliseconds(5)));
    }
}

QByteArray TPhilips89Loader::ReadText(int32_t count) {
    QByteArray text(count, '\0');
    uint32_t got = 0;
    ReadChars(count, text.data(), got);
    text.truncate(int(got));
    return text;
}

bool TPhilips89Loader::TakeEcho(const QByteArray& text) {
    const QByteArray echo = ReadText(int32_t(text.size()));
    if (echo == text) return true;
    host_.Message(QStringLiteral("Request:") + PrintableText(text) +
                      QStringLiteral("\r\nAnswer: ") + PrintableText(echo),
                  mtError, mbOK);
    return false;
}

bool TPhilips89Loader::SendRecord(const QString& body, const QByteArray& expected) {
    return Exchange(RecordText(body).left(MaxRecordText), expected, 0);
}

bool TPhilips89Loader::Exchange(const QByteArray& text, const QByteArray& expected,
                                int64_t settleUs) {
    TSendThread& line = host_.Line();
    line.WriteBytes(int32_t(text.size()), text.constData());
    if (settleUs > 0) {
        // Most of the echo and the answer arrive meanwhile, and the reads
        // below take them in a few wake-ups instead of one per character.
        std::this_thread::sleep_for(std::chrono::microseconds(settleUs));
        if (line.Terminated()) Abort();
    }
    bool ok = TakeEcho(text);
    const QByteArray answer = ReadText(int32_t(expected.size()));
    if (answer != expected) {
        host_.Message(QStringLiteral("Command failure: ") + QString::fromLatin1(text), mtError,
                      mbOK);
        ok = false;
    }
    return ok;
}

int TPhilips89Loader::QueryByte(const QString& body) {
    const QByteArray text = RecordText(body);
    TSendThread& line = host_.Line();
    line.WriteBytes(int32_t(text.size()), text.constData());
    if (!TakeEcho(text)) Abort();
    const QByteArray answer = ReadText(5);
    const int32_t v = HexAt(answer, 0, 2);
    if (v < 0)
        throw Exception(QStringLiteral("Invalid answer to ") + QString::fromLatin1(text) +
                        QStringLiteral(": ") + Printable(answer));
    return v;
}

bool TPhilips89Loader::Handshake() {
    using Clock = std::chrono::steady_clock;
    TSendThread& line = host_.Line();
    try {
        connected_ = false;
        PurgePort();
        SetDefaultTimeouts();
        for (int attempt = 0; attempt < 5 && !connected_; ++attempt) {
            // The pulse resets the chip into its loader; DTR stays asserted.
            line.Comm->SetDTR(true);
            line.Comm->SetRTS(true);
            Pause(1);
            line.Comm->SetRTS(false);
            Pause(50);
            Clock::time_point firstU{}, lastU{};
            for (int t = 0; t < 10; ++t) {
                lastU = Clock::now();
                if (t == 0) firstU = lastU;
                line.WriteBytes(1, "U");
                // The answer is one "U": reading for three would wait out
                // the gap limit on every handshake.
                char buf[3];
                uint32_t got = 0;
                ReadChars(1, buf, got);
                if (got == 1 && buf[0] == 'U') {
                    connected_ = true;
                    // The "U"s before this one may still be answered (a
                    // loader that answers late, an adapter that holds its
                    // packets): no later after their own "U" than this
                    // answer came after the first, give or take a gap.
                    const int floor = line.Comm->GapFloorMs();
                    DropLateAnswers(t, Clock::now() + (lastU - firstU) +
                                           std::chrono::milliseconds(std::max(floor, 1)));
                    break;
                }
                if (got == 1) {
                    ReadChars(2, buf + 1, got); // the rest of the wrong answer
                    Pause(10);
                }
            }
        }
    } catch (const ECommDisconnected&) {
        connected_ = false;
        throw; // said once, where the operation ends
    } catch (const ESendThreadError& e) {
        connected_ = false;
        host_.Message(e.Message(), mtError, mbOK);
    }
    return connected_;
}

void TPhilips89Loader::DropLateAnswers(int outstanding,
                                       std::chrono::steady_clock::time_point until) {
    if (outstanding <= 0) return;
    TSendThread& line = host_.Line();
    char buf[64];
    while (outstanding > 0) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                              until - std::chrono::steady_clock::now())
                              .count();
        if (left <= 0) break;
        line.SetTimeouts(0, 0, uint32_t(left), 0, 0);
        uint32_t got = 0;
        line.ReadBytes(int32_t(std::min<int>(outstanding, int(sizeof buf))), buf, got);
        // Whatever came meanwhile answers no command: none was sent.
        outstanding -= int(std::count(buf, buf + got, 'U'));
    }
    SetDefaultTimeouts();
}

bool TPhilips89Loader::EnsureLoader() {
    if (Handshake()) return true;
    host_.Message(QStringLiteral("No Answer!"), mtInformation, mbOK);
    return false;
}

bool TPhilips89Loader::Start() {
    if (!EnsureLoader()) return false;
    PurgePort();
    SetDefaultTimeouts();
    return true;
}

void TPhilips89Loader::ResetLoaderWork() {
    Handshake();
    host_.Message(connected_ ? QStringLiteral("Device enabled!")
                             : QStringLiteral("Device disabled!"),
                  mtInformation, mbOK);
}

// ---------------------------------------------------------------------------
// Memory operations

uint8_t* TPhilips89Loader::ImageAt(const TDeviceRange& range, int32_t addr) {
    const int64_t i = int64_t(range.BufOffset) + (addr - range.ChipFrom);
    uint8_t* data = host_.ImageData(ikCode);
    if (!data || i < 0 || i >= host_.ImageSize(ikCode)) throw ERangeError();
    return data + i;
}

void TPhilips89Loader::Display(const TDeviceRange& range, TDisplayUse use, int64_t bufFrom) {
    CheckRange(range);
    ImageAt(range, range.ChipTo); // the whole range lies in the image
    host_.SetProgress(0, range.ChipTo - range.ChipFrom);
    TSendThread& line = host_.Line();
    const QByteArray text = RecordText(QStringLiteral("05000004") + Hex4(range.ChipFrom) +
                                       Hex4(range.ChipTo) + QStringLiteral("00")) +
                            '\r';
    line.WriteBytes(int32_t(text.size()), text.constData());

    // A loader that keeps talking is cut off well after the range's lines.
    const int64_t lines = (range.ChipTo - range.ChipFrom) / 16 + 2;
    const int64_t budget = 2 * (text.size() + 2 + lines * FullLineLength) + 1024;
    int64_t total = 0;

    TProgressBatch progress(host_);
    QByteArray current;
    int32_t next = range.ChipFrom; // every address below it has been shown
    int32_t last = 0;              // the last address of the last data line
    char buf[100];
    // Ending at the first read shorter than 100 bytes would cut a display
    // short wherever the character time is rounded down (9600 baud and
    // below, where 100 characters outlast 101 character times): the stream
    // ends when the range is complete or the line stays quiet for
    // ListingQuietMs.
    auto heard = std::chrono::steady_clock::now(); // the command, then the last byte
    for (;;) {
        uint32_t got = 0;
        line.ReadBytes(int32_t(sizeof buf), buf, got);
        total += got;
        const auto now = std::chrono::steady_clock::now();
        if (got > 0) heard = now;
        for (uint32_t k = 0; k < got; ++k) {
            current.append(buf[k]);
            if (current.size() > FullLineLength) BadDisplayLine(current);
            if (buf[k] != '\n') continue;
            if (const std::optional<TDisplayLine> l = ParseDisplayLine(current)) {
                const int d = int(l->Data.size());
                for (int i = 0; i < d; ++i) {
                    const int32_t a = l->Address + i;
                    if (a < range.ChipFrom || a > range.ChipTo) continue;
                    const auto chip = uint8_t(l->Data[i]);
                    uint8_t* img = ImageAt(range, a);
                    switch (use) {
                    case TDisplayUse::Read:
                        *img = chip;
                        break;
                    case TDisplayUse::Verify:
                        if (*img != chip) {
                            host_.Message(QStringLiteral("Verify error: \r\n AddrBuf:") +
                                              Hex4(uint32_t(bufFrom + (a - range.ChipFrom))) +
                                              QStringLiteral(" ->  ") + Hex2(*img) +
                                              QStringLiteral("\r\nAddrChip:") + Hex4(a) +
                                              QStringLiteral(" ->  ") + Hex2(chip),
                                          mtError, mbOK);
                            Abort();
                        }
                        break;
                    case TDisplayUse::BlankCheck:
                        if (chip != 0xFF) {
                            host_.Message(QStringLiteral("Chip not blank: \r\nAddres:") + Hex4(a) +
                                              QStringLiteral(" ->  ") + Hex2(chip),
                                          mtError, mbOK);
                            Abort();
                        }
                        break;
                    }
                }
                if (d >= 1) {
                    last = l->Address + d - 1;
                    if (l->Address <= next && last >= next) next = last + 1;
                }
                progress.Add(16);
            }
            current.clear();
        }
        if (next > range.ChipTo) break;
        if (got == 0 && now - heard >= std::chrono::milliseconds(ListingQuietMs)) break;
        if (total > budget)
            throw Exception(QStringLiteral("Invalid answer: the display does not end"));
    }
    progress.Flush();
    if (next <= range.ChipTo) {
        // A short display must not pass for a complete one.
        if (use == TDisplayUse::Verify)
            host_.Message(QStringLiteral("Verify not complete: ") + Hex4(uint32_t(last)), mtError,
                          mbOK);
        else
            host_.Message((use == TDisplayUse::Read ? QStringLiteral("Read")
                                                    : QStringLiteral("Blank check")) +
                              QStringLiteral(" not complete: ") + Hex4(uint32_t(last)),
                          mtInformation, mbOK);
    }
}

void TPhilips89Loader::ReadMemory(const TDeviceRange& range) {
    Display(range, TDisplayUse::Read, 0);
}

void TPhilips89Loader::VerifyMemory(const TDeviceRange& range, int64_t bufFrom) {
    Display(range, TDisplayUse::Verify, bufFrom);
}

void TPhilips89Loader::BlankCheckMemory(const TDeviceRange& range) {
    Display(range, TDisplayUse::BlankCheck, 0);
}

void TPhilips89Loader::SendOscillator(const QString& osc) {
    if (!SendRecord(QStringLiteral("01000002") + osc)) Abort();
}

void TPhilips89Loader::ProgramMemory(const TDeviceRange& range, const TPhilipsInputs& in) {
    CheckRange(range);
    ImageAt(range, range.ChipTo);
    host_.SetProgress(0, range.ChipTo - range.ChipFrom);
    SendOscillator(in.OscFreq);

    TSendThread& line = host_.Line();
    const TPhilipsBlock first = BlockOf(range.ChipFrom);
    const TPhilipsBlock lastBlock = BlockOf(range.ChipTo);
    // Erasing takes as long as it takes: reads wait for every byte, up to
    // the erase limit where one is set (a stop request or closing the port
    // ends the wait).
    line.SetCharTimeouts(0, 0, 0, 0, 10);
    {
        NoticeGuard notice{host_};
        for (int b = first.Number; b <= lastBlock.Number; ++b) {
            const TPhilipsBlock blk = BlockOf(b == 0 ? 0 : EraseBlockTable[b] + 1);
            host_.Notice(QStringLiteral("\r\nErasing block ") + QString::number(b) +
                         QStringLiteral("\r\nLower addr = ") + Hex4(blk.First) +
                         QStringLiteral("\r\nUpper addr = ") + Hex4(blk.Last));
            if (!SendRecord(QStringLiteral("0200000301") + Hex2(blk.Code))) Abort();
        }
    }

    line.SetCharTimeouts(10, 1, 10, 0, 10);
    TProgressBatch progress(host_);
    // Waiting out the wire time of a record's echo and answer before
    // reading takes them in a wake-up or two instead of one per character.
    // The answer's last character cannot come earlier: the port sends the
    // record, the echo trails it by a character, the answer follows the
    // echo. Only once the line has shown that it runs at the port's speed
    // (a pseudo-terminal, or an adapter that buffers, may be faster). The
    // wait only postpones the reads, whose limits count from their start.
    // Only records sent without the wait show the line's speed (a waited
    // one takes the wait, however fast the line): two in a row that took
    // the wire time start the waits, and every ProbeEvery-th record goes
    // without, so that a busy moment of the machine on a fast line does not
    // slow all the rest of the records down to the port's speed.
    constexpr int ProbeEvery = 32;
    SetPreciseSleep();
    const double charUs = CharacterUs(*line.Comm);
    int slowInARow = 0, sinceProbe = 0;
    const int32_t count = range.ChipTo - range.ChipFrom + 1;
    for (int32_t k = 0; k < count;) {
        const int32_t n = std::min<int32_t>(8, count - k);
        const uint8_t* img = ImageAt(range, range.ChipFrom + k);
        const QByteArray text = DataRecord(uint16_t(range.ChipFrom + k), img, n);
        // Half a character more: then the answer is there on waking, rather
        // than a wake-up later.
        const auto wire = int64_t((double(text.size() + 1 + Dot.size()) + 0.5) * charUs);
        const bool wait = wire >= 300 && slowInARow >= 2 && ++sinceProbe < ProbeEvery;
        const int64_t settle = wait ? std::min<int64_t>(wire, 50000) : 0;
        const auto t0 = std::chrono::steady_clock::now();
        if (!Exchange(text, Dot, settle)) Abort();
        if (!wait) {
            const int64_t took = std::chrono::duration_cast<std::chrono::microseconds>(
                                     std::chrono::steady_clock::now() - t0)
                                     .count();
            slowInARow = took >= wire * 9 / 10 ? slowInARow + 1 : 0;
            sinceProbe = 0;
        }
        progress.Add(n);
        k += n;
    }
    progress.Flush();
}

// ---------------------------------------------------------------------------
// Configuration

TPhilipsMiscInfo TPhilips89Loader::MiscRead() {
    TPhilipsMiscInfo m;
    m.ManufId = uint8_t(QueryByte(QStringLiteral("020000050000")));
    m.DevId1 = uint8_t(QueryByte(QStringLiteral("020000050001")));
    m.DevId2 = uint8_t(QueryByte(QStringLiteral("020000050002")));
    // The loader reports security bit n at bit position n.
    m.SecurityBits = uint8_t(QueryByte(QStringLiteral("020000050700")) >> 1);
    m.StatusByte = uint8_t(QueryByte(QStringLiteral("020000050701")));
    m.BootVector = uint8_t(QueryByte(QStringLiteral("020000050702")));
    return m;
}

void TPhilips89Loader::RepeatableStep(const QString& body, const QString& question) {
    for (;;) {
        if (SendRecord(body)) return;
        const int r = host_.Message(question, mtError, mbOK | mbCancel | mbIgnore);
        if (r == mrIgnore) return;
        if (r != mrOk) Abort();
        PurgePort();
        host_.Line().SetCharTimeouts(10, 1, 1000, 0, 10);
    }
}

void TPhilips89Loader::ProgramStatus(const TPhilipsInputs& in) {
    SendOscillator(in.OscFreq);
    host_.Line().SetCharTimeouts(10, 1, 1000, 0, 10);
    RepeatableStep(QStringLiteral("0100000304"), QStringLiteral("Boot vector not erase. Repeat? "));
    RepeatableStep(QStringLiteral("030000030601") + in.BootVector,
                   QStringLiteral("Boot vector not program. Repeat? "));
    RepeatableStep(QStringLiteral("030000030600") + in.StatusByte,
                   QStringLiteral("Status Byte not program. Repeat? "));
}

void TPhilips89Loader::SetSecurity(const TPhilipsInputs& in) {
    SendOscillator(in.OscFreq);
    host_.Line().SetCharTimeouts(10, 1, 1000, 0, 10);
    for (int n = 1; n <= 3; ++n)
        if (in.Bits[size_t(n - 1)])
            RepeatableStep(QStringLiteral("02000003050") + QString::number(n - 1),
                           QStringLiteral("Secutity bit ") + QString::number(n) +
                               QStringLiteral(" not programm. Repeat? "));
}

// ---------------------------------------------------------------------------

void TProgressBatch::Add(int32_t n) {
    pending_ += n;
    const int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                            std::chrono::steady_clock::now().time_since_epoch())
                            .count();
    if (now - lastNs_ < 500'000'000) return; // twice a second: each repaint costs the window
    lastNs_ = now;
    Flush();
}

void TProgressBatch::Flush() {
    if (pending_ == 0) return;
    const int32_t n = pending_;
    pending_ = 0;
    host_.AddProgress(n);
}
