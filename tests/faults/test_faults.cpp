// Fault cases for files: a full disk during a save (in a child process with a
// file size limit), paths that cannot be read or written even by root, and a
// settings file that cannot be written when the program ends.
#include "common/ui/Command.h"
#include "common/ui/Dialogs.h"
#include "files/RUtilites.h"
#include "shell/MRUManager.h"
#include "shell/MainForm.h"
#include "tests/faults/FaultPattern.h"
#include "tests/support/MainWindowTest.h"

#include <QAction>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <csignal>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <cstdio>
#include <gtest/gtest.h>
#include <optional>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

QByteArray ReadFile(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<unreadable>");
}

void WriteFile(const QString& path, const QByteArray& bytes) {
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly)) << path.toStdString();
    ASSERT_EQ(f.write(bytes), bytes.size());
}

QByteArray Pattern(int count) {
    QByteArray b(count, Qt::Uninitialized);
    for (int i = 0; i < count; ++i)
        b[i] = char(FaultPattern(i));
    return b;
}

// Everything in a folder, hidden files (the temporary ones) included.
QStringList Entries(const QString& dir) {
    return QDir(dir).entryList(
        QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
}

struct ChildResult {
    bool finished = false;
    int exitCode = -1;
    QStringList boxes; // texts of the boxes, in order
    QString title;
    QString log; // all output, for failure messages
};

// Runs kv_fault_child with args; limit, when given, is the file size limit
// (SIGXFSZ ignored, so a write past it fails with EFBIG as on a full disk).
ChildResult RunChild(const QStringList& args, std::optional<rlim_t> limit = std::nullopt) {
    QProcess p;
    p.setProgram(QStringLiteral(KV_FAULT_CHILD));
    p.setArguments(args);
    if (limit) {
        const rlim_t bytes = *limit;
        p.setChildProcessModifier([bytes] {
            ::signal(SIGXFSZ, SIG_IGN);
            rlimit r{};
            ::getrlimit(RLIMIT_FSIZE, &r);
            r.rlim_cur = bytes;
            if (::setrlimit(RLIMIT_FSIZE, &r) != 0) ::_exit(99);
        });
    }
    p.start();
    ChildResult r;
    r.finished = p.waitForFinished(30000);
    if (!r.finished) {
        p.kill();
        p.waitForFinished(5000);
    }
    r.exitCode = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    const QString out = QString::fromUtf8(p.readAllStandardOutput());
    r.log = out + QString::fromUtf8(p.readAllStandardError());
    for (const QString& line : out.split('\n', Qt::SkipEmptyParts)) {
        if (line.startsWith("BOX ")) r.boxes << line.mid(4);
        if (line.startsWith("TITLE ")) r.title = line.mid(6);
    }
    return r;
}

class FullDisk : public ::testing::Test {
protected:
    QString Path(const QString& name) const { return dir.filePath(name); }
    QTemporaryDir dir;
};

// The Save command, with the disk full at each point of the write.
TEST_F(FullDisk, SaveFailsWithStreamWriteErrorAndKeepsThePreviousFile) {
    const int small = 65536, large = 3 << 19; // the HEX text of large is written in pieces
    const qint64 hexSmall =
        ImageToHexText(reinterpret_cast<const uint8_t*>(Pattern(small).data()), small, 0).size();
    const qint64 hexLarge =
        ImageToHexText(reinterpret_cast<const uint8_t*>(Pattern(large).data()), large, 0).size();
    const struct {
        const char* name;
        int bytes;
        qint64 limit;
        bool old; // a previous file exists
    } cases[] = {
        {"a.bin", small, 0, true},
        {"b.bin", small, 1, true},
        {"c.bin", small, 4096, true},
        {"d.bin", small, small - 1, true},
        {"e.bin", small, small - 1, false},
        {"a.hex", small, 0, true},
        {"b.hex", small, 4096, true},
        {"c.hex", small, hexSmall - 1, true},
        {"d.hex", large, hexLarge / 2, true}, // in the middle of the pieces
        {"e.hex", large, hexLarge - 1, false},
        // exactly enough room: the save goes through
        {"f.bin", small, small, true},
        {"f.hex", large, hexLarge, true},
    };
    const QByteArray previous = "the previous file, byte for byte\r\n";
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " limit " + std::to_string(c.limit));
        const QString target = Path(c.name);
        if (c.old) WriteFile(target, previous);
        const QString settings = Path("settings/kelvora.INI");
        const ChildResult r =
            RunChild({"save", target, QString::number(c.bytes), settings}, rlim_t(c.limit));
        ASSERT_TRUE(r.finished) << r.log.toStdString();
        EXPECT_EQ(r.exitCode, 0) << r.log.toStdString();
        const bool fits =
            c.limit >= (QString(c.name).endsWith(".hex") ? (c.bytes == small ? hexSmall : hexLarge)
                                                         : qint64(c.bytes));
        if (fits) {
            EXPECT_TRUE(r.boxes.isEmpty()) << r.log.toStdString();
            EXPECT_EQ(r.title, "Kel-Vora: " + target);
            const QByteArray want =
                QString(c.name).endsWith(".hex")
                    ? ImageToHexText(reinterpret_cast<const uint8_t*>(Pattern(c.bytes).data()),
                                     c.bytes, 0)
                    : Pattern(c.bytes);
            EXPECT_TRUE(ReadFile(target) == want);
        } else {
            EXPECT_EQ(r.boxes, QStringList{"Stream write error."}) << r.log.toStdString();
            EXPECT_EQ(r.title, "Kel-Vora: New*"); // no file named, the image still unsaved
            if (c.old) {
                EXPECT_EQ(ReadFile(target), previous);
            } else {
                EXPECT_FALSE(QFileInfo::exists(target));
            }
        }
        QFile::remove(target);
        EXPECT_EQ(Entries(dir.path()), QStringList()) << "left behind";
    }
}

// The settings file is written when the program ends; whatever stops that,
// the program says so once and still ends with exit code 0.
TEST_F(FullDisk, AnUnwritableSettingsFileStillEndsTheProgramCleanly) {
    const QByteArray stored = "[TfrmMain]\nFormVersion=0\nCommPort_BaudRate=br57600\n"
                              "OpenDialog_FileName=/data/some/file.hex\n";
    WriteFile(Path("blocker"), "a regular file");
    ASSERT_TRUE(QDir(dir.path()).mkpath("folder.INI"));
    const struct {
        const char* name;
        QString settings;
        std::optional<rlim_t> limit;
        QString box;
    } cases[] = {
        {"full disk", Path("kelvora.INI"), 16, "Stream write error."},
        {"folder under a file", Path("blocker/kelvora.INI"), {}, ""},
        {"a folder in its place", Path("folder.INI"), {}, ""},
        {"a folder no one may write", "/proc/kelvora-fault-test.INI", {}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const bool ours = c.settings.startsWith(dir.path() + "/kelvora.INI");
        if (ours) WriteFile(c.settings, stored);
        const QStringList before = Entries(dir.path());
        const ChildResult r = RunChild({"exit", c.settings}, c.limit);
        ASSERT_TRUE(r.finished) << "hangs at exit: " << r.log.toStdString();
        EXPECT_EQ(r.exitCode, 0) << r.log.toStdString();
        const QString box = c.box.isEmpty() ? "Cannot create file " + c.settings + "." : c.box;
        EXPECT_EQ(r.boxes, QStringList{box}) << r.log.toStdString();
        EXPECT_EQ(Entries(dir.path()), before) << "left behind";
        if (ours) {
            EXPECT_EQ(ReadFile(c.settings), stored);
        } else {
            EXPECT_FALSE(QFileInfo(c.settings).isFile());
        }
    }
    // The same run with room to write: no box, and the settings are stored.
    const ChildResult r = RunChild({"exit", Path("kelvora.INI")});
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_TRUE(r.boxes.isEmpty()) << r.log.toStdString();
    EXPECT_NE(ReadFile(Path("kelvora.INI")), stored);
    EXPECT_TRUE(ReadFile(Path("kelvora.INI")).contains("CommPort_BaudRate=br57600"));
}

// ---- signals ----------------------------------------------------------------

// Whether the pseudo-terminal's slave is exclusive; root may open it anyway and ask.
bool Exclusive(const QByteArray& slave) {
    const int fd = ::open(slave.constData(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) return errno == EBUSY;
    int excl = 0;
    EXPECT_EQ(::ioctl(fd, TIOCGEXCL, &excl), 0);
    ::close(fd);
    return excl != 0;
}

// A signal that ends the program leaves the port as a close leaves it, and
// still ends the program as that signal does.
TEST(Signals, EndingTheProgramLeavesThePortNotExclusive) {
    for (int sig : {SIGTERM, SIGHUP, SIGINT, SIGQUIT, SIGPIPE}) {
        SCOPED_TRACE(strsignal(sig));
        const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
        ASSERT_GE(master, 0);
        ASSERT_EQ(::grantpt(master), 0);
        ASSERT_EQ(::unlockpt(master), 0);
        const QByteArray slave = ::ptsname(master);
        QTemporaryDir dir;
        QProcess p;
        p.start(QStringLiteral(KV_FAULT_CHILD),
                {"port", dir.filePath("kelvora.INI"), QString::fromLocal8Bit(slave)});
        QByteArray out;
        while (!out.contains("OPEN ") && p.waitForReadyRead(30000))
            out += p.readAllStandardOutput();
        ASSERT_TRUE(out.contains("OPEN ")) << out.toStdString() << p.readAllStandardError().toStdString();
        EXPECT_TRUE(Exclusive(slave)) << "the open port is exclusive";
        ::kill(pid_t(p.processId()), sig);
        ASSERT_TRUE(p.waitForFinished(30000));
        EXPECT_EQ(p.exitStatus(), QProcess::CrashExit) << "ended by the signal";
        EXPECT_FALSE(Exclusive(slave));
        ::close(master);
    }
}

// ---- paths, in the test process: the main window's open and save --------

// Runs the body as an ordinary user, so that file permissions count even
// when the tests run as root.
class AsUser {
public:
    AsUser() : root_(geteuid() == 0) {
        if (root_ && seteuid(65534) != 0) root_ = false;
    }
    ~AsUser() {
        if (root_ && seteuid(0) != 0) std::abort();
    }
    AsUser(const AsUser&) = delete;
    AsUser& operator=(const AsUser&) = delete;

private:
    bool root_;
};

class Paths : public MainWindowTest {
protected:
    void SetUp() override {
        MainWindowTest::SetUp();
        // open to the ordinary user AsUser switches to
        ASSERT_EQ(chmod(QFile::encodeName(dir.path()).constData(), 0777), 0);
        g->SetDataCount(40);
        for (int i = 0; i < 40; ++i)
            g->SetByte(i, FaultPattern(i));
        g->SetBegAddr(0x1234);
        w->CurrentFile = "previous.bin";
        prevDialog_ = SetFileDialogHandler([this](const TFileDialogRequest&) { return answer; });
    }
    void TearDown() override {
        SetFileDialogHandler(std::move(prevDialog_));
        MainWindowTest::TearDown();
    }
    QString Path(const QString& name) const { return dir.filePath(name); }
    QByteArray Image() const {
        return QByteArray(reinterpret_cast<const char*>(g->Data()), g->DataCount());
    }
    // The image, its base, the file the window names and the recent list.
    QString State() const {
        return QString::fromLatin1(Image().toHex()) + ' ' + QString::number(g->BegAddr()) + ' ' +
               w->CurrentFile + ' ' + w->windowTitle() + ' ' + w->MRUManager->Strings().join(',');
    }

    std::optional<QString> answer;

private:
    FileDialogHandler prevDialog_;
};

TEST_F(Paths, OpenOfWhatCannotBeReadChangesNothing) {
    const QString locked = Path("locked.hex");
    WriteFile(locked, ":03001000010203E7\r\n:00000001FF");
    ASSERT_EQ(chmod(QFile::encodeName(locked).constData(), 0), 0);
    const QString lockedDir = Path("locked");
    ASSERT_TRUE(QDir(dir.path()).mkdir("locked"));
    WriteFile(lockedDir + "/inside.bin", "abc");
    ASSERT_EQ(chmod(QFile::encodeName(lockedDir).constData(), 0), 0);
    const struct {
        QString path;
        bool asUser;
        QString box;
    } cases[] = {
        {locked, true, ""},
        {lockedDir + "/inside.bin", true, ""}, // a folder that may not be entered
        {Path("locked.hex/x.bin"), false, ""}, // a path under a regular file
        // a file that says it is longer than what can be read from it
        {"/sys/devices/system/cpu/online", false, "Stream read error."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path.toStdString());
        if (!QFileInfo::exists(c.path) && c.path.startsWith("/sys")) {
            std::printf("    [skip] %s: not on this system\n", qPrintable(c.path));
            continue;
        }
        const QString before = State();
        boxes.Clear();
        {
            std::optional<AsUser> user;
            if (c.asUser) user.emplace();
            RunCommand([&] { w->OpenImage(c.path); });
        }
        const QString box = c.box.isEmpty() ? "Cannot open file " + c.path + "." : c.box;
        EXPECT_EQ(boxes.Texts(), std::vector<QString>{box});
        EXPECT_EQ(State(), before);
    }
}

TEST_F(Paths, SaveWhereNoFileMayBeWrittenChangesNothing) {
    const QString roDir = Path("readonly");
    ASSERT_TRUE(QDir(dir.path()).mkdir("readonly"));
    WriteFile(roDir + "/old.hex", "old");
    ASSERT_EQ(chmod(QFile::encodeName(roDir + "/old.hex").constData(), 0666), 0);
    ASSERT_EQ(chmod(QFile::encodeName(roDir).constData(), 0555), 0);
    const struct {
        QString path;
        bool asUser;
        QString kept; // a file that must keep its contents
    } cases[] = {
        {roDir + "/new.bin", true, ""},         // a read-only folder
        {"/proc/kelvora-fault.bin", false, ""}, // a folder even root cannot write in
        {"/proc/sys/kernel/osrelease", false, ReadFile("/proc/sys/kernel/osrelease")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path.toStdString());
        const QString before = State();
        boxes.Clear();
        answer = c.path;
        {
            std::optional<AsUser> user;
            if (c.asUser) user.emplace();
            w->SaveFile->trigger();
        }
        EXPECT_EQ(boxes.Texts(), std::vector<QString>{"Cannot create file " + c.path + "."});
        EXPECT_EQ(State(), before);
        if (c.kept.isEmpty()) {
            EXPECT_FALSE(QFileInfo::exists(c.path));
        } else {
            EXPECT_EQ(ReadFile(c.path), c.kept);
        }
    }
    // A writable file in a read-only folder is rewritten in place.
    answer = roDir + "/old.hex";
    boxes.Clear();
    {
        AsUser user;
        w->SaveFile->trigger();
    }
    EXPECT_EQ(boxes.Texts(), std::vector<QString>{});
    EXPECT_TRUE(ReadFile(roDir + "/old.hex").startsWith(":")) << "not saved as HEX";
    EXPECT_EQ(Entries(roDir), QStringList{"old.hex"});
    ASSERT_EQ(chmod(QFile::encodeName(roDir).constData(), 0755), 0);
}

} // namespace
