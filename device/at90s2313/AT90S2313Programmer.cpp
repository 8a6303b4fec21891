#include "device/at90s2313/AT90S2313Programmer.h"

#include "common/Exceptions.h"
#include "common/SysUtils.h"
#include "device/Comm.h"
#include "device/SendThread.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

namespace {

constexpr uint8_t ETX = 0x03;

// A line longer than this is kept only in part; its length still counts.
// The part kept holds far more words than the chip has.
constexpr int MaxKeptLine = 64 * 1024;

// The longest wait for the line to deliver: a stop request is seen after it.
constexpr int64_t MaxAwaitNs = 50'000'000;
// The least total limit of a read that waits for an echo or an answer.
constexpr uint32_t MinAnswerMs = 50;

// The shortest a character can take on the line, in nanoseconds: start bit,
// data bits, one stop bit. Speed and data bits are the settings the worker
// may read while the window's thread changes them.
int64_t CharNs(const TComm& c) {
    const int baud = BaudRateValue(c.BaudRate());
    if (baud <= 0) return 0;
    const int bits = 1 + (4 + int(c.Databits())) + 1;
    return int64_t(bits) * 1'000'000'000 / baud;
}

// count hex digits of text from index from (0-based), as the fields convert
// them: "$" in front; anything else fails with EConvertError.
int HexAt(const QByteArray& text, int64_t from, int count) {
    return StrToInt(QStringLiteral("$") + PrintableText(text.mid(from, count)));
}

QByteArray Hex(uint32_t v, int digits) {
    return IntToHex(v, digits).toLatin1();
}

// The front end checks the range; a caller that did not gets no transfer.
void CheckRange(const TDeviceRange& r) {
    if (r.BufOffset < 0 || r.ChipFrom < 0 || r.ChipTo < r.ChipFrom) throw ERangeError();
}

QByteArray RangeLine(const char* letter, const TDeviceRange& r) {
    return QByteArray(letter) +
           Format(QStringLiteral("%.4x %.4x"), {r.ChipFrom, r.ChipTo}).toLatin1() + '\r';
}

} // namespace

TAT90S2313Config TAT90S2313Config::FromConfigByte(uint8_t config) {
    TAT90S2313Config c;
    c.Bit1 = !(config & 0x80);
    c.Bit2 = !(config & 0x40);
    c.SPIEN = !(config & 0x20);
    c.FSTRT = !(config & 0x01);
    return c;
}

uint8_t TAT90S2313Config::LockByte() const {
    uint8_t b = 0xFF;
    if (Bit1) b &= uint8_t(~0x02);
    if (Bit2) b &= uint8_t(~0x04);
    return b;
}

uint8_t TAT90S2313Config::FuseByte() const {
    uint8_t b = 0xFF;
    if (SPIEN) b &= uint8_t(~0x20);
    if (FSTRT) b &= uint8_t(~0x01);
    return b;
}

TAT90S2313Programmer::TAT90S2313Programmer(TDeviceHost& host, bool* connected)
    : host_(host), connected_(connected ? connected : &ownConnected_) {}

void TAT90S2313Programmer::PurgePort() {
    try {
        if (TComm* c = host_.Line().Comm) c->PurgeComm();
    } catch (const ECommError&) {
        // ignored: a closed port fails the next transfer anyway
    }
}

void TAT90S2313Programmer::AwaitLine(int64_t chars) {
    // A read wakes for every piece the port's driver hands over (a FIFO
    // load, a USB packet): some six times a data line at 57600 baud. The
    // bytes cannot all be there before they have crossed the line, so the
    // worker sleeps that long first and then takes them in one piece.
    // Callers ask only for what is sure to come, so nothing is read later
    // than it could have been.
    TSendThread& line = host_.Line();
    TComm* c = line.Comm;
    if (!c || line.Terminated()) return;
    const int64_t charNs = CharNs(*c);
    const int queued = c->InQueCount();
    if (charNs <= 0 || queued < 0 || chars <= queued) return;
    const int64_t ns = std::min((chars - queued) * charNs, MaxAwaitNs);
    std::this_thread::sleep_for(std::chrono::nanoseconds(ns));
}

void TAT90S2313Programmer::ReadAnswer(int32_t count, uint8_t* buf, uint32_t& got, bool stream) {
    // At 57600 baud a character time counts as 1 ms, so the default limits
    // give an echo of 3 bytes 4 ms in all: less than a USB adapter's latency
    // or a busy machine's scheduling, and a ready programmer would look
    // disabled. The read waits at least MinAnswerMs; it still returns as soon
    // as count bytes have come, or at the interval limit after the last one.
    // A data listing (stream) gets the same floor on the gap between pieces:
    // an adapter hands over a packet every 16 ms or so, more than the 10
    // characters the listing allows, and the listing would end half-way.
    TSendThread& line = host_.Line();
    TComm* c = line.Comm;
    const TCommTimeouts was = c ? c->Timeouts() : TCommTimeouts{};
    const uint64_t total = uint64_t(count) * was.ReadMultiplier + was.ReadConstant;
    TCommTimeouts t = was;
    if (total < MinAnswerMs) t.ReadConstant += uint32_t(MinAnswerMs - total);
    if (stream && t.ReadInterval < MinAnswerMs) t.ReadInterval = MinAnswerMs;
    if (!c || t == was) {
        line.ReadBytes(count, buf, got);
        return;
    }
    c->SetTimeouts(t);
    try {
        line.ReadBytes(count, buf, got);
    } catch (...) {
        c->SetTimeouts(was);
        throw;
    }
    c->SetTimeouts(was);
}

void TAT90S2313Programmer::SetDefaultTimeouts() {
    host_.Line().SetCharTimeouts(10, 1, 1, 0, 10);
}

void TAT90S2313Programmer::SetProgramTimeouts() {
    host_.Line().SetCharTimeouts(10, 1, 100, 0, 0);
}

void TAT90S2313Programmer::SetEraseTimeouts() {
    host_.Line().SetCharTimeouts(10, 1, 1000, 0, 0);
}

void TAT90S2313Programmer::Fail(const QString& text) {
    host_.Message(text, mtError, mbOK);
    Abort();
}

bool TAT90S2313Programmer::SendCommand(const QByteArray& text, const QByteArray& expected) {
    TSendThread& line = host_.Line();
    if (text.size() > IoBufferSize || expected.size() > IoBufferSize) throw ERangeError();
    std::memcpy(IoBuffer.data(), text.constData(), size_t(text.size()));
    LastCommandLength = int32_t(text.size());
    line.WriteBytes(LastCommandLength, IoBuffer.data());
    // The echo of the last character follows it by one character at least.
    AwaitLine(LastCommandLength + expected.size() + 1);
    ReadAnswer(LastCommandLength, IoBuffer.data(), BytesRead);
    bool ok = true;
    if (BytesRead != uint32_t(text.size()) ||
        std::memcmp(IoBuffer.data(), text.constData(), BytesRead) != 0) {
        host_.Message(QStringLiteral("Request:") + PrintableText(text) +
                          QStringLiteral("\r\nAnswer: ") +
                          PrintableText(QByteArrayView(IoBuffer.data(), BytesRead)),
                      mtError, mbOK);
        ok = false;
    }
    if (!expected.isEmpty()) {
        ReadAnswer(int32_t(expected.size()), IoBuffer.data(), BytesRead);
        if (BytesRead != uint32_t(expected.size()) ||
            std::memcmp(IoBuffer.data(), expected.constData(), BytesRead) != 0) {
            host_.Message(QStringLiteral("Command failure: ") + QString::fromLatin1(text), mtError,
                          mbOK);
            ok = false;
        }
    }
    return ok;
}

void TAT90S2313Programmer::Handshake() {
    *connected_ = false;
    try {
        TSendThread& line = host_.Line();
        PurgePort();
        SetDefaultTimeouts();
        std::array<uint8_t, IoBufferSize> buf{};
        uint32_t got = 0;
        line.WriteBytes(1, &ETX);
        line.ReadBytes(BlockSize, buf.data(), got);
        // A prompt that is late (a busy machine, an adapter's latency) gets
        // one more read; a silent line costs that read's limit once more.
        if (got < uint32_t(BlockSize) && (got == 0 || buf[got - 1] != '>')) {
            uint32_t more = 0;
            line.ReadBytes(BlockSize - int32_t(got), buf.data() + got, more);
            got += more;
        }
        if (got >= 1 && buf[got - 1] == '>') {
            *connected_ = true;
            LastCommand = QByteArrayLiteral("S1\r");
            LastCommandLength = 3;
            line.WriteBytes(LastCommandLength, LastCommand.constData());
            ReadAnswer(3, buf.data(), got); // the echo, not examined
            ReadAnswer(4, buf.data(), got);
            if (got != 3 || std::memcmp(buf.data(), "\r\n>", 3) != 0) {
                *connected_ = false;
                host_.Message(QStringLiteral("Device disabled!"), mtInformation, mbOK);
            }
        }
    } catch (const ESendThreadError& e) {
        *connected_ = false;
        host_.Message(e.Message(), mtError, mbOK);
    }
}

bool TAT90S2313Programmer::EnsureProgrammer() {
    Handshake();
    if (*connected_) return true;
    host_.Message(QStringLiteral("No Answer!"), mtInformation, mbOK);
    return false;
}

void TAT90S2313Programmer::AbortComparison() {
    PurgePort();
    TSendThread& line = host_.Line();
    line.WriteBytes(1, &ETX);
    line.ReadBytes(BlockSize, IoBuffer.data(), BytesRead); // discarded
    collected_.clear();
    collectedLength_ = 0;
}

// Reads blocks while they come full and hands every data line (fifth
// character "=") to onLine; false from onLine ends the transfer at once and
// drops the rest. Returns false then. digits: how many data digits the
// transfer should bring; it paces the reads, and a short block while digits
// are still due is a stall (an adapter's packet gap, a busy machine): the
// reads go on, with a wider gap limit, until ListingQuietMs of silence.
template <class OnLine> bool TAT90S2313Programmer::ReadDataLines(int64_t digits, OnLine onLine) {
    // Digits still to come, less those of the line under way: no more than
    // that is sure to follow.
    auto due = [&] { return digits - std::max<int64_t>(0, collectedLength_ - 5); };
    bool stalled = false;
    auto heard = std::chrono::steady_clock::now(); // the command, then the last byte
    for (;;) {
        if (due() > 0) AwaitLine(std::min<int64_t>(due(), BlockSize));
        ReadAnswer(BlockSize, IoBuffer.data(), BytesRead, stalled);
        const auto now = std::chrono::steady_clock::now();
        if (BytesRead > 0) heard = now;
        for (uint32_t i = 0; i < BytesRead; ++i) {
            const char c = char(IoBuffer[i]);
            if (collected_.size() < MaxKeptLine) collected_.append(c);
            ++collectedLength_;
            if (c != '\n') continue;
            bool go = true;
            if (collected_.size() >= 5 && collected_[4] == '=') {
                const TLine l{collected_, collectedLength_};
                if (l.Digits() > 0) digits -= l.Digits();
                go = onLine(l);
            }
            collected_.clear();
            collectedLength_ = 0;
            if (!go) return false;
        }
        if (BytesRead == uint32_t(BlockSize)) {
            stalled = false;
            continue;
        }
        // Quiet for ListingQuietMs while digits are due: the listing is short.
        stalled = due() > 0 && now - heard < std::chrono::milliseconds(ListingQuietMs);
        if (!stalled) return true;
    }
}

void TAT90S2313Programmer::GrowEEPROM() {
    // The user may have shrunk the EEPROM image since the panel sized it.
    if (host_.ImageSize(ikEEPROM) < EEPROMBytes) host_.SetImageSize(ikEEPROM, EEPROMBytes);
}

void TAT90S2313Programmer::CodeTransfer(const TDeviceRange& r) {
    collected_.clear();
    collectedLength_ = 0;
    LastCommand = RangeLine("R", r);
    if (!SendCommand(LastCommand, {})) Abort();
}

void TAT90S2313Programmer::EEPROMTransfer() {
    // The partial line the code transfer left is kept: it starts the first line.
    host_.SetProgress(0, EEPROMBytes - 1);
    LastCommand = QByteArrayLiteral("R 0 7F 1\r");
    if (!SendCommand(LastCommand, {})) Abort();
    CurAddr = 0;
}

void TAT90S2313Programmer::ReadWork(const TDeviceRange& r) {
    CheckRange(r);
    ConfigRead = false;
    PurgePort();
    SetDefaultTimeouts();
    const int64_t words = int64_t(r.ChipTo) - r.ChipFrom + 1;
    const int64_t begin = 2 * int64_t(r.BufOffset);
    const int64_t end = std::min<int64_t>(begin + 2 * words, host_.ImageSize(ikCode));
    uint8_t* code = host_.ImageData(ikCode);

    CodeTransfer(r);
    CurAddr = begin;
    ReadDataLines(4 * words, [&](const TLine& l) {
        const int64_t n = l.Digits() / 2;
        if (n <= 0) return true;
        const int64_t m = l.Digits() / 4;
        // Words past the range are counted, never stored.
        for (int64_t w = 0; w < m && CurAddr + 2 * w < end && l.Has(5 + 4 * w, 4); ++w) {
            const int64_t at = CurAddr + 2 * w;
            const uint8_t hi = uint8_t(HexAt(l.text, 5 + 4 * w, 2));
            const uint8_t lo = uint8_t(HexAt(l.text, 7 + 4 * w, 2));
            if (at + 1 < end) code[at + 1] = hi;
            code[at] = lo;
        }
        CurAddr += n;
        host_.AddProgress(int32_t(n / 2));
        return true;
    });
    if (CurAddr - begin != 2 * words) Fail(QStringLiteral("Read Code memory not complete!"));

    GrowEEPROM();
    uint8_t* ee = host_.ImageData(ikEEPROM);
    const int64_t eeEnd = std::min<int64_t>(EEPROMBytes, host_.ImageSize(ikEEPROM));
    EEPROMTransfer();
    ReadDataLines(2 * EEPROMBytes, [&](const TLine& l) {
        const int64_t n = l.Digits() / 2;
        if (n <= 0) return true;
        for (int64_t i = 0; i < n && CurAddr + i < eeEnd && l.Has(5 + 2 * i, 2); ++i)
            ee[CurAddr + i] = uint8_t(HexAt(l.text, 5 + 2 * i, 2));
        CurAddr += n;
        host_.AddProgress(int32_t(std::min<int64_t>(n, EEPROMBytes)));
        return true;
    });
    if (CurAddr != EEPROMBytes) Fail(QStringLiteral("Read EEPROM memory not complete!"));

    LastCommand = QByteArrayLiteral("R 0 0 2\r");
    if (!SendCommand(LastCommand, QByteArrayLiteral("\r\n"))) Abort();
    host_.Line().ReadBytes(BlockSize, IoBuffer.data(), BytesRead);
    // Four two-digit values at characters 1, 4, 7 and 10; a shorter answer
    // would leave the rest to whatever the buffer held before.
    if (BytesRead < 11) Fail(QStringLiteral("Read Fuse and Lock Bits not complete!"));
    const QByteArray a(reinterpret_cast<const char*>(IoBuffer.data()), 11);
    const uint8_t config = uint8_t(HexAt(a, 0, 2));
    const uint8_t manuf = uint8_t(HexAt(a, 3, 2));
    const uint8_t dev1 = uint8_t(HexAt(a, 6, 2));
    const uint8_t dev2 = uint8_t(HexAt(a, 9, 2));
    ConfigByte = config;
    ManufId = manuf;
    DevId1 = dev1;
    DevId2 = dev2;
    ConfigRead = true;
}

void TAT90S2313Programmer::ProgramWork(const TDeviceRange& r, const TAT90S2313ProgramInputs& in) {
    ProgramWork(r, [&in](TAT90S2313Step, TAT90S2313ProgramInputs& now) { now = in; });
}

void TAT90S2313Programmer::ProgramWork(const TDeviceRange& r, const TAT90S2313Choose& choose) {
    CheckRange(r);
    TAT90S2313ProgramInputs in;
    auto ask = [&](TAT90S2313Step step) { host_.Sync([&] { choose(step, in); }); };
    PurgePort();
    SetProgramTimeouts();
    TSendThread& line = host_.Line();
    auto endPrompt = [&] {
        line.ReadBytes(BlockSize, IoBuffer.data(), BytesRead);
        return BytesRead > 0 && IoBuffer[BytesRead - 1] == '>';
    };

    ask(psCode);
    if (in.Code) {
        const QString failed = QStringLiteral("Programm Code memory not complete!");
        LastCommand = RangeLine("W ", r);
        if (!SendCommand(LastCommand, QByteArrayLiteral("\r\n-"))) Abort();
        const uint8_t* code = host_.ImageData(ikCode);
        const int64_t size = host_.ImageSize(ikCode);
        auto byteAt = [&](int64_t i) -> uint32_t { return i < size ? code[i] : 0xFF; };
        CurAddr = 2 * int64_t(r.BufOffset);
        QByteArray data;
        int k = 0;
        for (int64_t a = r.ChipFrom; a <= r.ChipTo; ++a) {
            data += Hex(byteAt(CurAddr + 1), 2);
            data += Hex(byteAt(CurAddr), 2);
            CurAddr += 2;
            if (++k == 16) {
                if (!SendCommand(data + '\r', QByteArrayLiteral("\r\n-"))) Fail(failed);
                host_.AddProgress(16);
                data.clear();
                k = 0;
            }
        }
        if (k > 0 && !SendCommand(data + '\r', QByteArrayLiteral("\r\n-"))) Fail(failed);
        if (!endPrompt()) Fail(failed);
    }

    ask(psEEPROM);
    if (in.EEPROM) {
        const QString failed = QStringLiteral("Programm EEPROM memory not complete!");
        GrowEEPROM();
        host_.SetProgress(0, EEPROMBytes - 1);
        LastCommand = QByteArrayLiteral("W 00 7F 1\r");
        if (!SendCommand(LastCommand, QByteArrayLiteral("\r\n-"))) Abort();
        const uint8_t* ee = host_.ImageData(ikEEPROM);
        const int64_t size = host_.ImageSize(ikEEPROM);
        QByteArray data;
        for (CurAddr = 0; CurAddr < EEPROMBytes;) {
            data += Hex(CurAddr < size ? ee[CurAddr] : 0xFF, 2);
            if (++CurAddr % 16 == 0) {
                if (!SendCommand(data + '\r', QByteArrayLiteral("\r\n-"))) Fail(failed);
                host_.AddProgress(16);
                data.clear();
            }
        }
        if (!endPrompt()) Fail(failed);
    }

    host_.Sync([&] {
        choose(psConfig, in);
        choose(psFuse, in);
    });
    if (in.Fuse) {
        LastCommand = "W " + Hex(in.FuseByte, 2) + " 0 2\r";
        if (!SendCommand(LastCommand, QByteArrayLiteral("\r\n>")))
            Fail(QStringLiteral("Programm Fuse Bits not complete!"));
    }
    ask(psLock);
    if (in.Lock) {
        LastCommand = "W " + Hex(in.LockByte, 2) + " 0 3\r";
        if (!SendCommand(LastCommand, QByteArrayLiteral("\r\n>")))
            Fail(QStringLiteral("Programm Lock Bits not complete!"));
    }
}

void TAT90S2313Programmer::CompareWork(const TDeviceRange& r, bool blank) {
    CheckRange(r);
    PurgePort();
    SetDefaultTimeouts();
    const int64_t words = int64_t(r.ChipTo) - r.ChipFrom + 1;
    const int64_t begin = 2 * int64_t(r.BufOffset);
    const int64_t end = std::min<int64_t>(begin + 2 * words, host_.ImageSize(ikCode));
    const uint8_t* code = host_.ImageData(ikCode);
    auto ask = [&](const QString& text) {
        // Anything but Ignore stops, as Abort does: the box may be closed.
        return host_.Message(text, mtError, mbAbort | mbIgnore) == mrIgnore;
    };

    CodeTransfer(r);
    CurAddr = begin;
    const bool whole = ReadDataLines(4 * words, [&](const TLine& l) {
        const int64_t m = l.Digits() / 4;
        if (m <= 0) return true;
        for (int64_t j = 0; j < m && CurAddr + 2 * j + 1 < end && l.Has(5 + 4 * j, 4); ++j) {
            const QString digits = PrintableText(l.text.mid(5 + 4 * j, 4));
            const int chip = HexAt(l.text, 5 + 4 * j, 4);
            const int64_t at = CurAddr + 2 * j;
            const QString where = Format(QStringLiteral("%.4x"), {int64_t(at / 2)});
            bool go = true;
            if (blank) {
                if (chip != 0xFFFF)
                    go = ask(QStringLiteral("Code memory not blank\r\nAddres:") + where +
                             QStringLiteral("\r\nChip:   ") + digits);
            } else {
                const int image = code[at + 1] * 256 + code[at];
                if (chip != image)
                    go = ask(QStringLiteral("Code memory verify failed\r\nAddres:") + where +
                             QStringLiteral("\r\nChip:   ") + digits +
                             QStringLiteral("\r\nBuffer: ") +
                             Format(QStringLiteral("%.4x"), {image}));
            }
            if (!go) {
                AbortComparison();
                return false;
            }
        }
        CurAddr += 2 * m;
        host_.AddProgress(int32_t(m));
        return true;
    });
    // A box that stops answering half-way must not pass for a clean chip.
    if (whole && CurAddr - begin != 2 * words)
        Fail(blank ? QStringLiteral("Blank check Code memory not complete!")
                   : QStringLiteral("Verify Code memory not complete!"));

    if (!blank && !VerifyEEPROM) return;
    if (!blank) GrowEEPROM();
    const uint8_t* ee = host_.ImageData(ikEEPROM);
    const int64_t eeEnd =
        blank ? EEPROMBytes : std::min<int64_t>(EEPROMBytes, host_.ImageSize(ikEEPROM));
    EEPROMTransfer();
    ReadDataLines(2 * EEPROMBytes, [&](const TLine& l) {
        const int64_t n = l.Digits() / 2;
        if (n <= 0) return true;
        for (int64_t i = 0; i < n && CurAddr + i < eeEnd && l.Has(5 + 2 * i, 2); ++i) {
            const QString digits = PrintableText(l.text.mid(5 + 2 * i, 2));
            const int chip = HexAt(l.text, 5 + 2 * i, 2);
            const QString where = Format(QStringLiteral("%.4x"), {CurAddr + i});
            bool go = true;
            if (blank) {
                if (chip != 0xFF)
                    go = ask(QStringLiteral("EEPROM not blank\r\nAddres:") + where +
                             QStringLiteral("\r\nChip:   ") + digits);
            } else if (chip != ee[CurAddr + i]) {
                go = ask(QStringLiteral("EEPROM verify failed\r\nAddres:") + where +
                         QStringLiteral("\r\nChip:   ") + digits + QStringLiteral("\r\nBuffer: ") +
                         Format(QStringLiteral("%.2x"), {int(ee[CurAddr + i])}));
            }
            if (!go) {
                AbortComparison();
                Abort();
            }
        }
        CurAddr += n;
        host_.AddProgress(int32_t(std::min<int64_t>(n, EEPROMBytes)));
        return true;
    });
    if (CurAddr != EEPROMBytes)
        Fail(blank ? QStringLiteral("Blank check EEPROM memory not complete!")
                   : QStringLiteral("Verify EEPROM memory not complete!"));
}

void TAT90S2313Programmer::VerifyWork(const TDeviceRange& range) {
    CompareWork(range, false);
}

void TAT90S2313Programmer::BlankCheckWork(const TDeviceRange& range) {
    CompareWork(range, true);
}

void TAT90S2313Programmer::EraseWork() {
    PurgePort();
    SetEraseTimeouts();
    LastCommand = QByteArrayLiteral("E 01\r");
    if (!SendCommand(LastCommand, QByteArrayLiteral("\r\n>")))
        Fail(QStringLiteral("Erase not complete!"));
    host_.Message(QStringLiteral("Erase complete!"), mtInformation, mbOK);
}
