#include "device/at90s2313/AT90S2313Programmer.h"

#include "common/Exceptions.h"
#include "common/SysUtils.h"
#include "device/Comm.h"
#include "device/SendThread.h"

#include <algorithm>
#include <cstring>

namespace {

constexpr uint8_t ETX = 0x03;

// A line longer than this is kept only in part; its length still counts.
// The part kept holds far more words than the chip has.
constexpr int MaxKeptLine = 64 * 1024;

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

uint32_t TAT90S2313Programmer::ReadPiece(uint8_t* buf, int32_t max, uint32_t waitMs) {
    // A read that returns as soon as bytes have come: what ends an answer is
    // its prompt, seen here, not a pause. The serial layer raises the wait
    // to its gap floor, so an adapter's packet gap is never taken for the end.
    TSendThread& line = host_.Line();
    uint32_t got = 0;
    TComm* c = line.Comm;
    if (!c) {
        line.ReadBytes(max, buf, got);
        return got;
    }
    const TCommTimeouts was = c->Timeouts();
    TCommTimeouts t = was;
    t.ReadInterval = TComm::MaxDword;
    t.ReadMultiplier = TComm::MaxDword;
    t.ReadConstant = std::clamp<uint32_t>(waitMs, 1, TComm::MaxDword - 1);
    c->SetTimeouts(t);
    try {
        line.ReadBytes(max, buf, got);
    } catch (...) {
        c->SetTimeouts(was);
        throw;
    }
    c->SetTimeouts(was);
    return got;
}

uint32_t TAT90S2313Programmer::ReadPrompt(uint8_t* buf, int32_t max) {
    // The limits set stand as for one read of a block (or of max bytes, when
    // fewer): its total before the first byte, its interval between pieces.
    const TComm* c = host_.Line().Comm;
    const TCommTimeouts t = c ? c->Timeouts() : TCommTimeouts{};
    const uint64_t total =
        uint64_t(std::min(max, int32_t(BlockSize))) * t.ReadMultiplier + t.ReadConstant;
    const uint32_t first = uint32_t(std::min<uint64_t>(total, TComm::MaxDword - 1));
    const uint32_t gap = t.ReadInterval ? t.ReadInterval : first;
    uint32_t got = 0;
    while (got < uint32_t(max) && (got == 0 || buf[got - 1] != '>')) {
        const uint32_t n = ReadPiece(buf + got, max - int32_t(got), got ? gap : first);
        if (n == 0) break;
        got += n;
    }
    return got;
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
    // The echo and the answer are read to their count: a read returns the
    // moment they are whole.
    line.ReadBytes(LastCommandLength, IoBuffer.data(), BytesRead);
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
        line.ReadBytes(int32_t(expected.size()), IoBuffer.data(), BytesRead);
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
        got = AwaitPrompt(buf.data());
        if (got >= 1 && buf[got - 1] == '>') {
            *connected_ = true;
            LastCommand = QByteArrayLiteral("S1\r");
            LastCommandLength = 3;
            line.WriteBytes(LastCommandLength, LastCommand.constData());
            line.ReadBytes(3, buf.data(), got); // the echo, not examined
            // Up to 4 bytes, read to the prompt; a byte that came with it is
            // the fourth.
            got = ReadPrompt(buf.data(), 4);
            const bool prompt = got == 3 && std::memcmp(buf.data(), "\r\n>", 3) == 0;
            if (!prompt || (line.Comm && line.Comm->InQueCount() > 0)) {
                *connected_ = false;
                host_.Message(QStringLiteral("Device disabled!"), mtInformation, mbOK);
            }
        }
    } catch (const ECommDisconnected&) {
        *connected_ = false;
        throw; // said once, where the operation ends
    } catch (const ESendThreadError& e) {
        *connected_ = false;
        host_.Message(e.Message(), mtError, mbOK);
    }
}

uint32_t TAT90S2313Programmer::AwaitPrompt(uint8_t* buf) {
    // A box stopped in a listing ends its line first, and a listing the last
    // operation left (it ended on an error, or the box went on past a stop)
    // may still be on its way, through an adapter well past a purge: its
    // bytes come in pieces with pauses, and its own closing prompt may come
    // before the one that answers 03h. Everything is read while it comes;
    // the box answered when the last byte is ">" and the line then stays
    // quiet for a gap. A prompt alone is the ready box's answer and needs no
    // wait. A prompt that is late (a busy machine, an adapter's latency)
    // gets one more read; a silent line costs that read's limit once more.
    // Returns the count of the bytes at buf's start, the last read's.
    const TComm* c = host_.Line().Comm;
    const TCommTimeouts t = c ? c->Timeouts() : TCommTimeouts{};
    const uint32_t first =
        uint32_t(std::min<uint64_t>(uint64_t(BlockSize) * t.ReadMultiplier + t.ReadConstant,
                                    TComm::MaxDword - 1));
    const uint32_t gap = t.ReadInterval ? t.ReadInterval : first;
    uint32_t got = 0, all = 0;
    int silent = 0;
    bool prompt = false;
    while (all < MaxHandshakeBytes) {
        const uint32_t n = ReadPiece(buf, IoBufferSize, prompt ? gap : first);
        if (n == 0) {
            if (prompt || ++silent == 2) break;
            continue;
        }
        got = n;
        all += n;
        prompt = buf[n - 1] == '>';
        if (prompt && all <= 3) break;
    }
    return prompt ? got : 0;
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
    // The box ends its line under way and prompts. Bytes of the listing still
    // on their way, its own closing prompt among them, come first: all is
    // read until the line falls quiet, so that none lands in the next
    // command's echo. A flood ends at a bound.
    uint32_t n = ReadPrompt(IoBuffer.data(), IoBufferSize), all = n;
    const uint32_t gap = line.Comm ? line.Comm->Timeouts().ReadInterval : 0;
    while (n > 0 && all < 16 * uint32_t(IoBufferSize)) {
        n = ReadPiece(IoBuffer.data(), IoBufferSize, gap);
        all += n;
    }
    BytesRead = n; // discarded
    collected_.clear();
    collectedLength_ = 0;
}

// Reads the listing as the line brings it and hands every data line (fifth
// character "=") to onLine; false from onLine ends the transfer at once and
// drops the rest. Returns false then. The listing ends at the prompt ">"
// that follows its last line, so the next command's echo never begins with
// it; a listing without one ends after ListingQuietMs of silence. A box may
// pause between its lines far longer than an adapter's packet gap, and the
// last line or the prompt may come in a later packet: neither is the end.
// digits: what the listing should bring; a flood of four times its length
// ends it too.
template <class OnLine> bool TAT90S2313Programmer::ReadDataLines(int64_t digits, OnLine onLine) {
    const int64_t bound = 4 * (digits + digits / 2 + 64);
    for (int64_t all = 0; all < bound; all += BytesRead) {
        BytesRead = ReadPiece(IoBuffer.data(), BlockSize, ListingQuietMs);
        if (BytesRead == 0) return true;
        for (uint32_t i = 0; i < BytesRead; ++i) {
            const char c = char(IoBuffer[i]);
            if (c == '>' && collectedLength_ == 0) return true;
            if (collected_.size() < MaxKeptLine) collected_.append(c);
            ++collectedLength_;
            if (c != '\n') continue;
            bool go = true;
            if (collected_.size() >= 5 && collected_[4] == '=')
                go = onLine(TLine{collected_, collectedLength_});
            collected_.clear();
            collectedLength_ = 0;
            if (!go) return false;
        }
    }
    return true;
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
    BytesRead = ReadPrompt(IoBuffer.data(), BlockSize);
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
    auto endPrompt = [&] {
        BytesRead = ReadPrompt(IoBuffer.data(), BlockSize);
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
