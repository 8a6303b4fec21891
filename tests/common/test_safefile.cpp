// Saving over a file keeps the file itself where a new file would not: its
// other hard links, its owner, a folder that takes no new file, a full disk.
#include "common/Exceptions.h"
#include "common/SafeFile.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

QByteArray ReadAll(const QString& path) {
    QFile f(path);
    EXPECT_TRUE(f.open(QIODevice::ReadOnly)) << path.toStdString();
    return f.readAll();
}

// A failed ASSERT leaves only this function; the calling test goes on.
void WriteAll(const QString& path, const QByteArray& bytes) {
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    ASSERT_EQ(f.write(bytes), bytes.size());
}

struct stat StatOf(const QString& path) {
    struct stat st {};
    EXPECT_EQ(::stat(QFile::encodeName(path).constData(), &st), 0) << path.toStdString();
    return st;
}

// The immutable flag: even root cannot add a name to such a folder.
bool SetImmutable(const QString& folder, bool on) {
    const int fd = ::open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY);
    if (fd < 0) return false;
    int flags = 0;
    // The present flags are read first so that only the immutable bit changes. If reading fails,
    // nothing is set, as flags would then be 0 and clear the others.
    bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    flags = on ? flags | FS_IMMUTABLE_FL : flags & ~FS_IMMUTABLE_FL;
    ok = ok && ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    ::close(fd);
    return ok;
}

enum TCaseKind { ckHardLink, ckReadOnlyFolder, ckOtherOwner, ckFullDisk, ckFullDiskTooBig };

struct TIdentityCase {
    const char* name;
    TCaseKind kind;
    int oldBytes, newBytes;
};

// GoogleTest finds this by argument type and prints the case's name in place of the struct's raw
// bytes.
void PrintTo(const TIdentityCase& c, std::ostream* os) {
    *os << c.name;
}

class SaveKeepsTheFile : public ::testing::TestWithParam<TIdentityCase> {
protected:
    // The immutable flag has to go first, since such a folder refuses a change of mode. All of it
    // must happen before dir is destroyed, which deletes the folder and needs write access to it.
    void TearDown() override {
        if (immutable_) SetImmutable(folder_, false);
        if (!folder_.isEmpty()) ::chmod(QFile::encodeName(folder_).constData(), 0700);
        if (mounted_) ::umount2(QFile::encodeName(folder_).constData(), MNT_DETACH);
    }

    QTemporaryDir dir;
    QString folder_;
    // Set only when the step succeeded, so TearDown undoes just what was done.
    bool immutable_ = false, mounted_ = false;
};

// Sets up one obstacle, saves over image.bin, then compares the file and its folder with their
// state before. The steps are ordered: files are created while the folder still takes them, and
// the disk is filled or the folder closed afterwards.
TEST_P(SaveKeepsTheFile, WrittenInPlaceOrNotAtAll) {
    const TIdentityCase& c = GetParam();
    folder_ = dir.filePath("folder");
    ASSERT_TRUE(QDir().mkpath(folder_));
    if (c.kind == ckFullDisk || c.kind == ckFullDiskTooBig) {
        // A private file system of 256 KiB can be filled without touching the real disk. Mounting
        // needs privileges, hence the skip.
        mounted_ = ::mount("tmpfs", QFile::encodeName(folder_).constData(), "tmpfs",
                           MS_NOSUID | MS_NODEV, "size=256k,mode=0700") == 0;
        if (!mounted_) GTEST_SKIP() << "cannot mount a small tmpfs here: " << std::strerror(errno);
    }
    const QString path = folder_ + "/image.bin";
    const QString second = folder_ + "/second.bin";
    const QByteArray oldBytes(c.oldBytes, 'o'), newBytes(c.newBytes, 'n');
    WriteAll(path, oldBytes);
    // The too-big case gets a second name as well, so that the old bytes can be checked under both
    // after the failed save.
    if (c.kind == ckHardLink || c.kind == ckFullDiskTooBig) {
        ASSERT_EQ(::link(QFile::encodeName(path).constData(), QFile::encodeName(second).constData()),
                  0);
    }
    if (c.kind == ckFullDisk || c.kind == ckFullDiskTooBig) {
        // Fill the disk to the last block.
        const int fd = ::open(QFile::encodeName(folder_ + "/filler").constData(),
                              O_WRONLY | O_CREAT, 0600);
        ASSERT_GE(fd, 0);
        const QByteArray block(4096, 'f');
        // Short writes still count as progress; the loop ends when not a single byte fits any
        // more.
        while (::write(fd, block.constData(), size_t(block.size())) > 0) {
        }
        ::close(fd);
    }
    if (c.kind == ckOtherOwner) {
        if (::geteuid() != 0) GTEST_SKIP() << "giving the file another owner needs root";
        // A replacement file created by root would belong to root, so the owner check below would
        // notice it.
        ASSERT_EQ(::chown(QFile::encodeName(path).constData(), 4321, 4321), 0);
    }
    if (c.kind == ckReadOnlyFolder) {
        ASSERT_EQ(::chmod(QFile::encodeName(folder_).constData(), 0500), 0);
        // Root ignores the mode; the immutable flag holds for it too.
        if (::access(QFile::encodeName(folder_).constData(), W_OK) == 0) {
            immutable_ = SetImmutable(folder_, true);
            if (!immutable_)
                GTEST_SKIP() << "the folder takes new files whatever its mode, and this file "
                                "system has no immutable flag";
        }
    }
    // Taken after the setup, so it includes second.bin and the filler, and includes hidden names
    // so that a leftover temporary file shows up.
    const QStringList before = QDir(folder_).entryList(QDir::AllEntries | QDir::Hidden |
                                                       QDir::System | QDir::NoDotAndDotDot);
    const struct stat was = StatOf(path);

    if (c.kind == ckFullDiskTooBig) {
        try {
            WriteFileSafely(path, newBytes.constData(), size_t(newBytes.size()));
            ADD_FAILURE() << "no exception";
        } catch (const Exception& e) {
            EXPECT_EQ(e.Message(), "Stream write error");
        }
        // A save that cannot fit must leave the old contents whole, not cut short or partly
        // overwritten.
        EXPECT_EQ(ReadAll(path), oldBytes);
        EXPECT_EQ(ReadAll(second), oldBytes);
    } else {
        EXPECT_NO_THROW(WriteFileSafely(path, newBytes.constData(), size_t(newBytes.size())));
        EXPECT_EQ(ReadAll(path), newBytes);
    }
    const struct stat now = StatOf(path);
    // A new file renamed over the old one would have another inode number.
    EXPECT_EQ(now.st_ino, was.st_ino) << "the name no longer names the same file";
    EXPECT_EQ(now.st_uid, was.st_uid);
    EXPECT_EQ(now.st_gid, was.st_gid);
    EXPECT_EQ(now.st_mode, was.st_mode);
    if (c.kind == ckHardLink) {
        EXPECT_EQ(ReadAll(second), newBytes);
        EXPECT_EQ(now.st_nlink, 2u);
    }
    // No temporary file is left behind.
    EXPECT_EQ(QDir(folder_).entryList(QDir::AllEntries | QDir::Hidden | QDir::System |
                                      QDir::NoDotAndDotDot),
              before);
}

// SecondHardLink shrinks the file, so a save in place must also cut off the last 1000 old bytes.
// With 96 KiB taken by the old file, a second copy finds no room on the filled disk, but the same
// 96 KiB fit in place. 160 KiB would need 64 KiB more, which are not there.
INSTANTIATE_TEST_SUITE_P(
    Files, SaveKeepsTheFile,
    ::testing::Values(TIdentityCase{"SecondHardLink", ckHardLink, 3000, 2000},
                      TIdentityCase{"ReadOnlyFolder", ckReadOnlyFolder, 3000, 5000},
                      TIdentityCase{"OtherOwner", ckOtherOwner, 3000, 5000},
                      TIdentityCase{"FullDisk", ckFullDisk, 96 * 1024, 96 * 1024},
                      TIdentityCase{"FullDiskTooBigEvenInPlace", ckFullDiskTooBig, 96 * 1024,
                                    160 * 1024}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
