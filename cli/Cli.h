// kelvora-cli: the command-line programmer over the chip families' protocol
// code, and the image file conversion and CRC commands.
#pragma once

#include <QStringList>
#include <cstdio>

struct TCliStreams {
    FILE* Out = stdout;         // what a command reports (info, crc)
    FILE* Err = stderr;         // boxes, notices, progress, errors
    FILE* In = nullptr;         // questions are read from here when it is a terminal
    bool ErrIsTerminal = false; // a progress bar instead of lines
};

// Exit status: 0 success, 1 the operation failed or found a difference,
// 2 a usage error.
enum TCliExit { ceSuccess = 0, ceFailed = 1, ceUsage = 2 };

// args without the program name. A QCoreApplication must exist.
int CliMain(const QStringList& args, const TCliStreams& streams);

// From any thread (a signal's): stops the running chip operation.
void CliStop();

// The text of --help.
QString CliHelpText();
