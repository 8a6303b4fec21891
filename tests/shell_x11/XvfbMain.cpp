// GoogleTest main on a real X display: an Xvfb server of its own (its
// display number chosen by the server, so parallel suites never collide),
// then the same QApplication and settings folders as every other suite.
#include <QApplication>
#include <QDir>
#include <QTemporaryDir>
#include <cstdio>
#include <cstdlib>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace {

pid_t server = -1;

void StopServer() {
    if (server > 0) {
        kill(server, SIGTERM);
        waitpid(server, nullptr, 0);
        server = -1;
    }
}

// Starts Xvfb and returns its display (":N"), or empty when it cannot run.
std::string StartServer() {
    int fds[2];
    if (pipe(fds) != 0) return {};
    server = fork();
    if (server == 0) {
        close(fds[0]);
        // The server must not outlive a suite that aborts: it holds the
        // test runner's output open, and the run would wait for it.
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        const std::string fd = std::to_string(fds[1]);
        execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1920x1200x24",
               "-nolisten", "tcp", static_cast<char*>(nullptr));
        _exit(127);
    }
    close(fds[1]);
    std::string number;
    pollfd p{fds[0], POLLIN, 0};
    char c = 0;
    // the server writes its display number and a newline once it listens
    while (poll(&p, 1, 20000) == 1 && read(fds[0], &c, 1) == 1 && c != '\n')
        number += c;
    close(fds[0]);
    if (number.empty()) {
        StopServer();
        return {};
    }
    return ":" + number;
}

} // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    const bool listing = ::testing::GTEST_FLAG(list_tests);
    if (!listing) {
        const std::string display = StartServer();
        if (display.empty()) {
            std::fprintf(stderr, "Xvfb did not start (scripts/setup installs it)\n");
            return 1;
        }
        setenv("DISPLAY", display.c_str(), 1);
        setenv("QT_QPA_PLATFORM", "xcb", 1);
        unsetenv("WAYLAND_DISPLAY");
    } else {
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
    }
    QTemporaryDir home;
    qputenv("XDG_CONFIG_HOME", QDir(home.path()).filePath("config").toUtf8());
    qputenv("XDG_DATA_HOME", QDir(home.path()).filePath("data").toUtf8());
    qputenv("XDG_RUNTIME_DIR", home.path().toUtf8());
    int rc = 0;
    {
        QApplication app(argc, argv);
        QApplication::setApplicationName(QStringLiteral("kelvora"));
        rc = RUN_ALL_TESTS();
    }
    StopServer();
    return rc;
}
