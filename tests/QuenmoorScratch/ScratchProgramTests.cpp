// The program QuenmoorScratch itself, started as a child on the tests' X server with no JACK server to
// play on: it says that the engine failed to start, still shows its window at its full size, and closing
// the window ends it with status 0. Also the window's placement on a screen.

#include "QuenmoorScratch/ScratchAppDelegate.hpp"

#include "QuenmoorLiveCompile/HeldFolder.hpp"
#include "QuenmoorLiveCompile/LiveCompiler.hpp"
#include "QuenmoorSynth/engine/SynthesisEngine.hpp"

#include "tests/QuenmoorLiveCompileUI/ScratchWindowTestSupport.hpp"
#include "tests/support/JackTestServer.hpp"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <sys/types.h>
#include <unistd.h>
#include <utility>
#include <vector>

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

/// The process of the window titled `title` other than `except` (xdotool reads the window's _NET_WM_PID);
/// 0 while there is none.
pid_t windowProcess(const QString& title, pid_t except, QString& window) {
    const QStringList windows =
        runXTool("xdotool", {"search", "--onlyvisible", "--name", "^" + title + "$"}).split('\n');
    for (const QString& candidate : windows) {
        if (candidate.isEmpty()) continue;
        const pid_t pid = runXTool("xdotool", {"getwindowpid", candidate}).toInt();
        if (pid > 0 && pid != except) {
            window = candidate;
            return pid;
        }
    }
    return 0;
}

/// Whether the process runs: a process that ended counts as gone even before whoever adopted it reaps it.
bool processExists(pid_t pid) {
    if (pid <= 0) return false;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    if (!std::getline(stat, text)) return false;
    const size_t name = text.rfind(')');
    return name != std::string::npos && name + 2 < text.size() && text[name + 2] != 'Z' &&
           text[name + 2] != 'X';
}

/// The ports jack_lsp lists, or nothing when it did not answer within its time-out.
std::optional<QStringList> jackPorts() {
    QProcess lsp;
    lsp.start("jack_lsp", {});
    if (!lsp.waitForFinished(30'000)) {
        lsp.kill();
        lsp.waitForFinished(5000);
        return std::nullopt;
    }
    if (lsp.exitStatus() != QProcess::NormalExit || lsp.exitCode() != 0) return std::nullopt;
    return QString::fromUtf8(lsp.readAllStandardOutput()).split('\n', Qt::SkipEmptyParts);
}

// The program's engine takes the running server's period as its block, up to the largest block of 512, so
// that every period carries one block's work, and above that the period's largest divisor up to 512 (a
// period of 480 took blocks of 32, and one of 1000 blocks of 8); the control block stays 64. Without a
// server it takes 64, which divides every power-of-two period from 64 up (512 did a whole block's work in
// one of every four periods of 128).
TEST(ScratchProgramJack, TheLiveEngineTakesTheServersPeriodAsItsBlock) {
    for (const auto& [period, block] : {std::pair{64, 64}, std::pair{256, 256}, std::pair{1024, 512},
                                        std::pair{480, 480}, std::pair{1000, 500}}) {
        QuenmoorTest::JackTestServer jack(48000, period);
        ASSERT_TRUE(jack.running()) << jack.failure();
        const auto engine = QuenmoorScratch::makeLiveEngine();
        EXPECT_EQ(engine->blockSize(), block) << "period " << period;
        EXPECT_EQ(engine->controlBlockSize(), 64) << "period " << period;
    }
    const std::string absent = "quenmoor-test-absent-" + std::to_string(getpid());
    setenv("JACK_DEFAULT_SERVER", absent.c_str(), 1);
    EXPECT_EQ(QuenmoorScratch::makeLiveEngine()->blockSize(), 64);
    unsetenv("JACK_DEFAULT_SERVER");
}

// A snippet hangs the audio thread; Run > Restart to Reclaim Memory then starts a new instance. The old
// instance's JACK client, which cannot be closed under its stuck thread, must go with the old process:
// the new one inherits none of its descriptors. Afterwards a fresh JACK client (jack_lsp) answers, only the
// new instance's ports are listed, and the new instance quits at Ctrl+Q within seconds.
TEST(ScratchProgramJack, ARestartAfterAStuckAudioThreadLeavesTheServerAnsweringAndTheNewInstanceQuits) {
    QuenmoorTest::JackTestServer jack(48000, 256);
    ASSERT_TRUE(jack.running()) << jack.failure();
    QTemporaryDir home;
    ASSERT_TRUE(home.isValid());
    QProcess program;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("JACK_DEFAULT_SERVER", QString::fromStdString(jack.name()));
    environment.insert("JACK_NO_START_SERVER", "1");
    environment.insert("XDG_DATA_HOME", home.path() + "/data");
    environment.insert("XDG_CACHE_HOME", home.path() + "/cache");
    program.setProcessEnvironment(environment);
    program.setProcessChannelMode(QProcess::SeparateChannels);
    program.start(QStringLiteral(QUENMOOR_BINARY_DIR "/bin/QuenmoorScratch"), {});
    ASSERT_TRUE(program.waitForStarted(30'000)) << program.errorString().toStdString();
    const pid_t first = static_cast<pid_t>(program.processId());
    pid_t second = 0;
    // Whatever happens below, no instance outlives the test.
    struct Ending {
        QProcess& program;
        pid_t& second;
        ~Ending() {
            if (processExists(second)) kill(second, SIGKILL);
            if (program.state() != QProcess::NotRunning) {
                program.kill();
                program.waitForFinished(10'000);
            }
        }
    } ending{program, second};

    const QString title = QString::fromUtf8(QuenmoorScratch::windowTitle);
    QString window;
    ASSERT_TRUE(ScratchWindowTest::waitFor(
        [&] { return windowProcess(title, 0, window) == first || program.state() == QProcess::NotRunning; },
        120'000));
    ASSERT_FALSE(window.isEmpty()) << program.readAllStandardError().toStdString();

    // A generator that never returns, typed over the starter text and run.
    const QString hang =
        "struct Hang : GeneratorBase { Hang() : GeneratorBase(GeneratorConformance::audioGenerator, 1) "
        "{} protected: BlockView _computeSamples(const SynthGraph&, int64_t count) override { "
        "for (;;) { volatile int spin = 0; (void)spin; } return _result.view(count); } }; "
        "context.play([] { return make<Hang>(); });";
    runXTool("xdotool", {"windowfocus", "--sync", window, "key", "--clearmodifiers", "ctrl+a"});
    runXTool("xdotool", {"windowfocus", "--sync", window, "type", "--clearmodifiers", "--delay", "5", hang});
    runXTool("xdotool", {"windowfocus", "--sync", window, "key", "--clearmodifiers", "ctrl+Return"});
    ASSERT_TRUE(ScratchWindowTest::waitFor(
        [&] {
            return program.peek(1 << 16).contains("[QuenmoorScratch] Audio thread stuck") ||
                   program.state() == QProcess::NotRunning;
        },
        600'000))
        << program.readAllStandardOutput().toStdString() << program.readAllStandardError().toStdString();
    ASSERT_EQ(program.state(), QProcess::Running);

    // Run > Restart to Reclaim Memory (the menu's last item), then the question's default button.
    runXTool("xdotool", {"windowfocus", "--sync", window, "key", "--clearmodifiers", "alt"});
    for (int i = 0; i < 3; ++i)
        runXTool("xdotool", {"key", "--clearmodifiers", "Right"});
    runXTool("xdotool", {"key", "--clearmodifiers", "Down", "Up", "Return"});
    // The question is a window of the program's own beside the main one.
    ASSERT_TRUE(ScratchWindowTest::waitFor(
        [&] {
            const QStringList windows = runXTool("xdotool", {"search", "--onlyvisible", "--pid",
                                                             QString::number(first), "--name", "."})
                                            .split('\n', Qt::SkipEmptyParts);
            return windows.size() > 1;
        },
        60'000))
        << "no restart question showed";
    runXTool("xdotool", {"key", "--clearmodifiers", "Return"});

    ASSERT_TRUE(ScratchWindowTest::waitFor([&] { return program.state() == QProcess::NotRunning; }, 60'000))
        << "the old instance did not quit";
    ASSERT_TRUE(ScratchWindowTest::waitFor([&] { return (second = windowProcess(title, first, window)) > 0; },
                                           120'000))
        << "no new instance showed its window";

    // The old client is gone with its process; a fresh client answers, and one client of the program is
    // left, the new instance's ("Quenmoor", or "Quenmoor-01" when it came while the old one was still there).
    std::optional<QStringList> ports;
    const auto programClients = [&] {
        std::set<QString> clients;
        for (const QString& port : *ports)
            if (port.startsWith("Quenmoor") && port.endsWith(":output_1"))
                clients.insert(port.section(':', 0, 0));
        return clients.size();
    };
    EXPECT_TRUE(ScratchWindowTest::waitFor(
        [&] {
            ports = jackPorts();
            return ports && programClients() == 1;
        },
        60'000))
        << (ports ? ports->join(' ').toStdString() : std::string("jack_lsp did not answer")) << "\n"
        << program.readAllStandardOutput().toStdString() << program.readAllStandardError().toStdString()
        << "\nThe server said:\n"
        << jack.serverOutput();

    runXTool("xdotool", {"windowfocus", "--sync", window, "key", "--clearmodifiers", "ctrl+q"});
    EXPECT_TRUE(ScratchWindowTest::waitFor([&] { return !processExists(second); }, 30'000))
        << "the new instance did not quit at Ctrl+Q";
    EXPECT_TRUE(jackPorts().has_value()) << "jack_lsp did not answer after the new instance quit";
}

/// The scratchpad program started on the tests' X server without an audio server, with its data, cache
/// and temporary folders in `home`; stopped at the end of the test whatever happened.
class ScratchProgramRun {
public:
    explicit ScratchProgramRun(const QString& home) {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert("JACK_DEFAULT_SERVER",
                           "quenmoor-nobody-" + QString::number(QCoreApplication::applicationPid()));
        environment.insert("JACK_NO_START_SERVER", "1");
        environment.insert("XDG_DATA_HOME", home + "/data");
        environment.insert("XDG_CACHE_HOME", home + "/cache");
        environment.insert("TMPDIR", home + "/tmp");
        QDir().mkpath(home + "/tmp");
        program.setProcessEnvironment(environment);
        program.setProcessChannelMode(QProcess::SeparateChannels);
        program.start(QStringLiteral(QUENMOOR_BINARY_DIR "/bin/QuenmoorScratch"), {});
    }
    ~ScratchProgramRun() {
        if (program.state() != QProcess::NotRunning) {
            program.kill();
            program.waitForFinished(10'000);
        }
    }

    /// Waits for the program's window; empty when it did not show.
    QString window() {
        const pid_t pid = static_cast<pid_t>(program.processId());
        const QString title = QString::fromUtf8(QuenmoorScratch::windowTitle);
        QString found;
        ScratchWindowTest::waitFor(
            [&] { return windowProcess(title, 0, found) == pid || program.state() == QProcess::NotRunning; },
            120'000);
        return found;
    }
    /// Saves the buffer as `path` through the save panel, so that quitting asks nothing; whether the
    /// panel showed.
    bool saveAs(const QString& window, const QString& path) {
        runXTool("xdotool", {"windowfocus", "--sync", window, "key", "--clearmodifiers", "ctrl+s"});
        return answerSavePanel(window, path);
    }
    /// Waits for the save panel beside `window` and saves there as `path`; whether the panel showed and
    /// the file came.
    bool answerSavePanel(const QString& window, const QString& path) {
        const QString pid = QString::number(program.processId());
        QString panel;
        const bool shown = ScratchWindowTest::waitFor(
            [&] {
                const QStringList windows =
                    runXTool("xdotool", {"search", "--onlyvisible", "--pid", pid, "--name", "."})
                        .split('\n', Qt::SkipEmptyParts);
                for (const QString& candidate : windows)
                    if (candidate != window &&
                        runXTool("xdotool", {"getwindowname", candidate}) == "Save Quenmoor snippet") {
                        panel = candidate;
                        return true;
                    }
                return false;
            },
            60'000);
        if (!shown) return false;
        runXTool("xdotool", {"windowfocus", "--sync", panel, "key", "--clearmodifiers", "ctrl+a"});
        runXTool("xdotool", {"windowfocus", "--sync", panel, "type", "--clearmodifiers", path});
        runXTool("xdotool", {"windowfocus", "--sync", panel, "key", "--clearmodifiers", "Return"});
        return ScratchWindowTest::waitFor([&] { return QFile::exists(path); }, 60'000);
    }
    /// Ctrl+Q, and waits for the program to end; whether it ended with status 0.
    bool quit(const QString& window) {
        runXTool("xdotool", {"windowfocus", "--sync", window, "key", "--clearmodifiers", "ctrl+q"});
        return ScratchWindowTest::waitFor([&] { return program.state() == QProcess::NotRunning; }, 60'000) &&
               program.exitStatus() == QProcess::NormalExit && program.exitCode() == 0;
    }

    QProcess program;
};

// Quitting with an edited buffer that was never saved asks first: Escape keeps the program and the text;
// asked again, Save (the default button) asks where, writes the buffer there and then lets the program end.
TEST(ScratchProgram, QuittingWithAnEditedBufferAsksAndSaveWritesItBeforeTheProgramEnds) {
    QTemporaryDir home;
    ASSERT_TRUE(home.isValid());
    ScratchProgramRun run(home.path());
    QProcess& program = run.program;
    ASSERT_TRUE(program.waitForStarted(30'000)) << program.errorString().toStdString();
    const QString pid = QString::number(program.processId());

    const QString window = run.window();
    ASSERT_FALSE(window.isEmpty()) << program.readAllStandardError().toStdString();
    runXTool("xdotool", {"windowfocus", "--sync", window, "key", "--clearmodifiers", "ctrl+End"});
    runXTool("xdotool", {"windowfocus", "--sync", window, "type", "--clearmodifiers", "// kept"});

    // The program's visible windows other than the main one (the question, then the save panel).
    const auto otherWindow = [&] {
        const QStringList windows =
            runXTool("xdotool", {"search", "--onlyvisible", "--pid", pid, "--name", "."})
                .split('\n', Qt::SkipEmptyParts);
        for (const QString& candidate : windows)
            if (candidate != window) return candidate;
        return QString();
    };
    QString question;
    runXTool("xdotool", {"windowfocus", "--sync", window, "key", "--clearmodifiers", "ctrl+q"});
    ASSERT_TRUE(ScratchWindowTest::waitFor([&] { return !(question = otherWindow()).isEmpty(); }, 60'000))
        << "no question showed";
    runXTool("xdotool", {"windowfocus", "--sync", question, "key", "--clearmodifiers", "Escape"});
    ASSERT_TRUE(ScratchWindowTest::waitFor([&] { return otherWindow().isEmpty(); }, 60'000));
    EXPECT_EQ(program.state(), QProcess::Running);

    runXTool("xdotool", {"windowfocus", "--sync", window, "key", "--clearmodifiers", "ctrl+q"});
    ASSERT_TRUE(ScratchWindowTest::waitFor([&] { return !(question = otherWindow()).isEmpty(); }, 60'000))
        << "no question showed the second time";
    runXTool("xdotool", {"windowfocus", "--sync", question, "key", "--clearmodifiers", "Return"});
    const QString saved = home.path() + "/kept.cpp";
    ASSERT_TRUE(run.answerSavePanel(window, saved)) << "no save panel showed";

    ASSERT_TRUE(ScratchWindowTest::waitFor([&] { return program.state() == QProcess::NotRunning; }, 60'000))
        << "the program did not end after the save";
    EXPECT_EQ(program.exitCode(), 0);
    std::ifstream file(saved.toStdString());
    std::stringstream contents;
    contents << file.rdbuf();
    EXPECT_TRUE(contents.str().ends_with("// kept")) << contents.str();
    EXPECT_EQ(contents.str().find("// Ctrl+Enter"), 0u) << contents.str();
}

/// The processes whose command line mentions `path`: a compiler names its work folder or the
/// precompiled header it writes.
QStringList processesNaming(const QString& path) {
    QStringList found;
    QDir proc(QStringLiteral("/proc"));
    for (const QString& entry : proc.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        bool number = false;
        const pid_t pid = entry.toInt(&number);
        if (!number || !processExists(pid)) continue;
        QFile file("/proc/" + entry + "/cmdline");
        if (!file.open(QIODevice::ReadOnly)) continue;
        QByteArray line = file.readAll();
        line.replace('\0', ' ');
        if (line.contains(path.toUtf8())) found << entry + ": " + QString::fromUtf8(line.left(300));
    }
    return found;
}

/// The files under `folder`, at any depth, whose names contain `part`.
QStringList filesNamed(const QString& folder, const QString& part) {
    QStringList found;
    QDirIterator it(folder, QDir::Files | QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        if (it.fileName().contains(part)) found << path;
    }
    return found;
}

// The program ends without unwinding the threads that wait on compilers, which run in process groups of
// their own. Ctrl+Q during the first start's warm-up, and later during a compile, must leave no compiler
// running and none of their files: no half-written precompiled header in the cache and no work folder in
// the temporary folder. A precompiled header half-written by a program that could not clean up (a crash)
// is gone at the next start.
TEST(ScratchProgram, QuittingDuringTheWarmUpOrACompileLeavesNoCompilerAndNoWorkFile) {
    QTemporaryDir home;
    ASSERT_TRUE(home.isValid());
    const QString cache = home.path() + "/cache/QuenmoorScratch/pch";
    const QString temporary = home.path() + "/tmp";
    QString keyFolder;
    {
        ScratchProgramRun run(home.path());
        const QString window = run.window();
        ASSERT_FALSE(window.isEmpty()) << run.program.readAllStandardError().toStdString();
        // The warm-up starts with the window and writes its precompiled header under a temporary name.
        ASSERT_TRUE(ScratchWindowTest::waitFor(
            [&] {
                return (!filesNamed(cache, ".tmp").isEmpty() && !processesNaming(cache).isEmpty()) ||
                       run.program.state() == QProcess::NotRunning;
            },
            300'000));
        ASSERT_EQ(run.program.state(), QProcess::Running);
        keyFolder = QFileInfo(filesNamed(cache, ".tmp").front()).path();
        ASSERT_TRUE(run.quit(window)) << run.program.readAllStandardError().toStdString();
        const QStringList left = processesNaming(cache);
        EXPECT_TRUE(left.isEmpty()) << left.join('\n').toStdString();
        EXPECT_TRUE(filesNamed(cache, ".tmp").isEmpty())
            << filesNamed(cache, ".tmp").join('\n').toStdString();
    }

    // What a crash during a warm-up leaves: the compiler's own temporary copy and ours.
    const QStringList crashed = {keyFolder + "/QuenmoorSnippetPrelude.hpp.pch-0badf00d.tmp-FEEDFACE.tmp",
                                 keyFolder + "/QuenmoorSnippetPrelude.hpp.pch.tmp-FEEDFACE"};
    for (const QString& path : crashed) {
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(QByteArray(1 << 20, 'x'));
    }
    ScratchProgramRun run(home.path());
    const QString window = run.window();
    ASSERT_FALSE(window.isEmpty()) << run.program.readAllStandardError().toStdString();
    for (const QString& path : crashed)
        EXPECT_FALSE(QFile::exists(path)) << path.toStdString();

    // A snippet whose compile takes a while: constant evaluations of some 100000 steps in each of 60
    // instantiations. The run waits for the warm-up, then compiles in a work folder of its own.
    const QString slow =
        "auto slow = []<int I>(std::integral_constant<int, I>) { constexpr long sum = [] { long s = 0; "
        "for (long i = 0; i < 100000; ++i) s += i ^ I; return s; }(); return sum; }; "
        "long total = [&]<int... I>(std::integer_sequence<int, I...>) { long values[] = "
        "{slow(std::integral_constant<int, I>{})...}; long s = 0; for (long v : values) s += v; return s; "
        "}(std::make_integer_sequence<int, 60>{}); context.reportMessage(std::to_string(total));";
    runXTool("xdotool", {"windowfocus", "--sync", window, "key", "--clearmodifiers", "ctrl+a"});
    runXTool("xdotool", {"windowfocus", "--sync", window, "type", "--clearmodifiers", "--delay", "5", slow});
    // Saved, so that Ctrl+Q quits without asking about the edited buffer.
    ASSERT_TRUE(run.saveAs(window, home.path() + "/slow.cpp")) << "no save panel showed";
    runXTool("xdotool", {"windowfocus", "--sync", window, "key", "--clearmodifiers", "ctrl+Return"});
    // The compiler proper, not the question to clang++'s driver about the commands it would run.
    const auto compiling = [&] {
        const QStringList folders = filesNamed(temporary, "QuenmoorLiveCompile-");
        if (folders.isEmpty()) return false;
        for (const QString& process : processesNaming(folders.front()))
            if (!process.contains(" -### ")) return true;
        return false;
    };
    ASSERT_TRUE(ScratchWindowTest::waitFor(
        [&] { return compiling() || run.program.state() == QProcess::NotRunning; }, 600'000));
    ASSERT_EQ(run.program.state(), QProcess::Running);
    ASSERT_TRUE(run.quit(window)) << run.program.readAllStandardError().toStdString();
    const QStringList left = processesNaming(temporary);
    EXPECT_TRUE(left.isEmpty()) << left.join('\n').toStdString();
    EXPECT_TRUE(filesNamed(temporary, "QuenmoorLiveCompile-").isEmpty())
        << filesNamed(temporary, "QuenmoorLiveCompile-").join('\n').toStdString();
    EXPECT_TRUE(filesNamed(cache, ".tmp").isEmpty()) << filesNamed(cache, ".tmp").join('\n').toStdString();
}

/// A snippet whose compile takes a while: constant evaluations of some 100000 steps in each of 60
/// instantiations.
const QString slowSnippet =
    "auto slow = []<int I>(std::integral_constant<int, I>) { constexpr long sum = [] { long s = 0; "
    "for (long i = 0; i < 100000; ++i) s += i ^ I; return s; }(); return sum; }; "
    "long total = [&]<int... I>(std::integer_sequence<int, I...>) { long values[] = "
    "{slow(std::integral_constant<int, I>{})...}; long s = 0; for (long v : values) s += v; return s; "
    "}(std::make_integer_sequence<int, 60>{}); context.reportMessage(std::to_string(total));";

/// Types the slow snippet over the buffer of `run`'s window, saves it as `path` and runs it; waits until
/// its compiler proper runs (not the question to clang++'s driver about the commands it would run). The
/// compile's work folder, or nothing when no compile started.
std::optional<QString> startSlowCompile(ScratchProgramRun& run, const QString& window, const QString& path,
                                        const QString& temporary) {
    runXTool("xdotool", {"windowfocus", "--sync", window, "key", "--clearmodifiers", "ctrl+a"});
    runXTool("xdotool",
             {"windowfocus", "--sync", window, "type", "--clearmodifiers", "--delay", "5", slowSnippet});
    if (!run.saveAs(window, path)) return std::nullopt;
    const QStringList before = filesNamed(temporary, "QuenmoorLiveCompile-");
    runXTool("xdotool", {"windowfocus", "--sync", window, "key", "--clearmodifiers", "ctrl+Return"});
    std::optional<QString> folder;
    ScratchWindowTest::waitFor(
        [&] {
            for (const QString& candidate : filesNamed(temporary, "QuenmoorLiveCompile-"))
                if (!before.contains(candidate))
                    for (const QString& process : processesNaming(candidate + "/"))
                        if (!process.contains(" -### ")) folder = candidate;
            return folder.has_value() || run.program.state() == QProcess::NotRunning;
        },
        600'000);
    return folder;
}

/// The visible windows of process `pid` other than `window` (a question, a panel).
QStringList otherWindows(pid_t pid, const QString& window) {
    QStringList found =
        runXTool("xdotool", {"search", "--onlyvisible", "--pid", QString::number(pid), "--name", "."})
            .split('\n', Qt::SkipEmptyParts);
    found.removeAll(window);
    return found;
}

// SIGTERM, SIGINT (Ctrl+C in the terminal that started the program) and SIGHUP (that terminal closed) quit
// the program as its Quit item does. With edited text that was never saved the quit asks first, and Escape
// keeps the program and the text. With the text saved, a signal during a compile ends the program at once by
// that signal, and the quit path leaves no compiler running and no work folder behind.
TEST(ScratchProgram, SigtermOrSigintQuitsThroughTheQuitPathAndLeavesNoCompilerAndNoWorkFolder) {
    QTemporaryDir home;
    ASSERT_TRUE(home.isValid());
    const QString temporary = home.path() + "/tmp";
    for (const int number : {SIGTERM, SIGINT, SIGHUP}) {
        SCOPED_TRACE(strsignal(number));
        ScratchProgramRun run(home.path());
        QProcess& program = run.program;
        const QString window = run.window();
        ASSERT_FALSE(window.isEmpty()) << program.readAllStandardError().toStdString();
        const pid_t pid = static_cast<pid_t>(program.processId());

        runXTool("xdotool", {"windowfocus", "--sync", window, "key", "--clearmodifiers", "ctrl+End"});
        runXTool("xdotool", {"windowfocus", "--sync", window, "type", "--clearmodifiers", "// edited"});
        kill(pid, number);
        QStringList question;
        ASSERT_TRUE(ScratchWindowTest::waitFor(
            [&] {
                return !(question = otherWindows(pid, window)).isEmpty() ||
                       program.state() == QProcess::NotRunning;
            },
            60'000));
        ASSERT_EQ(program.state(), QProcess::Running) << "the program ended without asking";
        runXTool("xdotool", {"windowfocus", "--sync", question.front(), "key", "--clearmodifiers", "Escape"});
        ASSERT_TRUE(ScratchWindowTest::waitFor([&] { return otherWindows(pid, window).isEmpty(); }, 60'000));
        EXPECT_EQ(program.state(), QProcess::Running);

        const std::optional<QString> folder = startSlowCompile(
            run, window, home.path() + "/slow-" + QString::number(number) + ".cpp", temporary);
        ASSERT_TRUE(folder.has_value()) << program.readAllStandardError().toStdString();
        kill(pid, number);
        ASSERT_TRUE(
            ScratchWindowTest::waitFor([&] { return program.state() == QProcess::NotRunning; }, 60'000))
            << "the program did not end";
        EXPECT_EQ(program.exitStatus(), QProcess::CrashExit);
        EXPECT_EQ(program.exitCode(), number);
        const QStringList left = processesNaming(temporary + "/");
        EXPECT_TRUE(left.isEmpty()) << left.join('\n').toStdString();
        EXPECT_TRUE(filesNamed(temporary, "QuenmoorLiveCompile-").isEmpty())
            << filesNamed(temporary, "QuenmoorLiveCompile-").join('\n').toStdString();
    }
}

/// Whether signal `number` waits to be taken by process `pid` (or the process is gone).
bool signalPending(pid_t pid, int number) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("ShdPnd:", 0) == 0)
            return (std::stoull(line.substr(7), nullptr, 16) >> (number - 1)) & 1;
    return false;
}

// A snippet that never returns keeps the main thread from its event loop, which then reads no signal: a
// second SIGINT ends the program at once, and a single one once it has gone unanswered a few seconds; either
// way by that signal, leaving no compiler and no work folder.
TEST(ScratchProgram, AProgramWhoseMainThreadIsStuckEndsOnASecondSignalOrWhenOneGoesUnanswered) {
    QTemporaryDir home;
    ASSERT_TRUE(home.isValid());
    const QString temporary = home.path() + "/tmp";
    struct Case {
        int sent;
        const char* said;
    };
    for (const Case& c : {Case{2, "came again before the program answered it"},
                          Case{1, "went unanswered for 3 s: the program is stuck"}}) {
        SCOPED_TRACE(c.sent);
        ScratchProgramRun run(home.path());
        QProcess& program = run.program;
        const QString window = run.window();
        ASSERT_FALSE(window.isEmpty()) << program.readAllStandardError().toStdString();
        const pid_t pid = static_cast<pid_t>(program.processId());
        const QString marker = home.path() + "/stuck-" + QString::number(c.sent);
        const QString stuck =
            "std::fclose(std::fopen(\"" + marker + "\", \"w\")); volatile long n = 0; for (;;) n = n + 1;";
        runXTool("xdotool", {"windowfocus", "--sync", window, "key", "--clearmodifiers", "ctrl+a"});
        runXTool("xdotool",
                 {"windowfocus", "--sync", window, "type", "--clearmodifiers", "--delay", "5", stuck});
        runXTool("xdotool", {"windowfocus", "--sync", window, "key", "--clearmodifiers", "ctrl+Return"});
        ASSERT_TRUE(ScratchWindowTest::waitFor(
            [&] { return QFile::exists(marker) || program.state() == QProcess::NotRunning; }, 600'000));
        ASSERT_EQ(program.state(), QProcess::Running) << program.readAllStandardError().toStdString();
        for (int i = 0; i < c.sent; ++i) {
            // Signals of one kind do not queue: the next goes once the process has taken this one.
            kill(pid, SIGINT);
            ASSERT_TRUE(ScratchWindowTest::waitFor([&] { return !signalPending(pid, SIGINT); }, 60'000));
        }
        ASSERT_TRUE(
            ScratchWindowTest::waitFor([&] { return program.state() == QProcess::NotRunning; }, 60'000))
            << "the program did not end";
        EXPECT_EQ(program.exitStatus(), QProcess::CrashExit);
        EXPECT_EQ(program.exitCode(), SIGINT);
        const QString said = QString::fromUtf8(program.readAllStandardError());
        EXPECT_TRUE(said.contains(QString::fromUtf8(c.said))) << said.toStdString();
        EXPECT_TRUE(filesNamed(temporary, "QuenmoorLiveCompile-").isEmpty())
            << filesNamed(temporary, "QuenmoorLiveCompile-").join('\n').toStdString();
    }
}

/// Creates `path` as a folder that this process holds, as a running program holds its work.
std::optional<QuenmoorLiveCompile::HeldFolder> heldFolder(const QString& path) {
    try {
        return QuenmoorLiveCompile::HeldFolder::create(path.toStdString(), 0700);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// A program killed outright (SIGKILL, or a crash) cleans up nothing: its compiler runs on, its work folder
// stays, and a kill during a first start's staging leaves a half copy of some 100 MB. The next start ends
// that compiler and removes what no running program holds, and only that.
TEST(ScratchProgram, AfterAKillTheNextStartEndsTheLeftCompilerAndRemovesWhatNoRunningProgramHolds) {
    QTemporaryDir home;
    ASSERT_TRUE(home.isValid());
    const QString temporary = home.path() + "/tmp";
    const QString data = home.path() + "/data/QuenmoorScratch";
    std::optional<QString> killedFolder;
    {
        ScratchProgramRun run(home.path());
        const QString window = run.window();
        ASSERT_FALSE(window.isEmpty()) << run.program.readAllStandardError().toStdString();
        killedFolder = startSlowCompile(run, window, home.path() + "/slow.cpp", temporary);
        ASSERT_TRUE(killedFolder.has_value()) << run.program.readAllStandardError().toStdString();
        kill(static_cast<pid_t>(run.program.processId()), SIGKILL);
        ASSERT_TRUE(run.program.waitForFinished(30'000));
    }
    EXPECT_TRUE(QFileInfo(*killedFolder).isDir());

    // What a kill during staging leaves, what programs that run hold, and names that are not ours.
    const QString hex = QString::fromStdString(QuenmoorLiveCompile::LiveCompiler::newUUIDHex());
    const QString halfCopy = data + "/.LiveCompile.staging-" + hex;
    ASSERT_TRUE(QDir().mkpath(halfCopy + "/include/QuenmoorSynth"));
    QFile library(halfCopy + "/libQuenmoorDynamic.so");
    ASSERT_TRUE(library.open(QIODevice::WriteOnly));
    library.write(QByteArray(1 << 20, 'x'));
    library.close();
    const QStringList held = {data + "/.LiveCompile.staging-" +
                                  QString::fromStdString(QuenmoorLiveCompile::LiveCompiler::newUUIDHex()),
                              temporary + "/QuenmoorLiveCompile-" +
                                  QString::fromStdString(QuenmoorLiveCompile::LiveCompiler::newUUIDHex())};
    std::vector<QuenmoorLiveCompile::HeldFolder> holding;
    for (const QString& path : held) {
        auto folder = heldFolder(path);
        ASSERT_TRUE(folder.has_value()) << path.toStdString();
        holding.push_back(std::move(*folder));
    }
    const QStringList notOurs = {temporary + "/QuenmoorLiveCompile-notours",
                                 data + "/.LiveCompile.staging-x"};
    for (const QString& path : notOurs)
        ASSERT_TRUE(QDir().mkpath(path));

    ScratchProgramRun run(home.path());
    const QString window = run.window();
    ASSERT_FALSE(window.isEmpty()) << run.program.readAllStandardError().toStdString();
    const QStringList left = processesNaming(*killedFolder + "/");
    EXPECT_TRUE(left.isEmpty()) << left.join('\n').toStdString();
    EXPECT_FALSE(QFileInfo::exists(*killedFolder));
    EXPECT_FALSE(QFileInfo::exists(halfCopy));
    for (const QString& path : held + notOurs)
        EXPECT_TRUE(QFileInfo(path).isDir()) << path.toStdString();
    EXPECT_TRUE(run.quit(window)) << run.program.readAllStandardError().toStdString();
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
