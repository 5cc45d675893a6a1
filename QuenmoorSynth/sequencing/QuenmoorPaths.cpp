/*
 * Finds the user's standard folders and the root of a project on a POSIX system. Environment
 * variables come first, then the user-dirs file or the password database, then fixed fallbacks. No
 * folder is created here, and filesystem queries report through error codes, so an unreadable
 * folder counts as a missing one.
 */
#include "QuenmoorSynth/sequencing/QuenmoorPaths.hpp"

#include <cstdlib>
#include <fstream>
#include <pwd.h>
#include <unistd.h>

namespace QuenmoorSynth {

namespace fs = std::filesystem;

namespace {
/// An environment variable that holds an absolute path (the XDG rule: anything else is ignored).
std::optional<fs::path> absoluteFromEnvironment(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || value[0] != '/') return std::nullopt;
    return fs::path(value);
}

/// The folder a user-dirs file names for `key` ("XDG_DOCUMENTS_DIR"): lines of the form
/// KEY="$HOME/Folder" or KEY="/absolute/folder".
std::optional<fs::path> userDirectory(const std::string& key) {
    const fs::path config =
        absoluteFromEnvironment("XDG_CONFIG_HOME").value_or(QuenmoorPaths::home() / ".config");
    std::ifstream file(config / "user-dirs.dirs");
    std::string line;
    // Reading goes on after a match, so the last usable line for the key wins.
    std::optional<fs::path> found;
    while (std::getline(file, line)) {
        if (line.rfind(key + "=", 0) != 0) continue;
        std::string value = line.substr(key.size() + 1);
        if (value.size() < 2 || value.front() != '"' || value.back() != '"') continue;
        value = value.substr(1, value.size() - 2);
        // Only the five characters of $HOME are cut, so the slash stays: with the home /home/user,
        // "$HOME/Music" gives /home/user/Music.
        if (value.rfind("$HOME", 0) == 0)
            found = fs::path(QuenmoorPaths::home().string() + value.substr(5));
        else if (!value.empty() && value.front() == '/')
            found = fs::path(value);
    }
    return found;
}

bool isDirectory(const fs::path& path) {
    std::error_code error;
    return fs::is_directory(path, error);
}

bool holdsMarker(const fs::path& folder, const std::string& marker) {
    std::error_code error;
    // symlink_status does not follow links, so a dangling link with the marker's name counts too.
    if (fs::exists(fs::symlink_status(folder / marker, error))) return true;
    // A marker with a leading dot also matches as an extension: ".proj" is found in "song.proj".
    // The exact test above is still needed, because a file named just ".proj" has no extension.
    if (marker.size() < 2 || marker.front() != '.') return false;
    fs::directory_iterator entries(folder, error);
    if (error) return false;
    for (; entries != fs::directory_iterator(); entries.increment(error)) {
        if (error) return false;
        if (entries->path().extension() == marker) return true;
    }
    return false;
}
} // namespace

std::optional<fs::path> QuenmoorPaths::projectRoot(const fs::path& path, const std::string& marker) {
    fs::path folder = (path.is_absolute() ? path : currentWorkingDirectory() / path).lexically_normal();
    // The search starts at the parent, so /a/b/c.txt tries /a/b, /a and then /.
    folder = folder.parent_path();
    for (;;) {
        if (holdsMarker(folder, marker)) return folder;
        fs::path parent = folder.parent_path();
        // The root is its own parent, which ends the climb.
        if (parent == folder) return std::nullopt;
        folder = parent;
    }
}

fs::path QuenmoorPaths::documents() {
    if (auto folder = userDirectory("XDG_DOCUMENTS_DIR")) return *folder;
    fs::path fallback = home() / "Documents";
    return isDirectory(fallback) ? fallback : temporary();
}

fs::path QuenmoorPaths::applicationSupport() {
    return absoluteFromEnvironment("XDG_DATA_HOME").value_or(home() / ".local" / "share");
}

fs::path QuenmoorPaths::caches() {
    return absoluteFromEnvironment("XDG_CACHE_HOME").value_or(home() / ".cache");
}

fs::path QuenmoorPaths::temporary() {
    return absoluteFromEnvironment("TMPDIR").value_or(fs::path("/tmp"));
}

fs::path QuenmoorPaths::home() {
    if (auto fromEnvironment = absoluteFromEnvironment("HOME")) return *fromEnvironment;
    passwd entry{};
    passwd* found = nullptr;
    char buffer[4096];
    // pw_dir points into the local buffer, so it is copied into a path before returning.
    if (getpwuid_r(getuid(), &entry, buffer, sizeof buffer, &found) == 0 && found && found->pw_dir)
        return fs::path(found->pw_dir);
    return fs::path("/");
}

fs::path QuenmoorPaths::currentWorkingDirectory() {
    std::error_code error;
    fs::path current = fs::current_path(error);
    return error ? fs::path("/") : current;
}

std::optional<fs::path> QuenmoorPaths::desktop() {
    auto folder = userDirectory("XDG_DESKTOP_DIR");
    if (folder && isDirectory(*folder)) return folder;
    return std::nullopt;
}

double quenmoorHostTicksToNanoseconds() {
    // A factor of one: host ticks are taken as nanoseconds already.
    return 1.0;
}

} // namespace QuenmoorSynth
