#pragma once

// Completions for a snippet body from clangd. The service keeps a private workspace folder holding the
// wrapped snippet as "snippet.cpp" and a compile_commands.json that compiles it like the snippet compiler
// does, opens the document in the server, and waits (bounded) until the server has published diagnostics
// for it: before that, clangd answers every completion request with an empty list. Each request sends the
// whole wrapped body as a change and asks at the caret, moved onto the body's line in the document.
//
// One caller at a time: the service is used from one thread (the scratchpad's completion worker).

#include "QuenmoorLiveCompile/LanguageServerClient.hpp"

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace QuenmoorLiveCompile {

class LiveSession;

class SnippetCompletionService {
public:
    /// How long start() waits for the server's first diagnostics of the document, unless told otherwise.
    static constexpr std::chrono::milliseconds defaultFirstDiagnosticsTimeout{30'000};

    SnippetCompletionService(
        std::shared_ptr<LiveSession> session, std::shared_ptr<LanguageServerClient> client,
        std::chrono::milliseconds firstDiagnosticsTimeout = defaultFirstDiagnosticsTimeout);
    /// shutdownSynchronously().
    ~SnippetCompletionService();

    /// Writes the workspace, starts the server and opens the document; nothing when already started.
    /// Throws LanguageServerError.
    void start();
    /// The ranked items at the caret (zero-based line of the body, UTF-16 column). Starts first when needed,
    /// also again after the server died.
    std::vector<LSPCompletionItem> completions(std::string_view userBody, int64_t line, int64_t character);
    void stop();
    /// Shuts the client down and deletes the workspace.
    void shutdownSynchronously();

    const std::filesystem::path& workspace() const noexcept { return workspace_; }
    const std::string& fileURI() const noexcept { return fileURI_; }

    /// The identifier (ASCII letters, digits, "_") that ends at the caret, or empty.
    static std::string identifierPrefix(std::string_view body, int64_t line, int64_t character);
    /// Items whose label starts with the prefix, then those that contain it (both ignoring ASCII case),
    /// each group ordered by sort text (or label), then label; all items sorted when the prefix is empty.
    /// Of the items that insert the same text (a class and its constructors), only the first is kept.
    static std::vector<LSPCompletionItem> rank(std::vector<LSPCompletionItem> items, std::string_view prefix);
    /// The compiler arguments of the document in compile_commands.json.
    std::vector<std::string> documentArguments() const;

private:
    void writeWorkspaceFiles();

    std::shared_ptr<LiveSession> session_;
    std::shared_ptr<LanguageServerClient> client_;
    std::chrono::milliseconds firstDiagnosticsTimeout_;
    std::filesystem::path workspace_;
    std::filesystem::path file_;
    std::string fileURI_;
    int64_t version_ = 1;
    int64_t userBodyLineOffset_ = 1;
    bool started_ = false;
};

} // namespace QuenmoorLiveCompile
