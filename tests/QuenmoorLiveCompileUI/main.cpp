// The scratchpad library's tests run inside one QApplication, on the offscreen platform unless the
// environment names another (ctest sets it; tests that need a real X server start one of their own). The
// Qt main executor is installed for the whole run, user settings and the staged snippet artifacts go to a
// private folder, so that nothing of the user's (or of another checkout's) is read. Freed memory is reused
// as the program reuses it.

#include "QuenmoorLiveCompileUI/QtMainExecutor.hpp"
#include "QuenmoorLiveCompileUI/ScratchTextView.hpp"

#include "QuenmoorSynth/platform/MainExecutor.hpp"

#include <QApplication>
#include <QSettings>
#include <QStandardPaths>

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

int main(int argc, char** argv) {
    std::signal(SIGPIPE, SIG_IGN);
    QuenmoorLiveCompileUI::reuseFreedLayoutMemory();
    ::testing::InitGoogleTest(&argc, argv);
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");

    char dataHome[] = "/tmp/quenmoor-ui-tests-XXXXXX";
    if (mkdtemp(dataHome) == nullptr) return 2;
    setenv("XDG_DATA_HOME", dataHome, 1);
    const std::string configHome = std::string(dataHome) + "/config";
    setenv("XDG_CONFIG_HOME", configHome.c_str(), 1);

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
    std::error_code ignored;
    std::filesystem::remove_all(dataHome, ignored);
    return result;
}
