// kelvora-cli: the command-line programmer. See kelvora-cli --help.
#include "cli/Cli.h"
#include "common/FileName.h"

#include <QCoreApplication>
#include <csignal>
#include <pthread.h>
#include <thread>
#include <unistd.h>

int main(int argc, char** argv) {
    // Ctrl+C stops the chip operation the way the panel's Stop does, so the
    // loader is left at its prompt; a second one ends the program at once.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    std::thread([set] {
        int count = 0;
        for (;;) {
            int sig = 0;
            if (sigwait(&set, &sig) != 0) continue;
            if (++count > 1) _exit(130);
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
