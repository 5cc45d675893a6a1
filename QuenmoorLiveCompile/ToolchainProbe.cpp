/*
 * Tells which piece of the snippet toolchain is absent by running replaceable lookups and turning
 * their present-or-absent answers into a single status. One gap is reported at a time, so a
 * missing compiler hides a missing library or header folder. The default lookups lean on the
 * compiler search, the compiler's own file lookup, the file system and the artifact folder.
 */
#include "QuenmoorLiveCompile/ToolchainProbe.hpp"

#include "QuenmoorLiveCompile/ArtifactStaging.hpp"
#include "QuenmoorLiveCompile/ChildProcess.hpp"
#include "QuenmoorLiveCompile/LiveCompileError.hpp"
#include "QuenmoorLiveCompile/LiveCompiler.hpp"

#include <sys/stat.h>

namespace QuenmoorLiveCompile {

std::string_view cxxToolchainStatusName(CxxToolchainStatus status) noexcept {
    switch (status) {
    case CxxToolchainStatus::available:
        return "available";
    case CxxToolchainStatus::missingDeveloperTools:
        return "missingDeveloperTools";
    case CxxToolchainStatus::missingCompiler:
        return "missingCompiler";
    case CxxToolchainStatus::missingStdlib:
        return "missingStdlib";
    case CxxToolchainStatus::missingSnippetHeaders:
        return "missingSnippetHeaders";
    }
    return "available";
}

ToolchainProbe::ToolchainProbe(Resolver compilerResolver, Resolver stdlibResolver,
                               Resolver developerDirResolver, Resolver snippetHeadersResolver)
    : compilerResolver_(std::move(compilerResolver))
    , stdlibResolver_(std::move(stdlibResolver))
    , developerDirResolver_(std::move(developerDirResolver))
    , snippetHeadersResolver_(std::move(snippetHeadersResolver)) {}

CxxToolchainStatus ToolchainProbe::status() const {
    const bool compiler = compilerResolver_().has_value();
    // Runs even when no compiler was found; its answer is then ignored.
    const bool stdlib = stdlibResolver_().has_value();
    if (compiler) {
        if (!stdlib) return CxxToolchainStatus::missingStdlib;
        // An empty std::function tests false, so a probe built without this lookup skips the call,
        // which would otherwise throw std::bad_function_call.
        if (snippetHeadersResolver_ && !snippetHeadersResolver_())
            return CxxToolchainStatus::missingSnippetHeaders;
        return CxxToolchainStatus::available;
    }
    return developerDirResolver_() ? CxxToolchainStatus::missingCompiler
                                   : CxxToolchainStatus::missingDeveloperTools;
}

std::optional<std::string> ToolchainProbe::defaultCompilerResolver() {
    try {
        // A LiveCompileError from the search becomes an empty answer; an exception of another type
        // passes on to the caller.
        return LiveCompiler::locateCompiler();
    } catch (const LiveCompileError&) {
        return std::nullopt;
    }
}

std::optional<std::string> ToolchainProbe::defaultStdlibResolver() {
    // Searches for the compiler anew, so status() with the default lookups does that search twice.
    const std::optional<std::string> compiler = defaultCompilerResolver();
    if (!compiler) return std::nullopt;
    const ChildProcessResult run =
        runChildProcess(*compiler, {"-print-file-name=libstdc++.so"}, std::chrono::seconds(30));
    if (!run.exitedWithZero()) return std::nullopt;
    const std::string answer = trimmed(run.standardOutput);
    struct stat info {};
    // A compiler that can't find the library echoes the bare name libstdc++.so and still exits
    // with zero, so the leading slash and the stat call tell a hit from a miss.
    if (answer.empty() || answer.front() != '/' || stat(answer.c_str(), &info) != 0) return std::nullopt;
    return answer;
}

std::optional<std::string> ToolchainProbe::developerDirViaBuildEssential() {
    struct stat info {};
    const char* const folder = "/usr/share/build-essential";
    if (stat(folder, &info) == 0 && S_ISDIR(info.st_mode)) return std::string(folder);
    return std::nullopt;
}

std::optional<std::string> ToolchainProbe::defaultSnippetHeadersResolver() {
    const std::optional<std::filesystem::path> base = ArtifactStaging::effectiveArtifactsDir();
    if (!base) return std::nullopt;
    const std::optional<std::filesystem::path> headers = ArtifactStaging::snippetHeadersDir(*base);
    if (!headers) return std::nullopt;
    return headers->string();
}

ToolchainProbe ToolchainProbe::makeDefault() {
    return ToolchainProbe(&defaultCompilerResolver, &defaultStdlibResolver, &developerDirViaBuildEssential,
                          &defaultSnippetHeadersResolver);
}

} // namespace QuenmoorLiveCompile
