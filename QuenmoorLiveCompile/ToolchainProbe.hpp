#pragma once

// Whether the C++ toolchain that snippets need is usable, and which piece is missing when it is not, found
// without compiling anything. The probe holds three lookups, each answering a path or nothing; only the
// presence of an answer counts (an empty text is present). The default lookups start child processes, so
// status() belongs off the main thread.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace QuenmoorLiveCompile {

enum class CxxToolchainStatus {
    /// The compiler and its standard library were both found.
    available,
    /// No compiler and no build-essential installation.
    missingDeveloperTools,
    /// build-essential is installed, but no compiler was found.
    missingCompiler,
    /// The compiler was found, its standard library's development files were not.
    missingStdlib,
    /// The compiler and its standard library were found, but not the headers snippets include (the
    /// snippet prelude with the public headers), so every snippet would fail to compile.
    missingSnippetHeaders,
};

/// "available", "missingDeveloperTools", "missingCompiler", "missingStdlib", "missingSnippetHeaders".
std::string_view cxxToolchainStatusName(CxxToolchainStatus status) noexcept;

class ToolchainProbe {
public:
    using Resolver = std::function<std::optional<std::string>()>;

    /// Without a snippet-headers lookup the headers count as found.
    ToolchainProbe(Resolver compilerResolver, Resolver stdlibResolver, Resolver developerDirResolver,
                   Resolver snippetHeadersResolver = {});

    /// Calls the compiler lookup, then the standard-library lookup (always both, in this order); with a
    /// compiler, missingStdlib without the library, else the snippet-headers lookup decides between
    /// available and missingSnippetHeaders; without a compiler, the developer-folder lookup decides between
    /// missingCompiler and missingDeveloperTools.
    CxxToolchainStatus status() const;

    /// The snippet compiler's search (LiveCompiler::locateCompiler()), nothing when it finds none.
    static std::optional<std::string> defaultCompilerResolver();
    /// `<compiler> -print-file-name=libstdc++.so` when that answers an absolute path that exists; nothing
    /// without a compiler.
    static std::optional<std::string> defaultStdlibResolver();
    /// "/usr/share/build-essential" when it is a folder.
    static std::optional<std::string> developerDirViaBuildEssential();
    /// The folder of the snippet prelude and public headers that the default include paths give
    /// (ArtifactStaging), when it holds the prelude.
    static std::optional<std::string> defaultSnippetHeadersResolver();
    /// The probe over the four default lookups.
    static ToolchainProbe makeDefault();

private:
    Resolver compilerResolver_;
    Resolver stdlibResolver_;
    Resolver developerDirResolver_;
    Resolver snippetHeadersResolver_;
};

} // namespace QuenmoorLiveCompile
