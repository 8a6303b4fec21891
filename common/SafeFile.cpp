#include "common/SafeFile.h"

#include "common/Exceptions.h"
#include "common/FileName.h"
#include "common/SysUtils.h"

#include <QRandomGenerator>

#include <algorithm>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Sets errno on failure (0 for a write that stored nothing).
bool WriteAll(int fd, const char* p, size_t left) {
    while (left > 0) {
        // at most 1 GiB per call: Linux caps a single write below 2 GiB
        const ssize_t n = ::write(fd, p, std::min<size_t>(left, size_t(1) << 30));
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (n == 0) {
            errno = 0;
            return false;
        }
        p += n;
        left -= size_t(n);
    }
    return true;
}

// The folder part of a path, "." for none; the name part after it.
QByteArray FolderOf(const QByteArray& path) {
    const qsizetype slash = path.lastIndexOf('/');
    return slash < 0 ? QByteArray(".") : slash == 0 ? QByteArray("/") : path.left(slash);
}
QByteArray NameOf(const QByteArray& path) {
    return path.mid(path.lastIndexOf('/') + 1);
}

// The end of a chain of links, as bytes; empty for a loop or a dangling
// link's unreadable target.
QByteArray FollowLinks(QByteArray path) {
    for (int depth = 0; depth < 40; ++depth) {
        struct stat st {};
        if (::lstat(path.constData(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
        QByteArray to(4096, Qt::Uninitialized);
        const ssize_t n = ::readlink(path.constData(), to.data(), size_t(to.size()));
        if (n <= 0 || n >= to.size()) return {};
        to.truncate(n);
        path = to.startsWith('/') ? to : FolderOf(path) + '/' + to;
    }
    return {};
}

bool DiskFull(int err) {
    return err == ENOSPC || err == EDQUOT;
}

// Rewrites the file itself, for a file whose identity a new file would not
// keep. Its blocks are reserved before the first byte changes, so a disk
// too full for the new contents fails here and leaves the old ones.
void WriteInPlace(const QByteArray& target,
                  const std::function<void(const TPutBytes& put)>& produce,
                  const QString& cannotCreate) {
    const QString writeError = QStringLiteral("Stream write error");
    off_t size = 0;
    produce([&size](const char*, size_t n) { size += off_t(n); });

    const int fd = ::open(target.constData(), O_WRONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) throw Exception(cannotCreate);
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        throw Exception(cannotCreate);
    }
    auto fail = [fd, &writeError] {
        ::close(fd);
        throw Exception(writeError);
    };
    if (size > 0 && ::fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, size) != 0) {
        if (errno != EOPNOTSUPP) fail();
        // Without fallocate the reservation extends the file; take it back.
        if (::posix_fallocate(fd, 0, size) != 0) {
            // Failing already: the truncate's own result changes nothing.
            if (::ftruncate(fd, st.st_size) != 0) fail();
            fail();
        }
    }
    off_t at = 0;
    try {
        produce([&](const char* data, size_t n) {
            while (n > 0) {
                const ssize_t w = ::pwrite(fd, data, std::min<size_t>(n, size_t(1) << 30), at);
                if (w < 0 && errno == EINTR) continue;
                if (w <= 0) throw Exception(writeError);
                data += w;
                n -= size_t(w);
                at += w;
            }
        });
    } catch (...) {
        ::close(fd);
        throw;
    }
    if (at != size || ::ftruncate(fd, size) != 0 || ::fsync(fd) != 0) fail();
    if (::close(fd) != 0) throw Exception(writeError);
}

} // namespace

void WriteFileSafely(const QString& name, const char* data, size_t size) {
    WriteFileSafely(name, [&](const TPutBytes& put) { put(data, size); });
}

void WriteFileSafely(const QString& name,
                     const std::function<void(const TPutBytes& put)>& produce) {
    const QString cannotCreate = Format("Cannot create file %s", {DisplayFileName(name)});

    // Links are followed to the end of a chain: renaming over a link in the
    // middle would leave the file itself as it was. The name's bytes are
    // used as they are.
    const QByteArray targetName = FollowLinks(EncodeFileName(name));
    if (targetName.isEmpty() || NameOf(targetName).isEmpty()) throw Exception(cannotCreate);
    const QByteArray folder = FolderOf(targetName);
    struct stat old {};
    const bool haveOld = ::stat(targetName.constData(), &old) == 0;
    if (haveOld && !S_ISREG(old.st_mode)) throw Exception(cannotCreate);
    // A file we may not write stays refused, as writing it in place would be.
    if (haveOld) {
        const int probe = ::open(targetName.constData(), O_WRONLY | O_CLOEXEC | O_NONBLOCK);
        if (probe < 0) throw Exception(cannotCreate);
        ::close(probe);
    }
    // A new file under the name would leave the other names with the old bytes.
    if (haveOld && old.st_nlink > 1) {
        WriteInPlace(targetName, produce, cannotCreate);
        return;
    }

    // Beside the target, so that the rename stays on one file system; the
    // name is cut so that the suffix still fits the file system's limit.
    QByteArray base = NameOf(targetName);
    if (base.size() > 200) base.truncate(200);
    const QByteArray tmpBase = folder + "/." + base + '.';
    QByteArray tmp;
    int fd = -1;
    for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
        tmp = tmpBase + QByteArray::number(QRandomGenerator::global()->generate(), 16) + ".tmp";
        // never wider than the file it replaces, not even for a moment
        fd = ::open(tmp.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC,
                    haveOld ? mode_t(old.st_mode & 0777) : mode_t(0666));
        if (fd < 0 && errno != EEXIST) break;
    }
    if (fd < 0) {
        // A folder that takes no new file may still let the file be rewritten.
        if (!haveOld) throw Exception(cannotCreate);
        WriteInPlace(targetName, produce, cannotCreate);
        return;
    }
    // A new file would belong to whoever saves it, not to the file's owner.
    struct stat made {};
    if (haveOld && (::fstat(fd, &made) != 0 || made.st_uid != old.st_uid ||
                    made.st_gid != old.st_gid)) {
        ::close(fd);
        ::unlink(tmp.constData());
        WriteInPlace(targetName, produce, cannotCreate);
        return;
    }

    auto fail = [&](const QString& message) {
        if (fd >= 0) ::close(fd);
        ::unlink(tmp.constData());
        throw Exception(message);
    };
    if (haveOld) (void)::fchmod(fd, old.st_mode & 07777);
    const QString writeError = QStringLiteral("Stream write error");
    off_t written = 0;
    bool full = false;
    try {
        produce([&](const char* data, size_t size) {
            if (!WriteAll(fd, data, size)) {
                full = DiskFull(errno);
                throw Exception(writeError);
            }
            // start the disk now, so that the final sync has little left to do
            (void)::sync_file_range(fd, written, off_t(size), SYNC_FILE_RANGE_WRITE);
            written += off_t(size);
        });
    } catch (...) {
        ::close(fd);
        ::unlink(tmp.constData());
        // No room for a second copy; the file's own blocks may do.
        if (full && haveOld) {
            WriteInPlace(targetName, produce, cannotCreate);
            return;
        }
        throw;
    }
    if (::fsync(fd) != 0) {
        const bool noRoom = DiskFull(errno);
        ::close(fd);
        fd = -1;
        ::unlink(tmp.constData());
        if (noRoom && haveOld) {
            WriteInPlace(targetName, produce, cannotCreate);
            return;
        }
        throw Exception(writeError);
    }
    const int closed = ::close(fd);
    fd = -1;
    if (closed != 0) fail(writeError);
    if (::rename(tmp.constData(), targetName.constData()) != 0) fail(cannotCreate);

    // Make the rename itself durable; nothing to undo if this fails.
    const int dirFd = ::open(folder.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd >= 0) {
        (void)::fsync(dirFd);
        ::close(dirFd);
    }
}
