/*
 * Creates folders held by a shared flock and removes those that nobody holds. create() makes the
 * folder, opens it, locks it and then checks that the path still names what it opened;
 * removeIfAbandoned() does the same with an exclusive lock, which cannot be had while a shared one
 * stands. removeAbandonedIn() picks folders by their names and passes each on. The lock lasts as
 * long as the open descriptor, which a move hands to the new owner.
 */
#include "QuenmoorLiveCompile/HeldFolder.hpp"

#include "QuenmoorLiveCompile/ChildProcess.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace QuenmoorLiveCompile {

namespace fs = std::filesystem;

namespace {

int openFolder(const fs::path& path) {
    // A link or anything other than a folder fails to open here, so the later checks and the lock
    // concern the folder itself.
    return open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

int lockFolder(int descriptor, int operation) {
    int locked = 0;
    while ((locked = flock(descriptor, operation)) != 0 && errno == EINTR) {
    }
    return locked;
}

/// Whether `path` still names the folder open as `descriptor`.
bool stillNamed(const fs::path& path, int descriptor) {
    struct stat named {};
    struct stat opened {};
    // Device and inode together identify a folder, and the open descriptor keeps the inode from
    // being reused. lstat() compares a link put at the path as itself, not as its target.
    return lstat(path.c_str(), &named) == 0 && fstat(descriptor, &opened) == 0 &&
           named.st_dev == opened.st_dev && named.st_ino == opened.st_ino;
}

} // namespace

HeldFolder HeldFolder::create(const fs::path& path, mode_t mode) {
    const auto failure = [&](int number) {
        return fs::filesystem_error("cannot create " + path.string(), path,
                                    std::error_code(number, std::generic_category()));
    };
    if (mkdir(path.c_str(), mode) != 0) throw failure(errno);
    const int descriptor = openFolder(path);
    // A folder that is gone right after mkdir() was swept away, so it is reported like a taken
    // name and the caller tries another.
    if (descriptor < 0) throw failure(errno == ENOENT ? EEXIST : errno);
    // A sweep that found the folder before the lock was taken may be removing it, or have removed it.
    int number = 0;
    if (lockFolder(descriptor, LOCK_SH | LOCK_NB) != 0)
        number = errno == EWOULDBLOCK ? EEXIST : errno;
    else if (!stillNamed(path, descriptor))
        number = EEXIST;
    // The error number was stored before close(), which may change errno.
    if (number != 0) {
        close(descriptor);
        throw failure(number);
    }
    return HeldFolder(descriptor);
}

HeldFolder::~HeldFolder() {
    if (descriptor_ >= 0) close(descriptor_);
}

HeldFolder::HeldFolder(HeldFolder&& other) noexcept
    : descriptor_(other.descriptor_) {
    other.descriptor_ = -1;
}

HeldFolder& HeldFolder::operator=(HeldFolder&& other) noexcept {
    if (this != &other) {
        // Lets go of the folder held so far, whose lock would otherwise stay for the life of the
        // process.
        if (descriptor_ >= 0) close(descriptor_);
        descriptor_ = other.descriptor_;
        other.descriptor_ = -1;
    }
    return *this;
}

bool HeldFolder::removeIfAbandoned(const fs::path& path, const std::string& processMarker) {
    const int descriptor = openFolder(path);
    if (descriptor < 0) return false;
    struct stat info {};
    const bool ours = fstat(descriptor, &info) == 0 && info.st_uid == getuid();
    if (!ours || lockFolder(descriptor, LOCK_EX | LOCK_NB) != 0 || !stillNamed(path, descriptor)) {
        close(descriptor);
        return false;
    }
    // Held exclusively until the folder is gone: a program that created it a moment ago and has not taken
    // its lock yet cannot take it now, and goes to another name.
    if (!processMarker.empty()) endProcessesMarked(processMarker, std::chrono::seconds(2));
    std::error_code error;
    fs::remove_all(path, error);
    close(descriptor);
    return !error;
}

int HeldFolder::removeAbandonedIn(const fs::path& parent, std::string_view prefix,
                                  const std::function<std::string(const fs::path&)>& markerOf) {
    int removed = 0;
    std::error_code error;
    // A parent that cannot be read gives 0, and an error on the way ends the sweep with the count
    // so far; neither throws.
    for (auto it = fs::directory_iterator(parent, error); !error && it != fs::directory_iterator();
         it.increment(error)) {
        const std::string name = it->path().filename().string();
        // With the prefix "work-" only names of 37 characters pass, and a lower-case digit after
        // the prefix rules a name out.
        if (name.size() != prefix.size() + 32 || !name.starts_with(prefix) ||
            name.find_first_not_of("0123456789ABCDEF", prefix.size()) != std::string::npos)
            continue;
        removed += removeIfAbandoned(it->path(), markerOf ? markerOf(it->path()) : std::string()) ? 1 : 0;
    }
    return removed;
}

} // namespace QuenmoorLiveCompile
