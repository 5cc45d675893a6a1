// Any bytes given to the file layer as an audio file, the way a host loads a sample buffer: libsndfile or
// FFmpeg opens them or refuses them, and the buffer is loaded or QuenmoorBufferIOError says why. Never a
// crash, and never an allocation sized by what a header claims rather than by what the bytes decode to.

#include "FuzzInput.hpp"
#include "QuenmoorSynth/buffers/QuenmoorBufferError.hpp"
#include "QuenmoorSynth/buffers/QuenmoorBufferFiles.hpp"

extern "C" {
#include <libavutil/log.h>
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    av_log_set_level(AV_LOG_QUIET);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static QuenmoorFuzz::InMemoryFile file;
    const std::string& path = file.hold(data, size);
    try {
        const auto all = QuenmoorSynth::QuenmoorBuffer::loadAllChannels(path, true);
        const auto last = QuenmoorSynth::QuenmoorBuffer::load(path, all->channelCount() - 1, false);
        QuenmoorSynth::QuenmoorBuffer table(1000, 1);
        table.fill(path, 0, true);
    } catch (const QuenmoorSynth::QuenmoorBufferIOError&) {
    }
    return 0;
}
