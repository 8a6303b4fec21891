// kelvora-cli: the command-line programmer. See kelvora-cli --help.
#include "cli/Cli.h"
#include "common/FileName.h"
#include "device/Comm.h"

#include <QCoreApplication>
#include <csignal>
#include <pthread.h>
#include <thread>
#include <unistd.h>

namespace {
// Signals whose default action ends the program at once (a reader of the
// output gone, Ctrl+\, abort()): the port's exclusive mode goes first, then
// the default action as before.
void EndAtOnce(int sig) {
    TComm::DropExclusiveModes();
    raise(sig); // the handler was reset on entry: delivered on return
}
} // namespace

int main(int argc, char** argv) {
    struct sigaction end {};
    end.sa_handler = EndAtOnce;
    sigemptyset(&end.sa_mask);
    end.sa_flags = SA_RESETHAND;
    for (int sig : {SIGPIPE, SIGQUIT, SIGABRT})
        sigaction(sig, &end, nullptr);

    // Ctrl+C stops the chip operation the way the panel's Stop does, so the
    // loader is left at its prompt and the port is closed as usual; a second
    // one ends the program at once. SIGTERM and SIGHUP (the terminal gone)
    // do the same. The signals are taken on a thread of their own, blocked
    // everywhere else.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    std::thread([set] {
        int count = 0;
        for (;;) {
            int sig = 0;
            if (sigwait(&set, &sig) != 0) continue;
            if (++count > 1) {
                // Exiting skips the port's close: a pseudo-terminal would
                // stay exclusive, and the next open by another user fail.
                TComm::DropExclusiveModes();
                _exit(128 + sig);
            }
            CliStop();
        }
    }).detach();

    QCoreApplication app(argc, argv);
    // The settings file and folders are the program's own.
    QCoreApplication::setApplicationName(QStringLiteral("kelvora"));
    // As the system gives them: Qt's own list has lost every byte of a
    // file name that is not UTF-8.
    QStringList args;
    for (int i = 1; i < argc; ++i)
        args << DecodeFileName(argv[i]);
    TCliStreams s;
    s.In = isatty(STDIN_FILENO) ? stdin : nullptr;
    s.ErrIsTerminal = isatty(STDERR_FILENO);
    return CliMain(args, s);
}
