/*
 * Turns a caret position in a snippet body into a ranked list of clangd completions without
 * repeats. A request enters at completions(), passes through start() when no running server is at
 * hand, sends the wrapped body, asks at the shifted line and hands the answer to rank() with the
 * identifier found left of the caret. These calls share the document version, the started flag and
 * the workspace paths, with no locking. The workspace has to be on disk before the server starts,
 * and the document open before a change is sent.
 */
#include "QuenmoorLiveCompile/SnippetCompletionService.hpp"

#include "QuenmoorLiveCompile/LiveCompileError.hpp"
#include "QuenmoorLiveCompile/LiveCompiler.hpp"
#include "QuenmoorLiveCompile/LiveSession.hpp"
#include "QuenmoorLiveCompile/SnippetHarness.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sys/stat.h>
#include <unordered_set>

namespace QuenmoorLiveCompile {

namespace fs = std::filesystem;

namespace {

// Cuts 32 hex digits into the 8-4-4-4-12 groups of a UUID. The input needs at least 20 characters,
// since substr throws std::out_of_range when its start lies past the end.
std::string hyphenated(const std::string& hex) {
    return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) +
           "-" + hex.substr(20);
}

// Folds A to Z only, whatever the locale; the bytes of multi-byte UTF-8 characters pass through
// unchanged.
std::string lowered(std::string_view text) {
    std::string result(text);
    for (char& c : result)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    return result;
}

/// UTF-16 code units of a UTF-8 text, as far as they are needed to find ASCII identifiers: every code
/// point becomes one unit (two past U+FFFF), non-ASCII ones a placeholder that ends an identifier.
std::u16string utf16Units(std::string_view text) {
    std::u16string units;
    for (size_t i = 0; i < text.size();) {
        const auto byte = static_cast<unsigned char>(text[i]);
        // The lead byte tells the length of the sequence: 0xC3 gives 2, 0xE2 gives 3, 0xF0 gives
        // 4. The text is taken to be valid UTF-8; continuation bytes are skipped, not checked.
        const int length = byte < 0x80 ? 1 : (byte & 0xE0) == 0xC0 ? 2 : (byte & 0xF0) == 0xE0 ? 3 : 4;
        if (byte < 0x80) {
            units += char16_t(byte);
        } else {
            units += u'\uFFFD';
            // An emoji ahead of the caret counts as two columns in UTF-16, so with a single unit
            // here every later column would be off by one.
            if (length == 4) units += u'\uFFFD';
        }
        i += size_t(length);
    }
    return units;
}

/// The text an item puts into the buffer, which is what the list shows.
const std::string& insertedText(const LSPCompletionItem& item) {
    return item.insertText.empty() ? item.label : item.insertText;
}

/// The first of the items that insert the same text: clangd answers a class and each of its constructors
/// (or each overload of a function) as items of their own, which the list would show as one text repeated.
std::vector<LSPCompletionItem> withoutRepeats(std::vector<LSPCompletionItem> items) {
    std::unordered_set<std::string> seen;
    std::vector<LSPCompletionItem> kept;
    kept.reserve(items.size());
    // The set stores its own copy of the text before the item is moved, so later lookups still
    // work. Input order decides which twin survives, so rank() sorts first.
    for (LSPCompletionItem& item : items)
        if (seen.insert(insertedText(item)).second) kept.push_back(std::move(item));
    return kept;
}

} // namespace

SnippetCompletionService::SnippetCompletionService(std::shared_ptr<LiveSession> session,
                                                   std::shared_ptr<LanguageServerClient> client,
                                                   std::chrono::milliseconds firstDiagnosticsTimeout)
    : session_(std::move(session))
    , client_(std::move(client))
    , firstDiagnosticsTimeout_(firstDiagnosticsTimeout) {
    // Only the paths are settled here; start() creates the folder. A fresh UUID keeps two services
    // from sharing one.
    workspace_ =
        fs::temp_directory_path() / ("quenmoor-completion-" + hyphenated(LiveCompiler::newUUIDHex()));
    file_ = workspace_ / "snippet.cpp";
    // The namespace is spelled out because the member fileURI() hides the free function of that
    // name.
    fileURI_ = QuenmoorLiveCompile::fileURI(file_.string());
}

SnippetCompletionService::~SnippetCompletionService() {
    shutdownSynchronously();
}

std::vector<std::string> SnippetCompletionService::documentArguments() const {
    std::string compiler;
    try {
        compiler = LiveCompiler::locateCompiler();
        // Symbolic links are resolved to the real compiler path. If that fails, the path stays as
        // located.
        std::error_code error;
        const fs::path real = fs::canonical(compiler, error);
        if (!error) compiler = real.string();
    } catch (const LiveCompileError&) {
        compiler = "/usr/bin/c++";
    }
    std::vector<std::string> arguments = {compiler, "-std=c++20", "-fPIC", "-x", "c++"};
    for (const fs::path& folder : session_->importPaths()) {
        arguments.push_back("-I");
        arguments.push_back(folder.string());
    }
    arguments.push_back("-c");
    arguments.push_back(file_.string());
    return arguments;
}

void SnippetCompletionService::writeWorkspaceFiles() {
    // Mode 0700 limits the folder to its owner. An existing folder is accepted, because a restart,
    // or a retry after a start() that failed midway, comes here again with the same path.
    if (mkdir(workspace_.c_str(), 0700) != 0 && errno != EEXIST)
        throw LanguageServerError::launchFailed("cannot create " + workspace_.string() + ": " +
                                                std::strerror(errno));
    std::ofstream(file_, std::ios::binary | std::ios::trunc) << SnippetHarness::wrap("\n").source;
    nlohmann::json commands = nlohmann::json::array(
        {{{"directory", workspace_.string()}, {"file", file_.string()}, {"arguments", documentArguments()}}});
    std::ofstream out(workspace_ / "compile_commands.json", std::ios::binary | std::ios::trunc);
    out << commands.dump(2);
    // Closing flushes the buffered text, so that a late write error, such as a full disk, shows in
    // the stream state tested next.
    out.close();
    if (!out)
        throw LanguageServerError::launchFailed("cannot write the completion workspace " +
                                                workspace_.string());
}

void SnippetCompletionService::start() {
    if (started_) return;
    writeWorkspaceFiles();
    client_->start(QuenmoorLiveCompile::fileURI(workspace_.string()));
    userBodyLineOffset_ = SnippetHarness::wrap("").userBodySourceLine;
    // The version is not reset on a restart: the reopened document carries on from the last number
    // used.
    client_->didOpen(fileURI_, SnippetHarness::wrap("\n").source, version_);
    // clangd answers completions only once it has built the document; a bounded wait, so that a server
    // that never publishes still leaves the service usable.
    client_->waitForDiagnostics(fileURI_, firstDiagnosticsTimeout_);
    // Set last, so that when a step above throws, the next call runs the whole sequence again.
    started_ = true;
}

std::vector<LSPCompletionItem> SnippetCompletionService::completions(std::string_view userBody, int64_t line,
                                                                     int64_t character) {
    // A server that died (crashed, killed) is started again instead of leaving completion silently dead.
    if (started_ && !client_->isRunning()) {
        client_->shutdown();
        started_ = false;
    }
    if (!started_) start();
    const WrappedSnippet wrapped = SnippetHarness::wrap(userBody);
    // clangd counts the lines of the document itself, #include lines moved before the header included.
    userBodyLineOffset_ = wrapped.userBodySourceLine;
    ++version_;
    client_->didChange(fileURI_, wrapped.source, version_);
    std::vector<LSPCompletionItem> items =
        client_->completion(fileURI_, line + userBodyLineOffset_ - 1, character);
    // The prefix is read from the bare body, so it takes the caller's own line, not the shifted
    // one.
    return rank(std::move(items), identifierPrefix(userBody, line, character));
}

void SnippetCompletionService::stop() {
    shutdownSynchronously();
    // Lets a later completions() call start over and write the workspace anew.
    started_ = false;
}

void SnippetCompletionService::shutdownSynchronously() {
    // The client goes first, so that the folder is deleted after the server has been told to end.
    // Deletion errors are dropped, as the destructor comes through here too; a folder already gone
    // is no error.
    client_->shutdown();
    std::error_code ignored;
    fs::remove_all(workspace_, ignored);
}

std::string SnippetCompletionService::identifierPrefix(std::string_view body, int64_t line,
                                                       int64_t character) {
    // A body ending in a newline gets a final empty line, so a caret there is still in range.
    std::vector<std::string_view> lines;
    size_t start = 0;
    while (true) {
        const size_t end = body.find('\n', start);
        if (end == std::string_view::npos) {
            lines.push_back(body.substr(start));
            break;
        }
        lines.push_back(body.substr(start, end - start));
        start = end + 1;
    }
    if (line < 0 || line >= int64_t(lines.size())) return {};
    const std::u16string units = utf16Units(lines[size_t(line)]);
    // A column past the end of the line is pulled back to it; a zero or negative one gives no
    // prefix.
    const int64_t end = std::min<int64_t>(character, int64_t(units.size()));
    if (end <= 0) return {};
    int64_t at = end;
    auto identifier = [](char16_t c) {
        return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9') || c == u'_';
    };
    // In "osc.fre" with the caret at 7, the walk stops at 4, behind the dot, and leaves "fre".
    while (at > 0 && identifier(units[size_t(at - 1)]))
        --at;
    std::string prefix;
    for (int64_t i = at; i < end; ++i)
        prefix += char(units[size_t(i)]);
    return prefix;
}

std::vector<LSPCompletionItem> SnippetCompletionService::rank(std::vector<LSPCompletionItem> items,
                                                              std::string_view prefix) {
    // Items equal in both keys keep the server's order, because the sorts using this are stable.
    auto order = [](const LSPCompletionItem& a, const LSPCompletionItem& b) {
        const std::string& keyA = a.sortText ? *a.sortText : a.label;
        const std::string& keyB = b.sortText ? *b.sortText : b.label;
        if (keyA != keyB) return keyA < keyB;
        return a.label < b.label;
    };
    if (prefix.empty()) {
        std::stable_sort(items.begin(), items.end(), order);
        return withoutRepeats(std::move(items));
    }
    const std::string wanted = lowered(prefix);
    std::vector<LSPCompletionItem> starting;
    std::vector<LSPCompletionItem> containing;
    for (LSPCompletionItem& item : items) {
        const std::string label = lowered(item.label);
        // Searching backwards from position 0 can match only at the start. For "sin", "SinOsc"
        // goes to the first group, "asin" to the second, and "saw" is dropped.
        if (label.rfind(wanted, 0) == 0)
            starting.push_back(std::move(item));
        else if (label.find(wanted) != std::string::npos)
            containing.push_back(std::move(item));
    }
    std::stable_sort(starting.begin(), starting.end(), order);
    std::stable_sort(containing.begin(), containing.end(), order);
    starting.insert(starting.end(), std::make_move_iterator(containing.begin()),
                    std::make_move_iterator(containing.end()));
    return withoutRepeats(std::move(starting));
}

} // namespace QuenmoorLiveCompile
