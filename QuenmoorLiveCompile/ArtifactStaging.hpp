#pragma once

// The build artifacts that compiled snippets need (the public headers with the snippet prelude, and the
// engine libraries), copied into a fixed per-user folder from which the snippet compiler's default search
// paths are taken while the copy is current.
//
// Layout of an artifacts folder (source or staged):
//   include/                       the public headers and QuenmoorSnippetPrelude.hpp; the folder counts as
//                                  populated when include/QuenmoorSnippetPrelude.hpp exists
//   libQuenmoorDynamic.so,         the two libraries snippets link and load (regular files; links are
//   libQuenmoorLiveCompileDynamic.so   followed when copying); the window's library and the FFmpeg module
//                                  are never staged
//   .stage-receipt                 staged copy only: the source stamp it reflects, in seconds since 1970
// An installed program's library folder is a source too: its headers are the installed ones, found at
// the same place relative to the library folder as the install put them (<prefix>/include/Quenmoor).
// A source without the snippet headers is never staged, so it cannot replace a working copy.
// The staged folder is $XDG_DATA_HOME/QuenmoorScratch/LiveCompile (default ~/.local/share). A new copy is
// assembled in a hidden sibling, .LiveCompile.staging-<32 hex digits>, held while it is assembled (see
// HeldFolder), and swapped in as a whole; staging never prints, and every failure ends in nothing found or
// false.

#include "QuenmoorSynth/platform/Error.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace QuenmoorLiveCompile {

class ArtifactStagingError : public QuenmoorSynth::Error {
public:
    /// "destinationNotAStagingRoot(<path>)"
    static ArtifactStagingError destinationNotAStagingRoot(std::string path);
    /// "sourceWithoutSnippetHeaders(<path>)"
    static ArtifactStagingError sourceWithoutSnippetHeaders(std::string path);
    const std::string& path() const noexcept { return path_; }

private:
    ArtifactStagingError(std::string message, std::string path);
    std::string path_;
};

struct ArtifactStaging {
    ArtifactStaging() = delete;

    /// The staged artifacts folder; nothing when neither XDG_DATA_HOME nor HOME names a folder.
    static std::optional<std::filesystem::path> stagedArtifactsDir();
    /// include/QuenmoorSnippetPrelude.hpp exists.
    static bool isArtifactsDirPopulated(const std::filesystem::path& folder);
    /// The libraries that snippets link and load, the only ones staged.
    static const std::vector<std::string>& snippetLibraryNames();
    /// The folder holding QuenmoorSnippetPrelude.hpp and the public headers for an artifacts folder:
    /// <folder>/include (build tree, staged copy), else the installed headers beside an installed library
    /// folder; nothing when neither holds the prelude.
    static std::optional<std::filesystem::path> snippetHeadersDir(const std::filesystem::path& folder);
    static bool hasQuenmoorLibrary(const std::filesystem::path& folder);
    /// From the live-compile library's own folder, then the program's file: the first of each start and
    /// five of its ancestors holding libQuenmoorDynamic.so or include/QuenmoorSnippetPrelude.hpp.
    static std::optional<std::filesystem::path> currentBuildDir();
    /// The staged folder when it is populated and its receipt current; else the current build folder when
    /// it has the snippet headers; else the staged folder when it is populated; else the build folder.
    static std::optional<std::filesystem::path> effectiveArtifactsDir();
    /// Copies `source` (default: the current build folder) into `destination` (default: the staged folder)
    /// unless the copy there is current; the destination when it is populated afterwards.
    static std::optional<std::filesystem::path>
    stageArtifacts(std::optional<std::filesystem::path> source = {},
                   std::optional<std::filesystem::path> destination = {});

    /// Removes the staging copies beside `destination` (default: the staged folder) that no running
    /// program holds: a program killed while it staged left them. Returns how many went.
    static int removeAbandonedStagingFolders(std::optional<std::filesystem::path> destination = {});

    /// With a base folder: the base and its snippet headers folder (base/include when it has none); else
    /// empty.
    static std::vector<std::filesystem::path> defaultImportPaths();
    /// With a base folder: the base; else empty.
    static std::vector<std::filesystem::path> defaultLibrarySearchPaths();
    static std::vector<std::filesystem::path> defaultRpaths();

    /// The newest modification time (seconds since 1970) of the files under the snippet headers folder and
    /// of the snippet libraries; a time before every file date when there are none.
    static double sourceStamp(const std::filesystem::path& folder);
    static std::optional<double> readStageReceipt(const std::filesystem::path& folder);
    /// The receipt is not older than the source's stamp less one second (no source: current).
    static bool isStageCurrent(const std::filesystem::path& staged,
                               const std::optional<std::filesystem::path>& source);
    /// A path that does not exist, or a folder that holds ".stage-receipt" or "include" or nothing.
    static bool isStagingRoot(const std::filesystem::path& folder);
    /// The copy itself; throws ArtifactStagingError (also for a source without snippet headers) or
    /// std::filesystem::filesystem_error.
    static void copyArtifacts(const std::filesystem::path& source, const std::filesystem::path& destination);
    /// The shortest decimal text of `seconds` that reads back the same, with a point ("12.0").
    static std::string receiptText(double seconds);
};

} // namespace QuenmoorLiveCompile
