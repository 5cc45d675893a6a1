// The snippet compiler against the real C++ compiler: snippets built into libraries, loaded and run through
// the session; compile errors on the body's lines; the warm-up's precompiled header; a compiler that never
// ends; and the child processes under it. Real compiles are slow on a small machine, so there are few.

#include "QuenmoorLiveCompile/ChildProcess.hpp"
#include "QuenmoorLiveCompile/LiveCompileError.hpp"
#include "QuenmoorLiveCompile/LiveCompiler.hpp"
#include "QuenmoorLiveCompile/SnippetHarness.hpp"

#include "tests/QuenmoorLiveCompile/LiveSessionTestSupport.hpp"
#include "tests/support/OutsideTools.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <dlfcn.h>
#include <fcntl.h>
#include <fstream>
#include <link.h>
#include <map>
#include <set>
#include <sstream>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace QuenmoorLiveCompile;
namespace fs = std::filesystem;

namespace {

const std::string libraryFolder = std::string(QUENMOOR_BINARY_DIR) + "/lib";

/// Sets an environment variable for the test's lifetime.
class ScopedEnvironment {
public:
    ScopedEnvironment(const char* name, const std::string& value)
        : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        setenv(name, value.c_str(), 1);
    }
    ~ScopedEnvironment() {
        if (old_)
            setenv(name_, old_->c_str(), 1);
        else
            unsetenv(name_);
    }

private:
    const char* name_;
    std::optional<std::string> old_;
};

/// A session whose snippets link the libraries of this build, with the temporary folder and the
/// precompiled-header cache in folders of the test's own.
class SnippetCompileTest : public LiveSessionTest::SessionTest {
protected:
    void SetUp() override {
        SessionTest::SetUp();
        engine = EngineTest::makeEngine({});
        engine->start();
        session = LiveSession::make(engine, false, {QUENMOOR_SOURCE_DIR}, {libraryFolder},
                                    {"QuenmoorDynamic", "QuenmoorLiveCompileDynamic"}, {libraryFolder});
    }

    std::vector<fs::path> workFolders() const {
        std::vector<fs::path> found;
        for (const auto& entry : fs::directory_iterator(temporary.path()))
            if (entry.path().filename().string().rfind("QuenmoorLiveCompile-", 0) == 0)
                found.push_back(entry.path());
        return found;
    }

    QuenmoorTest::TemporaryFolder temporary;
    QuenmoorTest::TemporaryFolder cache;
    ScopedEnvironment tmpdir{"TMPDIR", temporary.path().string()};
    ScopedEnvironment cacheHome{"XDG_CACHE_HOME", cache.path().string()};
};

void writeScript(const fs::path& path, const std::string& text) {
    std::ofstream(path) << text;
    fs::permissions(path, fs::perms::owner_all);
}

/// The strings a loaded library's dynamic section names (DT_NEEDED, DT_SONAME, DT_RUNPATH), read from the
/// loaded copy: the library's file may be gone.
std::multimap<int64_t, std::string> dynamicStrings(void* handle) {
    std::multimap<int64_t, std::string> strings;
    link_map* map = nullptr;
    if (dlinfo(handle, RTLD_DI_LINKMAP, &map) != 0 || map == nullptr) return strings;
    const char* table = nullptr;
    for (const ElfW(Dyn)* entry = map->l_ld; entry->d_tag != DT_NULL; ++entry)
        if (entry->d_tag == DT_STRTAB)
            // The loader relocates the table's address in place; an unrelocated one is an offset.
            table = reinterpret_cast<const char*>(
                entry->d_un.d_ptr < map->l_addr ? map->l_addr + entry->d_un.d_ptr : entry->d_un.d_ptr);
    if (table == nullptr) return strings;
    for (const ElfW(Dyn)* entry = map->l_ld; entry->d_tag != DT_NULL; ++entry)
        if (entry->d_tag == DT_NEEDED || entry->d_tag == DT_SONAME || entry->d_tag == DT_RUNPATH)
            strings.emplace(entry->d_tag, table + entry->d_un.d_val);
    return strings;
}

/// Whether process `pid` runs: one that ended counts as gone before it is reaped.
bool processRuns(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    if (!std::getline(stat, text) || text.rfind(')') == std::string::npos) return false;
    const char state = text[text.rfind(')') + 2];
    return state != 'Z' && state != 'X';
}

/// A compiler of the test's own that answers --version and then does what the test writes, with TMPDIR (where
/// compiles make their work folders) and XDG_CACHE_HOME in folders of the test's own.
struct SlowCompiler {
    QuenmoorTest::TemporaryFolder temporary;
    QuenmoorTest::TemporaryFolder cache;
    QuenmoorTest::TemporaryFolder tools;
    const fs::path script = tools / "slow-compiler";
    ScopedEnvironment tmpdir{"TMPDIR", temporary.path().string()};
    ScopedEnvironment cacheHome{"XDG_CACHE_HOME", cache.path().string()};
    ScopedEnvironment compiler{"QUENMOOR_CXX", script.string()};

    /// Writes the compiler: a shell script whose work, after --version, is `body`.
    void write(const std::string& body) const {
        writeScript(script, "#!/bin/sh\n"
                            "case \"$1\" in --version) echo slow 1.0; exit 0;; esac\n" +
                                body);
    }
};

/// No child of this process is left unreaped.
void expectNoChildLeft() {
    int status = 0;
    EXPECT_EQ(waitpid(-1, &status, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
}

} // namespace

TEST(ChildProcess, DrainsBothStreamsAndReportsTheExitStatus) {
    // Output larger than a pipe on both streams: a reader of one stream alone would block the child.
    const auto result = runChildProcess(
        "/bin/sh",
        {"-c", "head -c 200000 /dev/zero | tr '\\0' a; head -c 100000 /dev/zero | tr '\\0' b >&2; exit 7"},
        std::chrono::seconds(60));
    EXPECT_TRUE(result.started());
    EXPECT_FALSE(result.timedOut);
    EXPECT_EQ(result.exitStatus, 7);
    EXPECT_EQ(result.standardOutput, std::string(200000, 'a'));
    EXPECT_EQ(result.standardError, std::string(100000, 'b'));
    expectNoChildLeft();
}

TEST(ChildProcess, StandardInputIsTheNullDevice) {
    const auto result = runChildProcess("/bin/cat", {}, std::chrono::seconds(60));
    EXPECT_TRUE(result.exitedWithZero());
    EXPECT_EQ(result.standardOutput, "");
}

TEST(ChildProcess, AChildPastItsTimeOutIsKilledWithItsOwnChildrenAndReaped) {
    QuenmoorTest::TemporaryFolder folder;
    const fs::path marker = folder / "grandchild";
    // The grandchild keeps the pipes open; it must die with the group, or the read would never end.
    const auto result =
        runChildProcess("/bin/sh", {"-c", "(sleep 30; touch " + marker.string() + ") & sleep 30"},
                        std::chrono::milliseconds(300));
    EXPECT_TRUE(result.timedOut);
    EXPECT_EQ(result.exitStatus, -1);
    expectNoChildLeft();
    const auto missing = runChildProcess("/nonexistent/program", {}, std::chrono::seconds(5));
    EXPECT_EQ(missing.spawnError, ENOENT);
}

// The limit reaches the child and its own children; the limited start keeps the other promises (standard
// input from the null device, a missing program reported as a failed start).
TEST(ChildProcess, AnAddressSpaceLimitHoldsForTheChildAndItsChildren) {
    constexpr uint64_t limit = uint64_t{256} << 20;
    const auto direct = runChildProcess("/bin/sh", {"-c", "ulimit -v; sh -c 'ulimit -v'; cat"},
                                        std::chrono::seconds(60), 1 << 20, limit);
    EXPECT_TRUE(direct.exitedWithZero()) << direct.standardError;
    EXPECT_EQ(direct.standardOutput, "262144\n262144\n");
    const auto unlimited = runChildProcess("/bin/sh", {"-c", "ulimit -v"}, std::chrono::seconds(60));
    EXPECT_NE(unlimited.standardOutput, "262144\n");
    const auto missing = runChildProcess("/nonexistent/program", {}, std::chrono::seconds(5), 1 << 20, limit);
    EXPECT_EQ(missing.spawnError, ENOENT);
    expectNoChildLeft();
}

TEST(LiveCompiler, PathSearchSkipsEmptyPiecesAndJoinsWithOneSlash) {
    QuenmoorTest::TemporaryFolder folder;
    writeScript(folder / "tool", "#!/bin/sh\n");
    std::ofstream(folder / "plain") << "not executable";
    const std::string base = folder.path().string();
    EXPECT_EQ(LiveCompiler::findInPATH("tool", "::" + base + "/:"), base + "/tool");
    EXPECT_EQ(LiveCompiler::findInPATH("tool", "/nonexistent:" + base), base + "/tool");
    EXPECT_EQ(LiveCompiler::findInPATH("plain", base), std::nullopt);
    EXPECT_EQ(LiveCompiler::findInPATH("tool", ""), std::nullopt);
}

TEST(LiveCompiler, TheGivenCompilerIsUsedAsGivenAndAMissingOneFailsToStart) {
    QuenmoorTest::TemporaryFolder temporary;
    ScopedEnvironment tmpdir("TMPDIR", temporary.path().string());
    ScopedEnvironment compiler("QUENMOOR_CXX", "/nonexistent/g++");
    EXPECT_EQ(LiveCompiler::locateCompiler(), "/nonexistent/g++");
    try {
        LiveCompiler::compile("int x;", {});
        FAIL() << "compiled without a compiler";
    } catch (const LiveCompileError& error) {
        EXPECT_EQ(error.kind(), LiveCompileError::Kind::ioFailed);
        EXPECT_EQ(error.underlying(), "c++ compiler launch failed: No such file or directory");
    }
}

// A program that quits while a compile runs ends with its threads unwound by nobody: the compiler, in a
// process group of its own, and the children it started must be ended by the quit, the work folder
// removed, and no compile may start afterwards. The compiler here starts a child and never ends. The child
// either holds the compiler's output open and ends on SIGTERM (the compile ends when the child has closed
// its output, which it does before it has ended), or lets go of the output and ignores SIGTERM (the
// compiler ends at once and the child would outlive it): either way it is gone when the quit returns.
TEST(LiveCompiler, QuittingEndsTheRunningCompilerWithItsChildrenAndRemovesTheWorkFolder) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    for (const std::string childsWay : {"", "trap \"\" TERM; exec >/dev/null 2>&1; "}) {
        SCOPED_TRACE("the child: " + childsWay);
        SlowCompiler slow;
        const fs::path childFile = slow.tools / "child.pid";
        slow.write("sh -c '" + childsWay + "echo $$ > " + childFile.string() +
                   "; exec sleep 100' &\nsleep 100\n");
        const auto workFolders = [&] {
            int found = 0;
            for (const auto& entry : fs::directory_iterator(slow.temporary.path()))
                found += entry.path().filename().string().rfind("QuenmoorLiveCompile-", 0) == 0 ? 1 : 0;
            return found;
        };
        EXPECT_EXIT(
            {
                std::thread compiling([] {
                    try {
                        LiveCompiler::compile("int x;", {});
                    } catch (const LiveCompileError&) {
                    }
                });
                pid_t child = 0;
                const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
                while ((child == 0 || workFolders() != 1) && std::chrono::steady_clock::now() < deadline) {
                    std::ifstream(childFile) >> child;
                    std::this_thread::sleep_for(std::chrono::milliseconds(20));
                }
                if (child == 0 || workFolders() != 1 || !processRuns(child)) {
                    std::fprintf(stderr, "the compile did not start\n");
                    std::_Exit(1);
                }
                LiveCompiler::endRunningCompiles(std::chrono::seconds(2));
                // Checked at once: the quit does not wait for the compile's own time-out.
                const bool childLeft = processRuns(child);
                const bool folderLeft = workFolders() != 0;
                bool refused = false;
                try {
                    LiveCompiler::compile("int x;", {});
                } catch (const LiveCompileError& error) {
                    refused = error.kind() == LiveCompileError::Kind::ioFailed;
                }
                if (childLeft) std::fprintf(stderr, "the compiler's child outlived the quit\n");
                if (folderLeft) std::fprintf(stderr, "a work folder outlived the quit\n");
                if (!refused) std::fprintf(stderr, "a compile started after the quit\n");
                if (childLeft || folderLeft || !refused) std::_Exit(1);
                compiling.join();
                std::_Exit(0);
            },
            ::testing::ExitedWithCode(0), "");
    }
}

// A warm-up that a crash or a kill ended leaves its half-written precompiled header, and perhaps its
// compiler running; the next start ends that compiler and removes the files, except in a folder where a
// warm-up (of another running program) holds the lock.
TEST(LiveCompiler, AStartRemovesWhatAnEndedWarmUpLeftButNotWhatOneIsWriting) {
    QuenmoorTest::TemporaryFolder cache;
    ScopedEnvironment cacheHome("XDG_CACHE_HOME", cache.path().string());
    const fs::path ended = LiveCompiler::precompiledHeaderRoot() / "0123456789ABCDEF";
    const fs::path writing = LiveCompiler::precompiledHeaderRoot() / "FEDCBA9876543210";
    const std::vector<std::string> finished = {"QuenmoorSnippetPrelude.hpp", "QuenmoorSnippetPrelude.hpp.pch",
                                               "QuenmoorSnippetPrelude.d"};
    const std::vector<std::string> unfinished = {"QuenmoorSnippetPrelude.hpp.pch-1a2b3c4d.tmp-ABCD.tmp",
                                                 "QuenmoorSnippetPrelude.hpp.pch.tmp-ABCD",
                                                 "QuenmoorSnippetPrelude.d.tmp-ABCD"};
    for (const fs::path& folder : {ended, writing}) {
        fs::create_directories(folder);
        for (const auto& names : {finished, unfinished})
            for (const std::string& name : names)
                std::ofstream(folder / name) << "x";
    }
    const int lock = open((writing / ".warm-up.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(lock, 0);
    ASSERT_EQ(flock(lock, LOCK_SH), 0);
    const auto names = [](const fs::path& folder) {
        std::set<std::string> found;
        for (const auto& entry : fs::directory_iterator(folder))
            if (entry.path().filename() != ".warm-up.lock") found.insert(entry.path().filename().string());
        return found;
    };
    std::set<std::string> all(finished.begin(), finished.end());
    all.insert(unfinished.begin(), unfinished.end());
    // Compilers as the warm-ups start them, in process groups of their own and marked as working there.
    const auto startCompiler = [](const fs::path& folder) {
        int toChild = -1;
        int fromChild = -1;
        const int pid = spawnServerProcess(
            "/usr/bin/env", {LiveCompiler::workMarker(folder), "/bin/sh", "-c", "sleep 100; true"}, toChild,
            fromChild);
        close(toChild);
        close(fromChild);
        // The sweep finds a compiler by the marker in its environment, which is there only once env has
        // started the shell: a loaded machine can take a while to get that far.
        const std::string marker = LiveCompiler::workMarker(folder);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
        for (;;) {
            std::ifstream environ("/proc/" + std::to_string(pid) + "/environ");
            std::string entry;
            bool marked = false;
            while (!marked && std::getline(environ, entry, '\0'))
                marked = entry == marker;
            if (marked) break;
            if (std::chrono::steady_clock::now() >= deadline) {
                ADD_FAILURE() << "process " << pid << " did not carry " << marker << " within two minutes";
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return pid;
    };
    const int endedCompiler = startCompiler(ended);
    const int writingCompiler = startCompiler(writing);
    ASSERT_GT(endedCompiler, 0);
    ASSERT_GT(writingCompiler, 0);

    LiveCompiler::removeUnfinishedPrecompiledHeaders();
    EXPECT_EQ(names(ended), std::set<std::string>(finished.begin(), finished.end()));
    EXPECT_EQ(names(writing), all);
    EXPECT_FALSE(processRuns(endedCompiler));
    EXPECT_TRUE(processRuns(writingCompiler));

    close(lock);
    LiveCompiler::removeUnfinishedPrecompiledHeaders();
    EXPECT_EQ(names(writing), std::set<std::string>(finished.begin(), finished.end()));
    EXPECT_FALSE(processRuns(writingCompiler));
    // Unreaped, a child's group id is still its own.
    for (const int pid : {endedCompiler, writingCompiler}) {
        kill(-pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
}

// A program killed during a compile leaves the compiler running (in a process group of its own, with its
// own children) and the work folder behind. A later start ends that compiler and removes the folder, but
// leaves alone the folder of a compile that a running program holds, its compiler, and any other program
// that names the folder.
TEST(LiveCompiler, AStartEndsTheCompilerOfAKilledProgramAndRemovesItsFolderButNoRunningOnes) {
    SlowCompiler slow;
    const fs::path started = slow.tools / "started.log";
    slow.write("sh -c 'exec sleep 100' &\necho $$ $! >> " + started.string() + "\nsleep 100\n");
    /// The compiler and its child of each compile started so far.
    const auto compilers = [&] {
        std::vector<std::pair<pid_t, pid_t>> found;
        std::ifstream log(started);
        for (pid_t script = 0, child = 0; log >> script >> child;)
            found.emplace_back(script, child);
        return found;
    };
    const auto folders = [&] {
        std::set<fs::path> found;
        for (const auto& entry : fs::directory_iterator(slow.temporary.path()))
            found.insert(entry.path());
        return found;
    };
    const auto waitFor = [](const auto& condition) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
        while (!condition() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        return condition();
    };

    // The killed program: a child process that compiles until it is killed.
    const pid_t program = fork();
    ASSERT_GE(program, 0);
    if (program == 0) {
        try {
            LiveCompiler::compile("int x;", {});
        } catch (...) {
        }
        _exit(0);
    }
    const bool compiling = waitFor([&] { return compilers().size() == 1 && folders().size() == 1; });
    kill(program, SIGKILL);
    waitpid(program, nullptr, 0);
    ASSERT_TRUE(compiling);
    const auto [leftCompiler, leftChild] = compilers().front();
    const fs::path leftFolder = *folders().begin();
    ASSERT_TRUE(processRuns(leftCompiler));
    ASSERT_TRUE(processRuns(leftChild));

    // A compile of a program that runs (this one), and names that are no work folders of ours.
    std::thread compilingHere([] {
        try {
            LiveCompiler::compile("int y;", {});
        } catch (const LiveCompileError&) {
        }
    });
    ASSERT_TRUE(waitFor([&] { return compilers().size() == 2 && folders().size() == 2; }));
    const auto [runningCompiler, runningChild] = compilers().back();
    const std::string hex = LiveCompiler::newUUIDHex();
    const std::vector<fs::path> others = {slow.temporary / "QuenmoorLiveCompile-notours",
                                          slow.temporary / ("QuenmoorLiveCompile-" + hex.substr(1)),
                                          slow.temporary / ("QuenmoorLiveCompile-prewarm-" + hex)};
    for (const fs::path& other : others)
        fs::create_directories(other);
    std::set<fs::path> kept = folders();
    kept.erase(leftFolder);
    // A program of the user's that has the left source open, in a process group of its own as a shell's job.
    int toEditor = -1;
    int fromEditor = -1;
    const int editor = spawnServerProcess(
        "/bin/sh", {"-c", "sleep 100; true", "editor", (leftFolder / "Snippet.cpp").string()}, toEditor,
        fromEditor);
    ASSERT_GT(editor, 0);
    close(toEditor);
    close(fromEditor);

    EXPECT_EQ(LiveCompiler::removeAbandonedWorkFolders(), 1);
    EXPECT_FALSE(processRuns(leftCompiler));
    EXPECT_TRUE(waitFor([&] { return !processRuns(leftChild); }));
    EXPECT_EQ(folders(), kept);
    EXPECT_TRUE(processRuns(runningCompiler));
    EXPECT_TRUE(processRuns(runningChild));
    EXPECT_TRUE(processRuns(editor));
    kill(-editor, SIGKILL);
    waitpid(editor, nullptr, 0);

    // The running compile goes on to its own end (its compiler failing here), which removes its folder.
    kill(-runningCompiler, SIGKILL);
    compilingHere.join();
    EXPECT_EQ(folders(), std::set<fs::path>(others.begin(), others.end()));
    EXPECT_TRUE(waitFor([&] { return !processRuns(runningChild); }));
}

TEST_F(SnippetCompileTest, LinkArgumentsNameTheLibrariesOnlyWhenTheEngineLibraryIsThere) {
    const std::vector<std::string> expected = {"-I",
                                               QUENMOOR_SOURCE_DIR,
                                               "-L",
                                               libraryFolder,
                                               "-lQuenmoorDynamic",
                                               "-lQuenmoorLiveCompileDynamic",
                                               "-Xlinker",
                                               "-rpath",
                                               "-Xlinker",
                                               libraryFolder};
    EXPECT_EQ(session->compilerArguments(), expected);
    const auto bare = LiveSession::make(engine, false, {}, {temporary.path()}, {"QuenmoorDynamic"}, {"/x"});
    EXPECT_EQ(bare->compilerArguments(), (std::vector<std::string>{"-Xlinker", "-z", "-Xlinker", "undefs"}));
}

// Every compile works in a private folder of its own, which is gone once the compile is done: a day of
// runs must not leave a folder per compile in the temporary folder.
TEST_F(SnippetCompileTest,
       ACompileErrorLandsOnTheBodysLineAndEveryCompileHasAPrivateFolderThatGoesAfterwards) {
    // A compiler named like the real one that writes down the mode of the folder it is given the source in
    // (clang++'s driver sees the folder when its jobs are learned, g++ at every compile).
    const fs::path real = fs::canonical(LiveCompiler::locateCompiler());
    QuenmoorTest::TemporaryFolder tools;
    const bool clang = real.filename().string().find("clang") != std::string::npos;
    const fs::path wrapper = tools / (clang ? "clang++" : "g++");
    const fs::path log = tools / "folders.log";
    writeScript(wrapper, "#!/bin/sh\n"
                         "for a in \"$@\"; do case \"$a\" in */Snippet.cpp) echo \"$(dirname \"$a\") "
                         "$(stat -c %a \"$(dirname \"$a\")\")\" >> " +
                             log.string() + ";; esac; done\nexec " + real.string() + " \"$@\"\n");
    ScopedEnvironment compiler("QUENMOOR_CXX", wrapper.string());
    std::set<std::string> folders;
    for (int attempt = 0; attempt < 2; ++attempt) {
        try {
            session->compileAndRun("// a comment\nint x = \"a\";\n", false);
            FAIL() << "an invalid snippet compiled";
        } catch (const LiveSessionError& error) {
            EXPECT_EQ(error.kind(), LiveSessionError::Kind::snippetCompileFailed);
            EXPECT_EQ(error.description().rfind("snippet compile failed:\n2:", 0), 0u) << error.description();
            EXPECT_NE(error.description().find("error: "), std::string::npos);
            ASSERT_TRUE(error.compileError().has_value());
            const std::string& output = error.compileError()->standardError();
            const size_t at = output.find("/QuenmoorLiveCompile-");
            ASSERT_NE(at, std::string::npos) << output;
            folders.insert(output.substr(at, output.find('/', at + 1) - at));
        }
    }
    EXPECT_EQ(folders.size(), 2u);
    const auto bytes = QuenmoorTest::readFileBytes(log);
    std::istringstream lines(std::string(bytes.begin(), bytes.end()));
    int seen = 0;
    for (std::string folder, mode; lines >> folder >> mode; ++seen)
        EXPECT_EQ(mode, "700") << folder;
    EXPECT_GE(seen, 1);
    EXPECT_EQ(workFolders(), std::vector<fs::path>{});
    EXPECT_EQ(session->loadedSnippetCount(), 0);
    expectNoChildLeft();
}

// Messages the compilers give in words of their own reach the user with what explains them: a fatal
// error with the note after it, and a template declared in the body (a function body) with where
// templates belong.
TEST_F(SnippetCompileTest, AFatalErrorKeepsItsTextAndATemplateInTheBodySaysWhereTemplatesBelong) {
    struct Case {
        std::string compiler;
        std::string body;
        std::vector<std::string> expected;
    };
    const std::string deep = "int x = " + std::string(300, '(') + "1" + std::string(300, ')') + ";\n";
    const std::string templated = "// twice\ntemplate <typename T> T twice(T x) { return x + x; }\n";
    const std::string explained = "a snippet's body is a function body, and templates belong outside";
    const std::vector<Case> cases = {
        {"clang++",
         deep,
         {"1:", "error: bracket nesting level exceeded maximum of 256",
          "note: use -fbracket-depth=N to increase maximum nesting level"}},
        {"clang++", templated, {"2:1 error: expected expression", explained}},
        {"g++", templated, {"2:1 error: a template declaration cannot appear at block scope", explained}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.compiler + ": " + c.body.substr(0, 40));
        const std::optional<std::string> found = LiveCompiler::findInPATH(c.compiler);
        ASSERT_TRUE(found.has_value());
        ScopedEnvironment compiler("QUENMOOR_CXX", *found);
        try {
            session->compileAndRun(c.body, false);
            ADD_FAILURE() << "an invalid snippet compiled";
        } catch (const LiveSessionError& error) {
            ASSERT_EQ(error.kind(), LiveSessionError::Kind::snippetCompileFailed) << error.description();
            for (const std::string& text : c.expected)
                EXPECT_NE(error.description().find(text), std::string::npos) << error.description();
        }
    }
}

// A snippet sees the library through `using namespace QuenmoorSynth`, element-wise collection operators
// included; ordinary C++ beside them must compile as it does anywhere else, with either compiler, and the
// collection operators must still apply to collections.
TEST_F(SnippetCompileTest, OrdinaryStandardLibraryExpressionsCompileInASnippetWithEitherCompiler) {
    const std::string body =
        "std::string text = \"a\" + std::string(\"b\");\n"
        "text = text + \"c\" + 'd';\n"
        "text = \"<\" + text + std::to_string(7) + \">\";\n"
        "std::vector<double> values = {1.5, 2.5};\n"
        "std::vector<int> counts = {3, 4};\n"
        "const double sum = values[0] + values[1] * 2 - counts[1] / 2;\n"
        "const auto elapsed = std::chrono::seconds(1) + std::chrono::milliseconds(250) +\n"
        "                     std::chrono::milliseconds(counts[0]);\n"
        "const std::vector<double> scaled = values * 2.0 + 1.0;\n"
        "context.reportMessage(text + \" \" + std::to_string(sum) + \" \" +\n"
        "                      std::to_string(elapsed.count()) + \" \" + "
        "std::to_string(scaled[1]));\n";
    for (const char* name : {"clang++", "g++"}) {
        SCOPED_TRACE(name);
        const std::optional<std::string> found = LiveCompiler::findInPATH(name);
        if (!found) {
            ADD_FAILURE() << name << " is not installed (see tools/install-deps.sh)";
            continue;
        }
        ScopedEnvironment compiler("QUENMOOR_CXX", *found);
        try {
            session->compileAndRun(body, true);
        } catch (const LiveSessionError& error) {
            ADD_FAILURE() << error.description();
            continue;
        }
        EXPECT_EQ(session->drainMessages(), std::vector<std::string>{"<abcd7> 4.500000 1253 6.000000"});
    }
}

// Ordinary C++ compiles in a snippet as in a plain program, with either compiler: arithmetic on an enum is
// the language's (the graph operators take it only beside a signal), and #include lines anywhere in the body
// reach file scope, where a header that opens namespaces belongs, with the defines and conditionals around
// them (NDEBUG before <cassert> skips a failing assert instead of aborting the program; an include under
// __has_include or #if 0 is read only where a plain program reads it); an error in one lands on its line.
TEST_F(SnippetCompileTest, EnumArithmeticAndIncludesCompileInASnippetAsInAPlainProgram) {
    struct Case {
        std::string body;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"enum Degree { fifth = 7 };\n"
         "const int n = fifth + 12;\n"
         "auto twice = fifth * 2;\n"
         "static_assert(std::is_same_v<decltype(twice), int>);\n"
         "auto scaled = ValidGeneratorInput(0.5) * fifth;\n"
         "static_assert(std::is_same_v<decltype(scaled), std::shared_ptr<BinaryOpGenerator>>);\n"
         "context.reportMessage(std::to_string(n) + \" \" + std::to_string(twice - fifth / 7));\n",
         "message 19 13"},
        {"#include <random>\n"
         "std::mt19937 generator(7);\n"
         "std::uniform_int_distribution<int> pick(60, 60);\n"
         "  #  include <list>\n"
         "#include <bitset>\n"
         "std::list<int> notes = {pick(generator)};\n"
         "#include <unordered_set>\n"
         "std::unordered_set<int> seen(notes.begin(), notes.end());\n"
         "context.reportMessage(std::to_string(*seen.begin()) + \" \" + std::bitset<4>(5).to_string());\n",
         "message 60 0101"},
        {"int a = 1;\n#include <quenmoor_no_such_header>\n", "error 2:"},
        {"#define NDEBUG\n#include <cassert>\nassert(1 + 1 == 3);\ncontext.reportMessage(\"skipped\");\n",
         "message skipped"},
        {"#if __has_include(<quenmoor_no_such_header>)\n#include <quenmoor_no_such_header>\n#elif "
         "__has_include(<format>)\n#include <format>\n#define FOUND \"format\"\n#else\n#define FOUND "
         "\"none\"\n"
         "#endif\ncontext.reportMessage(std::string(FOUND).empty() ? \"\" : \"compiled\");\n",
         "message compiled"},
        {"#if 0\n#include <quenmoor_no_such_header>\n#endif\ncontext.reportMessage(\"compiled\");\n",
         "message compiled"},
        {"#define A 1\n\n#include <quenmoor_no_such_header>\n", "error 3:"},
    };
    for (const char* name : {"clang++", "g++"}) {
        const std::optional<std::string> found = LiveCompiler::findInPATH(name);
        if (!found) {
            ADD_FAILURE() << name << " is not installed (see tools/install-deps.sh)";
            continue;
        }
        ScopedEnvironment compiler("QUENMOOR_CXX", *found);
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(name) + ": " + c.body.substr(0, 30));
            std::string outcome;
            try {
                session->compileAndRun(c.body, true);
                const std::vector<std::string> messages = session->drainMessages();
                outcome = "message " + (messages.empty() ? std::string() : messages.front());
            } catch (const LiveSessionError& error) {
                const std::string text = error.description();
                const std::string prefix = "snippet compile failed:\n";
                outcome = "error " + (text.rfind(prefix, 0) == 0 ? text.substr(prefix.size()) : text);
            }
            EXPECT_EQ(outcome.substr(0, c.expected.size()), c.expected) << outcome;
        }
    }
}

// The compiler chosen by default compiles ordinary C++20 over the installed standard library: a views
// pipeline, and lambdas capturing structured bindings.
TEST_F(SnippetCompileTest, OrdinaryCpp20CompilesWithTheDefaultCompiler) {
    ScopedEnvironment compiler("QUENMOOR_CXX", "");
    const std::string body =
        "#include <ranges>\n"
        "const std::vector<int> values = {1, 2, 3, 4};\n"
        "const auto [low, times] = std::pair(1, 3);\n"
        "int sum = 0;\n"
        "for (int value : values | std::views::filter([low](int v) { return v > low; }) |\n"
        "                     std::views::transform([&times](int v) { return v * times; }))\n"
        "    sum += value;\n"
        "context.reportMessage(std::to_string(sum));\n";
    try {
        session->compileAndRun(body, true);
    } catch (const LiveSessionError& error) {
        FAIL() << LiveCompiler::locateCompiler() << ": " << error.description();
    }
    EXPECT_EQ(session->drainMessages(), std::vector<std::string>{"27"});
}

TEST(LiveCompiler, ClangIsChosenOnlyWhereItReadsTheStandardLibrary) {
    struct Case {
        const char* version;
        int libraryRelease;
        bool chosen;
    };
    const std::vector<Case> cases = {
        {"Debian clang version 14.0.6\nTarget: x86_64-pc-linux-gnu\n", 12, false},
        {"clang version 15.0.7\n", 12, false},
        {"Ubuntu clang version 16.0.6 (15)\n", 12, true},
        {"clang version 16.0.0\n", 13, true},
        {"clang version 17.0.1\n", 18, false},
        {"clang version 19.1.0\n", 14, true},
        {"g++ (Debian 12.2.0-14) 12.2.0\n", 12, false},
        {"clang version x\n", 12, false},
        {"", 12, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(LiveCompiler::clangReadsTheStandardLibrary(c.version, c.libraryRelease), c.chosen)
            << c.version;
}

TEST_F(SnippetCompileTest, ACompilerThatNeverEndsIsStoppedAtItsTimeOut) {
    try {
        LiveCompiler::compile(SnippetHarness::wrap("#include \"/dev/zero\"\n").source,
                              session->compilerArguments(), std::chrono::seconds(3));
        FAIL() << "reading /dev/zero ended";
    } catch (const LiveCompileError& error) {
        EXPECT_EQ(error.kind(), LiveCompileError::Kind::ioFailed);
        EXPECT_EQ(error.underlying(), "c++ compiler timed out after 3 s and was stopped");
    }
    expectNoChildLeft();
}

// A compiler that grows without end stops at its address-space limit long before the time-out, and the
// compile's error says so in one line instead of the compiler's own words (clang++ adds a stack dump of
// some 45 frames). Reading /dev/zero grows g++ (clang++ reads the device as an empty file); an initialiser
// of 2^35 zeros grows both.
TEST_F(SnippetCompileTest, ACompilerThatGrowsWithoutEndStopsAtItsAddressSpaceLimitAndSaysSoInOneLine) {
    std::string zeros = "#define Z0 0,0,\n";
    for (int i = 1; i <= 34; ++i)
        zeros += "#define Z" + std::to_string(i) + " Z" + std::to_string(i - 1) + " Z" +
                 std::to_string(i - 1) + "\n";
    zeros += "int zeros[] = {Z34};\n";
    struct Case {
        const char* compiler;
        std::string source;
    };
    const std::vector<Case> cases = {
        {"g++", "#include \"/dev/zero\"\n"},
        {"g++", zeros},
        {"clang++", zeros},
    };
    for (const Case& c : cases) {
        const std::optional<std::string> found = LiveCompiler::findInPATH(c.compiler);
        if (!found) {
            ADD_FAILURE() << c.compiler << " is not installed (see tools/install-deps.sh)";
            continue;
        }
        ScopedEnvironment compiler("QUENMOOR_CXX", *found);
        try {
            LiveCompiler::compile(c.source, {}, std::chrono::minutes(10), uint64_t{1} << 30);
            ADD_FAILURE() << c.compiler << " compiled " << c.source.substr(0, 20);
        } catch (const LiveCompileError& error) {
            EXPECT_EQ(error.kind(), LiveCompileError::Kind::compileFailed) << error.description();
            EXPECT_EQ(error.description(), "c++ compiler ran out of its memory limit (1 GiB) and stopped")
                << c.compiler << ": " << error.description();
            EXPECT_EQ(error.standardError(), error.description());
        }
    }
    EXPECT_EQ(LiveCompiler::compilerAddressSpaceLimit, uint64_t{4} << 30);
    EXPECT_EQ(workFolders(), std::vector<fs::path>{});
    expectNoChildLeft();
}

TEST_F(SnippetCompileTest, AWarmedSnippetCompilesLoadsAndRunsAgainstTheOneEngineLibrary) {
    // Warm-up: one runs, the calls made meanwhile start nothing.
    const auto first = session->prewarm();
    const auto second = session->prewarm();
    ASSERT_EQ(first.wait_for(std::chrono::minutes(10)), std::future_status::ready);
    ASSERT_EQ(second.wait_for(std::chrono::seconds(0)), std::future_status::ready);
    ASSERT_TRUE(session->isPrewarmed());
    const std::string compiler = LiveCompiler::locateCompiler();
    const auto prelude = LiveCompiler::currentPrelude(compiler, session->searchPathArguments());
    ASSERT_TRUE(prelude.has_value());
    EXPECT_TRUE(fs::path(*prelude).string().rfind(cache.path().string(), 0) == 0);

    // The compile runs on its own thread; the entry comes back to this (main) thread.
    auto running = session->compileAndRunAsync("context.reportMessage(\"hi\");\n", false);
    ASSERT_TRUE(executor->runUntil(
        [&] { return running.wait_for(std::chrono::seconds(0)) == std::future_status::ready; },
        std::chrono::minutes(10)));
    const CompiledSnippet snippet = running.get();
    EXPECT_EQ(session->drainMessages(), std::vector<std::string>{"hi"});
    EXPECT_EQ(session->loadedSnippetCount(), 1);
    EXPECT_EQ(snippet.moduleName.size(), 10u + 32u);
    EXPECT_EQ(snippet.libraryPath.filename(), "lib" + snippet.moduleName + ".so");

    // The library's file is gone with its folder; the loaded copy's dynamic section tells how it was linked.
    EXPECT_FALSE(fs::exists(snippet.libraryPath.parent_path()));
    const std::multimap<int64_t, std::string> dynamic = dynamicStrings(snippet.handle);
    const auto values = [&](int64_t tag) {
        std::vector<std::string> found;
        for (auto [at, end] = dynamic.equal_range(tag); at != end; ++at)
            found.push_back(at->second);
        return found;
    };
    EXPECT_EQ(values(DT_RUNPATH), std::vector<std::string>{libraryFolder});
    EXPECT_EQ(values(DT_SONAME), std::vector<std::string>{"lib" + snippet.moduleName + ".so"});
    const std::vector<std::string> needed = values(DT_NEEDED);
    const auto needs = [&](const std::string& prefix) {
        return std::any_of(needed.begin(), needed.end(),
                           [&](const std::string& name) { return name.rfind(prefix, 0) == 0; });
    };
    EXPECT_TRUE(needs("libQuenmoorDynamic.so"));
    EXPECT_TRUE(needs("libQuenmoorLiveCompileDynamic.so"));

    // One copy of the engine library in the process, although the snippet's run path names a folder too.
    std::ifstream maps("/proc/self/maps");
    std::set<std::string> engineFiles;
    for (std::string line; std::getline(maps, line);) {
        const auto at = line.find('/');
        if (at != std::string::npos && line.find("/libQuenmoorDynamic.so") != std::string::npos)
            engineFiles.insert(line.substr(at));
    }
    EXPECT_EQ(engineFiles.size(), 1u);

    // A header newer than the precompiled header makes it stale.
    const fs::path precompiled =
        fs::path(*prelude).string() + (compiler.find("clang") != std::string::npos ? ".pch" : ".gch");
    fs::last_write_time(precompiled, fs::file_time_type::clock::now() - std::chrono::hours(24 * 365 * 30));
    EXPECT_EQ(LiveCompiler::currentPrelude(compiler, session->searchPathArguments()), std::nullopt);
    expectNoChildLeft();
}

// Snippets compile without optimisation; the generator families they play must still run the library's
// compiled sample loops, not copies the snippet compiled itself. The object's virtual table says whose code
// runs: it must lie in the engine library.
TEST_F(SnippetCompileTest, TheFamiliesASnippetMakesRunTheLibrarysCompiledCode) {
    const std::vector<std::string> families = {
        "make<PinkNoise::Audio>(uint64_t{1}, 1.0, 0.0)",
        "make<Lag::Audio>(0.5, 0.1, 1.0, 0.0)",
        "make<OscTriangle::Audio>(220.0, 0.0, 1.0, 0.0)",
        "make<LFTriangle::Audio>(2.0, 0.0, 1.0, 0.0)",
        "make<Sin::Audio>(0.5, 1.0, 0.0)",
        "make<Max::Audio>(0.1, 0.2, 1.0, 0.0)",
        "make<Decay::Audio>(0.5, 0.2, 1.0, 0.0)",
        "make<GaussNoise::Audio>(0.0, 1.0, uint64_t{2}, 1.0, 0.0)",
    };
    std::string source = "#include <QuenmoorSynth/QuenmoorSynth.hpp>\n"
                         "using namespace QuenmoorSynth;\n"
                         "extern \"C\" void quenmoor_snippet_entry(void*) {}\n"
                         "extern \"C\" const void* family_table(int which) {\n"
                         "    static std::vector<std::shared_ptr<GeneratorBase>> kept;\n"
                         "    std::shared_ptr<GeneratorBase> made;\n"
                         "    switch (which) {\n";
    for (size_t i = 0; i < families.size(); ++i)
        source += "    case " + std::to_string(i) + ": made = " + families[i] + "; break;\n";
    source += "    default: return nullptr;\n"
              "    }\n"
              "    kept.push_back(made);\n"
              "    return *reinterpret_cast<const void* const*>(made.get());\n"
              "}\n";
    const CompiledSnippet snippet = LiveCompiler::compile(source, session->compilerArguments());
    using Table = const void* (*)(int);
    const auto table = reinterpret_cast<Table>(dlsym(snippet.handle, "family_table"));
    ASSERT_NE(table, nullptr);
    for (size_t i = 0; i < families.size(); ++i) {
        const void* vtable = table(int(i));
        Dl_info info{};
        ASSERT_NE(dladdr(vtable, &info), 0) << families[i];
        EXPECT_NE(std::string(info.dli_fname).find("/libQuenmoorDynamic.so"), std::string::npos)
            << families[i] << " runs code from " << info.dli_fname;
    }
}

// A run started while the warm-up is still building the precompiled prelude waits for it and compiles warm,
// instead of compiling the whole prelude a second time beside it.
TEST_F(SnippetCompileTest, ARunDuringTheWarmUpWaitsForItAndCompilesWarm) {
    const fs::path real = fs::canonical(LiveCompiler::locateCompiler());
    QuenmoorTest::TemporaryFolder tools;
    // Named like the real compiler's family, which decides the precompiled-header flags.
    const bool clang = real.filename().string().find("clang") != std::string::npos;
    const fs::path wrapper = tools / (clang ? "clang++" : "g++");
    const fs::path log = tools / "runs.log";
    writeScript(wrapper, "#!/bin/sh\n"
                         "[ \"$1\" = --version ] && exec " +
                             real.string() +
                             " \"$@\"\n"
                             "kind=compile\n"
                             "for a in \"$@\"; do [ \"$a\" = c++-header ] && kind=warm-up; done\n"
                             "echo \"start $kind\" >> " +
                             log.string() + "\n" + real.string() +
                             " \"$@\"\n"
                             "status=$?\n"
                             "echo \"end $kind\" >> " +
                             log.string() +
                             "\n"
                             "exit $status\n");
    ScopedEnvironment compiler("QUENMOOR_CXX", wrapper.string());
    const auto warm = session->prewarm();
    auto running = session->compileAndRunAsync("context.reportMessage(\"warm\");\n", false);
    ASSERT_TRUE(executor->runUntil(
        [&] { return running.wait_for(std::chrono::seconds(0)) == std::future_status::ready; },
        std::chrono::minutes(10)));
    running.get();
    ASSERT_EQ(warm.wait_for(std::chrono::seconds(0)), std::future_status::ready);
    EXPECT_TRUE(session->isPrewarmed());
    EXPECT_EQ(session->drainMessages(), std::vector<std::string>{"warm"});
    const auto bytes = QuenmoorTest::readFileBytes(log);
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()),
              "start warm-up\nend warm-up\nstart compile\nend compile\n");
    expectNoChildLeft();
}

// clang's driver is asked once for the commands it runs; later compiles start its front end and linker
// themselves, each in its own folder, and their libraries load and run as the driver's did.
TEST_F(SnippetCompileTest, LaterClangCompilesRunTheDriversJobsWithoutTheDriver) {
    // clang++ is chosen by default only where it reads the installed standard library; this path is tested
    // with the clang++ on the PATH whichever the default is.
    fs::path real;
    for (const char* folder : {"/usr/local/bin", "/usr/bin"})
        if (fs::exists(fs::path(folder) / "clang++")) {
            real = fs::canonical(fs::path(folder) / "clang++");
            break;
        }
    if (real.empty()) GTEST_SKIP() << "no clang++ is installed";
    QuenmoorTest::TemporaryFolder tools;
    const fs::path wrapper = tools / "clang++";
    const fs::path log = tools / "runs.log";
    writeScript(wrapper,
                "#!/bin/sh\necho \"$1\" >> " + log.string() + "\nexec " + real.string() + " \"$@\"\n");
    ScopedEnvironment compiler("QUENMOOR_CXX", wrapper.string());
    std::vector<CompiledSnippet> snippets;
    for (const std::string word : {"first", "second"}) {
        auto running = session->compileAndRunAsync("context.reportMessage(\"" + word + "\");\n", true);
        ASSERT_TRUE(executor->runUntil(
            [&] { return running.wait_for(std::chrono::seconds(0)) == std::future_status::ready; },
            std::chrono::minutes(10)));
        snippets.push_back(running.get());
        EXPECT_EQ(session->drainMessages(), std::vector<std::string>{word});
    }
    EXPECT_NE(snippets[0].libraryPath.parent_path(), snippets[1].libraryPath.parent_path());
    EXPECT_EQ(workFolders(), std::vector<fs::path>{});
    const auto bytes = QuenmoorTest::readFileBytes(log);
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "--version\n-###\n");
    expectNoChildLeft();
}

// The key pressed last wins: a kill while a run compiles cancels that run, whose snippet never plays; the
// next run plays as ever.
TEST_F(SnippetCompileTest, AKillDuringACompileCancelsItsRunAndItsSnippetNeverPlays) {
    const fs::path real = fs::canonical(LiveCompiler::locateCompiler());
    QuenmoorTest::TemporaryFolder tools;
    const bool clang = real.filename().string().find("clang") != std::string::npos;
    const fs::path wrapper = tools / (clang ? "clang++" : "g++");
    const fs::path go = tools / "go";
    // The compiler waits until the test lets it go on, so that the kill surely comes during the compile.
    writeScript(wrapper, "#!/bin/sh\nwhile [ ! -e " + go.string() + " ]; do sleep 0.05; done\nexec " +
                             real.string() + " \"$@\"\n");
    ScopedEnvironment compiler("QUENMOOR_CXX", wrapper.string());
    const std::string body = "context.play([] { return ValidGeneratorInput(0.5); });\n"
                             "context.reportMessage(\"played\");\n";
    const auto finish = [&](std::future<CompiledSnippet>& running) {
        return executor->runUntil(
            [&] { return running.wait_for(std::chrono::seconds(0)) == std::future_status::ready; },
            std::chrono::minutes(10));
    };

    auto cancelled = session->compileAndRunAsync(body, false);
    EXPECT_TRUE(session->killAll().silent);
    std::ofstream(go.string()) << "go\n";
    ASSERT_TRUE(finish(cancelled));
    try {
        cancelled.get();
        ADD_FAILURE() << "the run went on after the kill";
    } catch (const LiveSessionError& error) {
        EXPECT_EQ(error.kind(), LiveSessionError::Kind::runCancelled);
        EXPECT_EQ(error.description(), "run cancelled: all sound was killed while the snippet compiled");
    }
    EngineTest::render(*engine, 2);
    EXPECT_EQ(engine->synthesizerCount(), 0);
    EXPECT_TRUE(session->drainMessages().empty());
    EXPECT_EQ(session->loadedSnippetCount(), 0);

    auto played = session->compileAndRunAsync(body, false);
    ASSERT_TRUE(finish(played));
    EXPECT_NO_THROW(played.get());
    EngineTest::render(*engine, 2);
    EXPECT_EQ(engine->synthesizerCount(), 1);
    EXPECT_EQ(session->drainMessages(), std::vector<std::string>{"played"});
    expectNoChildLeft();
}
