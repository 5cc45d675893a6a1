#pragma once

// The snippet compiler: finds the system's C++ compiler, writes a snippet's generated source into a fresh
// private work folder, builds it into a shared library, loads that with every symbol bound at once and looks
// up the snippet entry. Its warm-up builds a precompiled header of the two headers every snippet includes,
// which later compiles by the same compiler with the same flags and include folders pick up.
//
// Files: the work folder is <temporary folder>/QuenmoorLiveCompile-<32 hex digits>, mode 0700, holding
// Snippet.cpp, libQMSnippet_<hex>.so and, with clang++, Snippet.o while the compile runs; it is removed when
// the compile is done, loaded or failed (the loaded library stays mapped without its file), or when the
// program quits under it (endRunningCompiles). The compile holds it (see HeldFolder) while it runs, so that
// a start after a kill removes the folders nobody holds (removeAbandonedWorkFolders). The precompiled headers
// live in $XDG_CACHE_HOME/QuenmoorScratch/pch/<key>/ (default ~/.cache), one folder per compiler, compiler
// version, flags and include folders; a header changed since the warm-up makes the precompiled header stale,
// and compiles go without it until the next warm-up. A warm-up builds under names holding ".tmp" and holds
// its folder's ".warm-up.lock" shared while it writes.
//
// Every child is bounded by a time-out: a compiler still running then is killed with its own children,
// reaped, and reported as an ioFailed error. The compiler's address space is bounded too (compilers and
// linkers inherit the limit), so that `#include "/dev/zero"` ends in the compiler's own out-of-memory error
// instead of taking the machine's memory.
//
// Snippets compile at -O1 and link with gold where it is installed. With clang++, the commands its driver
// runs (front end, linker) are learned once with -### and later compiles start them directly.

#include "QuenmoorLiveCompile/CompiledSnippet.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace QuenmoorLiveCompile {

struct LiveCompiler {
    LiveCompiler() = delete;

    static constexpr std::chrono::milliseconds defaultTimeout{120'000};
    /// RLIMIT_AS of every compiler run, in bytes; a snippet compile with the precompiled prelude maps about
    /// a gigabyte.
    static constexpr uint64_t compilerAddressSpaceLimit = uint64_t{4} << 30;
    /// The header a warm-up precompiles.
    static constexpr std::string_view preludeFileName = "QuenmoorSnippetPrelude.hpp";
    /// The generated source in a compile's work folder, the file whose lines are the user's.
    static constexpr std::string_view sourceFileName = "Snippet.cpp";
    /// A compile's work folder in the temporary folder is this and 32 hexadecimal digits.
    static constexpr std::string_view workFolderPrefix = "QuenmoorLiveCompile-";

    /// Compiles `source` into a library and loads it. Throws LiveCompileError.
    static CompiledSnippet compile(std::string_view source, const std::vector<std::string>& extraArguments,
                                   std::chrono::milliseconds timeout = defaultTimeout,
                                   uint64_t addressSpaceLimit = compilerAddressSpaceLimit);
    /// Builds the precompiled header for `extraArguments` (the include folders) unless a current one
    /// exists. Throws LiveCompileError.
    static void prewarm(const std::vector<std::string>& extraArguments,
                        std::chrono::milliseconds timeout = defaultTimeout);

    /// For a program that quits while compiles or a warm-up run on other threads, which its end neither
    /// waits for nor unwinds: from now on no compile, warm-up or compiler starts; the running compilers are
    /// ended with their process groups (see endRunningChildProcesses), and the work folders and
    /// half-written precompiled headers of the compiles and warm-ups are removed, by them within `grace`
    /// or else here.
    static void endRunningCompiles(std::chrono::milliseconds grace);
    /// Removes the half-written files that warm-ups of a program that ended under them left in the
    /// precompiled-header folders, after ending the compilers such a warm-up left running; a folder where a
    /// warm-up is building now (of this or another running program) is left alone.
    static void removeUnfinishedPrecompiledHeaders();
    /// Removes the work folders in the temporary folder that no running program holds: a program ended by
    /// a kill left them, and perhaps their compilers running, which are ended first. Returns how many went.
    static int removeAbandonedWorkFolders();

    /// QUENMOOR_CXX when set and not empty (used as given); else clang++ (on the PATH, else /usr/bin) when it
    /// reads the installed libstdc++ (clangReadsTheStandardLibrary); else g++, c++ on the PATH, then
    /// /usr/bin/g++, /usr/bin/c++, /usr/local/bin/g++; else any clang++. Throws compilerNotFound.
    static std::string locateCompiler();
    /// Whether the clang whose `--version` says `versionText` compiles what g++ compiles over libstdc++ of
    /// the release `libraryRelease` (its _GLIBCXX_RELEASE): clang 16 or later, and no older than that
    /// library.
    static bool clangReadsTheStandardLibrary(std::string_view versionText, int libraryRelease);
    /// The first executable `name` in the folders of `pathValue` (":"-separated, empty pieces skipped).
    static std::optional<std::string> findInPATH(std::string_view name, std::string_view pathValue);
    /// The same over the PATH environment variable; nothing without one.
    static std::optional<std::string> findInPATH(std::string_view name);

    /// The flags every compile and warm-up starts with: C++20, position-independent, -O1, no debug
    /// information, threads, plain diagnostics (with byte columns for g++).
    static std::vector<std::string> leadingArguments(const std::string& compiler);

    struct CompilerRun {
        int32_t exitStatus = 0;
        std::string standardError;
    };
    /// Runs the compiler with `arguments`, standard output dropped. Throws ioFailed when it cannot start
    /// ("c++ compiler launch failed: ...") or runs past `timeout` ("c++ compiler timed out after N s").
    /// `workFolder`, when given, marks the compiler and its children as working there (workMarker).
    static CompilerRun runCompiler(const std::string& compiler, const std::vector<std::string>& arguments,
                                   std::chrono::milliseconds timeout = defaultTimeout,
                                   uint64_t addressSpaceLimit = compilerAddressSpaceLimit,
                                   const std::filesystem::path& workFolder = {});
    /// The environment entry that marks the compilers of a compile or warm-up working in `folder` (its work
    /// folder, or its precompiled-header folder), by which a later start finds those a killed program left.
    static std::string workMarker(const std::filesystem::path& folder);

    /// $XDG_CACHE_HOME/QuenmoorScratch/pch, or ~/.cache/QuenmoorScratch/pch.
    static std::filesystem::path precompiledHeaderRoot();
    /// The prelude of the current precompiled header for this compiler and these arguments, if there is
    /// one: every header it was built from is unchanged since.
    static std::optional<std::filesystem::path>
    currentPrelude(const std::string& compiler, const std::vector<std::string>& extraArguments);

    /// 32 upper-case hexadecimal digits of a new random (version 4) UUID.
    static std::string newUUIDHex();
};

} // namespace QuenmoorLiveCompile
