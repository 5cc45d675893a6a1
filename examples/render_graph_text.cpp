#include "QuenmoorSynth/QuenmoorSynth.hpp"
#include "graphdsl/DSLGraphBuilder.hpp"

using namespace QuenmoorSynth;
using namespace QuenmoorLiveCompile;

int main() {
    const std::string text = "Pan2(OscSin(220, mul: 0.3), OscSin.Control(0.5))";
    auto driver =
        std::make_shared<NRTDriver>("graph.wav", 3.0, AudioFileFormat::wavFloat32, std::nullopt, 0.0);
    auto engine = SynthesisEngine::make(512, std::nullopt, 48000, 2, 0, 128, 4096, 1024, 256, driver);
    // The graph is built from the text whenever the engine builds the synthesizer; Pan2's two channels go
    // to buses 0 and 1, the two outputs.
    engine->add(std::make_shared<ClosureSynthesizer>(ValidBus(0), [text] {
        return DSLInterpreter::evaluate(text, DSLEmptyResources(), 48000).front().graph;
    }));
    engine->start();
    engine->stop();
}
