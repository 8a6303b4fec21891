// Every operation of the Dallas panel through the adapter model, at each
// latency and line speed, and the faults such a line showed.
#include "tests/line_dallas/LineRig.h"

#include "common/SysUtils.h"
#include "device/dallas/DallasLoader.h"

#include <QCheckBox>
#include <QComboBox>
#include <QElapsedTimer>
#include <tuple>

using namespace dallasline;

namespace {

enum TOp { opRead, opProgram, opVerify, opReadMcon, opWriteMcon, opLock, opUnlock, opReset };
const char* const OpNames[] = {"Read",     "Program", "Verify", "ReadMCON",
                               "WriteMCON", "Lock",    "Unlock", "ResetLoader"};

// Chip range and image place of the memory operations: 512 bytes.
constexpr int From = 0x1000, To = 0x11FF, Buf = 0x0100, Count = To - From + 1;

using TCase = std::tuple<int, int, TOp>; // latency (ms, 0: plain line), baud, operation

class DallasLine : public LineRig, public ::testing::WithParamInterface<TCase> {
protected:
    void SetUp() override { Open(std::get<0>(GetParam()), std::get<1>(GetParam())); }
};

TEST_P(DallasLine, Operation) {
    const TOp op = std::get<2>(GetParam());
    switch (op) {
    case opRead: {
        sim->SetMemory(0, PatternBytes(0, TDallasSim::MemorySize));
        Load(std::vector<uint8_t>(0x8000, 0x00));
        SetRange(Buf, From, To);
        Run(p->sbRead);
        EXPECT_TRUE(boxes.boxes.empty()) << boxes.Texts().front().toStdString();
        const QByteArray img = Image();
        EXPECT_EQ(img.mid(Buf, Count), PatternBytes(From, Count));
        EXPECT_EQ(img.left(Buf), QByteArray(Buf, 0));
        EXPECT_EQ(img.mid(Buf + Count), QByteArray(0x8000 - Buf - Count, 0));
        break;
    }
    case opProgram: {
        Load(std::vector<uint8_t>(0x8000, 0xFF));
        SetImage(Buf, PatternBytes(From, Count));
        SetRange(Buf, From, To);
        Run(p->sbProgr);
        EXPECT_TRUE(boxes.boxes.empty()) << boxes.Texts().front().toStdString();
        // A success means the chip holds every byte, whatever is queued.
        const QByteArray chip = sim->Memory();
        EXPECT_EQ(chip.mid(From, Count), PatternBytes(From, Count));
        EXPECT_EQ(chip.left(From), QByteArray(From, char(0xFF)));
        EXPECT_EQ(chip.mid(To + 1), QByteArray(TDallasSim::MemorySize - To - 1, char(0xFF)));
        EXPECT_EQ(sim->Overruns(), 0);
        EXPECT_TRUE(sim->Errors().empty());
        // The loader is back at its prompt: the next operation goes ahead.
        Run(p->sbVerify);
        EXPECT_TRUE(boxes.boxes.empty()) << boxes.Texts().front().toStdString();
        break;
    }
    case opVerify: {
        sim->SetMemory(0, PatternBytes(0, TDallasSim::MemorySize));
        Load(std::vector<uint8_t>(0x8000, 0x00));
        SetImage(Buf, PatternBytes(From, Count));
        SetRange(Buf, From, To);
        Run(p->sbVerify);
        EXPECT_TRUE(boxes.boxes.empty()) << boxes.Texts().front().toStdString();
        const int at = 0x1F3; // in the last records
        sim->SetMemory(From + at, QByteArray(1, char(Pattern(From + at) ^ 0x0F)));
        Run(p->sbVerify);
        EXPECT_EQ(boxes.Texts(),
                  std::vector<QString>{QString::asprintf(
                      "Error: Buff addr.: %06X [%02X]  Chip addr.: %04X [%02X]", Buf + at,
                      Pattern(From + at), From + at, Pattern(From + at) ^ 0x0F)});
        break;
    }
    case opReadMcon:
        sim->SetMcon(0x8C);
        Run(p->sbReadMCON);
        EXPECT_TRUE(boxes.boxes.empty()) << boxes.Texts().front().toStdString();
        EXPECT_EQ(p->cbPartition->currentText(), QStringLiteral("4000H"));
        EXPECT_EQ(p->MaxUs(), 1);
        EXPECT_TRUE(p->cbCE2->isChecked());
        break;
    case opWriteMcon:
        p->cbPartition->setCurrentIndex(5);
        p->SetMaxUs(1);
        p->cbCE2->setChecked(true);
        Run(p->sbWriteMCON);
        EXPECT_TRUE(boxes.boxes.empty()) << boxes.Texts().front().toStdString();
        EXPECT_EQ(sim->Mcon(), 0x5C);
        break;
    case opLock:
        Run(p->sbLock);
        EXPECT_EQ(boxes.Texts(), std::vector<QString>{QStringLiteral("Z<CR><LF>LOCKED<CR><LF>>")});
        EXPECT_TRUE(sim->Locked());
        break;
    case opUnlock:
        sim->SetLocked(true);
        sim->SetMemory(0, QByteArray(16, 0x00));
        Run(p->sbUnLock);
        EXPECT_EQ(boxes.Texts(), (std::vector<QString>{TfrmDeviceDallas::UnlockQuestion(),
                                                       QStringLiteral("U<CR><LF>UNLOCKED<CR><LF>>")}));
        EXPECT_FALSE(sim->Locked());
        EXPECT_EQ(sim->Memory().left(16), QByteArray(16, char(0xFF)));
        break;
    case opReset:
        Run(p->sbReset);
        EXPECT_EQ(boxes.Texts(), std::vector<QString>{"Answer: " + PrintableText(Banner)});
        EXPECT_TRUE(p->Connected);
        break;
    }
    // Whatever the operation, the line is clean for the next one.
    boxes.Clear();
    sim->SetMcon(0xF8);
    Run(p->sbReadMCON);
    EXPECT_TRUE(boxes.boxes.empty()) << boxes.Texts().front().toStdString();
    EXPECT_EQ(p->cbPartition->currentText(), QStringLiteral("8000H"));
}

std::string CaseName(const ::testing::TestParamInfo<TCase>& i) {
    const int latency = std::get<0>(i.param);
    return (latency > 0 ? "Latency" + std::to_string(latency) : std::string("PlainLine")) +
           "_Baud" + std::to_string(std::get<1>(i.param)) + "_" + OpNames[std::get<2>(i.param)];
}

INSTANTIATE_TEST_SUITE_P(Table, DallasLine,
                         ::testing::Combine(::testing::Values(0, 1, 16, 32),
                                            ::testing::Values(9600, 57600, 115200),
                                            ::testing::Values(opRead, opProgram, opVerify,
                                                              opReadMcon, opWriteMcon, opLock,
                                                              opUnlock, opReset)),
                         CaseName);

// ---------------------------------------------------------------------------
// Faults that such a line showed.

class DallasLineFaults : public LineRig {
protected:
    void SetUp() override {}
};

// A refused record: nothing queued behind it reaches the loader, no end
// record follows, and the next operation finds the loader at its prompt.
TEST_F(DallasLineFaults, RefusedRecordIsFollowedByNoEndRecord) {
    Open(16, 9600);
    Load(std::vector<uint8_t>(0x8000, 0xFF));
    SetImage(0, PatternBytes(0, 0x800));
    SetRange(0, 0, 0x7FF);
    sim->RefuseRecord(3, "E:CHKSUM ERROR");
    Run(p->sbProgr);
    EXPECT_EQ(boxes.Texts(), std::vector<QString>{QStringLiteral("Error: E:CHKSUM")});
    EXPECT_FALSE(sim->Received().contains(":00000001FF"));
    EXPECT_TRUE(sim->Received().endsWith('\x03'));
    EXPECT_EQ(sim->RecordsLoaded(), 2);
    EXPECT_EQ(sim->Memory().left(0x20), PatternBytes(0, 0x20));

    boxes.Clear();
    sim->RefuseRecord(0);
    sim->SetMemory(0x4000, PatternBytes(0x4000, 0x40));
    SetRange(0x100, 0x4000, 0x403F);
    Run(p->sbRead);
    EXPECT_TRUE(boxes.boxes.empty()) << boxes.Texts().front().toStdString();
    EXPECT_EQ(Image().mid(0x100, 0x40), PatternBytes(0x4000, 0x40));
}

// The loader writes MCON and answers after a while: its echo comes at once,
// its prompt later than the gap between bytes, within the command's limit.
TEST_F(DallasLineFaults, LatePromptAfterWriteMcon) {
    Open(16, 2400);
    sim->SetPromptDelayMs('W', 150);
    p->cbPartition->setCurrentIndex(5);
    p->SetMaxUs(1);
    p->cbCE2->setChecked(true);
    Run(p->sbWriteMCON);
    EXPECT_TRUE(boxes.boxes.empty()) << boxes.Texts().front().toStdString();
    EXPECT_EQ(sim->Mcon(), 0x5C);
    // A prompt that never comes is still said.
    sim->SetAnswer('W', "\r\n");
    Run(p->sbWriteMCON);
    EXPECT_EQ(boxes.Texts(), std::vector<QString>{QStringLiteral("No answer!")});
}

// A loader error text that holds another "E" of its own.
TEST_F(DallasLineFaults, ErrorTextWithAnotherE) {
    for (const int latency : {0, 16}) {
        SCOPED_TRACE(latency);
        Open(latency, 57600);
        Load(std::vector<uint8_t>(0x8000, 0xFF));
        SetImage(0, PatternBytes(0, 0x100));
        SetRange(0, 0, 0xFF);
        sim->RefuseRecord(3, "E:02 CHECKSUM");
        Run(p->sbProgr);
        EXPECT_EQ(boxes.Texts(), std::vector<QString>{QStringLiteral("Error: E:02 CHE")});
        EXPECT_FALSE(sim->Received().contains(":00000001FF"));
        TearDown();
    }
}

// The program keeps its lead on the loader within what its input queue
// takes: however deep the queues between them, the echo of what is under
// way always fits, so the program is never stuck in a write held by the
// loader while the loader's XON waits behind echo the program does not read.
TEST_F(DallasLineFaults, LoadStaysWithinTheEchoWindow) {
    Open(16, 57600);
    Load(std::vector<uint8_t>(0x8000, 0xFF));
    SetImage(0, PatternBytes(0, 0x1000));
    SetRange(0, 0, 0xFFF);
    int most = 0; // the port's bytes in the adapter, not yet at the loader
    p->sbProgr->click();
    ASSERT_TRUE(WaitFor(
        [&] {
            most = std::max(most, sim->AdapterQueued());
            return p->Worker == nullptr;
        },
        30000));
    EXPECT_TRUE(boxes.boxes.empty()) << boxes.Texts().front().toStdString();
    EXPECT_EQ(sim->Memory().left(0x1000), PatternBytes(0, 0x1000));
    EXPECT_GT(most, 0);
    EXPECT_LE(most, TDallasLoader::LoadWindowBytes);
}

// Program ends with the loader's prompt, not at a limit: the next command
// follows the loader's last byte at once.
TEST_F(DallasLineFaults, ProgramEndsAtTheLoadersPrompt) {
    Open(16, 115200);
    Run(p->sbReset);
    Load(std::vector<uint8_t>(0x8000, 0xFF));
    SetImage(0, PatternBytes(0, 0x100));
    SetRange(0, 0, 0xFF);
    boxes.Clear();
    sim->ClearTranscript();
    Run(p->sbProgr);
    Run(p->sbReadMCON);
    EXPECT_TRUE(boxes.boxes.empty()) << boxes.Texts().front().toStdString();
    // The loader's last byte of the load, and the port's next command.
    int64_t lastAnswer = -1, next = -1;
    for (const TTranscriptEntry& e : sim->Transcript()) {
        if (e.lines) continue;
        if (!e.fromPort && next < 0) lastAnswer = e.usec + 0;
        if (e.fromPort && e.bytes.startsWith('R')) next = e.usec;
    }
    ASSERT_GE(lastAnswer, 0);
    ASSERT_GT(next, lastAnswer);
    // Far less than a read that waits out a limit of its own.
    EXPECT_LT(next - lastAnswer, 500000) << sim->TranscriptText().right(2000).toStdString();
}

} // namespace
