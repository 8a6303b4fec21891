// The Dallas loader's answers: every operation of the protocol library
// against a peer played from the input.
#include "common/Exceptions.h"
#include "device/dallas/DallasLoader.h"
#include "tests/fuzz/FuzzSupport.h"

namespace {
// Runs one loader operation per input and checks that only a read changes the code image, and only
// inside its range. Whether the loader starts out connected is taken from a flag bit, not from a
// handshake, so operations are tried in both states. All setup values are read before the peer
// exists; from then on the same input supplies the answers.
enum TOp {
    opReset,
    opRead,
    opVerify,
    opProgram,
    opReadMcon,
    opWriteMcon,
    opLock,
    opUnlock,
    OpCount
};
} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // The loader holds the sender with XON/XOFF; the panel sets this.
    TFuzzLine::Get().Comm.SetFlowControl(fcSoftware);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    TVirtualTime virtualTime;
    TFuzzInput in(data, size);
    TFuzzLine& line = TFuzzLine::Fresh();
    TFuzzHost host(in);

    const int op = in.Byte() % OpCount;
    const uint8_t flags = in.Byte();
    host.Images[ikCode].Resize(int32_t(in.Word()));
    host.Images[ikCode].Fill(in);
    TDallasImage image;
    int32_t bufFrom = 0;
    if (!PlanRange(in, host, 0xFFFF, 1, image.Range, bufFrom)) return 0;
    // Chosen so that BegAddr plus BufOffset gives bufFrom again: bufFrom 0x1200 with offset 0x200
    // makes BegAddr 0x1000.
    image.BegAddr = uint32_t(bufFrom - image.Range.BufOffset);
    image.Fill = in.Byte();
    // Gives 0 to 255, or -1 when flag bit 1 is clear. The byte is taken whatever the operation is,
    // so the input's layout does not depend on op.
    const int mcon = flags & 2 ? in.Byte() : -1;

    const std::vector<uint8_t> before = host.Images[ikCode].Snapshot();
    const int32_t codeSize = host.Images[ikCode].Size();
    bool connected = (flags & 1) != 0;
    TDallasLoader loader(host, connected);
    TFuzzPeer peer(in, line.Memory);

    // Stays -1 unless the loader calls back with a value, and then passes the check below.
    int shown = -1;
    const bool done = RunOperation([&] {
        switch (op) {
        case opReset:
            loader.ResetLoaderWork();
            break;
        case opRead:
            loader.ReadWork(image);
            break;
        case opVerify:
            loader.VerifyWork(image);
            break;
        case opProgram:
            loader.ProgramWork(image);
            break;
        case opReadMcon:
            loader.ReadMconWork([&](int v) { shown = v; });
            break;
        case opWriteMcon:
            loader.WriteMconWork([&] { return mcon; });
            break;
        case opLock:
            loader.LockWork();
            break;
        case opUnlock:
            loader.UnlockWork();
            break;
        }
    });

    Check(host.SizeChanges == 0, "an image was resized");
    Check(host.Images[ikCode].Size() == codeSize, "the code image changed its size");
    Check(shown < 256, "an MCON value beyond a byte");
    const int64_t from = image.Range.BufOffset;
    // ChipTo is inclusive, hence the 1: chip addresses 0x100 to 0x1FF are 256 bytes, for which the
    // peer must have sent at least 512.
    const int64_t count = int64_t(image.Range.ChipTo) - image.Range.ChipFrom + 1;
    // The upper bound is exclusive, and both bounds are 0 for operations other than a read, which
    // may change nothing.
    CheckUnchanged(before, host.Images[ikCode], op == opRead ? from : 0,
                   op == opRead ? from + count : 0, "an image byte outside the read changed");
    // A Read or Verify that ended quietly has had the whole range on the
    // line: two digits a byte.
    if ((op == opRead || op == opVerify) && done && host.Messages.empty())
        Check(peer.Sent >= 2 * count, "a Read or Verify passed without the range's answer");
    return 0;
}
