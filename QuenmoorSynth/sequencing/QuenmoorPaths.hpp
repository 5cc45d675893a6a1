#pragma once

// Well-known places on disk for compiled snippets and host programs: where to write renders and recordings,
// and the project a source file belongs to. Folders follow the XDG base-directory and user-directory
// conventions; lookups that find nothing fall back as documented or give nothing. No operation fails and
// none keeps state, so any thread may call them.

#include <filesystem>
#include <optional>
#include <string>

namespace QuenmoorSynth {

struct QuenmoorPaths {
    QuenmoorPaths() = delete;

    /// The nearest folder, from the folder holding `path` upward to the root, that holds an item named
    /// `marker`; a marker beginning with "." also matches any entry with that extension (".proj" matches
    /// "Tool.proj"). A relative path is taken from the current directory. Nothing when no folder holds it.
    static std::optional<std::filesystem::path> projectRoot(const std::filesystem::path& path,
                                                            const std::string& marker);
    /// XDG_DOCUMENTS_DIR of the user-dirs file, else ~/Documents when it exists, else the temporary folder.
    static std::filesystem::path documents();
    /// $XDG_DATA_HOME, else ~/.local/share.
    static std::filesystem::path applicationSupport();
    /// $XDG_CACHE_HOME, else ~/.cache.
    static std::filesystem::path caches();
    /// $TMPDIR, else /tmp.
    static std::filesystem::path temporary();
    /// $HOME, else the user's home in the password database.
    static std::filesystem::path home();
    static std::filesystem::path currentWorkingDirectory();
    /// XDG_DESKTOP_DIR of the user-dirs file when it names an existing folder; nothing otherwise.
    static std::optional<std::filesystem::path> desktop();
};

/// Multiplies a host-clock tick count into nanoseconds. The host clock (CLOCK_MONOTONIC) counts nanoseconds,
/// so the factor is 1.
double quenmoorHostTicksToNanoseconds();

} // namespace QuenmoorSynth
