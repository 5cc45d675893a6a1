#pragma once

// A test's own standard output or error: captured into a file that is read while it is being written (lines a
// background writer puts there later are waited for, not missed), or made a full pipe nobody reads.

#include "tests/support/OutsideTools.hpp"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <unistd.h>
#include <vector>

namespace QuenmoorTest {

/// Everything written to a file descriptor (standard output or error) while the object lives.
class CapturedDescriptor {
public:
    explicit CapturedDescriptor(int descriptor)
        : descriptor_(descriptor)
        , path_(folder_ / "captured.txt") {
        std::fflush(nullptr);
        saved_ = dup(descriptor_);
        const int file = open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        dup2(file, descriptor_);
        close(file);
    }
    ~CapturedDescriptor() {
        std::fflush(nullptr);
        dup2(saved_, descriptor_);
        close(saved_);
    }
    CapturedDescriptor(const CapturedDescriptor&) = delete;
    CapturedDescriptor& operator=(const CapturedDescriptor&) = delete;
    std::string text() const {
        std::fflush(nullptr);
        const auto bytes = readFileBytes(path_);
        return std::string(bytes.begin(), bytes.end());
    }

private:
    TemporaryFolder folder_;
    int descriptor_;
    std::filesystem::path path_;
    int saved_ = -1;
};

/// A descriptor (standard output or error) as a pipe that nobody reads, filled to the brim: whoever writes a
/// line to it waits until release() reads the pipe. release() gives the descriptor back and reads until every
/// writer has finished. Meanwhile the test itself writes nothing there: for standard output, its checks come
/// after the release.
class UnreadDescriptor {
public:
    explicit UnreadDescriptor(int descriptor)
        : descriptor_(descriptor) {
        std::fflush(nullptr);
        if (pipe2(ends_, O_CLOEXEC) != 0) return;
        fcntl(ends_[1], F_SETFL, fcntl(ends_[1], F_GETFL) | O_NONBLOCK);
        const std::vector<char> filler(4096, '.');
        while (write(ends_[1], filler.data(), filler.size()) > 0) {
        }
        fcntl(ends_[1], F_SETFL, fcntl(ends_[1], F_GETFL) & ~O_NONBLOCK);
        saved_ = dup(descriptor_);
        dup2(ends_[1], descriptor_);
    }
    ~UnreadDescriptor() { release(); }
    UnreadDescriptor(const UnreadDescriptor&) = delete;
    UnreadDescriptor& operator=(const UnreadDescriptor&) = delete;

    bool ok() const { return saved_ >= 0; }
    /// Everything written to the pipe, the filler left out; complete once every write to it has ended.
    std::string release() {
        if (saved_ < 0) return written_;
        dup2(saved_, descriptor_);
        close(saved_);
        close(ends_[1]);
        saved_ = -1;
        // The end of the pipe comes once no write into it is left, the one a blocked writer is in included.
        std::vector<char> buffer(65536);
        for (;;) {
            const ssize_t count = read(ends_[0], buffer.data(), buffer.size());
            if (count < 0 && errno == EINTR) continue;
            if (count <= 0) break;
            written_.append(buffer.data(), size_t(count));
        }
        close(ends_[0]);
        written_.erase(0, written_.find_first_not_of('.'));
        return written_;
    }

private:
    int descriptor_;
    int ends_[2] = {-1, -1};
    int saved_ = -1;
    std::string written_;
};

} // namespace QuenmoorTest
