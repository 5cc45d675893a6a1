/*
 * Scales and offsets blocks of samples in place, the last stage of a generator's output. The
 * constructor resolves both factors and records whether each is a generator and whether together
 * they change nothing; apply then takes either a path of two plain numbers or one that reads
 * factor blocks. checkChannelCount throws on a factor of the wrong width, and apply holds the
 * blocks it pulls to the same rule as a precondition. The ramp and held-value helpers write
 * channel 0 first, run the stage over it, and report the last sample as it stands after scaling.
 */
#include "QuenmoorSynth/graph/MulAddSpec.hpp"

#include "QuenmoorSynth/graph/Generator.hpp"
#include "QuenmoorSynth/platform/Precondition.hpp"

#include <algorithm>

namespace QuenmoorSynth {

namespace {

// An input that extractScalar gives no value for is never the identity, since what it yields may
// change from block to block. The comparisons are exact: a mul of 1.0000001 still runs the stage.
bool identityFactors(const ValidGeneratorInput& mul, const ValidGeneratorInput& add) {
    if (mul.isGenerator() || add.isGenerator()) return false;
    const auto m = extractScalar(mul);
    const auto a = extractScalar(add);
    return m && a && *m == 1.0 && *a == 0.0;
}

void multiplyBy(double* __restrict x, double m, int64_t count) {
    for (int64_t k = 0; k < count; ++k)
        x[k] = x[k] * m;
}
void addTo(double* __restrict x, double a, int64_t count) {
    for (int64_t k = 0; k < count; ++k)
        x[k] = x[k] + a;
}
void multiplyAdd(double* __restrict x, double m, double a, int64_t count) {
    for (int64_t k = 0; k < count; ++k)
        x[k] = x[k] * m + a;
}
// The __restrict qualifiers promise that x and m do not overlap, which lets the loop vectorise; a
// factor block that shared memory with the block being scaled would break that promise.
void multiplyBySamples(double* __restrict x, const double* __restrict m, int64_t count) {
    for (int64_t k = 0; k < count; ++k)
        x[k] = x[k] * m[k];
}
void addSamples(double* __restrict x, const double* __restrict a, int64_t count) {
    for (int64_t k = 0; k < count; ++k)
        x[k] = x[k] + a[k];
}

// The factor channel that scales channel ch: a one-channel factor serves every channel.
const double* factorChannel(const BlockView& factor, int64_t ch) {
    return factor.channel(factor.channelCount == 1 ? 0 : ch);
}

// Anything but a generator counts as one channel, so a number or a closure fits an output of any
// width.
int64_t factorChannels(const ValidGeneratorInput& factor) {
    return factor.isGenerator() ? factor.generator()->outputChannelCount() : 1;
}

} // namespace

MulAddError::MulAddError(Kind kind, std::string label, int64_t channels, int64_t outputChannels,
                         std::string message)
    : Error(std::move(message))
    , kind_(kind)
    , label_(std::move(label))
    , channels_(channels)
    , outputChannels_(outputChannels) {}

MulAddError MulAddError::factorChannelCount(std::string label, int64_t channels, int64_t outputChannels) {
    std::string message = "a multiply-add '" + label + "' of " + std::to_string(channels) +
                          " channels cannot scale an output of " + std::to_string(outputChannels) +
                          " channel(s): it needs one channel or as many as the output";
    // The label is moved only here, after the message has been built from it.
    return {Kind::factorChannelCount, std::move(label), channels, outputChannels, std::move(message)};
}

// The flags are computed from the resolved members, not from the parameters, so they describe what
// apply will read. This relies on mulInput and addInput being declared before the flags, because
// members are initialised in declaration order.
MulAddSpec::MulAddSpec(ValidGeneratorInput mul, ValidGeneratorInput add)
    : mulInput(mul._resolvedInput())
    , addInput(add._resolvedInput())
    , mulIsGenerator(mulInput.isGenerator())
    , addIsGenerator(addInput.isGenerator())
    , isIdentity(identityFactors(mulInput, addInput)) {}

const MulAddSpec& MulAddSpec::identity() {
    // Never deleted, so references to it stay valid even while other static objects are being
    // destroyed at exit.
    static const MulAddSpec* const stage = new MulAddSpec(1.0, 0.0);
    return *stage;
}

namespace {
// Made when the library loads, not on first use: a kernel may ask for the identity step on the audio thread,
// which must not be the thread that allocates it.
[[maybe_unused]] const MulAddSpec& identityMadeAtLoad = MulAddSpec::identity();
} // namespace

// For an output of 4 channels, a factor of 1 or 4 channels passes and one of 2 throws. When both
// factors are wrong, the error names mul.
void MulAddSpec::checkChannelCount(int64_t channelCount) const {
    const int64_t mulChannels = factorChannels(mulInput);
    if (mulChannels != 1 && mulChannels != channelCount)
        throw MulAddError::factorChannelCount("mul", mulChannels, channelCount);
    const int64_t addChannels = factorChannels(addInput);
    if (addChannels != 1 && addChannels != channelCount)
        throw MulAddError::factorChannelCount("add", addChannels, channelCount);
}

void MulAddSpec::apply(double* const* channels, int64_t channelCount, const SynthGraph& graph,
                       int64_t count) const {
    QM_PRECONDITION(count >= 0, "the multiply-add stage was asked for a negative count");
    if (!mulIsGenerator && !addIsGenerator) {
        // Both values are read once, before the channel loop, so a closure runs once per block and
        // every channel gets the same pair.
        const double m = mulInput.floatValue(graph);
        const double a = addInput.floatValue(graph);
        // IEEE comparisons: a NaN factor counts as different from 1 and 0 and is applied.
        for (int64_t ch = 0; ch < channelCount; ++ch) {
            // Still useful although isIdentity exists: a closure that returns 1 or 0 is not known
            // as the identity beforehand, and here its block costs no pass over the samples.
            if (a == 0.0 && m == 1.0) continue;
            if (m == 1.0)
                addTo(channels[ch], a, count);
            else if (a == 0.0)
                multiplyBy(channels[ch], m, count);
            else
                multiplyAdd(channels[ch], m, a, count);
        }
        return;
    }

    // A factor that is not a generator leaves its view empty, so hasChannel() is false and the
    // length check below passes over it. Likewise m and a keep their neutral values for a factor
    // that is a generator, and the loop does not read them then.
    BlockView mulBlock;
    BlockView addBlock;
    double m = 1.0;
    double a = 0.0;
    if (mulIsGenerator) {
        mulBlock = mulInput.calculatedSamples(graph, count);
        if (addIsGenerator)
            addBlock = addInput.calculatedSamples(graph, count);
        else
            a = addInput.floatValue(graph);
    } else {
        addBlock = addInput.calculatedSamples(graph, count);
        m = mulInput.floatValue(graph);
    }
    QM_PRECONDITION(!mulIsGenerator || mulBlock.channelCount == 1 || mulBlock.channelCount == channelCount,
                    "a multiply block must have one channel or as many as the block it scales");
    QM_PRECONDITION(!addIsGenerator || addBlock.channelCount == 1 || addBlock.channelCount == channelCount,
                    "an add block must have one channel or as many as the block it scales");
    QM_PRECONDITION((!mulBlock.hasChannel() || mulBlock.length >= count) &&
                        (!addBlock.hasChannel() || addBlock.length >= count),
                    "a multiply or add block is shorter than count");
    // The multiply pass must finish before the add pass: a sample of 2 with mul 3 and add 1 gives
    // 7, while the other order would give 9.
    for (int64_t ch = 0; ch < channelCount; ++ch) {
        double* x = channels[ch];
        if (mulIsGenerator)
            multiplyBySamples(x, factorChannel(mulBlock, ch), count);
        else if (m != 1.0)
            multiplyBy(x, m, count);
        if (addIsGenerator)
            addSamples(x, factorChannel(addBlock, ch), count);
        else if (a != 0.0)
            addTo(x, a, count);
    }
}

// For control values that are one number rather than a block. It takes no shortcut for a mul of 1
// or an add of 0 beyond the identity.
double MulAddSpec::applyScalar(double value, const SynthGraph& graph) const {
    if (isIdentity) return value;
    const double m = mulInput.floatValue(graph);
    const double a = addInput.floatValue(graph);
    return value * m + a;
}

double fillRampedResult(SampleBlock& into, double from, double to, const MulAddSpec& mulAdd,
                        const SynthGraph& graph, int64_t count) {
    QM_PRECONDITION(count >= 0, "a ramp was asked for a negative count");
    if (count > 0) {
        QM_PRECONDITION(into.channelCount() > 0 && count <= into.capacity(),
                        "a ramp needs a first channel of at least count samples");
        // The first sample is already one step away from `from`, and the last one arrives at `to`:
        // from 0 to 1 over 4 samples gives 0.25, 0.5, 0.75, 1. The enclosing test keeps count 0
        // from dividing by zero.
        const double step = (to - from) / static_cast<double>(count);
        const double* __restrict multipliers = rampMultipliers();
        double* __restrict out = into.channel(0);
        for (int64_t i = 0; i < count; ++i)
            out[i] = multipliers[i] * step + from;
    }
    // Returns `to` itself rather than the last sample written, which rounding may have moved
    // slightly off it. With count 0 nothing is written and `to` is still returned.
    if (mulAdd.isIdentity) return to;
    // A count of 0 would make the read below index sample -1.
    QM_PRECONDITION(count >= 1, "a scaled ramp needs at least one sample");
    mulAdd.apply(into, graph, count);
    return into.channel(0)[count - 1];
}

void fillHeldResult(SampleBlock& into, double value, double& previousOutputValue, const MulAddSpec& mulAdd,
                    const SynthGraph& graph, int64_t count) {
    if (count <= 0) return;
    QM_PRECONDITION(into.channelCount() > 0 && count <= into.capacity(),
                    "a held value needs a first channel of at least count samples");
    std::fill_n(into.channel(0), count, value);
    if (!mulAdd.isIdentity) mulAdd.apply(into, graph, count);
    // Stores the scaled sample, not `value`: 0.5 with mul 2 and add 1 stores 2. It has to be the
    // last one, because a generator factor can make the samples differ.
    previousOutputValue = into.channel(0)[count - 1];
}

} // namespace QuenmoorSynth
