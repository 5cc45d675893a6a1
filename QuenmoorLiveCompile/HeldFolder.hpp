#pragma once

// A folder that a running program's work lives in (a snippet compile's work folder, a staging copy), held
// for as long as the work runs: the program keeps the folder open with a shared lock (flock) on it. A
// program ended by a signal it could not handle (a kill, a crash) releases the lock with its process but
// leaves the folder; a later start tells such a folder from one that a running program (this one or
// another) works in by taking the lock exclusively, and removes it.
//
// The lock is on the folder itself, opened close-on-exec, so that the compilers a program starts never
// hold it for it.

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace QuenmoorLiveCompile {

class HeldFolder {
public:
    HeldFolder() = default;
    /// Creates `path` (its parent must exist) with `mode` and holds it. Throws std::filesystem_error when
    /// it cannot be created or held; with EEXIST when the name is taken, or when a sweep removed the folder
    /// between its creation and the lock (try another name).
    static HeldFolder create(const std::filesystem::path& path, mode_t mode);
    /// Releases the lock; the folder stays.
    ~HeldFolder();
    HeldFolder(HeldFolder&& other) noexcept;
    HeldFolder& operator=(HeldFolder&& other) noexcept;
    HeldFolder(const HeldFolder&) = delete;
    HeldFolder& operator=(const HeldFolder&) = delete;

    bool held() const noexcept { return descriptor_ >= 0; }

    /// When no running program holds the folder at `path` (a folder of this user, not a link): ends the
    /// processes whose environment holds `processMarker` when one is given (the compiler its program left
    /// running, with its process group; see endProcessesMarked), then removes it. Whether it was removed.
    static bool removeIfAbandoned(const std::filesystem::path& path, const std::string& processMarker = {});
    /// removeIfAbandoned() for every folder in `parent` named `prefix` and 32 upper-case hex digits (what
    /// newUUIDHex() gives), with the process marker `markerOf` gives for it when given. How many it removed.
    static int
    removeAbandonedIn(const std::filesystem::path& parent, std::string_view prefix,
                      const std::function<std::string(const std::filesystem::path&)>& markerOf = {});

private:
    explicit HeldFolder(int descriptor)
        : descriptor_(descriptor) {}
    int descriptor_ = -1;
};

} // namespace QuenmoorLiveCompile
