/*
 * Speaks JSON-RPC with a clangd child process over its input and output. Callers write framed
 * messages, while a detached reader thread cuts the output into messages and matches replies to
 * waiting requests by id. Both sides share a State, whose mutex guards its fields and whose
 * condition variable wakes the waiting callers. start() has to come before any request; shutdown()
 * fails whatever still waits and stops the process. Each start() makes a new State, so a reader
 * left from an earlier server touches only its own.
 */
#include "QuenmoorLiveCompile/LanguageServerClient.hpp"

#include "QuenmoorLiveCompile/ChildProcess.hpp"
#include "QuenmoorLiveCompile/LiveCompiler.hpp"

#include <nlohmann/json.hpp>

#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <pthread.h>
#include <set>
#include <thread>
#include <unistd.h>

namespace QuenmoorLiveCompile {

using nlohmann::json;

// The code is the server's own for a serverError; the other kinds carry 0.
LanguageServerError::LanguageServerError(Kind kind, std::string message, int64_t code)
    : Error(std::move(message))
    , kind_(kind)
    , code_(code) {}

LanguageServerError LanguageServerError::launchFailed(std::string text) {
    return LanguageServerError(Kind::launchFailed, "clangd failed to launch: " + text, 0);
}
LanguageServerError LanguageServerError::timedOut(std::string method) {
    return LanguageServerError(Kind::timedOut, "clangd timed out on " + method, 0);
}
LanguageServerError LanguageServerError::serverError(int64_t code, std::string message) {
    return LanguageServerError(Kind::serverError, "clangd error " + std::to_string(code) + ": " + message,
                               code);
}
LanguageServerError LanguageServerError::notRunning() {
    return LanguageServerError(Kind::notRunning, "clangd is not running", 0);
}

// Owned jointly by the client and the reader thread, so it lives until the later of the two lets
// go. Whoever takes over stopping the process sets pid to -1 under the lock, so that the other
// does not stop it again.
struct LanguageServerClient::State {
    // The slot in which a request waits for its reply. Both the map and the waiting caller own it,
    // so it can be taken out of the map before the caller has read it. Once done is set, either
    // error or body holds the outcome.
    struct Pending {
        bool done = false;
        std::string body;
        std::optional<LanguageServerError> error;
    };

    std::mutex lock;
    std::condition_variable changed;
    int64_t nextID = 1;
    std::map<int64_t, std::shared_ptr<Pending>> pending;
    bool running = false;
    // Bytes received but not yet cut into messages; it may end in the middle of a header or a
    // body.
    std::string readBuffer;
    // Entries are not removed while this State lives, so a file counts as diagnosed from its first
    // report on, whatever changes follow.
    std::set<std::string> diagnosedURIs;
    int pid = -1;
    int toServer = -1;
    int fromServer = -1;

    /// Completes every waiting request with notRunning. Under the lock.
    void failAllLocked() {
        for (auto& [id, waiting] : pending) {
            waiting->error = LanguageServerError::notRunning();
            waiting->done = true;
        }
        // The callers hold their own pointers to the slots, so emptying the map does not take the
        // outcome from them.
        pending.clear();
        changed.notify_all();
    }

    /// Cuts complete messages out of the read buffer. Under the lock. False when the client must shut down.
    bool cutMessagesLocked(std::vector<std::string>& messages) {
        // One read may bring several messages or part of one. For "Content-Length: 2", a blank
        // line and "{}", the separator is at 17, the body starts at 21, and 23 bytes are erased
        // before the next look.
        while (true) {
            const size_t separator = readBuffer.find("\r\n\r\n");
            if (separator == std::string::npos) return readBuffer.size() <= 64 * 1024; // a header never ends
            const std::string header = readBuffer.substr(0, separator);
            int64_t length = 0;
            size_t start = 0;
            while (start < header.size()) {
                size_t end = header.find("\r\n", start);
                if (end == std::string::npos) end = header.size();
                const std::string line = header.substr(start, end - start);
                start = end + 2;
                const size_t colon = line.find(':');
                if (colon == std::string::npos) continue;
                const std::string name = trimmed(line.substr(0, colon));
                const std::string value = trimmed(line.substr(colon + 1));
                if (name.empty() || value.empty() || name != "Content-Length") continue;
                errno = 0;
                char* parsedEnd = nullptr;
                const long long parsed = std::strtoll(value.c_str(), &parsedEnd, 10);
                // A number too large for the type becomes one above the maximum and so ends the
                // client; one too far below zero becomes -1; text such as "12x" becomes 0, whose
                // empty body handle() drops.
                length = (errno == 0 && parsedEnd && *parsedEnd == '\0') ? parsed
                         : errno == ERANGE ? (parsed < 0 ? -1 : maximumContentLength + 1)
                                           : 0;
            }
            if (length < 0) {
                // Nothing after a broken frame can be trusted to start a message.
                readBuffer.clear();
                return true;
            }
            // Checked before the body has arrived, so that the buffer does not grow towards a
            // message that would be refused.
            if (length > maximumContentLength) return false;
            const size_t bodyStart = separator + 4;
            // An incomplete message stays in the buffer whole, and its header is read again when
            // the next bytes come.
            if (readBuffer.size() - bodyStart < size_t(length)) return true;
            messages.push_back(readBuffer.substr(bodyStart, size_t(length)));
            readBuffer.erase(0, bodyStart + size_t(length));
        }
    }

    // Called without the lock, which it takes itself where it touches shared fields. The parse is
    // told not to throw, as an exception leaving the reader thread would end the program.
    void handle(const std::string& body) {
        json message = json::parse(body, nullptr, false);
        if (message.is_discarded() || !message.is_object()) return;
        // Tested before the id: a request from the server carries an id of its own, which may
        // equal that of one of ours.
        if (message.contains("method")) {
            // A notification, or a request of the server's own (never a reply to ours).
            if (message["method"] == "textDocument/publishDiagnostics" && message.contains("params") &&
                message["params"].is_object() && message["params"].contains("uri") &&
                message["params"]["uri"].is_string()) {
                std::lock_guard guard(lock);
                diagnosedURIs.insert(message["params"]["uri"].get<std::string>());
                changed.notify_all();
            }
            return;
        }
        if (!message.contains("id") || !message["id"].is_number_integer()) return;
        const int64_t id = message["id"].get<int64_t>();
        std::lock_guard guard(lock);
        const auto found = pending.find(id);
        // A reply that comes after its request timed out finds no entry and is dropped.
        if (found == pending.end()) return;
        const std::shared_ptr<Pending> waiting = found->second;
        pending.erase(found);
        if (message.contains("error") && message["error"].is_object()) {
            const json& error = message["error"];
            const int64_t code = error.contains("code") && error["code"].is_number_integer()
                                     ? error["code"].get<int64_t>()
                                     : 0;
            const std::string text = error.contains("message") && error["message"].is_string()
                                         ? error["message"].get<std::string>()
                                         : "unknown";
            waiting->error = LanguageServerError::serverError(code, text);
        } else {
            // The whole message is kept, not just its result; parseCompletionReply() takes the
            // result out.
            waiting->body = body;
        }
        waiting->done = true;
        changed.notify_all();
    }

    // Runs on the reader thread and owns `descriptor`, which it closes at the end. The blocking
    // read is made without the lock, so callers can go on meanwhile.
    static void readLoop(std::shared_ptr<State> state, int descriptor) {
        char chunk[65536];
        int ended = -1;
        while (true) {
            const ssize_t got = read(descriptor, chunk, sizeof chunk);
            if (got < 0 && errno == EINTR) continue;
            // Collected under the lock but handled after it is released, because handle() takes
            // the same mutex, which is not recursive.
            std::vector<std::string> messages;
            {
                std::lock_guard guard(state->lock);
                if (got <= 0 || !state->running) {
                    // A server that ended (or closed its output) on its own is this reader's to reap, so
                    // that it leaves no zombie; shutdown() then finds no process to stop.
                    if (got <= 0 && state->running) {
                        ended = state->pid;
                        state->pid = -1;
                    }
                    state->running = false;
                    state->failAllLocked();
                    break;
                }
                state->readBuffer.append(chunk, size_t(got));
                if (!state->cutMessagesLocked(messages)) {
                    state->running = false;
                    state->readBuffer.clear();
                    state->failAllLocked();
                    if (state->pid > 0) kill(state->pid, SIGKILL);
                    break;
                }
            }
            for (const std::string& message : messages)
                state->handle(message);
        }
        close(descriptor);
        stopChildProcess(ended, std::chrono::milliseconds(2000));
    }
};

std::string fileURI(const std::string& path) {
    static const char digits[] = "0123456789ABCDEF";
    std::string uri = "file://";
    for (const unsigned char c : path) {
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~' || c == '/') {
            uri += char(c);
        } else {
            uri += '%';
            uri += digits[c >> 4];
            uri += digits[c & 15];
        }
    }
    return uri;
}

LanguageServerClient::LanguageServerClient(std::string executable, std::vector<std::string> arguments,
                                           std::chrono::milliseconds requestTimeout)
    : executable_(std::move(executable))
    , arguments_(std::move(arguments))
    , requestTimeout_(requestTimeout)
    , state_(std::make_shared<State>()) {}

LanguageServerClient::~LanguageServerClient() {
    shutdown();
}

// An empty variable counts as unset. The last path is returned without a look at whether it
// exists, so a missing server shows only when start() launches it.
std::string LanguageServerClient::locateServer() {
    if (const char* given = std::getenv("QUENMOOR_CLANGD"); given && *given) return given;
    if (auto found = LiveCompiler::findInPATH("clangd")) return *found;
    return "/usr/bin/clangd";
}

// clangd asks only compilers that match --query-driver for their built-in include paths, so the
// path given here should be the one the compile commands name.
std::vector<std::string> LanguageServerClient::clangdArguments(const std::string& compilerPath) {
    return {"--log=error",
            "--background-index=false",
            "--header-insertion=never",
            "--header-insertion-decorators=0",
            "--query-driver=" + compilerPath,
            "-j=2",
            "--pch-storage=memory"};
}

int LanguageServerClient::serverProcessID() const {
    std::lock_guard guard(state_->lock);
    return state_->pid;
}

bool LanguageServerClient::isRunning() const {
    std::lock_guard guard(state_->lock);
    return state_->running;
}

// Returns once the server has answered "initialize". When that request fails or times out the
// error goes to the caller and the process may still run, which the check at the top deals with on
// the next call.
void LanguageServerClient::start(const std::string& rootURI) {
    {
        std::unique_lock guard(state_->lock);
        if (state_->running) {
            // A server whose start failed earlier: stop it, so that a new one is started.
            guard.unlock();
            shutdown();
        }
    }
    state_ = std::make_shared<State>();
    const std::string program = executable_.empty() ? locateServer() : executable_;
    int toServer = -1;
    int fromServer = -1;
    const int pid = spawnServerProcess(program, arguments_, toServer, fromServer);
    // Thrown before running is set, so later requests report that the server is not running.
    if (pid < 0) throw LanguageServerError::launchFailed(std::strerror(errno));
    {
        std::lock_guard guard(state_->lock);
        state_->pid = pid;
        state_->toServer = toServer;
        state_->fromServer = fromServer;
        // Set before the reader starts, because the reader gives up as soon as it finds running
        // false.
        state_->running = true;
    }
    // The thread takes its own share of the State and is never joined. Linux allows thread names
    // of at most 15 characters; this one has 14.
    std::thread([state = state_, fromServer] {
        pthread_setname_np(pthread_self(), "qm.clangd.read");
        State::readLoop(state, fromServer);
    }).detach();
    json params = {{"processId", int64_t(getpid())},
                   {"rootUri", rootURI},
                   {"capabilities",
                    {{"textDocument", {{"completion", {{"completionItem", {{"snippetSupport", false}}}}}}}}}};
    // The protocol wants the reply to "initialize" before "initialized" is sent, so this one
    // waits.
    request("initialize", params.dump());
    notify("initialized", "{}");
}

namespace {

// A write may take only part of the bytes, so the rest is sent in further rounds; a partly sent
// frame would leave the server waiting for its end.
bool writeAll(int descriptor, const std::string& bytes) {
    size_t written = 0;
    while (written < bytes.size()) {
        const ssize_t done = write(descriptor, bytes.data() + written, bytes.size() - written);
        if (done < 0 && errno == EINTR) continue;
        if (done <= 0) return false;
        written += size_t(done);
    }
    return true;
}

// The length counts bytes, not characters, as the protocol asks; the size of a std::string is just
// that.
std::string frame(const std::string& jsonText) {
    return "Content-Length: " + std::to_string(jsonText.size()) + "\r\n\r\n" + jsonText;
}

} // namespace

// Without a running server the message is dropped silently, unlike in request(), which throws.
// `paramsJSON` is put in as it stands and so has to be valid JSON.
void LanguageServerClient::notify(const std::string& method, const std::string& paramsJSON) {
    int descriptor = -1;
    {
        std::lock_guard guard(state_->lock);
        if (!state_->running) return;
        descriptor = state_->toServer;
    }
    const std::string text =
        R"({"jsonrpc":"2.0","method":)" + json(method).dump() + R"(,"params":)" + paramsJSON + "}";
    writeAll(descriptor, frame(text));
}

std::string LanguageServerClient::request(const std::string& method, const std::string& paramsJSON) {
    // Keeps this State alive and in use for the whole wait, even if start() puts another in its
    // place.
    const std::shared_ptr<State> state = state_;
    auto waiting = std::make_shared<State::Pending>();
    int64_t id = 0;
    int descriptor = -1;
    {
        std::lock_guard guard(state->lock);
        if (!state->running) throw LanguageServerError::notRunning();
        id = state->nextID++;
        // Entered before the message is written, as the reply may arrive before this thread takes
        // the lock again.
        state->pending[id] = waiting;
        descriptor = state->toServer;
    }
    const std::string text = R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":)" +
                             json(method).dump() + R"(,"params":)" + paramsJSON + "}";
    writeAll(descriptor, frame(text)); // a gone server shows as the end of its output
    std::unique_lock guard(state->lock);
    // Each reply wakes all waiting callers, and each checks its own slot. A server that ends also
    // marks the slots done, so the wait need not run to its timeout.
    state->changed.wait_for(guard, requestTimeout_, [&] { return waiting->done; });
    if (!waiting->done) {
        // Without this the slot would stay in the map until a late reply or the end of the server.
        state->pending.erase(id);
        throw LanguageServerError::timedOut(method);
    }
    if (waiting->error) throw *waiting->error;
    return waiting->body;
}

void LanguageServerClient::didOpen(const std::string& uri, const std::string& text, int64_t version) {
    json params = {
        {"textDocument", {{"uri", uri}, {"languageId", "cpp"}, {"version", version}, {"text", text}}}};
    // Invalid UTF-8 in the text is replaced by the replacement character; the default handler
    // would throw instead.
    notify("textDocument/didOpen", params.dump(-1, ' ', false, json::error_handler_t::replace));
}

// A change without a range replaces the whole document, so `text` is the full new text and not a
// difference.
void LanguageServerClient::didChange(const std::string& uri, const std::string& text, int64_t version) {
    json params = {{"textDocument", {{"uri", uri}, {"version", version}}},
                   {"contentChanges", json::array({{{"text", text}}})}};
    notify("textDocument/didChange", params.dump(-1, ' ', false, json::error_handler_t::replace));
}

// The position goes out unchanged, so it has to be counted as the protocol does: lines and
// characters from 0, characters in UTF-16 units by default.
std::vector<LSPCompletionItem> LanguageServerClient::completion(const std::string& uri, int64_t line,
                                                                int64_t character) {
    json params = {{"textDocument", {{"uri", uri}}},
                   {"position", {{"line", line}, {"character", character}}}};
    return parseCompletionReply(request("textDocument/completion", params.dump()));
}

bool LanguageServerClient::waitForDiagnostics(const std::string& uri, std::chrono::milliseconds timeout) {
    const std::shared_ptr<State> state = state_;
    std::unique_lock guard(state->lock);
    // The wait also ends when the server stops, so the file is looked up once more, still under
    // the lock, to tell a report from a stop. A file reported earlier returns at once.
    return state->changed.wait_for(guard, timeout, [&] {
        return state->diagnosedURIs.count(uri) > 0 || !state->running;
    }) && state->diagnosedURIs.count(uri) > 0;
}

// Takes the process and the descriptor out of the State under the lock, so a second call, such as
// the destructor's, finds -1 for both.
void LanguageServerClient::shutdown() {
    const std::shared_ptr<State> state = state_;
    int pid = -1;
    int descriptor = -1;
    bool wasRunning = false;
    {
        std::lock_guard guard(state->lock);
        state->failAllLocked();
        wasRunning = state->running;
        state->running = false;
        pid = state->pid;
        descriptor = state->toServer;
        state->pid = -1;
        state->toServer = -1;
    }
    if (descriptor >= 0) {
        // Written directly, because notify() would drop it now that running is false. Closing the
        // descriptor then ends the server's input as well.
        if (wasRunning) writeAll(descriptor, frame(R"({"jsonrpc":"2.0","method":"exit","params":{}})"));
        close(descriptor);
    }
    // The reader ends when the server's output does; it closes its own end.
    stopChildProcess(pid, std::chrono::milliseconds(2000));
}

// The protocol allows a list object with "items" or a bare array. Broken JSON, an error reply or a
// null result gives an empty list rather than an exception.
std::vector<LSPCompletionItem> LanguageServerClient::parseCompletionReply(const std::string& body) {
    json reply = json::parse(body, nullptr, false);
    if (reply.is_discarded() || !reply.is_object()) reply = json::object();
    const json* list = nullptr;
    if (reply.contains("result")) {
        const json& result = reply["result"];
        if (result.is_object() && result.contains("items") && result["items"].is_array())
            list = &result["items"];
        else if (result.is_array())
            list = &result;
    }
    std::vector<LSPCompletionItem> items;
    if (!list) return items;
    for (const json& element : *list) {
        // An element without a text label is skipped and the others are kept.
        if (!element.is_object() || !element.contains("label") || !element["label"].is_string()) continue;
        LSPCompletionItem item;
        item.label = element["label"].get<std::string>();
        if (element.contains("detail") && element["detail"].is_string())
            item.detail = element["detail"].get<std::string>();
        // With the label "size()" and only a filterText "size", "size" is inserted; with neither
        // text, the label itself is.
        if (element.contains("insertText") && element["insertText"].is_string())
            item.insertText = element["insertText"].get<std::string>();
        else if (element.contains("filterText") && element["filterText"].is_string())
            item.insertText = element["filterText"].get<std::string>();
        else
            item.insertText = item.label;
        if (element.contains("kind") && element["kind"].is_number_integer())
            item.kind = element["kind"].get<int64_t>();
        if (element.contains("sortText") && element["sortText"].is_string())
            item.sortText = element["sortText"].get<std::string>();
        items.push_back(std::move(item));
    }
    return items;
}

} // namespace QuenmoorLiveCompile
