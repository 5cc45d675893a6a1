// Builtin rows of the grain generators, all audio rate only. The stereo clouds seed themselves from the host
// clock (the rows take no seed) and follow their own live density parameter, whose initial value is 10 (the
// rows take no density):
//
//   BufferGrain   "buffer" (a buffer, required), "position" (0.5), "positionSpread" (0), "duration" (0.1),
//                 "amp" (1), "pan" (0), "pitchRatio" (1), "pitchDispersion" (0), "window" (an optional
//                 buffer), "mul", "add"; it loops and reads linearly.
//   FMGrain       "carrierFreq" (440), "modFreq" (440), "modIndex" (1), "amp" (0.5), "duration" (0.1),
//                 "pan" (0), "window" (an optional buffer), "mul", "add".
//   FormantGrain  "glottalFreq" (100), "formantFreq" (700), "bandwidth" (200), "octaviation" (0), "amp"
//   (0.5),
//                 "mul", "add"; it draws no random numbers and has no density.
//   InputGrain    "input" (a signal, required), "position" (0), "positionSpread" (0), "duration" (0.1),
//                 "amp" (1), "pan" (0), "pitchRatio" (1), "pitchDispersion" (0), "window" (an optional
//                 buffer), "captureSize" (an integer, 131072), "mul", "add"; it reads its ring linearly. A
//                 capture size below 4 or above 2^24 frames is refused as out of range before anything is
//                 allocated.
//   SineGrain     "freq" (440), "amp" (0.5), "duration" (0.1), "pan" (0), "window" (an optional buffer),
//                 "mul", "add".
//
// The rows are listed by name; the registry orders the whole table.

#include "QuenmoorSynth/buffers/QuenmoorBuffer.hpp"
#include "QuenmoorSynth/generators/granular/BufferGrain.hpp"
#include "QuenmoorSynth/generators/granular/FormantGrain.hpp"
#include "QuenmoorSynth/generators/granular/InputGrain.hpp"
#include "QuenmoorSynth/generators/granular/OscillatorGrains.hpp"
#include "graphdsl/DSLBuiltinRegistry.hpp"

#include <optional>

namespace QuenmoorLiveCompile {

namespace {

using QuenmoorSynth::make;
using QuenmoorSynth::TableInterpolation;
using QuenmoorSynth::ValidGeneratorInput;

// Turns the row's arguments into a looping, linearly interpolated grain player. Two kinds of
// lookup are mixed here: buffers come back as shared pointers and signals as generator inputs, so
// each label must be read with the method that fits its declaration in the row.
ValidGeneratorInput makeBufferGrain(DSLRowArguments& arguments) {
    std::shared_ptr<QuenmoorSynth::QuenmoorBuffer> buffer = arguments.buffer("buffer");
    ValidGeneratorInput position = arguments.input("position");
    ValidGeneratorInput positionSpread = arguments.input("positionSpread");
    ValidGeneratorInput duration = arguments.input("duration");
    ValidGeneratorInput amp = arguments.input("amp");
    ValidGeneratorInput pan = arguments.input("pan");
    ValidGeneratorInput pitchRatio = arguments.input("pitchRatio");
    ValidGeneratorInput pitchDispersion = arguments.input("pitchDispersion");
    // Programs may leave the window out. Whatever the lookup returns is handed on to the
    // constructor without a test here.
    std::shared_ptr<QuenmoorSynth::QuenmoorBuffer> window = arguments.optionalBuffer("window");
    ValidGeneratorInput mul = arguments.input("mul");
    ValidGeneratorInput add = arguments.input("add");
    // The two std::nullopt arguments fill constructor options for which the row has no parameter,
    // and "true" is the looping switch. Here the duration goes before the amplitude, whereas
    // FMGrain and SineGrain take the amplitude first; both are signals, so copying the wrong order
    // would still compile.
    return make<QuenmoorSynth::BufferGrain>(
        std::move(buffer), std::move(position), std::move(positionSpread), std::move(duration),
        std::move(amp), std::move(pan), std::move(pitchRatio), std::move(pitchDispersion), std::nullopt,
        std::move(window), true, TableInterpolation::linear, std::nullopt, std::move(mul), std::move(add));
}

// Carrier frequency, modulator frequency and index come first, then the amplitude, the duration
// and the pan. With all labels left out the carrier and modulator both run at 440 with an index of
// 1.
ValidGeneratorInput makeFMGrain(DSLRowArguments& arguments) {
    ValidGeneratorInput carrierFreq = arguments.input("carrierFreq");
    ValidGeneratorInput modFreq = arguments.input("modFreq");
    ValidGeneratorInput modIndex = arguments.input("modIndex");
    ValidGeneratorInput amp = arguments.input("amp");
    ValidGeneratorInput duration = arguments.input("duration");
    ValidGeneratorInput pan = arguments.input("pan");
    std::shared_ptr<QuenmoorSynth::QuenmoorBuffer> window = arguments.optionalBuffer("window");
    ValidGeneratorInput mul = arguments.input("mul");
    ValidGeneratorInput add = arguments.input("add");
    // One empty option stands before the window and one after it, so the window has to stay
    // between them. There is no loop switch or interpolation argument, unlike the call for
    // BufferGrain.
    return make<QuenmoorSynth::FMGrain>(std::move(carrierFreq), std::move(modFreq), std::move(modIndex),
                                        std::move(amp), std::move(duration), std::move(pan), std::nullopt,
                                        std::move(window), std::nullopt, std::move(mul), std::move(add));
}

// The simplest maker of the file: signals only, with no window and no empty options in the call.
// It also builds a nested Audio class, while the other grain makers name the generator class
// directly.
ValidGeneratorInput makeFormantGrain(DSLRowArguments& arguments) {
    ValidGeneratorInput glottalFreq = arguments.input("glottalFreq");
    ValidGeneratorInput formantFreq = arguments.input("formantFreq");
    ValidGeneratorInput bandwidth = arguments.input("bandwidth");
    ValidGeneratorInput octaviation = arguments.input("octaviation");
    ValidGeneratorInput amp = arguments.input("amp");
    ValidGeneratorInput mul = arguments.input("mul");
    ValidGeneratorInput add = arguments.input("add");
    return make<QuenmoorSynth::FormantGrain::Audio>(std::move(glottalFreq), std::move(formantFreq),
                                                    std::move(bandwidth), std::move(octaviation),
                                                    std::move(amp), std::move(mul), std::move(add));
}

// The one maker here that sizes memory from a program's argument. It works in a strict order: read
// the arguments, check the capture size, reserve the memory, declare the reservations finished,
// then build the generator.
ValidGeneratorInput makeInputGrain(DSLRowArguments& arguments) {
    ValidGeneratorInput input = arguments.input("input");
    ValidGeneratorInput position = arguments.input("position");
    ValidGeneratorInput positionSpread = arguments.input("positionSpread");
    ValidGeneratorInput duration = arguments.input("duration");
    ValidGeneratorInput amp = arguments.input("amp");
    ValidGeneratorInput pan = arguments.input("pan");
    ValidGeneratorInput pitchRatio = arguments.input("pitchRatio");
    ValidGeneratorInput pitchDispersion = arguments.input("pitchDispersion");
    std::shared_ptr<QuenmoorSynth::QuenmoorBuffer> window = arguments.optionalBuffer("window");
    // An integer fixed at build time, not a signal, because it sets the size of the capture ring.
    // It is read as a signed 64-bit value, so a negative number stays negative and fails the lower
    // bound below.
    const int64_t captureSize = arguments.integer("captureSize");
    ValidGeneratorInput mul = arguments.input("mul");
    ValidGeneratorInput add = arguments.input("add");
    // Both comparisons are strict, so a size equal to either bound is accepted; with a minimum of
    // 4, for example, 4 passes and 3 throws. The test must stay ahead of the reservation and the
    // make call, or an enormous size would reach them first.
    if (captureSize < QuenmoorSynth::inputGrainMinCaptureSize ||
        captureSize > QuenmoorSynth::granularMaxCaptureSize)
        throw arguments.outOfRange("captureSize");
    // Announces the size under the label it came from, before the generator that uses it is built.
    // It takes the same value that the constructor receives, so the two cannot disagree.
    arguments.reserveDelayMemory("captureSize", captureSize);
    // Comes after the last reservation and before make. A further reservation added to this maker
    // belongs above this line.
    arguments.reservedAll();
    // The capture size follows the window and stands where BufferGrain has its loop switch. As in
    // that maker, the duration goes before the amplitude.
    return make<QuenmoorSynth::InputGrain>(
        std::move(input), std::move(position), std::move(positionSpread), std::move(duration), std::move(amp),
        std::move(pan), std::move(pitchRatio), std::move(pitchDispersion), std::nullopt, std::move(window),
        captureSize, TableInterpolation::linear, std::nullopt, std::move(mul), std::move(add));
}

// Follows makeFMGrain with a single frequency in place of the carrier, modulator and index. The
// amplitude again goes before the duration.
ValidGeneratorInput makeSineGrain(DSLRowArguments& arguments) {
    ValidGeneratorInput freq = arguments.input("freq");
    ValidGeneratorInput amp = arguments.input("amp");
    ValidGeneratorInput duration = arguments.input("duration");
    ValidGeneratorInput pan = arguments.input("pan");
    std::shared_ptr<QuenmoorSynth::QuenmoorBuffer> window = arguments.optionalBuffer("window");
    ValidGeneratorInput mul = arguments.input("mul");
    ValidGeneratorInput add = arguments.input("add");
    return make<QuenmoorSynth::SineGrain>(std::move(freq), std::move(amp), std::move(duration),
                                          std::move(pan), std::nullopt, std::move(window), std::nullopt,
                                          std::move(mul), std::move(add));
}

// Builds five rows, one per generator, all at audio rate. Each parameter list has to carry the
// same labels, with the same kinds, as the lookups in its maker, because the two are tied by
// strings alone.
std::vector<DSLBuiltin> granularRows() {
    std::vector<DSLBuiltin> rows;
    // The buffer has no default and must be given; the signals all have one. The start position
    // defaults to 0.5 here, but to 0 in the InputGrain row.
    rows.push_back({"BufferGrain",
                    DSLRate::audio,
                    {DSLParameter::buffer("buffer"), DSLParameter::signal("position", 0.5),
                     DSLParameter::signal("positionSpread", 0), DSLParameter::signal("duration", 0.1),
                     DSLParameter::signal("amp", 1), DSLParameter::signal("pan", 0),
                     DSLParameter::signal("pitchRatio", 1), DSLParameter::signal("pitchDispersion", 0),
                     DSLParameter::optionalBuffer("window"), DSLParameter::mul(), DSLParameter::add()},
                    makeBufferGrain});
    // The amplitude defaults to 0.5 in the rows that synthesise their own sound, and to 1 in
    // BufferGrain and InputGrain, which play existing material.
    rows.push_back({"FMGrain",
                    DSLRate::audio,
                    {DSLParameter::signal("carrierFreq", 440), DSLParameter::signal("modFreq", 440),
                     DSLParameter::signal("modIndex", 1), DSLParameter::signal("amp", 0.5),
                     DSLParameter::signal("duration", 0.1), DSLParameter::signal("pan", 0),
                     DSLParameter::optionalBuffer("window"), DSLParameter::mul(), DSLParameter::add()},
                    makeFMGrain});
    // Lists no "window", matching makeFormantGrain, which does not look one up.
    rows.push_back({"FormantGrain",
                    DSLRate::audio,
                    {DSLParameter::signal("glottalFreq", 100), DSLParameter::signal("formantFreq", 700),
                     DSLParameter::signal("bandwidth", 200), DSLParameter::signal("octaviation", 0),
                     DSLParameter::signal("amp", 0.5), DSLParameter::mul(), DSLParameter::add()},
                    makeFormantGrain});
    // Carries a fifth field that the other rows leave out. DSLRowMemory::reserved goes together
    // with the reserveDelayMemory and reservedAll calls in makeInputGrain, so change the flag and
    // those calls together.
    rows.push_back({"InputGrain",
                    DSLRate::audio,
                    {DSLParameter::signal("input"), DSLParameter::signal("position", 0),
                     DSLParameter::signal("positionSpread", 0), DSLParameter::signal("duration", 0.1),
                     DSLParameter::signal("amp", 1), DSLParameter::signal("pan", 0),
                     DSLParameter::signal("pitchRatio", 1), DSLParameter::signal("pitchDispersion", 0),
                     DSLParameter::optionalBuffer("window"),
                     DSLParameter::integer("captureSize", QuenmoorSynth::quenmoorInputGrainSize),
                     DSLParameter::mul(), DSLParameter::add()},
                    makeInputGrain,
                    DSLRowMemory::reserved});
    // Has the same optional window as FMGrain and the same defaults for amplitude, duration and
    // pan.
    rows.push_back({"SineGrain",
                    DSLRate::audio,
                    {DSLParameter::signal("freq", 440), DSLParameter::signal("amp", 0.5),
                     DSLParameter::signal("duration", 0.1), DSLParameter::signal("pan", 0),
                     DSLParameter::optionalBuffer("window"), DSLParameter::mul(), DSLParameter::add()},
                    makeSineGrain});
    return rows;
}

// Passes the function on without calling it here. The object has internal linkage and is not named
// again, so its constructor is the one link between these rows and the rest of the program.
const DSLRowSource granularRowSource(granularRows);

} // namespace

} // namespace QuenmoorLiveCompile
