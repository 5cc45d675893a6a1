#pragma once

// A client of clangd over the language-server protocol: one server child (started without a shell, its
// standard error discarded), framed JSON-RPC messages on its standard input and output, and a reader thread
// that cuts the output into messages and hands each reply to the request waiting for it. Every request
// waits at most the client's time-out; whoever removes a waiting request (its reply, its time-out, the end
// of the server's output, shutdown()) completes it, exactly once.
//
// Messages are bounded: a negative "Content-Length" discards what was read so far; a length past 64 MiB,
// or a header block that never ends, shuts the client down. Writes to a server that has gone fail quietly
// (the program ignores SIGPIPE).

#include "QuenmoorSynth/platform/Error.hpp"

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace QuenmoorLiveCompile {

struct LSPCompletionItem {
    std::string label;
    std::optional<std::string> detail;
    std::string insertText;
    std::optional<int64_t> kind;
    std::optional<std::string> sortText;

    friend bool operator==(const LSPCompletionItem&, const LSPCompletionItem&) = default;
};

class LanguageServerError : public QuenmoorSynth::Error {
public:
    enum class Kind { launchFailed, timedOut, serverError, notRunning };

    /// "clangd failed to launch: <text>"
    static LanguageServerError launchFailed(std::string text);
    /// "clangd timed out on <method>"
    static LanguageServerError timedOut(std::string method);
    /// "clangd error <code>: <message>"
    static LanguageServerError serverError(int64_t code, std::string message);
    /// "clangd is not running"
    static LanguageServerError notRunning();

    Kind kind() const noexcept { return kind_; }
    int64_t code() const noexcept { return code_; }

private:
    LanguageServerError(Kind kind, std::string message, int64_t code);
    Kind kind_;
    int64_t code_;
};

class LanguageServerClient {
public:
    /// The largest message body accepted.
    static constexpr int64_t maximumContentLength = 64 << 20;

    /// `executable` empty: locateServer(). Starts nothing.
    LanguageServerClient(std::string executable, std::vector<std::string> arguments,
                         std::chrono::milliseconds requestTimeout);
    /// shutdown().
    ~LanguageServerClient();
    LanguageServerClient(const LanguageServerClient&) = delete;
    LanguageServerClient& operator=(const LanguageServerClient&) = delete;

    /// QUENMOOR_CLANGD when set and not empty, else clangd on the PATH, else /usr/bin/clangd.
    static std::string locateServer();
    /// The flags the completion service starts clangd with.
    static std::vector<std::string> clangdArguments(const std::string& compilerPath);

    /// Starts the server and the reader, then "initialize" and "initialized". A failed start may be tried
    /// again: a server that does not answer is stopped and reaped first. Throws LanguageServerError.
    void start(const std::string& rootURI);
    void didOpen(const std::string& uri, const std::string& text, int64_t version);
    void didChange(const std::string& uri, const std::string& text, int64_t version);
    /// Zero-based line and UTF-16 character. Throws LanguageServerError.
    std::vector<LSPCompletionItem> completion(const std::string& uri, int64_t line, int64_t character);
    /// Waits until the server has published diagnostics for `uri` (since start), at most `timeout`.
    bool waitForDiagnostics(const std::string& uri, std::chrono::milliseconds timeout);
    /// Fails every waiting request with notRunning, sends "exit", stops and reaps the server.
    void shutdown();
    /// False once the server's output ended: it exited or was killed (and was then reaped), or was shut down.
    bool isRunning() const;
    /// The server's process id while this client owns the process, else -1.
    int serverProcessID() const;

    /// The items of a completion reply's whole message body, in the server's order.
    static std::vector<LSPCompletionItem> parseCompletionReply(const std::string& body);

    struct State;

private:
    std::string request(const std::string& method, const std::string& paramsJSON);
    void notify(const std::string& method, const std::string& paramsJSON);

    std::string executable_;
    std::vector<std::string> arguments_;
    std::chrono::milliseconds requestTimeout_;
    std::shared_ptr<State> state_;
};

/// "file://" and the path, percent-encoded after RFC 3986 (unreserved characters and "/" kept).
std::string fileURI(const std::string& path);

} // namespace QuenmoorLiveCompile
