// The language-server client and the completion service: against a real clangd for completions, and
// against a scripted fake server for the framing faults a real server does not show on demand.

#include "QuenmoorLiveCompile/LanguageServerClient.hpp"
#include "QuenmoorLiveCompile/LiveCompiler.hpp"
#include "QuenmoorLiveCompile/LiveSession.hpp"
#include "QuenmoorLiveCompile/SnippetCompletionService.hpp"

#include "tests/support/EngineTestSupport.hpp"
#include "tests/support/MachineTimeScale.hpp"
#include "tests/support/OutsideTools.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <sys/wait.h>
#include <thread>

using namespace QuenmoorLiveCompile;
namespace fs = std::filesystem;

namespace {

/// A server that answers "initialize", publishes diagnostics on "didOpen", and answers completion requests
/// in the way its mode says: "split" (the reply in two writes), "negative" (a frame with a negative length
/// first), "late" (the first reply after 1.5 s times the scale in its second argument, then the file named by
/// its third argument made, to say the reply is out), "huge" (a length of a terabyte).
const char* const fakeServer = R"PY(
import sys, json, time
mode = sys.argv[1]
inp, out = sys.stdin.buffer, sys.stdout.buffer
def send(raw):
    out.write(raw); out.flush()
def message(obj):
    body = json.dumps(obj).encode()
    return b"Content-Length: %d\r\n\r\n" % len(body) + body
def read():
    length = 0
    while True:
        line = inp.readline()
        if not line: sys.exit(0)
        if line == b"\r\n": break
        if line.startswith(b"Content-Length:"): length = int(line.split(b":")[1])
    return json.loads(inp.read(length))
completions = 0
while True:
    m = read()
    method = m.get("method")
    if method == "initialize":
        send(message({"jsonrpc": "2.0", "id": m["id"], "result": {"capabilities": {}}}))
    elif method == "textDocument/didOpen":
        # A server request with an integer id must not complete the client's request of that id.
        send(message({"jsonrpc": "2.0", "id": 2, "method": "window/workDoneProgress/create", "params": {}}))
        send(message({"jsonrpc": "2.0", "method": "textDocument/publishDiagnostics",
                      "params": {"uri": m["params"]["textDocument"]["uri"], "diagnostics": []}}))
    elif method == "textDocument/completion":
        completions += 1
        reply = message({"jsonrpc": "2.0", "id": m["id"], "result": {"items": [{"label": "OscSine%d" % completions}]}})
        if mode == "split":
            send(reply[:10]); time.sleep(0.2); send(reply[10:30]); time.sleep(0.2); send(reply[30:])
        elif mode == "negative":
            send(b"Content-Length: -5\r\n\r\nrubbish"); time.sleep(0.2); send(reply)
        elif mode == "late" and completions == 1:
            time.sleep(1.5 * float(sys.argv[2])); send(reply); open(sys.argv[3], "w").close()
        elif mode == "huge":
            send(b"Content-Length: 1099511627776\r\n\r\n{")
        else:
            send(reply)
    elif method == "exit":
        sys.exit(0)
)PY";

void expectNoChildLeft() {
    int status = 0;
    EXPECT_EQ(waitpid(-1, &status, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
}

} // namespace

TEST(LanguageServerClient, FramingFaultsOfTheServerNeitherCrashNorHang) {
    signal(SIGPIPE, SIG_IGN);
    QuenmoorTest::TemporaryFolder folder;
    const fs::path script = folder / "server.py";
    std::ofstream(script) << fakeServer;
    struct Case {
        std::string mode;
        std::vector<std::string> firstThenSecond; // "OscSine1" etc., or the error text
    };
    const std::vector<Case> cases = {
        {"split", {"OscSine1", "OscSine2"}},
        {"negative", {"OscSine1", "OscSine2"}},
        {"late", {"clangd timed out on textDocument/completion", "OscSine2"}},
        {"huge", {"clangd is not running", "clangd is not running"}},
    };
    // The client's time-out and the late reply's delay grow together with the machine's load, so "late"
    // stays late and the others stay in time on a busy machine.
    const double scale = QuenmoorTest::machineTimeScale();
    const auto timeout = std::chrono::milliseconds(static_cast<int64_t>(800 * scale));
    for (const Case& c : cases) {
        const fs::path lateSent = folder / (c.mode + ".sent");
        LanguageServerClient client(
            "/usr/bin/python3", {script.string(), c.mode, std::to_string(scale), lateSent.string()}, timeout);
        client.start("file:///nowhere");
        client.didOpen("file:///nowhere/a.cpp", "int x;", 1);
        EXPECT_TRUE(client.waitForDiagnostics("file:///nowhere/a.cpp",
                                              QuenmoorTest::scaled(std::chrono::seconds(60))))
            << c.mode;
        for (int attempt = 0; attempt < 2; ++attempt) {
            if (c.mode == "late" && attempt == 1) {
                // The second request goes once the stale reply is out, so that its own time-out does not
                // run while the server still sleeps; the client must pass over the stale reply.
                const auto deadline =
                    std::chrono::steady_clock::now() + QuenmoorTest::scaled(std::chrono::seconds(60));
                while (!fs::exists(lateSent) && std::chrono::steady_clock::now() < deadline)
                    std::this_thread::sleep_for(std::chrono::milliseconds(20));
                ASSERT_TRUE(fs::exists(lateSent)) << "the late reply never went out";
            }
            std::string got;
            try {
                const auto items = client.completion("file:///nowhere/a.cpp", 0, 0);
                got = items.empty() ? "" : items.front().label;
            } catch (const LanguageServerError& error) {
                got = error.what();
            }
            EXPECT_EQ(got, c.firstThenSecond[size_t(attempt)]) << c.mode;
        }
        client.shutdown();
        client.shutdown();
        EXPECT_FALSE(client.isRunning());
    }
    expectNoChildLeft();
}

TEST(LanguageServerClient, RepliesAreReadLikeTheProtocolSays) {
    const auto items = LanguageServerClient::parseCompletionReply(
        R"({"id":1,"result":{"items":[{"label":"a","insertText":"ai","kind":3,"sortText":"1","detail":"d"},)"
        R"({"label":"b","filterText":"bf"},{"label":7},{"label":"c"}]}})");
    ASSERT_EQ(items.size(), 3u);
    EXPECT_EQ(items[0], (LSPCompletionItem{"a", "d", "ai", 3, "1"}));
    EXPECT_EQ(items[1].insertText, "bf");
    EXPECT_EQ(items[2].insertText, "c");
    EXPECT_EQ(LanguageServerClient::parseCompletionReply(R"({"result":[{"label":"x"}]})").size(), 1u);
    EXPECT_TRUE(LanguageServerClient::parseCompletionReply("not json").empty());
    EXPECT_EQ(fileURI("/tmp/a b/%#/x.cpp"), "file:///tmp/a%20b/%25%23/x.cpp");
}

TEST(SnippetCompletionService, PrefixesAndRanking) {
    EXPECT_EQ(SnippetCompletionService::identifierPrefix("let x = OscS", 0, 12), "OscS");
    EXPECT_EQ(SnippetCompletionService::identifierPrefix("a\nfoo_1 bar", 1, 5), "foo_1");
    EXPECT_EQ(SnippetCompletionService::identifierPrefix("a\n", 1, 0), "");
    EXPECT_EQ(SnippetCompletionService::identifierPrefix("x", 3, 1), "");
    EXPECT_EQ(SnippetCompletionService::identifierPrefix("é_ab", 0, 4), "_ab");
    std::vector<LSPCompletionItem> items = {{"myOscSin", {}, "", {}, "1"},
                                            {"OscSaw", {}, "", {}, "2"},
                                            {"Pan2", {}, "", {}, "0"},
                                            {"oscsin", {}, "", {}, "2"}};
    const auto ranked = SnippetCompletionService::rank(items, "OSCS");
    ASSERT_EQ(ranked.size(), 3u);
    EXPECT_EQ(ranked[0].label, "OscSaw");
    EXPECT_EQ(ranked[1].label, "oscsin");
    EXPECT_EQ(ranked[2].label, "myOscSin");
    EXPECT_EQ(SnippetCompletionService::rank(items, "").front().label, "Pan2");
}

// clangd answers a class and each of its constructors as items of their own, all inserting the class's
// name: the list shows each text once, the best ranked of its items.
TEST(SnippetCompletionService, ItemsThatInsertTheSameTextAreListedOnce) {
    const std::vector<LSPCompletionItem> items = {
        {" Audio(ValidGeneratorInput freq)", {}, "Audio", 4, "2"},
        {" Audio", {}, "Audio", 7, "1"},
        {" Audio(const Audio &)", {}, "Audio", 4, "3"},
        {" Audio(Audio &&)", {}, "Audio", 4, "3"},
        {" Auto", {}, "Auto", 7, "1"},
        {"AudioBus", {}, "", 7, "0"},
        {"AudioBus", {}, "", 7, "5"},
    };
    for (const std::string prefix : {"", "Au"}) {
        const auto ranked = SnippetCompletionService::rank(items, prefix);
        std::vector<std::string> labels;
        for (const LSPCompletionItem& item : ranked)
            labels.push_back(item.label);
        // Sorted, and with the prefix the label that starts with it first (" Audio" only contains "Au").
        EXPECT_EQ(labels, (std::vector<std::string>{"AudioBus", " Audio", " Auto"}))
            << "prefix '" << prefix << "'";
    }
}

TEST(SnippetCompletionService, RealClangdCompletesOnTheFirstRequestInAFolderThatNeedsEncoding) {
    signal(SIGPIPE, SIG_IGN);
    QuenmoorTest::TemporaryFolder folder;
    const fs::path odd = folder / "with space %#";
    fs::create_directories(odd);
    setenv("TMPDIR", odd.c_str(), 1);
    {
        const auto session = LiveSession::make(EngineTest::makeEngine({}), false, {QUENMOOR_SOURCE_DIR});
        const std::string compiler = fs::canonical(LiveCompiler::locateCompiler()).string();
        auto client =
            std::make_shared<LanguageServerClient>("", LanguageServerClient::clangdArguments(compiler),
                                                   QuenmoorTest::scaled(std::chrono::seconds(120)));
        SnippetCompletionService service(session, client, QuenmoorTest::scaled(std::chrono::seconds(240)));
        EXPECT_NE(service.fileURI().find("with%20space%20%25%23"), std::string::npos);
        const auto items = service.completions("OscS", 0, 4);
        const bool found = std::any_of(items.begin(), items.end(), [](const LSPCompletionItem& item) {
            return item.label.rfind("OscSin", 0) == 0;
        });
        EXPECT_TRUE(found) << items.size();
        service.stop();
        EXPECT_FALSE(fs::exists(service.workspace()));
    }
    unsetenv("TMPDIR");
    expectNoChildLeft();
}

// clangd killed under the service: the client notices, reaps it (no zombie is left), and the next request
// starts a new server and completes again.
TEST(SnippetCompletionService, ADeadServerIsReapedAndTheNextRequestStartsANewOne) {
    signal(SIGPIPE, SIG_IGN);
    QuenmoorTest::TemporaryFolder folder;
    setenv("TMPDIR", folder.path().c_str(), 1);
    {
        const auto session = LiveSession::make(EngineTest::makeEngine({}), false, {QUENMOOR_SOURCE_DIR});
        const std::string compiler = fs::canonical(LiveCompiler::locateCompiler()).string();
        auto client =
            std::make_shared<LanguageServerClient>("", LanguageServerClient::clangdArguments(compiler),
                                                   QuenmoorTest::scaled(std::chrono::seconds(120)));
        SnippetCompletionService service(session, client, QuenmoorTest::scaled(std::chrono::seconds(240)));
        const auto startsWithOscSin = [](const std::vector<LSPCompletionItem>& items) {
            return std::any_of(items.begin(), items.end(), [](const LSPCompletionItem& item) {
                return item.label.rfind("OscSin", 0) == 0;
            });
        };
        EXPECT_TRUE(startsWithOscSin(service.completions("OscS", 0, 4)));
        const int first = client->serverProcessID();
        ASSERT_GT(first, 0);
        ASSERT_EQ(kill(first, SIGKILL), 0);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        const fs::path process = "/proc/" + std::to_string(first);
        while ((client->isRunning() || fs::exists(process)) && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_FALSE(client->isRunning());
        EXPECT_FALSE(fs::exists(process)) << "the killed server was left a zombie";

        EXPECT_TRUE(startsWithOscSin(service.completions("OscS", 0, 4)));
        EXPECT_GT(client->serverProcessID(), 0);
        EXPECT_NE(client->serverProcessID(), first);
        service.stop();
    }
    unsetenv("TMPDIR");
    expectNoChildLeft();
}
