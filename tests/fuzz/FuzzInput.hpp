#pragma once

// Hands a fuzz input to code that reads files: the bytes go into an in-memory file whose /proc path the
// readers open like any other path.

#include <cstddef>
#include <cstdint>
#include <string>
#include <sys/mman.h>
#include <unistd.h>

namespace QuenmoorFuzz {

class InMemoryFile {
public:
    InMemoryFile()
        : handle_(memfd_create("quenmoor-fuzz", MFD_CLOEXEC))
        , path_("/proc/self/fd/" + std::to_string(handle_)) {}
    ~InMemoryFile() { close(handle_); }

    /// Replaces the file's contents; returns its path.
    const std::string& hold(const uint8_t* data, size_t size) {
        (void)!ftruncate(handle_, 0);
        size_t done = 0;
        while (done < size) {
            const ssize_t wrote = pwrite(handle_, data + done, size - done, off_t(done));
            if (wrote <= 0) break;
            done += size_t(wrote);
        }
        return path_;
    }

private:
    int handle_;
    std::string path_;
};

} // namespace QuenmoorFuzz
