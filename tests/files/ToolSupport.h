// Running the independent tools the file tests compare against.
#pragma once

#include <QByteArray>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QString>
#include <QStringList>
#include <gtest/gtest.h>

// The tool's path, or empty: then the calling test skips, except in CI, where
// the tools are installed by scripts/setup and a missing one is a failure.
#define KV_REQUIRE_TOOL(var, name)                                                                 \
    const QString var = QStandardPaths::findExecutable(QStringLiteral(name));                      \
    if (var.isEmpty()) {                                                                           \
        if (qEnvironmentVariable("CI") == QLatin1String("true")) FAIL() << name " is missing";     \
        GTEST_SKIP() << name " is not installed";                                                  \
    }

// Runs a tool to its end; returns its standard error when it fails.
inline ::testing::AssertionResult RunTool(const QString& program, const QStringList& args,
                                          const QString& workDir = QString()) {
    QProcess p;
    if (!workDir.isEmpty()) p.setWorkingDirectory(workDir);
    p.start(program, args);
    if (!p.waitForFinished(60000) || p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0)
        return ::testing::AssertionFailure()
               << program.toStdString() << " " << args.join(' ').toStdString() << ": "
               << p.readAllStandardError().toStdString();
    return ::testing::AssertionSuccess();
}

inline QByteArray ReadAll(const QString& path) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) return QByteArray("<unreadable>");
    return f.readAll();
}

inline void WriteAll(const QString& path, const QByteArray& bytes) {
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate)) << path.toStdString();
    ASSERT_EQ(f.write(bytes), bytes.size());
}
