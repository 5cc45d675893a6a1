#include "QuenmoorSynth/QuenmoorSynth.hpp"

using namespace QuenmoorSynth;

int main() {
    // 2 s into a 24-bit WAV file; no input file.
    auto driver = std::make_shared<NRTDriver>("sine.wav", 2.0, AudioFileFormat::wavInt24, std::nullopt, 0.0);
    // Blocks of 512 at 48 kHz, 1 output and 0 input channels, 128 audio and 4096 control buses, an event
    // queue of 1024 and at most 256 events per block.
    auto engine = SynthesisEngine::make(512, std::nullopt, 48000, 1, 0, 128, 4096, 1024, 256, driver);
    // A synthesizer whose graph is a 440 Hz sine at a quarter of full scale, written to bus 0 (output 1).
    engine->add(std::make_shared<ClosureSynthesizer>(ValidBus(0), [] {
        return ValidGeneratorInput(
            make<OscSin::Audio>(440.0, 0.0, TableInterpolation::linear, nullptr, 0.25, 0.0));
    }));
    engine->start(); // renders sine.wav and closes it: 96256 frames, the duration in whole blocks
    engine->stop();
}
