// The program QuenmoorScratch itself, started as a child on the tests' X server with no JACK server to
// play on: it says that the engine failed to start, still shows its window at its full size, and closing
// the window ends it with status 0. Also the window's placement on a screen.

#include "QuenmoorScratch/ScratchAppDelegate.hpp"

#include "tests/QuenmoorLiveCompileUI/ScratchWindowTestSupport.hpp"

#include <QProcess>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

/// Runs an X tool to its end while the event loop keeps serving; its standard output, trimmed.
QString runXTool(const QString& program, const QStringList& arguments, int timeoutMs = 60'000) {
    QProcess tool;
    tool.start(program, arguments);
    ScratchWindowTest::waitFor([&] { return tool.state() == QProcess::NotRunning; }, timeoutMs);
    if (tool.state() != QProcess::NotRunning) {
        tool.kill();
        tool.waitForFinished(5000);
    }
    return QString::fromUtf8(tool.readAllStandardOutput()).trimmed();
}

TEST(ScratchProgram, WithoutAnAudioServerItSaysSoShowsItsWindowAndQuitsWithStatusZeroWhenClosed) {
    QTemporaryDir dataHome;
    ASSERT_TRUE(dataHome.isValid());
    QProcess program;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // A server name nobody runs, and no server started behind the program's back.
    environment.insert("JACK_DEFAULT_SERVER",
                       "quenmoor-nobody-" + QString::number(QCoreApplication::applicationPid()));
    environment.insert("JACK_NO_START_SERVER", "1");
    environment.insert("XDG_DATA_HOME", dataHome.path());
    program.setProcessEnvironment(environment);
    program.setProcessChannelMode(QProcess::SeparateChannels);
    program.start(QStringLiteral(QUENMOOR_BINARY_DIR "/bin/QuenmoorScratch"), {});
    ASSERT_TRUE(program.waitForStarted(30'000)) << program.errorString().toStdString();

    const QString title = QString::fromUtf8(QuenmoorScratch::windowTitle);
    QString window;
    ASSERT_TRUE(ScratchWindowTest::waitFor(
        [&] {
            window = runXTool("xdotool", {"search", "--onlyvisible", "--name", "^" + title + "$"})
                         .section('\n', 0, 0);
            return !window.isEmpty() || program.state() == QProcess::NotRunning;
        },
        120'000));
    ASSERT_FALSE(window.isEmpty()) << program.readAllStandardError().toStdString();

    const QString info = runXTool("xwininfo", {"-id", window});
    const QRegularExpression width(R"(Width:\s+(\d+))");
    const QRegularExpression height(R"(Height:\s+(\d+))");
    EXPECT_GE(width.match(info).captured(1).toInt(), 820) << info.toStdString();
    EXPECT_GE(height.match(info).captured(1).toInt(), 420) << info.toStdString();
    EXPECT_EQ(runXTool("xdotool", {"getwindowname", window}), title);

    EXPECT_TRUE(ScratchWindowTest::waitFor(
        [&] { return program.peek(1 << 16).contains("[QuenmoorScratch] Engine failed to start: "); }));

    // Ctrl+W is File > Close: the last window closes and the program quits.
    runXTool("xdotool", {"windowfocus", "--sync", window, "key", "--clearmodifiers", "ctrl+w"});
    ASSERT_TRUE(ScratchWindowTest::waitFor([&] { return program.state() == QProcess::NotRunning; }, 60'000));
    EXPECT_EQ(program.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(program.exitCode(), 0) << program.readAllStandardError().toStdString();
    const QString output = QString::fromUtf8(program.readAllStandardOutput());
    EXPECT_TRUE(output.startsWith("[QuenmoorScratch] Engine failed to start: ")) << output.toStdString();
    EXPECT_EQ(output.count('\n'), 1) << output.toStdString();
}

TEST(ScratchProgram, TheWindowTakesThreeQuartersOfTheFreeAreaOnItsLeftEdgeCentredVertically) {
    struct Case {
        std::optional<QRectF> available;
        QRectF expected;
    };
    const std::vector<Case> cases = {
        {QRectF(0, 0, 1440, 875), QRectF(0, 109.375, 1080, 656.25)},
        {std::nullopt, QRectF(0, 112.5, 1080, 675)},
        {QRectF(100, 30, 1920, 1050), QRectF(100, 161.25, 1440, 787.5)},
    };
    for (const Case& c : cases)
        EXPECT_EQ(QuenmoorScratch::placeWindow(c.available), c.expected);
}

} // namespace
