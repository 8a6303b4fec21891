// kelvora-cli and its files: the HEX rule by name and by content, --format,
// and "-" for standard input and output, through the real program.
#include "cli/Cli.h"
#include "files/ImageFile.h"
#include "files/RUtilites.h"
#include "sim/Philips89Sim.h"
#include "tests/support/HexRuleCases.h"
#include "tests/support/RawFiles.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <cstdio>
#include <gtest/gtest.h>

namespace {

// Code is the program's exit code, or -2 when it ended abnormally, or -1 when it could not be
// started or ran out of time. Out stays raw bytes because the tests compare whole images with it;
// Err is decoded to text for searching.
struct TResult {
    int Code = -1;
    QByteArray Out;
    QString Err;
};

// The real program in folder dir with input on its standard input.
TResult RunCli(const QStringList& args, const QString& dir, const QByteArray& input = {}) {
    QProcess p;
    // Relative names in args, such as "out.bin", land in dir. So would a file wrongly created
    // under the name "-", which is where the fixture looks for it.
    p.setWorkingDirectory(dir);
    p.start(QStringLiteral(KV_CLI_PROGRAM), args);
    if (!p.waitForStarted()) return {};
    p.write(input);
    // Closing sends end of input once the buffered bytes are written. Without it a command reading
    // "-" to the end would wait until the time limit below.
    p.closeWriteChannel();
    TResult r;
    // Waiting also moves the input out and collects both output channels, so a full pipe cannot
    // block the program. After 60 s it is killed and waited for again, so that p is not destroyed
    // with a running child.
    if (!p.waitForFinished(60000)) {
        p.kill();
        p.waitForFinished();
        r.Err = QStringLiteral("(timed out)");
        return r;
    }
    r.Code = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -2;
    r.Out = p.readAllStandardOutput();
    r.Err = QString::fromLocal8Bit(p.readAllStandardError());
    return r;
}

// base is the address of the first byte: HexText(code, 0x100) puts eight bytes at 100 to 107 hex.
// The text comes from the project's own converter, so the tests check that the program agrees with
// that function.
QByteArray HexText(const QByteArray& bytes, uint32_t base) {
    return ImageToHexText(reinterpret_cast<const uint8_t*>(bytes.constData()), int(bytes.size()),
                          base);
}

// GoogleTest makes a new fixture for each test, and with it an empty folder, so files are shared
// between the runs of one test but not between tests.
class CliFiles : public ::testing::Test {
protected:
    QTemporaryDir dir;
    QString Write(const char* name, const QByteArray& bytes) {
        const QString p = dir.filePath(QString::fromLatin1(name));
        WriteRawFile(p.toLocal8Bit(), bytes);
        return p;
    }
    // For an absent file the cases expect "<missing>", which keeps it apart from an empty file,
    // expected as "".
    QByteArray Read(const char* name) const {
        return ReadRawFile(dir.filePath(QString::fromLatin1(name)).toLocal8Bit());
    }
    // Nothing named "-" may be left: it is standard input or output.
    void TearDown() override { EXPECT_FALSE(QFile::exists(dir.filePath("-"))); }
};

// Starts with a space because the tests put the input's name directly before it, which also checks
// that the note names the right input.
const QString ByContentNote =
    QStringLiteral(" holds Intel HEX records: read as Intel HEX (--format bin reads it as binary)");

// ---------------------------------------------------------------------------
// The HEX rule

class HexRuleCli : public CliFiles, public ::testing::WithParamInterface<THexRuleCase> {};

// The output bytes show which way the input was read: unchanged content means binary, RuleImage()
// means the records were decoded. The note must appear for ByContent and for no other rule, where
// standard error has to stay empty altogether.
TEST_P(HexRuleCli, ConvertReadsByNameOrByContent) {
    const THexRuleCase& c = GetParam();
    const QByteArray content = c.Content();
    const QString in = Write(c.Name, content);
    const TResult r = RunCli({"convert", in, "out.bin"}, dir.path());
    ASSERT_EQ(r.Code, 0) << r.Err.toStdString();
    EXPECT_EQ(Read("out.bin"), c.Rule == THexRule::Binary ? content : RuleImage());
    EXPECT_EQ(r.Err.contains(in + ByContentNote), c.Rule == THexRule::ByContent)
        << r.Err.toStdString();
    if (c.Rule != THexRule::ByContent) {
        EXPECT_TRUE(r.Err.isEmpty()) << r.Err.toStdString();
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, HexRuleCli, ::testing::ValuesIn(HexRuleCases()), HexRuleCaseName);

// Each file's name or contents pull against the option: records under .txt and .hex, and plain
// bytes under .bin. Forcing bin copies the record text as it is, forcing hex on bytes that are no
// records fails with 1, and an unknown format gives 2. As the user has chosen, the by-content note
// must not appear.
TEST_F(CliFiles, FormatDecidesWhateverTheNameAndContents) {
    const QString txt = Write("blink.txt", PlainRecords());
    const QString hex = Write("raw.hex", PlainRecords());
    const QString bin = Write("data.bin", "\x01\x02 not records");
    struct {
        QStringList args;
        int code;
        QByteArray out; // out.bin
    } cases[] = {
        {{"convert", "--format", "bin", txt, "out.bin"}, 0, PlainRecords()},
        {{"convert", "--format=bin", hex, "out.bin"}, 0, PlainRecords()},
        {{"convert", "--format", "hex", txt, "out.bin"}, 0, RuleImage()},
        {{"convert", "--format", "hex", bin, "out.bin"}, 1, "<missing>"},
        {{"convert", "--format", "srec", txt, "out.bin"}, 2, "<missing>"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.join(' ').toStdString());
        // The third case writes out.bin and the two after it expect none, so a leftover would make
        // them fail.
        QFile::remove(dir.filePath("out.bin"));
        const TResult r = RunCli(c.args, dir.path());
        EXPECT_EQ(r.Code, c.code) << r.Err.toStdString();
        EXPECT_EQ(Read("out.bin"), c.out);
        EXPECT_FALSE(r.Err.contains(ByContentNote)) << r.Err.toStdString();
    }
}

// Takes real compiler output through the whole path: compile, load the .ihx with the library for
// the expected bytes, program a simulated chip, then verify the same chip under another file name.
TEST_F(CliFiles, SdccsIhxOutputIsProgrammedAsIntelHex) {
    const QString sdcc = QStandardPaths::findExecutable("sdcc");
    if (sdcc.isEmpty()) {
        // In CI a missing compiler fails the test, so the check cannot drop out unnoticed;
        // elsewhere it is only skipped.
        if (qgetenv("CI") == "true") FAIL() << "sdcc is needed";
        GTEST_SKIP() << "sdcc missing";
    }
    QProcess cc;
    cc.setWorkingDirectory(dir.path());
    // The slash after the folder makes sdcc treat it as the place for its output files, named
    // after the source.
    cc.start(sdcc, {"-mmcs51", KV_PHILIPS_FIRMWARE, "-o", dir.path() + "/"});
    ASSERT_TRUE(cc.waitForFinished(60000) && cc.exitCode() == 0)
        << cc.readAllStandardError().data();
    const QString ihx = dir.filePath("firmware.ihx");
    const TImageFile image = LoadImageFile(ihx, 0xFF, TImageFormat::Hex);
    // The comparison with the flash below starts at address 0, so it holds only for an image based
    // there.
    ASSERT_EQ(image.Base, 0u);
    const QByteArray code(reinterpret_cast<const char*>(image.Data.data()),
                          qsizetype(image.Data.size()));

    TPhilips89Sim sim("89C51RD+");
    sim.Start();
    const QStringList chip{"--chip", "philips", "--type", "89C51RD+", "--port", sim.SlavePath()};
    TResult r = RunCli(chip + QStringList{"program", ihx}, dir.path());
    ASSERT_EQ(r.Code, 0) << r.Err.toStdString();
    EXPECT_FALSE(r.Err.contains(ByContentNote));
    EXPECT_EQ(sim.Flash().left(code.size()), code);

    // The same records under a name of no HEX extension: told, and still HEX.
    QFile::copy(ihx, dir.filePath("firmware.out"));
    // Relies on the flash contents left by the program run above; the simulator lives on between
    // the two runs.
    r = RunCli(chip + QStringList{"verify", "firmware.out"}, dir.path());
    EXPECT_EQ(r.Code, 0) << r.Err.toStdString();
    EXPECT_TRUE(r.Err.contains("firmware.out" + ByContentNote)) << r.Err.toStdString();
}

// ---------------------------------------------------------------------------
// "-"

TEST_F(CliFiles, DashIsStandardInputAndOutput) {
    // The length is given because the data starts with a zero byte, at which a plain string
    // literal would end. The colon and line end look like the start of a record but form none, so
    // the data must still count as binary.
    const QByteArray raw("\x00\x11\x22\x33\xFF:\r\n", 8);
    const QString rawFile = Write("raw.bin", raw);
    const QString hexFile = Write("fw.hex", PlainRecords());
    // Where out.bin is written, standard output must stay empty, and where the result goes to
    // standard output no out.bin may appear. The last case expects an empty file, not a missing
    // one. The crc case uses the customary check input: CRC-32 of the digits 1 to 9 is CBF43926.
    struct {
        QStringList args;
        QByteArray in;
        int code;
        QByteArray out;     // standard output
        QByteArray outFile; // out.bin afterwards
        bool told;          // the by-content note
    } cases[] = {
        // records on standard input: by content, as Intel HEX
        {{"convert", "-", "out.bin"}, PlainRecords(), 0, "", RuleImage(), true},
        {{"convert", "-", "out.bin"}, raw, 0, "", raw, false},
        {{"convert", "--format", "bin", "-", "out.bin"},
         PlainRecords(),
         0,
         "",
         PlainRecords(),
         false},
        // standard output takes the format the input is not
        {{"convert", rawFile, "-"}, "", 0, HexText(raw, 0), "<missing>", false},
        {{"convert", hexFile, "-"}, "", 0, RuleImage(), "<missing>", false},
        {{"convert", "-", "-"}, raw, 0, HexText(raw, 0), "<missing>", false},
        {{"crc", "--model", "CRC-32", "-"}, "123456789", 0, "CBF43926\n", "<missing>", false},
        // nothing on standard input: an empty binary image
        {{"convert", "-", "out.bin"}, "", 0, "", "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.join(' ').toStdString());
        QFile::remove(dir.filePath("out.bin"));
        const TResult r = RunCli(c.args, dir.path(), c.in);
        EXPECT_EQ(r.Code, c.code) << r.Err.toStdString();
        EXPECT_EQ(r.Out, c.out);
        EXPECT_EQ(Read("out.bin"), c.outFile);
        EXPECT_EQ(r.Err.contains("(standard input)" + ByContentNote), c.told)
            << r.Err.toStdString();
        // Checked after each case as well as in TearDown, so that a failure is reported with the
        // arguments that caused it.
        EXPECT_FALSE(QFile::exists(dir.filePath("-")));
    }
}

// Tests both sides of the limit of 2^24 bytes: 16777217 is refused and 16777216 is accepted.
TEST_F(CliFiles, StandardInputStopsAtTheLargestImage) {
    // Not records: read no further than a binary image can be.
    TResult r = RunCli({"convert", "-", "out.bin"}, dir.path(), QByteArray(16777217, 'x'));
    EXPECT_EQ(r.Code, 1);
    EXPECT_TRUE(r.Err.contains("File longer than 16 777 216 Byte!")) << r.Err.toStdString();
    // Proves that nothing was written only because the refused run comes first; after the accepted
    // one out.bin would exist.
    EXPECT_EQ(Read("out.bin"), "<missing>");
    r = RunCli({"convert", "-", "out.bin"}, dir.path(), QByteArray(16777216, 'x'));
    EXPECT_EQ(r.Code, 0) << r.Err.toStdString();
    EXPECT_EQ(Read("out.bin").size(), 16777216);
}

// All runs share one simulator and their order matters: verify and read depend on the bytes that
// program has put into the flash.
TEST_F(CliFiles, ChipCommandsTakeDashForTheirFile) {
    TPhilips89Sim sim("89C51RD+");
    sim.Start();
    const QStringList chip{"--chip", "philips", "--type", "89C51RD+", "--port", sim.SlavePath()};
    const QByteArray code("\x12\x34\x56\x78\x9A\xBC\xDE\xF0", 8);

    TResult r = RunCli(chip + QStringList{"program", "-"}, dir.path(), HexText(code, 0x100));
    ASSERT_EQ(r.Code, 0) << r.Err.toStdString();
    // The address comes from the records, not from the place in the input: 12 hex must be at 100
    // and F0 at 107.
    EXPECT_EQ(sim.Flash().mid(0x100, 8), code);

    r = RunCli(chip + QStringList{"verify", "-"}, dir.path(), HexText(code, 0x100));
    EXPECT_EQ(r.Code, 0) << r.Err.toStdString();

    // The range is hexadecimal and includes both ends: 107 - 100 + 1 gives the eight bytes
    // programmed above.
    r = RunCli(chip + QStringList{"read", "-", "--format", "hex", "--range", "100-107"},
               dir.path());
    ASSERT_EQ(r.Code, 0) << r.Err.toStdString();
    EXPECT_EQ(r.Out, HexText(code, 0x100));
    r = RunCli(chip + QStringList{"read", "-", "--format", "bin", "--range", "100-107"},
               dir.path());
    EXPECT_EQ(r.Out, code);

    // Standard output has no name to give the format.
    r = RunCli(chip + QStringList{"read", "-", "--range", "100-107"}, dir.path());
    // The same exit code as for an unknown format in convert, and it must come before any data
    // reaches standard output.
    EXPECT_EQ(r.Code, 2);
    EXPECT_TRUE(r.Out.isEmpty());
    EXPECT_TRUE(r.Err.contains("--format")) << r.Err.toStdString();
}

} // namespace
