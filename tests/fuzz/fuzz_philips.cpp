// The Philips loader's answers: every operation of the protocol library
// against a peer played from the input.
#include "common/Exceptions.h"
#include "device/philips/Philips89Loader.h"
#include "tests/fuzz/FuzzSupport.h"

namespace {

// Runs one loader operation per input, after an optional Start, and checks the notice, the images
// and the amount of data received. HexField supplies the text inputs with one to three hexadecimal
// digits in either case, so values too large for a byte, such as FFF, occur too. The setup reads
// come first and the peer answers from what is left, so their order fixes the meaning of each
// input byte.
QString HexField(TFuzzInput& in) {
    static const char digits[] = "0123456789ABCDEFabcdef";
    QString s;
    for (int n = 1 + in.Byte() % 3; n > 0; --n)
        s += QLatin1Char(digits[in.Byte() % 22]);
    return s;
}

// OpCount must stay last, as it is the divisor that picks the operation: a byte of 13 gives 13 % 8
// = 5, opMisc.
enum TOp { opReset, opRead, opVerify, opBlank, opProgram, opMisc, opStatus, opSecurity, OpCount };

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    TVirtualTime virtualTime;
    TFuzzInput in(data, size);
    TFuzzLine& line = TFuzzLine::Fresh();
    TFuzzHost host(in);

    const int op = in.Byte() % OpCount;
    const uint8_t flags = in.Byte();
    // An even size from 0 to 131070 bytes, so the image can be larger than the 64 KiB of chip
    // addresses.
    host.Images[ikCode].Resize(int32_t(in.Word()) * 2);
    host.Images[ikCode].Fill(in);
    TDeviceRange range;
    int32_t bufFrom = 0;
    if (!PlanRange(in, host, 0xFFFF, 1, range, bufFrom)) return 0;
    TPhilipsInputs inputs;
    inputs.OscFreq = HexField(in);
    inputs.StatusByte = HexField(in);
    inputs.BootVector = HexField(in);
    // Bits 1 to 3 of the flags; bit 0 decides whether Start runs before the operation.
    inputs.Bits = {(flags & 2) != 0, (flags & 4) != 0, (flags & 8) != 0};

    const std::vector<uint8_t> before = host.Images[ikCode].Snapshot();
    const int32_t codeSize = host.Images[ikCode].Size();
    bool connected = false;
    TPhilips89Loader loader(host, connected);
    TFuzzPeer peer(in, line.Memory);

    bool done = false;
    if (op == opReset) {
        done = RunOperation([&] { loader.ResetLoaderWork(); });
    } else if (!(flags & 1) || RunOperation([&] { connected = loader.Start(); })) {
        // Start can also report failure by returning false without an exception, and then there is
        // nothing left to run. If it throws, the operation is skipped and done stays false, but
        // the checks below are still made.
        if ((flags & 1) && !connected) return 0;
        loader.PurgePort();
        loader.SetDefaultTimeouts();
        done = RunOperation([&] {
            switch (op) {
            case opRead:
                loader.ReadMemory(range);
                break;
            case opVerify:
                loader.VerifyMemory(range, bufFrom);
                break;
            case opBlank:
                loader.BlankCheckMemory(range);
                break;
            case opProgram:
                loader.ProgramMemory(range, inputs);
                break;
            case opMisc:
                loader.MiscRead();
                break;
            case opStatus:
                loader.ProgramStatus(inputs);
                break;
            case opSecurity:
                loader.SetSecurity(inputs);
                break;
            }
        });
    }

    // Checked whether or not the operation succeeded, so the notice has to be cleared on the
    // failing paths too.
    Check(host.NoticeText.isEmpty(), "the erase notice was left up");
    Check(host.SizeChanges == 0, "an image was resized");
    Check(host.Images[ikCode].Size() == codeSize, "the code image changed its size");
    // This target gives the EEPROM image no size, so it must still be empty.
    Check(host.Images[ikEEPROM].Size() == 0, "an EEPROM image appeared");
    const int64_t from = range.BufOffset;
    // One byte per chip address, both ends included: 0x20 to 0x2F are 16 bytes, or at least 32
    // characters from the peer.
    const int64_t count = int64_t(range.ChipTo) - range.ChipFrom + 1;
    // Only a read has a range it may change; after any other operation the whole image is
    // compared.
    CheckUnchanged(before, host.Images[ikCode], op == opRead ? from : 0,
                   op == opRead ? from + count : 0, "an image byte outside the read changed");
    // A memory operation that ended quietly has had the whole range on the
    // line: two digits a byte.
    const bool memory = op == opRead || op == opVerify || op == opBlank || op == opProgram;
    if (memory && done && host.Messages.empty())
        Check(peer.Sent >= 2 * count, "a memory operation passed without the range's answer");
    return 0;
}
