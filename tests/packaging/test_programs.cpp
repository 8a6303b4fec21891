// The three programs' --help and --version, run as a user runs them: each
// prints to stdout and exits 0 with no display to open, and a wrong option
// goes to stderr with exit 2.
#include <QProcess>
#include <QProcessEnvironment>
#include <gtest/gtest.h>

namespace {

struct TProgramCase {
    const char* Id;
    const char* Program;
    std::vector<const char*> Args;
    int Code;
    const char* Out; // the start of stdout; empty: nothing on stdout
    const char* Err; // part of stderr; empty: nothing on stderr
};

class Programs : public ::testing::TestWithParam<TProgramCase> {};

TEST_P(Programs, PrintAndExit) {
    const TProgramCase& c = GetParam();
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // A platform that cannot start: a program that made its window fails.
    env.insert("QT_QPA_PLATFORM", "kelvora-test-no-display");
    env.remove("DISPLAY");
    env.remove("WAYLAND_DISPLAY");
    p.setProcessEnvironment(env);
    QStringList args;
    for (const char* a : c.Args)
        args << QString::fromLatin1(a);
    p.start(QString::fromLocal8Bit(c.Program), args);
    p.closeWriteChannel();
    ASSERT_TRUE(p.waitForFinished(30000));
    const QByteArray out = p.readAllStandardOutput(), err = p.readAllStandardError();
    EXPECT_EQ(p.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(p.exitCode(), c.Code) << err.toStdString();
    if (*c.Out)
        EXPECT_TRUE(out.startsWith(c.Out)) << out.toStdString();
    else
        EXPECT_TRUE(out.isEmpty()) << out.toStdString();
    if (*c.Err)
        EXPECT_TRUE(err.contains(c.Err)) << err.toStdString();
    else
        EXPECT_TRUE(err.isEmpty()) << err.toStdString();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Programs,
    ::testing::Values(
        TProgramCase{
            "KelvoraHelp", KV_KELVORA, {"--help"}, 0, "Usage: kelvora [OPTION]... [FILE]", ""},
        TProgramCase{"KelvoraShortHelp", KV_KELVORA, {"-h"}, 0, "Usage: kelvora", ""},
        TProgramCase{
            "KelvoraVersion", KV_KELVORA, {"--version"}, 0, "kelvora " KELVORA_VERSION "\n", ""},
        TProgramCase{"KelvoraUnknownOption",
                     KV_KELVORA,
                     {"--bogus", "fw.hex"},
                     2,
                     "",
                     "kelvora: unknown option --bogus"},
        TProgramCase{"SimHelp", KV_SIM, {"--help"}, 0, "usage: kelvora-sim <family>", ""},
        TProgramCase{
            "SimVersion", KV_SIM, {"--version"}, 0, "kelvora-sim " KELVORA_VERSION "\n", ""},
        TProgramCase{"SimWithoutFamily", KV_SIM, {}, 2, "", "usage: kelvora-sim"},
        TProgramCase{"CliHelp", KV_CLI, {"--help"}, 0, "Usage:\n  kelvora-cli", ""},
        TProgramCase{
            "CliVersion", KV_CLI, {"--version"}, 0, "kelvora-cli " KELVORA_VERSION "\n", ""}),
    [](const ::testing::TestParamInfo<TProgramCase>& i) { return std::string(i.param.Id); });

} // namespace
