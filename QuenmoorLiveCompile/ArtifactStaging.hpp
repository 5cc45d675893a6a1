#pragma once

// The build artifacts that compiled snippets need (the public headers with the snippet prelude, and the
// engine libraries), copied into a fixed per-user folder from which the snippet compiler's default search
// paths are taken while the copy is current.
//
// Layout of an artifacts folder (source or staged):
//   include/                       the public headers and QuenmoorSnippetPrelude.hpp; the folder counts as
//                                  populated when include/QuenmoorSnippetPrelude.hpp exists
//   libQuenmoor*.so                the engine libraries (regular files; links are followed when copying)
//   .stage-receipt                 staged copy only: the source stamp it reflects, in seconds since 1970
// The staged folder is $XDG_DATA_HOME/QuenmoorScratch/LiveCompile (default ~/.local/share). A new copy is
// assembled in a hidden sibling and swapped in as a whole; staging never prints, and every failure ends in
// nothing found or false.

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
    static bool hasQuenmoorLibrary(const std::filesystem::path& folder);
    /// From the live-compile library's own folder, then the program's file: the first of each start and
    /// five of its ancestors holding libQuenmoorDynamic.so or include/QuenmoorSnippetPrelude.hpp.
    static std::optional<std::filesystem::path> currentBuildDir();
    /// The staged folder when it is populated and its receipt current, else the current build folder.
    static std::optional<std::filesystem::path> effectiveArtifactsDir();
    /// Copies `source` (default: the current build folder) into `destination` (default: the staged folder)
    /// unless the copy there is current; the destination when it is populated afterwards.
    static std::optional<std::filesystem::path>
    stageArtifacts(std::optional<std::filesystem::path> source = {},
                   std::optional<std::filesystem::path> destination = {});

    /// With a base folder: the base and base/include; else empty.
    static std::vector<std::filesystem::path> defaultImportPaths();
    /// With a base folder: the base; else empty.
    static std::vector<std::filesystem::path> defaultLibrarySearchPaths();
    static std::vector<std::filesystem::path> defaultRpaths();

    /// The newest modification time (seconds since 1970) of the files under include/ and of the engine
    /// libraries; a time before every file date when there are none.
    static double sourceStamp(const std::filesystem::path& folder);
    static std::optional<double> readStageReceipt(const std::filesystem::path& folder);
    /// The receipt is not older than the source's stamp less one second (no source: current).
    static bool isStageCurrent(const std::filesystem::path& staged,
                               const std::optional<std::filesystem::path>& source);
    /// A path that does not exist, or a folder that holds ".stage-receipt" or "include" or nothing.
    static bool isStagingRoot(const std::filesystem::path& folder);
    /// The copy itself; throws ArtifactStagingError or std::filesystem::filesystem_error.
    static void copyArtifacts(const std::filesystem::path& source, const std::filesystem::path& destination);
    /// The shortest decimal text of `seconds` that reads back the same, with a point ("12.0").
    static std::string receiptText(double seconds);
};

} // namespace QuenmoorLiveCompile
