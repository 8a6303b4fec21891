// kelvora-cli end to end: the real program against the chip simulators on
// pseudo-terminals, firmware built at test time, files checked with srec_cat;
// usage, conversion and CRC through the program's main function.
#include "cli/Cli.h"
#include "device/Comm.h"
#include "files/ImageFile.h"
#include "sim/AT90S2313Sim.h"
#include "sim/DallasSim.h"
#include "sim/Philips89Sim.h"
#include "tests/support/FakeSerialTree.h"
#include "tests/support/RawFiles.h"
#include "tools/CRC.h"
#include "tests/support/CliRun.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

using TResult = TCliResult;

// The main function in this process, for what needs no chip.
TResult CallCli(const QStringList& args) {
    // open_memstream fills these four only when its stream is flushed or closed, so nothing may
    // read them before both fclose calls below. The buffers come from malloc and belong to this
    // function, which frees them once their text has been copied.
    char *outBuf = nullptr, *errBuf = nullptr;
    size_t outLen = 0, errLen = 0;
    FILE* out = open_memstream(&outBuf, &outLen);
    FILE* err = open_memstream(&errBuf, &errLen);
    TCliStreams s;
    s.Out = out;
    s.Err = err;
    TResult r;
    r.Code = CliMain(args, s);
    std::fclose(out);
    std::fclose(err);
    // The lengths are passed on so that the conversion does not stop at a zero byte the program
    // might have written. This has to stand between the fclose calls, which make the buffers
    // valid, and the free calls, which end them.
    r.Out = QString::fromLocal8Bit(outBuf, qsizetype(outLen));
    r.Err = QString::fromLocal8Bit(errBuf, qsizetype(errLen));
    std::free(outBuf);
    std::free(errBuf);
    return r;
}

// A file that cannot be opened reads as empty, the same as a file without bytes. Where a test must
// tell the two apart it uses QFile::exists, or ReadRawFile with its "<missing>".
QByteArray ReadAll(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// ASSERT macros need a function that returns void, and a failed one leaves only this function: the
// calling test is marked as failed but runs on with whatever the file then holds.
void WriteAll(const QString& path, const QByteArray& bytes) {
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    ASSERT_EQ(f.write(bytes), bytes.size());
}

// The generator is seeded explicitly, so the same n and seed give the same bytes in each run and a
// failure can be repeated. bounded(256) excludes its limit and gives 0 to 255, the full range of a
// byte.
QByteArray Random(int n, quint32 seed) {
    QRandomGenerator g(seed);
    QByteArray b(n, '\0');
    for (char& c : b)
        c = char(g.bounded(256));
    return b;
}

// Empty when the tool ran and succeeded, else what went wrong.
std::string Tool(const QString& program, const QStringList& args, const QString& dir) {
    // The tool runs inside dir, so callers may name inputs and outputs there without a path, as
    // "fw.elf" or "a.bin".
    QProcess p;
    p.setWorkingDirectory(dir);
    p.start(program, args);
    // waitForFinished is also false when the program could not be started or is still running
    // after 60 s. The exit code means something only after a normal exit, so the exit status is
    // asked before it.
    if (!p.waitForFinished(60000) || p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0)
        return (program + QLatin1Char(' ') + args.join(QLatin1Char(' '))).toStdString() + ": " +
               p.readAllStandardError().toStdString();
    return {};
}

// This expands to a declaration and an if, so it has to stand as a statement of its own in the
// test body, where var stays visible. FAIL and GTEST_SKIP both return from the enclosing function.
// A missing tool skips the test on a developer's machine but fails it where CI is "true", so that
// the round trips cannot drop out there unnoticed.
#define REQUIRE_TOOL(var, name)                                                                    \
    const QString var = QStandardPaths::findExecutable(QStringLiteral(name));                      \
    if (var.isEmpty()) {                                                                           \
        if (qgetenv("CI") == "true") FAIL() << name " is needed";                                  \
        GTEST_SKIP() << name " missing";                                                           \
    }

// Fixture of most tests here: each test gets a temporary folder of its own, removed with the
// fixture, so files of one test cannot be mistaken for results of another. SrecBinary supplies the
// independent reference: it lets srec_cat decode a HEX file, and the tests compare the program's
// results with that.
class Cli : public ::testing::Test {
protected:
    QTemporaryDir dir;
    QString Path(const char* name) const { return dir.filePath(QString::fromLatin1(name)); }
    // The file's bytes from address 0 as srec_cat converts them, holes FF.
    QByteArray SrecBinary(const QString& srec, const QString& hex) {
        // The output is named after its input, so references of two files, such as code.hex and
        // ee.hex, stand side by side. The fill runs over the range the file itself covers: data at
        // 100h-127h and 400h-445h gets FF from 128h to 3FFh, and the result ends at 445h.
        const QString out = hex + QStringLiteral(".ref.bin");
        EXPECT_EQ(
            Tool(srec,
                 {hex, "-intel", "-fill", "0xFF", "-over", hex, "-intel", "-o", out, "-binary"},
                 dir.path()),
            "");
        return ReadAll(out);
    }
};

// Upper-case hex with at least the given number of digits, as the program's messages print it.
// Longer numbers are not cut: Hex(0x10, 4) is "0010", Hex(0x12345, 1) is "12345". The argument is
// an int, so 32-bit values have to be passed in halves.
QString Hex(int v, int digits) {
    return QString::number(v, 16).toUpper().rightJustified(digits, QLatin1Char('0'));
}

// ---------------------------------------------------------------------------
// Firmware round trips, one per family.

TEST_F(Cli, PhilipsFirmwareIsProgrammedVerifiedAndReadBack) {
    REQUIRE_TOOL(sdcc, "sdcc");
    REQUIRE_TOOL(srec, "srec_cat");
    // With a folder after -o, sdcc names its output after the source file, which is where
    // firmware.ihx below comes from.
    ASSERT_EQ(Tool(sdcc, {"-mmcs51", KV_PHILIPS_FIRMWARE, "-o", dir.path() + "/"}, dir.path()), "");
    const QString hex = Path("firmware.hex");
    ASSERT_TRUE(QFile::copy(Path("firmware.ihx"), hex));
    const QByteArray code = SrecBinary(srec, hex);
    ASSERT_GT(code.size(), 0x2010); // reaches the second erase block

    TPhilips89Sim sim("89C51RD+");
    // All 64 KiB start out as random bytes, so the comparison after programming can only succeed
    // if the run really wrote the image.
    sim.SetFlash(0, Random(65536, 7)); // an old program
    sim.Start();
    const QStringList chip{"--chip", "philips", "--type", "89C51RD+", "--port", sim.SlavePath()};

    TResult r = RunCli(chip + QStringList{"program", hex});
    ASSERT_EQ(r.Code, 0) << r.Err.toStdString();
    // Blocks are counted from 0: block 1 is the second one, and the size check above makes sure
    // that the image reaches into it.
    EXPECT_TRUE(r.Err.contains("Erasing block 1")) << r.Err.toStdString();
    EXPECT_EQ(sim.Flash().left(code.size()), code);

    r = RunCli(chip + QStringList{"verify", hex});
    EXPECT_EQ(r.Code, 0) << r.Err.toStdString();

    const QString back = Path("back.bin");
    // The range is in hex and includes its end, hence the size less one: an image of 2011h bytes
    // is read as "0-2010".
    r = RunCli(chip + QStringList{"read", back, "--range", "0-" + Hex(int(code.size()) - 1, 4)});
    ASSERT_EQ(r.Code, 0) << r.Err.toStdString();
    EXPECT_EQ(ReadAll(back), code);

    // A byte the file defines, changed on the chip.
    const int at = 0x0010;
    // XOR with a constant other than zero always gives a different byte, whatever the compiler put
    // there: 02 becomes 58. The message below must then show the file's value first and the chip's
    // second.
    const auto mine = uint8_t(code[at]), chipByte = uint8_t(mine ^ 0x5A);
    sim.SetFlash(at, QByteArray(1, char(chipByte)));
    r = RunCli(chip + QStringList{"verify", hex});
    EXPECT_EQ(r.Code, 1);
    EXPECT_TRUE(r.Err.contains("Verify error: \r\n AddrBuf:" + Hex(at, 4) + " ->  " + Hex(mine, 2) +
                               "\r\nAddrChip:" + Hex(at, 4) + " ->  " + Hex(chipByte, 2)))
        << r.Err.toStdString();

    // Silence comes last in this test, since the model answers no later command.
    sim.SetSilent(true);
    r = RunCli(chip + QStringList{"verify", hex});
    EXPECT_EQ(r.Code, 1);
    EXPECT_TRUE(r.Err.contains("No Answer!")) << r.Err.toStdString();
}

TEST_F(Cli, DallasFirmwareIsProgrammedVerifiedAndReadBack) {
    REQUIRE_TOOL(sdcc, "sdcc");
    REQUIRE_TOOL(srec, "srec_cat");
    // The limit of 8000h bytes given to sdcc is the loader's address range of 0 to 7FFF, so
    // firmware that could not fit fails here, at build time, and not in the middle of the round
    // trip.
    ASSERT_EQ(Tool(sdcc,
                   {"-mmcs51", "--code-size", "0x8000", KV_DALLAS_FIRMWARE, "-o", "counter.ihx"},
                   dir.path()),
              "");
    const QString hex = Path("counter.hex");
    ASSERT_TRUE(QFile::copy(Path("counter.ihx"), hex));
    const QByteArray code = SrecBinary(srec, hex);
    ASSERT_GT(code.size(), 16);

    TDallasSim sim;
    // No programming time per record here, which keeps the round trip short.
    // DallasProgramEndsWhenTheLoaderHasEveryRecord covers the loader that needs time.
    sim.SetRecordBusyUs(0);
    sim.SetMemory(0, Random(TDallasSim::MemorySize, 3));
    sim.Start();
    const QStringList chip{"--chip", "dallas", "--port", sim.SlavePath()};

    TResult r = RunCli(chip + QStringList{"program", hex});
    ASSERT_EQ(r.Code, 0) << r.Err.toStdString();
    EXPECT_EQ(sim.Memory().left(code.size()), code);
    r = RunCli(chip + QStringList{"verify", hex});
    EXPECT_EQ(r.Code, 0) << r.Err.toStdString();
    const QString back = Path("back.bin");
    r = RunCli(chip + QStringList{"read", back, "--range", "0-" + Hex(int(code.size()) - 1, 4)});
    ASSERT_EQ(r.Code, 0) << r.Err.toStdString();
    EXPECT_EQ(ReadAll(back), code);

    const int at = 0x0003;
    const auto mine = uint8_t(code[at]), chipByte = uint8_t(mine ^ 0xFF);
    sim.SetMemory(at, QByteArray(1, char(chipByte)));
    r = RunCli(chip + QStringList{"verify", hex});
    EXPECT_EQ(r.Code, 1);
    // This panel's text differs from the Philips one: the buffer address has six digits and the
    // chip address four, so address 3 appears as 000003 and as 0003.
    EXPECT_TRUE(r.Err.contains("Error: Buff addr.: " + Hex(at, 6) + " [" + Hex(mine, 2) +
                               "]  Chip addr.: " + Hex(at, 4) + " [" + Hex(chipByte, 2) + "]"))
        << r.Err.toStdString();

    sim.SetSilent(true);
    r = RunCli(chip + QStringList{"read", back});
    EXPECT_EQ(r.Code, 1);
    EXPECT_TRUE(r.Err.contains("No Answer!")) << r.Err.toStdString();
}

// The loader takes records slower than the port accepts them: a program run
// that ended before the loader had them all would lose its last records to
// the next run's purge, and the chip would keep old bytes.
TEST_F(Cli, DallasProgramEndsWhenTheLoaderHasEveryRecord) {
    TDallasSim sim; // a millisecond of programming per record, as kelvora-sim runs it
    sim.SetMemory(0, QByteArray(TDallasSim::MemorySize, char(0xFF)));
    sim.Start();
    const QStringList chip{"--chip", "dallas", "--port", sim.SlavePath()};
    // 800h random bytes make many records, and over a memory of FF nearly each lost one would show
    // as a difference.
    const QByteArray image = Random(0x800, 11);
    const QString file = Path("image.bin");
    WriteAll(file, image);

    TResult r = RunCli(chip + QStringList{"program", file});
    ASSERT_EQ(r.Code, 0) << r.Err.toStdString();
    // The model is looked at as soon as the program has exited, with no wait in between: records
    // still on their way at that moment would be absent here.
    EXPECT_EQ(sim.Memory().left(image.size()), image);
    r = RunCli(chip + QStringList{"verify", file});
    EXPECT_EQ(r.Code, 0) << r.Err.toStdString();
    // Looked at once more after the second run, because it is that run's purge of the line that
    // would throw away records still queued from the first.
    EXPECT_EQ(sim.Memory().left(image.size()), image);
}

TEST_F(Cli, AT90S2313FirmwareIsProgrammedVerifiedAndReadBack) {
    REQUIRE_TOOL(gcc, "avr-gcc");
    REQUIRE_TOOL(objcopy, "avr-objcopy");
    REQUIRE_TOOL(srec, "srec_cat");
    // The start values of initialised variables are kept in flash behind the code and copied to
    // RAM at start-up, so a flash image needs .data as well as .text.
    const QStringList codeSections{"-j", ".text", "-j", ".data"};
    // The AVR linker places .eeprom at a high address of its own to keep it apart from flash.
    // Moving its load address to 0 makes the HEX file count from the first EEPROM cell.
    const QStringList eeSections{"-j", ".eeprom", "--change-section-lma", ".eeprom=0"};
    ASSERT_EQ(Tool(gcc, {"-mmcu=at90s2313", "-Os", "-o", "fw.elf", KV_AT90_FIRMWARE}, dir.path()),
              "");
    ASSERT_EQ(
        Tool(objcopy, codeSections + QStringList{"-O", "ihex", "fw.elf", "code.hex"}, dir.path()),
        "");
    ASSERT_EQ(Tool(objcopy, eeSections + QStringList{"-O", "ihex", "fw.elf", "ee.hex"}, dir.path()),
              "");
    const QString codeHex = Path("code.hex"), eeHex = Path("ee.hex");
    const QByteArray code = SrecBinary(srec, codeHex), ee = SrecBinary(srec, eeHex);
    ASSERT_GT(code.size(), 16);
    // The chip's code memory is counted in 16-bit words. The range of the read below is the size
    // divided by two, and an odd size would lose its last byte there.
    ASSERT_EQ(code.size() % 2, 0);
    ASSERT_GT(ee.size(), 2);

    TAT90S2313Sim sim;
    sim.Start();
    const QStringList chip{"--chip", "at90s2313", "--port", sim.SlavePath(), "--eeprom", eeHex};

    TResult r = RunCli(chip + QStringList{"program", codeHex});
    ASSERT_EQ(r.Code, 0) << r.Err.toStdString();
    const std::vector<uint8_t> chipCode = sim.CodeBytes(), chipEE = sim.EEPROM();
    // The model returns its whole memories, while the files cover only their beginning, so just
    // the file's length is compared for both.
    EXPECT_EQ(QByteArray(reinterpret_cast<const char*>(chipCode.data()), code.size()), code);
    EXPECT_EQ(QByteArray(reinterpret_cast<const char*>(chipEE.data()), ee.size()), ee);

    r = RunCli(chip + QStringList{"verify", codeHex});
    EXPECT_EQ(r.Code, 0) << r.Err.toStdString();

    // The two results are checked in different ways: back.bin must hold the raw bytes, eeback.hex
    // is Intel HEX and goes through srec_cat first. The arguments are built anew instead of
    // reusing chip, because --eeprom there names the input file and here it must name the file to
    // be written.
    const QString back = Path("back.bin"), eeBack = Path("eeback.hex");
    r = RunCli({"--chip", "at90s2313", "--port", sim.SlavePath(), "--eeprom", eeBack, "read", back,
                "--range", "0-" + Hex(int(code.size()) / 2 - 1, 3)});
    ASSERT_EQ(r.Code, 0) << r.Err.toStdString();
    EXPECT_EQ(ReadAll(back), code);
    EXPECT_EQ(SrecBinary(srec, eeBack).left(ee.size()), ee);

    // A word the file defines, changed on the chip; the box's question is
    // answered Abort, as no terminal can ask.
    const int word = 2;
    // Words are stored low byte first, so word 2 is made of bytes 4 (low) and 5 (high). With 0F
    // and C0 there, mine is C00F, and the chip gets C00F ^ 1234 = D23B.
    const int mine = uint8_t(code[2 * word + 1]) * 256 + uint8_t(code[2 * word]);
    sim.SetCodeWord(word, uint16_t(mine ^ 0x1234));
    r = RunCli(chip + QStringList{"verify", codeHex});
    EXPECT_EQ(r.Code, 1);
    // The address in this message counts words: it is 0002 although the changed bytes are at 4 and
    // 5 of the file.
    EXPECT_TRUE(r.Err.contains("Code memory verify failed\r\nAddres:" + Hex(word, 4) +
                               "\r\nChip:   " + Hex(mine ^ 0x1234, 4) +
                               "\r\nBuffer: " + Hex(mine, 4)))
        << r.Err.toStdString();

    sim.SetSilent(true);
    r = RunCli(chip + QStringList{"verify", codeHex});
    EXPECT_EQ(r.Code, 1);
    EXPECT_TRUE(r.Err.contains("No Answer!")) << r.Err.toStdString();
}

// ---------------------------------------------------------------------------
// info and the chip settings

TEST_F(Cli, InfoReportsWhatTheChipHolds) {
    {
        TPhilips89Sim sim("89C51RC+");
        sim.SetSecurityBits(0x06); // bits 1 and 2: level 3
        sim.SetStatusByte(0x00);
        sim.SetBootVector(0x1E);
        sim.Start();
        const TResult r = RunCli({"--chip", "philips", "--port", sim.SlavePath(), "info"});
        EXPECT_EQ(r.Code, 0) << r.Err.toStdString();
        // The whole output is compared, not parts of it, since scripts may read it: a line added,
        // renamed or moved fails the test. The same holds for the other two chips below.
        EXPECT_EQ(r.Out, "Manufacturer id: 15\nDevice id 1: C2\nDevice id 2: 89\nDevice: 89C51RC+\n"
                         "Security bits: Bit1 [x]  Bit2 [x]  Bit3 [ ]\nSecurity level: L3\n"
                         "Status Byte: 00\nBoot Vector: 1E\n");
    }
    {
        TDallasSim sim;
        // 8C is also the byte that "--mcon 4000h,7fffh,ce2" has to produce in
        // ProgramWritesTheChipSettings, so the two tests check the decoding and the encoding of
        // the same setting.
        sim.SetMcon(0x8C);
        sim.Start();
        const TResult r = RunCli({"--chip", "dallas", "--port", sim.SlavePath(), "info"});
        EXPECT_EQ(r.Code, 0) << r.Err.toStdString();
        EXPECT_EQ(r.Out,
                  "MCON: 8C\nMax usable address: 7FFFH\nStart. address of Data Memory: 4000H\n"
                  "Bank CE2: [x]\n");
    }
    {
        TAT90S2313Sim sim;
        // In both bytes a cleared bit means programmed. FE is 1111 1110, so only bit 0 is
        // programmed; FB is 1111 1011, so only bit 2 is. The output marks with [x] what is
        // programmed.
        sim.SetFuseByte(0xFE); // FSTRT programmed
        sim.SetLockByte(0xFB); // lock bit 2 programmed
        sim.Start();
        const TResult r = RunCli({"--chip", "at90s2313", "--port", sim.SlavePath(), "info"});
        EXPECT_EQ(r.Code, 0) << r.Err.toStdString();
        EXPECT_EQ(
            r.Out,
            "Manufacturer id: 1E\nDevice id 1: 91\nDevice id 2: 01\n"
            "Lock bits: Bit1 [ ]  Bit2 [x]\nFuse bits: SPI enabled [ ]  Short start-up [x]\n");
    }
}

TEST_F(Cli, ProgramWritesTheChipSettings) {
    {
        TPhilips89Sim sim("89C51RD+");
        sim.SetBootVector(0x33); // kept: the status record carries the chip's own
        sim.Start();
        // No file follows "program": settings alone are enough for it to run. With neither a file
        // nor a setting the same command is a usage error, "program needs a file", as the usage
        // table below expects.
        const TResult r =
            RunCli({"--chip", "philips", "--type", "89C51RD+", "--port", sim.SlavePath(),
                    "--status", "5A", "--security", "L3", "program"});
        EXPECT_EQ(r.Code, 0) << r.Err.toStdString();
        EXPECT_EQ(sim.StatusByte(), 0x5A);
        EXPECT_EQ(sim.BootVector(), 0x33);
        // 06 is the value from which InfoReportsWhatTheChipHolds reads level L3, bits 1 and 2
        // together.
        EXPECT_EQ(sim.SecurityBits(), 0x06);
    }
    {
        TDallasSim sim;
        sim.SetEraseMs(10);
        sim.Start();
        const TResult r = RunCli({"--chip", "dallas", "--port", sim.SlavePath(), "--mcon",
                                  "4000h,7fffh,ce2", "--lock", "program"});
        EXPECT_EQ(r.Code, 0) << r.Err.toStdString();
        EXPECT_EQ(sim.Mcon(), 0x8C);
        EXPECT_TRUE(sim.Locked());
    }
    {
        TAT90S2313Sim sim;
        sim.Start();
        const TResult r = RunCli({"--chip", "at90s2313", "--port", sim.SlavePath(), "--fuse",
                                  "spien", "--lock", "1,2", "program"});
        EXPECT_EQ(r.Code, 0) << r.Err.toStdString();
        // Named bits are cleared and the others stay set: spien alone gives DF (1101 1111), and
        // lock bits 1 and 2 give F9 (1111 1001).
        EXPECT_EQ(sim.FuseByte(), 0xDF);
        EXPECT_EQ(sim.LockByte(), 0xF9);
    }
}

// The refused boot-vector record: its question answered by the option.
TEST_F(Cli, RefusedSettingFollowsOnRefusal) {
    // The rows follow one refusal to its end. "repeat" with one refusal succeeds at the second try
    // and exits with 0. With -1 the loader keeps refusing, and the run has to give up with 1.
    // "cancel" stops there, so the status byte is not written. "ignore" goes on and writes it, yet
    // still exits with 1 because one record failed.
    const struct {
        const char* answer;
        int times; // the loader refuses this often
        int code;
        bool written;
    } cases[] = {
        {"repeat", 1, 0, true},
        {"repeat", -1, 1, false},
        {"cancel", 1, 1, false},
        {"ignore", 1, 1, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.answer) + " " + std::to_string(c.times));
        TPhilips89Sim sim("89C51RD+");
        // Starting from FF, the value 12 can only come from this run. The status byte goes out
        // after the boot vector, so it shows whether the run went on after the refusal.
        sim.SetStatusByte(0xFF);
        sim.RefuseRecords("0300000306", c.times); // the boot vector's program record
        sim.Start();
        const TResult r = RunCli({"--chip", "philips", "--type", "RD", "--port", sim.SlavePath(),
                                  "--status", "12", "--on-refusal", c.answer, "program"});
        EXPECT_EQ(r.Code, c.code) << r.Err.toStdString();
        EXPECT_TRUE(r.Err.contains("Boot vector not program. Repeat? ")) << r.Err.toStdString();
        EXPECT_EQ(sim.StatusByte() == 0x12, c.written);
    }
}

// "Com3" is the device path the program's port settings give it.
TEST_F(Cli, PortNamesResolveThroughTheProgramsSettings) {
    TDallasSim sim;
    sim.SetMcon(0x18);
    sim.Start();
    // No --settings option is given in this test, so the program has to find the file at its usual
    // place below the user's configuration folder. The lower-case "com3" on the command line must
    // match the key "Com3".
    const QString config =
        QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) + "/kelvora";
    ASSERT_TRUE(QDir().mkpath(config));
    const QString ini = config + "/kelvora.INI";
    WriteAll(ini, "[TfrmMain.CommPorts]\r\nCom1=/dev/ttyS0\r\nCom3=" +
                      sim.SlavePath().toLocal8Bit() + "\r\n");
    const TResult r = RunCli({"--chip", "dallas", "--port", "com3", "info"});
    // Removed right after the run and before the checks, so that no other test started without
    // --settings picks up this port list.
    QFile::remove(ini);
    EXPECT_EQ(r.Code, 0) << r.Err.toStdString();
    EXPECT_TRUE(r.Out.startsWith("MCON: 18\n")) << r.Out.toStdString();
}

// The erase waits long; --timeout ends it sooner, and the loader is left
// usable.
TEST_F(Cli, AnEraseThatNeverEndsIsStoppedByTheTimeout) {
    TPhilips89Sim sim("89C51RD+");
    sim.SetHoldErase(true);
    sim.Start();
    const QString file = Path("small.bin");
    WriteAll(file, Random(64, 9));
    const QStringList chip{"--chip", "philips", "--type", "RD", "--port", sim.SlavePath()};
    TResult r = RunCli(chip + QStringList{"--timeout", "1", "program", file}, 20000);
    EXPECT_EQ(r.Code, 1) << r.Err.toStdString();
    EXPECT_TRUE(r.Err.endsWith("Timed out\n")) << r.Err.toStdString();
    // Exactly one held erase shows that the run got as far as the erase and did not send the
    // command again while it waited.
    EXPECT_EQ(sim.ErasesHeld(), 1);
    // The loader is let go before the second run, whose info succeeds only if the stopped run left
    // the loader able to answer.
    sim.SetHoldErase(false);
    sim.ReleaseErase();
    r = RunCli(chip + QStringList{"info"});
    EXPECT_EQ(r.Code, 0) << r.Err.toStdString();
}

// ---------------------------------------------------------------------------
// The gap floor: from the settings file, or --gap-floor over it. A silent
// programmer makes it show: every read of the handshake waits at least the
// floor for its first byte, and with 100 ms the whole run takes well under
// a second.
struct GapFloorCase {
    const char* name;
    QStringList args;
    QByteArray stored; // the port section's GapFloorMs, if any
    bool slow;         // the floor of 3000 ms reached the port
};

void PrintTo(const GapFloorCase& c, std::ostream* os) {
    *os << c.name;
}

// Cli already derives from ::testing::Test, so the parameter comes in through WithParamInterface:
// TestWithParam would bring a second Test base. CliSignal and CliDone are built the same way.
class CliGapFloor : public Cli, public ::testing::WithParamInterface<GapFloorCase> {};

TEST_P(CliGapFloor, ReachesThePort) {
    const GapFloorCase& c = GetParam();
    const QString ini = Path("kelvora.INI");
    // A settings file is written even when the case stores no floor, and --settings points to it,
    // so a value in the developer's own settings cannot influence the time measured.
    WriteAll(ini, c.stored.isEmpty() ? QByteArray("[TfrmMain]\n")
                                     : "[TfrmMain.CommPorts]\nGapFloorMs=" + c.stored + "\n");
    TAT90S2313Sim sim;
    sim.SetSilent(true);
    sim.Start();
    const auto t0 = std::chrono::steady_clock::now();
    const TResult r =
        RunCli(QStringList{"--chip", "at90s2313", "--port", sim.SlavePath(), "--settings", ini} +
               c.args + QStringList{"info"});
    const double ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    std::printf("    [time] %-24s %8.0f ms\n", c.name, ms);
    EXPECT_EQ(r.Code, 1) << r.Err.toStdString();
    EXPECT_TRUE(r.Err.contains("No Answer!")) << r.Err.toStdString();
    // The first read alone has to wait out a floor of 3000 ms, so a slow case cannot finish
    // sooner. OptionOverStored has 3000 in the file and 0 on the command line: ending below 3000
    // ms proves that the option won.
    if (c.slow) {
        EXPECT_GE(ms, 3000);
    } else {
        EXPECT_LT(ms, 3000);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CliGapFloor,
    ::testing::Values(GapFloorCase{"Default", {}, {}, false},
                      GapFloorCase{"Option", {"--gap-floor", "3000"}, {}, true},
                      GapFloorCase{"Stored", {}, "3000", true},
                      GapFloorCase{"OptionOverStored", {"--gap-floor=0"}, "3000", false}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Signals: the port is left as a close leaves it. A pseudo-terminal keeps
// exclusive mode after the program's end, until its master closes, and
// another user could not open it again ("Error: 16").

// Whether the slave is exclusive; root may open it anyway and ask.
bool Exclusive(const QString& slave) {
    // O_NOCTTY keeps the terminal from becoming the test's controlling terminal, and O_NONBLOCK
    // keeps open from waiting for a carrier.
    const int fd = open(QFile::encodeName(slave).constData(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    // EBUSY is how the kernel refuses an exclusive terminal; an open that fails for another reason
    // counts as not exclusive. A process with root's rights is let in regardless, which is why the
    // flag is read with TIOCGEXCL once the open has succeeded.
    if (fd < 0) return errno == EBUSY;
    int excl = 0;
    EXPECT_EQ(ioctl(fd, TIOCGEXCL, &excl), 0);
    close(fd);
    return excl != 0;
}

// Polls about every 10 ms: 20000 ms are 2000 rounds, plus the time that done itself takes. The
// last call after the loop catches a condition that came true during the final sleep, and makes
// sure done is asked at least once when ms is below 10.
template <class F> bool WaitFor(F done, int ms) {
    for (int i = 0; i < ms / 10; ++i) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return done();
}

struct SignalCase {
    const char* name;
    int sig;
    bool twice; // the second one ends the program at once
    // A second signal gives the shell's usual status of 128 plus the signal number: SIGHUP (1)
    // 129, SIGINT (2) 130, SIGTERM (15) 143. A single one of these stops the operation in order
    // and ends with the plain failure status 1.
    int code;   // the exit status; -1: ended by the signal itself
};

void PrintTo(const SignalCase& c, std::ostream* os) {
    *os << c.name;
}

class CliSignal : public Cli, public ::testing::WithParamInterface<SignalCase> {};

// Starts the real program, waits until it is in the middle of a device operation, checks that it
// holds the port exclusively, sends the signal or signals and checks that the port is free again.
// The simulator keeps the master side open throughout, so the exclusive mode does not vanish by
// itself and has to be taken back by the program.
TEST_P(CliSignal, LeavesThePortNotExclusive) {
    const SignalCase& c = GetParam();
    TPhilips89Sim sim("89C51RD+");
    QStringList args{"--chip", "philips",       "--type",     "RD",
                     "--port", sim.SlavePath(), "--settings", Path("none.INI")};
    if (c.twice) {
        // A stop waits for the read under way, and a read waits at least
        // the floor: the second signal comes first.
        sim.SetSilent(true);
        args << "--gap-floor"
             << "10000"
             << "info";
    } else {
        // The erase waits until it is stopped.
        sim.SetHoldErase(true);
        const QString file = Path("small.bin");
        WriteAll(file, Random(64, 5));
        args << "program" << file;
    }
    sim.Start();
    QProcess p;
    p.start(QStringLiteral(KV_CLI_PROGRAM), args);
    ASSERT_TRUE(p.waitForStarted(10000));
    // Closing the child's standard input gives it an end of file, so it cannot sit waiting for an
    // answer typed by a user.
    p.closeWriteChannel();
    // Each kind of case has its own sign of being in the middle. With a silent chip, the first
    // received byte means that the program now waits for an answer; otherwise a held erase means
    // that it waits for the chip to finish. A signal sent earlier could arrive before the port is
    // open.
    const bool busy =
        WaitFor([&] { return c.twice ? !sim.Received().isEmpty() : sim.ErasesHeld() > 0; }, 20000);
    // EXPECT and not ASSERT, because leaving the test here would skip the signal and the orderly
    // end of the child below.
    EXPECT_TRUE(busy) << sim.TranscriptText().toStdString();
    EXPECT_TRUE(Exclusive(sim.SlavePath()));
    ::kill(pid_t(p.processId()), c.sig);
    if (c.twice) {
        // The pause lets the first signal be delivered before the second is sent. Signals of the
        // same number do not queue: two sent back to back could merge into one.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        ::kill(pid_t(p.processId()), c.sig);
    }
    // For the double signal the limit of 5 s lies below the read's floor of 10 s, so a program
    // that only stopped after its read would miss it. The single signals get 20 s, as they end
    // through the normal stop of the operation.
    const bool ended = p.waitForFinished(c.twice ? 5000 : 20000);
    // A child that did not end is killed, and the held erase is released, before
    // ASSERT_TRUE(ended) can leave the test. Neither a process nor a held model is left behind.
    if (!ended) {
        p.kill();
        p.waitForFinished();
    }
    sim.SetHoldErase(false);
    sim.ReleaseErase();
    ASSERT_TRUE(ended);
    const std::string err = QString::fromLocal8Bit(p.readAllStandardError()).toStdString();
    // QProcess reports an end by signal as CrashExit, and the exit code has no meaning then, so it
    // is compared only after a normal exit.
    if (c.code < 0) {
        EXPECT_EQ(p.exitStatus(), QProcess::CrashExit) << err;
    } else {
        EXPECT_EQ(p.exitStatus(), QProcess::NormalExit) << err;
        EXPECT_EQ(p.exitCode(), c.code) << err;
    }
    EXPECT_FALSE(Exclusive(sim.SlavePath()));
    // Beyond the flag itself, the program's own port class has to be able to open the device
    // again, as the next user's run would.
    TComm next;
    next.SetDeviceName(sim.SlavePath());
    EXPECT_NO_THROW(next.Open());
    EXPECT_TRUE(next.Enabled());
}

INSTANTIATE_TEST_SUITE_P(Cases, CliSignal,
                         ::testing::Values(SignalCase{"SIGINT", SIGINT, false, 1},
                                           SignalCase{"SIGTERM", SIGTERM, false, 1},
                                           SignalCase{"SIGHUP", SIGHUP, false, 1},
                                           SignalCase{"SIGINT_twice", SIGINT, true, 130},
                                           SignalCase{"SIGTERM_twice", SIGTERM, true, 143},
                                           SignalCase{"SIGHUP_twice", SIGHUP, true, 129},
                                           // a reader of stderr gone
                                           SignalCase{"SIGPIPE", SIGPIPE, false, -1}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Usage

TEST_F(Cli, UsageErrorsExitWithTwoAndTouchNothing) {
    // The one output name that the cases use. It must not exist after any of them, which shows
    // that a refused command creates nothing.
    const QString file = Path("never.bin");
    // Port "x" is no device, yet these cases expect 2 and not 1: the arguments have to be checked
    // before the port is opened. Several values sit right at a limit. Type RA ends at 1FFF, so
    // 2000 is the first address refused. A gap floor of 10001 is refused, while 0 and 10000 are
    // accepted and fail with 1 only at the port that is not there.
    const struct {
        QStringList args;
        const char* says; // part of the message; empty: any
        int code;
    } cases[] = {
        {{}, "no command", 2},
        {{"frobnicate"}, "unknown command", 2},
        {{"--frob", "info"}, "unknown option --frob", 2},
        {{"--chip", "philips", "--port", "/dev/null", "read"}, "read needs a file", 2},
        {{"--chip", "intel", "--port", "/dev/null", "info"}, "--chip", 2},
        {{"--chip", "philips", "--type", "RD", "--port", "x", "read", file, "--range", "0-1G"},
         "not a hexadecimal number",
         2},
        {{"--chip", "dallas", "--port", "x", "read", file, "--range", "0-8000"},
         "highest address 7FFF",
         2},
        {{"--chip", "philips", "--type", "RA", "--port", "x", "read", file, "--range", "0-2000"},
         "highest address 1FFF",
         2},
        {{"--chip", "philips", "--type", "RD", "--port", "x", "read", file, "--range", "10-5"},
         "Lower Addr > Higher Addr",
         2},
        {{"--chip", "philips", "--port", "x", "read", file}, "Device not selected!", 2},
        {{"--chip", "philips", "--type", "RD", "--port", "x", "--osc", "1G", "read", file},
         "Failure oscillator frequency setting!",
         2},
        {{"--chip", "philips", "--port", "x", "--lock", "program", file},
         "--lock is an option of --chip dallas",
         2},
        {{"--chip", "at90s2313", "--port", "x", "--fuse", "spien,bogus", "program"}, "--fuse", 2},
        {{"--chip", "dallas", "--port", "x", "blank"}, "blank", 2},
        {{"--chip", "dallas", "--port", "x", "--baud", "12345", "info"}, "--baud", 2},
        {{"--chip", "dallas", "--port", "x", "--mcon", "4000H", "program"}, "", 2},
        {{"--chip", "dallas", "--port", "x", "--mcon", "4000H,", "program"},
         "No defined maximum usable address!",
         2},
        {{"--chip", "dallas", "--port", "x", "program"}, "program needs a file", 2},
        {{"--chip", "dallas", "--port", "x", "info", QString(5000, 'a')}, "too long", 2},
        {{"--chip", "dallas", "--port", "x", "info", "extra"}, "unexpected argument", 2},
        {{"--chip", "dallas", "--port", "x", "--timeout", "0", "info"}, "--timeout", 2},
        {{"--chip", "dallas", "--port", "x", "--gap-floor", "fast", "info"},
         "--gap-floor: 'fast' is not a number of milliseconds from 0 to 10000",
         2},
        {{"--chip", "dallas", "--port", "x", "--gap-floor=-1", "info"},
         "is not a number of milliseconds",
         2},
        {{"--chip", "dallas", "--port", "x", "--gap-floor", "10001", "info"},
         "is not a number of milliseconds",
         2},
        {{"--chip", "dallas", "--port", "x", "--gap-floor", "", "info"},
         "is not a number of milliseconds",
         2},
        {{"--chip", "dallas", "--port", "x", "info", "--gap-floor"},
         "--gap-floor needs a value",
         2},
        {{"crc", file}, "--model", 2},
        {{"crc", "--model", "CRC-64", file}, "--model", 2},
        {{"convert", file}, "output file", 2},
        // Not usage: the port or the file is missing.
        {{"--chip", "dallas", "--port", "/nonexistent/tty", "info"}, "", 1},
        {{"--chip", "dallas", "--port", "/nonexistent/tty", "--gap-floor", "0", "info"}, "", 1},
        {{"--chip", "dallas", "--port", "/nonexistent/tty", "--gap-floor=10000", "info"}, "", 1},
        {{"convert", Path("missing.hex"), file}, "Cannot open file", 1},
    };
    for (const auto& c : cases) {
        // Cut to 200 characters because one case passes an argument of 5000, which would flood the
        // message of a failure.
        SCOPED_TRACE(c.args.join(' ').left(200).toStdString());
        const TResult r = CallCli(c.args);
        EXPECT_EQ(r.Code, c.code) << r.Err.toStdString();
        EXPECT_TRUE(r.Err.contains(QString::fromLatin1(c.says))) << r.Err.toStdString();
        // Messages about errors belong on stderr alone, so a script that captures the output gets
        // nothing it could take for a result.
        EXPECT_TRUE(r.Out.isEmpty());
        EXPECT_FALSE(QFile::exists(file));
    }
}

TEST_F(Cli, HelpDocumentsTheCommandsAndExitStatus) {
    const TResult r = RunCli({"--help"});
    EXPECT_EQ(r.Code, 0);
    for (const char* part :
         {"read FILE", "program [FILE]", "verify FILE", "blank", "erase", "info", "convert IN OUT",
          "crc --model", "--on-difference", "--on-refusal", "Exit status: 0 success, 1"})
        EXPECT_TRUE(r.Out.contains(QString::fromLatin1(part))) << part;
    // Help that was asked for is a result: it goes to stdout with status 0, unlike the usage
    // errors above.
    EXPECT_TRUE(r.Err.isEmpty());
}

// ---------------------------------------------------------------------------
// convert and crc

TEST_F(Cli, ConvertRoundTripsAgreeWithSrecCat) {
    REQUIRE_TOOL(srec, "srec_cat");
    // The bases reach the parts of Intel HEX that a small file at 0 does not need. 300 bytes from
    // FFF0 cross the 64 KiB border after 16 bytes, so the other 284 need an extended address, and
    // the single byte at 12345 lies wholly above that border.
    const struct {
        int size;
        uint32_t base;
    } cases[] = {{1000, 0}, {300, 0xFFF0}, {1, 0x12345}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.base);
        const QByteArray data = Random(c.size, c.base + 1);
        const QString bin = Path("in.bin"), hex = Path("out.hex"), back = Path("back.bin"),
                      ref = Path("ref.bin");
        WriteAll(bin, data);
        // The name is used again for each case; without the removal, a convert that wrote nothing
        // would leave the file of the case before to be compared.
        QFile::remove(hex);
        // --base takes hex and srec_cat's -offset below takes decimal. For FFF0 the records are
        // moved back by 65520, so that the reference starts at address 0 like the input did.
        TResult r = CallCli({"convert", bin, hex, "--base", Hex(int(c.base), 1)});
        ASSERT_EQ(r.Code, 0) << r.Err.toStdString();
        // srec_cat reads the records at their addresses.
        ASSERT_EQ(
            Tool(srec,
                 {hex, "-intel", "-offset", "-" + QString::number(c.base), "-o", ref, "-binary"},
                 dir.path()),
            "");
        EXPECT_EQ(ReadAll(ref), data);
        // The way back needs no --base: the image starts at the lowest address in the file, so the
        // base drops out and the original bytes remain.
        r = CallCli({"convert", hex, back});
        ASSERT_EQ(r.Code, 0) << r.Err.toStdString();
        EXPECT_EQ(ReadAll(back), data);
    }

    // A file of srec_cat's with a hole: the image runs from its lowest
    // address, the hole blank; --base starts it lower.
    WriteAll(Path("a.bin"), Random(40, 1));
    WriteAll(Path("b.bin"), Random(70, 2));
    const QString holes = Path("holes.hex");
    ASSERT_EQ(Tool(srec,
                   {"a.bin", "-binary", "-offset", "0x100", "b.bin", "-binary", "-offset", "0x400",
                    "-o", holes, "-intel"},
                   dir.path()),
              "");
    TResult r = CallCli({"convert", holes, Path("h.bin")});
    ASSERT_EQ(r.Code, 0) << r.Err.toStdString();
    // The file covers 100h-127h and 400h-445h. srec_cat's reference counts from address 0 and the
    // converted image from 100h, so the first 100h bytes of the reference are dropped and 346h
    // bytes are compared.
    EXPECT_EQ(ReadAll(Path("h.bin")), SrecBinary(srec, holes).mid(0x100));
    // With base 0 the image runs from 0 to 445h, and the space below 100h is filled with FF as
    // well. The 0x446 given to srec_cat below is its end address, which is not included.
    r = CallCli({"convert", holes, Path("h0.bin"), "--base", "0"});
    ASSERT_EQ(r.Code, 0) << r.Err.toStdString();
    ASSERT_EQ(
        Tool(srec,
             {holes, "-intel", "-fill", "0xFF", "0", "0x446", "-o", Path("ref0.bin"), "-binary"},
             dir.path()),
        "");
    EXPECT_EQ(ReadAll(Path("h0.bin")), ReadAll(Path("ref0.bin")));
}

TEST_F(Cli, CrcGivesTheCheckValuesOfTheSevenModels) {
    const QString file = Path("check.bin");
    // The digits 1 to 9 are the customary input for the published check value of a CRC, so the
    // expected values do not depend on this program's own code.
    WriteAll(file, "123456789");
    const struct {
        const char* model;
        const char* value;
    } cases[] = {
        {"CRC-16 standart", "FEE8"},
        {"lha", "C7ED"},
        {"CRC-16/CITT", "29B1"},
        {"XMODEM", "0C73"},
        {"ARC", "BB3D"},
        {"CRC-32", "CBF43926"},
        {"crc-32-reverse", "E07E661E"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.model);
        const TResult r = CallCli({"crc", "--model", c.model, file});
        EXPECT_EQ(r.Code, 0) << r.Err.toStdString();
        EXPECT_EQ(r.Out, QString::fromLatin1(c.value) + "\n");
    }

    // A range past the file feeds FF, in bytes or in words.
    TCRC crc;
    for (const TCRCModel& m : CRCModels())
        if (m.Name == QLatin1String("CRC-32")) crc.SetCRC(m);
    // The file has nine bytes and the range 0-9 asks for ten, so the tenth is FF. The reference is
    // therefore computed over the nine digits and one FF. With --word the range counts words: 0-4
    // is five words and so the same ten bytes.
    crc.Start();
    crc.AddBlock(reinterpret_cast<const uint8_t*>("123456789\xFF"), 10);
    // Printed in two halves of four digits, because Hex takes an int and a CRC above 7FFFFFFF
    // would not fit: CBF43926 is put together from CBF4 and 3926.
    const QString padded =
        Hex(int(crc.Finish() >> 16), 4) + Hex(int(crc.Finish() & 0xFFFF), 4) + "\n";
    EXPECT_EQ(CallCli({"crc", "--model", "CRC-32", file, "--range", "0-9"}).Out, padded);
    EXPECT_EQ(CallCli({"crc", "--model", "CRC-32", file, "--range", "0-4", "--word"}).Out, padded);
}

// ---------------------------------------------------------------------------
// What the file holds between the passes, and what is around its records.

TEST_F(Cli, AFileThatChangesBetweenThePassesIsRefused) {
    const QString hex = Path("changing.hex"), out = Path("never.bin");
    for (const QStringList& command :
         {QStringList{"convert", hex, out}, QStringList{"crc", "--model", "CRC-32", hex}}) {
        SCOPED_TRACE(command[0].toStdString());
        WriteAll(hex, ":0100000011EE\r\n:0100010022DC\r\n:0100020033CA\r\n:00000001FF");
        int calls = 0;
        // The hook runs between the first pass over the file and the second, the only moment at
        // which a change can be placed for certain. The lambda refers to calls, a variable of this
        // round.
        TReadFile::BetweenPasses = [&](const QString& name) {
            ++calls;
            // 15 bytes are exactly the first record with its line end (13 characters, CR and LF).
            // The shortened file is still well formed, so only a comparison with the first pass
            // can notice the change.
            ASSERT_EQ(::truncate(QFile::encodeName(name).constData(), 15), 0);
        };
        const TResult r = CallCli(command);
        // Taken out at once: the hook is static, so it would outlive the calls variable it refers
        // to and would also act on files read by later tests.
        TReadFile::BetweenPasses = nullptr;
        EXPECT_EQ(calls, 1);
        EXPECT_EQ(r.Code, 1);
        EXPECT_EQ(r.Err, "File " + hex + " changed while it was read.\n");
        EXPECT_EQ(r.Out, "");
        EXPECT_FALSE(QFile::exists(out));
    }
}

TEST_F(Cli, LinesThatAreNoRecordAreToldOnStderr) {
    // In the first case a byte order mark, blanks around the records, lower-case digits and the
    // absence of an end record all pass without a word. In the second, "junk", "; note" and "more"
    // are the three lines counted: empty lines are not, and the record behind the end record is
    // still read, which brings the byte 22.
    const struct {
        const char* name;
        QByteArray text;
        QString err;
    } cases[] = {
        {"MarkBlanksAndLowerCase", "\xEF\xBB\xBF :0100000011ee \r\n\t:0100010022DC\r\n", ""},
        {"NoRecords", "junk\n:0100000011EE\n\n; note\n:00000001FF\n:0100010022DC\nmore",
         "3 lines were not records and were skipped\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const QString hex = Path("lines.hex"), out = Path("lines.bin");
        WriteAll(hex, c.text);
        const TResult r = CallCli({"convert", hex, out});
        // Skipped lines are only reported; the conversion still counts as a success, and the
        // records around them give the same two bytes in both cases.
        EXPECT_EQ(r.Code, 0);
        EXPECT_EQ(r.Err, c.err);
        EXPECT_EQ(ReadAll(out), "\x11\x22");
    }
}

// ---------------------------------------------------------------------------
// File names are bytes: the real program, given its arguments as bytes, with
// and without a UTF-8 locale.

namespace {

struct RawResult {
    // Stays -1 when the program could not be started or was ended by a signal, so it cannot be
    // mistaken for an exit status.
    int Code = -1;
    QByteArray Out, Err;
};

// Uses posix_spawn because QProcess takes its arguments as QString and encodes them itself, which
// would change names that are not valid text in the current encoding. Here the bytes of args reach
// the program as they are.
RawResult RunRaw(const std::vector<QByteArray>& args, const QByteArray& lang,
                 const QByteArray& scratch) {
    std::vector<QByteArray> env;
    // The inherited language settings are left out, LC_ALL among them, since it would override the
    // LANG set below. With an empty lang the program sees no language setting at all.
    for (char** e = environ; *e; ++e) {
        const QByteArray v(*e);
        if (!v.startsWith("LANG=") && !v.startsWith("LC_")) env.push_back(v);
    }
    if (!lang.isEmpty()) env.push_back("LANG=" + lang);
    // Both lists hold bare pointers into args and env, which have to live until the spawn, and
    // both must end with a null pointer. The const_casts only satisfy the signature: posix_spawn
    // does not write to the strings.
    std::vector<char*> argv{const_cast<char*>(KV_CLI_PROGRAM)}, envp;
    for (const QByteArray& a : args)
        argv.push_back(const_cast<char*>(a.constData()));
    argv.push_back(nullptr);
    for (const QByteArray& e : env)
        envp.push_back(const_cast<char*>(e.constData()));
    envp.push_back(nullptr);
    // Output goes to files and not through pipes, so the child can never block on a full pipe
    // while this function just waits for its end.
    const QByteArray outFile = scratch + "/stdout", errFile = scratch + "/stderr";
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, outFile.constData(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    posix_spawn_file_actions_addopen(&fa, 2, errFile.constData(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    pid_t pid = -1;
    RawResult r;
    const int spawned = posix_spawn(&pid, KV_CLI_PROGRAM, &fa, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    if (spawned != 0) return r;
    int status = 0;
    if (waitpid(pid, &status, 0) == pid && WIFEXITED(status)) r.Code = WEXITSTATUS(status);
    r.Out = ReadAll(QFile::decodeName(outFile));
    r.Err = ReadAll(QFile::decodeName(errFile));
    return r;
}

struct RawNameCase {
    const char* name;
    QByteArray in, out; // inside the temporary folder
    QByteArray err;     // empty: success, and out holds the bytes
};

// The parameter pairs a case with a value for LANG: six cases and three languages make 18 tests,
// as names must come through unchanged whatever the locale.
class RawNames : public ::testing::TestWithParam<std::tuple<RawNameCase, const char*>> {
protected:
    QTemporaryDir dir;
};

} // namespace

TEST_P(RawNames, ConvertOpensAndWritesTheExactNames) {
    const auto& [c, lang] = GetParam();
    // The byte E9 alone is a letter in Latin-1 but not valid UTF-8. Decoding it to a QString gives
    // the replacement character U+FFFD, written back as EF BF BD. A program that passed the name
    // through a QString would end up in the second folder, so that folder has to exist and stay
    // empty.
    const QByteArray folder = QFile::encodeName(dir.path());
    // Folders whose names are the bytes and what Qt would make of them.
    for (const QByteArray& d : {QByteArray("dir\xe9"), QByteArray("dir\xef\xbf\xbd")})
        ASSERT_EQ(::mkdir(folder + '/' + d, 0755), 0);
    // The two inputs hold different data, 11 22 here and 33 in in.hex, so the output also tells
    // which of them was opened.
    WriteRawFile(folder + "/lat\xe9.hex", ":0100000011EE\r\n:0100010022DC\r\n:00000001FF");
    WriteRawFile(folder + "/in.hex", ":0100000033CC\r\n:00000001FF");
    const QByteArray in = folder + '/' + c.in, out = folder + '/' + c.out;
    const RawResult r = RunRaw({"convert", in, out}, lang, folder);
    if (!c.err.isEmpty()) {
        EXPECT_EQ(r.Code, 1);
        // The folder is only known at run time, so the cases write %DIR% for it. In the message
        // the odd byte has to appear as the readable text \xE9 and not raw.
        EXPECT_EQ(r.Err, QByteArray(c.err).replace("%DIR%", folder));
        EXPECT_EQ(ReadRawFile(out), "<missing>");
        return;
    }
    EXPECT_EQ(r.Code, 0) << r.Err.toStdString();
    EXPECT_EQ(r.Err, "");
    EXPECT_EQ(ReadRawFile(out), c.in == "in.hex" ? QByteArray("\x33") : QByteArray("\x11\x22"));
    // nothing went to the names Qt would have made of them
    const QByteArray lookalike = QString::fromUtf8(out).toUtf8();
    // Only names with an odd byte have a lookalike: x.bin survives the way through QString
    // unchanged, and checking it here would find the proper output.
    if (lookalike != out) {
        EXPECT_EQ(ReadRawFile(lookalike), "<missing>");
    }
    EXPECT_EQ(QDir(dir.filePath(QString::fromUtf8("dir\xef\xbf\xbd")))
                  .entryList(QDir::NoDotAndDotDot | QDir::AllEntries),
              QStringList());
}

INSTANTIATE_TEST_SUITE_P(
    Cli, RawNames,
    ::testing::Combine(
        ::testing::Values(RawNameCase{"OpenLatin1", "lat\xe9.hex", "x.bin", {}},
                          RawNameCase{"SaveLatin1", "in.hex", "out\xe9.bin", {}},
                          RawNameCase{"SaveIntoLatin1Folder", "in.hex", "dir\xe9/x.bin", {}},
                          RawNameCase{"BothLatin1", "lat\xe9.hex", "dir\xe9/lat\xe9.bin", {}},
                          RawNameCase{"MissingNamedReadably", "missing\xe9.hex", "x.bin",
                                      "Cannot open file %DIR%/missing\\xE9.hex.\n"},
                          RawNameCase{"UnwritableNamedReadably", "in.hex", "none\xe9/x.bin",
                                      "Cannot create file %DIR%/none\\xE9/x.bin.\n"}),
        ::testing::Values("", "C", "C.UTF-8")),
    [](const auto& info) {
        // Test names may hold only letters, digits and underscores, so the empty string and
        // "C.UTF-8" need words of their own.
        const std::string lang = std::get<1>(info.param);
        return std::string(std::get<0>(info.param).name) + "_" +
               (lang.empty()  ? std::string("NoLang")
                : lang == "C" ? "C"
                              : "CUtf8");
    });

// ---------------------------------------------------------------------------
// What ended well is said on stderr as the window's status line says it;
// a failure says none of it.

struct TCliDoneCase {
    const char* name;
    const char* chip;
    QStringList words; // "FF" stands for a file of 256 bytes FFh
    bool dirty;        // a chip byte at 10h that is neither blank nor the file's
    int code;
    // The text is a regular expression that has to match the whole last line of stderr. In the
    // cases that fail, it is empty and no line at all may begin like a message of success.
    const char* said; // a pattern of the last line; "" = no text of success
};

void PrintTo(const TCliDoneCase& c, std::ostream* os) {
    *os << c.name;
}

class CliDone : public Cli, public ::testing::WithParamInterface<TCliDoneCase> {};

TEST_P(CliDone, SaysWhatEndedWell) {
    const TCliDoneCase& c = GetParam();
    std::unique_ptr<TSimulator> sim;
    // The chip is a plain C string, so it is wrapped before the comparison: == on two such
    // pointers would compare addresses.
    if (QByteArray(c.chip) == "dallas") {
        auto d = std::make_unique<TDallasSim>();
        d->SetRecordBusyUs(0);
        if (c.dirty) d->SetMemory(0x10, QByteArray(2, 0x12));
        sim = std::move(d);
    } else if (QByteArray(c.chip) == "philips") {
        auto ph = std::make_unique<TPhilips89Sim>("89C51RD+");
        if (c.dirty) ph->SetFlash(0x10, QByteArray(2, 0x12));
        sim = std::move(ph);
    } else {
        auto a = std::make_unique<TAT90S2313Sim>();
        // This model is addressed in words, so 10h here means bytes 20h and 21h. That still lies
        // within the 0-7F of the blank check, which counts words too.
        if (c.dirty) a->SetCodeWord(0x10, 0x1212);
        sim = std::move(a);
    }
    sim->Start();
    const QString ff = Path("ff.bin");
    {
        // The inner block destroys the QFile, which flushes and closes it, before the program
        // started below opens the same file.
        QFile f(ff);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(QByteArray(256, char(0xFF)));
    }
    QStringList args{"--chip", c.chip, "--port", sim->SlavePath()};
    if (QByteArray(c.chip) == "philips") args << "--type" << "89C51RD+";
    for (const QString& word : c.words)
        args << (word == QLatin1String("FF") ? ff : word == QLatin1String("OUT") ? Path("out.bin")
                                                                                 : word);
    const TResult r = RunCli(args);
    EXPECT_EQ(r.Code, c.code) << r.Err.toStdString();
    const QStringList lines = r.Err.trimmed().split(QLatin1Char('\n'));
    // The beginnings of the status texts for a good end. Being static, the expression is compiled
    // once for all the cases.
    static const QRegularExpression success(
        QStringLiteral("^(Read|Programmed|Verified|Blank check:|Chip erased)"));
    if (*c.said == 0) {
        for (const QString& l : lines)
            EXPECT_FALSE(success.match(l).hasMatch()) << l.toStdString();
        return;
    }
    // fromUtf8 is needed because the address ranges in the patterns are written with an en dash,
    // which is not ASCII.
    const QRegularExpression want(QStringLiteral("^") + QString::fromUtf8(c.said) +
                                  QStringLiteral("$"));
    EXPECT_TRUE(want.match(lines.last()).hasMatch()) << r.Err.toStdString();
}

#define T " in \\d+\\.\\d s"
// A model left as it starts counts as blank, so the file of FF matches it and DallasVerify finds
// no difference. The AT90S2313 range counts words: 0-7F is 128 words, reported as 256 bytes, where
// the Philips chip needs 0-FF for the same amount.
const TCliDoneCase kCliDone[] = {
    {"PhilipsRead", "philips", {"read", "OUT", "--range", "0-FF"}, false, 0,
     "Read 256 bytes 0000–00FF" T},
    {"PhilipsBlank", "philips", {"blank", "--range", "0-FF"}, false, 0,
     "Blank check: 256 bytes blank"},
    {"PhilipsBlankNotBlank", "philips", {"blank", "--range", "0-FF"}, true, 1, ""},
    {"DallasProgram", "dallas", {"program", "FF"}, false, 0, "Programmed 256 bytes 0000–00FF" T},
    {"DallasVerify", "dallas", {"verify", "FF"}, false, 0, "Verified 256 bytes: no difference"},
    {"DallasVerifyDiffers", "dallas", {"verify", "FF"}, true, 1, ""},
    {"AT90S2313Read", "at90s2313", {"read", "OUT", "--range", "0-7F"}, false, 0,
     "Read 256 bytes 0000–007F" T},
    {"AT90S2313Erase", "at90s2313", {"erase"}, false, 0, "Chip erased"},
    {"AT90S2313BlankNotBlank", "at90s2313", {"blank", "--range", "0-7F"}, true, 1, ""},
};
#undef T

INSTANTIATE_TEST_SUITE_P(Table, CliDone, ::testing::ValuesIn(kCliDone),
                         [](const ::testing::TestParamInfo<TCliDoneCase>& i) {
                             return std::string(i.param.name);
                         });

// An adapter pulled out: exit 1 with the one line that says so.
TEST_F(Cli, ADisconnectedDeviceIsSaidOnce) {
    const struct {
        const char* chip;
        int afterReceived;
    } cases[] = {{"dallas", 1}, {"at90s2313", 8}, {"philips", 2}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.chip);
        std::unique_ptr<TSimulator> sim;
        if (QByteArray(c.chip) == "dallas")
            sim = std::make_unique<TDallasSim>();
        else if (QByteArray(c.chip) == "philips")
            sim = std::make_unique<TPhilips89Sim>("89C51RD+");
        else
            sim = std::make_unique<TAT90S2313Sim>();
        sim->Start();
        // Set before the program runs: the line is cut after a number of received bytes and not
        // after a time, so the cut falls at the same point of the dialogue on a slow machine too.
        sim->HangUpAfterReceived(c.afterReceived);
        QStringList args{"--chip", c.chip, "--port", sim->SlavePath()};
        if (QByteArray(c.chip) == "philips") args << "--type" << "89C51RD+";
        const TResult r = RunCli(args + QStringList{"read", Path("out.bin"), "--range", "0-7F"});
        EXPECT_EQ(r.Code, 1) << r.Err.toStdString();
        const QString said = "kelvora-cli: The serial device was disconnected: " + sim->SlavePath();
        // Once the device is gone, later steps fail as well. Only the first cause may be reported,
        // and without the numbered "Error code" text.
        EXPECT_EQ(r.Err.count(QStringLiteral("disconnected")), 1) << r.Err.toStdString();
        EXPECT_TRUE(r.Err.contains(said)) << r.Err.toStdString();
        EXPECT_FALSE(r.Err.contains(QStringLiteral("Error code"))) << r.Err.toStdString();
    }
}

} // namespace

// ---------------------------------------------------------------------------
// The port as users meet it: the devices there are, the failures to open it
// with their reasons, and the trace of the line.

TEST_F(Cli, ListPortsPrintsOneDeviceALine) {
    TFakeSerialTree tree;
    // Finding no device is not an error: the status is 0 and stdout stays empty, so a script reads
    // an empty list, while the hint for a person goes to stderr.
    TResult r = CallCli({"--list-ports"});
    EXPECT_EQ(r.Code, 0);
    EXPECT_EQ(r.Out, "");
    EXPECT_EQ(r.Err, "kelvora-cli: No serial device was found; is the adapter plugged in?\n");

    tree.AddUsb("ttyUSB0", "1-2", "FTDI", "FT232R USB UART", "usb-FTDI_FT232R_A1-if00-port0");
    tree.AddUsb("ttyACM0", "1-3", "Arduino (www.arduino.cc)", "Arduino Uno");
    tree.AddBuiltIn("ttyS0", 4, "serial8250");
    tree.AddBuiltIn("ttyS1", 0, "serial8250");
    r = CallCli({"--list-ports"});
    EXPECT_EQ(r.Code, 0);
    // Three columns separated by tabs: the device, its stable by-id link or "-" where there is
    // none, and a description. ttyS1, added with 0 where ttyS0 has 4, must not be listed.
    EXPECT_EQ(r.Out.toStdString(), "/dev/ttyUSB0\t/dev/serial/by-id/usb-FTDI_FT232R_A1-if00-port0\tFTDI FT232R "
                     "USB UART\n"
                     "/dev/ttyACM0\t-\tArduino (www.arduino.cc) Arduino Uno\n"
                     "/dev/ttyS0\t-\tserial8250\n");
    EXPECT_EQ(r.Err, "");
}

struct CliPortCase {
    const char* name;
    int arrange; // 0 missing, 1 a folder, 2 held by another open
    const char* text; // %1: the path
};

class CliPortError : public ::testing::TestWithParam<CliPortCase> {};

TEST_P(CliPortError, SaysWhatAndWhyAsTheWindowDoes) {
    const CliPortCase& c = GetParam();
    QTemporaryDir dir;
    TFakeSerialTree tree;
    tree.AddUsb("ttyUSB0", "1-2", "FTDI", "FT232R USB UART");
    TPtyPair pty;
    TComm holder;
    QString path = dir.filePath("ttyUSB7");
    if (c.arrange == 1) path = dir.path();
    // For the busy case a second port object opens the terminal exclusively. holder and pty are
    // declared at the level of the test so that the device stays held until the program has run.
    if (c.arrange == 2) {
        path = pty.SlavePath();
        holder.SetDeviceName(path);
        holder.Open();
    }
    const TResult r = CallCli({"--chip", "dallas", "--port", path, "--settings",
                               dir.filePath("none.INI"), "info"});
    EXPECT_EQ(r.Code, 1);
    // The full text is compared, hint included: a missing device or a folder brings the list of
    // the devices found, while a busy port brings the advice to close the other program instead.
    EXPECT_EQ(r.Err.toStdString(), QString::fromUtf8(c.text).arg(path).toStdString());
    EXPECT_EQ(r.Out, "");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CliPortError,
    ::testing::Values(
        CliPortCase{"Missing", 0,
                    "kelvora-cli: Error accessing specified device %1: No such file or directory "
                    "(Error: 2) \nSerial devices found: /dev/ttyUSB0 (FTDI FT232R USB UART).\n"},
        CliPortCase{"Folder", 1,
                    "kelvora-cli: Invalid device handle, access denied %1: a folder, not a serial "
                    "device (Error: -1) \nSerial devices found: /dev/ttyUSB0 (FTDI FT232R USB "
                    "UART).\n"},
        CliPortCase{"Busy", 2,
                    "kelvora-cli: Error accessing specified device %1: Device or resource busy "
                    "(Error: 16) \nAnother program holds the port: close it, then try again.\n"}),
    [](const auto& info) { return std::string(info.param.name); });

// -v writes the trace to stderr as it happens, --log the same lines to a file.
TEST_F(Cli, TraceGoesToStderrAndTheLogFile) {
    TDallasSim sim;
    sim.SetMcon(0x18);
    sim.Start();
    const QString log = Path("trace.log");
    const TResult r = RunCli({"--chip", "dallas", "--port", sim.SlavePath(), "--settings",
                              Path("none.INI"), "-v", "--log", log, "info"});
    EXPECT_EQ(r.Code, 0) << r.Err.toStdString();
    EXPECT_TRUE(r.Out.startsWith("MCON: 18\n")) << r.Out.toStdString();
    // Trace lines begin with a time such as 12:34:56.789. This picks them out from other text on
    // stderr and is then cut off, leaving only what can be compared.
    static const QRegularExpression time(QStringLiteral("^\\d\\d:\\d\\d:\\d\\d\\.\\d\\d\\d "));
    QStringList traced;
    for (const QString& l : r.Err.split('\n', Qt::SkipEmptyParts))
        if (time.match(l).hasMatch()) traced << QString(l).remove(time);
    // An ASSERT, because the checks below index into the list and take its last entry.
    ASSERT_GE(traced.size(), 5) << r.Err.toStdString();
    EXPECT_EQ(traced[0], "open " + sim.SlavePath());
    EXPECT_EQ(traced[1], "settings 9600 baud, data bits 8, parity None, stop bits 1, flow control "
                         "Software");
    EXPECT_EQ(traced.last(), "close");
    // The wake-up and the "Read MCON" command, and the answer with the
    // prompt, as hex and as text.
    EXPECT_TRUE(traced.contains(QRegularExpression("^TX 03 +<03>$"))) << r.Err.toStdString();
    EXPECT_TRUE(traced.contains(QRegularExpression("^TX 52 0D +R<CR>$"))) << r.Err.toStdString();
    // The answer begins with the echo of the command, R and CR. Then come the digits 31 38, the
    // text "18" of the MCON value set above, and the prompt ">", all gathered into one RX line.
    EXPECT_TRUE(traced.contains(QRegularExpression("^RX 52 0D 0A 31 38 0D 0A 3E +R<CR><LF>18<CR><LF>>$")))
        << r.Err.toStdString();
    QStringList logged;
    for (const QString& l : QString::fromLocal8Bit(ReadAll(log)).split('\n', Qt::SkipEmptyParts))
        logged << QString(l).remove(time);
    EXPECT_EQ(logged, traced);
}

TEST_F(Cli, HelpAndManPageTellOfTheTraceAndTheList) {
    const TResult r = RunCli({"--help"});
    for (const char* part : {"--list-ports", "-v, --trace", "--log FILE"})
        EXPECT_TRUE(r.Out.contains(QString::fromLatin1(part))) << part;
    // The page is read as roff source, where a literal hyphen is written as a backslash and a
    // hyphen, so the options are searched for in that form.
    const QString man = QString::fromUtf8(ReadAll(KV_CLI_MANPAGE));
    for (const char* part : {"\\-\\-list\\-ports", "\\-\\-trace", "\\-\\-log"})
        EXPECT_TRUE(man.contains(QString::fromLatin1(part))) << part;
}
