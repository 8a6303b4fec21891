#include "device/dallas/DallasLoader.h"

#include "common/Exceptions.h"
#include "common/SysUtils.h"
#include "device/Comm.h"
#include "device/SendThread.h"
#include "files/RUtilites.h"

#include <QElapsedTimer>
#include <QThread>
#include <algorithm>
#include <chrono>
#include <sys/ioctl.h>
#include <vector>

namespace {

const QByteArray PromptBytes = QByteArrayLiteral("\r\n>");
constexpr char Etx = 0x03;
constexpr char Cr = 0x0D;
// Fewer than this many bytes from a read ends a transfer of unknown length.
constexpr int DumpBlock = 100;
// Reads of the waiting bytes after one record of L; a line that never stops
// talking is read on after the next record instead of holding the loop.
constexpr int MaxChunksPerRecord = 64;

} // namespace

TDallasLoader::TDallasLoader(TDeviceHost& host, bool& connected)
    : host_(host), connected_(connected) {}

// ---------------------------------------------------------------------------
// MCON

int TDallasLoader::BuildMcon(int partition, int maxUs, bool ce2, QString& why) {
    if (partition < 0 || partition > 15) {
        why = QStringLiteral("No defined partition!");
        return -1;
    }
    if (maxUs != 0 && maxUs != 1) {
        why = QStringLiteral("No defined maximum usable address!");
        return -1;
    }
    return (partition * 16 + (maxUs == 1 ? 8 : 0) + (ce2 ? 4 : 0)) & 0xFF;
}

const QStringList& TDallasLoader::PartitionNames() {
    static const QStringList names{"0000H", "0800H", "1000H", "1800H", "2000H", "2800H",
                                   "3000H", "3800H", "4000H", "4800H", "5000H", "5800H",
                                   "6000H", "6800H", "7000H", "8000H"};
    return names;
}

// ---------------------------------------------------------------------------
// Texts

QByteArray TDallasLoader::DumpCommand(int32_t chipFrom, int32_t chipTo) {
    return ("D" + Format(QStringLiteral(" %.4x %.4x\r"), {chipFrom, chipTo})).toLatin1();
}

QByteArray TDallasLoader::WriteMconCommand(int mcon) {
    return ("W" + Format(QStringLiteral(" %.2x"), {mcon}) + "\r").toLatin1();
}

bool TDallasLoader::HasPrompt(const QByteArray& answer) {
    return answer.contains(PromptBytes);
}

int TDallasLoader::MconFromAnswer(const QByteArray& answer) {
    const qsizetype at = answer.indexOf("\r\n");
    if (at < 0 || answer.size() - (at + 2) < 2) return -1;
    if (answer.contains("E:")) return -2;
    return StrToInt(QStringLiteral("$") + PrintableText(answer.mid(at + 2, 2)));
}

// ---------------------------------------------------------------------------
// Exchange pieces

void TDallasLoader::Purge() {
    try {
        host_.Line().Comm->PurgeComm();
    } catch (const Exception&) {
        // a closed port fails the next transfer anyway
    }
}

void TDallasLoader::Write(const QByteArray& text) {
    host_.Line().WriteBytes(int32_t(text.size()), text.constData());
}

QByteArray TDallasLoader::ReadAnswer(int count) {
    char buf[BufferSize];
    uint32_t got = 0;
    host_.Line().ReadBytes(std::min(count, BufferSize), buf, got);
    return QByteArray(buf, qsizetype(got));
}

void TDallasLoader::Info(const QString& text) {
    host_.Message(text, mtInformation, mbOK);
}

void TDallasLoader::Start(bool defaultTimeouts) {
    if (!EnsureLoader()) Abort();
    Purge();
    if (defaultTimeouts) host_.Line().SetCharTimeouts(10, 1, 1, 0, 10);
}

QByteArray TDallasLoader::Handshake() {
    try {
        connected_ = false;
        Purge();
        host_.Line().SetCharTimeouts(10, 1, 1, 0, 10);
        Write(QByteArray(1, Etx));
        bool prompt = false;
        for (int attempt = 0; attempt < 5 && !prompt; ++attempt) {
            Write(QByteArray(1, Cr));
            prompt = HasPrompt(ReadAnswer(200));
        }
        if (!prompt) return {};
        Write(QByteArray(1, Etx));
        const QByteArray answer = ReadAnswer(200);
        connected_ = HasPrompt(answer);
        return answer;
    } catch (const ESendThreadError& e) {
        connected_ = false;
        host_.Message(e.Message(), mtError, mbOK);
        return {};
    }
}

bool TDallasLoader::EnsureLoader() {
    if (connected_) return true;
    Handshake();
    if (!connected_) {
        Info(QStringLiteral("No Answer!"));
        return false;
    }
    return true;
}

void TDallasLoader::ResetLoaderWork() {
    const QByteArray answer = Handshake();
    if (connected_)
        Info(QStringLiteral("Answer: ") + PrintableText(answer));
    else
        Info(QStringLiteral("No Answer!"));
}

void TDallasLoader::Dump(const TDeviceRange& r,
                         const std::function<bool(const QByteArray&)>& onLine) {
    // A loader sends its records without a pause, at ten or more bits a
    // character, while the character time counts the data bits only and is
    // truncated: at 9600 baud and below one character time per byte is
    // shorter than the line, so a full block would end the transfer after
    // its first read. Three cover every line setting.
    host_.Line().SetCharTimeouts(10, 3, 1, 0, 10);
    Write(DumpCommand(r.ChipFrom, r.ChipTo));
    // No loader sends more than a one-byte record per byte of the range; a
    // line that talks on beyond that is not answering this command.
    const int64_t budget = int64_t(r.ChipTo - r.ChipFrom + 1) * 64 + 65536;
    int64_t total = 0;
    char buf[BufferSize];
    QByteArray line;
    line.reserve(MaxLine);
    auto heard = std::chrono::steady_clock::now(); // the command, then the last byte
    for (;;) {
        uint32_t got = 0;
        host_.Line().ReadBytes(DumpBlock, buf, got);
        const auto now = std::chrono::steady_clock::now();
        if (got > 0) heard = now;
        for (uint32_t i = 0; i < got; ++i) {
            if (line.size() < MaxLine) line.append(buf[i]);
            if (buf[i] != '\n') continue;
            if (!onLine(line)) return;
            line.clear();
        }
        total += got;
        // The prompt after the records ends the dump. A short read alone does
        // not: an adapter or a busy machine can pause far longer than the
        // read's gap limit. A partial line is dropped.
        if (line.startsWith('>') || total > budget) return;
        if (got < uint32_t(DumpBlock) && now - heard >= std::chrono::milliseconds(ListingQuietMs))
            return;
    }
}

// ---------------------------------------------------------------------------
// Memory

namespace {

// The chip addresses of a range that an answer has covered: a loader that
// sends fewer bytes than asked for has not done the operation.
class TRangeCover {
public:
    explicit TRangeCover(const TDeviceRange& r)
        : from_(r.ChipFrom),
          // Record addresses are 16-bit: nothing beyond can be covered.
          seen_(size_t(std::clamp<int64_t>(int64_t(r.ChipTo) - r.ChipFrom + 1, 0, 0x10100))),
          wanted_(int64_t(r.ChipTo) - r.ChipFrom + 1) {}
    void Add(int64_t chip) {
        const int64_t i = chip - from_;
        if (i < 0 || i >= int64_t(seen_.size()) || seen_[size_t(i)]) return;
        seen_[size_t(i)] = true;
        ++count_;
    }
    bool Complete() const { return count_ >= wanted_; }

private:
    int64_t from_;
    std::vector<bool> seen_;
    int64_t wanted_;
    int64_t count_ = 0;
};

} // namespace

void TDallasLoader::ReadWork(const TDallasImage& image) {
    Start();
    const TDeviceRange r = image.Range;
    TRangeCover cover(r);
    // Records are decoded into a scratch block first: only bytes of the
    // range reach the image, so a record the loader was not asked for
    // changes nothing.
    std::vector<uint8_t> scratch(4 + 0x10000 + 255);
    const uint32_t scratchCount = uint32_t(scratch.size() - 4);
    for (int i = 0; i < 4; ++i)
        scratch[i] = uint8_t(scratchCount >> (8 * i));
    Dump(r, [&](const QByteArray& line) {
        const uint16_t count = HexToBuffer(line, 0, scratch.data());
        if (count > 0) {
            // A record that stored anything has a valid address field.
            const int address = StrToInt(QStringLiteral("$") + QString::fromLatin1(line.mid(3, 4)));
            uint8_t* data = host_.ImageData(ikCode);
            const int64_t size = host_.ImageSize(ikCode);
            for (int k = 0; k < count; ++k) {
                const int64_t a = int64_t(address) + k;
                if (a < r.ChipFrom || a > r.ChipTo) continue;
                const int64_t index = int64_t(r.BufOffset) + (a - r.ChipFrom);
                if (data && index >= 0 && index < size) {
                    data[index] = scratch[4 + size_t(a)];
                    cover.Add(a);
                }
            }
        }
        host_.AddProgress(count);
        return true;
    });
    if (!cover.Complete()) Info(QStringLiteral("Read not complete!"));
}

void TDallasLoader::VerifyWork(const TDallasImage& image) {
    Start();
    const TDeviceRange r = image.Range;
    TRangeCover cover(r);
    uint16_t upper = 0;
    uint8_t bytes[256];
    bool differs = false;
    Dump(r, [&](const QByteArray& line) {
        uint16_t address = 0;
        const int c = HexToBytes(line, address, upper, bytes);
        if (c <= 0) return true;
        host_.AddProgress(c);
        const uint8_t* data = host_.ImageData(ikCode);
        const int64_t size = host_.ImageSize(ikCode);
        for (int i = 0; i < c; ++i) {
            const int64_t chip = int64_t(upper) * 65536 + address + i;
            const int64_t index = int64_t(r.BufOffset) + (chip - r.ChipFrom);
            // A byte that maps outside the image differs: nothing there to compare.
            const bool inside = data && index >= 0 && index < size;
            const uint8_t mine = inside ? data[index] : image.Fill;
            if (inside && mine == bytes[i]) {
                cover.Add(chip);
                continue;
            }
            Info(QStringLiteral("Error: ") +
                 Format(QStringLiteral("Buff addr.: %.6x [%.2x]  Chip addr.: %.4x [%.2x]"),
                        {unsigned(uint32_t(int64_t(image.BegAddr) + index)), unsigned(mine),
                         unsigned(uint32_t(chip)), unsigned(bytes[i])}));
            differs = true;
            return false;
        }
        return true;
    });
    if (!differs && !cover.Complete()) Info(QStringLiteral("Verify not complete!"));
}

void TDallasLoader::WaitSent() {
    // A real port may still hold records in its driver when the last write
    // returns; the operation is over when they have left. The queue
    // shrinks at the line's pace, so the wait is bounded by it.
    TSendThread& line = host_.Line();
    const int fd = line.Comm->Handle();
    int last = -1, still = 0;
    while (fd >= 0 && !line.Terminated()) {
        int n = 0;
        if (ioctl(fd, TIOCOUTQ, &n) != 0 || n <= 0) return;
        if (n == last && ++still > 200) return; // held for a second: the loader is gone
        if (n != last) still = 0;
        last = n;
        QThread::msleep(5);
    }
}

void TDallasLoader::AbandonLoad() {
    // Records still queued are not wanted any more, and a full output queue
    // would keep the 03h back for thousands of character times. A loader
    // holding the line gets a moment to let it go.
    TSendThread& line = host_.Line();
    Purge();
    const uint32_t ct = uint32_t(CharTime(line.Comm->Databits(), line.Comm->BaudRate()));
    line.SetTimeouts(10 * ct, ct, ct, 0, std::max<uint32_t>(10 * ct, 500));
    Write(QByteArray(1, Etx));
}

void TDallasLoader::ProgramWork(const TDallasImage& image) {
    Start();
    const TDeviceRange r = image.Range;
    TSendThread& line = host_.Line();
    // Writes wait while the loader holds the line with XOFF, but not for
    // ever: a loader that never sends XON again is gone.
    const uint32_t ct = uint32_t(CharTime(line.Comm->Databits(), line.Comm->BaudRate()));
    line.SetTimeouts(10 * ct, ct, ct, 2 * ct, LoadWriteLimitMs(ct));
    bool ended = false; // the closing 03h is written or being tried
    QByteArray error;   // "E" and what followed it, up to the 8 characters shown
    bool failed = false;
    // An "E" starts a loader error text; "E:" and six more characters is one.
    // Judged at every byte: the text may hold another "E" of its own.
    auto scan = [&](const char* b, uint32_t n) {
        for (uint32_t i = 0; i < n && !failed; ++i) {
            if (b[i] == 'E')
                error = "E";
            else if (!error.isEmpty() && error.size() < 8)
                error.append(b[i]);
            failed = error.size() == 8 && error.startsWith("E:");
        }
    };
    int64_t sent = 0; // bytes of L, the records, the end record and the 03h
    char buf[BufferSize];
    try {
        Write(QByteArrayLiteral("L\r"));
        sent += 2;
        uint8_t block[4 + 16] = {16, 0, 0, 0};
        for (int32_t k = 0; !failed && r.ChipFrom + k <= r.ChipTo;) {
            const int32_t n = std::min<int32_t>(16, r.ChipTo - r.ChipFrom - k + 1);
            const int64_t index = int64_t(r.BufOffset) + k;
            const uint8_t* data = host_.ImageData(ikCode);
            if (!data || index < 0 || index + n > host_.ImageSize(ikCode)) throw ERangeError();
            std::copy(data + index, data + index + n, block + 4);
            const QByteArray record = BufferToHex(uint16_t(n), uint16_t(r.ChipFrom + k), 0, block);
            Write(record);
            sent += record.size();
            host_.AddProgress(n);
            k += n;
            for (int chunk = 0; chunk < MaxChunksPerRecord && !failed; ++chunk) {
                const int q = line.Comm->InQueCount();
                if (q <= 0) break;
                uint32_t got = 0;
                line.ReadBytes(std::min(q, BufferSize), buf, got);
                scan(buf, got);
                if (got == 0) break;
            }
        }
        if (failed) {
            Info(QStringLiteral("Error: ") + PrintableText(error));
            ended = true;
            AbandonLoad();
            return;
        }
        const QByteArray end = BufferToHex(0, 0, 0, nullptr);
        Write(end);
        // Behind the end record, under the same limits: a stop while the
        // loader holds the line ends it early instead.
        Write(QByteArray(1, Etx));
        sent += end.size() + 1;
        ended = true;
    } catch (...) {
        if (!ended) {
            try {
                AbandonLoad();
            } catch (...) {
                // the operation ends with its own failure
            }
        }
        // A write that gave up on a held line after a stop request: the stop.
        if (line.Terminated()) Abort();
        throw;
    }
    WaitSent();

    // The loader echoes the records and answers the 03h with its prompt. A
    // pseudo-terminal or an adapter takes kilobytes ahead of the line, so
    // the load is over only when the prompt has come: the next operation's
    // purge would drop records the chip never got. A late error still
    // counts. It waits while the echo flows, within twice the line time of
    // all that was sent.
    line.SetTimeouts(HeldWriteLimitMs, 0, HeldWriteLimitMs, 0, 10 * ct);
    const int64_t limitMs = 2 * sent * std::max<uint32_t>(ct, 1) + HeldWriteLimitMs;
    QElapsedTimer clock;
    clock.start();
    bool prompt = false; // the echo of the records holds no ">"
    while (!failed && !prompt && clock.elapsed() <= limitMs) {
        uint32_t got = 0;
        line.ReadBytes(BufferSize, buf, got);
        if (line.Terminated()) Abort();
        if (got == 0) break;
        scan(buf, got);
        prompt = std::find(buf, buf + got, '>') != buf + got;
    }
    if (failed)
        Info(QStringLiteral("Error: ") + PrintableText(error));
    else if (!prompt)
        Info(QStringLiteral("No answer!"));
}

// ---------------------------------------------------------------------------
// MCON and the security lock

void TDallasLoader::ReadMconWork(const std::function<void(int)>& show) {
    Start();
    Write(QByteArrayLiteral("R\r"));
    const QByteArray answer = ReadAnswer(100);
    const int mcon = MconFromAnswer(answer);
    if (mcon == -1)
        Info(QStringLiteral("No answer!"));
    else if (mcon == -2)
        Info(PrintableText(answer));
    else if (show)
        show(mcon);
}

void TDallasLoader::WriteMconWork(const std::function<int()>& build) {
    Start();
    const int mcon = build ? build() : -1;
    if (mcon < 0) return;
    Write(WriteMconCommand(mcon & 0xFF));
    // A refused or unanswered write must not pass for a done one: the
    // loader's error is shown as R shows it, and silence as "No answer!".
    const QByteArray answer = ReadAnswer(100);
    if (answer.contains("E:"))
        Info(PrintableText(answer));
    else if (!answer.contains('>'))
        Info(QStringLiteral("No answer!"));
}

void TDallasLoader::LockWork() {
    Start();
    Write(QByteArrayLiteral("Z\r"));
    const QByteArray answer = ReadAnswer(100);
    Info(answer.contains("LOCKED") ? PrintableText(answer) : QStringLiteral("No answer!"));
}

void TDallasLoader::UnlockWork() {
    Start(false);
    // Clearing the lock erases the chip: long waits between answer bytes.
    host_.Line().SetCharTimeouts(1000, 1, 1000, 0, 10);
    Write(QByteArrayLiteral("U\r"));
    const QByteArray answer = ReadAnswer(100);
    Info(answer.contains("UNLOCKED") ? PrintableText(answer) : QStringLiteral("No answer!"));
}
