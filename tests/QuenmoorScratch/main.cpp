// The scratchpad program's tests run on a real X server of their own: main() starts Xvfb on a free display
// (it reports the display it chose), points Qt's xcb platform and the X tools (xdotool, xwininfo) at it, and
// stops it when the tests are done. Snippet artifacts are staged into a private folder, and user settings go
// to Qt's test folders. Listing the tests needs no X server.

#include "QuenmoorLiveCompileUI/QtMainExecutor.hpp"

#include "QuenmoorSynth/platform/MainExecutor.hpp"

#include <QApplication>
#include <QSettings>
#include <QStandardPaths>

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <memory>
#include <poll.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {

bool listingOnly(int argc, char** argv) {
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], "--gtest_list_tests") == 0) return true;
    return false;
}

/// Starts Xvfb on a display it picks; the display number, or -1 (with the reason on stderr).
int startXvfb(pid_t& pid) {
    int report[2];
    if (pipe(report) != 0) return -1;
    const std::string fd = std::to_string(report[1]);
    const char* arguments[] = {"Xvfb",        "-displayfd", fd.c_str(), "-screen",  "0",
                               "1440x900x24", "-nolisten",  "tcp",      "-noreset", nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addclose(&actions, report[0]);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    const int spawned =
        posix_spawnp(&pid, "Xvfb", &actions, nullptr, const_cast<char* const*>(arguments), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(report[1]);
    if (spawned != 0) {
        std::fprintf(stderr, "Xvfb could not be started: %s\n", std::strerror(spawned));
        close(report[0]);
        return -1;
    }
    std::string text;
    pollfd waiting{report[0], POLLIN, 0};
    while (text.find('\n') == std::string::npos) {
        if (poll(&waiting, 1, 30'000) <= 0) break;
        char buffer[32];
        const ssize_t got = read(report[0], buffer, sizeof buffer);
        if (got <= 0) break;
        text.append(buffer, static_cast<size_t>(got));
    }
    close(report[0]);
    if (text.empty()) {
        std::fprintf(stderr, "Xvfb reported no display\n");
        kill(pid, SIGTERM);
        waitpid(pid, nullptr, 0);
        return -1;
    }
    return std::atoi(text.c_str());
}

} // namespace

int main(int argc, char** argv) {
    std::signal(SIGPIPE, SIG_IGN);
    ::testing::InitGoogleTest(&argc, argv);
    if (listingOnly(argc, argv)) return RUN_ALL_TESTS();

    pid_t xvfb = -1;
    const int display = startXvfb(xvfb);
    if (display < 0) return 2;
    const std::string name = ":" + std::to_string(display);
    setenv("DISPLAY", name.c_str(), 1);
    setenv("QT_QPA_PLATFORM", "xcb", 1);
    unsetenv("WAYLAND_DISPLAY");

    char dataHome[] = "/tmp/quenmoor-scratch-tests-XXXXXX";
    if (mkdtemp(dataHome) == nullptr) return 2;
    setenv("XDG_DATA_HOME", dataHome, 1);
    const std::string configHome = std::string(dataHome) + "/config";

    int result = 0;
    {
        QApplication application(argc, argv);
        QStandardPaths::setTestModeEnabled(true);
        // Test mode sends settings to one folder under the home folder that every test process shares, and
        // ctest runs them side by side: each process keeps its settings in its own folder instead.
        for (const QSettings::Format format : {QSettings::NativeFormat, QSettings::IniFormat})
            QSettings::setPath(format, QSettings::UserScope, QString::fromStdString(configHome));
        QuenmoorSynth::setCurrentMainExecutor(std::make_shared<QuenmoorLiveCompileUI::QtMainExecutor>());
        result = RUN_ALL_TESTS();
        QuenmoorSynth::setCurrentMainExecutor(nullptr);
    }
    kill(xvfb, SIGTERM);
    waitpid(xvfb, nullptr, 0);
    std::error_code ignored;
    std::filesystem::remove_all(dataHome, ignored);
    return result;
}
