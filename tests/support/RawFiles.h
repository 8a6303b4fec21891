// Files named by their bytes, past Qt's name conversion.
#pragma once

#include <QByteArray>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

// The file's bytes, or "<missing>".
inline QByteArray ReadRawFile(const QByteArray& path) {
    const int fd = ::open(path.constData(), O_RDONLY);
    if (fd < 0) return "<missing>";
    QByteArray all;
    char buf[4096];
    // A read error ends the loop like end of file, and the bytes gathered so far are returned.
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;)
        all.append(buf, n);
    ::close(fd);
    return all;
}

inline void WriteRawFile(const QByteArray& path, const QByteArray& bytes) {
    const int fd = ::open(path.constData(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // A failed ASSERT returns from this helper alone; the calling test runs on.
    ASSERT_GE(fd, 0) << path.toStdString();
    ASSERT_EQ(::write(fd, bytes.constData(), size_t(bytes.size())), bytes.size());
    ::close(fd);
}
