/*
 * Keeps a per-user copy of the headers and libraries that snippets are built against, and chooses
 * between that copy and the running program's build folder. Staging reduces a source folder to one
 * number, its newest file time, builds the copy in a sibling folder with that number as receipt,
 * and then renames the whole into place. Lookups compare the receipt with a freshly computed
 * stamp. Nothing about the folders is cached: the file system is the only state the functions
 * share, so each lookup walks the source again and its answer can change after a staging.
 */
#include "QuenmoorLiveCompile/ArtifactStaging.hpp"

#include "QuenmoorLiveCompile/HeldFolder.hpp"
#include "QuenmoorLiveCompile/LiveCompiler.hpp"

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <dlfcn.h>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace QuenmoorLiveCompile {

namespace fs = std::filesystem;

namespace {

// The result for a file that stat cannot read and the starting value in sourceStamp, so a missing
// file loses to a real date in std::max instead of raising an error.
constexpr double distantPast = -62135596800.0; // 0001-01-01

#ifndef QUENMOOR_INSTALLED_HEADERS_FROM_LIBDIR
// Relative to the library folder: /usr/lib gives /usr/include/Quenmoor. An install with a deeper
// library folder, such as /usr/lib/x86_64-linux-gnu, must define this with one more "..", or its
// headers are not found.
#define QUENMOOR_INSTALLED_HEADERS_FROM_LIBDIR "../include/Quenmoor"
#endif

/// The header folders a snippet can reach through the umbrella headers; the window's headers (which need
/// Qt) are left out.
constexpr const char* snippetHeaderFolders[] = {"QuenmoorSynth", "graphdsl", "QuenmoorLiveCompile"};

double modificationTime(const fs::path& path) {
    struct stat info {};
    if (stat(path.c_str(), &info) != 0) return distantPast;
    return double(info.st_mtim.tv_sec) + double(info.st_mtim.tv_nsec) * 1e-9;
}

std::string trimmedText(const std::string& text) {
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string::npos) return {};
    const auto last = text.find_last_not_of(" \t\r\n");
    return text.substr(first, last - first + 1);
}

/// The name of a staging copy for `destination` is this and 32 hexadecimal digits, in the same folder.
std::string stagingFolderPrefix(const fs::path& destination) {
    // Both copyArtifacts and removeAbandonedStagingFolders build names from this prefix; if they
    // differed, abandoned copies would not be found.
    return "." + destination.filename().string() + ".staging-";
}

} // namespace

ArtifactStagingError::ArtifactStagingError(std::string message, std::string path)
    : Error(std::move(message))
    , path_(std::move(path)) {}

ArtifactStagingError ArtifactStagingError::destinationNotAStagingRoot(std::string path) {
    return ArtifactStagingError("destinationNotAStagingRoot(" + path + ")", path);
}

ArtifactStagingError ArtifactStagingError::sourceWithoutSnippetHeaders(std::string path) {
    return ArtifactStagingError("sourceWithoutSnippetHeaders(" + path + ")", path);
}

std::optional<fs::path> ArtifactStaging::stagedArtifactsDir() {
    const char* data = std::getenv("XDG_DATA_HOME");
    // Only an absolute path counts: an empty or relative XDG_DATA_HOME is passed over and HOME is
    // tried by the same rule.
    if (data && *data == '/') return fs::path(data) / "QuenmoorScratch" / "LiveCompile";
    const char* home = std::getenv("HOME");
    if (home && *home == '/') return fs::path(home) / ".local" / "share" / "QuenmoorScratch" / "LiveCompile";
    return std::nullopt;
}

bool ArtifactStaging::isArtifactsDirPopulated(const fs::path& folder) {
    std::error_code ignored;
    return fs::is_regular_file(folder / "include" / LiveCompiler::preludeFileName, ignored);
}

const std::vector<std::string>& ArtifactStaging::snippetLibraryNames() {
    // sourceStamp and copyArtifacts both go through this list, so a library added here is dated as
    // well as copied.
    static const std::vector<std::string> names = {"libQuenmoorDynamic.so",
                                                   "libQuenmoorLiveCompileDynamic.so"};
    return names;
}

std::optional<fs::path> ArtifactStaging::snippetHeadersDir(const fs::path& folder) {
    std::error_code ignored;
    if (isArtifactsDirPopulated(folder)) return folder / "include";
    // The ".." is removed from the text alone, without asking the file system:
    // /opt/q/lib/../include/Quenmoor becomes /opt/q/include/Quenmoor even where lib is a link.
    const fs::path installed = (folder / QUENMOOR_INSTALLED_HEADERS_FROM_LIBDIR).lexically_normal();
    if (fs::is_regular_file(installed / LiveCompiler::preludeFileName, ignored)) return installed;
    return std::nullopt;
}

bool ArtifactStaging::hasQuenmoorLibrary(const fs::path& folder) {
    std::error_code ignored;
    return fs::exists(folder / "libQuenmoorDynamic.so", ignored);
}

std::optional<fs::path> ArtifactStaging::currentBuildDir() {
    std::vector<fs::path> starts;
    Dl_info info{};
    // Asks the loader which file contains this function: the shared library when the code was
    // loaded from one, or the program when it was linked in.
    if (dladdr(reinterpret_cast<void*>(&ArtifactStaging::currentBuildDir), &info) && info.dli_fname)
        starts.push_back(fs::path(info.dli_fname).parent_path());
    std::error_code error;
    const fs::path program = fs::read_symlink("/proc/self/exe", error);
    // This is the program's file, not its folder, so the first test below cannot match.
    // /opt/q/bin/app is tried, then /opt/q/bin, /opt/q, /opt and /, where the climb ends.
    if (!error) starts.push_back(program);
    for (fs::path folder : starts) {
        for (int tested = 0; tested < 6; ++tested) {
            if (hasQuenmoorLibrary(folder) || isArtifactsDirPopulated(folder)) return folder;
            const fs::path parent = folder.parent_path();
            // The root is its own parent, as is an empty path, so this ends the climb before six
            // tests.
            if (parent == folder) break;
            folder = parent;
        }
    }
    return std::nullopt;
}

double ArtifactStaging::sourceStamp(const fs::path& folder) {
    double stamp = distantPast;
    const fs::path headers = snippetHeadersDir(folder).value_or(folder / "include");
    std::error_code error;
    stamp = std::max(stamp, modificationTime(headers / LiveCompiler::preludeFileName));
    for (const char* part : snippetHeaderFolders) {
        error.clear();
        // A folder that is absent sets the error at construction, so the loop body never runs and
        // the folder adds nothing to the stamp.
        for (auto it = fs::recursive_directory_iterator(headers / part, error); !error && it != fs::end(it);
             it.increment(error))
            if (it->is_regular_file(error)) stamp = std::max(stamp, modificationTime(it->path()));
    }
    for (const std::string& name : snippetLibraryNames())
        stamp = std::max(stamp, modificationTime(folder / name));
    return stamp;
}

std::string ArtifactStaging::receiptText(double seconds) {
    // Large enough for any double in fixed notation: the greatest has 309 digits before the point,
    // and the smallest need some 330 characters.
    char buffer[512];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, seconds, std::chars_format::fixed);
    std::string text(buffer, result.ptr);
    // 12 is written as "12" and becomes "12.0". The "n" keeps "inf" and "nan" from getting a
    // point.
    if (text.find_first_of(".eEn") == std::string::npos) text += ".0";
    return text;
}

std::optional<double> ArtifactStaging::readStageReceipt(const fs::path& folder) {
    std::ifstream in(folder / ".stage-receipt", std::ios::binary);
    if (!in) return std::nullopt;
    std::stringstream buffer;
    buffer << in.rdbuf();
    const std::string text = trimmedText(buffer.str());
    double value = 0;
    const auto result = std::from_chars(text.data(), text.data() + text.size(), value);
    // The number must take up the whole text: "12.0" is read, while "12.0x" and an empty file
    // count as no receipt, which makes the copy out of date.
    if (text.empty() || result.ec != std::errc() || result.ptr != text.data() + text.size())
        return std::nullopt;
    return value;
}

bool ArtifactStaging::isStageCurrent(const fs::path& staged, const std::optional<fs::path>& source) {
    if (!source) return true;
    const std::optional<double> receipt = readStageReceipt(staged);
    // With a source stamp of 100.4, a receipt of 99.5 is current and one of 99.3 is not.
    // copyArtifacts applies the same tolerance; change both together, or a copy judged stale here
    // would not be renewed there.
    return receipt && *receipt >= sourceStamp(*source) - 1.0;
}

// Guards against deleting a user's folder: copyArtifacts swaps the old destination out and removes
// it with everything in it.
bool ArtifactStaging::isStagingRoot(const fs::path& folder) {
    std::error_code error;
    if (!fs::exists(folder, error)) return true;
    if (fs::exists(folder / ".stage-receipt", error) || fs::exists(folder / "include", error)) return true;
    const bool empty = fs::is_empty(folder, error);
    return error || empty;
}

void ArtifactStaging::copyArtifacts(const fs::path& source, const fs::path& destination) {
    const std::optional<fs::path> headers = snippetHeadersDir(source);
    if (!headers) throw ArtifactStagingError::sourceWithoutSnippetHeaders(source.string());
    // Taken before copying, so a file saved meanwhile gets a later time than the receipt and,
    // beyond the one-second tolerance, causes a new copy next time.
    const double stamp = sourceStamp(source);
    if (isArtifactsDirPopulated(destination)) {
        const auto receipt = readStageReceipt(destination);
        if (receipt && *receipt >= stamp - 1.0) return;
    }
    if (!isStagingRoot(destination))
        throw ArtifactStagingError::destinationNotAStagingRoot(destination.string());

    // A sibling of the destination is normally on the same file system, which the renames below
    // need; the fresh identifier keeps simultaneous stagers apart.
    const fs::path work =
        destination.parent_path() / (stagingFolderPrefix(destination) + LiveCompiler::newUUIDHex());
    fs::create_directories(destination.parent_path());
    // Held while the copy is assembled, so that a start after a kill removes the half copy (some 100 MB)
    // and never the copy of a program staging now.
    const HeldFolder held = HeldFolder::create(work, 0777);
    // Runs on a throw as well as on success. Declared after `held`, it is destroyed first, so the
    // folder is removed before `held` goes away.
    struct RemoveOnExit {
        const fs::path& folder;
        ~RemoveOnExit() {
            std::error_code ignored;
            fs::remove_all(folder, ignored);
        }
    } removeOnExit{work};

    fs::create_directories(work / "include");
    for (const char* part : snippetHeaderFolders)
        if (fs::exists(*headers / part))
            fs::copy(*headers / part, work / "include" / part,
                     fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    // The prelude last: a copy that has it has everything.
    fs::copy_file(*headers / LiveCompiler::preludeFileName, work / "include" / LiveCompiler::preludeFileName);
    for (const std::string& name : snippetLibraryNames()) {
        std::error_code missing;
        if (fs::exists(source / name, missing)) fs::copy_file(source / name, work / name);
    }
    {
        std::ofstream out(work / ".stage-receipt", std::ios::binary | std::ios::trunc);
        out << receiptText(stamp);
        // Closing flushes the text, so a full disk shows in the stream's state; left to the
        // destructor, that failure would go unnoticed.
        out.close();
        if (!out)
            throw fs::filesystem_error("cannot write the stage receipt", work,
                                       std::make_error_code(std::errc::io_error));
    }
    // Asked again because the folder may have been filled with something else during the long
    // copy.
    if (!isStagingRoot(destination))
        throw ArtifactStagingError::destinationNotAStagingRoot(destination.string());

    std::error_code error;
    if (fs::exists(destination, error)) {
        // Swap the two trees in one step; the old one then lies at the work path and goes with it.
        if (renameat2(AT_FDCWD, work.c_str(), AT_FDCWD, destination.c_str(), RENAME_EXCHANGE) != 0)
            throw fs::filesystem_error("cannot replace the staged artifacts", work, destination,
                                       std::error_code(errno, std::generic_category()));
        // The work path now names the old tree, which removeOnExit deletes.
        return;
    }
    fs::create_directories(destination.parent_path());
    if (std::rename(work.c_str(), destination.c_str()) != 0) {
        // Saved first, because the check on the next line makes system calls that can overwrite
        // errno.
        const int number = errno;
        if (isArtifactsDirPopulated(destination)) return; // another stager finished first
        throw fs::filesystem_error("cannot move the staged artifacts into place", work, destination,
                                   std::error_code(number, std::generic_category()));
    }
}

int ArtifactStaging::removeAbandonedStagingFolders(std::optional<fs::path> destination) {
    if (!destination) destination = stagedArtifactsDir();
    if (!destination) return 0;
    return HeldFolder::removeAbandonedIn(destination->parent_path(), stagingFolderPrefix(*destination));
}

std::optional<fs::path> ArtifactStaging::stageArtifacts(std::optional<fs::path> source,
                                                        std::optional<fs::path> destination) {
    if (!destination) destination = stagedArtifactsDir();
    if (!destination) return std::nullopt;
    if (!source) source = currentBuildDir();
    if (!source) return std::nullopt;
    try {
        copyArtifacts(*source, *destination);
    } catch (const std::exception&) {
        // Nothing is returned even if an older copy is still in place; effectiveArtifactsDir can
        // still choose that one.
        return std::nullopt;
    }
    if (isArtifactsDirPopulated(*destination)) return destination;
    return std::nullopt;
}

std::optional<fs::path> ArtifactStaging::effectiveArtifactsDir() {
    const std::optional<fs::path> staged = stagedArtifactsDir();
    const bool stagedPopulated = staged && isArtifactsDirPopulated(*staged);
    const std::optional<fs::path> build = currentBuildDir();
    if (stagedPopulated && isStageCurrent(*staged, build)) return staged;
    // A build folder may have been recognized by its library alone. Without headers it cannot
    // serve snippets, so an outdated but populated copy is preferred to it.
    if (build && snippetHeadersDir(*build)) return build;
    if (stagedPopulated) return staged;
    return build;
}

std::vector<fs::path> ArtifactStaging::defaultImportPaths() {
    const auto base = effectiveArtifactsDir();
    if (!base) return {};
    return {*base, snippetHeadersDir(*base).value_or(*base / "include")};
}

std::vector<fs::path> ArtifactStaging::defaultRpaths() {
    const auto base = effectiveArtifactsDir();
    if (!base) return {};
    return {*base};
}

std::vector<fs::path> ArtifactStaging::defaultLibrarySearchPaths() {
    // Linking and loading use the same rule, so a snippet is meant to load the libraries it was
    // linked against.
    return defaultRpaths();
}

} // namespace QuenmoorLiveCompile
