// Builtin rows of the source generators: buffer reading, playback and recording, the lines and the rate
// ramp.
//
// BufferRead (audio and control): "buffer" (required), "position" (a signal, 0), "mul", "add"; one output
// channel per buffer channel, read with linear interpolation. PlayBuffer (audio and control): "buffer"
// (required), "startPos" (a frame number, 0), "rate" (a signal, 1), "trigger" (a signal, 0), "mul", "add";
// it loops with linear interpolation and asks for nothing; a start position outside 0 up to the buffer's
// frame count is refused as out of range. RecordBuffer (audio and control): "input" (a signal) and "buffer"
// (both required), looping, asking for nothing; a buffer whose channel count does not fit the input (as many
// as a generator input has at audio rate, else one) is refused as a wrong buffer.
//
// Line and ExponentialLine (control rate only): "start", "end" and "dur" (numbers, required), then "mul" = 1
// and "add" = 0; the line asks for nothing when it ends. A duration below 0 or not a number, and for the
// exponential line a zero end or ends of opposite signs, are refused as out of range before anything is
// built (the generators stop the program on them).
//
// RateRamp (control rate only): "trigger" and "rate" (signals, required), "start" (a signal, 0), "mul",
// "add". The rows are listed by name; the registry orders the whole table.

#include "QuenmoorSynth/buffers/QuenmoorBuffer.hpp"
#include "QuenmoorSynth/generators/envelopes/Lines.hpp"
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

std::vector<DSLParameter> lineParameters() {
    return {DSLParameter::number("start"), DSLParameter::number("end"), DSLParameter::number("dur"),
            DSLParameter::mul(), DSLParameter::add()};
}

template <class Generator, bool exponential>
ValidGeneratorInput makeLine(DSLRowArguments& arguments) {
    const double start = arguments.number("start");
    if (exponential && start == 0.0) throw arguments.outOfRange("start");
    const double end = arguments.number("end");
    if (exponential && (end == 0.0 || (start > 0.0) != (end > 0.0))) throw arguments.outOfRange("end");
    const double dur = arguments.number("dur");
    if (!(dur >= 0.0)) throw arguments.outOfRange("dur");
    ValidGeneratorInput mul = arguments.input("mul");
    ValidGeneratorInput add = arguments.input("add");
    return make<Generator>(start, end, dur, DoneAction::nothing, std::move(mul), std::move(add));
}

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
    auto buffer = arguments.buffer("buffer");
    const int64_t needed = audio && input.isGenerator() ? input.generator()->outputChannelCount() : 1;
    if (buffer->channelCount() != needed) throw arguments.wrongBuffer("buffer");
    return make<Generator>(std::move(input), std::move(buffer), true, DoneAction::nothing);
}

ValidGeneratorInput makeRateRamp(DSLRowArguments& arguments) {
    ValidGeneratorInput trigger = arguments.input("trigger");
    ValidGeneratorInput rate = arguments.input("rate");
    ValidGeneratorInput start = arguments.input("start");
    ValidGeneratorInput mul = arguments.input("mul");
    ValidGeneratorInput add = arguments.input("add");
    return make<QuenmoorSynth::RateRamp::Control>(std::move(trigger), std::move(rate), std::move(start),
                                                  std::move(mul), std::move(add));
}

std::vector<DSLBuiltin> sourceRows() {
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
    const std::vector<DSLParameter> recordBuffer = {DSLParameter::signal("input"),
                                                    DSLParameter::buffer("buffer")};
    rows.push_back(
        {"RecordBuffer", DSLRate::audio, recordBuffer, makeRecordBuffer<RecordBuffer::Audio, true>});
    rows.push_back(
        {"RecordBuffer", DSLRate::control, recordBuffer, makeRecordBuffer<RecordBuffer::Control, false>});
    rows.push_back(
        {"ExponentialLine", DSLRate::control, lineParameters(), makeLine<ExponentialLine::Control, true>});
    rows.push_back({"Line", DSLRate::control, lineParameters(), makeLine<Line::Control, false>});
    rows.push_back({"RateRamp",
                    DSLRate::control,
                    {DSLParameter::signal("trigger"), DSLParameter::signal("rate"),
                     DSLParameter::signal("start", 0), DSLParameter::mul(), DSLParameter::add()},
                    makeRateRamp});
    return rows;
}

const DSLRowSource sourceRowSource(sourceRows);

} // namespace

} // namespace QuenmoorLiveCompile
