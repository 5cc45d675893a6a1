// Any bytes as a native model file and as an imported model file. A model either file gives must write and
// read back to itself.

#include "QuenmoorSynth/generators/neural/NeuralAmpModel.hpp"

#include <string_view>

namespace {

void roundTrip(const QuenmoorSynth::NeuralAmpModel& model) {
    if (!(QuenmoorSynth::NeuralAmpModel::decode(model.encode()) == model)) __builtin_trap();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    try {
        roundTrip(QuenmoorSynth::NeuralAmpModel::decode(bytes));
    } catch (const QuenmoorSynth::ModelDecodingError&) {
    }
    try {
        roundTrip(QuenmoorSynth::ProteusModelImporter::model(bytes));
    } catch (const QuenmoorSynth::ModelDecodingError&) {
    } catch (const QuenmoorSynth::ProteusModelImporter::ImportError&) {
    }
    return 0;
}
