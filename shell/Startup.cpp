#include "shell/Startup.h"

#include "common/ui/Dialogs.h"
#include "common/FileName.h"
#include "device/Comm.h"

#include <QApplication>
#include <QIcon>
#include <csignal>
#include <unistd.h>

namespace {

// Qt's own options, which QApplication takes out of argv (with one dash or
// two, and "=VALUE" or the next argument for their value). Known here so
// that an unknown option is refused before there is a display to need.
int QtOption(QByteArrayView arg) {
    static constexpr const char* withValue[] = {"platform",
                                                "platformpluginpath",
                                                "platformtheme",
                                                "plugin",
                                                "qwindowgeometry",
                                                "qwindowicon",
                                                "qwindowtitle",
                                                "session",
                                                "style",
                                                "stylesheet",
                                                "display",
                                                "geometry",
                                                "title",
                                                "icon",
                                                "name",
                                                "visual",
                                                "ncols",
                                                "cmap",
                                                "im",
                                                "inputstyle"};
    static constexpr const char* flags[] = {"reverse", "widgetcount", "nograb",
                                            "dograb",  "sync",        "qmljsdebugger"};
    if (!arg.startsWith('-')) return 0;
    arg = arg.sliced(arg.startsWith("--") ? 2 : 1);
    const qsizetype eq = arg.indexOf('=');
    const QByteArrayView key = eq < 0 ? arg : arg.first(eq);
    for (const char* o : withValue)
        if (key == o) return eq < 0 ? 2 : 1;
    for (const char* o : flags)
        if (key == o) return 1;
    return 0;
}

} // namespace

TStartArgs ParseStartArgs(int argc, const char* const* argv) {
    TStartArgs a;
    bool optionsEnd = false;
    for (int i = 1; i < argc; ++i) {
        const QByteArrayView arg(argv[i]);
        if (const int n = optionsEnd ? 0 : QtOption(arg); n > 0) {
            i += n - 1;
        } else if (!optionsEnd && arg == "--") {
            optionsEnd = true;
        } else if (!optionsEnd && (arg == "--help" || arg == "-h")) {
            return {TStartArgs::Help, {}, {}};
        } else if (!optionsEnd && arg == "--version") {
            return {TStartArgs::Version, {}, {}};
        } else if (!optionsEnd && arg.startsWith('-')) {
            if (a.Kind == TStartArgs::Run) {
                a.Kind = TStartArgs::Usage;
                a.Error = QStringLiteral("unknown option ") + DisplayFileName(DecodeFileName(arg));
            }
        } else if (arg.isEmpty()) {
            if (a.Kind == TStartArgs::Run) {
                a.Kind = TStartArgs::Usage;
                a.Error = QStringLiteral("an empty file name");
            }
        } else {
            // Bytes kept: a name that is not UTF-8 must still open. Made
            // absolute, so that the recent files name it from anywhere.
            QByteArray name = arg.toByteArray();
            if (!name.startsWith('/')) {
                char cwd[4096];
                if (::getcwd(cwd, sizeof cwd)) name = QByteArray(cwd) + '/' + name;
            }
            a.Files << DecodeFileName(name);
        }
    }
    if (a.Kind == TStartArgs::Usage) a.Files.clear();
    return a;
}

QString StartHelpText() {
    return QStringLiteral(R"(Usage: kelvora [OPTION]... [FILE]...
The memory-image editor and serial-line chip programmer of KelVora.

FILE, a raw binary or an Intel HEX image, is opened as "Open file" opens it:
names ending in ".hex", ".ihx" or ".ihex" (any case) are Intel HEX, others
binary (a file of another name that holds only Intel HEX records: the
program asks). Given several, it opens the first.

  -h, --help     show this help and exit
  --version      show the version and exit

Qt's own options (-style, -platform, ...) are taken as well.
See also kelvora-cli(1) and kelvora-sim(1).
)");
}

QString StartVersionText() {
    return QStringLiteral("kelvora " KELVORA_VERSION "\n");
}

void SetUpApplication() {
    QApplication::setApplicationName(QStringLiteral("kelvora"));
    QApplication::setApplicationVersion(QStringLiteral(KELVORA_VERSION));
    // Lets the desktop match the window to the installed menu entry.
    QGuiApplication::setDesktopFileName(QStringLiteral("kelvora"));
    // Titles the program's message boxes.
    SetApplicationTitle(QStringLiteral("Kel-Vora"));
    // The installed theme's icon where there is one, else the built-in copy:
    // every window of the program and the task bar show it.
    QApplication::setWindowIcon(QIcon::fromTheme(QStringLiteral("kelvora"),
                                                 QIcon(QStringLiteral(":/kelvora/kelvora.svg"))));
}

namespace {
void EndAtOnce(int sig) {
    TComm::DropExclusiveModes();
    raise(sig); // the handler was reset on entry: delivered on return
}
} // namespace

void DropExclusiveModeOnSignals() {
    struct sigaction end {};
    end.sa_handler = EndAtOnce;
    sigemptyset(&end.sa_mask);
    end.sa_flags = SA_RESETHAND;
    for (int sig : {SIGTERM, SIGHUP, SIGINT, SIGQUIT, SIGABRT, SIGPIPE})
        sigaction(sig, &end, nullptr);
}
