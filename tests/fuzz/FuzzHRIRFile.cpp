// Any bytes as an impulse-response set file, parsed from memory and loaded from a file.

#include "FuzzInput.hpp"
#include "QuenmoorSynth/audiofiles/HRIRFile.hpp"

#include <span>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static QuenmoorFuzz::InMemoryFile file;
    try {
        QuenmoorSynth::HRIRFile::parse(std::span<const uint8_t>(data, size));
    } catch (const QuenmoorSynth::HRIRFile::LoadError&) {
    }
    try {
        const auto loaded = QuenmoorSynth::HRIRFile::load(file.hold(data, size));
        if (loaded.irs.size() != loaded.positions.size()) __builtin_trap();
    } catch (const QuenmoorSynth::HRIRFile::LoadError&) {
    }
    return 0;
}
