// The scratchpad model's compiled runs and renders against the real C++ compiler: the starter text runs
// and reports, an edit made during the compile shows once it ends, work overlapping a compile is refused, a
// failed compile lists every diagnostic (warnings too) with its location, and a render writes a file that
// sox reads back as asked, also under a locale that writes decimal commas. Compiles are slow on a small
// machine, so there are few.

#include "tests/QuenmoorLiveCompileUI/ScratchModelTestSupport.hpp"

#include "QuenmoorLiveCompile/LiveCompiler.hpp"

#include "tests/support/MachineTimeScale.hpp"
#include "tests/support/OutsideTools.hpp"

#include <algorithm>
#include <charconv>
#include <clocale>
#include <regex>
#include <set>

using namespace QuenmoorLiveCompileUI;
using ScratchModelTest::ModelTest;
using Kind = ScratchConsoleEntry::Kind;
namespace fs = std::filesystem;

namespace {

/// Sets the C locale for the test's lifetime, as the application object does from the environment.
class ScopedLocale {
public:
    explicit ScopedLocale(const char* name)
        : old_(std::setlocale(LC_ALL, nullptr)) {
        applied_ = std::setlocale(LC_ALL, name) != nullptr;
    }
    ~ScopedLocale() { std::setlocale(LC_ALL, old_.c_str()); }
    bool applied() const { return applied_; }

private:
    std::string old_;
    bool applied_ = false;
};

/// "RMS     amplitude:" of `sox <file> -n stat`.
double soxRMS(const fs::path& path) {
    const auto result = QuenmoorTest::runTool({"sox", path.string(), "-n", "stat"});
    std::smatch match;
    const std::regex rms(R"(RMS\s+amplitude:\s+([0-9.eE+-]+))");
    if (!std::regex_search(result.output, match, rms)) {
        ADD_FAILURE() << "sox said: " << result.output;
        return 0.0;
    }
    // Read without the C locale, which the test switches to one that writes decimal commas.
    double value = 0.0;
    const std::string text = match[1].str();
    std::from_chars(text.data(), text.data() + text.size(), value);
    return value;
}

std::string soxi(const std::string& flag, const fs::path& path) {
    const auto result = QuenmoorTest::runTool({"soxi", flag, path.string()});
    EXPECT_EQ(result.exitCode, 0) << result.output;
    // soxi may warn on lines of their own before the answer; the answer is the last line.
    std::string text = result.output;
    while (!text.empty() && text.back() == '\n')
        text.pop_back();
    return text.substr(text.find_last_of('\n') + 1);
}

} // namespace

TEST_F(ModelTest, TheStarterSnippetRunsAndAnEditDuringTheCompileShowsWhenItEnds) {
    make(QuenmoorScratchModel::defaultPlaceholder());
    std::optional<bool> answer;
    model->run(false, [&](bool succeeded) { answer = succeeded; });
    EXPECT_TRUE(model->isCompiling());
    EXPECT_EQ(model->statusMessage(), QString::fromUtf8("Compiling…"));
    EXPECT_EQ(model->reevalState(), ReevalState::compiling());

    // Overlapping work is refused while the compile runs; an edit keeps the state until it ends.
    model->setText(QuenmoorScratchModel::defaultPlaceholder() + "\n");
    EXPECT_EQ(model->reevalState(), ReevalState::compiling());
    std::optional<bool> refused;
    model->run(true, [&](bool succeeded) { refused = succeeded; });
    EXPECT_EQ(refused, false);
    refused.reset();
    model->renderToFile("/nonexistent/never.wav", QuenmoorSynth::AudioFileFormat::wavInt16, 1.0,
                        [&](bool succeeded) { refused = succeeded; });
    EXPECT_EQ(refused, false);
    model->resetSession();
    EXPECT_EQ(model->statusMessage(), QString::fromUtf8("Compiling…"));
    EXPECT_TRUE(model->consoleEntries().empty());

    ASSERT_TRUE(waitFor([&] { return answer.has_value(); }));
    ASSERT_TRUE(*answer) << model->statusMessage().toStdString();
    EXPECT_FALSE(model->isCompiling());
    EXPECT_EQ(model->statusMessage(), "Ran (replaced). Tracked synths: 1.");
    ASSERT_EQ(model->consoleEntries().size(), 2u);
    EXPECT_EQ(model->consoleEntries()[0].kind, Kind::message);
    EXPECT_EQ(model->consoleEntries()[0].text, QString::fromUtf8("playing 440 Hz sine — stereo, centered"));
    EXPECT_EQ(model->consoleEntries()[1].kind, Kind::info);
    EXPECT_EQ(model->consoleEntries()[1].text, "Ran (replaced). Tracked synths: 1.");
    EXPECT_EQ(model->trackedSynthCount(), 1);
    EXPECT_EQ(model->loadedSnippetCount(), 1);
    EXPECT_EQ(model->reevalState(), ReevalState::dirty());
    EXPECT_EQ(model->lastEvaluatedText(), QuenmoorScratchModel::defaultPlaceholder());
    model->setText(QuenmoorScratchModel::defaultPlaceholder());
    EXPECT_EQ(model->reevalState(), ReevalState::clean());

    model->resetSession();
    EXPECT_EQ(model->statusMessage(),
              QString::fromUtf8(
                  "Session reset. 1 snippet libraries still mapped — Restart to reclaim that memory."));
    EXPECT_EQ(model->trackedSynthCount(), 0);
    EXPECT_EQ(model->snippetMemoryHint(), std::nullopt);
}

TEST_F(ModelTest, AFailedCompileListsEveryDiagnosticWithItsLocation) {
    make("(void)(1 / 0);\nundeclaredName = 3;\n");
    ASSERT_FALSE(runAndWait(false));
    const auto& diagnostics = model->diagnostics();
    ASSERT_GE(diagnostics.size(), 2u);
    EXPECT_EQ(model->statusMessage(),
              QString::fromUtf8("Compile failed — ") + QString::number(diagnostics.size()) + " diagnostics.");
    EXPECT_EQ(model->reevalState(), ReevalState::failed(static_cast<int64_t>(diagnostics.size())));
    bool sawWarning = false;
    for (const auto& diagnostic : diagnostics)
        sawWarning = sawWarning || diagnostic.severity == QuenmoorLiveCompile::DiagnosticSeverity::warning;
    EXPECT_TRUE(sawWarning);
    ASSERT_EQ(model->consoleEntries().size(), diagnostics.size());
    for (size_t i = 0; i < diagnostics.size(); ++i) {
        const ScratchConsoleEntry& entry = model->consoleEntries()[i];
        EXPECT_EQ(entry.kind, Kind::error);
        EXPECT_EQ(entry.text, QString::fromStdString(diagnostics[i].message));
        if (diagnostics[i].line)
            EXPECT_EQ(entry.location,
                      QString::number(*diagnostics[i].line) + ":" + QString::number(diagnostics[i].column));
        else
            EXPECT_EQ(entry.location, std::nullopt);
    }
    // Both lines are named, in the compiler's order (g++ goes by line, clang++ gives errors first).
    std::vector<QString> lines;
    for (const auto& entry : model->consoleEntries())
        if (entry.location) lines.push_back(entry.location->section(':', 0, 0));
    EXPECT_NE(std::find(lines.begin(), lines.end(), "1"), lines.end());
    EXPECT_NE(std::find(lines.begin(), lines.end(), "2"), lines.end());
    EXPECT_FALSE(model->isCompiling());
}

TEST_F(ModelTest, ARenderWritesTheFileSoxReadsBackAndRefusesABadDurationOrAGraphProgram) {
    make("context.play([] { return make<Pan2>(make<OscSin::Audio>(440, 0.0, TableInterpolation::linear, "
         "nullptr, "
         "0.5, 0.0), 0, 1, 0); });\n");
    QuenmoorTest::TemporaryFolder folder;

    // Zero, negative and NaN durations touch nothing.
    for (double duration : {0.0, -1.0, std::nan("")}) {
        const fs::path never = folder / "never.wav";
        std::optional<bool> answer;
        model->renderToFile(never, QuenmoorSynth::AudioFileFormat::wavInt16, duration,
                            [&](bool succeeded) { answer = succeeded; });
        EXPECT_EQ(answer, false);
        EXPECT_FALSE(fs::exists(never));
        EXPECT_EQ(model->consoleEntries().back().kind, Kind::error);
        EXPECT_EQ(model->consoleEntries().back().text,
                  "Render duration must be a positive number of seconds.");
    }
    EXPECT_FALSE(model->isCompiling());

    // The application object sets the C locale from the environment; the texts stay the same.
    const ScopedLocale german("de_DE.UTF-8");
    ASSERT_TRUE(german.applied()) << "locales-all is needed";
    const fs::path tone = folder / "tone.wav";
    model->updateSelection(" \n\t"); // a blank selection renders the whole buffer
    std::optional<bool> answer;
    model->renderToFile(tone, QuenmoorSynth::AudioFileFormat::wavInt16, 1.0,
                        [&](bool succeeded) { answer = succeeded; });
    EXPECT_TRUE(model->isCompiling());
    ASSERT_TRUE(waitFor([&] { return answer.has_value(); }));
    ASSERT_TRUE(*answer) << model->consoleEntries().back().text.toStdString();
    EXPECT_EQ(model->consoleEntries().back().kind, Kind::info);
    EXPECT_EQ(model->consoleEntries().back().text, QString::fromUtf8("Rendered 1.00 s → tone.wav"));
    EXPECT_FALSE(model->isCompiling());
    EXPECT_EQ(model->reevalState(), ReevalState::dirty());
    EXPECT_EQ(model->loadedSnippetCount(), 0); // the offline session's snippet is not the live one's
    EXPECT_EQ(model->trackedSynthCount(), 0);  // and nothing was added to the live engine

    EXPECT_EQ(soxi("-r", tone), "48000");
    EXPECT_EQ(soxi("-c", tone), "2");
    EXPECT_EQ(soxi("-b", tone), "16");
    EXPECT_EQ(soxi("-s", tone), "48000");
    EXPECT_GT(soxRMS(tone), 0.05);

    // With a selection, only the selection is compiled: the rest of the buffer would not.
    const QString snippet = model->text();
    model->setText("this is no C++\n" + snippet);
    model->updateSelection(snippet);
    const fs::path selection = folder / "selection.caf";
    answer.reset();
    model->renderToFile(selection, QuenmoorSynth::AudioFileFormat::cafFloat32, 0.5,
                        [&](bool succeeded) { answer = succeeded; });
    ASSERT_TRUE(waitFor([&] { return answer.has_value(); }));
    ASSERT_TRUE(*answer) << model->consoleEntries().back().text.toStdString();
    EXPECT_EQ(model->consoleEntries().back().text, QString::fromUtf8("Rendered 0.50 s → selection.caf"));
    EXPECT_EQ(soxi("-s", selection), "24000");
    EXPECT_GT(soxRMS(selection), 0.05);
    model->updateSelection("");

    // The graph starter text is no C++: the render fails with the compiler's error.
    model->switchMode(ScratchEvalMode::graphDSL);
    model->setText(QuenmoorScratchModel::graphDSLPlaceholder());
    const fs::path graph = folder / "graph.wav";
    answer.reset();
    model->renderToFile(graph, QuenmoorSynth::AudioFileFormat::wavInt16, 1.0,
                        [&](bool succeeded) { answer = succeeded; });
    ASSERT_TRUE(waitFor([&] { return answer.has_value(); }));
    EXPECT_FALSE(*answer);
    EXPECT_EQ(model->consoleEntries().back().kind, Kind::error);
    EXPECT_TRUE(model->consoleEntries().back().text.startsWith("Render failed: "));
    EXPECT_FALSE(fs::exists(graph));
    EXPECT_FALSE(model->isCompiling());

    // Nothing to render.
    model->setText(" \n");
    answer.reset();
    model->renderToFile(graph, QuenmoorSynth::AudioFileFormat::wavInt16, 1.0,
                        [&](bool succeeded) { answer = succeeded; });
    EXPECT_EQ(answer, false);
    EXPECT_EQ(model->consoleEntries().back().text, "Nothing to render.");
}

TEST_F(ModelTest, CompletionAsksTheLanguageServerAndAResetShutsItDown) {
    make("OscS");
    // clangd indexes the library's headers first: on a loaded machine that takes longer than the window's
    // own time-outs allow, so the test scales them.
    EXPECT_EQ(model->completionTimeouts().request, std::chrono::seconds(15));
    model->setCompletionTimeouts({.request = QuenmoorTest::scaled(std::chrono::seconds(120)),
                                  .firstDiagnostics = QuenmoorTest::scaled(std::chrono::seconds(240))});
    std::optional<std::vector<QuenmoorLiveCompile::LSPCompletionItem>> items;
    // The first request starts the server: the status line says so at once, and shows what it showed
    // before once the answer is in.
    const QString before = model->statusMessage();
    model->completionItems(
        0, 4, [&](std::vector<QuenmoorLiveCompile::LSPCompletionItem> answer) { items = answer; });
    EXPECT_EQ(model->statusMessage(), QuenmoorScratchModel::completionStartingText());
    ASSERT_TRUE(waitFor([&] { return items.has_value(); }));
    EXPECT_EQ(model->statusMessage(), before);
    const bool found = std::any_of(items->begin(), items->end(),
                                   [](const auto& item) { return item.label.rfind("OscSin", 0) == 0; });
    EXPECT_TRUE(found) << items->size() << " items";

    // Later requests start nothing; the list holds each text once (a class and its constructors insert the
    // same name).
    model->setText("OscSin::Au");
    items.reset();
    model->completionItems(
        0, 10, [&](std::vector<QuenmoorLiveCompile::LSPCompletionItem> answer) { items = answer; });
    EXPECT_EQ(model->statusMessage(), before);
    ASSERT_TRUE(waitFor([&] { return items.has_value(); }));
    std::set<std::string> texts;
    for (const auto& item : *items)
        EXPECT_TRUE(texts.insert(item.insertText).second) << item.insertText << " is listed twice";
    EXPECT_EQ(texts.count("Audio"), 1u) << items->size() << " items";

    model->resetSession();
    EXPECT_EQ(model->statusMessage(), "Session reset.");
    items.reset();
    model->completionItems(
        0, 4, [&](std::vector<QuenmoorLiveCompile::LSPCompletionItem> answer) { items = answer; });
    EXPECT_EQ(model->statusMessage(), QuenmoorScratchModel::completionStartingText());
    ASSERT_TRUE(waitFor([&] { return items.has_value(); }));
    EXPECT_FALSE(items->empty()); // a new server answers after the reset
    EXPECT_EQ(model->statusMessage(), "Session reset.");
}

TEST_F(ModelTest, CompletionGivesUpOnTheLanguageServerAfterTheTimeOutSetOnTheModel) {
    // No language server answers within a millisecond: the request gives up and the answer is empty, where
    // the default time-outs would have waited for the items.
    make("OscS");
    model->setCompletionTimeouts(
        {.request = std::chrono::milliseconds(1), .firstDiagnostics = std::chrono::milliseconds(1)});
    std::optional<std::vector<QuenmoorLiveCompile::LSPCompletionItem>> items;
    model->completionItems(
        0, 4, [&](std::vector<QuenmoorLiveCompile::LSPCompletionItem> answer) { items = answer; });
    ASSERT_TRUE(waitFor([&] { return items.has_value(); }));
    EXPECT_TRUE(items->empty()) << items->size() << " items";
}

TEST_F(ModelTest, ACompileFailureWithoutLocatedDiagnosticsShowsOneUnlocatedDiagnostic) {
    // g++ accepts the text, the assembler refuses it: its message carries no line and column. (clang++
    // assembles in itself and puts the refusal on the line.)
    make("asm(\".error \\\"quenmoorAssemblerRefusal\\\"\");\n");
    const std::optional<std::string> gxx = QuenmoorLiveCompile::LiveCompiler::findInPATH("g++");
    ASSERT_TRUE(gxx.has_value());
    setenv("QUENMOOR_CXX", gxx->c_str(), 1);
    const bool succeeded = runAndWait(false);
    unsetenv("QUENMOOR_CXX");
    ASSERT_FALSE(succeeded);
    EXPECT_EQ(model->statusMessage(), QString::fromUtf8("Compile failed — see console."));
    ASSERT_EQ(model->diagnostics().size(), 1u);
    EXPECT_EQ(model->diagnostics().front().line, std::nullopt);
    EXPECT_EQ(model->diagnostics().front().column, 0);
    EXPECT_NE(model->diagnostics().front().message.find("quenmoorAssemblerRefusal"), std::string::npos);
    EXPECT_EQ(model->reevalState(), ReevalState::failed(1));
    ASSERT_EQ(model->consoleEntries().size(), 1u);
    EXPECT_EQ(model->consoleEntries().front().kind, Kind::error);
    EXPECT_EQ(model->consoleEntries().front().location, std::nullopt);
}

TEST_F(ModelTest, ACompilerThatCannotStartIsACompilerError) {
    make("context.reportMessage(\"never\");\n");
    setenv("QUENMOOR_CXX", "/nonexistent/quenmoor-c++", 1);
    const bool succeeded = runAndWait(false);
    unsetenv("QUENMOOR_CXX");
    EXPECT_FALSE(succeeded);
    EXPECT_TRUE(model->statusMessage().startsWith("Compiler error: "))
        << model->statusMessage().toStdString();
    EXPECT_TRUE(model->diagnostics().empty());
    EXPECT_EQ(model->reevalState(), ReevalState::failed(0));
    ASSERT_EQ(model->consoleEntries().size(), 1u);
    EXPECT_EQ(model->consoleEntries().front().kind, Kind::error);
    EXPECT_EQ(model->consoleEntries().front().text, model->statusMessage());
}

// A snippet whose body throws after playing: the run fails (no clean badge) and says why, and what it
// played before the throw keeps playing, tracked.
TEST_F(ModelTest, ASnippetThatThrowsIsAFailedRun) {
    make("context.play([] { return make<OscSin::Audio>(440, 0.0, TableInterpolation::linear, nullptr, 0.1, "
         "0.0); });\nthrow std::runtime_error(\"quenmoorBoom\");\n");
    EXPECT_FALSE(runAndWait(false));
    EXPECT_EQ(model->statusMessage(), "Error: snippet failed: quenmoorBoom");
    EXPECT_EQ(model->reevalState(), ReevalState::failed(0));
    EXPECT_EQ(model->trackedSynthCount(), 1);
    EXPECT_EQ(model->loadedSnippetCount(), 1);
    std::vector<QString> texts = consoleTexts();
    EXPECT_NE(std::find(texts.begin(), texts.end(), "snippet failed: quenmoorBoom"), texts.end());
}

// The live engine's blocks are 512 frames: a render of 1 s still holds 48000 frames, not 94 whole blocks.
TEST_F(ModelTest, ARenderWritesExactlyTheAskedDurationWhateverTheBlockSize) {
    EngineTest::EngineShape shape;
    shape.blockSize = 512;
    make("context.play([] { return make<OscSin::Audio>(440, 0.0, TableInterpolation::linear, nullptr, 0.5, "
         "0.0); });\n",
         shape);
    QuenmoorTest::TemporaryFolder folder;
    struct Case {
        double seconds;
        const char* frames;
    };
    for (const Case& c : {Case{1.0, "48000"}, Case{0.01, "480"}}) {
        const fs::path file = folder / ("take" + std::string(c.frames) + ".wav");
        std::optional<bool> answer;
        model->renderToFile(file, QuenmoorSynth::AudioFileFormat::wavInt16, c.seconds,
                            [&](bool succeeded) { answer = succeeded; });
        ASSERT_TRUE(waitFor([&] { return answer.has_value(); }));
        ASSERT_TRUE(*answer) << model->consoleEntries().back().text.toStdString();
        EXPECT_EQ(soxi("-s", file), c.frames);
        EXPECT_GT(soxRMS(file), 0.1);
    }
}

// A snippet that plays an event pattern with every default (one voice per beat at 120 bpm, each sounding 0.9
// beat) renders all of its notes, on their exact samples: the offline engine waits for the pattern before
// every block. numpy reads the onsets out of the file.
TEST_F(ModelTest, ARenderOfAPatternHoldsEveryNoteOnItsSample) {
    make("auto pattern = std::make_shared<EventPattern<ClosureSynthesizer>>([] {\n"
         "    return std::make_shared<ClosureSynthesizer>(ValidBus(0), [] { return ValidGeneratorInput(0.5); "
         "});\n"
         "});\n"
         "pattern->play(context.engine());\n");
    QuenmoorTest::TemporaryFolder folder;
    const fs::path file = folder / "pattern.wav";
    std::optional<bool> answer;
    model->renderToFile(file, QuenmoorSynth::AudioFileFormat::wavFloat32, 8.0,
                        [&](bool succeeded) { answer = succeeded; });
    ASSERT_TRUE(waitFor([&] { return answer.has_value(); }));
    ASSERT_TRUE(*answer) << model->consoleEntries().back().text.toStdString();
    const auto onsets = QuenmoorTest::runTool(
        {"/usr/bin/python3", "-c",
         "import sys, warnings, numpy, scipy.io.wavfile as w\n"
         "warnings.simplefilter('ignore')\n"
         "rate, data = w.read(sys.argv[1])\n"
         "s = (data[:, 0] != 0).astype(int)\n"
         "print(' '.join(str(i) for i in numpy.flatnonzero(numpy.diff(numpy.concatenate(([0], s))) == 1)))\n",
         file.string()});
    ASSERT_EQ(onsets.exitCode, 0) << onsets.output;
    std::string expected;
    for (int beat = 0; beat < 16; ++beat)
        expected += (beat ? " " : "") + std::to_string(beat * 24000);
    EXPECT_EQ(onsets.output, expected + "\n");
}

// A snippet whose routine is paced by sleeping never waits on the engine's clock: the render names it in the
// console within seconds and goes on without it, and Kill All Sound (Ctrl+K) ends the render, which says so
// and keeps the file it wrote.
TEST_F(ModelTest, ARenderHeldByASleepingRoutineSaysSoAndKillAllSoundEndsIt) {
    make(ScratchModelTest::sleepingRoutineSnippet);
    QuenmoorTest::TemporaryFolder folder;
    const fs::path file = folder / "stuck.wav";
    std::optional<bool> answer;
    // An hour: far longer than the test lets it render.
    model->renderToFile(file, QuenmoorSynth::AudioFileFormat::wavInt16, 3600.0,
                        [&](bool succeeded) { answer = succeeded; });
    const auto said = [&](const std::string& words) { return ScratchModelTest::consoleSays(*model, words); };
    ASSERT_TRUE(waitFor([&] { return said("QuenmoorRoutine #") || answer.has_value(); }));
    ASSERT_FALSE(answer.has_value()) << model->consoleEntries().back().text.toStdString();
    EXPECT_TRUE(said("has not waited on the engine's clock since; rendering on without it"));
    EXPECT_TRUE(model->isCompiling());
    model->clearTracked();
    ASSERT_TRUE(waitFor([&] { return answer.has_value(); }, std::chrono::seconds(60)));
    EXPECT_FALSE(*answer);
    EXPECT_TRUE(said("Render cancelled after ")) << model->consoleEntries().back().text.toStdString();
    EXPECT_FALSE(model->isCompiling());
    // sox reads what the render kept.
    const double seconds = std::stod(soxi("-D", file));
    EXPECT_GT(seconds, 0.0);
    EXPECT_LT(seconds, 3600.0);
}
