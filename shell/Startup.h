// What the program's main routine does before and around the window: its
// command line, and the application's name, title and icon.
#pragma once

#include <QString>
#include <QStringList>

struct TStartArgs {
    enum TKind { Run, Help, Version, Usage } Kind = Run;
    QStringList Files; // absolute, as bytes (DecodeFileName), to open
    QString Error;     // for Usage
};

// argv[1..] as the system gives them. --help and --version win wherever they
// stand (before "--"). Qt's own options (-style, -platform, ...) are passed
// over, so the whole line is checked before the application object exists,
// and again for the files once Qt has taken its options out of argv.
TStartArgs ParseStartArgs(int argc, const char* const* argv);

QString StartHelpText();
QString StartVersionText();

// Name, desktop entry, message box title and window icon.
void SetUpApplication();

// A signal that ends the program (SIGTERM, SIGHUP, SIGINT, SIGQUIT, SIGABRT,
// SIGPIPE) first leaves the open port as a close leaves it: a
// pseudo-terminal keeps exclusive mode after the program's end, and the
// next open by another user would fail. Then the signal ends the program
// as it would have.
void DropExclusiveModeOnSignals();
