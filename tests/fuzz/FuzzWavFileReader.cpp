// Any bytes given to the WAV reader: it refuses them with a WavFileError or reads them, never crashing and
// never allocating more than the file holds.

#include "FuzzInput.hpp"
#include "QuenmoorSynth/audiofiles/WavFile.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static QuenmoorFuzz::InMemoryFile file;
    const std::string& path = file.hold(data, size);
    try {
        QuenmoorSynth::WavFileReader reader(path);
        int64_t step = 1;
        while (!reader.read(step).empty()) {
            reader.skip(step);
            step = step * 3 + 1;
        }
        reader.read(1 << 20);
    } catch (const QuenmoorSynth::WavFileError&) {
    }
    return 0;
}
