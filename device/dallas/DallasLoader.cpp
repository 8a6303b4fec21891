#include "device/dallas/DallasLoader.h"

#include "common/Exceptions.h"
#include "common/SysUtils.h"
#include "device/Comm.h"
#include "device/SendThread.h"
#include "files/RUtilites.h"

#include <QElapsedTimer>
#include <algorithm>
#include <chrono>
#include <deque>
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

uint32_t TDallasLoader::CharTimeMs() const {
    const TComm* c = host_.Line().Comm;
    return uint32_t(CharTime(c->Databits(), c->BaudRate()));
}

QByteArray TDallasLoader::ReadAnswer(int max, int echo, uint32_t interval, uint32_t multiplier,
                                     uint32_t constant, bool toPrompt) {
    TSendThread& line = host_.Line();
    const uint32_t ct = CharTimeMs();
    const int64_t totalMs = (int64_t(max) * multiplier + constant) * ct;
    max = std::min(max, BufferSize);
    char buf[BufferSize];
    QByteArray answer;
    QElapsedTimer clock;
    clock.start();
    // The echo is the loader typing what it got, not its answer: a command
    // that takes a while (W, U) answers only after it.
    while (answer.size() < max && !(toPrompt && HasPrompt(answer))) {
        const int64_t waitMs =
            answer.size() <= echo ? totalMs - clock.elapsed() : int64_t(interval) * ct;
        if (waitMs <= 0) break;
        // Returns as soon as any byte has come.
        line.SetTimeouts(TComm::MaxDword, TComm::MaxDword,
                         uint32_t(std::min<int64_t>(waitMs, TComm::MaxDword - 1)), 0, 10 * ct);
        uint32_t got = 0;
        line.ReadBytes(int32_t(max - answer.size()), buf, got);
        if (got == 0) break;
        answer.append(buf, qsizetype(got));
    }
    return answer;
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
            prompt = HasPrompt(ReadAnswer(200, 0));
        }
        if (!prompt) return {};
        // The first 03h has an answer of its own, and the CRs before may
        // have: the last 03h's answer is what follows their end.
        ReadAnswer(200, -1, 10, 1, 1, false);
        Write(QByteArray(1, Etx));
        const QByteArray answer = ReadAnswer(200, 0);
        connected_ = HasPrompt(answer);
        return answer;
    } catch (const ECommDisconnected&) {
        connected_ = false;
        throw; // said once, where the operation ends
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
    TSendThread& line = host_.Line();
    const uint32_t ct = CharTimeMs();
    const QByteArray command = DumpCommand(r.ChipFrom, r.ChipTo);
    Write(command);
    const int64_t echo = command.size() - 1; // the loader types the command back, CR aside
    // No loader sends more than a one-byte record per byte of the range; a
    // line that talks on beyond that is not answering this command.
    const int64_t budget = int64_t(r.ChipTo - r.ChipFrom + 1) * 64 + 65536;
    int64_t total = 0;
    char buf[BufferSize];
    QByteArray text;
    text.reserve(MaxLine);
    // Lines go to onLine until it has had enough or fails; the rest of the
    // listing is still read, so that it does not run into the next command's
    // answer on a line that holds it longer than a purge can reach.
    bool listening = true;
    std::exception_ptr failure;
    for (;;) {
        // Each read returns as soon as bytes have come. The loader may take
        // its time to start the listing; once it runs, a pause of the
        // interval, which the serial layer widens beyond an adapter's packet
        // gap, ends it short.
        line.SetTimeouts(TComm::MaxDword, TComm::MaxDword,
                         total <= echo ? uint32_t(ListingQuietMs) : 10 * ct, 0, 10 * ct);
        uint32_t got = 0;
        line.ReadBytes(DumpBlock, buf, got);
        if (got == 0) break; // a partial line is dropped
        for (uint32_t i = 0; i < got; ++i) {
            if (text.size() < MaxLine) text.append(buf[i]);
            if (buf[i] != '\n') continue;
            if (listening) {
                try {
                    listening = onLine(text);
                } catch (const EAbort&) {
                    throw;
                } catch (const Exception&) {
                    failure = std::current_exception();
                    listening = false;
                }
            }
            text.clear();
        }
        total += got;
        // The prompt after the records ends the dump.
        if (text.startsWith('>') || total > budget) break;
    }
    if (failure) std::rethrow_exception(failure);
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

namespace {

// What the loader sends back during L: the echo of every line it is sent,
// each ended by LF, a loader error ("E:" and its text) and the prompt.
class TLoadAnswer {
public:
    void Feed(const char* b, uint32_t n) {
        for (uint32_t i = 0; i < n; ++i) {
            const char c = b[i];
            if (!error_.isEmpty() && !errorEnded_) {
                // The text as it stands, whatever it holds: an "E" of its
                // own does not start it again.
                if (c == '\r' || c == '\n')
                    errorEnded_ = true;
                else
                    error_.append(c);
                errorEnded_ = errorEnded_ || error_.size() >= 8;
            } else if (error_.isEmpty() && c == ':' && prev_ == 'E') {
                error_ = "E:";
            }
            if (c == '\n') ++lines_;
            if (c == '>' && prev_ == '\n' && prev2_ == '\r') ++prompts_;
            prev2_ = prev_;
            prev_ = c;
        }
    }
    bool Failed() const { return !error_.isEmpty(); }
    // The last byte may start an error whose ":" has not come yet.
    bool ErrorMayFollow() const { return error_.isEmpty() && prev_ == 'E'; }
    // The error's first 8 characters have come, or its line has ended.
    bool ErrorComplete() const { return errorEnded_; }
    const QByteArray& Error() const { return error_; }
    int64_t Lines() const { return lines_; }
    int64_t Prompts() const { return prompts_; }

private:
    QByteArray error_;
    bool errorEnded_ = false;
    int64_t lines_ = 0, prompts_ = 0;
    char prev_ = 0, prev2_ = 0;
};

} // namespace

void TDallasLoader::ProgramWork(const TDallasImage& image) {
    Start();
    const TDeviceRange r = image.Range;
    TSendThread& line = host_.Line();
    const uint32_t ct = CharTimeMs();
    // A write waits while the loader holds the line with XOFF, but not for
    // ever: a loader that never sends XON again is gone. Reads return as
    // soon as bytes have come.
    const uint32_t limitMs = LoadWriteLimitMs(ct);
    line.SetTimeouts(TComm::MaxDword, TComm::MaxDword, 10 * ct, 2 * ct, limitMs);

    TLoadAnswer answer;
    // The lengths of the lines written whose echo has not come back, and
    // their sum: at most LoadWindowBytes.
    std::deque<int> underWay;
    int64_t underWayBytes = 0;
    char buf[BufferSize];
    auto take = [&](uint32_t got) {
        const int64_t lines = answer.Lines();
        answer.Feed(buf, got);
        for (int64_t i = lines; i < answer.Lines() && !underWay.empty(); ++i) {
            underWayBytes -= underWay.front();
            underWay.pop_front();
        }
    };
    auto send = [&](const QByteArray& text) {
        Write(text);
        underWay.push_back(int(text.size()));
        underWayBytes += text.size();
    };
    // What has come, without waiting.
    auto drain = [&] {
        for (int chunk = 0; chunk < MaxChunksPerRecord && !answer.Failed(); ++chunk) {
            const int q = line.Comm->InQueCount();
            if (q <= 0) break;
            uint32_t got = 0;
            line.ReadBytes(std::min(q, BufferSize), buf, got);
            if (got == 0) break;
            take(got);
        }
    };
    // Reads until done(); false when the loader has not got there within
    // the limit. The reads are short, so that a stop request ends the wait.
    auto await = [&](const std::function<bool()>& done) {
        QElapsedTimer clock;
        clock.start();
        while (!done()) {
            if (clock.elapsed() > int64_t(limitMs)) return false;
            uint32_t got = 0;
            line.ReadBytes(BufferSize, buf, got);
            take(got);
        }
        return true;
    };

    bool ended = false;   // the closing 03h is written or being tried
    bool answered = true; // the loader echoed and answered within the limits
    try {
        send(QByteArrayLiteral("L\r"));
        uint8_t block[4 + 16] = {16, 0, 0, 0};
        for (int32_t k = 0; r.ChipFrom + k <= r.ChipTo;) {
            const int32_t n = std::min<int32_t>(16, r.ChipTo - r.ChipFrom - k + 1);
            const int64_t index = int64_t(r.BufOffset) + k;
            const uint8_t* data = host_.ImageData(ikCode);
            if (!data || index < 0 || index + n > host_.ImageSize(ikCode)) throw ERangeError();
            std::copy(data + index, data + index + n, block + 4);
            const QByteArray record = BufferToHex(uint16_t(n), uint16_t(r.ChipFrom + k), 0, block);
            answered = await([&] {
                return answer.Failed() || underWayBytes + record.size() <= LoadWindowBytes;
            });
            if (!answered || answer.Failed()) break;
            send(record);
            host_.AddProgress(n);
            k += n;
            drain();
            if (answer.Failed()) break;
        }
        // The end record only behind the echo of every record, which a
        // refusal would have cut short, and the loader's answer to it as the
        // sign that the chip holds them all.
        if (answered && !answer.Failed())
            answered = await([&] { return answer.Failed() || underWay.empty(); });
        if (answered && !answer.Failed()) {
            // A refusal of the last record follows its echo: give it the
            // time of one gap (an adapter may hand it over a packet later)
            // before the end record can go. A packet may end between its
            // "E" and its ":": then the next gap too.
            // A few gaps at most: an endless stream of "E"s is no answer.
            uint32_t got = 0;
            int gaps = 0;
            do {
                line.ReadBytes(BufferSize, buf, got);
                take(got);
            } while (got > 0 && answer.ErrorMayFollow() && ++gaps < 4);
            if (answer.Failed() && !answer.ErrorComplete())
                await([&] { return answer.ErrorComplete(); });
        }
        if (answered && !answer.Failed()) {
            const int64_t prompts = answer.Prompts();
            send(BufferToHex(0, 0, 0, nullptr));
            answered = await([&] { return answer.Failed() || answer.Prompts() > prompts; });
        }
        const bool loaded = answered && !answer.Failed();
        if (!loaded) {
            // What is still queued is not wanted: no record, and no end
            // record, after an error.
            line.Comm->PurgeOutput();
            // A loader holding the line gets a moment to let the 03h go.
            line.SetTimeouts(TComm::MaxDword, TComm::MaxDword, 10 * ct, 0,
                             std::max<uint32_t>(10 * ct, 500));
        }
        ended = true;
        const int64_t prompts = answer.Prompts();
        Write(QByteArray(1, Etx));
        // The loader back at its prompt before the operation ends, so that
        // its answer does not run into the next command's. A loader that
        // went silent is not waited for again.
        if (answered) {
            line.SetTimeouts(TComm::MaxDword, TComm::MaxDword, 10 * ct, 0, 10 * ct);
            const bool failed = answer.Failed();
            await([&] {
                return answer.Prompts() > prompts && (!failed || answer.ErrorComplete());
            });
        }
    } catch (...) {
        if (!ended) {
            try {
                line.Comm->PurgeOutput();
                line.SetTimeouts(TComm::MaxDword, TComm::MaxDword, 10 * ct, 0,
                                 std::max<uint32_t>(10 * ct, 500));
                Write(QByteArray(1, Etx));
            } catch (...) {
                // the operation ends with its own failure
            }
        }
        // A write that gave up on a held line after a stop request: the stop.
        if (line.Terminated()) Abort();
        throw;
    }
    if (answer.Failed())
        Info(QStringLiteral("Error: ") + PrintableText(answer.Error()));
    else if (!answered)
        Info(QStringLiteral("No answer!"));
}

// ---------------------------------------------------------------------------
// MCON and the security lock

void TDallasLoader::ReadMconWork(const std::function<void(int)>& show) {
    Start();
    Write(QByteArrayLiteral("R\r"));
    const QByteArray answer = ReadAnswer(100, 1);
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
    const QByteArray command = WriteMconCommand(mcon & 0xFF);
    Write(command);
    // A refused or unanswered write must not pass for a done one: the
    // loader's error is shown as R shows it, and an answer without the
    // prompt as "No answer!".
    const QByteArray answer = ReadAnswer(100, int(command.size()) - 1);
    if (answer.contains("E:"))
        Info(PrintableText(answer));
    else if (!HasPrompt(answer))
        Info(QStringLiteral("No answer!"));
}

void TDallasLoader::LockWork() {
    Start();
    Write(QByteArrayLiteral("Z\r"));
    const QByteArray answer = ReadAnswer(100, 1);
    Info(answer.contains("LOCKED") ? PrintableText(answer) : QStringLiteral("No answer!"));
}

void TDallasLoader::UnlockWork() {
    Start(false);
    // Clearing the lock erases the chip: long waits between answer bytes.
    host_.Line().SetCharTimeouts(1000, 1, 1000, 0, 10);
    Write(QByteArrayLiteral("U\r"));
    const QByteArray answer = ReadAnswer(100, 1, 1000, 1, 1000);
    Info(answer.contains("UNLOCKED") ? PrintableText(answer) : QStringLiteral("No answer!"));
}
