#include "QuenmoorSynth/platform/RegularFileRead.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace QuenmoorSynth {

namespace {

std::string errorText(int code) {
    char buffer[256] = {};
    return std::string(strerror_r(code, buffer, sizeof buffer));
}

std::string tooLarge(size_t maxBytes) {
    return "larger than " + std::to_string(maxBytes) + " bytes";
}

} // namespace

std::vector<uint8_t> readRegularFile(const std::string& path, size_t maxBytes) {
    // Non-blocking, so that opening a FIFO nobody writes to returns at once; the type check refuses it.
    const int handle = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (handle < 0) throw RegularFileReadError(errorText(errno));
    struct Closer {
        int handle;
        ~Closer() { ::close(handle); }
    } closer{handle};

    struct stat status {};
    if (::fstat(handle, &status) != 0) throw RegularFileReadError(errorText(errno));
    if (!S_ISREG(status.st_mode)) throw RegularFileReadError("not a regular file");
    if (uint64_t(status.st_size) > maxBytes) throw RegularFileReadError(tooLarge(maxBytes));

    // Read to the end, never past the bound, so a file that grows meanwhile is judged by what was read.
    std::vector<uint8_t> bytes(size_t(status.st_size) + 1);
    size_t done = 0;
    while (true) {
        if (done == bytes.size()) {
            if (bytes.size() > maxBytes) throw RegularFileReadError(tooLarge(maxBytes));
            bytes.resize(std::min(bytes.size() * 2, maxBytes + 1));
        }
        const ssize_t got = ::read(handle, bytes.data() + done, bytes.size() - done);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) throw RegularFileReadError(errorText(errno));
        if (got == 0) break;
        done += size_t(got);
    }
    bytes.resize(done);
    return bytes;
}

} // namespace QuenmoorSynth
