// kelvora-cli as a child process, for the suites that drive it end to end.
// The suite defines KV_CLI_PROGRAM, the program's path.
#pragma once

#include <QProcess>
#include <QString>
#include <QStringList>

struct TCliResult {
    int Code = -1; // the exit status; -2: ended by a signal; -1: timed out
    QString Out, Err;
};

// Its stdin is a pipe, not a terminal, closed at once.
inline TCliResult RunCli(const QStringList& args, int ms = 60000) {
    QProcess p;
    p.start(QStringLiteral(KV_CLI_PROGRAM), args);
    p.closeWriteChannel();
    TCliResult r;
    if (!p.waitForFinished(ms)) {
        p.kill();
        p.waitForFinished();
        r.Err = QStringLiteral("(timed out)");
        return r;
    }
    r.Code = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -2;
    r.Out = QString::fromLocal8Bit(p.readAllStandardOutput());
    r.Err = QString::fromLocal8Bit(p.readAllStandardError());
    return r;
}
