/*
 * Checks two sides of running a C++ snippet in a live session: the source text wrapped around the
 * user's code, and what the running entry can do through its context. The wrapping tests compare
 * generated source as exact strings and run none of it. The session tests call start first, then
 * hand runSnippet a body made by snippetRunning, which plays, frees or reports through the
 * context. Results are read back from the session's counts and messages and from rendered levels.
 * The tests and the entry share currentBody, entryCalls and entryOnMainThread.
 */
#include "tests/QuenmoorLiveCompile/LiveSessionTestSupport.hpp"

#include "QuenmoorLiveCompile/LiveSessionError.hpp"
#include "QuenmoorLiveCompile/SnippetContext.hpp"
#include "QuenmoorLiveCompile/SnippetHarness.hpp"

#include "QuenmoorSynth/platform/EngineAddError.hpp"

#include <algorithm>
#include <atomic>
#include <functional>
#include <thread>

using namespace QuenmoorLiveCompile;
using namespace LiveSessionTest;

namespace {

// Splits at each newline and keeps empty lines, so a text that ends in a newline gives one last
// empty string: "a\n" becomes "a" and "". An empty text gives one empty string, because the loop
// also runs when start equals the size.
std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    while (start <= text.size()) {
        const size_t end = text.find('\n', start);
        lines.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return lines;
}

} // namespace

TEST(SnippetHarness, TheUsersTextStartsOnLine11AndIsClosedAfterIt) {
    const WrappedSnippet empty = SnippetHarness::wrap("");
    EXPECT_EQ(empty.source, std::string(SnippetHarness::header()) + "\n    }\n}\n");
    EXPECT_EQ(empty.userBodyLineOffset, 11);
    // The exact size makes any edit to the header fail here, even one that keeps its number of
    // lines.
    EXPECT_EQ(SnippetHarness::header().size(), 477u);
    EXPECT_EQ(SnippetHarness::trailer(), "\n    }\n}\n");

    const WrappedSnippet three = SnippetHarness::wrap("int a = 1;\n  int b = 2;\nint c = a + b;");
    EXPECT_EQ(three.userBodyLineOffset, 11);
    const std::vector<std::string> lines = linesOf(three.source);
    ASSERT_GE(lines.size(), 15u);
    EXPECT_EQ(lines[0], "#include <QuenmoorSynth/QuenmoorSynth.hpp>");
    EXPECT_EQ(
        lines[5],
        "extern \"C\" __attribute__((visibility(\"default\"))) void quenmoor_snippet_entry(void* ctx) {");
    EXPECT_EQ(lines[10], "int a = 1;");
    EXPECT_EQ(lines[11], "  int b = 2;");
    EXPECT_EQ(lines[12], "int c = a + b;");
    EXPECT_EQ(lines[13], "    }");
    EXPECT_EQ(lines[14], "}");
    EXPECT_EQ(quenmoorSnippetEntrySymbol, "quenmoor_snippet_entry");
}

// Preprocessor lines that include something go to file scope in runs, each run whole: its defines,
// conditionals and includes in their order, so that every line keeps its meaning. They go after the header's
// two #include lines, numbered as the user's lines, and leave empty lines in the body. A conditional around
// code stays where it is.
TEST(SnippetHarness, RunsOfPreprocessorLinesThatIncludeMoveWholeToFileScope) {
    struct Case {
        std::string body;
        // The text expected at file scope, each run led by a #line with the number its first line
        // had in the body: a run that starts on the second body line gets 11 + 1 = 12. Empty when
        // nothing moves.
        std::string moved;
        // Each moved line leaves its newline here, so the code after it keeps its number.
        std::string bodyLeft;
    };
    const std::vector<Case> cases = {
        {"#define NDEBUG\n#include <cassert>\nassert(false);",
         "#line 11\n#define NDEBUG\n#include <cassert>\n", "\n\nassert(false);"},
        {"#if __has_include(<format>)\n#  include <format>\n#else\n// none\n#endif\nint a;",
         "#line 11\n#if __has_include(<format>)\n#  include <format>\n#else\n// none\n#endif\n",
         "\n\n\n\n\nint a;"},
        {"#if 0\n#include <no_such_header>\n#endif\n", "#line 11\n#if 0\n#include <no_such_header>\n#endif\n",
         "\n\n\n"},
        {"int a;\n#define N 3\n  #  include <list>\n// after\nint b;",
         "#line 12\n#define N 3\n  #  include <list>\n", "int a;\n\n\n// after\nint b;"},
        {"#define F(x) \\\n  (x)\n#include <vector>\nint a = F(1);",
         "#line 11\n#define F(x) \\\n  (x)\n#include <vector>\n", "\n\n\nint a = F(1);"},
        {"#include <vector>\nint a;\n#include <list>\n",
         "#line 11\n#include <vector>\n#line 13\n#include <list>\n", "\nint a;\n\n"},
        // A conditional around code, and defines that include nothing, stay in the body.
        {"#ifdef X\nint a = 1;\n#include <vector>\n#endif", "",
         "#ifdef X\nint a = 1;\n#include <vector>\n#endif"},
        {"#define M 1\nint a = M;", "", "#define M 1\nint a = M;"},
        {"#include <map>\n#ifdef X\nint a;\n#endif", "#line 11\n#include <map>\n",
         "\n#ifdef X\nint a;\n#endif"},
    };
    const std::string header(SnippetHarness::header());
    // The offset where the header's third line starts, just past its two includes. This is where
    // moved runs are inserted.
    const size_t includes = header.find("using namespace");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        const WrappedSnippet wrapped = SnippetHarness::wrap(c.body);
        const std::string expected =
            header.substr(0, includes) + (c.moved.empty() ? "" : c.moved + "#line 3\n") +
            header.substr(includes) + c.bodyLeft + std::string(SnippetHarness::trailer());
        EXPECT_EQ(wrapped.source, expected);
        EXPECT_EQ(wrapped.userBodyLineOffset, 11);
        const int64_t movedLines = std::count(c.moved.begin(), c.moved.end(), '\n');
        EXPECT_EQ(wrapped.userBodySourceLine, 11 + movedLines + (c.moved.empty() ? 0 : 1));
        // The numbered form leaves out the moved runs and their #line directives, so a plain count
        // of its lines agrees with the reported numbers.
        EXPECT_EQ(SnippetHarness::numberedSource(wrapped),
                  header + c.bodyLeft + std::string(SnippetHarness::trailer()));
    }
}

TEST_F(SessionTest, ASnippetRunPlaysThroughItsContextOnTheMainThread) {
    start();
    run("0.5");
    session->runSnippet(snippetRunning([](SnippetContext& context) {
        EXPECT_TRUE(context.play([] { return QuenmoorSynth::ValidGeneratorInput(0.25); }));
        EXPECT_TRUE(context.play(1, [] { return QuenmoorSynth::ValidGeneratorInput(0.125); }));
        context.reportSampleRate(context.engine()->sampleRate());
        context.reportMessage("playing");
    }));
    EXPECT_TRUE(entryOnMainThread);
    EXPECT_EQ(session->loadedSnippetCount(), 1);
    // One synth from the graph run and two from the snippet: a snippet adds to what is playing.
    EXPECT_EQ(session->trackedSynthCount(), 3);
    EXPECT_EQ(session->reportedSampleRate(), 48000.0);
    EXPECT_EQ(session->drainMessages(), std::vector<std::string>({"playing"}));
    renderBus(1);
    // Bus 0 sums the graph's 0.5 and the snippet's 0.25. These levels are exact in binary, so they
    // can be compared without a tolerance.
    EXPECT_EQ(EngineTest::busSamples(*engine, 0)[0], 0.75f);
    EXPECT_EQ(EngineTest::busSamples(*engine, 1)[0], 0.125f);
    // The next graph run replaces what the snippet played.
    run("");
    EXPECT_EQ(steadyLevel(), 0.0f);
}

TEST_F(SessionTest, ANullContextDoesNothingAndAThrowingBodyIsLogged) {
    start();
    const int before = entryCalls;
    currentBody = [](SnippetContext&) { ADD_FAILURE() << "the body ran without a context"; };
    testSnippetEntry(nullptr);
    // The entry counts its call even when it is given no context, which shows that it was reached
    // and that only the body was skipped.
    EXPECT_EQ(entryCalls, before + 1);
    // The run fails with what the body threw, after the library was kept loaded.
    try {
        session->runSnippet(snippetRunning([](SnippetContext& context) {
            context.reportMessage("before");
            throw std::runtime_error("boom");
        }));
        ADD_FAILURE() << "a throwing body made a run that succeeded";
    } catch (const LiveSessionError& error) {
        EXPECT_EQ(error.kind(), LiveSessionError::Kind::snippetFailed);
        EXPECT_STREQ(error.what(), "snippet failed: boom");
    }
    // A message reported before the throw is kept, and the failure is logged after it.
    EXPECT_EQ(session->drainMessages(), std::vector<std::string>({"before", "snippet failed: boom"}));
    EXPECT_EQ(session->loadedSnippetCount(), 1);
}

TEST_F(SessionTest, ContextFailuresAnswerFalseAndAreLogged) {
    EngineTest::EngineShape shape;
    // Small enough to fill from inside one snippet: four requests fit and the fifth is refused.
    shape.eventQueueCapacity = 4;
    start(shape);
    session->runSnippet(snippetRunning([](SnippetContext& context) {
        // Kept in a variable because the double add needs the same synth passed twice.
        auto synth = EngineTest::constant(0.25);
        EXPECT_TRUE(context.play(synth));
        EXPECT_FALSE(context.play(synth)); // already playing here
        // Freeing or releasing a slot that holds nothing answers false without logging, which is
        // why only two messages are expected below.
        EXPECT_FALSE(context.free("empty"));
        EXPECT_FALSE(context.release("empty"));
        EXPECT_TRUE(context.play("lead", 0, [] { return QuenmoorSynth::ValidGeneratorInput(0.125); }));
        // The pending ring holds the run's group, the two voices and now a request of the snippet's own.
        context.engine()->add(EngineTest::constant(0.0));
        EXPECT_FALSE(context.play("lead", EngineTest::constant(0.5)));
    }));
    const std::vector<std::string> lines = session->drainMessages();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].rfind("engine.add failed: ", 0), 0u) << lines[0];
    EXPECT_NE(lines[0].find(QuenmoorSynth::EngineAddError::doubleAdd(engine->identifier()).description()),
              std::string::npos)
        << lines[0];
    EXPECT_EQ(lines[1], "play(slot: \"lead\") failed: " +
                            QuenmoorSynth::EngineAddError::pendingQueueFull().description());
    // The refused play leaves the slot's earlier voice in place: 0.25 + 0.125 = 0.375.
    EXPECT_EQ(session->slotCount(), 1);
    EXPECT_EQ(steadyLevel(), 0.375f);
}

TEST_F(SessionTest, PlayingASlotTwiceKeepsOneVoiceAndFreeRemovesIt) {
    start();
    session->runSnippet(snippetRunning([](SnippetContext& context) {
        EXPECT_TRUE(context.play("pad", 0, [] { return QuenmoorSynth::ValidGeneratorInput(0.25); }));
        EXPECT_TRUE(context.play("pad", 0, [] { return QuenmoorSynth::ValidGeneratorInput(0.5); }));
    }));
    EXPECT_EQ(session->slotCount(), 1);
    // The second play replaces the first; if both voices sounded, the level would be 0.75.
    EXPECT_EQ(steadyLevel(), 0.5f);
    EXPECT_EQ(engine->synthesizerCount(), 1);
    session->runSnippet(snippetRunning([](SnippetContext& context) {
        // The refused release leaves the slot filled, so the free after it still succeeds. Both
        // act on a slot filled by the previous snippet run, so slots outlast the run that made
        // them.
        EXPECT_FALSE(context.release("pad"));
        EXPECT_TRUE(context.free("pad"));
    }));
    EXPECT_EQ(steadyLevel(), 0.0f);
    EXPECT_EQ(session->loadedSnippetCount(), 2);
}

TEST_F(SessionTest, AContextKeptPastItsSessionStopsTheProgram) {
    // The session's engine runs threads of its own. A child forked beside them inherits the locks they held
    // at that instant (the sanitizers' allocator among them) and can wait on them forever: the child starts
    // afresh.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    start();
    std::shared_ptr<SnippetContext> kept;
    // Shares ownership of the context, so it is still a live object once the session is gone and
    // the call below reaches its check.
    session->runSnippet(snippetRunning([&](SnippetContext& context) { kept = context.shared_from_this(); }));
    session.reset();
    EXPECT_DEATH(kept->reportMessage("late"), "after its live session was destroyed");
}

TEST_F(SessionTest, AnEntryCalledOffTheMainThreadStopsTheProgram) {
    // Set again here because googletest restores its flags after each test.
    GTEST_FLAG_SET(death_test_style, "threadsafe"); // as above: the engine's threads run
    start();
    // The statement runs only in the child process, so the body set there does not reach later
    // tests. If the entry returned, the join would finish and the test would fail for lack of a
    // death.
    EXPECT_DEATH(
        {
            auto context = std::make_shared<SnippetContext>(session);
            currentBody = [](SnippetContext&) {};
            std::thread([&] { testSnippetEntry(context.get()); }).join();
        },
        "off the main thread");
}

using LiveSessionSnippetConcurrency = SessionTest;

TEST_F(LiveSessionSnippetConcurrency, ASnippetRunFromACompileThreadCallsTheEntryOnTheMainThread) {
    start();
    // Cleared first, so that a true value at the end can only come from this run.
    entryOnMainThread = false;
    std::atomic<bool> done{false};
    std::thread compileThread([&] {
        session->runSnippet(snippetRunning([](SnippetContext& context) {
            context.play([] { return QuenmoorSynth::ValidGeneratorInput(0.25); });
        }));
        // Set after runSnippet returns, so the main thread keeps running the executor until the
        // whole run is over.
        done = true;
    });
    // The main thread has to run the executor's work while it waits, since the entry is called
    // there; going straight to the join would leave nothing to call it.
    const bool finished = executor->runUntil([&] { return done.load(); }, std::chrono::seconds(60));
    // Joined before the assertion, which returns from the test when it fails: destroying a thread
    // that is still joinable ends the program.
    compileThread.join();
    ASSERT_TRUE(finished);
    EXPECT_TRUE(entryOnMainThread);
    EXPECT_EQ(session->trackedSynthCount(), 1);
    EXPECT_EQ(steadyLevel(), 0.25f);
}
