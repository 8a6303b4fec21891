// The AT90S2313 programmer box's answers: every operation of the protocol
// library against a peer played from the input.
#include "common/Exceptions.h"
#include "device/at90s2313/AT90S2313Programmer.h"
#include "tests/fuzz/FuzzSupport.h"

namespace {
// Runs one programmer operation per fuzz input and then checks what it did to the images. The
// leading bytes choose the operation, the flags, both images, the range and the fuse and lock
// values; the peer answers the programmer from the bytes that remain. Because everything draws on
// one reader, the order of the reads is the input format: moving one changes the meaning of all
// later bytes.
enum TOp { opHandshake, opRead, opProgram, opVerify, opBlank, opErase, OpCount };
} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // The port belongs to the whole process, and libFuzzer calls this once, before the first
    // input.
    TFuzzLine::Get().Comm.SetFlowControl(fcCTS); // as the panel sets it
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Declared first and so destroyed last: sleeps stay virtual until everything below is gone.
    TVirtualTime virtualTime;
    TFuzzInput in(data, size);
    TFuzzLine& line = TFuzzLine::Fresh();
    TFuzzHost host(in);

    const int op = in.Byte() % OpCount;
    const uint8_t flags = in.Byte();
    // The size may be 0 or odd; PlanRange grows the image afterwards if the range needs more room.
    host.Images[ikCode].Resize(int32_t(in.Word() % 0x1000));
    host.Images[ikCode].Fill(in);
    host.Images[ikEEPROM].Resize(in.Byte());
    host.Images[ikEEPROM].Fill(in);
    TDeviceRange range;
    int32_t bufFrom = 0;
    if (!PlanRange(in, host, TAT90S2313Programmer::CodeWords - 1, 2, range, bufFrom)) return 0;
    TAT90S2313ProgramInputs inputs;
    inputs.Code = flags & 2;
    inputs.EEPROM = flags & 4;
    inputs.Fuse = flags & 8;
    inputs.Lock = flags & 16;
    inputs.FuseByte = in.Byte();
    inputs.LockByte = in.Byte();

    // The snapshots and sizes are taken after PlanRange, which may grow the code image, and before
    // the operation, so any later difference is the operation's doing.
    const std::vector<uint8_t> code = host.Images[ikCode].Snapshot();
    const std::vector<uint8_t> ee = host.Images[ikEEPROM].Snapshot();
    const int32_t codeSize = host.Images[ikCode].Size();
    const int32_t eeSize = host.Images[ikEEPROM].Size();
    bool connected = false;
    TAT90S2313Programmer programmer(host, &connected);
    programmer.VerifyEEPROM = (flags & 32) != 0;
    TFuzzPeer peer(in, line.Memory);

    bool done = false;
    if (op == opHandshake) {
        done = RunOperation([&] { programmer.Handshake(); });
    } else if (!(flags & 1) || RunOperation([&] { programmer.Handshake(); })) {
        // Flag bit 0 asks for a handshake first. One that ends quietly without a connection ends
        // the input here; one that throws skips the operation, but the checks below still run.
        if ((flags & 1) && !connected) return 0;
        programmer.SetDefaultTimeouts();
        done = RunOperation([&] {
            switch (op) {
            case opRead:
                programmer.ReadWork(range);
                break;
            case opProgram:
                programmer.ProgramWork(range, inputs);
                break;
            case opVerify:
                programmer.VerifyWork(range);
                break;
            case opBlank:
                programmer.BlankCheckWork(range);
                break;
            case opErase:
                programmer.EraseWork();
                break;
            }
        });
    }

    Check(host.Images[ikCode].Size() == codeSize, "the code image changed its size");
    const int32_t eeAfter = host.Images[ikEEPROM].Size();
    Check(eeAfter == eeSize || (eeSize < TAT90S2313Programmer::EEPROMBytes &&
                                eeAfter == TAT90S2313Programmer::EEPROMBytes),
          "the EEPROM image has a size of its own");
    const bool read = op == opRead;
    // The range counts words and the image bytes, hence the doubling. With BufOffset 0x10 and chip
    // words 4 to 6, a read may change bytes 0x20 up to but not including 0x26.
    const int64_t from = 2 * int64_t(range.BufOffset);
    const int64_t words = int64_t(range.ChipTo) - range.ChipFrom + 1;
    // For operations other than a read the allowed range is empty, so the whole image must be as
    // before.
    CheckUnchanged(code, host.Images[ikCode], read ? from : 0, read ? from + 2 * words : 0,
                   "a code byte outside the read changed");
    CheckUnchanged(ee, host.Images[ikEEPROM], 0, read ? TAT90S2313Programmer::EEPROMBytes : 0,
                   "an EEPROM byte changed outside a read");
    // A memory operation that ended quietly has had the whole range on the
    // line: four digits a word.
    const bool memory = read || op == opVerify || op == opBlank || (op == opProgram && inputs.Code);
    // Sent also counts echoes and handshake bytes, so this is a lower bound, not an exact count.
    if (memory && done && host.Messages.empty())
        Check(peer.Sent >= 4 * words, "a memory operation passed without the range's answer");
    return 0;
}
