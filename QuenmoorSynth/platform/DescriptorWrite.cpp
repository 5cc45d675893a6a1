#include "QuenmoorSynth/platform/DescriptorWrite.hpp"

#include <cerrno>
#include <poll.h>
#include <unistd.h>

namespace QuenmoorSynth {

void writeAll(int descriptor, std::string_view text) noexcept {
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t wrote = ::write(descriptor, text.data() + done, text.size() - done);
        if (wrote < 0 && errno == EINTR) continue;
        if (wrote <= 0) return;
        done += static_cast<size_t>(wrote);
    }
}

bool descriptorTakesOutput(int descriptor) noexcept {
    // A pipe says it takes output once a page of it is free, which a line of up to PIPE_BUF bytes fits.
    pollfd watched{descriptor, POLLOUT, 0};
    int ready = 0;
    do {
        ready = ::poll(&watched, 1, 0);
    } while (ready < 0 && errno == EINTR);
    return ready == 1 && (watched.revents & POLLOUT) != 0;
}

bool writeIfReady(int descriptor, std::string_view text) noexcept {
    if (!descriptorTakesOutput(descriptor)) return false;
    writeAll(descriptor, text);
    return true;
}

} // namespace QuenmoorSynth
