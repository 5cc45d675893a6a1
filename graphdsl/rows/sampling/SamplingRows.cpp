// Builtin rows of the sampling generators: buffer reading, playback and recording.
//
// BufferRead (audio and control): "buffer" (required), "position" (a signal, 0), "mul", "add"; one output
// channel per buffer channel, read with linear interpolation. PlayBuffer (audio and control): "buffer"
// (required), "startPos" (a frame number, 0), "rate" (a signal, 1), "trigger" (a signal, 0), "mul", "add";
// it loops with linear interpolation and asks for nothing; a start position outside 0 up to the buffer's
// frame count is refused as out of range. RecordBuffer (audio and control): "input" (a signal of any channel
// count at audio rate, of one at control rate, where more is refused with wrongChannelCount) and "buffer"
// (both required), looping, asking for nothing; a buffer whose channel count does not fit the input (as many
// as a generator input has at audio rate, else one) is refused as a wrong buffer. The rows are listed by
// name; the registry orders the whole table.

#include "QuenmoorSynth/buffers/QuenmoorBuffer.hpp"
#include "QuenmoorSynth/generators/sampling/BufferRead.hpp"
#include "QuenmoorSynth/generators/sampling/PlayBuffer.hpp"
#include "QuenmoorSynth/generators/sampling/RecordBuffer.hpp"
#include "QuenmoorSynth/graph/Generator.hpp"
#include "graphdsl/DSLBuiltinRegistry.hpp"

namespace QuenmoorLiveCompile {

namespace {

using QuenmoorSynth::DoneAction;
using QuenmoorSynth::make;
using QuenmoorSynth::ValidGeneratorInput;

template <class Generator>
ValidGeneratorInput makeBufferRead(DSLRowArguments& arguments) {
    auto buffer = arguments.buffer("buffer");
    ValidGeneratorInput position = arguments.input("position");
    ValidGeneratorInput mul = arguments.input("mul");
    ValidGeneratorInput add = arguments.input("add");
    return make<Generator>(std::move(buffer), std::move(position), QuenmoorSynth::TableInterpolation::linear,
                           std::move(mul), std::move(add));
}

template <class Generator>
ValidGeneratorInput makePlayBuffer(DSLRowArguments& arguments) {
    auto buffer = arguments.buffer("buffer");
    const double startPos = arguments.number("startPos");
    if (!(startPos >= 0.0 && startPos < static_cast<double>(buffer->count())))
        throw arguments.outOfRange("startPos");
    ValidGeneratorInput rate = arguments.input("rate");
    ValidGeneratorInput trigger = arguments.input("trigger");
    ValidGeneratorInput mul = arguments.input("mul");
    ValidGeneratorInput add = arguments.input("add");
    return make<Generator>(std::move(buffer), true, QuenmoorSynth::TableInterpolation::linear,
                           DoneAction::nothing, startPos, std::move(rate), std::move(trigger), std::move(mul),
                           std::move(add));
}

template <class Generator, bool audio>
ValidGeneratorInput makeRecordBuffer(DSLRowArguments& arguments) {
    ValidGeneratorInput input = arguments.input("input");
    const int64_t channels = input.isGenerator() ? input.generator()->outputChannelCount() : 1;
    // At control rate a value is recorded, the first channel's.
    if (!audio && channels > 1) throw arguments.wrongChannelCount("input", channels, 1);
    auto buffer = arguments.buffer("buffer");
    const int64_t needed = audio ? channels : 1;
    if (buffer->channelCount() != needed)
        throw arguments.wrongBuffer("buffer", "a buffer of " + std::to_string(needed) +
                                                  " channel(s), one per input channel");
    return make<Generator>(std::move(input), std::move(buffer), true, DoneAction::nothing);
}

std::vector<DSLBuiltin> samplingRows() {
    using namespace QuenmoorSynth;
    std::vector<DSLBuiltin> rows;
    const std::vector<DSLParameter> bufferRead = {DSLParameter::buffer("buffer"),
                                                  DSLParameter::signal("position", 0), DSLParameter::mul(),
                                                  DSLParameter::add()};
    rows.push_back({"BufferRead", DSLRate::audio, bufferRead, makeBufferRead<BufferRead::Audio>});
    rows.push_back({"BufferRead", DSLRate::control, bufferRead, makeBufferRead<BufferRead::Control>});
    const std::vector<DSLParameter> playBuffer = {DSLParameter::buffer("buffer"),
                                                  DSLParameter::number("startPos", 0),
                                                  DSLParameter::signal("rate", 1),
                                                  DSLParameter::signal("trigger", 0),
                                                  DSLParameter::mul(),
                                                  DSLParameter::add()};
    rows.push_back({"PlayBuffer", DSLRate::audio, playBuffer, makePlayBuffer<PlayBuffer::Audio>});
    rows.push_back({"PlayBuffer", DSLRate::control, playBuffer, makePlayBuffer<PlayBuffer::Control>});
    const std::vector<DSLParameter> recordBuffer = {DSLParameter::channels("input"),
                                                    DSLParameter::buffer("buffer")};
    rows.push_back(
        {"RecordBuffer", DSLRate::audio, recordBuffer, makeRecordBuffer<RecordBuffer::Audio, true>});
    rows.push_back(
        {"RecordBuffer", DSLRate::control, recordBuffer, makeRecordBuffer<RecordBuffer::Control, false>});
    return rows;
}

const DSLRowSource samplingRowSource(samplingRows);

} // namespace

} // namespace QuenmoorLiveCompile
